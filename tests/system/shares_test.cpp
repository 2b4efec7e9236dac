// Projects beside each other on what they share, the binary as an operator
// runs it: the lane of administrator checks, and the one connection to the
// platform. Another project's administrator subscriptions are set up as
// fast beside a project whose checks the platform holds as they are alone
// (a control measured in the same run), and none of them is demoted; ids
// too long for a call's headers fail their own calls only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdminCheck = "/core.RoleService/AdminRoleCheck";

std::chrono::milliseconds Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

bool AdminCheckFailed(const Value& frame) {
  return frame.is_object() && frame.value("error", "") == "user" &&
         frame.value("message", "").starts_with("获取当前用户登录信息失败:");
}

// How n subscriptions of one project, opened at once, were set up.
struct SetUps {
  Clock::duration slowest{};
  int demoted = 0;  // an error frame of the administrator check
  int lost = 0;     // no event, or another error
  std::string first_lost;
};

class Shares : public System {
 protected:
  // The administrator check held for the projects of `delays` (ms).
  virtual Value AdminDelays() = 0;
  std::string PlatformFile() override {
    std::ifstream in(FAKE_PLATFORM_FILE);
    Value file = Value::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    for (Value& service : file["services"]) {
      auto replies = service.find("replies");
      if (replies == service.end()) continue;
      auto check = replies->find(kAdminCheck);
      if (check == replies->end()) continue;
      Value by_project = Value::object();
      const Value delays = AdminDelays();
      for (const auto& [project, ms] : delays.items()) {
        by_project[project] = *check;
        by_project[project]["delayMs"] = ms;
      }
      (*check)["byProject"] = by_project;
    }
    const fs::path out = dir_ / "fake-platform-shares.json";
    std::ofstream(out) << file.dump();
    return out.string();
  }

  std::string TokenOf(const std::string& type, const std::string& project, const std::string& user) {
    return Bearer(
        auth_->GenerateToken(Background(), service::pkg::auth::Custom{type}, project, user)->GetAccessToken());
  }

  // n "report" subscriptions of the project's viewer (no administrator,
  // so each waits for its administrator check), opened at once: each is set
  // up once it has an event, published every 100 ms meanwhile.
  SetUps Subscriptions(int n) {
    std::vector<std::string> tokens;
    for (int i = 0; i < n; ++i) tokens.push_back(TokenOf("project", project_, "viewer"));
    std::vector<Clock::duration> took(n);
    std::vector<std::string> failed(n);
    std::atomic<int> settled{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, i] {
        const auto start = Clock::now();
        try {
          WsClient c(service_->HttpPort(), Target("report", project_, tokens[i]));
          std::string text;
          if (c.Read(text, 40s) != WsClient::Got::kFrame) {
            failed[i] = "no frame";
          } else if (Value frame = Value::parse(text); frame["data"]["id"] != "r1") {
            failed[i] = text;
          }
        } catch (const std::exception& e) {
          failed[i] = e.what();
        }
        took[i] = Clock::now() - start;
        ++settled;
      });
    }
    while (settled < n) {
      Publish({"report", project_, "x"}, R"({"id":"r1"})");
      std::this_thread::sleep_for(100ms);
    }
    for (std::thread& t : clients) t.join();
    SetUps out;
    for (int i = 0; i < n; ++i) {
      out.slowest = std::max(out.slowest, took[i]);
      if (failed[i].empty()) continue;
      const Value frame = Value::parse(failed[i], nullptr, false);
      if (AdminCheckFailed(frame)) {
        ++out.demoted;
      } else {
        ++out.lost;
      }
      if (out.first_lost.empty()) out.first_lost = failed[i];
    }
    return out;
  }
};

// The platform holds the administrator checks of one project for ten
// minutes and answers every other project's at once.
class HangingForOneProject : public Shares {
 protected:
  std::string Hanging() const { return project_ + "_hanging"; }
  Value AdminDelays() override { return Value{{Hanging(), 600000}}; }
};

constexpr int kHanging = 1000;  // the held project's subscriptions
constexpr int kProbes = 50;     // the other project's, each time

