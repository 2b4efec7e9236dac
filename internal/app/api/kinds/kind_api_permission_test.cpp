/*
 * Checks how a message payload becomes a permission record, and what is logged when it cannot.
 * Each test passes its topic and payload through RecordOf, which runs APIPermissionRecord and
 * captures the log lines written meanwhile. Accepted payloads are compared field by field; refused
 * ones must give no record and a line with the expected level and start.
 */
#include "internal/app/api/kinds/kind_api_permission.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/log_lines.h"

namespace app::api {
namespace {

namespace entitys = service::entitys;
using Parts = std::vector<std::string>;

const Parts kTopic{"apipermission", "p1", "x"};

// The record of a payload, and the log lines written while making it.
std::optional<entitys::APIPermission> RecordOf(const Parts& topic, const std::string& payload,
                                               std::vector<nlohmann::json>& lines) {
  // The record leaves the captured call through this variable, since the return value there is the
  // list of log lines. The expected part count is fixed at 3, so a shorter topic is refused.
  std::optional<entitys::APIPermission> out;
  lines = tests::support::LogLinesOf([&] { out = APIPermissionRecord(3, topic, payload); });
  return out;
}

TEST(APIPermissionRecord, KeepsTheReportedCallWithoutItsTime) {
  struct Case {
    const char* payload;
    const char* user;
  };
  // The first payload names the user by a bare id, which is wrapped into an object before
  // decoding; the second already has an object. Both must end in UserID, and the unknown "other"
  // and "name" must do no harm.
  const Case cases[] = {
      {R"({"id":"a1","url":"/core/x","method":"POST","content":"c","user":"u1","time":"2024-05-01 10:20:30",
          "remoteAddr":"10.0.0.1","other":[1,2]})",
       "u1"},
      {R"({"id":"a1","url":"/core/x","method":"POST","content":"c","user":{"id":"u2","name":"n"},
          "time":"2024-05-01T10:20:30Z","remoteAddr":"10.0.0.1"})",
       "u2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::vector<nlohmann::json> lines;
    const auto r = RecordOf(kTopic, c.payload, lines);
    ASSERT_TRUE(r);
    EXPECT_TRUE(lines.empty()) << lines.front().dump();
    EXPECT_EQ(r->ID, "a1");
    EXPECT_EQ(r->UserID, c.user);
    EXPECT_EQ(r->Url, "/core/x");
    EXPECT_EQ(r->Method, "POST");
    EXPECT_EQ(r->Content, "c");
    EXPECT_EQ(r->RemoteAddr, "10.0.0.1");
    EXPECT_FALSE(r->Time) << "the store stamps the time of saving";
  }
}

TEST(APIPermissionRecord, EmptyTextsAreAbsentAndAMissingIdIsAFreshObjectId) {
  std::vector<nlohmann::json> lines;
  const auto a = RecordOf(kTopic, R"({"url":"","method":"","content":"","remoteAddr":""})", lines);
  const auto b = RecordOf(kTopic, R"({})", lines);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->Url || a->Method || a->Content || a->RemoteAddr || a->Time);
  EXPECT_EQ(a->UserID, "");
  // A generated id is 24 lowercase hex digits, and two messages without an id must not share one.
  EXPECT_EQ(a->ID.size(), 24u);
  EXPECT_EQ(a->ID.find_first_not_of("0123456789abcdef"), std::string::npos) << a->ID;
  EXPECT_NE(a->ID, b->ID);
}

TEST(APIPermissionRecord, BadMessagesAreLoggedAndDropped) {
  struct Case {
    Parts topic;
    const char* payload;
    const char* level;
    const char* text;  // the line's start
  };
  // The cases fail at successive stages: the part count, decoding into an object, decoding into
  // the schema, then conversion to the entity. Only a text user is wrapped, so 7, a list or true
  // reaches the schema as it came and is refused there. The time "yesterday" passes the schema as
  // text and fails in the conversion.
  const Case cases[] = {
      {{"apipermission", "p1"}, R"({"id":"a1"})", "WARN", "解析topic失败，topic长度为2不等于3"},
      {kTopic, R"([{"id":"a1"}])", "ERROR", "接收的数据解序列化为对象失败:"},
      {kTopic, "not json", "ERROR", "接收的数据解序列化为对象失败:"},
      {kTopic, R"({"id":"a1","user":7})", "ERROR", "接收的数据解序列化为越权结构体失败:"},
      {kTopic, R"({"id":"a1","user":["u1"]})", "ERROR", "接收的数据解序列化为越权结构体失败:"},
      {kTopic, R"({"id":"a1","user":true})", "ERROR", "接收的数据解序列化为越权结构体失败:"},
      {kTopic, R"({"id":"a1","url":5})", "ERROR", "接收的数据解序列化为越权结构体失败:"},
      {kTopic, R"({"id":"a1","time":"yesterday"})", "ERROR", "接收的数据转换为接口越权实体失败:"},
  };
  // A line repeated within a second is folded into the next one: each
  // line's first case writes it.
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::vector<nlohmann::json> lines;
    EXPECT_FALSE(RecordOf(c.topic, c.payload, lines));
    // Later cases with the same line start may find their line folded, so none or one is accepted;
    // level and text are checked on the first case alone.
    if (!seen.insert(c.text).second) {
      EXPECT_LE(lines.size(), 1u);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], c.level);
    const std::string msg = lines[0]["msg"];
    EXPECT_TRUE(msg.starts_with(c.text)) << msg;
    if (std::string(c.level) == "ERROR") {
      EXPECT_GT(msg.size(), std::string(c.text).size()) << "the cause is given";
    }
  }
}

}  // namespace
}  // namespace app::api
