// fake-platform: runs programmed platform services (tests/support/fake_platform.h)
// for an end-to-end run of the service, until SIGTERM or SIGINT.
#include <chrono>
#include <csignal>
#include <map>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "api/api.pb.h"
#include "service/context/context.h"
#include "service/etcd/client.h"
#include "service/redisdb/client.h"
#include "service/json/base64.h"
#include "tests/support/fake_platform.h"

namespace {

namespace support = tests::support;
using nlohmann::json;

// Documents the file format as well as the options, so a key or default changed in AnswerOf,
// ReplyOf or main has to change here too.
constexpr char kUsage[] =
    "usage: fake-platform [--etcd URL] [--project NAME] [--redis HOST:PORT]\n"
    "                     [--postgres CONNINFO] FILE\n"
    "\n"
    "Starts the platform services that the JSON file FILE describes, on loopback,\n"
    "prints \"<name> <host:port>\" for each, then \"ready\", and serves until\n"
    "SIGTERM or SIGINT. Each call is printed as it arrives, on one line:\n"
    "  call {\"metadata\":{KEY:VALUE},\"path\":\"<method path>\",\n"
    "        \"requests\":[\"<base64 of an encoded request>\",...],\"service\":NAME}\n"
    "(the first value of each key; \"authorization\" and the requests of a \"/GetToken\"\n"
    "path, which carry tokens and access keys, as \"(hidden)\").\n"
    "\n"
    "  --etcd URL         register there (in place of the file's \"etcd\")\n"
    "  --project NAME     what \"{project}\" stands for in FILE (default \"default\")\n"
    "  --redis HOST:PORT  write the file's seed.redis there before serving\n"
    "  --postgres CONNINFO  run the file's seed.sql there before serving (a libpq\n"
    "                     connection string; the password from PGPASSWORD)\n"
    "\n"
    "  {\"etcd\": {\"Endpoints\": [\"http://127.0.0.1:2379\"]},   register there (optional)\n"
    "   \"seed\": {\"redis\": {\"hashes\": {KEY: {FIELD: VALUE}}, \"strings\": {KEY: VALUE}},\n"
    "            \"sql\": [\"<statement>\", ...]},             (optional)\n"
    "   \"services\": [{\"name\": \"core\", \"port\": 0, \"metadata\": {},\n"
    "                 \"replies\": {\"<method path>\" or \"*\": REPLY}}]}\n"
    "\n"
    "A seeded VALUE is written as its JSON text, a JSON string as the string.\n"
    "REPLY is one of\n"
    "  {\"status\": true, \"code\": 200, \"info\": \"\", \"detail\": \"\", \"count\": 0,\n"
    "   \"result\": <JSON, sent as its text> or \"resultText\": \"<text sent as is>\"}\n"
    "                                   an api.Response\n"
    "  {\"messages\": [\"<base64>\", ...]}  encoded messages, sent in order\n"
    "  {\"error\": {\"code\": 14, \"message\": \"...\"}}  a gRPC status\n"
    "and may also hold \"delayMs\": N, the milliseconds the answer waits after the\n"
    "call arrived (a call its client cancels meanwhile ends at once), and\n"
    "\"byProject\": {PROJECT: REPLY}, the reply to the calls whose \"x-request-project\"\n"
    "is PROJECT (a platform hanging for one project only).\n";

std::string FromBase64(const std::string& text) {
  auto bytes = service::json::Base64Decode(text);
  return std::string(bytes.begin(), bytes.end());
}

// The first kind found wins: "error", then "messages", then the api.Response fields, so an entry
// with both "error" and "messages" sends only the status. An empty entry gives a Response with
// status false and code 0. A key holding the wrong JSON type throws, which ends the program
// through main's handler.
support::FakeReply AnswerOf(const json& entry) {
  if (entry.contains("error")) {
    const json& error = entry.at("error");
    // Without a "code" the status is 2, gRPC's UNKNOWN.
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
  // value() returns the type of its default, so the 64-bit zero keeps large counts from being
  // narrowed to int.
  response.set_count(entry.value("count", std::int64_t{0}));
  // "resultText": "x" sends x, while "result": "x" sends "x" with its quotes, being the JSON text.
  // An object {"a": 1} under "result" is sent as {"a":1}. If both keys are given, "resultText"
  // wins.
  if (entry.contains("resultText")) {
    response.set_result(entry.at("resultText").get<std::string>());
  } else if (entry.contains("result")) {
    response.set_result(entry.at("result").dump());
  }
  return support::FakeReply::Of(response);
}

// Any reply may be held before it goes (a platform that hangs).
support::FakeReply ReplyOf(const json& entry) {
  support::FakeReply reply = AnswerOf(entry);
  // Set on whichever kind of reply AnswerOf built, errors included. 1500 holds it for a second and
  // a half; without the key it is 0 and the reply goes out at once.
  reply.Delay = std::chrono::milliseconds(entry.value("delayMs", std::int64_t{0}));
  return reply;
}

// What the platform keeps where the service reads it: the caches in Redis
// and the records' tables in SQL.
std::string SeedText(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

void SeedRedis(const json& seed, const std::string& address) {
  service::redisdb::Redis config;
  config.Addrs = {address};
  const auto redis = service::redisdb::NewRedisDB(config);
  const auto ctx = service::context::Background();
  // Named variables, because items() only refers to the object it is called on; a temporary would
  // be gone before the loop's first step.
  const json hashes = seed.value("hashes", json::object());
  const json strings = seed.value("strings", json::object());
  for (const auto& [key, fields] : hashes.items()) {
    std::map<std::string, std::string> values;
    // 5 is stored as 5, "x" as x without quotes, and {"a": 1} as {"a":1}.
    for (const auto& [field, value] : fields.items()) values[field] = SeedText(value);
    redis->HSet(ctx, key, values);
  }
  for (const auto& [key, value] : strings.items()) {
    redis->Set(ctx, key, SeedText(value), std::chrono::seconds(0));
  }
}

void SeedSql(const json& statements, const std::string& conninfo) {
  // PQconnectdb normally returns an object even when connecting fails. It carries the error
  // message and must still be finished, hence the owner before the status check.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("PostgreSQL: " + std::string(PQerrorMessage(conn.get())));
  }
  // Each entry is sent on its own, so unless the statements open a transaction themselves, those
  // before a failing one stay applied.
  for (const json& statement : statements) {
    const std::string text = statement.get<std::string>();
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), text.c_str()), &PQclear);
    const auto status = PQresultStatus(result.get());
    // Statements that return rows, such as a SELECT calling a function, count as success and their
    // rows are dropped. An empty statement has a status of its own and is treated as a failure.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error("PostgreSQL: " + text + ": " + PQresultErrorMessage(result.get()));
    }
  }
}

