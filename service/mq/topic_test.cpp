/*
 * Checks splitting, joining, the publish check and filter matching, mostly through tables of cases
 * run in a loop. The expectations do not stop the test and print the case's text, so one failing
 * row does not hide the rows after it.
 */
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
  // The limit of 4 is tried with more, fewer and exactly as many parts. Adjacent and trailing
  // separators are not merged, so "data/p1//t1/" gives an empty part in the middle and another at
  // the end. An empty text gives one empty part under a limit of 3 but nothing under 0, because
  // the zero limit is tested first.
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
  // An empty part still gets its separators, so the number of parts stays visible in the text.
  EXPECT_EQ(JoinTopic({"a", "", "b"}, "."), "a..b");
}

TEST(TopicTest, PublishPartsWithWildcardsOrAnInnerSeparatorAreRefused) {
  struct Case {
    std::vector<std::string> parts;
    std::string separator, reserved;
    std::string refused;  // the part named by the error; empty: accepted
  };
  // The explicit length keeps the zero byte in the string; built from the literal alone it would
  // end after "r".
  const std::string nul("r\0x", 3);
  const Case cases[] = {
      {{"tabledata", "p-1", "t_1", "r.1"}, "/", "+#", ""},
      // The last part keeps the separator on receipt: a record id "x/y".
      {{"tabledata", "p", "t", "x/y"}, "/", "+#", ""},
      {{"tabledata", "p", "t", "x/"}, "/", "+#", ""},
      {{"tabledata", "p/evil", "t"}, "/", "+#", "p/evil"},
      {{"tabledata", "p", "t/x", "r"}, "/", "+#", "t/x"},
      {{"tabledata", "+", "t"}, "/", "+#", "+"},
      {{"tabledata", "p", "t", "a#"}, "/", "+#", "a#"},
      {{"tabledata", "p", "t", "+"}, "/", "+#", "+"},
      {{"tabledata", "p", "t", nul}, "/", std::string("+#\0", 3), "r\\x00x"},  // quoted in the error
      // Without reserved characters only the inner separator counts.
      {{"tabledata", "p", "t", "a+b#"}, "/", "", ""},
      {{"tabledata", "p.x", "t"}, ".", "", "p.x"},
      {{"tabledata", "p", "t", "r.x"}, ".", "", ""},
  };
  for (const Case& c : cases) {
    const std::string name = JoinTopic(c.parts, "|");
    // The check returns nothing, so reaching the line after the call means the parts were
    // accepted. Only std::invalid_argument is caught; another exception type fails the test.
    try {
      CheckPublishParts(c.parts, c.separator, c.reserved);
      EXPECT_TRUE(c.refused.empty()) << name << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.refused.empty()) << name << " was refused: " << e.what();
      // For a row that should have been accepted, refused is empty and find gives 0, so this line
      // passes and the expectation above it reports the failure.
      EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << "the error names the part: " << e.what();
    }
  }
}

TEST(TopicTest, FilterWildcardsAndLiteralCharacters) {
  struct Case {
    std::string filter;
    std::string topic;
    bool want;
  };
  // The rows sit on both sides of each boundary: "data/#" needs the slash but nothing after it,
  // while "data/+" needs at least one character and stops at the next slash. The "a[0-9]*" rows
  // show that brackets and the star are plain characters here, unlike in a regular expression or a
  // shell pattern.
  const std::vector<Case> cases = {
      {"data/#", "data/", true},
      {"data/#", "data/p/t/r", true},
      {"data/#", "data", false},
      {"data/#", "datax/p", false},
      {"data/+", "data/p", true},
      {"data/+", "data/", false},
      {"data/+", "data/p/t", false},
      {"data/+/t", "data/p/t", true},
      {"data/+/t", "data/p/x", false},
      {"a+b", "axyzb", true},  // "+" is a run of characters, not a whole level
      {"a/#/z", "a//z", true},
      {"a/#/z", "a/b/c/z", true},
      {"log.p", "log.p", true},
      {"log.p", "logxp", false},  // a dot is a dot
      {"a[0-9]*", "a1", false},
      {"a[0-9]*", "a[0-9]*", true},
      {"data/p", "data/p", true},
      {"data/p", "data/p/", false},
      {"#", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchFilter(c.filter, c.topic), c.want) << c.filter << " ~ " << c.topic;
  }
}

}  // namespace
}  // namespace service::mq
