// The service's entry point: the command line, then the runner.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>

#include "internal/app/app.h"
#include "service/app/init_app.h"
#include "service/app/run.h"
#include "service/context/context.h"
#include "service/logger/logger.h"

namespace {

constexpr const char* VERSION = VESPRIN_VERSION;

namespace logger = service::logger;

}  // namespace

int main(int argc, char** argv) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  logger::SetVersion(VERSION);
  const service::context::Context ctx = logger::NewTagContext(service::context::Background(), "__main__");

  CLI::App cli{"Movane平台websocket数据服务", "core"};
  cli.set_version_flag("-v,--version", std::string("core version ") + VERSION);
  std::string conf = "./configs/config.yaml";
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)")->capture_default_str();
  // A parse error shows the parser's message and the usage text on standard output.
  cli.failure_message(CLI::FailureMessage::help);

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = cli.exit(e, std::cout, std::cout);
    if (code == static_cast<int>(CLI::ExitCodes::Success)) return 0;  // help, version
    logger::WithContext(ctx).Errorf("%s", std::string(e.what()));
    // Decided deviation: a start-up that fails ends with status 1, so a
    // supervisor sees the failure.
    return 1;
  }

  try {
    service::app::Run(ctx, [&] {
      return service::app::InitFunc([&] {
        return app::Init(ctx, {app::SetConfigFile(conf), app::SetVersion(VERSION)});
      });
    });
  } catch (const service::app::StartupFailure& e) {
    // The wiring has released its subscriptions on the way here.
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(nullptr);
    std::_Exit(2);
  } catch (const std::exception& e) {
    logger::WithContext(ctx).Errorf("%s", std::string(e.what()));
    return 1;
  }
}
