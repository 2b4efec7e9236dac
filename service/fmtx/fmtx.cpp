// A port of Go's fmt printer (print.go, format.go) over type-erased operands.
#include "service/fmtx/fmtx.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "service/json/depth.h"
#include "service/json/time_value.h"
#include "service/json/value.h"
#include "service/util/strconv/strconv.h"

namespace service::fmtx {

namespace strconv = util::strconv;

using Kind = Arg::Kind;

Arg Arg::Bool(bool v) {
  Arg a;
  a.kind_ = Kind::kBool;
  a.b_ = v;
  return a;
}

// The optional names only affect what %T and the markers show: TypeName asks name_fn first, then
// name, and falls back to "int64" when both are null.
Arg Arg::Int(std::int64_t v, const char* name, NameFn name_fn) {
  Arg a;
  a.kind_ = Kind::kInt;
  a.i_ = v;
  a.name_ = name;
  a.name_fn_ = name_fn;
  return a;
}

Arg Arg::Uint(std::uint64_t v, const char* name, NameFn name_fn) {
  Arg a;
  a.kind_ = Kind::kUint;
  a.u_ = v;
  a.name_ = name;
  a.name_fn_ = name_fn;
  return a;
}

// Only 32 is kept as it is, and any other bit count becomes 64. The width decides both the type
// name and the size handed to AppendFloat, so a float32 is printed with its own shortest digits.
Arg Arg::Float(double v, int bits) {
  Arg a;
  a.kind_ = Kind::kFloat;
  a.f_ = v;
  a.bits_ = bits == 32 ? 32 : 64;
  return a;
}

// Keeps a pointer and a length, not a copy, so the characters must stay alive and unchanged until
// the operand has been printed.
Arg Arg::String(std::string_view v) {
  Arg a;
  a.kind_ = Kind::kString;
  a.p_ = v.data();
  a.n_ = v.size();
  return a;
}

Arg Arg::Bytes(const void* data, std::size_t size) {
  Arg a;
  a.kind_ = Kind::kBytes;
  a.p_ = data;
  a.n_ = size;
  return a;
}

// Stores the address of the exception, so e must outlive the Arg. The dynamic type is still
// reachable through it, which TypeName and the Detailed check in HandleMethods rely on.
Arg Arg::Error(const std::exception& e, PrintFn print) {
  Arg a;
  a.kind_ = Kind::kError;
  a.p_ = &e;
  a.print_ = print;
  return a;
}

// An empty exception_ptr leaves the Arg as default-constructed, because WithException rethrows
// what it is given and rethrowing a null pointer is undefined. Otherwise it is the address of the
// exception_ptr itself that is kept, so that object must outlive the Arg.
Arg Arg::ErrorPtr(const std::exception_ptr& e) {
  Arg a;
  if (e) {
    a.kind_ = Kind::kErrorPtr;
    a.p_ = &e;
  }
  return a;
}

// The JSON value is only pointed to here. ValueArg turns it into a concrete operand later, each
// time it is printed, compared or named.
Arg Arg::Value(const nlohmann::json& v) {
  Arg a;
  a.kind_ = Kind::kValue;
  a.p_ = &v;
  return a;
}

Arg Arg::Pointer(const void* address, PrintFn print, NameFn name) {
  Arg a;
  a.kind_ = Kind::kPointer;
  a.p_ = address;
  a.print_ = print;
  a.name_fn_ = name;
  return a;
}

// The object is type-erased: print and text receive the same untyped pointer and must cast it back
// to the type it had here. PrintOperand tries text first, under the string verbs, and falls back
// to print for other verbs and inside mismatch markers.
Arg Arg::Custom(const void* object, PrintFn print, TextFn text, NameFn name) {
  Arg a;
  a.kind_ = Kind::kCustom;
  a.p_ = object;
  a.print_ = print;
  a.text_fn_ = text;
  a.name_fn_ = name;
  return a;
}

namespace {

// The first sixteen entries are the digits. Index 16 holds the letter of the hexadecimal prefix,
// so picking a table also picks between 0x and 0X.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";

const std::exception& AsError(const Arg& a) { return *static_cast<const std::exception*>(a.pointer()); }
const json::Value& AsValue(const Arg& a) { return *static_cast<const json::Value*>(a.pointer()); }
const std::exception_ptr& AsErrorPtr(const Arg& a) { return *static_cast<const std::exception_ptr*>(a.pointer()); }

// Stands in for a thrown object that is not a std::exception.
const std::runtime_error& UnknownException() {
  // A function-local static, so the reference handed to a callback stays valid after the catch
  // block ends.
  static const std::runtime_error unknown("unknown exception");
  return unknown;
}

// Calls fn with the exception an exception_ptr holds.
template <class Fn>
auto WithException(const std::exception_ptr& e, Fn&& fn) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& caught) {
    return fn(caught);
  } catch (...) {
    return fn(UnknownException());
  }
}

// Prints the elements between brackets with single blanks, as in [1 2 3]. PrintElement reuses the
// verb of the enclosing array, so %x on an array formats each number in it as hexadecimal.
void PrintJsonArray(State& s, const void* object) {
  const auto& v = *static_cast<const json::Value*>(object);
  detail::Write(s, "[");
  bool first = true;
  for (const auto& element : v) {
    if (!first) detail::Write(s, " ");
    first = false;
    detail::PrintElement(s, Arg::Value(element));
  }
  detail::Write(s, "]");
}

