// What data operations read rows into and write rows from: a record type with
// `SqlFields()` (members read and written by their column names), a
// std::vector of such records, or generic rows (json::Value maps, alone, in a
// json::Value list or in a std::vector<json::Value>). A Data is a view: it
// refers to the caller's value, which must outlive the call. Built from a
// const value it can only be written from; reading into it throws.
//
// Member types: bool, integers, floating-point numbers, std::string,
// std::chrono::system_clock time points, std::vector<std::uint8_t> (bytes),
// json::Value (a JSON column), the platform records' entitys::ZonedTime and
// std::optional of these. Another type takes part by specialising `SqlValue`
// next to it.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/gormdb/driver.h"
#include "service/gormdb/schema.h"
#include "service/json/value.h"

namespace service::entitys {
struct ZonedTime;
}

namespace service::gormdb {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

namespace detail {
bool ReadBool(const std::string& text);
std::int64_t ReadInt(const std::string& text);
std::uint64_t ReadUint(const std::string& text);
double ReadFloat(const std::string& text);
// "YYYY-MM-DD[ hh:mm:ss[.f]][+hh[:mm]]": local time without an offset.
TimePoint ReadTime(const std::string& text);
// The drivers give bytes as they are (PostgreSQL's hex form decoded).
std::vector<std::uint8_t> ReadBytes(const std::string& text);
json::Value ReadJson(const std::string& text);
std::string TimeParam(std::string_view dialect, TimePoint t);
std::string JsonParam(const json::Value& v);
}  // namespace detail

// How one member type is bound, tested for zero and read back.
template <class M, class = void>
struct SqlValue;

template <>
struct SqlValue<bool> {
  static Param Bind(std::string_view, bool v) { return v; }
  static bool IsZero(bool v) { return !v; }
  static void Read(bool& out, const std::string& text, ColumnKind) { out = detail::ReadBool(text); }
};

template <class M>
struct SqlValue<M, std::enable_if_t<std::is_integral_v<M> && !std::is_same_v<M, bool>>> {
  static Param Bind(std::string_view, M v) {
    if constexpr (std::is_unsigned_v<M> && sizeof(M) >= 8) {
      if (v > static_cast<M>(INT64_MAX)) return std::to_string(v);
    }
    return static_cast<std::int64_t>(v);
  }
  static bool IsZero(M v) { return v == 0; }
  static void Read(M& out, const std::string& text, ColumnKind) {
    if constexpr (std::is_unsigned_v<M>) {
      out = static_cast<M>(detail::ReadUint(text));
    } else {
      out = static_cast<M>(detail::ReadInt(text));
    }
  }
};

template <class M>
struct SqlValue<M, std::enable_if_t<std::is_floating_point_v<M>>> {
  static Param Bind(std::string_view, M v) { return static_cast<double>(v); }
  static bool IsZero(M v) { return v == 0; }
  static void Read(M& out, const std::string& text, ColumnKind) { out = static_cast<M>(detail::ReadFloat(text)); }
};

template <>
struct SqlValue<std::string> {
  static Param Bind(std::string_view, const std::string& v) { return v; }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static void Read(std::string& out, const std::string& text, ColumnKind) { out = text; }
};

template <class D>
struct SqlValue<std::chrono::time_point<std::chrono::system_clock, D>> {
  using T = std::chrono::time_point<std::chrono::system_clock, D>;
  static Param Bind(std::string_view dialect, const T& v) {
    return detail::TimeParam(dialect, std::chrono::time_point_cast<std::chrono::microseconds>(v));
  }
  static bool IsZero(const T& v) { return v.time_since_epoch().count() == 0; }
  static void Read(T& out, const std::string& text, ColumnKind) {
    out = std::chrono::time_point_cast<D>(detail::ReadTime(text));
  }
};

template <>
struct SqlValue<std::vector<std::uint8_t>> {
  static Param Bind(std::string_view, const std::vector<std::uint8_t>& v) {
    return Bytes{std::string(v.begin(), v.end())};
  }
  static bool IsZero(const std::vector<std::uint8_t>& v) { return v.empty(); }
  static void Read(std::vector<std::uint8_t>& out, const std::string& text, ColumnKind) {
    out = detail::ReadBytes(text);
  }
};

template <>
struct SqlValue<json::Value> {
  static Param Bind(std::string_view, const json::Value& v) {
    if (v.is_null()) return nullptr;
    return detail::JsonParam(v);
  }
  static bool IsZero(const json::Value& v) { return v.is_null(); }
  static void Read(json::Value& out, const std::string& text, ColumnKind) { out = detail::ReadJson(text); }
};

// Written as its instant; read back in the local zone (the stored column
// keeps no zone of its own on MySQL, and the session's on PostgreSQL).
template <>
struct SqlValue<entitys::ZonedTime> {
  static Param Bind(std::string_view dialect, const entitys::ZonedTime& v);
  static bool IsZero(const entitys::ZonedTime& v);
  static void Read(entitys::ZonedTime& out, const std::string& text, ColumnKind kind);
};

template <class M>
struct SqlValue<std::optional<M>> {
  static Param Bind(std::string_view dialect, const std::optional<M>& v) {
    if (!v) return nullptr;
    return SqlValue<M>::Bind(dialect, *v);
  }
  static bool IsZero(const std::optional<M>& v) { return !v.has_value(); }
  static void Read(std::optional<M>& out, const std::string& text, ColumnKind kind) {
    M m{};
    SqlValue<M>::Read(m, text, kind);
    out = std::move(m);
  }
  static void ReadNull(std::optional<M>& out) { out.reset(); }
};

// One member of a record type as the data operations see it.
struct MemberAccess {
  std::string column;
  bool primary = false;
  bool autoIncrement = false;
  bool autoTime = false;  // autoCreateTime or autoUpdateTime
  Param (*bind)(std::string_view dialect, const void* record) = nullptr;
  bool (*zero)(const void* record) = nullptr;
  // text none: NULL
  void (*read)(void* record, const std::optional<std::string>& text, ColumnKind kind) = nullptr;
};

struct RecordAccess {
  std::vector<MemberAccess> members;
  // The member of a result column: exact name first, then ignoring case.
  const MemberAccess* Find(std::string_view column) const;
};

namespace detail {

template <class T, std::size_t I>
constexpr auto DescAt() {
  return std::get<I>(T::SqlFields());
}

template <class T, std::size_t I>
using MemberTypeAt = std::remove_cvref_t<decltype(std::declval<T&>().*(DescAt<T, I>().member))>;

template <class T, std::size_t I>
MemberAccess MemberOf(const FieldSchema& field) {
  using M = MemberTypeAt<T, I>;
  MemberAccess m;
  m.column = ColumnName(field);
  m.primary = IsPrimaryKey(field);
  m.autoIncrement = IsAutoIncrement(field);
  m.autoTime = IsAutoTime(field);
  m.bind = [](std::string_view dialect, const void* r) -> Param {
    return SqlValue<M>::Bind(dialect, static_cast<const T*>(r)->*(DescAt<T, I>().member));
  };
  m.zero = [](const void* r) { return SqlValue<M>::IsZero(static_cast<const T*>(r)->*(DescAt<T, I>().member)); };
  m.read = [](void* r, const std::optional<std::string>& text, ColumnKind kind) {
    M& out = static_cast<T*>(r)->*(DescAt<T, I>().member);
    if (text) {
      SqlValue<M>::Read(out, *text, kind);
    } else if constexpr (requires { SqlValue<M>::ReadNull(out); }) {
      SqlValue<M>::ReadNull(out);
    } else {
      out = M{};
    }
  };
  return m;
}

template <class T, std::size_t... I>
RecordAccess AccessOf(std::index_sequence<I...>) {
  const Schema& s = SchemaOf<T>();
  RecordAccess a;
  (a.members.push_back(MemberOf<T, I>(s.Fields[I])), ...);
  std::erase_if(a.members, [](const MemberAccess& m) { return m.column.empty(); });
  return a;
}

}  // namespace detail

template <SqlRecord T>
const RecordAccess& AccessOf() {
  static const RecordAccess access =
      detail::AccessOf<T>(std::make_index_sequence<std::tuple_size_v<decltype(T::SqlFields())>>());
  return access;
}

class Data {
 public:
  // One value of a row to write.
  struct Cell {
    std::string column;
    Param value;
    bool zero = false;
    bool primary = false;
    bool autoIncrement = false;
    bool autoTime = false;
  };

