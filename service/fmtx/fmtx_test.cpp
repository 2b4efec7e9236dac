/*
 * Checks the formatter by comparing its output with exact expected strings. Small fixture types
 * stand for the operand categories that the template layer tells apart: records, errors, types
 * with String() and an enumeration. Most tests build a list of Case entries through the C macro,
 * which runs the formatting call on the spot, and hand it to Check for the comparison. The time
 * and depth tests at the end also depend on their surroundings: the first changes the process's
 * time zone and puts it aside again, the second prints on a stack of limited size.
 */
#include "service/fmtx/fmtx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/json/depth.h"
#include "service/json/nested_testing.h"
#include "service/json/record.h"
#include "service/json/time_value.h"
#include "service/json/value.h"

namespace fmtx_test {

using service::fmtx::Sprint;
using service::fmtx::Sprintf;
using service::fmtx::Sprintln;
namespace json = service::json;

// The member names and the JSON names differ in case on purpose: %+v is expected to give "{Code:7
// Message:m}", so a printer that used "code" and "message" would fail.
struct Inner {
  std::int64_t Code = 0;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Inner, Code, "code"), JSON_FIELD(Inner, Message, "message"));
  }
};

struct Outer {
  std::string Name;
  Inner Item;
  std::vector<int> List;
  // Its JSON name is "-", yet the printer still shows the field: an empty value gives
  // "Maybe:<nil>" under %+v.
  std::optional<int> Maybe;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Outer, Name, "name"), JSON_FIELD(Outer, Item, "item"),
                           JSON_FIELD(Outer, List, "list", json::kOmitEmpty), JSON_FIELD(Outer, Maybe, "-"));
  }
};

struct Meta {
  std::int64_t Id = 0;
  static constexpr auto JsonFields() { return std::make_tuple(JSON_FIELD(Meta, Id, "id")); }
};

// Header is inline for JSON, but printing keeps the nesting: the expected text is "{Header:{Id:1}
// Name:n}", not "{Id:1 Name:n}".
struct Tagged {
  Meta Header;
  std::string Name;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Tagged, Header, "header", json::kInline), JSON_FIELD(Tagged, Name, "name"));
  }
};

// An error with a recorded stack, as the errors module makes them.
class StackError : public std::runtime_error, public service::fmtx::Detailed {
 public:
  using std::runtime_error::runtime_error;
  // Starts with what() and adds a line, so a test can tell from the text alone whether %+v took
  // this path or fell back to the plain message.
  std::string DetailedText() const override { return std::string(what()) + "\nstack"; }
};

// Err has the base type, so the extra text of a StackError can only be found through the object's
// dynamic type. MakeArg turns the pointer into its pointee error, which is why no address appears
// inside the record.
struct WithErr {
  std::string Name;
  std::shared_ptr<const std::exception> Err;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(WithErr, Name, "name"), JSON_FIELD(WithErr, Err, "err"));
  }
};

// Has String() but no JsonFields, so MakeArg passes a text function and no print function. The
// member v therefore never shows up in the output.
struct Color {
  int v = 0;
  std::string String() const { return "red"; }
};

// Its String() always throws, to check that the exception ends up as a marker in the text and does
// not leave the formatting call.
struct Broken {
  std::string String() const { throw std::runtime_error("oops"); }
};

enum class Level : int { kHigh = 3 };

// got owns its text, so temporaries used as operands may die once the entry is built; expr points
// to a string literal made by the macro.
struct Case {
  const char* expr;
  std::string got;
  std::string want;
};

// #expr keeps the source text of the call for the failure message. Commas inside the call's
// parentheses do not split the macro arguments, but a braced list outside parentheses would.
#define C(expr, want) Case{#expr, (expr), (want)}

// EXPECT_EQ does not stop the test, so one run reports every failing case in the list.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.expr;
}