// Lays the members out as key, value, key, value, the form that State::PrintMap expects. The keys
// are borrowed from the object, which outlives the call.
void PrintJsonObject(State& s, const void* object) {
  const auto& v = *static_cast<const json::Value*>(object);
  std::vector<Arg> entries;
  entries.reserve(2 * v.size());
  for (auto it = v.begin(); it != v.end(); ++it) {
    entries.push_back(Arg::String(it.key()));
    entries.push_back(Arg::Value(it.value()));
  }
  detail::PrintMap(s, entries);
}

std::string TimeText(const void* object) { return json::TimeString(json::GetTimeValue(*static_cast<const json::Value*>(object))); }
std::string TimeName() { return "time.Time"; }

std::string ArrayName() { return "[]interface {}"; }
std::string ObjectName() { return "map[string]interface {}"; }

// The operand a json::Value stands for, as Go sees a decoded interface{}.
Arg ValueArg(const json::Value& v) {
  using T = json::Value::value_t;
  switch (v.type()) {
    case T::boolean: return Arg::Bool(v.get<bool>());
    case T::number_integer: return Arg::Int(v.get<std::int64_t>(), "int64");
    case T::number_unsigned: return Arg::Uint(v.get<std::uint64_t>(), "uint64");
    case T::number_float: return Arg::Float(v.get<double>(), 64);
    // get_ref gives a reference to the stored string. A copy from get would be destroyed at the
    // end of the statement and leave the Arg pointing at freed characters.
    case T::string: return Arg::String(v.get_ref<const std::string&>());
    case T::binary: {
      // Times are stored as binary values too, so this test has to come before the plain bytes
      // case or a time would print as a list of numbers.
      if (json::IsTimeValue(v)) return Arg::Custom(&v, nullptr, &TimeText, &TimeName);
      const auto& b = v.get_binary();
      return Arg::Bytes(b.data(), b.size());
    }
    case T::array: return Arg::Custom(&v, &PrintJsonArray, nullptr, &ArrayName);
    case T::object: return Arg::Custom(&v, &PrintJsonObject, nullptr, &ObjectName);
    case T::null:
    case T::discarded: break;
  }
  return Arg();
}

// A JSON null counts as nil as well, although its Arg has kind kValue. DoPrintf uses this to write
// a bare <nil> among extra operands instead of a type name and a value.
bool IsNil(const Arg& a) {
  return a.kind() == Kind::kNil || (a.kind() == Kind::kValue && (AsValue(a).is_null() || AsValue(a).is_discarded()));
}

bool IsStringArg(const Arg& a) {
  return a.kind() == Kind::kString || (a.kind() == Kind::kValue && AsValue(a).is_string());
}

// An explicit name wins over the kind. For errors typeid is applied to a reference, so the result
// names the class that was thrown and not std::exception. A JSON value is named after what it
// holds.
std::string TypeName(const Arg& a) {
  if (a.type_name_fn() != nullptr) return a.type_name_fn()();
  if (a.type_name() != nullptr) return a.type_name();
  switch (a.kind()) {
    case Kind::kNil: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int64";
    case Kind::kUint: return "uint64";
    case Kind::kFloat: return a.float_bits() == 32 ? "float32" : "float64";
    case Kind::kString: return "string";
    case Kind::kBytes: return "[]uint8";
    case Kind::kError: return detail::TypeNameOf(typeid(AsError(a)));
    case Kind::kErrorPtr:
      return WithException(AsErrorPtr(a), [](const std::exception& e) { return detail::TypeNameOf(typeid(e)); });
    case Kind::kValue: return TypeName(ValueArg(AsValue(a)));
    case Kind::kPointer: return "unsafe.Pointer";
    case Kind::kCustom: break;
  }
  return "?";
}

bool IsStringVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

// Go's ordering of map keys (internal/fmtsort) for the key kinds we have.
int CompareKeys(const Arg& a, const Arg& b) {
  if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
  auto three_way = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
  switch (a.kind()) {
    case Kind::kBool: return three_way(a.boolean(), b.boolean());
    case Kind::kInt: return three_way(a.integer(), b.integer());
    case Kind::kUint: return three_way(a.unsigned_integer(), b.unsigned_integer());
    case Kind::kFloat: {
      double x = a.floating();
      double y = b.floating();
      // NaN compares false with everything, which would break the strict ordering that stable_sort
      // needs. It is therefore placed before all other numbers, and two NaNs count as equal.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) ? (std::isnan(y) ? 0 : -1) : 1;
      return three_way(x, y);
    }
    case Kind::kString:
    case Kind::kBytes: {
      int c = a.text().compare(b.text());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case Kind::kPointer: return three_way(a.pointer(), b.pointer());
    // Unwraps both sides and starts again, because two JSON keys of the same outer kind may hold
    // different inner kinds.
    case Kind::kValue: return CompareKeys(ValueArg(AsValue(a)), ValueArg(AsValue(b)));
    default: return 0;
  }
}

// State of a single verb. DoPrintf resets it at each '%', while nested elements share it, so a
// width given for a list applies to every element. wid and prec have a meaning only when their
// present flag is set, which tells %.0f from %f.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;   // %+v: member names
  bool sharp_v = false;  // %#v: accepted, printed as %v
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

bool TooLarge(int x) { return x > 1000000 || x < -1000000; }

// next is the position of the first character that was not consumed, and ok tells whether at least
// one digit was read.
struct ParsedNum {
  int num = 0;
  bool ok = false;
  std::size_t next = 0;
};

ParsedNum ParseNum(std::string_view s, std::size_t start, std::size_t end) {
  ParsedNum r;
  if (start >= end) {
    r.next = end;
    return r;
  }
  for (r.next = start; r.next < end && s[r.next] >= '0' && s[r.next] <= '9'; ++r.next) {
    // Checked before each further digit, so num is at most 1000000 when multiplied by ten and the
    // int cannot overflow. Giving up moves next to the end, so the rest of the format is skipped.
    if (TooLarge(r.num)) return {0, false, end};
    r.num = r.num * 10 + (s[r.next] - '0');
    r.ok = true;
  }
  return r;
}

}  // namespace

