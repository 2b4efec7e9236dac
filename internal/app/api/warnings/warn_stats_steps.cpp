/*
 * Makes one change of the statistics as a list of steps that can be taken up again. New, Recovery
 * and Confirmation each build their list and hand it to Steps, which starts at progress.step. A
 * document step changes a JSON document in Redis and leaves in progress.write.Carried what the
 * steps after it need to set a platform variable or the record's flag, so the order within a list
 * matters. Losing the lock or an unanswered Redis holds the change at its step; a failed variable
 * read or write ends it.
 */
#include "internal/app/api/warnings/warn_stats_steps.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "internal/app/api/lanes/call_lanes.h"
#include "internal/app/api/warnings/project_lock.h"
#include "internal/app/api/warnings/warn_platform.h"
#include "internal/app/api/warnings/warn_stats.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/mq/mq.h"
#include "service/redisdb/client.h"
#include "service/util/numberx/numberx.h"

namespace app::api {

namespace json = service::json;
namespace logger = service::logger;

// The pointer leads into `object` itself, so it holds only while that value lives unchanged.
const std::string* TextAt(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const std::string* IdOf(const json::Value& warning, const char* key) {
  auto it = warning.find(key);
  return it == warning.end() ? nullptr : TextAt(*it, "id");
}

namespace {

// A boolean member of what a step carried; false when absent.
bool Said(const json::Value& carried, const char* key) {
  // After Skip the carried value is null, which reads as false here, so the dependent step does
  // nothing.
  if (!carried.is_object()) return false;
  auto it = carried.find(key);
  return it != carried.end() && it->is_boolean() && it->get<bool>();
}

// The kind travels as an integer because Carried is also stored as JSON text in the write's mark
// and may come back from there.
RuleChange ChangeOf(const json::Value& carried) {
  if (!carried.is_object() || !carried.contains("change")) return RuleChange::kNothing;
  return static_cast<RuleChange>(carried["change"].get<int>());
}

}  // namespace

// Callers rebuild the list at each attempt, so a step may rely on progress but not on locals set
// by an earlier step. A hold at step 3 leaves progress.step at 3, and the next call starts there
// without running 0 to 2.
Step Stats::Steps(const std::vector<std::function<Step()>>& steps) {
  while (progress.step < steps.size()) {
    const Step step = steps[progress.step]();
    if (step != Step::kNext) return step;
    ++progress.step;
  }
  return Step::kEnd;
}

const json::Value& Stats::Carried() const { return progress.write.Carried; }

Step Stats::Skip() {
  // Otherwise the next step would read what an earlier document step left here.
  progress.write.Carried = json::Value();
  return Step::kNext;
}

Step Stats::Update(const std::string& id, const json::Value& value) {
  if (!lock.Held()) return Step::kHold;
  try {
    platform.UpdateSystemVariable(CallContext().Ctx, project, id, value);
    return Step::kNext;
  } catch (const std::exception& e) {
    static logger::RepeatedLog repeated(logger::Level::Error);
    repeated.Logf("修改系统变量 %s 失败:%s", id, std::string(e.what()));
    // A platform failure is not retried: kEnd drops the steps that remain, while kHold would keep
    // them.
    return Step::kEnd;
  }
}

// Reading and writing are two platform calls, so the project's lock has to cover both. Update
// checks it again after the read; if it was lost in between, nothing is written and the next
// attempt reads afresh.
Step Stats::Count(const std::string& id, int delta) {
  if (!lock.Held()) return Step::kHold;
  json::Value value;
  try {
    value = platform.GetSystemVariable(CallContext().Ctx, project, id);
  } catch (const std::exception& e) {
    static logger::RepeatedLog repeated(logger::Level::Error);
    repeated.Logf("查询系统变量详情 %s 失败:%s", id, std::string(e.what()));
    return Step::kEnd;
  }
  double current = 0;
  try {
    current = service::util::numberx::GetFloatNumber(value);
  } catch (const std::exception& e) {
    logger::Errorf("系统变量 %s 值转数字失败:%s", id, std::string(e.what()));
    return Step::kEnd;
  }
  return Update(id, static_cast<std::int64_t>(CounterValue(current, delta)));
}

template <class Doc, class F>
Step Stats::Document(const std::string& key, const DocumentTexts& texts, F&& change) {
  if (!lock.Held()) return Step::kHold;
  // The mark is the same at every attempt of this step and differs between steps: with id "abc",
  // step 2 gives "abc/2". That is how a repeated attempt recognises its own earlier write.
  progress.write.Mark = progress.id + "/" + std::to_string(progress.step);
  switch (ChangeDocument<Doc>(redis, key, texts, progress.write, std::forward<F>(change))) {
    case DocumentResult::kDone:
      return Step::kNext;
    case DocumentResult::kFailed:
      return Step::kEnd;
    case DocumentResult::kUnanswered:
      // progress.write keeps Unsettled, so the next attempt looks for the mark before it writes
      // again.
      break;
  }
  return Step::kHold;
}

template <class F>
Step Stats::Levels(const std::string& table, F&& change) {
  return Document<LevelDocument>(LevelDocumentKey(project), kLevelDocumentTexts,
                                 [&](LevelDocument& doc, json::Value& carried) {
                                   const bool written = change(doc);
                                   carried = json::Value{{"written", written}};
                                   // Taken from the document as just changed, inside the callback,
                                   // so a rerun on newer text replaces them and the variable
                                   // matches the text that was written.
                                   if (written) carried["counters"] = TableCounters(doc, table);
                                   return written;
                                 });
}

// Sets the counters whole rather than by a delta, so making this step twice gives the same value.
Step Stats::LevelCounters(const std::string& table) {
  return Said(Carried(), "written") ? Update(TableCounterID(table), Carried()["counters"]) : Step::kNext;
}

template <class F>
Step Stats::Rules(const DocumentTexts& texts, F&& change) {
  return Document<RuleDocument>(RuleDocumentKey(project), texts, [&](RuleDocument& doc, json::Value& carried) {
    // The kind and the decision to write are separate: kFlagOffOnly must reach the flag step
    // although the document stays as it is.
    const auto [what, write] = change(doc);
    carried = json::Value{{"change", static_cast<int>(what)}};
    return write;
  });
}

// Returns nothing, so a failure here neither holds nor ends the change. If the table update fails,
// the flag is not announced either.
void Stats::Flag(const std::string& table, const std::string& record, const std::string& topicRecord, bool on) {
  const json::Value data{{"warnFlag", on}};
  try {
    platform.UpdateTableData(CallContext().Ctx, project, table, record, data);
  } catch (const std::exception& e) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("修改设备(%s)的报警状态失败:%s", topicRecord, std::string(e.what()));
    return;
  }
  std::string payload;
  try {
    payload = json::Marshal(data);
  } catch (const std::exception& e) {
    logger::Errorf("序列化报警设备规则统计失败:%s", std::string(e.what()));
    return;
  }
  try {
    mq.Publish(CallContext().Ctx, {"tabledata", project, table, record}, payload);
  } catch (const std::invalid_argument& e) {
    // A topic the queue refuses is the record's own, and would stay unseen.
    logger::Warnf("%s", std::string(e.what()));
  } catch (const std::exception&) {
    // The announcement's result is not reported.
  }
}

Step Stats::New(const json::Value& warning, const std::string& table, const std::string& record,
                const std::string& topicRecord) {
  const std::string key = RecordKey(table, record);
  const std::string* level = TextAt(warning, "level");
  const std::string* rule = TextAt(warning, "ruleid");
  return Steps({
      [&] {
        return Document<DeviceDocument>(DeviceDocumentKey(project), kDeviceDocumentTexts,
                                        [&](DeviceDocument& doc, json::Value& carried) {
                                          // False for a record already listed: the document is not
                                          // written and warnDeviceCount stays, while warnCount
                                          // still rises with the warning.
                                          const bool added = AddDevice(doc, key);
                                          carried = json::Value{{"added", added}, {"devices", doc.size()}};
                                          return added;
                                        });
      },
      [&] { return Said(Carried(), "added") ? Update("warnDeviceCount", Carried()["devices"]) : Step::kNext; },
      [&] { return Count("warnCount", 1); },
      [&] {
        // Without a level only the level steps fall away; the rule steps still follow. Without a
        // rule nothing is left to do, hence kEnd there.
        if (level == nullptr) return Skip();
        return Levels(table, [&](LevelDocument& doc) { return RaiseLevel(doc, table, record, *level); });
      },
      [&] { return LevelCounters(table); },
      [&] {
        if (rule == nullptr) return Step::kEnd;
        return Rules(kRuleDocumentTexts, [&](RuleDocument& doc) {
          const RuleChange change = AddRule(doc, key, *rule);
          return std::pair{change, change != RuleChange::kNothing};
        });
      },
      [&] {
        // Only the rule that creates the record's entry turns the flag on; a second rule gives
        // kWrite and leaves the flag alone.
        if (ChangeOf(Carried()) == RuleChange::kWriteFlagOn) Flag(table, record, topicRecord, true);
        return Step::kNext;
      },
  });
}

// Lowers neither warnCount nor the device count; only the levels, the rules and the flag change.
Step Stats::Recovery(const json::Value& warning, const std::string& table, const std::string& record,
                     const std::string& topicRecord) {
  const std::string* level = TextAt(warning, "level");
  const std::string* rule = TextAt(warning, "ruleid");
  return Steps({
      [&] {
        if (level == nullptr) return Skip();
        return Levels(table, [&](LevelDocument& doc) { return RecoverLevel(doc, table, record, *level); });
      },
      [&] { return LevelCounters(table); },
      [&] {
        if (rule == nullptr) return Step::kEnd;
        return Rules(kRuleRecoveryTexts, [&](RuleDocument& doc) {
          // With rules k1 and k2 stored, removing k1 gives kWrite and then k2 kWriteFlagOff.
          // Removing k2 once more gives kFlagOffOnly: no write, but the flag is still set to off.
          const RuleChange change = RemoveRule(doc, RecordKey(table, record), *rule);
          return std::pair{change, change == RuleChange::kWrite || change == RuleChange::kWriteFlagOff};
        });
      },
      [&] {
        const RuleChange change = ChangeOf(Carried());
        if (change == RuleChange::kWriteFlagOff || change == RuleChange::kFlagOffOnly) {
          Flag(table, record, topicRecord, false);
        }
        return Step::kNext;
      },
  });
}

Step Stats::Confirmation(const std::string& table, const std::string& record, const std::string& level,
                         const std::string& member, const std::string& variable, bool settle) {
  return Steps({
      [&] {
        if (!LevelOf(level)) return Skip();
        const Step step =
            Levels(table, [&](LevelDocument& doc) { return ConfirmLevel(doc, table, record, level, member); });
        // kWait leaves progress.step at 0, so the next call looks for the counter again. With
        // `settle` an unwritten document counts as done: LevelCounters does nothing and the last
        // step lowers the variable.
        if (step != Step::kNext || Said(Carried(), "written") || settle) return step;
        return Step::kWait;
      },
      [&] { return LevelCounters(table); },
      [&] { return Count(variable, -1); },
  });
}

}  // namespace app::api
