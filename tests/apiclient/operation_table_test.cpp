// Every operation of the platform client against an operation table of this
// test's own, written from the platform's documented operations and not from
// the client's rows: for each of the 155 operations its service, its remote
// method, its call family and the failure shape of an unsuccessful reply.
// Each is run through the client's public method against the fake services,
// so that a row of the client with another method path, service, family or
// shape fails here.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "api/api.pb.h"
#include "apiclient/client.h"
#include "service/errors/response_error.h"
#include "service/json/value.h"
#include "tests/apiclient/platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/require.h"

namespace tests::platform {
namespace {

namespace ac = ::apiclient;
using service::errors::ResponseError;
using service::json::Value;
using support::FakeReply;

// The call families; Own: an operation with steps of its own.
enum class F { Query, Counted, Get, Delete, Update, Replace, Create, Own };
// The failure of an unsuccessful reply: the core, service or proxy failure
// shape; Engine: the flow engine's refusal comes as a call
// error inside "流程执行错误,%s"; Algorithm: judged by the reply's code,
// "算法服务调用失败, %s"; Rest: the REST client's error for a failed reply;
// Stream: the backup streams (tests/apiclient/operations_test.cpp, BackupTest).
// CoreTight: the core shape whose text has no blank after the comma.
enum class S { Core, CoreTight, Service, Proxy, Engine, Algorithm, Rest, Stream };

// What a table row hands to the operation: value is the query, update or
// creation value (absent: nullptr); result the caller's result (absent:
// nullptr).
struct Args {
  // A default-constructed context. It is held by value, so a copied Args carries its own copy of
  // it.
  service::context::Context ctx;
  // The same project for each row that passes one. The rows of the "quelt" service leave it out,
  // since their client methods take no project.
  std::string project = "p1";
  // The text "r1" is looked for in the recorded request of get, delete, update and replace rows,
  // so a new default here must be changed there too. The empty id of the negative cases is set on
  // a copy.
  std::string id = "r1";
  // Borrowed, not owned: the Value must outlive the call. UpdateManyTableData, HttpProxy and
  // UpdateFlowTaskFilter pass this one pointer for both of their value arguments.
  const Value* value = nullptr;
  // Borrowed as well, and shared by copies of Args: two runs with copies of the same Args write
  // into the same Value.
  Value* result = nullptr;
};

// What the operation returned: the raw bytes of a get call, the count of a
// counted query call.
struct Outcome {
  // Stays empty when the method returns something other than a std::string, so a get row whose
  // method returned no bytes would fail the comparison with the raw reply.
  std::string bytes;
  // Starts at -1, a number the test does not expect anywhere, so a method that returns no count
  // cannot pass for one that returned the reply's 3.
  std::int64_t count = -1;
};

// Brings the differing return types of the client methods into one Outcome, which lets all rows
// share one function type. The type fn returns picks the branch at compile time: an integer goes
// to count, a std::string to bytes, and anything else is dropped. Exceptions are not caught here,
// they pass on to the caller.
template <class Fn>
Outcome Run(Fn&& fn) {
  using R = std::decay_t<decltype(fn())>;
  // Both fields keep their defaults unless a branch below sets one; no branch sets both.
  Outcome out;
  // This has to be if constexpr: with a plain if, every branch would be compiled for every return
  // type, and assigning a void result to count or bytes does not compile.
  if constexpr (std::is_void_v<R>) {
    fn();
  } else if constexpr (std::is_integral_v<R>) {
    // Taken for any integral type, which includes bool; the value is converted to std::int64_t.
    out.count = fn();
  } else if constexpr (std::is_same_v<R, std::string>) {
    out.bytes = fn();
  } else {
    // Other return types are called for their effect and their failure only; the returned value is
    // thrown away.
    fn();
  }
  return out;
}

// QueryBackup hands its count back through a reference parameter and not as the return value. This
// wrapper returns it, so that Run puts it into Outcome::count as for the other counted rows.
std::int64_t QueryBackupCount(const ac::Client& c, const Args& a) {
  // If the client left the parameter untouched, -1 would reach the count check and fail it against
  // 3.
  std::int64_t count = -1;
  c.QueryBackup(a.ctx, a.project, a.value, a.result, count);
  return count;
}

// UploadBackup reads from a stream, which Args does not hold, so the source is made here. The
// stream is a local and is gone once the function returns.
void Upload(const ac::Client& c, const Args& a) {
  std::istringstream in("abc");
  // The 3 is the number of bytes in "abc"; the two must be changed together.
  c.UploadBackup(a.ctx, a.project, "pw", 3, in);
}

// DownloadBackup writes into a stream, made here and dropped afterwards. The table test looks only
// at whether the call succeeds and where it goes, not at the bytes written.
void Download(const ac::Client& c, const Args& a) {
  std::ostringstream out;
  c.DownloadBackup(a.ctx, a.project, a.id, "pw", out);
}

// An aggregate filled by position: the initializers in kOperations follow this order of fields, so
// a field moved or added here means going through every row.
struct Row {
  // Printed in the trace of a failing row and compared with a few names that need special
  // treatment below, so a renamed row can lose its special case. It must be unique in the table.
  const char* name;
  // Also the key into the map of fakes, and the first half of the keys made by CallCounts. For a
  // REST row it chooses between the two REST fakes.
  const char* service;  // discovery name
  // A remote method is compared in full as "service path", for example "core
  // /core.UserService/Get". A REST path is only the part between "GET " and "?query=" in the
  // request line.
  const char* path;     // remote method; for S::Rest the REST path
  // Decides which checks follow the successful call. It tells how the call treats its arguments
  // and result, not what it does to the data: FindTableCommandById stands as a delete row and
  // DeleteManyTableData as a query row.
  F family;
  // Belongs to the single operation and cannot be derived from the service: on "flow", GetFlowTask
  // fails in the service shape but DeleteFlowTask in the core shape.
  S shape;
  // The lambdas capture nothing and supply literals such as "t1" or "d1" for arguments that Args
  // has no field for. Client and arguments come in at the call, so one row can be run again with
  // an id, value or result missing.
  std::function<Outcome(const ac::Client&, const Args&)> call;
};

// clang-format off
const Row kOperations[] = {
    {"QueryTableData", "core", "/core.TableDataService/Query", F::Counted, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryTableData(a.ctx, a.project, "t1", a.value, a.result); }); }},
    {"QueryTableDataByTableId", "core", "/core.TableDataService/QueryByTableId", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryTableDataByTableId(a.ctx, a.project, "t1", a.value, a.result); }); }},
    {"GetTableData", "core", "/core.TableDataService/Get", F::Get, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetTableData(a.ctx, a.project, "t1", a.id, a.result); }); }},
    {"DeleteTableData", "core", "/core.TableDataService/Delete", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteTableData(a.ctx, a.project, "t1", a.id, a.result); }); }},
    {"DeleteManyTableData", "core", "/core.TableDataService/DeleteMany", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteManyTableData(a.ctx, a.project, "t1", a.value, a.result); }); }},
    {"UpdateTableData", "core", "/core.TableDataService/Update", F::Update, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateTableData(a.ctx, a.project, "t1", a.id, a.value, a.result); }); }},
    {"ReplaceTableData", "core", "/core.TableDataService/Replace", F::Replace, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceTableData(a.ctx, a.project, "t1", a.id, a.value, a.result); }); }},
    {"CreateTableData", "core", "/core.TableDataService/Create", F::Create, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateTableData(a.ctx, a.project, "t1", a.value, a.result); }); }},
    {"CreateManyTableData", "core", "/core.TableDataService/CreateMany", F::Create, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateManyTableData(a.ctx, a.project, "t1", a.value, a.result); }); }},
    {"FindTagByID", "core", "/core.TableDataService/FindTagByID", F::Get, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.FindTagByID(a.ctx, a.project, "t1", a.id, a.result); }); }},
    {"FindTableCommandById", "core", "/core.TableSchemaService/FindCommandByID", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.FindTableCommandById(a.ctx, a.project, a.id, a.result); }); }},
    {"FindTableDataCommandById", "core", "/core.TableDataService/FindCommandByID", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.FindTableDataCommandById(a.ctx, a.project, "t1", a.id, a.result); }); }},
    {"Run", "flow-engine", "/engine.EngineService/Run", F::Own, S::Engine,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.Run(a.ctx, a.project, "{}", "{}", a.value); }); }},
    {"Resume", "flow-engine", "/engine.EngineService/Resume", F::Own, S::Engine,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.Resume(a.ctx, a.project, "j1", "e1", a.value); }); }},
    {"Fail", "flow-engine", "/engine.EngineService/Fail", F::Own, S::Engine,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.Fail(a.ctx, a.project, "j1", "e1", "m"); }); }},
    {"AlgorithmRunById", "algorithm", "/algorithm.AlgorithmService/Run", F::Own, S::Algorithm,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.AlgorithmRunById(a.ctx, a.project, "a1", a.value); }); }},
    {"GetCurrentUserInfo", "core", "/core.UserService/GetCurrentUserInfo", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetCurrentUserInfo(a.ctx, a.project, "user-token", a.result); }); }},
    {"QueryUser", "core", "/core.UserService/Query", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryUser(a.ctx, a.project, a.value, a.result); }); }},
    {"GetUser", "core", "/core.UserService/Get", F::Get, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetUser(a.ctx, a.project, a.id, a.result); }); }},
    {"DeleteUser", "core", "/core.UserService/Delete", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteUser(a.ctx, a.project, a.id, a.result); }); }},
    {"UpdateUser", "core", "/core.UserService/Update", F::Update, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateUser(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"ReplaceUser", "core", "/core.UserService/Replace", F::Replace, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceUser(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"CreateLog", "core", "/core.LogService/Create", F::Create, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateLog(a.ctx, a.project, a.value, a.result); }); }},
    {"CreateUser", "core", "/core.UserService/Create", F::Create, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateUser(a.ctx, a.project, a.value, a.result); }); }},
    {"StatsQuery", "core", "/core.TableSchemaService/StatsQuery", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.StatsQuery(a.ctx, a.project, a.value, a.result); }); }},
    {"QueryTableSchema", "core", "/core.TableSchemaService/Query", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryTableSchema(a.ctx, a.project, a.value, a.result); }); }},
    {"RestQueryTableSchema", "core", "/core/t/schema", F::Own, S::Rest,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.RestQueryTableSchema(a.ctx, a.project, a.value, a.result); }); }},
    {"QueryTableSchemaDeviceByDriverAndGroup", "core", "/core.TableSchemaService/QueryDeviceByDriverAndGroup", F::Own, S::CoreTight,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryTableSchemaDeviceByDriverAndGroup(a.ctx, a.project, "d1", "g1", a.result); }); }},
    {"QueryOnlyTableSchemaDeviceByDriverAndGroup", "core", "/core.TableSchemaService/QueryTableDeviceByDriverAndGroup", F::Own, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryOnlyTableSchemaDeviceByDriverAndGroup(a.ctx, a.project, "d1", "g1", a.result); }); }},
    {"FindDevice", "core", "/core.TableSchemaService/FindDevice", F::Own, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.FindDevice(a.ctx, a.project, "d1", "g1", "t1", "v1", a.result); }); }},
    {"QueryEmulator", "core", "/core.TableSchemaService/QueryEmulator", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryEmulator(a.ctx, a.project, a.result); }); }},
    {"GetTableSchema", "core", "/core.TableSchemaService/Get", F::Get, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetTableSchema(a.ctx, a.project, a.id, a.result); }); }},
    {"DeleteTableSchema", "core", "/core.TableSchemaService/Delete", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteTableSchema(a.ctx, a.project, a.id, a.result); }); }},
    {"UpdateTableSchema", "core", "/core.TableSchemaService/Update", F::Update, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateTableSchema(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"ReplaceTableSchema", "core", "/core.TableSchemaService/Replace", F::Replace, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceTableSchema(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"CreateTableSchema", "core", "/core.TableSchemaService/Create", F::Create, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateTableSchema(a.ctx, a.project, a.value, a.result); }); }},
    {"QueryTableRecord", "core", "/core.TableRecordService/Query", F::Counted, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryTableRecord(a.ctx, a.project, a.value, a.result); }); }},
    {"GetTableRecord", "core", "/core.TableRecordService/Get", F::Get, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetTableRecord(a.ctx, a.project, a.id, a.result); }); }},
    {"DeleteTableRecord", "core", "/core.TableRecordService/Delete", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteTableRecord(a.ctx, a.project, a.id, a.result); }); }},
    {"UpdateTableRecord", "core", "/core.TableRecordService/Update", F::Update, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateTableRecord(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"ReplaceTableRecord", "core", "/core.TableRecordService/Replace", F::Replace, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceTableRecord(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"CreateTableRecord", "core", "/core.TableRecordService/Create", F::Create, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateTableRecord(a.ctx, a.project, a.value, a.result); }); }},
    {"CreateMessage", "core", "/core.MessageService/Create", F::Create, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateMessage(a.ctx, a.project, a.value, a.result); }); }},
    {"QueryMessage", "core", "/core.MessageService/Query", F::Counted, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryMessage(a.ctx, a.project, a.value, a.result); }); }},
    {"GetLog", "core", "/core.LogService/Get", F::Get, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetLog(a.ctx, a.project, a.id, a.result); }); }},
    {"QueryLog", "core", "/core.LogService/Query", F::Counted, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryLog(a.ctx, a.project, a.value, a.result); }); }},
    {"PostLatest", "core", "/core.DataQueryService/PostLatest", F::Create, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.PostLatest(a.ctx, a.project, a.value, a.result); }); }},
    {"GetQuery", "core", "/core.DataQueryService/GetQuery", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetQuery(a.ctx, a.project, a.value, a.result); }); }},
    {"PostQuery", "core", "/core.DataQueryService/PostQuery", F::Create, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.PostQuery(a.ctx, a.project, a.value, a.result); }); }},
    {"QueryRole", "core", "/core.RoleService/Query", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryRole(a.ctx, a.project, a.value, a.result); }); }},
    {"AdminRoleCheck", "core", "/core.RoleService/AdminRoleCheck", F::Own, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.AdminRoleCheck(a.ctx, a.project, "user-token", a.result); }); }},
    {"GetRole", "core", "/core.RoleService/Get", F::Get, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetRole(a.ctx, a.project, a.id, a.result); }); }},
    {"FindTableDataDeptByDeptIDs", "core", "/core.TableDataService/FindTableDataDeptByDeptIDs", F::Own, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.FindTableDataDeptByDeptIDs(a.ctx, a.project, a.value, a.result); }); }},
    {"UpdateManyTableData", "core", "/core.TableDataService/UpdateMany", F::Own, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateManyTableData(a.ctx, a.project, "t1", a.value, a.value, a.result); }); }},
    {"GetWarningFilterIDs", "core", "/core.TableDataService/GetWarningFilterIDs", F::Own, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetWarningFilterIDs(a.ctx, a.project, "user-token", a.result); }); }},
    {"QueryTableDataByDB", "core", "/core.TableDataService/QueryByDB", F::Counted, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryTableDataByDB(a.ctx, a.project, "t1", a.value, a.result); }); }},
    {"GetTableDataByDB", "core", "/core.TableDataService/GetByDB", F::Get, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetTableDataByDB(a.ctx, a.project, "t1", a.id, a.result); }); }},
    {"DeleteTableDataByDB", "core", "/core.TableDataService/DeleteByDB", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteTableDataByDB(a.ctx, a.project, "t1", a.id, a.result); }); }},
    {"DeleteManyTableDataByDB", "core", "/core.TableDataService/DeleteManyByDB", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteManyTableDataByDB(a.ctx, a.project, "t1", a.value, a.result); }); }},
    {"UpdateTableDataByDB", "core", "/core.TableDataService/UpdateByDB", F::Update, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateTableDataByDB(a.ctx, a.project, "t1", a.id, a.value, a.result); }); }},
    {"ReplaceTableDataByDB", "core", "/core.TableDataService/ReplaceByDB", F::Replace, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceTableDataByDB(a.ctx, a.project, "t1", a.id, a.value, a.result); }); }},
    {"CreateTableDataByDB", "core", "/core.TableDataService/CreateByDB", F::Create, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateTableDataByDB(a.ctx, a.project, "t1", a.value, a.result); }); }},
    {"CreateManyTableDataByDB", "core", "/core.TableDataService/CreateManyByDB", F::Create, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateManyTableDataByDB(a.ctx, a.project, "t1", a.value, a.result); }); }},
    {"UpdateManyTableDataByDB", "core", "/core.TableDataService/UpdateManyByDB", F::Own, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateManyTableDataByDB(a.ctx, a.project, "t1", a.value, a.result); }); }},
    {"BatchCommand", "driver", "/driver.DriverService/BatchCommand", F::Create, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.BatchCommand(a.ctx, a.project, a.value, a.result); }); }},
    {"ChangeCommand", "driver", "/driver.DriverService/ChangeCommand", F::Own, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ChangeCommand(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"HttpProxy", "driver", "/driver.DriverService/HttpProxy", F::Own, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.HttpProxy(a.ctx, a.project, "type", "g1", a.value, a.value, a.result); }); }},
    {"RtspPull", "live", "/live.LiveService/Create", F::Own, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.RtspPull(a.ctx, a.project, a.value); }); }},
    {"QueryCatalog", "core", "/core.CatalogService/Query", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryCatalog(a.ctx, a.project, a.value, a.result); }); }},
    {"GetCatalog", "core", "/core.CatalogService/Get", F::Get, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetCatalog(a.ctx, a.project, a.id, a.result); }); }},
    {"QueryDept", "core", "/core.DeptService/Query", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryDept(a.ctx, a.project, a.value, a.result); }); }},
    {"GetDept", "core", "/core.DeptService/Get", F::Get, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetDept(a.ctx, a.project, a.id, a.result); }); }},
    {"QuerySetting", "core", "/core.SettingService/Query", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QuerySetting(a.ctx, a.project, a.value, a.result); }); }},
    {"QueryApp", "core", "/core.AppService/Query", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryApp(a.ctx, a.project, a.value, a.result); }); }},
    {"GetApp", "core", "/core.AppService/Get", F::Get, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetApp(a.ctx, a.project, a.id, a.result); }); }},
    {"QuerySystemVariable", "core", "/core.SystemVariableService/Query", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QuerySystemVariable(a.ctx, a.project, a.value, a.result); }); }},
    {"GetSystemVariable", "core", "/core.SystemVariableService/Get", F::Get, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetSystemVariable(a.ctx, a.project, a.id, a.result); }); }},
    {"DeleteSystemVariable", "core", "/core.SystemVariableService/Delete", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteSystemVariable(a.ctx, a.project, a.id, a.result); }); }},
    {"UpdateSystemVariable", "core", "/core.SystemVariableService/Update", F::Update, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateSystemVariable(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"ReplaceSystemVariable", "core", "/core.SystemVariableService/Replace", F::Replace, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceSystemVariable(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"CreateSystemVariable", "core", "/core.SystemVariableService/Create", F::Create, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateSystemVariable(a.ctx, a.project, a.value, a.result); }); }},
    {"QueryTaskManager", "core", "/core.TaskManagerService/Query", F::Query, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryTaskManager(a.ctx, a.project, a.value, a.result); }); }},
    {"GetTaskManager", "core", "/core.TaskManagerService/Get", F::Get, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetTaskManager(a.ctx, a.project, a.id, a.result); }); }},
    {"DeleteTaskManager", "core", "/core.TaskManagerService/Delete", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteTaskManager(a.ctx, a.project, a.id, a.result); }); }},
    {"UpdateTaskManager", "core", "/core.TaskManagerService/Update", F::Update, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateTaskManager(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"ReplaceTaskManager", "core", "/core.TaskManagerService/Replace", F::Replace, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceTaskManager(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"CreateTaskManager", "core", "/core.TaskManagerService/Create", F::Create, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateTaskManager(a.ctx, a.project, a.value, a.result); }); }},
    {"CreateDashboard", "core", "/core.DashboardService/Create", F::Create, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateDashboard(a.ctx, a.project, a.value, a.result); }); }},
    {"QueryDashboard", "core", "/core.DashboardService/Query", F::Counted, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryDashboard(a.ctx, a.project, a.value, a.result); }); }},
    {"QueryBackup", "core", "/core.BackupService/Query", F::Counted, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return QueryBackupCount(c, a); }); }},
    {"GetBackup", "core", "/core.BackupService/Get", F::Get, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetBackup(a.ctx, a.project, a.id, a.result); }); }},
    {"DeleteBackup", "core", "/core.BackupService/Delete", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteBackup(a.ctx, a.project, a.id, a.result); }); }},
    {"UpdateBackup", "core", "/core.BackupService/Update", F::Update, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateBackup(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"ExportBackup", "core", "/core.BackupService/Export", F::Own, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ExportBackup(a.ctx, a.project, a.value); }); }},
    {"ImportBackup", "core", "/core.BackupService/Import", F::Own, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ImportBackup(a.ctx, a.project, a.value); }); }},
    {"UploadBackup", "core", "/core.BackupService/Upload", F::Own, S::Stream,
     [](const ac::Client& c, const Args& a) { return Run([&] { return Upload(c, a); }); }},
    {"DownloadBackup", "core", "/core.BackupService/Download", F::Own, S::Stream,
     [](const ac::Client& c, const Args& a) { return Run([&] { return Download(c, a); }); }},
    {"QueryDataGroup", "data-service", "/dataService.DataGroupService/Query", F::Counted, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryDataGroup(a.ctx, a.project, a.value, a.result); }); }},
    {"CreateDataGroups", "data-service", "/dataService.DataGroupService/CreateMany", F::Own, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateDataGroups(a.ctx, a.project, a.value, a.result); }); }},
    {"ReplaceDataGroup", "data-service", "/dataService.DataGroupService/Replace", F::Own, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceDataGroup(a.ctx, a.project, a.id, a.value); }); }},
    {"UpdateDataGroup", "data-service", "/dataService.DataGroupService/Update", F::Own, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateDataGroup(a.ctx, a.project, a.id, a.value); }); }},
    {"DeleteDataGroup", "data-service", "/dataService.DataGroupService/Delete", F::Own, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteDataGroup(a.ctx, a.project, a.id); }); }},
    {"DeleteManyDataGroups", "data-service", "/dataService.DataGroupService/DeleteMany", F::Counted, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteManyDataGroups(a.ctx, a.project, a.value); }); }},
    {"QueryDataInterface", "data-service", "/dataService.DataInterfaceService/Query", F::Counted, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryDataInterface(a.ctx, a.project, a.value, a.result); }); }},
    {"CreateDataInterfaces", "data-service", "/dataService.DataInterfaceService/CreateMany", F::Own, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateDataInterfaces(a.ctx, a.project, a.value, a.result); }); }},
    {"ReplaceDataInterface", "data-service", "/dataService.DataInterfaceService/Replace", F::Own, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceDataInterface(a.ctx, a.project, a.id, a.value); }); }},
    {"UpdateDataInterface", "data-service", "/dataService.DataInterfaceService/Update", F::Own, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateDataInterface(a.ctx, a.project, a.id, a.value); }); }},
    {"DeleteDataInterface", "data-service", "/dataService.DataInterfaceService/Delete", F::Own, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteDataInterface(a.ctx, a.project, a.id); }); }},
    {"DeleteManyDataInterfaces", "data-service", "/dataService.DataInterfaceService/DeleteMany", F::Counted, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteManyDataInterfaces(a.ctx, a.project, a.value); }); }},
    {"DataInterfaceProxy", "data-service", "/dataService.DataService/Proxy", F::Own, S::Proxy,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DataInterfaceProxy(a.ctx, a.project, "k1", a.value); }); }},
    {"CreateFlowTask", "flow", "/flow.FlowTaskService/Create", F::Create, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateFlowTask(a.ctx, a.project, a.value, a.result); }); }},
    {"GetFlowTask", "flow", "/flow.FlowTaskService/Get", F::Get, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetFlowTask(a.ctx, a.project, a.id, a.result); }); }},
    {"QueryFlowTask", "flow", "/flow.FlowTaskService/Query", F::Counted, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryFlowTask(a.ctx, a.project, a.value, a.result); }); }},
    {"BatchCreateFlowTask", "flow", "/flow.FlowTaskService/BatchCreate", F::Create, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.BatchCreateFlowTask(a.ctx, a.project, a.value, a.result); }); }},
    {"DeleteFlowTask", "flow", "/flow.FlowTaskService/Delete", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteFlowTask(a.ctx, a.project, a.id, a.result); }); }},
    {"UpdateFlowTask", "flow", "/flow.FlowTaskService/Update", F::Update, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateFlowTask(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"UpdateFlowTaskFilter", "flow", "/flow.FlowTaskService/UpdateFilter", F::Own, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateFlowTaskFilter(a.ctx, a.project, a.value, a.value); }); }},
    {"ReplaceFlowTask", "flow", "/flow.FlowTaskService/Replace", F::Replace, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceFlowTask(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"QueryFlow", "flow", "/flow.FlowService/Query", F::Counted, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryFlow(a.ctx, a.project, a.value, a.result); }); }},
    {"GetFlow", "flow", "/flow.FlowService/Get", F::Get, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetFlow(a.ctx, a.project, a.id, a.result); }); }},
    {"UpdateFlow", "flow", "/flow.FlowService/Update", F::Update, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateFlow(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"BatchCreateFlow", "flow", "/flow.FlowService/BatchCreate", F::Create, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.BatchCreateFlow(a.ctx, a.project, a.value, a.result); }); }},
    {"CreateFlowTriggerRecord", "flow", "/flow.FlowTriggerRecordService/Create", F::Create, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateFlowTriggerRecord(a.ctx, a.project, a.value, a.result); }); }},
    {"DeleteFlow", "flow", "/flow.FlowService/Delete", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteFlow(a.ctx, a.project, a.id, a.result); }); }},
    {"ReplaceFlow", "flow", "/flow.FlowService/Replace", F::Replace, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceFlow(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"QueryReport", "report", "/report.ReportService/Query", F::Counted, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryReport(a.ctx, a.project, a.value, a.result); }); }},
    {"GetReport", "report", "/report.ReportService/Get", F::Get, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetReport(a.ctx, a.project, a.id, a.result); }); }},
    {"CreateReport", "report", "/report.ReportService/Create", F::Create, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateReport(a.ctx, a.project, a.value, a.result); }); }},
    {"BatchCreateReport", "report", "/report.ReportService/BatchCreate", F::Create, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.BatchCreateReport(a.ctx, a.project, a.value, a.result); }); }},
    {"DeleteReport", "report", "/report.ReportService/Delete", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteReport(a.ctx, a.project, a.id, a.result); }); }},
    {"UpdateReport", "report", "/report.ReportService/Update", F::Update, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateReport(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"ReplaceReport", "report", "/report.ReportService/Replace", F::Replace, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceReport(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"QueryReportCopy", "report", "/report.ReportCopyService/Query", F::Counted, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryReportCopy(a.ctx, a.project, a.value, a.result); }); }},
    {"BatchCreateReportCopy", "report", "/report.ReportCopyService/BatchCreate", F::Create, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.BatchCreateReportCopy(a.ctx, a.project, a.value, a.result); }); }},
    {"DeleteReportCopy", "report", "/report.ReportCopyService/Delete", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteReportCopy(a.ctx, a.project, a.id, a.result); }); }},
    {"UpdateReportCopy", "report", "/report.ReportCopyService/Update", F::Update, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateReportCopy(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"ReplaceReportCopy", "report", "/report.ReportCopyService/Replace", F::Replace, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceReportCopy(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"QueryProject", "quelt", "/quelt.ProjectService/Query", F::Query, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryProject(a.ctx, a.value, a.result); }); }},
    {"QueryProjectAvailable", "quelt", "/quelt.ProjectService/QueryAvailable", F::Own, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryProjectAvailable(a.ctx, a.result); }); }},
    {"RestQueryProject", "quelt", "/quelt/project", F::Own, S::Rest,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.RestQueryProject(a.ctx, a.value, a.result); }); }},
    {"GetProject", "quelt", "/quelt.ProjectService/Get", F::Get, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetProject(a.ctx, a.id, a.result); }); }},
    {"DeleteProject", "quelt", "/quelt.ProjectService/Delete", F::Delete, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteProject(a.ctx, a.id, a.result); }); }},
    {"UpdateProject", "quelt", "/quelt.ProjectService/Update", F::Update, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateProject(a.ctx, a.id, a.value, a.result); }); }},
    {"ReplaceProject", "quelt", "/quelt.ProjectService/Replace", F::Replace, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceProject(a.ctx, a.id, a.value, a.result); }); }},
    {"CreateProject", "quelt", "/quelt.ProjectService/Create", F::Create, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateProject(a.ctx, a.value, a.result); }); }},
    {"QueryPmSetting", "quelt", "/quelt.SettingService/Query", F::Query, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryPmSetting(a.ctx, a.value, a.result); }); }},
    {"QueryWarn", "warning", "/warning.WarnService/Query", F::Counted, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryWarn(a.ctx, a.project, "", "", a.value, a.result); }); }},
    {"GetWarn", "warning", "/warning.WarnService/Get", F::Get, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.GetWarn(a.ctx, a.project, "", a.id, a.result); }); }},
    {"CreateWarn", "warning", "/warning.WarnService/Create", F::Create, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.CreateWarn(a.ctx, a.project, a.value, a.result); }); }},
    {"BatchCreateWarn", "warning", "/warning.WarnService/BatchCreate", F::Create, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.BatchCreateWarn(a.ctx, a.project, a.value, a.result); }); }},
    {"QueryRule", "warning", "/warning.RuleService/Query", F::Counted, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.QueryRule(a.ctx, a.project, a.value, a.result); }); }},
    {"BatchCreateRule", "warning", "/warning.RuleService/BatchCreate", F::Create, S::Service,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.BatchCreateRule(a.ctx, a.project, a.value, a.result); }); }},
    {"DeleteRule", "warning", "/warning.RuleService/Delete", F::Delete, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.DeleteRule(a.ctx, a.project, a.id, a.result); }); }},
    {"UpdateRule", "warning", "/warning.RuleService/Update", F::Update, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.UpdateRule(a.ctx, a.project, a.id, a.value, a.result); }); }},
    {"ReplaceRule", "warning", "/warning.RuleService/Replace", F::Replace, S::Core,
     [](const ac::Client& c, const Args& a) { return Run([&] { return c.ReplaceRule(a.ctx, a.project, a.id, a.value, a.result); }); }},
};
// clang-format on

