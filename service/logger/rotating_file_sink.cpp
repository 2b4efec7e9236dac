/*
 * Appends log lines to one file and, when the next line would pass the size limit, renames that
 * file to a time-stamped backup and opens a new one. A background thread then compresses backups
 * and removes those past the count or age limit. The writing side only sets pending_ and wakes it,
 * so a log call does not wait for compression. The thread finds its work by scanning the
 * directory, so backups left by an earlier run are handled at the next rotation. pending_, busy_
 * and stop_ are guarded by mill_mutex_.
 */
#include "service/logger/rotating_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace service::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::size_t kStampSize = 23;  // 2006-01-02T15-04-05.000

// Local time with zero-padded fields of fixed width, so that comparing two stamps as text orders
// them by clock time. MillOnce sorts by this.
std::string FormatStamp(system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto whole = floor<seconds>(ms);
  const std::time_t secs = system_clock::to_time_t(whole);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms - whole).count()));
  return buf;
}

// Checks each position before sscanf, which would also accept signs and blanks. The milliseconds
// must be present but do not go into the result.
bool ParseStamp(const std::string& s, std::time_t* out) {
  if (s.size() != kStampSize) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool separator = i == 4 || i == 7 || i == 10 || i == 13 || i == 16 || i == 19;
    if (!separator && (s[i] < '0' || s[i] > '9')) return false;
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.')
    return false;
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return false;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Lets mktime work out whether daylight saving time applied at that local time.
  tm.tm_isdst = -1;
  *out = std::mktime(&tm);
  return true;
}

bool Compress(const fs::path& src, const fs::path& dst) {
  std::FILE* in = std::fopen(src.c_str(), "rb");
  if (!in) return false;
  gzFile out = gzopen(dst.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    return false;
  }
  bool ok = true;
  std::vector<char> buf(1 << 16);
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  // gzclose writes out what is still buffered, so a full disk may show only here.
  if (gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (!ok) fs::remove(dst, ec);
  return ok;
}

}  // namespace

// For "logs/svc.log" the directory is "logs", the prefix "svc-" and the extension ".log"; a path
// without a directory uses ".".
RotatingFileSink::RotatingFileSink(std::string path, std::uint64_t max_bytes, std::uint64_t max_backups,
                                   std::int64_t max_age_days)
    : path_(std::move(path)),
      dir_(fs::path(path_).has_parent_path() ? fs::path(path_).parent_path().string() : "."),
      prefix_(fs::path(path_).stem().string() + "-"),
      ext_(fs::path(path_).extension().string()),
      max_bytes_(max_bytes),
      max_backups_(max_backups),
      max_age_days_(max_age_days) {
  Open();
  mill_ = std::thread(&RotatingFileSink::MillLoop, this);
}

// A pass already requested is still carried out, since MillLoop ends only when pending_ is false.
RotatingFileSink::~RotatingFileSink() {
  {
    std::lock_guard lock(mill_mutex_);
    stop_ = true;
  }
  mill_wake_.notify_all();
  mill_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingFileSink::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mill_mutex_);
  return mill_idle_.wait_for(lock, timeout, [this] { return !pending_ && !busy_; });
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  Write(std::string_view(msg.payload.data(), msg.payload.size()));
}

void RotatingFileSink::Write(std::string_view line) {
  if (fd_ < 0 && !Open()) return;
  // With a limit of 100 and 90 bytes written, 10 more still fit but 20 rotate first. An empty file
  // is never rotated, so a line longer than the limit is written whole.
  if (size_ > 0 && size_ + line.size() > max_bytes_) {
    Rotate();
    if (fd_ < 0) return;
  }
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the line is lost; the next one tries again
    }
    // write may take only part of the line; the loop goes on with the rest.
    size_ += static_cast<std::uint64_t>(n);
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool RotatingFileSink::Open() {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    // Reported once per failure streak; logging must not fail its callers.
    if (!open_failed_) std::fprintf(stderr, "logger: cannot open %s: %s\n", path_.c_str(), std::strerror(errno));
    open_failed_ = true;
    return false;
  }
  open_failed_ = false;
  struct stat st {};
  // Content from an earlier run counts towards the limit.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

