/*
 * Resolves a path against JSON text without building a tree: values are views of raw text, either
 * into the input or into strings the Resolver keeps. Get sets up a Resolver with a work budget
 * sized to its input and starts at Full or Path. Path dispatches on the first character to a
 * modifier, multipath, array or key step, and each step passes its value and the remaining path
 * through Then back to Path. Depth limits the recursion and the shared budget limits the total
 * work; once the budget is spent, Get returns nothing. The result is copied out before the
 * Resolver and its strings go away.
 */
#include "service/util/jsonpath/jsonpath.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "service/json/writer.h"
#include "service/util/jsonpath/resolver.h"
#include "service/util/jsonpath/scan.h"

namespace service::util::jsonpath {

namespace detail {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Folds ASCII letters only; other bytes must be identical.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  std::size_t b = scan::SkipSpace(s, 0);
  std::size_t e = s.size();
  while (e > b && scan::IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool IsDigits(std::string_view s) {
  // An empty component is no number, so "a." is not read as index 0 of an array.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// End of the component at the start of path: the first '.' or '|' that no
// backslash precedes.
std::size_t ComponentEnd(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      ++i;
    } else if (path[i] == '.' || path[i] == '|') {
      return i;
    }
  }
  return path.size();
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end escapes nothing and is kept as itself.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// An escaped star or question mark does not count, so "a\*" is looked up as the exact key "a*".
bool HasWildcard(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '*' || s[i] == '?') {
      return true;
    }
  }
  return false;
}

// Walks a path text outside escapes and double-quoted strings, calling
// fn(i, depth) for each other character with the bracket depth before it;
// fn returns false to stop. Returns where it stopped, or npos.
template <class Fn>
std::size_t WalkPath(std::string_view s, std::size_t from, Fn&& fn) {
  // Bracket kinds are not told apart, so "(]" counts as closed. A stray closer takes the depth
  // below zero, and callers that look for depth 0 then find nothing until an opener restores it.
  int depth = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      std::size_t end = scan::StringEnd(s, i);
      // StringEnd also gives the size for an unclosed string, so the last byte must be a quote
      // other than the opening one. Otherwise the rest of the path is inside a string and the walk
      // ends.
      if (end == s.size() && (end < i + 2 || s[end - 1] != '"')) return npos;
      // The loop's increment then steps past the closing quote.
      i = end - 1;
      continue;
    }
    // Called before the depth changes, so an opener sees the depth outside it and its closer the
    // depth inside.
    if (!fn(i, depth)) return i;
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    }
  }
  return npos;
}

// The bracket that closes the one at s[open], or npos.
std::size_t CloseOf(std::string_view s, std::size_t open) {
  std::size_t found = npos;
  WalkPath(s, open, [&](std::size_t i, int depth) {
    char c = s[i];
    // The opener itself is seen at depth 0, so its partner arrives at depth 1. In "(a[0])" the "]"
    // comes at depth 2 and is passed over, and the ")" at index 5 is found.
    if (depth == 1 && (c == ')' || c == ']' || c == '}')) {
      found = i;
      return false;
    }
    return true;
  });
  return found;
}

// The first '|' outside brackets, or npos.
std::size_t TopPipe(std::string_view s) {
  return WalkPath(s, 0, [&](std::size_t i, int depth) { return !(depth == 0 && s[i] == '|'); });
}