// Width counts the sign: -42 under %05d gives "-0042". A precision sets the minimum digits and
// turns zero padding into blanks, so 7 under %08.3d is "     007". Precision 0 prints no digits
// for the value 0. Negative numbers in %x are a sign and a magnitude, "-ff" for -255, not two's
// complement.
TEST(Fmtx, Integers) {
  Check({
      C(Sprintf("%d", 12345), "12345"),
      C(Sprintf("%v", -12), "-12"),
      C(Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"),
      C(Sprintf("%05d", -42), "-0042"),
      C(Sprintf("%+d % d %+05d % 05d", 42, 42, 42, 42), "+42  42 +0042  0042"),
      C(Sprintf("%-05d|", 42), "42   |"),
      C(Sprintf("%.3d|%8.3d|%08.3d", 7, 7, 7), "007|     007|     007"),
      C(Sprintf("[%.0d][%5.0d]", 0, 0), "[][     ]"),
      C(Sprintf("%x %X %#x %#X", 255, 255, 255, 255), "ff FF 0xff 0XFF"),
      C(Sprintf("%x %x %o", -255, -1, -8), "-ff -1 -10"),
      C(Sprintf("%o %#o %O", 8, 8, 8), "10 010 0o10"),
      C(Sprintf("%b %#b %08b", 5, 5, 5), "101 0b101 00000101"),
      C(Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"),
      C(Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"),
      C(Sprintf("%v %x %x", std::int8_t{-5}, std::int8_t{-1}, std::uint8_t{255}), "-5 -1 ff"),
      C(Sprintf("%c|%3c|%c", 65, 65, 0x4E16), "A|  A|世"),
      C(Sprintf("%c", 0xD800), "\uFFFD"),
      C(Sprintf("%q %q %+q %q", 65, 0x7f, 0x1F600, 0xA0), R"('A' '\x7f' '\U0001f600' '\u00a0')"),
      C(Sprintf("%U %#U %.6U", 0x1F600, 'x', 0x41), "U+1F600 U+0078 'x' U+000041"),
      // char is a byte: a number, except under %c and %q.
      C(Sprintf("%v %d %c %q", 'a', 'a', 'a', 'a'), "97 97 a 'a'"),
      C(Sprintf("%v", Level::kHigh), "3"),
      // %+v asks for member names, not signs.
      C(Sprintf("%+v %+d %+v", 5, 5, 1.5), "5 +5 1.5"),
      C(Sprintf("%t", 1), "%!t(int=1)"),
  });
}

// Shortest form switches to an exponent below 1e-4 and from 1e6 upwards: 0.0001 and 123456 print
// plainly, 0.00001 and 1e6 do not. The operand's width matters too: 0.1f prints "0.1", but widened
// to double first it shows the digits of the nearest float, 0.10000000149011612.
TEST(Fmtx, Floats) {
  // Positive infinity prints its plus sign even without a flag, whereas NaN gets a sign or a blank
  // only when a flag asks for it.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rounding works on the exact binary value, and exact ties go to the even digit: 2.5 gives "2",
  // 3.5 gives "4" and 2.25 gives "+2.2". 1.005 is stored slightly below its decimal text, so %.2f
  // gives "1.00"; 0.05 is stored slightly above, so %.1f gives "0.1".
  Check({
      // %v is strconv 'g' with the shortest digits.
      C(Sprint(1e6), "1e+06"),
      C(Sprint(123456.0), "123456"),
      C(Sprint(123456789.0), "1.23456789e+08"),
      C(Sprint(12345678.0), "1.2345678e+07"),
      C(Sprint(0.0001), "0.0001"),
      C(Sprint(0.000123), "0.000123"),
      C(Sprint(0.00001), "1e-05"),
      C(Sprint(2.5), "2.5"),
      C(Sprint(-2.5), "-2.5"),
      C(Sprint(0.1f), "0.1"),
      C(Sprint(static_cast<double>(0.1f)), "0.10000000149011612"),
      C(Sprint(16777216.0f), "1.6777216e+07"),
      C(Sprint(3.4028235e38f), "3.4028235e+38"),
      C(Sprint(100.0), "100"),
      C(Sprint(1.0), "1"),
      C(Sprint(0.0), "0"),
      C(Sprint(-0.0), "-0"),
      C(Sprint(1e20), "1e+20"),
      C(Sprint(1e100), "1e+100"),
      C(Sprint(5e-324), "5e-324"),
      C(Sprint(1.7976931348623157e308), "1.7976931348623157e+308"),
      C(Sprint(nan), "NaN"),
      C(Sprint(inf), "+Inf"),
      C(Sprint(-inf), "-Inf"),
      // Fixed precision.
      C(Sprintf("%f %F", 1.0, 1.0), "1.000000 1.000000"),
      C(Sprintf("%6.2f|%-8.3f|%08.3f", 3.14159, 3.14159, -3.14159), "  3.14|3.142   |-003.142"),
      C(Sprintf("%+.1f %.0f %.0f", 2.25, 2.5, 3.5), "+2.2 2 4"),
      C(Sprintf("%.1f %.2f %.2f", 0.05, 1.005, -0.001), "0.1 1.00 -0.00"),
      C(Sprintf("%.1f%%", 99.5), "99.5%"),
      C(Sprintf("%.*f", 2, 3.14159), "3.14"),
      // Exponent forms.
      C(Sprintf("%e %E", 1234.5678, 1234.5678), "1.234568e+03 1.234568E+03"),
      C(Sprintf("%10.3e|%.2e|%+.3e", 1234.5678, 0.0, 0.0), " 1.235e+03|0.00e+00|+0.000e+00"),
      C(Sprintf("%e", 1e-300), "1.000000e-300"),
      C(Sprintf("%g %G %g %g", 1234.5678, 1e-10, 100000.0, 1e21), "1234.5678 1E-10 100000 1e+21"),
      C(Sprintf("%.3g %.3g %g %.2g", 1234.5678, 1.0, 0.000012345, 0.000012345), "1.23e+03 1 1.2345e-05 1.2e-05"),
      C(Sprintf("%#g %#.3g %#.0f", 1.0, 1.0, 1.0), "1.00000 1.00 1."),
      // Binary and hexadecimal forms.
      C(Sprintf("%b %b", 1.0, 1.0f), "4503599627370496p-52 8388608p-23"),
      C(Sprintf("%x %x %X %.1x", 1.0, -1.0, 2.5, 1.0), "0x1p+00 -0x1p+00 0X1.4P+01 0x1.0p+00"),
      // Infinities and NaN: signs by flag, never zero-padded.
      C(Sprintf("%+f|% f|%5.1f|%05f|%.2f", nan, nan, nan, inf, -inf), "+NaN| NaN|  NaN| +Inf|-Inf"),
      C(Sprintf("%d", 2.5), "%!d(float64=2.5)"),
      C(Sprintf("%s", 2.5f), "%!s(float32=2.5)"),
  });
}

// Width and precision count characters for %s, so "日本" under %5s gets three blanks although it is
// six bytes long. Under %x the precision counts input bytes instead: %.1x of "hi" is "68".
TEST(Fmtx, StringsAndBools) {
  // A typed null takes the char pointer branch of MakeArg, which must test for null before it
  // builds a string_view; the result is a nil operand.
  const char* null_text = nullptr;
  Check({
      C(Sprintf("%s %v", "hello", std::string("world")), "hello world"),
      C(Sprintf("%s", std::string_view("view")), "view"),
      C(Sprintf("%10s|%-10s|", "hi", "hi"), "        hi|hi        |"),
      C(Sprintf("%.3s|%.2s|%5s|", "abcdef", "日本語", "日本"), "abc|日本|   日本|"),
      C(Sprintf("%q|%#q|%#q", "hi\n", "hi", "a`b"), R"("hi\n"|`hi`|"a`b")"),
      C(Sprintf("%q %+q %q %q", "é", "日本", "\x80", "\a"), R"("é" "\u65e5\u672c" "\x80" "\a")"),
      C(Sprintf("%x %X % x %#x %# x", "hi", "hi", "hi", "hi", "hi"), "6869 6869 68 69 0x6869 0x68 0x69"),
      C(Sprintf("%.1x|%8x|%-8x|", "hi", "hi", "hi"), "68|    6869|6869    |"),
      C(Sprintf("%d", "hi"), "%!d(string=hi)"),
      // A mismatch keeps the width for the value inside the marker, like Go.
      C(Sprintf("%5d", "hi"), "%!d(string=   hi)"),
      C(Sprintf("%s", null_text), "%!s(<nil>)"),
      C(Sprintf("%t %v %5t", true, false, true), "true false  true"),
      C(Sprintf("%d", true), "%!d(bool=true)"),
  });
}

// A star takes an operand of its own, so "%*d" with just 5 has nothing left to print, and a
// negative width means left alignment. After an explicit index the count goes on from there:
// "%[2]d %d" with 1, 2, 3 prints "2 3", and the skipped 1 is not reported as extra.
TEST(Fmtx, Mismatches) {
  Check({
      C(Sprintf("%d"), "%!d(MISSING)"),
      C(Sprintf("%d %s", 1), "1 %!s(MISSING)"),
      C(Sprintf("hi", 1, "x"), "hi%!(EXTRA int=1, string=x)"),
      C(Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"),
      C(Sprintf("x", nullptr), "x%!(EXTRA <nil>)"),
      C(Sprintf("%"), "%!(NOVERB)"),
      C(Sprintf("abc%-"), "abc%!(NOVERB)"),
      C(Sprintf("%5"), "%!(NOVERB)"),
      C(Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"),
      C(Sprintf("%.*d", "x", 1), "%!(BADPREC)1"),
      C(Sprintf("%*d", 5), "%!d(MISSING)"),
      C(Sprintf("%*d|%-*d|%*d", 5, 1, 5, 1, -5, 1), "    1|1    |1    "),
      C(Sprintf("%[2]d %[1]d", 1, 2), "2 1"),
      C(Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)"),
      C(Sprintf("%[2]d %d", 1, 2, 3), "2 3"),
      C(Sprintf("%z %!", 1, 2), "%!z(int=1) %!!(int=2)"),
      C(Sprintf("%ä", 1), "%!ä(int=1)"),
      C(Sprintf("100%% %5%"), "100% %"),
      C(Sprintf("%v %d %T", nullptr, nullptr, nullptr), "<nil> %!d(<nil>) <nil>"),
      C(Sprintf("%s", std::optional<int>{}), "%!s(<nil>)"),
  });
}

// int and unsigned are matched by type before the size is looked at, which is why a 4-byte int is
// "int" and not "int32". The "uint64" expected for std::size_t assumes a 64-bit platform.
TEST(Fmtx, TypeNames) {
  Check({
      C(Sprintf("%T %T %T %T %T", 1, 1u, std::int64_t{1}, std::uint8_t{1}, short{1}), "int uint int64 uint8 int16"),
      C(Sprintf("%T %T %T %T", std::size_t{1}, 1.5, 1.5f, true), "uint64 float64 float32 bool"),
      C(Sprintf("%T %T %T", "x", std::string("x"), 'x'), "string string uint8"),
      C(Sprintf("%T %T", std::vector<int>{}, std::map<std::string, std::vector<double>>{}),
        "[]int map[string][]float64"),
      C(Sprintf("%T %T", Inner{}, Level::kHigh), "fmtx_test::Inner fmtx_test::Level"),
      C(Sprintf("%T", std::runtime_error("x")), "std::runtime_error"),
      C(Sprintf("%8T|", 1), "     int|"),
  });
}

// Verb, width and flags apply to each element, not to the whole: %3d on {1, 2} gives "[  1   2]",
// and a mismatch marker appears inside the brackets. Byte ranges differ, since %s, %x and %q treat
// them as one text.
TEST(Fmtx, Containers) {
  // Passed by reference, so the array does not decay to a pointer and its length survives into the
  // type name "[3]int".
  const int array[3] = {1, 2, 3};
  Check({
      C(Sprintf("%v %d %x", std::vector<int>{1, 2, 3}, std::vector<int>{1}, std::vector<int>{10, 255}),
        "[1 2 3] [1] [a ff]"),
      C(Sprintf("%3d|%4v", std::vector<int>{1, 2}, std::vector<int>{1, 2}), "[  1   2]|[   1    2]"),
      C(Sprintf("%v %q", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"}), R"([a b] ["a" "b"])"),
      C(Sprintf("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]"),
      C(Sprint(std::vector<int>{}, std::vector<std::vector<int>>{{1, 2}, {3}}), "[] [[1 2] [3]]"),
      C(Sprint(array), "[1 2 3]"),
      C(Sprintf("%T", array), "[3]int"),
      C(Sprint(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"),
      C(Sprint(std::unordered_map<int, std::string>{{3, "c"}, {1, "a"}, {2, "b"}}), "map[1:a 2:b 3:c]"),
      C(Sprintf("%v|%s|%x|%q|%T", std::vector<std::uint8_t>{104, 105}, std::vector<std::uint8_t>{104, 105},
                std::vector<std::uint8_t>{104, 105}, std::vector<std::uint8_t>{104, 105}, std::vector<std::uint8_t>{}),
        R"([104 105]|hi|6869|"hi"|[]uint8)"),
      C(Sprint(std::optional<int>{5}, std::optional<int>{}), "5 <nil>"),
      C(Sprint(std::vector<std::optional<int>>{1, std::nullopt}), "[1 <nil>]"),
  });
}

TEST(Fmtx, Values) {
  // The keys are written out of order so that the expected "map[a:... b:... c:...]" shows the
  // sorting.
  json::Value doc = json::Value::parse(R"({"b":[1,"x",null,true],"a":1.5,"c":{"z":"q"}})");
  json::Value mixed = json::Value::array({10, "hi"});
  // A decoded value acts as what it holds: 1e6 stays a float ("1e+06") while 1000000 stays an
  // integer, and Sprint joins two string values without a blank. In an object the verb reaches the
  // keys as well, so %d marks both "a" and "x".
  Check({
      C(Sprintf("%v|%+v", doc, doc), "map[a:1.5 b:[1 x <nil> true] c:map[z:q]]|map[a:1.5 b:[1 x <nil> true] c:map[z:q]]"),
      C(Sprintf("%v %d %s", json::Value(), json::Value(), json::Value()), "<nil> %!d(<nil>) %!s(<nil>)"),
      C(Sprint(json::Value(1e6), json::Value(1000000), json::Value(-3)), "1e+06 1000000 -3"),
      C(Sprintf("%q %d %-4s|", json::Value("hi"), json::Value("hi"), json::Value("hi")), R"("hi" %!d(string=hi) hi  |)"),
      C(Sprintf("%x", mixed), "[a 6869]"),
      C(Sprintf("%d", json::Value(1.5)), "%!d(float64=1.5)"),
      C(Sprintf("%d", json::Value::parse(R"({"a":"x"})")), "map[%!d(string=a):%!d(string=x)]"),
      C(Sprintf("%T %T %T %T", doc, mixed, json::Value(), json::Value(1.5)),
        "map[string]interface {} []interface {} <nil> float64"),
      C(Sprintf("x", json::Value::object()), "x%!(EXTRA map[string]interface {}=map[])"),
      C(Sprint(json::Value("a"), json::Value("b"), json::Value(1), json::Value(2)), "ab1 2"),
      C(Sprint(std::vector<json::Value>{json::Value(true), json::Value()}), "[true <nil>]"),
  });
}

TEST(Fmtx, Records) {
  Outer outer{"n", {7, "m"}, {1, 2}, std::nullopt};
  std::vector<Inner> items{{1, "a"}, {2, "b"}};
  // A null pointer to a record keeps its type, unlike a null pointer to an exception, which
  // becomes a plain nil. Hence %d gives 0, and the %s marker names the pointer type.
  const Inner* no_inner = nullptr;
  Check({
      C(Sprintf("%v", outer), "{n {7 m} [1 2] <nil>}"),
      C(Sprintf("%+v", outer), "{Name:n Item:{Code:7 Message:m} List:[1 2] Maybe:<nil>}"),
      C(Sprintf("%v|%+v", &outer, &outer), "&{n {7 m} [1 2] <nil>}|&{Name:n Item:{Code:7 Message:m} List:[1 2] Maybe:<nil>}"),
      C(Sprintf("%+v", items), "[{Code:1 Message:a} {Code:2 Message:b}]"),
      C(Sprintf("%+v", Tagged{{1}, "n"}), "{Header:{Id:1} Name:n}"),
      C(Sprintf("%d", Inner{7, "m"}), "{7 %!d(string=m)}"),
      C(Sprintf("", Inner{}), "%!(EXTRA fmtx_test::Inner={0 })"),
      C(Sprintf("%v|%d|%p|%s", no_inner, no_inner, no_inner, no_inner), "<nil>|0|0x0|%!s(*fmtx_test::Inner=<nil>)"),
      C(Sprint(std::vector<const Inner*>{nullptr}), "[<nil>]"),
  });
  // Deeper than the top level a pointer prints as its address.
  std::string deep = Sprint(std::vector<const Inner*>{&items[0]});
  // The address changes from run to run, so only the start is compared; rfind with position 0 can
  // match nowhere but at the beginning.
  EXPECT_EQ(deep.rfind("[0x", 0), 0u) << deep;
  int x = 0;
  // An int is neither a record nor a range, so its pointer prints as an address even at top level,
  // where a pointer to a record would print "&{...}".
  EXPECT_EQ(Sprintf("%v", &x), Sprintf("%p", &x));
  EXPECT_EQ(Sprintf("%p", &x).rfind("0x", 0), 0u);
}

TEST(Fmtx, Errors) {
  std::runtime_error plain("boom");
  StackError stacked("boom");
  auto shared = std::make_shared<const StackError>("boom");
  // A null smart pointer to an exception becomes a nil operand, so its markers carry no type:
  // "%!s(<nil>)".
  std::shared_ptr<const std::exception> none;
  // The template sees only std::exception here, so both the "stack" line and the name StackError
  // have to come from the dynamic type.
  const std::exception& as_base = stacked;
  WithErr holder{"x", shared};
  // %w prints an error as %v does, but a non-error gets a marker. An exception_ptr that holds
  // something else, here the int 5, still prints as "unknown exception". Errors print text yet do
  // not count as strings for Sprint, so two of them are joined with a blank.
  Check({
      C(Sprintf("%v|%s|%q|%+v|%x|%10v|%w", plain, plain, plain, plain, plain, plain, plain),
        R"(boom|boom|"boom"|boom|626f6f6d|      boom|boom)"),
      C(Sprintf("%d", plain), "%!d(std::runtime_error=boom)"),
      C(Sprintf("%v|%s|%+v|%+w", stacked, stacked, stacked, stacked), "boom|boom|boom\nstack|boom\nstack"),
      C(Sprintf("%+v %T", as_base, as_base), "boom\nstack fmtx_test::StackError"),
      C(Sprintf("%v|%+v", shared, shared), "boom|boom\nstack"),
      C(Sprintf("%v|%s|%w", none, none, none), "<nil>|%!s(<nil>)|%!w(<nil>)"),
      C(Sprintf("%w|%w", 1, "x"), "%!w(int=1)|%!w(string=x)"),
      C(Sprint(std::make_exception_ptr(std::runtime_error("bad")), std::exception_ptr()), "bad <nil>"),
      C(Sprintf("%+v", std::make_exception_ptr(StackError("deep"))), "deep\nstack"),
      C(Sprint(std::make_exception_ptr(5)), "unknown exception"),
      C(Sprint(std::vector<std::shared_ptr<const std::exception>>{shared, nullptr}), "[boom <nil>]"),
      C(Sprintf("%v|%+v", holder, holder), "{x boom}|{Name:x Err:boom\nstack}"),
      C(Sprint(plain, plain), "boom boom"),
  });
}

TEST(Fmtx, Stringers) {
  Check({
      C(Sprintf("%v|%s|%q|%x|%5s", Color{}, Color{}, Color{}, Color{}, Color{}), R"(red|red|"red"|726564|  red)"),
      // Without members to show, a mismatch shows the String() text.
      C(Sprintf("%d", Color{}), "%!d(fmtx_test::Color=red)"),
      C(Sprint(Color{}, Color{}), "red red"),
      C(Sprint(Broken{}), "%!v(PANIC=String method: oops)"),
  });
}

// In "a", 1, 2, "b" only the pair 1 and 2 has no string in it, so Sprint gives "a1 2b"; Sprintln
// puts blanks everywhere. The calls without operands take a separate compile-time branch, because
// an array of zero Args is not allowed.
TEST(Fmtx, PrintJoining) {
  std::runtime_error err("boom");
  Check({
      C(Sprint("a", 1, 2, "b"), "a1 2b"),
      C(Sprint(1, 2), "1 2"),
      C(Sprint("a", "b"), "ab"),
      C(Sprint(1, "a", 2), "1a2"),
      C(Sprint(std::string("x"), 3.5), "x3.5"),
      C(Sprint(nullptr, nullptr), "<nil> <nil>"),
      C(Sprint(), ""),
      C(Sprintln("a", 1, "b"), "a 1 b\n"),
      C(Sprintln("a", "b"), "a b\n"),
      C(Sprintln(), "\n"),
  });
}

TEST(Fmtx, TypeErasedEntryPoints) {
  // The Args outlive the temporary 1 because an integer's value is held in the Arg itself; "x" is
  // a literal and lives for the whole program.
  const service::fmtx::Arg args[] = {1, "x"};
  EXPECT_EQ(service::fmtx::SprintfArgs("%d-%s", args), "1-x");
  EXPECT_EQ(service::fmtx::SprintArgs(args), "1x");
  EXPECT_EQ(service::fmtx::SprintlnArgs(args), "1 x\n");
  std::string out = "> ";
  // Appends after the existing "> " and must not clear it.
  service::fmtx::Appendf(out, "%03d", 7);
  EXPECT_EQ(out, "> 007");
}

TEST(FmtxValues, TimeValuesPrintAsTimes) {
  // In POSIX notation the sign is reversed: "CST-8" is a zone named CST eight hours ahead of UTC.
  // The C library picks up the change in tzset.
  setenv("TZ", "CST-8", 1);
  tzset();
  // 1715739630 is 02:20:30 UTC on 2024-05-15, so the zone set above makes it 10:20:30.
  const service::json::Value t = service::json::TimeValue(service::json::TimePoint{std::chrono::seconds(1715739630)});
  EXPECT_EQ(Sprintf("%v", t), "2024-05-15 10:20:30 +0800 CST");
  // The inner pair starts with a string, so the braces build an object with one key and not an
  // array; this shows that a time nested in a value prints as a time too.
  EXPECT_EQ(Sprintf("%v", service::json::Value{{"$gte", t}}), "map[$gte:2024-05-15 10:20:30 +0800 CST]");
  EXPECT_EQ(Sprintf("%d", t), "%!d(time.Time=2024-05-15 10:20:30 +0800 CST)");
  // Drops the fixed zone so that later tests in the same process do not inherit it. The checks
  // above are non-fatal, so this runs even when one of them fails.
  unsetenv("TZ");
  tzset();
}

// The printer holds to the walks' one depth limit (service/json/depth.h):
// a value as deep as the decoders let through prints whole, and within a
// small stack; a deeper one prints a marker where the limit is, and never
// throws, as a log line must not.
TEST(FmtxValues, DeepValuesHoldToTheDepthLimit) {
  using service::json::testing::Nested;
  // Declared outside the lambda so the results outlast the run on the limited stack, and the
  // checks can be made afterwards on the normal one.
  std::string deepest, deeper;
  const auto print = [&] {
    deepest = Sprintf("%+v", Nested(service::json::kMaxDepth));
    deeper = Sprintf("%+v", Nested(service::json::kMaxWalkDepth + 100));
  };
  service::json::testing::OnStack(service::json::testing::kWalkStack, print);
  // Each level adds the 7 characters of "map[a:]" and the innermost value adds one: two levels
  // would be "map[a:map[a:1]]", 2 * 7 + 1 = 15. An exact size shows that nothing was cut.
  EXPECT_EQ(deepest.size(), service::json::kMaxDepth * std::string("map[a:]").size() + 1);
  EXPECT_EQ(deepest.find("exceeded"), std::string::npos);
  EXPECT_NE(deeper.find("%!(exceeded max depth)"), std::string::npos);
  // "1]" can only come from the innermost value and its closing bracket, so finding it would mean
  // the walk went all the way down.
  EXPECT_EQ(deeper.find("1]"), std::string::npos) << "printed past the limit";
}

}  // namespace fmtx_test
