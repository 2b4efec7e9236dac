// scripts/ws as the README uses it, against the service binary: the line
// typed is the query, and a misspelt kind is named before anything connects.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;

// scripts/ws with its standard input a FIFO the test writes lines into.
class WsScript {
 public:
  WsScript(const fs::path& dir, const std::vector<std::string>& args) : fifo_(dir / "ws.in"), log_(dir / "ws.out") {
    if (mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo_.string());
    std::string command = "exec env VESPRIN_BIN=" + std::string(VESPRIN_BIN_DIR) + " scripts/ws";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " < '" + fifo_.string() + "'";
    support::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", command};
    o.cwd = SOURCE_DIR;
    o.log = log_;
    process_ = support::Process::Spawn(o);
    in_ = open(fifo_.c_str(), O_WRONLY);  // waits for the shell to open its end
    if (in_ < 0) throw std::runtime_error("open " + fifo_.string());
  }
  ~WsScript() {
    if (in_ >= 0) close(in_);
    process_.Stop(SIGINT);
  }

  void Type(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string Output() const { return support::ReadFile(log_); }
  bool Printed(const std::string& part) const { return Output().find(part) != std::string::npos; }

 private:
  fs::path fifo_, log_;
  support::Process process_;
  int in_ = -1;
};

class WsScriptTest : public System {
 protected:
  std::vector<std::string> Args(const std::string& kind, const std::string& user) {
    return {kind,        "--user", user, "--project", project_, "--config", service_->ConfigPath().string(),
            "--url", "ws://127.0.0.1:" + std::to_string(service_->HttpPort())};
  }
};

// The README's data row, its query typed as the first line instead of given.
TEST_F(WsScriptTest, TheFirstLineTypedIsTheQuery) {
  service_->Start();
  WsScript ws(dir_, Args("data", "viewer"));
  ws.Type(R"([{"tableId":"meter","id":"r1","allTag":true}])");
  const bool delivered = Eventually([&] {
    Publish({"data", project_, "meter", "r1"}, R"({"fields":{"b":7}})");
    return ws.Printed(R"("code":200,"data":{"tableId":"meter","tableDataId":"r1","fields":{"b":7})");
  });
  EXPECT_TRUE(delivered) << ws.Output();
  EXPECT_FALSE(ws.Printed("\"code\":400")) << ws.Output();
}

// The README's lock row: the query given, a command typed.
TEST_F(WsScriptTest, ALockCommandTypedIsSent) {
  service_->Start();
  std::vector<std::string> args = Args("lock", "admin");
  args.insert(args.begin() + 1, R"({"docId":"d1","op":"query"})");
  WsScript ws(dir_, args);
  ASSERT_TRUE(Eventually([&] { return ws.Printed(R"("docId":"d1","lock":false)"); })) << ws.Output();
  ws.Type(R"({"docId":"d1","op":"lock"})");
  EXPECT_TRUE(Eventually([&] { return ws.Printed(R"("docId":"d1","lock":true)"); })) << ws.Output();
  EXPECT_FALSE(ws.Printed("\"code\":400")) << ws.Output();
}

// A token the service refuses (signed with another key): the refusal in one
// line with the HTTP status and the service's reason, no traceback, exit 1.
TEST_F(WsScriptTest, ARefusedTokenIsSaidWithTheServicesReason) {
  service_->Start();
  nlohmann::json other = nlohmann::json::parse(support::ReadFile(service_->ConfigPath()));
  other["App"]["JWTAuth"]["SigningKey"] = "another-signing-key";
  const fs::path config = dir_ / "other-key.json";
  {
    std::ofstream out(config);
    out << other.dump(2);
  }
  std::vector<std::string> args = Args("report", "admin");
  args[std::find(args.begin(), args.end(), "--config") - args.begin() + 1] = config.string();
  std::string command = "exec env VESPRIN_BIN=" + std::string(VESPRIN_BIN_DIR) + " scripts/ws";
  for (const std::string& a : args) command += " '" + a + "'";
  const fs::path log = dir_ / "ws-refused.out";
  support::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", command + " </dev/null"};
  o.cwd = SOURCE_DIR;
  o.log = log;
  const int code = support::RunCommand(o, 30s);
  const std::string out = support::ReadFile(log);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("ws: refused: HTTP 401"), std::string::npos) << out;
  EXPECT_NE(out.find("signature is invalid"), std::string::npos) << out;
  EXPECT_EQ(out.find("Traceback"), std::string::npos) << out;
}

// Named with the kinds, before the service is even looked for.
TEST(WsScriptKinds, AnUnknownKindIsNamedWithTheKinds) {
  const fs::path log = fs::temp_directory_path() / ("ws-kinds-" + std::to_string(getpid()) + ".out");
  support::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "exec scripts/ws datas --url ws://127.0.0.1:1"};
  o.cwd = SOURCE_DIR;
  o.log = log;
  const int code = support::RunCommand(o, 10s);
  const std::string out = support::ReadFile(log);
  fs::remove(log);
  EXPECT_EQ(code, 2) << out;
  EXPECT_NE(out.find("unknown kind datas (kinds: data, tabledata, warning, lock"), std::string::npos) << out;
  EXPECT_EQ(out.find("not answering"), std::string::npos) << out;
}

}  // namespace
