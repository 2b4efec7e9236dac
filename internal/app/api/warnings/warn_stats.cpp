/*
 * Applies one warning, recovery, confirmation or rule change to a project's statistics maps, which
 * the caller owns and passes by reference. The return values tell the caller whether a document
 * needs writing and whether a record's warning flag must change. A record's entry holds two
 * counts, "confirm" and "processed"; raising adds to both, confirming lowers one, and the record
 * leaves its level when neither remains. The table counters are then read from how many records
 * each level still lists.
 */
#include "internal/app/api/warnings/warn_stats.h"

#include <cmath>
#include <cstdint>

namespace app::api {

namespace entity = app::model::entity;
namespace json = service::json;

namespace {

using CountMap = std::optional<std::map<std::string, json::Value>>;

// Returns a reference into the document, so callers change the level in place; the optional may be
// null and must be checked or filled before use.
CountMap& Slot(entity::LevelCount& c, WarnLevel level) {
  switch (level) {
    case WarnLevel::kLow:
      return c.Low;
    case WarnLevel::kMiddle:
      return c.Middle;
    case WarnLevel::kHigh:
      break;
  }
  return c.High;
}

json::Value FirstCounter() { return json::Value{{"confirm", 1}, {"processed", 1}}; }

// Stored as a whole number above 0, else removed.
void StoreCount(json::Value& counter, const char* member, double count) {
  if (count > 0) {
    counter[member] = static_cast<std::int64_t>(count);
  } else {
    counter.erase(member);
  }
}

// A missing or non-number count starts again at 1, which is how a count that StoreCount removed
// comes back; 2.7 becomes 3, as the fraction is cut before adding.
void Raise(json::Value& counter, const char* member) {
  auto it = counter.find(member);
  if (it == counter.end() || !it->is_number()) {
    counter[member] = 1;
    return;
  }
  StoreCount(counter, member, std::trunc(it->get<double>()) + 1);
}

std::size_t Listed(const CountMap& m) { return m ? m->size() : 0; }

}  // namespace

std::string DeviceDocumentKey(const std::string& project) { return project + "/warnDeviceCountMap"; }
std::string LevelDocumentKey(const std::string& project) { return project + "/warnLevelDeviceCountMap"; }
std::string RuleDocumentKey(const std::string& project) { return project + "/warnRuleIDDeviceCountMap"; }
std::string RecordKey(const std::string& table, const std::string& record) { return table + "@#$" + record; }
std::string TableCounterID(const std::string& table) { return table + "warnstats"; }

std::optional<WarnLevel> LevelOf(const std::string& word) {
  if (word == "低") return WarnLevel::kLow;
  if (word == "中") return WarnLevel::kMiddle;
  if (word == "高") return WarnLevel::kHigh;
  return std::nullopt;
}

bool AddDevice(DeviceDocument& devices, const std::string& recordKey) {
  return devices.emplace(recordKey, true).second;
}

bool RaiseLevel(LevelDocument& doc, const std::string& table, const std::string& record, const std::string& level) {
  const auto word = LevelOf(level);
  auto it = doc.find(table);
  if (it != doc.end()) {
    if (!word) return false;
    CountMap& slot = Slot(it->second, *word);
    if (!slot) slot.emplace();
    // operator[] inserts a null value for a new record, which then fails the object test and gets
    // the first counter, as does a stored value of another type.
    json::Value& entry = (*slot)[record];
    if (entry.is_object()) {
      Raise(entry, "processed");
      Raise(entry, "confirm");
    } else {
      entry = FirstCounter();
    }
    return true;
  }
  // The three levels are filled with empty maps, so they are not null when the new table is
  // stored.
  entity::LevelCount created;
  created.Low.emplace();
  created.Middle.emplace();
  created.High.emplace();
  if (word) (*Slot(created, *word))[record] = FirstCounter();
  doc.emplace(table, std::move(created));
  return true;
}

bool RecoverLevel(LevelDocument& doc, const std::string& table, const std::string& record, const std::string& level) {
  const auto word = LevelOf(level);
  auto it = doc.find(table);
  if (it == doc.end() || !word) return false;
  CountMap& slot = Slot(it->second, *word);
  // Drops the record whatever its counts are; the level and the table stay, even when empty.
  return slot && slot->erase(record) > 0;
}

bool ConfirmLevel(LevelDocument& doc, const std::string& table, const std::string& record, const std::string& level,
                  const std::string& member) {
  const auto word = LevelOf(level);
  auto it = doc.find(table);
  if (it == doc.end() || !word) return false;
  CountMap& slot = Slot(it->second, *word);
  if (!slot) return false;
  auto entry = slot->find(record);
  if (entry == slot->end() || !entry->second.is_object()) return false;
  json::Value& counter = entry->second;
  auto count = counter.find(member);
  if (count == counter.end() || !count->is_number()) return false;
  // From {"confirm": 1, "processed": 1}, confirming removes "confirm"; processing then removes
  // "processed" and empties the counter, so the record goes too and TableCounters lists one fewer.
  StoreCount(counter, member.c_str(), std::trunc(count->get<double>()) - 1);
  if (counter.empty()) slot->erase(entry);
  return true;
}

json::Value TableCounters(const LevelDocument& doc, const std::string& table) {
  json::Value out{{"低", 0}, {"中", 0}, {"高", 0}};
  auto it = doc.find(table);
  if (it == doc.end()) return out;
  out["低"] = Listed(it->second.Low);
  out["中"] = Listed(it->second.Middle);
  out["高"] = Listed(it->second.High);
  return out;
}

// Asks for the flag only when the record key is new; a key whose set is null or empty gets the
// rule with a plain write.
RuleChange AddRule(RuleDocument& rules, const std::string& recordKey, const std::string& rule) {
  auto it = rules.find(recordKey);
  if (it == rules.end()) {
    rules[recordKey].emplace()[rule] = true;
    return RuleChange::kWriteFlagOn;
  }
  auto& set = it->second;
  if (!set) set.emplace();
  return set->emplace(rule, true).second ? RuleChange::kWrite : RuleChange::kNothing;
}

RuleChange RemoveRule(RuleDocument& rules, const std::string& recordKey, const std::string& rule) {
  auto it = rules.find(recordKey);
  if (it == rules.end()) return RuleChange::kFlagOffOnly;
  auto& set = it->second;
  if (!set || set->erase(rule) == 0) return RuleChange::kNothing;
  if (!set->empty()) return RuleChange::kWrite;
  // Erasing the key with its last rule lets the next AddRule see the record as new and ask for the
  // flag again.
  rules.erase(it);
  return RuleChange::kWriteFlagOff;
}

double CounterValue(double current, int delta) {
  const double next = std::trunc(current) + delta;
  // Lowering 0 by 1 gives 0, while raising -5 by 1 gives -4.
  return delta < 0 && next < 0 ? 0 : next;
}

}  // namespace app::api
