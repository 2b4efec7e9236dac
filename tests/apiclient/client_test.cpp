// The platform client: its construction from the settings and the etcd
// document, and the operations' conventions against a fake core service
// registered in a real etcd.
#include "apiclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

#include "api/api.pb.h"
#include "apiclient/algorithm/client.h"
#include "apiclient/apicontext/apicontext.h"
#include "apiclient/auth/auth.h"
#include "apiclient/conn/holder.h"
#include "apiclient/core/client.h"
#include "apiclient/quelt/client.h"
#include "core/core.pb.h"
#include "service/config/loader.h"
#include "service/tr/span_context.h"
#include "service/tr/tracer.h"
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



// ---- construction

TEST(CompleteConfigTest, TheSectionFillsOnlyWhatIsEmptyExceptTheCamelCaseKeys) {
  // The merge has two rules: a field set here normally wins over the section, but the project id
  // follows the section whenever the section has that key.
  ac::config::Config given;
  given.SK = "given-sk";
  given.ProjectId = "A";
  given.Metadata = {{"zone", "a"}};
  // The key is projectid in lower case, as the configuration store returns it: a document that
  // says projectId is read back under projectid in the next test.
  const Value section = Value::parse(
      R"({"timeout":30,"sk":"other","projectid":"B","metadata":{"zone":"b","rack":"1"},"ak":"section-ak"})");
  const ac::config::Config c = ac::CompleteConfig(given, section);
  // No timeout was set in given, so the section's 30 is taken; the 10 set further down stays.
  EXPECT_EQ(c.Timeout, 30u);
  EXPECT_EQ(c.SK, "given-sk");
  EXPECT_EQ(c.AK, "section-ak");
  // The exception to the rule: given says A and the section's B still wins, while SK keeps
  // given-sk over other.
  EXPECT_EQ(c.ProjectId, "B");
  // Metadata is merged key by key: zone keeps the a from given, and rack is added from the
  // section.
  EXPECT_EQ(c.Metadata, (std::map<std::string, std::string>{{"rack", "1"}, {"zone", "a"}}));

  given.Timeout = 10;
  EXPECT_EQ(ac::CompleteConfig(given, section).Timeout, 10u);
  // The presence of the key decides, not its content: an empty text replaces A, whereas a section
  // without the key leaves A in place, as checked below.
  EXPECT_EQ(ac::CompleteConfig(given, Value::parse(R"({"projectid":""})")).ProjectId, "");
  // A section that is empty leaves everything but the timeout.
  given.Timeout = 0;
  const ac::config::Config same = ac::CompleteConfig(given, Value::object());
  EXPECT_EQ(same.Timeout, 120u);
  EXPECT_EQ(same.ProjectId, "A");
  // The fallback of 120 applies when neither side has a timeout, be the section empty or merely
  // without that key.
  EXPECT_EQ(ac::CompleteConfig(given, Value::parse(R"({"ak":"x"})")).Timeout, 120u);
  // Values from the environment are texts.
  EXPECT_EQ(ac::CompleteConfig(given, Value::parse(R"({"timeout":"30","debug":"true"})")).Timeout, 30u);
}

TEST(NewClientTest, ReadsTheDocumentMergesItAndConnectsOnlyTheAlgorithmService) {
  // The document goes into etcd before the client is built, because the constructor reads it. The
  // first half leaves cfg.EtcdConfig empty and so relies on the built-in key; the second names the
  // other document.
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  auto client = EtcdClient(etcd);
  service::config::ResetStore();
  client->Put(service::context::Background(), "/movane/config/pro.json",
              R"x({"App":{"API":{"timeout":30,"projectId":"from-doc","sk":"ENC(ZG9jLXNlY3JldA==)"}}})x");
  client->Put(service::context::Background(), "/other/doc.json", R"({"App":{"API":{"ak":"other"}}})");
  ac::config::Config cfg;
  // Capturing starts before construction and ends after the inner scope, so the log holds the
  // messages of the client's closing as well as those of its connecting.
  testing::internal::CaptureStderr();
  {
    auto api = ac::NewClient(*client, cfg);
    EXPECT_EQ(service::config::Get("App.API").value("projectid", ""), "from-doc");
    EXPECT_FALSE(service::config::Get("App.API").contains("ak")) << "a document under another key was read";
    EXPECT_EQ(service::config::Get("App.API").value("sk", ""), "doc-secret") << "a protected value was stored raw";
    // Both connections of the algorithm service exist as soon as the client does, while the core
    // connection checked below is left for its first use.
    EXPECT_TRUE(api->AlgorithmClient->conn());
    EXPECT_TRUE(api->AlgorithmClient->restClient());
    EXPECT_FALSE(api->CoreClient->conn());
    EXPECT_FALSE(api->QueltClient->restClient());
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("close error"), std::string::npos) << log;
  EXPECT_NE(log.find("algorithm http client createConn"), std::string::npos) << log;
  EXPECT_NE(log.find("algorithm grpc client cc"), std::string::npos) << log;

  // Without this reset the values of the first document would still be in the store and could blur
  // what the second one supplies.
  service::config::ResetStore();
  cfg.EtcdConfig = "/other/doc.json";
  ac::NewClient(*client, cfg);
  EXPECT_EQ(service::config::Get("App.API").value("ak", ""), "other");
  // Leaves nothing behind in the process-wide store for the tests that follow.
  service::config::ResetStore();
}