// The file's text with "{project}" replaced; the name must need no escaping.
std::string WithProject(std::string text, const std::string& project) {
  // The name is pasted into the raw text before it is parsed as JSON, so a quote or backslash in
  // it would change the file's structure. An empty name is refused as well.
  if (project.empty() || project.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") !=
                             std::string::npos) {
    throw std::runtime_error("--project takes letters, digits, \"_\" and \"-\" only, not \"" + project + "\"");
  }
  const std::string mark = "{project}";
  // The search resumes behind the inserted name. With "shop", "a{project}b{project}" becomes
  // "ashopb{project}" and continues at position 1 + 4 = 5, the "b".
  for (auto pos = text.find(mark); pos != std::string::npos; pos = text.find(mark, pos + project.size())) {
    text.replace(pos, mark.size(), project);
  }
  return text;
}

std::mutex out_mu;  // calls arrive on gRPC's threads

void PrintCall(const std::string& service, const support::FakeCall& call) {
  json metadata = json::object();
  for (const auto& [key, value] : call.Metadata) {
    // Equal keys in the multimap keep their arrival order, so the first value is the one printed.
    // The comparison can be exact because gRPC metadata keys are lower case.
    if (!metadata.contains(key)) metadata[key] = key == "authorization" ? std::string("(hidden)") : value;
  }
  // A token request carries the caller's access key pair: not printed.
  const bool secret = call.Path.ends_with("/GetToken");
  json requests = json::array();
  for (const std::string& request : call.Requests) {
    // Encoded messages are arbitrary bytes, while dump() throws on strings that are not valid
    // UTF-8, hence base64.
    requests.push_back(secret ? std::string("(hidden)") : service::json::Base64Encode(request));
  }
  const json line = {{"service", service}, {"path", call.Path}, {"metadata", metadata}, {"requests", requests}};
  // Each fake orders only its own calls; this lock keeps lines from different services, and main's
  // own, from mixing.
  std::lock_guard lock(out_mu);
  // endl flushes, so a reader on a pipe gets each call as it happens.
  std::cout << "call " << line.dump() << std::endl;
}

}  // namespace

