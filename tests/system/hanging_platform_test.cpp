// The service while the platform does not answer, hanging (its administrator
// check held) or stopped as a hung host is: a burst of 300 subscriptions of
// a user who is no administrator, each waiting for its administrator check,
// holds none of the threads that other clients need. "time", a 404, another
// project's new subscription and an open lock session's command are
// answered at once, and the burst gets its error frame at the check's
// deadline, going on as a user who is no administrator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/frozen.h"
#include "tests/support/net.h"
#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 300;
// Today's deadline of the check is 10 s; the prompt answers get a few.
constexpr auto kPrompt = 3s;
constexpr auto kCheckDeadline = 10s;

std::chrono::milliseconds Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

bool AdminCheckFailed(const Value& frame) {
  return frame.is_object() && frame.value("error", "") == "user" &&
         frame.value("message", "").starts_with("获取当前用户登录信息失败:");
}

enum class Platform { kHanging, kStopped };

class PlatformNotAnswering : public System, public ::testing::WithParamInterface<Platform> {
 protected:
  // Hanging: the administrator check is answered after ten minutes.
  std::string PlatformFile() override {
    if (GetParam() != Platform::kHanging) return FAKE_PLATFORM_FILE;
    std::ifstream in(FAKE_PLATFORM_FILE);
    Value file = Value::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    for (Value& service : file["services"]) {
      auto replies = service.find("replies");
      if (replies == service.end()) continue;
      auto check = replies->find("/core.RoleService/AdminRoleCheck");
      if (check != replies->end()) (*check)["delayMs"] = 600000;
    }
    const fs::path out = dir_ / "fake-platform-hanging.json";
    std::ofstream(out) << file.dump();
    return out.string();
  }

  std::string TokenOf(const std::string& project, const std::string& user) {
    return Bearer(
        auth_->GenerateToken(Background(), service::pkg::auth::Custom{"project"}, project, user)->GetAccessToken());
  }
};

std::string LockCommand(const std::string& doc, const std::string& op) {
  return Value{{"type", "lock"}, {"data", {{"docId", doc}, {"op", op}}}}.dump();
}

TEST_P(PlatformNotAnswering, ABurstOfAdministratorChecksHoldsNoOtherClient) {
  service_->Start();
  const int port = service_->HttpPort();
  const std::string other = project_ + "_other";

  // Before the platform stops: a root user's lock session, which needs no
  // administrator check.
  auto editor = Subscribe("lock", "admin", R"({"docId":"d1","op":"query"})");
  ASSERT_EQ(Next(*editor)["data"]["docId"], "d1");

  std::optional<support::Frozen> frozen;
  if (GetParam() == Platform::kStopped) frozen.emplace(platform_->Pid());

  struct Outcome {
    Clock::duration took{};
    Value frame;
  };
  std::vector<Outcome> burst(kBurst);
  std::vector<std::string> tokens;
  for (int i = 0; i < kBurst; ++i) tokens.push_back(Bearer(Token("viewer")));
  std::atomic<int> begun{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kBurst; ++i) {
    clients.emplace_back([&, i] {
      ++begun;
      const auto start = Clock::now();
      try {
        WsClient c(port, Target("report", project_, tokens[i]));
        std::string text;
        if (c.Read(text, kCheckDeadline + 20s) == WsClient::Got::kFrame) burst[i].frame = Value::parse(text);
      } catch (const std::exception& e) {
        burst[i].frame = e.what();
      }
      burst[i].took = Clock::now() - start;
    });
  }
  while (begun < kBurst) std::this_thread::sleep_for(10ms);
  // Their checks are handed in by now, or waiting for threads to run on.
  std::this_thread::sleep_for(1s);

  auto timed = [](const char* what, const std::function<bool()>& probe) {
    const auto start = Clock::now();
    bool answered = false;
    try {
      answered = probe();
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": " << e.what();
    }
    const auto took = Clock::now() - start;
    std::cout << what << ": answered after " << Ms(took).count() << " ms\n";
    EXPECT_TRUE(answered) << what;
    EXPECT_LT(took, kPrompt) << what << " waited behind the administrator checks";
  };
  timed("time", [&] {
    WsClient time(port, "/core/ws/time");
    std::string text;
    return time.Read(text, kCheckDeadline + 20s) == WsClient::Got::kFrame && text.starts_with(R"({"time":)");
  });
  timed("404", [&] {
    const std::string reply = support::Exchange(
        "127.0.0.1", port, "GET /core/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        [](std::string_view) { return false; }, kCheckDeadline + 20s);
    return reply.starts_with("HTTP/1.1 404");
  });
  timed("another project's new lock session", [&] {
    WsClient c(port, Target("lock", other, TokenOf(other, "admin"), R"({"docId":"d1","op":"query"})"));
    return Value::parse(c.Frame())["data"]["docId"] == "d1";
  });
  timed("the open lock session's command", [&] {
    editor->Send(LockCommand("d1", "lock"));
    return Next(*editor)["data"]["lock"] == true;
  });

  for (auto& t : clients) t.join();
  std::vector<Clock::duration> took;
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_TRUE(AdminCheckFailed(burst[i].frame)) << "client " << i << ": " << burst[i].frame.dump();
    took.push_back(burst[i].took);
  }
  std::sort(took.begin(), took.end());
  std::cout << "the burst's error frames: median " << Ms(took[took.size() / 2]).count() << " ms, slowest "
            << Ms(took.back()).count() << " ms\n";
  EXPECT_LT(took.back(), kCheckDeadline + 5s) << "a check waited past its deadline";
  frozen.reset();
  EXPECT_EQ(service_->Stop(), 0) << service_->LogTail();
}

INSTANTIATE_TEST_SUITE_P(Platform, PlatformNotAnswering, ::testing::Values(Platform::kHanging, Platform::kStopped),
                         [](const auto& info) { return info.param == Platform::kHanging ? "Hanging" : "Stopped"; });

}  // namespace
