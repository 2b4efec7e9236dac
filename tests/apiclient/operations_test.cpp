// The checks, requests and texts of the operations with their own, and the
// operations outside the families: the flow engine, the algorithm call, the
// REST read, the backups. Every operation's method, service, family and
// failure shape: operation_table_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "algorithm/algorithm.pb.h"
#include "api/api.pb.h"
#include "apiclient/apicontext/apicontext.h"
#include "apiclient/client.h"
#include "apiclient/conn/holder.h"
#include "apiclient/core/client.h"
#include "apiclient/dataservice/client.h"
#include "apiclient/driver/client.h"
#include "apiclient/flow/client.h"
#include "core/core.pb.h"
#include "dataService/ds.pb.h"
#include "driver/driver.pb.h"
#include "engine/engine.pb.h"
#include "service/config/loader.h"
#include "service/context/app_info.h"
#include "service/tr/baggage.h"
#include "warning/warning.pb.h"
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

// Many rows pass more than one bad argument, so the text that comes back shows which check ran
// first. UpdateTableDataByDB and ReplaceTableDataByDB get the same empty table, empty id and null
// data, yet the former answers "表为空" and the latter "更新数据为空". When a check is moved inside an
// operation, the matching row here has to move with it.
TEST(OperationRowsTest, ChecksComeInEachOperationsOrderAndSendNothing) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  const ac::Client& c = *s.api;
  // NaN has no JSON form, so this is the argument that gets past the null checks and then fails in
  // the encoder.
  const Value nan = std::nan("");
  const Value data = Value::object();
  Value r;
  // A text that ends in ", " is a prefix, after which the encoder's own error must follow; any
  // other text must match in full. The calls capture the locals of the test by reference, so the
  // rows must not outlive them.
  struct Case {
    std::string what;
    std::function<void()> call;
    std::string text;
  };
  // The order of the rows matters: those above the remark in the middle must fail before the core
  // and driver holders have a connection, and the loop tests that when it reaches the first row
  // below it.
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
    // The state of the holders is looked at once, just before the first row that may connect, and
    // so covers the rows above it. The row is found by its name, which therefore has to read the
    // same here and in the table.
    if (k.what == "UpdateSystemVariable, encoding") {
      EXPECT_FALSE(s.api->CoreClient->conn()) << "a failed check touched the core holder";
      EXPECT_FALSE(s.api->DriverClient->conn()) << "a failed check touched the driver holder";
    }
    const std::string text = Failure(k.call);
    // For "序列化查询参数为空, " the text must start with these words and be longer than them; equality
    // would tie the test to the wording of the JSON encoder.
    if (k.text.ends_with(", ")) {
      EXPECT_EQ(text.rfind(k.text, 0), 0u) << text;
      EXPECT_GT(text.size(), k.text.size()) << "the encoder's error is missing";
    } else {
      EXPECT_EQ(text, k.text);
    }
  }
  // Rows that get their stub before they fail may have fetched a service token, so that one path
  // is let through. Any other recorded path means that a request left before its arguments were
  // refused.
  for (auto& [name, fake] : s.fakes) {
    for (const auto& call : fake->Calls()) EXPECT_EQ(call.Path, kGetToken) << "a failed check sent a call";
  }
}

// The counterpart of the test above: the same kinds of bad argument, but on a client with no
// connection. ChangeCommand with null data reports "更新数据为空" there and the missing client here,
// which proves that it asks for its stub before it looks at the data.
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
  // The last two calls go the other way round: an empty token and variables that cannot be encoded
  // are reported although there is no connection either, so these checks run ahead of the stub.
  EXPECT_EQ(Failure([&] { bare.AdminRoleCheck({}, "p", "", r); }), "无Token认证信息");
  EXPECT_EQ(Failure([&] { bare.Run({}, "p", "{}", "{}", std::nan("")); }).rfind("序列化变量错误,", 0), 0u);
}

// Each call goes to a fake service, and the request is then read back with Last, which takes the
// service's name and the full method path. Paths without a programmed reply answer with a default
// that the operations accept, so most calls need no set-up.
TEST(OperationRowsTest, RequestsCarryWhatTheirOperationsSay) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  const ac::Client& c = *s.api;
  Value r;
  const Value data = Value::parse(R"({"k":1})");

  // The user's token travels in the authorization metadata, while the token field of the request
  // stays empty.
  c.GetCurrentUserInfo({}, "", "Bearer u", r);
  auto call = s.Last("core", "/core.UserService/GetCurrentUserInfo");
  EXPECT_EQ(call.First("authorization"), "Bearer u") << "the token goes as it is";
  EXPECT_EQ(call.Request<core::LoginUserRequest>().token(), "");
  // This has to stand before the other calls: the fake keeps its record for the whole test, and a
  // later operation may fetch a service token into it.
  EXPECT_TRUE(s.Core().Calls(kGetToken).empty()) << "the user's call fetched a service token";

  c.QueryEmulator({}, "p", r);
  EXPECT_EQ(s.Last("core", "/core.TableSchemaService/QueryEmulator").Request<api::QueryRequest>().query(), "");
  // Only the group is required here; an empty driver is sent on as it is. FindDevice below
  // likewise accepts an empty table but, as the first test shows, neither an empty group nor an
  // empty device.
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

  // Null data is not refused by this operation but sent as the JSON text "null". The query is
  // encoded on its own, into a separate field of the request.
  c.UpdateManyTableData({}, "p", "t", data, nullptr, r);
  auto many = s.Last("core", "/core.TableDataService/UpdateMany").Request<core::MultiUpdateDataRequest>();
  EXPECT_EQ(many.table(), "t");
  EXPECT_EQ(many.query(), R"({"k":1})");
  EXPECT_EQ(many.data(), "null");
  // In the ByDB form a null query becomes an empty string, not "null", while null data still
  // becomes "null". The two fields of one request thus treat null differently.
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

  // An empty command id is no error for ChangeCommand; it reaches the service unchanged.
  c.ChangeCommand({}, "p", "", data, r);
  EXPECT_EQ(s.Last("driver", "/driver.DriverService/ChangeCommand").Request<api::UpdateRequest>().id(), "");
  // An empty project is replaced by "default", and in two places: the call metadata and the
  // projectid field of the request. Both have to agree, so both are tested. Null headers give an
  // empty string instead of "null"; the next call shows that real headers are encoded as JSON.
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

  // The result is a JSON string whose quotes belong to the expected value: RtspPull hands back the
  // raw result and does not decode it.
  s.fakes.at("live")->Program("/live.LiveService/Create", FakeReply::Of(Ok(R"("/live/s1")")));
  EXPECT_EQ(c.RtspPull({}, "p", data), R"("/live/s1")") << "the bytes as they came";
}

