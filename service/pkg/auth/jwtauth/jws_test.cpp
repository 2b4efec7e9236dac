/*
 * Checks the token format against libjwt in both directions, with one shared key and each HMAC
 * method: libjwt decodes a token the authority issued, then the authority parses one that libjwt
 * built. A separate test covers the segment encoding alone, malformed input included.
 */
#include "service/pkg/auth/jwtauth/jws.h"

#include <gtest/gtest.h>
#include <jwt.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "service/pkg/auth/jwtauth/jwt_auth.h"

namespace service::pkg::auth::jwtauth {
namespace {

const std::string kKey = "interop-signing-key";

struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

const unsigned char* KeyBytes() { return reinterpret_cast<const unsigned char*>(kKey.data()); }

// Another JWT implementation checks our encoding, signatures and claims.
TEST(Jws, TokensInteroperateWithAnIndependentImplementation) {
  for (const SigningMethod method : {SigningMethod::HS256, SigningMethod::HS384, SigningMethod::HS512}) {
    SCOPED_TRACE(std::string(Alg(method)));
    auto auth = New(nullptr, {SetSigningKey(kKey), SetSigningMethod(method)});
    const std::string ours =
        auth->GenerateToken(context::Background(), Custom{"quelt"}, "p1", "u1")->GetAccessToken();
    jwt_t* raw = nullptr;
    ASSERT_EQ(jwt_decode(&raw, ours.c_str(), KeyBytes(), static_cast<int>(kKey.size())), 0);
    // Ownership is taken only after the assertion, when raw is known to be set; raw can then be
    // reused for the second token.
    JwtPtr decoded(raw);
    EXPECT_STREQ(jwt_alg_str(jwt_get_alg(decoded.get())), std::string(Alg(method)).c_str());
    EXPECT_STREQ(jwt_get_grant(decoded.get(), "sub"), "u1");
    EXPECT_STREQ(jwt_get_grant(decoded.get(), "projectId"), "p1");

    ASSERT_EQ(jwt_new(&raw), 0);
    JwtPtr theirs(raw);
    const jwt_alg_t alg = jwt_str_alg(std::string(Alg(method)).c_str());
    ASSERT_EQ(jwt_set_alg(theirs.get(), alg, KeyBytes(), static_cast<int>(kKey.size())), 0);
    const long now = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Ten minutes ahead, so the expiry check in ParseUserID passes.
    ASSERT_EQ(jwt_add_grant_int(theirs.get(), "exp", now + 600), 0);
    ASSERT_EQ(jwt_add_grant(theirs.get(), "sub", "u2"), 0);
    // Added as JSON because "custom" is a nested object; the names must match those in
    // CustomClaims::JsonFields.
    ASSERT_EQ(jwt_add_grants_json(theirs.get(), R"({"projectId":"p2","custom":{"tokenType":"project"}})"), 0);
    char* text = jwt_encode_str(theirs.get());
    ASSERT_NE(text, nullptr);
    // The text is copied before the buffer allocated by libjwt is released, so a later failure
    // cannot leak it.
    const std::string token(text);
    std::free(text);
    const TokenUser user = auth->ParseUserID(context::Background(), token);
    EXPECT_EQ(user.UserID, "u2");
    EXPECT_EQ(user.ProjectID, "p2");
    EXPECT_EQ(user.Custom.TokenType, "project");
  }
}

TEST(Jws, SegmentsRoundTripAndRejectStrayBits) {
  // Lengths 0 to 6 cover every remainder modulo 3; the last string has bytes with the top bit set.
  for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    EXPECT_EQ(DecodeSegment(EncodeSegment(s)), s);
  }
  // Produces both characters in which the url alphabet differs from the standard one.
  EXPECT_EQ(EncodeSegment("\xfb\xff"), "-_8");
  EXPECT_EQ(DecodeSegment("Zm9vYg=="), "foob");
  // The final "h" is 33, binary 100001: its top two bits complete the "b" and 0001 is left over,
  // whereas the "g" of the accepted spelling leaves 0000.
  EXPECT_THROW(DecodeSegment("Zm9vYh"), std::runtime_error);  // stray bits after "foob"
  EXPECT_THROW(DecodeSegment("Z"), std::runtime_error);
  EXPECT_THROW(DecodeSegment("Zm9v+g"), std::runtime_error);  // standard, not url alphabet
}

}  // namespace
}  // namespace service::pkg::auth::jwtauth
