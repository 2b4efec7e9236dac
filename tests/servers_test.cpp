// Each test server takes a value and gives it back through its usual client.
#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <mosquitto.h>
#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/process.h"
#include "tests/support/require.h"

namespace {

namespace support = tests::support;

// Stored and read back: a quote and non-ASCII text catch quoting and charset faults.
const std::string kValue = "it's \xc3\xbcnic\xc3\xb6" "de";

// Unique per process: test binaries may share a server at the same time.
std::string UniqueName(const std::string& prefix) {
  // The same prefix gives the same name throughout one process, such as servers-test-4711 for
  // process 4711. The tests can share it because each uses it on a different kind of server.
  return prefix + "-" + std::to_string(getpid());
}

TEST(ServersTest, RedisKeepsValue) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  std::unique_ptr<redisContext, decltype(&redisFree)> redis(
      redisConnectWithTimeout(server.host.c_str(), server.port, timeval{5, 0}), &redisFree);
  // hiredis returns null only when it can't allocate the context; a failed connection comes back
  // as a context with err set, so both are checked.
  ASSERT_TRUE(redis && redis->err == 0) << (redis ? redis->errstr : "out of memory");
  using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;
  std::string key = UniqueName("servers-test");

  // %b takes a pointer and a size_t length, so the bytes go out as they are, whatever they
  // contain.
  Reply set(static_cast<redisReply*>(redisCommand(redis.get(), "SET %b %b", key.data(), key.size(),
                                                  kValue.data(), kValue.size())),
            &freeReplyObject);
  // A null reply means the connection failed, with the reason in the context. An error from the
  // server is a reply of its own type, which the type check catches.
  ASSERT_TRUE(set) << redis->errstr;
  EXPECT_EQ(set->type, REDIS_REPLY_STATUS);

  Reply get(static_cast<redisReply*>(redisCommand(redis.get(), "GET %b", key.data(), key.size())),
            &freeReplyObject);
  ASSERT_TRUE(get) << redis->errstr;
  ASSERT_EQ(get->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(get->str, get->len), kValue);

  Reply(static_cast<redisReply*>(redisCommand(redis.get(), "DEL %b", key.data(), key.size())),
        &freeReplyObject);
}

// Filled in by the callbacks and read by the conditions given to LoopUntil. Callbacks run inside
// mosquitto_loop on the test's own thread, so no lock is needed. A connack of -1 means no answer
// yet; 0 is acceptance and a higher value a refusal.
struct MqttState {
  int connack = -1;
  bool subscribed = false;
  std::optional<std::string> topic;
  std::optional<std::string> payload;
};

// Runs the client's network loop until `done` or `timeout`; false on timeout.
bool LoopUntil(mosquitto* client, const std::function<bool()>& done,
               std::chrono::seconds timeout = std::chrono::seconds(10)) {
  // The condition is tested before the network is touched, so one that already holds returns at
  // once. Each round may wait 100 ms for traffic, so a timeout can come that much late.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    int rc = mosquitto_loop(client, 100, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      ADD_FAILURE() << "mosquitto_loop: " << mosquitto_strerror(rc);
      return false;
    }
  }
  return true;
}

