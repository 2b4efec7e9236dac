// The conversion tables of the records: each kind's source lists, once, how
// each API member reaches its row member and back (the rule, its flags and
// error texts), and `ToEntity` / `FromEntity` walk that list in order,
// stopping at the first failure. Included only by the records' sources.
//
// Rules:
//   Copy         the value as it is (texts copied if set, optionals passed through)
//   OptText      API text <-> optional row text (empty <-> null)
//   Json         API value encoded into / decoded from a JSON text column
//   Time         API time text parsed (local zone) <-> row time written (RFC 3339)
//   Related      nested API form reduced to its id <-> related row expanded
//   RelatedList  related rows expanded one by one, ids copied when any
//   Hook         a hand-written rule
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "service/entitys/entitys.h"
#include "service/errors/errors.h"
#include "service/json/json.h"

namespace service::entitys::conv {

enum Flags : unsigned {
  kNone = 0,
  kToOnly = 1u << 0,              // FromEntity does not carry it
  kFromOnly = 1u << 1,            // ToEntity does not carry it
  kOnlyWhenNotEmpty = 1u << 2,    // Json, ToEntity: an empty value leaves the column null
  kDecodeWhenNotEmpty = 1u << 3,  // Json, FromEntity: an empty text leaves the member empty
  kNullGivesEmpty = 1u << 4,      // Json, FromEntity: a null column gives an empty map / record
  kEncodeErrorIgnored = 1u << 5,  // Json, ToEntity: a failure leaves the column null
  kEncodeErrorEmpty = 1u << 6,    // Json, ToEntity: a failure leaves empty text in the column
  kIdOnlyFallback = 1u << 7,      // Related, FromEntity: no related row but an id: a form of that id
  kFailureGivesEmpty = 1u << 8,   // Related, FromEntity: a failure gives an empty form
  kIdWhenNotEmpty = 1u << 9,      // Related, ToEntity: only a non-empty id is taken
};

// How a failing member is reported: the kind's text with the cause, or (for
// the project and the project-management user) a coded response error.
struct Failure {
  int Code = 0;  // 0: plain texts
  // Throws: text filled with the cause's text (the cause itself when text
  // is empty), or the coded error naming `key`.
  [[noreturn]] void Raise(std::string_view key, std::string_view text, const errors::Error& cause) const;
  [[noreturn]] void RaiseIndexed(std::string_view key, std::string_view text, std::size_t index,
                                 const errors::Error& cause) const;
};

template <class S, class R, class A, class M>
struct CopyRule {
  std::string_view key;
  A S::*api;
  M R::*row;
  unsigned flags;
};
template <class S, class R, class A, class M>
constexpr CopyRule<S, R, A, M> Copy(std::string_view key, A S::*api, M R::*row, unsigned flags = kNone) {
  return {key, api, row, flags};
}

template <class S, class R>
struct OptTextRule {
  std::string_view key;
  std::string S::*api;
  std::optional<std::string> R::*row;
  unsigned flags;
};
template <class S, class R>
constexpr OptTextRule<S, R> OptText(std::string_view key, std::string S::*api, std::optional<std::string> R::*row,
                                    unsigned flags = kNone) {
  return {key, api, row, flags};
}

template <class S, class R, class A, class M>
struct JsonRule {
  std::string_view key;
  A S::*api;
  M R::*row;  // std::optional<std::string> or std::string
  std::string_view to_text;
  std::string_view from_text;
  unsigned flags;
};
template <class S, class R, class A, class M>
constexpr JsonRule<S, R, A, M> Json(std::string_view key, A S::*api, M R::*row, std::string_view to_text,
                                    std::string_view from_text, unsigned flags = kNone) {
  return {key, api, row, to_text, from_text, flags};
}

template <class S, class R>
struct TimeRule {
  std::string_view key;
  std::string S::*api;
  std::optional<ZonedTime> R::*row;
  std::string_view to_text;
  unsigned flags;
};
template <class S, class R>
constexpr TimeRule<S, R> Time(std::string_view key, std::string S::*api, std::optional<ZonedTime> R::*row,
                              std::string_view to_text = {}, unsigned flags = kNone) {
  return {key, api, row, to_text, flags};
}

template <class S, class R, class NS, class NR>
struct RelatedRule {
  std::string_view key;
  std::shared_ptr<NS> S::*api;
  std::string R::*id;
  std::shared_ptr<NR> R::*related;
  std::string_view from_text;
  unsigned flags;
};
template <class S, class R, class NS, class NR>
constexpr RelatedRule<S, R, NS, NR> Related(std::string_view key, std::shared_ptr<NS> S::*api, std::string R::*id,
                                            std::shared_ptr<NR> R::*related, std::string_view from_text,
                                            unsigned flags = kNone) {
  return {key, api, id, related, from_text, flags};
}

template <class S, class R, class NS, class NR>
struct RelatedListRule {
  std::string_view key;
  List<NS> S::*api;
  List<std::string> S::*api_ids;
  std::vector<std::shared_ptr<NR>> R::*related;
  std::vector<std::string> R::*row_ids;
  std::string_view from_text;  // with %d for the position, then %s
};
template <class S, class R, class NS, class NR>
constexpr RelatedListRule<S, R, NS, NR> RelatedList(std::string_view key, List<NS> S::*api,
                                                    List<std::string> S::*api_ids,
                                                    std::vector<std::shared_ptr<NR>> R::*related,
                                                    std::vector<std::string> R::*row_ids,
                                                    std::string_view from_text) {
  return {key, api, api_ids, related, row_ids, from_text};
}

template <class S, class R>
struct HookRule {
  std::string_view key;
  void (*to)(const S&, R&);    // none: not carried
  void (*from)(S&, const R&);  // none: not carried
};
template <class S, class R>
constexpr HookRule<S, R> Hook(std::string_view key, void (*to)(const S&, R&), void (*from)(S&, const R&)) {
  return {key, to, from};
}

namespace detail {

inline bool IsNone(const json::Value& v) { return v.is_null(); }
template <class T>
bool IsNone(const List<T>& v) {
  return v.IsNull();
}
template <class T>
bool IsNone(const std::optional<T>& v) {
  return !v.has_value();
}

inline bool IsEmptyValue(const json::Value& v) { return v.is_null() || ((v.is_object() || v.is_array()) && v.empty()); }
template <class T>
bool IsEmptyValue(const List<T>& v) {
  return v.empty();
}
template <class T>
bool IsEmptyValue(const std::optional<T>& v) {
  return !v.has_value();
}

inline void SetEmpty(json::Value& v) { v = json::Value::object(); }
template <class T>
void SetEmpty(std::optional<T>& v) {
  v.emplace();
}
template <class T>
void SetEmpty(List<T>& v) {
  v = List<T>::Empty();
}

inline void SetText(std::optional<std::string>& column, std::string text) { column = std::move(text); }
inline void SetText(std::string& column, std::string text) { column = std::move(text); }
inline const std::string* TextOf(const std::optional<std::string>& column) { return column ? &*column : nullptr; }
inline const std::string* TextOf(const std::string& column) { return &column; }

// The time a text stands for in the local zone, by the layout its shape picks.
ZonedTime ParseLocalTime(std::string_view text);

template <class S, class R, class A, class M>
void To(const CopyRule<S, R, A, M>& r, const S& s, R& row, const Failure&) {
  if (!(r.flags & kFromOnly)) row.*(r.row) = s.*(r.api);
}
template <class S, class R, class A, class M>
void From(const CopyRule<S, R, A, M>& r, S& s, const R& row, const Failure&) {
  if (!(r.flags & kToOnly)) s.*(r.api) = row.*(r.row);
}

template <class S, class R>
void To(const OptTextRule<S, R>& r, const S& s, R& row, const Failure&) {
  if (r.flags & kFromOnly) return;
  const std::string& text = s.*(r.api);
  if (!text.empty()) row.*(r.row) = text;
}
template <class S, class R>
void From(const OptTextRule<S, R>& r, S& s, const R& row, const Failure&) {
  if (r.flags & kToOnly) return;
  if (const auto& column = row.*(r.row)) s.*(r.api) = *column;
}

template <class S, class R, class A, class M>
void To(const JsonRule<S, R, A, M>& r, const S& s, R& row, const Failure& fail) {
  if (r.flags & kFromOnly) return;
  const A& value = s.*(r.api);
  if (IsNone(value)) return;
  if ((r.flags & kOnlyWhenNotEmpty) && IsEmptyValue(value)) return;
  std::string text;
  try {
    text = json::Marshal(value);
  } catch (const std::exception&) {
    if (r.flags & kEncodeErrorIgnored) return;
    if (r.flags & kEncodeErrorEmpty) {
      SetText(row.*(r.row), std::string());
      return;
    }
    fail.Raise(r.key, r.to_text, errors::CurrentError());
  }
  SetText(row.*(r.row), std::move(text));
}
template <class S, class R, class A, class M>
void From(const JsonRule<S, R, A, M>& r, S& s, const R& row, const Failure& fail) {
  if (r.flags & kToOnly) return;
  const std::string* text = TextOf(row.*(r.row));
  if (text == nullptr) {
    if (r.flags & kNullGivesEmpty) SetEmpty(s.*(r.api));
    return;
  }
  if ((r.flags & kDecodeWhenNotEmpty) && text->empty()) return;
  try {
    json::Unmarshal(*text, s.*(r.api));
  } catch (const std::exception&) {
    fail.Raise(r.key, r.from_text, errors::CurrentError());
  }
}

template <class S, class R>
void To(const TimeRule<S, R>& r, const S& s, R& row, const Failure& fail) {
  if (r.flags & kFromOnly) return;
  const std::string& text = s.*(r.api);
  if (text.empty()) return;
  try {
    row.*(r.row) = ParseLocalTime(text);
  } catch (const std::exception&) {
    fail.Raise(r.key, r.to_text, errors::CurrentError());
  }
}
template <class S, class R>
void From(const TimeRule<S, R>& r, S& s, const R& row, const Failure&) {
  if (r.flags & kToOnly) return;
  if (const auto& t = row.*(r.row)) s.*(r.api) = FormatRFC3339(*t);
}

template <class S, class R, class NS, class NR>
void To(const RelatedRule<S, R, NS, NR>& r, const S& s, R& row, const Failure&) {
  if (r.flags & kFromOnly) return;
  const auto& nested = s.*(r.api);
  if (!nested) return;
  if ((r.flags & kIdWhenNotEmpty) && nested->ID.empty()) return;
  row.*(r.id) = nested->ID;
}
template <class S, class R, class NS, class NR>
void From(const RelatedRule<S, R, NS, NR>& r, S& s, const R& row, const Failure& fail) {
  if (r.flags & kToOnly) return;
  if (const auto& related = row.*(r.related)) {
    auto form = std::make_shared<NS>();
    try {
      form->FromEntity(related.get());
    } catch (const std::exception&) {
      if (!(r.flags & kFailureGivesEmpty)) fail.Raise(r.key, r.from_text, errors::CurrentError());
      form = std::make_shared<NS>();
    }
    s.*(r.api) = std::move(form);
  } else if ((r.flags & kIdOnlyFallback) && !(row.*(r.id)).empty()) {
    auto form = std::make_shared<NS>();
    form->ID = row.*(r.id);
    s.*(r.api) = std::move(form);
  }
}

template <class S, class R, class NS, class NR>
void To(const RelatedListRule<S, R, NS, NR>&, const S&, R&, const Failure&) {}
template <class S, class R, class NS, class NR>
void From(const RelatedListRule<S, R, NS, NR>& r, S& s, const R& row, const Failure& fail) {
  const auto& related = row.*(r.related);
  if (related.empty()) return;
  List<NS> forms = List<NS>::Empty();
  for (std::size_t i = 0; i < related.size(); ++i) {
    NS form;
    try {
      form.FromEntity(related[i].get());
    } catch (const std::exception&) {
      fail.RaiseIndexed(r.key, r.from_text, i, errors::CurrentError());
    }
    forms.push_back(std::move(form));
  }
  s.*(r.api) = std::move(forms);
  s.*(r.api_ids) = List<std::string>(row.*(r.row_ids));
}

template <class S, class R>
void To(const HookRule<S, R>& r, const S& s, R& row, const Failure&) {
  if (r.to != nullptr) r.to(s, row);
}
template <class S, class R>
void From(const HookRule<S, R>& r, S& s, const R& row, const Failure&) {
  if (r.from != nullptr) r.from(s, row);
}

}  // namespace detail

// A new row from the API form, member by member in the table's order.
template <class R, class S, class Rules>
R ToEntity(const S& s, const Rules& rules, const Failure& fail = {}) {
  R row{};
  std::apply([&](const auto&... rule) { (detail::To(rule, s, row, fail), ...); }, rules);
  return row;
}

// Fills the API form from the row; a missing row fails with `nil_text`
// (plain) before anything is touched.
template <class S, class R, class Rules>
S& FromEntity(S& s, const R& row, const Rules& rules, const Failure& fail = {}) {
  std::apply([&](const auto&... rule) { (detail::From(rule, s, row, fail), ...); }, rules);
  return s;
}

}  // namespace service::entitys::conv
