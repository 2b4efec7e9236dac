#include "service/web/middleware/token.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/fmtx/fmtx.h"
#include "service/pkg/auth/auther.h"
#include "service/web/ginx/ginx.h"

namespace service::web::middleware {

namespace {

constexpr const char* kQueltTokenType = "quelt";
constexpr const char* kProjectTokenType = "project";

// Later handlers read the token from the header, so the exchanged token must
// replace it there. The engine hands request headers out read-only; the
// request itself is not const, so writing them is sound.
void ReplaceRequestHeader(RequestContext& c, std::string_view name, const std::string& value) {
  auto& headers = const_cast<engine::Headers&>(c.RequestHeaders());
  std::erase_if(headers, [&](const engine::HeaderField& h) { return engine::EqualFold(h.Name, name); });
  headers.push_back(engine::HeaderField{std::string(name), value});
}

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
      ReplaceRequestHeader(c, "Authorization", fmtx::Sprintf("%s %s", info->GetTokenType(), info->GetAccessToken()));
    }
    c.Next();
  };
}

}  // namespace service::web::middleware
