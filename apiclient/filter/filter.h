// The node filter of the platform connections: which registered instances of
// a service may take a call, by their metadata.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "service/context/context.h"
#include "service/json/record.h"

namespace apiclient::filter {

// One registered instance as the filter sees it.
struct Node {
  std::string Scheme;   // "grpc", "http"
  std::string Address;  // "host:port"
  std::map<std::string, std::string> Metadata;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Node, Scheme, "scheme"), JSON_FIELD(Node, Address, "address"),
                           JSON_FIELD(Node, Metadata, "metadata"));
  }
};

// Takes the call's context and the candidates, returns those that may take
// the call, in their order. Called concurrently; it only reads its map.
using NodeFilter = std::function<std::vector<Node>(const service::context::Context&, const std::vector<Node>&)>;

// An empty map passes every node. Otherwise a node passes when it has
// metadata and every entry of it is in the map with the same value.
NodeFilter Metadata(std::map<std::string, std::string> metadata);

}  // namespace apiclient::filter
