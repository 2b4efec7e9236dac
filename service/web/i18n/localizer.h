// The localiser of one request: the shared Bundle and the request's language
// preferences, resolved when a message is asked for.
//
// Threads: a Localizer is a small value (a shared pointer to the immutable
// Bundle and three texts); it keeps no state between calls, so one object may
// be used from any thread, and copies are cheap.
//
// Language choice, in this order: the query parameter "lang" when not empty,
// else the header "x-request-locale" when not empty, else the header
// "Accept-Language"; the chosen text is matched against the loaded languages
// (Bundle::Match). An empty choice, or a language lacking the message, uses
// Chinese (Bundle::kDefaultLanguage).
//
// Templates: "{{.Name}}" in a message is replaced by the member Name of the
// template data (an object; "{{.A.B}}" walks nested objects, "{{.}}" is the
// whole data), printed as the platform prints a value (%v). A missing member,
// null, or data that is no object gives "<no value>". Other "{{...}}" text is
// kept as written. The plural form is picked from the data's member
// "PluralCount" (a number, or a text holding one) when present, else "other".
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service/web/i18n/bundle.h"

namespace service::web::i18n {

// The language chosen for one request: a canonical tag of a loaded language,
// or Bundle::kDefaultLanguage for an empty choice.
std::string ChooseLanguage(const Bundle& bundle, std::string_view lang, std::string_view x_request_locale,
                           std::string_view accept_language);

class Localizer {
 public:
  // bundle must not be null.
  Localizer(std::shared_ptr<const Bundle> bundle, std::string_view lang, std::string_view x_request_locale,
            std::string_view accept_language);

  // The language messages are looked for in first (see ChooseLanguage).
  std::string Language() const;

  // The message for message_id with template_data (json::Value) filled in.
  // std::nullopt when neither the chosen language nor Chinese has the id; a
  // message that is found but empty gives an empty text.
  std::optional<std::string> Localize(std::string_view message_id) const;
  std::optional<std::string> Localize(std::string_view message_id, const nlohmann::json& template_data) const;

 private:
  std::shared_ptr<const Bundle> bundle_;
  std::string lang_;
  std::string x_request_locale_;
  std::string accept_language_;
};

// Fills the "{{.Name}}" placeholders of text from data (see above).
std::string ExecuteTemplate(std::string_view text, const nlohmann::json& data);

}  // namespace service::web::i18n
