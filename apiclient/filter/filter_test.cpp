/*
 * Checks which nodes Metadata lets through, and in what order, by comparing their addresses.
 */
#include "apiclient/filter/filter.h"

#include <gtest/gtest.h>

namespace apiclient::filter {
namespace {

std::vector<std::string> Passing(const std::map<std::string, std::string>& want, const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : Metadata(want)(service::context::Background(), nodes)) out.push_back(n.Address);
  return out;
}

TEST(NodeFilterTest, EmptyFilterPassesEveryNodeInOrder) {
  // Sorting by address would swap b:1 and a:1, and the second node has no metadata, which an empty
  // map accepts.
  const std::vector<Node> nodes{{"grpc", "b:1", {{"group", "a"}}}, {"grpc", "a:1", {}}};
  EXPECT_EQ(Passing({}, nodes), (std::vector<std::string>{"b:1", "a:1"}));
}

TEST(NodeFilterTest, EveryEntryOfTheNodeMustBeInTheFilter) {
  const std::map<std::string, std::string> want{{"group", "a"}, {"zone", "b"}};
  // The addresses name the cases: subset lacks zone and still passes, while extra-key fails on
  // rack, which the map does not have, and case fails because values compare exactly.
  const std::vector<Node> nodes{
      {"grpc", "subset", {{"group", "a"}}},
      {"grpc", "exact", {{"group", "a"}, {"zone", "b"}}},
      {"grpc", "other-zone", {{"group", "a"}, {"zone", "c"}}},
      {"grpc", "extra-key", {{"group", "a"}, {"rack", "1"}}},
      {"grpc", "none", {}},
      {"grpc", "case", {{"group", "A"}}},
  };
  EXPECT_EQ(Passing(want, nodes), (std::vector<std::string>{"subset", "exact"}));
}

}  // namespace
}  // namespace apiclient::filter