// Overrides nothing, so what the base class does by itself stands for an etcd that cannot be read.
class NoEtcd : public service::etcd::Client {};

TEST(NewClientTest, AnUnreadableDocumentFailsConstruction) {
  NoEtcd none;
  const std::string text = Failure([&] { ac::NewClient(none, {}); });
  // rfind with position 0 can match at the start alone, so this is a prefix check; the reason that
  // follows the comma is left open. The same idiom is used throughout these tests.
  EXPECT_EQ(text.rfind("查询配置中心错误, ", 0), 0u) << text;
}

// ---- operations



// Runs an operation by its row name with a table, an id, data and a result.
using Call = std::function<void(const ac::Client&, const std::string& project, const std::string& table,
                                const std::string& id, ac::In data, ac::Out result)>;

// One operation under a common signature. The name is how a case finds its row, the path is what
// the fake is programmed with and asked about, and call hands on the arguments that the operation
// takes.
struct Row {
  std::string name;
  std::string path;
  Call call;
};

// Built on first use and shared by the tests below. The adapters drop what their operation has no
// use for: FindTableCommandById ignores the table, QueryTableData the id. The {} that comes first
// in the calls is an empty context.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows{
      {"QueryTableData", "/core.TableDataService/Query",
       [](auto& c, auto& p, auto& t, auto&, ac::In d, ac::Out r) { c.QueryTableData({}, p, t, d, r); }},
      {"QueryTableDataByTableId", "/core.TableDataService/QueryByTableId",
       [](auto& c, auto& p, auto& t, auto&, ac::In d, ac::Out r) { c.QueryTableDataByTableId({}, p, t, d, r); }},
      {"GetTableData", "/core.TableDataService/Get",
       [](auto& c, auto& p, auto& t, auto& i, ac::In, ac::Out r) { c.GetTableData({}, p, t, i, r); }},
      {"DeleteTableData", "/core.TableDataService/Delete",
       [](auto& c, auto& p, auto& t, auto& i, ac::In, ac::Out r) { c.DeleteTableData({}, p, t, i, r); }},
      {"DeleteManyTableData", "/core.TableDataService/DeleteMany",
       [](auto& c, auto& p, auto& t, auto&, ac::In d, ac::Out r) { c.DeleteManyTableData({}, p, t, d, r); }},
      {"UpdateTableData", "/core.TableDataService/Update",
       [](auto& c, auto& p, auto& t, auto& i, ac::In d, ac::Out r) { c.UpdateTableData({}, p, t, i, d, r); }},
      {"ReplaceTableData", "/core.TableDataService/Replace",
       [](auto& c, auto& p, auto& t, auto& i, ac::In d, ac::Out r) { c.ReplaceTableData({}, p, t, i, d, r); }},
      {"CreateTableData", "/core.TableDataService/Create",
       [](auto& c, auto& p, auto& t, auto&, ac::In d, ac::Out r) { c.CreateTableData({}, p, t, d, r); }},
      {"CreateManyTableData", "/core.TableDataService/CreateMany",
       [](auto& c, auto& p, auto& t, auto&, ac::In d, ac::Out r) { c.CreateManyTableData({}, p, t, d, r); }},
      {"FindTagByID", "/core.TableDataService/FindTagByID",
       [](auto& c, auto& p, auto& t, auto& i, ac::In, ac::Out r) { c.FindTagByID({}, p, t, i, r); }},
      {"FindTableCommandById", "/core.TableSchemaService/FindCommandByID",
       [](auto& c, auto& p, auto&, auto& i, ac::In, ac::Out r) { c.FindTableCommandById({}, p, i, r); }},
      {"FindTableDataCommandById", "/core.TableDataService/FindCommandByID",
       [](auto& c, auto& p, auto& t, auto& i, ac::In, ac::Out r) { c.FindTableDataCommandById({}, p, t, i, r); }},
  };
  return rows;
}

