/*
 * Checks writing, reading and copying through JSON by comparing results with exact texts, values
 * and error messages. The records in app list their members and keys in JsonFields, and the codecs
 * work from those lists; FullItem fills the largest record with values whose JSON is spelled out
 * in the tests. UnmarshalError and ErrorOf turn a thrown std::runtime_error into its message, so a
 * failure is compared like any other result. The tests share no mutable state: each builds its own
 * records, so they can run in any order.
 */
#include "service/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "service/json/value.h"

namespace app {

// A zero Level is left out of the JSON, so Inner{"r", 0} is written as {"name":"r"}. Expected
// texts below depend on this.
struct Inner {
  std::string Name;
  std::int32_t Level = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Inner, Name, "name"),
                           JSON_FIELD(Inner, Level, "level", service::json::kOmitEmpty));
  }
};

// Inlined into Item and Shadowing, where its id and note appear among the outer record's keys, and
// decoded on its own in the MapToStruct test.
struct Base {
  std::int64_t ID = 0;
  std::string Note;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Base, ID, "id"), JSON_FIELD(Base, Note, "note", service::json::kOmitEmpty));
  }
};

// Puts one member of each main kind in a single record. Ref has no kOmitEmpty, so an empty one is
// written as null, unlike Child, which disappears. Secret has the key "-" and takes no part in
// JSON. Embedded has an empty key because kInline merges its members into this record.
struct Item {
  std::int64_t Code = 0;
  std::string Message;
  bool Ok = false;
  double Ratio = 0;
  float Small = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::int32_t> Counts;
  std::optional<Inner> Child;
  std::shared_ptr<Inner> Ref;
  service::json::Value Data;
  service::json::Bytes Blob;
  std::string Secret;
  Base Embedded;
  static constexpr auto JsonFields() {
    using service::json::kInline;
    using service::json::kOmitEmpty;
    return std::make_tuple(JSON_FIELD(Item, Code, "code"), JSON_FIELD(Item, Message, "message", kOmitEmpty),
                           JSON_FIELD(Item, Ok, "ok"), JSON_FIELD(Item, Ratio, "ratio"),
                           JSON_FIELD(Item, Small, "small", kOmitEmpty), JSON_FIELD(Item, Tags, "tags", kOmitEmpty),
                           JSON_FIELD(Item, Counts, "counts", kOmitEmpty),
                           JSON_FIELD(Item, Child, "child", kOmitEmpty), JSON_FIELD(Item, Ref, "ref"),
                           JSON_FIELD(Item, Data, "data", kOmitEmpty), JSON_FIELD(Item, Blob, "blob", kOmitEmpty),
                           JSON_FIELD(Item, Secret, "-"), JSON_FIELD(Item, Embedded, "", kInline));
  }
};

// An own member hides the inlined member with the same key.
struct Shadowing {
  std::string ID;
  Base Embedded;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Shadowing, ID, "id"),
                           JSON_FIELD(Shadowing, Embedded, "", service::json::kInline));
  }
};

// Two members whose keys differ only in letter case.
struct Twin {
  std::string Lower;
  std::string Upper;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Twin, Lower, "name"), JSON_FIELD(Twin, Upper, "Name"));
  }
};

// Integer widths whose limits are tested from both sides; a value outside the member's range has
// to fail, not wrap.
struct Numbers {
  std::int8_t I8 = 0;
  std::uint8_t U8 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  std::uint32_t U32 = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Numbers, I8, "i8"), JSON_FIELD(Numbers, U8, "u8"),
                           JSON_FIELD(Numbers, I64, "i64"), JSON_FIELD(Numbers, U64, "u64"),
                           JSON_FIELD(Numbers, U32, "u32"));
  }
};

// Pairs a member kept as JSON text with a hashed map, whose own iteration order is unspecified.
struct Holder {
  service::json::RawMessage Raw;
  std::unordered_map<std::string, Inner> Inners;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Holder, Raw, "raw"), JSON_FIELD(Holder, Inners, "inners"));
  }
};

// The pointer to its own type lets a test build a cycle.
struct Node {
  std::string Name;
  std::shared_ptr<Node> Next;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Node, Name, "name"), JSON_FIELD(Node, Next, "next", service::json::kOmitEmpty));
  }
};

