// PLACEHOLDER: replaced by the real formatter. Signatures are the contract.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace service::fmtx {

// An error that prints more under %+v than its text (a recorded call stack).
class Detailed {
 public:
  virtual ~Detailed() = default;
  virtual std::string DetailedText() const = 0;
};

namespace detail {
template <class T>
void Put(std::ostringstream& os, const T& v) {
  if constexpr (requires { os << v; }) os << v; else os << "?";
}
}  // namespace detail

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::ostringstream parts[sizeof...(A) + 1];
  int i = 0;
  ((detail::Put(parts[i++], args)), ...);
  std::string out;
  int n = 0;
  for (size_t p = 0; p < format.size(); ++p) {
    if (format[p] == '%' && p + 1 < format.size()) {
      char c = format[++p];
      if (c == '%') { out += '%'; continue; }
      if (c == '+') ++p;
      out += n < static_cast<int>(sizeof...(A)) ? parts[n++].str() : "%!(MISSING)";
      continue;
    }
    out += format[p];
  }
  return out;
}

template <class... A>
std::string Sprint(const A&... args) {
  std::ostringstream os;
  ((detail::Put(os, args)), ...);
  return os.str();
}

}  // namespace service::fmtx