// The printer for one call: it appends to a string owned by the caller and carries the flags, the
// verb and the depth down through nested operands. Print functions of containers get this object
// back and call PrintElement on it, which makes the walk recursive.
class State {
 public:
  explicit State(std::string& out) : buf_(out) {}

  void DoPrintf(std::string_view format, std::span<const Arg> args);
  void DoPrint(std::span<const Arg> args);
  void DoPrintln(std::span<const Arg> args);

  void Write(std::string_view text) { buf_ += text; }
  // The printer holds to the walks' depth limit (service/json/depth.h); a
  // level past it prints a marker instead, since a log line must not throw.
  void PrintElement(const Arg& a) {
    if (static_cast<std::size_t>(depth_) >= json::kMaxWalkDepth) {
      buf_ += "%!(exceeded max depth)";
      return;
    }
    PrintArg(a, verb_, depth_ + 1);
  }
  // Writes nothing unless the verb was %+v, so a print function can call it for each member
  // without looking at the flags.
  void WriteFieldName(std::string_view name) {
    if (!f_.plus_v) return;
    buf_ += name;
    buf_ += ':';
  }
  void PrintMap(std::span<const Arg> entries);
  void PrintAddress(const void* address);
  int depth() const { return depth_; }

 private:
  void PrintArg(const Arg& a, char32_t verb, int depth);
  void PrintOperand(const Arg& a, char32_t verb);
  bool HandleMethods(const Arg& a, char32_t& verb);
  void CatchPanic(char32_t verb, const char* method, const std::exception* e);
  bool CallString(const Arg& a, char32_t verb, std::string& text);
  void BadVerb(char32_t verb);

  void FmtBool(bool v, char32_t verb);
  void FmtInteger(std::uint64_t v, bool is_signed, char32_t verb);
  void FmtFloat(double v, int size, char32_t verb);
  void FmtString(std::string_view v, char32_t verb);
  void FmtBytes(std::string_view v, char32_t verb);

