/*
 * Converts between the text that drivers return and C++ values, and moves whole rows in and out of
 * the caller's data. For writing, Data::Item turns one row into cells, using the member accessors
 * of a record type or the keys of a generic row. For reading, Data::Assign picks the target by its
 * shape and fills it through ReadRecord or RowValue, which hand each column's text and kind to the
 * Read functions. A Data stores only pointers to the caller's value, so its shape is settled once,
 * at construction.
 */
#include "service/gormdb/data.h"

#include <cctype>
#include <cstdlib>

#include "service/entitys/zoned_time.h"
#include "service/gormdb/statement.h"
#include "service/json/json.h"
#include "service/json/time_value.h"
#include "service/util/timex/timex.h"

namespace service::gormdb {

namespace detail {

// Only these exact spellings are true; other text, the empty one included, reads as false.
bool ReadBool(const std::string& text) {
  return text == "1" || text == "t" || text == "true" || text == "TRUE" || text == "T";
}

std::int64_t ReadInt(const std::string& text) {
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The integer parse must use up the whole text. "12.50" stops at the point, so it goes through
  // strtod and is truncated to 12; empty or non-numeric text ends up as 0.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return static_cast<std::int64_t>(std::strtod(text.c_str(), nullptr));  // a decimal or float text
  }
  return v;
}

// Parsed as unsigned so that values above INT64_MAX, which SqlValue binds as decimal text, come
// back exactly.
std::uint64_t ReadUint(const std::string& text) {
  std::uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return static_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr));
  }
  return v;
}

double ReadFloat(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

namespace {
// Reads n digits at pos; -1 when they are not there.
std::int64_t Digits(const std::string& s, std::size_t& pos, std::size_t n) {
  std::int64_t v = 0;
  for (std::size_t i = 0; i < n; ++i, ++pos) {
    // The bounds check comes first, so callers may pass a pos beyond the end of the text and still
    // get -1.
    if (pos >= s.size() || !std::isdigit(static_cast<unsigned char>(s[pos]))) return -1;
    v = v * 10 + (s[pos] - '0');
  }
  return v;
}
}  // namespace

TimePoint ReadTime(const std::string& text) {
  std::size_t pos = 0;
  const std::int64_t year = Digits(text, pos, 4);
  // Steps over the separator whatever character it is. Running past the end is harmless because
  // Digits checks pos, and the three date parts are tested together below.
  ++pos;
  const std::int64_t month = Digits(text, pos, 2);
  ++pos;
  const std::int64_t day = Digits(text, pos, 2);
  if (year < 0 || month < 0 || day < 0) throw std::runtime_error("sql: cannot read the time " + text);
  std::int64_t hour = 0, minute = 0, second = 0, micro = 0;
  // The time of day is optional: a bare date keeps midnight. Once a space or T follows, hours,
  // minutes and seconds are all required.
  if (pos < text.size() && (text[pos] == ' ' || text[pos] == 'T')) {
    ++pos;
    hour = Digits(text, pos, 2);
    ++pos;
    minute = Digits(text, pos, 2);
    ++pos;
    second = Digits(text, pos, 2);
    if (hour < 0 || minute < 0 || second < 0) throw std::runtime_error("sql: cannot read the time " + text);
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      // The first fractional digit is worth 100000 microseconds, so ".5" adds 500000. After six
      // digits scale reaches 0, and further digits are consumed without effect: ".1234567" gives
      // 123456.
      std::int64_t scale = 100000;
      while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        micro += (text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
    }
  }
  TimePoint t;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-' || text[pos] == 'Z')) {
    std::int64_t offset = 0;
    if (text[pos] != 'Z') {
      const int sign = text[pos] == '-' ? -1 : 1;
      ++pos;
      std::int64_t oh = Digits(text, pos, 2), om = 0;
      // The colon and the minutes are both optional: "+05:30" and "+0530" give 19800 seconds,
      // "+05" gives 18000.
      if (pos < text.size() && text[pos] == ':') ++pos;
      if (pos < text.size()) om = Digits(text, pos, 2);
      offset = sign * (oh * 3600 + (om > 0 ? om * 60 : 0));
    }
    // Taking the offset off the seconds turns the written time into UTC: 12:00:00+05:30 passes
    // second -19800 and means 06:30:00 UTC. This relies on Date carrying seconds outside 0 to 59.
    t = util::timex::Date(year, month, day, hour, minute, second - offset, util::timex::Location::UTC());
  } else {
    t = util::timex::Date(year, month, day, hour, minute, second);
  }
  // The fraction is added last because Date is given whole seconds only.
  return t + std::chrono::microseconds(micro);
}

