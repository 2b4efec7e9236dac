// Where revoked tokens are remembered until they expire. Shared by all tasks;
// implementations keep their state in the backing store only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "service/context/context.h"

namespace service::pkg::auth {

class Storer {
 public:
  virtual ~Storer() = default;
  // Whether the token is revoked. Throws when the store cannot be asked.
  virtual bool Check(const context::Context& ctx, const std::string& token) const = 0;
  // Check of each token; a store may ask about all of them in one round trip.
  // Throws when the store cannot be asked.
  virtual std::vector<bool> CheckMany(const context::Context& ctx, const std::vector<std::string>& tokens) const {
    std::vector<bool> revoked;
    revoked.reserve(tokens.size());
    for (const std::string& t : tokens) revoked.push_back(Check(ctx, t));
    return revoked;
  }
  // Marks the token revoked for `expiration` (none when not positive).
  virtual void Set(const context::Context& ctx, const std::string& token,
                   std::chrono::milliseconds expiration) const = 0;
};

}  // namespace service::pkg::auth