TEST(OperationsTest, EveryRowSendsItsRequestWithTheFamilysMetadataAndDecodes) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  const Value data = Value::parse(R"({"warning":true})");
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    // The empty project is the edge case: it travels as default, while p1 goes as it is.
    for (const std::string project : {"", "p1"}) {
      Value result;
      // A new value for each call, so a result left by the previous row cannot pass for this
      // one's.
      row.call(*core.api, project, "t1", "r1", data, result);
      EXPECT_EQ(result, Value::parse(R"({"ok":true})"));
      const support::FakeCall call = core.Last(row.path);
      EXPECT_EQ(call.First("x-request-project"), project.empty() ? "default" : project);
      // This is the access token that the fake core service hands out, sent as it is with no
      // scheme before it.
      EXPECT_EQ(call.First("authorization"), "svc");
    }
  }
  // What the requests carry.
  Value result;
  core.api->UpdateTableData({}, "p1", "t1", "r1", data, result);
  auto update = core.Last("/core.TableDataService/Update").Request<core::UpdateDataRequest>();
  EXPECT_EQ(update.table(), "t1");
  EXPECT_EQ(update.id(), "r1");
  EXPECT_EQ(update.data(), R"({"warning":true})");
  core.api->QueryTableData({}, "p1", "t1", nullptr, result);
  // A missing query is not refused: it is encoded as the JSON text null.
  EXPECT_EQ(core.Last("/core.TableDataService/Query").Request<core::QueryDataRequest>().query(), "null");
  core.api->CreateManyTableData({}, "p1", "t1", Value::parse("[{},{}]"), result);
  EXPECT_EQ(core.Last("/core.TableDataService/CreateMany").Request<core::CreateDataRequest>().data(), "[{},{}]");
  core.api->FindTableCommandById({}, "p1", "c1", result);
  EXPECT_EQ(core.Last("/core.TableSchemaService/FindCommandByID").Request<api::GetOrDeleteRequest>().id(), "c1");
  // The caller's outgoing metadata does not travel.
  auto ctx = ac::apicontext::GetGrpcContext({}, {{"authorization", "user"}, {"x-extra", "1"}});
  core.api->GetTableData(ctx, "p1", "t1", "r1");
  const auto get = core.Last("/core.TableDataService/Get");
  // The service token takes the place of the caller's own authorization, and the extra key is
  // dropped instead of being added to the call.
  EXPECT_EQ(get.First("authorization"), "svc");
  EXPECT_EQ(get.Metadata.count("x-extra"), 0u);
}

TEST(OperationsTest, ChecksRunInEachRowsOrderAndSendNothing) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  // The encoder refuses this value, which is how the cases reach the failures of encoding.
  const Value nan = std::nan("");
  const Value data = Value::object();
  struct Case {
    std::string row;
    std::string table, id;
    // Null means that no data was given, which differs from an empty object: UpdateTableData
    // without an id reports missing data for null, but gets as far as the id check for {}.
    const Value* data;
    std::string text;
  };
  // Where several arguments are wrong at once, the text shows which check comes first.
  // DeleteManyTableData with an unencodable query and no table reports the encoding, so it encodes
  // before it looks at the table. With both table and data missing, ReplaceTableData names the
  // data and UpdateTableData the table. A text that ends in a comma and a space is a prefix,
  // followed by the encoder's error.
  const Case cases[] = {
      {"QueryTableData", "", "", &data, "表为空"},
      {"QueryTableDataByTableId", "", "", &data, "记录id为空"},
      {"GetTableData", "", "", nullptr, "表为空"},
      {"GetTableData", "t", "", nullptr, "id为空"},
      {"DeleteTableData", "", "", nullptr, "表为空"},
      {"DeleteTableData", "t", "", nullptr, "id为空"},
      {"DeleteManyTableData", "", "", &nan, "序列化查询参数为空, "},
      {"DeleteManyTableData", "", "", &data, "表为空"},
      {"UpdateTableData", "", "", nullptr, "表为空"},
      {"UpdateTableData", "t", "", nullptr, "更新数据为空"},
      {"UpdateTableData", "t", "", &data, "id为空"},
      {"ReplaceTableData", "", "", nullptr, "更新数据为空"},
      {"ReplaceTableData", "t", "", nullptr, "更新数据为空"},
      {"ReplaceTableData", "", "r", &data, "表为空"},
      {"CreateTableData", "", "", nullptr, "表为空"},
      {"CreateTableData", "t", "", nullptr, "插入数据为空"},
      {"FindTagByID", "", "r", nullptr, "表为空"},
      {"FindTagByID", "t", "", nullptr, "设备id为空"},
      {"FindTableCommandById", "", "", nullptr, "id为空"},
      {"FindTableDataCommandById", "", "r", nullptr, "表或记录id为空"},
      {"FindTableDataCommandById", "t", "", nullptr, "表或记录id为空"},
      // The stub comes before these encodings.
      {"UpdateTableData", "t", "r", &nan, "marshal 更新数据为空"},
      {"CreateManyTableData", "t", "", &nan, "marshal 插入数据为空"},
      {"QueryTableData", "t", "", &nan, "序列化查询参数为空, "},
  };
  // Compared again after the loop, so calls made before this point do not count.
  const std::size_t before = core.fake->Calls().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row + " " + c.text);
    // The last three cases fetch the stub before they encode, which opens the core connection.
    // With 24 cases this is index 21, the last moment at which the holder must still be
    // unconnected. A new case that fails before the stub belongs above those three, and one that
    // fails after it changes the 3.
    if (&c == &cases[std::size(cases) - 3]) {
      EXPECT_FALSE(core.api->CoreClient->conn()) << "a failed check touched the holder";
    }
    // The result of find_if is used at once, so a case must name a row that exists in Rows().
    const Row& row = *std::find_if(Rows().begin(), Rows().end(), [&](const Row& r) { return r.name == c.row; });
    Value result;
    const std::string text = Failure([&] { row.call(*core.api, "p", c.table, c.id, c.data, result); });
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    if (c.text.ends_with(", ")) {
      EXPECT_GT(text.size(), c.text.size()) << "the encoder's error is missing";
    }
  }
  EXPECT_EQ(core.fake->Calls().size(), before) << "a failed check sent a call";
}

