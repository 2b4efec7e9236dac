#include "internal/app/api/token_batcher.h"

#include <unordered_map>
#include <utility>

#include "service/context/context.h"
#include "service/pkg/auth/auther.h"

namespace app::api {

void TokenBatcher::Check(std::string token, boost::asio::thread_pool::executor_type workers, Done done) {
  bool start = false;
  {
    std::lock_guard g(mu_);
    pending_.push_back(Waiter{std::move(token), std::move(done)});
    start = !running_;
    running_ = true;
  }
  if (start) boost::asio::post(workers, [self = shared_from_this()] { self->Run(); });
}

void TokenBatcher::Run() {
  for (;;) {
    std::vector<Waiter> round;
    {
      std::lock_guard g(mu_);
      if (pending_.empty()) {
        running_ = false;
        return;
      }
      round.swap(pending_);
    }
    std::vector<std::string> tokens;
    std::vector<std::size_t> slot(round.size());
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < round.size(); ++i) {
      auto [it, fresh] = index.try_emplace(round[i].token, tokens.size());
      if (fresh) tokens.push_back(round[i].token);
      slot[i] = it->second;
    }
    std::vector<std::exception_ptr> errors;
    try {
      // Not under any one connection's context: a connection that ends must
      // not fail the others' checks.
      errors = auth_.CheckTokens(service::context::Background(), tokens);
    } catch (...) {
      errors.assign(tokens.size(), std::current_exception());
    }
    errors.resize(tokens.size());
    for (std::size_t i = 0; i < round.size(); ++i) round[i].done(errors[slot[i]]);
  }
}

}  // namespace app::api
