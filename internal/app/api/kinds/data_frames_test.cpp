#include "internal/app/api/kinds/data_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/api/delivery/frames.h"
#include "service/fmtx/fmtx.h"
#include "service/json/json.h"

namespace app::api {
namespace {

namespace entity = app::model::entity;
namespace json = service::json;

DataQueryMap Subscribed(const std::string& query) {
  std::vector<entity::DataQueryWebsocket> elements;
  EXPECT_FALSE(DecodeDataQuery(query, elements)) << query;
  DataQueryMap m;
  std::vector<std::string> refused;
  EXPECT_FALSE(DataQueryKeys(elements, true, {}, m, refused)) << query;
  return m;
}

TEST(DataFrames, EachSubscriberGetsTheFrameItWouldPrintItselfAndEqualSelectionsShareIt) {
  entity::DataMessageWebsocket e;
  e.TableID = "T1";
  e.DataID = "r1";
  e.Uid = "r1";
  e.Fields = {{"a", json::Value(1.23456)},
              {"b", json::Value(2)},
              {"c", json::Value("x<\"\n\xe2\x80\xa8\xff中")},
              {"d\"<&", json::Value::parse(R"({"k":[1,"<v>",null,true]})")},
              {"gone", json::Value(1)}};
  auto shown = std::make_shared<std::map<std::string, std::optional<json::Value>>>();
  (*shown)["a"] = 1.235;
  (*shown)["gone"] = std::nullopt;  // the shaping dropped it
  e.Shown = shown;

  struct Case {
    const char* query;
    int group;  // equal groups share one frame; 0: no frame
  };
  const std::vector<Case> cases{
      {R"([{"tableId":"T1","id":"r1","allTag":true}])", 1},
      {R"([{"tableId":"T1","id":"r1","tagId":"a"},{"tableId":"T1","id":"r1","tagId":"b"},
          {"tableId":"T1","id":"r1","tagId":"c"},{"tableId":"T1","id":"r1","tagId":"d\"<&"}])", 1},  // every shown field, one by one
      {R"([{"tableId":"T1","id":"r1","tagId":"d\"<&"}])", 4},
      {R"([{"tableId":"T1","id":"r1","tagId":"a"}])", 2},
      {R"([{"tableId":"T1","id":"r1","tagId":"a"},{"tableId":"T1","id":"r2","allTag":true}])", 2},
      {R"([{"tableId":"T1","id":"r1","tagId":"a"},{"tableId":"T1","id":"r1","tagId":"gone"}])", 2},
      {R"([{"tableId":"T1","id":"r1","tagId":"c"},{"tableId":"T1","id":"r1","tagId":"zz"}])", 3},
      {R"([{"tableId":"T1","id":"r1","tagId":"gone"}])", 0},
      {R"([{"tableId":"T1","id":"r2","allTag":true}])", 0},
      {R"([{"tableId":"T2","id":"r1","allTag":true}])", 0},
  };
  for (std::int64_t time : {std::int64_t{0}, std::int64_t{1700000000123}}) {
    e.Time = time;
    DataFrames frames(42, e.Fields.size());
    std::map<int, const DataFrames::Frame*> shared;
    for (const Case& c : cases) {
      const DataQueryMap m = Subscribed(c.query);
      const DataFrames::Frame* f = frames.For(e, m, "req");
      const auto alone = SelectDataFields(e, m, "req", 42);
      if (c.group == 0) {
        EXPECT_EQ(f, nullptr) << c.query;
        EXPECT_FALSE(alone) << c.query;
        continue;
      }
      ASSERT_NE(f, nullptr) << c.query;
      ASSERT_TRUE(alone) << c.query;
      const std::string want = DataFrame(200, json::Marshal(*alone));
      EXPECT_EQ(f->Text.Joined(), want) << c.query;
      EXPECT_EQ(service::fmtx::Sprintf("%+v", f->Print), service::fmtx::Sprintf("%+v", *alone)) << c.query;
      auto [it, first] = shared.emplace(c.group, f);
      EXPECT_EQ(it->second, f) << c.query << ": an equal selection printed its own frame";
      for (const auto& [group, other] : shared) {
        if (group != c.group) {
          EXPECT_NE(other->Text.Joined(), f->Text.Joined()) << c.query;
        }
      }
    }
  }
}

