// The administrator check of a non-root user through the real platform
// client: a fake core service registered in a real etcd answers it.
#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "apiclient/client.h"
#include "service/config/loader.h"
#include "tests/apiclient/platform.h"
#include "tests/support/fake_platform.h"
#include "internal/app/api/websocket_service.h"
#include "service/cron/cron.h"
#include "service/mq/mq.h"
#include "service/pkg/auth/auther.h"
#include "service/redisdb/client.h"
#include "tests/ws/fixture.h"

namespace tests::ws {
namespace {

// A websocket subscription by a non-root user is made to depend on the administrator check alone,
// since the permissions stored for that user cannot be read. The same user, token and project
// connect twice while the fake's programmed answer changes from false to true. The check goes from
// the websocket service through PlatformAdmin and the client to the fake, which also records the
// metadata it was sent.
constexpr const char* kAdminRoleCheck = "/core.RoleService/AdminRoleCheck";

// The status is true for both answers: a refusal is a successful call whose result carries false,
// not a failed call.
support::FakeReply Answer(bool admin) {
  api::Response r;
  r.set_status(true);
  r.set_result(admin ? R"({"data":true})" : R"({"data":false})");
  return support::FakeReply::Of(r);
}

// What the wiring hands the websocket service: the client's check.
class PlatformAdmin : public app::api::AdminRoleChecker {
 public:
  explicit PlatformAdmin(const apiclient::Client& client) : client_(client) {}
  void AdminRoleCheck(const service::context::Context& ctx, const std::string& project, const std::string& token,
                      service::json::Value& out) const override {
    client_.AdminRoleCheck(ctx, project, token, out);
  }

 private:
  // Not owned: the client must outlive this checker. The test declares the client before the
  // options and the service, so it is destroyed after them.
  const apiclient::Client& client_;
};

TEST(WebsocketAdminTest, TheCoreServicesAnswerRefusesOrAdmitsANonRootUser) {
  REQUIRE_SERVERS();
  VESPRIN_REQUIRE_SERVER(etcd, platform::OwnEtcd);
  auto etcd_client = platform::EtcdClient(etcd);
  support::FakePlatformService core("core");
  core.Program(kAdminRoleCheck, Answer(false));
  core.Register(*etcd_client);
  ::apiclient::config::Config cfg;
  cfg.EtcdConfig = "/no/document/here";
  service::config::ResetStore();
  auto platform = ::apiclient::NewClient(*etcd_client, cfg);

  app::api::WebsocketOptions options;
  options.AdminCheck = std::make_shared<PlatformAdmin>(*platform);
  Service s("ws-admin", options);
  const std::string project = Unique("admin");
  const std::string token = s.Token(project, "plain-user");
  // Permissions that do not decode: only an administrator gets past them.
  s.Redis().HSet(service::context::Background(), project + ":loginInfo", {{"plain-user", "not json"}});
  {
    WsClient refused(s.Port(), Target("report", project, Bearer(token)));
    EXPECT_EQ(refused.ReadJSON(), ErrorFrame("id", "用户权限信息中资产编号字段不存在或类型错误"))
        << "a user the platform calls no administrator got past the permissions";
    const auto calls = core.WaitForCalls(1, kAdminRoleCheck);
    EXPECT_EQ(calls[0].First("authorization"), token) << "the user's bare token goes to the platform";
    EXPECT_EQ(calls[0].First("x-request-project"), project);
  }
  // The refused connection must leave no subscription behind in the project.
  EXPECT_EQ(Registry(s, "report")->Count(project), 0u);

  core.Program(kAdminRoleCheck, Answer(true));
  WsClient admitted(s.Port(), Target("report", project, Bearer(token)));
  // The report is published once, so the subscription has to be registered first or the frame
  // could be missed.
  ASSERT_TRUE(WaitCount(*Registry(s, "report"), project, 1)) << "the administrator was not subscribed";
  s.Publish({"report", project, "x"}, R"({"id":"to-admin"})");
  EXPECT_EQ(admitted.ReadJSON()["data"]["id"], "to-admin");
  // One call for each connection, 1 + 1 = 2: the earlier false was not reused for the second.
  EXPECT_EQ(core.Calls(kAdminRoleCheck).size(), 2u);
  s.Redis().Del(service::context::Background(), {project + ":loginInfo"});
}

}  // namespace
}  // namespace tests::ws