void RotatingFileSink::Rotate() {
  ::close(fd_);
  fd_ = -1;
  const std::string backup = BackupName();
  std::error_code ec;
  // If the rename fails, Open appends to the same file and reads its full size, so the next line
  // tries to rotate again.
  fs::rename(path_, backup, ec);
  Open();
  Signal();
}

std::string RotatingFileSink::BackupName() {
  // Distinct, rising names even for several rotations within a millisecond.
  auto t = std::max(system_clock::now(), last_backup_ + std::chrono::milliseconds(1));
  std::string name;
  std::error_code ec;
  for (;; t += std::chrono::milliseconds(1)) {
    name = (fs::path(dir_) / (prefix_ + FormatStamp(t) + ext_)).string();
    // The .gz name is checked too, because the backup may already have been compressed.
    if (!fs::exists(name, ec) && !fs::exists(name + ".gz", ec)) break;
  }
  last_backup_ = t;
  return name;
}

void RotatingFileSink::Signal() {
  {
    std::lock_guard lock(mill_mutex_);
    pending_ = true;
  }
  mill_wake_.notify_one();
}

void RotatingFileSink::MillLoop() {
  std::unique_lock lock(mill_mutex_);
  for (;;) {
    mill_wake_.wait(lock, [this] { return pending_ || stop_; });
    if (!pending_) break;
    pending_ = false;
    // Set before unlocking, so that WaitIdle does not take a running pass for idleness. A rotation
    // during the pass sets pending_ again and causes another.
    busy_ = true;
    lock.unlock();
    try {
      MillOnce();
    } catch (...) {
      // A failed pass leaves files for the next one.
    }
    lock.lock();
    busy_ = false;
    mill_idle_.notify_all();
  }
}

void RotatingFileSink::MillOnce() {
  struct Backup {
    std::string stamp;
    std::time_t time;
    fs::path path;
    bool compressed;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string rest = entry.path().filename().string();
    if (!rest.starts_with(prefix_)) continue;
    rest.erase(0, prefix_.size());
    const bool compressed = rest.ends_with(".gz");
    if (compressed) rest.resize(rest.size() - 3);
    if (!rest.ends_with(ext_)) continue;
    rest.resize(rest.size() - ext_.size());
    std::time_t time;
    if (!ParseStamp(rest, &time)) continue;
    backups.push_back(Backup{rest, time, entry.path(), compressed});
  }
  // Newest first, so the count limit keeps the latest backups.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });

  // The cap keeps the product below at 86.4 billion seconds at most, so a huge setting cannot
  // overflow.
  const std::int64_t age_days = std::min<std::int64_t>(max_age_days_, 1'000'000);
  const std::time_t cutoff =
      age_days > 0 ? system_clock::to_time_t(system_clock::now()) - age_days * 86400 : 0;
  std::uint64_t kept = 0;
  std::string last_stamp;
  bool remove_stamp = false;
  std::vector<const Backup*> to_compress;
  for (const Backup& b : backups) {
    if (b.stamp != last_stamp) {
      // A plain and a compressed file with one stamp (a compression cut
      // short) count as one rotated file.
      last_stamp = b.stamp;
      // A limit of 0 is switched off. With max_backups_ at 3, the fourth newest stamp is removed.
      remove_stamp = (max_backups_ > 0 && kept >= max_backups_) || (max_age_days_ > 0 && b.time < cutoff);
      if (!remove_stamp) ++kept;
    }
    if (remove_stamp) {
      fs::remove(b.path, ec);
    } else if (!b.compressed) {
      to_compress.push_back(&b);
    }
  }
  for (const Backup* b : to_compress) {
    // The plain file goes only after its compressed copy is complete; otherwise it stays for the
    // next pass.
    if (Compress(b->path, b->path.string() + ".gz")) fs::remove(b->path, ec);
  }
}

}  // namespace service::logger