TEST(ServersTest, MosquittoDeliversPublishedMessage) {
  VESPRIN_REQUIRE_SERVER(server, support::Mosquitto);
  mosquitto_lib_init();
  MqttState state;
  // The address of `state` is what the callbacks get as `data`. The state is declared before the
  // client and so outlives it.
  std::unique_ptr<mosquitto, decltype(&mosquitto_destroy)> client(
      mosquitto_new(UniqueName("servers-test").c_str(), true, &state), &mosquitto_destroy);
  ASSERT_TRUE(client);
  mosquitto_connect_callback_set(client.get(), [](mosquitto*, void* data, int rc) {
    static_cast<MqttState*>(data)->connack = rc;
  });
  mosquitto_subscribe_callback_set(client.get(), [](mosquitto*, void* data, int, int, const int*) {
    static_cast<MqttState*>(data)->subscribed = true;
  });
  mosquitto_message_callback_set(
      client.get(), [](mosquitto*, void* data, const mosquitto_message* message) {
        auto* s = static_cast<MqttState*>(data);
        // The library frees the message after the callback returns, so topic and payload are
        // copied. The payload has no terminator, hence the explicit length.
        s->topic = message->topic;
        s->payload = std::string(static_cast<const char*>(message->payload),
                                 static_cast<size_t>(message->payloadlen));
      });

  ASSERT_EQ(mosquitto_connect(client.get(), server.host.c_str(), server.port, 30),
            MOSQ_ERR_SUCCESS);
  // Waits for any answer rather than for 0, so a refusal ends the wait at once and the next line
  // reports its reason.
  ASSERT_TRUE(LoopUntil(client.get(), [&] { return state.connack >= 0; })) << "no CONNACK";
  ASSERT_EQ(state.connack, 0) << mosquitto_connack_string(state.connack);

  std::string topic = "vesprin/" + UniqueName("servers-test");
  ASSERT_EQ(mosquitto_subscribe(client.get(), nullptr, topic.c_str(), 1), MOSQ_ERR_SUCCESS);
  // The message is not retained, so the broker would not deliver it to a subscription made after
  // it. Publishing has to wait for the SUBACK.
  ASSERT_TRUE(LoopUntil(client.get(), [&] { return state.subscribed; })) << "no SUBACK";

  ASSERT_EQ(mosquitto_publish(client.get(), nullptr, topic.c_str(), static_cast<int>(kValue.size()),
                              kValue.data(), 1, false),
            MOSQ_ERR_SUCCESS);
  // The callback sets the topic before the payload, so once the payload is there both can be
  // compared.
  ASSERT_TRUE(LoopUntil(client.get(), [&] { return state.payload.has_value(); }))
      << "the published message did not come back";
  EXPECT_EQ(state.topic, topic);
  EXPECT_EQ(state.payload, kValue);
  mosquitto_disconnect(client.get());
}

// Runs etcdctl against `endpoint`; returns its exit code and output.
std::pair<int, std::string> Etcdctl(const std::string& program, const std::string& endpoint,
                                    std::vector<std::string> args) {
  // Every call in this process uses the same file, so calls must not overlap. It is removed
  // beforehand to keep an earlier call's output out of the result.
  std::filesystem::path output =
      std::filesystem::temp_directory_path() / (UniqueName("etcdctl") + ".out");
  std::filesystem::remove(output);
  // etcdctl gives up after 10 seconds, well before the 30 allowed to the process, so its own error
  // text can reach the output.
  std::vector<std::string> argv{program, "--endpoints=" + endpoint, "--command-timeout=10s"};
  argv.insert(argv.end(), args.begin(), args.end());
  support::SpawnOptions command;
  command.argv = argv;
  command.log = output;
  int code = support::RunCommand(command, std::chrono::seconds(30));
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(output);
  return {code, text.str()};
}

TEST(ServersTest, EtcdKeepsValue) {
  VESPRIN_REQUIRE_SERVER(server, support::Etcd);
  std::string etcdctl = support::FindProgram("etcdctl");
  if (etcdctl.empty()) VESPRIN_SKIP_OR_FAIL("etcdctl not found (scripts/install-deps installs it)");
  std::string endpoint = "http://" + server.Address();
  std::string key = "/vesprin/" + UniqueName("servers-test");

  auto [put_code, put_output] = Etcdctl(etcdctl, endpoint, {"put", key, kValue});
  ASSERT_EQ(put_code, 0) << put_output;
  auto [get_code, get_output] = Etcdctl(etcdctl, endpoint, {"get", key, "--print-value-only"});
  ASSERT_EQ(get_code, 0) << get_output;
  // etcdctl ends the printed value with a newline; without --print-value-only the key would be
  // printed as well.
  EXPECT_EQ(get_output, kValue + "\n");
  Etcdctl(etcdctl, endpoint, {"del", key});
}