  template <SqlRecord T>
  Data(T& record) : Data(static_cast<const T&>(record)) {  // NOLINT: implicit on purpose
    ptr_ = &record;
  }
  template <SqlRecord T>
  Data(const T& record)  // NOLINT
      : shape_(Shape::Record), cptr_(&record), access_(&AccessOf<T>()), model_(gormdb::ModelOf(record)) {}
  template <SqlRecord T>
  Data(std::vector<T>& records) : Data(static_cast<const std::vector<T>&>(records)) {  // NOLINT
    ptr_ = &records;
  }
  template <SqlRecord T>
  Data(const std::vector<T>& records)  // NOLINT
      : shape_(Shape::Records), cptr_(&records), access_(&AccessOf<T>()), model_(gormdb::ModelOf(records)) {
    size_ = [](const void* v) { return static_cast<const std::vector<T>*>(v)->size(); };
    at_ = [](const void* v, std::size_t i) -> const void* { return &(*static_cast<const std::vector<T>*>(v))[i]; };
    reset_ = [](void* v, std::size_t n) {
      auto& list = *static_cast<std::vector<T>*>(v);
      list.clear();
      list.resize(n);
    };
    element_ = [](void* v, std::size_t i) -> void* { return &(*static_cast<std::vector<T>*>(v))[i]; };
  }
  Data(json::Value& rows);                      // NOLINT: an object (one row) or a list of objects
  Data(const json::Value& rows);                // NOLINT
  Data(std::vector<json::Value>& rows);         // NOLINT
  Data(const std::vector<json::Value>& rows);   // NOLINT

  // The record type, for repairs; none for generic rows.
  const Model& ModelOf() const { return model_; }
  bool Typed() const { return access_ != nullptr; }
  bool IsList() const { return shape_ == Shape::Records || shape_ == Shape::RowList || shape_ == Shape::RowVector; }

  // Rows to write.
  std::size_t Size() const;
  std::vector<Cell> Item(std::size_t i, std::string_view dialect) const;
  // The primary key columns of the record type ("id" for generic rows).
  std::vector<std::string> KeyColumns() const;

  // Reads rows in: a record takes the first row (none: unchanged), a list
  // is replaced by the rows.
  void Assign(const Rows& rows) const;

 private:
  enum class Shape { Record, Records, Row, RowList, RowVector };
  void* Writable() const;
  void ReadRecord(void* record, const Rows& rows, std::size_t row) const;

  Shape shape_;
  const void* cptr_ = nullptr;
  void* ptr_ = nullptr;
  const RecordAccess* access_ = nullptr;
  Model model_;
  std::size_t (*size_)(const void*) = nullptr;
  const void* (*at_)(const void*, std::size_t) = nullptr;
  void (*reset_)(void*, std::size_t) = nullptr;
  void* (*element_)(void*, std::size_t) = nullptr;
};

// A generic row value of a result column by its kind.
json::Value ReadValue(const std::optional<std::string>& text, ColumnKind kind);

}  // namespace service::gormdb
