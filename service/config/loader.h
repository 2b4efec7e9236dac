// The layered configuration loader: the process-wide store every layer is
// merged into, and the layer readers that fill a record from it.
//
// The store is written on the main task during start-up only (the layers, then
// the API client's own document); afterwards it is only read. Its accesses
// are serialised anyway, so a late reader never sees a half-merged map.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/etcd/config.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace service::config {

using json::Value;

// A protected value ("AES(...)", or "ENC(...)" that is not Base64) that does
// not decode. It is not wrapped by the layers: start-up ends with status 2.
// what() is "解析密码错误: <cause>".
class DecryptError : public std::runtime_error {
 public:
  explicit DecryptError(const std::string& cause) : std::runtime_error("解析密码错误: " + cause), cause_(cause) {}
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

// ---- the store

// Merges src (a map) into dst: keys compared in any case and kept in lower
// case; maps merge key by key; a stored map ignores a value that is not a
// map; anything else replaces the stored value (a list whole).
void MergeMaps(Value& dst, const Value& src);

// Merges a map into the process-wide store.
void Merge(const Value& map);
// A copy of the whole store (an object).
Value Store();
// The value under a dotted path of keys in any case ("App.API"), when it is a
// map; an empty map otherwise.
Value Get(std::string_view path);
// Empties the store. Tests only.
void ResetStore();

// ---- pieces of a layer

// Decodes a document by its format (the extension: "json", "yaml") into a
// key map. "xml" is recognised but fails; any other format fails with
// "unsupported key: <name> format: <ext>".
Value DecodeDocument(std::string_view name, std::string_view ext, std::string_view data);

// Replaces "ENC(base64)" texts by their decoded text and "AES(base64)" texts
// by their plain text under the deployment's configuration key, at any depth.
// Throws DecryptError when either does not decode.
void DecryptConfig(Value& v);

// The deployment's configuration key: VESPRIN_CONFIG_KEY, else the first 32
// bytes of the file named by VESPRIN_CONFIG_KEY_FILE (a trailing line end
// dropped). Throws DecryptError when neither is set or the file is unreadable.
std::string ConfigKey();

// The process environment as a key map: "A.B.C=v" is {"a":{"b":{"c":"v"}}},
// values as written.
Value EnvironmentMap();

// Decodes the store into a record (the loader's lenient rules).
using DecodeFn = std::function<void(const Value& store)>;

// The layers over a type-erased record; the templates below are the API.
void ScanFileWith(const std::string& path, const DecodeFn& decode);
void ScanEnvWith(const DecodeFn& decode);
void ScanWith(const std::string& path, const std::string& etcd_key, const DecodeFn& decode,
              const etcd::Config& etcd);

// ---- the etcd layer's source, provided by the etcd client

struct EtcdDocument {
  std::string key;    // its extension names the format
  std::string value;  // the document
};

// An open etcd connection for the layer; it closes in its destructor (and
// logs "读配置,关闭etcd连接错误" when that fails).
class EtcdSource {
 public:
  virtual ~EtcdSource() = default;
  // Every key under the prefix with its value, in key order.
  virtual std::vector<EtcdDocument> Read(const std::string& prefix) = 0;
};

// Opens a source with the given settings; throws when the connection fails.
using EtcdConnector = std::function<std::unique_ptr<EtcdSource>(const etcd::Config&)>;
// Installs the connector (the etcd client does, before MustLoad); an empty
// function removes it. Without one, the etcd layer fails to connect.
void SetEtcdConnector(EtcdConnector connector);

// ---- layer readers

template <class T>
DecodeFn DecoderFor(T& record) {
  return [&record](const Value& store) { json::WeakMapToStruct(record, store); };
}

// The file layer (a file, or every non-dot file of a directory in name
// order), then the environment layer.
template <class T>
void ScanFile(const std::string& path, T& record) {
  ScanFileWith(path, DecoderFor(record));
}

// The environment layer: each variable "A.B.C" sets key path a.b.c; values
// stay as written.
template <class T>
void ScanEnv(T& record) {
  ScanEnvWith(DecoderFor(record));
}

// The etcd layer (when etcd.Endpoints is not empty), then ScanFile, then ScanEnv.
template <class T>
void Scan(const std::string& path, const std::string& etcd_key, T& record, const etcd::Config& etcd) {
  ScanWith(path, etcd_key, DecoderFor(record), etcd);
}

// ---- keys that no member reads

// A key of a layer's document that no member of the record reads, as written
// ("App.Server.HTTP.Prot"), with the document's name.
struct UnknownKey {
  std::string file;
  std::string key;
};

// The keys a record reads, in lower case: a nested record's members, or
// `any` where a member takes whatever lies under its key.
struct KnownKey {
  std::string key;
  bool any = true;
  std::vector<KnownKey> members;
};

namespace detail {
template <class M>
struct Unwrapped {
  using type = M;
};
template <class M>
struct Unwrapped<std::optional<M>> {
  using type = M;
};

template <json::Record T>
void AddKnownKeys(std::vector<KnownKey>& known) {
  json::ForEachField<T>([&](const auto& f) {
    using M = typename Unwrapped<typename std::decay_t<decltype(f)>::Member>::type;
    if constexpr (json::Record<M>) {
      if (f.flags & json::kInline) {
        AddKnownKeys<M>(known);
        return;
      }
    }
    const std::string_view key = f.key.empty() ? f.name : f.key;
    if (key == "-") return;
    KnownKey entry;
    if constexpr (json::Record<M>) {
      entry.any = false;
      AddKnownKeys<M>(entry.members);
    }
    // The decoder takes a member by its key, else by its name, in any case.
    for (std::string_view k : {key, f.name}) {
      entry.key = k;
      for (char& c : entry.key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      known.push_back(entry);
    }
  });
}
}  // namespace detail

std::vector<UnknownKey> UnknownFileKeysWith(const std::string& path, const std::vector<KnownKey>& known);

// The keys of the file layer's documents (as ScanFile reads them) that no
// member of T reads; they are ignored by the loading. Throws as ScanFile
// does when a document cannot be read or decoded.
template <json::Record T>
std::vector<UnknownKey> UnknownFileKeys(const std::string& path) {
  std::vector<KnownKey> known;
  detail::AddKnownKeys<T>(known);
  return UnknownFileKeysWith(path, known);
}

std::vector<std::string> UnknownEnvKeysWith(const std::vector<KnownKey>& known);

// The variables of the environment layer that name a key path ("App.Swager":
// a name with a dot) no member of T reads, as written, in name order. A name
// without a dot is not checked: it may be any variable of the process.
template <json::Record T>
std::vector<std::string> UnknownEnvKeys() {
  std::vector<KnownKey> known;
  detail::AddKnownKeys<T>(known);
  return UnknownEnvKeysWith(known);
}

}  // namespace service::config