// Subscribers on many threads at once, of two selections: each selection's
// frame built once, every large value encoded once and shared by the frames
// of both (the every-field one made ahead), each frame the bytes it would
// print for itself.
TEST(DataFrames, ManyThreadsShareOneEncodingOfEachLargeValue) {
  entity::DataMessageWebsocket e;
  e.TableID = "T1";
  e.DataID = "r1";
  e.Uid = "r1";
  e.Time = 5;
  json::Value list = json::Value::array({"<"});
  for (int i = 0; i < 1000; ++i) list.push_back(1234.5);
  e.Fields = {{"big", json::Value(std::string(1 << 20, 'x') + "<\"\n")},
              {"list", list},
              {"n", json::Value(3)},
              {"small", json::Value("s<")}};
  e.Shown = std::make_shared<std::map<std::string, std::optional<json::Value>>>();
  DataFrames frames(42, e.Fields.size());
  frames.EncodeFields(e);
  const DataFrames::Frame* ahead = frames.ForEveryField(e);
  ASSERT_NE(ahead, nullptr);
  const DataQueryMap all = Subscribed(R"([{"tableId":"T1","id":"r1","allTag":true}])");
  const DataQueryMap some = Subscribed(R"([{"tableId":"T1","id":"r1","tagId":"big"},{"tableId":"T1","id":"r1","tagId":"list"},{"tableId":"T1","id":"r1","tagId":"small"}])");
  std::vector<const DataFrames::Frame*> got(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = frames.For(e, i % 2 == 0 ? all : some, "req"); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 2 == 0 ? ahead : got[1]) << i;
  ASSERT_NE(got[1], nullptr);
  EXPECT_NE(got[1], ahead);
  EXPECT_EQ(ahead->Text.Joined(), DataFrame(200, json::Marshal(*SelectDataFields(e, all, "req", 42))));
  EXPECT_EQ(got[1]->Text.Joined(), DataFrame(200, json::Marshal(*SelectDataFields(e, some, "req", 42))));
  // "big" and "list" are large enough to share; "n" and "small" are copied.
  ASSERT_EQ(ahead->Text.Spliced.size(), 2u);
  ASSERT_EQ(got[1]->Text.Spliced.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(ahead->Text.Spliced[k].Text.Owner, got[1]->Text.Spliced[k].Text.Owner) << k << ": a value encoded per selection";
  }
  EXPECT_LT(got[1]->Text.Own.View.size(), 200u) << "a frame's own bytes hold more than its small parts";
  const std::string& encoded = *ahead->Text.Spliced[0].Text.Owner;
  EXPECT_EQ(encoded.capacity(), encoded.size()) << "a large text was not encoded in one allocation of its size";
}

// A value of many short fields: selections of all but one field each hold
// the runs of short values they take as parts of one text, shared with the
// every-field frame, not copies of their own; a run too short to share (and
// a field that is not shown) stays their own bytes.
TEST(DataFrames, DistinctSelectionsOfManySmallFieldsShareRunsOfOneText) {
  entity::DataMessageWebsocket e;
  e.TableID = "T1";
  e.DataID = "r1";
  e.Uid = "r1";
  e.Time = 5;
  constexpr int kFields = 200;
  for (int i = 0; i < kFields; ++i) {
    e.Fields.emplace(service::fmtx::Sprintf("f%03d", i), json::Value(std::string(100, 'a' + i % 26) + "<,\"}"));
  }
  e.Fields.emplace("n", json::Value(1.23456));
  auto shown = std::make_shared<std::map<std::string, std::optional<json::Value>>>();
  (*shown)["n"] = 1.235;
  e.Shown = shown;
  DataFrames frames(42, e.Fields.size());
  const std::size_t weighed = frames.EncodeFields(e);
  const DataFrames::Frame* every = frames.ForEveryField(e);
  ASSERT_NE(every, nullptr);
  ASSERT_EQ(every->Text.Spliced.size(), 1u);
  const auto& owner = every->Text.Spliced[0].Text.Owner;
  EXPECT_GE(weighed, owner->size());
  auto all_but = [](const std::vector<int>& left) {
    std::string q = "[";
    for (int i = 0; i < kFields; ++i) {
      if (std::find(left.begin(), left.end(), i) != left.end()) continue;
      q += service::fmtx::Sprintf(R"(%s{"tableId":"T1","id":"r1","tagId":"f%03d"})", q.size() > 1 ? "," : "", i);
    }
    return q + R"(,{"tableId":"T1","id":"r1","tagId":"n"}])";
  };
  struct Case {
    std::vector<int> left;  // the fields not taken
    std::size_t shared;     // runs spliced in
    std::size_t own;        // at most this many bytes of the frame's own
  };
  // A field's entry is about 120 bytes: runs of 33 and more are shared.
  const Case cases[] = {
      {{0}, 1, 200}, {{199}, 1, 200}, {{100}, 2, 200}, {{50, 150}, 3, 200},
      {{10, 20, 30, 190}, 1, 200 + 37 * 120},  // the runs of 10, 9, 9 and 9 fields are copied
  };
  for (const Case& c : cases) {
    const DataQueryMap m = Subscribed(all_but(c.left));
    const DataFrames::Frame* f = frames.For(e, m, "req");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Text.Joined(), DataFrame(200, json::Marshal(*SelectDataFields(e, m, "req", 42))));
    ASSERT_EQ(f->Text.Spliced.size(), c.shared) << c.left.size();
    for (const auto& piece : f->Text.Spliced) EXPECT_EQ(piece.Text.Owner, owner) << "a run copied per selection";
    EXPECT_LT(f->Text.Own.View.size(), c.own) << "short values copied per selection";
  }
}

}  // namespace
}  // namespace app::api
