// What the warning statistics need of the platform: the counter system
// variables and the records' warning flag. A seam of this module until the
// platform client's system-variable operations land; the wiring adapts the
// client to it. Blocking: called from the handler tasks.
#pragma once

#include <string>

#include "service/context/context.h"
#include "service/json/value.h"

namespace app::api {

class WarnPlatform {
 public:
  virtual ~WarnPlatform() = default;
  // The value of the variable's record (its key "value" in any letter case;
  // null when it has none); throws the call's error.
  virtual service::json::Value GetSystemVariable(const service::context::Context& ctx, const std::string& projectID,
                                                 const std::string& id) = 0;
  // Writes {"value": value}; throws the call's error.
  virtual void UpdateSystemVariable(const service::context::Context& ctx, const std::string& projectID,
                                    const std::string& id, const service::json::Value& value) = 0;
  // Writes the fields of `data` into the record; throws the call's error.
  virtual void UpdateTableData(const service::context::Context& ctx, const std::string& projectID,
                               const std::string& tableID, const std::string& id,
                               const service::json::Value& data) = 0;
};

}  // namespace app::api
