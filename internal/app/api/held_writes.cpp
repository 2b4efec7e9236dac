/*
 * Sorts a failed write's exception by what it says about the database, and estimates the memory
 * that JSON values and online changes take, recursing through nested values.
 */
#include "internal/app/api/held_writes.h"

#include "service/errors/errors.h"
#include "service/gormdb/driver.h"
#include "service/gormdb/handle.h"

namespace app::api {

namespace json = service::json;

// Any exception that carries neither server error counts as unreachable, even one that did not
// come from the database.
bool Unreachable(const std::exception& e) {
  return service::errors::As<service::gormdb::PostgresError>(e) == nullptr &&
         service::errors::As<service::gormdb::MySQLError>(e) == nullptr;
}

bool MayBeWritten(const std::exception& e) {
  return service::errors::As<service::gormdb::OutcomeUnknown>(e) != nullptr;
}

std::size_t ValueBytes(const json::Value& v) {
  constexpr std::size_t kNode = sizeof(json::Value);
  switch (v.type()) {
    case json::Value::value_t::string:
      return kNode + v.get_ref<const std::string&>().capacity();
    case json::Value::value_t::binary:
      return kNode + v.get_binary().size();
    case json::Value::value_t::object: {
      std::size_t n = kNode;
      // With N for the node size, {"a":1} weighs N + 48 + 1 + N.
      for (const auto& [key, item] : v.items()) n += 48 + key.size() + ValueBytes(item);
      return n;
    }
    case json::Value::value_t::array: {
      std::size_t n = kNode;
      for (const json::Value& item : v) n += ValueBytes(item);
      return n;
    }
    default:
      return kNode;
  }
}

std::size_t OnlineChangeBytes(const OnlineChange& c) {
  return sizeof(OnlineChange) + c.Project.size() + c.Table.size() + c.Record.size() + ValueBytes(c.Fields) +
         ValueBytes(c.Old);
}

}  // namespace app::api
