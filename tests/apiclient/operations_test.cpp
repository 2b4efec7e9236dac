// Every row of the platform client's operation list against the generic fake
// services (success, refusal, transport failure, decoding failure), then the
// operations outside the families: the flow engine, the algorithm call, the
// REST read, and the checks, requests and texts of the rows with their own.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "algorithm/algorithm.pb.h"
#include "api/api.pb.h"
#include "apiclient/client.h"
#include "apiclient/conn/holder.h"
#include "apiclient/core/client.h"
#include "apiclient/driver/client.h"
#include "core/core.pb.h"
#include "driver/driver.pb.h"
#include "engine/engine.pb.h"
#include "service/config/loader.h"
#include "tests/apiclient/platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/require.h"

namespace tests::platform {
namespace {

namespace ac = ::apiclient;
using service::errors::ResponseError;
using service::json::Value;
using support::FakePlatformService;
using support::FakeReply;

constexpr const char* kGetToken = "/core.AppService/GetToken";

api::Response Ok(const std::string& result, std::int64_t count = 0) {
  api::Response r;
  r.set_status(true);
  r.set_result(result);
  r.set_count(count);
  return r;
}

// The fakes of the services the rows reach, registered in the test's etcd,
// and a client over them.
struct Services {
  std::unique_ptr<service::etcd::Client> etcd;
  std::map<std::string, std::unique_ptr<FakePlatformService>> fakes;
  std::unique_ptr<ac::Client> api;

  explicit Services(const support::ServerInfo& server) : etcd(EtcdClient(server)) {
    for (const char* name : {"core", "driver", "live", "flow-engine", "algorithm", "data-service", "flow",
                             "report", "warning"}) {
      auto fake = std::make_unique<FakePlatformService>(name);
      fake->Program("*", FakeReply::Of(Ok(R"({"ok":true})", 3)));
      fakes[name] = std::move(fake);
    }
    fakes["core"]->Program(kGetToken, FakeReply::Of(Ok(R"({"expiresAt":4102444800,"accessToken":"svc"})")));
    for (auto& [name, fake] : fakes) fake->Register(*etcd);
    ac::config::Config cfg;
    cfg.Type = "project";
    cfg.ProjectId = "p0";
    cfg.EtcdConfig = "/no/document/here";
    service::config::ResetStore();
    api = ac::NewClient(*etcd, cfg);
  }
  ~Services() {
    api.reset();
    fakes.clear();
  }
  FakePlatformService& Of(const ac::op::Operation& row) { return *fakes.at(row.holder(*api)->Name()); }
  FakePlatformService& Core() { return *fakes.at("core"); }
  support::FakeCall Last(const std::string& service, const std::string& path) const {
    auto calls = fakes.at(service)->Calls(path);
    if (calls.empty()) throw std::runtime_error("no call on " + path);
    return calls.back();
  }
};

std::vector<const ac::op::Operation*> AllRows() {
  std::vector<const ac::op::Operation*> rows;
  for (const auto* list : {&ac::op::CoreRecordOperations(), &ac::op::CoreOtherOperations(),
                           &ac::op::DriverLiveOperations()}) {
    rows.insert(rows.end(), list->begin(), list->end());
  }
  return rows;
}

// Arguments that pass every check.
ac::op::Args Full(const Value& data, ac::Out result) {
  ac::op::Args a{"t1", "r1", "user-token", data, data, result};
  a.Group = "g1";
  a.Driver = "d1";
  a.Headers = data;
  return a;
}

bool ForUser(const ac::op::Operation& row) {
  const auto steps = row.Steps.empty() ? ac::op::FamilySteps(row.family) : row.Steps;
  return std::any_of(steps.begin(), steps.end(), [](const auto& s) { return s.step == ac::op::Step::CheckToken; });
}

TEST(OperationRowsTest, EveryRowSucceedsFailsAndDecodesAsItsShapeSays) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  const Value data = Value::parse(R"({"k":1})");
  api::Response refused;
  refused.set_info("I");
  refused.set_detail("D");
  refused.set_code(7);
  for (const ac::op::Operation* row : AllRows()) {
    SCOPED_TRACE(row->Name);
    FakePlatformService& fake = s.Of(*row);
    const auto run = [&](const std::string& project, ac::Out result) {
      return ac::op::Run(*s.api, *row, {}, project, Full(data, result));
    };

    // Success, with the family's metadata and the service token, or the user's.
    Value result;
    const ac::op::Outcome out = run("", result);
    if (row->decode == ac::op::Decode::Raw) {
      EXPECT_EQ(out.Bytes, R"({"ok":true})");
    } else {
      EXPECT_EQ(result, Value::parse(R"({"ok":true})"));
    }
    if (row->family == ac::op::Family::Get) {
      EXPECT_EQ(out.Bytes, R"({"ok":true})");
    }
    if (row->family == ac::op::Family::CountedQuery) {
      EXPECT_EQ(out.Count, 3);
    }
    auto calls = fake.Calls(row->Path);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].First("x-request-project"), "default");
    EXPECT_EQ(calls[0].First("authorization"), ForUser(*row) ? "user-token" : "svc");
    run("p1", result);
    EXPECT_EQ(fake.Calls(row->Path).back().First("x-request-project"), "p1");

