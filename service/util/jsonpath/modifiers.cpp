// The modifiers of the path language. Each works on the raw text of the value
// selected so far and builds its result as text.
#include <algorithm>
#include <cctype>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/json/writer.h"
#include "service/util/jsonpath/resolver.h"
#include "service/util/jsonpath/scan.h"

namespace service::util::jsonpath::detail {

namespace {

// A name listed here needs its own branch in ApplyModifier; without one it falls through to the
// join at the end. The array size must match the list too, as a spare slot would hold an empty
// view and make the empty name a modifier.
constexpr std::array<std::string_view, 13> kModifiers = {
    "pretty", "ugly", "reverse", "this", "flatten", "join", "valid",
    "keys",   "values", "tostr", "fromstr", "group", "dig"};

// Both are views into the scanned text and own nothing, so they must not outlive it.
struct Member {
  std::string_view key;  // raw JSON string
  std::string_view value;
};

// The callback returns true to go on with the scan. Duplicate keys are kept, in document order.
std::vector<Member> Members(Resolver& r, Val v) {
  std::vector<Member> out;
  scan::ForEachMember(v, r.budget, [&](std::string_view k, std::string_view value) {
    out.push_back({k, value});
    return true;
  });
  return out;
}

std::vector<Val> Elements(Resolver& r, Val v) {
  std::vector<Val> out;
  scan::ForEachElement(v, r.budget, [&](std::string_view e) {
    out.push_back(e);
    return true;
  });
  return out;
}

// The option key of an argument object, or empty.
std::string_view Option(Resolver& r, std::string_view arg, std::string_view key) {
  // An argument that is not an object has no options, so callers fall back to their defaults.
  if (KindOf(arg) != Kind::Object) return {};
  std::string_view found;
  scan::ForEachMember(arg, r.budget, [&](std::string_view k, std::string_view value) {
    if (!scan::StringEquals(k, key)) return true;
    found = value;
    // Returning false ends the scan, so the first of several equal keys counts.
    return false;
  });
  return found;
}

// Compares raw text: the string "true" with its quotes, or the number 1, does not switch an option
// on.
bool OptionTrue(Resolver& r, std::string_view arg, std::string_view key) {
  return Option(r, arg, key) == "true";
}

// Keys are raw JSON strings with their quotes and escapes, so they are copied as they are; quoting
// them again would change them.
void AppendMembers(std::string& out, const std::vector<Member>& members) {
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    out += members[i].key;
    out += ':';
    out += members[i].value;
  }
  out += '}';
}

void Ugly(std::string& out, std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      // Strings are copied whole, because white space inside them belongs to the value. The index
      // goes to the closing quote and the loop steps past it.
      std::size_t end = scan::StringEnd(v, i);
      out.append(v.substr(i, end - i));
      i = end - 1;
    } else if (!scan::IsSpace(c)) {
      out += c;
    }
  }
}

// Lays a value out over lines. The constructor reads the options, and Write then descends through
// Value, which appends to the shared out_. Columns are counted in bytes and serve only to decide
// whether an array still fits on one line.
class Pretty {
 public:
  Pretty(Resolver& r, std::string_view arg) : r_(r) {
    sort_ = OptionTrue(r, arg, "sortKeys");
    if (std::string_view s = Option(r, arg, "indent"); KindOf(s) == Kind::String) indent_ = scan::DecodeString(s);
    if (std::string_view s = Option(r, arg, "prefix"); KindOf(s) == Kind::String) prefix_ = scan::DecodeString(s);
    if (std::string_view s = Option(r, arg, "width"); KindOf(s) == Kind::Number) {
      double w = ParseNumber(s);
      // Negative, huge and NaN widths fail this test and keep the default; converting them to
      // size_t could be undefined.
      if (w >= 0 && w < 1e9) width_ = static_cast<std::size_t>(w);
    }
  }

  std::string Write(Val v) {
    // Line writes the prefix only after a newline, so the first line gets its own here.
    out_ = prefix_;
    Value(v, 0, prefix_.size());
    out_ += '\n';
    return std::move(out_);
  }

 private:
  void Line(int level) {
    out_ += '\n';
    out_ += prefix_;
    for (int i = 0; i < level; ++i) out_ += indent_;
  }

