// bench_push: load on the push path of a running service (or of any server
// that speaks its websocket protocol) over loopback. It starts nothing: it
// opens N subscribers on ws://HOST:PORT/core/ws/KIND, waits until all are
// open and have seen a warm-up notice, then publishes report notices on
// "report/<project>/x" at a fixed open-loop rate and measures what arrives.
//
// Each notice is {"id":"<seq>-<steady ns>"}; the frame {"code":200,"data":
// {"id":...}} gives the latency back, since every process of the machine
// shares the steady clock. Two other runs: the isolation of a project's
// readers from a stuck client of another (--isolation), and readers of each
// kind while a dependency is frozen (SIGSTOP), the platform hangs or
// another project sends values of new record names (--slowdep).
//
//   build/bench/bench_push --ws 127.0.0.1:18080 --mqtt 127.0.0.1:11883
//       --token "$(build/bin/vesprin-token)" --clients 1000 --rate 100 --seconds 10 --pid PID
#include <CLI/CLI.hpp>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>
#include <sstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/push/fleet.h"
#include "bench/push/histogram.h"
#include "bench/push/proc_stat.h"
#include "bench/push/publisher.h"
#include "service/fmtx/fmtx.h"
#include "service/json/json.h"
#include "service/json/value.h"
#include "tests/support/frozen.h"

namespace {

namespace bp = bench::push;
namespace fmtx = service::fmtx;
using Value = service::json::Value;
using namespace std::chrono_literals;

struct Options {
  int clients = 100;
  int rate = 50;
  double seconds = 10;
  std::string kind = "report";
  std::string project = "default";
  std::string token;
  std::string ws = "127.0.0.1:18080";
  std::string mqtt = "127.0.0.1:11883";
  int pid = 0;
  int stall = 0;
  bool json = false;
  std::string label = "push";
  int threads = 4;
  int parallel = 64;
  int qos = 0;
  int pad = 0;
  double open_limit = 60;
  double warmup = 10;
  double drain = 3;
  double cut_wait = 2;
  double settle = 0;  // after the clients closed, seconds until the server's memory is read again
  // The "data" kind: events go round `records` records of `table`; each line
  // of `users` is "<token> <record>,<record>,..." (the records that user's
  // permissions admit), client i taking line i % lines.
  int records = 100;
  std::string table = "T1";
  std::string users;
  // Publisher connections, each on a thread of its own; event i goes out on
  // connection i % publishers (one connection may not reach a burst's rate).
  int publishers = 1;
  // The isolation run: one client of `stuck_project` that never reads,
  // flooded with `flood` notices at `flood_rate`, beside one "report" reader
  // of `project` (and one "data" reader, when `users` is given), each fed
  // `rate` events/s for `seconds`.
  bool isolation = false;
  std::string stuck_project = "stuck";
  std::string stuck_token;
  int flood = 3000;
  int flood_rate = 1000;
  int flood_pad = 2000;
  // The slow-dependency run (`slowdep`: "postgres", "platform", "redis" or "names"):
  // readers of `project` fed `rate` events/s each for `seconds` while a
  // dependency misbehaves. postgres: `busy_projects` projects
  // ("<busy_prefix><k>") send `busy_rate` API permission reports and as many
  // online-status changes each second; platform: record `slow_record` of
  // `slow_table` (a table the platform's lookup hangs on) of `slow_project`
  // gets `slow_rate` events/s, read by a client of that project. The
  // processes `freeze_pids` (with their children) are stopped from
  // `freeze_at` for `freeze_seconds`.
  std::string slowdep;
  std::string user = "admin";  // the tokens' user: the addressee of the "message" events
  int busy_projects = 16;
  std::string busy_prefix = "busy";
  double busy_rate = 1;
  std::string slow_project = "slow";
  std::string slow_token;
  std::string slow_table = "Tslow";
  std::string slow_record = "r1";
  double slow_rate = 2;
  // names: project `names_project` sends `names` values at `names_rate` a
  // second, each of a record name not seen before, beside the readers; the
  // server's memory is followed until `settle` seconds after the drain.
  std::string names_project = "names";
  int names = 120000;
  double names_rate = 2000;
  std::vector<int> freeze_pids;
  double freeze_at = 5;
  double freeze_seconds = 10;
  // The large-value run (`large`: a value's bytes): `large_rounds` values of
  // that size on "data" (record r0 of `table`) and as many on "report", one
  // at a time, each to one reader, beside a plain subscriber of the broker;
  // then `large_values` values of `stuck_bytes` at `large_rate` a second to
  // `large_stuck` "data" subscribers that never read, while a "report"
  // reader of `other_project` gets a small event every `other_period`
  // seconds (and the plain subscriber the same).
  long long large = 0;
  int large_rounds = 3;
  int large_stuck = 10;
  int large_values = 20;
  long long stuck_bytes = 20000000;
  double large_rate = 2;
  std::string other_project = "other";
  std::string other_token;
  double other_period = 0.25;
  // The selections run (`selections`: subscribers): values of
  // `selection_bytes` on record r0 of `table` with a small field of each
  // subscriber's own besides the large one, `large_rounds` of them one at a
  // time to that many "data" readers taking every field, then as many to
  // readers that each select the large field and their own. With
  // `selection_fields`, the values are that many fields "f0"... of
  // `field_bytes` each instead (and the id), and each distinct reader
  // selects every field but its own.
  int selections = 0;
  long long selection_bytes = 32000000;
  int selection_fields = 0;
  int field_bytes = 4080;
  // The closing run (`closing`: stalled clients that then close at once;
  // RunClosing), beside a reader of `other_project`.
  int closing = 0;
};

struct User {
  std::string token;
  std::vector<bool> admits;  // by record number
};

std::vector<User> ReadUsers(const std::string& file, int records) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::vector<User> users;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    User u;
    std::string list;
    fields >> u.token >> list;
    u.admits.assign(static_cast<std::size_t>(records), false);
    std::istringstream items(list);
    for (std::string r; std::getline(items, r, ',');) {
      const int n = r.size() > 1 ? std::stoi(r.substr(1)) : -1;  // "r<n>"
      if (n >= 0 && n < records) u.admits[static_cast<std::size_t>(n)] = true;
    }
    users.push_back(std::move(u));
  }
  if (users.empty()) throw std::runtime_error(file + " names no user");
  return users;
}

std::pair<std::string, std::string> SplitHostPort(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    throw std::invalid_argument("expected host:port, got \"" + text + "\"");
  }
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// Enough descriptors for every client: the soft limit up to the hard one.
void RaiseFileLimit(int wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < static_cast<rlim_t>(wanted)) {
    std::cerr << "bench_push: open-file limit " << lim.rlim_cur << " is below the " << wanted
              << " descriptors this run needs\n";
  }
}

// The value at quantile q (0..1] of a merged histogram, in milliseconds.
double QuantileMs(const std::vector<std::uint64_t>& counts, std::uint64_t total, double q) {
  if (total == 0) return 0;
  const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
  std::uint64_t seen = 0;
  for (std::size_t b = 0; b < counts.size(); ++b) {
    seen += counts[b];
    if (seen >= rank) return static_cast<double>(bp::Histogram::Value(static_cast<int>(b))) / 1000.0;
  }
  return 0;
}

double MaxMs(const std::vector<std::uint64_t>& counts) {
  for (std::size_t b = counts.size(); b-- > 0;) {
    if (counts[b] != 0) return static_cast<double>(bp::Histogram::Value(static_cast<int>(b))) / 1000.0;
  }
  return 0;
}

std::optional<double> Load1() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  if (in >> load) return load;
  return std::nullopt;
}

// The machine's 1-minute load average as publishing began and now.
void LoadFigures(Value& r, const std::optional<double>& load_start) {
  r["load_start"] = load_start ? Value(*load_start) : Value(nullptr);
  const std::optional<double> load_end = Load1();
  r["load_end"] = load_end ? Value(*load_end) : Value(nullptr);
}

// A run's results: with --json the readable line to stderr and the JSON
// line alone on stdout, for scripts; else the readable line.
int Emit(const Options& o, const Value& r, const std::string& line) {
  if (o.json) {
    std::cerr << line << '\n';
    std::cout << service::json::Marshal(r) << std::endl;
  } else {
    std::cout << line << std::endl;
  }
  return 0;
}

double Round(double v, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(v * scale) / scale;
}

// The "data" query that asks for every data point of records r0..r(n-1) of `table`.
std::string DataQuery(const std::string& table, int records) {
  Value query = Value::array();
  for (int r = 0; r < records; ++r) {
    query.push_back(Value{{"tableId", table}, {"id", "r" + std::to_string(r)}, {"allTag", true}});
  }
  return service::json::Marshal(query);
}

// A "data" event whose field "id" carries the event's id (ahead of the record's own in the frame).
std::string DataPayload(const std::string& id) { return "{\"fields\":{\"id\":\"" + id + "\",\"v\":1.25}}"; }
std::string ReportPayload(const std::string& id, const std::string& padding) {
  return "{\"id\":\"" + id + "\"" + padding + "}";
}

std::vector<std::unique_ptr<bp::Publisher>> Connect(const std::string& host, const std::string& port, int qos,
                                                    int n) {
  std::vector<std::unique_ptr<bp::Publisher>> pubs;
  for (int k = 0; k < n; ++k) {
    pubs.push_back(std::make_unique<bp::Publisher>(host, std::stoi(port), qos,
                                                   fmtx::Sprintf("bench-push-%d-%d", ::getpid(), k)));
  }
  return pubs;
}

struct Published {
  std::uint64_t failed = 0;
  std::int64_t max_lag_ns = 0;
  std::int64_t end_ns = 0;  // the last Publish call returned
};

