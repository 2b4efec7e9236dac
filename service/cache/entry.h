// A local entry of the table-schema and table-record caches: the record as
// decoded for the caller that filled it (of that caller's type) and the raw
// JSON it was decoded from. A later caller asking for the same type gets a
// copy; any other type is decoded from the bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include "service/cache/cache.h"
#include "service/json/json.h"

namespace service::cache {

struct Entry {
  std::type_index Type = typeid(void);
  std::shared_ptr<const void> Data;
  std::string Bs;
};

// Fills result from the entry; a decoding failure throws format around the
// decoder's text.
// What an entry holds: its text and the decoded value beside it, put at
// twice the text.
inline std::size_t Weight(const Entry& e) { return 3 * e.Bs.size(); }

template <class T>
void FromEntry(const Entry& e, T& result, const char* format) {
  if (e.Type == typeid(T)) {
    result = *static_cast<const T*>(e.Data.get());
    return;
  }
  Wrapped(format, [&] { json::Unmarshal(e.Bs, result); });
}

// Decodes bytes into result (format around the decoder's text) and makes the
// entry to store.
template <class T>
std::shared_ptr<const Entry> ToEntry(std::string bytes, T& result, const char* format) {
  Wrapped(format, [&] { json::Unmarshal(bytes, result); });
  return std::make_shared<const Entry>(Entry{typeid(T), std::make_shared<const T>(result), std::move(bytes)});
}

}  // namespace service::cache
