/*
 * Carries out stub calls over gRPC using only the protobuf base class, so one template
 * instantiation serves all message types. Both kinds of call first ask the Connection for a
 * channel, then build the method from the path. A unary call blocks until its status is known; a
 * stream stays open until Recv reaches its end or the handle is destroyed. Failed statuses are
 * thrown as StatusError.
 */
#include "apiclient/proto/stub.h"

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/impl/codegen/sync_stream.h>

namespace apiclient::proto {

using Message = google::protobuf::Message;

namespace {

class DirectConnection final : public Connection {
 public:
  explicit DirectConnection(std::shared_ptr<::grpc::ChannelInterface> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<::grpc::ChannelInterface> Pick(const char*, ::grpc::ClientContext&, bool) override {
    return channel_;
  }

 private:
  std::shared_ptr<::grpc::ChannelInterface> channel_;
};

}  // namespace

Channel Direct(std::shared_ptr<::grpc::ChannelInterface> channel) {
  return std::make_shared<DirectConnection>(std::move(channel));
}

void Unary(Connection& connection, const char* path, ::grpc::ClientContext& context, const Message& request,
           Message& reply) {
  // Held until the blocking call returns, since gRPC gets only the raw pointer.
  const std::shared_ptr<::grpc::ChannelInterface> channel = connection.Pick(path, context, false);
  const ::grpc::internal::RpcMethod method(path, ::grpc::internal::RpcMethod::NORMAL_RPC);
  ::grpc::Status status =
      ::grpc::internal::BlockingUnaryCall<Message, Message>(channel.get(), method, &context, request, &reply);
  if (!status.ok()) throw StatusError(status);
}

struct RawStream::Impl {
  std::shared_ptr<::grpc::ChannelInterface> channel;  // kept for the stream's life
  std::unique_ptr<::grpc::ClientReaderWriter<Message, Message>> stream;
  // Set once Finish is due to be called, which must happen only once per stream.
  bool finished = false;
};

// Keeps a reference to context, which must outlive this object. If Pick throws, the destructor
// does not run, so it never meets a null stream.
RawStream::RawStream(Connection& connection, const char* path, ::grpc::ClientContext& context)
    : impl_(std::make_unique<Impl>()), context_(context) {
  impl_->channel = connection.Pick(path, context, true);
  const ::grpc::internal::RpcMethod method(path, ::grpc::internal::RpcMethod::BIDI_STREAMING);
  impl_->stream.reset(::grpc::internal::ClientReaderWriterFactory<Message, Message>::Create(impl_->channel.get(),
                                                                                            method, &context));
}

RawStream::~RawStream() {
  if (!impl_->finished) {
    // An abandoned stream must still be finished; cancelling first keeps
    // Finish from waiting on a peer that has more to say.
    context_.TryCancel();
    impl_->stream->Finish();
  }
}

bool RawStream::Send(const Message& message) { return impl_->stream->Write(message); }

bool RawStream::CloseSend() { return impl_->stream->WritesDone(); }

bool RawStream::Recv(Message& message) {
  if (impl_->finished) return false;
  if (impl_->stream->Read(&message)) return true;
  // Set before Finish and the throw, so the destructor does not finish again. Later calls return
  // false, which means an error is thrown only once.
  impl_->finished = true;
  ::grpc::Status status = impl_->stream->Finish();
  if (!status.ok()) throw StatusError(status);
  return false;
}

}  // namespace apiclient::proto
