/*
 * Checks Bundle against real files: a test writes message files into a TestDir, loads the
 * directory and asks the resulting bundle for languages, texts, plural forms or the best match.
 * Files must be written before Load, since a loaded bundle does not see later changes. Several
 * tests run tables of cases, where a failing row is told by its trace or its printed input.
 * CanonicalTag is checked alone, without a directory.
 */
#include "service/web/i18n/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/web/i18n/test_dir.h"

namespace service::web::i18n {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

TEST(BundleLoad, TakesRegularYamlFilesNotHiddenInFileNameOrder) {
  TestDir dir;
  // Written first but expected last, so the list below shows that Load orders by file name and not
  // by creation.
  dir.Write("zh-CN.yaml", "a: 中\n");
  dir.Write("en.yaml", "a: en\n");
  dir.Write("ar.yaml", "a: ar\n");
  // The text of this file and the next three is broken on purpose: had Load read one of them, it
  // would throw instead of skipping it.
  dir.Write(".hidden.yaml", "{{{ not yaml");
  dir.Write("notes.txt", "{{{ not yaml");
  dir.Write("fr.yml", "{{{ not yaml");
  dir.Write("de.yaml.bak", "{{{ not yaml");
  dir.MakeDir("ja.yaml");
  // A link without a target is no regular file and is skipped, while the link to en.yaml counts as
  // one and loads as "it".
  std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "ko.yaml");
  std::filesystem::create_symlink(dir.path() / "en.yaml", dir.path() / "it.yaml");

  const auto bundle = Bundle::Load(dir.path());
  EXPECT_EQ(bundle->Languages(), (std::vector<std::string>{"ar", "en", "it", "zh-CN"}));
  EXPECT_TRUE(bundle->HasLanguage("zh-CN"));
  EXPECT_FALSE(bundle->HasLanguage("ja"));
  // HasLanguage compares whole tags, so "zh" is not found through "zh-CN"; closeness is a matter
  // for Match.
  EXPECT_FALSE(bundle->HasLanguage("zh"));
}

TEST(BundleLoad, EmptyDirectoryAndEmptyFileLoadWithoutMessages) {
  TestDir dir;
  EXPECT_TRUE(Bundle::Load(dir.path())->Languages().empty());
  dir.Write("en.yaml", "");
  const auto bundle = Bundle::Load(dir.path());
  EXPECT_EQ(bundle->Languages(), std::vector<std::string>{"en"});
  EXPECT_EQ(bundle->Find("en", "a"), nullptr);
}

