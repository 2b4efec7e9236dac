// Printf-style formatting with the semantics of Go's fmt package: the verbs,
// flags, width/precision rules, mismatch markers ("%!d(string=hi)") and the
// default print of values that the system's message texts are written in.
//
// Operands are type-erased into `Arg` (a pointer or a scalar, a kind and, for
// composite types, a printing function); the template layer here only builds
// Args, and the formatting itself lives in fmtx.cpp.
//
// How C++ operands print (Go's view of them in brackets):
//   bool; every integer type (int is "int", other widths "int8".."uint64");
//   char and unsigned char are bytes ("uint8"), signed char is "int8": all
//   integers, so %v and %d print the number, %c the character and %q the
//   quoted character; float
//   ("float32") and double ("float64"); std::string, std::string_view and
//   char pointers and arrays ("string"); contiguous ranges of 1-byte integers
//   ("[]uint8": %s prints the bytes as text, %x as hex, %v as numbers).
//   std::exception and derived types are errors: %v/%s print what(), %+v
//   prints DetailedText() when the object is also a `Detailed`.
//   std::exception_ptr and (smart) pointers to exceptions: the pointee error,
//   "<nil>" when null. std::optional: the value, or nil when empty.
//   json::Value: the decoded value (null is nil, arrays "[a b]", objects
//   "map[k:v]"). Records (json::Record): "{v1 v2}", %+v "{Name1:v1 Name2:v2}".
//   Types with `std::string String() const` (Stringer): %v/%s/%q/%x print
//   String(). Ranges "[a b]", maps "map[k:v]" sorted by key. Pointers to
//   records, ranges and maps print "&{...}" at top level; other pointers print
//   their address. Enumerations print their underlying integer.
//   A nil operand prints "<nil>" under %v and "%!d(<nil>)" under other verbs.
//
// Not reproduced from Go: %#v (Go syntax) prints as %v; a verb that does not
// suit an error or a Stringer shows its text in the marker
// ("%!d(std::runtime_error=boom)") where Go would print the struct inside;
// %p takes pointers only; strconv.IsPrint (for %q) uses a compact table in
// which unassigned code points count as printable.
//
// An Arg refers to its operand without copying it: keep the operand alive
// while the Arg is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "service/json/record.h"

namespace service::fmtx {

// An error that prints more under %+v than its text (a recorded call stack).
class Detailed {
 public:
  virtual ~Detailed() = default;
  virtual std::string DetailedText() const = 0;
};

// The printer of one formatting call (defined in fmtx.cpp).
class State;

// One type-erased operand.
class Arg {
 public:
  enum class Kind : std::uint8_t {
    kNil,
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,
    kBytes,
    kError,     // a std::exception
    kErrorPtr,  // a non-null std::exception_ptr
    kValue,     // a json::Value
    kPointer,   // an address, printed by print_fn
    kCustom,    // records, containers, Stringers: printed by print_fn / text_fn
  };
  // Prints the object under the state's current verb and flags.
  using PrintFn = void (*)(State&, const void*);
  // Go's String() method.
  using TextFn = std::string (*)(const void*);
  // Go's %T of the operand type.
  using NameFn = std::string (*)();

  Arg() = default;  // nil

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Arg>)
  Arg(const T& v);  // NOLINT(google-explicit-constructor): operands convert implicitly

  static Arg Bool(bool v);
  static Arg Int(std::int64_t v, const char* name, NameFn name_fn = nullptr);
  static Arg Uint(std::uint64_t v, const char* name, NameFn name_fn = nullptr);
  static Arg Float(double v, int bits);
  static Arg String(std::string_view v);
  static Arg Bytes(const void* data, std::size_t size);
  static Arg Error(const std::exception& e, PrintFn print = nullptr);
  static Arg ErrorPtr(const std::exception_ptr& e);  // null gives nil
  static Arg Value(const nlohmann::json& v);
  static Arg Pointer(const void* address, PrintFn print, NameFn name);
  static Arg Custom(const void* object, PrintFn print, TextFn text, NameFn name);

