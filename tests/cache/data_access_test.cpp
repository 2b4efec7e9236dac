// The data-access interface over the platform client, against a fake core
// service registered in a real etcd.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "api/api.pb.h"
#include "apiclient/client.h"
#include "internal/app/injector.h"
#include "core/core.pb.h"
#include "dataService/ds.pb.h"
#include "warning/warning.pb.h"
#include "service/flow/expr/context.h"
#include "service/flow/expr/expr.h"
#include "service/flow/expression_kinds.h"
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

// Each step programs the fake's reply for a gRPC path, makes one client call, then decodes the
// recorded request back into its protobuf type to see what went over the wire.
TEST(DataAccessTest, RecordOperationsMakeOneCallAndWrapTheFailureText) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  auto data = service::interfaces::NewDataAquisitionClient(*core.api);
  const auto& ctx = service::context::Background();

  core.fake->Program("/core.TableDataService/Get", FakeReply::Of(Ok(R"({"id":"r1","n":1})")));
  // With no target, the reply's text is returned as it came. Comparing strings rather than parsed
  // values means that even a change of spacing or key order would fail here.
  EXPECT_EQ(data->GetData(ctx, "p1", "t1", "r1", nullptr), R"({"id":"r1","n":1})");
  const auto get = core.Last("/core.TableDataService/Get").Request<core::GetOrDeleteDataRequest>();
  // Table and id are neighbouring string arguments, so swapping them would still compile; the
  // different values "t1" and "r1" make a swap show.
  EXPECT_EQ(get.table(), "t1");
  EXPECT_EQ(get.id(), "r1");

  // Programming the same path again replaces the good reply above, so the next Get on it fails.
  core.fake->Program("/core.TableDataService/Get", FakeReply::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  std::string bytes = "untouched";
  // The assignment sits inside the callable: when GetData throws, it does not take place, and
  // bytes must keep its old text.
  const std::string text = Failure([&] { bytes = data->GetData(ctx, "p1", "t1", "r1", nullptr); });
  // rfind with position 0 tries the start of the text and nowhere else, so a result of 0 means
  // "begins with this prefix".
  EXPECT_EQ(text.rfind("调用表记录详情grpc错误,", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("调用表记录详情grpc错误,").size()) << "the cause's text follows";
  EXPECT_EQ(bytes, "untouched");

  // The other record operations decode the reply even without a target.
  core.fake->Program("/core.TableDataService/Create", FakeReply::Of(Ok("not json")));
  // The reply's status is true and the target is null, so the failure can come only from decoding
  // "not json". GetData with a null target hands such text back instead.
  EXPECT_EQ(Failure([&] { data->PostData(ctx, "p1", "t1", Value::object(), nullptr); }).rfind(
                "调用表记录存储grpc错误,", 0),
            0u);
  // The count of 7 differs on purpose from the single row: the list must hold the decoded row, and
  // the count has no part in what is compared.
  core.fake->Program("/core.TableDataService/Query", FakeReply::Of(Ok(R"([{"id":"a"}])", 7)));
  Value list;
  data->QueryData(ctx, "p1", "t1", Value{{"filter", Value::object()}}, list);
  EXPECT_EQ(list, Value::parse(R"([{"id":"a"}])"));
}

// Kinds are matched exactly and per operation. "Table" and "users" miss although "table" and
// "user" are kinds of Get, and "flow" is a kind of Get but not of Delete or Replace.
TEST(DataAccessTest, UnlistedNamesMakeNoCallAndKindsDispatch) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  auto data = service::interfaces::NewDataAquisitionClient(*core.api);
  const auto& ctx = service::context::Background();
  // Counted from here instead of from zero, so that calls the client may have made while it was
  // being set up do not matter.
  const auto before = core.fake->Calls().size();

  // A marker that differs from null and from an empty object, so a target that was cleared for an
  // unlisted kind would be noticed.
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
  // Calls without a path covers the whole fake, so a call that went to some other operation would
  // be counted too.
  EXPECT_EQ(core.fake->Calls().size(), before);

  // The id goes as the user's token.
  core.fake->Program("/core.RoleService/AdminRoleCheck", FakeReply::Of(Ok(R"({"data":true})")));
  data->GetPermissionFilter(ctx, "adminRoleCheck", "p1", "user-token", &result);
  // The same target that stayed "kept" above is overwritten now, which shows that a listed kind
  // does write through the pointer.
  EXPECT_EQ(result, Value::parse(R"({"data":true})"));
  EXPECT_EQ(core.Last("/core.RoleService/AdminRoleCheck").First("authorization"), "user-token");

}

