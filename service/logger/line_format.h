// Layout of one log line (internal to the logger).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "service/logger/field.h"
#include "service/logger/logger.h"

namespace service::logger::detail {

enum class Form {
  Plain,  // 2006/01/02 15:04:05 INFO message k=v
  Text,   // time=2006-01-02T15:04:05.000+07:00 level=INFO msg=message k=v
  Json,   // {"time":"...","level":"INFO","msg":"message","k":"v"}
};

// Appends one line, ending in a line break: time, level, message, then the
// fields of each list in order.
void AppendLine(std::string& out, Form form, std::chrono::system_clock::time_point time, Level level,
                std::string_view message, const std::vector<Field>& fields,
                const std::vector<Field>* line_fields);

// Pieces, exposed for tests.
bool NeedsQuoting(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);      // Go-style quoted text
void AppendJsonString(std::string& out, std::string_view s);  // JSON string
void AppendFloat(std::string& out, double f);                 // shortest, %g style
void AppendJsonFloat(std::string& out, double f);             // shortest, JSON style

}  // namespace service::logger::detail
