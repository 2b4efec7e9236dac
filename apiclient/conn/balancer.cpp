/*
 * Keeps a running weight per node address under one mutex, so that successive picks spread calls
 * in proportion to the registered weights.
 */
#include "apiclient/conn/balancer.h"

#include <charconv>

namespace apiclient::conn {

std::int64_t Weight(const filter::Node& node) {
  auto it = node.Metadata.find("weight");
  if (it == node.Metadata.end()) return kDefaultWeight;
  const std::string& text = it->second;
  std::int64_t weight = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), weight);
  // The whole text must be a number that fits: "50" gives 50, while "50kg" falls back to 100.
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultWeight;
  return weight;
}

std::size_t WeightedRoundRobin::Pick(const std::vector<filter::Node>& nodes) {
  std::lock_guard lock(mu_);
  // Forget nodes that are long gone, so that the map stays small.
  if (current_.size() > 4 * nodes.size() + 16) {
    // Nodes still listed keep their running weight, so pruning doesn't disturb the rotation.
    std::map<std::string, std::int64_t> kept;
    for (const filter::Node& node : nodes) {
      if (auto it = current_.find(node.Address); it != current_.end()) kept.insert(*it);
    }
    current_.swap(kept);
  }
  std::int64_t total = 0;
  std::size_t selected = 0;
  std::int64_t selected_weight = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::int64_t weight = Weight(nodes[i]);
    total += weight;
    std::int64_t& current = current_[nodes[i].Address];
    current += weight;
    if (i == 0 || current > selected_weight) {
      selected = i;
      selected_weight = current;
    }
  }
  // Weights A 200 and B 100 give A, B, A, after which both running weights are 0 again.
  current_[nodes[selected].Address] = selected_weight - total;
  return selected;
}

}  // namespace apiclient::conn
