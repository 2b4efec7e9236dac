// A bounded fuzzer: random paths built from the language's own pieces over
// documents of every shape, and hostile inputs that try to make the work
// explode. It looks for crashes, hangs (each resolution is bounded) and
// results that are not what a selection can be.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "service/util/jsonpath/jsonpath.h"

namespace service::util::jsonpath {
namespace {

// Whole tokens rather than single letters, so that random joins often reach real syntax.
// Unbalanced brackets, a lone quote, a trailing backslash and the byte 0xff, which is not valid
// UTF-8, exercise the paths that give up.
const std::vector<std::string> kPieces = {
    "a", "b", "name", "0", "1", "12", "#", "#.", "#(", "#[", ")", "]", ")#", "(", "[", "{", "}", "|", ".", "..",
    "@reverse", "@pretty", "@pretty:{\"sortKeys\":true,\"width\":3}", "@ugly", "@this", "@flatten",
    "@flatten:{\"deep\":true}", "@join", "@join:{\"preserve\":true}", "@valid", "@keys", "@values", "@tostr",
    "@fromstr", "@group", "@dig:", "@dig:a", "@nope", "*", "?", "\\", "\\.", "!", "!true", "!inf", "!\"s\"",
    "!{\"a\":[1]}", "!-1e5", "\"", "\"x\"", "==", "=", "!=", "<", "<=", ">", ">=", "%", "!%", "~true", "~false",
    "~null", "~*", "~", ",", ":", " ", "\t", "\xc3\xa9", "\xff", "\x01",
};

// Well-formed documents, several values in a row for the ".." prefix, and texts cut off or with
// their punctuation out of place.
const std::vector<std::string> kDocs = {
    R"({"a":{"b":[1,2,{"name":"x"}],"name":"A*"},"b":[{"a":1,"b":"t"},{"a":[[]],"name":null}],"":0})",
    R"([{"name":"a","a":[1,[2,[3]]]},{"name":"b","b":{"a":{"a":true}}},"s",3.5,null,false])",
    "{\"a\":1}\n{\"a\":[2]}\n\"x\"\n",
    R"({"s":"{\"a\":[1,2]}","a":"\u00e9\ud800","b":{"a":{},"b":[]}})",
    "", "null", "[", "{\"a\":", "{\"a\" 1 \"b\":2}", "[1,,2]", "\"unterminated", "{]", "}}}", "\x00\xff",
};

std::string RandomPath(std::mt19937& rng) {
  // Zero pieces is allowed, so the empty path is tried too.
  std::uniform_int_distribution<std::size_t> count(0, 12), pick(0, kPieces.size() - 1);
  std::string path;
  for (std::size_t n = count(rng); n > 0; --n) path += kPieces[pick(rng)];
  return path;
}

std::string Mutate(std::string doc, std::mt19937& rng) {
  const std::string chars = "{}[]\",:\\ 0a-.etn";
  std::uniform_int_distribution<int> edits(0, 4);
  // Edits overwrite single bytes and keep the length. The empty document has to be skipped,
  // because size() - 1 would wrap to a huge upper bound for the position.
  for (int n = edits(rng); n > 0 && !doc.empty(); --n) {
    std::uniform_int_distribution<std::size_t> at(0, doc.size() - 1), c(0, chars.size() - 1);
    doc[at(rng)] = chars[c(rng)];
  }
  return doc;
}

void CheckResult(const std::optional<Result>& r, const std::string& doc, const std::string& path) {
  if (!r) return;
  // Finding nothing is a valid outcome, but a found value must have text, since Get turns an empty
  // one into nullopt. ASSERT leaves just this helper, so a caller that wants to stop has to ask
  // HasFailure.
  ASSERT_FALSE(r->raw.empty()) << "doc " << doc << " path " << path;
  (void)r->Text();
  (void)r->Float();
}

TEST(Fuzz, RandomPathsOverManyDocuments) {
  std::mt19937 rng(20240601);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::uniform_int_distribution<std::size_t> doc_pick(0, kDocs.size() - 1);
  int runs = 0;
  // Ends at the run count or the deadline, whichever comes first, so slow builds do fewer runs
  // instead of overrunning.
  for (; runs < 200000 && std::chrono::steady_clock::now() < deadline; ++runs) {
    std::string doc = Mutate(kDocs[doc_pick(rng)], rng);
    std::string path = RandomPath(rng);
    CheckResult(Get(doc, path), doc, path);
    // Reuses the pair as text and pattern; the step limit keeps a star-heavy path cheap.
    Match(doc, path, 10000);
    Valid(doc);
    if (HasFailure()) return;
  }
  // Shows that the deadline did not cut the loop down to almost nothing.
  EXPECT_GT(runs, 1000);
}

TEST(Fuzz, HostileInputsEndQuickly) {
  // 200000 arrays opened and never closed: code that recursed once per level without a limit would
  // exhaust the stack.
  std::string deep_doc(200000, '[');
  std::string deep_obj;
  for (int i = 0; i < 50000; ++i) deep_obj += "{\"a\":";
  std::string wide = "[";
  for (int i = 0; i < 20000; ++i) wide += "[1,[2]],";
  wide += "0]";
  std::string doubling;
  // Each stage pipes on an array holding its input twice, so the size doubles sixty times unless
  // the work budget stops it.
  for (int i = 0; i < 60; ++i) doubling += "[@this,@this]|";
  doubling += "#";
  std::string nested_multi, nested_query = "a", deep_path;
  // 2000 openers with no closer make the search for the matching bracket run to the end of the
  // path.
  for (int i = 0; i < 2000; ++i) nested_multi += "[";
  for (int i = 0; i < 2000; ++i) nested_query = "#(" + nested_query + ")";
  for (int i = 0; i < 5000; ++i) deep_path += "a.";
  const std::string many_stars(30000, '*');
  // The case points at its document, so the large strings are shared between cases; they must
  // outlive the array.
  struct Case {
    const std::string* doc;
    std::string path;
  } cases[] = {
      {&deep_doc, "@pretty"}, {&deep_doc, "@flatten:{\"deep\":true}"}, {&deep_doc, "@dig:0"},
      {&deep_doc, "@valid"},  {&deep_doc, "..#"},                      {&deep_doc, "@ugly|@tostr|@fromstr"},
      {&deep_obj, "@dig:a"},  {&deep_obj, "@pretty:{\"sortKeys\":true}"}, {&deep_obj, deep_path},
      {&deep_obj, "*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.x"},
      {&wide, doubling},      {&wide, "@dig:@dig:@dig:#"},              {&wide, "#.#.#"},
      {&wide, "@flatten:{\"deep\":true}|@pretty:{\"width\":1}"},       {&wide, nested_multi},
      {&wide, nested_query},  {&wide, "#(" + many_stars + "%" + many_stars + ")#"},
      {&wide, "@group|@join|@keys|@values|@reverse"},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    // Just the first 40 characters go into messages, as some paths run to tens of thousands.
    CheckResult(Get(*c.doc, c.path), "(hostile)", c.path.substr(0, 40));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Not a timing assertion: a generous bound that only a runaway breaks.
    EXPECT_LT(ms.count(), 30000) << c.path.substr(0, 40);
  }
  // The doubling stops at the budget: nothing rather than 2^60 elements.
  EXPECT_FALSE(Get(wide, doubling).has_value());
}

}  // namespace
}  // namespace service::util::jsonpath
