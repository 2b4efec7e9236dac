// The records of the subscription protocol shared by every kind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "service/json/record.h"
#include "service/json/value.h"

namespace app::api {
class DataFrames;
}

namespace app::model::entity {

// The subscription of one connection (logged at its start).
struct WebsocketReceiveMsg {
  std::string ID;
  std::string SubType;
  bool Unsubscribe = false;
  std::string Filter;
  std::string Token;
  bool NeedLatestData = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(WebsocketReceiveMsg, ID, "requestId"),
                           JSON_FIELD(WebsocketReceiveMsg, SubType, "subType"),
                           JSON_FIELD(WebsocketReceiveMsg, Unsubscribe, "unsubscribe"),
                           JSON_FIELD(WebsocketReceiveMsg, Filter, "query"),
                           JSON_FIELD(WebsocketReceiveMsg, Token, "token"),
                           JSON_FIELD(WebsocketReceiveMsg, NeedLatestData, "needLatestData"));
  }
};

// The first client frame when the URL carries no query.
struct WebsocketQueryMsg {
  std::string Type;
  service::json::Value Data;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(WebsocketQueryMsg, Type, "type"), JSON_FIELD(WebsocketQueryMsg, Data, "data"));
  }
};

// One entry of a user's data permissions: a table and its record ids, or
// every record of it. (The platform records' own type, once they land,
// replaces this one.)
struct FilterTableAndData {
  std::string Table;
  std::vector<service::json::Value> Data;
  bool All = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(FilterTableAndData, Table, "tableId"),
                           JSON_FIELD(FilterTableAndData, Data, "data"), JSON_FIELD(FilterTableAndData, All, "all"));
  }
};

// One element of a "tabledata" query: a record of a table, or all of them.
struct TableDataQueryWebsocket {
  std::string TableID;
  service::json::Value Uid;
  bool All = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(TableDataQueryWebsocket, TableID, "tableId"),
                           JSON_FIELD(TableDataQueryWebsocket, Uid, "id"),
                           JSON_FIELD(TableDataQueryWebsocket, All, "all"));
  }
};

// One element of a "data" query: a data point of a record, or all of them.
struct DataQueryWebsocket {
  std::string TableID;
  std::string TagID;
  service::json::Value Uid;
  bool AllTag = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(DataQueryWebsocket, TableID, "tableId"),
                           JSON_FIELD(DataQueryWebsocket, TagID, "tagId"), JSON_FIELD(DataQueryWebsocket, Uid, "id"),
                           JSON_FIELD(DataQueryWebsocket, AllTag, "allTag"));
  }
};

// What a "data" subscription follows of one record: every data point, or
// those in Tags.
struct DataQueryMapWebsocketMap {
  std::optional<std::map<std::string, service::json::Value>> Tags;
  bool AllTag = false;
};

// One realtime value of one record: decoded from the "data" topic, offered to
// the "data" subscriptions and, shaped, the data of their frames.
struct DataMessageWebsocket {
  std::string TableID;
  service::json::Value DataID;
  std::map<std::string, service::json::Value> Fields;
  std::string Uid;
  std::int64_t Time = 0;  // ms since 1970; 0: not given
  std::string OnlineType;
  // Not in JSON. Set by the handler (shaped once for every subscriber): the
  // fields the frames show otherwise than they came, with their shown value,
  // or none for a field they leave out; any other field is shown as it came.
  std::shared_ptr<const std::map<std::string, std::optional<service::json::Value>>> Shown;
  // Not in JSON. Set by the handler: the frames its subscribers share.
  std::shared_ptr<app::api::DataFrames> Frames;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(DataMessageWebsocket, TableID, "tableId"),
                           JSON_FIELD(DataMessageWebsocket, DataID, "tableDataId"),
                           JSON_FIELD(DataMessageWebsocket, Fields, "fields"),
                           JSON_FIELD(DataMessageWebsocket, Uid, "id"), JSON_FIELD(DataMessageWebsocket, Time, "time"),
                           JSON_FIELD(DataMessageWebsocket, OnlineType, "onlineType"));
  }
};

}  // namespace app::model::entity
