// The one thread that reads the broker, beside large values: every message
// behind a large one in the connection, another project's small events too,
// waits until it is done with it, so it does nothing with a large message's
// bytes beyond what the client library itself does (read them into its
// packet and copy them once into the message). Measured by what it makes
// the system do for it, the pages it faults in (/proc's minflt of the
// binary's "mosquitto loop" thread), which no machine load changes; what it
// costs another project's reader in time is bench/run-push's "large"
// scenario.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;

// The minor faults of the process's threads named `name`, summed; -1 when it has none.
long long MinorFaults(pid_t pid, const std::string& name) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  long long sum = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::string thread;
    std::getline(comm, thread);
    if (thread != name) continue;
    std::ifstream in(dir + "/" + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After the name's closing parenthesis: state, then fields 4 to 9, then minflt.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 10 && fields >> field; ++i) {
    }
    long long minflt = 0;
    if (!(fields >> minflt)) continue;
    sum = (sum < 0 ? 0 : sum) + minflt;
  }
  closedir(d);
  return sum;
}

class BrokerReader : public System {
 protected:
  void Adjust(support::ServiceProcessOptions& o) override {
    o.LogLevel = 3;  // the values' lookups are not the subject
  }
};

TEST_F(BrokerReader, ALargeMessageCostsTheReaderNoMoreThanTheLibrarysOwnCopy) {
  service_->Start();
  const pid_t pid = service_->Pid();
  // A small event after the large values, to a reader of another project:
  // once it has it, the reader thread has read every value before it.
  const std::string other = project_ + "-other";
  WsClient notices(service_->HttpPort(), Target("report", other, Bearer(Token("u", other))));
  ASSERT_EQ(Value::parse(PublishUntilFrame(notices, {"report", other, "x"}, R"({"id":"first"})"))["code"], 200);
  const long long before = MinorFaults(pid, "mosquitto loop");
  ASSERT_GE(before, 0) << "the service has no thread named \"mosquitto loop\"";

  constexpr int kValues = 10;
  constexpr std::size_t kBytes = 8u << 20;
  const std::string value = R"({"fields":{"b":")" + std::string(kBytes, 'x') + R"("}})";
  for (int i = 0; i < kValues; ++i) Publish({"data", project_, "meter", "r1"}, value);
  Publish({"report", other, "x"}, R"({"id":"after"})");
  std::string id = "first";
  while (id == "first") {  // repeats of the first may still come
    std::string text;
    ASSERT_EQ(notices.Read(text, 60s), WsClient::Got::kFrame) << "the notice after the large values did not arrive";
    id = Value::parse(text)["data"].value("id", "");
  }
  ASSERT_EQ(id, "after");
  const long long faults = MinorFaults(pid, "mosquitto loop") - before;

  // The library's packet and its message are two buffers of the value's
  // size, each faulted in once when the allocator maps blocks that large
  // apart; a copy of its own on this thread is a third.
  const double pages = static_cast<double>(kValues) * static_cast<double>(value.size()) / 4096.0;
  EXPECT_LE(static_cast<double>(faults), 2.5 * pages)
      << "pages faulted in by the broker's reader thread for " << kValues << " messages of " << value.size()
      << " bytes (" << pages << " pages of them)";
  std::cout << "reader thread: " << faults << " minor faults for " << pages << " pages of messages\n";
}

}  // namespace
