// Fresh random identifiers of connections (request ids, lock session ids).
// Any thread.
#pragma once

#include <string>

namespace app::api {

// 16 random bytes as 8-4-4-4-12 lowercase hex digits; throws when the random
// source fails.
std::string NewRequestID();

}  // namespace app::api
