/*
 * Builds the strings a process announces itself with: a host, the HTTP and gRPC endpoints made
 * from it, and a version 1 UUID. RegisteredHost passes a specific host through and otherwise scans
 * the network interfaces; its result, with a port, goes to HttpEndpoint or GrpcEndpoint.
 * GrpcEndpoint rewrites what HttpEndpoint returns, so the two share the bracket rule. NewTimeUUID
 * alone keeps state between calls, behind its own mutex.
 */
#include "service/app/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>

namespace service::app {

std::string RegisteredHost(const std::string& configured) {
  if (!configured.empty() && configured != "0.0.0.0" && configured != "::" && configured != "[::]") {
    return configured;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  unsigned best_index = std::numeric_limits<unsigned>::max();
  std::string best;
  bool best_v4 = false;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before the
    // family is read.
    if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof text);
    } else {
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      // A link-local address needs a zone to be reachable, and the text from inet_ntop carries
      // none.
      if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr)) continue;
      inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    }
    const unsigned index = if_nametoindex(ifa->ifa_name);
    const bool v4 = family == AF_INET;
    // Entries 3/IPv4, 2/IPv6, 2/IPv4 in that order end with the last: index 2 beats 3, then IPv4
    // replaces IPv6 on the same index. A further IPv4 address there changes nothing.
    if (index < best_index || (index == best_index && v4 && !best_v4)) {
      best_index = index;
      best = text;
      best_v4 = v4;
    }
  }
  freeifaddrs(list);
  return best.empty() ? "127.0.0.1" : best;
}

std::string HttpEndpoint(const std::string& host, int port) {
  // A colon marks an IPv6 literal; one already in brackets is not wrapped twice.
  if (host.find(':') != std::string::npos && !host.starts_with("[")) {
    return "http://[" + host + "]:" + std::to_string(port);
  }
  return "http://" + host + ":" + std::to_string(port);
}

std::string GrpcEndpoint(const std::string& host, int port) {
  return "grpc://" + HttpEndpoint(host, port).substr(7);
}

std::string NewTimeUUID() {
  static std::mutex mu;
  static std::uint64_t last = 0;
  static std::uint16_t clock_seq = 0;
  static std::uint64_t node = 0;
  std::lock_guard lock(mu);
  // Zero means not drawn yet. The multicast bit keeps a drawn node from being zero, so this runs
  // once per process.
  if (node == 0) {
    std::random_device rd;
    node = ((static_cast<std::uint64_t>(rd()) << 32) | rd()) & 0xffffffffffffULL;
    node |= 0x010000000000ULL;  // multicast bit: no hardware address
    clock_seq = static_cast<std::uint16_t>(rd() & 0x3fff);
  }
  // 100-nanosecond intervals since 1582-10-15.
  constexpr std::uint64_t kGregorianOffset = 0x01B21DD213814000ULL;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t ts = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) +
                     kGregorianOffset;
  if (ts <= last) ts = last + 1;  // unique within the process even on a coarse clock
  last = ts;
  // For ts 0x01EF123456789ABC the first three groups are 56789abc-1234-11ef: the low 32 bits, the
  // next 16, then the top 12 behind the version digit 1.
  const auto time_low = static_cast<std::uint32_t>(ts & 0xffffffffULL);
  const auto time_mid = static_cast<std::uint16_t>((ts >> 32) & 0xffff);
  const auto time_hi = static_cast<std::uint16_t>(((ts >> 48) & 0x0fff) | 0x1000);
  // The two top bits become binary 10, the variant, so this group starts with 8, 9, a or b.
  const auto seq = static_cast<std::uint16_t>((clock_seq & 0x3fff) | 0x8000);
  char out[37];
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%04x-%012llx", time_low, time_mid, time_hi, seq,
                static_cast<unsigned long long>(node));
  return out;
}

}  // namespace service::app