TEST(OperationsTest, FailureShapes) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  api::Response refused;
  // The percent sign has to come back unchanged, which would show a message that was used as a
  // format string.
  refused.set_info("I 100%");
  refused.set_detail("D");
  // The code is set so that the checks below can show it is not passed on: these rows report 0 for
  // both Code and StatusCode, unlike the Service and Proxy shapes tested in CallEngineTest.
  refused.set_code(7);
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    Value result;
    core.fake->Program(row.path, FakeReply::Of(refused));
    try {
      row.call(*core.api, "p", "t", "r", Value::object(), result);
      ADD_FAILURE() << "no failure";
    } catch (const ResponseError& e) {
      // The reply's info becomes Message, while its detail goes into the text of what().
      EXPECT_EQ(e.Message, "I 100%");
      EXPECT_STREQ(e.what(), "响应不成功, D");
      EXPECT_EQ(e.Code, 0);
      EXPECT_EQ(e.StatusCode, 0);
    }
    // A failed call, unlike a refused one, has no reply to read: the status code and its text make
    // up the message.
    core.fake->Program(row.path, FakeReply::Status(grpc::StatusCode::INTERNAL, "boom"));
    EXPECT_EQ(Failure([&] { row.call(*core.api, "p", "t", "r", Value::object(), result); }),
              "请求错误, rpc error: code = Internal desc = boom");
    // A result value is required, also when the service did the work.
    core.fake->Program(row.path, FakeReply::Of(Ok(R"({"ok":true})")));
    // The two rows left out are not held to this rule; GetTableData, for one, returns the raw
    // record and can be called without a result.
    if (row.name != "GetTableData" && row.name != "FindTagByID") {
      EXPECT_EQ(Failure([&] { row.call(*core.api, "p", "t", "r", Value::object(), nullptr); }),
                "解析请求结果错误, json: Unmarshal(nil)");
    }
    // An empty result does not decode.
    core.fake->Program(row.path, FakeReply::Of(Ok("")));
    // QueryTableData is left out because it accepts an empty result and leaves the caller's value
    // alone, as the next test shows.
    if (row.name != "QueryTableData") {
      EXPECT_EQ(Failure([&] { row.call(*core.api, "p", "t", "r", Value::object(), result); })
                    .rfind("解析请求结果错误, ", 0),
                0u);
    }
  }
}

TEST(OperationsTest, CountsAndRawBytes) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  const char* path = "/core.TableDataService/Query";
  // Holds an entry beforehand, so a skipped decoding can be told from one that cleared the map.
  // The type also makes the later result [1] fail, since an array does not fit a map.
  std::map<std::string, bool> untouched{{"kept", true}};
  core.fake->Program(path, FakeReply::Of(Ok("", 7)));
  // The count of 7 comes back although there was nothing to decode.
  EXPECT_EQ(core.api->QueryTableData({}, "p", "t", nullptr, untouched), 7);
  EXPECT_EQ(untouched.at("kept"), true);

  core.fake->Program(path, FakeReply::Of(Ok("[1]", 7)));
  try {
    core.api->QueryTableData({}, "p", "t", nullptr, untouched);
    ADD_FAILURE() << "no failure";
  } catch (const ac::CountError& e) {
    // The exception carries the count, so a caller still learns of the 7 records when the return
    // value is lost to the failure.
    EXPECT_EQ(e.Count, 7);
    EXPECT_EQ(std::string(e.what()).rfind("解析请求结果错误, ", 0), 0u) << e.what();
  }
  core.fake->Program(path, FakeReply::Status(grpc::StatusCode::INTERNAL, "x"));
  try {
    core.api->QueryTableData({}, "p", "t", nullptr, untouched);
  } catch (const ac::CountError&) {
    // Handlers are tried in order, so a CountError ends up here even if the next handler would fit
    // it as well.
    ADD_FAILURE() << "only a decoding failure carries the count";
  } catch (const ResponseError&) {
  }

  const char* get = "/core.TableDataService/Get";
  core.fake->Program(get, FakeReply::Of(Ok(R"({"id":"r1"})")));
  // Without a result argument the record is returned as the text the service sent; with one, the
  // text is returned as well and the value is filled.
  EXPECT_EQ(core.api->GetTableData({}, "p", "t", "r1"), R"({"id":"r1"})");
  Value record;
  EXPECT_EQ(core.api->GetTableData({}, "p", "t", "r1", record), R"({"id":"r1"})");
  EXPECT_EQ(record.value("id", ""), "r1");
  // A JSON object cannot become a list of integers, so this call must fail in decoding.
  std::vector<int> wrong;
  EXPECT_EQ(Failure([&] { core.api->GetTableData({}, "p", "t", "r1", wrong); }).rfind("解析请求结果错误, ", 0), 0u);
}

