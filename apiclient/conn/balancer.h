// The balancer of the platform connections: smooth weighted round robin over
// the nodes that may take a call, each weighted by its registration's
// "weight" metadata entry (an integer; 100 when it has none or it is not a
// number, so that nodes without weights share the calls evenly). Private to
// apiclient/conn.
//
// Threads: Pick may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/filter/filter.h"

namespace apiclient::conn {

inline constexpr std::int64_t kDefaultWeight = 100;

// The node's weight: its metadata "weight" as a decimal integer, else 100.
std::int64_t Weight(const filter::Node& node);

class WeightedRoundRobin {
 public:
  // The index in nodes (not empty) of the node that takes the next call:
  // every node's current weight grows by its weight, the largest is taken
  // (the first of equals) and loses the sum of the weights. Over a round of
  // calls each node gets its share of the weights, interleaved.
  std::size_t Pick(const std::vector<filter::Node>& nodes);

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t> current_;  // by address
};

}  // namespace apiclient::conn