  // format.go
  void WritePadding(int n);
  void Pad(std::string_view s);
  std::string_view Truncate(std::string_view s) const;
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtQ(std::string_view s);
  void FmtSbx(std::string_view s, const char* digits);
  void FmtC(std::uint64_t c);
  void FmtQc(std::uint64_t c);
  void FmtUnicode(std::uint64_t u);
  void FmtIntegerBase(std::uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void Fmt0x64(std::uint64_t v, bool leading0x);
  void FmtFloatBits(double v, int size, char verb, int prec);

  // doPrintf's operand indexes and '*' operands.
  struct ArgIndex {
    int arg_num;
    std::size_t next;
    bool found;
  };
  // Reads an optional operand index such as [2] at position i. Without one, the operand number and
  // the position come back unchanged and found is false.
  ArgIndex ArgNumber(int arg_num, std::string_view format, std::size_t i, int num_args);
  bool IntFromArg(std::span<const Arg> args, int& arg_num, int& out);

  std::string& buf_;
  // Reset for each verb by DoPrintf, and briefly changed by helpers that must restore it before
  // returning.
  Flags f_;
  const Arg* arg_ = nullptr;  // operand being printed, for mismatch markers
  char32_t verb_ = 'v';
  int depth_ = 0;
  bool erroring_ = false;  // printing a mismatch marker: no String()/what() dispatch
  bool reordered_ = false;
  bool good_arg_num_ = true;
};

namespace detail {

void Write(State& s, std::string_view text) { s.Write(text); }
void PrintElement(State& s, const Arg& element) { s.PrintElement(element); }
void WriteFieldName(State& s, std::string_view name) { s.WriteFieldName(name); }
void PrintMap(State& s, std::span<const Arg> keys_and_values) { s.PrintMap(keys_and_values); }
void PrintAddress(State& s, const void* address) { s.PrintAddress(address); }
int Depth(const State& s) { return s.depth(); }

// The demangler allocates the name with malloc, so it is copied into a string and released with
// free. If demangling fails, the mangled name is returned.
std::string TypeNameOf(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return type.name();
  std::string out(name);
  std::free(name);
  return out;
}

}  // namespace detail

// JSON values and exception pointers are unwrapped here by recursion, so PrintOperand sees only
// concrete kinds. The unwrapped Arg is a temporary that lives until the inner call returns, long
// enough for arg_ to point at it.
void State::PrintArg(const Arg& a, char32_t verb, int depth) {
  if (a.kind() == Kind::kValue) {
    PrintArg(ValueArg(AsValue(a)), verb, depth);
    return;
  }
  if (a.kind() == Kind::kErrorPtr) {
    WithException(AsErrorPtr(a), [&](const std::exception& e) { PrintArg(Arg::Error(e), verb, depth); });
    return;
  }
  // The old operand, verb and depth are put back afterwards, because a container goes on with its
  // next element and PrintElement reads verb_ and depth_ again. Without this, the depth would grow
  // with each sibling and not just with each level.
  const Arg* saved_arg = arg_;
  char32_t saved_verb = verb_;
  int saved_depth = depth_;
  arg_ = &a;
  verb_ = verb;
  depth_ = depth;
  PrintOperand(a, verb);
  arg_ = saved_arg;
  verb_ = saved_verb;
  depth_ = saved_depth;
}

void State::PrintOperand(const Arg& a, char32_t verb) {
  if (a.kind() == Kind::kNil) {
    // Deep inside a container a nil prints as such whatever the verb.
    if (depth_ > 0) {
      buf_ += "<nil>";
    } else if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb);
    }
    return;
  }
  // %T and %p are settled before the switch because they do not depend on how a kind formats its
  // value. %T works for any operand, and %p only for pointers.
  if (verb == 'T') {
    FmtS(TypeName(a));
    return;
  }
  if (verb == 'p') {
    if (a.kind() == Kind::kPointer) {
      // The sharp flag is inverted for pointers: %p writes 0xc0, and %#p writes c0.
      Fmt0x64(reinterpret_cast<std::uintptr_t>(a.pointer()), !f_.sharp);
    } else {
      BadVerb(verb);
    }
    return;
  }
  switch (a.kind()) {
    case Kind::kBool: FmtBool(a.boolean(), verb); return;
    case Kind::kInt: FmtInteger(static_cast<std::uint64_t>(a.integer()), true, verb); return;
    case Kind::kUint: FmtInteger(a.unsigned_integer(), false, verb); return;
    case Kind::kFloat: FmtFloat(a.floating(), a.float_bits(), verb); return;
    case Kind::kString: FmtString(a.text(), verb); return;
    case Kind::kBytes: FmtBytes(a.text(), verb); return;
    default: break;
  }
  // Only errors, pointers and custom objects get this far, since the scalar kinds have returned
  // above. Text from the object is tried first, then its print function, and a mismatch marker is
  // the last resort.
  if (HandleMethods(a, verb)) return;
  verb_ = verb;
  if (a.print_fn() != nullptr) {
    a.print_fn()(*this, a.pointer());
  } else if (erroring_) {
    // Inside a mismatch marker the text is all there is to show.
    std::string text;
    if (a.kind() == Kind::kError) {
      FmtS(AsError(a).what());
    } else if (CallString(a, verb, text)) {
      FmtS(text);
    }
  } else {
    BadVerb(verb);
  }
}

// Go's handleMethods: errors and Stringers print their text under the string
// verbs; an error that is Detailed prints DetailedText() under %+v.
bool State::HandleMethods(const Arg& a, char32_t& verb) {
  if (erroring_) return false;
  bool is_error = a.kind() == Kind::kError;
  // %w is accepted for errors only and then behaves like %v. The verb is changed through the
  // reference, so the caller sees the new one too.
  if (verb == 'w') {
    if (!is_error) {
      BadVerb(verb);
      return true;
    }
    verb = 'v';
  }
  if (is_error) {
    const std::exception& e = AsError(a);
    if (verb == 'v' && f_.plus_v) {
      // The detailed text goes straight to the buffer, so width and precision have no effect on
      // it. An error that is not Detailed falls through and prints what() even under %+v.
      if (const auto* detailed = dynamic_cast<const Detailed*>(&e)) {
        try {
          buf_ += detailed->DetailedText();
        } catch (const std::exception& thrown) {
          CatchPanic(verb, "Format", &thrown);
        } catch (...) {
          CatchPanic(verb, "Format", nullptr);
        }
        return true;
      }
    }
    if (IsStringVerb(verb)) {
      FmtString(e.what(), verb);
      return true;
    }
    return false;
  }
  if (a.text_fn() != nullptr && IsStringVerb(verb)) {
    std::string text;
    // On failure CallString has already written the marker, so the operand still counts as handled
    // and nothing more is printed.
    if (CallString(a, verb, text)) FmtString(text, verb);
    return true;
  }
  return false;
}

// Go's catchPanic: a String() or DetailedText() that throws leaves a marker.
void State::CatchPanic(char32_t verb, const char* method, const std::exception* e) {
  buf_ += "%!";
  strconv::AppendRune(buf_, verb);
  buf_ += "(PANIC=";
  buf_ += method;
  buf_ += " method: ";
  buf_ += e != nullptr ? e->what() : "unknown exception";
  buf_ += ')';
}