// Covers what an operation does with the count and the result of a reply: some return the count
// and skip an empty result, some decode in every case, some hand back the raw text.
TEST(OperationRowsTest, CountsAndRawResults) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  const ac::Client& c = *s.api;
  // The entry is a marker: if the call cleared or replaced the output, the lookup of "kept" would
  // throw and the test would fail.
  std::map<std::string, bool> untouched{{"kept", true}};
  // The reply has an empty result and a count of 7. The count must come back although there is
  // nothing to decode.
  s.Core().Program("/core.TableDataService/QueryByDB", FakeReply::Of(Ok("", 7)));
  EXPECT_EQ(c.QueryTableDataByDB({}, "p", "t", nullptr, untouched), 7);
  EXPECT_TRUE(untouched.at("kept"));
  // Elsewhere an empty result is decoded, and fails.
  s.Core().Program("/core.DashboardService/Query", FakeReply::Of(Ok("", 7)));
  // The same reply, empty result and count 7, is a failure for QueryDashboard, because empty text
  // is not a JSON document. The tolerance above belongs to QueryTableDataByDB, not to queries in
  // general.
  EXPECT_EQ(Failure([&] { c.QueryDashboard({}, "p", nullptr, untouched); }).rfind("解析请求结果错误, ", 0), 0u);
  s.Core().Program("/core.TableRecordService/Query", FakeReply::Of(Ok("[1,2]", 2)));
  std::vector<int> records;
  EXPECT_EQ(c.QueryTableRecord({}, "p", nullptr, records), 2);
  EXPECT_EQ(records, (std::vector<int>{1, 2}));

  // The blank after the colon is deliberate input: decoding and encoding again would write the
  // compact {"value":5}, so equality shows that the text was passed through untouched.
  s.Core().Program("/core.SystemVariableService/Get", FakeReply::Of(Ok(R"({"value": 5})")));
  EXPECT_EQ(c.GetSystemVariable({}, "p", "v"), R"({"value": 5})") << "byte for byte";
  Value variable;
  // The overload with an output does both: it returns the raw text and fills the variable. The
  // default 0 in the lookup differs from the expected 5, so a missing key fails the test.
  EXPECT_EQ(c.GetSystemVariable({}, "p", "v", variable), R"({"value": 5})");
  EXPECT_EQ(variable.value("value", 0), 5);
  // A delete decodes in every case.
  EXPECT_EQ(Failure([&] { c.DeleteTableSchema({}, "p", "s", nullptr); }), "解析请求结果错误, json: Unmarshal(nil)");
}

// The three device reads write their decoding failure without the families'
// blank after the comma; the decoder's error is the same.
TEST(OperationRowsTest, TheDeviceReadsDecodingFailureHasNoBlank) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  const ac::Client& c = *s.api;
  Value r;
  const std::string families = "解析请求结果错误, ";
  // The lone brace is truncated JSON and makes the decoder fail. Its error is taken from a family
  // operation at run time, so the test does not have to spell out the decoder's wording.
  s.Core().Program("/core.DashboardService/Query", FakeReply::Of(Ok("{")));
  const std::string family_text = Failure([&] { c.QueryDashboard({}, "p", nullptr, r); });
  // This has to be fatal: the next step cuts the prefix off by its length, and substr throws when
  // the text is shorter than that.
  ASSERT_EQ(family_text.rfind(families, 0), 0u) << family_text;
  // The decoder's error is put behind the prefix without the blank. If the family reports
  // "解析请求结果错误, E", the device reads must report "解析请求结果错误,E".
  const std::string want = "解析请求结果错误," + family_text.substr(families.size());
  struct Case {
    std::string path;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"/core.TableSchemaService/QueryDeviceByDriverAndGroup",
       [&] { c.QueryTableSchemaDeviceByDriverAndGroup({}, "p", "d", "g", r); }},
      {"/core.TableSchemaService/QueryTableDeviceByDriverAndGroup",
       [&] { c.QueryOnlyTableSchemaDeviceByDriverAndGroup({}, "p", "d", "g", r); }},
      {"/core.TableSchemaService/FindDevice", [&] { c.FindDevice({}, "p", "d", "g", "t", "dev", r); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    s.Core().Program(k.path, FakeReply::Of(Ok("{")));
    EXPECT_EQ(Failure(k.call), want);
  }
}

