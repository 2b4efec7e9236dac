/*
 * Checks which calls are given a token and how a refusal reads, without any connection. A null
 * token client serves as the probe: a call that needs a token throws, and one that needs none
 * returns an empty map.
 */
#include "apiclient/auth/auth.h"

#include <gtest/gtest.h>

#include "service/errors/response_error.h"

namespace apiclient::auth {
namespace {

using service::context::Background;

TEST(CredentialsTest, WhichCallsGetTheServiceToken) {
  // Without a token client every call that needs a token fails.
  const GetAuthClient none = [] { return std::shared_ptr<Client>(); };
  for (const char* method :
       {"/quelt.UserService/GetToken", "/core.AppService/GetToken", "/grpc.health.v1.Health/Watch"}) {
    EXPECT_TRUE(GetRequestMetadata(Background(), none, method, {}).empty()) << method;
  }
  // Together with the next check this fixes the rule for a caller's own token: a non-empty value
  // is left alone, an empty one counts as missing.
  EXPECT_TRUE(GetRequestMetadata(Background(), none, "/core.RoleService/AdminRoleCheck", {{"authorization", "user"}}).empty());
  EXPECT_THROW(GetRequestMetadata(Background(), none, "/core.RoleService/AdminRoleCheck", {{"authorization", ""}}),
               service::errors::ResponseError);
  try {
    GetRequestMetadata(Background(), none, "/core.TableDataService/Query", {});
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "客户端上下文错误");
  }
}

TEST(TokenClientTest, AKeyPairOfAnUnknownKindGetsNoToken) {
  // Kinds are matched with their case, so "Tenant" and "PROJECT" are unknown. The kind is judged
  // before the holders are looked at, so SetClient is not needed here.
  for (const char* type : {"Tenant", "", "PROJECT"}) {
    config::Config cfg;
    cfg.Type = type;
    Client client(cfg);
    try {
      client.Token(Background());
      ADD_FAILURE() << "no failure for " << type;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "未知ak、sk类型");
    }
  }
}

}  // namespace
}  // namespace apiclient::auth
