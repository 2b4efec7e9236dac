/*
 * Checks NewMsg and ParseBody through the members of the ResponseError they return. ParseBody runs
 * over a table of bodies that either decode into members or come back whole as the message.
 */
#include "apiclient/errors/errors.h"

#include <gtest/gtest.h>

namespace apiclient::errors {
namespace {

TEST(ErrorsTest, NewMsgSetsOnlyTheMessage) {
  ResponseError err = NewMsg("grpc.Dial error: %s", std::string("refused"));
  EXPECT_EQ(err.Message, "grpc.Dial error: refused");
  EXPECT_STREQ(err.what(), "grpc.Dial error: refused");
  EXPECT_EQ(err.Code, 0);
  EXPECT_EQ(err.StatusCode, 0);
  EXPECT_FALSE(err.ERR);
}

TEST(ErrorsTest, ParseBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int code;
    std::string message;
    std::string field;
  };
  // A row whose body does not decode expects code 0 and the body itself as message, even where a
  // valid message member stands beside the bad one. The 404 row carries statusCode 400 in its
  // body, so it shows that the HTTP status wins.
  const Case cases[] = {
      {"html page", 502, "<html>bad gateway</html>", 0, "<html>bad gateway</html>", ""},
      {"error record, status overridden", 404,
       R"({"code":110050026,"message":"项目对象为空","statusCode":400,"field":"id"})", 110050026, "项目对象为空",
       "id"},
      {"members in any case", 400, R"({"CODE":7,"Message":"m"})", 7, "m", ""},
      {"wrong kind of member", 500, R"({"code":"x"})", 0, R"({"code":"x"})", ""},
      {"a cause cannot be decoded", 500, R"({"ERR":{"a":1},"message":"m"})", 0, R"({"ERR":{"a":1},"message":"m"})",
       ""},
      {"empty body", 503, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseError err = ParseBody(c.status, c.body);
    EXPECT_EQ(err.StatusCode, c.status);
    EXPECT_EQ(err.Code, c.code);
    EXPECT_EQ(err.Message, c.message);
    EXPECT_EQ(err.Field, c.field);
  }
}

}  // namespace
}  // namespace apiclient::errors
