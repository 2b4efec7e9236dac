/*
 * Builds a node filter around a fixed metadata map; each call copies the fitting nodes, in order,
 * into a new list.
 */
#include "apiclient/filter/filter.h"

#include <memory>

#include "service/logger/logger.h"

namespace apiclient::filter {

namespace logger = service::logger;

NodeFilter Metadata(std::map<std::string, std::string> metadata) {
  // Shared, so that copies of the returned function use one map.
  auto want = std::make_shared<const std::map<std::string, std::string>>(std::move(metadata));
  return [want](const service::context::Context&, const std::vector<Node>& nodes) {
    if (logger::IsLevelEnabled(logger::DebugLevel)) {
      logger::Debugf("client context: %+v metadata %+v", std::string("context.Background"), *want);
      for (const Node& node : nodes) {
        logger::Debugf("client metadata nodes, Scheme: %s, Metadata: %+v, Address: %s", node.Scheme, node.Metadata,
                       node.Address);
      }
    }
    if (want->empty()) return nodes;
    std::vector<Node> out;
    for (const Node& node : nodes) {
      // Without this line a node with no metadata would pass, as the loop below finds no mismatch.
      if (node.Metadata.empty()) continue;
      bool fits = true;
      for (const auto& [key, value] : node.Metadata) {
        // Only the node's entries are looked up, so keys the node lacks do not matter.
        auto it = want->find(key);
        if (it == want->end() || it->second != value) {
          fits = false;
          break;
        }
      }
      if (fits) out.push_back(node);
    }
    return out;
  };
}

}  // namespace apiclient::filter