const char* Name(F f) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a family is added.
  switch (f) {
    case F::Query: return "query call";
    case F::Counted: return "counted query call";
    case F::Get: return "get call";
    case F::Delete: return "delete call";
    case F::Update: return "update call";
    case F::Replace: return "replace call";
    case F::Create: return "create call";
    case F::Own: return "own steps";
  }
  // Reached only for a value that is none of the enumerators; without it such a value would run
  // off the end of a function that must return something.
  return "";
}

// The calls the fakes received on every path, by service.
std::map<std::string, std::size_t> CallCounts(Services& s) {
  // Keys look like "core /core.UserService/Get". A path that was never called has no entry at all,
  // which lets two snapshots be compared as whole maps.
  std::map<std::string, std::size_t> out;
  // Goes over the fakes of all services, so that a call which landed on the wrong service shows up
  // too. The REST fakes are separate objects and are not counted here.
  for (auto& [name, fake] : s.fakes) {
    for (const auto& call : fake->Calls()) {
      // Token requests are left out: a token fetched on the way to an operation would otherwise
      // spoil the checks for exactly one call, or for none. The increment creates a missing entry
      // at 0 first.
      if (call.Path != kGetToken) ++out[name + " " + call.Path];
    }
  }
  return out;
}

// Guards the table itself. The number is written out, so a row lost or added by accident fails
// here, and a row added on purpose needs the number changed as well.
TEST(OperationTableTest, TheTableHas155Operations) {
  EXPECT_EQ(std::size(kOperations), 155u);
  // Holds std::string and not const char*, so that names are compared by their text and not by the
  // address of the literal.
  std::set<std::string> names;
  // insert reports false in second when the name is already there, so a row copied without
  // renaming it is named in the message even if the total still comes to 155.
  for (const Row& row : kOperations) EXPECT_TRUE(names.insert(row.name).second) << row.name;
}