// Runs the three engine operations first against good replies, to read their requests, and then
// against a refusal, to compare their error text. The fake keeps a programmed reply until the path
// is programmed again, so the second half has to reprogram each path.
TEST(FlowEngineTest, RunResumeAndFail) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  FakePlatformService& engine = *s.fakes.at("flow-engine");
  engine::RunResponse started;
  started.set_job("job-1");
  engine.Program("/engine.EngineService/Run", FakeReply::Of(started));
  engine.Program("/engine.EngineService/Resume", FakeReply::Of(api::EmptyRequest()));
  engine.Program("/engine.EngineService/Fail", FakeReply::Of(api::EmptyRequest()));

  // Run gives back the engine's response as a pointer, so it is tested before the job id is read
  // through it. Null variables are allowed and arrive as "null"; a NaN among them fails before the
  // stub, as the test without a connection shows.
  const auto job = s.api->Run({}, "", R"({"flow":1})", R"({"el":1})", nullptr);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->job(), "job-1");
  auto call = s.Last("flow-engine", "/engine.EngineService/Run");
  // The count tells a key sent with an empty value from a key that was not sent at all; the value
  // alone would not settle that. Unlike HttpProxy, Run does not turn an empty project into
  // "default", neither here nor in the projectid field.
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
  // A message with non-ASCII characters and a percent sign must arrive unchanged; one that passed
  // through a printf-style format on the way could be mangled at the "%".
  s.api->Fail({}, "p", "job-1", "e1", "失败 100%");
  EXPECT_EQ(s.Last("flow-engine", "/engine.EngineService/Fail").Request<engine::FailRequest>().errormessage(),
            "失败 100%");

  for (const char* path : {"/engine.EngineService/Run", "/engine.EngineService/Resume", "/engine.EngineService/Fail"}) {
    engine.Program(path, FakeReply::Status(grpc::StatusCode::FAILED_PRECONDITION, "no such job"));
  }
  // The three operations share one prefix, with no blank after its comma, followed by the status
  // written as code name and description.
  const std::string refused = "流程执行错误,rpc error: code = FailedPrecondition desc = no such job";
  EXPECT_EQ(Failure([&] { s.api->Run({}, "p", "{}", "{}", nullptr); }), refused);
  EXPECT_EQ(Failure([&] { s.api->Resume({}, "p", "j", "e", nullptr); }), refused);
  EXPECT_EQ(Failure([&] { s.api->Fail({}, "p", "j", "e", "m"); }), refused);
}

// The two replies contradict themselves on purpose. Code 200 with status false is a success, and
// code 500 with status true is a failure, so a version that looked at the status flag would fail
// both halves.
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
  // The capture has to be closed by GetCapturedStderr before another one can start. That is why
  // the missing exception is reported with ADD_FAILURE, which lets the test run on to that point,
  // instead of with a fatal assertion.
  testing::internal::CaptureStderr();
  try {
    s.api->AlgorithmRunById({}, "p", "a1", Value::object());
    ADD_FAILURE() << "no failure";
  } catch (const ResponseError& e) {
    // The two numbers are easily mixed up: StatusCode is 400 for a refusal by the service, while
    // Code carries the reply's own code, here 500. The prefix and the reply's detail make up the
    // message.
    EXPECT_EQ(e.StatusCode, 400);
    EXPECT_EQ(e.Code, 500);
    EXPECT_EQ(e.Message, "算法服务调用失败, division by zero");
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("算法服务grpc响应错误: "), std::string::npos) << log;
  EXPECT_NE(log.find("division by zero"), std::string::npos) << "the reply is not in the log: " << log;

  // Null data and data that cannot be encoded give the same text here, without the encoder's
  // error. With no connection the missing client would be reported first.
  EXPECT_EQ(Failure([&] { s.api->AlgorithmRunById({}, "p", "a1", nullptr); }), "数据为空");
  EXPECT_EQ(Failure([&] { s.api->AlgorithmRunById({}, "p", "a1", std::nan("")); }), "数据为空");
  algorithm.Program(path, FakeReply::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(Failure([&] { s.api->AlgorithmRunById({}, "p", "a1", Value::object()); }),
            "请求错误, rpc error: code = Unavailable desc = down");
}

