// Message catalogue of the service: one message file per language, loaded
// once from the locale directory.
//
// Threads: a Bundle is immutable once Load returns and is shared by every
// request thread; all its members are const and safe to call concurrently.
//
// Locale directory: every regular file whose name ends with ".yaml" and does
// not begin with "." names a language by its BCP 47 tag ("zh.yaml",
// "zh-CN.yaml", "en.yaml"). The language's messages are read from the file
// named by the tag's canonical form, so names must be canonical tags
// ("zh-cn.yaml" is looked for as "zh-CN.yaml"). Other entries are ignored.
//
// Message file (YAML): a map from message id to a message. A message is
// either a text, or a map of plural forms with an optional description:
//
//   100030003: 未找到请求路由
//   greeting: "Hello {{.Name}}"
//   items:
//     description: shown in the basket
//     one: "{{.PluralCount}} item"
//     other: "{{.PluralCount}} items"
//
// Plural forms are the CLDR categories "zero", "one", "two", "few", "many"
// and "other"; "other" is required, it is used when the language's rules pick
// a form the message lacks. An empty or null document has no messages; a
// null message is an empty text. Anything else (a list, unknown keys in a
// message map, nested maps) makes the file malformed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace service::web::i18n {

// The plural categories, in CLDR order.
enum class PluralForm { kZero, kOne, kTwo, kFew, kMany, kOther };

class Bundle {
 public:
  // The language used when a request chooses none, or one without messages.
  static constexpr std::string_view kDefaultLanguage = "zh";

  // Loads every language file of dir. Throws std::runtime_error naming the
  // path and the problem when the directory cannot be listed, a file name is
  // no language tag, or a file cannot be read or is malformed.
  static std::shared_ptr<const Bundle> Load(const std::filesystem::path& dir);

  ~Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Canonical tags of the loaded languages, in file-name order.
  const std::vector<std::string>& Languages() const;
  bool HasLanguage(std::string_view canonical_tag) const;

  // The loaded language that best matches an Accept-Language text (a single
  // tag is a list of one; q-values order the wanted languages, q=0 excludes
  // one). When none is close: a loaded language written in the same script
  // as a wanted one (Simplified and Traditional Han count as one script),
  // else the first loaded language in file-name order.
  // Empty when the text names no valid language or nothing is loaded.
  std::string Match(std::string_view accept_language) const;

  // The text of message_id in that language in the given plural form; a
  // form the message lacks, and any form of a plain text message, give its
  // "other" text. nullptr when the language or the id is unknown.
  const std::string* Find(std::string_view canonical_tag, std::string_view message_id,
                          PluralForm form = PluralForm::kOther) const;

  // The plural form the language's rules give for n (kOther for an unknown
  // language).
  PluralForm Plural(std::string_view canonical_tag, double n) const;

  struct Impl;

 private:
  explicit Bundle(std::unique_ptr<Impl> impl);
  std::unique_ptr<const Impl> impl_;
};

// The canonical form of a BCP 47 tag ("zh-cn" -> "zh-CN"); empty when text is
// no well-formed tag.
std::string CanonicalTag(std::string_view text);

}  // namespace service::web::i18n
