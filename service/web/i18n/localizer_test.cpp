/*
 * Checks the path from request preferences to finished text: language choice, fallback to Chinese,
 * plural form and placeholder filling. The fixture loads one bundle from three small files, and
 * For builds a Localizer on it with unset preferences left empty. A separate test loads the sample
 * locale directory, and ExecuteTemplate is also called directly to cover its syntax without a
 * bundle.
 */
#include "service/web/i18n/localizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service/web/i18n/test_dir.h"

namespace service::web::i18n {
namespace {

using nlohmann::json;

class LocalizerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The files differ on purpose: only zh has "only_zh", only en has "hello" and plural forms for
    // "files", and fr has a single message, so that most lookups in it must fall back.
    dir_.Write("zh.yaml",
               "100030003: 未找到请求路由\n"
               "only_zh: 仅中文\n"
               "empty: \"\"\n"
               "files: \"{{.PluralCount}} 个文件\"\n");
    dir_.Write("en.yaml",
               "100030003: Route not found\n"
               "empty: \"\"\n"
               "hello: \"Hello {{.Name}}, {{.Age}} years, {{.Missing}}\"\n"
               "files:\n"
               "  description: files in a folder\n"
               "  one: \"{{.PluralCount}} file\"\n"
               "  other: \"{{.PluralCount}} files\"\n");
    dir_.Write("fr.yaml", "100030003: Route introuvable\n");
    bundle_ = Bundle::Load(dir_.path());
  }

  Localizer For(std::string_view lang, std::string_view x_request_locale = "",
                std::string_view accept_language = "") const {
    return Localizer(bundle_, lang, x_request_locale, accept_language);
  }

  TestDir dir_;
  std::shared_ptr<const Bundle> bundle_;
};

TEST_F(LocalizerTest, LanguagePrecedenceLangThenHeaderThenAcceptLanguage) {
  struct Case {
    const char* lang;
    const char* x_request_locale;
    const char* accept_language;
    const char* chosen;
  };
  // In the "!!" row the header "en" would match, but it is not consulted once lang is non-empty.
  const std::vector<Case> cases = {
      {"fr", "en", "zh", "fr"},
      {"", "en", "fr", "en"},
      {"", "", "fr;q=0.5,en", "en"},
      {"", "", "", "zh"},
      {"en-GB", "", "", "en"},  // every preference is matched, not only Accept-Language
      {"!!", "en", "fr", "zh"},  // a chosen text that names no language: Chinese
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseLanguage(*bundle_, c.lang, c.x_request_locale, c.accept_language), c.chosen)
        << c.lang << "|" << c.x_request_locale << "|" << c.accept_language;
    const Localizer localizer = For(c.lang, c.x_request_locale, c.accept_language);
    EXPECT_EQ(localizer.Language(), c.chosen);
  }
  EXPECT_EQ(For("fr", "en", "zh").Localize("100030003"), "Route introuvable");
  EXPECT_EQ(For("", "en", "fr").Localize("100030003"), "Route not found");
  EXPECT_EQ(For("", "", "").Localize("100030003"), "未找到请求路由");
}