// End (one past) of the JSON number at the start of s, or 0.
std::size_t NumberEnd(std::string_view s) {
  // A point or exponent must have digits after it: "-1e5" gives 4, while "1." gives 0 and is not
  // taken as a number. In "1.5.a" the number ends at 3, leaving ".a" as the rest of the path.
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

bool ReadsTrue(std::string_view s) { return s == "1" || EqualFold(s, "t") || EqualFold(s, "true"); }
bool ReadsFalse(std::string_view s) { return s == "0" || EqualFold(s, "f") || EqualFold(s, "false"); }

// The ordering of booleans: false before true.
bool CompareBool(bool selected, std::string_view op, std::string_view value) {
  // The value must be exactly "true" or "false" to be equal; any other text, "1" included, counts
  // as different.
  bool same = value == (selected ? "true" : "false");
  if (op == "==" || op == "=") return same;
  if (op == "!=") return !same;
  if (op == "<") return !selected && value == "true";
  if (op == "<=") return !selected;
  if (op == ">") return selected && value == "false";
  if (op == ">=") return selected;
  return false;
}

// An operator outside this list, such as "%", holds for nothing. Strings compare byte by byte, so
// "10" is less than "9".
template <class T>
bool CompareOrdered(const T& a, std::string_view op, const T& b) {
  if (op == "==" || op == "=") return a == b;
  if (op == "!=") return a != b;
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  if (op == ">") return a > b;
  if (op == ">=") return a >= b;
  return false;
}

// One parsed query condition. left and op are views into the path and live no longer than it does;
// value is owned because decoding can change it. has_op with an empty op marks a malformed
// operator, which must match nothing instead of being taken for an existence test.
struct Condition {
  std::string_view left;
  bool has_op = false;
  std::string_view op;  // empty when the operator is not one of the list
  std::string value;
  bool quoted = false;
};

// Splits at the first operator character outside brackets, strings and escapes. For "age>=21" that
// is index 3; the "=" after it makes the length 2, leaving left "age", op ">=" and value "21".
Condition ParseCondition(std::string_view inner) {
  Condition c;
  std::size_t at = WalkPath(inner, 0, [&](std::size_t i, int depth) {
    char ch = inner[i];
    return !(depth == 0 && (ch == '!' || ch == '=' || ch == '<' || ch == '>' || ch == '%'));
  });
  if (at == npos) {
    c.left = Trim(inner);
    return c;
  }
  c.left = Trim(inner.substr(0, at));
  c.has_op = true;
  char ch = inner[at];
  char next = at + 1 < inner.size() ? inner[at + 1] : '\0';
  std::size_t len = 1;
  if (ch == '=') {
    len = next == '=' ? 2 : 1;
  } else if (ch == '!') {
    // A "!" must be followed by "=" or "%". Length 0 leaves op empty while has_op is already set.
    len = (next == '=' || next == '%') ? 2 : 0;
  } else if (ch == '<' || ch == '>') {
    len = next == '=' ? 2 : 1;
  }
  if (len == 0) return c;
  c.op = inner.substr(at, len);
  std::string_view value = Trim(inner.substr(at + len));
  if (!value.empty() && value[0] == '"') {
    // Remembered because a quoted "~true" is plain text, while an unquoted one is a truth test.
    c.quoted = true;
    c.value = scan::DecodeString(value.substr(0, scan::StringEnd(value, 0)));
  } else {
    c.value = std::string(value);
  }
  return c;
}

}  // namespace

// Judges by the first byte alone and does not check that the text is valid. Empty text counts as
// null; the numbers "nan" and "null" share a first letter, so the whole word is compared.
Kind KindOf(Val v) {
  if (v.empty()) return Kind::Null;
  switch (v[0]) {
    case '"': return Kind::String;
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case 'n': return EqualFold(v, "nan") ? Kind::Number : Kind::Null;
    default: return Kind::Number;
  }
}

double ParseNumber(std::string_view text) {
  text = Trim(text);
  // from_chars does not accept a leading plus sign.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing text makes the whole value 0, so "12abc" is not read as 12.
  if (end != text.data() + text.size()) return 0;
  // from_chars leaves the value unset when out of range; strtod gives infinity for 1e999 and zero
  // or a tiny value for an underflow.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  return ec == std::errc() ? v : 0;
}

// Takes ownership of text built during resolution and returns a view of it. Such views stay in use
// while more strings are added, so kept_ must never move or drop an earlier element.
Val Resolver::Keep(std::string text) {
  budget.Spend(text.size());
  kept_.push_back(std::move(text));
  return kept_.back();
}

