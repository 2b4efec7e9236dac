// The fake platform service through the generated stubs over loopback: what
// it answers, what it records, its registration record in a real etcd, and
// the fake-platform program.
#include "tests/support/fake_platform.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "core/core.stubs.h"
#include "driver/driver.stubs.h"
#include "live/live.stubs.h"
#include "service/etcd/client.h"
#include "tests/support/require.h"

namespace {

namespace support = tests::support;
using apiclient::proto::StatusError;

// The channel is plaintext, and grpc connects it on the first call, so a service that cannot be
// reached shows up there and not here.
apiclient::proto::Channel Dial(const support::FakePlatformService& service) {
  return apiclient::proto::Direct(grpc::CreateChannel(service.Address(), grpc::InsecureChannelCredentials()));
}

// The envelope of a successful answer. The result is plain text, so a test that programs "[]"
// compares with the text "[]", not with a parsed value.
api::Response Ok(const std::string& result) {
  api::Response response;
  response.set_status(true);
  response.set_code(200);
  response.set_result(result);
  return response;
}

TEST(FakePlatformService, AnswersUnaryCallsAndRecordsThem) {
  support::FakePlatformService core("core");
  // Replies are keyed by the full method path. The constant comes from the generated stub, and the
  // literal path expected further down checks that constant too.
  core.Program(core::RoleServiceClient::kAdminRoleCheckPath, support::FakeReply::Of(Ok("true")));
  core::RoleServiceClient roles(Dial(core));
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-request-project", "p1");
  ctx.AddMetadata("authorization", "user-token");
  api::Response reply = roles.AdminRoleCheck(ctx, api::EmptyRequest());
  EXPECT_TRUE(reply.status());
  EXPECT_EQ(reply.result(), "true");

  core::TableDataServiceClient data(Dial(core));
  // "*" answers a path that has no reply of its own; Query has none here, so it gets "[]".
  core.Program("*", support::FakeReply::Of(Ok("[]")));
  core::QueryDataRequest query;
  query.set_table("t");
  query.set_query("{}");
  // A ClientContext serves a single call, so the second call needs its own.
  grpc::ClientContext ctx2;
  EXPECT_EQ(data.Query(ctx2, query).result(), "[]");

  // Both calls go to different clients but one service, so they share one list in order of
  // arrival. The size is asserted because the lines below index into it.
  auto calls = core.WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Path, "/core.RoleService/AdminRoleCheck");
  EXPECT_EQ(calls[0].First("x-request-project"), "p1");
  EXPECT_EQ(calls[0].First("authorization"), "user-token");
  ASSERT_EQ(calls[0].Requests.size(), 1u);
  EXPECT_EQ(calls[0].Requests[0], "");  // an empty request is zero bytes
  // grpc writes a peer with its scheme and port around the address, hence a search and not a
  // comparison.
  EXPECT_NE(calls[0].Peer.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(calls[1].Path, "/core.TableDataService/Query");
  // Requests holds the serialized bytes; Request parses them back into the named message type.
  EXPECT_EQ(calls[1].Request<core::QueryDataRequest>().query(), "{}");
}

// A responder computes each reply from its call and wins over a programmed
// reply of the same path.
TEST(FakePlatformService, AResponderAnswersFromTheCall) {
  support::FakePlatformService core("core");
  core.Program(core::TableDataServiceClient::kQueryPath, support::FakeReply::Of(Ok("programmed")));
  // The reply mixes a metadata value with a request field: project "p1" and table "t1" give
  // "p1:t1", then "p1:t2" for the second call. A fixed reply could not match both.
  core.Respond(core::TableDataServiceClient::kQueryPath, [](const support::FakeCall& call) {
    const auto request = call.Request<core::QueryDataRequest>();
    return support::FakeReply::Of(Ok(call.First("x-request-project") + ":" + request.table()));
  });
  core::TableDataServiceClient data(Dial(core));
  // The loop variable is a std::string, not a const char*, so that "p1:" + table below joins
  // strings.
  for (const std::string table : {"t1", "t2"}) {
    core::QueryDataRequest query;
    query.set_table(table);
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-request-project", "p1");
    EXPECT_EQ(data.Query(ctx, query).result(), "p1:" + table);
  }
  EXPECT_EQ(core.WaitForCalls(2).size(), 2u) << "answered calls are recorded as before";
}

TEST(FakePlatformService, ProgrammedStatusesAndUnknownPathsFailTheCall) {
  support::FakePlatformService core("core");
  // Only Get has a reply and there is no "*", so Query falls through to the unknown-method answer.
  core.Program(core::DeptServiceClient::kGetPath, support::FakeReply::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  core::DeptServiceClient depts(Dial(core));
  struct Case {
    // The context is a parameter because every case needs a fresh one; the client is captured by
    // reference and outlives the table.
    std::function<void(grpc::ClientContext&)> call;
    grpc::StatusCode code;
    std::string text;
  };
  const Case cases[] = {
      {[&](grpc::ClientContext& c) { depts.Get(c, api::GetOrDeleteRequest()); }, grpc::StatusCode::UNAVAILABLE,
       "rpc error: code = Unavailable desc = down"},
      {[&](grpc::ClientContext& c) { depts.Query(c, api::QueryRequest()); }, grpc::StatusCode::UNIMPLEMENTED,
       "rpc error: code = Unimplemented desc = unknown method /core.DeptService/Query"},
  };
  for (const Case& c : cases) {
    grpc::ClientContext ctx;
    try {
      c.call(ctx);
      // Reached only when the call returned without throwing. It records the failure and lets the
      // loop go on to the next case.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const StatusError& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

// A held reply: the client's deadline ends the call while it is held; a
// short hold still answers.
TEST(FakePlatformService, AHeldReplyHangsUntilTheClientGivesUp) {
  support::FakePlatformService core("core");
  support::FakeReply hanging = support::FakeReply::Of(Ok("late"));
  // Far longer than the 200 ms deadline below, so only the deadline can end the call.
  hanging.Delay = std::chrono::minutes(10);
  core.Program(core::TableSchemaServiceClient::kGetPath, hanging);
  support::FakeReply slow = support::FakeReply::Of(Ok("slow"));
  // The call that meets this hold sets no deadline, so it waits the 20 ms out and gets the reply.
  slow.Delay = std::chrono::milliseconds(20);
  core.Program(core::DeptServiceClient::kGetPath, slow);

  core::TableSchemaServiceClient tables(Dial(core));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  try {
    tables.Get(ctx, api::GetOrDeleteRequest());
    ADD_FAILURE() << "a reply held for 10 minutes came";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.Code(), grpc::StatusCode::DEADLINE_EXCEEDED) << e.what();
  }
  EXPECT_EQ(core.Calls(core::TableSchemaServiceClient::kGetPath).size(), 1u) << "recorded on arrival";

  core::DeptServiceClient depts(Dial(core));
  grpc::ClientContext ctx2;
  EXPECT_EQ(depts.Get(ctx2, api::GetOrDeleteRequest()).result(), "slow");

}

TEST(FakePlatformService, StopsWithoutWaitingOutAHeldReply) {
  // Held by pointer so that the test can destroy the service at a chosen moment, while a call is
  // still open.
  auto core = std::make_unique<support::FakePlatformService>("core");
  support::FakeReply hanging = support::FakeReply::Of(Ok("late"));
  hanging.Delay = std::chrono::minutes(10);
  core->Program(core::TableSchemaServiceClient::kGetPath, hanging);
  core::TableSchemaServiceClient tables(Dial(*core));
  grpc::ClientContext ctx;
  // The call blocks, so it runs on a thread of its own and turns either outcome into a string. The
  // future is declared after ctx and tables: if the test leaves early, its destructor joins the
  // thread before they are destroyed.
  auto held = std::async(std::launch::async, [&] {
    try {
      tables.Get(ctx, api::GetOrDeleteRequest());
      return std::string("answered");
    } catch (const StatusError& e) {
      return std::string(e.what());
    }
  });
  // Wait until the call has arrived. Without this the service could be gone before the client
  // connects, and the test would pass on a failed connection without any reply having been held.
  core->WaitForCalls(1, core::TableSchemaServiceClient::kGetPath);
  core.reset();  // cancels the held call
  EXPECT_NE(held.get(), "answered");
}

TEST(FakePlatformService, ServesTheBackupStreams) {
  support::FakePlatformService core("core");
  core::BackupServiceClient backups(Dial(core));

  core.Program(core::BackupServiceClient::kUploadPath, support::FakeReply::Of(Ok("")));
  grpc::ClientContext up_ctx;
  // Metadata is sent when the call starts, so it must be added before Upload.
  up_ctx.AddMetadata("password", "secret");
  auto upload = backups.Upload(up_ctx);
  for (const char* chunk : {"ab", "cd", "e"}) {
    core::UploadFileRequest request;
    request.set_data(chunk);
    ASSERT_TRUE(upload->Send(request));
  }
  // Ends the sending side, then waits for the single reply of the client stream.
  EXPECT_TRUE(upload->CloseAndRecv().status());
  auto uploads = core.WaitForCalls(1, core::BackupServiceClient::kUploadPath);
  // One entry per message sent, not one joined body: "ab", "cd", "e", so index 2 is "e".
  ASSERT_EQ(uploads[0].Requests.size(), 3u);
  EXPECT_EQ(uploads[0].Request<core::UploadFileRequest>(2).data(), "e");
  EXPECT_EQ(uploads[0].First("password"), "secret");

  core::DownloadFileResponse first, second;
  first.set_data("12");
  second.set_data("3");
  // Two messages and then a normal end: Recv is true twice and false the third time, which leaves
  // "12" + "3" in got.
  core.Program(core::BackupServiceClient::kDownloadPath, support::FakeReply::Stream({&first, &second}));
  api::GetOrDeleteRequest which;
  which.set_id("b1");
  grpc::ClientContext down_ctx;
  auto download = backups.Download(down_ctx, which);
  std::string got;
  core::DownloadFileResponse chunk;
  while (download->Recv(chunk)) got += chunk.data();
  EXPECT_EQ(got, "123");
  // The path narrows the list to downloads, so index 0 is this call although the upload was
  // recorded earlier.
  EXPECT_EQ(core.WaitForCalls(1, core::BackupServiceClient::kDownloadPath)[0].Request<api::GetOrDeleteRequest>().id(),
            "b1");

  // A stream that ends before any message is a transfer of nothing; one that
  // ends with an error reports it.
  core.Program(core::BackupServiceClient::kDownloadPath, support::FakeReply());
  // A default FakeReply has neither message nor error, so the first Recv returns false and does
  // not throw.
  grpc::ClientContext empty_ctx;
  EXPECT_FALSE(backups.Download(empty_ctx, which)->Recv(chunk));
  // Programming the same path again replaces the reply that was there.
  core.Program(core::BackupServiceClient::kDownloadPath,
               support::FakeReply::Status(grpc::StatusCode::NOT_FOUND, "no backup"));
  grpc::ClientContext failed_ctx;
  auto failed = backups.Download(failed_ctx, which);
  // Recv tells the two endings apart: false for a normal end, an exception for an error status.
  EXPECT_THROW(failed->Recv(chunk), StatusError);
}

TEST(FakePlatformService, ServesBidirectionalStreams) {
  support::FakePlatformService service("driver");
  driver::RunRequest request;
  request.set_request("r1");
  request.set_id("d1");
  service.Program(driver::DriverServiceClient::kWriteTagStreamPath, support::FakeReply::Stream({&request}));
  driver::DriverServiceClient drivers(Dial(service));
  grpc::ClientContext ctx;
  auto stream = drivers.WriteTagStream(ctx);
  driver::RunResult result;
  result.set_request("r0");
  ASSERT_TRUE(stream->Send(result));
  // Closes only the sending side; replies can still be read. Closing before the first Recv means
  // the test holds whether the service answers during or after the client's messages.
  ASSERT_TRUE(stream->CloseSend());
  driver::RunRequest got;
  ASSERT_TRUE(stream->Recv(got));
  EXPECT_EQ(got.id(), "d1");
  // Only one message was programmed, so the second Recv meets the end of the stream.
  EXPECT_FALSE(stream->Recv(got));
  EXPECT_EQ(service.Calls()[0].Request<driver::RunResult>().request(), "r0");
}

TEST(FakePlatformService, RegistersInEtcdAsThePlatformServicesDo) {
  VESPRIN_REQUIRE_SERVER(etcd, support::Etcd);
  service::etcd::Config config;
  config.Endpoints = {"http://" + etcd.Address()};
  auto client = service::etcd::NewConn(config);
  // The process id keeps test processes that share an etcd from seeing each other's records.
  const std::string name = "fake-" + std::to_string(getpid());
  // The closing slash matters: without it the prefix for "fake-12" would also match the keys of
  // "fake-123".
  const std::string prefix = "/microservices/" + name + "/";
  {
    // The block ends the service's life before the last check. The client is declared outside it,
    // so it is still there while the service is destroyed.
    support::FakePlatformService service(name);
    service.Register(*client, {{"group", "a"}}, "v1");
    auto found = client->GetPrefix(service::context::Background(), prefix);
    ASSERT_EQ(found.Kvs.size(), 1u);
    // With the name "fake-42" and port 5000 the key is "/microservices/fake-42/fake-42-5000".
    EXPECT_EQ(found.Kvs[0].Key, prefix + name + "-" + std::to_string(service.Port()));
    // In etcd a lease of 0 means none. A leased record expires by itself if its owner dies without
    // removing it.
    EXPECT_NE(found.Kvs[0].Lease, 0);
    auto record = nlohmann::json::parse(found.Kvs[0].Value);
    EXPECT_EQ(record["name"], name);
    EXPECT_EQ(record["version"], "v1");
    EXPECT_EQ(record["metadata"], nlohmann::json({{"group", "a"}}));
    EXPECT_EQ(record["endpoints"], nlohmann::json::array({"grpc://" + service.Address()}));
  }
  EXPECT_TRUE(client->GetPrefix(service::context::Background(), prefix).Kvs.empty());
}

TEST(FakePlatformProgram, ServesTheRepliesOfItsFile) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/fake-platform-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string file = std::string(dir_template) + "/replies.json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the program starts. Code 5 of the "*" entry reaches the client as NOT_FOUND.
  std::ofstream(file) << R"({"services": [{"name": "live", "replies": {
      "/live.LiveService/Create": {"status": true, "code": 200, "resultText": "rtsp/path"},
      "*": {"error": {"code": 5, "message": "nothing here"}}}}]})";

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's standard output becomes the pipe; both original descriptors are then spare and
    // are closed.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(FAKE_PLATFORM_BINARY, FAKE_PLATFORM_BINARY, file.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl failed. _exit skips the exit handlers and buffered output that the
    // child copied from the test binary.
    _exit(127);
  }
  // The parent must drop its copy of the write end, or fgets would never see end of file if the
  // program died.
  close(out[1]);
  // The FILE now owns out[0]; the fclose at the end closes both.
  FILE* lines = fdopen(out[0], "r");
  char line[4096];
  std::string address;
  bool ready = false;
  while (std::fgets(line, sizeof line, lines)) {
    std::string text(line);
    if (text.rfind("live ", 0) == 0) address = text.substr(5, text.size() - 6);
    if (text == "ready\n") {
      ready = true;
      break;
    }
  }
  ASSERT_TRUE(ready) << "fake-platform ended before it was ready";
  auto channel = apiclient::proto::Direct(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  live::LiveServiceClient live(channel);
  EXPECT_EQ(live.Create(ctx, api::CreateRequest()).result(), "rtsp/path");
  // Each call is printed as it is recorded.
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr) << "no line for the call";
  const std::string printed(line);
  ASSERT_EQ(printed.rfind("call ", 0), 0u) << printed;
  // The rest of the line after the 5 characters of "call " is one JSON object.
  const auto call = nlohmann::json::parse(printed.substr(5));
  EXPECT_EQ(call["service"], "live");
  EXPECT_EQ(call["path"], "/live.LiveService/Create");
  EXPECT_EQ(call["requests"], nlohmann::json::array({""})) << "one empty request";
  // grpc adds this entry itself, so the line shows metadata as received and not just what a test
  // set.
  EXPECT_TRUE(call["metadata"].contains("user-agent")) << call.dump();
  grpc::ClientContext other;
  try {
    core::AppServiceClient(channel).Get(other, api::GetOrDeleteRequest());
    ADD_FAILURE() << "no error";
  } catch (const StatusError& e) {
    // "*" also covers a service that the file does not name; otherwise the code would be
    // UNIMPLEMENTED.
    EXPECT_EQ(e.Code(), grpc::StatusCode::NOT_FOUND);
  }
  // Tokens and access keys are not printed.
  grpc::ClientContext token_ctx;
  token_ctx.AddMetadata("authorization", "user-token");
  api::TokenRequest keys;
  keys.set_ak("access-key");
  keys.set_sk("secret-key");
  try {
    core::AppServiceClient(channel).GetToken(token_ctx, keys);
  } catch (const StatusError&) {
    // The "*" reply.
  }
  std::string token_line;
  // The line of the AppService Get call comes first and has to be read past.
  while (token_line.empty() && std::fgets(line, sizeof line, lines)) {
    if (std::string(line).find("/core.AppService/GetToken") != std::string::npos) token_line = line;
  }
  ASSERT_FALSE(token_line.empty()) << "no line for the token call";
  // Both key values end in "key", so one search covers the two.
  EXPECT_EQ(token_line.find("key"), std::string::npos) << token_line;
  EXPECT_EQ(token_line.find("user-token"), std::string::npos) << token_line;
  const auto token_call = nlohmann::json::parse(token_line.substr(5));
  // The entry stays and only its content is replaced, so the number of requests can still be read.
  EXPECT_EQ(token_call["requests"], nlohmann::json::array({"(hidden)"}));
  EXPECT_EQ(token_call["metadata"]["authorization"], "(hidden)");
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit code 0 after SIGTERM means the program handled the signal; the default action would make
  // WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Closed only after the program has ended, so a line it prints while stopping does not hit a
  // broken pipe.
  std::fclose(lines);
  std::remove(file.c_str());
  rmdir(dir_template);
}

}  // namespace
