/*
 * Checks Get, Match and Valid against fixed inputs. Most cases are table rows of document, path
 * and expected raw text, which one parameterized test passes to Get and compares byte by byte, so
 * spacing in the expected text matters. Rows without a document of their own share one sample
 * document, and rows without an expected text require that nothing is selected. The tests after
 * the tables cover what raw text can't show: decoded strings, kinds, numeric values, the step
 * limit of pattern matching and strict validation.
 */
#include "service/util/jsonpath/jsonpath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace service::util::jsonpath {
namespace {

// Rows copy text from here with its white space, so respacing a value breaks their expectations.
// The odd members are deliberate test material: "dup" and "nested.x" occur twice, one key is
// empty, one holds a dot, one a star, one an escaped quote, and the item with id 3 has no "kids".
constexpr const char* kDoc = R"({
  "user": {"given": "Ada", "family": "Lovelace", "unit": {"code": "U7"}},
  "level": 42,
  "tags": ["red", "green", "blue"],
  "a.b": "dotted",
  "w*ld": "star",
  "": "empty key",
  "esc\"aped": 5,
  "uni\u00e9": "accent",
  "items": [
    {"id": 1, "name": "Anna", "score": 7.5, "active": true, "kids": ["p", "q"]},
    {"id": 2, "name": "Bob", "score": 3, "active": "T", "kids": []},
    {"id": 3, "name": "Alma", "score": 10, "active": 0},
    {"id": 4, "name": "Cid", "score": -1, "active": null, "kids": ["r"]}
  ],
  "empty": [],
  "dup": 1, "dup": 2,
  "nested": {"x": {"y": 1}, "x": {"z": 2}},
  "@unknown": "plain key",
  "flags": [true, false, true]
})";

struct Row {
  const char* json;  // nullptr: kDoc
  const char* path;
  const char* raw;  // nullptr: selects nothing
};

// Holds no state; it exists so that each table below can be instantiated on the same test under
// its own prefix.
class PathTable : public ::testing::TestWithParam<Row> {};

TEST_P(PathTable, SelectsTheRawText) {
  const Row& row = GetParam();
  // Only a null pointer picks the shared document. An empty string is a document of its own, which
  // the rows for empty input rely on.
  std::optional<Result> got = Get(row.json ? row.json : kDoc, row.path);
  if (!row.raw) {
    // The streamed message is evaluated only when the expectation fails, so got->raw is read only
    // when there is a value.
    EXPECT_FALSE(got.has_value()) << "path " << row.path << " selected " << got->raw;
    // The checks below would compare with row.raw, which is null here.
    return;
  }
  // ASSERT rather than EXPECT, because it leaves the test before the next line dereferences an
  // empty result.
  ASSERT_TRUE(got.has_value()) << "path " << row.path << " selected nothing";
  EXPECT_EQ(got->raw, row.raw) << "path " << row.path;
}

// Plain keys and indexes. An index may have leading zeros, so "01" is element 1, but a negative,
// overlong or non-numeric one selects nothing. Digits also work as an object key. With duplicate
// keys the first member for which the rest of the path selects wins: "nested.x" gives {"y": 1},
// while "nested.x.z" passes over that member, which has no "z", and finds 2 in the second. The
// empty path, and the empty part after a final dot, name the empty key.
const Row kKeys[] = {
    {nullptr, "level", "42"},
    {nullptr, "user.given", R"("Ada")"},
    {nullptr, "user", R"({"given": "Ada", "family": "Lovelace", "unit": {"code": "U7"}})"},
    {nullptr, "user.unit.code", R"("U7")"},
    {nullptr, "missing", nullptr},
    {nullptr, "user.missing.deeper", nullptr},
    {nullptr, "level.x", nullptr},
    {nullptr, "tags.1", R"("green")"},
    {nullptr, "tags.01", R"("green")"},
    {nullptr, "tags.3", nullptr},
    {nullptr, "tags.-1", nullptr},
    {nullptr, "tags.x", nullptr},
    {nullptr, "tags.*", nullptr},
    {nullptr, "tags.99999999999999999999999", nullptr},
    {nullptr, "dup", "1"},
    {nullptr, "nested.x", R"({"y": 1})"},
    {nullptr, "nested.x.z", "2"},
    {nullptr, "", R"("empty key")"},
    {R"({"a":1})", "", nullptr},
    {R"({"a":{"":7}})", "a.", "7"},
    {R"({"0":"zero"})", "0", R"("zero")"},
    {"[10,20]", "1", "20"},
    {R"("text")", "x", nullptr},
    {"", "x", nullptr},
    {"   ", "", nullptr},
};
// Without a name generator gtest numbers the cases by their index, so a row inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Keys, PathTable, ::testing::ValuesIn(kKeys));