  // The one-line form of an array ("[1, 2]"), when it has at most max bytes.
  bool OneLine(Val v, std::size_t max, std::string& line) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Gives up as soon as the line is too long, so a large array is not copied in full just to
      // be thrown away.
      if (line.size() > max) return false;
      char c = v[i];
      if (c == '"') {
        std::size_t end = scan::StringEnd(v, i);
        if (end - i > max) return false;
        line.append(v.substr(i, end - i));
        i = end - 1;
      } else if (c == '{' && sort_) {
        // The one-line form copies members in document order, which would leave this object
        // unsorted.
        return false;
      } else if (!scan::IsSpace(c)) {
        line += c;
        if (c == ',' || c == ':') line += ' ';
      }
    }
    // The last characters may have taken the line past max after the check in the loop.
    return line.size() <= max;
  }

  void Value(Val v, int level, std::size_t column) {
    if (r_.budget.Spent()) return;
    Kind kind = KindOf(v);
    // At the depth limit the rest is copied unformatted, which bounds the recursion.
    if ((kind != Kind::Object && kind != Kind::Array) || level >= kMaxDocDepth) {
      out_ += v;
      return;
    }
    bool object = kind == Kind::Object;
    std::vector<Member> members;
    if (object) {
      members = Members(r_, v);
      if (sort_) {
        // Decoded keys are compared so that escaped and plain spellings sort alike; the stable
        // sort leaves equal keys in document order.
        std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
          return scan::DecodeString(a.key) < scan::DecodeString(b.key);
        });
      }
    } else {
      // Elements become members with an empty key, so the loop below serves arrays and objects
      // alike.
      for (Val e : Elements(r_, v)) members.push_back({{}, e});
    }
    if (members.empty()) {
      out_ += object ? "{}" : "[]";
      return;
    }
    if (!object && column < width_) {
      std::string line;
      if (OneLine(v, width_ - column, line)) {
        out_ += line;
        r_.budget.Spend(line.size());
        return;
      }
    }
    out_ += object ? '{' : '[';
    for (std::size_t i = 0; i < members.size(); ++i) {
      Line(level + 1);
      // Where the value will start: with prefix "> ", a tab as indent and key "b" at the top level
      // that is 2 + 1 + 3 + 2 = 8.
      std::size_t col = prefix_.size() + indent_.size() * static_cast<std::size_t>(level + 1);
      if (object) {
        out_ += members[i].key;
        out_ += ": ";
        col += members[i].key.size() + 2;
      }
      Value(members[i].value, level + 1, col);
      if (i + 1 < members.size()) out_ += ',';
      // Indentation grows with depth and is not part of the scanned text, so it is charged
      // separately. When the budget runs out the output ends here, without its closing bracket.
      if (!r_.budget.Spend(members[i].key.size() + indent_.size() * static_cast<std::size_t>(level + 1) + 4)) return;
    }
    Line(level);
    out_ += object ? '}' : ']';
  }

  Resolver& r_;
  bool sort_ = false;
  std::string indent_ = "  ";
  std::string prefix_;
  std::size_t width_ = 80;
  std::string out_;
};

// Without deep just one level is opened: [1,[2,[3]]] gives 1, 2 and [3]. With deep the recursion
// goes on to the depth limit, where an inner array is kept whole.
void Flatten(Resolver& r, std::vector<Val>& out, Val v, bool deep, int level) {
  for (Val e : Elements(r, v)) {
    if (KindOf(e) != Kind::Array) {
      out.push_back(e);
    } else if (!deep) {
      for (Val x : Elements(r, e)) out.push_back(x);
    } else if (level + 1 < kMaxDocDepth) {
      Flatten(r, out, e, true, level + 1);
    } else {
      out.push_back(e);
    }
  }
}

Maybe Join(Resolver& r, Val v, bool preserve) {
  std::vector<Member> joined;
  std::unordered_map<std::string, std::size_t> at;
  for (Val e : Elements(r, v)) {
    if (KindOf(e) != Kind::Object) continue;
    for (const Member& m : Members(r, e)) {
      if (preserve) {
        joined.push_back(m);
        continue;
      }
      // Maps each decoded key to its place in joined. A later value replaces the earlier one in
      // that place, so {"a":1,"b":2} and {"a":3} join to {"a":3,"b":2}, in order of first
      // appearance.
      auto [it, fresh] = at.try_emplace(scan::DecodeString(m.key), joined.size());
      if (fresh) {
        joined.push_back(m);
      } else {
        joined[it->second].value = m.value;
      }
    }
  }
  std::string out;
  AppendMembers(out, joined);
  return r.Keep(std::move(out));
}

