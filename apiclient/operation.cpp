/*
 * Executes service calls that are described as data. The main Run goes through an Operation's
 * steps, which check arguments, fetch the connection and encode values, then builds the request,
 * sends it as a unary gRPC call and judges the api::Response. The other Run overloads only map
 * their argument structs onto Args. RestGet goes over the holder's REST client instead, while Stub
 * and Call serve callers that handle the reply themselves. Failures surface as exceptions, so a
 * returned Outcome means that the reply's status was true.
 */
#include "apiclient/operation.h"

#include <grpcpp/client_context.h>

#include <cctype>
#include <memory>

#include "api/api.pb.h"
#include "apiclient/apicontext/apicontext.h"
#include "apiclient/conn/holder.h"
#include "apiclient/errors/errors.h"
#include "core/core.pb.h"
#include "driver/driver.pb.h"
#include "service/errors/errors.h"
#include "warning/warning.pb.h"

namespace apiclient {

// An Out without a decode function throws here; Run turns that into its decode error, so a row
// with Decode::Always needs a Result to succeed.
void Out::Decode(std::string_view data) const {
  if (!decode_) throw std::runtime_error("json: Unmarshal(nil)");
  decode_(data);
}

namespace op {

using errors::NewMsg;
using service::errors::ResponseError;

// The order decides which error a caller sees first. An Update with an empty id and no data
// reports the id; its data is encoded after Stub, so a failed connection is reported before an
// encoding failure. Run uses this list only when the row has no Steps of its own.
std::vector<StepText> FamilySteps(Family family) {
  switch (family) {
    case Family::Query:
    case Family::CountedQuery:
      return {{Step::EncodeQuery}, {Step::Stub}};
    case Family::Get:
    case Family::Delete:
      return {{Step::CheckId}, {Step::Stub}};
    case Family::Update:
    case Family::Replace:
      return {{Step::CheckId}, {Step::CheckUpdateData}, {Step::Stub}, {Step::EncodeUpdate}};
    case Family::Create:
      return {{Step::CheckCreateData}, {Step::Stub}, {Step::EncodeCreate}};
  }
  return {};
}

// Get alone may go without a Result, in which case Run hands back the raw bytes.
Decode FamilyDecode(Family family) { return family == Family::Get ? Decode::IfGiven : Decode::Always; }

namespace {

// Used when a step has no text of its own. The texts with %s receive the message of the caught
// error; the encode texts without it drop that message.
const char* DefaultText(Step step) {
  switch (step) {
    case Step::CheckTable:
      return "表为空";
    case Step::CheckId:
      return "id为空";
    case Step::CheckTableOrId:
      return "表或记录id为空";
    case Step::CheckToken:
      return "无Token认证信息";
    case Step::SendToken:
      return "";
    case Step::CheckUpdateData:
      return "更新数据为空";
    case Step::CheckCreateData:
      return "插入数据为空";
    case Step::CheckGroup:
      return "实例组ID为空";
    case Step::Stub:
      return "获取客户端错误,%s";
    case Step::EncodeQuery:
      return "序列化查询参数为空, %s";
    case Step::EncodeUpdate:
      return "marshal 更新数据为空";
    case Step::EncodeCreate:
      return "marshal 插入数据为空";
    case Step::EncodeHeaders:
      return "headers序列化失败";
  }
  return "";
}

// The values a row's steps made for its request.
struct Encoded {
  std::string project;  // with "default" for an empty one
  std::string query;
  std::string data;
  std::string headers;
};

// The request of the row's kind from the arguments and the encoded values.
std::unique_ptr<google::protobuf::Message> MakeRequest(Request kind, const Args& a, const Encoded& e) {
  const std::string& query = e.query;
  const std::string& data = e.data;
  switch (kind) {
    case Request::Query: {
      auto r = std::make_unique<api::QueryRequest>();
      r->set_query(query);
      return r;
    }
    case Request::GetOrDelete: {
      auto r = std::make_unique<api::GetOrDeleteRequest>();
      r->set_id(std::string(a.Id));
      return r;
    }
    case Request::Update: {
      auto r = std::make_unique<api::UpdateRequest>();
      r->set_id(std::string(a.Id));
      r->set_data(data);
      return r;
    }
    case Request::Create: {
      auto r = std::make_unique<api::CreateRequest>();
      r->set_data(data);
      return r;
    }
    case Request::Empty:
      return std::make_unique<api::EmptyRequest>();
    case Request::QueryData: {
      auto r = std::make_unique<core::QueryDataRequest>();
      r->set_table(std::string(a.Table));
      r->set_query(query);
      return r;
    }
    case Request::GetOrDeleteData: {
      auto r = std::make_unique<core::GetOrDeleteDataRequest>();
      r->set_table(std::string(a.Table));
      r->set_id(std::string(a.Id));
      return r;
    }
    case Request::UpdateData: {
      auto r = std::make_unique<core::UpdateDataRequest>();
      r->set_table(std::string(a.Table));
      r->set_id(std::string(a.Id));
      r->set_data(data);
      return r;
    }
    case Request::CreateData: {
      auto r = std::make_unique<core::CreateDataRequest>();
      r->set_table(std::string(a.Table));
      r->set_data(data);
      return r;
    }
    case Request::MultiUpdateData: {
      auto r = std::make_unique<core::MultiUpdateDataRequest>();
      r->set_table(std::string(a.Table));
      r->set_query(query);
      r->set_data(data);
      return r;
    }
    // The encoded query travels in the data field, so such a row needs EncodeQuery among its
    // steps, not EncodeCreate.
    case Request::CreateOfQuery: {
      auto r = std::make_unique<api::CreateRequest>();
      r->set_data(query);
      return r;
    }
    case Request::LoginUser:
      return std::make_unique<core::LoginUserRequest>();
    case Request::GetDevice: {
      auto r = std::make_unique<core::GetDeviceRequest>();
      r->set_driver(std::string(a.Driver));
      r->set_group(std::string(a.Group));
      return r;
    }
    case Request::GetDataDevice: {
      auto r = std::make_unique<core::GetDataDeviceRequest>();
      r->set_driver(std::string(a.Driver));
      r->set_group(std::string(a.Group));
      r->set_table(std::string(a.Table));
      r->set_id(std::string(a.Id));
      return r;
    }
    case Request::HttpProxy: {
      auto r = std::make_unique<::driver::ClientHttpProxyRequest>();
      r->set_projectid(e.project);
      r->set_type(std::string(a.Driver));
      r->set_groupid(std::string(a.Group));
      r->set_headers(e.headers);
      r->set_data(data);
      return r;
    }
    case Request::UpdateFilter: {
      auto r = std::make_unique<api::UpdateFilter>();
      r->set_query(query);
      r->set_data(data);
      return r;
    }
    case Request::QueryWarning: {
      auto r = std::make_unique<::warning::QueryWarningRequest>();
      r->set_query(query);
      r->set_archive(std::string(a.Archive));
      return r;
    }
    case Request::GetWarning: {
      auto r = std::make_unique<::warning::GetOrDeleteWarningRequest>();
      r->set_id(std::string(a.Id));
      r->set_archive(std::string(a.Archive));
      return r;
    }
  }
  // Run dereferences the result, so a new Request kind needs its own case above.
  return nullptr;
}

// The form encoding of a query value: unreserved bytes stay, a space is "+",
// every other byte "%XX".
std::string FormEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // isalnum needs an unsigned char value; passing a negative char, as UTF-8 text can hold, would
    // be undefined.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits come first: "{" is 0x7B, giving 7 and then B, so {"a":1} becomes
      // %7B%22a%22%3A1%7D.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Builds the error without throwing it. Core puts info in the message and detail into a nested
// cause; Service and Proxy pass the reply's code on and put detail in the text, Proxy with info
// before it. The refused text is used for Core alone.
ResponseError Refusal(Shape shape, const api::Response& reply, const char* refused) {
  switch (shape) {
    case Shape::Core: {
      ResponseError err;
      err.Message = reply.info();
      err.ERR = std::make_shared<const ResponseError>(
          NewMsg(refused != nullptr ? refused : "响应不成功, %s", reply.detail()));
      return err;
    }
    case Shape::Service:
      return service::errors::WrapResponseWithField(nullptr, 400, "", reply.code(), nullptr, "响应不成功, %s",
                                                    reply.detail());
    case Shape::Proxy:
      return service::errors::New400Response(reply.code(), "响应不成功, %s, %s", reply.info(), reply.detail());
  }
  return ResponseError();
}

// An absent query leaves the path unchanged, where Run would send "null". The query is encoded
// before the holder is checked, so its failure is reported first.
void RestGet(conn::Holder* holder, const service::context::Context& ctx, std::string path, const In& query,
             const Out& result) {
  if (query.Present()) {
    std::string encoded;
    try {
      encoded = query.Encode();
    } catch (const std::exception& e) {
      throw NewMsg("序列化查询参数为空, %s", std::string(e.what()));
    }
    path += "?query=" + FormEscape(encoded);
  }
  if (holder == nullptr) throw NewMsg("客户端是空");
  // Errors from here to the reply pass to the caller unchanged, unlike those of Stub.
  const std::shared_ptr<conn::RestClient> rest = holder->GetRestClient();
  conn::Request request;
  request.Method = "GET";
  request.Path = std::move(path);
  request.Headers["Content-Type"] = "application/json";
  request.Body = "{}";
  const conn::Response reply = rest->Do(ctx, std::move(request));
  try {
    result.Decode(reply.Body);
  } catch (const ResponseError&) {
    // Rethrown as it is, to keep its other members; the handler below would keep only the text.
    throw;
  } catch (const std::exception& e) {
    throw NewMsg("%s", std::string(e.what()));
  }
}

// Fetches the holder through the given getter and returns its connection. The error for a null
// holder is thrown inside the try, so it too gets the prefix: 获取客户端错误,客户端是空.
std::shared_ptr<conn::GrpcConn> Stub(const Client& client, conn::Holder* (*holder)(const Client&)) {
  try {
    conn::Holder* h = holder(client);
    if (h == nullptr) throw NewMsg("客户端是空");
    return h->Connection();
  } catch (const std::exception& e) {
    throw NewMsg("获取客户端错误,%s", std::string(e.what()));
  }
}

// Sends one unary call with md as metadata and leaves errors to the caller, which words them for
// its own operation.
void Call(conn::GrpcConn& connection, const char* path, const service::context::Context& ctx,
          const std::map<std::string, std::string>& md, const google::protobuf::Message& request,
          google::protobuf::Message& reply) {
  ::grpc::ClientContext context;
  // link is declared after context, so it is destroyed first, and both last until the call has
  // returned.
  const auto link = apicontext::FillClientContext(apicontext::GetGrpcContext(ctx, md), context);
  proto::Unary(connection, path, context, request, reply);
}

// Carries out one row: steps, metadata, call, verdict, decoding. Each stage throws on failure, so
// nothing is sent unless the steps passed. The steps must include Stub, because the connection is
// used without a further check.
Outcome Run(const Client& client, const Operation& operation, const service::context::Context& ctx,
            const std::string& projectId, const Args& args) {
  const std::vector<StepText> steps = operation.Steps.empty() ? FamilySteps(operation.family) : operation.Steps;
  std::shared_ptr<conn::GrpcConn> connection;
  Encoded encoded;
  // An empty project becomes "default" for Metadata::Project alone; other modes keep it empty.
  encoded.project = projectId.empty() && operation.metadata == Metadata::Project ? "default" : projectId;
  bool user_token = false;
  for (const StepText& s : steps) {
    const char* text = s.text != nullptr ? s.text : DefaultText(s.step);
    switch (s.step) {
      case Step::CheckTable:
        if (args.Table.empty()) throw NewMsg(text);
        break;
      case Step::CheckId:
        if (args.Id.empty()) throw NewMsg(text);
        break;
      case Step::CheckTableOrId:
        if (args.Table.empty() || args.Id.empty()) throw NewMsg(text);
        break;
      case Step::CheckToken:
        if (args.Token.empty()) throw NewMsg(text);
        user_token = true;
        break;
      // Unlike CheckToken, accepts an empty token, which then goes out as an empty Authorization
      // value.
      case Step::SendToken:
        user_token = true;
        break;
      case Step::CheckUpdateData:
      case Step::CheckCreateData:
        if (!args.Data.Present()) throw NewMsg(text);
        break;
      case Step::CheckGroup:
        if (args.Group.empty()) throw NewMsg(text);
        break;
      case Step::Stub:
        try {
          conn::Holder* holder = operation.holder(client);
          if (holder == nullptr) throw NewMsg("客户端是空");
          connection = holder->Connection();
        } catch (const std::exception& e) {
          throw NewMsg(text, std::string(e.what()));
        }
        break;
      case Step::EncodeHeaders:
        try {
          // Absent headers stay an empty string, while an absent query or data becomes "null".
          if (args.Headers.Present()) encoded.headers = args.Headers.Encode();
        } catch (const std::exception&) {
          throw NewMsg(text);
        }
        break;
      case Step::EncodeQuery:
        try {
          encoded.query = args.Query.Present() ? args.Query.Encode() : "null";
        } catch (const std::exception& e) {
          throw NewMsg(text, std::string(e.what()));
        }
        break;
      case Step::EncodeUpdate:
      case Step::EncodeCreate:
        try {
          encoded.data = args.Data.Present() ? args.Data.Encode() : "null";
        } catch (const std::exception& e) {
          // Some texts carry the encoder's error, most do not.
          if (std::string_view(text).find("%s") != std::string_view::npos) throw NewMsg(text, std::string(e.what()));
          throw NewMsg(text);
        }
        break;
    }
  }

  service::context::Context call_ctx = ctx;
  // With Metadata::None the caller's context is used unchanged, and a token step has no effect
  // beyond its check.
  if (operation.metadata != Metadata::None) {
    apicontext::Metadata md{{"x-request-project", encoded.project}};
    if (user_token) md["Authorization"] = std::string(args.Token);
    call_ctx = apicontext::GetGrpcContext(ctx, md);
  }
  ::grpc::ClientContext context;
  const auto link = apicontext::FillClientContext(call_ctx, context);
  const std::unique_ptr<google::protobuf::Message> request = MakeRequest(operation.request, args, encoded);
  api::Response reply;
  try {
    proto::Unary(*connection, operation.Path, context, *request, reply);
  } catch (const std::exception& e) {
    // Stack rows keep the caught error as a cause in ERR and set no message; the others put its
    // text into a message.
    if (operation.transport == Transport::Stack) {
      ResponseError err;
      err.ERR = service::errors::WithStack(service::errors::CurrentError());
      throw err;
    }
    throw NewMsg(operation.TransportText != nullptr ? operation.TransportText : "请求错误, %s", std::string(e.what()));
  }
  // The call went through but the service declined; nothing of the result is decoded.
  if (!reply.status()) throw Refusal(operation.shape, reply, operation.Refused);

  Outcome out;
  out.Count = reply.count();
  const Decode decode = operation.decode;
  // Without a Result the raw bytes are the answer; with one, they are decoded below and also
  // returned.
  if (decode == Decode::IfGiven && !args.Result.Present()) {
    out.Bytes = reply.result();
    return out;
  }
  if (decode == Decode::None) return out;
  if (decode == Decode::Raw) {
    out.Bytes = reply.result();
    return out;
  }
  // An empty result is a success here and leaves the Result untouched; the count is still
  // returned.
  if (decode == Decode::SkipEmpty && reply.result().empty()) return out;
  try {
    args.Result.Decode(reply.result());
  } catch (const std::exception& e) {
    ResponseError err =
        NewMsg(operation.DecodeText != nullptr ? operation.DecodeText : "解析请求结果错误, %s", std::string(e.what()));
    // The exception discards out, so the reply's count travels with the error for these rows.
    if (operation.family == Family::CountedQuery && decode == Decode::SkipEmpty) {
      throw CountError(std::move(err), reply.count());
    }
    throw err;
  }
  if (decode == Decode::IfGiven) out.Bytes = reply.result();
  return out;
}

// Leaves Data and Headers at their defaults. Designated initializers must follow the order in
// which Args declares its members.
Outcome Run(const Client& client, const Operation& operation, const service::context::Context& ctx,
            const QueryArgs& a) {
  return Run(client, operation, ctx, std::string(a.Project),
             {.Table = a.Table,
              .Id = a.Id,
              .Token = a.Token,
              .Query = a.Query,
              .Result = a.Result,
              .Group = a.Group,
              .Driver = a.Driver,
              .Archive = a.Archive});
}

Outcome Run(const Client& client, const Operation& operation, const service::context::Context& ctx, const GetArgs& a) {
  return Run(
      client, operation, ctx, std::string(a.Project),
      {.Table = a.Table, .Id = a.Id, .Result = a.Result, .Group = a.Group, .Driver = a.Driver, .Archive = a.Archive});
}

// Passes Query as well as Data, since requests such as MultiUpdateData and UpdateFilter carry
// both.
Outcome Run(const Client& client, const Operation& operation, const service::context::Context& ctx,
            const UpdateArgs& a) {
  return Run(client, operation, ctx, std::string(a.Project),
             {.Table = a.Table, .Id = a.Id, .Query = a.Query, .Data = a.Data, .Result = a.Result});
}

// Of these overloads only this one passes Headers, which HttpProxy requests carry.
Outcome Run(const Client& client, const Operation& operation, const service::context::Context& ctx,
            const CreateArgs& a) {
  return Run(client, operation, ctx, std::string(a.Project),
             {.Table = a.Table,
              .Data = a.Data,
              .Result = a.Result,
              .Group = a.Group,
              .Driver = a.Driver,
              .Headers = a.Headers});
}

}  // namespace op
}  // namespace apiclient