bool Resolver::Glob(std::string_view text, std::string_view pattern) {
  // The steps allowed grow with the text, not with text times pattern, and never exceed what is
  // left of the budget. A match cut off there reads as no match.
  std::size_t limit = kStepsPerChar * std::max<std::size_t>(1, text.size());
  if (!budget.Spend(text.size() + pattern.size())) return false;
  std::size_t steps = 0;
  bool matched = MatchSteps(text, pattern, std::min(limit, budget.Left()), steps);
  return budget.Spend(steps) && matched;
}

// Continues with what follows a component. The separator is dropped and the rest may then be
// empty: "a." goes on to look up the member with the empty name.
Maybe Resolver::Then(Maybe v, std::string_view rest, int depth) {
  if (!v || rest.empty()) return v;
  if (rest[0] == '.' || rest[0] == '|') return Path(*v, rest.substr(1), depth);
  return std::nullopt;
}

// Handles the literals that start with "!" and falls back to Path, where "!" is an ordinary key
// character. It is called for a whole path and for multipath members, so a "!" after a separator
// is not a literal.
Maybe Resolver::Full(Val v, std::string_view path, int depth) {
  if (path.size() < 2 || path[0] != '!') return Path(v, path, depth);
  std::string_view s = path.substr(1);
  std::size_t end = 0;
  std::string word;
  char c = s[0];
  if (c == '"' || c == '[' || c == '{') {
    end = scan::ValueEnd(s, 0);
    if (!budget.Spend(end) || !Valid(s.substr(0, end))) return Path(v, path, depth);
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    end = NumberEnd(s);
    if (end == 0) return Path(v, path, depth);
  } else {
    end = ComponentEnd(s);
    std::string_view w = s.substr(0, end);
    // Words match in any case but yield the lower-case spelling, so "!TRUE" gives true.
    for (std::string_view known : {"true", "false", "null", "inf", "nan"}) {
      if (EqualFold(w, known)) word = known;
    }
    if (word.empty()) return Path(v, path, depth);
  }
  std::string_view rest = s.substr(end);
  // Text directly after the literal means it was not one: "!1x" is looked up as a key.
  if (!rest.empty() && rest[0] != '.' && rest[0] != '|') return Path(v, path, depth);
  // word is a local string, so it must be kept before a view of it can leave; the other literals
  // are already views into the path.
  Val lit = word.empty() ? s.substr(0, end) : Keep(std::move(word));
  return Then(lit, rest, depth);
}

Maybe Resolver::Path(Val v, std::string_view path, int depth) {
  // depth is passed by value and grows with each component as well as each nesting, so a very long
  // dotted path ends here too instead of using up the stack.
  if (++depth > kMaxPathDepth || budget.Spent()) return std::nullopt;
  if (!path.empty()) {
    switch (path[0]) {
      case '@': {
        bool handled = false;
        Maybe r = Modifier(v, path, depth, handled);
        // An unknown name leaves handled false and falls through to Key, so members whose names
        // begin with "@" can still be reached.
        if (handled) return r;
        break;
      }
      case '[':
      case '{': return Multi(v, path, depth);
      case '#': return Hash(v, path, depth);
      default: break;
    }
  }
  return Key(v, path, depth);
}