std::vector<std::uint8_t> ReadBytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

json::Value ReadJson(const std::string& text) {
  // Empty text is not valid JSON, so it becomes null without reaching the parser.
  if (text.empty()) return nullptr;
  json::Value v;
  json::Unmarshal(text, v);
  return v;
}

std::string TimeParam(std::string_view dialect, TimePoint t) {
  // Goes through the Bind for generic values, so record members and generic rows write times in
  // the same form. Bind must yield a string for a time, otherwise std::get throws.
  return std::get<std::string>(Bind(dialect, json::TimeValue(t)));
}

std::string JsonParam(const json::Value& v) { return json::Marshal(v); }

}  // namespace detail

Param SqlValue<entitys::ZonedTime>::Bind(std::string_view dialect, const entitys::ZonedTime& v) {
  return detail::TimeParam(dialect, v.Instant);
}
// The Unix epoch itself counts as unset, as it does for plain time points.
bool SqlValue<entitys::ZonedTime>::IsZero(const entitys::ZonedTime& v) {
  return v.Instant.time_since_epoch().count() == 0;
}
void SqlValue<entitys::ZonedTime>::Read(entitys::ZonedTime& out, const std::string& text, ColumnKind) {
  out = entitys::ZonedTime::Local(detail::ReadTime(text));
}

json::Value ReadValue(const std::optional<std::string>& text, ColumnKind kind) {
  // NULL becomes a JSON null whatever the column kind, so the conversions below always have text
  // to work on.
  if (!text) return nullptr;
  switch (kind) {
    case ColumnKind::Int:
      return detail::ReadInt(*text);
    case ColumnKind::Float:
      return detail::ReadFloat(*text);
    case ColumnKind::Bool:
      return detail::ReadBool(*text);
    case ColumnKind::Time:
      return json::TimeValue(detail::ReadTime(*text));
    case ColumnKind::Bytes:
      return json::Value::binary(detail::ReadBytes(*text));
    case ColumnKind::Json:
      return detail::ReadJson(*text);
    case ColumnKind::Text:
      break;
  }
  return *text;
}

const MemberAccess* RecordAccess::Find(std::string_view column) const {
  for (const MemberAccess& m : members) {
    if (m.column == column) return &m;
  }
  // Runs only after no exact match was found, so with members "ID" and "id" the column "id" gets
  // the second one. The casts to unsigned char are needed because tolower is undefined for
  // negative values.
  for (const MemberAccess& m : members) {
    if (m.column.size() != column.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < column.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(m.column[i])) ==
             std::tolower(static_cast<unsigned char>(column[i]));
    }
    if (same) return &m;
  }
  return nullptr;
}

// The const constructor sets the shape and the read pointer; setting ptr_ afterwards is what makes
// the view writable. The vector overload works the same way.
Data::Data(json::Value& rows) : Data(static_cast<const json::Value&>(rows)) { ptr_ = &rows; }
// Anything but an array counts as a single row, a null value included; Size and Assign then look
// at the value again.
Data::Data(const json::Value& rows) : shape_(rows.is_array() ? Shape::RowList : Shape::Row), cptr_(&rows) {}
Data::Data(std::vector<json::Value>& rows) : Data(static_cast<const std::vector<json::Value>&>(rows)) {
  ptr_ = &rows;
}
Data::Data(const std::vector<json::Value>& rows) : shape_(Shape::RowVector), cptr_(&rows) {}

std::size_t Data::Size() const {
  switch (shape_) {
    case Shape::Record:
      return 1;
    case Shape::Records:
      return size_(cptr_);
    case Shape::Row:
      // A value that is not an object has no columns, so it counts as no row to write.
      return static_cast<const json::Value*>(cptr_)->is_object() ? 1 : 0;
    case Shape::RowList:
      return static_cast<const json::Value*>(cptr_)->size();
    case Shape::RowVector:
      return static_cast<const std::vector<json::Value>*>(cptr_)->size();
  }
  return 0;
}

