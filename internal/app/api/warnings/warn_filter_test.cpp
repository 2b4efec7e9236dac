/*
 * Checks the warning filters from the query text to the verdict, and the making of a warning from
 * its topic and payload. Most cases are rows of a table: a filter is built from JSON through the
 * real query decoder, a small warning is matched against it, and the exact WarnMatch value is
 * compared, so a row also pins which check made the decision. The last test works with byte counts
 * to pin the size limit of the placeholder replacement.
 */
#include "internal/app/api/warnings/warn_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/app/model/model/filter_setting.h"
#include "service/json/json.h"

namespace app::api {
namespace {

namespace entity = app::model::entity;
namespace json = service::json;
using Parts = std::vector<std::string>;
using Perms = std::vector<entity::FilterTableAndData>;
// 64 MiB, far above the small payloads it is used with, so the limit plays no part in those tests.
constexpr std::size_t kLimit = 64u << 20;

// DecodeWarnQuery returns a refusal on failure, so an empty result is the good case. The
// expectation does not stop the test: a bad query text is reported and the query is still
// returned.
entity::WarnQueryWebsocket Query(const std::string& text) {
  entity::WarnQueryWebsocket q;
  EXPECT_FALSE(DecodeWarnQuery(text, q)) << text;
  return q;
}

WarnFilter Filter(const std::string& query, bool isSuper, const Perms& perms = {}) {
  return BuildWarnFilter(Query(query), isSuper, perms);
}

// A warning of table t, record r that passes every other check.
json::Value Warning(const std::string& table, const std::string& uid, const std::string& extra = "") {
  // `extra` is pasted in before the closing brace, so it must start with a comma. A second "type"
  // given this way takes the place of "A", because the parser keeps the last of two equal keys.
  json::Value w = json::Value::parse(R"({"level":"高","type":"A")" + extra + "}");
  w["tableId"] = table;
  w["uid"] = uid;
  return w;
}

TEST(AnalyzeFilterDataSetting, TablesThenRecordListsUnmergedAndSkippingEmptyOnes) {
  auto q = Query(R"({"tableSetting":[{"id":"t1"},{"id":"t1"}],
      "tableDataSetting":[{"table":{"id":"t2"},"selectRecord":[{"id":5},{"id":"a"}]},
                          {"table":{"id":"t3"},"selectRecord":[]}]})");
  // One entry is there beforehand, to show that the call appends instead of replacing.
  Perms out{{"kept", {}, false}};
  app::model::model::AnalyzeFilterDataSetting(q.TableSetting, q.TableDataSetting, out);
  // Four entries: the one kept, t1 twice because repeats are not merged, and t2. t3 selects no
  // record and adds nothing. The assertion is fatal because the lines below index the list.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Table, "kept");
  EXPECT_TRUE(out[1].All && out[2].All && out[1].Table == "t1" && out[2].Table == "t1");
  EXPECT_EQ(out[3].Table, "t2");
  EXPECT_FALSE(out[3].All);
  // The ids keep their JSON types here, a number and a string; they become text only when the
  // filter is built.
  EXPECT_EQ(json::Marshal(out[3].Data), R"([5,"a"])");
}

TEST(WarnFilterSelection, AdministratorAndSelectionRules) {
  const Perms whole_t = {{"t", {}, true}};
  // One id is a number and one a string on purpose: both must match the text uids "2" and "3"
  // below. pick_1_2 mixes the types in the query in the same way.
  const Perms records_2_3 = {{"t", {json::Value(2.0), json::Value("3")}, false}, {"u", {json::Value("9")}, false}};
  const std::string pick_1_2 = R"({"tableDataSetting":[{"table":{"id":"t"},"selectRecord":[{"id":"1"},{"id":2}]}]})";
  struct Case {
    const char* name;
    WarnFilter filter;
    std::vector<std::pair<std::string, std::string>> pass, skip;
  };
  // In the row where the permission lists records, record 1 is chosen but not permitted and is
  // skipped, while record 3 is permitted but not chosen and passes: the selection picks tables,
  // the permission picks records. The row before it lets record 7 pass for the same reason.
  const Case cases[] = {
      {"admin, empty selection: everything", Filter("{}", true), {{"t", "1"}, {"x", "y"}}, {}},
      {"user, empty selection: the permission list", Filter("{}", false, records_2_3),
       {{"t", "2"}, {"t", "3"}, {"u", "9"}}, {{"t", "1"}, {"x", "2"}}},
      {"user without permissions: nothing", Filter("{}", false), {}, {{"t", "1"}}},
      {"admin selection as it is", Filter(pick_1_2, true), {{"t", "1"}, {"t", "2"}}, {{"t", "3"}, {"u", "1"}}},
      {"admin whole table", Filter(R"({"tableSetting":[{"id":"t"}]})", true), {{"t", "anything"}}, {{"u", "1"}}},
      {"user selection, permission grants the table", Filter(pick_1_2, false, whole_t),
       {{"t", "1"}, {"t", "7"}}, {{"u", "1"}}},
      {"user selection, permission lists records", Filter(pick_1_2, false, records_2_3),
       {{"t", "2"}, {"t", "3"}}, {{"t", "1"}, {"u", "9"}}},
      {"user selection of an unpermitted table", Filter(R"({"tableSetting":[{"id":"x"}]})", false, whole_t), {},
       {{"t", "1"}, {"x", "1"}}},
  };
  for (const Case& c : cases) {
    for (const auto& [t, r] : c.pass) EXPECT_EQ(MatchWarning(Warning(t, r), c.filter), WarnMatch::kSend) << c.name << " " << t << "|" << r;
    // Warning() satisfies the level and type checks and these filters set nothing else, so the
    // table and record test alone can cause a skip.
    for (const auto& [t, r] : c.skip) EXPECT_EQ(MatchWarning(Warning(t, r), c.filter), WarnMatch::kOtherRecord) << c.name << " " << t << "|" << r;
  }
}

TEST(WarnFilterChecks, EachCheckInItsOrder) {
  // These filters belong to an administrator with an empty selection, so the record test lets all
  // records through and the later checks are reached.
  const WarnFilter all = Filter("{}", true);
  const WarnFilter typed = Filter(R"({"type":["A","B"],"level":["高"]})", true);
  const WarnFilter dept = Filter(R"({"departmentFilter":{"d1":["7"]}})", true);
  // The department's value is a text instead of an array: the filter must stay active and match
  // nobody, even a warning whose id is "7".
  const WarnFilter dept_text = Filter(R"({"departmentFilter":{"d1":"7"}})", true);
  const WarnFilter recovery = Filter(R"({"recoveryStatus":"recovery"})", true);
  const WarnFilter no_recovery = Filter(R"({"recoveryStatus":"noRecovery"})", true);
  // The status is compared with its case, so "Recovery" is an unknown status and filters nothing.
  const WarnFilter capital = Filter(R"({"recoveryStatus":"Recovery"})", true);
  auto parse = [](const char* text) { return json::Value::parse(text); };
  struct Case {
    // A reference, so the filters above must outlive the table of cases.
    const WarnFilter& filter;
    json::Value warning;
    WarnMatch want;
  };
  // The first rows each break one field and keep those checked before it intact, which pins the
  // order. Later rows pin the finer rules: a department id 7 given as a number does not match "7",
  // and a recoveryTime of 0 or false counts as set.
  const Case cases[] = {
      {all, parse("[1]"), WarnMatch::kNotObject},
      {all, parse(R"({"uid":"r","level":"高","type":"A"})"), WarnMatch::kNoTableID},
      {all, parse(R"({"tableId":"t","uid":5,"level":"高","type":"A"})"), WarnMatch::kNoUid},
      {all, parse(R"({"tableId":"t","uid":"r","type":"A"})"), WarnMatch::kNoLevel},
      {all, parse(R"({"tableId":"t","uid":"r","level":"高","type":3})"), WarnMatch::kNoType},
      {all, parse(R"({"tableId":"t","uid":"r","level":"高"})"), WarnMatch::kNoType},
      {typed, Warning("t", "r"), WarnMatch::kSend},
      {typed, parse(R"({"tableId":"t","uid":"r","level":"低","type":"A"})"), WarnMatch::kOtherLevel},
      {typed, Warning("t", "r", R"(,"type":["C"])"), WarnMatch::kOtherType},
      {typed, Warning("t", "r", R"(,"type":["C","B"])"), WarnMatch::kSend},
      {dept, Warning("t", "r"), WarnMatch::kNoDepartment},
      {dept, Warning("t", "r", R"(,"_department":[])"), WarnMatch::kNoDepartment},
      {dept, Warning("t", "r", R"(,"_department":{"dept_d1":[{"id":"7"}]})"), WarnMatch::kSend},
      {dept, Warning("t", "r", R"(,"_department":{"d1":{"id":"7"}})"), WarnMatch::kSend},
      {dept, Warning("t", "r", R"(,"_department":{"d1":{"id":7}})"), WarnMatch::kOtherDepartment},
      {dept, Warning("t", "r", R"(,"_department":{"d2":[{"id":"7"}]})"), WarnMatch::kOtherDepartment},
      {dept_text, Warning("t", "r", R"(,"_department":{"d1":[{"id":"7"}]})"), WarnMatch::kOtherDepartment},
      {recovery, Warning("t", "r"), WarnMatch::kRecoveryMismatch},
      {recovery, Warning("t", "r", R"(,"recoveryTime":null)"), WarnMatch::kRecoveryMismatch},
      {recovery, Warning("t", "r", R"(,"recoveryTime":"")"), WarnMatch::kRecoveryMismatch},
      {recovery, Warning("t", "r", R"(,"recoveryTime":"2026-01-01")"), WarnMatch::kSend},
      {recovery, Warning("t", "r", R"(,"recoveryTime":0)"), WarnMatch::kSend},
      {no_recovery, Warning("t", "r"), WarnMatch::kSend},
      {no_recovery, Warning("t", "r", R"(,"recoveryTime":null)"), WarnMatch::kSend},
      {no_recovery, Warning("t", "r", R"(,"recoveryTime":"")"), WarnMatch::kSend},
      {no_recovery, Warning("t", "r", R"(,"recoveryTime":"x")"), WarnMatch::kRecoveryMismatch},
      {no_recovery, Warning("t", "r", R"(,"recoveryTime":false)"), WarnMatch::kRecoveryMismatch},
      {capital, Warning("t", "r"), WarnMatch::kSend},
  };
  int i = 0;
  // The running number tells apart rows that use the same warning under different filters.
  for (const Case& c : cases) EXPECT_EQ(MatchWarning(c.warning, c.filter), c.want) << "case " << i++ << " " << c.warning.dump();
}

TEST(WarnQuery, AFieldOfTheWrongTypeIsRefused) {
  entity::WarnQueryWebsocket q;
  auto refusal = DecodeWarnQuery(R"({"level":"高"})", q);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Name, "query");
  EXPECT_TRUE(refusal->Message.starts_with("websocket请求参数解序列化失败:")) << refusal->Message;
  // Text that is no complete JSON is refused as well, not only a field of the wrong type.
  EXPECT_TRUE(DecodeWarnQuery("{", q));
  EXPECT_FALSE(DecodeWarnQuery(R"({"LEVEL":["高"],"Type":["A"]})", q));  // keys match without regard to case
  EXPECT_EQ(q.Level, std::vector<std::string>{"高"});
}