Maybe Resolver::Key(Val v, std::string_view path, int depth) {
  std::size_t end = ComponentEnd(path);
  std::string_view comp = path.substr(0, end);
  std::string_view rest = path.substr(end);
  Kind kind = KindOf(v);
  if (v.empty() || !budget.Spend(end + 1)) return std::nullopt;
  if (kind == Kind::Object) {
    bool wild = HasWildcard(comp);
    std::string key = wild ? std::string() : Unescape(comp);
    Maybe found;
    // The search goes on until a member resolves the whole rest of the path, not just its own
    // name. With "a.b" over {"a":1,"a":{"b":2}}, the first "a" leads nowhere and the second gives
    // 2; "*.b" tries the members in order likewise.
    scan::ForEachMember(v, budget, [&](std::string_view k, std::string_view value) {
      bool match = wild ? Glob(scan::DecodeString(k), comp) : scan::StringEquals(k, key);
      if (!match) return true;
      found = Then(value, rest, depth);
      return !found;
    });
    return found;
  }
  if (kind == Kind::Array && IsDigits(comp)) {
    std::size_t index = 0;
    auto [p, ec] = std::from_chars(comp.data(), comp.data() + comp.size(), index);
    // An index too large for size_t selects nothing instead of wrapping to a small one.
    if (ec != std::errc()) return std::nullopt;
    std::size_t at = 0;
    Maybe found;
    scan::ForEachElement(v, budget, [&](std::string_view e) {
      // Elements have no offsets to jump to, so the ones before the index are scanned and skipped.
      if (at++ < index) return true;
      found = e;
      return false;
    });
    return found ? Then(found, rest, depth) : std::nullopt;
  }
  return std::nullopt;
}

// Applies per to each value separately and after to the collected list. Values for which per finds
// nothing are left out, so positions in the list need not match those in the source array.
Maybe Resolver::Each(const std::vector<Val>& values, std::string_view per, std::string_view after,
                     int depth) {
  std::vector<Val> got;
  for (Val e : values) {
    if (budget.Spent()) return std::nullopt;
    if (Maybe r = Path(e, per, depth)) got.push_back(*r);
  }
  std::string out;
  AppendList(out, got);
  return Then(Keep(std::move(out)), after, depth);
}

Maybe Resolver::Hash(Val v, std::string_view path, int depth) {
  char next = path.size() > 1 ? path[1] : '\0';
  // Any other character after "#" makes it the start of an ordinary key, such as "#abc".
  if (next != '\0' && next != '|' && next != '.' && next != '(' && next != '[') return Key(v, path, depth);
  if (KindOf(v) != Kind::Array) return std::nullopt;
  if (next == '(' || next == '[') return Query(v, path, depth);
  std::vector<Val> elements;
  scan::ForEachElement(v, budget, [&](std::string_view e) {
    elements.push_back(e);
    return true;
  });
  // A bare "#" gives the element count: 3 for [1,2,3]. It is kept as text so that the path can
  // continue from it.
  if (next != '.') return Then(Keep(std::to_string(elements.size())), path.substr(1), depth);
  std::string_view rest = path.substr(2);
  if (!budget.Spend(rest.size())) return std::nullopt;
  // A dot continues inside each element, a pipe on the list as a whole: "#.name|0" is the first of
  // the names, while "#.name.0" takes index 0 of each name.
  std::size_t pipe = TopPipe(rest);
  if (pipe == npos) return Each(elements, rest, {}, depth);
  return Each(elements, rest.substr(0, pipe), rest.substr(pipe), depth);
}