// Publishes events 0..n-1, event i due at t0 + due_ns(i) on publisher
// i % size, each publisher on a thread of its own (open loop: a late event
// goes at once, the schedule never waits for deliveries). The calling thread
// runs `tick` about every 20 ms meanwhile.
Published PublishAll(std::vector<std::unique_ptr<bp::Publisher>>& pubs, std::uint64_t n, std::int64_t t0,
                     const std::function<std::int64_t(std::uint64_t)>& due_ns,
                     const std::function<std::pair<std::string, std::string>(std::uint64_t, std::int64_t)>& message,
                     const std::function<void()>& tick) {
  const std::size_t count = pubs.size();
  std::vector<Published> per(count);
  std::atomic<std::size_t> done{0};
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < count; ++k) {
    threads.emplace_back([&, k] {
      Published& p = per[k];
      for (std::uint64_t i = k; i < n; i += count) {
        const std::int64_t due = t0 + due_ns(i);
        const std::int64_t now = bp::SteadyNs();
        if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
        const std::int64_t sent = bp::SteadyNs();
        p.max_lag_ns = std::max(p.max_lag_ns, sent - due);
        const auto [topic, payload] = message(i, sent);
        if (!pubs[k]->Publish(topic, payload)) ++p.failed;
      }
      p.end_ns = bp::SteadyNs();
      done.fetch_add(1);
    });
  }
  while (done.load() < count) {
    tick();
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : threads) t.join();
  Published all;
  for (const Published& p : per) {
    all.failed += p.failed;
    all.max_lag_ns = std::max(all.max_lag_ns, p.max_lag_ns);
    all.end_ns = std::max(all.end_ns, p.end_ns);
  }
  return all;
}

std::uint64_t SentBy(const std::vector<std::unique_ptr<bp::Publisher>>& pubs) {
  std::uint64_t n = 0;
  for (const auto& p : pubs) n += p->Sent();
  return n;
}

std::int64_t LastSentNs(const std::vector<std::unique_ptr<bp::Publisher>>& pubs) {
  std::int64_t ns = 0;
  for (const auto& p : pubs) ns = std::max(ns, p->LastSentNs());
  return ns;
}

// Messages that reached the broker since `sent_before` was read at t0, per
// second from t0 to the last of them (0 when none did).
double SentRate(const std::vector<std::unique_ptr<bp::Publisher>>& pubs, std::uint64_t sent_before, std::int64_t t0) {
  const std::uint64_t sent = SentBy(pubs) - sent_before;
  const std::int64_t last = LastSentNs(pubs);
  return sent == 0 || last <= t0 ? 0 : static_cast<double>(sent) / (static_cast<double>(last - t0) / 1e9);
}

int RunIsolation(const Options& o);
int RunSlowDep(const Options& o);
int RunLarge(const Options& o);
int RunSelections(const Options& o);
int RunClosing(const Options& o);

int Run(const Options& o) {
  if (o.isolation) return RunIsolation(o);
  if (o.large > 0) return RunLarge(o);
  if (o.selections > 0) return RunSelections(o);
  if (o.closing > 0) return RunClosing(o);
  if (!o.slowdep.empty()) return RunSlowDep(o);
  RaiseFileLimit(o.clients + 256);
  const auto [ws_host, ws_port] = SplitHostPort(o.ws);
  const auto [mqtt_host, mqtt_port] = SplitHostPort(o.mqtt);
  const pid_t pid = static_cast<pid_t>(o.pid);
  const int stall = std::min(o.stall, o.clients);

  auto pubs = Connect(mqtt_host, mqtt_port, o.qos, o.publishers);
  bp::Publisher& publisher = *pubs.front();
  const bool data = o.kind == "data";
  const std::vector<User> users = data && !o.users.empty() ? ReadUsers(o.users, o.records) : std::vector<User>{};
  bp::Target target{ws_host, ws_port, o.kind, o.project, o.token, {}, {}, {}};
  for (const User& u : users) target.tokens.push_back(u.token);
  // Every client asks for every record; its permissions grant some.
  if (data) target.query = DataQuery(o.table, o.records);
  // Readers of record r: reading clients whose user admits it (all without users).
  std::vector<std::uint64_t> readers(static_cast<std::size_t>(data ? o.records : 1), 0);
  for (int i = stall; i < o.clients; ++i) {
    for (std::size_t r = 0; r < readers.size(); ++r) {
      if (users.empty() || users[static_cast<std::size_t>(i) % users.size()].admits[r]) ++readers[r];
    }
  }
  const auto topic_of = [&](std::uint64_t seq) {
    if (!data) return "report/" + o.project + "/x";
    return "data/" + o.project + "/" + o.table + "/r" + std::to_string(seq % static_cast<std::uint64_t>(o.records));
  };
  // The id rides in a field of the data frame, ahead of the record's own "id".
  const auto payload_of = [&](const std::string& id, const std::string& padding) {
    if (!data) return ReportPayload(id, padding);
    return "{\"fields\":{\"id\":\"" + id + "\",\"v\":1.25}" + padding + "}";
  };

  bp::Fleet fleet(o.threads);
  const std::optional<long> rss_before = bp::RssKiB(pid);
  const auto open_start = std::chrono::steady_clock::now();
  fleet.Open(target, o.clients, stall, o.parallel, o.open_limit);
  const double open_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - open_start).count();

  // Subscriptions register a moment after the handshake: publish warm-up
  // notices until every reading client has seen one (or has gone).
  const auto warm_deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.warmup);
  for (int round = 0;; ++round) {
    const bp::Totals t = fleet.Snapshot();
    if (t.warmed + t.closed >= t.open_reading || std::chrono::steady_clock::now() >= warm_deadline) break;
    for (std::size_t r = 0; r < readers.size(); ++r) publisher.Publish(topic_of(r), payload_of(bp::WarmupId(round), ""));
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);  // let the last warm-up notices land
  const std::optional<long> rss_after = bp::RssKiB(pid);
  const bp::Totals before = fleet.Snapshot();
  // Connections the server has already ended hold nothing there.
  const int held = before.open - before.closed;

  // Open loop: the schedule never waits for deliveries.
  const auto events = static_cast<std::uint64_t>(std::llround(o.rate * o.seconds));
  const double period_ns = 1e9 / o.rate;
  const std::optional<double> cpu_before = pid > 0 ? bp::CpuSeconds(pid) : std::nullopt;
  // Our own CPU over the same window: the load tool must not be the limit.
  const std::optional<double> self_cpu_before = bp::CpuSeconds(getpid());
  // A member the kind does not decode: the notice's size only.
  const std::string padding = o.pad > 0 ? ",\"pad\":\"" + std::string(static_cast<std::size_t>(o.pad), 'x') + "\"" : "";
  std::uint64_t expected_all = 0;
  for (std::uint64_t i = 0; i < events; ++i) expected_all += readers[i % readers.size()];
  const std::optional<double> load_start = Load1();
  const std::uint64_t sent_before = SentBy(pubs);
  const std::int64_t t0 = bp::SteadyNs();
  // The server's resident memory, sampled about every 250 ms while it works.
  std::optional<long> rss_max = rss_after;
  std::int64_t next_sample = t0;
  const auto sample_rss = [&] {
    const std::int64_t now = bp::SteadyNs();
    if (pid <= 0 || now < next_sample) return;
    next_sample = now + 250'000'000;
    if (const std::optional<long> rss = bp::RssKiB(pid)) rss_max = std::max(rss_max.value_or(0), *rss);
  };
  const Published published = PublishAll(
      pubs, events, t0, [&](std::uint64_t i) { return static_cast<std::int64_t>(static_cast<double>(i) * period_ns); },
      [&](std::uint64_t i, std::int64_t sent) {
        return std::pair{topic_of(i), payload_of(bp::EventId(i, sent), padding)};
      },
      sample_rss);
  const std::uint64_t publish_failed = published.failed;
  const std::int64_t max_lag_ns = published.max_lag_ns;
  const std::int64_t publish_end = published.end_ns;

  // Drain: until every reachable client has every event, or the drain time is up.
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.drain);
  bp::Totals after = fleet.Snapshot();
  while (std::chrono::steady_clock::now() < drain_deadline) {
    // "data": the admitting readers, while every client is open and reading.
    const auto reachable = data && after.closed == 0 && after.open_failed == 0
                               ? expected_all
                               : events * static_cast<std::uint64_t>(std::max(0, after.open_reading - after.closed));
    if (after.frames - before.frames >= reachable) break;
    std::this_thread::sleep_for(20ms);
    sample_rss();
    after = fleet.Snapshot();
  }
  next_sample = 0;
  sample_rss();
  // -1: not known.
  const long rss_start_kib = rss_after.value_or(-1);
  const long rss_max_kib = rss_max.value_or(-1);
  const long rss_end_kib = bp::RssKiB(pid).value_or(-1);
  const std::optional<double> cpu_after = pid > 0 ? bp::CpuSeconds(pid) : std::nullopt;
  const std::optional<double> self_cpu_after = bp::CpuSeconds(getpid());
  const std::int64_t window_end = bp::SteadyNs();
  after = fleet.Snapshot();
  const std::vector<std::uint64_t> counts = fleet.MergedCounts();
  const double publish_rate = SentRate(pubs, sent_before, t0);
  const int stalled_cut = stall > 0 ? fleet.StalledCut(o.cut_wait) : 0;
  fleet.Close();
  // What the server holds once every connection has gone.
  std::optional<long> rss_settled;
  if (pid > 0 && o.settle > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
    rss_settled = bp::RssKiB(pid);
  }

  const std::uint64_t delivered = after.frames - before.frames;
  const std::uint64_t expected = expected_all;
  const double loss = expected == 0 ? 0 : 1.0 - static_cast<double>(std::min(delivered, expected)) /
                                                    static_cast<double>(expected);
  const double span_s = static_cast<double>(std::max(after.last_frame_ns, publish_end) - t0) / 1e9;
  const double fps = delivered == 0 || span_s <= 0 ? 0 : static_cast<double>(delivered) / span_s;
  std::optional<double> server_cpu;
  if (cpu_before && cpu_after) server_cpu = *cpu_after - *cpu_before;
  std::optional<double> cpu_per_1000;
  if (server_cpu && delivered > 0) cpu_per_1000 = *server_cpu / (static_cast<double>(delivered) / 1000.0);
  std::optional<double> rss_per_conn;
  if (rss_before && rss_after && held > 0) {
    rss_per_conn = static_cast<double>(*rss_after - *rss_before) / held;
  }

  Value r = Value::object();
  r["label"] = o.label;
  r["kind"] = o.kind;
  r["clients"] = o.clients;
  r["stall"] = stall;
  r["rate"] = o.rate;
  r["seconds"] = o.seconds;
  r["pad"] = o.pad;
  r["events"] = events;
  r["open"] = after.open;
  r["open_failed"] = after.open_failed;
  r["open_seconds"] = Round(open_seconds, 3);
  r["closed"] = after.closed;
  r["expected"] = expected;
  r["delivered"] = delivered;
  r["loss"] = Round(loss, 6);
  r["frames_per_s"] = Round(fps, 1);
  r["p50_ms"] = Round(QuantileMs(counts, delivered, 0.50), 3);
  r["p90_ms"] = Round(QuantileMs(counts, delivered, 0.90), 3);
  r["p99_ms"] = Round(QuantileMs(counts, delivered, 0.99), 3);
  r["p999_ms"] = Round(QuantileMs(counts, delivered, 0.999), 3);
  r["max_ms"] = Round(MaxMs(counts), 3);
  r["cpu_s_per_1000"] = cpu_per_1000 ? Value(Round(*cpu_per_1000, 5)) : Value(nullptr);
  // The server's CPU seconds over publishing and draining, whatever arrived.
  r["server_cpu_s"] = server_cpu ? Value(Round(*server_cpu, 3)) : Value(nullptr);
  // The load tool's CPU seconds over the publishing and draining window, and
  // how many of its threads that kept busy on average.
  std::optional<double> self_cpu;
  if (self_cpu_before && self_cpu_after) self_cpu = *self_cpu_after - *self_cpu_before;
  r["load_tool_threads"] = o.threads;
  r["load_tool_cpu_s"] = self_cpu ? Value(Round(*self_cpu, 3)) : Value(nullptr);
  r["load_tool_busy"] =
      self_cpu && window_end > t0 ? Value(Round(*self_cpu / (static_cast<double>(window_end - t0) / 1e9), 3)) : Value(nullptr);
  r["rss_kib_per_conn"] = rss_per_conn ? Value(Round(*rss_per_conn, 2)) : Value(nullptr);
  // Before publishing (connections open and warmed), the highest while
  // publishing and draining, and at the end of the drain.
  const auto kib = [](long v) { return v < 0 ? Value(nullptr) : Value(v); };
  r["rss_start_kib"] = kib(rss_start_kib);
  r["rss_max_kib"] = kib(rss_max_kib);
  r["rss_end_kib"] = kib(rss_end_kib);
  r["rss_before_kib"] = rss_before ? Value(*rss_before) : Value(nullptr);
  r["rss_settled_kib"] = rss_settled ? Value(*rss_settled) : Value(nullptr);
  r["settle_s"] = o.settle;
  r["other_frames"] = after.other_frames;
  r["publish_failed"] = publish_failed;
  r["publish_max_lag_ms"] = Round(static_cast<double>(max_lag_ns) / 1e6, 3);
  r["publishers"] = o.publishers;
  r["publish_rate"] = Round(publish_rate, 1);
  r["stalled_cut"] = stalled_cut;
  r["first_error"] = after.first_error;
  LoadFigures(r, load_start);

  std::string line = fmtx::Sprintf(
      "%s: %d clients (%d open, %d failed, %d stalled, %d closed), %d ev/s x %vs = %d events; "
      "delivered %d/%d (loss %.3f%%), %.0f frames/s; latency ms p50 %.2f p90 %.2f p99 %.2f p99.9 %.2f max %.2f",
      o.label, o.clients, after.open, after.open_failed, stall, after.closed, o.rate, o.seconds, events, delivered,
      expected, loss * 100, fps, QuantileMs(counts, delivered, 0.50), QuantileMs(counts, delivered, 0.90),
      QuantileMs(counts, delivered, 0.99), QuantileMs(counts, delivered, 0.999), MaxMs(counts));
  line += fmtx::Sprintf("; published %.0f ev/s on %d connection(s)", publish_rate, o.publishers);
  if (stall > 0) line += fmtx::Sprintf("; stalled cut by the server %d/%d", stalled_cut, stall);
  if (cpu_per_1000) line += fmtx::Sprintf("; server cpu %.4f s/1000 frames", *cpu_per_1000);
  if (self_cpu && window_end > t0) {
    line += fmtx::Sprintf("; load tool %.2f of %d threads busy", *self_cpu / (static_cast<double>(window_end - t0) / 1e9),
                          o.threads);
  }
  if (rss_per_conn) line += fmtx::Sprintf("; rss %.1f KiB/conn", *rss_per_conn);
  if (rss_start_kib >= 0 && rss_max_kib >= 0 && rss_end_kib >= 0) {
    line += fmtx::Sprintf("; rss MiB start %.1f max %.1f end %.1f", rss_start_kib / 1024.0, rss_max_kib / 1024.0,
                          rss_end_kib / 1024.0);
  }
  if (after.other_frames > 0) line += fmtx::Sprintf("; %d other frames", after.other_frames);
  if (!after.first_error.empty()) line += "; first error: " + after.first_error;
  return Emit(o, r, line);
}

