// The generated etcd v3 messages and stubs against a real etcd: each call the
// client relies on is answered, and its reply reads back as sent.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "service/etcd/client.h"
#include "service/etcd/proto/rpc.grpc.pb.h"
#include "tests/support/require.h"

namespace {

namespace support = tests::support;
namespace pb = etcdserverpb;

// Calls etcd through the generated stubs directly, without the service's own client except for its
// prefix arithmetic. The main test follows one set of keys through its life: write, read, lease,
// watch, range delete and revocation, where later steps depend on the ids and keys of earlier
// ones. The fixture keeps one channel with a stub per service, and its Put and Range helpers
// report a failed call themselves. This limit applies to each call, and for a stream to its whole
// life.
constexpr auto kCallTimeout = std::chrono::seconds(10);

// gRPC deadlines are points in time, not durations, and must be set before the call starts.
// Without one, a server that never answers would hang the test.
void SetDeadline(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
}


// Puts the numeric code before the message, so an unreachable server reads as 14 followed by
// gRPC's text.
std::string Describe(const grpc::Status& status) {
  return std::to_string(status.error_code()) + " " + status.error_message();
}

class EtcdProtoTest : public ::testing::Test {
 protected:
  // Creating the channel does not wait for a connection; a server that cannot be reached shows up
  // as a failed status on the first call. All four stubs share the channel.
  void Connect(const support::ServerInfo& etcd) {
    channel_ = grpc::CreateChannel(etcd.Address(), grpc::InsecureChannelCredentials());
    kv_ = pb::KV::NewStub(channel_);
    lease_ = pb::Lease::NewStub(channel_);
    watch_ = pb::Watch::NewStub(channel_);
    auth_ = pb::Auth::NewStub(channel_);
  }

  // A lease of 0 means the key is bound to none. Fatal assertions need a void function, so a
  // failure is recorded with EXPECT and the caller gets the response as it stands.
  pb::PutResponse Put(const std::string& key, const std::string& value, int64_t lease = 0) {
    pb::PutRequest request;
    request.set_key(key);
    request.set_value(value);
    request.set_lease(lease);
    pb::PutResponse response;
    grpc::ClientContext context;
    SetDeadline(context);
    grpc::Status status = kv_->Put(&context, request, &response);
    EXPECT_TRUE(status.ok()) << "Put " << key << ": " << Describe(status);
    return response;
  }

