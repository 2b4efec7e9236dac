// The resolution state shared by the path walker and the modifiers: the work
// budget and the values a path builds. Internal to the path resolver.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/jsonpath/jsonpath.h"
#include "service/util/jsonpath/scan.h"

namespace service::util::jsonpath::detail {

// A selected value: its raw JSON text, in the document or in the resolver's
// storage. Empty only for the top of an empty document.
using Val = std::string_view;
using Maybe = std::optional<Val>;

inline constexpr int kMaxPathDepth = 256;  // nesting of one path
inline constexpr int kMaxDocDepth = 512;   // document levels a recursive modifier walks
inline constexpr std::size_t kStepsPerChar = 10000;

Kind KindOf(Val v);
inline bool IsContainer(Val v) { return !v.empty() && (v[0] == '{' || v[0] == '['); }

// Reads text as a number; 0 when it does not read as one.
double ParseNumber(std::string_view text);

class Resolver {
 public:
  explicit Resolver(std::size_t budget) : budget(budget) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // path over v; a path that starts with a literal gives the literal.
  Maybe Full(Val v, std::string_view path, int depth);
  // path over v, component by component.
  Maybe Path(Val v, std::string_view path, int depth);
  // Stores a built value for the rest of the resolution.
  Val Keep(std::string text);
  // Pattern match charged to the budget, with the per-character limit.
  bool Glob(std::string_view text, std::string_view pattern);

  scan::Budget budget;

 private:
  Maybe Then(Maybe v, std::string_view rest, int depth);
  Maybe Key(Val v, std::string_view path, int depth);
  Maybe Hash(Val v, std::string_view path, int depth);
  Maybe Query(Val v, std::string_view path, int depth);
  Maybe Multi(Val v, std::string_view path, int depth);
  // Applies the modifier that starts path; handled is false when the name
  // is none of the modifiers (the component is then an ordinary key).
  Maybe Modifier(Val v, std::string_view path, int depth, bool& handled);
  // Applies per to each value and after to the list of what it selects.
  Maybe Each(const std::vector<Val>& values, std::string_view per, std::string_view after, int depth);

  std::deque<std::string> kept_;
};

// Match, counting the steps taken.
bool MatchSteps(std::string_view text, std::string_view pattern, std::size_t limit, std::size_t& steps);

// True for the names of the modifier table.
bool IsModifier(std::string_view name);
// Applies modifier name with its argument (empty when none) to v.
Maybe ApplyModifier(Resolver& r, std::string_view name, std::string_view arg, Val v, int depth);

// Appends the JSON list of the values, comma separated.
void AppendList(std::string& out, const auto& values) {
  out += '[';
  bool first = true;
  for (std::string_view v : values) {
    if (!first) out += ',';
    first = false;
    out += v;
  }
  out += ']';
}

}  // namespace service::util::jsonpath::detail
