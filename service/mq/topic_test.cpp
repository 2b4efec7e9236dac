#include "service/mq/topic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace service::mq {
namespace {

using Parts = std::vector<std::string>;

TEST(TopicTest, SplitKeepsTheRestInTheLastPart) {
  struct Case {
    std::string text;
    std::string separator;
    int splitN;
    Parts want;
  };
  const std::vector<Case> cases = {
      {"data/p1/t1/r1/x", "/", 4, {"data", "p1", "t1", "r1/x"}},
      {"data/p1", "/", 4, {"data", "p1"}},
      {"data/p1/t1/r1", "/", 4, {"data", "p1", "t1", "r1"}},
      {"data/p1/t1", "/", 1, {"data/p1/t1"}},
      {"data/p1/t1", "/", 0, {}},
      {"data/p1//t1/", "/", -1, {"data", "p1", "", "t1", ""}},
      {"", "/", 3, {""}},
      {"", "/", 0, {}},
      {"a.b.c", ".", 2, {"a", "b.c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitTopic(c.text, c.separator, c.splitN), c.want) << c.text << " splitN " << c.splitN;
  }
}

TEST(TopicTest, JoinPutsTheSeparatorBetweenParts) {
  EXPECT_EQ(JoinTopic({"tabledata", "p", "t", "r"}, "/"), "tabledata/p/t/r");
  EXPECT_EQ(JoinTopic({"data"}, "/"), "data");
  EXPECT_EQ(JoinTopic({}, "/"), "");
  EXPECT_EQ(JoinTopic({"a", "", "b"}, "."), "a..b");
}

TEST(TopicTest, PublishPartsWithSeparatorOrWildcardsAreRefused) {
  EXPECT_NO_THROW(CheckPublishParts({"tabledata", "p-1", "t_1", "r.1"}, "/+#"));
  for (const std::string bad : {"p/evil", "+", "a#", "#"}) {
    try {
      CheckPublishParts({"tabledata", bad, "t"}, "/+#");
      ADD_FAILURE() << "part " << bad << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << "the error names the part: " << e.what();
    }
  }
}

}  // namespace
}  // namespace service::mq