TEST(ServersTest, PostgresKeepsValue) {
  VESPRIN_REQUIRE_SERVER(server, support::Postgres);
  std::string port = std::to_string(server.port);
  // The two arrays are read in parallel up to the null entry, so names and values must keep the
  // same order. The values are borrowed pointers, which is why the port's text has a variable of
  // its own.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
  const char* values[] = {server.host.c_str(),     port.c_str(),
                          server.user.c_str(),     server.password.c_str(),
                          server.database.c_str(), "10",
                          nullptr};
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 0), &PQfinish);
  // libpq returns a connection object even when connecting fails, so the status must be asked for,
  // and the object still has to be finished.
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;
  // A null `param` runs the statement without parameters. Otherwise the value is sent as C text,
  // apart from the SQL, so its quote needs no escaping but it must not contain a zero byte.
  auto exec = [&](const char* sql, const std::string* param) {
    const char* params[] = {param ? param->c_str() : nullptr};
    return Result(PQexecParams(conn.get(), sql, param ? 1 : 0, nullptr, param ? params : nullptr,
                               nullptr, nullptr, 0),
                  &PQclear);
  };

  // A temporary table belongs to this session and goes away with it, so it needs neither a unique
  // name nor clean-up.
  Result create = exec("CREATE TEMP TABLE round_trip (v text)", nullptr);
  ASSERT_EQ(PQresultStatus(create.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn.get());
  Result insert = exec("INSERT INTO round_trip (v) VALUES ($1)", &kValue);
  ASSERT_EQ(PQresultStatus(insert.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn.get());
  Result select = exec("SELECT v FROM round_trip", nullptr);
  ASSERT_EQ(PQresultStatus(select.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  ASSERT_EQ(PQntuples(select.get()), 1);
  EXPECT_EQ(std::string(PQgetvalue(select.get(), 0, 0)), kValue);
}

TEST(ServersTest, MariadbKeepsValue) {
  VESPRIN_REQUIRE_SERVER(server, support::Mariadb);
  std::unique_ptr<MYSQL, decltype(&mysql_close)> conn(mysql_init(nullptr), &mysql_close);
  ASSERT_TRUE(conn);
  unsigned int timeout = 10;
  // Options take effect only if set before mysql_real_connect. The character set makes the server
  // read the value's bytes as UTF-8.
  mysql_options(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(conn.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  ASSERT_TRUE(mysql_real_connect(conn.get(), server.host.c_str(), server.user.c_str(),
                                 server.password.c_str(), server.database.c_str(),
                                 static_cast<unsigned int>(server.port), nullptr, 0))
      << mysql_error(conn.get());

  ASSERT_EQ(mysql_query(conn.get(), "CREATE TEMPORARY TABLE round_trip (v VARCHAR(64)) "
                                    "CHARACTER SET utf8mb4"),
            0)
      << mysql_error(conn.get());
  // Escaping can double each byte and adds a terminator: the 14 bytes of kValue need room for 29.
  // The call returns the length really written, 15 with the one quote escaped, and resize cuts the
  // string to it.
  std::string escaped(kValue.size() * 2 + 1, '\0');
  escaped.resize(mysql_real_escape_string(conn.get(), escaped.data(), kValue.data(),
                                          static_cast<unsigned long>(kValue.size())));
  std::string insert = "INSERT INTO round_trip (v) VALUES ('" + escaped + "')";
  ASSERT_EQ(mysql_query(conn.get(), insert.c_str()), 0) << mysql_error(conn.get());
  ASSERT_EQ(mysql_query(conn.get(), "SELECT v FROM round_trip"), 0) << mysql_error(conn.get());
  // The rows are copied to the client here. Null stands for an error, since a SELECT otherwise
  // gives a result even with no rows.
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(mysql_store_result(conn.get()),
                                                                  &mysql_free_result);
  ASSERT_TRUE(result) << mysql_error(conn.get());
  ASSERT_EQ(mysql_num_rows(result.get()), 1U);
  MYSQL_ROW row = mysql_fetch_row(result.get());
  // The lengths belong to the row fetched last, so this must follow mysql_fetch_row. A NULL column
  // would show as a null row[0], which is checked before the string is built.
  unsigned long* lengths = mysql_fetch_lengths(result.get());
  ASSERT_TRUE(row && row[0] && lengths);
  EXPECT_EQ(std::string(row[0], lengths[0]), kValue);
}

}  // namespace
