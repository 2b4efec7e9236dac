// One HTTP request to one node, on the caller's thread (the REST client's
// transport). Private to apiclient/conn.
#pragma once

#include <chrono>
#include <string>

#include "apiclient/conn/options.h"

namespace apiclient::conn {

struct HttpTls {
  bool Enable = false;
  std::string CaPem;  // empty: the system's roots
};

struct HttpResult {
  conn::Response Reply;
  std::string BodyError;  // the reply's header came but its body could not be read
};

// Connects to address ("host:port"), sends req, reads the reply; everything
// before deadline. Throws std::runtime_error on a transport failure.
HttpResult HttpDo(const std::string& address, const HttpTls& tls, const Request& req,
                  std::chrono::system_clock::time_point deadline);

}  // namespace apiclient::conn
