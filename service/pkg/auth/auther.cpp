/*
 * Supplies the base behaviour of a token authority: destroying, generating and parsing throw
 * std::logic_error unless overridden, while CheckTokens works on top of whatever ParseUserID the
 * derived class has.
 */
#include "service/pkg/auth/auther.h"

#include <stdexcept>

namespace service::pkg::auth {

namespace {
[[noreturn]] void NotBuilt() { throw std::logic_error("token authority not built"); }
}  // namespace

void Auther::DestroyToken(const context::Context&, const std::string&) const { NotBuilt(); }

std::unique_ptr<TokenInfo> Auther::GenerateToken(const context::Context&, const auth::Custom&, const std::string&,
                                                 const std::string&) const {
  NotBuilt();
}

TokenUser Auther::ParseUserID(const context::Context&, const std::string&) const { NotBuilt(); }

std::vector<errors::Error> Auther::CheckTokens(const context::Context& ctx,
                                               const std::vector<std::string>& tokens) const {
  std::vector<errors::Error> errors(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    try {
      (void)ParseUserID(ctx, tokens[i]);
    } catch (...) {
      // Keeping the failure in the token's own slot lets the loop go on and keeps results aligned
      // with tokens. The base ParseUserID's logic_error lands here too.
      errors[i] = errors::CurrentError();
    }
  }
  return errors;
}

}  // namespace service::pkg::auth