    // A refusal in the row's shape.
    fake.Program(row->Path, FakeReply::Of(refused));
    try {
      run("p", result);
      ADD_FAILURE() << "no failure";
    } catch (const ResponseError& e) {
      if (row->shape == ac::op::Shape::Core) {
        EXPECT_EQ(e.Message, "I");
        EXPECT_STREQ(e.what(), row->Refused != nullptr && std::string(row->Refused) == "响应不成功,%s"
                                   ? "响应不成功,D"
                                   : "响应不成功, D");
        EXPECT_EQ(e.StatusCode, 0);
      } else {
        EXPECT_EQ(e.StatusCode, 400);
        EXPECT_EQ(e.Code, 7);
        EXPECT_EQ(e.Message, "响应不成功, D");
      }
    }

    // A transport failure: with the local prefix, or as it is.
    fake.Program(row->Path, FakeReply::Status(grpc::StatusCode::INTERNAL, "boom"));
    const std::string transport = Failure([&] { run("p", result); });
    if (row->transport == ac::op::Transport::Stack) {
      EXPECT_EQ(transport, "rpc error: code = Internal desc = boom");
    } else {
      EXPECT_EQ(transport, "请求错误, rpc error: code = Internal desc = boom");
    }

    // A result that does not decode into the caller's value.
    fake.Program(row->Path, FakeReply::Of(Ok(R"({"ok":true})", 3)));
    if (row->decode != ac::op::Decode::Raw) {
      std::vector<int> wrong;
      try {
        run("p", wrong);
        ADD_FAILURE() << "no failure";
      } catch (const ac::CountError& e) {
        EXPECT_EQ(row->decode, ac::op::Decode::SkipEmpty) << "only the table-data query carries its count";
        EXPECT_EQ(e.Count, 3);
      } catch (const ResponseError& e) {
        EXPECT_NE(row->decode, ac::op::Decode::SkipEmpty);
        const std::string prefix = row->DecodeText != nullptr ? "解析请求结果错误," : "解析请求结果错误, ";
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
        EXPECT_GT(std::string(e.what()).size(), prefix.size());
      }
    }
  }
}

