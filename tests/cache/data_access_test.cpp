// The data-access interface over the platform client, against a fake core
// service registered in a real etcd.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "api/api.pb.h"
#include "apiclient/client.h"
#include "core/core.pb.h"
#include "service/interfaces/data_aquisition_client.h"
#include "tests/apiclient/platform.h"
#include "tests/support/require.h"
#include "tests/support/fake_platform.h"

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