std::vector<Data::Cell> Data::Item(std::size_t i, std::string_view dialect) const {
  std::vector<Cell> out;
  if (Typed()) {
    // A single record ignores the index; at_ is set only for a vector of records.
    const void* record = shape_ == Shape::Record ? cptr_ : at_(cptr_, i);
    out.reserve(access_->members.size());
    for (const MemberAccess& m : access_->members) {
      out.push_back(
          Cell{m.column, m.bind(dialect, record), m.zero(record), m.primary, m.autoIncrement, m.autoTime});
    }
    return out;
  }
  const json::Value* row = nullptr;
  if (shape_ == Shape::Row) row = static_cast<const json::Value*>(cptr_);
  if (shape_ == Shape::RowList) row = &(*static_cast<const json::Value*>(cptr_))[i];
  if (shape_ == Shape::RowVector) row = &(*static_cast<const std::vector<json::Value>*>(cptr_))[i];
  // A list element that is not an object gives no cells.
  if (row == nullptr || !row->is_object()) return out;
  for (const auto& [key, value] : row->items()) {
    // Generic rows have no schema: only null counts as zero, so 0 and "" stay non-zero here,
    // unlike in a record. The key "id" stands in for the primary key.
    out.push_back(Cell{key, Bind(dialect, value), value.is_null(), key == "id", false, false});
  }
  return out;
}

std::vector<std::string> Data::KeyColumns() const {
  if (!Typed()) return {"id"};
  std::vector<std::string> out;
  for (const MemberAccess& m : access_->members) {
    if (m.primary) out.push_back(m.column);
  }
  return out;
}

void* Data::Writable() const {
  // ptr_ is set only by the constructors taking a non-const value.
  if (ptr_ == nullptr) throw std::logic_error("sql: the result to read into is read-only");
  return ptr_;
}

void Data::ReadRecord(void* record, const Rows& rows, std::size_t row) const {
  for (std::size_t c = 0; c < rows.Columns.size(); ++c) {
    const MemberAccess* m = access_->Find(rows.Columns[c]);
    // Result columns without a member are skipped, and members without a result column keep their
    // value. A column lacking a kind is read as text.
    if (m == nullptr) continue;
    m->read(record, rows.Values[row][c], c < rows.Kinds.size() ? rows.Kinds[c] : ColumnKind::Text);
  }
}

namespace {
json::Value RowValue(const Rows& rows, std::size_t row) {
  json::Value out = json::Value::object();
  for (std::size_t c = 0; c < rows.Columns.size(); ++c) {
    // When two result columns share a name, the later one wins.
    out[rows.Columns[c]] = ReadValue(rows.Values[row][c], c < rows.Kinds.size() ? rows.Kinds[c] : ColumnKind::Text);
  }
  return out;
}
}  // namespace

void Data::Assign(const Rows& rows) const {
  void* target = Writable();
  switch (shape_) {
    case Shape::Record:
      if (!rows.Values.empty()) ReadRecord(target, rows, 0);
      return;
    case Shape::Records:
      // Clears before resizing, so no element keeps values from an earlier read.
      reset_(target, rows.Values.size());
      for (std::size_t i = 0; i < rows.Values.size(); ++i) ReadRecord(element_(target, i), rows, i);
      return;
    case Shape::Row: {
      auto& v = *static_cast<json::Value*>(target);
      // An object takes the first row, or stays unchanged when there is none. Any other value,
      // such as a fresh null, becomes a list of all rows, empty when there are none.
      if (v.is_object()) {
        if (!rows.Values.empty()) v = RowValue(rows, 0);
        return;
      }
      v = json::Value::array();
      for (std::size_t i = 0; i < rows.Values.size(); ++i) v.push_back(RowValue(rows, i));
      return;
    }
    case Shape::RowList: {
      auto& v = *static_cast<json::Value*>(target);
      v = json::Value::array();
      for (std::size_t i = 0; i < rows.Values.size(); ++i) v.push_back(RowValue(rows, i));
      return;
    }
    case Shape::RowVector: {
      auto& v = *static_cast<std::vector<json::Value>*>(target);
      v.clear();
      v.reserve(rows.Values.size());
      for (std::size_t i = 0; i < rows.Values.size(); ++i) v.push_back(RowValue(rows, i));
      return;
    }
  }
}

}  // namespace service::gormdb