TEST(WarningEvent, TopicIdsReplaceThePayloadsAndThePlaceholderBecomesTheProject) {
  // Refused for its part count: the record is missing. The next three have all four parts and fail
  // on the payload instead: an array, a null and a broken text.
  EXPECT_FALSE(WarningEvent(Parts{"warning", "p1", "t1"}, "{}", kLimit));
  EXPECT_FALSE(WarningEvent(Parts{"warning", "p1", "t1", "r1"}, "[1]", kLimit));
  EXPECT_FALSE(WarningEvent(Parts{"warning", "p1", "t1", "r1"}, "null", kLimit));
  EXPECT_FALSE(WarningEvent(Parts{"warning", "p1", "t1", "r1"}, "{", kLimit));
  auto w = WarningEvent(Parts{"warning", "p1", "t1", "r1"},
                        R"({"tableId":"x","uid":"y","u":"/__project_id__/a","v":"__project_id__a","n":1})", kLimit);
  ASSERT_TRUE(w);
  // The payload's own "x" and "y" ids are gone. Both spellings of the placeholder give the same
  // text: the framed one takes its slashes along, the bare one gains them.
  EXPECT_EQ(json::Marshal(*w), R"({"n":1,"tableDataId":"r1","tableId":"t1","u":"/p1/a","uid":"r1","v":"/p1/a"})");
  // A project id cannot end the string it is put into.
  EXPECT_EQ(ReplaceProjectPlaceholder(R"({"u":"__project_id__"})", R"(p"x\)", kLimit), R"({"u":"/p\"x\\/"})");
  // Put in unescaped, this id would yield {"u":"/p","evil":"1/"}, an object with a second member.
  // Escaped, it stays one string that decodes back to the id between slashes.
  auto tricky = WarningEvent(Parts{"warning", R"(p","evil":"1)", "t1", "r1"}, R"({"u":"__project_id__"})", kLimit);
  ASSERT_TRUE(tricky);
  EXPECT_FALSE(tricky->contains("evil"));
  EXPECT_EQ((*tricky)["u"], R"(/p","evil":"1/)");
}

// The replaced text is bounded before it is made: a small payload of many
// placeholders with a long project id (or one escaped six-fold) past the
// bound is refused, and what is admitted reports its grown size.
TEST(WarningEvent, APlaceholderReplacementPastTheBoundIsRefusedBeforeItIsMade) {
  // 6 bytes of opening, 1000 placeholders of 14 bytes and 2 bytes of closing make 14008 bytes.
  std::string payload = R"({"u":")";
  for (int i = 0; i < 1000; ++i) payload += "__project_id__";
  payload += R"("})";
  struct Case {
    std::string project;
    std::size_t limit;
    bool taken;
  };
  // Within 64 KiB, 65536 - 14008 leaves 51528 bytes of room. A 62-byte replacement grows each
  // placeholder by 48, which allows 1073 of them, so 1000 pass; a 68-byte one grows it by 54,
  // which allows 954, so they are refused.
  const Case cases[] = {
      {std::string(60, 'p'), 64 * 1024, true},      // 62 bytes a placeholder: 62 KB
      {std::string(100, 'p'), 64 * 1024, false},    // 102 KB
      {std::string(10, '<'), 64 * 1024, true},      // each '<' escaped as six bytes: 62 KB
      {std::string(11, '<'), 64 * 1024, false},     // 68 KB
      {std::string(16000, 'p'), 64u << 20, true},   // 16 MB
      {std::string(16000, 'p'), 1u << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project.substr(0, 20) + " x" + std::to_string(c.project.size()) + " within " +
                 std::to_string(c.limit));
    std::size_t grown = 0;
    const auto w = WarningEvent(Parts{"warning", c.project, "t1", "r1"}, payload, c.limit, &grown);
    EXPECT_EQ(w.has_value(), c.taken);
    // Both functions must agree on the limit, since this payload has no other reason to be
    // refused.
    EXPECT_EQ(ReplaceProjectPlaceholder(payload, c.project, c.limit).has_value(), c.taken);
    if (!w) continue;
    const std::string quoted = json::Marshal(c.project);
    // The two quotes Marshal adds stand in for the two slashes, so quoted.size() is the
    // replacement's length. For 60 letters that is 14008 + 1000 * (62 - 14) = 62008.
    EXPECT_EQ(grown, payload.size() + 1000 * (quoted.size() - 14)) << "not weighed at its grown size";
    // Decoding undoes the escapes: ten '<' take 62 bytes a placeholder in the text but 12 in the
    // value.
    EXPECT_EQ((*w)["u"].get<std::string>().size(), 1000 * (c.project.size() + 2));
  }
  // A text that does not grow is kept whatever its size: it came within the hand-off.
  const std::string large = R"({"u":")" + std::string(2000, 'x') + R"(__project_id__"})";
  // The text is over 2000 bytes against a limit of 100, yet "/p/" is shorter than the placeholder,
  // so it only shrinks.
  EXPECT_TRUE(ReplaceProjectPlaceholder(large, "p", 100));
  // Without a placeholder the text comes back as it is, 9 bytes against a limit of 4.
  EXPECT_TRUE(ReplaceProjectPlaceholder(R"({"u":"x"})", std::string(100, 'p'), 4));
}

}  // namespace
}  // namespace app::api
