// The typed operations and pipelines over a recording stand-in: the
// commands they send and how they read replies.
#include "service/redisdb/client.h"

#include <gtest/gtest.h>

#include <deque>

namespace service::redisdb {
namespace {

using namespace std::chrono_literals;
using Kind = Reply::Kind;

Reply Status(std::string text) { return Reply{Kind::Status, std::move(text), 0, {}}; }
Reply Integer(std::int64_t n) { return Reply{Kind::Integer, "", n, {}}; }
Reply Text(std::string text) { return Reply{Kind::String, std::move(text), 0, {}}; }
Reply Error(std::string text) { return Reply{Kind::Error, std::move(text), 0, {}}; }
Reply NilReply() { return Reply{}; }

// Queues scripted answers and keeps the commands it was handed, so a test checks both directions
// without a server. Do and Process take answers off the same queue, front first.
class Recording : public Client {
 public:
  Reply Do(const context::Context&, const Command& command) override {
    sent.push_back(command);
    Reply r = Next();
    // Do throws on nil and on errors, as the single-command operations expect, while Process hands
    // both back as plain replies and leaves it to the pipeline to match each one to its command.
    if (r.kind == Kind::Nil) throw Nil();
    if (r.kind == Kind::Error) throw ServerError(r.text);
    return r;
  }
  std::vector<Reply> Process(const context::Context&, const std::vector<Command>& commands, bool tx) override {
    transactions.push_back(tx);
    std::vector<Reply> out;
    for (const auto& c : commands) {
      sent.push_back(c);
      out.push_back(Next());
    }
    return out;
  }
  Reply Next() {
    // An empty queue answers OK, so a test that looks at the sent commands alone need not script
    // anything; the table in SetExpirations relies on this.
    if (replies.empty()) return Status("OK");
    Reply r = replies.front();
    replies.pop_front();
    return r;
  }

  std::vector<Command> sent;
  std::deque<Reply> replies;
  std::vector<bool> transactions;
};

TEST(ClientOpsTest, SetExpirations) {
  struct Case {
    Duration expiration;
    Command want;
  };
  // Whole seconds go out as EX and finer values as PX: 12h is 43200 seconds, but 1500ms would lose
  // half a second under EX. 10us is below a millisecond and is raised to PX 1 instead of becoming
  // zero. Zero and -5s send no expiry, while a single negative tick keeps the key's present one.
  const Case cases[] = {
      {0s, {"SET", "k", "v"}},
      {-5s, {"SET", "k", "v"}},
      {12h, {"SET", "k", "v", "EX", "43200"}},
      {1500ms, {"SET", "k", "v", "PX", "1500"}},
      {200ms, {"SET", "k", "v", "PX", "200"}},
      {10us, {"SET", "k", "v", "PX", "1"}},
      {Duration(-1), {"SET", "k", "v", "KEEPTTL"}},
  };
  for (const Case& c : cases) {
    Recording r;
    EXPECT_EQ(r.Set(context::Background(), "k", "v", c.expiration), "OK");
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], c.want) << c.expiration.count();
  }
  Recording r;
  // SET with NX answers nil when the key exists; SetNX must report that as false and not let the
  // Nil from Do escape.
  r.replies = {Status("OK"), NilReply()};
  EXPECT_TRUE(r.SetNX(context::Background(), "k", "v", 2s));
  EXPECT_FALSE(r.SetNX(context::Background(), "k", "v", 0s));
  EXPECT_EQ(r.sent[0], (Command{"SET", "k", "v", "EX", "2", "NX"}));
  EXPECT_EQ(r.sent[1], (Command{"SET", "k", "v", "NX"}));
}

