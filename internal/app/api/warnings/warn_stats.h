// The changes one warning or confirmation makes to a project's warning
// statistics documents, in memory: the caller reads a document, applies the
// change and writes the document back when the change says so. Pure: no
// Redis and no platform calls here, so the rules are tested alone.
//
// Documents: the device document (composite record key -> true), the level
// document (table id -> LevelCount) and the rule document (composite record
// key -> {rule id: true}). A document stored as null counts as empty.
//
// Threads: plain functions over values.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/app/model/entity/warn_stats.h"
#include "service/json/value.h"

namespace app::api {

using DeviceDocument = std::map<std::string, bool>;
using LevelDocument = std::map<std::string, app::model::entity::LevelCount>;
// A record's rule set that was null stays null until a rule is added.
using RuleDocument = std::map<std::string, std::optional<std::map<std::string, bool>>>;

// The three keys of a project's documents.
std::string DeviceDocumentKey(const std::string& project);  // "<project>/warnDeviceCountMap"
std::string LevelDocumentKey(const std::string& project);   // "<project>/warnLevelDeviceCountMap"
std::string RuleDocumentKey(const std::string& project);    // "<project>/warnRuleIDDeviceCountMap"

// Table id, "@#$", record id.
std::string RecordKey(const std::string& table, const std::string& record);

// The level words "低", "中", "高"; anything else is no level.
enum class WarnLevel { kLow, kMiddle, kHigh };
std::optional<WarnLevel> LevelOf(const std::string& word);

// Adds the record to the device document; false when it was already there
// (nothing to write).
bool AddDevice(DeviceDocument& devices, const std::string& recordKey);

// A new warning of the record at `level`: true when the level document is to
// be written (always when the table was not there yet, which adds it with
// three empty levels even for a text that is no level word).
bool RaiseLevel(LevelDocument& doc, const std::string& table, const std::string& record, const std::string& level);
// A recovery: removes the record from the level; true when it was there.
bool RecoverLevel(LevelDocument& doc, const std::string& table, const std::string& record, const std::string& level);
// A confirmation ("confirm") or processing ("processed"): lowers that
// counter of the record; true when it did (the document is to be written),
// false when the level holds no such counter of the record to lower.
bool ConfirmLevel(LevelDocument& doc, const std::string& table, const std::string& record, const std::string& level,
                  const std::string& member);

// The table's counter variable value {"低": n, "中": n, "高": n}: the
// records listed in each level.
service::json::Value TableCounters(const LevelDocument& doc, const std::string& table);
// "<table>warnstats".
std::string TableCounterID(const std::string& table);

// What a rule change asks for beside the document.
enum class RuleChange {
  kNothing,        // no write, no flag change
  kWrite,          // write the document only
  kWriteFlagOn,    // write, then set the record's warning flag to true
  kWriteFlagOff,   // write, then set it to false
  kFlagOffOnly,    // set it to false without writing
};
RuleChange AddRule(RuleDocument& rules, const std::string& recordKey, const std::string& rule);
RuleChange RemoveRule(RuleDocument& rules, const std::string& recordKey, const std::string& rule);

// A counter variable's new value from its current one: the whole part plus
// `delta`; a lowered counter stays at least 0 (a raised one is not floored).
double CounterValue(double current, int delta);

}  // namespace app::api
