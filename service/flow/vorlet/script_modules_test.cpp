// The checksum object and the BCD module as scripts see them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/flow/vorlet/crc.h"
#include "service/flow/vorlet/vorlet.h"

namespace service::flow::vorlet {
namespace {

using json::Value;

// 1234 as packed BCD, one decimal digit per half byte. The checksum test runs the C++ CrcModbus
// over these bytes to get the value it expects from crc.checksumModbus(bcd.encode(1234)).
const std::uint8_t kBcd1234[] = {0x12, 0x34};

// The expression becomes the handler's return value, with `nine` in scope as the usual CRC check
// text. Run picks the runtime by the script's text, so two different expressions do not share
// globals or _state.
Value Eval(const std::string& expr) {
  return vorlet::Run("function handler() { const nine = Buffer.from('123456789'); return " + expr + " }", {}).Value;
}

// Expects the expression to fail inside the handler call. A syntax error would carry 100040003
// instead and so fail the code check here.
std::string FailureText(const std::string& expr) {
  try {
    Eval(expr);
  } catch (const errors::ResponseError& e) {
    EXPECT_EQ(e.Code, 100040005) << expr;
    EXPECT_EQ(e.StatusCode, 400) << expr;
    return e.what();
  }
  // Reached when the script returned normally; the empty text then also fails the caller's
  // StartsWith.
  ADD_FAILURE() << "no error from: " << expr;
  return {};
}

TEST(ScriptCrc, ChecksumsOfTheCheckText) {
  // The polynomials are in reflected form. The width decides how a number converts: -24575 + 65536
  // = 40961 = 0xA001, and the negative 64-bit one stands for 0xD800000000000000. Both 64-bit
  // results lie above 2^63, so they come back as doubles. For empty input the 16-bit sums stay at
  // their start value 65535, while the wider ones give 0.
  const std::pair<const char*, Value> cases[] = {
      {"crc.checksumModbus(nine)", 19255},
      {"crc.checksum16(nine, 0xA001)", 19255},
      {"crc.checksum16(nine, 0x8408)", 28561},
      {"crc.checksum32(nine, 0xEDB88320)", Value(std::int64_t{3421780262})},
      {"crc.checksum32(nine, 0x82F63B78)", Value(std::int64_t{3808858755})},
      {"crc.checksum64(nine, -2882303761517117440)", 13333283586479230976.0},
      {"crc.checksum64(nine, 0xC96C5795D7870F42)", 17854460016749957120.0},
      // Polynomials that convert to the same low 16 bits.
      {"[-24575, 0x1A001, '0xA001', '40961', '0b1010000000000001'].map(p => crc.checksum16(nine, p))",
       Value::parse("[19255,19255,19255,19255,19255]")},
      {"[crc.checksum16(nine, 2.9) === crc.checksum16(nine, 2), crc.checksum16(nine, -0.5) === "
       "crc.checksum16(nine, 0)]",
       Value::parse("[true,true]")},
      {"[crc.checksum16(Buffer.alloc(0), 7), crc.checksumModbus(Buffer.alloc(0)), crc.checksum32(Buffer.alloc(0), "
       "7), crc.checksum64(Buffer.alloc(0), 7)]",
       Value::parse("[65535,65535,0,0]")},
      // Only the slice's own bytes count.
      {"crc.checksumModbus(Buffer.from('xx123456789yy').slice(2, 11))", 19255},
      {"crc.checksumModbus(bcd.encode(1234))", Value(std::int64_t{CrcModbus::Checksum(kBcd1234)})},
      {"crc.checksum16(nine, 0xA001, 'ignored')", 19255},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(Eval(expr), want) << expr;
}

TEST(ScriptCrc, BadArgumentsStopTheScriptPastItsCatchBlocks) {
  // checksum32('abc') has neither a polynomial nor a buffer and reports the polynomial, so that
  // argument is checked first. The texts stop at " at " because a script position follows.
  const std::pair<const char*, const char*> cases[] = {
      {"crc.checksum16(nine)", "无效的二项式 at "},
      {"crc.checksum16(nine, null)", "无效的二项式 at "},
      {"crc.checksum16(nine, NaN)", "无效的二项式 at "},
      {"crc.checksum32('abc')", "无效的二项式 at "},
      {"crc.checksumModbus('abc')", "data 参数不是有效的 Buffer 对象, abc at "},
      {"crc.checksumModbus()", "data 参数不是有效的 Buffer 对象, <nil> at "},
      {"crc.checksumModbus(42)", "data 参数不是有效的 Buffer 对象, 42 at "},
      {"crc.checksumModbus(new Uint8Array(9))", "offset -1 或 length 9 超出 buffer 大小 at "},
      {"crc.checksumModbus({buffer: 5})", "参数格式非arrayBuffer at "},
  };
  for (const auto& [expr, text] : cases) {
    // If the script could catch the error, this would return 'caught' and FailureText would report
    // a missing error.
    std::string body = std::string("(() => { try { return ") + expr + " } catch (e) { return 'caught' } })()";
    EXPECT_THAT(FailureText(body), ::testing::StartsWith(text)) << expr;
  }
  // The runtime serves the next run normally.
  EXPECT_EQ(Eval("crc.checksumModbus(nine)"), 19255);
}

TEST(ScriptBcd, EncodeAndDecode) {
  // Spreading turns the Buffer into a plain list that can be compared. Numbers are cut to 32
  // unsigned bits first: -1 becomes 4294967295, hence the bytes 0x42 0x94 0x96 0x72 0x95. A size
  // pads with zeros on the left or keeps the lowest digits, so 123456 in 2 bytes leaves 3456.
  // Without a size zero has no digits and gives no bytes.
  const std::pair<const char*, Value> cases[] = {
      {"[...bcd.encode(1234)]", Value::parse("[18,52]")},
      {"[...bcd.encode(123)]", Value::parse("[1,35]")},
      {"[...bcd.encode(7)]", Value::parse("[7]")},
      {"[...bcd.encode(0)]", Value::parse("[]")},
      {"[...bcd.encode(0, 2)]", Value::parse("[0,0]")},
      {"[...bcd.encode(1234, 4)]", Value::parse("[0,0,18,52]")},
      {"[...bcd.encode(123456, 2)]", Value::parse("[52,86]")},
      {"[...bcd.encode(-1)]", Value::parse("[66,148,150,114,149]")},
      {"[...bcd.encode(12.9)]", Value::parse("[18]")},
      {"[...bcd.encode(4294967296)]", Value::parse("[]")},
      {"[...bcd.encode(4294967297)]", Value::parse("[1]")},
      {"(() => { const b = Buffer.from([9, 9, 9]); const r = bcd.encode(56, b); return [r === b, ...b] })()",
       Value::parse("[true,0,0,86]")},
      {"bcd.decode(Buffer.from([0x12, 0x34]))", 1234},
      {"bcd.decode(Buffer.from([0x00, 0x99]))", 99},
      {"bcd.decode(Buffer.alloc(0))", 0},
      {"bcd.decode([18, 52])", 1234},
      {"[0, 1, 99, 100, 65536, 99999999, 4294967295].every(n => bcd.decode(bcd.encode(n)) === n)", true},
      {"Buffer.isBuffer(bcd.encode(12))", true},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(Eval(expr), want) << expr;
  // A half byte above 9 is no decimal digit: the low one in 0x1A, the high one in 0xA0, both in
  // 0xFF.
  for (const char* bad : {"[0x1A]", "[0xA0]", "[0xFF]"}) {
    EXPECT_THAT(FailureText(std::string("bcd.decode(") + bad + ")"), ::testing::StartsWith("Error: wrong buffer"))
        << bad;
  }
}

}  // namespace
}  // namespace service::flow::vorlet
