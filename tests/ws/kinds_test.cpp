// What the "systemvariable", "computerecord", "historycomputed" and "logs"
// kinds deliver, from outside: the real HTTP server and endpoint, a real websocket client,
// mosquitto for the events, Redis for the tokens and the login information.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/api/websocket_service.h"
#include "service/json/value.h"
#include "service/pkg/auth/auther.h"
#include "service/redisdb/client.h"
#include "tests/ws/fixture.h"

namespace {

namespace api = app::api;
using namespace tests::ws;
using service::context::Background;
using service::json::Value;
using namespace std::chrono_literals;

// ---- "systemvariable"

TEST(SystemVariableKind, EveryChangeOfTheProjectIsSentUnfiltered) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  // The service is shared with the binary's other tests, so fresh project names keep the counts
  // waited for below, and the silence checked at the end, to this test's own clients and events.
  const std::string project = Unique("sv");
  const std::string other = Unique("sv-other");
  // A query naming variables is ignored; a non-administrator gets everything.
  WsClient c(s.Port(), Target("systemvariable", project, Bearer(s.Token(project, "plain-user")), R"([{"name":"v1"}])"));
  // Being the root user does not widen a subscription: this client's first frame must be the event
  // of its own project.
  WsClient elsewhere(s.Port(), Target("systemvariable", other, Bearer(s.Token(other, kRoot))));
  // Both subscriptions must be registered before anything is published. An earlier event would
  // find no subscriber, and the reads below would wait for it in vain.
  ASSERT_TRUE(WaitCount(*Registry("systemvariable"), project, 1));
  ASSERT_TRUE(WaitCount(*Registry("systemvariable"), other, 1));

  s.Publish({"systemvariable", project, "v"}, "[1,2]");           // not an object: dropped
  s.Publish({"systemvariable", project}, R"({"dropped":true})");  // two parts: dropped
  // The keys go out unsorted and are expected sorted at both levels: z, a, m comes back as a, m,
  // z, and the inner y, b as b, y. Frames are compared as text, so key order counts.
  s.Publish({"systemvariable", project, "v"}, R"({"z":1,"a":{"y":2,"b":0.5},"m":"x"})");
  // A null payload is delivered, although the array above is dropped.
  s.Publish({"systemvariable", project, "v"}, "null");
  s.Publish({"systemvariable", project, "v", "more"}, R"({"four":"parts"})");
  s.Publish({"systemvariable", other, "v"}, R"({"other":1})");

  EXPECT_EQ(Frames(c, 3), Sorted({R"({"code":200,"data":{"a":{"b":0.5,"y":2},"m":"x","z":1}})",
                                  R"({"code":200,"data":null})", R"({"code":200,"data":{"four":"parts"}})"}));
  EXPECT_EQ(elsewhere.Frame(), R"({"code":200,"data":{"other":1}})");
  // Silent comes last on a client, because a wait that runs out closes its connection.
  EXPECT_TRUE(c.Silent(300ms)) << "a dropped change reached the client";
}

TEST(SystemVariableKind, WithoutAProjectTheDefaultOneIsSubscribed) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  WsClient c(s.Port(), Target("systemvariable", "", Bearer(s.Token("default", "u"))));
  // This project name cannot be made unique, so the count of 1 holds only while no other client of
  // the shared service is subscribed to "default".
  ASSERT_TRUE(WaitCount(*Registry("systemvariable"), "default", 1));
  s.Publish({"systemvariable", "default", "v"}, R"({"k":"default"})");
  EXPECT_EQ(c.Frame(), R"({"code":200,"data":{"k":"default"}})");
}

// ---- "computerecord" and "historycomputed"