TEST(RestReadTest, TableSchemasOverTheCoreRestInterface) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  // The fake HTTP server has to be registered in etcd before the first call, since that is where
  // the client looks up the address of the service named "core".
  FakeRest rest("core");
  rest.Register(*s.etcd);
  rest.Reply(200, R"([{"id":"s1"}])");
  Value result;
  // A plain nullptr means that no query was given: the request line has no query string at all.
  // The empty project becomes "default", as in the gRPC calls.
  s.api->RestQueryTableSchema({}, "", nullptr, result);
  EXPECT_EQ(result, Value::parse(R"([{"id":"s1"}])"));
  auto call = rest.Calls().back();
  EXPECT_EQ(call.RequestLine, "GET /core/t/schema HTTP/1.1");
  EXPECT_EQ(call.Header("x-request-project"), "default");
  EXPECT_EQ(call.Header("Authorization"), "Bearer svc");
  EXPECT_EQ(call.Header("Request-Type"), "service");

  // The query is encoded as JSON and then escaped as a form value: the brace becomes %7B, the
  // quote %22, the colon %3A, and the blank in "a b" becomes a plus sign.
  s.api->RestQueryTableSchema({}, "p", Value::parse(R"({"filter":{"name":"a b"}})"), result);
  EXPECT_EQ(rest.Calls().back().RequestLine,
            "GET /core/t/schema?query=%7B%22filter%22%3A%7B%22name%22%3A%22a+b%22%7D%7D HTTP/1.1");
  EXPECT_EQ(rest.Calls().back().Header("x-request-project"), "p");
  // Wrapped in In, a JSON null counts as a given value and is sent as query=null, unlike the bare
  // nullptr above, which leaves the parameter out.
  s.api->RestQueryTableSchema({}, "p", ac::In(Value(nullptr)), result);
  EXPECT_EQ(rest.Calls().back().RequestLine, "GET /core/t/schema?query=null HTTP/1.1");

  // The HTTP status and the body's statusCode differ on purpose, 404 against 400. The exception
  // must carry the status of the HTTP response, while its code and message come from the body.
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

// ---- backups

std::string Bytes(std::size_t n) {
  // The letters repeat every 26 bytes and 1024 is not a multiple of 26, so neighbouring chunks
  // differ: the second one starts at 1024 % 26 = 10, the letter 'k'. Chunks that were swapped or
  // sent twice therefore change the joined content.
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// The reader holds 2500 bytes in each case, and the size given to UploadBackup decides how many of
// them go. A smaller size leaves the rest unread, a larger one fails when the reader runs out.
TEST(BackupTest, UploadSendsExactlySizeBytesAndReadsTheAnswer) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  const char* path = "/core.BackupService/Upload";
  const std::string content = Bytes(2500);
  struct Case {
    std::int64_t size;
    std::vector<std::size_t> chunks;  // empty with failure
    std::string failure;
  };
  // Chunks hold at most 1024 bytes: 2500 splits into 1024 + 1024 + 452, and 2048 into two full
  // chunks with no empty third one. Size 0 still opens and closes a stream without messages. The
  // two failing rows come last because an upload that ends early may be recorded late, which would
  // upset the count of calls in a row after it.
  const Case cases[] = {
      {2500, {1024, 1024, 452}, ""},
      {2048, {1024, 1024}, ""},
      {1500, {1024, 476}, ""},
      {0, {}, ""},
      {4000, {}, "读取备份文件错误:EOF"},
      {-1, {}, "读取备份文件错误:size -1 is negative"},
  };
  // The capture spans the whole test, refusals included, so that the search at the end covers the
  // log output of each upload made with the password.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The fake's record grows from row to row, so each row compares with the count from before its
    // own call.
    const std::size_t before = s.Core().Calls(path).size();
    std::istringstream reader(content);
    // Failure gives an empty string when the call does not throw, so one comparison serves the
    // good and the failing rows.
    const std::string text = Failure([&] { s.api->UploadBackup({}, "", "secret-pw", c.size, reader); });
    EXPECT_EQ(text, c.failure);
    if (!c.failure.empty()) continue;
    auto calls = s.Core().Calls(path);
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call.First("password"), "secret-pw");
    EXPECT_EQ(call.First("x-request-project"), "default");
    // Fatal, because the loop below uses the chunk index to read the recorded messages and must
    // not run past them.
    ASSERT_EQ(call.Requests.size(), c.chunks.size());
    std::string sent;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const std::string data = call.Request<core::UploadFileRequest>(i).data();
      EXPECT_EQ(data.size(), c.chunks[i]);
      sent += data;
    }
    EXPECT_EQ(sent, content.substr(0, static_cast<std::size_t>(c.size)));
  }

  // The empty password still goes; a refusal after closing is a failure.
  api::Response refused;
  // The status of this reply is left at its default, false, which makes it a refusal. The message
  // holds the info alone; the detail appears in what().
  refused.set_info("备份失败");
  refused.set_detail("bad password");
  s.Core().Program(path, FakeReply::Of(refused));
  std::istringstream reader(content);
  try {
    s.api->UploadBackup({}, "p", "", 10, reader);
    ADD_FAILURE() << "no failure";
  } catch (const ResponseError& e) {
    EXPECT_EQ(e.Message, "备份失败");
    EXPECT_STREQ(e.what(), "响应不成功, bad password");
  }
  // The upload that ended early was cancelled, and the fake may record it
  // only now: the refused upload is the one for project "p".
  const auto calls = s.Core().Calls(path);
  // The search runs from the newest record backwards. The uploads of the loop had an empty project
  // and are recorded under "default", so "p" singles out the refused one.
  const auto refused_call = std::find_if(calls.rbegin(), calls.rend(),
                                         [](const auto& call) { return call.First("x-request-project") == "p"; });
  ASSERT_NE(refused_call, calls.rend());
  const auto& last = *refused_call;
  // An empty password must still be sent as a key with an empty value, so its presence is tested
  // apart from its value.
  EXPECT_EQ(last.Metadata.count("password"), 1u);
  EXPECT_EQ(last.First("password"), "");
  // A status that ends the call is reported while closing, under the prefix "CloseSend错误:". The
  // upload needs a fresh reader because the earlier one has already been read from.
  s.Core().Program(path, FakeReply::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  std::istringstream again(content);
  EXPECT_EQ(Failure([&] { s.api->UploadBackup({}, "p", "pw", 10, again); }),
            "CloseSend错误:rpc error: code = PermissionDenied desc = no");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("secret-pw"), std::string::npos) << "the password was logged: " << log;
}

