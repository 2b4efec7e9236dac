/*
 * Checks Decrypt against texts made by Encrypt, and then each way it can refuse its input. Encrypt
 * with pad set to false lets a test choose the final bytes itself, so that one padding rule at a
 * time is broken. The failures are matched by exact text, because callers see those messages.
 */
#include "service/util/aaes/aaes.h"

#include <gtest/gtest.h>

#include <string>

#include "service/errors/response_error.h"
#include "service/json/base64.h"

namespace service::util::aaes {
namespace {


const std::string kKey32 = "0123456789abcdef0123456789ABCDEF";

TEST(Decrypt, RoundTripsEveryKeySize) {
  for (const std::string& key : {std::string("0123456789abcdef"), std::string("0123456789abcdef01234567"), kKey32}) {
    // Covers padding lengths at the edges: the empty text and the 16-byte text each gain a full
    // block of 16, while "secret" gains 10.
    for (const std::string& plain : {std::string(""), std::string("secret"), std::string(16, 'x'), std::string("密码 with 17 bytes")}) {
      EXPECT_EQ(Decrypt(Encrypt(plain, key), key), plain) << key.size() << " " << plain;
    }
  }
}

void ExpectBadText(const std::string& text, const std::string& key) {
  try {
    Decrypt(text, key);
    ADD_FAILURE() << "no error for " << text;
  } catch (const errors::ResponseError& e) {
    EXPECT_EQ(e.Code, 100050041);
    EXPECT_EQ(e.StatusCode, 400);
    EXPECT_STREQ(e.what(), "加密字符串错误！");
  }
}

TEST(Decrypt, WrongKeyOrBadPaddingIsTheBadTextError) {
  ExpectBadText(Encrypt("the database password", kKey32), "ABCDEF0123456789abcdef0123456789");
  // A last byte of 3 with the two bytes before it not 3: only a full check sees it.
  ExpectBadText(Encrypt(std::string(13, 'a') + "\x01\x02\x03", kKey32, false), kKey32);
  // 0x11 is 17, one more than the largest valid padding.
  ExpectBadText(Encrypt(std::string(15, 'a') + "\x11", kKey32, false), kKey32);
  // The zero byte is built by count, since a "\0" literal would convert to an empty string.
  ExpectBadText(Encrypt(std::string(15, 'a') + std::string(1, '\0'), kKey32, false), kKey32);
  ExpectBadText("", kKey32);
}

TEST(Decrypt, OtherFailures) {
  // Each row passes the checks that come before the one it targets, so the rows also fix their
  // order.
  const struct {
    std::string text;
    std::string key;
    std::string error;
  } cases[] = {
      {"!!!!", kKey32, "illegal base64 data at input byte 0"},
      {Encrypt("x", kKey32), "short", "crypto/aes: invalid key size 5"},
      {json::Base64Encode(std::string(10, 'a')), kKey32, "crypto/cipher: input not full blocks"},
  };
  for (const auto& c : cases) {
    try {
      Decrypt(c.text, c.key);
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace service::util::aaes
