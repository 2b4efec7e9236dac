/*
 * Feeds literal topic parts, JSON queries and permission lists to the pure filter functions and
 * compares what comes back. The tests follow the way a subscription works: topic messages become
 * events, a query is decoded, its keys are built under the permissions, and a delivered value is
 * matched against those keys. Within one test the decoded query, the key map and the refused list
 * are often carried from step to step, so the order of the calls matters there. Nothing is shared
 * between tests.
 */
#include "internal/app/api/kinds/kind_filters.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/json/json.h"

namespace app::api {
namespace {

namespace entity = app::model::entity;
namespace json = service::json;
using Parts = std::vector<std::string>;

TEST(FormatFloatTwoDigit, RoundsTheExactBinaryValueToTwoDecimals) {
  struct Case {
    double in;
    double want;
  };
  // The stored double decides, not the decimal written here: 99.995 is held slightly above its
  // text and goes up to 100, while -1.005 is held slightly nearer zero and gives -1. Only values
  // such as 0.125 and 0.375, which binary holds exactly, are real ties.
  const Case cases[] = {
      {33.333, 33.33}, {66.666, 66.67}, {0.125, 0.12},  // an exact tie goes to the even digit
      {0.375, 0.38},   {99.995, 100},   {2.675, 2.67},  // 2.675 is a little below 2.675
      {-1.005, -1},    {50, 50},        {0, 0},
  };
  // Exact comparison of doubles works here because the result is read back from two-decimal text,
  // which gives the same nearest double as the literal.
  for (const Case& c : cases) EXPECT_EQ(FormatFloatTwoDigit(c.in), c.want) << c.in;
}

// ---- topic messages

TEST(TopicEvents, PartCountsDecideWhatIsKept) {
  // The payload is the same in the accepted call below, so the missing third part alone causes the
  // drop. A slash inside the third part does not count as another part.
  EXPECT_FALSE(SystemVariableEvent(Parts{"systemvariable", "p"}, "{}"));
  EXPECT_TRUE(SystemVariableEvent(Parts{"systemvariable", "p", "x/y"}, "{}"));
  EXPECT_FALSE(ComputeRecordEvent(Parts{"computerecord", "p", "t"}, "{}"));
  EXPECT_FALSE(HistoryComputedEvent(Parts{"historycomputed", "p"}, "{}"));
  // Too many parts drop a message just as too few do: this kind wants exactly three, and "logs"
  // exactly five.
  EXPECT_FALSE(HistoryComputedEvent(Parts{"historycomputed", "p", "q", "r"}, "{}"));
  EXPECT_FALSE(DriverLogEvent(Parts{"logs", "p", "info", "T"}, "{}"));
  EXPECT_FALSE(DriverLogEvent(Parts{"logs", "p", "info", "T", "R", "x"}, "{}"));
}

TEST(TopicEvents, SystemVariableIsAnObjectOrNull) {
  const Parts parts{"systemvariable", "p", "v1"};
  auto object = SystemVariableEvent(parts, R"({"z":1,"a":{"y":true,"b":2.5}})");
  ASSERT_TRUE(object);
  // The payload has "z" before "a"; the printed value is ordered by key at both levels, so the
  // comparison does not depend on the order of arrival.
  EXPECT_EQ(json::Marshal(*object), R"({"a":{"b":2.5,"y":true},"z":1})");
  // A null payload is still an event: the optional is filled and holds a null value. An empty
  // optional means the message is dropped, as for the list, the number, the text and the broken
  // JSON below.
  auto null = SystemVariableEvent(parts, "null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->is_null());
  for (const char* bad : {"[1,2]", "12", R"("text")", "{bad"}) {
    EXPECT_FALSE(SystemVariableEvent(parts, bad)) << bad;
  }
}

TEST(TopicEvents, IdsOfTheTopicReplaceThoseOfThePayload) {
  // The payload's "tableDataId" is a number, yet the message is kept and the topic's "r1" takes
  // its place. The "logs" kind is stricter: a numeric "id" there drops the message.
  auto record = ComputeRecordEvent(Parts{"computerecord", "p1", "t1", "r1"},
                                   R"({"projectId":"x","tableId":"y","tableDataId":5,"field":"f","value":[1]})");
  ASSERT_TRUE(record);
  EXPECT_EQ(json::Marshal(*record), R"({"projectId":"p1","tableId":"t1","tableDataId":"r1","field":"f","value":[1]})");

  auto progress = HistoryComputedEvent(Parts{"historycomputed", "p1", "q1"},
                                       R"({"projectid":"x","requestid":"y","progress":33.333})");
  ASSERT_TRUE(progress);
  // The progress passes through unrounded: turning the topic message into an event does not cut it
  // to two decimals.
  EXPECT_EQ(json::Marshal(*progress), R"({"projectid":"p1","requestid":"q1","progress":33.333})");

  // The record id keeps whatever the split left in the last part.
  auto line = DriverLogEvent(Parts{"logs", "p1", "error", "T", "R/sub"},
                             R"({"message":{"m":1},"id":"x","tableId":"y","time":"2024-01-01","level":"z"})");
  ASSERT_TRUE(line);
  // The level, table and record come from parts three to five, so "z", "y" and "x" vanish. Only
  // "message" and "time" survive from the payload.
  EXPECT_EQ(json::Marshal(*line),
            R"({"message":{"m":1},"id":"R/sub","tableId":"T","time":"2024-01-01","level":"error"})");
}

TEST(TopicEvents, PayloadsOfTheWrongTypeAreDropped) {
  EXPECT_FALSE(DriverLogEvent(Parts{"logs", "p", "info", "T", "R"}, R"({"time":12})"));
  // The topic would replace this id anyway, but a payload that does not decode is dropped before
  // that can help.
  EXPECT_FALSE(DriverLogEvent(Parts{"logs", "p", "info", "T", "R"}, R"({"id":12})"));
  EXPECT_FALSE(ComputeRecordEvent(Parts{"computerecord", "p", "t", "r"}, R"({"field":1})"));
  EXPECT_FALSE(HistoryComputedEvent(Parts{"historycomputed", "p", "q"}, R"({"progress":"10"})"));
  EXPECT_FALSE(HistoryComputedEvent(Parts{"historycomputed", "p", "q"}, "not json"));
}

// ---- queries

TEST(ComputeQueries, DecodingDecidesTheFilter) {
  struct Case {
    const char* query;
    std::optional<std::string> project;  // none: refused with "query"
  };
  // Member names match whatever their case, as "PROJECTID" shows. An empty object and null are
  // accepted with an empty project id; a list, a wrongly typed id and broken JSON are refused.
  const Case cases[] = {
      {R"({"projectId":"p1","tableId":"t"})", "p1"},
      {R"({"PROJECTID":"p2"})", "p2"},
      {"{}", ""},
      {"null", ""},
      {"[]", std::nullopt},
      {R"({"projectId":5})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    // A new object for each case, so an id decoded earlier cannot show up where an empty one is
    // expected.
    entity::ComputeRecordMessageWebsocket q;
    auto refusal = DecodeComputeRecordQuery(c.query, q);
    if (!c.project) {
      ASSERT_TRUE(refusal) << c.query;
      EXPECT_EQ(refusal->Name, "query");
      // Searching backwards from position 0 can only match at the start, so this tests the prefix
      // and leaves the parser's own wording after it open.
      EXPECT_EQ(refusal->Message.rfind("websocket请求参数解序列化失败:", 0), 0u) << refusal->Message;
      EXPECT_EQ(refusal->Warning, refusal->Message);
    } else {
      EXPECT_FALSE(refusal) << c.query;
      EXPECT_EQ(q.ProjectID, *c.project) << c.query;
    }
  }
}

TEST(ComputeQueries, HistoryComputedKeysEveryElement) {
  struct Case {
    const char* query;
    std::optional<std::set<std::string>> keys;  // none: refused with "query"
  };
  // An empty list and null are accepted and give no keys, which differs from a refusal. An element
  // without ids still gives a key, the bare "|". One bad element refuses the whole list.
  const Case cases[] = {
      {R"([{"projectid":"p1","requestid":"q1"},{"projectid":"p1","requestid":"q2","progress":3}])",
       std::set<std::string>{"p1|q1", "p1|q2"}},
      {"[{}]", std::set<std::string>{"|"}},
      {"[]", std::set<std::string>{}},
      {"null", std::set<std::string>{}},
      {R"({"projectid":"p1","requestid":"q1"})", std::nullopt},
      {R"([{"progress":"x"}])", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    std::set<std::string> keys;
    auto refusal = DecodeHistoryComputedQuery(c.query, keys);
    if (!c.keys) {
      ASSERT_TRUE(refusal) << c.query;
      EXPECT_EQ(refusal->Name, "query");
    } else {
      EXPECT_FALSE(refusal) << c.query;
      EXPECT_EQ(keys, *c.keys) << c.query;
    }
  }
}

TEST(LogQueries, ChecksAndTheAdministratorsKey) {
  struct Case {
    const char* query;
    std::string refusal;  // error frame name, "" when accepted
    std::string key;      // the administrator's key when accepted
  };
  // A missing or null id means every record and leaves the key ending in "|", but an id given as
  // an empty text is refused. Numbers and booleans are turned into text, so 1e3 gives "T|1000". A
  // null query decodes and then fails the level check.
  const Case cases[] = {
      {R"({"tableId":"T","id":"R","level":["A","B"]})", "", "T|R"},
      {R"({"tableId":"T","level":["A"]})", "", "T|"},
      {R"({"tableId":"T","id":null,"level":["A"]})", "", "T|"},
      {R"({"tableId":"T","id":12,"level":["A"]})", "", "T|12"},
      {R"({"tableId":"T","id":12.5,"level":["A"]})", "", "T|12.5"},
      {R"({"tableId":"T","id":1e3,"level":["A"]})", "", "T|1000"},
      {R"({"tableId":"T","id":true,"level":["A"]})", "", "T|true"},
      {R"({"tableId":"T","id":{"a":1},"level":["A"]})", "", "T|"},
      {R"({"TABLEID":"T","Level":["A"]})", "", "T|"},
      {R"({"id":"R","level":["A"]})", "", "|R"},
      {R"({"tableId":"T","id":"R"})", "level", ""},
      {R"({"tableId":"T","id":"R","level":null})", "level", ""},
      {R"({"tableId":"T","id":"R","level":[]})", "level", ""},
      {"null", "level", ""},
      {R"({"tableId":"T","id":"","level":["A"]})", "id", ""},
      {R"({"tableId":5,"level":["A"]})", "query", ""},
      {R"({"tableId":"T","level":"A"})", "query", ""},
      {R"([{"tableId":"T"}])", "query", ""},
  };
  for (const Case& c : cases) {
    entity::LogQueryWebsocket q;
    auto refusal = DecodeLogQuery(c.query, q);
    if (!c.refusal.empty()) {
      ASSERT_TRUE(refusal) << c.query;
      EXPECT_EQ(refusal->Name, c.refusal) << c.query;
      continue;
    }
    ASSERT_FALSE(refusal) << c.query << ": " << refusal->Message;
    bool permitted = false;
    // The permission list is empty on purpose: the administrator flag alone must be enough.
    EXPECT_EQ(LogSubscriptionKey(q, true, {}, permitted), c.key) << c.query;
    EXPECT_TRUE(permitted);
  }
}

TEST(LogQueries, RefusalTexts) {
  entity::LogQueryWebsocket q;
  auto level = DecodeLogQuery(R"({"tableId":"T"})", q);
  ASSERT_TRUE(level);
  EXPECT_EQ(level->Message, "请求参数query中level字段不存在或格式错误");
  EXPECT_EQ(level->Warning, level->Message);
  auto id = DecodeLogQuery(R"({"tableId":"T","id":"","level":["A"]})", q);
  ASSERT_TRUE(id);
  // The warning names "uid", the frame "id".
  EXPECT_EQ(id->Message, "请求参数query中id字段不存在或格式错误");
  EXPECT_EQ(id->Warning, "请求参数query中uid字段不存在或格式错误");
}

// Builds one permission entry. With `all` left false it grants just the records in `data`; an
// empty `data` with `all` true grants the whole table.
entity::FilterTableAndData Entry(std::string table, std::vector<json::Value> data, bool all = false) {
  entity::FilterTableAndData e;
  e.Table = std::move(table);
  e.Data = std::move(data);
  e.All = all;
  return e;
}

TEST(LogQueries, PermissionWalkOfOtherUsers) {
  struct Case {
    const char* name;
    json::Value id;  // null: no id
    std::vector<entity::FilterTableAndData> permissions;
    std::string key;
    bool permitted;
  };
  // The id is compared as text, and only with listed texts: the query's 7.0 becomes "7", which
  // matches a listed "7" but not a listed 7.0. Asking for no id means every record, so a list of
  // single records does not cover it.
  const Case cases[] = {
      {"whole table, no id", nullptr, {Entry("T", {}, true)}, "T|", true},
      {"whole table, an id", "R", {Entry("T", {}, true)}, "T|R", true},
      {"listed record", "R1", {Entry("T", {"R0", "R1"})}, "T|R1", true},
      {"unlisted record", "R2", {Entry("T", {"R1"})}, "", false},
      {"a number is never listed", 7.0, {Entry("T", {7.0})}, "", false},
      {"the id text of a number against a text", 7.0, {Entry("T", {"7"})}, "T|7", true},
      {"another table", "R", {Entry("U", {}, true), Entry("U", {"R"})}, "", false},
      {"no id, records listed", nullptr, {Entry("T", {"R"})}, "", false},
      {"no permissions", "R", {}, "", false},
      {"listed, then the whole table", "R", {Entry("T", {"R"}), Entry("T", {}, true)}, "T|R", true},
  };
  for (const Case& c : cases) {
    entity::LogQueryWebsocket q;
    q.TableID = "T";
    q.Uid = c.id;
    q.Level = {"A"};
    // Starts as the opposite of the expected answer, so a call that forgets to set it fails on
    // both kinds of case.
    bool permitted = !c.permitted;
    EXPECT_EQ(LogSubscriptionKey(q, false, c.permissions, permitted), c.key) << c.name;
    EXPECT_EQ(permitted, c.permitted) << c.name;
  }
}

TEST(LogFilter, KeyAndLevelOfEachLine) {
  struct Case {
    std::string key;
    std::string table, uid, level;
    LogMatch want;
  };
  const std::vector<std::string> levels{"A", "B"};
  // The order of the checks shows in the results: a line without uid is reported before its key is
  // compared, and a wrong key hides a missing level. The "|" belongs to the key, so "T|" takes
  // every record of "T" but none of "TT".
  const Case cases[] = {
      {"T|R", "T", "R", "A", LogMatch::kSend},
      {"T|R", "T", "R", "B", LogMatch::kSend},
      {"T|R", "T", "R", "C", LogMatch::kOtherLevel},
      {"T|R", "T", "R", "a", LogMatch::kOtherLevel},  // case counts
      {"T|R", "T", "R2", "A", LogMatch::kOtherKey},
      {"T|R", "U", "R", "A", LogMatch::kOtherKey},
      {"T|R", "T", "", "A", LogMatch::kNoUid},
      {"T|R", "T", "R", "", LogMatch::kNoLevel},
      {"T|R", "U", "R", "", LogMatch::kOtherKey},  // the key is tested before the level
      {"T|", "T", "any", "A", LogMatch::kSend},
      {"T|", "TT", "any", "A", LogMatch::kOtherKey},
      {"|R", "", "R", "A", LogMatch::kSend},
      {"", "T", "R", "A", LogMatch::kOtherKey},  // no permission: nothing matches
  };
  for (const Case& c : cases) {
    entity::DriverLog line;
    line.TableName = c.table;
    line.Uid = c.uid;
    line.Level = c.level;
    EXPECT_EQ(MatchDriverLog(line, c.key, levels), c.want) << c.key << " " << c.table << "|" << c.uid << " " << c.level;
  }
}

TEST(TableDataKeys, AdministratorsAndThePermissionWalk) {
  std::vector<entity::TableDataQueryWebsocket> query;
  ASSERT_FALSE(DecodeTableDataQuery(
      R"([{"tableId":"T1","all":true},{"tableId":"T2","id":7},{"tableId":"T2","id":"7"},{"tableId":"T3","id":"a"},
          {"tableId":"T4","all":true}])",
      query));
  std::vector<std::string> refused;
  // Five elements give four keys, since the number 7 and the text "7" both become "T2|7".
  EXPECT_EQ(TableDataKeys(query, true, {}, refused),
            (std::set<std::string>{"T1", "T2|7", "T3|a", "T4"}));
  EXPECT_TRUE(refused.empty());

  std::vector<entity::FilterTableAndData> perms;
  json::Unmarshal(R"([{"tableId":"T1","data":["x"]},{"tableId":"T2","data":["7"]},{"tableId":"T3","all":true},
                      {"tableId":"T4","data":["p","q"]}])",
                  perms);
  // T1 "all" over a listed entry: the listed records; T2: only the text "7"
  // matches; T3 "all" entry: the whole table; T4 "all": every listed record.
  EXPECT_EQ(TableDataKeys(query, false, perms, refused),
            (std::set<std::string>{"T1|x", "T2|7", "T3", "T4|p", "T4|q"}));
  // One table can be granted and refused in the same call: the text "7" of T2 got its key above,
  // while the element with the number 7 is reported here by its table id.
  EXPECT_EQ(refused, (std::vector<std::string>{"T2"})) << "the number 7 is not the listed text";

