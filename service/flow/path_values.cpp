/*
 * Turns a selected JSON value into a dynamic value whose numbers are all floating, or into text
 * that keeps integers digit for digit. Text that is nested too deeply or does not parse becomes
 * null in the first form, not an error.
 */
#include "service/flow/path_values.h"

#include <nlohmann/json.hpp>

#include "service/json/decoder.h"
#include "service/json/depth.h"
#include "service/util/strconv/strconv.h"

namespace service::flow {

namespace jsonpath = util::jsonpath;

json::Value ConvertedValue(const jsonpath::Result& r) {
  switch (r.kind) {
    case jsonpath::Kind::String: return r.Text();
    case jsonpath::Kind::Number: return r.Float();
    case jsonpath::Kind::True: return true;
    case jsonpath::Kind::False: return false;
    case jsonpath::Kind::Null: return nullptr;
    case jsonpath::Kind::Object:
    case jsonpath::Kind::Array: break;
  }
  // Nested past the one depth limit: no value, as for text that does not parse.
  try {
    json::CheckTextDepth(r.raw);
  } catch (const json::SyntaxError&) {
    return json::Value();
  }
  // Numbers at every level become floating values, as the top level does.
  json::Value v = json::Value::parse(
      r.raw,
      [](int, json::Value::parse_event_t event, json::Value& parsed) {
        // is_number_integer covers signed and unsigned numbers. The conversion is exact up to
        // 2^53; 9007199254740993 becomes 9007199254740992.
        if (event == json::Value::parse_event_t::value && parsed.is_number_integer()) {
          parsed = parsed.get<double>();
        }
        return true;
      },
      /*allow_exceptions=*/false);
  return v.is_discarded() ? json::Value() : v;
}

std::string TextForm(const std::optional<jsonpath::Result>& r) {
  if (!r) return {};
  switch (r->kind) {
    case jsonpath::Kind::String: return r->Text();
    case jsonpath::Kind::Number: {
      std::string_view digits = r->raw;
      // "-12" leaves only digits and is returned as written, so long integers lose nothing through
      // a double. "1.50" and "1e3" go through Float and give "1.5" and "1000".
      if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
      bool integer = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
      if (integer) return r->raw;
      std::string out;
      util::strconv::AppendFloat(out, r->Float(), 'f', -1, 64);
      return out;
    }
    case jsonpath::Kind::True: return "true";
    case jsonpath::Kind::False: return "false";
    case jsonpath::Kind::Null: return {};
    case jsonpath::Kind::Object:
    case jsonpath::Kind::Array: return r->raw;
  }
  return {};
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For "  ab " this is substr(2, 3 - 2 + 1). The view points into the caller's text, which must
  // outlive it.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace service::flow