TEST(ComputeRecordKind, EventsOfTheQueriedProjectCarryTheTopicsIds) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p1 = Unique("cr");
  const std::string token = s.Token(p1, kRoot);
  // The query's tableId equals neither published table, yet events of t1 and t2 are both expected:
  // it does not narrow the subscription.
  WsClient wanted(s.Port(), Target("computerecord", p1, Bearer(token), R"({"projectId":")" + p1 + R"(","tableId":"any"})"));
  WsClient other_project(s.Port(), Target("computerecord", p1, Bearer(token), R"({"projectId":"someone-else"})"));
  WsClient empty(s.Port(), Target("computerecord", p1, Bearer(token), "{}"));
  // The query from the first frame when the URL has none.
  WsClient first_frame(s.Port(), Target("computerecord", p1, Bearer(s.Token(p1, "plain-user"))));
  first_frame.Send(R"({"type":"x","data":{"projectId":")" + p1 + R"("}})");
  // The count of 4 includes the two clients that must receive nothing, so their silence below
  // comes from their queries and not from a subscription that was still missing.
  ASSERT_TRUE(WaitCount(*Registry("computerecord"), p1, 4));

  s.Publish({"computerecord", p1, "t1"}, R"({"field":"short"})");  // three parts: dropped
  s.Publish({"computerecord", p1, "t1", "r1"}, R"({"field":1})");  // wrong type: dropped
  // The ids in the payload lose to those of the topic: tableDataId 9, tableId "x" and projectId
  // "y" arrive as "r1", "t1" and the project's name.
  s.Publish({"computerecord", p1, "t1", "r1"},
            R"({"value":{"b":1,"a":2},"field":"f","tableDataId":9,"tableId":"x","projectId":"y"})");
  s.Publish({"computerecord", p1, "t2", "r2"}, R"({"field":"g"})");

  // The outer keys have a fixed order that is not alphabetical, while the published value is
  // sorted inside. An event without a value, like the one of t2, arrives with null.
  const std::vector<std::string> want = Sorted({
      R"({"code":200,"data":{"projectId":")" + p1 +
          R"(","tableId":"t1","tableDataId":"r1","field":"f","value":{"a":2,"b":1}}})",
      R"({"code":200,"data":{"projectId":")" + p1 + R"(","tableId":"t2","tableDataId":"r2","field":"g","value":null}})",
  });
  EXPECT_EQ(Frames(wanted, 2), want);
  EXPECT_EQ(Frames(first_frame, 2), want);
  EXPECT_TRUE(wanted.Silent(300ms));
  // A short wait is enough here, since the 300 ms spent on the first client have already given
  // stray frames time to arrive.
  EXPECT_TRUE(other_project.Silent(50ms)) << "a query of another project received an event";
  EXPECT_TRUE(empty.Silent(50ms)) << "the empty query received an event";
}

// A query lists project and request pairs, and an event is delivered when its topic names one of
// them. Progress is rounded to two decimals on the way.
TEST(HistoryComputedKind, TheQueriedRequestsArriveWithTheProgressRounded) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p1 = Unique("hc");
  // The extra "progress" of the second entry does not filter: q2 is still delivered, with a
  // progress other than 50.
  const std::string query = R"([{"projectid":")" + p1 + R"(","requestid":"q1"},{"projectid":")" + p1 +
                            R"(","requestid":"q2","progress":50}])";
  WsClient c(s.Port(), Target("historycomputed", p1, Bearer(s.Token(p1, "plain-user")), query));
  WsClient unrounded_elsewhere(s.Port(), Target("historycomputed", p1, Bearer(s.Token(p1, kRoot)),
                                                R"([{"projectid":")" + p1 + R"(","requestid":"q3"}])"));
  ASSERT_TRUE(WaitCount(*Registry("historycomputed"), p1, 2));

  s.Publish({"historycomputed", p1}, R"({"progress":1})");  // two parts: dropped
  s.Publish({"historycomputed", p1, "q1"}, R"({"projectid":"x","requestid":"y","progress":33.333})");
  s.Publish({"historycomputed", p1, "q2"}, R"({"progress":99.995})");
  s.Publish({"historycomputed", p1, "q3"}, R"({"progress":0.125})");
  s.Publish({"historycomputed", p1, "q4"}, R"({"progress":10})");

  auto frame = [&](const char* request, const char* progress) {
    return R"({"code":200,"data":{"projectid":")" + p1 + R"(","requestid":")" + request + R"(","progress":)" +
           progress + "}}";
  };
  EXPECT_EQ(Frames(c, 2), Sorted({frame("q1", "33.33"), frame("q2", "100")}));
  // 0.125 lies exactly halfway and is expected as 0.12, not 0.13, while 99.995 above goes up and
  // is written as 100, without decimals.
  EXPECT_EQ(unrounded_elsewhere.Frame(), frame("q3", "0.12"));
  EXPECT_TRUE(c.Silent(300ms)) << "another request's progress reached the client";
}

// ---- "logs"

