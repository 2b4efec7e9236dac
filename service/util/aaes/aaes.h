// AES-CBC decryption of protected values (PKCS#7 padding, the IV being the
// key's first 16 bytes).
#pragma once

#include <string>
#include <string_view>

namespace service::util::aaes {

// Decodes base64_text (standard, padded) and decrypts it with key (16, 24 or
// 32 bytes). Throws std::runtime_error for bad Base64 ("illegal base64 data
// at input byte N"), a bad key length ("crypto/aes: invalid key size N") or
// cipher text that is not whole blocks ("crypto/cipher: input not full
// blocks"), and errors::ResponseError 100050041 "加密字符串错误！" (400) when
// the padding is not valid PKCS#7, which is what a wrong key gives.
std::string Decrypt(std::string_view base64_text, std::string_view key);

// The inverse, for whoever protects a value: PKCS#7-pads plain, encrypts it
// with key (16, 24 or 32 bytes) and returns the Base64 text; without pad the
// caller's own padding is kept (plain must then be whole blocks).
std::string Encrypt(std::string_view plain, std::string_view key, bool pad = true);

}  // namespace service::util::aaes
