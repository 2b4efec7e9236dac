// The data-access interface over the platform client, against a fake core
// service registered in a real etcd.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "api/api.pb.h"
#include "apiclient/client.h"
#include "internal/app/injector.h"
#include "core/core.pb.h"
#include "service/flow/record_caches.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/redisdb/client.h"
#include "tests/apiclient/platform.h"
#include "tests/support/require.h"
#include "tests/support/fake_platform.h"
#include "tests/support/servers.h"

namespace tests::platform {
namespace {

using service::json::Value;
using support::FakeReply;

TEST(DataAccessTest, RecordOperationsMakeOneCallAndWrapTheFailureText) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  auto data = service::interfaces::NewDataAquisitionClient(*core.api);
  const auto& ctx = service::context::Background();

  core.fake->Program("/core.TableDataService/Get", FakeReply::Of(Ok(R"({"id":"r1","n":1})")));
  EXPECT_EQ(data->GetData(ctx, "p1", "t1", "r1", nullptr), R"({"id":"r1","n":1})");
  const auto get = core.Last("/core.TableDataService/Get").Request<core::GetOrDeleteDataRequest>();
  EXPECT_EQ(get.table(), "t1");
  EXPECT_EQ(get.id(), "r1");

  core.fake->Program("/core.TableDataService/Get", FakeReply::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  std::string bytes = "untouched";
  const std::string text = Failure([&] { bytes = data->GetData(ctx, "p1", "t1", "r1", nullptr); });
  EXPECT_EQ(text.rfind("调用表记录详情grpc错误,", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("调用表记录详情grpc错误,").size()) << "the cause's text follows";
  EXPECT_EQ(bytes, "untouched");

  // The other record operations decode the reply even without a target.
  core.fake->Program("/core.TableDataService/Create", FakeReply::Of(Ok("not json")));
  EXPECT_EQ(Failure([&] { data->PostData(ctx, "p1", "t1", Value::object(), nullptr); }).rfind(
                "调用表记录存储grpc错误,", 0),
            0u);
  core.fake->Program("/core.TableDataService/Query", FakeReply::Of(Ok(R"([{"id":"a"}])", 7)));
  Value list;
  data->QueryData(ctx, "p1", "t1", Value{{"filter", Value::object()}}, list);
  EXPECT_EQ(list, Value::parse(R"([{"id":"a"}])"));
}

TEST(DataAccessTest, UnlistedNamesMakeNoCallAndKindsDispatch) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  auto data = service::interfaces::NewDataAquisitionClient(*core.api);
  const auto& ctx = service::context::Background();
  const auto before = core.fake->Calls().size();

  Value result = "kept";
  EXPECT_EQ(data->Get(ctx, "Table", "p1", "x", &result), "");
  EXPECT_EQ(data->Get(ctx, "users", "p1", "x", &result), "");
  EXPECT_EQ(data->Query(ctx, "nothing", "p1", Value::object(), &result), 0);
  data->Post(ctx, "nothing", "p1", Value::object(), &result);
  data->Update(ctx, "table", "p1", "x", Value::object(), &result);
  data->Delete(ctx, "flow", "p1", "x", &result);
  data->Replace(ctx, "flow", "p1", "x", Value::object(), &result);
  data->GetPermissionFilter(ctx, "other", "p1", "tok", &result);
  EXPECT_EQ(result, "kept");
  EXPECT_EQ(core.fake->Calls().size(), before);

  // The id goes as the user's token.
  core.fake->Program("/core.RoleService/AdminRoleCheck", FakeReply::Of(Ok(R"({"data":true})")));
  data->GetPermissionFilter(ctx, "adminRoleCheck", "p1", "user-token", &result);
  EXPECT_EQ(result, Value::parse(R"({"data":true})"));
  EXPECT_EQ(core.Last("/core.RoleService/AdminRoleCheck").First("authorization"), "user-token");

  // A listed kind whose client operation is not there yet keeps the base's failure.
  EXPECT_EQ(Failure([&] { data->Get(ctx, "table", "p1", "x", nullptr); }), "data access: no platform connected");
}

}  // namespace
}  // namespace tests::platform

namespace tests::platform {
namespace {

// The wiring's data-access step also points the flow code's record reads at
// the caches.
TEST(DataAccessWiringTest, TheFlowCodeReadsRecordsThroughTheCaches) {
  VESPRIN_REQUIRE_SERVER(redis_server, support::Redis);
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  service::redisdb::Redis config;
  config.Addrs = {redis_server.Address()};
  auto redis = service::redisdb::NewRedisDB(config);
  auto data = app::DefaultFactories().InitGrpcDataAcquisitionClient(*core.api);
  const auto& ctx = service::context::Background();
  const std::string p = "wiring" + std::to_string(::getpid());
  redis->HSet(ctx, p + ":t1", {{"12", R"({"id":12,"name":"pump"})"}});
  redis->HSet(ctx, p + ":dept", {{"d1", R"({"id":"d1","name":"Ops"})"}});

  EXPECT_EQ(service::flow::GetRecord(ctx, redis.get(), data.get(), p, "t1", 12),
            Value::parse(R"({"id":12,"name":"pump"})"));
  EXPECT_EQ(service::flow::GetDept(ctx, redis.get(), data.get(), p, "d1")["name"], "Ops");
  EXPECT_EQ(Failure([&] { service::flow::GetUser(ctx, redis.get(), data.get(), p, "u1"); }),
            "查询接口错误,data access: no platform connected");
  redis->Del(ctx, {p + ":t1", p + ":dept"});
}

}  // namespace
}  // namespace tests::platform