TEST(BackupTest, DownloadWritesTheChunksAsTheyCome) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  const char* path = "/core.BackupService/Download";
  core::DownloadFileResponse a;
  a.set_data("hello ");
  core::DownloadFileResponse b;
  b.set_data("world");
  // The two chunks differ in length, 6 bytes with the trailing blank and 5 without, so the log
  // lines looked for below can be told apart by their numbers.
  s.Core().Program(path, FakeReply::Stream({&a, &b}));
  std::ostringstream writer;
  testing::internal::CaptureStderr();
  s.api->DownloadBackup({}, "p", "b1", "secret-pw", writer);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(writer.str(), "hello world");
  auto call = s.Last("core", path);
  // The backup id is sent twice, in the metadata and in the request message, and the password in
  // the metadata. Neither copy of the id may be dropped.
  EXPECT_EQ(call.First("id"), "b1");
  EXPECT_EQ(call.First("password"), "secret-pw");
  EXPECT_EQ(call.Request<api::GetOrDeleteRequest>().id(), "b1");
  EXPECT_NE(log.find("数据长度:6"), std::string::npos) << log;
  EXPECT_NE(log.find("写入数据长度:5"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-pw"), std::string::npos) << "the password was logged: " << log;

  // A stream that ends without a chunk is a success that writes nothing, not an error.
  s.Core().Program(path, FakeReply::Stream({}));
  std::ostringstream empty;
  s.api->DownloadBackup({}, "p", "", "", empty);
  EXPECT_EQ(empty.str(), "");
  EXPECT_EQ(s.Last("core", path).First("id"), "") << "an empty id still calls";

  s.Core().Program(path, FakeReply::Status(grpc::StatusCode::NOT_FOUND, "no backup"));
  std::ostringstream none;
  EXPECT_EQ(Failure([&] { s.api->DownloadBackup({}, "p", "b2", "pw", none); }),
            "stream.Recv错误, rpc error: code = NotFound desc = no backup");
  s.Core().Program(path, FakeReply::Stream({&a}));
  std::ostringstream broken;
  // With badbit set the stream refuses each write, so the failure comes from the writer and not
  // from the call. The expected text begins with a blank, which is part of it.
  broken.setstate(std::ios::badbit);
  EXPECT_EQ(Failure([&] { s.api->DownloadBackup({}, "p", "b1", "pw", broken); }), " w.Write错误, write failed");
}

TEST(BackupTest, UnaryOperations) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  // The result is not JSON on purpose: ExportBackup would fail if it tried to decode it.
  s.Core().Program("/core.BackupService/Export", FakeReply::Of(Ok("job 17, not JSON")));
  EXPECT_EQ(s.api->ExportBackup({}, "p", Value::object()), "job 17, not JSON");
  EXPECT_EQ(s.Last("core", "/core.BackupService/Export").Request<api::QueryRequest>().query(), "{}");

  const char* query = "/core.BackupService/Query";
  s.Core().Program(query, FakeReply::Of(Ok("[1]", 4)));
  // A value that no reply here carries, so a count written too early would show. It must be set
  // only once the result has been decoded.
  std::int64_t count = -1;
  std::vector<int> list;
  s.api->QueryBackup({}, "p", nullptr, list, count);
  EXPECT_EQ(count, 4);
  count = -1;
  // The result "[1]" is an array and cannot be decoded into a map, so the call fails after a good
  // reply that does carry a count, 4. The output count must still be -1; the failed call further
  // down tests the same for a gRPC error.
  std::map<std::string, int> wrong;
  EXPECT_FALSE(Failure([&] { s.api->QueryBackup({}, "p", nullptr, wrong, count); }).empty());
  EXPECT_EQ(count, -1) << "a failure changed the count";
  s.Core().Program(query, FakeReply::Status(grpc::StatusCode::INTERNAL, "x"));
  EXPECT_FALSE(Failure([&] { s.api->QueryBackup({}, "p", nullptr, list, count); }).empty());
  EXPECT_EQ(count, -1);

  s.Core().Program("/core.BackupService/Get", FakeReply::Of(Ok(R"({"id":"b1"})")));
  // The two overloads differ in their logging: the raw one must not write the "res.GetResult()"
  // line, and the decoding one must write it with the full result. Each needs a capture of its
  // own.
  testing::internal::CaptureStderr();
  EXPECT_EQ(s.api->GetBackup({}, "p", "b1"), R"({"id":"b1"})");
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("res.GetResult()"), std::string::npos);
  Value record;
  testing::internal::CaptureStderr();
  s.api->GetBackup({}, "p", "b1", record);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(R"(res.GetResult():{"id":"b1"})"), std::string::npos);
  EXPECT_EQ(record.value("id", ""), "b1");
}

// ---- data service, flow, project management, warning

