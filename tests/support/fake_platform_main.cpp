// fake-platform: runs programmed platform services (tests/support/fake_platform.h)
// for an end-to-end run of the service, until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.pb.h"
#include "service/etcd/client.h"
#include "service/json/base64.h"
#include "tests/support/fake_platform.h"

namespace {

namespace support = tests::support;
using nlohmann::json;

constexpr char kUsage[] =
    "usage: fake-platform FILE\n"
    "\n"
    "Starts the platform services that the JSON file FILE describes, on loopback,\n"
    "prints \"<name> <host:port>\" for each, then \"ready\", and serves until\n"
    "SIGTERM or SIGINT.\n"
    "\n"
    "  {\"etcd\": {\"Endpoints\": [\"http://127.0.0.1:2379\"]},   register there (optional)\n"
    "   \"services\": [{\"name\": \"core\", \"port\": 0, \"metadata\": {},\n"
    "                 \"replies\": {\"<method path>\" or \"*\": REPLY}}]}\n"
    "\n"
    "REPLY is one of\n"
    "  {\"status\": true, \"code\": 200, \"info\": \"\", \"detail\": \"\", \"count\": 0,\n"
    "   \"result\": <JSON, sent as its text> or \"resultText\": \"<text sent as is>\"}\n"
    "                                   an api.Response\n"
    "  {\"messages\": [\"<base64>\", ...]}  encoded messages, sent in order\n"
    "  {\"error\": {\"code\": 14, \"message\": \"...\"}}  a gRPC status\n";

std::string FromBase64(const std::string& text) {
  auto bytes = service::json::Base64Decode(text);
  return std::string(bytes.begin(), bytes.end());
}

support::FakeReply ReplyOf(const json& entry) {
  if (entry.contains("error")) {
    const json& error = entry.at("error");
    return support::FakeReply::Status(static_cast<grpc::StatusCode>(error.value("code", 2)),
                                      error.value("message", std::string()));
  }
  if (entry.contains("messages")) {
    support::FakeReply reply;
    for (const json& message : entry.at("messages")) reply.Messages.push_back(FromBase64(message.get<std::string>()));
    return reply;
  }
  api::Response response;
  response.set_status(entry.value("status", false));
  response.set_code(entry.value("code", 0));
  response.set_info(entry.value("info", std::string()));
  response.set_detail(entry.value("detail", std::string()));
  response.set_count(entry.value("count", std::int64_t{0}));
  if (entry.contains("resultText")) {
    response.set_result(entry.at("resultText").get<std::string>());
  } else if (entry.contains("result")) {
    response.set_result(entry.at("result").dump());
  }
  return support::FakeReply::Of(response);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
    std::fputs(kUsage, argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  // Block the stop signals before gRPC starts its threads, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    const json config = json::parse(in);

    std::unique_ptr<service::etcd::Client> etcd;
    if (config.contains("etcd")) {
      service::etcd::Config etcd_config;
      etcd_config.Endpoints = config.at("etcd").at("Endpoints").get<std::vector<std::string>>();
      etcd_config.DialTimeout = 5;
      etcd = service::etcd::NewConn(etcd_config);
    }
    std::vector<std::unique_ptr<support::FakePlatformService>> services;
    for (const json& entry : config.at("services")) {
      auto service = std::make_unique<support::FakePlatformService>(
          entry.at("name").get<std::string>(), entry.value("host", std::string("127.0.0.1")), entry.value("port", 0));
      const json replies = entry.value("replies", json::object());
      for (const auto& [path, reply] : replies.items()) service->Program(path, ReplyOf(reply));
      if (etcd) service->Register(*etcd, entry.value("metadata", std::map<std::string, std::string>()));
      std::cout << service->Name() << " " << service->Address() << "\n";
      services.push_back(std::move(service));
    }
    std::cout << "ready" << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
    services.clear();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "fake-platform: " << e.what() << "\n";
    return 1;
  }
}