// One reader's figures in the isolation run.
struct Reader {
  std::unique_ptr<bp::Fleet> fleet;
  std::uint64_t expected = 0;
  bp::Totals before;
};

void ReaderFigures(Value& r, const std::string& name, Reader& reader, std::string& line) {
  const bp::Totals t = reader.fleet->Snapshot();
  const std::vector<std::uint64_t> counts = reader.fleet->MergedCounts();
  const std::uint64_t delivered = t.frames - reader.before.frames;
  const double loss = reader.expected == 0 ? 0
                                           : 1.0 - static_cast<double>(std::min(delivered, reader.expected)) /
                                                       static_cast<double>(reader.expected);
  r[name + "_expected"] = reader.expected;
  r[name + "_delivered"] = delivered;
  r[name + "_loss"] = Round(loss, 6);
  r[name + "_p50_ms"] = Round(QuantileMs(counts, delivered, 0.50), 3);
  r[name + "_p99_ms"] = Round(QuantileMs(counts, delivered, 0.99), 3);
  r[name + "_max_ms"] = Round(MaxMs(counts), 3);
  r[name + "_closed"] = t.closed;
  r[name + "_first_error"] = t.first_error;
  line += fmtx::Sprintf("; %s reader %d/%d (loss %.3f%%), latency ms p50 %.2f p99 %.2f max %.2f", name, delivered,
                        reader.expected, loss * 100, QuantileMs(counts, delivered, 0.50),
                        QuantileMs(counts, delivered, 0.99), MaxMs(counts));
  if (!t.first_error.empty()) line += fmtx::Sprintf(" (first error: %s)", t.first_error);
}

int RunIsolation(const Options& o) {
  const auto [ws_host, ws_port] = SplitHostPort(o.ws);
  const auto [mqtt_host, mqtt_port] = SplitHostPort(o.mqtt);
  const pid_t pid = static_cast<pid_t>(o.pid);
  auto pubs = Connect(mqtt_host, mqtt_port, o.qos, 1);
  bp::Publisher& publisher = *pubs.front();

  // The data reader takes the first user; its events go round the records it admits.
  const bool with_data = !o.users.empty();
  std::vector<int> admitted;
  std::string data_token;
  if (with_data) {
    const std::vector<User> users = ReadUsers(o.users, o.records);
    data_token = users.front().token;
    for (int rec = 0; rec < o.records; ++rec) {
      if (users.front().admits[static_cast<std::size_t>(rec)]) admitted.push_back(rec);
    }
    if (admitted.empty()) throw std::runtime_error("the first user of " + o.users + " admits no record");
  }

  // The stuck client first, so its subscription is there before the readers'.
  bp::Fleet stuck(1);
  stuck.Open(bp::Target{ws_host, ws_port, "report", o.stuck_project, o.stuck_token.empty() ? o.token : o.stuck_token,
                        {}, {}, {}},
             1, 1, 1, o.open_limit);
  Reader report;
  report.fleet = std::make_unique<bp::Fleet>(1);
  report.fleet->Open(bp::Target{ws_host, ws_port, "report", o.project, o.token, {}, {}, {}}, 1, 0, 1, o.open_limit);
  Reader data;
  if (with_data) {
    data.fleet = std::make_unique<bp::Fleet>(1);
    data.fleet->Open(bp::Target{ws_host, ws_port, "data", o.project, data_token, {}, DataQuery(o.table, o.records), {}}, 1,
                     0, 1, o.open_limit);
  }

  const std::string report_topic = "report/" + o.project + "/x";
  const std::string stuck_topic = "report/" + o.stuck_project + "/x";
  const auto data_topic = [&](std::uint64_t seq) {
    return "data/" + o.project + "/" + o.table + "/r" + std::to_string(admitted[seq % admitted.size()]);
  };

  const auto warm_deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.warmup);
  for (int round = 0;; ++round) {
    const bp::Totals r = report.fleet->Snapshot();
    const bool report_ready = r.warmed + r.closed >= r.open_reading;
    bool data_ready = true;
    if (with_data) {
      const bp::Totals d = data.fleet->Snapshot();
      data_ready = d.warmed + d.closed >= d.open_reading;
    }
    if ((report_ready && data_ready) || std::chrono::steady_clock::now() >= warm_deadline) break;
    publisher.Publish(stuck_topic, ReportPayload(bp::WarmupId(round), ""));
    publisher.Publish(report_topic, ReportPayload(bp::WarmupId(round), ""));
    if (with_data) publisher.Publish(data_topic(0), DataPayload(bp::WarmupId(round)));
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);
  report.before = report.fleet->Snapshot();
  if (with_data) data.before = data.fleet->Snapshot();

  // One schedule: the flood from the start, the readers' events beside it
  // (the data events half a period after the report ones).
  enum class Kind { kFlood, kReport, kData };
  struct Item {
    std::int64_t due_ns;
    Kind kind;
    std::uint64_t seq;
  };
  std::vector<Item> items;
  const auto flood = static_cast<std::uint64_t>(o.flood);
  for (std::uint64_t k = 0; k < flood; ++k) {
    items.push_back({static_cast<std::int64_t>(static_cast<double>(k) * 1e9 / o.flood_rate), Kind::kFlood, k});
  }
  const auto events = static_cast<std::uint64_t>(std::llround(o.rate * o.seconds));
  const double period_ns = 1e9 / o.rate;
  for (std::uint64_t j = 0; j < events; ++j) {
    items.push_back({static_cast<std::int64_t>(static_cast<double>(j) * period_ns), Kind::kReport, j});
    if (with_data) {
      items.push_back({static_cast<std::int64_t>((static_cast<double>(j) + 0.5) * period_ns), Kind::kData, j});
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.due_ns < b.due_ns; });
  report.expected = events;
  data.expected = with_data ? events : 0;
  const std::string flood_padding =
      o.flood_pad > 0 ? ",\"pad\":\"" + std::string(static_cast<std::size_t>(o.flood_pad), 'x') + "\"" : "";

  const std::optional<double> cpu_before = pid > 0 ? bp::CpuSeconds(pid) : std::nullopt;
  const std::optional<double> self_cpu_before = bp::CpuSeconds(getpid());
  const std::optional<double> load_start = Load1();
  const std::uint64_t sent_before = SentBy(pubs);
  const std::int64_t t0 = bp::SteadyNs();
  std::int64_t flood_end = 0;
  const Published published = PublishAll(
      pubs, items.size(), t0, [&](std::uint64_t i) { return items[i].due_ns; },
      [&](std::uint64_t i, std::int64_t sent) {
        const Item& it = items[i];
        const std::string id = bp::EventId(it.seq, sent);
        switch (it.kind) {
          case Kind::kFlood:
            if (it.seq + 1 == flood) flood_end = sent;
            return std::pair{stuck_topic, ReportPayload(id, flood_padding)};
          case Kind::kReport:
            return std::pair{report_topic, ReportPayload(id, "")};
          case Kind::kData:
            break;
        }
        return std::pair{data_topic(it.seq), DataPayload(id)};
      },
      [] {});

  // Drain: until both readers have every event, or the drain time is up.
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.drain);
  const auto complete = [&](const Reader& r) {
    return r.fleet == nullptr || r.fleet->Snapshot().frames - r.before.frames >= r.expected;
  };
  while (std::chrono::steady_clock::now() < drain_deadline && !(complete(report) && complete(data))) {
    std::this_thread::sleep_for(20ms);
  }
  const std::optional<double> cpu_after = pid > 0 ? bp::CpuSeconds(pid) : std::nullopt;
  const std::optional<double> self_cpu_after = bp::CpuSeconds(getpid());
  const std::int64_t window_end = bp::SteadyNs();
  const double publish_rate = SentRate(pubs, sent_before, t0);

  Value r = Value::object();
  r["label"] = o.label;
  r["kind"] = "isolation";
  r["project"] = o.project;
  r["stuck_project"] = o.stuck_project;
  r["rate"] = o.rate;
  r["seconds"] = o.seconds;
  r["events"] = events;
  r["flood"] = o.flood;
  r["flood_rate"] = o.flood_rate;
  r["flood_pad"] = o.flood_pad;
  r["flood_seconds"] = flood == 0 ? Value(nullptr) : Value(Round(static_cast<double>(flood_end - t0) / 1e9, 3));
  std::string line = fmtx::Sprintf("%s: 1 client of %s never reads, %d notices for it at %d ev/s; %d ev/s x %vs to each reader of %s",
                                   o.label, o.stuck_project, o.flood, o.flood_rate, o.rate, o.seconds, o.project);
  // Whether the stuck client was there at all (its handshake may fail).
  const bp::Totals stuck_totals = stuck.Snapshot();
  r["stuck_open"] = stuck_totals.open;
  r["stuck_first_error"] = stuck_totals.first_error;
  if (stuck_totals.open == 0) line += "; the stuck client did not open: " + stuck_totals.first_error;
  ReaderFigures(r, "report", report, line);
  if (with_data) ReaderFigures(r, "data", data, line);
  r["publish_failed"] = published.failed;
  r["publish_max_lag_ms"] = Round(static_cast<double>(published.max_lag_ns) / 1e6, 3);
  r["publish_rate"] = Round(publish_rate, 1);
  r["server_cpu_s"] = cpu_before && cpu_after ? Value(Round(*cpu_after - *cpu_before, 3)) : Value(nullptr);
  std::optional<double> self_cpu;
  if (self_cpu_before && self_cpu_after) self_cpu = *self_cpu_after - *self_cpu_before;
  r["load_tool_threads"] = 1;
  r["load_tool_cpu_s"] = self_cpu ? Value(Round(*self_cpu, 3)) : Value(nullptr);
  r["load_tool_busy"] =
      self_cpu && window_end > t0 ? Value(Round(*self_cpu / (static_cast<double>(window_end - t0) / 1e9), 3)) : Value(nullptr);
  LoadFigures(r, load_start);
  stuck.Close();
  report.fleet->Close();
  if (with_data) data.fleet->Close();
  return Emit(o, r, line);
}