// Looks a client operation up by name, so the tests take the gRPC path from the client's own
// tables instead of repeating it. The vector holds pointers, so the returned reference stays good
// after the local vector is gone; the first match wins.
const apiclient::op::Operation& RowNamed(const std::string& name) {
  auto rows = AllRows();
  const auto& data = apiclient::op::TableDataOperations();
  rows.insert(rows.end(), data.begin(), data.end());
  for (const auto* row : rows) {
    if (row->Name == name) return *row;
  }
  // Throwing with the name makes a misspelt operation in a case table fail with a clear text,
  // where a null result would crash later.
  throw std::runtime_error("no client operation " + name);
}

// Every kind of every operation: one call on the client operation's path,
// the count as the kind passes it on, and a failure as the kind's text
// around the cause.
TEST(DataAccessTest, EveryKindCallsItsClientOperation) {
  // The callables below give every operation one shape, a kind and a target in and a number out,
  // so that one loop can run them all. Failures leave them as exceptions, not as numbers.
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  auto data = service::interfaces::NewDataAquisitionClient(*s.api);
  const auto& ctx = service::context::Background();
  using Call = std::function<std::int64_t(const std::string& kind, Value* result)>;
  const Value body = Value{{"a", 1}};
  // Get returns text, so it is reduced to a number: 1 for any text, -1 for an empty one. An
  // unlisted kind, which returns "" without a call, would therefore miss the expected 1.
  const Call get = [&](const std::string& k, Value* r) { return data->Get(ctx, k, "p1", "i1", r).empty() ? -1 : 1; };
  // The one family by kind whose number is the operation's own result, which lets the table tell a
  // passed-on count from a dropped one.
  const Call query = [&](const std::string& k, Value* r) { return data->Query(ctx, k, "p1", body, r); };
  // The comma operator runs the call, drops its result and yields 1, matching the default of
  // Case::result; an error still escapes as an exception before the 1 is reached.
  const Call post = [&](const std::string& k, Value* r) { return data->Post(ctx, k, "p1", body, r), 1; };
  const Call update = [&](const std::string& k, Value* r) { return data->Update(ctx, k, "p1", "i1", body, r), 1; };
  const Call replace = [&](const std::string& k, Value* r) { return data->Replace(ctx, k, "p1", "i1", body, r), 1; };
  const Call remove = [&](const std::string& k, Value* r) { return data->Delete(ctx, k, "p1", "i1", r), 1; };
  const Call permission = [&](const std::string& k, Value* r) {
    return data->GetPermissionFilter(ctx, k, "p1", "user-token", r), 1;
  };
  // Operations without a kind: the kind column names the operation.
  const Call fixed = [&](const std::string& k, Value* r) -> std::int64_t {
    if (k == "GetData") return data->GetData(ctx, "p1", "t1", "i1", r).empty() ? -1 : 1;
    if (k == "GetWarn") return data->GetWarn(ctx, "p1", "a1", "i1", r).empty() ? -1 : 1;
    if (k == "QueryWarn") return data->QueryWarn(ctx, "p1", "tok", "a1", body, r);
    // QueryData takes its target by reference, so a null pointer cannot be passed on; that branch
    // returns 1 without making a call.
    if (k == "QueryData") return r != nullptr ? (data->QueryData(ctx, "p1", "t1", body, *r), 1) : 1;
    if (k == "PostData") return data->PostData(ctx, "p1", "t1", body, r), 1;
    if (k == "UpdateData") return data->UpdateData(ctx, "p1", "t1", "i1", body, r), 1;
    if (k == "DeleteData") return data->DeleteData(ctx, "p1", "t1", "i1", r), 1;
    if (k == "ReplaceData") return data->ReplaceData(ctx, "p1", "t1", "i1", body, r), 1;
    if (k == "BatchCommand") return data->BatchCommand(ctx, "p1", body, r), 1;
    if (k == "ChangeCommand") return data->ChangeCommand(ctx, "p1", "i1", body, r), 1;
    if (k == "UpdateManyData") return data->UpdateManyData(ctx, "p1", "t1", body, body, r), 1;
    // Saving many records takes a JSON array, here with body as its one element.
    if (k == "SaveManyData") return data->SaveManyData(ctx, "p1", "t1", Value::array({body}), r), 1;
    if (k == "DeleteManyData") return data->DeleteManyData(ctx, "p1", "t1", body, r), 1;
    // A name in the table without a branch above stops the test instead of counting as a success.
    throw std::runtime_error("no operation " + k);
  };
  struct Case {
    // Points at one of the callables above. They are declared before the table and so outlive it.
    const Call* call;
    std::string kind;
    std::string operation;  // the client's
    std::string text;       // before the cause
    std::int64_t result = 1;  // what the call returns on success (a query's count)
  };
  // The third text is the exact start of the error, spaces included: the kind "warning" of Query
  // has a space before "grpc" and the direct QueryWarn has none. Replies carry a count of 3, so a
  // query row with 3 passes the count on, while one with 0 drops it. The two ways to QueryWarn
  // differ here as well: 0 by kind, 3 directly.
  const std::vector<Case> cases = {
      {&get, "role", "GetRole", "调用角色详情grpc错误,"},
      {&get, "user", "GetUser", "调用用户详情grpc错误,"},
      {&get, "dept", "GetDept", "调用部门详情grpc错误,"},
      {&get, "flow", "GetFlow", "调用流程详情grpc错误,"},
      {&get, "table", "GetTableSchema", "调用表详情grpc错误,"},
      {&get, "report", "GetReport", "调用报表详情grpc错误,"},
      {&get, "warning", "GetWarn", "调用报警详情grpc错误,"},
      {&get, "flowTask", "GetFlowTask", "调用流程任务存储grpc错误,"},
      {&get, "taskManager", "GetTaskManager", "调用任务管理详情grpc错误,"},
      {&get, "systemVariable", "GetSystemVariable", "调用系统变量详情grpc错误,"},
      {&query, "log", "QueryLog", "调用日志grpc错误,", 3},
      {&query, "flow", "QueryFlow", "调用流程grpc错误,", 3},
      {&query, "rule", "QueryRule", "调用报警规则grpc错误,", 3},
      {&query, "user", "QueryUser", "调用用户grpc错误,", 0},
      {&query, "table", "QueryTableSchema", "调用表grpc错误,", 0},
      {&query, "report", "QueryReport", "调用报表grpc错误,", 3},
      {&query, "message", "QueryMessage", "调用站内信grpc错误,", 3},
      {&query, "setting", "QuerySetting", "调用系统配置grpc错误,", 0},
      {&query, "warning", "QueryWarn", "调用报警 grpc错误,", 0},
      {&query, "flowTask", "QueryFlowTask", "调用流程任务 grpc错误,", 3},
      {&query, "dashboard", "QueryDashboard", "调用画面grpc错误,", 0},
      {&query, "reportCopy", "QueryReportCopy", "调用报表副本grpc错误,", 3},
      {&query, "statsQuery", "StatsQuery", "调用在线设备统计grpc错误,", 0},
      {&query, "taskManager", "QueryTaskManager", "调用任务管理grpc错误,", 0},
      {&query, "systemVariable", "QuerySystemVariable", "调用系统变量grpc错误,", 0},
      {&post, "table", "CreateTableSchema", "调用表存储grpc错误,"},
      {&post, "report", "CreateReport", "调用报表存储grpc错误,"},
      {&post, "message", "CreateMessage", "调用站内信存储grpc错误,"},
      {&post, "warning", "CreateWarn", "调用报警存储grpc错误,"},
      {&post, "flowTask", "CreateFlowTask", "调用流程任务存储grpc错误,"},
      {&post, "flowBatch", "BatchCreateFlow", "调用流程批量存储grpc错误,"},
      {&post, "ruleBatch", "BatchCreateRule", "调用报警规则批量grpc错误,"},
      {&post, "dashboard", "CreateDashboard", "调用画面存储grpc错误,"},
      {&post, "dataQuery", "PostQuery", "调用历史数据查询grpc错误,"},
      {&post, "dataLatest", "PostLatest", "调用最新数据查询grpc错误,"},
      {&post, "reportBatch", "BatchCreateReport", "调用报表批量存储grpc错误,"},
      {&post, "taskManager", "CreateTaskManager", "调用任务管理存储grpc错误,"},
      {&post, "warningBatch", "BatchCreateWarn", "调用报警批量grpc错误,"},
      {&post, "flowTaskBatch", "BatchCreateFlowTask", "调用流程任务批量grpc错误,"},
      {&post, "systemVariable", "CreateSystemVariable", "调用系统变量存储grpc错误,"},
      {&post, "reportCopyBatch", "BatchCreateReportCopy", "调用报表副本存储grpc错误,"},
      {&post, "flowTriggerRecord", "CreateFlowTriggerRecord", "调用流程触发记录存储grpc错误,"},
      {&update, "flow", "UpdateFlow", "调用流程修改grpc错误,"},
      {&update, "taskManager", "UpdateTaskManager", "调用任务管理修改grpc错误,"},
      {&update, "systemVariable", "UpdateSystemVariable", "调用系统变量修改grpc错误,"},
      {&replace, "taskManager", "ReplaceTaskManager", "调用任务管理替换grpc错误,"},
      {&remove, "table", "DeleteTableSchema", "调用表删除grpc错误,"},
      {&remove, "taskManager", "DeleteTaskManager", "调用任务管理删除grpc错误,"},
      {&remove, "systemVariable", "DeleteSystemVariable", "调用系统变量删除grpc错误,"},
      {&permission, "warningFilter", "GetWarningFilterIDs", "调用查询当前登录用户报警权限数据详情grpc错误,"},
      {&permission, "adminRoleCheck", "AdminRoleCheck", "调用超管权限检测grpc错误,"},
      {&fixed, "GetData", "GetTableData", "调用表记录详情grpc错误,"},
      {&fixed, "GetWarn", "GetWarn", "调用报警详情grpc错误,"},
      {&fixed, "QueryWarn", "QueryWarn", "调用报警grpc错误,", 3},
      {&fixed, "QueryData", "QueryTableData", "调用表记录grpc错误,"},
      {&fixed, "PostData", "CreateTableData", "调用表记录存储grpc错误,"},
      {&fixed, "UpdateData", "UpdateTableData", "调用表记录修改grpc错误,"},
      {&fixed, "DeleteData", "DeleteTableData", "调用表记录删除grpc错误,"},
      {&fixed, "ReplaceData", "ReplaceTableData", "调用表记录替换grpc错误,"},
      {&fixed, "BatchCommand", "BatchCommand", "调用BatchCommand grpc错误,"},
      {&fixed, "ChangeCommand", "ChangeCommand", "调用ChangeCommand grpc错误,"},
      {&fixed, "UpdateManyData", "UpdateManyTableData", "调用表记录批量修改 grpc错误,"},
      {&fixed, "SaveManyData", "CreateManyTableData", "调用表记录批量增加 grpc错误,"},
      {&fixed, "DeleteManyData", "DeleteManyTableData", "调用表记录批量删除 grpc错误,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " -> " + c.operation);
    // The row gives both the path and, through Of, the fake of the service that the operation
    // belongs to.
    const auto& row = RowNamed(c.operation);
    auto& fake = s.Of(row);
    // Some operations occur twice in the table, GetWarn by kind and directly for example, and each
    // round also makes a failing call. The check therefore asks for one call more than before, not
    // for a fixed number.
    const auto before = fake.Calls(row.Path).size();
    // A fresh null value in each round, so an answer left from the round before cannot satisfy the
    // comparison below.
    Value result;
    // For the first use of a path this relies on Services already answering {"ok":true} with a
    // count of 3; later uses rely on the reply restored at the end of the loop.
    EXPECT_EQ((*c.call)(c.kind, &result), c.result);
    EXPECT_EQ(fake.Calls(row.Path).size(), before + 1);
    EXPECT_EQ(result, Value::parse(R"({"ok":true})"));

    fake.Program(row.Path, FakeReply::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    const std::string text = Failure([&] { (*c.call)(c.kind, &result); });
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    // The search starts behind the prefix, so "down" must come from the cause that follows the
    // kind's text.
    EXPECT_NE(text.find("down", c.text.size()), std::string::npos) << text;
    // Puts the good reply back. Without it, the second QueryWarn row and the calls after the loop
    // would still get the "down" status.
    fake.Program(row.Path, FakeReply::Of(Ok(R"({"ok":true})", 3)));
  }

  // The kinds that stand for the warning operations send an empty archive
  // and token.
  data->Get(ctx, "warning", "p1", "w1", nullptr);
  const auto get_warn = s.Last("warning", RowNamed("GetWarn").Path).Request<warning::GetOrDeleteWarningRequest>();
  EXPECT_EQ(get_warn.id(), "w1");
  EXPECT_EQ(get_warn.archive(), "");
  data->Query(ctx, "warning", "p1", body, nullptr);
  // The whole recorded call is kept here, because both its request and its metadata are looked at.
  const auto query_warn = s.Last("warning", RowNamed("QueryWarn").Path);
  EXPECT_EQ(query_warn.Request<warning::QueryWarningRequest>().archive(), "");
  EXPECT_EQ(query_warn.First("authorization"), "svc") << "an empty token leaves the service's own";
  data->GetPermissionFilter(ctx, "warningFilter", "p1", "user-token", nullptr);
  // This filter is answered by the core service, although the other warning operations checked
  // here go to the warning service.
  EXPECT_EQ(s.Last("core", RowNamed("GetWarningFilterIDs").Path).First("authorization"), "user-token");
}

TEST(DataAccessTest, TheProxiedInterfaceAnswerAndItsFailure) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  auto data = service::interfaces::NewDataAquisitionClient(*s.api);
  const auto& ctx = service::context::Background();
  const std::string path = "/dataService.DataService/Proxy";
  // The answer's fields come back under other names, with headers and result as Base64. "H" is
  // 0x48, whose bits 010010 00 padded with zeros give 18 and 0, that is "SA=="; "B" is 0x42 and
  // gives 16 and 32, that is "Qg==".
  dataService::ProxyResponse answer;
  answer.set_status(true);
  answer.set_http_code(201);
  answer.set_headers("H");
  answer.set_result("B");
  s.fakes.at("data-service")->Program(path, FakeReply::Of(answer));
  EXPECT_EQ(data->DataSourceProxy(ctx, "p1", "k1", Value::object()),
            Value::parse(R"({"code":201,"headers":"SA==","body":"Qg=="})"));
  EXPECT_EQ(s.Last("data-service", path).Request<dataService::Request>().key(), "k1");

  s.fakes.at("data-service")->Program(path, FakeReply::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  // Compared in full, unlike the prefixes above. The text has three layers: the operation's own
  // words, the client's "请求错误, ", and the status, with its code written "Unavailable".
  EXPECT_EQ(Failure([&] { data->DataSourceProxy(ctx, "p1", "k1", Value::object()); }),
            "调用数据接口grpc错误,请求错误, rpc error: code = Unavailable desc = down");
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
  // Taken from the factories and not from NewDataAquisitionClient as in the tests above, because
  // this start-up step is itself under test.
  auto data = app::DefaultFactories().InitGrpcDataAcquisitionClient(*core.api);
  const auto& ctx = service::context::Background();
  // The process id in the project name keeps the keys of parallel or aborted runs apart on the
  // Redis server.
  const std::string p = "wiring" + std::to_string(::getpid());
  // Records lie in one hash per project and table, with the id as field. The field is the text
  // "12", and the read below must find it with the number 12.
  redis->HSet(ctx, p + ":t1", {{"12", R"({"id":12,"name":"pump"})"}});
  redis->HSet(ctx, p + ":dept", {{"d1", R"({"id":"d1","name":"Ops"})"}});

  // The name "pump" exists nowhere but in the hash, so this answer cannot have come from the
  // platform.
  EXPECT_EQ(service::flow::GetRecord(ctx, redis.get(), data.get(), p, "t1", 12),
            Value::parse(R"({"id":12,"name":"pump"})"));
  EXPECT_EQ(Value::parse(service::flow::GetDeptJSON(ctx, redis.get(), data.get(), p, "d1"))["name"], "Ops");
  // A miss goes on to the platform.
  core.fake->Program("/core.UserService/Get", FakeReply::Of(Ok(R"({"id":"u1","name":"Ann"})")));
  // No user hash has been written at this point, so the lookup misses; the one for "u2" must stay
  // below this check.
  EXPECT_EQ(service::flow::GetUser(ctx, redis.get(), data.get(), p, "u1")["name"], "Ann");
  EXPECT_EQ(core.Last("/core.UserService/Get").Request<api::GetOrDeleteRequest>().id(), "u1");

  // Path expressions through a looked-up user or department see its members
  // in the record's field order (id, name, ...), not sorted: a nested
  // department in the user, a nested user in the department (the reference
  // object in the variables has no such member, so they are read from the
  // looked-up record).
  redis->HSet(ctx, p + ":user",
              {{"u2", R"({"name":"Ann","department":[{"name":"Ops","fullName":"All/Ops","id":"d1"}],"id":"u2"})"}});
  // HSET adds to an existing hash, so "d2" joins the "d1" written earlier.
  redis->HSet(ctx, p + ":dept",
              {{"d2", R"({"name":"Ops","users":[{"name":"Ann","department":[],"id":"u1"}],"id":"d2"})"}});
  // Evaluates one expression with a variable r whose "#$t" member refers to a record by id and
  // table name. Both are pasted into the JSON unescaped, so they must hold no quotes or
  // backslashes.
  auto eval = [&](std::string_view text, const char* table, const char* id) {
    service::flow::expr::Context ectx;
    // These are bare pointers; redis and data belong to the test and outlive each evaluation.
    ectx.RedisClient = redis.get();
    ectx.DataClient = data.get();
    ectx.Variables = R"({"#project":")" + p + R"(","r":{"#$t":{"id":")" + id + R"(","_tableName":")" + table +
                     R"("}}})";
    service::flow::expr::StoreContext(ctx, ectx);
    return service::flow::expr::Parse(text, service::flow::ExpressionKinds())->Call(ectx);
  };
  struct Case {
    const char* table;
    const char* id;
    const char* nested;  // the path of the nested record
    const char* nested_id;
    std::vector<std::string> first_keys;
  };
  // The stored key orders differ from the expected ones. The nested department is stored as name,
  // fullName, id and sorted would be fullName, id, name, while id, name, fullName is expected, so
  // neither kept nor sorted order would pass.
  const Case cases[] = {{"user", "u2", "department.0", "d1", {"id", "name", "fullName"}},
                        {"department", "d2", "users.0", "u1", {"id", "name"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // The braces are left open here; each use below adds its ending and the closing "}}".
    const std::string nested = std::string("{{r.#$t.") + c.nested;
    // The wildcard gives the first member's value, so "d1" comes out only if id leads. In stored
    // order it would be "Ops", in sorted order "All/Ops".
    EXPECT_EQ(eval(nested + ".*}}", c.table, c.id), Value(c.nested_id));
    const Value keys = eval(nested + "|@keys}}", c.table, c.id);
    // Stops before the loop could index past the end or into something that is no array. More keys
    // than expected are fine, since only the leading ones are compared.
    ASSERT_TRUE(keys.is_array() && keys.size() >= c.first_keys.size()) << keys;
    for (std::size_t i = 0; i < c.first_keys.size(); ++i) EXPECT_EQ(keys[i], c.first_keys[i]) << keys;
  }
  redis->Del(ctx, {p + ":t1", p + ":dept", p + ":user"});
}

}  // namespace
}  // namespace tests::platform