// Shaped like the configuration: member names differ from the keys.
struct Section {
  std::string ServerName;
  std::int64_t Port = 0;
  double Ratio = 0;
  std::vector<std::string> Hosts;
  // Starts non-empty so a test can tell a member left alone from one reset to an empty text.
  std::string Keep = "kept";
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Section, ServerName, "serverName"), JSON_FIELD(Section, Port, "port"),
                           JSON_FIELD(Section, Ratio, "ratio"), JSON_FIELD(Section, Hosts, "hosts"),
                           JSON_FIELD(Section, Keep, "keep"));
  }
};

// A type with its own codec: degrees written as a text.
struct Celsius {
  double Degrees = 0;
};

struct Reading {
  Celsius Temp;
  static constexpr auto JsonFields() { return std::make_tuple(JSON_FIELD(Reading, Temp, "temp")); }
};

}  // namespace app

namespace service::json {

// This specialization has to be declared before anything instantiates Codec<app::Celsius>, so it
// stands ahead of the tests that encode and decode Reading.
template <>
struct Codec<app::Celsius> {
  static void Write(Encoder& e, const app::Celsius& v) {
    std::string text;
    // The number is formatted into a text of its own first, so that the unit lands inside the
    // quotes: 21.5 becomes "21.5C".
    AppendFloat(text, v.Degrees);
    AppendQuoted(e.out, text + "C");
  }
  static void Read(Decoder& d, NodeId n, app::Celsius& out) {
    std::string text;
    d.ReadString(n, text);
    // The empty test comes first because back() on an empty string is undefined. The suffix is
    // then cut off before the number is parsed.
    if (text.empty() || text.back() != 'C') throw std::runtime_error("bad temperature " + text);
    out.Degrees = std::stod(text.substr(0, text.size() - 1));
  }
};

namespace {

using app::Item;

// Returns the failure's message, or "no error" when decoding succeeds, so a missing failure shows
// up as a text mismatch. The target is the caller's, which lets a test check what it holds
// afterwards.
template <class T>
std::string UnmarshalError(std::string_view text, T& out) {
  try {
    Unmarshal(text, out);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// The same for any callable. Exceptions not derived from std::runtime_error pass through and fail
// the test.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// Gives each member a non-empty value, so none with kOmitEmpty is dropped. Some values are chosen
// for their written form: the message holds "<" and ">" to be escaped, Counts is listed out of key
// order, Ref has a zero Level, and the four Blob bytes need Base64 padding.
Item FullItem() {
  Item item;
  item.Code = 100030002;
  item.Message = "资源<不存在>";
  item.Ok = true;
  item.Ratio = 0.25;
  item.Small = 0.1f;
  item.Tags = {"a", "b"};
  item.Counts = {{"z", 1}, {"a", 2}};
  item.Child = app::Inner{"c", 3};
  item.Ref = std::make_shared<app::Inner>(app::Inner{"r", 0});
  item.Data = Value::object({{"k", 1}});
  item.Blob = {1, 2, 3, 255};
  item.Secret = "hidden";
  item.Embedded = app::Base{7, "n"};
  return item;
}

// Declared order rules the record, key order the map: counts comes out as a, z though it was
// filled as z, a. The inlined id and note come last because Embedded is declared last, and
// Secret's "hidden" appears nowhere.
TEST(Marshal, RecordMembersInDeclaredOrder) {
  EXPECT_EQ(Marshal(FullItem()),
            R"({"code":100030002,"message":"资源\u003c不存在\u003e","ok":true,"ratio":0.25,"small":0.1,)"
            R"("tags":["a","b"],"counts":{"a":2,"z":1},"child":{"name":"c","level":3},"ref":{"name":"r"},)"
            R"("data":{"k":1},"blob":"AQID/w==","id":7,"note":"n"})");
}

TEST(Marshal, OmitEmptyLeavesOutEmptyMembersOnly) {
  // The record's zero value: omitempty members vanish, the others stay,
  // "-" never appears, and inlined members are the record's own.
  Item item;
  item.Secret = "hidden";
  // Both floats are zero here, but only small has kOmitEmpty, so ratio stays. The null ref stays
  // for the same reason.
  EXPECT_EQ(Marshal(item), R"({"code":0,"ok":false,"ratio":0,"ref":null,"id":0})");
  // Present but empty child record, present empty object, null Value.
  item.Child = app::Inner{};
  // An engaged optional is not empty, even when the record in it holds only defaults, so child is
  // written. An empty array in Data is empty and leaves no key.
  item.Data = Value::array();
  EXPECT_EQ(Marshal(item), R"({"code":0,"ok":false,"ratio":0,"child":{"name":""},"ref":null,"id":0})");
  // A dynamic empty text is kept, although a std::string member with kOmitEmpty would be dropped
  // when empty.
  item.Data = Value("");
  EXPECT_EQ(Marshal(item), R"({"code":0,"ok":false,"ratio":0,"child":{"name":""},"ref":null,"data":"","id":0})");
}

TEST(Marshal, OwnMembersHideInlinedOnes) {
  // Both the record and its inlined Base claim "id". The outer one wins in each direction: only
  // "own" is written, and reading "x" leaves Embedded.ID at 0. The note has no rival and still
  // passes through.
  app::Shadowing s{"own", app::Base{7, "n"}};
  EXPECT_EQ(Marshal(s), R"({"id":"own","note":"n"})");
  app::Shadowing back;
  Unmarshal(R"({"id":"x","note":"m"})", back);
  EXPECT_EQ(back.ID, "x");
  EXPECT_EQ(back.Embedded.ID, 0);
  EXPECT_EQ(back.Embedded.Note, "m");
}

TEST(Marshal, MapKeysInAscendingByteOrder) {
  // The order follows byte values: "B" is 0x42, "_" 0x5F, "a" 0x61, and "é" starts with 0xC3 in
  // UTF-8, so it comes last. The hashed map and the dynamic object must give the same text as the
  // ordered map.
  const std::map<std::string, int> ordered{{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}, {"_", 5}};
  std::unordered_map<std::string, int> hashed(ordered.begin(), ordered.end());
  const std::string want = R"({"B":3,"_":5,"a":2,"b":1,"é":4})";
  EXPECT_EQ(Marshal(ordered), want);
  EXPECT_EQ(Marshal(hashed), want);
  Value v = Value::object();
  for (const auto& [k, n] : ordered) v[k] = n;
  EXPECT_EQ(Marshal(v), want);
}

TEST(Marshal, DynamicValues) {
  // The outer braces make an object because each element is a pair that starts with a text; the
  // inner list under "l" doesn't fit that pattern and becomes an array. The largest uint64 must
  // keep all its digits, and the double 2.0 is written as 2.
  const Value v = {{"s", "<&>"},
                   {"i", -3},
                   {"u", std::numeric_limits<std::uint64_t>::max()},
                   {"f", 1.5e-7},
                   {"whole", 2.0},
                   {"l", {nullptr, true, Value::array(), Value::object()}}};
  EXPECT_EQ(Marshal(v),
            R"({"f":1.5e-7,"i":-3,"l":[null,true,[],{}],"s":"\u003c\u0026\u003e","u":18446744073709551615,"whole":2})");
}

TEST(Marshal, ScalarsTextsAndReferences) {
  EXPECT_EQ(Marshal(std::string_view("a\"b")), R"("a\"b")");
  EXPECT_EQ(Marshal("lit"), R"("lit")");
  // A typed null pointer, so that the call picks the text overload; it is written as null, not as
  // an empty text.
  const char* none = nullptr;
  EXPECT_EQ(Marshal(none), "null");
  EXPECT_EQ(Marshal(std::optional<int>()), "null");
  EXPECT_EQ(Marshal(std::shared_ptr<int>()), "null");
  EXPECT_EQ(Marshal(std::make_unique<int>(5)), "5");
  EXPECT_EQ(Marshal(std::vector<std::optional<double>>{1.0, std::nullopt}), "[1,null]");
  EXPECT_EQ(Marshal(std::vector<bool>{true, false}), "[true,false]");
  EXPECT_EQ(Marshal(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Marshal(Bytes{}), R"("")");
  EXPECT_EQ(Marshal(app::Reading{{21.5}}), R"({"temp":"21.5C"})");
}

TEST(Marshal, RawMessageIsWrittenAsItIs) {
  app::Holder h;
  // A RawMessage that was never set is written as null, which keeps the output valid JSON.
  EXPECT_EQ(Marshal(h), R"({"raw":null,"inners":{}})");
  // Spaces outside texts are dropped and "<" is escaped, but the member order and the spelling
  // 1.50 are kept, since the text isn't turned into values and back.
  h.Raw = RawMessage(R"( {"b" : 1.50, "a":"<"} )");
  EXPECT_EQ(Marshal(h), R"({"raw":{"b":1.50,"a":"\u003c"},"inners":{}})");
  // The stored text is checked when it is written, so bad JSON fails here and doesn't end up
  // inside the output.
  h.Raw = RawMessage("{oops");
  EXPECT_EQ(ErrorOf([&] { Marshal(h); }), "invalid character 'o' looking for beginning of object key string");
}

TEST(Marshal, ValuesJsonCannotHoldFail) {
  Item item;
  // JSON has no form for NaN or the infinities, so they fail both in a typed member and, below,
  // inside a dynamic array.
  item.Ratio = std::nan("");
  EXPECT_EQ(ErrorOf([&] { Marshal(item); }), "json: unsupported value: NaN");
  item.Ratio = 0;
  item.Data = Value::array({1.0, -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(ErrorOf([&] { Marshal(item); }), "json: unsupported value: -Inf");
  auto node = std::make_shared<app::Node>();
  // Following Next from this node never ends, so the writer has to notice the cycle and throw.
  node->Next = node;
  EXPECT_EQ(ErrorOf([&] { Marshal(*node); }), "json: unsupported value: encountered a cycle via *Node");
  // Breaks the cycle by hand; otherwise the node would own itself and never be freed.
  node->Next.reset();
}

TEST(MarshalIndent, GoLayout) {
  app::Holder h;
  // Raw text is laid out again along with the rest, while an empty array or object stays on one
  // line, at any depth.
  h.Raw = RawMessage("[1, {\"x\":[]}]");
  h.Inners["k"] = app::Inner{"n", 2};
  EXPECT_EQ(MarshalIndent(h, "", "  "),
            "{\n"
            "  \"raw\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": []\n"
            "    }\n"
            "  ],\n"
            "  \"inners\": {\n"
            "    \"k\": {\n"
            "      \"name\": \"n\",\n"
            "      \"level\": 2\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(MarshalIndent(std::vector<int>{}, "", "\t"), "[]");
}

TEST(Unmarshal, RoundTripsARecord) {
  const Item original = FullItem();
  Item back;
  Unmarshal(Marshal(original), back);
  EXPECT_EQ(back.Code, original.Code);
  EXPECT_EQ(back.Message, original.Message);
  EXPECT_TRUE(back.Ok);
  EXPECT_EQ(back.Ratio, original.Ratio);
  // The float was written as 0.1, its shortest form, and that must read back to exactly the same
  // float.
  EXPECT_EQ(back.Small, original.Small);
  EXPECT_EQ(back.Tags, original.Tags);
  EXPECT_EQ(back.Counts, original.Counts);
  ASSERT_TRUE(back.Child);
  EXPECT_EQ(back.Child->Name, "c");
  EXPECT_EQ(back.Child->Level, 3);
  ASSERT_TRUE(back.Ref);
  EXPECT_EQ(back.Ref->Name, "r");
  // The integer 1 comes back as a double because Data is an untyped target.
  EXPECT_EQ(back.Data, Value::object({{"k", 1.0}}));
  EXPECT_EQ(back.Blob, original.Blob);
  // The original held "hidden", but it was never written.
  EXPECT_EQ(back.Secret, "");
  EXPECT_EQ(back.Embedded.ID, 7);
  EXPECT_EQ(back.Embedded.Note, "n");
}

TEST(Unmarshal, KeysMatchExactlyFirstThenIgnoringCase) {
  app::Twin t;
  // "Name" would also match the key "name" without case, and that member is declared first, so
  // this shows the exact match winning. "NAME" below has no exact match and goes to the first
  // declared member.
  Unmarshal(R"({"Name":"upper"})", t);
  EXPECT_EQ(t.Upper, "upper");
  EXPECT_EQ(t.Lower, "");
  Unmarshal(R"({"NAME":"folded","CODE":1})", t);
  EXPECT_EQ(t.Lower, "folded");  // the first member that matches without case
  EXPECT_EQ(t.Upper, "upper");

  Item item;
  item.Message = "kept";
  // "ID" reaches the inlined Base through its key "id". The unknown key holds a nested object,
  // which has to be skipped as a whole for the later keys to be read.
  Unmarshal(R"({"CODE":5,"Ok":true,"unknown":{"deep":[1,2]},"ID":9,"secret":"x","-":"y"})", item);
  EXPECT_EQ(item.Code, 5);
  EXPECT_TRUE(item.Ok);
  EXPECT_EQ(item.Embedded.ID, 9);
  EXPECT_EQ(item.Message, "kept");  // absent from the text
  EXPECT_EQ(item.Secret, "");       // "-" members are never read
}

TEST(Unmarshal, WrongKindsFailWithTheFieldPath) {
  // A message gives the record holding the member, the key path and the wanted type: a bad level
  // inside child reads Inner.child.level. An inlined member counts as the outer record's, hence
  // Item.id. A bad list element or map value names the member without an index or key, but with
  // the element's type. Integers reject 1e2 although it is whole, 9223372036854775808 is one above
  // the int64 maximum, and 1e39 is beyond float. Base64 errors carry no path.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"code":"x"})", "json: cannot unmarshal string into field Item.code of type int64"},
      {R"({"code":1.5})", "json: cannot unmarshal number 1.5 into field Item.code of type int64"},
      {R"({"code":1e2})", "json: cannot unmarshal number 1e2 into field Item.code of type int64"},
      {R"({"code":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Item.code of type int64"},
      {R"({"ok":1})", "json: cannot unmarshal number into field Item.ok of type bool"},
      {R"({"message":false})", "json: cannot unmarshal bool into field Item.message of type string"},
      {R"({"tags":{}})", "json: cannot unmarshal object into field Item.tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into field Item.tags of type string"},
      {R"({"counts":{"a":true}})", "json: cannot unmarshal bool into field Item.counts of type int32"},
      {R"({"counts":[]})", "json: cannot unmarshal array into field Item.counts of type map[string]int32"},
      {R"({"child":{"level":"x"}})", "json: cannot unmarshal string into field Inner.child.level of type int32"},
      {R"({"ref":7})", "json: cannot unmarshal number into field Item.ref of type Inner"},
      {R"({"small":1e39})", "json: cannot unmarshal number 1e39 into field Item.small of type float32"},
      {R"({"id":"7"})", "json: cannot unmarshal string into field Item.id of type int64"},
      {R"({"blob":"!!"})", "illegal base64 data at input byte 0"},
      {R"([1])", "json: cannot unmarshal array into value of type Item"},
      {"", "unexpected end of JSON input"},
      {R"({"code":1} x)", "invalid character 'x' after top-level value"},
  };
  for (const auto& [text, want] : cases) {
    // A fresh record for each case, so nothing decoded before one failure can affect the next.
    Item item;
    EXPECT_EQ(UnmarshalError(text, item), want) << text;
  }
}

TEST(Unmarshal, IntegersAreExactAndRangeChecked) {
  app::Numbers n;
  // The limits themselves must be accepted; the cases below go just past them.
  Unmarshal(R"({"i8":-128,"u8":255,"i64":-9223372036854775808,"u64":18446744073709551615,"u32":4294967295})", n);
  EXPECT_EQ(n.I8, -128);
  EXPECT_EQ(n.U8, 255);
  EXPECT_EQ(n.I64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(n.U64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(n.U32, 4294967295u);
  // This is 2^53 + 1, which a double can't hold. Reading it by way of a double would give
  // 9007199254740992.
  Unmarshal(R"({"i64":9007199254740993})", n);
  EXPECT_EQ(n.I64, 9007199254740993);

  const std::pair<std::string, std::string> cases[] = {
      {R"({"i8":128})", "json: cannot unmarshal number 128 into field Numbers.i8 of type int8"},
      {R"({"u8":256})", "json: cannot unmarshal number 256 into field Numbers.u8 of type uint8"},
      {R"({"u32":-1})", "json: cannot unmarshal number -1 into field Numbers.u32 of type uint32"},
      {R"({"u64":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field Numbers.u64 of type uint64"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(UnmarshalError(text, n), want) << text;

  std::int32_t top = 0;
  // With no record around the target, the message says "value" in place of a field path.
  EXPECT_EQ(UnmarshalError(R"("5")", top), "json: cannot unmarshal string into value of type int32");
}

TEST(Unmarshal, NullResetsReferencesAndContainersOnly) {
  Item item = FullItem();
  // Starts from a full record so that each kept or cleared member is visible. Null leaves numbers,
  // texts and booleans alone, the inlined id included, but empties references, lists, maps and the
  // dynamic value.
  Unmarshal(R"({"code":null,"message":null,"ok":null,"child":null,"ref":null,"tags":null,)"
            R"("counts":null,"data":null,"blob":null,"id":null})",
            item);
  EXPECT_EQ(item.Code, 100030002);
  EXPECT_EQ(item.Message, "资源<不存在>");
  EXPECT_TRUE(item.Ok);
  EXPECT_EQ(item.Embedded.ID, 7);
  EXPECT_FALSE(item.Child);
  EXPECT_FALSE(item.Ref);
  EXPECT_TRUE(item.Tags.empty());
  EXPECT_TRUE(item.Counts.empty());
  EXPECT_TRUE(item.Data.is_null());
  EXPECT_TRUE(item.Blob.empty());

  app::Holder h;
  Unmarshal(R"({"raw":null})", h);
  // A RawMessage stores the null as its text, so it is not empty afterwards.
  EXPECT_EQ(h.Raw.text, "null");
  Item top = FullItem();
  // A null for the whole record changes nothing either.
  Unmarshal("null", top);
  EXPECT_EQ(top.Code, 100030002);
}

TEST(Unmarshal, ReferencesAreDecodedIntoWhenPresent) {
  Item item;
  item.Child = app::Inner{"keep", 1};
  auto shared = std::make_shared<app::Inner>(app::Inner{"shared", 2});
  item.Ref = shared;
  // Each text names only one member of the record it is decoded into. The other keeps its value,
  // which shows that the existing object is filled in, not replaced.
  Unmarshal(R"({"child":{"level":5},"ref":{"name":"changed"}})", item);
  EXPECT_EQ(item.Child->Name, "keep");
  EXPECT_EQ(item.Child->Level, 5);
  // Compares pointers: Ref must still point to the same object, so that other owners see the
  // change, as shared does on the next line.
  EXPECT_EQ(item.Ref, shared);
  EXPECT_EQ(shared->Name, "changed");

  Item fresh;
  // An empty Ref gets a new object to decode into.
  Unmarshal(R"({"ref":{"name":"new"}})", fresh);
  ASSERT_TRUE(fresh.Ref);
  EXPECT_EQ(fresh.Ref->Name, "new");
}

TEST(Unmarshal, IntoExistingMapsAddsAndReplacesKeys) {
  std::map<std::string, Value> typed{{"keep", 1}, {"a", 1}};
  // Only keys in the text are touched: "keep" survives, "a" changes from a number to an object,
  // and "b" is added, which makes three.
  Unmarshal(R"({"a":{"x":2},"b":3})", typed);
  EXPECT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed["keep"], 1);
  EXPECT_EQ(typed["a"], Value::object({{"x", 2.0}}));
  EXPECT_EQ(typed["b"], 3.0);

  Value dynamic = {{"keep", "k"}, {"a", {{"old", true}}}};
  // Only the top level is merged. The object under "a" is replaced, so its old member "old" is
  // gone.
  Unmarshal(R"({"a":{"x":2},"b":[1]})", dynamic);
  EXPECT_EQ(dynamic, Value::parse(R"({"keep":"k","a":{"x":2.0},"b":[1.0]})"));

  // Each value under a key of the text is decoded afresh.
  std::unordered_map<std::string, app::Inner> inners{{"a", {"old", 4}}};
  Unmarshal(R"({"a":{"name":"new"}})", inners);
  EXPECT_EQ(inners["a"].Name, "new");
  // The former level 4 is lost, unlike with an optional or shared_ptr member, where absent keys
  // keep their values.
  EXPECT_EQ(inners["a"].Level, 0);

  // A dynamic value that isn't an object has no keys to keep and is replaced.
  Value scalar = 5;
  Unmarshal(R"({"a":1})", scalar);
  EXPECT_EQ(scalar, Value::object({{"a", 1.0}}));
}

TEST(Unmarshal, NumbersInDynamicPlacesAreDoubles) {
  Item item;
  Unmarshal(R"({"data":{"n":1,"l":[2,-3]}})", item);
  // Asks for the stored kind because nlohmann's comparison treats 1 and 1.0 as equal, so comparing
  // values wouldn't tell an integer from a double.
  EXPECT_TRUE(item.Data["n"].is_number_float());
  EXPECT_TRUE(item.Data["l"][1].is_number_float());
  std::vector<Value> list;
  Unmarshal("[1, 9007199254740993]", list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].is_number_float());
  // As a double, 2^53 + 1 rounds to 2^53. The same digits in an int64 member stay exact.
  EXPECT_EQ(list[1].get<double>(), 9007199254740992.0);
}

TEST(Unmarshal, RawMessageKeepsTheText) {
  app::Holder h;
  Unmarshal(R"({"raw": {"z" : 1, "a":[1.0]} , "inners":{}})", h);
  // Spaces inside the value are kept and those around it are not; 1.0 keeps its spelling.
  EXPECT_EQ(h.Raw.text, R"({"z" : 1, "a":[1.0]})");
}

TEST(Unmarshal, ListsTakeTheTextsLength) {
  // The two extra elements must go: a list takes the length of the text and isn't merged by
  // position.
  std::vector<int> list{9, 9, 9};
  Unmarshal("[1]", list);
  EXPECT_EQ(list, std::vector<int>{1});
  // Tested apart because std::vector<bool> hands out proxy objects, not bool references that could
  // be decoded into.
  std::vector<bool> flags;
  Unmarshal("[true,false,true]", flags);
  EXPECT_EQ(flags, (std::vector<bool>{true, false, true}));
  Bytes bytes;
  Unmarshal("[1,2,255]", bytes);
  EXPECT_EQ(bytes, (Bytes{1, 2, 255}));
}

TEST(Unmarshal, CustomCodec) {
  app::Reading r;
  Unmarshal(R"({"temp":"-3.5C"})", r);
  EXPECT_EQ(r.Temp.Degrees, -3.5);
  // An exception thrown by a codec reaches the caller with its own message, without a field path.
  EXPECT_EQ(UnmarshalError(R"({"temp":"hot"})", r), "bad temperature hot");
}

TEST(ToValue, RecordToDynamicValueAndBack) {
  const Value v = ToValue(FullItem());
  EXPECT_EQ(v["code"], 100030002.0);
  EXPECT_EQ(v["counts"], Value::object({{"a", 2.0}, {"z", 1.0}}));
  EXPECT_EQ(v["blob"], "AQID/w==");
  EXPECT_FALSE(v.contains("secret"));

  Item back;
  FromValue(v, back);
  EXPECT_EQ(back.Code, 100030002);
  EXPECT_EQ(back.Blob, (Bytes{1, 2, 3, 255}));
  Value built = {{"code", 5}, {"tags", {"x"}}};
  // Decodes into the record filled just before, so Tags changes from two elements to one. The
  // integer 5 is fine here because the value passes through text.
  FromValue(built, back);
  EXPECT_EQ(back.Code, 5);
  EXPECT_EQ(back.Tags, std::vector<std::string>{"x"});
}

TEST(CopyByJson, EdgeCases) {
  // Typed null pointers, since the template can't deduce its types from nullptr. With both null,
  // the destination is reported first.
  Value* no_dst = nullptr;
  const Item* no_src = nullptr;
  EXPECT_EQ(ErrorOf([&] { CopyByJson(no_dst, no_src); }), "dst cannot be nil");
  Value dst;
  EXPECT_EQ(ErrorOf([&] { CopyByJson(&dst, no_src); }), "src cannot be nil");

  Item bad;
  bad.Ratio = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ErrorOf([&] { CopyByJson(&dst, &bad); }), "unable to marshal src: json: unsupported value: +Inf");

  const Value wrong = {{"code", "x"}};
  Item item;
  // The source is valid JSON but its code is a text, so it is encoded without trouble and the
  // failure comes from the second half of the copy.
  EXPECT_EQ(ErrorOf([&] { CopyByJson(&item, &wrong); }),
            "unable to unmarshal into dst: json: cannot unmarshal string into field Item.code of type int64");
}

TEST(CopyByJson, RecordIntoMapGivesItsJsonMembers) {
  Item item;
  item.Code = 3;
  item.Child = app::Inner{"c", 0};
  item.Secret = "s";
  Value dst;
  CopyByJson(&dst, &item);
  // Empty members with kOmitEmpty leave no key, and neither does Secret although it is set. The
  // numbers are doubles as in any decoding into a Value.
  EXPECT_EQ(dst, Value::parse(R"({"code":3.0,"ok":false,"ratio":0.0,"child":{"name":"c"},"ref":null,"id":0.0})"));

  std::map<std::string, Value> typed{{"extra", true}};
  CopyByJson(&typed, &item);
  // Six keys come from the record (code, ok, ratio, child, ref, id) and join the "extra" that was
  // already there.
  EXPECT_EQ(typed.size(), 7u);
  EXPECT_EQ(typed["extra"], true);
  EXPECT_EQ(typed["code"], 3.0);

  // Members the destination lacks are dropped.
  app::Inner inner;
  const Value src = {{"name", "n"}, {"unknown", 1}};
  CopyByJson(&inner, &src);
  EXPECT_EQ(inner.Name, "n");
}

TEST(MapCopy, PutsEverySourceKeyIntoTheDestination) {
  Value dst = {{"a", 1}, {"b", 2}};
  // "b" is in both and takes the source's 3, "a" is only in the destination and stays, and the
  // object under "c" is added whole.
  MapCopy(Value{{"b", 3}, {"c", {{"d", 4}}}}, dst);
  EXPECT_EQ(dst, Value({{"a", 1}, {"b", 3}, {"c", {{"d", 4}}}}));
  Value empty;
  MapCopy(Value{{"x", 1}}, empty);
  EXPECT_EQ(empty, Value({{"x", 1}}));
  // An array is refused even when empty; only a null source counts as nothing to copy.
  EXPECT_THROW(MapCopy(Value::array(), dst), std::runtime_error);

  std::map<std::string, int> to{{"a", 1}};
  MapCopy(std::map<std::string, int>{{"a", 2}, {"b", 3}}, to);
  EXPECT_EQ(to, (std::map<std::string, int>{{"a", 2}, {"b", 3}}));
}

TEST(MapToStruct, MatchesByKeyOrNameIgnoringCase) {
  app::Section s;
  const Value src = {{"SERVERNAME", "core"}, {"Port", 8080.0}, {"ratio", 2}, {"hosts", {"a", "b"}},
                     {"keep", nullptr}, {"other", 1}};
  // Keys match whatever their case, a float fills the integer Port, and an integer fills the float
  // Ratio. The key "other" has no member and is ignored.
  MapToStruct(s, src);
  EXPECT_EQ(s.ServerName, "core");
  EXPECT_EQ(s.Port, 8080);
  EXPECT_EQ(s.Ratio, 2.0);
  EXPECT_EQ(s.Hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.Keep, "kept");  // null leaves the member as it is

  app::Section by_name;
  MapToStruct(by_name, Value{{"servername", "x"}, {"port", 7.9}});
  EXPECT_EQ(by_name.ServerName, "x");
  EXPECT_EQ(by_name.Port, 7);  // the fraction is dropped

  app::Base base;
  MapToStruct(base, Value{{"Id", 4}});
  // "Id" equals neither the key "id" nor the member name ID exactly, so it matches only once case
  // is ignored.
  EXPECT_EQ(base.ID, 4);

  app::Section wrong;
  // Numbers convert between integer and float here, but a text is not turned into a number without
  // weak typing. The message has its own layout: a count, then an entry with the key, both types
  // and the value.
  EXPECT_EQ(ErrorOf([&] { MapToStruct(wrong, Value{{"port", "80"}}); }),
            "1 error(s) decoding:\n\n* 'port' expected type 'int64', got unconvertible type 'string', value: '80'");
}

}  // namespace
}  // namespace service::json