TEST_F(LocalizerTest, MissingIdIsNoMessageAndEmptyMessageIsFound) {
  EXPECT_EQ(For("en").Localize("missing"), std::nullopt);
  EXPECT_EQ(For("zh").Localize("missing"), std::nullopt);
  // Found but empty must differ from missing: an optional holding "" and not std::nullopt.
  const auto empty = For("en").Localize("empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST_F(LocalizerTest, LanguageLackingTheMessageUsesChinese) {
  EXPECT_EQ(For("fr").Localize("only_zh"), "仅中文");
  EXPECT_EQ(For("en").Localize("only_zh"), "仅中文");
  // The fallback still gets the template data: fr lacks "files", and the plain Chinese text serves
  // a count of 1 with its placeholder filled.
  EXPECT_EQ(For("fr").Localize("files", json{{"PluralCount", 1}}), "1 个文件");
}

TEST_F(LocalizerTest, PluralFormFromPluralCount) {
  struct Case {
    const char* lang;
    json data;
    const char* message;
  };
  // The count plays two parts, choosing the form and filling the placeholder. "one" fails as a
  // number and so takes "other", yet is still printed as given; without the member the form is
  // also "other" and the placeholder gives "<no value>". 1.0 counts as 1 and prints without
  // decimals.
  const std::vector<Case> cases = {
      {"en", json{{"PluralCount", 1}}, "1 file"},
      {"en", json{{"PluralCount", 2}}, "2 files"},
      {"en", json{{"PluralCount", 0}}, "0 files"},
      {"en", json{{"PluralCount", 1.0}}, "1 file"},
      {"en", json{{"PluralCount", "1"}}, "1 file"},
      {"en", json{{"PluralCount", "one"}}, "one files"},  // no number: "other"
      {"en", json::object(), "<no value> files"},
      {"en", json(), "<no value> files"},
      {"zh", json{{"PluralCount", 1}}, "1 个文件"},
      {"zh", json{{"PluralCount", 7}}, "7 个文件"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(For(c.lang).Localize("files", c.data), c.message) << c.lang << " " << c.data.dump();
  }
  EXPECT_EQ(For("en").Localize("files"), "<no value> files");
}

TEST_F(LocalizerTest, FillsPlaceholdersFromTemplateData) {
  EXPECT_EQ(For("en").Localize("hello", json{{"Name", "Ann"}, {"Age", 30}}),
            "Hello Ann, 30 years, <no value>");
}

TEST_F(LocalizerTest, OneBundleServesConcurrentRequests) {
  struct Request {
    const char* accept_language;
    int count;
    const char* message;
  };
  // The rows reach their language in different ways: by region fallback, by the nearest tag, by a
  // low q-value after an unavailable "vi", and by the default.
  const std::vector<Request> requests = {
      {"en-US,en;q=0.9", 1, "1 file"}, {"zh-TW", 2, "2 个文件"}, {"vi, en;q=0.1", 3, "3 files"}, {"", 1, "1 个文件"}};
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (const auto& request : requests) {
    // request is copied because the loop variable changes while the threads run; wrong is shared
    // by reference and must be atomic. Each thread builds 500 localizers on the one bundle.
    threads.emplace_back([&, request] {
      for (int i = 0; i < 500; ++i) {
        const Localizer localizer(bundle_, "", "", request.accept_language);
        if (localizer.Localize("files", json{{"PluralCount", request.count}}) != request.message) ++wrong;
      }
    });
  }
  // Joining comes before the check, so that the count is final and no thread outlives the
  // variables it refers to.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(SampleLocales, LoadWithTheErrorMessagesInBothLanguages) {
  const auto bundle = Bundle::Load(VESPRIN_SAMPLE_LOCALE_DIR);
  // The whole list is compared, so adding a language to the sample directory means changing this
  // line.
  EXPECT_EQ(bundle->Languages(), (std::vector<std::string>{"en", "zh"}));
  EXPECT_EQ(Localizer(bundle, "", "", "").Localize("100030003"), "未找到请求路由");
  EXPECT_EQ(Localizer(bundle, "en", "", "").Localize("100030003"), "Route not found");
  for (const char* id : {"100010002", "100030002", "100030006", "405", "429", "500"}) {
    // Only the presence of the id is checked; an empty text would pass too.
    EXPECT_TRUE(bundle->Find("zh", id)) << id;
    EXPECT_TRUE(bundle->Find("en", id)) << id;
  }
}

TEST(ExecuteTemplate, PlaceholdersAndLiteralText) {
  // In nlohmann's brace syntax a list made up of pairs that start with a string becomes an object,
  // otherwise an array: "Inner" is an object, "List" an array.
  const json data = {{"Name", "Ann"},
                     {"Age", 30},
                     {"Ratio", 0.5},
                     {"Ok", true},
                     {"Null", nullptr},
                     {"List", {1, 2}},
                     {"Inner", {{"City", "Oslo"}}}};
  // ".Name.X" is a valid path that steps into a text, so it gives "<no value>"; "{{Name}}" and "{{
  // if .Ok }}" do not start with a dot and stay literal, as does the unclosed "{{.}".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"{{.Name}}", "Ann"},
      {"{{ .Name }}!", "Ann!"},
      {"{{.Age}} {{.Ratio}} {{.Ok}}", "30 0.5 true"},
      {"{{.Null}}|{{.Missing}}", "<no value>|<no value>"},
      {"{{.List}}", "[1 2]"},
      {"{{.Inner.City}} {{.Inner.Zip}} {{.Name.X}}", "Oslo <no value> <no value>"},
      {"{{.name}}", "<no value>"},  // names are case-sensitive
      {"{{Name}} {{ if .Ok }} {{.}", "{{Name}} {{ if .Ok }} {{.}"},
      {"{{.Na me}}", "{{.Na me}}"},
      {"a {{", "a {{"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ExecuteTemplate(text, data), want) << text;
  // Data that is no object has no members, but "{{.}}" can still print it whole.
  EXPECT_EQ(ExecuteTemplate("{{.Name}}", json()), "<no value>");
  EXPECT_EQ(ExecuteTemplate("{{.Name}}", json::array({1})), "<no value>");
  EXPECT_EQ(ExecuteTemplate("{{.}}", json("x")), "x");
  EXPECT_EQ(ExecuteTemplate("{{.}}", json()), "<no value>");
}

}  // namespace
}  // namespace service::web::i18n
