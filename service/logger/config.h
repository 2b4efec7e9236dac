// The logger's configuration: the `Log` section of the service configuration.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "service/json/record.h"

namespace service::logger {

// A configured level. Lines are written at debug, info, warn or error; the
// configured value names the lowest of them that is written: 0-2 error,
// 3 warn, 4 info, 5 debug, any other value info.
using LogLevel = std::uint32_t;
inline constexpr LogLevel PanicLevel = 0;
inline constexpr LogLevel FatalLevel = 1;
inline constexpr LogLevel ErrorLevel = 2;
inline constexpr LogLevel WarnLevel = 3;
inline constexpr LogLevel InfoLevel = 4;
inline constexpr LogLevel DebugLevel = 5;

// The service and project that lines name when their call context names none.
struct Syslog {
  std::string ServiceName;
  std::string ProjectId;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Syslog, ServiceName, "ServiceName"),
                           JSON_FIELD(Syslog, ProjectId, "ProjectId"));
  }
};

struct Config {
  LogLevel Level = 0;
  std::string Format;      // "json", else text lines
  std::string Output;      // "file" (with OutputFile), "stderr", else standard output
  std::string OutputFile;  // path of the rotating log file
  std::int64_t MaxAge = 0;         // days a rotated file is kept; 0 keeps them
  std::int64_t RotationTime = 0;   // not used: files rotate by size only
  std::int64_t RotationSize = 0;   // megabytes; <= 0 means 100
  std::uint64_t RotationCount = 0; // rotated files kept; 0 keeps them all
  logger::Syslog Syslog;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Config, Level, "Level"), JSON_FIELD(Config, Format, "Format"),
                           JSON_FIELD(Config, Output, "Output"),
                           JSON_FIELD(Config, OutputFile, "OutputFile"),
                           JSON_FIELD(Config, MaxAge, "MaxAge"),
                           JSON_FIELD(Config, RotationTime, "RotationTime"),
                           JSON_FIELD(Config, RotationSize, "RotationSize"),
                           JSON_FIELD(Config, RotationCount, "RotationCount"),
                           JSON_FIELD(Config, Syslog, "Syslog"));
  }
};

}  // namespace service::logger