Maybe Resolver::Query(Val v, std::string_view path, int depth) {
  std::size_t close = CloseOf(path, 1);
  if (close == npos || !budget.Spend(path.size())) return std::nullopt;
  // For "#(age>40)#.name" the closing bracket is at 8, so the condition is the six characters
  // "age>40". The "#" after it asks for all matches, and ".name" is the rest.
  Condition cond = ParseCondition(path.substr(2, close - 2));
  std::size_t pos = close + 1;
  bool all = pos < path.size() && path[pos] == '#';
  if (all) ++pos;
  std::string_view rest = path.substr(pos);
  if (!rest.empty() && rest[0] != '.' && rest[0] != '|') return std::nullopt;

  auto holds = [&](Val e) {
    bool container = IsContainer(e);
    Maybe selected;
    // Without a left side a scalar element is compared itself: "#(>2)#" over [1,3,5] gives [3,5].
    // An object goes through the empty path, which looks for the member with the empty name.
    if (cond.left.empty()) {
      selected = container ? Path(e, {}, depth) : Maybe(e);
    } else {
      if (!container) return false;
      selected = Path(e, cond.left, depth);
    }
    // An existence test: a member holding null or false still counts as present.
    if (!cond.has_op) return selected.has_value();
    if (cond.op.empty()) return false;
    // Truth tests come before the check for a missing value because absence has a meaning here:
    // "done==~false" and "done==~null" both hold for an element with no "done".
    if (!cond.quoted && !cond.value.empty() && cond.value[0] == '~') {
      bool b;
      Kind k = selected ? KindOf(*selected) : Kind::Null;
      if (cond.value == "~true") {
        b = selected && (k == Kind::True || (k == Kind::Number && ParseNumber(*selected) != 0) ||
                         (k == Kind::String && ReadsTrue(scan::DecodeString(*selected))));
      } else if (cond.value == "~false") {
        b = !selected || k == Kind::False || k == Kind::Null ||
            (k == Kind::Number && ParseNumber(*selected) == 0) ||
            (k == Kind::String && ReadsFalse(scan::DecodeString(*selected)));
      } else if (cond.value == "~null") {
        b = !selected || k == Kind::Null;
      } else if (cond.value == "~*") {
        b = selected.has_value();
      } else {
        return false;
      }
      return CompareBool(b, cond.op, "true");
    }
    // An ordinary comparison needs a value, so even "!=" does not hold for a missing member.
    if (!selected) return false;
    switch (KindOf(*selected)) {
      case Kind::String: {
        std::string text = scan::DecodeString(*selected);
        if (cond.op == "%") return Glob(text, cond.value);
        if (cond.op == "!%") return !Glob(text, cond.value);
        return CompareOrdered<std::string_view>(text, cond.op, cond.value);
      }
      case Kind::Number:
        // The kind of the selected value decides how the condition's text is read, so "9" and "10"
        // compare as numbers here.
        return CompareOrdered(ParseNumber(*selected), cond.op, ParseNumber(cond.value));
      case Kind::True:
      case Kind::False: return CompareBool(KindOf(*selected) == Kind::True, cond.op, cond.value);
      default: return false;
    }
  };

  std::vector<Val> matched;
  scan::ForEachElement(v, budget, [&](std::string_view e) {
    // False stops the scan, so a spent budget ends it whether or not the element matched.
    if (!holds(e)) return !budget.Spent();
    matched.push_back(e);
    // Without the trailing "#" the first match is enough.
    return all && !budget.Spent();
  });
  // Must come before the matches are used: an interrupted scan may have missed some, and a partial
  // list would look complete.
  if (budget.Spent()) return std::nullopt;
  // The single form gives nothing when no element matches, while the form for all matches gives an
  // empty list.
  if (!all) return matched.empty() ? std::nullopt : Then(matched[0], rest, depth);
  if (rest.empty() || rest[0] == '|') {
    std::string out;
    AppendList(out, matched);
    return Then(Keep(std::move(out)), rest, depth);
  }
  rest.remove_prefix(1);
  std::size_t pipe = TopPipe(rest);
  if (pipe == npos) return Each(matched, rest, {}, depth);
  return Each(matched, rest.substr(0, pipe), rest.substr(pipe), depth);
}

namespace {

// The key a multipath member without a name gets: its path's last component.
std::string MemberName(std::string_view path) {
  std::size_t last = npos;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      ++i;
    } else if (path[i] == '.' || path[i] == '|') {
      last = i;
    }
  }
  std::string_view comp = last == npos ? path : path.substr(last + 1);
  for (char c : comp) {
    // Control characters and path syntax make a poor key, so "friends.#" is named "_", while
    // "a.b|c" is named "c".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || std::string_view("[]{}()#|!").find(c) != npos)
      return "_";
  }
  return Unescape(comp);
}

// Where the name of a "name:path" member ends, or npos when the member is
// a path alone.
std::size_t NameColon(std::string_view m) {
  // A modifier has a colon of its own before its argument, as in "@pretty:{...}".
  if (m.empty() || m[0] == '@') return npos;
  std::size_t at = WalkPath(m, 0, [&](std::size_t i, int depth) { return !(depth == 0 && m[i] == ':'); });
  if (at == npos || at == 0) return npos;
  std::string_view name = m.substr(0, at);
  // An unescaped separator before the colon means the colon belongs to the path: "a.@dig:b" has no
  // name in front.
  if (ComponentEnd(name) != name.size()) return npos;
  return at;
}

}  // namespace

