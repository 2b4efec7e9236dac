// Masking of secrets in a copy of a record before it is printed or logged.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/json/record.h"

namespace service::config {

inline constexpr std::string_view kMask = "******";

// Members with these names hold secrets, at any depth.
inline bool IsSecretName(std::string_view name) {
  return name == "Password" || name == "SigningKey" || name == "AK" || name == "SK" || name == "AccessKeyID" ||
         name == "SecretAccessKey" || name == "Token";
}

namespace detail {

template <class M>
void MaskMember(M& m);

template <json::Record T>
void MaskRecord(T& v) {
  json::ForEachField<T>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    M& m = v.*(f.member);
    if constexpr (std::is_same_v<M, std::string>) {
      if (IsSecretName(f.name) && !m.empty()) m = std::string(kMask);
    } else {
      MaskMember(m);
    }
  });
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class T, class C, class A>
struct IsMap<std::map<K, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
void MaskMember(M& m) {
  if constexpr (json::Record<M>) {
    MaskRecord(m);
  } else if constexpr (IsVector<M>::value) {
    if constexpr (!std::is_same_v<typename M::value_type, bool>) {
      for (auto& element : m) MaskMember(element);
    }
  } else if constexpr (IsMap<M>::value) {
    for (auto& entry : m) MaskMember(entry.second);
  } else if constexpr (IsOptional<M>::value) {
    if (m) MaskMember(*m);
  }
}

}  // namespace detail

// A copy of the record with every secret member that is not empty masked.
template <json::Record T>
T Masked(T record) {
  detail::MaskRecord(record);
  return record;
}

}  // namespace service::config
