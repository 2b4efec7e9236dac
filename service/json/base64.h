// Standard Base64 (RFC 4648, with padding), as the platform writes byte lists.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace service::json {

std::string Base64Encode(std::span<const std::uint8_t> data);
std::string Base64Encode(std::string_view data);
void AppendBase64(std::string& out, std::span<const std::uint8_t> data);

// Decodes padded standard Base64; line breaks (\r, \n) are skipped. Throws
// "illegal base64 data at input byte N" at the first byte that does not fit.
std::vector<std::uint8_t> Base64Decode(std::string_view text);

}  // namespace service::json