// A backslash takes the special meaning from the next character: "a\.b" is one key, "a.b" is two
// steps. The document with "ab" before "a*" shows that an escaped star is no wildcard, since
// otherwise "ab" would match first and give 1 instead of 2. A star may also stand for no
// characters at all, so "*" matches the empty key.
const Row kEscapesAndWildcards[] = {
    {nullptr, R"(a\.b)", R"("dotted")"},
    {nullptr, "a.b", nullptr},
    {nullptr, R"(w\*ld)", R"("star")"},
    {nullptr, R"(esc"aped)", "5"},
    {nullptr, R"(\@unknown)", R"("plain key")"},
    {R"({"a|b":1,"a#b":2,"a?":3,"a!":4,"a\\b":5})", R"(a\|b)", "1"},
    {R"({"a|b":1,"a#b":2,"a?":3,"a!":4,"a\\b":5})", R"(a\#b)", "2"},
    {R"({"a|b":1,"a#b":2,"a?":3,"a!":4,"a\\b":5})", R"(a\?)", "3"},
    {R"({"a|b":1,"a#b":2,"a?":3,"a!":4,"a\\b":5})", R"(a\!)", "4"},
    {R"({"a|b":1,"a#b":2,"a?":3,"a!":4,"a\\b":5})", R"(a\\b)", "5"},
    {R"({"ab":1,"a*":2})", R"(a\*)", "2"},
    {nullptr, "us?r.given", R"("Ada")"},
    {nullptr, "u*.family", R"("Lovelace")"},
    {nullptr, "*.unit.code", R"("U7")"},  // the first member for which the rest selects
    {nullptr, "*.code", nullptr},
    {nullptr, "uni?", R"("accent")"},  // "?" is one UTF-8 character
    {nullptr, "uni??", nullptr},
    {nullptr, "w*ld", R"("star")"},
    {nullptr, "le*l", "42"},
    {nullptr, "l?vel", "42"},
    {R"({"":1})", "*", "1"},
};
INSTANTIATE_TEST_SUITE_P(EscapesAndWildcards, PathTable, ::testing::ValuesIn(kEscapesAndWildcards));

// After "#" a dot applies the rest to each element, while a pipe applies it to the collected
// array: "items.#.kids.#" gives [2,0,1], but "items.#.kids|#" gives 3. Elements for which the rest
// selects nothing are left out, not replaced by null, which is why four items yield three "kids".
// A mapping without hits is still a result, "[]", whereas counting something that is not an array
// selects nothing.
const Row kCountsAndMappings[] = {
    {nullptr, "tags.#", "3"},
    {nullptr, "empty.#", "0"},
    {nullptr, "user.#", nullptr},
    {nullptr, "level.#", nullptr},
    {nullptr, "items.#.name", R"(["Anna","Bob","Alma","Cid"])"},
    {nullptr, "items.#.kids", R"([["p", "q"],[],["r"]])"},
    {nullptr, "items.#.kids.0", R"(["p","r"])"},
    {nullptr, "items.#.kids.#", "[2,0,1]"},
    {nullptr, "items.#.name|0", R"("Anna")"},
    {nullptr, "items.#.kids|#", "3"},
    {nullptr, "items.#.missing", "[]"},
    {nullptr, "empty.#.x", "[]"},
    {"[[1,2],[3]]", "#.#", "[2,1]"},
    {"[[1,2],[3]]", "#.0", "[1,3]"},
    {nullptr, "#", nullptr},
};
INSTANTIATE_TEST_SUITE_P(CountsAndMappings, PathTable, ::testing::ValuesIn(kCountsAndMappings));

// A query selects the first element that holds; a "#" after the closing bracket collects every
// one, and then no hit gives "[]" instead of nothing. Against a number, an operand that is no
// number counts as 0, so "n==abc" holds for 0 and "active==null" finds id 3, whose value is 0. The
// tilde forms test truth instead: "active==~null" finds id 4, whose value really is null. Patterns
// do not apply to numbers, so "id%1" finds none.
const Row kQueries[] = {
    {nullptr, "items.#(id==2).name", R"("Bob")"},
    {nullptr, "items.#(id=2).name", R"("Bob")"},
    {nullptr, "items.#[id==2].name", R"("Bob")"},
    {nullptr, "items.#( name == \"Bob\" ).id", "2"},
    {nullptr, "items.#(name==Bob).id", "2"},
    {nullptr, "items.#(id==2)", R"({"id": 2, "name": "Bob", "score": 3, "active": "T", "kids": []})"},
    {nullptr, "items.#(score>40)", nullptr},
    {nullptr, "items.#(score>40)#", "[]"},
    {nullptr, "empty.#(a==1)#", "[]"},
    {nullptr, "user.#(a==1)", nullptr},
    {nullptr, "items.#(name%A*)#.id", "[1,3]"},
    {nullptr, "items.#(name!%A*)#.id", "[2,4]"},
    {nullptr, "items.#(name%?ob)#.id", "[2]"},
    {nullptr, "items.#(id%1)#.id", "[]"},
    {nullptr, "items.#(score<=3)#.id", "[2,4]"},
    {nullptr, "items.#(score>=7.5)#.id", "[1,3]"},
    {nullptr, "items.#(score<0)#.id", "[4]"},
    {nullptr, "items.#(score!=3)#.id", "[1,3,4]"},
    {nullptr, "items.#(score==abc)#.id", "[]"},
    {"[{\"n\":0},{\"n\":1}]", "#(n==abc)#.n", "[0]"},
    {nullptr, "items.#(name>B)#.id", "[2,4]"},
    {nullptr, "items.#(name<\"Anna\")#.id", "[3]"},
    {nullptr, "items.#(name==\"B\\u006fb\").id", "2"},
    {nullptr, "items.#(kids)#.id", "[1,2,4]"},
    {nullptr, "items.#(active==true)#.id", "[1,3]"},  // 0 == "true" read as a number
    {nullptr, "items.#(active)#.id", "[1,2,3,4]"},
    {nullptr, "items.#(active==null)#.id", "[3]"},
    {nullptr, "items.#(user.x==1)#", "[]"},
    // truth tests
    {nullptr, "items.#(active==~true).id", "1"},
    {nullptr, "items.#(active==~true)#.id", "[1,2]"},
    {nullptr, "items.#(active==~false)#.id", "[3,4]"},
    {nullptr, "items.#(active!=~false)#.id", "[1,2]"},
    {nullptr, "items.#(active==~null)#.id", "[4]"},
    {nullptr, "items.#(kids==~*)#.id", "[1,2,4]"},
    {nullptr, "items.#(kids!=~*)#.id", "[3]"},
    {nullptr, "items.#(missing==~false)#.id", "[1,2,3,4]"},
    {nullptr, "items.#(active==~maybe)#", "[]"},
    {nullptr, "items.#(name==\"~true\")#", "[]"},
    {R"([{"a":"TRUE"},{"a":"F"},{"a":"1"},{"a":"yes"},{"a":2.5},{"a":0}])", "#(a==~true)#.a", R"(["TRUE","1",2.5])"},
    {R"([{"a":"TRUE"},{"a":"F"},{"a":"1"},{"a":"yes"},{"a":2.5},{"a":0}])", "#(a==~false)#.a", R"(["F",0])"},
    // booleans: false orders before true
    {nullptr, "flags.#(==true)#", "[true,true]"},
    {nullptr, "flags.#(!=true)#", "[false]"},
    {nullptr, "flags.#(<true)#", "[false]"},
    {nullptr, "flags.#(<=false)#", "[false]"},
    {nullptr, "flags.#(>false)#", "[true,true]"},
    {nullptr, "flags.#(>=anything)#", "[true,true]"},
    {nullptr, "flags.#(>true)#", "[]"},
    {nullptr, "flags.#(%t*)#", "[]"},
    // scalar elements are tested themselves; a left path on them never holds
    {nullptr, "tags.#(==green)", R"("green")"},
    {nullptr, "tags.#(%b*)", R"("blue")"},
    {nullptr, "tags.#()", R"("red")"},
    {nullptr, "tags.#(x==green)", nullptr},
    {R"([{"":1},{"a":2}])", "#(==1)", R"({"":1})"},
    {R"([null,{"a":1}])", "#(==null)#", "[]"},
    {R"([[1],[2,3]])", "#(#==2)", "[2,3]"},
    // nested queries and what follows a query
    {nullptr, "items.#(kids.#>1).id", "1"},
    {nullptr, "items.#(kids.#(==r)).id", "4"},
    {nullptr, "items.#(kids.#(==r))#.name", R"(["Cid"])"},
    {nullptr, "items.#(id==1)|name", R"("Anna")"},
    {nullptr, "items.#(id>1)#|#", "3"},
    {nullptr, "items.#(id>1)#|0.name", R"("Bob")"},
    {nullptr, "items.#(id>1)#.name|1", R"("Alma")"},
    {nullptr, "items.#(id>1)#.kids.#", "[0,1]"},
    {nullptr, "items.#(id>1)#.kids.#(==r)", R"(["r"])"},
    {nullptr, "items.#(id==1", nullptr},
    {nullptr, "items.#(id==1)x", nullptr},
    {nullptr, "items.#(id!1)", nullptr},
    {R"x([{"a":")"}])x", R"x(#(a==")").a)x", R"x(")")x"},
};
INSTANTIATE_TEST_SUITE_P(Queries, PathTable, ::testing::ValuesIn(kQueries));

// Modifiers transform the value selected so far, and the path goes on from the result. A name that
// is no modifier is read as a key, so "@unknown" finds its member and "@reverse2" finds nothing.
// An argument that can't be used is ignored, as with "@reverse:junk". In the row with width 6 the
// array of "b" starts at column 8 (prefix 2, tab 1, key 3, colon and space 2), already past the
// width, so it is broken over several lines; with the default width it stays on one.
const Row kModifiers[] = {
    {nullptr, "tags|@reverse", R"(["blue","green","red"])"},
    {nullptr, "tags.@reverse.0", R"("blue")"},
    {nullptr, "user.unit|@reverse", R"({"code":"U7"})"},
    {R"({"a":1,"b":[2]})", "@reverse", R"({"b":[2],"a":1})"},
    {nullptr, "level|@reverse", "42"},
    {nullptr, "level.@this", "42"},
    {"[1, 2]", "@this", "[1, 2]"},
    {nullptr, "user|@ugly", R"({"given":"Ada","family":"Lovelace","unit":{"code":"U7"}})"},
    {"{\"a\" : \"x y\" ,\n \"b\":[ 1 ]}", "@ugly", R"({"a":"x y","b":[1]})"},
    {nullptr, "user.unit|@pretty", "{\n  \"code\": \"U7\"\n}\n"},
    {R"({"b":[1,2],"a":{"c":true},"e":[]})", "@pretty",
     "{\n  \"b\": [1, 2],\n  \"a\": {\n    \"c\": true\n  },\n  \"e\": []\n}\n"},
    {R"({"b":[1,2],"a":{"c":true}})", R"(@pretty:{"sortKeys":true,"indent":"\t","prefix":"> ","width":6})",
     "> {\n> \t\"a\": {\n> \t\t\"c\": true\n> \t},\n> \t\"b\": [\n> \t\t1,\n> \t\t2\n> \t]\n> }\n"},
    {"5", "@pretty", "5\n"},
    {nullptr, "tags|@tostr", R"("[\"red\", \"green\", \"blue\"]")"},
    {R"({"a":"<&>"})", "a|@tostr", R"("\"\u003c\u0026\u003e\"")"},
    {R"({"s":"{\"a\":1}"})", "s|@fromstr", R"({"a":1})"},
    {R"({"s":"{\"a\":1}"})", "s|@fromstr.a", "1"},
    {R"({"s":"nope"})", "s|@fromstr", nullptr},
    {R"({"s":[1]})", "s|@fromstr", "[1]"},
    {R"({"s":[1,]})", "s|@fromstr", nullptr},
    {nullptr, "@valid|level", "42"},
    {R"({"a":[1,2,]})", "@valid", nullptr},
    {R"({"a":01})", "@valid", nullptr},
    {R"({"a":"\x"})", "@valid", nullptr},
    {R"({"a":[1,{"b":null}],"c":-1.5e+3} )", "@valid", R"({"a":[1,{"b":null}],"c":-1.5e+3})"},
    {nullptr, "user|@keys", R"(["given","family","unit"])"},
    {nullptr, "tags|@keys", "[null,null,null]"},
    {nullptr, "level|@keys", "[null]"},
    {"", "@keys", "[]"},
    {"", "@values", "[]"},
    {"", "@this", nullptr},
    {nullptr, "user|@values", R"(["Ada","Lovelace",{"code": "U7"}])"},
    {nullptr, "tags|@values", R"(["red", "green", "blue"])"},
    {nullptr, "level|@values", "[42]"},
    {"[1,[2,[3,[4]]],5]", "@flatten", "[1,2,[3,[4]],5]"},
    {"[1,[2,[3,[4]]],5]", R"(@flatten:{"deep":true})", "[1,2,3,4,5]"},
    {R"({"a":[1]})", "@flatten", R"({"a":[1]})"},
    {R"([{"a":1,"b":2},{"a":3},5,{"c":4}])", "@join", R"({"a":3,"b":2,"c":4})"},
    {R"([{"a":1,"b":2},{"a":3},5,{"c":4}])", R"(@join:{"preserve":true})", R"({"a":1,"b":2,"a":3,"c":4})"},
    {R"({"a":1})", "@join", R"({"a":1})"},
    {R"({"id":[1,2,3],"name":["a","b"],"x":5})", "@group", R"([{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3}])"},
    {R"({"x":5})", "@group", "[]"},
    {"[[1]]", "@group", nullptr},
    {R"({"a":{"name":1,"b":{"name":2}},"name":0,"c":[{"name":3}],"s":"{\"name\":9}"})", "@dig:name", "[0,1,2,3]"},
    {R"({"a":{"name":1,"b":{"name":2}},"name":0})", "@dig:name|0", "0"},
    {R"({"a":[{"k":{"v":1}},{"k":{"v":2}}]})", "@dig:k.v", "[1,2]"},
    {"7", "@dig:x", "[]"},
    {nullptr, "@unknown", R"("plain key")"},
    {nullptr, "@reverse2", nullptr},
    {nullptr, "tags|@reverse|0", R"("blue")"},
    {nullptr, "tags|@reverse:junk|0", R"("blue")"},
    {nullptr, "tags|@reverse!", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Modifiers, PathTable, ::testing::ValuesIn(kModifiers));

// Parts that select nothing are dropped, so "[missing]" is "[]" and not [null]. An object member
// without a given name takes the last key of its path; where the path ends in a count, a query or
// a nested list, the name is "_". Literals after "!" are read without regard to case and come back
// in lower case, as !NULL gives null. If no literal follows, the text is a key: "!abc" finds the
// member of that name, while "!{bad" selects nothing.
const Row kMultipathsAndLiterals[] = {
    {nullptr, "[level,user.given,missing]", R"([42,"Ada"])"},
    {nullptr, "[level, tags.0]", R"([42,"red"])"},
    {nullptr, "[level,tags.0].1", R"("red")"},
    {nullptr, "[level,tags.0]|#", "2"},
    {nullptr, "{level,user.given,missing}", R"({"level":42,"given":"Ada"})"},
    {nullptr, R"({"L":level,"n":user.given})", R"({"L":42,"n":"Ada"})"},
    {nullptr, "{lv:level}", R"({"lv":42})"},
    {nullptr, "{lv:level}.lv", "42"},
    {nullptr, "user.{given,family}", R"({"given":"Ada","family":"Lovelace"})"},
    {nullptr, "user|[given]", R"(["Ada"])"},
    {nullptr, "{items.#(id==3).name}", R"({"name":"Alma"})"},
    {nullptr, "{items.#(id==3)}", R"({"_":{"id": 3, "name": "Alma", "score": 10, "active": 0}})"},
    {nullptr, "{tags.#}", R"({"_":3})"},
    {nullptr, R"({a\.b})", R"({"a.b":"dotted"})"},
    {nullptr, R"({user|given})", R"({"given":"Ada"})"},
    {nullptr, "{tags|@reverse}", R"({"@reverse":["blue","green","red"]})"},
    {nullptr, "{[level]}", R"({"_":[42]})"},
    {nullptr, "[missing]", "[]"},
    {nullptr, "{missing}", "{}"},
    {nullptr, "[level", nullptr},
    // names are written as full JSON strings
    {nullptr, R"({"a<b":level})", R"({"a\u003cb":42})"},
    {nullptr, R"({"q\"x\\y":level})", R"({"q\"x\\y":42})"},
    {nullptr, R"({esc\"aped})", R"({"esc\"aped":5})"},
    {R"({"a\"b\\c":1})", R"({a\"b\\c})", R"({"a\"b\\c":1})"},
    // literals
    {nullptr, R"([!true,!"str",!{"k": 1},!-1.5,!NULL,!inf,!NaN,!False])",
     R"([true,"str",{"k": 1},-1.5,null,inf,nan,false])"},
    {nullptr, R"({"k":!false,level})", R"({"k":false,"level":42})"},
    {nullptr, R"(!"x")", R"("x")"},
    {nullptr, R"(!{"a":{"b":3}}.a.b)", "3"},
    {nullptr, "!12.5", "12.5"},
    {R"({"!abc":1,"!":2})", "!abc", "1"},
    {R"({"!abc":1,"!":2})", "!", "2"},
    {nullptr, "!{bad", nullptr},
};
INSTANTIATE_TEST_SUITE_P(MultipathsAndLiterals, PathTable, ::testing::ValuesIn(kMultipathsAndLiterals));

// The final newline ends the third value and starts no fourth, so the count below is 3.
const char* const kLines = "{\"a\":1}\n{\"a\":2}\n[3]\n";
// A leading ".." treats the document as an array of the values written one after another, so
// "..1.a" gives 2 and an empty document counts 0. The pipe rows show that between plain keys and
// indexes a pipe selects the same as a dot.
const Row kLinesAndPipes[] = {
    {kLines, "..#", "3"},
    {kLines, "..0", R"({"a":1})"},
    {kLines, "..#.a", "[1,2]"},
    {kLines, "..1.a", "2"},
    {kLines, "..", R"([{"a":1},{"a":2},[3]])"},
    {kLines, "..#(a==2).a", "2"},
    {"", "..#", "0"},
    {nullptr, "user|given", R"("Ada")"},
    {nullptr, "user|unit|code", R"("U7")"},
    {nullptr, "items|#", "4"},
    {nullptr, "items|1|name", R"("Bob")"},
};
INSTANTIATE_TEST_SUITE_P(LinesAndPipes, PathTable, ::testing::ValuesIn(kLinesAndPipes));

TEST(Result, KindTextAndFloat) {
  auto s = Get(R"({"s":"a\nb\u00e9","n":-2.5e1,"t":true,"o":{},"l":[],"z":null,"f":false})", "s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, Kind::String);
  EXPECT_EQ(s->Text(), "a\nb\xc3\xa9");
  const char* doc = R"({"n":-2.5e1,"t":true,"o":{},"l":[],"z":null,"f":false})";
  EXPECT_EQ(Get(doc, "n")->kind, Kind::Number);
  EXPECT_EQ(Get(doc, "n")->Float(), -25);
  EXPECT_EQ(Get(doc, "t")->kind, Kind::True);
  EXPECT_EQ(Get(doc, "f")->kind, Kind::False);
  EXPECT_EQ(Get(doc, "z")->kind, Kind::Null);
  EXPECT_EQ(Get(doc, "o")->kind, Kind::Object);
  EXPECT_EQ(Get(doc, "l")->kind, Kind::Array);
  EXPECT_EQ(Get(doc, "o")->Text(), "{}");
  // 1e400 is beyond the range of a double and reads as infinity; 1e-400 is below it and reads as
  // 0. Neither makes the selection fail.
  EXPECT_TRUE(std::isinf(Get("[1e400]", "0")->Float()));
  EXPECT_EQ(Get("[1e-400]", "0")->Float(), 0);
  // A literal doesn't look at the document, so it selects even in an empty one.
  auto inf = Get("", "!inf");
  ASSERT_TRUE(inf);
  EXPECT_EQ(inf->kind, Kind::Number);
  EXPECT_TRUE(std::isinf(inf->Float()));
  auto nan = Get("", "!NAN");
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan->kind, Kind::Number);
  EXPECT_TRUE(std::isnan(nan->Float()));
  EXPECT_EQ(Get("", "!null")->kind, Kind::Null);
  // The pair d83d de00 stands for the single code point U+1F600, hence four bytes of UTF-8. The
  // second element is half a pair, which has no code point, so it becomes the replacement
  // character U+FFFD (ef bf bd).
  auto surrogate = Get(R"(["\ud83d\ude00","\ud83d"])", "0");
  EXPECT_EQ(surrogate->Text(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(Get(R"(["\ud83d\ude00","\ud83d"])", "1")->Text(), "\xef\xbf\xbd");
}

TEST(Match, Patterns) {
  // The limit given below is ample, so the patterns alone decide. The rows with \xc3\xa9 need "?"
  // to take both bytes of one character, and "*a*b" on "aaab" needs a star to stretch further
  // after a first attempt fails.
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"abc", "abc", true},   {"abc", "a*", true},     {"abc", "*c", true},   {"abc", "a*c", true},
      {"ac", "a*c", true},    {"abc", "a?c", true},    {"abc", "a?", false},  {"", "*", true},
      {"", "", true},         {"", "?", false},        {"a*", "a\\*", true},  {"ab", "a\\*", false},
      {"a?", "a\\?", true},   {"ab", "a\\?", false},   {"\xc3\xa9", "?", true}, {"x\xc3\xa9y", "x?y", true},
      {"aaab", "*a*b", true}, {"abab", "*ab*ab", true}, {"abcd", "*b*d*", true}, {"abcd", "*b*e*", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Match(c.text, c.pattern, 100000), c.match) << c.text << " ~ " << c.pattern;
}

TEST(Match, WorkLimitMakesAPatternNotMatch) {
  std::string text(20, 'a');
  std::string pattern = "*a*a*a*a*a*a*b";
  EXPECT_FALSE(Match(text, pattern, 50));
  // The same stars without the final b match once the limit leaves room.
  EXPECT_TRUE(Match(text, "*a*a*a*a*a*a*", 100000));
  // A key needs more than 10000 steps per character: it counts as not matching.
  std::string many_stars(20001, '*');
  EXPECT_FALSE(Get(R"({"a":1})", many_stars).has_value());
  // Two stars match the same key within the limit, so it is the length of the pattern above that
  // makes it fail.
  EXPECT_EQ(Get(R"({"a":1})", "**")->raw, "1");
  // Patterns in queries are bound by the same limit as patterns for keys.
  std::string query = "#(%" + many_stars + ")";
  EXPECT_FALSE(Get(R"(["a"])", query).has_value());
  EXPECT_EQ(Get(R"(["a"])", "#(%**)")->raw, R"("a")");
}

TEST(Valid, Texts) {
  for (const char* ok : {"0", "-0.5e-3", " true ", "null", R"("a\u00e9\n")", "[]", "{}", R"({"a":[1,{"b":[]}]})"}) {
    EXPECT_TRUE(Valid(ok)) << ok;
  }
  // Several of these fail only after a valid start: "01" is the number 0 followed by a stray 1,
  // "[1]]" is complete before its last bracket, and "{} {}" holds two values. A raw newline inside
  // a string is refused, while the escape \n above is accepted.
  for (const char* bad : {"", " ", "01", "1.", "+1", "tru", "[1,]", "{\"a\"}", "{\"a\":1,}", "[1 2]", "\"a\nb\"",
                          "\"\\x\"", "[1]]", "{} {}", "[", "nul"}) {
    EXPECT_FALSE(Valid(bad)) << bad;
  }
}

}  // namespace
}  // namespace service::util::jsonpath