TEST(DataServiceTest, TheProxiedInterfaceCall) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  FakePlatformService& ds = *s.fakes.at("data-service");
  const char* path = "/dataService.DataService/Proxy";
  // The first call has both an empty key and null data and reports the key, so the key is checked
  // first; then come the null data and, last, the encoding.
  EXPECT_EQ(Failure([&] { s.api->DataInterfaceProxy({}, "p", "", nullptr); }), "key为空");
  EXPECT_EQ(Failure([&] { s.api->DataInterfaceProxy({}, "p", "k", nullptr); }), "请求数据为空");
  EXPECT_EQ(Failure([&] { s.api->DataInterfaceProxy({}, "p", "k", std::nan("")); }).rfind("序列化请求数据错误,", 0), 0u);

  dataService::ProxyResponse answer;
  // Status true makes this a success although the HTTP code is 500: the code of the proxied
  // interface is handed to the caller as data and does not turn into an exception.
  answer.set_status(true);
  answer.set_http_code(500);
  answer.set_headers("H");
  answer.set_result("B");
  ds.Program(path, FakeReply::Of(answer));
  const ac::ProxyResult r = s.api->DataInterfaceProxy({}, "", "k", Value::object());
  EXPECT_EQ(r.Code, 500);
  EXPECT_EQ(std::string(r.Headers.begin(), r.Headers.end()), "H");
  EXPECT_EQ(std::string(r.Body.begin(), r.Body.end()), "B");
  // Headers and body are byte sequences, so the JSON form holds them as Base64: the single byte
  // "H" becomes "SA==" and "B" becomes "Qg==".
  EXPECT_EQ(service::json::Marshal(r), R"({"code":500,"headers":"SA==","body":"Qg=="})");
  auto call = s.Last("data-service", path);
  EXPECT_EQ(call.First("x-request-project"), "default");
  EXPECT_EQ(call.Request<dataService::Request>().key(), "k");
  EXPECT_EQ(call.Request<dataService::Request>().data(), "{}");

  // With the status left false the reply is a refusal. Its own code goes into Code, the StatusCode
  // is 400, and info and detail are joined in the message with a comma and a blank.
  dataService::ProxyResponse refused;
  refused.set_code(4001);
  refused.set_info("I");
  refused.set_detail("D");
  ds.Program(path, FakeReply::Of(refused));
  try {
    s.api->DataInterfaceProxy({}, "p", "k", Value::object());
    ADD_FAILURE() << "no failure";
  } catch (const ResponseError& e) {
    EXPECT_EQ(e.StatusCode, 400);
    EXPECT_EQ(e.Code, 4001);
    EXPECT_EQ(e.Message, "响应不成功, I, D");
  }
  ds.Program(path, FakeReply::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(Failure([&] { s.api->DataInterfaceProxy({}, "p", "k", Value::object()); }),
            "请求错误, rpc error: code = Unavailable desc = down");
}

TEST(DataServiceTest, CreatesUpdatesAndDeletesReadNoResult) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  EXPECT_EQ(Failure([&] { s.api->UpdateDataInterface({}, "p", "i", nullptr); }), "更新数据为空");
  // This has to follow the failed check directly, since the calls below do open the connection.
  EXPECT_FALSE(s.api->DataServiceClient->conn()) << "a failed check touched the holder";
  std::map<std::string, bool> untouched{{"kept", true}};
  // The 3 is the count in the fake's default reply. That reply has a result too, but the operation
  // leaves the output alone.
  EXPECT_EQ(s.api->CreateDataGroups({}, "p", Value::array(), untouched), 3);
  EXPECT_TRUE(untouched.at("kept"));
  EXPECT_EQ(s.api->DeleteManyDataInterfaces({}, "p", Value::object()), 3);
  s.api->DeleteDataGroup({}, "p", "");
  EXPECT_EQ(s.Last("data-service", "/dataService.DataGroupService/Delete").Request<api::GetOrDeleteRequest>().id(),
            "");
  // The id is empty as well, yet the error reported is that of the encoding.
  const std::string text = Failure([&] { s.api->ReplaceDataGroup({}, "p", "", std::nan("")); });
  EXPECT_EQ(text.rfind("marshal 更新数据错误,", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("marshal 更新数据错误,").size()) << "the encoder's error is missing";
}

TEST(FlowServiceTest, TextsAndTheFilterUpdate) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  Value r;
  const Value nan = std::nan("");
  // The checks run in the order id, null data, encoding. UpdateFlowTaskFilter looks at its query
  // first: a NaN query is reported although the data is null too, whereas a null query is
  // accepted.
  EXPECT_EQ(Failure([&] { s.api->UpdateFlow({}, "p", "", Value::object(), r); }), "id为空");
  EXPECT_EQ(Failure([&] { s.api->UpdateFlow({}, "p", "f", nullptr, r); }), "更新数据为空");
  EXPECT_EQ(Failure([&] { s.api->UpdateFlowTaskFilter({}, "p", nan, nullptr); }).rfind("序列化查询参数为空, ", 0), 0u);
  EXPECT_EQ(Failure([&] { s.api->UpdateFlowTaskFilter({}, "p", nullptr, nullptr); }), "更新数据为空");
  // Placed between the refusals that must leave the holder without a connection and the encoding
  // failures, for which no such promise is tested.
  EXPECT_FALSE(s.api->FlowClient->conn());
  EXPECT_EQ(Failure([&] { s.api->UpdateFlow({}, "p", "f", nan, r); }), "序列化更新数据为空");
  EXPECT_EQ(Failure([&] { s.api->CreateFlowTask({}, "p", nan, r); }), "序列化插入数据为空");
  // A null query goes out as "null" here, unlike in UpdateManyTableDataByDB, where it becomes an
  // empty string.
  s.api->UpdateFlowTaskFilter({}, "p", nullptr, Value::parse(R"({"invalid":true})"));
  auto filter = s.Last("flow", "/flow.FlowTaskService/UpdateFilter").Request<api::UpdateFilter>();
  EXPECT_EQ(filter.query(), "null");
  EXPECT_EQ(filter.data(), R"({"invalid":true})");
}