  // Emptied so that the comparison below sees this query's refusals alone, listed in the order of
  // its elements.
  refused.clear();
  // The vector still holds the five elements from before. Decoding has to replace them, or the key
  // set expected to be empty below would contain their keys.
  ASSERT_FALSE(DecodeTableDataQuery(R"([{"tableId":"T9","id":"1"},{"tableId":"T2","id":"8"}])", query));
  EXPECT_TRUE(TableDataKeys(query, false, perms, refused).empty());
  EXPECT_EQ(refused, (std::vector<std::string>{"T9", "T2"}));

  ASSERT_TRUE(DecodeTableDataQuery(R"({"tableId":"T1"})", query));
  ASSERT_FALSE(DecodeTableDataQuery("[]", query));
  EXPECT_TRUE(query.empty());
}

TEST(TableDataFilter, UidAndTableOfEachChange) {
  // Holds both forms of key: "T1" takes every record of its table, "T2|7" a single one. A change
  // of T2 with uid "8" finds neither "T2" nor "T2|8" and is skipped. A numeric uid counts as
  // missing, even where its text would match.
  const std::set<std::string> keys{"T1", "T2|7"};
  struct Case {
    const char* change;
    NodeMatch want;
  } cases[] = {
      {R"({"tableId":"T1","uid":"any"})", NodeMatch::kSend},
      {R"({"tableId":"T2","uid":"7"})", NodeMatch::kSend},
      {R"({"tableId":"T2","uid":"8"})", NodeMatch::kOther},
      {R"({"tableId":"T1"})", NodeMatch::kNoUid},
      {R"({"tableId":"T1","uid":7})", NodeMatch::kNoUid},
      {R"({"uid":"7"})", NodeMatch::kNoTable},
      {R"({"tableId":2,"uid":"7"})", NodeMatch::kNoTable},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchNode(json::Value::parse(c.change), keys), c.want) << c.change;
}

TEST(DataQueries, MergingTagsKeepsAnEntryThatFollowsEverything) {
  DataQueryMap m;
  MergeDataQueryTagMap("", json::Value("r1"), "a", m);
  MergeDataQueryTagMap("T1", json::Value(nullptr), "a", m);
  EXPECT_TRUE(m.empty());
  MergeDataQueryTagMap("T1", json::Value(12.5), "a", m);
  MergeDataQueryTagMap("T1", json::Value("12.5"), "b", m);
  // The count must come first: operator[] inserts an empty entry for a missing key, and the lines
  // below would then read tags that are not there.
  ASSERT_EQ(m.count("T1|12.5"), 1u) << "a number and its text share a key";
  EXPECT_FALSE(m["T1|12.5"].AllTag);
  EXPECT_EQ(m["T1|12.5"].Tags->size(), 2u);
  // Follows every data point and has no tag set at all, so merging "a" must neither need the set
  // nor narrow the entry.
  m["T1|r1"] = {std::nullopt, true};
  MergeDataQueryTagMap("T1", json::Value("r1"), "a", m);
  EXPECT_TRUE(m["T1|r1"].AllTag);
}

TEST(DataQueries, PermissionWalkAndSelection) {
  std::vector<entity::DataQueryWebsocket> query;
  ASSERT_FALSE(DecodeDataQuery(R"([{"tableId":"T1","id":"r1","tagId":"a"},{"tableId":"T1","id":"r2","allTag":true},
    {"tableId":"T2","id":7,"tagId":"a"},{"tableId":"T2","id":"7","tagId":"b"}])", query));
  // The first T1 entry lists r2 only, and r1 is granted by the last one, so the walk has to go on
  // past an entry that does not match. Unlike the "logs" and "tabledata" walks, this one compares
  // the id with its type: the number 7 matches the listed 7.
  const std::vector<entity::FilterTableAndData> perms{{"T1", {json::Value("r2")}, false}, {"T2", {json::Value(7)}, false},
                                                      {"T1", {}, true}};
  DataQueryMap m;
  std::vector<std::string> refused;
  ASSERT_FALSE(DataQueryKeys(query, false, perms, m, refused));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_TRUE(m["T1|r2"].AllTag);
  ASSERT_EQ(refused.size(), 1u) << "the text \"7\" is not the number 7";
  EXPECT_EQ(refused[0], "{TableID:T2 TagID:b Uid:7 AllTag:false}");

  entity::DataMessageWebsocket e;
  e.TableID = "T1";
  e.Uid = "r1";
  e.Fields = {{"a", json::Value(1.23456)}, {"b", json::Value(2)}};
  // The event keeps a pointer to this same map, so the later write through `shown` changes what
  // the event shows without assigning it again.
  auto shown = std::make_shared<std::map<std::string, std::optional<json::Value>>>();
  shown->emplace("a", 1.235);
  shown->emplace("b", std::nullopt);
  e.Shown = shown;
  auto out = SelectDataFields(e, m, "req", 42);
  ASSERT_TRUE(out);
  // Record r1 follows only "a", and the value sent is the shaped 1.235, not the raw 1.23456. Field
  // "b" is left out, being neither selected nor shown.
  EXPECT_EQ(out->Fields, (std::map<std::string, json::Value>{{"a", json::Value(1.235)}}));
  EXPECT_EQ(out->Time, 42);
  EXPECT_EQ(e.Fields.size(), 2u) << "the shared event was changed";
  // A time the event brings wins over `nowMs`; the 42 above was used only because none was set.
  e.Time = 7;
  EXPECT_EQ(SelectDataFields(e, m, "req", 42)->Time, 7);
  (*shown)["a"] = std::nullopt;
  // "a" was the only selected field, so without it nothing is left to send and the whole frame is
  // skipped.
  EXPECT_FALSE(SelectDataFields(e, m, "req", 42)) << "a field the shaping dropped is left out";
  e.Uid = "";
  EXPECT_FALSE(SelectDataFields(e, m, "req", 42));
  e.Uid = "r3";
  EXPECT_FALSE(SelectDataFields(e, m, "req", 42));
}

// Connections that ask the same under the same permissions share one
// subscription; any difference in an input gets one of its own.
TEST(DataSubscriptions, SharedOnlyBetweenEqualInputs) {
  const std::string query = R"([{"tableId":"T1","id":"r1","allTag":true},{"tableId":"T1","id":"r2","tagId":"a"}])";
  using Perms = std::vector<entity::FilterTableAndData>;
  const Perms r1{{"T1", {json::Value("r1")}, false}};
  DataSubscriptions shared;
  std::optional<QueryRefusal> refusal;
  // Has to stay held: the table keeps weak pointers only, so without an owner the next Get would
  // build a new object and the pointer comparison would prove nothing.
  auto first = shared.Get(query, false, r1, refusal);
  ASSERT_TRUE(first);
  ASSERT_FALSE(refusal);
  EXPECT_EQ(shared.Get(query, false, r1, refusal), first);
  EXPECT_EQ(first->Followed, (DataQueryRecords{"T1|r1"}));
  EXPECT_EQ(first->EveryField, (DataQueryRecords{"T1|r1"}));
  EXPECT_EQ(first->Refused, (std::vector<std::string>{"{TableID:T1 TagID:a Uid:r2 AllTag:false}"}));

  struct Case {
    const char* name;
    std::string query;
    bool isSuper;
    Perms perms;
    DataQueryRecords followed;
    DataQueryRecords every_field;  // of those, the ones it takes every field of
  };
  // A subscription whose elements are all refused is still returned, just with nothing followed,
  // as in the number case. Record r2 asks for the single data point "a", so it appears among the
  // followed records but not among those taken whole.
  const std::vector<Case> cases{
      {"another record granted", query, false, {{"T1", {json::Value("r2")}, false}}, {"T1|r2"}, {}},
      {"the table granted", query, false, {{"T1", {}, true}}, {"T1|r1", "T1|r2"}, {"T1|r1"}},
      {"the number, not the text", query, false, {{"T1", {json::Value(1)}, false}}, {}, {}},
      {"an administrator", query, true, {}, {"T1|r1", "T1|r2"}, {"T1|r1"}},
      {"another query", R"([{"tableId":"T1","id":"r1","tagId":"b"}])", false, r1, {"T1|r1"}, {}},
  };
  // Keeps each result alive, so a later one cannot be built at a freed address and look equal to
  // an earlier one.
  std::vector<std::shared_ptr<const DataSubscription>> held{first};
  for (const Case& c : cases) {
    auto got = shared.Get(c.query, c.isSuper, c.perms, refusal);
    ASSERT_TRUE(got) << c.name;
    for (const auto& other : held) EXPECT_NE(got, other) << c.name;
    EXPECT_EQ(got->Followed, c.followed) << c.name;
    EXPECT_EQ(got->EveryField, c.every_field) << c.name;
    // What the connection would have built for itself.
    std::vector<entity::DataQueryWebsocket> elements;
    ASSERT_FALSE(DecodeDataQuery(c.query, elements));
    DataQueryMap own;
    std::vector<std::string> refused;
    ASSERT_FALSE(DataQueryKeys(elements, c.isSuper, c.perms, own, refused));
    // Equal sizes together with finding each key of `own` below make the two maps equal; either
    // check alone would let a difference through.
    EXPECT_EQ(got->Subscribed.size(), own.size()) << c.name;
    for (const auto& [key, entry] : own) {
      auto it = got->Subscribed.find(key);
      ASSERT_NE(it, got->Subscribed.end()) << c.name << ": " << key;
      EXPECT_EQ(it->second.AllTag, entry.AllTag) << c.name << ": " << key;
      EXPECT_EQ(it->second.Tags, entry.Tags) << c.name << ": " << key;
    }
    EXPECT_EQ(got->Refused, refused) << c.name;
    held.push_back(got);
  }
}

TEST(DataSubscriptions, RefusalsAreNotKeptAndUnheldOnesAreDropped) {
  DataSubscriptions shared;
  std::optional<QueryRefusal> refusal;
  // Even an administrator is refused for an empty table id. The result is then null and the reason
  // is in `refusal`.
  EXPECT_FALSE(shared.Get(R"([{"tableId":"","id":"r1","allTag":true}])", true, {}, refusal));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Name, "table");
  EXPECT_FALSE(shared.Get("not json", true, {}, refusal));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Name, "query");
  EXPECT_EQ(shared.Size(), 0u);

  const std::string query = R"([{"tableId":"T1","id":"r1","allTag":true}])";
  auto kept = shared.Get(query, true, {}, refusal);
  // `refusal` still held the "query" error from above, so a successful Get must also clear it.
  ASSERT_FALSE(refusal);
  // A thousand connections, each asking something else and gone again.
  for (int i = 0; i < 1000; ++i) {
    const std::string other = R"([{"tableId":"T1","id":"x)" + std::to_string(i) + R"(","allTag":true}])";
    // The returned pointer dies at the end of this statement, which leaves an entry in the table
    // that nobody holds.
    ASSERT_TRUE(shared.Get(other, true, {}, refusal));
  }
  // Without dropping there would be 1001 entries. The bound is loose because entries go in sweeps
  // as the table grows, starting at 64, so some dead ones may remain at any moment.
  EXPECT_LT(shared.Size(), 200u) << "entries nobody holds stay";
  EXPECT_EQ(shared.Get(query, true, {}, refusal), kept) << "a held one was dropped";
}

}  // namespace
}  // namespace app::api