TEST(OperationsTest, TheAdminCheckActsForTheUser) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  const char* path = "/core.RoleService/AdminRoleCheck";
  core.fake->Program(path, FakeReply::Of(Ok(R"({"data":true})")));
  Value result;
  // An empty user token ends the operation before anything is sent, the fetch of a service token
  // included.
  EXPECT_EQ(Failure([&] { core.api->AdminRoleCheck({}, "p", "", result); }), "无Token认证信息");
  EXPECT_TRUE(core.fake->Calls().empty());
  core.api->AdminRoleCheck({}, "", "user-token", result);
  EXPECT_EQ(result, Value::parse(R"({"data":true})"));
  const auto call = core.Last(path);
  // The token passed by the caller is sent as it is, where the table operations send svc; the
  // empty project still becomes default.
  EXPECT_EQ(call.First("authorization"), "user-token");
  EXPECT_EQ(call.First("x-request-project"), "default");
  EXPECT_TRUE(core.fake->Calls(kGetToken).empty()) << "the user's call fetched a service token";
}

TEST(OperationsTest, EachCallIsAClientSpanUnderTheCallersSpan) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  namespace tr = service::tr;
  const tr::SpanContext caller(tr::TraceID{1, 2, 3}, tr::SpanID{4, 5, 6});
  const auto ctx = tr::ContextWithSpan({}, caller);
  // The traceparent header has four parts joined by dashes: the version 00, 32 digits of trace id,
  // 16 digits of span id and the flags, 01 for sampled.
  const std::string parent = "00-" + caller.TraceIdHex() + "-" + caller.SpanIdHex() + "-01";
  core.api->GetTableData(ctx, "p", "t", "r");
  EXPECT_EQ(core.Last("/core.TableDataService/Get").First("traceparent"), parent) << "without a tracer";

  std::FILE* out = std::tmpfile();
  // From here on there is a tracer, so the same call must make a span of its own; the call above
  // passed the caller's span on unchanged.
  tr::SetProvider(std::make_shared<tr::Provider>(tr::ServiceResource("client-test"), tr::NewStdoutExporter(out)));
  core.api->GetTableData(ctx, "p", "t", "r");
  // Shut down before the file is read, so that finished spans have been written by then. Clearing
  // the provider leaves the tests that follow without a tracer.
  tr::GetProvider()->Shutdown();
  tr::SetProvider(nullptr);
  const std::string sent = core.Last("/core.TableDataService/Get").First("traceparent");
  // The first 36 characters are 3 for the version and its dash, 32 for the trace id and 1 for the
  // next dash. They must match, while the span id after them must differ.
  EXPECT_EQ(sent.substr(0, 36), parent.substr(0, 36)) << "the call left the caller's trace";
  EXPECT_NE(sent, parent) << "the callee got the caller's span, not the client span";
  // The exporter wrote through the same stream, which has to be repositioned before it can be
  // read.
  std::rewind(out);
  char line[4096] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr) << "no span was recorded";
  EXPECT_NE(std::string(line).find("/core.TableDataService/Get"), std::string::npos) << line;
  // Closing also deletes the file, as tmpfile promises.
  std::fclose(out);
}

// The families with their own steps and the engine's other shapes and
// metadata modes, on rows made here over the core user service (the rows of
// the other services will use them).
ac::conn::Holder* CoreHolder(const ac::Client& c) { return c.CoreClient.get(); }