TEST(ProjectServiceTest, TheCallersMetadataGoesAsItIs) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  Value r;
  // These operations take no project argument; a project reaches the service only if the caller
  // put it into the context. The token is added beside it.
  const auto ctx = ac::apicontext::GetGrpcContext({}, {{"x-request-project", "mine"}});
  s.api->QueryProject(ctx, Value::object(), r);
  auto call = s.Last("quelt", "/quelt.ProjectService/Query");
  EXPECT_EQ(call.First("x-request-project"), "mine");
  EXPECT_EQ(call.First("authorization"), "svc");
  // Without caller metadata the key is missing altogether; it is not filled in with "default".
  s.api->QueryProjectAvailable({}, r);
  EXPECT_EQ(s.Last("quelt", "/quelt.ProjectService/QueryAvailable").Metadata.count("x-request-project"), 0u);
  EXPECT_EQ(Failure([&] { s.api->UpdateProject({}, "", nullptr, r); }), "id为空");
  EXPECT_EQ(Failure([&] { s.api->UpdateProject({}, "q", nullptr, r); }), "更新数据为空");
  EXPECT_EQ(Failure([&] { s.api->UpdateProject({}, "q", std::nan(""), r); }), "序列化更新数据为空");

  class Bare : public ac::Client {};
  Bare bare;
  // The query could not be encoded either, but the missing client is reported first. The texts of
  // the two queries have a blank after the comma, that of GetProject has none, so one shared
  // constant would not fit the three.
  EXPECT_EQ(Failure([&] { bare.QueryProject({}, std::nan(""), r); }), "获取客户端错误, 客户端是空");
  EXPECT_EQ(Failure([&] { bare.QueryPmSetting({}, nullptr, r); }), "获取客户端错误, 客户端是空");
  EXPECT_EQ(Failure([&] { bare.GetProject({}, "q", r); }), "获取客户端错误,客户端是空");

  // The REST read follows the same rule as the gRPC calls: an empty context gives no project
  // header value, and a null query leaves the query string out.
  FakeRest rest("quelt");
  rest.Register(*s.etcd);
  rest.Reply(200, R"([{"id":"q1"}])");
  s.api->RestQueryProject({}, nullptr, r);
  EXPECT_EQ(r, Value::parse(R"([{"id":"q1"}])"));
  auto http = rest.Calls().back();
  EXPECT_EQ(http.RequestLine, "GET /quelt/project HTTP/1.1");
  EXPECT_EQ(http.Header("x-request-project"), "");
  EXPECT_EQ(http.Header("Authorization"), "Bearer svc");
  s.api->RestQueryProject({}, Value::parse(R"({"a":"b"})"), r);
  EXPECT_EQ(rest.Calls().back().RequestLine, "GET /quelt/project?query=%7B%22a%22%3A%22b%22%7D HTTP/1.1");
}

TEST(WarningServiceTest, TheTokenAndTheArchive) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  Value r;
  const char* query = "/warning.WarnService/Query";
  EXPECT_EQ(s.api->QueryWarn({}, "p", "", "", Value::object(), r), 3);
  auto call = s.Last("warning", query);
  EXPECT_EQ(call.First("authorization"), "svc") << "an empty token leaves the service's own";
  EXPECT_EQ(call.Request<warning::QueryWarningRequest>().archive(), "");
  // The user's token has to replace the service's own. The count of 1 below shows that it is not
  // added as a second authorization value.
  s.api->QueryWarn({}, "p", "user-token", "2026", Value::object(), r);
  call = s.Last("warning", query);
  EXPECT_EQ(call.First("authorization"), "user-token");
  EXPECT_EQ(call.Metadata.count("authorization"), 1u);
  EXPECT_EQ(call.Request<warning::QueryWarningRequest>().archive(), "2026");
  EXPECT_EQ(call.Request<warning::QueryWarningRequest>().query(), "{}");

  // The id is required and the archive is not: a given archive does not make up for an empty id,
  // while the next call passes with an empty archive.
  EXPECT_EQ(Failure([&] { s.api->GetWarn({}, "p", "2026", "", r); }), "id为空");
  EXPECT_EQ(s.api->GetWarn({}, "p", "", "w1"), R"({"ok":true})");
  auto get = s.Last("warning", "/warning.WarnService/Get").Request<warning::GetOrDeleteWarningRequest>();
  EXPECT_EQ(get.id(), "w1");
  EXPECT_EQ(get.archive(), "");
  EXPECT_EQ(Failure([&] { s.api->CreateWarn({}, "p", std::nan(""), r); }), "序列化插入数据为空");
}

