// The address the service registers itself under.
#pragma once

#include <string>

namespace service::app {

// The configured host, or for an empty or unspecified one ("0.0.0.0", "::")
// the address of the lowest-numbered active, non-loopback interface that has
// one (its IPv4 address preferred); "127.0.0.1" when there is none.
std::string RegisteredHost(const std::string& configured);

// "http://host:port", an IPv6 host in brackets.
std::string HttpEndpoint(const std::string& host, int port);
// "grpc://host:port", likewise.
std::string GrpcEndpoint(const std::string& host, int port);

// A time-based (version 1) UUID in its 36-character text form, with a random
// node id and clock sequence.
std::string NewTimeUUID();

}  // namespace service::app
