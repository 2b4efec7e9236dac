// The script logger: what scripts write through the global `logger` goes to
// the service log, one line per call, the operands joined by blanks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/json/value.h"

namespace service::flow::vorlet::log {

struct options {
  std::string Project;
  std::string Module;
  std::string Group;
  std::string Key;
};

using Option = std::function<void(options&)>;

class Log {
 public:
  explicit Log(options o) : o(std::move(o)) {}

  void Debug(const std::vector<json::Value>& args) const;
  void Info(const std::vector<json::Value>& args) const;
  void Warn(const std::vector<json::Value>& args) const;
  void Error(const std::vector<json::Value>& args) const;

 private:
  options o;
};

Log NewLogger(const std::vector<Option>& opts = {});

// The operands' default texts with one blank between every two.
std::string JoinOperands(const std::vector<json::Value>& args);

}  // namespace service::flow::vorlet::log
