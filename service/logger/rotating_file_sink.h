// Size-rotating log file with gzip-compressed old files (internal to the
// logger; spdlog is kept out of the public header).
//
// Threads: lines are written by the logging threads under the sink's lock,
// each in one write(2). One mill thread per sink compresses rotated files and
// removes those beyond the count or age limit, so a rotation never makes a
// logging thread wait for compression.
//
// Names: "dir/app.log" rotates to "dir/app-2006-01-02T15-04-05.000.log" (local
// time of the rotation), compressed to "...log.gz".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace service::logger {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // max_bytes: a line that would take the file beyond it goes to a fresh file;
  // max_backups: rotated files kept (0: all); max_age_days: rotated files older
  // than this are removed (<= 0: none).
  RotatingFileSink(std::string path, std::uint64_t max_bytes, std::uint64_t max_backups,
                   std::int64_t max_age_days);
  ~RotatingFileSink() override;

  // Waits until the mill has nothing left to do; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void Write(std::string_view line);
  bool Open();
  void Rotate();
  std::string BackupName();
  void Signal();
  void MillLoop();
  void MillOnce();

  const std::string path_;
  const std::string dir_;
  const std::string prefix_;  // file stem followed by "-"
  const std::string ext_;
  const std::uint64_t max_bytes_;
  const std::uint64_t max_backups_;
  const std::int64_t max_age_days_;

  // Guarded by the base sink's mutex.
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool open_failed_ = false;
  std::chrono::system_clock::time_point last_backup_{};

  std::mutex mill_mutex_;
  std::condition_variable mill_wake_;
  std::condition_variable mill_idle_;
  bool pending_ = true;  // a first pass tidies what earlier runs left
  bool busy_ = false;
  bool stop_ = false;
  std::thread mill_;
};

}  // namespace service::logger
