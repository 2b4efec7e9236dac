// The core service's backup operations: rows of the call engine, and the
// upload and download streams.
#include <grpcpp/client_context.h>

#include <algorithm>
#include <array>
#include <istream>
#include <ostream>

#include "api/api.pb.h"
#include "apiclient/apicontext/apicontext.h"
#include "apiclient/client.h"
#include "apiclient/core/client.h"
#include "core/core.pb.h"
#include "service/logger/logger.h"

namespace apiclient {

namespace {

// A borrowed pointer: CoreClient keeps the ownership, and the result is null when no core holder
// is set.
conn::Holder* Core(const Client& c) { return c.CoreClient.get(); }

}  // namespace

#define APICLIENT_OPERATIONS_FILE "apiclient/operations/backup.def"
#define APICLIENT_OPERATIONS_ROWS BackupOperations
#include "apiclient/operation_define.h"

void Client::QueryBackup(const Context& ctx, const std::string& projectId, In query, Out result,
                         std::int64_t& count) const {
  // count is assigned only after Run returns, so a failed query leaves the caller's value as it
  // was.
  count =
      op::Run(*this, kQueryBackup, ctx, op::QueryArgs{.Project = projectId, .Query = query, .Result = result}).Count;
}

std::string Client::GetBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                              Out result) const {
  std::string bytes =
      op::Run(*this, kGetBackup, ctx, op::GetArgs{.Project = projectId, .Id = id, .Result = result}).Bytes;
  // Decoding is optional: without a result the raw bytes are simply returned. If decoding fails
  // the caller gets the exception and not the bytes.
  if (result.Present()) {
    service::logger::Infof("res.GetResult():%+v", bytes);
    try {
      result.Decode(bytes);
    } catch (const std::exception& e) {
      throw errors::NewMsg("解析请求结果错误, %s", std::string(e.what()));
    }
  }
  return bytes;
}

namespace {

// The largest piece of an upload, in bytes: a backup of 2500 bytes goes out as 1024, 1024 and 452.
constexpr std::size_t kChunk = 1024;

// The call's context with the backup metadata; the password travels only
// here.
apicontext::CallLink FillBackupContext(const Context& ctx, const std::string& projectId, const std::string& password,
                                      const std::string* id, ::grpc::ClientContext& context) {
  // An empty project id is sent as "default". GetGrpcContext replaces the metadata ctx already
  // carried, so none of the caller's earlier entries reach the backup service.
  apicontext::Metadata md{{"x-request-project", projectId.empty() ? "default" : projectId}, {"password", password}};
  if (id != nullptr) md["id"] = *id;
  return apicontext::FillClientContext(apicontext::GetGrpcContext(ctx, md), context);
}

}  // namespace

void Client::UploadBackup(const Context& ctx, const std::string& projectId, const std::string& password,
                          std::int64_t size, std::istream& reader) const {
  using errors::NewMsg;
  // Refused before a connection is asked for. A size of 0 is accepted: the loop sends no chunk,
  // and the service's reply still decides the outcome.
  if (size < 0) throw NewMsg("读取备份文件错误:%s", "size " + std::to_string(size) + " is negative");
  const auto connection = op::Stub(*this, Core);
  ::grpc::ClientContext context;
  // Declared between context and stream on purpose: destruction runs backwards, so the stream ends
  // first, then the link lets go, and the gRPC context goes last.
  const auto link = FillBackupContext(ctx, projectId, password, nullptr, context);
  std::unique_ptr<proto::ClientWriter<::core::UploadFileRequest, api::Response>> stream;
  try {
    stream = proto::OpenClientStream<::core::UploadFileRequest, api::Response>(connection, "/core.BackupService/Upload",
                                                                               context);
  } catch (const std::exception& e) {
    throw NewMsg("请求错误, %s", std::string(e.what()));
  }
  // Exactly size bytes: the last chunk is cut to what is left, and an input
  // that ends early fails without sending its last piece.
  std::array<char, kChunk> buffer{};
  ::core::UploadFileRequest chunk;
  std::int64_t total = 0;
  while (total < size) {
    const auto want = static_cast<std::streamsize>(std::min<std::int64_t>(kChunk, size - total));
    reader.read(buffer.data(), want);
    const std::streamsize got = reader.gcount();
    if (got < want) throw NewMsg("读取备份文件错误:%s", std::string(reader.eof() ? "EOF" : "read error"));
    chunk.set_data(buffer.data(), static_cast<std::size_t>(got));
    // A false Send says that the stream has ended but not why. Closing it brings out the service's
    // final error as an exception, whose text replaces the general "stream closed".
    if (!stream->Send(chunk)) {
      std::string reason = "stream closed";
      try {
        stream->CloseAndRecv();
      } catch (const std::exception& e) {
        reason = e.what();
      }
      throw NewMsg("grpc发送备份文件错误:%s", reason);
    }
    total += got;
  }
  // The service answers once the client has closed its side: a refusal there
  // is the upload's failure.
  api::Response reply;
  try {
    reply = stream->CloseAndRecv();
  } catch (const std::exception& e) {
    throw NewMsg("CloseSend错误:%s", std::string(e.what()));
  }
  // The stream can end well while the service still rejects the backup, so the reply's own status
  // is checked as well.
  if (!reply.status()) throw op::Refusal(op::Shape::Core, reply);
}

void Client::DownloadBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                            const std::string& password, std::ostream& writer) const {
  using errors::NewMsg;
  const auto connection = op::Stub(*this, Core);
  api::GetOrDeleteRequest request;
  request.set_id(id);
  ::grpc::ClientContext context;
  // The id travels twice, in the request and in the metadata; the upload passes null here and
  // sends none.
  const auto link = FillBackupContext(ctx, projectId, password, &id, context);
  std::unique_ptr<proto::ClientReader<::core::DownloadFileResponse>> stream;
  try {
    stream = proto::OpenServerStream<::core::DownloadFileResponse>(connection, "/core.BackupService/Download", context,
                                                                   request);
  } catch (const std::exception& e) {
    throw NewMsg("请求错误, %s", std::string(e.what()));
  }
  ::core::DownloadFileResponse chunk;
  for (;;) {
    try {
      // False is the regular end of the download, while a broken stream throws. Chunks are written
      // as they arrive, so after a failure the writer may already hold the first part of the
      // backup.
      if (!stream->Recv(chunk)) return;
    } catch (const std::exception& e) {
      throw NewMsg("stream.Recv错误, %s", std::string(e.what()));
    }
    const std::size_t n = chunk.data().size();
    service::logger::Infof("数据长度:%+v", n);
    writer.write(chunk.data().data(), static_cast<std::streamsize>(n));
    // Checked after each chunk, so the download stops at the first failed write and does not read
    // the rest of the stream.
    if (!writer) throw NewMsg(" w.Write错误, %s", std::string("write failed"));
    service::logger::Infof("写入数据长度:%+v", n);
  }
}
}  // namespace apiclient