// Runs the engine directly on rows made for the purpose. The refusals come first, while the fake
// has recorded no calls; then come the requests and their metadata, and last the two shapes that
// pass the service's code on.
TEST(CallEngineTest, FamiliesShapesAndMetadataModes) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  using ac::op::Family;
  using ac::op::Request;
  // Fills in what the rows here have in common, and takes the decoding step from the family.
  // Without a fifth argument the row uses the Project mode.
  const auto row = [](Family family, const char* method, Request request, ac::op::Shape shape,
                      ac::op::Metadata md = ac::op::Metadata::Project) {
    return ac::op::Operation{"Test", family, CoreHolder, method, request, {}, shape, md, ac::op::FamilyDecode(family)};
  };
  // Together the four rows cover the shapes Service, Proxy and Core and the metadata modes
  // Project, ProjectUnchanged and None.
  const auto query = row(Family::CountedQuery, "/core.UserService/Query", Request::Query, ac::op::Shape::Service);
  const auto get = row(Family::Get, "/core.UserService/Get", Request::GetOrDelete, ac::op::Shape::Proxy);
  const auto update = row(Family::Update, "/core.UserService/Update", Request::Update, ac::op::Shape::Core,
                          ac::op::Metadata::ProjectUnchanged);
  const auto create = row(Family::Create, "/core.UserService/Create", Request::Create, ac::op::Shape::Core,
                          ac::op::Metadata::None);
  const Value data = Value::object();
  Value result;
  // Runs a row under an empty context. The arguments go by position: the id is second, the query
  // fourth, the data fifth and the result last.
  const auto run = [&](const ac::op::Operation& op, const std::string& project, ac::op::Args args) {
    return ac::op::Run(*core.api, op, {}, project, args);
  };

  // The families' own check orders, before anything is sent.
  EXPECT_EQ(Failure([&] { run(update, "p", {{}, "", {}, {}, nullptr, result}); }), "id为空");
  // The case above lacks both id and data and names the id, so this family checks the id first;
  // the UpdateTableData row has it the other way round.
  EXPECT_EQ(Failure([&] { run(update, "p", {{}, "r", {}, {}, nullptr, result}); }), "更新数据为空");
  EXPECT_EQ(Failure([&] { run(create, "p", {{}, {}, {}, {}, nullptr, result}); }), "插入数据为空");
  EXPECT_EQ(Failure([&] { run(get, "p", {{}, "", {}, {}, {}, result}); }), "id为空");
  EXPECT_TRUE(core.fake->Calls().empty());

  // Requests and metadata modes.
  EXPECT_EQ(run(query, "", {{}, {}, {}, nullptr, {}, result}).Count, 3);
  EXPECT_EQ(core.Last("/core.UserService/Query").Request<api::QueryRequest>().query(), "null");
  EXPECT_EQ(core.Last("/core.UserService/Query").First("x-request-project"), "default");
  run(update, "", {{}, "r1", {}, {}, data, result});
  const auto updated = core.Last("/core.UserService/Update");
  EXPECT_EQ(updated.Request<api::UpdateRequest>().id(), "r1");
  EXPECT_EQ(updated.Request<api::UpdateRequest>().data(), "{}");
  // The count shows that the key was sent at all, the next check that its value is the empty
  // project. In the Project mode the query above sent default instead.
  EXPECT_EQ(updated.Metadata.count("x-request-project"), 1u);
  EXPECT_EQ(updated.First("x-request-project"), "") << "the project goes unchanged";
  const auto caller = ac::apicontext::GetGrpcContext({}, {{"x-caller", "1"}});
  // Called without the helper, which would pass an empty context and so no metadata of the caller.
  ac::op::Run(*core.api, create, caller, "p", {{}, {}, {}, {}, data, result});
  const auto created = core.Last("/core.UserService/Create");
  EXPECT_EQ(created.First("x-caller"), "1") << "without a map the caller's metadata goes";
  EXPECT_EQ(created.Metadata.count("x-request-project"), 0u);

  // The service shape and the proxy shape.
  api::Response refused;
  // The same refusal goes through both shapes: the Service shape builds its text from the detail
  // alone, giving D, and the Proxy shape from info and detail, giving I, D. Both answer with
  // status 400 and keep the service's code.
  refused.set_info("I");
  refused.set_detail("D");
  refused.set_code(110050001);
  refused.set_count(9);
  core.fake->Program("/core.UserService/Query", FakeReply::Of(refused));
  try {
    run(query, "p", {{}, {}, {}, nullptr, {}, result});
    ADD_FAILURE() << "no failure";
  } catch (const ResponseError& e) {
    EXPECT_EQ(e.StatusCode, 400);
    EXPECT_EQ(e.Code, 110050001);
    EXPECT_EQ(e.Message, "响应不成功, D");
    EXPECT_STREQ(e.what(), "响应不成功, D");
    EXPECT_FALSE(e.ERR);
  }
  core.fake->Program("/core.UserService/Get", FakeReply::Of(refused));
  try {
    // The result is null here, yet the refusal is what gets reported: the reply's status is looked
    // at before the result is needed.
    run(get, "p", {{}, "r", {}, {}, {}, nullptr});
    ADD_FAILURE() << "no failure";
  } catch (const ResponseError& e) {
    EXPECT_EQ(e.StatusCode, 400);
    EXPECT_EQ(e.Code, 110050001);
    EXPECT_EQ(e.Message, "响应不成功, I, D");
    EXPECT_STREQ(e.what(), "响应不成功, I, D");
    EXPECT_EQ(e.Data, Value::object());
  }
}

// ---- cancellation and the stop

constexpr const char* kGet = "/core.TableDataService/Get";

