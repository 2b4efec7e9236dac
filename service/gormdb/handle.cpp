#include "service/gormdb/handle.h"

#include <chrono>
#include <stdexcept>

#include "service/errors/errors.h"
#include "service/logger/logger.h"

namespace service::gormdb {

namespace {

constexpr auto kSlow = std::chrono::milliseconds(200);

void Log(const StatementLog& log, std::chrono::steady_clock::duration took, std::string_view sql,
         std::int64_t rows, const std::exception* failure) {
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  const std::string text(sql);
  if (failure != nullptr) {
    if (log.LogLevel >= 2 || log.Debug) {
      logger::Errorf("%s [%.3fms] [rows:%d] %s", std::string(failure->what()), ms, rows, text);
    }
  } else if (took >= kSlow && (log.LogLevel >= 3 || log.Debug)) {
    logger::Warnf("SLOW SQL >= 200ms [%.3fms] [rows:%d] %s", ms, rows, text);
  } else if (log.LogLevel >= 4 || log.Debug) {
    logger::Infof("[%.3fms] [rows:%d] %s", ms, rows, text);
  }
}

}  // namespace

Handle::Handle(std::string dialect, std::shared_ptr<Pool> pool, StatementLog log)
    : dialect_(std::move(dialect)), pool_(std::move(pool)), log_(log) {}

template <class R>
R Handle::Run(const context::Context& ctx, std::string_view sql, const std::function<R(Conn&)>& fn) const {
  if (!pool_) throw std::runtime_error("sql: database is closed");
  if (ctx.Done()) throw std::runtime_error(ctx.Err());
  const auto start = std::chrono::steady_clock::now();
  try {
    R result;
    std::int64_t rows = 0;
    if (tx_ != nullptr) {
      result = fn(*tx_);
    } else {
      Pool::Lease conn = pool_->Get(ctx);
      result = fn(*conn);
    }
    if constexpr (std::is_same_v<R, std::int64_t>) rows = result;
    if constexpr (std::is_same_v<R, Rows>) rows = static_cast<std::int64_t>(result.Values.size());
    Log(log_, std::chrono::steady_clock::now() - start, sql, rows, nullptr);
    return result;
  } catch (const std::exception& e) {
    Log(log_, std::chrono::steady_clock::now() - start, sql, 0, &e);
    throw;
  }
}

std::int64_t Handle::Exec(const context::Context& ctx, std::string_view sql, const std::vector<Param>& params) const {
  return Run<std::int64_t>(ctx, sql, [&](Conn& c) { return c.Exec(sql, params); });
}

Rows Handle::Query(const context::Context& ctx, std::string_view sql, const std::vector<Param>& params) const {
  return Run<Rows>(ctx, sql, [&](Conn& c) { return c.Query(sql, params); });
}

void Handle::Ping(const context::Context& ctx) const {
  if (!pool_) throw std::runtime_error("sql: database is closed");
  if (tx_ != nullptr) {
    tx_->Ping();
    return;
  }
  Pool::Lease conn = pool_->Get(ctx);
  conn->Ping();
}

void Handle::Transaction(const context::Context& ctx, const std::function<void(const Handle&)>& fn) const {
  if (!pool_) throw std::runtime_error("sql: database is closed");
  if (tx_ != nullptr) {
    fn(*this);
    return;
  }
  Pool::Lease conn = pool_->Get(ctx);
  conn->Exec(dialect_ == "mysql" ? "START TRANSACTION" : "BEGIN", {});
  Handle tx = *this;
  tx.tx_ = &*conn;
  try {
    fn(tx);
  } catch (...) {
    try {
      conn->Exec("ROLLBACK", {});
    } catch (const std::exception& e) {
      logger::Errorf("%s", "sql: rollback failed: " + std::string(e.what()));
    }
    throw;
  }
  conn->Exec("COMMIT", {});
}

}  // namespace service::gormdb