TEST(OperationRowsTest, ChecksComeInEachOperationsOrderAndSendNothing) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  const ac::Client& c = *s.api;
  const Value nan = std::nan("");
  const Value data = Value::object();
  Value r;
  struct Case {
    std::string what;
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
      {"GetCurrentUserInfo", [&] { c.GetCurrentUserInfo({}, "p", "", r); }, "token is empty"},
      {"device, no group", [&] { c.QueryTableSchemaDeviceByDriverAndGroup({}, "p", "", "", r); }, "实例组ID为空"},
      {"only device, no group", [&] { c.QueryOnlyTableSchemaDeviceByDriverAndGroup({}, "p", "d", "", r); },
       "实例组ID为空"},
      {"FindDevice, no group", [&] { c.FindDevice({}, "p", "d", "", "t", "", r); }, "实例组ID为空"},
      {"FindDevice, no device", [&] { c.FindDevice({}, "p", "d", "g", "t", "", r); }, "设备ID为空"},
      {"GetUser", [&] { c.GetUser({}, "p", "", r); }, "id为空"},
      {"UpdateTableRecord", [&] { c.UpdateTableRecord({}, "p", "r", nullptr, r); }, "更新数据为空"},
      {"CreateLog", [&] { c.CreateLog({}, "p", nullptr, r); }, "插入数据为空"},
      {"QueryUser", [&] { c.QueryUser({}, "p", nan, r); }, "序列化查询参数为空, "},
      {"PostLatest", [&] { c.PostLatest({}, "p", nullptr, r); }, "插入数据为空"},
      {"UpdateManyTableData, query first", [&] { c.UpdateManyTableData({}, "p", "", nan, data, r); },
       "序列化查询参数为空, "},
      {"UpdateManyTableData, table", [&] { c.UpdateManyTableData({}, "p", "", data, data, r); }, "表为空"},
      {"QueryTableDataByDB", [&] { c.QueryTableDataByDB({}, "p", "", data, r); }, "表为空"},
      {"GetTableDataByDB", [&] { c.GetTableDataByDB({}, "p", "t", "", r); }, "id为空"},
      {"DeleteManyTableDataByDB", [&] { c.DeleteManyTableDataByDB({}, "p", "", nan, r); }, "序列化查询参数为空, "},
      {"UpdateTableDataByDB", [&] { c.UpdateTableDataByDB({}, "p", "", "", nullptr, r); }, "表为空"},
      {"ReplaceTableDataByDB", [&] { c.ReplaceTableDataByDB({}, "p", "", "", nullptr, r); }, "更新数据为空"},
      {"CreateManyTableDataByDB", [&] { c.CreateManyTableDataByDB({}, "p", "t", nullptr, r); }, "插入数据为空"},
      {"UpdateManyTableDataByDB", [&] { c.UpdateManyTableDataByDB({}, "p", "", data, r); }, "表为空"},
      {"GetDept", [&] { c.GetDept({}, "p", "", r); }, "id为空"},
      {"UpdateSystemVariable", [&] { c.UpdateSystemVariable({}, "p", "v", nullptr, r); }, "更新数据为空"},
      {"QuerySystemVariable", [&] { c.QuerySystemVariable({}, "p", nan, r); }, "序列化查询参数为空, "},
      {"BatchCommand", [&] { c.BatchCommand({}, "p", nullptr, r); }, "插入数据为空"},
      {"RtspPull", [&] { c.RtspPull({}, "p", nullptr); }, "插入数据为空"},
      // From here on the stub comes first.
      {"UpdateSystemVariable, encoding", [&] { c.UpdateSystemVariable({}, "p", "v", nan, r); },
       "marshal 更新数据为空"},
      {"GetWarningFilterIDs", [&] { c.GetWarningFilterIDs({}, "p", "", r); }, "无Token认证信息"},
      {"ChangeCommand", [&] { c.ChangeCommand({}, "p", "", nullptr, r); }, "更新数据为空"},
      {"ChangeCommand, encoding", [&] { c.ChangeCommand({}, "p", "", nan, r); }, "marshal 更新数据为空"},
      {"HttpProxy", [&] { c.HttpProxy({}, "p", "", "", data, nullptr, r); }, "数据为空"},
      {"HttpProxy, headers", [&] { c.HttpProxy({}, "p", "", "", nan, nan, r); }, "headers序列化失败"},
      {"HttpProxy, body", [&] { c.HttpProxy({}, "p", "", "", data, nan, r); }, "数据为空"},
      {"RtspPull, encoding", [&] { c.RtspPull({}, "p", nan); }, "序列化插入数据为空"},
      {"FindTableDataDeptByDeptIDs", [&] { c.FindTableDataDeptByDeptIDs({}, "p", nan, r); },
       "序列化查询参数为空, "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.what == "UpdateSystemVariable, encoding") {
      EXPECT_FALSE(s.api->CoreClient->conn()) << "a failed check touched the core holder";
      EXPECT_FALSE(s.api->DriverClient->conn()) << "a failed check touched the driver holder";
    }
    const std::string text = Failure(k.call);
    if (k.text.ends_with(", ")) {
      EXPECT_EQ(text.rfind(k.text, 0), 0u) << text;
      EXPECT_GT(text.size(), k.text.size()) << "the encoder's error is missing";
    } else {
      EXPECT_EQ(text, k.text);
    }
  }
  for (auto& [name, fake] : s.fakes) {
    for (const auto& call : fake->Calls()) EXPECT_EQ(call.Path, kGetToken) << "a failed check sent a call";
  }
}