Maybe Resolver::Multi(Val v, std::string_view path, int depth) {
  std::size_t close = CloseOf(path, 0);
  if (close == npos || !budget.Spend(path.size())) return std::nullopt;
  bool object = path[0] == '{';
  std::string_view inner = path.substr(1, close - 1);
  std::string_view rest = path.substr(close + 1);
  if (!rest.empty() && rest[0] != '.' && rest[0] != '|') return std::nullopt;

  std::vector<std::string_view> members;
  std::size_t start = 0;
  // Splits at the commas of this level only; those inside nested brackets or strings belong to a
  // member. The text after the last comma is added once the walk ends.
  WalkPath(inner, 0, [&](std::size_t i, int d) {
    if (d == 0 && inner[i] == ',') {
      members.push_back(inner.substr(start, i - start));
      start = i + 1;
    }
    return true;
  });
  members.push_back(inner.substr(start));

  std::string out(1, object ? '{' : '[');
  bool first = true;
  for (std::string_view m : members) {
    m = Trim(m);
    if (m.empty()) continue;
    std::string_view member_path = m;
    std::string name;
    if (object) {
      std::size_t colon = npos;
      if (m[0] == '"') {
        std::size_t end = scan::StringEnd(m, 0);
        std::size_t after = scan::SkipSpace(m, end);
        // A quoted text is a name only when a colon follows; otherwise the whole member is a path
        // and its name is derived from it.
        if (after < m.size() && m[after] == ':') {
          name = scan::DecodeString(m.substr(0, end));
          member_path = Trim(m.substr(after + 1));
        } else {
          name = MemberName(m);
        }
      } else if ((colon = NameColon(m)) != npos) {
        name = Unescape(Trim(m.substr(0, colon)));
        member_path = Trim(m.substr(colon + 1));
      } else {
        name = MemberName(m);
      }
    }
    // Each member starts from the same value v. Going through Full allows constants, as in
    // {"kind":!"user",name}.
    Maybe r = Full(v, member_path, depth);
    if (budget.Spent()) return std::nullopt;
    // A member that finds nothing is left out with its key, so an array result can be shorter than
    // its member list.
    if (!r || r->empty()) continue;
    if (!first) out += ',';
    first = false;
    if (object) {
      json::AppendQuoted(out, name);
      out += ':';
    }
    out += *r;
    // Paying for the copied bytes is what stops chained multipaths from doubling their output
    // without end.
    if (!budget.Spend(r->size() + name.size())) return std::nullopt;
  }
  out += object ? '}' : ']';
  return Then(Keep(std::move(out)), rest, depth);
}

// Returning nullopt with handled still false means the path is not a modifier and the caller
// should try it as a key. With handled true, nullopt is the final answer.
Maybe Resolver::Modifier(Val v, std::string_view path, int depth, bool& handled) {
  std::size_t i = 1;
  while (i < path.size() && path[i] != ':' && path[i] != '.' && path[i] != '|') ++i;
  std::string_view name = path.substr(1, i - 1);
  if (!IsModifier(name)) return std::nullopt;
  handled = true;
  if (!budget.Spend(path.size())) return std::nullopt;
  std::string_view arg;
  if (i < path.size() && path[i] == ':') {
    std::size_t j = i + 1;
    // A JSON argument ends with its own value, so it may contain pipes. Any other argument runs to
    // the next unescaped pipe, dots included: "@dig:a.b|0" has the argument "a.b" and the rest
    // "|0".
    if (j < path.size() && (path[j] == '"' || path[j] == '[' || path[j] == '{')) {
      i = scan::ValueEnd(path, j);
    } else {
      i = j;
      while (i < path.size() && path[i] != '|') i += path[i] == '\\' ? 2 : 1;
      // A backslash as the last character steps one past the end, and substr throws for a start
      // beyond the size.
      i = std::min(i, path.size());
    }
    arg = path.substr(j, i - j);
  }
  std::string_view rest = path.substr(i);
  if (!rest.empty() && rest[0] != '.' && rest[0] != '|') return std::nullopt;
  return Then(ApplyModifier(*this, name, arg, v, depth), rest, depth);
}

}  // namespace detail

