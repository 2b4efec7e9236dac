/*
 * Checks the map of document lock states through Store, Get, Delete and Change. Stat builds the
 * states that go in, and GetError turns the exception of a failed Get into text that can be
 * compared. The first two tests run on one thread and pin down what a caller sees of missing,
 * copied and removed entries; the last has eight threads compete inside Change.
 */
#include "internal/app/model/entity/doc_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace app::model::entity {
namespace {

WebsocketDocLockStat Stat(std::string doc, std::vector<std::string> viewers, std::string holder = "") {
  WebsocketDocLockStat s;
  s.DocId = std::move(doc);
  // Must be read before the next line moves holder away, since a moved-from string has unspecified
  // content. With holder "s9" the state is locked by s9.
  s.Lock = !holder.empty();
  s.LockSissionId = std::move(holder);
  s.ViewSissionIds = std::move(viewers);
  return s;
}

// Returns an empty text when Get does not throw. Only std::runtime_error is caught, so another
// exception type fails the test.
std::string GetError(const DocLockStatMap& m, const std::string& project, const std::string& doc) {
  try {
    m.Get(project, doc);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

TEST(DocLockStatMapTest, StatesAreKeptPerProjectAndHandedOutAsCopies) {
  DocLockStatMap m;
  EXPECT_EQ(GetError(m, "p", "d"), "未找到");
  m.Store("p", "d", Stat("d", {"s1"}));
  m.Store("q", "d", Stat("d", {"s9"}, "s9"));

  WebsocketDocLockStat got = m.Get("p", "d");
  // Grows the local copy; the stored state must still list s1 alone.
  got.ViewSissionIds.push_back("s2");
  EXPECT_EQ(m.Get("p", "d").ViewSissionIds, std::vector<std::string>{"s1"});
  EXPECT_FALSE(m.Get("p", "d").Lock);
  EXPECT_EQ(m.Get("q", "d").LockSissionId, "s9");

  m.Delete("p", "d");
  // Deleting under a project that was never stored must pass without an exception.
  m.Delete("nobody", "d");
  EXPECT_EQ(GetError(m, "p", "d"), "未找到");
  EXPECT_EQ(GetError(m, "p", "other"), "未找到");
  EXPECT_TRUE(m.Get("q", "d").Lock);
}

TEST(DocLockStatMapTest, ChangeStoresWhatItLeavesAndDeletesOnNone) {
  DocLockStatMap m;
  bool saw_none = false;
  m.Change("p", "d", [&](std::optional<WebsocketDocLockStat>& s) {
    saw_none = !s.has_value();
    s = Stat("d", {"a"});
  });
  EXPECT_TRUE(saw_none);
  EXPECT_EQ(m.Get("p", "d").ViewSissionIds, std::vector<std::string>{"a"});

  m.Change("p", "d", [](std::optional<WebsocketDocLockStat>&) {});  // left as it was
  EXPECT_EQ(m.Get("p", "d").DocId, "d");

  m.Change("p", "d", [](std::optional<WebsocketDocLockStat>& s) { s.reset(); });
  EXPECT_EQ(GetError(m, "p", "d"), "未找到");
  m.Change("p", "absent", [](std::optional<WebsocketDocLockStat>&) {});  // stays absent
  EXPECT_EQ(GetError(m, "p", "absent"), "未找到");
}

// Test-and-set under one lock: of many sessions taking one document's lock
// at once, exactly one gets it.
TEST(DocLockStatMapTest, ConcurrentTakersOfOneLockHaveOneWinner) {
  DocLockStatMap m;
  // The entry has to exist first: the callback below returns on an absent state, so without it no
  // thread would win.
  m.Store("p", "d", Stat("d", {}));
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) {
        // Checking and setting share one callback, so no other taker gets in between. Of the 8 *
        // 200 = 1600 calls, the first finds Lock false and the other 1599 return early.
        m.Change("p", "d", [&](std::optional<WebsocketDocLockStat>& s) {
          if (!s || s->Lock) return;
          s->Lock = true;
          s->LockSissionId = "s" + std::to_string(i);
          winners.fetch_add(1);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(m.Get("p", "d").Lock);
}

}  // namespace
}  // namespace app::model::entity
