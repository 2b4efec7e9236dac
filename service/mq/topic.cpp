/*
 * Converts topics between lists of parts and broker text, and decides which parts may be published
 * and which topics a filter takes. The functions share no state; what ties them together is the
 * last part, where SplitTopic leaves any separators beyond its limit and where CheckPublishParts
 * therefore tolerates them.
 */
#include "service/mq/topic.h"

#include <algorithm>
#include <stdexcept>

#include "service/fmtx/fmtx.h"

namespace service::mq {

std::string JoinTopic(const std::vector<std::string>& topicParams, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < topicParams.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(topicParams[i]);
  }
  return out;
}

std::vector<std::string> SplitTopic(std::string_view text, std::string_view separator, int splitN) {
  std::vector<std::string> parts;
  if (splitN == 0) return parts;
  // Stops one part short of splitN because the append after the loop adds the last one: "a.b.c" at
  // "." with 2 cuts off "a", then leaves "b.c" whole.
  while (splitN < 0 || static_cast<int>(parts.size()) < splitN - 1) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  parts.emplace_back(text);
  return parts;
}

void CheckPublishParts(const std::vector<std::string>& topicParams, std::string_view separator,
                       std::string_view reserved) {
  std::string inner(reserved);
  inner.append(separator);
  for (std::size_t i = 0; i < topicParams.size(); ++i) {
    const std::string& part = topicParams[i];
    // With separator "/" and reserved "+#", earlier parts are searched for any character of "+#/",
    // the last part only for "+#".
    const std::string_view refused = i + 1 < topicParams.size() ? std::string_view(inner) : reserved;
    if (!refused.empty() && part.find_first_of(refused) != std::string::npos) {
      throw std::invalid_argument(
          fmtx::Sprintf("topic部分%q含有保留字符(%q中的字符),不能用于发布", part, std::string(refused)));
    }
  }
}

bool MatchFilter(std::string_view filter, std::string_view topic) {
  // Backtracking over the wildcards; topics and filters are a few levels long.
  while (!filter.empty()) {
    const char c = filter.front();
    filter.remove_prefix(1);
    if (c == '#') {
      // Tries every length of the run, the empty one and the whole rest included, and lets the
      // recursion match the remaining filter.
      for (std::size_t rest = 0; rest <= topic.size(); ++rest) {
        if (MatchFilter(filter, topic.substr(rest))) return true;
      }
      return false;
    }
    if (c == '+') {
      // Without a "/" find gives npos, which min turns into the topic's length. Counting from 1
      // refuses an empty run, so "data/+" does not take "data/".
      const std::size_t run = std::min(topic.find('/'), topic.size());
      for (std::size_t taken = 1; taken <= run; ++taken) {
        if (MatchFilter(filter, topic.substr(taken))) return true;
      }
      return false;
    }
    if (topic.empty() || topic.front() != c) return false;
    topic.remove_prefix(1);
  }
  return topic.empty();
}

}  // namespace service::mq
