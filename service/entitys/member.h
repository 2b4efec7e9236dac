// Member descriptors of the platform's SQL rows: each row lists its members
// once, with their JSON keys and column declarations, and everything else is
// derived from that list:
//
//   struct Role {
//     std::string ID;
//     std::vector<std::string> UserIds;
//     template <class = void>
//     static constexpr auto Members() {
//       using T = Role;
//       return std::make_tuple(ENTITY_COLUMN(T, ID, "id", "column:id;primaryKey;not null;comment:角色唯一标识"),
//                              ENTITY_MEMBER(T, UserIds, "userIds"));
//     }
//     ENTITY_ROW("role")
//   };
//
// ENTITY_ROW gives `JsonFields` (the row's JSON: every key left out when
// empty), `SqlFields` (the stored members for the SQL client's schema
// operations) and `TableName`. The lists are function templates (`template
// <class = void>`), so that their long tuples are built only in the sources
// that use them, not in every source that includes a record. ENTITY_MEMBER is a member kept beside the row
// in memory only (related rows, id lists), never stored.
//
// The SQL descriptors are read by shape (name, declaration, `Member` = the
// stored kind), so this module needs none of the SQL client's headers: an
// optional member declares the column of its value's kind, a ZonedTime a
// time column.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "service/entitys/zoned_time.h"
#include "service/json/record.h"

namespace service::entitys {

namespace detail {

template <class M>
struct StoredKind {
  using type = M;
};
template <class M>
struct StoredKind<std::optional<M>> : StoredKind<M> {};
template <>
struct StoredKind<ZonedTime> {
  using type = util::timex::Time;
};

}  // namespace detail

template <class T, class M, bool Stored>
struct MemberDesc {
  using Owner = T;
  using Member = M;
  static constexpr bool kStored = Stored;
  std::string_view name;
  std::string_view key;
  std::string_view declaration;
  M T::*member;
};

// What the SQL client's schema reads of one stored member.
template <class T, class M>
struct SqlColumnDesc {
  using Member = typename detail::StoredKind<M>::type;  // picks the column type
  using Held = M;
  std::string_view name;
  std::string_view declaration;
  M T::*member;
};

template <class T, class M>
constexpr MemberDesc<T, M, true> Column(std::string_view name, std::string_view key, std::string_view declaration,
                                        M T::*member) {
  return {name, key, declaration, member};
}

template <class T, class M>
constexpr MemberDesc<T, M, false> Beside(std::string_view name, std::string_view key, M T::*member) {
  return {name, key, {}, member};
}

namespace detail {

template <class Tuple>
constexpr auto JsonFieldsOf(const Tuple& members) {
  return std::apply(
      [](const auto&... m) { return std::make_tuple(json::Field(m.name, m.key, m.member, json::kOmitEmpty)...); },
      members);
}

template <class T, class M, bool Stored>
constexpr auto SqlFieldOf(const MemberDesc<T, M, Stored>& m) {
  if constexpr (Stored) {
    return std::make_tuple(SqlColumnDesc<T, M>{m.name, m.declaration, m.member});
  } else {
    return std::tuple<>{};
  }
}

template <class Tuple>
constexpr auto SqlFieldsOf(const Tuple& members) {
  return std::apply([](const auto&... m) { return std::tuple_cat(SqlFieldOf(m)...); }, members);
}

}  // namespace detail

}  // namespace service::entitys

#define ENTITY_COLUMN(Type, Member, key, declaration) \
  ::service::entitys::Column(#Member, key, declaration, &Type::Member)
#define ENTITY_MEMBER(Type, Member, key) ::service::entitys::Beside(#Member, key, &Type::Member)
#define ENTITY_ROW(table)                                                                   \
  template <class D = void>                                                                 \
  static constexpr auto JsonFields() {                                                      \
    return ::service::entitys::detail::JsonFieldsOf(Members<D>());                          \
  }                                                                                         \
  template <class D = void>                                                                 \
  static constexpr auto SqlFields() {                                                       \
    return ::service::entitys::detail::SqlFieldsOf(Members<D>());                           \
  }                                                                                         \
  std::string TableName() const { return table; }

// Declares the JSON codec of a record whose bodies are compiled once (in
// codecs.cpp, by ENTITY_JSON_CODEC_BODY): use at global scope.
#define ENTITY_JSON_CODEC(T)                                                           \
  template <>                                                                          \
  struct service::json::Codec<T> {                                                     \
    static void Write(::service::json::Encoder& e, const T& v);                        \
    static void Read(::service::json::Decoder& d, ::service::json::NodeId n, T& out);  \
    static std::string TypeName();                                                     \
  };

#define ENTITY_JSON_CODEC_BODY(T)                                                                                    \
  void service::json::Codec<T>::Write(::service::json::Encoder& e, const T& v) { RecordCodec<T>::Write(e, v); }    \
  void service::json::Codec<T>::Read(::service::json::Decoder& d, ::service::json::NodeId n, T& out) {              \
    RecordCodec<T>::Read(d, n, out);                                                                                \
  }                                                                                                                 \
  std::string service::json::Codec<T>::TypeName() { return RecordCodec<T>::TypeName(); }