// Holds the fake's calls: a responder of Holding answers once the gate is
// open, or after 10 s so that a failing test does not hang. The fake records
// a call only after its responder, so the gate counts the calls it holds.
class Gate {
 public:
  // In the tests below the gate is declared after core and so destroyed before it, which frees
  // responders still held before the fixture goes away.
  ~Gate() { Release(); }
  void Release() {
    std::lock_guard lock(state_->mu);
    // The gate is not shut again, so calls that arrive later pass without waiting.
    state_->open = true;
    state_->changed.notify_all();
  }
  // A responder that holds each call, then answers reply.
  support::FakePlatformService::Responder Holding(FakeReply reply) const {
    // The responder shares the state and does not refer to the Gate, so one that still runs when
    // the Gate is gone has a valid mutex to use.
    return [state = state_, reply = std::move(reply)](const support::FakeCall&) {
      state->Hold();
      return reply;
    };
  }
  // Holds the calling responder.
  std::function<void()> Hold() const {
    return [state = state_] { state->Hold(); };
  }
  // Waits until count calls are held; false after 10 s.
  bool WaitForHeld(int count) const {
    std::unique_lock lock(state_->mu);
    // Returns as soon as the number is reached, also when more calls are held than asked for.
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->held >= count; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool open = false;
    // Counts arrivals and does not go down when a call moves on, so waits are for totals: the stop
    // test waits for 2 and then for 3.
    int held = 0;
    void Hold() {
      std::unique_lock lock(mu);
      ++held;
      // One condition variable serves both directions: this wakes a test in WaitForHeld, and
      // Release wakes the responders. The wait below gives up the mutex, so further calls can be
      // counted meanwhile.
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(CancellationTest, ACancelledCallEndsAtOnceAndOneCancelledBeforeIsNeverSent) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  Gate gate;
  core.fake->Respond(kGet, gate.Holding(FakeReply::Of(Ok("{}"))));

  auto [cancelled, cancel_now] = service::context::Background().WithCancel();
  // Cancelled before the operation starts, so the failure has to come from the client's side; the
  // two checks on the fake confirm that neither the call nor a token fetch went out.
  cancel_now();
  EXPECT_EQ(Failure([&, c = cancelled] { core.api->GetTableData(c, "p1", "t1", "r1"); }),
            "请求错误, rpc error: code = Canceled desc = context canceled");
  EXPECT_TRUE(core.fake->Calls(kGet).empty()) << "a call under a cancelled context was sent";
  EXPECT_TRUE(core.fake->Calls(kGetToken).empty()) << "a call under a cancelled context fetched a token";

  auto [ctx, cancel] = service::context::Background().WithCancel();
  auto call = std::async(std::launch::async, [&, c = ctx] {
    return Failure([&] { core.api->GetTableData(c, "p1", "t1", "r1"); });
  });
  // Cancelling has to wait until the service holds the call, or this would repeat the case of a
  // context cancelled beforehand.
  ASSERT_TRUE(gate.WaitForHeld(1)) << "the call never reached the service";
  cancel();
  // The gate is still shut. If the cancel had no effect, the reply would come after 10 s, the
  // failure text would be empty and the check below would fail.
  const std::string text = call.get();
  EXPECT_EQ(text.rfind("请求错误, rpc error: code = Canceled desc = ", 0), 0u)
      << "the held call did not end with its context: " << text;
}

TEST(ClientStopTest, CallsAndATokenRefreshUnderWayOutliveTheStop) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  Gate gate;
  std::atomic<std::int64_t> now{100};
  // The client reads the time from now, which lets the test make a token expire without waiting.
  core.api->AuthClient->SetClock([&now] { return now.load(); });
  const FakeReply token = FakeReply::Of(Ok(R"({"expiresAt":200,"accessToken":"svc"})"));
  std::atomic<int> fetches{0};
  // The first token comes at once; the refresh is held.
  core.fake->Respond(kGetToken, [&fetches, hold = gate.Hold(), token](const support::FakeCall&) {
    // The old value of fetches is compared: it is 0 for the first fetch, which passes, and 1 for
    // the refresh, which is held.
    if (fetches++ > 0) hold();
    return token;
  });
  core.fake->Respond(kGet, gate.Holding(FakeReply::Of(Ok("{}"))));

  std::vector<std::future<std::string>> calls;
  auto start = [&] {
    // The pointer does not keep the client alive, so the client may be reset only after the calls
    // are known to be under way; the waits on the gate see to that.
    calls.push_back(std::async(std::launch::async, [api = core.api.get()] {
      return Failure([&] { api->GetTableData({}, "p1", "t1", "r1"); });
    }));
  };
  start();
  start();
  ASSERT_TRUE(gate.WaitForHeld(2)) << "the calls never reached the service";
  // The token runs out at 200. At 100 the first two calls could use it; at 300 the third has to
  // refresh it, so the third call held is a token fetch.
  now = 300;
  start();
  ASSERT_TRUE(gate.WaitForHeld(3)) << "the token refresh never reached the service";

  // A weak pointer watches the token client without prolonging its life, so it shows when the last
  // real owner lets go.
  const std::weak_ptr<ac::auth::Client> tokens = core.api->AuthClient;
  core.api.reset();
  EXPECT_FALSE(tokens.expired()) << "the token client went while its refresh was under way";
  // Released before the futures are collected, since otherwise they would wait for the gate's own
  // limit of 10 s.
  gate.Release();
  // The outcome of the calls is not checked; what matters is that they come to an end, after which
  // nothing may hold the token client.
  for (auto& call : calls) call.get();
  EXPECT_TRUE(tokens.expired()) << "the token client outlived its last user";
}

// A token fetch that hangs: the calls behind it share it, each waits for it
// until its own deadline (not the fetch's), and none starts a fetch of its
// own while it is under way; the caller that started it gives it up at its
// deadline, and the next call fetches anew.
TEST(TokenTest, AFetchUnderWayIsSharedAndEachCallerWaitsOnlyUntilItsOwnDeadline) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  Gate gate;
  std::atomic<int> fetches{0};
  const FakeReply token = FakeReply::Of(Ok(R"({"expiresAt":4102444800,"accessToken":"svc"})"));
  core.fake->Respond(kGetToken, [&fetches, hold = gate.Hold(), token](const support::FakeCall&) {
    // Counted before the hold, so a fetch that is still hanging is included.
    ++fetches;
    hold();
    return token;
  });
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    std::string failure;
    Clock::duration took;
  };
  auto call = [&](std::chrono::milliseconds timeout) {
    return std::async(std::launch::async, [api = core.api.get(), timeout] {
      auto [ctx, cancel] = service::context::Background().WithTimeout(timeout);
      // Taken right after the deadline was set, so the time measured can be compared with the
      // timeout.
      const auto start = Clock::now();
      std::string failure = Failure([&, c = ctx] { api->GetTableData(c, "p1", "t1", "r1"); });
      cancel();
      return Outcome{failure, Clock::now() - start};
    });
  };
  auto first = call(std::chrono::milliseconds(2000));
  ASSERT_TRUE(gate.WaitForHeld(1)) << "the token fetch never reached the service";
  // The deadlines lie far apart, 2000 ms and 300 ms, so a second caller bound to the first one's
  // fetch would take well over the 1500 ms allowed below.
  auto second = call(std::chrono::milliseconds(300));
  // Collected first, while the other caller is still waiting for its fetch.
  const Outcome joined = second.get();
  EXPECT_NE(joined.failure.find("请求token错误, context deadline exceeded"), std::string::npos) << joined.failure;
  EXPECT_LT(joined.took, std::chrono::milliseconds(1500)) << "the second caller waited past its deadline";
  const Outcome led = first.get();
  // Just the prefix is checked here: this caller's own fetch ran into the deadline, whereas the
  // joined caller gave up waiting for somebody else's.
  EXPECT_NE(led.failure.find("请求token错误"), std::string::npos) << led.failure;
  EXPECT_LT(led.took, std::chrono::milliseconds(5000)) << "the first caller waited past its deadline";
  EXPECT_EQ(fetches.load(), 1) << "a second fetch was started while the first was under way";

  gate.Release();
  // An empty text means that nothing was thrown. The earlier fetch was given up, so this call has
  // to get a token anew, and the open gate lets it through.
  EXPECT_EQ(Failure([&] { core.api->GetTableData({}, "p1", "t1", "r1"); }), "");
  EXPECT_EQ(core.Last(kGet).First("authorization"), "svc");
}

TEST(ClientStopTest, TheStopClosesEveryHolderWhoeverStillHoldsIt) {
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  Core core(etcd);
  // Opens the core connection, so that the stop has something to close.
  core.api->GetTableData({}, "p1", "t1", "r1");
  const std::shared_ptr<ac::core::Client> held = core.api->CoreClient;  // as the token client holds it
  core.api.reset();
  // Sharing the holder keeps the object alive but not its connections: after the stop, both ways
  // of asking for a client fail instead of connecting again.
  EXPECT_EQ(Failure([&] { held->GetTableDataServiceClient(); }), "客户端是空");
  EXPECT_EQ(Failure([&] { held->GetRestClient(); }), "客户端是空");
}

// A client without holders: the stand-in the wiring's tests use.
class Bare : public ac::Client {};

TEST(OperationsTest, AStubFailureIsReportedAsSuch) {
  Bare bare;
  Value result;
  // Table and id are filled in, so the operation gets past its argument checks and fails where it
  // asks the absent core holder for a stub.
  EXPECT_EQ(Failure([&] { bare.DeleteTableData({}, "p", "t", "r", result); }), "获取客户端错误,客户端是空");
}

}  // namespace
}  // namespace tests::platform