// A project id or password the call metadata cannot carry ends a stream
// with the call's error, as the gRPC library would have ended the process.
TEST(BackupTest, AValueTheMetadataCannotCarryEndsTheStreamsWithTheCallError) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  // Builds the expected error for one metadata key; upload and download share it and differ in the
  // prefix they put before it.
  const auto refused = [](const std::string& key) {
    return "rpc error: code = Internal desc = header key \"" + key +
           "\" contains value with non-printable ASCII characters";
  };
  struct Case {
    std::string project, password, key;
  };
  // One row spoils the project with a non-ASCII character, the other the password with a newline.
  // The other value of the row stays valid, so the key named in the error shows which one was
  // refused.
  for (const Case& c : {Case{"中", "pw", "x-request-project"}, Case{"p", "pw\n", "password"}}) {
    SCOPED_TRACE(c.key);
    std::istringstream in(std::string(3000, 'x'));
    const std::string upload = Failure([&] { s.api->UploadBackup({}, c.project, c.password, 3000, in); });
    EXPECT_EQ(upload, "grpc发送备份文件错误:" + refused(c.key));
    std::ostringstream out;
    const std::string download = Failure([&] { s.api->DownloadBackup({}, c.project, "b1", c.password, out); });
    EXPECT_EQ(download, "stream.Recv错误, " + refused(c.key));
  }
  EXPECT_TRUE(s.Core().Calls("/core.BackupService/Upload").empty()) << "a stream went out";
  EXPECT_TRUE(s.Core().Calls("/core.BackupService/Download").empty()) << "a stream went out";
}

}  // namespace
}  // namespace tests::platform

namespace tests::platform {
namespace {

// The first call, with an empty context, is the baseline: neither key may be sent when the context
// holds nothing for it. The second makes the same query with both set.
TEST(CallMetadataTest, BaggageAndTheCallingServicesNameGoWithTheCall) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  Value r;
  s.api->QueryUser({}, "p", nullptr, r);
  auto plain = s.Last("core", "/core.UserService/Query");
  EXPECT_EQ(plain.Metadata.count("baggage"), 0u);
  EXPECT_EQ(plain.Metadata.count("x-md-service-name"), 0u) << "no identity in the context";

  // The application identity is put on top of the context that already holds the baggage, so one
  // context carries both. Starting again from an empty one in the second step would lose the
  // baggage.
  auto ctx = service::tr::ContextWithBaggage({}, {{"user", "u1"}, {"zone", "a b,c"}});
  ctx = service::context::NewAppContext(ctx, {"id-1", "vesprin-test", "", {}, {}});
  s.api->QueryUser(ctx, "p", nullptr, r);
  auto call = s.Last("core", "/core.UserService/Query");
  // The comma separates the entries, so a comma inside a value has to be escaped: "a b,c" travels
  // as "a%20b%2Cc". Parsing the header again must give back the two original pairs.
  EXPECT_EQ(call.First("baggage"), "user=u1,zone=a%20b%2Cc");
  EXPECT_EQ(service::tr::ParseBaggage(call.First("baggage")),
            (service::tr::Baggage{{"user", "u1"}, {"zone", "a b,c"}}));
  EXPECT_EQ(call.First("x-md-service-name"), "vesprin-test");
  EXPECT_EQ(call.First("x-request-project"), "p") << "beside the family's metadata";

  // The streams carry them too.
  std::ostringstream out;
  s.Core().Program("/core.BackupService/Download", FakeReply::Stream({}));
  s.api->DownloadBackup(ctx, "p", "b1", "pw", out);
  EXPECT_EQ(s.Last("core", "/core.BackupService/Download").First("x-md-service-name"), "vesprin-test");
}

TEST(BackupTest, ATokenFailureEndsTheStreamsWithTheTokenError) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Services s(etcd);
  api::Response refused;
  refused.set_info("no token");
  refused.set_detail("for you");
  // The refusal is programmed before the first call, while no token has been fetched yet. Its info
  // and detail show up joined by a blank in the expected error.
  s.Core().Program(kGetToken, FakeReply::Of(refused));
  const std::string token_error = "rpc error: code = Unauthenticated desc = 响应token不成功, no token for you";

  std::istringstream in(std::string(3000, 'x'));
  const std::string upload = Failure([&] { s.api->UploadBackup({}, "p", "pw", 3000, in); });
  // Searched for inside the text, so the prefix of the step that noticed the failure is left open.
  // The next line makes sure that the cause is not hidden behind a cancelled call.
  EXPECT_NE(upload.find(token_error), std::string::npos) << upload;
  EXPECT_EQ(upload.find("Cancelled"), std::string::npos) << upload;
  // With size 0 no chunk is sent, so the token error can surface only on closing, and the text can
  // be compared in full.
  std::istringstream empty;
  const std::string closing = Failure([&] { s.api->UploadBackup({}, "p", "pw", 0, empty); });
  EXPECT_EQ(closing, "CloseSend错误:" + token_error);

  std::ostringstream out;
  const std::string download = Failure([&] { s.api->DownloadBackup({}, "p", "b1", "pw", out); });
  EXPECT_EQ(download, "stream.Recv错误, " + token_error);
  EXPECT_TRUE(s.Core().Calls("/core.BackupService/Upload").empty()) << "a stream went out without its token";
  EXPECT_TRUE(s.Core().Calls("/core.BackupService/Download").empty()) << "a stream went out without its token";
}

}  // namespace
}  // namespace tests::platform