// A signal that came while servers were frozen: the run starts them again
// before it ends by that signal.
std::atomic<int> g_interrupted{0};
extern "C" void NoteInterrupt(int sig) { g_interrupted.store(sig); }
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Processes stopped (SIGSTOP) with every process they started, from Freeze
// to Thaw; a stop signal meanwhile thaws them first. Main thread only.
class Freeze {
 public:
  explicit Freeze(std::vector<pid_t> roots) : roots_(std::move(roots)) {}
  ~Freeze() { Thaw(); }
  Freeze(const Freeze&) = delete;
  Freeze& operator=(const Freeze&) = delete;

  void Start() {
    for (const int sig : kStopSignals) std::signal(sig, NoteInterrupt);
    for (const pid_t root : roots_) frozen_.push_back(std::make_unique<tests::support::Frozen>(root));
  }
  bool Frozen() const { return !frozen_.empty(); }
  // Thaws at once when a stop signal came, and ends the process by it.
  void Check() {
    if (g_interrupted.load() != 0) Thaw();
  }
  void Thaw() {
    frozen_.clear();
    for (const int sig : kStopSignals) std::signal(sig, SIG_DFL);
    if (const int sig = g_interrupted.exchange(0)) std::raise(sig);
  }

 private:
  std::vector<pid_t> roots_;
  std::vector<std::unique_ptr<tests::support::Frozen>> frozen_;
};

// One reader of the slow-dependency run: its subscription, its events (the
// id of each in the field or member "id" of its frame) and its warm-up notice.
struct Feed {
  std::string name;
  bp::Target target;
  double rate = 0;
  std::function<std::pair<std::string, std::string>(std::uint64_t seq, const std::string& id)> message;
  std::function<std::pair<std::string, std::string>(const std::string& id)> warm;
  Reader reader;
};

