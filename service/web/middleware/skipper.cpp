/*
 * Lets a middleware step aside: the list check stops at the first function that returns true, and
 * the prefix builder makes one such function.
 */
#include "service/web/middleware/skipper.h"

#include <utility>

namespace service::web::middleware {

bool SkipHandler(const RequestContext& c, const std::vector<SkipperFunc>& skippers) {
  for (const SkipperFunc& skip : skippers) {
    // Calling an empty std::function would throw, so such an entry is passed over.
    if (skip && skip(c)) return true;
  }
  return false;
}

SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const RequestContext& c) {
    for (const std::string& prefix : prefixes) {
      if (c.Path().starts_with(prefix)) return false;
    }
    return true;
  };
}

}  // namespace service::web::middleware