  Kind kind() const { return kind_; }
  bool boolean() const { return b_; }
  std::int64_t integer() const { return i_; }
  std::uint64_t unsigned_integer() const { return u_; }
  double floating() const { return f_; }
  int float_bits() const { return bits_; }
  std::string_view text() const { return {static_cast<const char*>(p_), n_}; }
  const void* pointer() const { return p_; }
  const char* type_name() const { return name_; }
  NameFn type_name_fn() const { return name_fn_; }
  PrintFn print_fn() const { return print_; }
  TextFn text_fn() const { return text_fn_; }

 private:
  Kind kind_ = Kind::kNil;
  std::uint8_t bits_ = 64;
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double f_;
    const void* p_ = nullptr;
  };
  std::size_t n_ = 0;
  const char* name_ = nullptr;
  NameFn name_fn_ = nullptr;
  PrintFn print_ = nullptr;
  TextFn text_fn_ = nullptr;
};

// Go's fmt.Sprintf, Sprint and Sprintln over type-erased operands.
std::string SprintfArgs(std::string_view format, std::span<const Arg> args);
std::string SprintArgs(std::span<const Arg> args);
std::string SprintlnArgs(std::span<const Arg> args);
// The same, appending to `out`.
void AppendfArgs(std::string& out, std::string_view format, std::span<const Arg> args);
void AppendArgs(std::string& out, std::span<const Arg> args);
void AppendlnArgs(std::string& out, std::span<const Arg> args);

// Formats the operands under `format` like Go's fmt.Sprintf.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return SprintfArgs(format, list);
  }
}

// Go's fmt.Sprint: the operands' %v, with a blank between two operands when
// neither is a string.
template <class... A>
std::string Sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return {};
  } else {
    const Arg list[] = {Arg(args)...};
    return SprintArgs(list);
  }
}

// Go's fmt.Sprintln: the operands' %v, a blank between every two, and "\n".
template <class... A>
std::string Sprintln(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return "\n";
  } else {
    const Arg list[] = {Arg(args)...};
    return SprintlnArgs(list);
  }
}

template <class... A>
void Appendf(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    AppendfArgs(out, format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    AppendfArgs(out, format, list);
  }
}

namespace detail {

// Callbacks for the printing functions of composite operands.
void Write(State& s, std::string_view text);
// Prints an element of a container (Go: one level deeper, same verb and flags).
void PrintElement(State& s, const Arg& element);
// Writes "Name:" when the verb is %+v.
void WriteFieldName(State& s, std::string_view name);
// Prints "map[k:v ...]" sorted by key; keys_and_values alternates key, value.
void PrintMap(State& s, std::span<const Arg> keys_and_values);
// Prints an address under the current verb (%v "0x...", nil "<nil>").
void PrintAddress(State& s, const void* address);
int Depth(const State& s);
// The demangled C++ name of a type.
std::string TypeNameOf(const std::type_info& type);

template <class T>
using Bare = std::remove_cvref_t<T>;

template <class T>
concept CharPointer = std::is_pointer_v<T> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;

template <class T>
concept CharArray = std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

template <class T>
concept ExceptionType = std::is_base_of_v<std::exception, T>;

template <class T>
concept SmartPointer = requires(const T& p) {
  typename T::element_type;
  { p.get() } -> std::convertible_to<const typename T::element_type*>;
};

template <class T>
concept RawPointer = std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>;

template <class T>
concept OptionalLike = !SmartPointer<T> && requires(const T& o) {
  typename T::value_type;
  { o.has_value() } -> std::convertible_to<bool>;
  *o;
};

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept Range = requires(const T& r) {
  r.begin();
  r.end();
};

template <class T>
concept MapLike = Range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
concept ByteType = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                   std::is_same_v<T, unsigned char> || std::is_same_v<T, char8_t> ||
                   std::is_same_v<T, std::byte>;

template <class T>
concept ByteSpan = Range<T> && requires(const T& r) {
  { r.data() } -> std::convertible_to<const void*>;
  r.size();
} && ByteType<std::remove_cv_t<std::remove_pointer_t<decltype(std::declval<const T&>().data())>>>;

// Go's name of an integer type.
template <class T>
constexpr const char* IntName() {
  if constexpr (std::is_same_v<T, char> || std::is_same_v<T, unsigned char> || std::is_same_v<T, char8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, signed char>) {
    return "int8";
  } else if constexpr (std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return "uint";
  } else if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  } else {
    return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
  }
}

