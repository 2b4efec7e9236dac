/*
 * Checks the functions that change the statistics documents and counter values, in memory, without
 * Redis or the platform. Each test starts from empty documents or from JSON text, applies changes
 * in turn and compares the return values and the resulting text. Later expectations build on
 * earlier calls, so the order of lines within a test matters. The return values matter as much as
 * the text, since the steps decide by them whether to write and whether to switch the flag.
 */
#include "internal/app/api/warnings/warn_stats.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "service/json/json.h"

namespace app::api {
namespace {

namespace json = service::json;

// Comparing the whole text also pins the member names, their order and the difference between null
// and {}.
template <class T>
std::string Text(const T& v) {
  return json::Marshal(v);
}

// Lets the decoder's exception through, which the malformed rule set below relies on.
template <class T>
T Doc(const std::string& text) {
  T out;
  json::Unmarshal(text, out);
  return out;
}

// The example of a record's life: two rules raise warnings, both recover.
TEST(WarnStats, ARecordsWarningsFromTwoRulesAndTheirRecoveries) {
  const std::string key = RecordKey("t1", "r1");
  EXPECT_EQ(key, "t1@#$r1");
  DeviceDocument devices;
  LevelDocument levels;
  RuleDocument rules;

  EXPECT_TRUE(AddDevice(devices, key));
  EXPECT_EQ(devices.size(), 1u);
  EXPECT_TRUE(RaiseLevel(levels, "t1", "r1", "高"));
  EXPECT_EQ(Text(levels), R"({"t1":{"low":{},"middle":{},"high":{"r1":{"confirm":1,"processed":1}}}})");
  EXPECT_EQ(Text(TableCounters(levels, "t1")), R"({"中":0,"低":0,"高":1})");
  EXPECT_EQ(AddRule(rules, key, "k1"), RuleChange::kWriteFlagOn);
  EXPECT_EQ(Text(rules), R"({"t1@#$r1":{"k1":true}})");

  // The same record warns again: the device is known already, yet its level counters go up to 2.
  EXPECT_FALSE(AddDevice(devices, key));
  EXPECT_TRUE(RaiseLevel(levels, "t1", "r1", "高"));
  EXPECT_EQ(Text(levels["t1"].High), R"({"r1":{"confirm":2,"processed":2}})");
  EXPECT_EQ(AddRule(rules, key, "k2"), RuleChange::kWrite);
  EXPECT_EQ(AddRule(rules, key, "k1"), RuleChange::kNothing);

  // One recovery removes the record from its level although two warnings raised it, so the next
  // one finds nothing.
  EXPECT_TRUE(RecoverLevel(levels, "t1", "r1", "高"));
  EXPECT_EQ(Text(TableCounters(levels, "t1")), R"({"中":0,"低":0,"高":0})");
  EXPECT_FALSE(RecoverLevel(levels, "t1", "r1", "高"));
  // k2 still stands, so the flag stays on; only removing the last rule turns it off.
  EXPECT_EQ(RemoveRule(rules, key, "k1"), RuleChange::kWrite);
  EXPECT_EQ(Text(rules), R"({"t1@#$r1":{"k2":true}})");
  EXPECT_EQ(RemoveRule(rules, key, "k1"), RuleChange::kNothing);
  EXPECT_EQ(RemoveRule(rules, key, "k2"), RuleChange::kWriteFlagOff);
  EXPECT_EQ(Text(rules), "{}");
  // The record has no entry any more: nothing to write, but the flag is still to be turned off.
  EXPECT_EQ(RemoveRule(rules, key, "k2"), RuleChange::kFlagOffOnly);
}

TEST(WarnStats, LevelsOfOtherWordsAndNullLevels) {
  // A table not yet present is added even for no level word; one present is not written.
  LevelDocument levels;
  // "low" is the name of a JSON member, not a level word such as 高, so no counter is raised.
  EXPECT_TRUE(RaiseLevel(levels, "t1", "r1", "low"));
  EXPECT_EQ(Text(levels), R"({"t1":{"low":{},"middle":{},"high":{}}})");
  EXPECT_FALSE(RaiseLevel(levels, "t1", "r1", "low"));
  EXPECT_FALSE(RecoverLevel(levels, "t1", "r1", "low"));
  // Levels the platform left null stay null unless something lands in them.
  levels = Doc<LevelDocument>(R"({"t1":{"low":null}})");
  EXPECT_TRUE(RaiseLevel(levels, "t1", "r1", "中"));
  // "high" was absent from the input and is written as null, just like the null "low".
  EXPECT_EQ(Text(levels), R"({"t1":{"low":null,"middle":{"r1":{"confirm":1,"processed":1}},"high":null}})");
  // An entry that is no object starts again; a counter that is no number becomes 1.
  levels = Doc<LevelDocument>(R"({"t1":{"high":{"r1":"x","r2":{"confirm":"a","processed":2.9}}}})");
  EXPECT_TRUE(RaiseLevel(levels, "t1", "r1", "高"));
  EXPECT_TRUE(RaiseLevel(levels, "t1", "r2", "高"));
  // For r2, "a" becomes 1, and 2.9 is cut to 2 and raised to 3.
  EXPECT_EQ(Text(levels["t1"].High), R"({"r1":{"confirm":1,"processed":1},"r2":{"confirm":1,"processed":3}})");
}

TEST(WarnStats, ConfirmationsLowerOneCounterAndEmptyRecordsLeaveTheirLevel) {
  LevelDocument levels = Doc<LevelDocument>(R"({"t1":{"high":{"r1":{"confirm":1,"processed":2},"r2":"x"}}})");
  EXPECT_TRUE(ConfirmLevel(levels, "t1", "r1", "高", "confirm"));
  // A counter that reaches 0 is removed rather than kept as 0.
  EXPECT_EQ(Text(levels["t1"].High), R"({"r1":{"processed":2},"r2":"x"})");
  EXPECT_FALSE(ConfirmLevel(levels, "t1", "r1", "高", "confirm"));  // missing: nothing to lower
  EXPECT_EQ(Text(levels["t1"].High), R"({"r1":{"processed":2},"r2":"x"})");
  EXPECT_TRUE(ConfirmLevel(levels, "t1", "r1", "高", "processed"));
  EXPECT_TRUE(ConfirmLevel(levels, "t1", "r1", "高", "processed"));
  // processed went from 2 to 1 to 0, which left r1 empty, so r1 is gone; r2 is untouched though it
  // is no object.
  EXPECT_EQ(Text(levels["t1"].High), R"({"r2":"x"})");
  EXPECT_FALSE(ConfirmLevel(levels, "t1", "r2", "高", "confirm"));  // no object
  EXPECT_FALSE(ConfirmLevel(levels, "t1", "r1", "高", "confirm"));  // gone
  EXPECT_FALSE(ConfirmLevel(levels, "t1", "r1", "low", "confirm"));
  EXPECT_FALSE(ConfirmLevel(levels, "t2", "r1", "高", "confirm"));
}

TEST(WarnStats, NullRuleSetsAndCounterValues) {
  RuleDocument rules = Doc<RuleDocument>(R"({"t1@#$r1":null,"t1@#$r2":null})");
  // A null set still counts as an entry, so the result is kNothing and not kFlagOffOnly.
  EXPECT_EQ(RemoveRule(rules, "t1@#$r1", "k1"), RuleChange::kNothing);
  EXPECT_EQ(AddRule(rules, "t1@#$r1", "k1"), RuleChange::kWrite);  // the key was there: no flag
  EXPECT_EQ(Text(rules), R"({"t1@#$r1":{"k1":true},"t1@#$r2":null})");
  // A rule's value must be a boolean. In ChangeDocument such a text fails the step at decoding.
  EXPECT_THROW(Doc<RuleDocument>(R"({"t1@#$r1":{"k1":1}})"), std::exception);

  EXPECT_EQ(CounterValue(4, 1), 5);
  EXPECT_EQ(CounterValue(2.9, 1), 3);
  EXPECT_EQ(CounterValue(0, -1), 0);
  // -2.5 is cut to -2 and lowered to -3, then raised to the floor of 0.
  EXPECT_EQ(CounterValue(-2.5, -1), 0);
  EXPECT_EQ(CounterValue(3.7, -1), 2);
  // Only the lowered counters are floored.
  EXPECT_EQ(CounterValue(-2.5, 1), -1);
  EXPECT_EQ(CounterValue(-7, 1), -6);
  // Cut toward zero, -0.5 becomes 0 and then 1; rounding down would have given 0.
  EXPECT_EQ(CounterValue(-0.5, 1), 1);
}

}  // namespace
}  // namespace app::api