TEST_F(HangingForOneProject, AnotherProjectsAdministratorChecksAreAnsweredAsIfAlone) {
  service_->Start();
  const SetUps control = Subscriptions(kProbes);
  ASSERT_EQ(control.demoted + control.lost, 0) << control.first_lost;

  std::vector<Value> held(kHanging);
  std::vector<std::string> tokens;
  for (int i = 0; i < kHanging; ++i) tokens.push_back(TokenOf("project", Hanging(), "viewer"));
  std::vector<std::thread> flood;
  for (int i = 0; i < kHanging; ++i) {
    flood.emplace_back([&, i] {
      try {
        WsClient c(service_->HttpPort(), Target("report", Hanging(), tokens[i]));
        std::string text;
        if (c.Read(text, 60s) == WsClient::Got::kFrame) held[i] = Value::parse(text);
      } catch (const std::exception& e) {
        held[i] = e.what();
      }
    });
  }
  // The held project's checks reach the platform, the rest wait for them.
  ASSERT_TRUE(Eventually([&] { return platform_->Calls(kAdminCheck).size() >= 8; }))
      << "the held project's checks never reached the platform";
  std::this_thread::sleep_for(1s);
  const SetUps beside = Subscriptions(kProbes);
  for (std::thread& t : flood) t.join();

  std::cout << "the other project's " << kProbes << " subscriptions set up within " << Ms(control.slowest).count()
            << " ms alone, " << Ms(beside.slowest).count() << " ms beside " << kHanging << " held checks\n";
  EXPECT_EQ(beside.demoted, 0) << "demoted beside the held project: " << beside.first_lost;
  EXPECT_EQ(beside.lost, 0) << beside.first_lost;
  EXPECT_LT(beside.slowest, control.slowest + 1s) << "the other project's checks waited behind the held ones";
  int answered = 0;
  for (const Value& frame : held) answered += AdminCheckFailed(frame) ? 1 : 0;
  EXPECT_EQ(answered, kHanging) << "the held project's checks are answered by their deadline, as no administrator";
  EXPECT_EQ(service_->Stop(), 0) << service_->LogTail();
}

// The platform takes a fifth of a second for this project's administrator
// checks, so that they are in flight while the ids too long go by.
class OversizedIds : public Shares {
 protected:
  Value AdminDelays() override { return Value{{project_, 200}}; }
};

constexpr std::size_t kOversized = 9000;  // bytes of a project id: more than a call's headers may hold
constexpr int kRounds = 8;                // of the other project's kProbes subscriptions

TEST_F(OversizedIds, FailTheirOwnCallsOnlyOnBothDoors) {
  service_->Start();
  const std::string big(kOversized, 'p');
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::string refusal;
  std::mutex mu;
  // The URL's project: a tenant token's subscriptions (a project token
  // names its project) of a user whose administrator check would go out.
  std::vector<std::thread> doors;
  for (int t = 0; t < 4; ++t) {
    doors.emplace_back([&] {
      const std::string token = TokenOf("quelt", "", "viewer");
      while (!stop) {
        try {
          WsClient c(service_->HttpPort(), Target("report", big, token));
          std::string text;
          if (c.Read(text, 30s) != WsClient::Got::kFrame) continue;
          const Value frame = Value::parse(text);
          if (!AdminCheckFailed(frame)) continue;
          ++refused;
          std::lock_guard lock(mu);
          if (refusal.empty()) refusal = frame.value("message", "");
        } catch (const std::exception&) {
        }
      }
    });
  }
  // The topic's project: a data value whose lookups would call the platform.
  doors.emplace_back([&] {
    const auto publisher = Publisher(server_name_ + "-oversized-");
    for (int i = 0; !stop; ++i) {
      publisher->Publish(Background(), {"data", big, "t", "r" + std::to_string(i % 50)}, R"({"fields":{"v":1}})");
      std::this_thread::sleep_for(20ms);
    }
  });

  SetUps beside;
  for (int r = 0; r < kRounds; ++r) {
    const SetUps round = Subscriptions(kProbes);
    beside.demoted += round.demoted;
    beside.lost += round.lost;
    if (beside.first_lost.empty()) beside.first_lost = round.first_lost;
  }
  stop = true;
  for (std::thread& t : doors) t.join();

  std::cout << refused << " subscriptions with a " << kOversized << "-byte project refused beside " << kRounds * kProbes
            << " of another project's\n";
  EXPECT_EQ(beside.demoted, 0) << "another project's administrator checks failed: " << beside.first_lost;
  EXPECT_EQ(beside.lost, 0) << beside.first_lost;
  EXPECT_GT(refused, 0);
  EXPECT_NE(refusal.find("exceeds the limit of 8192 bytes"), std::string::npos) << refusal;
  // The lookup's line keeps the head of its cause only (the line's excerpt).
  EXPECT_NE(service_->Log().find("code = ResourceExhausted desc = metadata si"), std::string::npos)
      << "the data values' lookups did not fail on their own: " << service_->LogTail();
  std::size_t sent = 0;
  for (const Value& call : platform_->Calls("")) {
    if (call["metadata"].value("x-request-project", "").size() >= kOversized) ++sent;
  }
  EXPECT_EQ(sent, 0u) << "calls with the oversized id reached the platform";
  EXPECT_EQ(service_->Stop(), 0) << service_->LogTail();
}

}  // namespace
