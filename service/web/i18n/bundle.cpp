/*
 * Loads a directory of YAML files, one per language, and serves their messages. Load lists, sorts
 * and parses the files, then builds an ICU matcher over the languages; a bad file makes the whole
 * load throw. Afterwards Match turns an Accept-Language text into a loaded tag, Plural turns that
 * tag and a number into a plural form, and Find uses tag, message id and form to get the text.
 * These lookups leave the loaded data unchanged and compare tags exactly, so callers pass
 * canonical tags.
 */
#include "service/web/i18n/bundle.h"

#include <unicode/localematcher.h>
#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace service::web::i18n {

namespace {

// The order must be that of PluralForm, since positions here are cast to that enum and index
// Message::forms. The spellings are the plural keywords of ICU.
constexpr std::array<std::string_view, 6> kFormNames = {"zero", "one", "two", "few", "many", "other"};
constexpr std::string_view kSuffix = ".yaml";

struct Message {
  // Indexed by PluralForm; a plain text message has only "other".
  std::array<std::optional<std::string>, 6> forms;
};

// One loaded file with what ICU derives from its tag. rules may be null, in which case Plural
// answers kOther, and script may be empty, in which case Match does not pick the language by
// script. std::less<> lets messages be searched with a string_view without building a string.
struct Language {
  std::string tag;
  icu::Locale locale;
  std::string script;  // ScriptOf(locale)
  std::unique_ptr<icu::PluralRules> rules;
  std::map<std::string, Message, std::less<>> messages;
};

[[noreturn]] void Fail(const std::filesystem::path& path, std::string_view problem) {
  throw std::runtime_error("locale file " + path.string() + ": " + std::string(problem));
}

std::optional<icu::Locale> ParseTag(std::string_view text) {
  if (text.empty()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // The length is passed along because the view need not end in a null character.
  icu::Locale locale = icu::Locale::forLanguageTag(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                                                   status);
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  return locale;
}

// Writes the tag in canonical form, so "zh-cn" comes out as "zh-CN". An empty string means that
// ICU could not express the locale as a tag.
std::string ToTag(const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::string tag = locale.toLanguageTag<std::string>(status);
  return U_FAILURE(status) ? std::string() : tag;
}

// The script a language is written in, with its likely subtags added.
// Simplified and Traditional Han are variants of one script (Hani), so a
// reader of zh-TW gets zh-CN rather than an unrelated language.
std::string ScriptOf(const icu::Locale& locale) {
  icu::Locale maximized(locale);
  UErrorCode status = U_ZERO_ERROR;
  // zh-TW gains Hant and zh-CN gains Hans here; both are folded to Hani below and so compare equal
  // in Match.
  maximized.addLikelySubtags(status);
  if (U_FAILURE(status)) return std::string();
  std::string script = maximized.getScript();
  if (script == "Hans" || script == "Hant") script = "Hani";
  return script;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(path, std::string("cannot read: ") + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets the fail state of text, not of in, so it passes this check and reads as an
  // empty string.
  if (in.bad()) Fail(path, "cannot read");
  return std::move(text).str();
}

// A YAML null, such as an id with nothing after the colon, counts as a present but empty text.
std::string ScalarText(const YAML::Node& node) { return node.IsNull() ? std::string() : node.Scalar(); }

// A scalar or null fills the "other" form alone; a map fills one slot for each plural keyword it
// has. In both cases a returned message has "other", which Find relies on.
Message ParseMessage(const std::filesystem::path& path, const std::string& id, const YAML::Node& node) {
  Message message;
  if (node.IsNull() || node.IsScalar()) {
    message.forms[static_cast<size_t>(PluralForm::kOther)] = ScalarText(node);
    return message;
  }
  if (!node.IsMap()) Fail(path, "message \"" + id + "\" is neither a text nor a map of plural forms");
  for (const auto& member : node) {
    if (!member.first.IsScalar()) Fail(path, "message \"" + id + "\" has a key that is not a text");
    const std::string& key = member.first.Scalar();
    // This check comes before the skip of "description", so a description must be a text as well
    // even though it is not kept.
    if (!member.second.IsNull() && !member.second.IsScalar()) {
      Fail(path, "message \"" + id + "\": \"" + key + "\" is not a text");
    }
    if (key == "description") continue;
    auto form = std::find(kFormNames.begin(), kFormNames.end(), key);
    if (form == kFormNames.end()) Fail(path, "message \"" + id + "\" has the unknown key \"" + key + "\"");
    message.forms[static_cast<size_t>(form - kFormNames.begin())] = ScalarText(member.second);
  }
  // Find dereferences this form without a check when the wanted one is absent, so a message
  // without it must not get through.
  if (!message.forms[static_cast<size_t>(PluralForm::kOther)]) {
    Fail(path, "message \"" + id + "\" has plural forms but no \"other\"");
  }
  return message;
}

std::map<std::string, Message, std::less<>> ParseFile(const std::filesystem::path& path) {
  const std::string text = ReadFile(path);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    Fail(path, std::string("malformed: ") + e.what());
  }
  std::map<std::string, Message, std::less<>> messages;
  // An empty or comment-only file is a valid language without messages.
  if (root.IsNull()) return messages;
  if (!root.IsMap()) Fail(path, "malformed: not a map from message id to message");
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) Fail(path, "malformed: a message id is not a text");
    const std::string& id = entry.first.Scalar();
    // An id met again replaces the earlier message.
    messages.insert_or_assign(id, ParseMessage(path, id, entry.second));
  }
  return messages;
}

