// The JSON log lines that a piece of code writes through the default logger.
// Replaces the default logger (info level unless told otherwise, JSON lines on
// standard output) for the rest of the test binary.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/logger/config.h"
#include "service/logger/logger.h"

namespace tests::support {

template <class Fn>
std::vector<nlohmann::json> LogLinesOf(Fn&& fn, service::logger::LogLevel level = service::logger::InfoLevel) {
  service::logger::Config config;
  config.Level = level;
  config.Format = "json";
  service::logger::InitLogger(config);
  testing::internal::CaptureStdout();
  fn();
  std::istringstream out(testing::internal::GetCapturedStdout());
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

}  // namespace tests::support
