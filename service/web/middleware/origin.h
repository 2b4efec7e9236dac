// The one check of a cross-origin request's "Origin" against the allowed
// list, shared by the CORS middleware and the websocket upgrade. Light: no
// configuration, no engine.
#pragma once

#include <string>
#include <string_view>

namespace service::web::middleware {

// Whether origin is listed; "*" in the list allows every origin.
template <class List>
bool OriginListed(const List& allowed, std::string_view origin) {
  for (const std::string& a : allowed) {
    if (a == "*" || a == origin) return true;
  }
  return false;
}

}  // namespace service::web::middleware