bool State::CallString(const Arg& a, char32_t verb, std::string& text) {
  try {
    text = a.text_fn()(a.pointer());
    return true;
  } catch (const std::exception& thrown) {
    CatchPanic(verb, "String", &thrown);
  } catch (...) {
    CatchPanic(verb, "String", nullptr);
  }
  return false;
}

// Writes the mismatch marker, for example %!d(string=hi) for a string under %d. The operand is
// printed again with 'v' and with erroring_ set, which makes HandleMethods step aside. arg_ must
// point at the current operand, as PrintArg arranges. The flags stay in force for the value inside
// the marker.
void State::BadVerb(char32_t verb) {
  erroring_ = true;
  buf_ += "%!";
  strconv::AppendRune(buf_, verb);
  buf_ += '(';
  if (arg_ != nullptr && arg_->kind() != Kind::kNil) {
    buf_ += TypeName(*arg_);
    buf_ += '=';
    PrintArg(*arg_, 'v', 0);
  } else {
    buf_ += "<nil>";
  }
  buf_ += ')';
  erroring_ = false;
}

void State::FmtBool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb(verb);
  }
}

// Signed values arrive as their two's complement bits, and is_signed tells FmtIntegerBase to read
// them back as negative. The character verbs take the raw bits, so a negative number becomes a
// huge one and ends up as the replacement rune.
void State::FmtInteger(std::uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd': FmtIntegerBase(v, 10, is_signed, verb, kLowerDigits); return;
    case 'b': FmtIntegerBase(v, 2, is_signed, verb, kLowerDigits); return;
    case 'o':
    case 'O': FmtIntegerBase(v, 8, is_signed, verb, kLowerDigits); return;
    case 'x': FmtIntegerBase(v, 16, is_signed, verb, kLowerDigits); return;
    case 'X': FmtIntegerBase(v, 16, is_signed, verb, kUpperDigits); return;
    case 'c': FmtC(v); return;
    case 'q': FmtQc(v); return;
    case 'U': FmtUnicode(v); return;
    default: BadVerb(verb); return;
  }
}

// The precision passed here is a default, and an explicit one in the format replaces it. The value
// -1 asks for the shortest digits that read back as the same number.
void State::FmtFloat(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v': FmtFloatBits(v, size, 'g', -1); return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloatBits(v, size, static_cast<char>(verb), -1); return;
    case 'f':
    case 'e':
    case 'E': FmtFloatBits(v, size, static_cast<char>(verb), 6); return;
    case 'F': FmtFloatBits(v, size, 'f', 6); return;
    default: BadVerb(verb); return;
  }
}

void State::FmtString(std::string_view v, char32_t verb) {
  switch (verb) {
    case 'v':
    case 's': FmtS(v); return;
    case 'x': FmtSbx(v, kLowerDigits); return;
    case 'X': FmtSbx(v, kUpperDigits); return;
    case 'q': FmtQ(v); return;
    default: BadVerb(verb); return;
  }
}

// Under %v and %d the bytes print as a list of decimals, and under the string verbs as text. Width
// applies to each number and not to the whole list, so %3d on the bytes 1 and 20 gives [  1  20].
void State::FmtBytes(std::string_view v, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
      buf_ += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) buf_ += ' ';
        FmtIntegerBase(static_cast<unsigned char>(v[i]), 10, false, verb, kLowerDigits);
      }
      buf_ += ']';
      return;
    case 's': FmtS(v); return;
    case 'x': FmtSbx(v, kLowerDigits); return;
    case 'X': FmtSbx(v, kUpperDigits); return;
    case 'q': FmtQ(v); return;
    default:
      buf_ += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) buf_ += ' ';
        // Other verbs go through the full element path, so an integer verb such as %o formats each
        // byte, and an unsuitable one leaves a marker for each byte that names uint8.
        PrintElement(Arg::Uint(static_cast<unsigned char>(v[i]), "uint8"));
      }
      buf_ += ']';
      return;
  }
}

// Takes keys at even positions, each followed by its value. Only the positions of the keys are
// sorted: three pairs start as 0, 2, 4, and the value is found at the position plus one. Sorting
// makes the output independent of the order of the entries, and the stable sort keeps equal keys
// as given.
void State::PrintMap(std::span<const Arg> entries) {
  std::vector<std::size_t> order(entries.size() / 2);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = 2 * i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return CompareKeys(entries[x], entries[y]) < 0; });
  buf_ += "map[";
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) buf_ += ' ';
    PrintElement(entries[order[i]]);
    buf_ += ':';
    PrintElement(entries[order[i] + 1]);
  }
  buf_ += ']';
}

// Reads the verb from verb_ because print functions call it without passing one. A null address
// prints as <nil> under %v but as 0x0 under %p.
void State::PrintAddress(const void* address) {
  auto u = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
  switch (verb_) {
    case 'v':
      if (u == 0) {
        Pad("<nil>");
      } else {
        Fmt0x64(u, !f_.sharp);
      }
      return;
    case 'p': Fmt0x64(u, !f_.sharp); return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X': FmtInteger(u, false, verb_); return;
    default: BadVerb(verb_); return;
  }
}