int RunSlowDep(const Options& o) {
  const std::string& phase = o.slowdep;
  if (phase != "postgres" && phase != "platform" && phase != "redis" && phase != "names") {
    throw std::invalid_argument("--slowdep takes postgres, platform, redis or names, not \"" + phase + "\"");
  }
  const auto [ws_host, ws_port] = SplitHostPort(o.ws);
  const auto [mqtt_host, mqtt_port] = SplitHostPort(o.mqtt);
  const pid_t pid = static_cast<pid_t>(o.pid);
  auto pubs = Connect(mqtt_host, mqtt_port, o.qos, o.publishers);
  bp::Publisher& publisher = *pubs.front();
  const std::string& p = o.project;
  const auto record = [&](std::uint64_t seq) {
    return "r" + std::to_string(seq % static_cast<std::uint64_t>(o.records));
  };
  const auto text = [](const Value& v) { return service::json::Marshal(v); };

  std::vector<std::unique_ptr<Feed>> feeds;
  const auto add = [&](std::string name, std::string kind, std::string query, auto message) {
    auto f = std::make_unique<Feed>();
    f->name = std::move(name);
    f->target = bp::Target{ws_host, ws_port, std::move(kind), p, o.token, {}, std::move(query), {}};
    f->rate = o.rate;
    f->message = message;
    f->warm = [message](const std::string& id) { return message(0, id); };
    feeds.push_back(std::move(f));
    return feeds.back().get();
  };
  const auto report = [&] {
    add("report", "report", "", [p](std::uint64_t, const std::string& id) {
      return std::pair{"report/" + p + "/x", ReportPayload(id, "")};
    });
  };
  const auto data = [&] {
    add("data", "data", DataQuery(o.table, o.records), [&, p](std::uint64_t seq, const std::string& id) {
      return std::pair{"data/" + p + "/" + o.table + "/" + record(seq), DataPayload(id)};
    });
  };
  if (phase == "redis" || phase == "names") {
    report();
    data();
    add("tabledata", "tabledata", text(Value::array({Value{{"tableId", o.table}, {"all", true}}})),
        [&, p](std::uint64_t seq, const std::string& id) {
          return std::pair{"tabledata/" + p + "/" + o.table + "/" + record(seq), text(Value{{"id", id}, {"v", 1}})};
        });
    add("warning", "warning", "{}", [&, p](std::uint64_t seq, const std::string& id) {
      return std::pair{"warning/" + p + "/" + o.table + "/" + record(seq),
                       text(Value{{"id", id}, {"level", "1"}, {"type", "bench"}})};
    });
    if (phase == "redis") {
      add("message", "message", R"({"all":true})", [&, p](std::uint64_t, const std::string& id) {
        return std::pair{"message/" + p + "/x",
                         text(Value{{"id", id}, {"messageType", "bench"},
                                    {"user", Value::array({Value{{"id", o.user}, {"name", o.user}}})}})};
      });
    }
  } else {
    data();
    report();
  }
  if (phase == "platform") {
    // Its own project; warmed through a record of a table the cache holds.
    const std::string& sp = o.slow_project;
    Feed* slow = add("slow", "data",
                     text(Value::array({Value{{"tableId", o.table}, {"id", "r0"}, {"allTag", true}},
                                        Value{{"tableId", o.slow_table}, {"id", o.slow_record}, {"allTag", true}}})),
                     [&, sp](std::uint64_t, const std::string& id) {
                       return std::pair{"data/" + sp + "/" + o.slow_table + "/" + o.slow_record, DataPayload(id)};
                     });
    slow->target.project = sp;
    if (!o.slow_token.empty()) slow->target.token = o.slow_token;
    slow->rate = o.slow_rate;
    slow->warm = [&, sp](const std::string& id) {
      return std::pair{"data/" + sp + "/" + o.table + "/r0", DataPayload(id)};
    };
  }

  for (auto& f : feeds) {
    f->reader.fleet = std::make_unique<bp::Fleet>(1);
    f->reader.fleet->Open(f->target, 1, 0, 1, o.open_limit);
  }
  const auto warmed = [](const Feed& f) {
    const bp::Totals t = f.reader.fleet->Snapshot();
    return t.warmed + t.closed >= t.open_reading;
  };
  const auto warm_deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.warmup);
  for (int round = 0; std::chrono::steady_clock::now() < warm_deadline; ++round) {
    bool all = true;
    for (auto& f : feeds) {
      if (warmed(*f)) continue;
      all = false;
      const auto [topic, payload] = f->warm(bp::WarmupId(round));
      publisher.Publish(topic, payload);
    }
    if (all) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);
  std::string cold;
  for (auto& f : feeds) {
    f->reader.before = f->reader.fleet->Snapshot();
    if (!warmed(*f)) cold += (cold.empty() ? "" : ", ") + f->name;
  }

  // One schedule: each reader's events at its rate, the readers interleaved;
  // with postgres, each busy project's API permission report and online-status
  // change once a period, the projects spread over it.
  constexpr int kReport = -1, kOnline = -2, kName = -3;
  struct Item {
    std::int64_t due_ns;
    int feed;  // index into feeds, or kReport / kOnline of busy project `project`
    int project;
    std::uint64_t seq;
  };
  std::vector<Item> items;
  const auto at = [](double seconds) { return static_cast<std::int64_t>(seconds * 1e9); };
  for (std::size_t k = 0; k < feeds.size(); ++k) {
    Feed& f = *feeds[k];
    const auto events = static_cast<std::uint64_t>(std::llround(f.rate * o.seconds));
    f.reader.expected = events;
    const double shift = static_cast<double>(k) / static_cast<double>(feeds.size());
    for (std::uint64_t j = 0; j < events; ++j) {
      items.push_back({at((static_cast<double>(j) + shift) / f.rate), static_cast<int>(k), 0, j});
    }
  }
  std::uint64_t busy_events = 0;
  if (phase == "postgres") {
    const auto per_project = static_cast<std::uint64_t>(std::llround(o.busy_rate * o.seconds));
    for (int b = 0; b < o.busy_projects; ++b) {
      const double shift = static_cast<double>(b) / o.busy_projects;
      for (std::uint64_t j = 0; j < per_project; ++j) {
        items.push_back({at((static_cast<double>(j) + shift) / o.busy_rate), kReport, b, j});
        items.push_back({at((static_cast<double>(j) + 0.5 + shift) / o.busy_rate), kOnline, b, j});
        busy_events += 2;
      }
    }
  }
  std::uint64_t name_events = 0;
  if (phase == "names") {
    for (int j = 0; j < o.names; ++j) {
      items.push_back({at(static_cast<double>(j) / o.names_rate), kName, 0, static_cast<std::uint64_t>(j)});
    }
    name_events = static_cast<std::uint64_t>(o.names);
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.due_ns < b.due_ns; });
  const std::string permission =
      text(Value{{"user", o.user}, {"url", "/core/bench"}, {"method", "GET"}, {"content", "bench slow dependency"},
                 {"remoteAddr", "127.0.0.1"}});

  const std::vector<pid_t> roots(o.freeze_pids.begin(), o.freeze_pids.end());
  Freeze freeze(roots);
  std::int64_t freeze_start = 0, freeze_end = 0;
  const std::optional<double> cpu_before = pid > 0 ? bp::CpuSeconds(pid) : std::nullopt;
  const std::optional<double> load_start = Load1();
  const std::optional<long> rss_start = bp::RssKiB(pid);
  long rss_max = rss_start.value_or(0);
  const std::int64_t t0 = bp::SteadyNs();
  // On the main thread about every 20 ms: the server's memory, the freeze and the thaw.
  const auto tick = [&] {
    if (pid > 0) rss_max = std::max(rss_max, bp::RssKiB(pid).value_or(0));
    if (roots.empty()) return;
    freeze.Check();
    const std::int64_t now = bp::SteadyNs();
    if (freeze_start == 0 && now >= t0 + at(o.freeze_at)) {
      freeze.Start();
      freeze_start = bp::SteadyNs();
    }
    if (freeze_start != 0 && freeze_end == 0 && now >= freeze_start + at(o.freeze_seconds)) {
      freeze.Thaw();
      freeze_end = bp::SteadyNs();
    }
  };
  const Published published = PublishAll(
      pubs, items.size(), t0, [&](std::uint64_t i) { return items[i].due_ns; },
      [&](std::uint64_t i, std::int64_t sent) {
        const Item& it = items[i];
        const std::string busy = o.busy_prefix + std::to_string(it.project);
        switch (it.feed) {
          case kReport:
            return std::pair{"apipermission/" + busy + "/x", permission};
          case kOnline:
            return std::pair{"data/" + busy + "/" + o.table + "/r0",
                             std::string(it.seq % 2 == 0 ? R"({"onlineType":"online","fields":{"online":true}})"
                                                         : R"({"onlineType":"online","fields":{"online":false}})")};
          case kName:
            return std::pair{"data/" + o.names_project + "/t/n" + std::to_string(it.seq) + "-" + std::to_string(t0),
                             std::string(R"({"fields":{"v":1}})")};
          default:
            break;
        }
        return feeds[static_cast<std::size_t>(it.feed)]->message(it.seq, bp::EventId(it.seq, sent));
      },
      tick);

  // Drain: until every reader has every event, or the drain time is up.
  const auto complete = [&] {
    for (const auto& f : feeds) {
      if (f->reader.fleet->Snapshot().frames - f->reader.before.frames < f->reader.expected) return false;
    }
    return true;
  };
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.drain);
  while (std::chrono::steady_clock::now() < drain_deadline && !complete()) {
    tick();
    std::this_thread::sleep_for(20ms);
  }
  if (freeze.Frozen()) {
    freeze.Thaw();
    freeze_end = bp::SteadyNs();
  }
  const std::optional<double> cpu_after = pid > 0 ? bp::CpuSeconds(pid) : std::nullopt;
  const std::optional<long> rss_drained = bp::RssKiB(pid);
  // What the server still holds a while after: its memory once a second
  // until `settle` has passed.
  std::optional<long> rss_settled;
  if (pid > 0 && o.settle > 0) {
    const auto settle_end = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.settle);
    while (std::chrono::steady_clock::now() < settle_end) {
      std::this_thread::sleep_for(1s);
      rss_max = std::max(rss_max, bp::RssKiB(pid).value_or(0));
    }
    rss_settled = bp::RssKiB(pid);
  }

  Value r = Value::object();
  r["label"] = o.label;
  r["kind"] = "slowdep";
  r["phase"] = phase;
  r["project"] = p;
  r["rate"] = o.rate;
  r["seconds"] = o.seconds;
  r["drain"] = o.drain;
  Value names = Value::array();
  for (const auto& f : feeds) names.push_back(f->name);
  r["readers"] = names;
  std::string line = fmtx::Sprintf("%s: %d ev/s x %vs to each reader of %s", o.label, o.rate, o.seconds, p);
  if (phase == "postgres") {
    r["busy_projects"] = o.busy_projects;
    r["busy_rate"] = o.busy_rate;
    r["busy_events"] = busy_events;
    line += fmtx::Sprintf("; %d projects with %v API permission reports and online-status changes/s each",
                          o.busy_projects, o.busy_rate);
  }
  if (phase == "names") {
    r["names_project"] = o.names_project;
    r["names"] = name_events;
    r["names_rate"] = o.names_rate;
    line += fmtx::Sprintf("; %d values of new record names of %s at %v/s", name_events, o.names_project, o.names_rate);
  }
  if (phase == "platform") {
    r["slow_project"] = o.slow_project;
    r["slow_record"] = o.slow_table + "/" + o.slow_record;
    r["slow_rate"] = o.slow_rate;
    line += fmtx::Sprintf("; record %s/%s of %s at %v ev/s", o.slow_table, o.slow_record, o.slow_project, o.slow_rate);
  }
  r["frozen_roots"] = roots.size();
  r["freeze_at_s"] = freeze_start == 0 ? Value(nullptr) : Value(Round(static_cast<double>(freeze_start - t0) / 1e9, 3));
  r["freeze_seconds"] =
      freeze_start == 0 ? Value(nullptr) : Value(Round(static_cast<double>(freeze_end - freeze_start) / 1e9, 3));
  if (freeze_start != 0) {
    line += fmtx::Sprintf("; %d server(s) frozen with their children at %.1fs for %.1fs", roots.size(),
                          static_cast<double>(freeze_start - t0) / 1e9,
                          static_cast<double>(freeze_end - freeze_start) / 1e9);
  } else if (!roots.empty()) {
    line += "; nothing frozen";
  }
  if (!cold.empty()) {
    r["not_warmed"] = cold;
    line += "; not warmed: " + cold;
  }
  for (auto& f : feeds) ReaderFigures(r, f->name, f->reader, line);
  r["publish_failed"] = published.failed;
  r["publish_max_lag_ms"] = Round(static_cast<double>(published.max_lag_ns) / 1e6, 3);
  r["server_cpu_s"] = cpu_before && cpu_after ? Value(Round(*cpu_after - *cpu_before, 3)) : Value(nullptr);
  const auto kib = [](const std::optional<long>& v) { return v ? Value(*v) : Value(nullptr); };
  r["rss_start_kib"] = kib(rss_start);
  r["rss_max_kib"] = pid > 0 ? Value(rss_max) : Value(nullptr);
  r["rss_drained_kib"] = kib(rss_drained);
  r["rss_settled_kib"] = kib(rss_settled);
  r["settle_s"] = o.settle;
  if (rss_start && rss_drained) {
    line += fmtx::Sprintf("; rss MiB start %.1f max %.1f drained %.1f", *rss_start / 1024.0, rss_max / 1024.0,
                          *rss_drained / 1024.0);
    if (rss_settled) line += fmtx::Sprintf(" %.0fs later %.1f", o.settle, *rss_settled / 1024.0);
  }
  LoadFigures(r, load_start);
  for (auto& f : feeds) f->reader.fleet->Close();
  return Emit(o, r, line);
}

}  // namespace

