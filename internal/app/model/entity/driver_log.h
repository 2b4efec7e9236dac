// The records of the "logs" subscription: its query, and one driver log line
// (the queue payload, the value in the delivery queues and the frames'
// "data"). Plain values; once offered a line is shared read-only by every
// subscriber.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "service/json/record.h"
#include "service/json/value.h"

namespace app::model::entity {

struct LogQueryWebsocket {
  std::string TableID;
  service::json::Value Uid;  // absent: every record of the table
  std::vector<std::string> Level;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(LogQueryWebsocket, TableID, "tableId"), JSON_FIELD(LogQueryWebsocket, Uid, "id"),
                           JSON_FIELD(LogQueryWebsocket, Level, "level"));
  }
};

struct DriverLog {
  service::json::Value Message;
  std::string Uid;
  std::string TableName;
  std::string Time;
  std::string Level;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(DriverLog, Message, "message"), JSON_FIELD(DriverLog, Uid, "id"),
                           JSON_FIELD(DriverLog, TableName, "tableId"), JSON_FIELD(DriverLog, Time, "time"),
                           JSON_FIELD(DriverLog, Level, "level"));
  }
};

}  // namespace app::model::entity
