// Where revoked tokens are remembered until they expire. Shared by all tasks;
// implementations keep their state in the backing store only.
#pragma once

#include <chrono>
#include <string>

#include "service/context/context.h"

namespace service::pkg::auth {

class Storer {
 public:
  virtual ~Storer() = default;
  // Whether the token is revoked. Throws when the store cannot be asked.
  virtual bool Check(const context::Context& ctx, const std::string& token) const = 0;
  // Marks the token revoked for `expiration` (none when not positive).
  virtual void Set(const context::Context& ctx, const std::string& token,
                   std::chrono::milliseconds expiration) const = 0;
};

}  // namespace service::pkg::auth
