/*
 * Checks DataFrames against the unshared path: for each query, the frame from For must equal the
 * one made from SelectDataFields alone, and both must be absent together. Queries are grouped by
 * the fields they end up taking, and a group must receive the same Frame object, not just equal
 * text.
 */
#include "internal/app/api/data_frames.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/api/frames.h"
#include "service/json/json.h"

namespace app::api {
namespace {

namespace entity = app::model::entity;
namespace json = service::json;

// Turns a query's JSON into the map that For takes. The expectations are non-fatal: a query that
// fails to decode is reported with its text and the test goes on.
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
  e.Fields = {{"a", json::Value(1.23456)}, {"b", json::Value(2)}, {"c", json::Value("x")}, {"gone", json::Value(1)}};
  // The shown values differ from the raw ones on purpose: a frame carrying 1.23456 for a, or
  // containing gone, was built from the wrong map.
  auto shown = std::make_shared<std::map<std::string, json::Value>>(e.Fields);
  (*shown)["a"] = 1.235;
  shown->erase("gone");  // the shaping dropped it
  e.Shown = shown;

  struct Case {
    const char* query;
    int group;  // equal groups share one frame; 0: no frame
  };
  // In field order a, b, c, gone, group 1 selects "1110", group 2 "1000" and group 3 "0010".
  // Entries for another record, a hidden field or an unknown one must not change the selection.
  const std::vector<Case> cases{
      {R"([{"tableId":"T1","id":"r1","allTag":true}])", 1},
      {R"([{"tableId":"T1","id":"r1","tagId":"a"},{"tableId":"T1","id":"r1","tagId":"b"},
          {"tableId":"T1","id":"r1","tagId":"c"}])", 1},  // every shown field, one by one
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
    // Made anew for each time, because cached frames would still carry the previous one.
    DataFrames frames(42);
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
      EXPECT_EQ(f->Text, DataFrame(200, json::Marshal(*alone))) << c.query;
      EXPECT_EQ(json::Marshal(f->Value), json::Marshal(*alone)) << c.query;
      // emplace leaves an existing group's entry alone, so this compares with the group's first
      // frame by address.
      auto [it, first] = shared.emplace(c.group, f);
      EXPECT_EQ(it->second, f) << c.query << ": an equal selection printed its own frame";
      for (const auto& [group, other] : shared) {
        if (group != c.group) {
          EXPECT_NE(other->Text, f->Text) << c.query;
        }
      }
    }
  }
}

}  // namespace
}  // namespace app::api
