// What "warning" subscribers receive, from outside: the real HTTP server and
// endpoint, a real websocket client, mosquitto for the warnings, Redis for
// the tokens and the login information.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/app/api/websocket_service.h"
#include "service/json/value.h"
#include "tests/ws/fixture.h"

namespace {

using namespace tests::ws;
using service::json::Value;
using namespace std::chrono_literals;

// The frame of a warning of level "高", type "A" on record r of table t.
std::string Frame(const std::string& t, const std::string& r, const std::string& extra = "") {
  // The text is compared as a whole, so the keys stand in alphabetical order, as in the frames
  // sent. The record fills both "tableDataId" and "uid". The extra text goes in before "level" and
  // must bring its own trailing comma.
  return R"({"code":200,"data":{)" + extra + R"("level":"高","tableDataId":")" + r + R"(","tableId":")" + t +
         R"(","type":"A","uid":")" + r + R"("}})";
}
// Names neither table nor record: those in the expected frames come from the topic.
const char kPayload[] = R"({"level":"高","type":"A"})";

TEST(WarningKind, AnAdministratorWithoutASelectionGetsEveryWarningOfTheProject) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p = Unique("warn-admin");
  const std::string token = s.Token(p, kRoot);
  WsClient all(s.Port(), Target("warning", p, Bearer(token), "{}"));
  WsClient high(s.Port(), Target("warning", p, Bearer(token), R"({"level":["高"],"recoveryStatus":"noRecovery"})"));
  const std::string other_project = Unique("warn-other");
  WsClient other(s.Port(), Target("warning", other_project, Bearer(s.Token(other_project, kRoot)), "{}"));
  // Publishing waits until both subscribers of this project are registered, since an event sent
  // earlier would not reach them.
  ASSERT_TRUE(WaitCount(*Registry("warning"), p, 2));

  s.Publish({"warning", p, "t1"}, kPayload);                                     // three parts: dropped
  s.Publish({"warning", p, "t1", "r1"}, R"({"level":"高"})");                     // no type: skipped
  s.Publish({"warning", p, "t1", "r1"}, "[1]");                                  // no object: dropped
  // The payload's own "tableId" and "uid" lose to the topic's: the frame expected for this one
  // says t1 and r1, not x and y.
  s.Publish({"warning", p, "t1", "r1"}, R"({"level":"高","type":"A","tableId":"x","uid":"y"})");
  // "__project_id__" inside a value is replaced by the project, so "u" arrives as "/", the
  // project, "/a".
  s.Publish({"warning", p, "t2", "r2"}, R"({"level":"低","type":"A","u":"/__project_id__/a"})");
  s.Publish({"warning", p, "t2", "r3"}, R"({"level":"高","type":"A","recoveryTime":"2026-12-15 10:00:00"})");

  const std::string low = R"({"code":200,"data":{"level":"低","tableDataId":"r2","tableId":"t2","type":"A","u":"/)" + p +
                          R"(/a","uid":"r2"}})";
  const std::string recovered =
      R"({"code":200,"data":{"level":"高","recoveryTime":"2026-12-15 10:00:00","tableDataId":"r3","tableId":"t2","type":"A","uid":"r3"}})";
  // Both sides are sorted, so the order of arrival does not matter.
  EXPECT_EQ(Frames(all, 3), Sorted({Frame("t1", "r1"), low, recovered}));
  EXPECT_EQ(high.Frame(), Frame("t1", "r1"));
  // The first wait is the long one; by its end the other clients have had the same time, so 50 ms
  // is enough for them.
  EXPECT_TRUE(all.Silent(300ms)) << "a malformed warning was sent";
  EXPECT_TRUE(high.Silent(50ms)) << "a low or recovered warning passed the filter";
  EXPECT_TRUE(other.Silent(50ms)) << "another project's warning was sent";
}

TEST(WarningKind, OtherUsersSeeTheirPermittedRecordsOfTheChosenTables) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p = Unique("warn-perm");
  s.SetPermissions(p, "whole-t", R"([{"tableId":"t","all":true},{"tableId":"u","all":true}])");
  // The ids are a number and a text on purpose: both must match the topic's "2" and "3".
  s.SetPermissions(p, "records", R"([{"tableId":"t","data":[2,"3"]}])");
  // Only the table of the selection narrows what is sent. Records 1 and 2 are selected, yet the
  // frames expected below include 3 and, for the user with the whole table, 9.
  const std::string pick = R"({"tableDataSetting":[{"table":{"id":"t"},"selectRecord":[{"id":"1"},{"id":2}]}]})";
  WsClient whole(s.Port(), Target("warning", p, Bearer(s.Token(p, "whole-t")), pick));
  WsClient records(s.Port(), Target("warning", p, Bearer(s.Token(p, "records")), pick));
  // Without a selection the permissions alone decide, so this client gets the same two records as
  // the one above.
  WsClient empty(s.Port(), Target("warning", p, Bearer(s.Token(p, "records")), "{}"));
  ASSERT_TRUE(WaitCount(*Registry("warning"), p, 3));

  for (const char* r : {"1", "2", "3", "9"}) s.Publish({"warning", p, "t", r}, kPayload);
  // The first user may see table "u", so only the selection of "t" keeps this warning from that
  // client.
  s.Publish({"warning", p, "u", "1"}, kPayload);

  EXPECT_EQ(Frames(whole, 4), Sorted({Frame("t", "1"), Frame("t", "2"), Frame("t", "3"), Frame("t", "9")}));
  EXPECT_EQ(Frames(records, 2), Sorted({Frame("t", "2"), Frame("t", "3")}));
  EXPECT_EQ(Frames(empty, 2), Sorted({Frame("t", "2"), Frame("t", "3")}));
  EXPECT_TRUE(whole.Silent(300ms)) << "a table outside the selection was sent";
  EXPECT_TRUE(records.Silent(50ms));
  EXPECT_TRUE(empty.Silent(50ms));
}

TEST(WarningKind, AQueryOfTheWrongShapeIsRefused) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p = Unique("warn-query");
  // The token is valid and "level" is a text instead of a list, so the shape of the query is the
  // one reason to refuse.
  WsClient c(s.Port(), Target("warning", p, Bearer(s.Token(p, kRoot)), R"({"level":"高"})"));
  const Value frame = c.ReadJSON();
  EXPECT_EQ(frame["code"], 400);
  EXPECT_EQ(frame["error"], "query");
  EXPECT_TRUE(frame["message"].get<std::string>().starts_with("websocket请求参数解序列化失败:")) << frame.dump();
  EXPECT_TRUE(c.ClosedByServer());
}

}  // namespace