namespace {

// The id's steady-clock stamp (EventId's "<seq>-<ns>").
std::int64_t StampOf(const std::string& id) { return std::stoll(id.substr(id.find('-') + 1)); }

// One reading client of `target`, in a fleet of its own.
void OpenReader(Reader& r, const bp::Target& target, double open_limit) {
  r.fleet = std::make_unique<bp::Fleet>(1);
  r.fleet->Open(target, 1, 0, 1, open_limit);
}

// What the broker's own subscriber saw of `ids` stamped from `since` on:
// each one's time from its stamp, ms, in order.
std::vector<double> BrokerMs(const bp::PlainSubscriber& plain, const std::vector<std::string>& ids,
                             std::int64_t since = 0) {
  std::vector<double> out;
  for (const std::string& id : ids) {
    const std::int64_t at = plain.ArrivedNs(id);
    if (at != 0 && StampOf(id) >= since) out.push_back(static_cast<double>(at - StampOf(id)) / 1e6);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What a run beside another project's reader reports of it: the run's label
// and kind, the reader's figures and the broker's own subscriber's times of
// the same events (`plain_ms`, sorted).
void BesideOtherProject(Value& r, const Options& o, const char* kind, Reader& other,
                        const std::vector<double>& plain_ms, std::string& line) {
  r["label"] = o.label;
  r["kind"] = kind;
  r["other_project"] = o.other_project;
  ReaderFigures(r, "other", other, line);
  r["plain_delivered"] = plain_ms.size();
  r["plain_p50_ms"] = plain_ms.empty() ? Value(nullptr) : Value(Round(plain_ms[plain_ms.size() / 2], 3));
  r["plain_max_ms"] = plain_ms.empty() ? Value(nullptr) : Value(Round(plain_ms.back(), 3));
  if (!plain_ms.empty()) {
    line += fmtx::Sprintf("; the broker's subscriber p50 %.2f max %.2f ms", plain_ms[plain_ms.size() / 2], plain_ms.back());
  }
}

int RunLarge(const Options& o) {
  const auto [ws_host, ws_port] = SplitHostPort(o.ws);
  const auto [mqtt_host, mqtt_port] = SplitHostPort(o.mqtt);
  const pid_t pid = static_cast<pid_t>(o.pid);
  auto pubs = Connect(mqtt_host, mqtt_port, o.qos, 1);
  bp::Publisher& publisher = *pubs.front();
  const std::string data_topic = "data/" + o.project + "/" + o.table + "/r0";
  const std::string report_topic = "report/" + o.project + "/x";
  const std::string other_topic = "report/" + o.other_project + "/x";
  bp::PlainSubscriber plain(mqtt_host, std::stoi(mqtt_port), "bench-push-plain-" + std::to_string(getpid()),
                            {data_topic, report_topic, other_topic});
  // The "data" subscribers take the first user's token (whose permissions must admit r0), else --token.
  const std::string data_token = o.users.empty() ? o.token : ReadUsers(o.users, o.records).front().token;
  Reader data, report, other;
  OpenReader(data, bp::Target{ws_host, ws_port, "data", o.project, data_token, {}, DataQuery(o.table, 1), {}},
             o.open_limit);
  OpenReader(report, bp::Target{ws_host, ws_port, "report", o.project, o.token, {}, {}, {}}, o.open_limit);
  OpenReader(other,
             bp::Target{ws_host, ws_port, "report", o.other_project, o.other_token.empty() ? o.token : o.other_token,
                        {}, {}, {}},
             o.open_limit);
  const auto warm_deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.warmup);
  for (int round = 0;; ++round) {
    bool ready = true;
    for (Reader* r : {&data, &report, &other}) {
      const bp::Totals t = r->fleet->Snapshot();
      ready = ready && t.warmed + t.closed >= t.open_reading;
    }
    ready = ready && round > 0 && plain.ArrivedNs(bp::WarmupId(round - 1)) != 0;
    if (ready || std::chrono::steady_clock::now() >= warm_deadline) break;
    publisher.Publish(data_topic, DataPayload(bp::WarmupId(round)));
    publisher.Publish(report_topic, ReportPayload(bp::WarmupId(round), ""));
    publisher.Publish(other_topic, ReportPayload(bp::WarmupId(round), ""));
    std::this_thread::sleep_for(200ms);
  }
  const std::optional<double> load_start = Load1();
  const std::optional<long> rss_start = bp::RssKiB(pid);

  // One value at a time to one reader: its time after the broker's own
  // subscriber had it, and the server's CPU for it.
  std::uint64_t seq = 0;
  const std::string big(static_cast<std::size_t>(o.large), '.');  // after the id's number: not read as part of it
  Value r = Value::object();
  std::string line = fmtx::Sprintf("%s: %d B values, one at a time to one reader:", o.label, o.large);
  for (const bool is_data : {true, false}) {
    Reader& reader = is_data ? data : report;
    const char* name = is_data ? "data" : "report";
    Value after_broker = Value::array(), cpu = Value::array();
    for (int round = 0; round < o.large_rounds; ++round) {
      const std::uint64_t before = reader.fleet->Snapshot().frames;
      const std::optional<double> cpu_before = pid > 0 ? bp::CpuSeconds(pid) : std::nullopt;
      const std::string id = bp::EventId(seq++, bp::SteadyNs());
      // The value is the id's text, padded: what the frame carries of it is all of it, on both kinds.
      publisher.Publish(is_data ? data_topic : report_topic,
                        is_data ? "{\"fields\":{\"id\":\"" + id + big + "\"}}" : ReportPayload(id + big, ""));
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      bp::Totals t = reader.fleet->Snapshot();
      while (t.frames == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        t = reader.fleet->Snapshot();
      }
      if (t.frames == before) throw std::runtime_error(std::string("the ") + name + " reader got no large value");
      std::this_thread::sleep_for(100ms);  // what the write left to do
      const std::optional<double> cpu_after = pid > 0 ? bp::CpuSeconds(pid) : std::nullopt;
      const std::int64_t at_broker = plain.ArrivedNs(id);
      after_broker.push_back(at_broker == 0 ? Value(nullptr)
                                            : Value(Round(static_cast<double>(t.last_frame_ns - at_broker) / 1e6, 1)));
      cpu.push_back(cpu_before && cpu_after ? Value(Round(*cpu_after - *cpu_before, 3)) : Value(nullptr));
      std::this_thread::sleep_for(500ms);  // the trim after a large value, outside the next one's figures
    }
    r[std::string(name) + "_after_broker_ms"] = after_broker;
    r[std::string(name) + "_cpu_s"] = cpu;
    line += fmtx::Sprintf(" %s ms after the broker's subscriber %s, cpu s %s;", name, after_broker.dump(), cpu.dump());
  }

  // Large values to subscribers that never read, beside another project's reader.
  bp::Fleet stuck(1);
  stuck.Open(bp::Target{ws_host, ws_port, "data", o.project, data_token, {}, DataQuery(o.table, 1), {}}, o.large_stuck,
             o.large_stuck, o.large_stuck, o.open_limit);
  std::this_thread::sleep_for(1s);  // their subscriptions in place
  other.before = other.fleet->Snapshot();
  const std::string stuck_big(static_cast<std::size_t>(o.stuck_bytes), '.');
  const double values_s = o.large_values / o.large_rate;
  const auto notices = static_cast<std::uint64_t>(std::llround((values_s + 2) / o.other_period));
  other.expected = notices;
  std::vector<std::string> notice_ids;
  long rss_max = rss_start.value_or(0);
  const std::int64_t t0 = bp::SteadyNs();
  std::uint64_t next_value = 0, next_notice = 0;
  while (next_value < static_cast<std::uint64_t>(o.large_values) || next_notice < notices) {
    const std::int64_t value_due = static_cast<std::int64_t>(static_cast<double>(next_value) * 1e9 / o.large_rate);
    const std::int64_t notice_due = static_cast<std::int64_t>(static_cast<double>(next_notice) * o.other_period * 1e9);
    const bool value_first = next_value < static_cast<std::uint64_t>(o.large_values) &&
                             (next_notice >= notices || value_due <= notice_due);
    const std::int64_t due = t0 + (value_first ? value_due : notice_due);
    while (bp::SteadyNs() < due) {
      if (pid > 0) rss_max = std::max(rss_max, bp::RssKiB(pid).value_or(0));
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(due - bp::SteadyNs(), 20'000'000)));
    }
    const std::string id = bp::EventId(seq++, bp::SteadyNs());
    if (value_first) {
      publisher.Publish(data_topic, "{\"fields\":{\"id\":\"" + id + stuck_big + "\"}}");
      ++next_value;
    } else {
      publisher.Publish(other_topic, ReportPayload(id, ""));
      notice_ids.push_back(id);
      ++next_notice;
    }
  }
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.drain);
  while (std::chrono::steady_clock::now() < drain_deadline &&
         other.fleet->Snapshot().frames - other.before.frames < other.expected) {
    std::this_thread::sleep_for(20ms);
  }
  const std::vector<double> plain_ms = BrokerMs(plain, notice_ids);
  r["bytes"] = o.large;
  r["rounds"] = o.large_rounds;
  r["stuck"] = o.large_stuck;
  r["values"] = o.large_values;
  r["stuck_bytes"] = o.stuck_bytes;
  r["rate"] = o.large_rate;
  line += fmtx::Sprintf(" then %d values of %d B at %v/s to %d subscribers that never read", o.large_values,
                        o.stuck_bytes, o.large_rate, o.large_stuck);
  BesideOtherProject(r, o, "large", other, plain_ms, line);
  r["rss_start_kib"] = rss_start ? Value(*rss_start) : Value(nullptr);
  r["rss_max_kib"] = pid > 0 ? Value(rss_max) : Value(nullptr);
  LoadFigures(r, load_start);
  stuck.Close();
  for (Reader* x : {&data, &report, &other}) x->fleet->Close();
  return Emit(o, r, line);
}

