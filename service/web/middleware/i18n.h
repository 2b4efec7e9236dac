// Localisation: leaves the localiser of the request's language under the
// request value "i18n" (ginx::kI18nKey), where the error reply finds it.
#pragma once

#include <string>

#include "service/web/middleware/skipper.h"

namespace service::web::middleware {

// Loads the locale directory once; throws std::runtime_error (naming the
// path and the problem) when it cannot be listed or a language file name or
// file is bad. The language is chosen per request from the query parameter
// "lang", the header "x-request-locale", then "Accept-Language".
HandlerFunc GinI18nLocalize(const std::string& locale_dir);

}  // namespace service::web::middleware