TEST(BundleLoad, FailuresNameThePathAndTheProblem) {
  struct Case {
    const char* name;
    Files files;
    std::string file;  // the path named in the error, relative to the directory
    std::string problem;
  };
  // The "-" row has a non-empty stem because a bare ".yaml" begins with "." and would be skipped.
  // The "zh-cn" row needs a file system that tells upper from lower case; otherwise zh-CN.yaml
  // would open the written file.
  const std::vector<Case> cases = {
      {"tag does not parse", {{"zh_CN.yaml", "a: b\n"}}, "zh_CN.yaml", "\"zh_CN\" is not a BCP 47 language tag"},
      {"empty tag", {{"-.yaml", "a: b\n"}}, "-.yaml", "is not a BCP 47 language tag"},
      // The messages are read from the canonical name, which does not exist.
      {"name not canonical", {{"zh-cn.yaml", "a: b\n"}}, "zh-CN.yaml", "cannot read"},
      {"broken YAML", {{"en.yaml", "a: [1, 2\n"}}, "en.yaml", "malformed"},
      {"document is a list", {{"en.yaml", "- a\n- b\n"}}, "en.yaml", "malformed: not a map"},
      {"message is a list", {{"en.yaml", "a: [1, 2]\n"}}, "en.yaml", "message \"a\" is neither a text"},
      {"plural forms without other", {{"en.yaml", "a:\n  one: x\n"}}, "en.yaml", "no \"other\""},
      {"unknown key in a message", {{"en.yaml", "a:\n  other: x\n  oen: y\n"}}, "en.yaml",
       "unknown key \"oen\""},
      {"nested map in a form", {{"en.yaml", "a:\n  other:\n    b: c\n"}}, "en.yaml", "\"other\" is not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, because one bad file makes the whole Load throw and a leftover
    // could hide the next case's error.
    TestDir dir;
    for (const auto& [name, text] : c.files) dir.Write(name, text);
    try {
      Bundle::Load(dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find((dir.path() / c.file).string()), std::string::npos) << what;
      EXPECT_NE(what.find(c.problem), std::string::npos) << what;
    }
  }
}

TEST(BundleLoad, UnlistableDirectoryFails) {
  TestDir dir;
  const auto missing = dir.path() / "missing";
  try {
    Bundle::Load(missing);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    // rfind at position 0 tests for a prefix; the system's reason that follows is left unchecked,
    // as its wording varies.
    EXPECT_EQ(std::string(e.what()).rfind("locale directory " + missing.string() + ": cannot list: ", 0), 0u)
        << e.what();
  }
}

TEST(BundleFind, TextsEmptyMessagesAndPluralForms) {
  TestDir dir;
  // The id 100030003 and the value 42 are unquoted YAML numbers, yet both are kept as texts;
  // "nothing:" is a YAML null, a message that exists with an empty text.
  dir.Write("en.yaml",
            "100030003: Route not found\n"
            "empty: \"\"\n"
            "nothing:\n"
            "number: 42\n"
            "items:\n"
            "  description: basket size\n"
            "  one: one item\n"
            "  other: many items\n");
  const auto bundle = Bundle::Load(dir.path());

  ASSERT_NE(bundle->Find("en", "100030003"), nullptr);
  EXPECT_EQ(*bundle->Find("en", "100030003"), "Route not found");
  EXPECT_EQ(*bundle->Find("en", "100030003", PluralForm::kOne), "Route not found");
  ASSERT_NE(bundle->Find("en", "empty"), nullptr);
  EXPECT_EQ(*bundle->Find("en", "empty"), "");
  ASSERT_NE(bundle->Find("en", "nothing"), nullptr);
  EXPECT_EQ(*bundle->Find("en", "nothing"), "");
  EXPECT_EQ(*bundle->Find("en", "number"), "42");
  EXPECT_EQ(*bundle->Find("en", "items", PluralForm::kOne), "one item");
  EXPECT_EQ(*bundle->Find("en", "items", PluralForm::kOther), "many items");
  EXPECT_EQ(*bundle->Find("en", "items", PluralForm::kFew), "many items");
  // A description belongs to its message and is no id of its own. The "zh" line below shows that
  // Find does not fall back to another language; Localizer does that.
  EXPECT_EQ(bundle->Find("en", "description"), nullptr);
  EXPECT_EQ(bundle->Find("en", "missing"), nullptr);
  EXPECT_EQ(bundle->Find("zh", "100030003"), nullptr);
}

TEST(BundlePlural, FollowsEachLanguagesRules) {
  TestDir dir;
  // Empty files are enough, as plural rules belong to the language and not to its messages.
  for (const char* tag : {"ar", "en", "ru", "zh"}) dir.Write(std::string(tag) + ".yaml", "");
  const auto bundle = Bundle::Load(dir.path());
  struct Case {
    const char* tag;
    double n;
    PluralForm form;
  };
  // Russian goes by the last digits, so 21 takes kOne like 1. Arabic goes by the remainder by 100:
  // 11 gives kMany, while 100 leaves 0 and gives kOther.
  const std::vector<Case> cases = {
      {"en", 1, PluralForm::kOne},   {"en", 0, PluralForm::kOther},   {"en", 2, PluralForm::kOther},
      {"en", 1.5, PluralForm::kOther},
      {"zh", 1, PluralForm::kOther}, {"zh", 0, PluralForm::kOther},   {"zh", 2, PluralForm::kOther},
      {"ru", 1, PluralForm::kOne},   {"ru", 3, PluralForm::kFew},     {"ru", 5, PluralForm::kMany},
      {"ru", 21, PluralForm::kOne},  {"ar", 0, PluralForm::kZero},    {"ar", 2, PluralForm::kTwo},
      {"ar", 3, PluralForm::kFew},   {"ar", 11, PluralForm::kMany},   {"ar", 100, PluralForm::kOther},
      {"fr", 1, PluralForm::kOther},  // not loaded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bundle->Plural(c.tag, c.n), c.form) << c.tag << " " << c.n;
  }
}

TEST(BundleMatch, AcceptLanguageQValuesAndFallbacks) {
  struct Case {
    std::vector<std::string> available;
    std::string accept_language;
    std::string chosen;
  };
  // An entry that is malformed or "*" is passed over without spoiling the rest of the list. In the
  // script rows "vi" is written in Latin letters and so picks "en" although "ar" comes first; "ko"
  // shares no script with a loaded language and takes "ar". "ko, vi;q=0.5" gives "en", so the
  // script of every wanted language is tried before the first-file fallback.
  const std::vector<Case> cases = {
      {{"en", "zh"}, "en", "en"},
      {{"en", "zh"}, "EN", "en"},
      {{"en", "zh"}, "en-US", "en"},
      {{"en", "zh"}, "zh-CN,zh;q=0.9,en;q=0.8", "zh"},
      {{"en", "zh"}, "zh;q=0.5, en;q=0.9", "en"},
      {{"en", "zh"}, "en;q=0, zh", "zh"},
      {{"en", "zh"}, "*, en;q=0.1", "en"},
      {{"en", "zh"}, "xx!!, en;q=0.2", "en"},
      {{"en", "zh"}, "en;q=2, zh;q=0.1", "zh"},  // a bad q-value drops its entry
      {{"en", "zh-CN"}, "zh-TW", "zh-CN"},
      {{"en", "zh-CN", "zh-TW"}, "zh-HK", "zh-TW"},
      {{"en", "zh-CN", "zh-TW"}, "zh", "zh-CN"},
      // Nothing close: the same script as a wanted language, else the first.
      {{"ar", "en", "zh"}, "vi", "en"},
      {{"ar", "en", "zh"}, "ko", "ar"},
      {{"ar", "en", "zh"}, "ko, vi;q=0.5", "en"},
      // Nothing wanted.
      {{"en", "zh"}, "", ""},
      {{"en", "zh"}, "*", ""},
      {{"en", "zh"}, "en;q=0", ""},
      {{"en", "zh"}, "!!!", ""},
      {{}, "en", ""},
  };
  for (const auto& c : cases) {
    TestDir dir;
    for (const auto& tag : c.available) dir.Write(tag + ".yaml", "");
    const auto bundle = Bundle::Load(dir.path());
    EXPECT_EQ(bundle->Match(c.accept_language), c.chosen)
        << "accept " << c.accept_language << " available " << testing::PrintToString(c.available);
  }
}

TEST(CanonicalTag, CanonicalFormOrEmpty) {
  // Letter case is repaired but syntax is not: "_" is no separator, "en-" ends in an empty subtag,
  // and a subtag may have at most 8 characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zh", "zh"},           {"zh-cn", "zh-CN"}, {"ZH-hant-tw", "zh-Hant-TW"}, {"en", "en"},
      {"zh_CN", ""},          {"", ""},           {"-", ""},                    {"en-", ""},
      {"toolonglanguage", ""},
  };
  for (const auto& [text, tag] : cases) EXPECT_EQ(CanonicalTag(text), tag) << text;
}

}  // namespace
}  // namespace service::web::i18n
