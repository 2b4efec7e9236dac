/*
 * Dumps a JSON value as one-line text for a log field, replacing invalid UTF-8 instead of
 * throwing.
 */
#include "service/logger/field.h"

#include <nlohmann/json.hpp>

namespace service::logger {

FieldValue JsonFieldValue(const nlohmann::json& value) {
  FieldValue out;
  out.kind = FieldValue::Kind::Json;
  out.text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

}  // namespace service::logger
