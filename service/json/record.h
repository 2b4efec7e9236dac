// Records: program types whose members are written and read as JSON and
// printed by %v / %+v. A record lists its members once, in declared order:
//
//   struct Item {
//     int64_t Code = 0;
//     std::string Message;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(JSON_FIELD(Item, Code, "code"),
//                              JSON_FIELD(Item, Message, "message", json::kOmitEmpty));
//     }
//   };
//
// `name` is the member's own name (what %+v prints), `key` its JSON key; the
// key "-" keeps the member out of JSON entirely.
#pragma once

#include <string_view>
#include <tuple>

namespace service::json {

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,  // left out when empty (false, 0, "", empty list/map, none)
  kInline = 1u << 1,     // a record member whose members are written as this record's own
};

template <class T, class M>
struct FieldDesc {
  using Owner = T;
  using Member = M;
  std::string_view name;
  std::string_view key;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view name, std::string_view key, M T::*member,
                                unsigned flags = kNoFlags) {
  return FieldDesc<T, M>{name, key, member, flags};
}

template <class T>
concept Record = requires { T::JsonFields(); };

// Calls fn(desc) for each member descriptor of record type T, in declared order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... desc) { (fn(desc), ...); }, T::JsonFields());
}

}  // namespace service::json

#define JSON_FIELD(Type, Member, key, ...) \
  ::service::json::Field(#Member, key, &Type::Member __VA_OPT__(, ) __VA_ARGS__)
