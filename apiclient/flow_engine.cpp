// The flow engine's job operations and the algorithm call: outside the call
// families (the engine's replies are no response envelope, the algorithm's
// is judged by its code alone), so written out here over the engine's stub
// and call helpers.
#include <google/protobuf/empty.pb.h>

#include "algorithm/algorithm.pb.h"
#include "api/api.pb.h"
#include "apiclient/algorithm/client.h"
#include "apiclient/client.h"
#include "apiclient/engine/client.h"
#include "engine/engine.pb.h"
#include "service/logger/logger.h"

namespace apiclient {

namespace {

using errors::NewMsg;

conn::Holder* Engine(const Client& c) { return c.FlowEngineClient.get(); }
conn::Holder* Algorithm(const Client& c) { return c.AlgorithmClient.get(); }

// Gives the text "null" for absent variables, and turns an encoder failure into a response error
// that quotes it.
std::string EncodeVariables(const In& variables) {
  try {
    return variables.Present() ? variables.Encode() : "null";
  } catch (const std::exception& e) {
    throw NewMsg("序列化变量错误,%s", std::string(e.what()));
  }
}

// The project goes unchanged, also when it is empty.
void EngineCall(const Client& client, const char* path, const Context& ctx, const std::string& projectId,
                const google::protobuf::Message& request, google::protobuf::Message& reply) {
  // Outside the try, so a connection failure keeps the text Stub gives it and is not wrapped as an
  // execution error.
  const auto connection = op::Stub(client, Engine);
  try {
    op::Call(*connection, path, ctx, {{"x-request-project", projectId}}, request, reply);
  } catch (const std::exception& e) {
    throw NewMsg("流程执行错误,%s", std::string(e.what()));
  }
}

}  // namespace

// Encodes the variables before connecting, so bad variables are reported even when the engine
// cannot be reached. The project travels twice, in the request and in the call's metadata.
std::shared_ptr<::engine::RunResponse> Client::Run(const Context& ctx, const std::string& projectId,
                                                   const std::string& flowConfig, const std::string& elementB,
                                                   In variables) const {
  ::engine::RunRequest request;
  request.set_variables(EncodeVariables(variables));
  request.set_projectid(projectId);
  request.set_config(flowConfig);
  request.set_element(elementB);
  ::engine::RunResponse reply;
  EngineCall(*this, "/engine.EngineService/Run", ctx, projectId, request, reply);
  // The caller gets a new response with the job alone.
  auto out = std::make_shared<::engine::RunResponse>();
  out->set_job(reply.job());
  return out;
}

void Client::Resume(const Context& ctx, const std::string& projectId, const std::string& jobId,
                    const std::string& elementId, In variables) const {
  ::engine::ResumeRequest request;
  request.set_variables(EncodeVariables(variables));
  request.set_projectid(projectId);
  request.set_jobid(jobId);
  request.set_elementid(elementId);
  // The reply carries nothing; returning without an exception is the whole success signal.
  google::protobuf::Empty reply;
  EngineCall(*this, "/engine.EngineService/Resume", ctx, projectId, request, reply);
}

// Takes no variables, so there is no encoding step that could fail before the connection is made.
void Client::Fail(const Context& ctx, const std::string& projectId, const std::string& jobId,
                  const std::string& elementId, const std::string& errMessage) const {
  ::engine::FailRequest request;
  request.set_projectid(projectId);
  request.set_jobid(jobId);
  request.set_elementid(elementId);
  request.set_errormessage(errMessage);
  google::protobuf::Empty reply;
  EngineCall(*this, "/engine.EngineService/Fail", ctx, projectId, request, reply);
}

// Returns the result text undecoded. Errors come in a fixed order: connection, then missing data,
// then the call itself, then the reply's code.
std::string Client::AlgorithmRunById(const Context& ctx, const std::string& projectId, const std::string& id,
                                     In data) const {
  const auto connection = op::Stub(*this, Algorithm);
  if (!data.Present()) throw NewMsg("数据为空");
  ::algorithm::ClientRunByIdRequest request;
  try {
    // An encoder failure gets the same text as missing data, and its own message is dropped.
    request.set_data(data.Encode());
  } catch (const std::exception&) {
    throw NewMsg("数据为空");
  }
  request.set_id(id);
  api::Response reply;
  try {
    // An empty project is sent as "default" here, while EngineCall sends it as it is.
    op::Call(*connection, "/algorithm.AlgorithmService/Run", ctx,
             {{"x-request-project", projectId.empty() ? "default" : projectId}}, request, reply);
  } catch (const std::exception& e) {
    throw NewMsg("请求错误, %s", std::string(e.what()));
  }
  // Only code 200 counts as success; the reply's status is not consulted.
  if (reply.code() == 200) return reply.result();
  // The log gets the whole reply, the exception below just its code and detail.
  service::logger::Errorf("算法服务grpc响应错误: %+v", reply.ShortDebugString());
  throw service::errors::WrapResponseWithField(nullptr, 400, "", reply.code(), nullptr, "算法服务调用失败, %s",
                                               reply.detail());
}

}  // namespace apiclient
