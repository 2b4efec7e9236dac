/*
 * Encrypts and decrypts texts with AES-CBC through OpenSSL's EVP interface, carrying the cipher
 * text as Base64. The key length picks the cipher and the key's leading bytes serve as the IV, so
 * both directions need nothing but the key. Decrypt turns OpenSSL's padding off and leaves it to
 * Unpad, which lets bad padding raise the 400 response error while a failing cipher call raises a
 * runtime error.
 */
#include "service/util/aaes/aaes.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "service/errors/response_error.h"
#include "service/json/base64.h"

namespace service::util::aaes {
namespace {

const EVP_CIPHER* CipherFor(std::size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: throw std::runtime_error("crypto/aes: invalid key size " + std::to_string(key_size));
  }
}

[[noreturn]] void BadText() { throw errors::New400Response(100050041, "加密字符串错误！"); }

// Strips PKCS#7 padding, checking every padding byte: a wrong key shows here.
void Unpad(std::string& data) {
  // Empty cipher text ends here, since a length of 0 passes the whole-block check.
  if (data.empty()) BadText();
  const auto pad = static_cast<unsigned char>(data.back());
  // The bound by data.size() keeps the subtraction below from wrapping.
  if (pad == 0 || pad > 16 || pad > data.size()) BadText();
  for (std::size_t i = data.size() - pad; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != pad) BadText();
  }
  data.resize(data.size() - pad);
}

}  // namespace

std::string Decrypt(std::string_view base64_text, std::string_view key) {
  const std::vector<std::uint8_t> cipher_text = json::Base64Decode(base64_text);
  const EVP_CIPHER* cipher = CipherFor(key.size());
  // Comes after the Base64 and key checks, so a bad key is reported before a bad length; 10 bytes
  // fail, 16 pass.
  if (cipher_text.size() % 16 != 0) throw std::runtime_error("crypto/cipher: input not full blocks");
  std::string plain(cipher_text.size() + 16, '\0');
  if (!cipher_text.empty()) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
    int out_len = 0;
    // The key pointer is passed twice, as key and as IV: CBC reads 16 IV bytes, which even the
    // shortest key has. With padding off, Update writes out every whole block, so no Final call is
    // needed.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key_bytes, key_bytes) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &out_len, cipher_text.data(),
                          static_cast<int>(cipher_text.size())) != 1) {
      throw std::runtime_error("crypto/aes: decryption failed");
    }
    plain.resize(static_cast<std::size_t>(out_len));
  } else {
    plain.clear();
  }
  Unpad(plain);
  return plain;
}

std::string Encrypt(std::string_view plain, std::string_view key, bool pad) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  // Leaves room for padding, which adds 1 to 16 bytes: 6 bytes become 16, and 16 become 32.
  std::string out(plain.size() + 32, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  int len = 0;
  int tail = 0;
  // Final writes the padded last block behind the first len bytes; without pad it fails when a
  // partial block remains.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key_bytes, key_bytes) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1) {
    throw std::runtime_error("crypto/aes: encryption failed");
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return json::Base64Encode(out);
}

}  // namespace service::util::aaes