// The closing run: `closing` "report" clients of `project` that never read
// get `rate` notices a second of `pad` bytes for `seconds`, then all close
// their sockets at once (unread bytes: each is reset), while a "report"
// reader of `other_project` gets a small event every `other_period` seconds
// from before they open until `drain` seconds after the close (a plain
// subscriber of the broker gets the same); the server's memory before they
// opened, at the highest, and `settle` seconds after the close.
int RunClosing(const Options& o) {
  RaiseFileLimit(o.closing + 256);
  const auto [ws_host, ws_port] = SplitHostPort(o.ws);
  const auto [mqtt_host, mqtt_port] = SplitHostPort(o.mqtt);
  const pid_t pid = static_cast<pid_t>(o.pid);
  auto pubs = Connect(mqtt_host, mqtt_port, o.qos, 2);
  bp::Publisher& storm_pub = *pubs[0];
  bp::Publisher& other_pub = *pubs[1];
  const std::string storm_topic = "report/" + o.project + "/x";
  const std::string other_topic = "report/" + o.other_project + "/x";
  bp::PlainSubscriber plain(mqtt_host, std::stoi(mqtt_port), "bench-push-plain-" + std::to_string(getpid()),
                            {other_topic});
  Reader other;
  OpenReader(other,
             bp::Target{ws_host, ws_port, "report", o.other_project, o.other_token.empty() ? o.token : o.other_token,
                        {}, {}, {}},
             o.open_limit);
  const auto warm_deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.warmup);
  for (int round = 0;; ++round) {
    const bp::Totals t = other.fleet->Snapshot();
    if ((t.warmed + t.closed >= t.open_reading && round > 0 && plain.ArrivedNs(bp::WarmupId(round - 1)) != 0) ||
        std::chrono::steady_clock::now() >= warm_deadline) {
      break;
    }
    other_pub.Publish(other_topic, ReportPayload(bp::WarmupId(round), ""));
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(1s);
  const std::optional<double> load_start = Load1();
  const std::optional<long> rss_before = bp::RssKiB(pid);
  std::atomic<long> rss_max{rss_before.value_or(0)};

  // The other project's events, and the server's memory, all along.
  std::atomic<bool> other_done{false};
  std::vector<std::string> notice_ids;
  other.before = other.fleet->Snapshot();
  std::thread feeder([&] {
    std::uint64_t seq = 0;
    const std::int64_t t0 = bp::SteadyNs();
    while (!other_done) {
      const std::int64_t due = t0 + static_cast<std::int64_t>(static_cast<double>(seq) * o.other_period * 1e9);
      while (bp::SteadyNs() < due) {
        if (pid > 0) rss_max = std::max(rss_max.load(), bp::RssKiB(pid).value_or(0));
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(due - bp::SteadyNs(), 20'000'000)));
      }
      const std::string id = bp::EventId(1'000'000'000 + seq++, bp::SteadyNs());
      other_pub.Publish(other_topic, ReportPayload(id, ""));
      notice_ids.push_back(id);
    }
  });

  bp::Fleet stuck(std::max(1, o.threads));
  stuck.Open(bp::Target{ws_host, ws_port, "report", o.project, o.token, {}, {}, {}}, o.closing, o.closing, o.parallel,
             o.open_limit);
  const bp::Totals opened = stuck.Snapshot();
  std::this_thread::sleep_for(1s);  // their subscriptions in place
  const std::string padding = o.pad > 0 ? ",\"pad\":\"" + std::string(static_cast<std::size_t>(o.pad), 'x') + "\"" : "";
  const auto notices = static_cast<std::uint64_t>(std::llround(o.rate * o.seconds));
  const std::int64_t s0 = bp::SteadyNs();
  for (std::uint64_t i = 0; i < notices; ++i) {
    const std::int64_t due = s0 + static_cast<std::int64_t>(static_cast<double>(i) * 1e9 / o.rate);
    while (bp::SteadyNs() < due) std::this_thread::sleep_for(std::chrono::nanoseconds(due - bp::SteadyNs()));
    storm_pub.Publish(storm_topic, ReportPayload(bp::EventId(i, bp::SteadyNs()), padding));
  }
  std::this_thread::sleep_for(2s);  // offered to every queue
  const long rss_held = bp::RssKiB(pid).value_or(0);
  // The service's open files with the clients and after them: a session that
  // outlives its client keeps its socket.
  const std::optional<long> fds_held = bp::OpenFds(pid);
  const std::int64_t closed_at = bp::SteadyNs();
  // What the reader got before the close, to tell the close's own figures apart.
  const std::vector<std::uint64_t> counts_before_close = other.fleet->MergedCounts();
  const std::uint64_t frames_before_close = other.fleet->Snapshot().frames;
  stuck.Close();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.drain));
  other_done = true;
  feeder.join();
  const auto late_deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < late_deadline &&
         other.fleet->Snapshot().frames - other.before.frames < notice_ids.size()) {
    std::this_thread::sleep_for(20ms);
  }
  other.expected = notice_ids.size();
  std::optional<long> rss_settled;
  std::optional<long> fds_settled;
  if (pid > 0 && o.settle > 0) {
    const auto settle_end =
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(closed_at)) + std::chrono::duration<double>(o.settle);
    while (std::chrono::steady_clock::now() < settle_end) std::this_thread::sleep_for(100ms);
    rss_settled = bp::RssKiB(pid);
    fds_settled = bp::OpenFds(pid);
  }

  const std::vector<double> plain_ms = BrokerMs(plain, notice_ids);
  const std::vector<double> plain_after_ms = BrokerMs(plain, notice_ids, closed_at);
  // From the close on: the reader's frames since, against the broker's subscriber's events sent since.
  std::vector<std::uint64_t> counts_after = other.fleet->MergedCounts();
  for (std::size_t b = 0; b < counts_after.size() && b < counts_before_close.size(); ++b) {
    counts_after[b] -= counts_before_close[b];
  }
  const std::uint64_t after_frames = other.fleet->Snapshot().frames - frames_before_close;
  Value r = Value::object();
  // Before the close: the stalled clients still open (the warm-up's frames among them).
  r["before_close_max_ms"] = Round(MaxMs(counts_before_close), 3);
  r["after_close_delivered"] = after_frames;
  r["after_close_p50_ms"] = Round(QuantileMs(counts_after, after_frames, 0.50), 3);
  r["after_close_max_ms"] = Round(MaxMs(counts_after), 3);
  r["plain_after_close_p50_ms"] =
      plain_after_ms.empty() ? Value(nullptr) : Value(Round(plain_after_ms[plain_after_ms.size() / 2], 3));
  r["plain_after_close_max_ms"] = plain_after_ms.empty() ? Value(nullptr) : Value(Round(plain_after_ms.back(), 3));
  r["clients"] = o.closing;
  r["opened"] = opened.open;
  r["rate"] = o.rate;
  r["seconds"] = o.seconds;
  r["pad"] = o.pad;
  std::string line = fmtx::Sprintf("%s: %d stalled clients (%d open), %d notices of %d B at %d/s, then all closed",
                                   o.label, o.closing, opened.open, notices, o.pad, o.rate);
  BesideOtherProject(r, o, "closing", other, plain_ms, line);
  line += fmtx::Sprintf("; before the close: the reader max %.2f ms", MaxMs(counts_before_close));
  line += fmtx::Sprintf("; from the close on: the reader p50 %.2f max %.2f ms", QuantileMs(counts_after, after_frames, 0.5),
                        MaxMs(counts_after));
  if (!plain_after_ms.empty()) {
    line += fmtx::Sprintf(", the broker's subscriber p50 %.2f max %.2f ms", plain_after_ms[plain_after_ms.size() / 2],
                          plain_after_ms.back());
  }
  const auto kib = [](const std::optional<long>& k) { return k ? Value(*k) : Value(nullptr); };
  r["rss_before_kib"] = kib(rss_before);
  r["rss_held_kib"] = pid > 0 ? Value(rss_held) : Value(nullptr);
  r["rss_max_kib"] = pid > 0 ? Value(rss_max.load()) : Value(nullptr);
  r["rss_settled_kib"] = kib(rss_settled);
  r["settle_s"] = o.settle;
  r["fds_held"] = fds_held ? Value(*fds_held) : Value(nullptr);
  r["fds_settled"] = fds_settled ? Value(*fds_settled) : Value(nullptr);
  if (rss_before && rss_settled) {
    line += fmtx::Sprintf("; rss MiB %.1f before, %.1f at the highest, %.1f %.0f s after the close",
                          *rss_before / 1024.0, rss_max.load() / 1024.0, *rss_settled / 1024.0, o.settle);
  }
  if (fds_held && fds_settled) line += fmtx::Sprintf("; open fds %d before the close, %d after", *fds_held, *fds_settled);
  LoadFigures(r, load_start);
  other.fleet->Close();
  return Emit(o, r, line);
}

// The selections run's small fields "f0" to "f<n-1>", each its number, as
// members after the first.
std::string SmallFields(int n) {
  std::string fields;
  for (int i = 0; i < n; ++i) fields += ",\"f" + std::to_string(i) + "\":" + std::to_string(i);
  return fields;
}

// One large value at a time to `readers`: for each, the time from the
// broker's own subscriber to the last reader's frame, the server's CPU, and
// its highest RSS; then the readers still open.
// The selections run's value of `id`: the id padded to `selection_bytes`
// and the readers' small fields, or `selection_fields` fields of
// `field_bytes`.
std::string SelectionValue(const Options& o, const std::string& id) {
  if (o.selection_fields == 0) {
    return "{\"fields\":{\"id\":\"" + id + std::string(static_cast<std::size_t>(o.selection_bytes), '.') + "\"" +
           SmallFields(o.selections) + "}}";
  }
  const std::string text(static_cast<std::size_t>(o.field_bytes), 'x');
  std::string value = "{\"fields\":{\"id\":\"" + id + "\"";
  value.reserve(static_cast<std::size_t>(o.selection_fields) * (text.size() + 16));
  for (int i = 0; i < o.selection_fields; ++i) value += ",\"f" + std::to_string(i) + "\":\"" + text + "\"";
  return value + "}}";
}

Value SelectionRounds(const Options& o, bp::Fleet& readers, int n, bp::Publisher& publisher,
                      const bp::PlainSubscriber& plain, const std::string& topic, std::uint64_t& seq) {
  const pid_t pid = static_cast<pid_t>(o.pid);
  Value after_broker = Value::array(), cpu = Value::array(), rss = Value::array();
  for (int round = 0; round < o.large_rounds; ++round) {
    const std::uint64_t before = readers.Snapshot().frames;
    const std::optional<double> cpu_before = pid > 0 ? bp::CpuSeconds(pid) : std::nullopt;
    long rss_max = pid > 0 ? bp::RssKiB(pid).value_or(0) : 0;
    const std::string id = bp::EventId(seq++, bp::SteadyNs());
    publisher.Publish(topic, SelectionValue(o, id));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    bp::Totals t = readers.Snapshot();
    while (t.frames < before + static_cast<std::uint64_t>(t.open_reading) && std::chrono::steady_clock::now() < deadline) {
      if (pid > 0) rss_max = std::max(rss_max, bp::RssKiB(pid).value_or(0));
      std::this_thread::sleep_for(10ms);
      t = readers.Snapshot();
    }
    std::this_thread::sleep_for(100ms);  // what the writes left to do
    const std::optional<double> cpu_after = pid > 0 ? bp::CpuSeconds(pid) : std::nullopt;
    const std::int64_t at_broker = plain.ArrivedNs(id);
    after_broker.push_back(at_broker == 0 || t.frames < before + static_cast<std::uint64_t>(n)
                               ? Value(nullptr)
                               : Value(Round(static_cast<double>(t.last_frame_ns - at_broker) / 1e6, 1)));
    cpu.push_back(cpu_before && cpu_after ? Value(Round(*cpu_after - *cpu_before, 3)) : Value(nullptr));
    rss.push_back(pid > 0 ? Value(rss_max) : Value(nullptr));
    std::this_thread::sleep_for(1s);  // the trim after a large value, outside the next one's figures
  }
  const bp::Totals t = readers.Snapshot();
  Value r = Value::object();
  r["after_broker_ms"] = after_broker;
  r["cpu_s"] = cpu;
  r["rss_max_kib"] = rss;
  r["open"] = t.open_reading;
  r["closed"] = t.closed;
  return r;
}

