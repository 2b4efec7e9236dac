// The whole service as an operator runs it: the binary as a child process
// over real Redis, mosquitto, etcd and PostgreSQL, with the fake platform
// program (configs/fake-platform.json, the file of `scripts/run
// --fake-platform`) registered in etcd and seeding what the kinds read. A
// real websocket client subscribes every kind once and takes one frame of
// each; then the service is stopped with SIGTERM.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;

TEST_F(System, EveryKindServesAndTheServiceStopsCleanly) {
  service_->Start();
  ASSERT_NE(Registered(), "") << "the service is not registered in etcd";
  const std::string& p = project_;

  for (const OneFrameKind& c : OneFrameKinds(p)) {
    SCOPED_TRACE(c.kind);
    auto client = Subscribe(c.kind, c.user, c.query);
    EXPECT_EQ(Untimed(PublishUntilFrame(*client, c.topic, c.payload)), Value::parse(c.frame));
  }

  // The warning's statistics documents in Redis (seeded empty by the fake
  // platform); the counters went to its system variables.
  Value levels;
  EXPECT_TRUE(Eventually([&] {
    levels = Value::parse(Stored(p + "/warnLevelDeviceCountMap"));
    return levels.contains("meter") && levels["meter"]["high"].contains("r1");
  })) << "the level statistics: " << levels.dump();
  EXPECT_EQ(Stored(p + "/warnDeviceCountMap"), R"({"meter@#$r1":true})");
  EXPECT_FALSE(platform_->Calls("/core.SystemVariableService/Update").empty());

  {
    SCOPED_TRACE("time");
    WsClient c(service_->HttpPort(), "/core/ws/time");
    const Value frame = Next(c);
    EXPECT_GT(frame.at("time").get<std::int64_t>(), 0) << frame.dump();
  }

  {
    SCOPED_TRACE("tabledata");
    // A shown tag's value: pushed live, written to SQL by the refresh and
    // announced again. The first value only shows the subscription is
    // registered (its copies published before may have been refreshed
    // unseen); the second is published once.
    auto c = Subscribe("tabledata", "admin", R"([{"tableId":"meter","all":true}])");
    auto shown = [](const char* value) {
      return Value::parse(std::string(R"({"code":200,"data":{"fa":)") + value +
                          R"(,"tableDataId":"r1","tableId":"meter","uid":"r1"}})");
    };
    EXPECT_EQ(Value::parse(PublishUntilFrame(*c, {"data", p, "meter", "r1"}, R"({"fields":{"a":1.256}})")),
              shown("1.26"));
    Publish({"data", p, "meter", "r1"}, R"({"fields":{"a":2.5}})");
    int seen = 0;
    for (int i = 0; i < 8 && seen < 2; ++i) {
      const Value frame = Next(*c);
      if (frame == shown("2.5")) {
        ++seen;
      } else {
        EXPECT_EQ(frame, shown("1.26")) << "a frame of neither value";
      }
    }
    EXPECT_EQ(seen, 2) << "the live value and the refresh's announcement";
    std::optional<Value> row;
    EXPECT_TRUE(Eventually([&] { return (row = Row("meter", "r1")) && (*row)["fa"] == 2.5; }))
        << (row ? row->dump() : "no row");
  }

  {
    SCOPED_TRACE("lock");
    auto a = Subscribe("lock", "admin", R"({"docId":"doc-1","op":"query"})");
    EXPECT_EQ(Next(*a), Value::parse(R"({"code":200,"data":{"docId":"doc-1","lock":false,
      "lockUser":{},"viewUsers":["admin"]}})"));
    auto b = Subscribe("lock", "viewer", R"({"docId":"doc-1","op":"query"})");
    EXPECT_EQ(Next(*b), Value::parse(R"({"code":200,"data":{"docId":"doc-1","lock":false,
      "lockUser":{},"viewUsers":["admin","viewer"]}})"));
    a->Send(R"({"type":"lock","data":{"docId":"doc-1","op":"lock"}})");
    Value locked = Next(*a);
    EXPECT_EQ(Next(*b), locked) << "the other viewer did not see the lock";
    EXPECT_EQ(locked["data"]["lockUser"]["userId"], "admin") << locked.dump();
    EXPECT_EQ(locked["data"]["lock"], true) << locked.dump();
  }

  {
    SCOPED_TRACE("online status");
    // The change is written to the record and starts the table's flow at
    // the fake flow engine.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    auto started = [&] { return !platform_->Calls("/engine.EngineService/Run").empty(); };
    while (!started() && std::chrono::steady_clock::now() < deadline) {
      Publish({"data", p, "meter", "r1"}, R"({"onlineType":"online","fields":{"online":true}})");
      Eventually(started, 2s);
    }
    const auto runs = platform_->Calls("/engine.EngineService/Run");
    ASSERT_FALSE(runs.empty()) << "no flow started:\n" << platform_->Output();
    const auto run = Decoded<engine::RunRequest>(runs[0]);
    EXPECT_EQ(run.projectid(), p);
    EXPECT_EQ(runs[0]["metadata"]["x-request-project"], p);
    EXPECT_EQ(Value::parse(run.element())["id"], "meter-online") << run.element();
    const Value start = Value::parse(run.variables())["meter-online"];
    EXPECT_EQ(start["id"], "r1") << run.variables();
    EXPECT_EQ(start["online"], true) << run.variables();
    std::optional<Value> row;
    EXPECT_TRUE(Eventually([&] { return (row = Row("meter", "r1")) && (*row)["online"] == true; }))
        << (row ? row->dump() : "no row");
  }

  {
    SCOPED_TRACE("API permission");
    // Saved in the project's table, which the first report creates.
    std::optional<Value> row;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!(row = Row("api_permission", "perm-1")) && std::chrono::steady_clock::now() < deadline) {
      Publish({"apipermission", p, "x"}, R"({"id":"perm-1","user":"viewer","url":"/core/x","method":"GET"})");
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(row) << "the API permission record was not saved";
    EXPECT_EQ((*row)["url"], "/core/x");
    EXPECT_EQ((*row)["method"], "GET");
    EXPECT_EQ((*row)["user"], "viewer") << row->dump();
  }

  // The stop: deregistered, exit status 0.
  EXPECT_EQ(service_->Stop(SIGTERM), 0) << service_->LogTail();
  EXPECT_EQ(Registered(), "") << "the stopped service is still registered";
}

}  // namespace
