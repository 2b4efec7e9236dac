// An error that tells the log reader what to do about it and how much it
// matters; NewErrorContext logs its suggestion and focus next to its text.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace service::logger {

// How much attention an error deserves; only a value above 0 is logged.
using Focus = std::int64_t;
inline constexpr Focus FocusNotice = 1;

class LogError : public std::exception {
 public:
  LogError() = default;
  LogError(std::string suggest, logger::Focus focus, std::shared_ptr<const std::exception> err)
      : Suggest(std::move(suggest)), Focus(focus), ERR(std::move(err)) {}

  // The cause's text, else the suggestion.
  const char* what() const noexcept override { return ERR ? ERR->what() : Suggest.c_str(); }

  std::string Suggest;
  logger::Focus Focus = 0;
  std::shared_ptr<const std::exception> ERR;
};

}  // namespace service::logger
