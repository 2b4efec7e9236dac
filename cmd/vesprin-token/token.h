// Access tokens for a local run: what a logged-in client would carry, signed
// with the settings of a configuration file.
#pragma once

#include <cstdint>
#include <string>

namespace cmd::vesprin_token {

struct Request {
  std::string conf = "./configs/config.yaml";
  std::string project = "default";
  std::string user = "admin";
  std::int64_t expired = 0;  // seconds; 0: the file's App.JWTAuth.Expired
};

// A signed "project" token for the request's project and user, under the
// file's App.JWTAuth settings (the file layer and the environment, as the
// service reads them; the etcd document is not consulted). Throws when the
// file cannot be read or names no signing key.
std::string MakeToken(const Request& request);

}  // namespace cmd::vesprin_token
