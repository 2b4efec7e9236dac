// What the generated client stubs stand on: one unary call and one stream
// handle over the base message type, compiled once here, so that a stub
// method is a single inline call and no stub instantiates gRPC's templates.
//
// Threads: a stub may be used by any number of threads at once; a stream
// handle by one thread at a time.
#pragma once

#include <memory>

#include "service/grpc/status.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace grpc {
class ChannelInterface;
class ClientContext;
}  // namespace grpc

namespace apiclient::proto {

using service::grpc::StatusError;

// What a stub calls through: it chooses the channel of each call (a
// connection may spread its calls over several), and may prepare the call's
// context first (its deadline). Pick throws StatusError to fail a call before
// anything is sent.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::shared_ptr<::grpc::ChannelInterface> Pick(const char* path, ::grpc::ClientContext& context,
                                                          bool stream) = 0;
};

using Channel = std::shared_ptr<Connection>;

// A connection over one plain gRPC channel: every call goes there as it is.
Channel Direct(std::shared_ptr<::grpc::ChannelInterface> channel);

// Sends request on path and reads the one reply into reply; throws
// StatusError when the call fails.
void Unary(Connection& connection, const char* path, ::grpc::ClientContext& context,
           const google::protobuf::Message& request, google::protobuf::Message& reply);

// One open stream, whatever its kind: on the wire client, server and
// bidirectional streams differ only in how many messages each side sends.
class RawStream {
 public:
  // Opens the stream; the call starts at once.
  RawStream(Connection& connection, const char* path, ::grpc::ClientContext& context);
  ~RawStream();
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;

  // False when the stream is broken: the reason comes from Recv.
  bool Send(const google::protobuf::Message& message);
  // Closes the sending side.
  bool CloseSend();
  // The next message; false at the end of a stream that ended well; throws
  // StatusError when the stream ended with an error.
  bool Recv(google::protobuf::Message& message);
  ::grpc::ClientContext& Context() { return context_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ::grpc::ClientContext& context_;
};

// A stream on which the client sends W and receives R.
template <class W, class R>
class ClientReaderWriter {
 public:
  explicit ClientReaderWriter(std::unique_ptr<RawStream> raw) : raw_(std::move(raw)) {}
  bool Send(const W& message) { return raw_->Send(message); }
  bool CloseSend() { return raw_->CloseSend(); }
  bool Recv(R& message) { return raw_->Recv(message); }
  ::grpc::ClientContext& Context() { return raw_->Context(); }

 private:
  std::unique_ptr<RawStream> raw_;
};

// A client stream: many W, then one Reply.
template <class W, class Reply>
class ClientWriter {
 public:
  explicit ClientWriter(std::unique_ptr<RawStream> raw) : raw_(std::move(raw)) {}
  bool Send(const W& message) { return raw_->Send(message); }
  // Closes the sending side and waits for the reply; throws StatusError when
  // the call failed.
  Reply CloseAndRecv() {
    raw_->CloseSend();
    Reply reply;
    if (!raw_->Recv(reply)) throw StatusError(::grpc::StatusCode::INTERNAL, "stream ended without a reply");
    Reply extra;
    while (raw_->Recv(extra)) {
    }
    return reply;
  }
  ::grpc::ClientContext& Context() { return raw_->Context(); }

 private:
  std::unique_ptr<RawStream> raw_;
};

// A server stream: the request went when the stream opened; then many R.
template <class R>
class ClientReader {
 public:
  explicit ClientReader(std::unique_ptr<RawStream> raw) : raw_(std::move(raw)) {}
  bool Recv(R& message) { return raw_->Recv(message); }
  ::grpc::ClientContext& Context() { return raw_->Context(); }

 private:
  std::unique_ptr<RawStream> raw_;
};

template <class Reply, class Request>
Reply CallUnary(const Channel& channel, const char* path, ::grpc::ClientContext& context, const Request& request) {
  Reply reply;
  Unary(*channel, path, context, request, reply);
  return reply;
}

template <class W, class R>
std::unique_ptr<ClientReaderWriter<W, R>> OpenBidi(const Channel& channel, const char* path,
                                                   ::grpc::ClientContext& context) {
  return std::make_unique<ClientReaderWriter<W, R>>(std::make_unique<RawStream>(*channel, path, context));
}

template <class W, class Reply>
std::unique_ptr<ClientWriter<W, Reply>> OpenClientStream(const Channel& channel, const char* path,
                                                         ::grpc::ClientContext& context) {
  return std::make_unique<ClientWriter<W, Reply>>(std::make_unique<RawStream>(*channel, path, context));
}

// Sends request and closes the sending side at once; a failure to send shows
// on the first Recv.
template <class R, class Request>
std::unique_ptr<ClientReader<R>> OpenServerStream(const Channel& channel, const char* path,
                                                  ::grpc::ClientContext& context, const Request& request) {
  auto raw = std::make_unique<RawStream>(*channel, path, context);
  if (raw->Send(request)) raw->CloseSend();
  return std::make_unique<ClientReader<R>>(std::move(raw));
}

}  // namespace apiclient::proto