std::string Result::Text() const {
  // Strings lose their quotes and escapes; other kinds return their JSON text unchanged.
  return kind == Kind::String ? scan::DecodeString(raw) : raw;
}

double Result::Float() const {
  if (kind == Kind::True) return 1;
  // A string gives 0 even when its text is numeric.
  if (kind != Kind::Number) return 0;
  return detail::ParseNumber(raw);
}

// Reaching the limit returns false, the same answer as a real mismatch.
bool Match(std::string_view text, std::string_view pattern, std::size_t limit) {
  std::size_t steps = 0;
  return detail::MatchSteps(text, pattern, limit, steps);
}

namespace detail {

// Matches without recursion by remembering only the latest star. For "a*bd" on "abcbd" the star
// first takes nothing, "b" matches and "d" fails on "c"; the star then grows until "bd" fits at
// the end. Repeated retries can approach text times pattern steps, hence the limit.
bool MatchSteps(std::string_view text, std::string_view pattern, std::size_t limit, std::size_t& steps) {
  auto char_len = [&](std::size_t at) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Length comes from the lead byte alone, so a character cut off at the end of the text must be
    // clamped to what is there.
    return std::min(n, text.size() - at);
  };
  std::size_t t = 0, p = 0, star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (++steps > limit) return false;
    if (p < pattern.size()) {
      char c = pattern[p];
      if (c == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      if (c == '?') {
        t += char_len(t);
        ++p;
        continue;
      }
      std::size_t plen = 1;
      // An escaped character matches itself and uses two pattern bytes; a lone final backslash
      // matches a backslash.
      if (c == '\\' && p + 1 < pattern.size()) {
        c = pattern[p + 1];
        plen = 2;
      }
      if (text[t] == c) {
        ++t;
        p += plen;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    // The star grows by a whole UTF-8 character, so a "?" after it starts on a character boundary.
    star_t += char_len(star_t);
    t = star_t;
    p = star_p;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Any stars left over match the empty remainder; other pattern text left over means the text was
  // too short.
  return p == pattern.size();
}

}  // namespace detail

std::optional<Result> Get(std::string_view json, std::string_view path) {
  // A fixed allowance plus 64 units per input byte: 1000 bytes of document and 24 of path give
  // 1048576 + 65536 = 1114112.
  detail::Resolver r((std::size_t{1} << 20) + 64 * (json.size() + path.size()));
  detail::Maybe got;
  // A leading ".." treats the input as a sequence of values and gathers them into one list, so
  // "..#" counts them and ".." alone returns them all.
  if (path.size() >= 2 && path[0] == '.' && path[1] == '.') {
    std::vector<detail::Val> lines;
    for (std::size_t i = scan::SkipSpace(json, 0); i < json.size();
         i = scan::SkipSpace(json, i)) {
      // The end must lie beyond i, or the loop would not advance.
      std::size_t end = scan::ValueEnd(json, i);
      lines.push_back(json.substr(i, end - i));
      i = end;
    }
    std::string list;
    detail::AppendList(list, lines);
    detail::Val all = r.Keep(std::move(list));
    got = path.size() == 2 ? detail::Maybe(all) : r.Path(all, path.substr(2), 0);
  } else {
    got = r.Full(scan::FirstValue(json), path, 0);
  }
  // A spent budget discards even a value that was found, since steps may have been cut short on
  // the way to it.
  if (!got || got->empty() || r.budget.Spent()) return std::nullopt;
  return Result{detail::KindOf(*got), std::string(*got)};
}

}  // namespace service::util::jsonpath