TEST(LogsKind, AnAdministratorGetsTheLinesOfTheRecordAtTheWantedLevels) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p = Unique("logs-admin");
  const std::string token = s.Token(p, kRoot);
  WsClient record(s.Port(), Target("logs", p, Bearer(token), R"({"tableId":"T","id":"R","level":["A","B"]})"));
  WsClient table(s.Port(), Target("logs", p, Bearer(token), R"({"tableId":"T","level":["A"]})"));
  // The numeric id 12 matches the topic's text "12", so this client receives that record's line.
  WsClient numeric(s.Port(), Target("logs", p, Bearer(token), R"({"tableId":"T","id":12,"level":["A"]})"));
  ASSERT_TRUE(WaitCount(*Registry("logs"), p, 3));

  s.Publish({"logs", p, "A", "T"}, R"({"message":"four parts"})");        // dropped
  s.Publish({"logs", p, "A", "T", "R"}, R"({"message":"m","time":12})");  // dropped: time not a text
  // The topic reads project, level, table, record. Its parts replace the payload's id, tableId and
  // level, while message is passed on as it is, even as an object.
  s.Publish({"logs", p, "A", "T", "R"}, R"({"message":{"text":"a1"},"id":"x","tableId":"y","level":"z","time":"t1"})");
  s.Publish({"logs", p, "B", "T", "R"}, R"({"message":"b1","time":"t2"})");
  s.Publish({"logs", p, "C", "T", "R"}, R"({"message":"c1"})");       // level not wanted
  s.Publish({"logs", p, "a", "T", "R"}, R"({"message":"a-lower"})");  // case counts
  s.Publish({"logs", p, "A", "T", "R2"}, R"({"message":"r2"})");
  s.Publish({"logs", p, "A", "T", "12"}, R"({"message":"twelve"})");
  s.Publish({"logs", p, "A", "U", "R"}, R"({"message":"other table"})");

  const std::string a1 =
      R"({"code":200,"data":{"message":{"text":"a1"},"id":"R","tableId":"T","time":"t1","level":"A"}})";
  // A line published without a time is delivered with an empty one.
  const std::string r2 = R"({"code":200,"data":{"message":"r2","id":"R2","tableId":"T","time":"","level":"A"}})";
  const std::string twelve =
      R"({"code":200,"data":{"message":"twelve","id":"12","tableId":"T","time":"","level":"A"}})";
  EXPECT_EQ(Frames(record, 2),
            Sorted({a1, R"({"code":200,"data":{"message":"b1","id":"R","tableId":"T","time":"t2","level":"B"}})"}));
  // Without an id the query covers the whole table, so R2 and 12 arrive too. The line b1 is
  // missing because this client asked for level A alone.
  EXPECT_EQ(Frames(table, 3), Sorted({a1, r2, twelve}));
  EXPECT_EQ(numeric.Frame(), twelve);
  EXPECT_TRUE(record.Silent(300ms)) << "a line of another level or record reached the record's client";
  EXPECT_TRUE(table.Silent(50ms));
}

TEST(LogsKind, OtherUsersSeeWhatTheirPermissionsCover) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p = Unique("logs-perm");
  // The permissions are stored before the clients connect, so they are in place whenever the
  // endpoint reads them.
  s.SetPermissions(p, "whole-table", R"([{"tableId":"T","all":true}])");
  s.SetPermissions(p, "r1-only", R"([{"tableId":"T","data":["R1"]}])");
  s.SetPermissions(p, "numbers", R"([{"tableId":"T","data":[7]}])");
  WsClient whole(s.Port(), Target("logs", p, Bearer(s.Token(p, "whole-table")), R"({"tableId":"T","level":["A"]})"));
  WsClient r1(s.Port(), Target("logs", p, Bearer(s.Token(p, "r1-only")), R"({"tableId":"T","id":"R1","level":["A"]})"));
  // The same user as the client above, now asking for a record that the permission does not list.
  WsClient refused(s.Port(), Target("logs", p, Bearer(s.Token(p, "r1-only")), R"({"tableId":"T","id":"R2","level":["A"]})"));
  // Query and permission both hold the number 7. The administrator's test shows that a numeric
  // query id matches, so the silence expected here is due to the number in the permission.
  WsClient number(s.Port(), Target("logs", p, Bearer(s.Token(p, "numbers")), R"({"tableId":"T","id":7,"level":["A"]})"));
  // Refused subscriptions run all the same, and deliver nothing.
  ASSERT_TRUE(WaitCount(*Registry("logs"), p, 4));

  s.Publish({"logs", p, "A", "T", "R1"}, R"({"message":"one"})");
  s.Publish({"logs", p, "A", "T", "R2"}, R"({"message":"two"})");
  s.Publish({"logs", p, "A", "T", "7"}, R"({"message":"seven"})");

  auto line = [](const char* record, const char* message) {
    return std::string(R"({"code":200,"data":{"message":")") + message + R"(","id":")" + record +
           R"(","tableId":"T","time":"","level":"A"}})";
  };
  EXPECT_EQ(Frames(whole, 3), Sorted({line("R1", "one"), line("R2", "two"), line("7", "seven")}));
  EXPECT_EQ(r1.Frame(), line("R1", "one"));
  // The lines of R2 and 7 were published as well, so this also shows that the client's
  // subscription stays limited to R1.
  EXPECT_TRUE(r1.Silent(300ms));
  EXPECT_TRUE(refused.Silent(50ms)) << "a record outside the permissions was sent";
  EXPECT_TRUE(number.Silent(50ms)) << "a numeric permission matched";
}

}  // namespace
