#include "internal/app/config/config.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>

#include "service/config/loader.h"
#include "service/config/mask.h"
#include "service/etcd/source/source.h"
#include "service/fmtx/fmtx.h"
#include "service/json/json.h"

namespace app::config {

Config C;

namespace {

// A line on standard error in the plain start-up form "2006/01/02 15:04:05 text".
void StderrLine(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp + text;
  if (!line.ends_with('\n')) line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool Config::IsDebugMode() const { return App.RunMode == "debug"; }

void Load(const std::string& path, Config& config) {
  service::etcd::source::Install();
  service::config::ScanFile(path, config);
  StderrLine(service::fmtx::Sprintf("文件配置: %+v", service::config::Masked(config)));
  // A misspelt key is ignored by the loading: say so, and start all the same.
  for (const auto& unknown : service::config::UnknownFileKeys<Config>(path)) {
    StderrLine("warning: unknown configuration key " + unknown.key + " in " + unknown.file + " (ignored)");
  }
  for (const std::string& name : service::config::UnknownEnvKeys<Config>()) {
    StderrLine("warning: unknown configuration key " + name + " in the environment (ignored)");
  }
  // The etcd settings come from the file and the environment, never from the
  // etcd document itself: take them before the document is decoded.
  const std::string etcd_key = config.App.EtcdConfig;
  const service::etcd::Config etcd = config.App.Etcd;
  service::config::Scan(path, etcd_key, config, etcd);
  StderrLine(service::fmtx::Sprintf("合并配置: %+v", service::config::Masked(config)));
}

void MustLoad(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [&] {
    try {
      Load(path, C);
    } catch (const service::config::DecryptError& e) {
      StderrLine(e.what());
      std::exit(2);
    } catch (const std::exception& e) {
      StderrLine(e.what());
      std::exit(1);
    }
  });
}

std::string ConfigJSON(const Config& config) {
  try {
    return service::json::MarshalIndent(service::config::Masked(config), "", " ") + "\n";
  } catch (const std::exception& e) {
    return std::string("[CONFIG] JSON marshal error: ") + e.what();
  }
}

void PrintWithJSON() {
  if (!C.App.PrintConfig) return;
  const std::string text = ConfigJSON(C);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace app::config