// Exits with 0 after a stop signal or --help, 2 on bad arguments and 1 when setup throws. Seeding
// comes first, then the etcd connection, then the services one by one, and "ready" last.
int main(int argc, char** argv) {
  std::vector<std::string> etcd_endpoints;
  std::string file, project = "default", redis_address, postgres;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const bool has_value = i + 1 < argc;
    if (arg == "--etcd" && has_value) {
      // May be repeated, each use adding an endpoint; for the other options the last value counts.
      etcd_endpoints.push_back(argv[++i]);
    } else if (arg == "--project" && has_value) {
      project = argv[++i];
    } else if (arg == "--redis" && has_value) {
      redis_address = argv[++i];
    } else if (arg == "--postgres" && has_value) {
      postgres = argv[++i];
    } else if (file.empty() && !arg.starts_with("-")) {
      file = arg;
    } else {
      // An empty file is the error mark tested after the loop. A second file name, an unknown
      // option, or an option at the end without its value all end here.
      file.clear();
      break;
    }
  }
  if (file.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Block the stop signals before gRPC starts its threads, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // New threads inherit this mask, so a stop signal cannot kill the process through one of gRPC's
  // threads. One sent during setup stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file);
    std::ostringstream text;
    text << in.rdbuf();
    const json config = json::parse(WithProject(text.str(), project));
    const json seed = config.value("seed", json::object());
    // Seeds are written only when the matching option names a server, and before any service
    // listens, so a client that waits for "ready" finds the data there.
    if (!redis_address.empty()) SeedRedis(seed.value("redis", json::object()), redis_address);
    if (!postgres.empty()) SeedSql(seed.value("sql", json::array()), postgres);

    // Declared before services, so that it is destroyed after them: their destructors still
    // deregister from etcd.
    std::unique_ptr<service::etcd::Client> etcd;
    // Endpoints from the command line replace the file's list instead of adding to it. With
    // neither, nothing is registered.
    if (etcd_endpoints.empty() && config.contains("etcd")) {
      etcd_endpoints = config.at("etcd").at("Endpoints").get<std::vector<std::string>>();
    }
    if (!etcd_endpoints.empty()) {
      service::etcd::Config etcd_config;
      etcd_config.Endpoints = etcd_endpoints;
      etcd_config.DialTimeout = 5;
      etcd = service::etcd::NewConn(etcd_config);
    }
    std::vector<std::unique_ptr<support::FakePlatformService>> services;
    for (const json& entry : config.at("services")) {
      auto service = std::make_unique<support::FakePlatformService>(
          entry.at("name").get<std::string>(), entry.value("host", std::string("127.0.0.1")), entry.value("port", 0));
      const json replies = entry.value("replies", json::object());
      for (const auto& [path, reply] : replies.items()) {
        // The server has been listening since its constructor, so a call that comes before this
        // line gets UNIMPLEMENTED; clients should wait for "ready".
        service->Program(path, ReplyOf(reply));
        if (!reply.contains("byProject")) continue;
        std::map<std::string, support::FakeReply> by_project;
        // Each project's reply stands alone and takes nothing from the outer one: {"delayMs":
        // 5000} by itself waits five seconds, then sends a Response with status false.
        for (const auto& [of, its] : reply.at("byProject").items()) by_project.emplace(of, ReplyOf(its));
        // Captured by value, because the responder runs on gRPC's threads long after this loop's
        // variables are gone. A call without the header looks up "" and, unless that is listed,
        // gets the outer reply.
        service->Respond(path, [answer = ReplyOf(reply), by_project](const support::FakeCall& call) {
          const auto it = by_project.find(call.First("x-request-project"));
          return it != by_project.end() ? it->second : answer;
        });
      }
      service->OnCall([name = service->Name()](const support::FakeCall& call) { PrintCall(name, call); });
      // Registered only after the replies and the observer are in place, so a client that finds
      // the service through etcd gets programmed answers and its calls are printed.
      if (etcd) service->Register(*etcd, entry.value("metadata", std::map<std::string, std::string>()));
      {
        std::lock_guard lock(out_mu);
        std::cout << service->Name() << " " << service->Address() << "\n";
      }
      services.push_back(std::move(service));
    }
    {
      std::lock_guard lock(out_mu);
      // The flush also pushes out the address lines above, which end in a plain newline.
      std::cout << "ready" << std::endl;
    }
    int signal = 0;
    sigwait(&stop, &signal);
    // Stops and deregisters the services. The signals are still blocked, so a second one does not
    // cut this short.
    services.clear();
    return 0;
  } catch (const std::exception& e) {
    // Unwinding has already destroyed the services started so far, and then the etcd client.
    std::cerr << "fake-platform: " << e.what() << "\n";
    return 1;
  }
}