void State::WritePadding(int n) {
  if (n <= 0) return;
  buf_.append(static_cast<std::size_t>(n), f_.zero ? '0' : ' ');
}

// Width counts runes and not bytes, so accented text lines up. Text wider than the field is never
// cut, because WritePadding ignores a negative count.
void State::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_ += s;
    return;
  }
  int width = f_.wid - static_cast<int>(strconv::RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf_ += s;
  } else {
    buf_ += s;
    WritePadding(width);
  }
}

// Precision counts runes as well, and the cut falls between two of them. With %.2s, "héllo" gives
// "hé", which is three bytes.
std::string_view State::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = f_.prec;
  for (std::size_t i = 0; i < s.size();) {
    if (--n < 0) return s.substr(0, i);
    i += strconv::DecodeRune(s.substr(i)).size;
  }
  return s;
}

// Truncation comes before quoting, so the precision limits the source text and the quotes and
// escapes come on top of it.
void State::FmtQ(std::string_view s) {
  s = Truncate(s);
  if (f_.sharp && strconv::CanBackquote(s)) {
    std::string quoted = "`";
    quoted += s;
    quoted += '`';
    Pad(quoted);
    return;
  }
  std::string quoted;
  strconv::AppendQuote(quoted, s, f_.plus);
  Pad(quoted);
}

// Writes two digits per byte, and precision limits the number of input bytes, not of digits. The
// total width is worked out beforehand so that the digits can go directly into the buffer.
void State::FmtSbx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    // Three bytes take 2 * 3 = 6 columns. With a space flag they take 6 + 2 = 8, with sharp alone
    // 6 + 2 = 8 for one prefix, and with both 12 + 2 = 14, as in 0x61 0x62 0x63.
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input prints no prefix, but it still fills the requested width.
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_ += '0';
    buf_ += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_ += ' ';
      if (f_.sharp) {
        buf_ += '0';
        buf_ += digits[16];
      }
    }
    auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    buf_ += digits[c >> 4];
    buf_ += digits[c & 0xF];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void State::FmtC(std::uint64_t c) {
  // The range is checked on the 64-bit value before narrowing, otherwise a large number could wrap
  // round to a valid but unrelated rune.
  auto r = c > strconv::kMaxRune ? strconv::kRuneError : static_cast<char32_t>(c);
  std::string s;
  strconv::AppendRune(s, r);
  Pad(s);
}

void State::FmtQc(std::uint64_t c) {
  auto r = c > strconv::kMaxRune ? strconv::kRuneError : static_cast<char32_t>(c);
  std::string s;
  strconv::AppendQuoteRune(s, r, f_.plus);
  Pad(s);
}

