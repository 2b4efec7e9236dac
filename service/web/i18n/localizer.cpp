/*
 * Turns a message id into the text for one request. The first non-empty language preference is
 * matched against the bundle, the message is looked up in that language and then in the default
 * one, and its placeholders are filled from JSON data. A count in the same data picks the plural
 * form before the lookup. Nothing is cached, so each call repeats the language match.
 */
#include "service/web/i18n/localizer.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "service/fmtx/fmtx.h"

namespace service::web::i18n {

namespace {

constexpr std::string_view kNoValue = "<no value>";

// Plain ASCII ranges keep the result independent of the C locale; a name with other letters is no
// field path and its placeholder stays as written.
bool IdentifierStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IdentifierPart(char c) { return IdentifierStart(c) || (c >= '0' && c <= '9'); }

std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The value a field path ".A.B" names in data; nullptr when it names none.
// Returns false when the text is no field path at all.
bool Lookup(std::string_view path, const nlohmann::json& data, const nlohmann::json*& out) {
  if (path.empty() || path.front() != '.') return false;
  out = &data;
  if (path == ".") return true;
  path.remove_prefix(1);
  while (true) {
    const size_t dot = path.find('.');
    const std::string_view name = path.substr(0, dot);
    if (name.empty() || !IdentifierStart(name.front())) return false;
    for (char c : name) {
      if (!IdentifierPart(c)) return false;
    }
    // Once a member is missing, out stays null but the loop goes on, because the rest of the path
    // must still be checked: ".Missing.B" is a path without a value, ".Missing.B C" is no path and
    // returns false.
    if (out) {
      if (!out->is_object()) {
        out = nullptr;
      } else {
        const auto member = out->find(name);
        out = member == out->end() ? nullptr : &*member;
      }
    }
    if (dot == std::string_view::npos) return true;
    path.remove_prefix(dot + 1);
  }
}

void AppendValue(std::string& out, const nlohmann::json* value) {
  if (!value || value->is_null()) {
    out += kNoValue;
  } else if (value->is_string()) {
    out += value->get_ref<const std::string&>();
  } else {
    out += fmtx::Sprint(*value);
  }
}

// The plural count of the template data, when it has one.
std::optional<double> PluralCount(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto count = data.find("PluralCount");
  if (count == data.end()) return std::nullopt;
  if (count->is_number()) return count->get<double>();
  if (count->is_string()) {
    const std::string& text = count->get_ref<const std::string&>();
    char* end = nullptr;
    const double n = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "1" gives 1, "1x" stops at "x" and gives none. The empty
    // text needs its own test, since strtod stops at its terminator and would pass as 0.
    if (!text.empty() && *end == '\0') return n;
  }
  return std::nullopt;
}

// A function-local static, so the returned reference stays valid after the call and its first use
// from several threads is synchronised by the language.
const nlohmann::json& NoData() {
  static const nlohmann::json null_value;
  return null_value;
}

}  // namespace

std::string ExecuteTemplate(std::string_view text, const nlohmann::json& data) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t open = text.find("{{");
    if (open == std::string_view::npos) break;
    // The nearest "}}" closes the placeholder, so "{{ {{.Name}}" is one unit, no field path, and
    // kept whole. An opening without a close ends the loop and the tail is appended unchanged.
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out += text.substr(0, open);
    const nlohmann::json* value = nullptr;
    if (Lookup(TrimBlanks(text.substr(open + 2, close - open - 2)), data, value)) {
      AppendValue(out, value);
    } else {
      out += text.substr(open, close + 2 - open);
    }
    // Continues behind the placeholder in the template only; braces inside an inserted value are
    // not expanded again.
    text.remove_prefix(close + 2);
  }
  out += text;
  return out;
}

std::string ChooseLanguage(const Bundle& bundle, std::string_view lang, std::string_view x_request_locale,
                           std::string_view accept_language) {
  // Only one preference is used: when the first non-empty one matches nothing, the default is
  // taken and the later ones are not tried.
  const std::string_view wanted = !lang.empty() ? lang : !x_request_locale.empty() ? x_request_locale : accept_language;
  std::string chosen = wanted.empty() ? std::string() : bundle.Match(wanted);
  return chosen.empty() ? std::string(Bundle::kDefaultLanguage) : chosen;
}

Localizer::Localizer(std::shared_ptr<const Bundle> bundle, std::string_view lang, std::string_view x_request_locale,
                     std::string_view accept_language)
    : bundle_(std::move(bundle)), lang_(lang), x_request_locale_(x_request_locale), accept_language_(accept_language) {}

std::string Localizer::Language() const { return ChooseLanguage(*bundle_, lang_, x_request_locale_, accept_language_); }

std::optional<std::string> Localizer::Localize(std::string_view message_id) const {
  return Localize(message_id, NoData());
}

std::optional<std::string> Localizer::Localize(std::string_view message_id, const nlohmann::json& template_data) const {
  const std::optional<double> count = PluralCount(template_data);
  const auto find = [&](std::string_view tag) {
    // The form is worked out per language, inside the lookup, because the same count can be kOne
    // in the chosen language and kOther in the fallback.
    const PluralForm form = count ? bundle_->Plural(tag, *count) : PluralForm::kOther;
    return bundle_->Find(tag, message_id, form);
  };
  const std::string language = Language();
  const std::string* message = find(language);
  if (!message && language != Bundle::kDefaultLanguage) message = find(Bundle::kDefaultLanguage);
  if (!message) return std::nullopt;
  return ExecuteTemplate(*message, template_data);
}

}  // namespace service::web::i18n