TEST(OperationRowsTest, WithoutAConnectionTheStubFailsFirstWhereItComesFirst) {
  class Bare : public ac::Client {};
  Bare bare;
  Value r;
  const std::string stub = "获取客户端错误,客户端是空";
  EXPECT_EQ(Failure([&] { bare.GetWarningFilterIDs({}, "p", "", r); }), stub);
  EXPECT_EQ(Failure([&] { bare.ChangeCommand({}, "p", "", nullptr, r); }), stub);
  EXPECT_EQ(Failure([&] { bare.HttpProxy({}, "p", "", "", nullptr, nullptr, r); }), stub);
  EXPECT_EQ(Failure([&] { bare.AlgorithmRunById({}, "p", "a", nullptr); }), stub);
  EXPECT_EQ(Failure([&] { bare.Fail({}, "p", "j", "e", "m"); }), stub);
  EXPECT_EQ(Failure([&] { bare.AdminRoleCheck({}, "p", "", r); }), "无Token认证信息");
  EXPECT_EQ(Failure([&] { bare.Run({}, "p", "{}", "{}", std::nan("")); }).rfind("序列化变量错误,", 0), 0u);
}

TEST(OperationRowsTest, RequestsCarryWhatTheirOperationsSay) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  const ac::Client& c = *s.api;
  Value r;
  const Value data = Value::parse(R"({"k":1})");

  c.GetCurrentUserInfo({}, "", "Bearer u", r);
  auto call = s.Last("core", "/core.UserService/GetCurrentUserInfo");
  EXPECT_EQ(call.First("authorization"), "Bearer u") << "the token goes as it is";
  EXPECT_EQ(call.Request<core::LoginUserRequest>().token(), "");
  EXPECT_TRUE(s.Core().Calls(kGetToken).empty()) << "the user's call fetched a service token";

  c.QueryEmulator({}, "p", r);
  EXPECT_EQ(s.Last("core", "/core.TableSchemaService/QueryEmulator").Request<api::QueryRequest>().query(), "");
  c.QueryTableSchemaDeviceByDriverAndGroup({}, "p", "", "g", r);
  auto device = s.Last("core", "/core.TableSchemaService/QueryDeviceByDriverAndGroup").Request<core::GetDeviceRequest>();
  EXPECT_EQ(device.driver(), "");
  EXPECT_EQ(device.group(), "g");
  c.FindDevice({}, "p", "d", "g", "", "dev", r);
  auto found = s.Last("core", "/core.TableSchemaService/FindDevice").Request<core::GetDataDeviceRequest>();
  EXPECT_EQ(found.driver(), "d");
  EXPECT_EQ(found.group(), "g");
  EXPECT_EQ(found.table(), "");
  EXPECT_EQ(found.id(), "dev");

  c.UpdateManyTableData({}, "p", "t", data, nullptr, r);
  auto many = s.Last("core", "/core.TableDataService/UpdateMany").Request<core::MultiUpdateDataRequest>();
  EXPECT_EQ(many.table(), "t");
  EXPECT_EQ(many.query(), R"({"k":1})");
  EXPECT_EQ(many.data(), "null");
  c.UpdateManyTableDataByDB({}, "p", "t", nullptr, r);
  auto by_db = s.Last("core", "/core.TableDataService/UpdateManyByDB").Request<core::MultiUpdateDataRequest>();
  EXPECT_EQ(by_db.query(), "") << "no filter";
  EXPECT_EQ(by_db.data(), "null");
  c.FindTableDataDeptByDeptIDs({}, "p", nullptr, r);
  EXPECT_EQ(s.Last("core", "/core.TableDataService/FindTableDataDeptByDeptIDs").Request<api::CreateRequest>().data(),
            "null");
  c.UpdateTableDataByDB({}, "p", "t", "i", data, r);
  auto update = s.Last("core", "/core.TableDataService/UpdateByDB").Request<core::UpdateDataRequest>();
  EXPECT_EQ(update.table(), "t");
  EXPECT_EQ(update.id(), "i");
  EXPECT_EQ(update.data(), R"({"k":1})");

  c.ChangeCommand({}, "p", "", data, r);
  EXPECT_EQ(s.Last("driver", "/driver.DriverService/ChangeCommand").Request<api::UpdateRequest>().id(), "");
  c.HttpProxy({}, "", "type", "g", nullptr, data, r);
  auto proxy = s.Last("driver", "/driver.DriverService/HttpProxy");
  EXPECT_EQ(proxy.First("x-request-project"), "default");
  auto proxied = proxy.Request<driver::ClientHttpProxyRequest>();
  EXPECT_EQ(proxied.projectid(), "default");
  EXPECT_EQ(proxied.type(), "type");
  EXPECT_EQ(proxied.groupid(), "g");
  EXPECT_EQ(proxied.headers(), "");
  EXPECT_EQ(proxied.data(), R"({"k":1})");
  c.HttpProxy({}, "p", "type", "g", Value::parse(R"({"A":"b"})"), data, r);
  EXPECT_EQ(s.Last("driver", "/driver.DriverService/HttpProxy").Request<driver::ClientHttpProxyRequest>().headers(),
            R"({"A":"b"})");

  s.fakes.at("live")->Program("/live.LiveService/Create", FakeReply::Of(Ok(R"("/live/s1")")));
  EXPECT_EQ(c.RtspPull({}, "p", data), R"("/live/s1")") << "the bytes as they came";
}

