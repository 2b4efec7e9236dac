// The program's configuration: the framework's sections under `App` and the
// program's own keys at the top level, loaded once at start-up into `C`.
//
// `C` is written by MustLoad (and start-up's App.Version) on the main task
// before any other task exists; afterwards every thread only reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "apiclient/config/config.h"
#include "internal/app/config/threads.h"
#include "service/config/config.h"
#include "service/flow/vorlet/config.h"
#include "service/json/record.h"
#include "service/json/value.h"

namespace app::config {

namespace detail {
// The fields of `t` from From to To (not included).
template <std::size_t From, class Tuple, std::size_t... I>
constexpr auto Slice(const Tuple& t, std::index_sequence<I...>) {
  return std::make_tuple(std::get<From + I>(t)...);
}
// The position after the field named `name` (the end when there is none).
template <class Tuple, std::size_t... I>
constexpr std::size_t After(const Tuple& t, std::string_view name, std::index_sequence<I...>) {
  std::size_t at = sizeof...(I);
  ((std::get<I>(t).name == name ? (at = I + 1) : 0), ...);
  return at;
}
}  // namespace detail

// The `App` sections: the framework's, and the platform API client's `API`,
// written after `RateLimiter` as the platform orders them.
struct AppSections : service::config::Config {
  apiclient::config::Config API;

  static constexpr auto JsonFields() {
    constexpr auto base = service::config::Config::JsonFields();
    constexpr std::size_t n = std::tuple_size_v<decltype(base)>;
    constexpr std::size_t at = detail::After(base, "RateLimiter", std::make_index_sequence<n>{});
    return std::tuple_cat(detail::Slice<0>(base, std::make_index_sequence<at>{}),
                          std::make_tuple(JSON_FIELD(AppSections, API, "API")),
                          detail::Slice<at>(base, std::make_index_sequence<n - at>{}));
  }
};

struct Config {
  AppSections App;
  bool Forbidden = false;
  std::string FileServerType;
  std::string FileServer;
  std::string MediaLibraryPath;
  std::string SystemDefaultMediaLibrary;
  bool SystemDefaultMediaLibraryMod = false;
  std::string UserFilesPath;
  std::string Backup;
  std::uint64_t MaxFreeDiskSpaceForBackup = 0;
  std::string Html;
  std::string SVG;
  std::string Warningkind;
  service::flow::vorlet::Config Script;
  // Seconds the stop gives the websocket service to write what it accepted
  // for the stores; 0 or less: 10.
  std::int64_t StopGrace = 0;
  // Bytes the local caches of the platform's records may hold together
  // (service/cache/store.h); 0 or less: 128 MiB.
  std::int64_t LocalCacheBytes = 0;
  // The thread pools and lanes (threads.h); 0 or less keeps a default.
  ::app::config::Threads Threads;

  // True when App.RunMode is exactly "debug".
  bool IsDebugMode() const;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(Config, App, "App"), JSON_FIELD(Config, Forbidden, "Forbidden"),
        JSON_FIELD(Config, FileServerType, "FileServerType"), JSON_FIELD(Config, FileServer, "FileServer"),
        JSON_FIELD(Config, MediaLibraryPath, "MediaLibraryPath"),
        JSON_FIELD(Config, SystemDefaultMediaLibrary, "SystemDefaultMediaLibrary"),
        JSON_FIELD(Config, SystemDefaultMediaLibraryMod, "SystemDefaultMediaLibraryMod"),
        JSON_FIELD(Config, UserFilesPath, "UserFilesPath"), JSON_FIELD(Config, Backup, "Backup"),
        JSON_FIELD(Config, MaxFreeDiskSpaceForBackup, "MaxFreeDiskSpaceForBackup"), JSON_FIELD(Config, Html, "Html"),
        JSON_FIELD(Config, SVG, "SVG"), JSON_FIELD(Config, Warningkind, "Warningkind"),
        JSON_FIELD(Config, Script, "Script"), JSON_FIELD(Config, StopGrace, "StopGrace"),
        JSON_FIELD(Config, LocalCacheBytes, "LocalCacheBytes"), JSON_FIELD(Config, Threads, "Threads"));
  }
};

// The one configuration of the process.
extern Config C;

// Loads C once per process: the file layer (with the environment), then the
// etcd document named by App.EtcdConfig over App.Etcd, the file and the
// environment again. Later calls do nothing; concurrent callers wait for the
// first. A load failure writes the error with date and time to standard
// error and ends the process with status 1; a protected value that does not
// decrypt writes "解析密码错误: ..." and ends it with status 2.
void MustLoad(const std::string& path);

// The loading steps of MustLoad on a record of its own, for tests: throws
// what MustLoad turns into an exit (service::config::DecryptError for status
// 2, any other exception for status 1).
void Load(const std::string& path, Config& config);

// Writes C as JSON, indented by one blank, secrets masked, with a line end
// to standard output when App.PrintConfig is set.
void PrintWithJSON();

// The text PrintWithJSON writes for a record (without checking PrintConfig).
std::string ConfigJSON(const Config& config);

}  // namespace app::config
