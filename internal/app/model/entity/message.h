// The records of the "message" and "report" subscriptions: the queue
// payloads, the values in the delivery queues and the frames' "data".
// Plain values; once offered they are shared read-only by every subscriber.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "service/json/record.h"
#include "service/json/value.h"

namespace app::model::entity {

struct GeneralOutput {
  std::string ID;
  std::string Name;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(GeneralOutput, ID, "id"), JSON_FIELD(GeneralOutput, Name, "name"));
  }
};

// One in-site message.
struct MessageWebsocket {
  std::string CreateTime;
  std::string ID;
  std::string MessageType;
  std::string OptType;
  std::optional<std::map<std::string, service::json::Value>> Data;  // null when absent
  std::optional<std::vector<GeneralOutput>> User;                   // the addressees; null when absent

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(MessageWebsocket, CreateTime, "createTime"),
                           JSON_FIELD(MessageWebsocket, ID, "id"),
                           JSON_FIELD(MessageWebsocket, MessageType, "messageType"),
                           JSON_FIELD(MessageWebsocket, OptType, "optType"),
                           JSON_FIELD(MessageWebsocket, Data, "data"), JSON_FIELD(MessageWebsocket, User, "user"));
  }
};

// The query of a "message" subscription.
struct MessageQueryWebsocket {
  std::vector<std::string> Type;
  bool All = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(MessageQueryWebsocket, Type, "type"),
                           JSON_FIELD(MessageQueryWebsocket, All, "all"));
  }
};

// One report notice.
struct ReportWebsocket {
  std::string ID;

  static constexpr auto JsonFields() { return std::make_tuple(JSON_FIELD(ReportWebsocket, ID, "id")); }
};

}  // namespace app::model::entity