TEST(OperationRowsTest, CountsAndRawResults) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  const ac::Client& c = *s.api;
  std::map<std::string, bool> untouched{{"kept", true}};
  s.Core().Program("/core.TableDataService/QueryByDB", FakeReply::Of(Ok("", 7)));
  EXPECT_EQ(c.QueryTableDataByDB({}, "p", "t", nullptr, untouched), 7);
  EXPECT_TRUE(untouched.at("kept"));
  // Elsewhere an empty result is decoded, and fails.
  s.Core().Program("/core.DashboardService/Query", FakeReply::Of(Ok("", 7)));
  EXPECT_EQ(Failure([&] { c.QueryDashboard({}, "p", nullptr, untouched); }).rfind("解析请求结果错误, ", 0), 0u);
  s.Core().Program("/core.TableRecordService/Query", FakeReply::Of(Ok("[1,2]", 2)));
  std::vector<int> records;
  EXPECT_EQ(c.QueryTableRecord({}, "p", nullptr, records), 2);
  EXPECT_EQ(records, (std::vector<int>{1, 2}));

  s.Core().Program("/core.SystemVariableService/Get", FakeReply::Of(Ok(R"({"value": 5})")));
  EXPECT_EQ(c.GetSystemVariable({}, "p", "v"), R"({"value": 5})") << "byte for byte";
  Value variable;
  EXPECT_EQ(c.GetSystemVariable({}, "p", "v", variable), R"({"value": 5})");
  EXPECT_EQ(variable.value("value", 0), 5);
  // A delete decodes in every case.
  EXPECT_EQ(Failure([&] { c.DeleteTableSchema({}, "p", "s", nullptr); }), "解析请求结果错误, json: Unmarshal(nil)");
}

TEST(FlowEngineTest, RunResumeAndFail) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  FakePlatformService& engine = *s.fakes.at("flow-engine");
  engine::RunResponse started;
  started.set_job("job-1");
  engine.Program("/engine.EngineService/Run", FakeReply::Of(started));
  engine.Program("/engine.EngineService/Resume", FakeReply::Of(api::EmptyRequest()));
  engine.Program("/engine.EngineService/Fail", FakeReply::Of(api::EmptyRequest()));

  const auto job = s.api->Run({}, "", R"({"flow":1})", R"({"el":1})", nullptr);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->job(), "job-1");
  auto call = s.Last("flow-engine", "/engine.EngineService/Run");
  EXPECT_EQ(call.Metadata.count("x-request-project"), 1u);
  EXPECT_EQ(call.First("x-request-project"), "") << "the project goes unchanged";
  auto run = call.Request<engine::RunRequest>();
  EXPECT_EQ(run.projectid(), "");
  EXPECT_EQ(run.config(), R"({"flow":1})");
  EXPECT_EQ(run.element(), R"({"el":1})");
  EXPECT_EQ(run.variables(), "null");

  s.api->Resume({}, "p", "job-1", "e1", Value::parse(R"({"v":2})"));
  auto resume = s.Last("flow-engine", "/engine.EngineService/Resume").Request<engine::ResumeRequest>();
  EXPECT_EQ(resume.projectid(), "p");
  EXPECT_EQ(resume.jobid(), "job-1");
  EXPECT_EQ(resume.elementid(), "e1");
  EXPECT_EQ(resume.variables(), R"({"v":2})");
  s.api->Fail({}, "p", "job-1", "e1", "失败 100%");
  EXPECT_EQ(s.Last("flow-engine", "/engine.EngineService/Fail").Request<engine::FailRequest>().errormessage(),
            "失败 100%");

  for (const char* path : {"/engine.EngineService/Run", "/engine.EngineService/Resume", "/engine.EngineService/Fail"}) {
    engine.Program(path, FakeReply::Status(grpc::StatusCode::FAILED_PRECONDITION, "no such job"));
  }
  const std::string refused = "流程执行错误,rpc error: code = FailedPrecondition desc = no such job";
  EXPECT_EQ(Failure([&] { s.api->Run({}, "p", "{}", "{}", nullptr); }), refused);
  EXPECT_EQ(Failure([&] { s.api->Resume({}, "p", "j", "e", nullptr); }), refused);
  EXPECT_EQ(Failure([&] { s.api->Fail({}, "p", "j", "e", "m"); }), refused);
}

