// The warning statistics documents that the service keeps in Redis for the
// platform, per project.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "service/json/record.h"
#include "service/json/value.h"

namespace app::model::entity {

// One table's warned records per level: record id -> counter object
// ({"confirm": n, "processed": n}). A level that was absent or null stays
// null until something is put into it.
struct LevelCount {
  std::optional<std::map<std::string, service::json::Value>> Low;
  std::optional<std::map<std::string, service::json::Value>> Middle;
  std::optional<std::map<std::string, service::json::Value>> High;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(LevelCount, Low, "low"), JSON_FIELD(LevelCount, Middle, "middle"),
                           JSON_FIELD(LevelCount, High, "high"));
  }
};

}  // namespace app::model::entity
