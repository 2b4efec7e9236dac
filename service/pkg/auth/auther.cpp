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

}  // namespace service::pkg::auth
