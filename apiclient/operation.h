// The call engine of the platform client's operations: every operation is one
// row (an `Operation`) that names its service, method, request, the order of
// its checks, its metadata and failure shape; `Run` carries the row out. Each
// service's operations are one list (apiclient/operations/*.def) from which
// operation_define.h makes the rows and the `Client` methods, and client.h
// the declarations.
#pragma once

#define APICLIENT_UNPAREN(...) __VA_ARGS__

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/context/context.h"
#include "service/errors/response_error.h"
#include "service/json/json.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf
namespace api {
class Response;
}  // namespace api

namespace apiclient {

namespace conn {
class Holder;
class GrpcConn;
}  // namespace conn
class Client;

// A value an operation sends as JSON: absent (nullptr, or a null pointer), or
// anything the JSON codec encodes, encoded when the operation gets to it. It
// refers to the caller's value: valid for the call it is passed to.
class In {
 public:
  In() = default;
  In(std::nullptr_t) {}  // NOLINT: absent
  template <class T>
  In(const T* v) {  // NOLINT
    if (v != nullptr) encode_ = [v] { return service::json::Marshal(*v); };
  }
  template <class T>
  In(T* v) : In(static_cast<const T*>(v)) {}  // NOLINT
  template <class T>
  requires(!std::is_same_v<T, In>) In(const T& v) : encode_([&v] { return service::json::Marshal(v); }) {}  // NOLINT
  bool Present() const { return static_cast<bool>(encode_); }
  std::string Encode() const { return encode_(); }

 private:
  std::function<std::string()> encode_;
};

// The caller's value an operation decodes its result into: absent (nullptr),
// or a pointer or reference to anything the JSON codec fills.
class Out {
 public:
  Out() = default;
  Out(std::nullptr_t) {}  // NOLINT: absent
  template <class T>
  Out(T* v) {  // NOLINT
    if (v != nullptr) decode_ = [v](std::string_view data) { service::json::Unmarshal(data, *v); };
  }
  template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, Out>) Out(T& v)
      : decode_([&v](std::string_view data) { service::json::Unmarshal(data, v); }) {}  // NOLINT
  bool Present() const { return static_cast<bool>(decode_); }
  // Throws the decoder's failure; absent: "json: Unmarshal(nil)".
  void Decode(std::string_view data) const;

 private:
  std::function<void(std::string_view)> decode_;
};

// QueryTableData's decoding failure, which comes with the reply's count.
class CountError : public service::errors::ResponseError {
 public:
  CountError(service::errors::ResponseError err, std::int64_t count)
      : service::errors::ResponseError(std::move(err)), Count(count) {}
  std::int64_t Count;
};