void State::FmtUnicode(std::uint64_t u) {
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string digits;
  // Produces digits from the low end and counts prec down, so what is left of prec is the number
  // of zeros to add. For 0x41 it falls from 4 to 2, which gives U+0041.
  for (std::uint64_t v = u;; v >>= 4) {
    digits.insert(digits.begin(), kUpperDigits[v & 0xF]);
    --prec;
    if (v < 16) break;
  }
  std::string s = "U+";
  if (prec > 0) s.append(static_cast<std::size_t>(prec), '0');
  s += digits;
  if (f_.sharp && u <= strconv::kMaxRune && strconv::IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    strconv::AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  bool old_zero = f_.zero;
  // The zero flag is switched off so that the padding in front of U+ is blanks.
  f_.zero = false;
  Pad(s);
  f_.zero = old_zero;
}

void State::FmtIntegerBase(std::uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
  // fit in a signed 64-bit integer.
  if (negative) u = ~u + 1;

  // Two ways to ask for leading zeros: %.3d or %03d; with both, the zero
  // flag gives way and the padding is blanks.
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // Zero with an explicit precision of zero has no digits at all, so only the width is filled,
    // with blanks.
    if (prec == 0 && u == 0) {
      bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    // Zero padding is turned into a precision so that the sign comes before the zeros: %05d of -42
    // sets prec to 4, makes 0042 and then adds the minus. A prefix is not allowed for, so %#06x of
    // 255 gives 0x0000ff.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  // Filled from the back. The fixed part covers 64 binary digits with a prefix and a sign, and the
  // precision adds room for leading zeros.
  std::string buf(static_cast<std::size_t>(68 + 3 + std::max(prec, 0)), '\0');
  std::size_t i = buf.size();
  auto b = static_cast<std::uint64_t>(base);
  while (u >= b) {
    buf[--i] = digits[u % b];
    u /= b;
  }
  buf[--i] = digits[u];
  while (i > 0 && prec > static_cast<int>(buf.size() - i)) buf[--i] = '0';

  if (f_.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // Octal needs only one leading zero, so none is added when the precision or the value
        // itself already supplied it.
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
      default: break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f_.plus) {
    buf[--i] = '+';
  } else if (f_.space) {
    buf[--i] = ' ';
  }
  // Zero padding to the left was done above as precision, or the zero flag
  // gives way to an explicit precision.
  bool old_zero = f_.zero;
  f_.zero = false;
  Pad(std::string_view(buf).substr(i));
  f_.zero = old_zero;
}

// Borrows the sharp flag to control the prefix and puts it back afterwards. The 'v' only says that
// this is not %O, which would add a prefix of its own.
void State::Fmt0x64(std::uint64_t v, bool leading0x) {
  bool sharp = f_.sharp;
  f_.sharp = leading0x;
  FmtIntegerBase(v, 16, false, 'v', kLowerDigits);
  f_.sharp = sharp;
}

void State::FmtFloatBits(double v, int size, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // Reserve room for a leading sign.
  std::string num = "+";
  strconv::AppendFloat(num, v, verb, prec, size);
  // AppendFloat may have written a sign of its own. In that case the reserved one is dropped, and
  // otherwise it stays, so num[0] is a sign from here on and the digits start at index 1.
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  } else {
    num[0] = '+';
  }
  // The space flag puts a blank where a plus sign would go, unless plus is set too.
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN don't look like numbers: never zero-padded.
  if (num[1] == 'I' || num[1] == 'N') {
    bool old_zero = f_.zero;
    f_.zero = false;
    // NaN loses the reserved plus sign unless plus or space was asked for. Infinity keeps its
    // sign, so positive infinity prints as +Inf even under a plain %v.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  // The sharp flag forces a decimal point and keeps trailing zeros of %g.
  if (f_.sharp && verb != 'b') {
    // Number of significant digits still owed. It stays zero for %f and %e, whose precision has
    // already fixed the digits, so those gain at most a decimal point.
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    // The exponent is cut off while digits are counted and put back last, so that added zeros land
    // before it. For 1e+06 under %#g, the one digit leaves five owed, and the result is
    // 1.00000e+06.
    std::string tail;
    bool has_decimal_point = false;
    bool saw_nonzero_digit = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        has_decimal_point = true;
      } else if (c == 'p' || c == 'P') {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else if ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X') {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero_digit = true;
        if (saw_nonzero_digit) --digits;
      }
    }
    if (!has_decimal_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a leading 0 counts once
      num += '.';
    }
    for (; digits > 0; --digits) num += '0';
    num += tail;
  }
  // Reached with a sign that must be shown: plus was asked for, the number is negative, or a blank
  // has replaced the plus. In all other cases the reserved plus is cut off at the end.
  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // %08.2f of -3.14 writes the minus, then three zeros, then 3.14, which gives -0003.14.
      buf_ += num[0];
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

State::ArgIndex State::ArgNumber(int arg_num, std::string_view format, std::size_t i, int num_args) {
  if (format.size() <= i || format[i] != '[') return {arg_num, i, false};
  // Set by the mere presence of a bracket, valid or not. It turns off the report of unused
  // operands at the end of DoPrintf.
  reordered_ = true;
  // Parses "[n]": at least three bytes.
  std::string_view rest = format.substr(i);
  int index = 0;
  // If there is no closing bracket, only the '[' is skipped and parsing goes on after it. With
  // one, everything up to and including it is skipped, even when the content is not a number.
  std::size_t wid = 1;
  bool ok = false;
  if (rest.size() >= 3) {
    for (std::size_t j = 1; j < rest.size(); ++j) {
      if (rest[j] == ']') {
        ParsedNum n = ParseNum(rest, 1, j);
        wid = j + 1;
        if (n.ok && n.next == j) {
          index = n.num - 1;
          ok = true;
        }
        break;
      }
    }
  }
  // Indexes in the format start at 1 and operands at 0, so [1] selects operand 0. An index out of
  // range leaves arg_num as it was and clears good_arg_num_, which later gives a BADINDEX marker.
  if (ok && index >= 0 && index < num_args) return {index, i + wid, true};
  good_arg_num_ = false;
  return {arg_num, i + wid, ok};
}

// Takes the operand of a '*'. It is used up even when it is not a suitable integer, so the verb
// still gets the operand after it. Values beyond a million either way are refused, to keep widths
// and precisions within bounds.
bool State::IntFromArg(std::span<const Arg> args, int& arg_num, int& out) {
  out = 0;
  if (arg_num >= static_cast<int>(args.size())) return false;
  Arg a = args[static_cast<std::size_t>(arg_num)];
  if (a.kind() == Kind::kValue) a = ValueArg(AsValue(a));
  ++arg_num;
  bool is_int = false;
  if (a.kind() == Kind::kInt) {
    if (a.integer() >= -1000000 && a.integer() <= 1000000) {
      out = static_cast<int>(a.integer());
      is_int = true;
    }
  } else if (a.kind() == Kind::kUint) {
    if (a.unsigned_integer() <= 1000000) {
      out = static_cast<int>(a.unsigned_integer());
      is_int = true;
    }
  }
  if (!is_int) out = 0;
  return is_int;
}

// Copies literal text and handles one verb per round. Flags come first, then an index, the width,
// the precision, another index and the verb. Problems in the format are written into the output as
// markers and do not stop the rest from printing.
void State::DoPrintf(std::string_view format, std::span<const Arg> args) {
  const std::size_t end = format.size();
  const int num_args = static_cast<int>(args.size());
  int arg_num = 0;
  bool after_index = false;  // the previous item was an index like [3]
  reordered_ = false;
  for (std::size_t i = 0; i < end;) {
    good_arg_num_ = true;
    std::size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) buf_.append(format, last, i - last);
    if (i >= end) break;
    ++i;  // past '%'

    f_ = Flags{};
    bool simple = false;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only to the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // The common case: flags and a lower-case verb without width,
        // precision or index.
        if (c >= 'a' && c <= 'z' && arg_num < num_args) {
          // For 'v' the plus and sharp flags choose a style and must not reach the number
          // formatting. They are moved to their own fields, so %+v of 5 prints 5 and not +5.
          if (c == 'v' || c == 'w') {
            f_.sharp_v = f_.sharp;
            f_.sharp = false;
            f_.plus_v = f_.plus;
            f_.plus = false;
          }
          PrintArg(args[static_cast<std::size_t>(arg_num)], static_cast<unsigned char>(c), 0);
          ++arg_num;
          ++i;
          simple = true;
        }
        break;
      }
    }
    if (simple) continue;

    ArgIndex idx = ArgNumber(arg_num, format, i, num_args);
    arg_num = idx.arg_num;
    i = idx.next;
    after_index = idx.found;

    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, arg_num, f_.wid);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      // A negative width from an operand means left-justified: -5 is treated as width 5 with the
      // minus flag, which also rules out zero padding.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      ParsedNum n = ParseNum(format, i, end);
      f_.wid = n.num;
      f_.wid_present = n.ok;
      i = n.next;
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      idx = ArgNumber(arg_num, format, i, num_args);
      arg_num = idx.arg_num;
      i = idx.next;
      after_index = idx.found;
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, arg_num, f_.prec);
        if (f_.prec < 0) {  // a negative precision means none
          f_.prec = 0;
          f_.prec_present = false;
        }
        // A negative precision has just been cleared, so it gets this marker as well, and the verb
        // then prints as if no precision had been given.
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        ParsedNum n = ParseNum(format, i, end);
        f_.prec = n.num;
        f_.prec_present = n.ok;
        i = n.next;
        // A dot without digits stands for precision zero, so %.f prints no decimals.
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    // An index may stand directly before the verb, as in %[2]*[1]d, where operand 2 is the width
    // and operand 1 the value. It is skipped if an index was just read and no width or precision
    // has used it.
    if (!after_index) {
      idx = ArgNumber(arg_num, format, i, num_args);
      arg_num = idx.arg_num;
      i = idx.next;
      after_index = idx.found;
    }

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    std::size_t size = 1;
    if (verb >= 0x80) {
      strconv::DecodedRune r = strconv::DecodeRune(format.substr(i));
      verb = r.rune;
      size = r.size;
    }
    i += size;

    if (verb == '%') {  // absorbs no operand and ignores width and precision
      buf_ += '%';
    } else if (!good_arg_num_) {
      // A bad index uses up no operand, so the next verb continues from the same place.
      buf_ += "%!";
      strconv::AppendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= num_args) {
      buf_ += "%!";
      strconv::AppendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'v' || verb == 'w') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args[static_cast<std::size_t>(arg_num)], verb, 0);
      ++arg_num;
    }
  }

  // Operands reached by index may be used in any order; only a plain format
  // reports the ones it left over.
  if (!reordered_ && arg_num < num_args) {
    // The flags of the last verb are cleared, so that its width or precision does not shape the
    // leftover operands.
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (int k = arg_num; k < num_args; ++k) {
      const Arg& a = args[static_cast<std::size_t>(k)];
      if (k > arg_num) buf_ += ", ";
      if (IsNil(a)) {
        buf_ += "<nil>";
      } else {
        buf_ += TypeName(a);
        buf_ += '=';
        PrintArg(a, 'v', 0);
      }
    }
    buf_ += ')';
  }
}

