// The SQL client's data operations on real servers (started on loopback by
// the test support): 1 000 single-record updates in one transaction, and a
// read of 10 000 rows.
//
//   build/bench/bench_sql --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/gormdb/gormdb.h"
#include "tests/support/servers.h"

namespace {

namespace gormdb = service::gormdb;
namespace support = tests::support;
using service::json::Value;

// Serves as the filled table's record, the update's argument and the typed read's target, so a
// changed field alters all three measurements.
struct Row {
  std::string ID;
  std::string Device;
  double Temp = 0;
  std::int64_t Count = 0;
  static constexpr auto SqlFields() {
    return std::make_tuple(SQL_FIELD(Row, ID, "column:id;primaryKey;size:36"),
                           SQL_FIELD(Row, Device, "column:device;size:32"), SQL_FIELD(Row, Temp, "column:temp"),
                           SQL_FIELD(Row, Count, "column:count"));
  }
};

constexpr int kRows = 10000;
// Client drops this project's database before filling it, so nothing worth keeping may live under
// the name.
const std::string kProject = "bench_sql";

// One client per server, with its table filled once.
gormdb::gormdb& Client(const std::string& server) {
  static std::map<std::string, std::unique_ptr<gormdb::gormdb>> clients;
  // The first call for a server finds a null pointer here and goes on to build the client; later
  // calls return at once.
  auto& c = clients[server];
  if (c) return *c;
  // Any name other than "postgres" selects MariaDB, here and in the configuration below.
  const support::ServerInfo& info = server == "postgres" ? support::Postgres() : support::Mariadb();
  gormdb::DBConfig cfg;
  cfg.LogLevel = 1;
  cfg.MaxOpenConns = 4;
  cfg.MaxIdleConns = 4;
  if (server == "postgres") {
    cfg.DBType = "postgres";
    cfg.Postgres = {info.host, info.port, info.user, info.password, info.database, "disable", false};
  } else {
    cfg.DBType = "mysql";
    cfg.MySQL = {info.host, info.port, info.user, info.password, info.database, "charset=utf8mb4"};
  }
  c = gormdb::NewDB(cfg);
  // Rows left by an earlier run would upset the row count that the read benchmark checks.
  c->DropDB(kProject);
  std::vector<Row> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    // Row 9 becomes "r9", "d2", 4.5 and 9. The updates rely on this id pattern to address r0 to
    // r999.
    rows[i].ID = "r" + std::to_string(i);
    rows[i].Device = "d" + std::to_string(i % 7);
    rows[i].Temp = i * 0.5;
    rows[i].Count = i;
  }
  c->Save(service::context::Background(), kProject, "rows", rows);
  return *c;
}

void Updates1000InTransaction(benchmark::State& state, const std::string& server) {
  // Fetched before the timed loop, so connecting and filling the table are not measured.
  gormdb::gormdb& db = Client(server);
  const auto ctx = service::context::Background();
  std::int64_t round = 0;
  for (auto _ : state) {
    ++round;
    db.Transaction([&](gormdb::SimpleClient& tx) {
      Row r;
      for (int i = 0; i < 1000; ++i) {
        // Consecutive rounds write different values: r5 gets 1005 in round 1 and 2005 in round 2,
        // so an update is not a rewrite of what the row already holds.
        r.Count = round * 1000 + i;
        r.Temp = static_cast<double>(i);
        benchmark::DoNotOptimize(tx.Update(ctx, kProject, "rows", "r" + std::to_string(i), r));
      }
    });
  }
  // One item is one update, so the reported rate is updates per second, with the transaction's own
  // cost spread over 1000 of them.
  state.SetItemsProcessed(state.iterations() * 1000);
}

// R chooses what each row is decoded into, Row or the generic Value, while the query stays the
// same; the difference in time is the cost of decoding.
template <class R>
void FindMany10000(benchmark::State& state, const std::string& server) {
  gormdb::gormdb& db = Client(server);
  const auto ctx = service::context::Background();
  for (auto _ : state) {
    // A new vector each time puts its growth and release into the measured time.
    std::vector<R> rows;
    db.FindMany(ctx, kProject, "rows", gormdb::QueryOption{}, rows);
    // A short or overlong read would give a misleading rate, so the run is reported as an error.
    if (rows.size() != kRows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The second argument only labels the result; the string is what picks the server.
BENCHMARK_CAPTURE(Updates1000InTransaction, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Updates1000InTransaction, mariadb, std::string("mariadb"))->Unit(benchmark::kMillisecond);
// The macro builds identifiers from the function's name, which a template with arguments cannot
// supply, hence these plain wrappers.
void FindMany10000Records(benchmark::State& state, const std::string& server) { FindMany10000<Row>(state, server); }
void FindMany10000Generic(benchmark::State& state, const std::string& server) { FindMany10000<Value>(state, server); }

BENCHMARK_CAPTURE(FindMany10000Records, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FindMany10000Records, mariadb, std::string("mariadb"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FindMany10000Generic, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FindMany10000Generic, mariadb, std::string("mariadb"))->Unit(benchmark::kMillisecond);

}  // namespace