Maybe Group(Resolver& r, Val v) {
  std::vector<std::vector<Member>> rows;
  for (const Member& m : Members(r, v)) {
    if (KindOf(m.value) != Kind::Array) continue;
    std::vector<Val> elements = Elements(r, m.value);
    // The longest array sets the number of rows, and a shorter one adds nothing to the later rows:
    // "id" with three elements and "name" with two leave the third row with "id" alone.
    if (rows.size() < elements.size()) rows.resize(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) rows[i].push_back({m.key, elements[i]});
  }
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    AppendMembers(out, rows[i]);
  }
  out += ']';
  return r.Keep(std::move(out));
}

// Every object and array of v (v first), in document order, found in one
// pass with an explicit stack.
std::vector<Val> Containers(Resolver& r, Val v) {
  std::vector<Val> found;
  std::vector<std::size_t> open;  // indexes into found
  std::vector<std::size_t> starts;
  if (!r.budget.Spend(v.size())) return found;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      // Skips strings, so brackets inside them are not counted.
      i = scan::StringEnd(v, i) - 1;
    } else if (c == '{' || c == '[') {
      open.push_back(found.size());
      starts.push_back(i);
      // The slot is taken when the container opens, which puts outer ones before inner ones. It
      // holds the whole rest of the text until the closing bracket trims it; a container that is
      // never closed keeps that rest.
      found.push_back(v.substr(i));
    } else if ((c == '}' || c == ']') && !open.empty()) {
      std::size_t k = open.back();
      open.pop_back();
      found[k] = found[k].substr(0, i + 1 - starts[k]);
    }
  }
  return found;
}

Maybe Dig(Resolver& r, Val v, std::string_view path, int depth) {
  std::vector<Val> got;
  // A scalar has no containers, so the path is tried on the value itself.
  std::vector<Val> targets = IsContainer(v) ? Containers(r, v) : std::vector<Val>{v};
  for (Val c : targets) {
    if (r.budget.Spent()) return std::nullopt;
    if (Maybe m = r.Full(c, path, depth)) got.push_back(*m);
  }
  std::string out;
  AppendList(out, got);
  return r.Keep(std::move(out));
}

}  // namespace

bool IsModifier(std::string_view name) {
  return std::find(kModifiers.begin(), kModifiers.end(), name) != kModifiers.end();
}

Maybe ApplyModifier(Resolver& r, std::string_view name, std::string_view arg, Val v, int depth) {
  Kind kind = KindOf(v);
  // Only "keys" and "values" give a result for an empty value, an empty list; every other modifier
  // selects nothing.
  if (v.empty()) {
    if (name == "keys" || name == "values") return r.Keep("[]");
    return std::nullopt;
  }
  if (name == "this") return v;
  // Valid has no access to the budget, so its pass over the text is paid for here.
  if ((name == "valid" || name == "fromstr") && !r.budget.Spend(v.size())) return std::nullopt;
  if (name == "valid") return Valid(v) ? Maybe(v) : std::nullopt;
  if (name == "ugly") {
    std::string out;
    Ugly(out, v);
    return r.Keep(std::move(out));
  }
  if (name == "pretty") return r.Keep(Pretty(r, arg).Write(v));
  if (name == "tostr") {
    std::string out;
    json::AppendQuoted(out, v);
    return r.Keep(std::move(out));
  }
  if (name == "fromstr") {
    // A value that is not a string is not decoded, but it must still be valid JSON, so [1] passes
    // and [1,] selects nothing.
    if (kind != Kind::String) return Valid(v) ? Maybe(v) : std::nullopt;
    std::string text = scan::DecodeString(v);
    if (!Valid(text)) return std::nullopt;
    // The decoded text is a local, so it is handed to Keep before a view of it is returned.
    return scan::FirstValue(r.Keep(std::move(text)));
  }
  if (name == "dig") return Dig(r, v, arg, depth);
  if (name == "keys" || name == "values") {
    std::string out;
    if (kind == Kind::Object) {
      std::vector<Val> list;
      for (const Member& m : Members(r, v)) list.push_back(name == "keys" ? m.key : m.value);
      AppendList(out, list);
    } else if (kind == Kind::Array) {
      if (name == "values") return v;
      // Array elements have no keys, so each contributes a null and the list keeps the array's
      // length.
      std::vector<Val> list(Elements(r, v).size(), "null");
      AppendList(out, list);
    } else {
      AppendList(out, std::array<Val, 1>{name == "keys" ? Val("null") : v});
    }
    return r.Keep(std::move(out));
  }
  if (name == "group") return kind == Kind::Object ? Group(r, v) : std::nullopt;
  // Only reverse, flatten and join get this far. They return a value they don't apply to
  // unchanged, whereas group above selects nothing.
  if (kind != Kind::Array && !(name == "reverse" && kind == Kind::Object)) return v;
  std::string out;
  if (name == "reverse") {
    if (kind == Kind::Object) {
      std::vector<Member> members = Members(r, v);
      std::reverse(members.begin(), members.end());
      AppendMembers(out, members);
    } else {
      std::vector<Val> elements = Elements(r, v);
      std::reverse(elements.begin(), elements.end());
      AppendList(out, elements);
    }
    return r.Keep(std::move(out));
  }
  if (name == "flatten") {
    std::vector<Val> flat;
    Flatten(r, flat, v, OptionTrue(r, arg, "deep"), 0);
    AppendList(out, flat);
    return r.Keep(std::move(out));
  }
  return Join(r, v, OptionTrue(r, arg, "preserve"));  // "join"
}