// One entry of an Accept-Language text.
struct Wanted {
  icu::Locale locale;
  double q;
};

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Wanted languages by descending q, header order among equal q. Entries with
// a bad tag or q-value, "*", and q=0 are left out.
std::vector<icu::Locale> ParseAcceptLanguage(std::string_view text) {
  // For "en;q=0.5, zh-CN, fr;q=0" the result is zh-CN (q is 1 by default), then en; fr is dropped.
  std::vector<Wanted> wanted;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);

    const size_t semi = item.find(';');
    const std::string_view range = Trim(item.substr(0, semi));
    double q = 1;
    bool valid = true;
    std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    while (!params.empty()) {
      const size_t next = params.find(';');
      const std::string_view param = Trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      // Parameters other than q are ignored and do not spoil the entry.
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
      // strtod needs a terminated string, which a view into the header does not give.
      const std::string value(Trim(param.substr(2)));
      char* end = nullptr;
      q = std::strtod(value.c_str(), &end);
      // Rejects trailing characters such as "0.5x". The range test is written as a negation so
      // that NaN, which strtod accepts, fails too. Once valid is false, a later good q does not
      // restore it.
      if (value.empty() || *end != '\0' || !(q >= 0 && q <= 1)) valid = false;
    }
    if (!valid || q <= 0 || range.empty() || range == "*") continue;
    if (auto locale = ParseTag(range)) wanted.push_back({*locale, q});
  }
  // The sort must be stable to keep header order among equal q values.
  std::stable_sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) { return a.q > b.q; });
  std::vector<icu::Locale> out;
  out.reserve(wanted.size());
  for (auto& w : wanted) out.push_back(std::move(w.locale));
  return out;
}

}  // namespace

struct Bundle::Impl {
  std::vector<std::string> tags;       // file-name order
  std::vector<Language> languages;     // same order
  std::unique_ptr<icu::LocaleMatcher> matcher;  // null when nothing is loaded

  // A linear scan that compares spelling exactly: "zh-cn" does not find "zh-CN". The pointer leads
  // into languages, so it holds only while that vector does not grow.
  const Language* Find(std::string_view tag) const {
    for (const auto& language : languages) {
      if (language.tag == tag) return &language;
    }
    return nullptr;
  }
};

std::string CanonicalTag(std::string_view text) {
  auto locale = ParseTag(text);
  return locale ? ToTag(*locale) : std::string();
}