  // With an empty range_end etcd looks up exactly one key. Otherwise the range is half open: key
  // is included, range_end is not.
  pb::RangeResponse Range(const std::string& key, const std::string& range_end = {}) {
    pb::RangeRequest request;
    request.set_key(key);
    request.set_range_end(range_end);
    pb::RangeResponse response;
    grpc::ClientContext context;
    SetDeadline(context);
    grpc::Status status = kv_->Range(&context, request, &response);
    EXPECT_TRUE(status.ok()) << "Range " << key << ": " << Describe(status);
    return response;
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::KV::Stub> kv_;
  std::unique_ptr<pb::Lease::Stub> lease_;
  std::unique_ptr<pb::Watch::Stub> watch_;
  std::unique_ptr<pb::Auth::Stub> auth_;
};

TEST_F(EtcdProtoTest, KeysLeasesAndWatchRoundTrip) {
  VESPRIN_REQUIRE_SERVER(etcd, support::Etcd);
  Connect(etcd);
  // Unique per process: test binaries share the server.
  const std::string prefix = "/vesprin-test/etcd-proto/" + std::to_string(getpid()) + "/";
  // The end is the prefix with its last byte raised by one. Since "0" follows "/", a prefix ending
  // in "123/" gets an end of "1230", and every key below the prefix sorts before it.
  const std::string prefix_end = service::etcd::PrefixEnd(prefix);

  // A value with a NUL and a high byte: keys and values are bytes, not text.
  const std::string value("v\0\xff", 3);
  pb::PutResponse put = Put(prefix + "plain", value);
  EXPECT_GT(put.header().revision(), 0);

  pb::RangeResponse got = Range(prefix + "plain");
  ASSERT_EQ(got.kvs_size(), 1);
  EXPECT_EQ(got.kvs(0).key(), prefix + "plain");
  EXPECT_EQ(got.kvs(0).value(), value);
  // The key's last change is this very Put, so both revisions agree. Version counts the writes
  // since the key was created, hence 1.
  EXPECT_EQ(got.kvs(0).mod_revision(), put.header().revision());
  EXPECT_EQ(got.kvs(0).version(), 1);
  EXPECT_EQ(got.kvs(0).lease(), 0);

  // Lease: grant, attach a key, renew it once on the stream, ask what is left.
  pb::LeaseGrantRequest grant_request;
  grant_request.set_ttl(15);
  pb::LeaseGrantResponse grant;
  {
    // A ClientContext serves one call only, so each call gets its own block with a fresh one.
    grpc::ClientContext context;
    SetDeadline(context);
    grpc::Status status = lease_->LeaseGrant(&context, grant_request, &grant);
    ASSERT_TRUE(status.ok()) << "LeaseGrant: " << Describe(status);
  }
  // Fatal, because the steps below would mean nothing without a valid lease id.
  ASSERT_NE(grant.id(), 0);
  EXPECT_EQ(grant.ttl(), 15);
  EXPECT_EQ(grant.error(), "");
  Put(prefix + "leased", "alive", grant.id());
  EXPECT_EQ(Range(prefix + "leased").kvs(0).lease(), grant.id());

  {
    grpc::ClientContext context;
    SetDeadline(context);
    auto stream = lease_->LeaseKeepAlive(&context);
    pb::LeaseKeepAliveRequest ping;
    ping.set_id(grant.id());
    ASSERT_TRUE(stream->Write(ping)) << "LeaseKeepAlive stream closed on write";
    pb::LeaseKeepAliveResponse pong;
    ASSERT_TRUE(stream->Read(&pong)) << "no LeaseKeepAlive reply within the deadline";
    EXPECT_EQ(pong.id(), grant.id());
    EXPECT_GT(pong.ttl(), 0);
    // A renewal sets the remaining time back to the granted 15 seconds, so it can reach that value
    // but not pass it.
    EXPECT_LE(pong.ttl(), 15);
    // Tells the server that no more pings follow, so it can end the stream with OK. Otherwise
    // Finish would wait until the deadline.
    stream->WritesDone();
    grpc::Status status = stream->Finish();
    EXPECT_TRUE(status.ok()) << "LeaseKeepAlive: " << Describe(status);
  }

  {
    pb::LeaseTimeToLiveRequest request;
    request.set_id(grant.id());
    // The attached keys are returned only on request; without this the list would be empty.
    request.set_keys(true);
    pb::LeaseTimeToLiveResponse response;
    grpc::ClientContext context;
    SetDeadline(context);
    grpc::Status status = lease_->LeaseTimeToLive(&context, request, &response);
    ASSERT_TRUE(status.ok()) << "LeaseTimeToLive: " << Describe(status);
    EXPECT_EQ(response.id(), grant.id());
    EXPECT_EQ(response.grantedttl(), 15);
    EXPECT_GT(response.ttl(), 0);
    ASSERT_EQ(response.keys_size(), 1);
    EXPECT_EQ(response.keys(0), prefix + "leased");
  }

  // Watch on the prefix: the created reply first, then the event of a Put.
  {
    grpc::ClientContext context;
    SetDeadline(context);
    auto stream = watch_->Watch(&context);
    pb::WatchRequest create;
    create.mutable_create_request()->set_key(prefix);
    create.mutable_create_request()->set_range_end(prefix_end);
    ASSERT_TRUE(stream->Write(create)) << "Watch stream closed on write";
    pb::WatchResponse created;
    // This reply has to be read before the Put. The request names no start revision, so the watch
    // reports only changes made after its creation, and an earlier Put could be missed.
    ASSERT_TRUE(stream->Read(&created)) << "no Watch created reply within the deadline";
    EXPECT_TRUE(created.created());
    EXPECT_EQ(created.events_size(), 0);

    pb::PutResponse watched_put = Put(prefix + "watched", "seen");
    pb::WatchResponse changes;
    ASSERT_TRUE(stream->Read(&changes)) << "no Watch event within the deadline";
    // One stream can carry several watches, and the id tells to which of them a reply belongs.
    EXPECT_EQ(changes.watch_id(), created.watch_id());
    ASSERT_EQ(changes.events_size(), 1);
    const mvccpb::Event& event = changes.events(0);
    EXPECT_EQ(event.type(), mvccpb::Event::PUT);
    EXPECT_EQ(event.kv().key(), prefix + "watched");
    EXPECT_EQ(event.kv().value(), "seen");
    EXPECT_EQ(event.kv().mod_revision(), watched_put.header().revision());

    pb::WatchRequest cancel;
    // Cancelling by id ends this watch but not the stream, so the confirmation can still be read
    // from it.
    cancel.mutable_cancel_request()->set_watch_id(created.watch_id());
    ASSERT_TRUE(stream->Write(cancel)) << "Watch stream closed on cancel";
    pb::WatchResponse canceled;
    ASSERT_TRUE(stream->Read(&canceled)) << "no Watch cancel reply within the deadline";
    EXPECT_TRUE(canceled.canceled());
    EXPECT_EQ(canceled.watch_id(), created.watch_id());
    // The stream is cut off here on purpose, so the status from Finish may well be a cancellation
    // and is not checked.
    context.TryCancel();
    stream->Finish();
  }

  // Everything under the prefix goes at once; nothing outside it is touched.
  const std::string outside = prefix_end + "outside";
  Put(outside, "kept");
  {
    pb::DeleteRangeRequest request;
    request.set_key(prefix);
    request.set_range_end(prefix_end);
    pb::DeleteRangeResponse response;
    grpc::ClientContext context;
    SetDeadline(context);
    grpc::Status status = kv_->DeleteRange(&context, request, &response);
    ASSERT_TRUE(status.ok()) << "DeleteRange: " << Describe(status);
    // The three keys are "plain", "leased" and "watched".
    EXPECT_EQ(response.deleted(), 3);
  }
  EXPECT_EQ(Range(prefix, prefix_end).kvs_size(), 0);
  EXPECT_EQ(Range(outside).kvs_size(), 1);

  {
    pb::DeleteRangeRequest request;
    // No range_end is set, so exactly this key is deleted.
    request.set_key(outside);
    pb::DeleteRangeResponse response;
    grpc::ClientContext context;
    SetDeadline(context);
    EXPECT_TRUE(kv_->DeleteRange(&context, request, &response).ok());
    EXPECT_EQ(response.deleted(), 1);
  }
  {
    // Deleting a key does not end its lease, so the lease outlived "leased" and has to be revoked
    // separately.
    pb::LeaseRevokeRequest request;
    request.set_id(grant.id());
    pb::LeaseRevokeResponse response;
    grpc::ClientContext context;
    SetDeadline(context);
    grpc::Status status = lease_->LeaseRevoke(&context, request, &response);
    EXPECT_TRUE(status.ok()) << "LeaseRevoke: " << Describe(status);
    EXPECT_GT(response.header().revision(), 0);
  }
}

// The test server runs without users: the server knows the method and says
// so, where a wrong service or method name would be UNIMPLEMENTED.
TEST_F(EtcdProtoTest, AuthenticateReachesTheServer) {
  VESPRIN_REQUIRE_SERVER(etcd, support::Etcd);
  Connect(etcd);
  // The credentials play no part in the result: the server refuses because authentication is
  // switched off, before it would matter who asks.
  pb::AuthenticateRequest request;
  request.set_name("nobody");
  request.set_password("wrong");
  pb::AuthenticateResponse response;
  grpc::ClientContext context;
  SetDeadline(context);
  grpc::Status status = auth_->Authenticate(&context, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << Describe(status);
  EXPECT_EQ(status.error_message(), "etcdserver: authentication is not enabled");
}

}  // namespace