namespace {

// Expects i at the opening quote and leaves it just past the closing one. After a failure i has no
// useful position, and the callers give up at once.
bool StrictString(std::string_view s, std::size_t& i) {
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return false;
    if (c == '"') {
      ++i;
      return true;
    }
    if (c != '\\') continue;
    if (++i >= s.size()) return false;
    char e = s[i];
    if (e == 'u') {
      for (int k = 0; k < 4; ++k) {
        if (++i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
      }
    } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
      return false;
    }
  }
  return false;
}

bool StrictNumber(std::string_view s, std::size_t& i) {
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero stands alone. In "01" the scan stops after the 0, and the caller then fails on
  // the 1 where a separator or the end is due.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    if (!digit(++i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return true;
}

}  // namespace

}  // namespace service::util::jsonpath::detail

namespace service::util::jsonpath {

// Keeps the open brackets on its own stack instead of recursing, so deep nesting uses heap memory
// and not the call stack. Each turn of the outer loop reads one value, and the inner loop then
// closes brackets until a comma calls for another value or the text ends.
bool Valid(std::string_view s) {
  using scan::SkipSpace;
  std::vector<char> stack;  // the closing brackets still expected
  std::size_t i = SkipSpace(s, 0);
  while (true) {
    // A value starts at i.
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '{' || c == '[') {
      i = SkipSpace(s, i + 1);
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        ++i;
      } else {
        stack.push_back(c == '{' ? '}' : ']');
        if (c == '{') {
          // The first key and its colon are consumed here, so the outer loop starts at a value in
          // objects as well as in arrays.
          if (i >= s.size() || s[i] != '"' || !detail::StrictString(s, i)) return false;
          i = SkipSpace(s, i);
          if (i >= s.size() || s[i] != ':') return false;
          i = SkipSpace(s, i + 1);
        }
        continue;
      }
    } else if (c == '"') {
      if (!detail::StrictString(s, i)) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!detail::StrictNumber(s, i)) return false;
    } else {
      bool word = false;
      for (std::string_view w : {"true", "false", "null"}) {
        if (s.substr(i, w.size()) == w) {
          i += w.size();
          word = true;
          break;
        }
      }
      if (!word) return false;
    }
    // After a value: close what ends here, then a separator or the end.
    while (true) {
      i = SkipSpace(s, i);
      // With no bracket open the value is complete, and anything left but white space makes the
      // text invalid.
      if (stack.empty()) return i == s.size();
      if (i >= s.size()) return false;
      if (s[i] == stack.back()) {
        stack.pop_back();
        ++i;
        continue;
      }
      if (s[i] != ',') return false;
      i = SkipSpace(s, i + 1);
      // After a comma an object needs another key, so {"a":1,} fails here; [1,] fails at the top
      // of the outer loop, where "]" starts no value.
      if (stack.back() == '}') {
        if (i >= s.size() || s[i] != '"' || !detail::StrictString(s, i)) return false;
        i = SkipSpace(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        i = SkipSpace(s, i + 1);
      }
      break;
    }
  }
}

}  // namespace service::util::jsonpath