int RunSelections(const Options& o) {
  const auto [ws_host, ws_port] = SplitHostPort(o.ws);
  const auto [mqtt_host, mqtt_port] = SplitHostPort(o.mqtt);
  const pid_t pid = static_cast<pid_t>(o.pid);
  auto pubs = Connect(mqtt_host, mqtt_port, o.qos, 1);
  bp::Publisher& publisher = *pubs.front();
  const std::string topic = "data/" + o.project + "/" + o.table + "/r0";
  bp::PlainSubscriber plain(mqtt_host, std::stoi(mqtt_port), "bench-push-plain-" + std::to_string(getpid()), {topic});
  const std::string token = o.users.empty() ? o.token : ReadUsers(o.users, o.records).front().token;
  const int n = o.selections;
  const std::optional<double> load_start = Load1();
  const std::optional<long> rss_start = bp::RssKiB(pid);
  std::uint64_t seq = 0;
  Value r = Value::object();
  const std::size_t bytes = SelectionValue(o, bp::EventId(0, 0)).size();
  std::string line = fmtx::Sprintf("%s: %d B values%s, one at a time to %d readers:", o.label, bytes,
                                   o.selection_fields == 0 ? std::string()
                                                           : fmtx::Sprintf(" of %d fields", o.selection_fields),
                                   n);
  for (const bool every : {true, false}) {
    bp::Target target{ws_host, ws_port, "data", o.project, token, {}, DataQuery(o.table, 1), {}};
    if (!every) {
      for (int i = 0; i < n; ++i) {
        Value q = Value::array();
        auto take = [&](const std::string& tag) { q.push_back(Value{{"tableId", o.table}, {"id", "r0"}, {"tagId", tag}}); };
        take("id");
        if (o.selection_fields == 0) take("f" + std::to_string(i));
        for (int f = 0; f < o.selection_fields; ++f) {
          if (f != i) take("f" + std::to_string(f));
        }
        target.queries.push_back(service::json::Marshal(q));
      }
    }
    bp::Fleet readers(std::min(n, 8));
    readers.Open(target, n, 0, std::min(n, 16), o.open_limit);
    const auto warm_deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.warmup);
    for (int round = 0;; ++round) {
      const bp::Totals t = readers.Snapshot();
      if ((round > 0 && t.warmed + t.closed >= t.open_reading) || std::chrono::steady_clock::now() >= warm_deadline) break;
      publisher.Publish(topic, "{\"fields\":{\"id\":\"" + bp::WarmupId(round) + "\"" +
                                   SmallFields(std::max(n, o.selection_fields)) + "}}");
      std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(1s);
    const char* name = every ? "every" : "distinct";
    const Value got = SelectionRounds(o, readers, n, publisher, plain, topic, seq);
    r[name] = got;
    line += fmtx::Sprintf(" %s field(s): ms after the broker's subscriber %s, cpu s %s, rss KiB %s, open %v closed %v;",
                          name, got["after_broker_ms"].dump(), got["cpu_s"].dump(), got["rss_max_kib"].dump(),
                          got["open"], got["closed"]);
    readers.Close();
    std::this_thread::sleep_for(2s);
  }
  r["label"] = o.label;
  r["kind"] = "selections";
  r["bytes"] = bytes;
  r["fields"] = o.selection_fields;
  r["readers"] = n;
  r["rounds"] = o.large_rounds;
  r["rss_start_kib"] = rss_start ? Value(*rss_start) : Value(nullptr);
  LoadFigures(r, load_start);
  return Emit(o, r, line);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App cli{"Load on the websocket push path of a running server", "bench_push"};
  cli.add_option("--clients", o.clients, "subscriber connections")->capture_default_str()->check(CLI::PositiveNumber);
  cli.add_option("--rate", o.rate, "events per second (open loop)")->capture_default_str()->check(CLI::PositiveNumber);
  cli.add_option("--seconds", o.seconds, "publishing time")->capture_default_str()->check(CLI::PositiveNumber);
  cli.add_option("--kind", o.kind, "subscription kind (path /core/ws/KIND)")->capture_default_str();
  cli.add_option("--project", o.project, "project id (x-request-project)")->capture_default_str();
  cli.add_option("--token", o.token, "bare access token, sent as \"Bearer <token>\"");
  cli.add_option("--ws", o.ws, "websocket server host:port")->capture_default_str();
  cli.add_option("--mqtt", o.mqtt, "MQTT broker host:port")->capture_default_str();
  cli.add_option("--pid", o.pid, "server process id, for its CPU time and resident memory");
  cli.add_option("--stall", o.stall, "clients that never read after the handshake")->capture_default_str();
  cli.add_flag("--json", o.json, "one JSON line of results on stdout (the readable line goes to stderr)");
  cli.add_option("--label", o.label, "name of the run in its output")->capture_default_str();
  cli.add_option("--threads", o.threads, "I/O threads of the clients")->capture_default_str()->check(CLI::PositiveNumber);
  cli.add_option("--parallel", o.parallel, "handshakes in flight while opening")->capture_default_str()->check(CLI::PositiveNumber);
  cli.add_option("--qos", o.qos, "MQTT QoS of the notices")->capture_default_str()->check(CLI::Range(0, 2));
  cli.add_option("--pad", o.pad, "bytes of padding in each measured notice (a member the kind ignores)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--records", o.records, "\"data\" kind: records the events go round (r0, r1, ...)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--table", o.table, "\"data\" kind: the records' table")->capture_default_str();
  cli.add_option("--users", o.users, "\"data\" kind: file of lines \"<token> r0,r5,...\" (a user's token and the records it may see)");
  cli.add_option("--open-limit", o.open_limit, "no handshake starts after this many seconds")->capture_default_str();
  cli.add_option("--warmup", o.warmup, "longest wait for every client's first warm-up frame, seconds")->capture_default_str();
  cli.add_option("--drain", o.drain, "longest wait for late frames after publishing, seconds")->capture_default_str();
  cli.add_option("--cut-wait", o.cut_wait,
                 "after the run, how long a stalled client drains waiting for the server's cut, seconds")
      ->capture_default_str();
  cli.add_option("--settle", o.settle,
                 "after every client closed, seconds until the server's resident memory is read again (0: not read)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--publishers", o.publishers, "publisher connections, each on a thread of its own")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_flag("--isolation", o.isolation,
               "the isolation run: one client of --stuck-project that never reads, flooded, beside one \"report\" "
               "reader of --project (and one \"data\" reader with --users) at --rate each");
  cli.add_option("--stuck-project", o.stuck_project, "isolation: the stuck client's project")->capture_default_str();
  cli.add_option("--stuck-token", o.stuck_token, "isolation: the stuck client's token (default --token)");
  cli.add_option("--flood", o.flood, "isolation: notices for the stuck client's project")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--flood-rate", o.flood_rate, "isolation: their rate, events/s")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--flood-pad", o.flood_pad, "isolation: bytes of padding in each of them")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--slowdep", o.slowdep,
                 "the slow-dependency run: postgres, platform, redis (readers of --project while a dependency "
                 "is frozen or hangs) or names (while another project sends new record names)");
  cli.add_option("--user", o.user, "slowdep: the tokens' user, addressee of the \"message\" events")
      ->capture_default_str();
  cli.add_option("--busy-projects", o.busy_projects, "slowdep postgres: projects that report and change online status")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--busy-prefix", o.busy_prefix, "slowdep postgres: their names, <prefix><k>")->capture_default_str();
  cli.add_option("--busy-rate", o.busy_rate,
                 "slowdep postgres: API permission reports (and as many online-status changes) per project and second")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--slow-project", o.slow_project,
                 "slowdep platform: the project of the record whose table lookup hangs")
      ->capture_default_str();
  cli.add_option("--slow-token", o.slow_token, "slowdep platform: a token of that project (default --token)");
  cli.add_option("--slow-table", o.slow_table, "slowdep platform: the table the platform's lookup hangs on")
      ->capture_default_str();
  cli.add_option("--slow-record", o.slow_record, "slowdep platform: its record")->capture_default_str();
  cli.add_option("--slow-rate", o.slow_rate, "slowdep platform: that record's events per second")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--freeze-pid", o.freeze_pids,
                 "slowdep: a process to stop (SIGSTOP) with its children, from --freeze-at for --freeze-seconds "
                 "(repeatable)");
  cli.add_option("--names-project", o.names_project, "slowdep names: the project that sends new record names")
      ->capture_default_str();
  cli.add_option("--names", o.names, "slowdep names: its values, each of a new record name")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--names-rate", o.names_rate, "slowdep names: their rate, values/s")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--freeze-at", o.freeze_at, "slowdep: seconds into publishing when the freeze begins")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--freeze-seconds", o.freeze_seconds, "slowdep: how long the freeze lasts")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--large", o.large,
                 "the large-value run: values of this many bytes on \"data\" and \"report\", one at a time to one "
                 "reader each, then large values to subscribers that never read beside another project's reader");
  cli.add_option("--large-rounds", o.large_rounds, "large: values of each kind to its reader")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--large-stuck", o.large_stuck, "large: \"data\" subscribers that never read")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--large-values", o.large_values, "large: values for them")->capture_default_str()->check(CLI::PositiveNumber);
  cli.add_option("--stuck-bytes", o.stuck_bytes, "large: those values' bytes")->capture_default_str()->check(CLI::PositiveNumber);
  cli.add_option("--large-rate", o.large_rate, "large: their rate, values/s")->capture_default_str()->check(CLI::PositiveNumber);
  cli.add_option("--selections", o.selections,
                 "the selections run: this many \"data\" readers of one large value each, every field, then "
                 "each its own selection");
  cli.add_option("--selection-bytes", o.selection_bytes, "selections: the values' bytes")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--selection-fields", o.selection_fields,
                 "selections: values of this many fields of --field-bytes instead, each distinct reader taking "
                 "all but its own")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--field-bytes", o.field_bytes, "selections: those fields' bytes")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--closing", o.closing,
                 "the closing run: this many \"report\" clients that never read get --rate notices of --pad bytes "
                 "a second for --seconds, then all close, beside a reader of --other-project");
  cli.add_option("--other-project", o.other_project, "large, closing: the other project of the reader beside them")
      ->capture_default_str();
  cli.add_option("--other-token", o.other_token, "large: a token of that project (default --token)");
  cli.add_option("--other-period", o.other_period, "large: seconds between that reader's events")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(cli, argc, argv);
  try {
    return Run(o);
  } catch (const std::exception& e) {
    std::cerr << "bench_push: " << e.what() << '\n';
    return 1;
  }
}
