// Record types stored in SQL: each lists its stored members once with their
// column declarations, texts of parts separated by ";" such as
// "column:user;size:24;type:string;index:idx_user,sort:asc;comment:用户ID;"
// ("-" for a member that is not stored):
//
//   struct Login {
//     std::string ID;
//     std::string User;
//     std::string TableName() const { return "login"; }   // optional
//     static constexpr auto SqlFields() {
//       return std::make_tuple(SQL_FIELD(Login, ID, "column:id;primaryKey;size:36"),
//                              SQL_FIELD(Login, User, "column:user;size:24;index:idx_user"));
//     }
//   };
//
// The schema operations take a `Model`: what a value tells of its record
// type (`ModelOf`). Read-only after start; safe to share.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "service/json/value.h"

namespace service::gormdb {

// The kind of value a member holds, which picks its column type when the
// declaration names none.
enum class Kind { Bool, Int, Uint, Float, String, Time, Bytes, Json, Other };

struct FieldSchema {
  std::string Name;         // the member's name
  std::string Declaration;  // its column declaration
  Kind Type = Kind::Other;
  int Bits = 64;  // integers and floats
};

struct Schema {
  std::vector<FieldSchema> Fields;
};

template <class T, class M>
struct ColumnDesc {
  using Member = M;
  std::string_view name;
  std::string_view declaration;
  M T::*member;
};

template <class T, class M>
constexpr ColumnDesc<T, M> Column(std::string_view name, std::string_view declaration, M T::*member) {
  return ColumnDesc<T, M>{name, declaration, member};
}

template <class T>
concept SqlRecord = requires { T::SqlFields(); };

template <class T>
concept NamesItsTable = requires(const T& t) {
  { t.TableName() } -> std::convertible_to<std::string>;
};

namespace detail {
template <class T>
struct IsTimePoint : std::false_type {};
template <class C, class D>
struct IsTimePoint<std::chrono::time_point<C, D>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class E, class A>
struct IsList<std::vector<E, A>> : std::true_type {
  using Element = E;
};
template <class E, std::size_t N>
struct IsList<std::array<E, N>> : std::true_type {
  using Element = E;
};

template <class M>
constexpr FieldSchema FieldOf(std::string_view name, std::string_view declaration) {
  FieldSchema f{std::string(name), std::string(declaration), Kind::Other, 64};
  using V = std::remove_cv_t<M>;
  if constexpr (std::is_same_v<V, bool>) {
    f.Type = Kind::Bool;
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    f.Type = Kind::Int;
    f.Bits = static_cast<int>(sizeof(V) * 8);
  } else if constexpr (std::is_integral_v<V>) {
    f.Type = Kind::Uint;
    f.Bits = static_cast<int>(sizeof(V) * 8);
  } else if constexpr (std::is_floating_point_v<V>) {
    f.Type = Kind::Float;
    f.Bits = static_cast<int>(sizeof(V) * 8);
  } else if constexpr (std::is_same_v<V, std::string>) {
    f.Type = Kind::String;
  } else if constexpr (IsTimePoint<V>::value) {
    f.Type = Kind::Time;
  } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
    f.Type = Kind::Bytes;
  } else if constexpr (std::is_same_v<V, json::Value>) {
    f.Type = Kind::Json;
  }
  return f;
}
}  // namespace detail

// The schema of a record type, built once.
template <SqlRecord T>
const Schema& SchemaOf() {
  static const Schema schema = [] {
    Schema s;
    std::apply(
        [&](const auto&... desc) {
          (s.Fields.push_back(
               detail::FieldOf<typename std::decay_t<decltype(desc)>::Member>(desc.name, desc.declaration)),
           ...);
        },
        T::SqlFields());
    return s;
  }();
  return schema;
}

// What the schema operations see of a value: its record type when it is a
// record, a pointer to one, or a list of records (directly or through one
// pointer), and the table it names when it names one itself.
struct Model {
  const Schema* Type = nullptr;  // none: not a record (a map, a list of pointers, ...)
  bool NamesTable = false;
  std::string Table;  // what its TableName() gives
};

namespace detail {
// A list's model: its element's record type when the element is a record.
template <class L>
Model ListModel() {
  using E = std::remove_cv_t<typename IsList<L>::Element>;
  if constexpr (SqlRecord<E>) {
    return Model{&SchemaOf<E>(), false, {}};
  } else {
    return Model{};
  }
}
}  // namespace detail

template <class V>
Model ModelOf(const V& value) {
  using T = std::remove_cv_t<V>;
  if constexpr (std::is_pointer_v<T>) {
    using P = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (SqlRecord<P>) {
      if (value != nullptr) return ModelOf(*value);
      return Model{&SchemaOf<P>(), false, {}};
    } else if constexpr (detail::IsList<P>::value) {
      return detail::ListModel<P>();
    } else {
      return Model{};
    }
  } else if constexpr (SqlRecord<T>) {
    Model m{&SchemaOf<T>(), false, {}};
    if constexpr (NamesItsTable<T>) {
      m.NamesTable = true;
      m.Table = std::string(value.TableName());
    }
    return m;
  } else if constexpr (detail::IsList<T>::value) {
    return detail::ListModel<T>();
  } else {
    return Model{};
  }
}

// The column names the record type declares, in member order: the first part
// "column:<name>" (exactly two pieces at ":", the second not empty) of each
// declaration. Members without such a part give nothing.
std::vector<std::string> GetColumns(const Schema& schema);
template <class V>
std::vector<std::string> GetColumns(const V& a) {
  Model m = ModelOf(a);
  return m.Type != nullptr ? GetColumns(*m.Type) : std::vector<std::string>{};
}

// The column a member's declaration names for the migration: the value of its
// "column" setting, else the member's name; empty for a member not stored ("-").
std::string ColumnName(const FieldSchema& field);
// What a member's declaration says of its column.
bool IsPrimaryKey(const FieldSchema& field);
bool IsAutoIncrement(const FieldSchema& field);
// Declared autoCreateTime or autoUpdateTime: an insert fills a zero value
// with the time of writing.
bool IsAutoTime(const FieldSchema& field);

}  // namespace service::gormdb

#define SQL_FIELD(Type, Member, declaration) ::service::gormdb::Column(#Member, declaration, &Type::Member)
