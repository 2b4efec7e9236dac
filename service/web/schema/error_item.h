// The error reply record of the HTTP interface.
#pragma once

#include <string>
#include <tuple>

#include "service/json/record.h"

namespace service::web::schema {

struct ErrorItem {
  int Code = 0;         // the business code
  std::string Message;  // localised when a localiser is at hand
  std::string Field;    // always written; empty for none
  std::string Detail;   // the text of the error

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(ErrorItem, Code, "code"), JSON_FIELD(ErrorItem, Message, "message"),
                           JSON_FIELD(ErrorItem, Field, "field"), JSON_FIELD(ErrorItem, Detail, "detail"));
  }
};

}  // namespace service::web::schema