namespace op {

enum class Family { Query, CountedQuery, Get, Delete, Update, Replace, Create };

// What an unsuccessful reply becomes.
enum class Shape { Core, Service, Proxy };

// The call metadata: "x-request-project" with "default" for an empty project,
// the project as given, or no map (the caller's context as it is).
enum class Metadata { Project, ProjectUnchanged, None };

// The steps before the call, in the row's order; each check fails with the
// row's text, or the family's.
enum class Step {
  CheckTable,       // empty table: "表为空"
  CheckId,          // empty id: "id为空"
  CheckTableOrId,   // either empty: "表或记录id为空"
  CheckToken,       // empty user token: "无Token认证信息"; the token goes as "Authorization"
  SendToken,        // the token goes as "Authorization", unchecked (empty: the service's own)
  CheckUpdateData,  // absent: "更新数据为空"
  CheckCreateData,  // absent: "插入数据为空"
  CheckGroup,       // empty instance group: "实例组ID为空"
  Stub,             // "获取客户端错误,%s"
  EncodeQuery,      // "序列化查询参数为空, %s"
  EncodeUpdate,     // "marshal 更新数据为空"
  EncodeCreate,     // "marshal 插入数据为空"
  EncodeHeaders,    // given headers only: "headers序列化失败"
};

struct StepText {
  Step step;
  const char* text = nullptr;  // null: the family's text
};

// The request message, filled from the arguments.
enum class Request {
  Query,            // api.QueryRequest {query}
  GetOrDelete,      // api.GetOrDeleteRequest {id}
  Update,           // api.UpdateRequest {id, data}
  Create,           // api.CreateRequest {data}
  Empty,            // api.EmptyRequest
  QueryData,        // core.QueryDataRequest {table, query}
  GetOrDeleteData,  // core.GetOrDeleteDataRequest {table, id}
  UpdateData,       // core.UpdateDataRequest {table, id, data}
  CreateData,       // core.CreateDataRequest {table, data}
  MultiUpdateData,  // core.MultiUpdateDataRequest {table, query, data}
  CreateOfQuery,    // api.CreateRequest {data: the encoded query}
  LoginUser,        // core.LoginUserRequest, empty (the token travels as metadata)
  GetDevice,        // core.GetDeviceRequest {driver, group}
  GetDataDevice,    // core.GetDataDeviceRequest {driver, group, table, id}
  HttpProxy,        // driver.ClientHttpProxyRequest {projectId ("default"), type, groupId, headers, data}
  UpdateFilter,     // api.UpdateFilter {query, data}
  QueryWarning,     // warning.QueryWarningRequest {query, archive}
  GetWarning,       // warning.GetOrDeleteWarningRequest {id, archive}
};

// How the reply's result is decoded.
enum class Decode {
  Always,     // into the result value, which must be there
  IfGiven,    // get calls: raw bytes without a result value
  SkipEmpty,  // an empty result leaves the result value untouched; a
              // counted call's decoding failure comes with the count
  Raw,        // never decoded: the result bytes are the outcome
  None,       // the result is not read
};

// What a transport error becomes: "请求错误, %s", or the error itself with
// the call stack (the error's own text).
enum class Transport { Local, Stack };

struct Operation {
  const char* Name;
  Family family;
  conn::Holder* (*holder)(const Client&);
  const char* Path;  // "/core.TableDataService/Query"
  Request request;
  std::vector<StepText> Steps;
  Shape shape = Shape::Core;
  Metadata metadata = Metadata::Project;
  Decode decode = Decode::Always;
  Transport transport = Transport::Local;
  const char* Refused = nullptr;        // the core shape's inner text; null: "响应不成功, %s"
  const char* DecodeText = nullptr;     // null: "解析请求结果错误, %s"
  const char* TransportText = nullptr;  // Local transport errors; null: "请求错误, %s"
};

// The family's steps (what a row without its own order runs) and its
// decoding.
std::vector<StepText> FamilySteps(Family family);
Decode FamilyDecode(Family family);

// Every value a row's steps and request may read: the engine's own form of
// the arguments (and of tests that run any row with all of them).
struct Args {
  std::string_view Table{};
  std::string_view Id{};
  std::string_view Token{};
  In Query{};
  In Data{};
  Out Result{};
  std::string_view Group{};   // instance group
  std::string_view Driver{};  // driver, or driver type
  In Headers{};
  std::string_view Archive{};
};

// The arguments of each call family, by name (designated initializers): a
// family's record has only the members its requests read, so a query cannot
// go where data belongs. Project is the caller's project ("" for project
// management).
struct QueryArgs {  // Query, CountedQuery
  std::string_view Project{};
  std::string_view Table{};
  std::string_view Id{};
  std::string_view Token{};
  std::string_view Driver{};
  std::string_view Group{};
  std::string_view Archive{};
  In Query{};
  Out Result{};
};
struct GetArgs {  // Get, Delete
  std::string_view Project{};
  std::string_view Table{};
  std::string_view Id{};
  std::string_view Driver{};
  std::string_view Group{};
  std::string_view Archive{};
  Out Result{};
};
struct UpdateArgs {  // Update, Replace
  std::string_view Project{};
  std::string_view Table{};
  std::string_view Id{};
  In Query{};  // the filter of a multi-update
  In Data{};
  Out Result{};
};
struct CreateArgs {  // Create
  std::string_view Project{};
  std::string_view Table{};
  std::string_view Driver{};
  std::string_view Group{};
  In Headers{};
  In Data{};
  Out Result{};
};

// The record of a family.
template <Family F>
using ArgsOf = std::conditional_t<
    F == Family::Query || F == Family::CountedQuery, QueryArgs,
    std::conditional_t<F == Family::Get || F == Family::Delete, GetArgs,
                       std::conditional_t<F == Family::Update || F == Family::Replace, UpdateArgs, CreateArgs>>>;

struct Outcome {
  std::string Bytes;       // get calls
  std::int64_t Count = 0;  // counted query calls
};

// What a method returns of the outcome: nothing, the count or the bytes.
template <class R>
R Result(Outcome outcome) {
  if constexpr (std::is_same_v<R, std::int64_t>) {
    return outcome.Count;
  } else if constexpr (std::is_same_v<R, std::string>) {
    return std::move(outcome.Bytes);
  } else {
    static_assert(std::is_void_v<R>, "an operation returns void, std::int64_t or std::string");
  }
}

// Runs the operation: its steps, the metadata, the call, the reply check and
// the decoding. Throws the row's failure shapes (ResponseError; CountError
// for a counted call's decoding failure).
Outcome Run(const Client& client, const Operation& operation, const service::context::Context& ctx,
            const std::string& projectId, const Args& args);
// The same with the family's record (the row's family must be the record's).
Outcome Run(const Client& client, const Operation& operation, const service::context::Context& ctx,
            const QueryArgs& args);
Outcome Run(const Client& client, const Operation& operation, const service::context::Context& ctx,
            const GetArgs& args);
Outcome Run(const Client& client, const Operation& operation, const service::context::Context& ctx,
            const UpdateArgs& args);
Outcome Run(const Client& client, const Operation& operation, const service::context::Context& ctx,
            const CreateArgs& args);

// The rows of the core table-data operations, in their documented order.
const std::vector<const Operation*>& TableDataOperations();
const std::vector<const Operation*>& CoreRecordOperations();
const std::vector<const Operation*>& CoreOtherOperations();
const std::vector<const Operation*>& DriverLiveOperations();
const std::vector<const Operation*>& BackupOperations();
const std::vector<const Operation*>& DataServiceOperations();
const std::vector<const Operation*>& FlowOperations();
const std::vector<const Operation*>& ReportOperations();
const std::vector<const Operation*>& ProjectOperations();
const std::vector<const Operation*>& WarningOperations();

// For the operations outside the families: the holder's connection
// ("获取客户端错误,%s" when there is none), and one unary call under ctx
// with md replacing its outgoing metadata (the transport error as thrown).
std::shared_ptr<conn::GrpcConn> Stub(const Client& client, conn::Holder* (*holder)(const Client&));
// An unsuccessful reply in the shape; refused: the core shape's inner text
// (null: "响应不成功, %s").
service::errors::ResponseError Refusal(Shape shape, const api::Response& reply, const char* refused = nullptr);
// A REST "GET" of path on the holder's REST client, with "?query=" and the
// form-encoded JSON of query when it is given ("序列化查询参数为空, %s"), the
// empty JSON object as body, and the reply's body decoded into result. The
// holder's and the REST client's errors go as they are.
void RestGet(conn::Holder* holder, const service::context::Context& ctx, std::string path, const In& query,
             const Out& result);
void Call(conn::GrpcConn& connection, const char* path, const service::context::Context& ctx,
          const std::map<std::string, std::string>& md, const google::protobuf::Message& request,
          google::protobuf::Message& reply);

}  // namespace op
}  // namespace apiclient