TEST(AlgorithmTest, JudgedByItsCodeAlone) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  FakePlatformService& algorithm = *s.fakes.at("algorithm");
  const char* path = "/algorithm.AlgorithmService/Run";
  api::Response reply;
  reply.set_code(200);
  reply.set_status(false);
  reply.set_result(R"({"y":2})");
  algorithm.Program(path, FakeReply::Of(reply));
  EXPECT_EQ(s.api->AlgorithmRunById({}, "", "a1", Value::parse(R"({"x":1})")), R"({"y":2})");
  auto call = s.Last("algorithm", path);
  EXPECT_EQ(call.First("x-request-project"), "default");
  EXPECT_EQ(call.Request<algorithm::ClientRunByIdRequest>().id(), "a1");
  EXPECT_EQ(call.Request<algorithm::ClientRunByIdRequest>().data(), R"({"x":1})");

  reply.set_code(500);
  reply.set_status(true);
  reply.set_detail("division by zero");
  algorithm.Program(path, FakeReply::Of(reply));
  testing::internal::CaptureStderr();
  try {
    s.api->AlgorithmRunById({}, "p", "a1", Value::object());
    ADD_FAILURE() << "no failure";
  } catch (const ResponseError& e) {
    EXPECT_EQ(e.StatusCode, 400);
    EXPECT_EQ(e.Code, 500);
    EXPECT_EQ(e.Message, "算法服务调用失败, division by zero");
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("算法服务grpc响应错误: "), std::string::npos) << log;
  EXPECT_NE(log.find("division by zero"), std::string::npos) << "the reply is not in the log: " << log;

  EXPECT_EQ(Failure([&] { s.api->AlgorithmRunById({}, "p", "a1", nullptr); }), "数据为空");
  EXPECT_EQ(Failure([&] { s.api->AlgorithmRunById({}, "p", "a1", std::nan("")); }), "数据为空");
  algorithm.Program(path, FakeReply::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(Failure([&] { s.api->AlgorithmRunById({}, "p", "a1", Value::object()); }),
            "请求错误, rpc error: code = Unavailable desc = down");
}

TEST(RestReadTest, TableSchemasOverTheCoreRestInterface) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  FakeRest rest("core");
  rest.Register(*s.etcd);
  rest.Reply(200, R"([{"id":"s1"}])");
  Value result;
  s.api->RestQueryTableSchema({}, "", nullptr, result);
  EXPECT_EQ(result, Value::parse(R"([{"id":"s1"}])"));
  auto call = rest.Calls().back();
  EXPECT_EQ(call.RequestLine, "GET /core/t/schema HTTP/1.1");
  EXPECT_EQ(call.Header("x-request-project"), "default");
  EXPECT_EQ(call.Header("Authorization"), "Bearer svc");
  EXPECT_EQ(call.Header("Request-Type"), "service");

  s.api->RestQueryTableSchema({}, "p", Value::parse(R"({"filter":{"name":"a b"}})"), result);
  EXPECT_EQ(rest.Calls().back().RequestLine,
            "GET /core/t/schema?query=%7B%22filter%22%3A%7B%22name%22%3A%22a+b%22%7D%7D HTTP/1.1");
  EXPECT_EQ(rest.Calls().back().Header("x-request-project"), "p");
  s.api->RestQueryTableSchema({}, "p", ac::In(Value(nullptr)), result);
  EXPECT_EQ(rest.Calls().back().RequestLine, "GET /core/t/schema?query=null HTTP/1.1");

  rest.Reply(404, R"({"code":110050026,"message":"没有","statusCode":400})");
  try {
    s.api->RestQueryTableSchema({}, "p", nullptr, result);
    ADD_FAILURE() << "no failure";
  } catch (const ResponseError& e) {
    EXPECT_EQ(e.StatusCode, 404);
    EXPECT_EQ(e.Code, 110050026);
    EXPECT_EQ(e.Message, "没有");
  }
  EXPECT_EQ(Failure([&] { s.api->RestQueryTableSchema({}, "p", std::nan(""), result); }).rfind(
                "序列化查询参数为空, ", 0),
            0u);
}

}  // namespace
}  // namespace tests::platform
