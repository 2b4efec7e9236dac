/*
 * Checks the request readers and the JSON and error replies against in-memory RequestContext
 * objects, without a server. The reader and ResJSON tests run tables of cases, while most ResError
 * tests go through Answer, which returns the status, parsed body and captured log of one reply.
 * Bodies are compared as parsed JSON where member order is of no interest, and as raw text where
 * it is.
 */
#include "service/web/ginx/ginx.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "service/errors/response_error.h"

namespace service::web::ginx {
namespace {

using engine::Headers;

TEST(GetToken, HeaderThenQuery) {
  struct Case {
    const char* authorization;  // nullptr: no header
    const char* target;
    const char* want;
  } cases[] = {
      {"Bearer abc", "/", "abc"},
      {"Bearer abc", "/?token=q", "abc"},
      {"Token abc", "/?token=q", ""},  // a header without the prefix is never the query's
      {"bearer abc", "/", ""},
      {"Bearer ", "/?token=q", ""},
      {nullptr, "/?token=Bearer%20xyz", "xyz"},
      {nullptr, "/?token=xyz", "xyz"},
      {nullptr, "/", ""},
      {"", "/?token=xyz", "xyz"},  // an empty header counts as none
  };
  for (const Case& c : cases) {
    Headers headers;
    // A null pointer leaves the header out and "" sends it empty, so the table can tell the two
    // situations apart.
    if (c.authorization != nullptr) headers.push_back({"Authorization", c.authorization});
    RequestContext rc("GET", c.target, headers);
    EXPECT_EQ(GetToken(rc), c.want) << (c.authorization ? c.authorization : "(none)") << " " << c.target;
  }
}

TEST(GetProjectID, HeaderThenQueryThenDefault) {
  struct Case {
    const char* header;
    const char* target;
    const char* want;
  } cases[] = {
      {nullptr, "/", "default"},
      {nullptr, "/?x-request-project=q", "q"},
      {"h", "/?x-request-project=q", "h"},
      {"", "/?x-request-project=", "default"},
  };
  for (const Case& c : cases) {
    Headers headers;
    if (c.header != nullptr) headers.push_back({"x-request-project", c.header});
    RequestContext rc("GET", c.target, headers);
    EXPECT_EQ(GetProjectID(rc), c.want) << c.target;
    EXPECT_EQ(GetProjectName(rc), c.want);
  }
}

// Runs the same placeholder under GET and POST to show that the method decides. The third GET case
// mixes both spellings: the slashed one is replaced first, then the bare one, and each ends as
// "/p1/" without doubled slashes.
TEST(ResJSON, ProjectPlaceholderOnGetOnlyAndApostrophes) {
  struct Case {
    const char* method;
    json::Value value;
    const char* want;
  } cases[] = {
      {"GET", {{"u", "/a/__project_id__/b"}}, R"({"u":"/a/p1/b"})"},
      {"GET", {{"u", "x__project_id__y"}}, R"({"u":"x/p1/y"})"},
      {"GET", {{"u", "/__project_id__/ and __project_id__"}}, R"({"u":"/p1/ and /p1/"})"},
      {"POST", {{"u", "/a/__project_id__/b"}}, R"({"u":"/a/__project_id__/b"})"},
      {"POST", {{"u", "it u+0027s"}}, R"({"u":"it 's"})"},
  };
  for (const Case& c : cases) {
    RequestContext rc(c.method, "/", {{"x-request-project", "p1"}});
    ResJSON(rc, 201, c.value);
    EXPECT_EQ(rc.ResponseBody(), c.want);
    EXPECT_EQ(rc.StatusCode(), 201);
    EXPECT_EQ(rc.ResponseHeader("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(rc.IsAborted());
    // The stored copy must equal the body after the replacements, not the JSON as first encoded.
    const auto* stored = rc.GetAs<std::string>(kResBodyKey);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, c.want);
  }
}

// Gives each outcome ResError tells apart: a fixed text for 400, an empty text for 100030007, a
// text built from the template data for 100030008, and nullopt for other ids.
class FakeLocalizer : public RequestLocalizer {
 public:
  std::optional<std::string> Localize(const std::string& id, const json::Value& data) const override {
    if (id == "400") return std::string("请求错误(本地化)");
    if (id == "100030007") return std::string();  // found, but empty
    if (id == "100030008") return "名称 " + data.value("Name", std::string("?"));
    return std::nullopt;
  }
};

struct Reply {
  int status;
  json::Value body;
  std::string log;
};

// Runs one ResError call on a fresh POST request, so the project placeholder plays no part. Pass
// localized to put a FakeLocalizer on the request.
Reply Answer(const errors::Error& err, std::optional<int> status = std::nullopt, bool localized = false) {
  RequestContext rc("POST", "/");
  // The explicit conversion stores the pointer under the exact type ResError asks GetAs for; a
  // pointer to FakeLocalizer would be another type.
  if (localized) rc.Set(std::string(kI18nKey), std::shared_ptr<const RequestLocalizer>(std::make_shared<FakeLocalizer>()));
  testing::internal::CaptureStderr();
  ResError(rc, err, status);
  // Braced initialisers run left to right, and the capture is closed last, after ResError has
  // written its line.
  Reply r{rc.StatusCode(), json::Value::parse(rc.ResponseBody()), testing::internal::GetCapturedStderr()};
  return r;
}

TEST(ResError, PlainErrorIsABadRequest) {
  const Reply r = Answer(errors::New("boom"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json::Value::parse(R"({"code":400,"message":"boom","field":"","detail":"boom"})"));
  // The log is checked on the first reply with this code, because a repeat within the second could
  // be folded away.
  EXPECT_NE(r.log.find("服务处理发生错误"), std::string::npos) << r.log;

  // Localising replaces the message, while the detail keeps the error's original text.
  const Reply localized = Answer(errors::New("boom"), std::nullopt, true);
  EXPECT_EQ(localized.body["message"], "请求错误(本地化)");
  EXPECT_EQ(localized.body["detail"], "boom");
}

TEST(ResError, ResponseErrorKeepsCodeAndCauseText) {
  const auto wrapped = std::make_shared<errors::ResponseError>(errors::Wrap400Err(errors::New("bad input"), 100030007));
  const Reply r = Answer(wrapped);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json::Value::parse(R"({"code":100030007,"message":"bad input","field":"","detail":"bad input"})"));
  // A localised message that is empty falls back to the error's message.
  EXPECT_EQ(Answer(wrapped, std::nullopt, true).body["message"], "bad input");

  // The name in the data has to reach the localiser: "t1" comes back inside the message.
  const auto with_data = std::make_shared<errors::ResponseError>(
      errors::New400ErrResponse(100030008, json::Value{{"Name", "t1"}}, "名称重复"));
  EXPECT_EQ(Answer(with_data, std::nullopt, true).body["message"], "名称 t1");
}

TEST(ResError, NoErrorIsTheInternalErrorAndAStatusGivenIsNotKept) {
  const Reply r = Answer(nullptr);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, json::Value::parse(R"({"code":500,"message":"服务器发生错误","field":"","detail":""})"));
  EXPECT_NE(r.log.find("服务器端发生了一些未知的、不可预测的错误"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("服务器发生错误"), std::string::npos) << r.log;

  // A status of 503 for one reply must not stick: the next one without a status is 500 again.
  EXPECT_EQ(Answer(nullptr, 503).status, 503);
  EXPECT_EQ(Answer(nullptr).status, 500);
  EXPECT_EQ(errors::ErrInternalServer.StatusCode, 500);
}

TEST(ResError, FieldBecomesAMemberInNameOrder) {
  const auto field_err = std::make_shared<errors::ResponseError>(
      errors::New400ErrResponseWithField("name", 100030001, nullptr, "名称错误"));
  RequestContext rc("POST", "/");
  ResError(rc, field_err);
  // Compared as text because the order matters here: code, detail, message, name.
  EXPECT_EQ(rc.ResponseBody(), R"({"code":100030001,"detail":"名称错误","message":"名称错误","name":"名称错误"})");

  const auto code_field = std::make_shared<errors::ResponseError>(
      errors::New400ErrResponseWithField("code", 100030001, nullptr, "编码错误"));
  // The field name collides with a standard member, so the message takes the place of the number
  // and three members remain.
  RequestContext rc2("POST", "/");
  ResError(rc2, code_field);
  EXPECT_EQ(rc2.ResponseBody(), R"({"code":"编码错误","detail":"编码错误","message":"编码错误"})");
}

TEST(ResError, LeavesThePredefinedErrorsAlone) {
  RequestContext rc("POST", "/");
  // Passes the object itself instead of a shared pointer, which selects the std::exception
  // overload. The checks after it show that the reply was built on a copy.
  ResError(rc, errors::ErrTooManyRequests);
  EXPECT_EQ(rc.StatusCode(), 429);
  EXPECT_EQ(errors::ErrTooManyRequests.Message, "请求过于频繁");
  EXPECT_EQ(errors::ErrTooManyRequests.StatusCode, 429);
}

}  // namespace
}  // namespace service::web::ginx
