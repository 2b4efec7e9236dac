// The records of the "computerecord" and "historycomputed" subscriptions:
// each is both the kind's query (or an element of it) and its event, the
// value in the delivery queues and the frames' "data". Plain values; once
// offered they are shared read-only by every subscriber.
#pragma once

#include <string>
#include <tuple>

#include "service/json/record.h"
#include "service/json/value.h"

namespace app::model::entity {

// One computed field value of one record.
struct ComputeRecordMessageWebsocket {
  std::string ProjectID;
  std::string TableID;
  service::json::Value DataID;  // a text in events
  std::string Field;
  service::json::Value Value;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(ComputeRecordMessageWebsocket, ProjectID, "projectId"),
                           JSON_FIELD(ComputeRecordMessageWebsocket, TableID, "tableId"),
                           JSON_FIELD(ComputeRecordMessageWebsocket, DataID, "tableDataId"),
                           JSON_FIELD(ComputeRecordMessageWebsocket, Field, "field"),
                           JSON_FIELD(ComputeRecordMessageWebsocket, Value, "value"));
  }
};

// The progress of one history-computation request (keys all lower case).
struct HistoryComputedMessageWebsocket {
  std::string ProjectID;
  std::string RequestID;
  double Progress = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(HistoryComputedMessageWebsocket, ProjectID, "projectid"),
                           JSON_FIELD(HistoryComputedMessageWebsocket, RequestID, "requestid"),
                           JSON_FIELD(HistoryComputedMessageWebsocket, Progress, "progress"));
  }
};

}  // namespace app::model::entity
