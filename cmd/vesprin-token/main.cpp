// Prints an access token for a local run of the service, e.g. for the push
// benchmark or a websocket client by hand:
//
//   build/bin/vesprin-token -c configs/config.yaml --project default --user admin
//
// The token is signed with the file's App.JWTAuth settings, so the service
// started with the same file accepts it. Only the bare token goes to standard
// output; clients send it as "Bearer <token>".
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <string>

#include "cmd/vesprin-token/token.h"

int main(int argc, char** argv) {
  cmd::vesprin_token::Request request;
  CLI::App cli{"Prints an access token signed with a configuration file's JWTAuth settings", "vesprin-token"};
  cli.add_option("-c,--conf", request.conf, "configuration file")->capture_default_str();
  cli.add_option("--project", request.project, "project id of the token")->capture_default_str();
  cli.add_option("--user", request.user, "user id of the token (\"sub\")")->capture_default_str();
  cli.add_option("--expired", request.expired, "lifetime in seconds (default: the file's JWTAuth.Expired)");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = cli.exit(e);
    // A usage error is status 1, as the service's own.
    return code == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 1;
  }

  try {
    std::cout << cmd::vesprin_token::MakeToken(request) << '\n';
  } catch (const std::exception& e) {
    std::cerr << "vesprin-token: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
