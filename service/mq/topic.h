// The topic model shared by the queue adapters: a topic is a list of parts,
// most general first, that each adapter joins with its broker's separator;
// a handler gets the delivered topic text split back into at most splitN parts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace service::mq {

// The parts joined with `separator` ("/" for MQTT).
std::string JoinTopic(const std::vector<std::string>& topicParams, std::string_view separator);

// `text` split at `separator` into at most `splitN` parts, the last one keeping
// the rest of the text: 0 gives no parts, a negative count splits at every
// separator, an empty text gives one empty part.
std::vector<std::string> SplitTopic(std::string_view text, std::string_view separator, int splitN);

// Throws std::invalid_argument when a part holds one of `reserved` (for MQTT
// the wildcards "+", "#"), or a part before the last holds `separator`, so a
// part taken from outside cannot move a publication to another topic. The
// last part may hold the separator: a handler's split keeps it in its last
// part, so such a part (a record id "x/y") arrives as it was sent.
void CheckPublishParts(const std::vector<std::string>& topicParams, std::string_view separator,
                       std::string_view reserved);

// Whether the whole `topic` text matches the MQTT-style `filter`, as brokers
// without wildcards of their own need it: "+" stands for one or more
// characters other than "/", "#" for any run of characters ("/" included,
// possibly empty), wherever they stand; every other character stands for
// itself. So "data/#" takes "data/" and "data/a/b", and "data/+" takes
// "data/a" but neither "data/" nor "data/a/b".
bool MatchFilter(std::string_view filter, std::string_view topic);

}  // namespace service::mq