TEST(ClientOpsTest, UnlockRunsTheScriptByDigestThenByText) {
  Recording r;
  // The first answer goes to EVALSHA and the second to EVAL. An integer 0 from the script does not
  // make Unlock throw.
  r.replies = {Error("NOSCRIPT No matching script. Please use EVAL."), Integer(0)};
  r.Unlock(context::Background(), "lock", "token");
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[0], (Command{"EVALSHA", UnlockScript().Hash(), "1", "lock", "token"}));
  EXPECT_EQ(r.sent[1], (Command{"EVAL", UnlockScript().Src(), "1", "lock", "token"}));
  // EVALSHA names a script by its SHA-1 in hex, which is 40 characters.
  EXPECT_EQ(UnlockScript().Hash().size(), 40u);

  Recording other;
  other.replies = {Error("ERR boom")};
  EXPECT_THROW(other.Unlock(context::Background(), "lock", "token"), ServerError);
  EXPECT_EQ(other.sent.size(), 1u) << "only NOSCRIPT sends the text";
}

TEST(ClientOpsTest, ReplyConversions) {
  EXPECT_THROW(AsText(NilReply()), Nil);
  EXPECT_THROW(AsInteger(Error("ERR x")), ServerError);
  // The kind of the reply decides, not its text: a string "1" is refused as an integer.
  EXPECT_THROW(AsInteger(Text("1")), std::runtime_error);
  EXPECT_FALSE(AsFlag(NilReply()));
  EXPECT_TRUE(AsFlag(Status("OK")));
  EXPECT_FALSE(AsFlag(Integer(0)));
  Reply pairs{Kind::Array, "", 0, {Text("a"), Text("1"), Text("b"), Text("2")}};
  EXPECT_EQ(AsTextMap(pairs), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  Reply values{Kind::Array, "", 0, {Text("a"), NilReply()}};
  EXPECT_EQ(AsOptionalTexts(values), (std::vector<std::optional<std::string>>{"a", std::nullopt}));
}

TEST(PipelineTest, FillsEveryCommandThenThrowsTheFirstError) {
  Recording r;
  // The nil for Get precedes the error for HGet, so Exec throws Nil; Del, queued after both, still
  // receives its 3.
  r.replies = {Status("OK"), NilReply(), Error("WRONGTYPE x"), Integer(3)};
  Pipeline pipe = r.TxPipeline();
  auto set = pipe.Set("a", "1", 0s);
  auto get = pipe.Get("missing");
  auto hget = pipe.HGet("a", "f");
  auto del = pipe.Del({"a", "b", "c"});
  EXPECT_THROW(pipe.Exec(context::Background()), Nil);
  EXPECT_EQ(r.transactions, std::vector<bool>{true});
  EXPECT_EQ(set.Val(), "OK");
  EXPECT_EQ(set.Err(), nullptr);
  EXPECT_THROW(get.Val(), Nil);
  EXPECT_THROW(hget.Val(), ServerError);
  EXPECT_EQ(del.Val(), 3);
  // Exec empties the queue even when it throws, so the same pipeline can be filled again without
  // resending old commands.
  EXPECT_EQ(pipe.Len(), 0u);
  EXPECT_TRUE(pipe.Exec(context::Background()).empty()) << "an empty pipeline sends nothing";
  EXPECT_EQ(r.transactions.size(), 1u);
}

TEST(PipelineTest, AFailedExchangeReachesEveryCommand) {
  // The exchange throws before there are any replies, so both results must hold the error that
  // Exec also throws.
  Pipeline pipe([](const context::Context&, const std::vector<Command>&) -> std::vector<Reply> {
    throw std::runtime_error("read tcp 127.0.0.1:6379: i/o timeout");
  });
  auto a = pipe.Get("a");
  auto b = pipe.HGetAll("b");
  EXPECT_THROW(pipe.Exec(context::Background()), std::runtime_error);
  for (const errors::Error& err : {a.Err(), b.Err()}) {
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->what(), "read tcp 127.0.0.1:6379: i/o timeout");
  }
}

TEST(ClientOpsTest, AStandInWithoutServerFails) {
  Client bare;
  EXPECT_THROW(bare.Get(context::Background(), "k"), std::runtime_error);
}

}  // namespace
}  // namespace service::redisdb
