/*
 * Sorts failed writes into those worth holding for another try and estimates the memory that held
 * data takes. Heap walks a JSON value recursively and adds up its blocks, ValueBytes adds the
 * value's own node, and OnlineChangeBytes builds on that for a whole change.
 */
#include "internal/app/api/records/held_writes.h"

#include "service/errors/errors.h"
#include "service/gormdb/driver.h"
#include "service/gormdb/handle.h"

namespace app::api {

namespace json = service::json;

bool Unreachable(const std::exception& e) {
  return service::gormdb::RefusalOf(e) != service::gormdb::Refusal::Record;
}

bool MayBeWritten(const std::exception& e) {
  return service::errors::As<service::gormdb::OutcomeUnknown>(e) != nullptr;
}

// An empty string's capacity is the inline buffer, so only a larger one means a block; with 8-byte
// words, capacity 30 gives Chunk(31) = 48.
std::size_t HeapBytes(const std::string& s) { return s.capacity() > std::string().capacity() ? Chunk(s.capacity() + 1) : 0; }

namespace {

// What the blocks a value points to take.
std::size_t Heap(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return Chunk(sizeof(json::Value::string_t)) + HeapBytes(v.get_ref<const std::string&>());
    case json::Value::value_t::binary: {
      const auto& b = v.get_binary();
      return Chunk(sizeof(json::Value::binary_t)) + (b.capacity() > 0 ? Chunk(b.capacity()) : 0);
    }
    case json::Value::value_t::object: {
      std::size_t n = Chunk(sizeof(json::Value::object_t));
      for (const auto& [key, item] : v.get_ref<const json::Value::object_t&>()) {
        // kTreeNode already includes the key and value objects, so only the blocks behind them are
        // added.
        n += Chunk(kTreeNode) + HeapBytes(key) + Heap(item);
      }
      return n;
    }
    case json::Value::value_t::array: {
      const auto& a = v.get_ref<const json::Value::array_t&>();
      std::size_t n = Chunk(sizeof(json::Value::array_t)) + (a.capacity() > 0 ? Chunk(a.capacity() * sizeof(json::Value)) : 0);
      for (const json::Value& item : a) n += Heap(item);
      return n;
    }
    default:
      return 0;
  }
}

}  // namespace

std::size_t ValueBytes(const json::Value& v) { return sizeof(json::Value) + Heap(v); }

// The sizeof term keeps this above 0, which a slot reads as nothing held.
std::size_t OnlineChangeBytes(const OnlineChange& c) {
  return sizeof(OnlineChange) + c.Project.size() + c.Table.size() + c.Record.size() + ValueBytes(c.Fields) +
         ValueBytes(c.Old);
}

}  // namespace app::api
