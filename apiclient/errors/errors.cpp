/*
 * Turns the body of a failed HTTP reply into a ResponseError. ParseBody parses the text and gives
 * the value to Decode, which fills a record member by member and uses AsInt for the numbers; when
 * either stage fails, the raw text becomes the message.
 */
#include "apiclient/errors/errors.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>

#include "service/json/json.h"

namespace apiclient::errors {

namespace json = service::json;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<int> AsInt(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // 7.0 passes and 7.5 does not; NaN differs from itself and fails the first test. The range is
  // tested before the cast, since casting an out-of-range double to int is undefined.
  if (std::floor(d) != d || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(d);
}

// The record's members from an object; false when a member has a value of the
// wrong kind (or a cause, which a reply cannot carry), as decoding fails.
bool Decode(const json::Value& v, ResponseError& out) {
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    // A null member counts as absent, so {"err":null} still decodes.
    if (value.is_null()) continue;
    const std::string k = Lower(key);
    if (k == "code" || k == "statuscode") {
      auto n = AsInt(value);
      if (!n) return false;
      (k == "code" ? out.Code : out.StatusCode) = *n;
    } else if (k == "message" || k == "field") {
      if (!value.is_string()) return false;
      (k == "message" ? out.Message : out.Field) = value.get<std::string>();
    } else if (k == "data") {
      out.Data = value;
    } else if (k == "err") {
      return false;
    }
  }
  return true;
}

}  // namespace

ResponseError ParseBody(int statusCode, const std::string& body) {
  ResponseError err;
  bool decoded = false;
  try {
    json::Value v;
    json::Unmarshal(body, v);
    // A separate record keeps members read before a failing one out of the result.
    ResponseError from_body;
    if (Decode(v, from_body)) {
      err = std::move(from_body);
      decoded = true;
    }
  } catch (const std::exception&) {
  }
  if (!decoded) err.Message = body;
  err.StatusCode = statusCode;
  return err;
}

}  // namespace apiclient::errors
