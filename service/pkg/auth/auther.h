// The token authority: issues, verifies and revokes access tokens.
// Interface of a part not built yet: its operations (DestroyToken,
// GenerateToken, ParseUserID) come with the token authority; the wiring only
// owns it and hands it on.
#pragma once

namespace service::pkg::auth {

class Auther {
 public:
  virtual ~Auther() = default;
};

}  // namespace service::pkg::auth