// Printing "a", 1, 2, "b" gives a1 2b, since only the two numbers are neighbours without a string
// between them. A JSON string counts as a string here.
void State::DoPrint(std::span<const Arg> args) {
  bool prev_string = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    bool is_string = IsStringArg(args[k]);
    // A blank between two operands when neither is a string.
    if (k > 0 && !is_string && !prev_string) buf_ += ' ';
    PrintArg(args[k], 'v', 0);
    prev_string = is_string;
  }
}

// Unlike DoPrint, it puts a blank between all operands, strings included, and ends with a newline
// even when there are none.
void State::DoPrintln(std::span<const Arg> args) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k > 0) buf_ += ' ';
    PrintArg(args[k], 'v', 0);
  }
  buf_ += '\n';
}

// Appends to what out already holds. No operand may borrow its text from out, because growing the
// string can move its characters while they are still needed.
void AppendfArgs(std::string& out, std::string_view format, std::span<const Arg> args) {
  State(out).DoPrintf(format, args);
}

void AppendArgs(std::string& out, std::span<const Arg> args) { State(out).DoPrint(args); }

void AppendlnArgs(std::string& out, std::span<const Arg> args) { State(out).DoPrintln(args); }

std::string SprintfArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  AppendfArgs(out, format, args);
  return out;
}

std::string SprintArgs(std::span<const Arg> args) {
  std::string out;
  AppendArgs(out, args);
  return out;
}

std::string SprintlnArgs(std::span<const Arg> args) {
  std::string out;
  AppendlnArgs(out, args);
  return out;
}

}  // namespace service::fmtx