// Takes each row through the same stages: a successful call, the place it arrived at, the marks of
// its family, then an unsuccessful reply. REST rows have a shorter course of their own, and stream
// rows leave before the last stage. All rows share one client and one set of fakes, so a reply
// programmed for a row has to be put back unless no other row uses that path.
TEST(OperationTableTest, EveryOperationCallsItsMethodOfItsServiceInItsFamilyAndFailsInItsShape) {
  // Provides the name etcd that the next line uses, so it has to come first.
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd);
  // Built once for the whole table. The fakes keep recording from row to row, which is why the
  // checks compare counts before and after a call and not absolute numbers.
  Services s(etcd);
  // The two names match the service column of the two REST rows.
  FakeRest core_rest("core"), quelt_rest("quelt");
  // Both REST fakes are registered before the loop, since the REST rows need their service to be
  // found when their turn comes.
  core_rest.Register(*s.etcd);
  quelt_rest.Register(*s.etcd);
  // The checks look for exactly {"k":"v-data"} in the recorded request, so this value and those
  // texts must stay the same. With one key only, the order of keys in the written JSON cannot
  // matter.
  const Value data = Value::parse(R"({"k":"v-data"})");
  // One refusal for every shape except the engine's. Info, detail and code hold three different
  // values, so the expectations can tell which field ended up where: "I" is the core message, "D"
  // the service text, and 7 the code where one is carried over.
  api::Response refused;
  refused.set_info("I");
  refused.set_detail("D");
  refused.set_code(7);

  for (const Row& row : kOperations) {
    // Adds the row to every failure reported in this pass of the loop, for example "GetUser (get
    // call)"; without it a failed check would not say which of the rows it belongs to.
    SCOPED_TRACE(std::string(row.name) + " (" + Name(row.family) + ")");
    // Takes Args by value, so a run cannot change the caller's set; the Values behind the pointers
    // are still shared.
    const auto run = [&](Args a) { return row.call(*s.api, a); };
    // New for each row, so a result left by an earlier row cannot satisfy a check of this one.
    Value result;
    // The complete set of arguments. The negative cases are copies of it with one thing taken
    // away, so a failure there can be put down to that one thing.
    Args full;
    full.value = &data;
    full.result = &result;

    // REST rows do not reach the remote method fakes, so none of the call counting or family
    // checks below apply; the block ends with continue.
    if (row.shape == S::Rest) {
      // Anything other than "core" goes to the quelt fake, which fits the two REST rows in the
      // table. A REST row for a third service needs a fake of its own and a wider choice here.
      FakeRest& rest = std::string(row.service) == "core" ? core_rest : quelt_rest;
      rest.Reply(200, R"({"ok":true})");
      // The number of calls so far, since the fake keeps the calls of its earlier runs.
      const std::size_t before = rest.Calls().size();
      run(full);
      // An ASSERT and not an EXPECT, because the next check takes the last call and must not do so
      // on an empty list. On failure it leaves the whole test, not just this row.
      ASSERT_EQ(rest.Calls().size(), before + 1);
      // rfind with start position 0 can only match at the very beginning, so this is a test for a
      // prefix. For RestQueryTableSchema the line must begin with "GET /core/t/schema?query="; the
      // encoded query after that is not compared.
      EXPECT_EQ(rest.Calls().back().RequestLine.rfind(std::string("GET ") + row.path + "?query=", 0), 0u)
          << rest.Calls().back().RequestLine;
      // The whole body of the reply is the result; it is not unpacked from a surrounding reply
      // object.
      EXPECT_EQ(result, Value::parse(R"({"ok":true})"));
      // The second run must fail. Status 400 comes from the HTTP reply, 7 and "M" from its JSON
      // body, and the three checks below tell them apart.
      rest.Reply(400, R"({"code":7,"message":"M"})");
      try {
        run(full);
        // Records a failure without throwing, so it is not taken for the error expected by the
        // catch below.
        ADD_FAILURE() << "no failure";
      } catch (const ResponseError& e) {
        // The HTTP status is kept apart from the code in the body: 400 must not appear as Code,
        // nor 7 as StatusCode.
        EXPECT_EQ(e.StatusCode, 400);
        EXPECT_EQ(e.Code, 7);
        EXPECT_EQ(e.Message, "M");
      }
      continue;
    }

    // at throws for a service name that has no fake, so a mistyped service in a row ends the test
    // instead of quietly creating an empty entry.
    support::FakePlatformService& fake = *s.fakes.at(row.service);
    // A std::string, so that the comparisons with literals below compare text; with const char*
    // they would compare pointers.
    const std::string name = row.name;
    // The upload gets an empty object as its result instead of the default {"ok":true}. The row
    // leaves the loop before the default is put back, which does no harm as no other row uses this
    // path.
    if (name == "UploadBackup") fake.Program(row.path, FakeReply::Of(Ok("{}")));
    // A download is answered by a stream of messages and not by a single reply; an empty list
    // makes it a stream that ends at once. This reply too stays programmed after the row.
    if (name == "DownloadBackup") fake.Program(row.path, FakeReply::Stream({}));
    // This shape judges a reply by its code, so the successful run needs a reply with code 200.
    // The later refusal carries 7 and fails for that reason.
    if (row.shape == S::Algorithm) {
      api::Response ok = Ok(R"({"ok":true})", 3);
      ok.set_code(200);
      fake.Program(row.path, FakeReply::Of(ok));
    }

    // Success: exactly one call, on the row's method of the row's service.
    auto before = CallCounts(s);
    // Declared outside the lambda so that what the call returned can still be read by the family
    // checks further down.
    Outcome out;
    // Failure turns an exception into its text, empty when there was none. A row that fails is
    // thus reported with its message and the remaining checks and rows still run.
    const std::string success = Failure([&] { out = run(full); });
    EXPECT_EQ(success, "");
    // Nothing else may call the fakes between the two snapshots, as the difference is put down to
    // this one run.
    auto after = CallCounts(s);
    // operator[] adds a missing path with the value 0, which is why neither map is const. A first
    // call to a path therefore reads as 0 before and 1 after.
    EXPECT_EQ(after[std::string(row.service) + " " + row.path], before[std::string(row.service) + " " + row.path] + 1)
        << "not called on " << row.service << " " << row.path;
    // The check above sees only the expected path. The totals over all services catch an
    // additional call anywhere else: with the right path up by 1 and a stray call, the total would
    // rise by 2.
    std::size_t total_before = 0, total_after = 0;
    // Entries of 0 added by the lookup above do not change the sum.
    for (auto& [k, n] : before) total_before += n;
    for (auto& [k, n] : after) total_after += n;
    EXPECT_EQ(total_after, total_before + 1) << "calls elsewhere";
    // Kept in a variable of its own because call below refers into it; the list must live as long
    // as that reference is used.
    const auto calls = fake.Calls(row.path);
    // Guards back() below, which must not be used on an empty list.
    ASSERT_FALSE(calls.empty());
    // The last entry is the run just made, as no other call to this path has happened since.
    const auto& call = calls.back();
    // The first message of the call, searched below as plain text. A call that sent no message
    // yields an empty string instead of an access past the end.
    const std::string request = call.Requests.empty() ? std::string() : call.Requests[0];

    // The family's own marks.
    const auto nothing_sent = [&](Args a, const char* what) {
      // Checks that bad arguments are refused before anything goes out. It takes its own snapshot,
      // since the successful run has already been counted. Token requests are not in the counts,
      // so only calls of operations are ruled out.
      const auto b = CallCounts(s);
      const std::string text = Failure([&] { run(a); });
      // Any failure will do; its wording is not compared.
      EXPECT_FALSE(text.empty()) << what << ": no failure";
      // Compares the complete maps and not only the row's path, so a call to any method of any
      // service would show up as a difference.
      EXPECT_EQ(CallCounts(s), b) << what << ": something was sent";
    };
    // These three sets are made for every row, though each family uses only those that mean
    // something for it. Value and result pointers are copied, so they still refer to data and
    // result above.
    Args no_id = full;
    no_id.id = "";
    Args no_value = full;
    no_value.value = nullptr;
    Args no_result = full;
    no_result.result = nullptr;
    // Each family is told apart by what it does with a missing id, a missing value and a missing
    // result. An absent query is still sent, but absent data for an update, replace or create is
    // not.
    switch (row.family) {
      case F::Query:
      // The braces give the snapshots b and a a scope of their own; without them the jump to a
      // later case label would pass over their initialization and not compile.
      case F::Counted: {
        if (row.family == F::Counted) {
          // The default reply of the fakes carries the count 3, as does the reply put back at the
          // end of each row. An Outcome still at -1 means that the method gave no count back.
          EXPECT_EQ(out.count, 3) << "the reply's count";
        }
        // Two query rows do not pass the value on: GetCurrentUserInfo hands over a token instead,
        // and QueryEmulator takes no query at all. A further row of that kind has to be added to
        // this condition.
        if (request.find(R"({"k":"v-data"})") == std::string::npos && name != "GetCurrentUserInfo" &&
            name != "QueryEmulator") {
          ADD_FAILURE() << "the query is not in the request";
        }
        // A fresh snapshot, because the earlier ones already contain the successful run.
        auto b = CallCounts(s);
        // The returned text is ignored on purpose: what matters here is only that the call went
        // out, which the counts show.
        Failure([&] { run(no_value); });
        auto a = CallCounts(s);
        // Exactly one more call on the path. For the two rows without a query in their arguments
        // this is simply a repeated call.
        EXPECT_EQ(a[std::string(row.service) + " " + row.path], b[std::string(row.service) + " " + row.path] + 1)
            << "an absent query is sent";
        break;
      }
      case F::Get:
        // The bytes are compared as text, so they must come back exactly as the reply held them
        // and not as JSON that was parsed and written again.
        EXPECT_EQ(out.bytes, R"({"ok":true})") << "the raw result";
        EXPECT_NE(request.find("r1"), std::string::npos) << "the id is not in the request";
        // With no place to decode into, a get still succeeds and returns its bytes; this is what
        // sets it apart from a delete. The run is not wrapped in Failure, so an exception here
        // leaves the test.
        EXPECT_EQ(run(no_result).bytes, R"({"ok":true})") << "without a result value the bytes, undecoded";
        // The full set with only the id emptied: the id has to be checked before the request is
        // sent.
        nothing_sent(no_id, "an empty id");
        break;
      case F::Delete:
        EXPECT_NE(request.find("r1"), std::string::npos) << "the id is not in the request";
        // Without a result value the call must fail, with a text that begins with the message for
        // a result that cannot be decoded. If nothing failed, the text would be empty, rfind would
        // return npos, and the check would fail as well.
        EXPECT_EQ(Failure([&] { run(no_result); }).rfind("解析请求结果错误", 0), 0u) << "a delete always decodes";
        // As for a get, an empty id has to stop the call before it is sent.
        nothing_sent(no_id, "an empty id");
        break;
      case F::Update:
      // Update and replace take the same arguments and follow the same rules, so they share these
      // checks; only the path check below tells them apart.
      case F::Replace:
        EXPECT_NE(request.find("r1"), std::string::npos) << "the id is not in the request";
        // Id and data must both be in the one message, so a client that dropped either would be
        // noticed.
        EXPECT_NE(request.find(R"({"k":"v-data"})"), std::string::npos) << "the data is not in the request";
        // A check of the table more than of the client: as the two families behave alike, a row
        // with the wrong one would otherwise pass. "/core.TableDataService/UpdateByDB" also
        // contains "/Update", so the variants with an ending are accepted.
        EXPECT_NE(std::string(row.path).find(row.family == F::Update ? "/Update" : "/Replace"), std::string::npos);
        nothing_sent(no_id, "an empty id");
        // Unlike a query, which goes out without its value, an update or replace with nothing to
        // write has to be refused beforehand.
        nothing_sent(no_value, "absent data");
        break;
      // There is no id to check, as these rows do not pass one. The family also covers rows that
      // hand over data without creating by name, such as PostQuery and BatchCommand.
      case F::Create:
        EXPECT_NE(request.find(R"({"k":"v-data"})"), std::string::npos) << "the data is not in the request";
        // The same rule as for update and replace: no data, no request.
        nothing_sent(no_value, "absent data");
        break;
      // No shared rule on missing arguments holds for these rows. They are still covered by the
      // call counts above and, except for the streams, by the failure shape below.
      case F::Own:
        break;
    }

    // An unsuccessful reply, in the row's shape.
    if (row.shape == S::Stream) continue;
    // The engine shape is about a call that fails in gRPC itself, so the fake ends it with a
    // status. The other shapes get a call that succeeds and carries a refusal in its reply.
    if (row.shape == S::Engine) {
      fake.Program(row.path, FakeReply::Status(grpc::StatusCode::INTERNAL, "boom"));
    } else {
      fake.Program(row.path, FakeReply::Of(refused));
    }
    // Only ResponseError is caught. An exception of another type leaves the test function and is
    // reported by the framework, and the rows after it are not run.
    try {
      // Uses the complete arguments, so that the error can only come from the reply and not from a
      // check made before sending.
      run(full);
      ADD_FAILURE() << "an unsuccessful reply did not fail";
    } catch (const ResponseError& e) {
      // Sits inside the handler because the checks need the caught error: its message, its text
      // from what(), its status and its code.
      switch (row.shape) {
        case S::Core:
        // Differs from the core shape in a single blank and applies to one row,
        // QueryTableSchemaDeviceByDriverAndGroup; the other three checks are the same.
        case S::CoreTight:
          // The core shape divides the reply: info becomes Message, while detail appears only in
          // the text from what().
          EXPECT_EQ(e.Message, "I");
          EXPECT_EQ(std::string(e.what()), row.shape == S::Core ? "响应不成功, D" : "响应不成功,D");
          // Status and code stay at 0 although the refusal carried 7, so a caller cannot read the
          // reply's code from an error of this shape.
          EXPECT_EQ(e.StatusCode, 0);
          EXPECT_EQ(e.Code, 0);
          break;
        case S::Service:
          // Here detail goes into Message itself, behind the prefix, and the info "I" is not part
          // of it. Compare the core shape, where Message is "I" alone.
          EXPECT_EQ(e.Message, "响应不成功, D");
          EXPECT_EQ(e.StatusCode, 400);
          // The reply's own code is passed on, while the status is 400 and does not come from the
          // reply.
          EXPECT_EQ(e.Code, 7);
          break;
        case S::Proxy:
          // The one shape with both texts, info before detail. Status and code are as in the
          // service shape.
          EXPECT_EQ(e.Message, "响应不成功, I, D");
          EXPECT_EQ(e.StatusCode, 400);
          EXPECT_EQ(e.Code, 7);
          break;
        case S::Engine:
          // The whole text is compared: the engine prefix, with no blank after the comma, then the
          // gRPC error with the code name and the "boom" given to the fake. Status and code of the
          // error are not checked for this shape.
          EXPECT_EQ(std::string(e.what()), "流程执行错误,rpc error: code = Internal desc = boom");
          break;
        case S::Algorithm:
          // As the service shape, but with a prefix of its own; again only detail is shown and not
          // info.
          EXPECT_EQ(e.Message, "算法服务调用失败, D");
          EXPECT_EQ(e.StatusCode, 400);
          EXPECT_EQ(e.Code, 7);
          break;
        // Neither of these two shapes gets this far, as both left the loop by continue. The labels
        // are there so that the switch names every enumerator.
        case S::Rest:
        case S::Stream:
          break;
      }
    }
    // Back to the default reply for the rows that share the path.
    fake.Program(row.path, FakeReply::Of(Ok(R"({"ok":true})", 3)));
  }
}

}  // namespace
}  // namespace tests::platform