template <class R>
using RangeElement = Bare<decltype(*std::declval<const R&>().begin())>;

// Go's %T of a C++ type.
template <class T>
std::string TypeName() {
  using U = Bare<T>;
  if constexpr (std::is_same_v<U, nlohmann::json> || std::is_same_v<U, Arg>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, std::byte>) {
    return "uint8";
  } else if constexpr (std::is_integral_v<U>) {
    return IntName<U>();
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (CharPointer<U> || CharArray<U>) {
    return "string";
  } else if constexpr (std::is_array_v<U>) {
    return "[" + std::to_string(std::extent_v<U>) + "]" + TypeName<std::remove_extent_t<U>>();
  } else if constexpr (ExceptionType<U> || std::is_same_v<U, std::exception_ptr>) {
    return TypeNameOf(typeid(U));
  } else if constexpr (SmartPointer<U>) {
    return "*" + TypeName<typename U::element_type>();
  } else if constexpr (RawPointer<U>) {
    if constexpr (std::is_void_v<std::remove_cv_t<std::remove_pointer_t<U>>>) {
      return "unsafe.Pointer";
    } else {
      return "*" + TypeName<std::remove_pointer_t<U>>();
    }
  } else if constexpr (OptionalLike<U>) {
    return TypeName<typename U::value_type>();
  } else if constexpr (Stringer<U> || json::Record<U> || std::is_enum_v<U>) {
    return TypeNameOf(typeid(U));
  } else if constexpr (StringLike<U>) {
    return "string";
  } else if constexpr (ByteSpan<U>) {
    return "[]uint8";
  } else if constexpr (MapLike<U>) {
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  } else if constexpr (Range<U>) {
    return "[]" + TypeName<RangeElement<U>>();
  } else {
    return TypeNameOf(typeid(U));
  }
}

template <class T>
std::string TypeNameFn() {
  return TypeName<T>();
}

template <class T>
void PrintRecord(State& s, const void* object) {
  const T& record = *static_cast<const T*>(object);
  Write(s, "{");
  bool first = true;
  json::ForEachField<T>([&](const auto& desc) {
    if (!first) Write(s, " ");
    first = false;
    WriteFieldName(s, desc.name);
    PrintElement(s, Arg(record.*(desc.member)));
  });
  Write(s, "}");
}

template <class T>
void PrintRange(State& s, const void* object) {
  const T& range = *static_cast<const T*>(object);
  Write(s, "[");
  bool first = true;
  for (const auto& element : range) {
    if (!first) Write(s, " ");
    first = false;
    PrintElement(s, Arg(element));
  }
  Write(s, "]");
}

template <class T>
void PrintMapOf(State& s, const void* object) {
  const T& map = *static_cast<const T*>(object);
  std::vector<Arg> entries;
  entries.reserve(2 * map.size());
  for (const auto& entry : map) {
    entries.emplace_back(entry.first);
    entries.emplace_back(entry.second);
  }
  PrintMap(s, entries);
}

template <class T>
std::string CallString(const void* object) {
  return static_cast<const T*>(object)->String();
}

// Go prints a pointer to a struct, slice, array or map as "&" and the pointee,
// but only at top level; deeper down (and for other pointees) the address.
template <class T>
void PrintPointerTo(State& s, const void* address) {
  if constexpr (json::Record<T> || (Range<T> && !StringLike<T>)) {
    if (address != nullptr && Depth(s) == 0) {
      Write(s, "&");
      PrintElement(s, Arg(*static_cast<const T*>(address)));
      return;
    }
  }
  PrintAddress(s, address);
}

inline void PrintAddressOnly(State& s, const void* address) { PrintAddress(s, address); }

template <class T>
inline constexpr bool kUnsupported = false;

template <class T>
struct PointeeOf {
  using type = std::remove_cv_t<std::remove_pointer_t<T>>;
};
template <SmartPointer T>
struct PointeeOf<T> {
  using type = std::remove_cv_t<typename T::element_type>;
};

template <class T>
Arg MakeArg(const T& v) {
  using U = Bare<T>;
  if constexpr (std::is_same_v<U, nlohmann::json>) {
    return Arg::Value(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return Arg();
  } else if constexpr (std::is_same_v<U, bool>) {
    return Arg::Bool(v);
  } else if constexpr (std::is_same_v<U, std::byte>) {
    return Arg::Uint(static_cast<unsigned char>(v), "uint8");
  } else if constexpr (std::is_same_v<U, char>) {
    return Arg::Uint(static_cast<unsigned char>(v), "uint8");
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Arg::Int(static_cast<std::int64_t>(v), IntName<U>());
  } else if constexpr (std::is_integral_v<U>) {
    return Arg::Uint(static_cast<std::uint64_t>(v), IntName<U>());
  } else if constexpr (std::is_enum_v<U>) {
    using I = std::underlying_type_t<U>;
    if constexpr (std::is_signed_v<I>) {
      return Arg::Int(static_cast<std::int64_t>(v), nullptr, &TypeNameFn<U>);
    } else {
      return Arg::Uint(static_cast<std::uint64_t>(v), nullptr, &TypeNameFn<U>);
    }
  } else if constexpr (std::is_same_v<U, float>) {
    return Arg::Float(v, 32);
  } else if constexpr (std::is_floating_point_v<U>) {
    return Arg::Float(static_cast<double>(v), 64);
  } else if constexpr (std::is_same_v<U, std::exception_ptr>) {
    return Arg::ErrorPtr(v);
  } else if constexpr (CharPointer<U>) {
    if (v == nullptr) return Arg();
    return Arg::String(std::string_view(v));
  } else if constexpr (CharArray<U>) {
    std::size_t n = 0;
    while (n < std::extent_v<U> && v[n] != '\0') ++n;
    return Arg::String(std::string_view(v, n));
  } else if constexpr (ExceptionType<U>) {
    if constexpr (json::Record<U>) {
      return Arg::Error(v, &PrintRecord<U>);
    } else {
      return Arg::Error(v);
    }
  } else if constexpr (SmartPointer<U> || RawPointer<U>) {
    using E = typename PointeeOf<U>::type;
    const E* p = nullptr;
    if constexpr (SmartPointer<U>) {
      p = v.get();
    } else {
      p = v;
    }
    if constexpr (ExceptionType<E>) {
      if (p == nullptr) return Arg();
      return MakeArg(*p);
    } else if constexpr (std::is_void_v<E>) {
      return Arg::Pointer(p, &PrintAddressOnly, &TypeNameFn<U>);
    } else {
      return Arg::Pointer(p, &PrintPointerTo<E>, &TypeNameFn<U>);
    }
  } else if constexpr (OptionalLike<U>) {
    if (!v.has_value()) return Arg();
    return MakeArg(*v);
  } else if constexpr (Stringer<U>) {
    if constexpr (json::Record<U>) {
      return Arg::Custom(&v, &PrintRecord<U>, &CallString<U>, &TypeNameFn<U>);
    } else {
      return Arg::Custom(&v, nullptr, &CallString<U>, &TypeNameFn<U>);
    }
  } else if constexpr (json::Record<U>) {
    return Arg::Custom(&v, &PrintRecord<U>, nullptr, &TypeNameFn<U>);
  } else if constexpr (StringLike<U>) {
    return Arg::String(std::string_view(v));
  } else if constexpr (ByteSpan<U>) {
    return Arg::Bytes(v.data(), v.size());
  } else if constexpr (MapLike<U>) {
    return Arg::Custom(&v, &PrintMapOf<U>, nullptr, &TypeNameFn<U>);
  } else if constexpr (Range<U> || std::is_array_v<U>) {
    return Arg::Custom(&v, &PrintRange<U>, nullptr, &TypeNameFn<U>);
  } else {
    static_assert(kUnsupported<U>, "fmtx: this type cannot be formatted");
    return Arg();
  }
}

}  // namespace detail

template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Arg>)
Arg::Arg(const T& v) : Arg(detail::MakeArg(v)) {}

}  // namespace service::fmtx
