#include "internal/app/app.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/app/api/lanes/token_batcher.h"
#include "internal/app/config/config.h"
#include "service/app/init_app.h"
#include "service/flow/expression_kinds.h"
#include "service/flow/uu_time.h"
#include "service/flow/vorlet/vorlet.h"
#include "service/logger/logger.h"
#include "service/web/middleware/token.h"

namespace app {

std::unique_ptr<Injector> BuildInjector(const Factories& factories) {
  return BuildInjector(config::C.App, factories);
}

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

void StartFlowModules(const service::flow::vorlet::Config& script) {
  // Once per process: the parser's kinds are a process-wide list.
  static std::once_flag once;
  std::call_once(once, [&] {
    service::flow::uu_time::Init();
    service::flow::vorlet::Configure(script.ToOptions());
    service::flow::vorlet::Init();
    service::flow::RegisterExpressionKinds();
  });
}

void BoundAllocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A block of 1 MiB or more (a large event's payload, its decoded value,
    // its frame text) is a mapping of its own, given back when freed: by
    // default the C library raises that threshold once the first such block
    // is freed, and keeps the later ones in its heaps for good.
    // The arenas stay as many as the library makes (eight a core): capped
    // at eight, the event path's threads wait for each other's allocations
    // (400 events/s to 1000 clients: p99 0.26 s → 0.68 s); what they keep
    // free goes back through the one trimmer (service/util/trim/trim.h).
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
  });
}

service::app::Stopper Init(const service::context::Context& ctx, const std::vector<Option>& opts) {
  return Init(ctx, opts, DefaultFactories());
}

service::app::Stopper Init(const service::context::Context& ctx, const std::vector<Option>& opts,
                           const Factories& factories) {
  BoundAllocator();
  options o;
  for (const auto& opt : opts) opt(o);

  config::MustLoad(o.ConfigFile);
  auto& app = config::C.App;
  app.Version = "4.0";
  config::PrintWithJSON();

  namespace logger = service::logger;
  logger::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", app.RunMode, o.Version,
                                 static_cast<long long>(getpid()));
  logger::Config log = app.Log;
  log.Syslog.ServiceName = app.ServerName;
  logger::InitLogger(log);

  StartFlowModules(config::C.Script);
  std::shared_ptr<Injector> injector = BuildInjector(app, factories);

  // The token check of a request is bounded as a token round is, and made
  // before its chain on the requests' lane (the rate limit's question then
  // shares it): a frozen Redis refuses a new client within about a second,
  // and holds no worker.
  service::app::Http http{
      &injector->HttpRouter,
      {service::web::middleware::TokenMiddleware(injector->Auth, app.Root.UserName, {}, api::TokenBatcher::kDeadline)},
      injector->Workers(),
      service::web::middleware::TokenPrepare(injector->Auth, injector->Checks(), api::TokenBatcher::kDeadline),
      injector->Checks(),
      injector->IoThreads()};
  // The queue's subscriptions are made once the port is bound and etcd
  // answers; a failure after them is thrown, and releases the wiring (the
  // subscriptions first) as the injector goes out of scope.
  service::app::CleanFunc servers =
      service::app::InitApp(injector->Client, &http, nullptr, app, [&injector] { injector->Subscribe(); });

  injector->WebsocketAPI.CheckFreshTimeoutTask("0/1 * * * * ?");

  Injector* const wiring = injector.get();
  return Stopping(
      std::move(servers), std::move(injector), [wiring](auto since) { return wiring->Stop(since); },
      [wiring] { wiring->LogAbandoned(); },
      std::chrono::duration_cast<std::chrono::milliseconds>(wiring->StopLimit()));
}

service::app::Stopper Stopping(service::app::CleanFunc servers, std::shared_ptr<void> wiring,
                               std::function<bool(std::chrono::steady_clock::time_point)> stop,
                               std::function<void()> counts, std::chrono::milliseconds limit) {
  // The counts of a cut-short stop, once: while the stop runs, and not after
  // it has counted (then the release may be under way).
  struct Counted {
    std::mutex mu;
    bool done = false;
  };
  auto counted = std::make_shared<Counted>();
  service::app::Stopper stopper;
  stopper.Limit = limit;
  stopper.Abandon = [counted, counts = std::move(counts)] {
    std::lock_guard lock(counted->mu);
    if (!counted->done) counts();
  };
  stopper.Stop = [servers = std::move(servers), wiring = std::move(wiring), stop = std::move(stop),
                  counted](std::chrono::steady_clock::time_point since) mutable {
    if (servers) servers();
    const bool written = stop(since);
    {
      std::lock_guard lock(counted->mu);
      counted->done = true;
    }
    wiring.reset();
    return written;
  };
  return stopper;
}

}  // namespace app
