#include "service/web/middleware/token.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/fmtx/fmtx.h"
#include "service/pkg/auth/auther.h"
#include "service/web/ginx/ginx.h"

namespace service::web::middleware {

namespace {

constexpr const char* kQueltTokenType = "quelt";
constexpr const char* kProjectTokenType = "project";

}  // namespace

HandlerFunc TokenMiddleware(pkg::auth::Auther& auth, std::string root_user_name, std::vector<SkipperFunc> skippers) {
  return [&auth, root = std::move(root_user_name), skippers = std::move(skippers)](RequestContext& c) {
    if (SkipHandler(c, skippers)) {
      c.Next();
      return;
    }
    const std::string project = ginx::GetProjectID(c);
    const std::string token = ginx::GetToken(c);
    if (token.empty()) {
      c.Next();
      return;
    }
    pkg::auth::TokenUser user;
    try {
      user = auth.ParseUserID(c.RequestCtx(), token);
    } catch (const std::exception& e) {
      ginx::ResError(c, e);
      return;
    }
    if (user.Custom.TokenType == kQueltTokenType) {
      std::unique_ptr<pkg::auth::TokenInfo> info;
      try {
        info = auth.GenerateToken(c.RequestCtx(), pkg::auth::Custom{kProjectTokenType}, project, root);
      } catch (const std::exception& e) {
        ginx::ResError(c, e);
        return;
      }
      // Later handlers read the token from the header: the exchanged one replaces it there.
      c.SetRequestHeader("Authorization", fmtx::Sprintf("%s %s", info->GetTokenType(), info->GetAccessToken()));
    }
    c.Next();
  };
}

}  // namespace service::web::middleware