std::shared_ptr<const Bundle> Bundle::Load(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  const auto list_failure = [&dir](const std::error_code& e) {
    return std::runtime_error("locale directory " + dir.string() + ": cannot list: " + e.message());
  };
  if (ec) throw list_failure(ec);
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw list_failure(ec);
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || !name.ends_with(kSuffix)) continue;
    // Symbolic links count as what they point at; a dangling one is no file.
    const auto status = it->status(ec);
    // Tested before ec, because a missing target can set the error code as well and must be
    // skipped, not reported.
    if (status.type() == std::filesystem::file_type::not_found) {
      ec.clear();
      continue;
    }
    if (ec) throw std::runtime_error("locale file " + it->path().string() + ": " + ec.message());
    if (std::filesystem::is_regular_file(status)) names.push_back(name);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // shows up here.
  if (ec) throw list_failure(ec);
  // Directory order is unspecified. Sorting fixes which language comes first, and with it the last
  // resort of Match and the winner among languages of one script.
  std::sort(names.begin(), names.end());

  auto impl = std::make_unique<Impl>();
  for (const auto& name : names) {
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
    auto locale = ParseTag(stem);
    std::string tag = locale ? ToTag(*locale) : std::string();
    if (tag.empty()) Fail(dir / name, "\"" + std::string(stem) + "\" is not a BCP 47 language tag");
    // Names such as "zh-CN.yaml" and "zh-cn.yaml" share one canonical tag, and a second entry
    // would make the tag ambiguous.
    if (impl->Find(tag)) continue;  // another spelling of a loaded tag

    Language language;
    language.messages = ParseFile(dir / (tag + std::string(kSuffix)));
    UErrorCode status = U_ZERO_ERROR;
    language.rules.reset(icu::PluralRules::forLocale(*locale, status));
    if (U_FAILURE(status)) language.rules.reset();
    language.script = ScriptOf(*locale);
    // Moved last, as the plural rules and the script are derived from it above.
    language.locale = std::move(*locale);
    language.tag = tag;
    impl->tags.push_back(std::move(tag));
    impl->languages.push_back(std::move(language));
  }

  if (!impl->languages.empty()) {
    icu::LocaleMatcher::Builder builder;
    // Locales are added in the order of languages, so the index the matcher reports is also an
    // index into tags.
    for (const auto& language : impl->languages) builder.addSupportedLocale(language.locale);
    // Without a default the matcher reports index -1 when nothing fits, which lets Match go on to
    // its script fallback.
    builder.setNoDefaultLocale();
    UErrorCode status = U_ZERO_ERROR;
    auto matcher = std::make_unique<icu::LocaleMatcher>(builder.build(status));
    if (U_FAILURE(status)) {
      throw std::runtime_error("locale directory " + dir.string() + ": cannot build the language matcher: " +
                               u_errorName(status));
    }
    impl->matcher = std::move(matcher);
  }
  return std::shared_ptr<const Bundle>(new Bundle(std::move(impl)));
}

Bundle::Bundle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bundle::~Bundle() = default;

const std::vector<std::string>& Bundle::Languages() const { return impl_->tags; }

bool Bundle::HasLanguage(std::string_view canonical_tag) const { return impl_->Find(canonical_tag) != nullptr; }

// Tries the ICU matcher, then a language in the same script, then the first loaded one. An empty
// result means that nothing is loaded or that the text has no usable entry, so the caller can tell
// "no wish" from "no match".
std::string Bundle::Match(std::string_view accept_language) const {
  if (!impl_->matcher) return std::string();
  const std::vector<icu::Locale> wanted = ParseAcceptLanguage(accept_language);
  if (wanted.empty()) return std::string();

  // The range refers to wanted, which must stay alive and unchanged until the match is done.
  icu::Locale::RangeIterator<std::vector<icu::Locale>::const_iterator> range(wanted.begin(), wanted.end());
  UErrorCode status = U_ZERO_ERROR;
  const auto result = impl_->matcher->getBestMatchResult(range, status);
  if (U_SUCCESS(status) && result.getSupportedIndex() >= 0) {
    return impl_->tags[static_cast<size_t>(result.getSupportedIndex())];
  }
  // The reader's order counts first, file order second. With en and zh-CN loaded, "fr" has no
  // close match but shares the Latin script with en, so en is returned.
  for (const auto& locale : wanted) {
    const std::string script = ScriptOf(locale);
    if (script.empty()) continue;
    for (const auto& language : impl_->languages) {
      if (language.script == script) return language.tag;
    }
  }
  // Not empty here, because a matcher exists only when at least one language was loaded. With en
  // and zh-CN loaded, "ru" ends up here and gets en.
  return impl_->tags.front();
}

// Null means an unknown language or message id; an absent plural form falls back to "other"
// instead. The pointer leads into the bundle's own data, so the caller must keep the bundle alive
// while using it.
const std::string* Bundle::Find(std::string_view canonical_tag, std::string_view message_id,
                                PluralForm form) const {
  const Language* language = impl_->Find(canonical_tag);
  if (!language) return nullptr;
  const auto message = language->messages.find(message_id);
  if (message == language->messages.end()) return nullptr;
  const auto& chosen = message->second.forms[static_cast<size_t>(form)];
  return chosen ? &*chosen : &*message->second.forms[static_cast<size_t>(PluralForm::kOther)];
}

// With the English rules, 1 gives "one" and 5 gives "other". An unknown tag, missing rules or a
// keyword outside kFormNames gives kOther, the form each message is sure to have.
PluralForm Bundle::Plural(std::string_view canonical_tag, double n) const {
  const Language* language = impl_->Find(canonical_tag);
  if (!language || !language->rules) return PluralForm::kOther;
  std::string keyword;
  language->rules->select(n).toUTF8String(keyword);
  const auto form = std::find(kFormNames.begin(), kFormNames.end(), keyword);
  return form == kFormNames.end() ? PluralForm::kOther : static_cast<PluralForm>(form - kFormNames.begin());
}

}  // namespace service::web::i18n
