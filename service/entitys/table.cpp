// Conversions of the table schema, flow and system variable records.
#include <charconv>
#include <chrono>
#include <stdexcept>

#include "service/entitys/conversion.h"
#include "service/util/strconv/strconv.h"

namespace service::entitys {

using namespace conv;

namespace {

using TS = TableSchema;
using TR = entitys::Table;

// Pairs the members of form and row once for both directions; ToEntity and FromEntity below walk
// the same table. Every member of TableSchema has a rule here, and a new one needs its own, since
// nothing makes the compiler notice a gap. Where a JSON rule has two messages, the first names the
// form and the second the row, which tells the reader of an error which side failed.
constexpr auto kTableRules = std::make_tuple(
    Copy("id", &TS::ID, &TR::ID), Copy("title", &TS::Title, &TR::Title),
    OptText("showField", &TS::ShowField, &TR::ShowField), OptText("icon", &TS::Icon, &TR::Icon),
    // An unreadable creator is no reason to lose the table.
    Related("creator", &TS::Creator, &TR::CreatorID, &TR::Creator, {}, kFailureGivesEmpty),
    Copy("order", &TS::Order, &TR::Order),
    Json("schema", &TS::Schema, &TR::Schema, "tableSchema field schema err, %s", "table field schema err, %s"),
    Json("permission", &TS::Permission, &TR::Permission, "tableSchema field permission err, %s",
         "table field permission err, %s"),
    Json("dataSource", &TS::DataSource, &TR::DataSource, "tableSchema field dataSource err, %s",
         "table field dataSource err, %s"),
    Time("createTime", &TS::CreateTime, &TR::CreateTime, {}, kFromOnly),
    Json("function", &TS::Function, &TR::Function, "tableSchema field function err, %s",
         "table field function err, %s", kDecodeWhenNotEmpty),
    Related("catalog", &TS::Catalog, &TR::CatalogID, &TR::Catalog, "table field catalog err, %s"),
    Json("defaultProperties", &TS::DefaultProperties, &TR::DefaultProperties,
         "tableSchema field DefaultProperties err, %s", "table field DefaultProperties err, %s", kOnlyWhenNotEmpty),
    Json("draft", &TS::Draft, &TR::Draft, "tableSchema field Draft err, %s", "table field Draft err, %s"),
    Json("i18nProp", &TS::I18nProp, &TR::I18nProp, "tableSchema field I18nProp err, %s",
         "table field I18nProp err, %s"),
    Json("activeview", &TS::Activeview, &TR::Activeview, "tableSchema field Activeview err, %s",
         "table field Activeview err, %s", kDecodeWhenNotEmpty),
    Json("languageType", &TS::LanguageType, &TR::LanguageType, "tableSchema field LanguageType err, %s",
         "table field LanguageType err, %s"));

using FS = FlowSchema;
using FR = entitys::Flow;

// Invalid is copied like any other flag here; the expiry test is not a rule but a step in
// FlowSchema::FromEntity that runs afterwards.
constexpr auto kFlowRules = std::make_tuple(
    Copy("id", &FS::ID, &FR::ID), Copy("name", &FS::Name, &FR::Name),
    Json("flow", &FS::Flow, &FR::Flow, "flowSchema field flow err, %s", "flow field flow err, %s"),
    Copy("notSaveLog", &FS::NotSaveLog, &FR::NotSaveLog),
    Json("settings", &FS::Settings, &FR::Settings, "flowSchema field settings err, %s", "flow field settings err, %s",
         kOnlyWhenNotEmpty),
    OptText("type", &FS::Type, &FR::Type), Copy("disable", &FS::Disable, &FR::Disable),
    Copy("isDelete", &FS::IsDelete, &FR::IsDelete), Copy("invalid", &FS::Invalid, &FR::Invalid),
    Copy("hasNoPublish", &FS::HasNoPublish, &FR::HasNoPublish),
    Time("createTime", &FS::CreateTime, &FR::CreateTime, "flowSchema field createTime err, %s"),
    Time("modifyTime", &FS::ModifyTime, &FR::ModifyTime, "flowSchema field modifyTime err, %s"),
    Time("startTime", &FS::StartTime, &FR::StartTime, "flowSchema field startTime err, %s"),
    Time("endTime", &FS::EndTime, &FR::EndTime, "flowSchema field endTime err, %s"),
    Json("extra", &FS::Extra, &FR::Extra, "flowSchema field extra err, %s", "flow field extra err, %s"),
    Json("publishFlow", &FS::PublishFlow, &FR::PublishFlow, "flowSchema field publishFlow err, %s",
         "flow field publishFlow err, %s"),
    OptText("status", &FS::Status, &FR::Status),
    Json("i18nProp", &FS::I18nProp, &FR::I18nProp, "flowSchema field I18nProp err, %s",
         "flow field I18nProp err, %s"));

// Floor rounds towards the past also before 1970: half a second before the epoch gives -1, where a
// plain cast would give 0.
std::int64_t UnixSeconds(util::timex::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

entitys::Table TableSchema::ToEntity() const { return conv::ToEntity<entitys::Table>(*this, kTableRules); }

TableSchema& TableSchema::FromEntity(const entitys::Table* row) {
  if (row == nullptr) throw std::runtime_error("table is nil");
  return conv::FromEntity(*this, *row, kTableRules);
}

// Invalid goes into the row as the form has it. A form that FromEntity marked as expired therefore
// carries true back into the record when it is saved.
entitys::Flow FlowSchema::ToEntity() const { return conv::ToEntity<entitys::Flow>(*this, kFlowRules); }

FlowSchema& FlowSchema::FromEntity(const entitys::Flow* row, const util::timex::Clock& clock) {
  if (row == nullptr) throw std::runtime_error("flow is nil");
  // The rules run first because they overwrite Invalid with the stored flag; testing the end time
  // before them would lose the result. With an end at 12:00:05.2, a clock at 12:00:05.9 leaves the
  // flag alone, as both fall in second 5, and 12:00:06.0 sets it. The flag is not cleared here, so
  // a stored true survives a later end time.
  conv::FromEntity(*this, *row, kFlowRules);
  // A flow whose end lies in an earlier second than now has expired.
  if (row->EndTime && UnixSeconds(row->EndTime->Instant) < UnixSeconds(clock())) Invalid = true;
  return *this;
}

// ---- system variable ---------------------------------------------------------

namespace {

std::string NumberText(const json::Value& v) {
  // Signed integers take their own path so that all their digits are kept; a double holds whole
  // numbers exactly only up to 2^53.
  if (v.is_number_integer() && !v.is_number_unsigned()) return toString(v.get<std::int64_t>());
  std::string out;
  util::strconv::AppendFloat(out, v.get<double>(), 'g', -1, 64);
  return out;
}

// The value column of the form's value, checked against its type.
std::string ValueColumn(SystemVariableSchema& s) {
  const std::string& type = s.Type;
  // A reference, not a copy: the boolean branch below changes the caller's form through it.
  json::Value& v = s.Value;
  // Checks that the value is a string but does not parse it, so the text is stored as given.
  if (type == "date") {
    if (!v.is_string()) throw std::runtime_error("传入值不是时间字符串");
    return v.get<std::string>();
  }
  if (type == "array" || type == "object") {
    if (type == "array" && !v.is_array()) throw std::runtime_error("传入值不是数组");
    if (type == "object" && !v.is_object()) throw std::runtime_error("传入值不是对象");
    try {
      return json::Marshal(v);
    } catch (const std::exception&) {
      return {};  // a value JSON cannot hold leaves the column empty
    }
  }
  if (type == "number") {
    // Unsigned numbers are not numbers to the platform's number check.
    if (!(v.is_number_float() || (v.is_number_integer() && !v.is_number_unsigned()))) {
      throw std::runtime_error("传入值不是数字");
    }
    return NumberText(v);
  }
  if (type == "string") {
    if (!v.is_string()) throw std::runtime_error("传入值不是字符串");
    return v.get<std::string>();
  }
  if (type == "boolean") {
    // Turns 1 into true and 0 into false in the form itself. Another integer, such as 2, stays a
    // number and fails the boolean check below.
    if (v.is_number_integer()) {
      // Read by its own signedness, so that a huge unsigned number is compared as it is and not
      // squeezed into a signed one.
      const bool one = v.is_number_unsigned() ? v.get<std::uint64_t>() == 1 : v.get<std::int64_t>() == 1;
      const bool zero = v.is_number_unsigned() ? v.get<std::uint64_t>() == 0 : v.get<std::int64_t>() == 0;
      if (one || zero) v = one;
    }
    if (!v.is_boolean()) throw std::runtime_error("传入值不是布尔类型");
    return v.get<bool>() ? "true" : "false";
  }
  // A type not handled above is not an error; its value is stored as empty text.
  return {};
}

// The value read back by its type; absent when it does not read.
json::Value ValueOf(const std::string& type, const std::string& text) {
  if (type == "date" || type == "string") return text;
  if (type == "array" || type == "object") {
    json::Value v;
    try {
      json::Unmarshal(text, v);
    } catch (const std::exception&) {
      return nullptr;
    }
    // Valid JSON of the wrong kind counts as unreadable: "[1]" under the type "object" gives null.
    if (type == "array" ? v.is_array() : v.is_object()) return v;
    return nullptr;
  }
  if (type == "number") {
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // The whole text must be a number. "12abc" stops at the a and gives null, and so does a
    // leading space or plus sign; "1e3" reads as 1000.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return nullptr;
    return d;
  }
  if (type == "boolean") {
    // More spellings are read than ValueColumn writes, which are "true" and "false". Others, such
    // as "yes", fall through to null.
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
      return false;
    }
  }
  return nullptr;
}

void ValueFrom(SystemVariableSchema& s, const SystemVariable& row) {
  // Empty text leaves the form's Value as it was. The type comes from the row, so this does not
  // depend on the type rule having run before.
  if (!row.Value.empty()) s.Value = ValueOf(row.Type, row.Value);
}

using VS = SystemVariableSchema;
using VR = SystemVariable;

// The value rule has no function for the way into the row, because ToEntity fills that column
// itself.
constexpr auto kSystemVariableRules = std::make_tuple(
    Copy("id", &VS::ID, &VR::ID), Copy("name", &VS::Name, &VR::Name), Copy("type", &VS::Type, &VR::Type),
    Hook<VS, VR>("value", nullptr, &ValueFrom), Copy("uid", &VS::Uid, &VR::Uid),
    Time("createTime", &VS::CreateTime, &VR::CreateTime, {}, kFromOnly),
    Related("catalog", &VS::Catalog, &VR::CatalogID, &VR::Catalog, "systemVariable field catalog err, %s"),
    Json("i18nProp", &VS::I18nProp, &VR::I18nProp, "systemVariableSchema field I18nProp err, %s",
         "systemVariable field I18nProp err, %s"));

}  // namespace

SystemVariable SystemVariableSchema::ToEntity() {
  // The value is checked first: it comes before every member that can fail.
  std::string value;
  // With no type or a null value there is nothing to check, and the column becomes empty text.
  if (!Type.empty() && !Value.is_null()) value = ValueColumn(*this);
  SystemVariable row = conv::ToEntity<SystemVariable>(*this, kSystemVariableRules);
  // Set after the rules, which build the row but leave its value alone. If one of them throws, a
  // boolean already replaced in the form stays replaced.
  row.Value = std::move(value);
  return row;
}

SystemVariableSchema& SystemVariableSchema::FromEntity(const SystemVariable* row) {
  if (row == nullptr) throw std::runtime_error("systemVariable is nil");
  return conv::FromEntity(*this, *row, kSystemVariableRules);
}

}  // namespace service::entitys
