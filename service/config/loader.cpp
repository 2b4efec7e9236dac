/*
 * Builds the configuration in layers: documents are decoded into key maps, decrypted and merged
 * into one process-wide store with lower-case keys, which is then decoded into the caller's
 * record. ScanWith applies etcd, then the files, then the environment, and as later merges replace
 * earlier values, that order is the precedence. Decoding after each layer lets an error name the
 * layer that brought it. A DecryptError passes through the scans unwrapped. The walks for unknown
 * keys leave the store alone.
 */
#include "service/config/loader.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "service/errors/errors.h"
#include "service/json/base64.h"
#include "service/json/value.h"
#include "service/util/aaes/aaes.h"

extern char** environ;

namespace service::config {
namespace {

// Guards the value behind TheStore(). It is not recursive, so code that holds it must not call
// Merge, Store, Get or ResetStore.
std::mutex store_mu;
Value& TheStore() {
  static Value store = Value::object();
  return store;
}

std::mutex connector_mu;
EtcdConnector& TheConnector() {
  static EtcdConnector connector;
  return connector;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value with the keys of its maps in lower case, at any depth.
Value Lowered(const Value& v) {
  if (v.is_object()) {
    Value out = Value::object();
    // Going through MergeMaps joins keys that differ only in case: {"A":{"x":1},"a":{"y":2}}
    // becomes {"a":{"x":1,"y":2}}, where a plain assignment would lose one of them.
    for (const auto& [key, value] : v.items()) MergeMaps(out, Value{{key, value}});
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const Value& element : v) out.push_back(Lowered(element));
    return out;
  }
  return v;
}

// Throws an error with the text of format (its %w the current exception)
// that keeps the current exception as its cause. Call inside a catch block.
[[noreturn]] void Wrap(std::string_view format) {
  const errors::Error cause = errors::CurrentError();
  const errors::Error wrapped = errors::Errorf(format, cause);
  throw errors::WrapError(wrapped->what(), cause);
}

std::string SystemError(const std::string& op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return op + " " + path + ": " + text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(SystemError("open", path, errno));
  std::ostringstream data;
  // For an empty file this sets the fail bit on data, not on in, so the function returns an empty
  // text rather than an error.
  data << in.rdbuf();
  if (in.bad()) throw std::runtime_error(SystemError("read", path, errno));
  return std::move(data).str();
}

std::string Extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

// A plain YAML scalar as the platform's YAML reader resolves it.
Value YamlScalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (node.Tag() != "?") return text;  // quoted, or tagged: a text
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  // The sign is taken off first, then the base prefix, so "-0x10" is -16 and "0o17" is 15. Without
  // a prefix the base is 10: "017" is 17.
  std::string_view digits = text;
  const bool neg = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
    base = 8;
    digits.remove_prefix(2);
  }
  std::uint64_t u = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  // The whole text must be consumed: "8080" is a number, while "12ab" falls through and ends as
  // text. An integer too large for 64 bits falls through as well and becomes a double.
  if (!digits.empty() && r.ec == std::errc{} && r.ptr == digits.data() + digits.size()) {
    if (!neg) return u;
    // The bound is 2^63, the magnitude of the smallest int64. Subtracting from zero wraps in
    // unsigned arithmetic, so 5 becomes the bit pattern of -5 without signed overflow.
    if (u <= static_cast<std::uint64_t>(INT64_MAX) + 1) return static_cast<std::int64_t>(0 - u);
  }
  double d = 0;
  std::string_view f = text;
  if (!f.empty() && f[0] == '+') f.remove_prefix(1);
  const auto rf = std::from_chars(f.data(), f.data() + f.size(), d);
  if (!f.empty() && rf.ec == std::errc{} && rf.ptr == f.data() + f.size()) return d;
  return text;
}

Value YamlToValue(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Value out = Value::object();
      // A repeated key keeps its last value. A map or list used as a key throws a YAML exception,
      // which DecodeDocument reports with the document's name.
      for (const auto& entry : node) out[entry.first.as<std::string>()] = YamlToValue(entry.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Value out = Value::array();
      for (const auto& element : node) out.push_back(YamlToValue(element));
      return out;
    }
    case YAML::NodeType::Scalar: return YamlScalar(node);
    default: return nullptr;
  }
}

void DecryptText(Value& v) {
  const std::string& text = v.get_ref<const std::string&>();
  if (text.size() >= 5 && text.starts_with("ENC(") && text.ends_with(")")) {
    try {
      // Drops the four opening characters and the closing bracket: "ENC(c2VjcmV0)" has 13
      // characters, so 8 are taken from position 4, giving "secret".
      const std::vector<std::uint8_t> plain = json::Base64Decode(std::string_view(text).substr(4, text.size() - 5));
      v = std::string(plain.begin(), plain.end());
    } catch (const std::exception& e) {
      throw DecryptError(e.what());
    }
  } else if (text.size() >= 5 && text.starts_with("AES(") && text.ends_with(")")) {
    // Fetched only for an AES text, so a configuration without one needs no key. It stays outside
    // the try block because its DecryptError already carries the prefix that the catch would add
    // again.
    const std::string key = ConfigKey();
    try {
      v = util::aaes::Decrypt(std::string_view(text).substr(4, text.size() - 5), key);
    } catch (const std::exception& e) {
      throw DecryptError(e.what());
    }
  }
}

// decode works on a copy, with store_mu already released, so it may itself call Store or Get.
void DecodeStore(const DecodeFn& decode) { decode(Store()); }

std::vector<std::string> FilesOf(const std::string& path) {
  std::error_code ec;
  // A path that is no directory, even a missing one, is returned as it is; ReadFile then reports
  // why it cannot be opened.
  if (!std::filesystem::is_directory(path, ec)) return {path};
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") || entry.is_directory()) continue;
    files.push_back(entry.path().string());
  }
  // Directory iteration has no fixed order, and the order decides which file wins. Sorting is by
  // bytes, so "10.yaml" is merged before "9.yaml".
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// Relies on the keys of dst being in lower case already, since only the lowered key is looked up;
// Lowered keeps this true for nested maps.
void MergeMaps(Value& dst, const Value& src) {
  if (!dst.is_object()) dst = Value::object();
  if (!src.is_object()) return;
  for (const auto& [raw_key, value] : src.items()) {
    const std::string key = Lower(raw_key);
    auto found = dst.find(key);
    if (found == dst.end()) {
      dst[key] = Lowered(value);
    } else if (found->is_object()) {
      if (value.is_object()) MergeMaps(*found, value);
    } else {
      *found = Lowered(value);
    }
  }
}

void Merge(const Value& map) {
  std::lock_guard lock(store_mu);
  MergeMaps(TheStore(), map);
}

Value Store() {
  std::lock_guard lock(store_mu);
  return TheStore();
}

Value Get(std::string_view path) {
  std::lock_guard lock(store_mu);
  // Points into the store, so the lock is held until the result has been copied.
  const Value* at = &TheStore();
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t dot = path.find('.', start);
    const std::string key = Lower(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    const auto found = at->find(key);
    if (found == at->end()) return Value::object();
    at = &*found;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return at->is_object() ? *at : Value::object();
}

void ResetStore() {
  std::lock_guard lock(store_mu);
  TheStore() = Value::object();
}

// Keys keep the case they were written in; lowering is left to the merge, so UnknownFileKeysWith
// can report them as written. The extension is matched exactly: "yml" and "JSON" are both refused.
Value DecodeDocument(std::string_view name, std::string_view ext, std::string_view data) {
  Value out;
  // Parse errors name the document: a directory or an etcd prefix holds several.
  if (ext == "json") {
    try {
      json::Unmarshal(data, out);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(name) + ": " + e.what());
    }
  } else if (ext == "yaml") {
    try {
      out = YamlToValue(YAML::Load(std::string(data)));
    } catch (const YAML::Exception& e) {
      throw std::runtime_error(std::string(name) + ": " + e.what());
    }
    if (out.is_null()) out = Value::object();
  } else if (ext == "xml") {
    throw std::runtime_error("xml: a document cannot be decoded into the configuration map");
  } else {
    throw std::runtime_error("unsupported key: " + std::string(name) + " format: " + std::string(ext));
  }
  // Merge would silently ignore a list or a scalar, so the mistake is reported here.
  if (!out.is_object()) {
    throw std::runtime_error("cannot decode " + std::string(name) + " into the configuration map: not a map");
  }
  return out;
}

std::string ConfigKey() {
  // An empty variable counts as unset. This value is used whole; the cut to 32 bytes below applies
  // to the file only.
  if (const char* key = std::getenv("VESPRIN_CONFIG_KEY"); key != nullptr && *key != '\0') return key;
  if (const char* file = std::getenv("VESPRIN_CONFIG_KEY_FILE"); file != nullptr && *file != '\0') {
    std::string data;
    try {
      data = ReadFile(file);
    } catch (const std::exception& e) {
      throw DecryptError(e.what());
    }
    // In this order "\r\n" is dropped as well as "\n": 32 key bytes with "\r\n" shrink from 34 to
    // 32.
    if (data.ends_with("\n")) data.pop_back();
    if (data.ends_with("\r")) data.pop_back();
    if (data.size() > 32) data.resize(32);
    return data;
  }
  throw DecryptError("no configuration key: set VESPRIN_CONFIG_KEY or VESPRIN_CONFIG_KEY_FILE");
}

// Works in place and leaves map keys alone. A failure can leave earlier elements decrypted, so the
// scans merge a map only after this has returned.
void DecryptConfig(Value& v) {
  if (v.is_string()) {
    DecryptText(v);
  } else if (v.is_array() || v.is_object()) {
    for (Value& element : v) DecryptConfig(element);
  }
}

void SetEtcdConnector(EtcdConnector connector) {
  std::lock_guard lock(connector_mu);
  TheConnector() = std::move(connector);
}

namespace {

// Walks document and known side by side, appending to out. An unknown key is reported once, at its
// top, without descending into it. A known key whose value is no map is accepted, whatever the
// record expects.
void CollectUnknown(const Value& document, const std::vector<KnownKey>& known, const std::string& at,
                    const std::string& file, std::vector<UnknownKey>& out) {
  for (const auto& [key, value] : document.items()) {
    const std::string path = at.empty() ? key : at + "." + key;
    const std::string lower = Lower(key);
    const auto found =
        std::find_if(known.begin(), known.end(), [&](const KnownKey& k) { return k.key == lower; });
    if (found == known.end()) {
      out.push_back({file, path});
    } else if (!found->any && value.is_object()) {
      CollectUnknown(value, found->members, path, file, out);
    }
  }
}

}  // namespace

std::vector<UnknownKey> UnknownFileKeysWith(const std::string& path, const std::vector<KnownKey>& known) {
  std::vector<UnknownKey> out;
  for (const std::string& file : FilesOf(path)) {
    const std::string name = std::filesystem::path(file).filename().string();
    // The decoded document is neither decrypted nor merged, so this check needs no configuration
    // key.
    CollectUnknown(DecodeDocument(name, Extension(file), ReadFile(file)), known, "", file, out);
  }
  return out;
}

void ScanFileWith(const std::string& path, const DecodeFn& decode) {
  for (const std::string& file : FilesOf(path)) {
    std::string data;
    Value map;
    try {
      data = ReadFile(file);
      map = DecodeDocument(std::filesystem::path(file).filename().string(), Extension(file), data);
    } catch (const std::exception&) {
      Wrap("load本地配置错误: %w");
    }
    // Outside the try block, so that a DecryptError leaves unwrapped, and before Merge, so that
    // the store receives plain text.
    DecryptConfig(map);
    Merge(map);
  }
  try {
    // Decoding before the environment is merged blames a bad value on the files; a variable that
    // overrides it comes too late to prevent the error.
    DecodeStore(decode);
  } catch (const std::exception&) {
    Wrap("解析本地配置到结构体错误: %w");
  }
  try {
    ScanEnvWith(decode);
  } catch (const DecryptError&) {
    throw;
  } catch (const std::exception&) {
    Wrap("读文件配置，合并环境变量到结构体错误: %w");
  }
}

namespace {

// The process environment's variables, in name order.
std::vector<std::pair<std::string, std::string>> EnvironmentEntries() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
    const std::string_view entry(*env);
    const std::size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string_view::npos) continue;
    entries.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // Fixes the merge order, and so the winner among names that differ only in case: "APP.X" sorts
  // before "App.X", whose value therefore stays.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// "A.B.C" with the value v as {"A":{"B":{"C":v}}}, keys as written.
Value KeyPathMap(const std::string& name, Value entry) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Wraps from the last part outwards: for "A.B" first {"B":v}, then {"A":{"B":v}}.
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) entry = Value{{*part, std::move(entry)}};
  return entry;
}

}  // namespace

// Names without a dot are included, so PATH appears as "path". Given "A=1" and "A.B=2", the text
// comes first and the map replaces it: {"a":{"b":"2"}}.
Value EnvironmentMap() {
  Value map = Value::object();
  for (const auto& [name, text] : EnvironmentEntries()) MergeMaps(map, KeyPathMap(name, text));
  return map;
}

std::vector<std::string> UnknownEnvKeysWith(const std::vector<KnownKey>& known) {
  std::vector<std::string> out;
  for (const auto& [name, text] : EnvironmentEntries()) {
    // A name without a dot may be any variable of the process (PATH, HOME):
    // only a key path is taken for an override.
    if (name.find('.') == std::string::npos) continue;
    std::vector<UnknownKey> unknown;
    CollectUnknown(KeyPathMap(name, text), known, "", "", unknown);
    if (!unknown.empty()) out.push_back(name);  // the variable as written, whatever part is unknown
  }
  return out;
}

// The variables are merged without DecryptConfig. The whole store is decoded again, so the record
// also receives what earlier layers have set.
void ScanEnvWith(const DecodeFn& decode) {
  const Value map = EnvironmentMap();
  Merge(map);
  try {
    DecodeStore(decode);
  } catch (const std::exception&) {
    Wrap("解析环境变量到结构体错误: %w");
  }
}

void ScanWith(const std::string& path, const std::string& etcd_key, const DecodeFn& decode,
              const etcd::Config& etcd) {
  if (!etcd.Endpoints.empty()) {
    // An empty key can never name a document: fail before connecting.
    if (etcd_key.empty()) {
      // Wrap needs a current exception, hence the throw that is caught at once.
      try {
        throw std::runtime_error("etcd configuration key is empty");
      } catch (const std::exception&) {
        Wrap("读etcd配置错误: %w");
      }
    }
    EtcdConnector connector;
    {
      // Copied under the lock but called after it, so a slow connection does not block
      // SetEtcdConnector.
      std::lock_guard lock(connector_mu);
      connector = TheConnector();
    }
    std::unique_ptr<EtcdSource> source;
    try {
      if (!connector) throw std::runtime_error("etcd client not built into this program");
      source = connector(etcd);
      if (!source) throw std::runtime_error("etcd client not built into this program");
    } catch (const std::exception&) {
      // Named with the server it could not reach (a verb-free text: "%" doubled).
      std::string server;
      for (const std::string& endpoint : etcd.Endpoints) {
        // An empty server marks the first endpoint: h1 and h2 give " (etcd h1,h2", and the bracket
        // is closed below.
        server += server.empty() ? " (etcd " : ",";
        for (char c : endpoint) server += c == '%' ? std::string("%%") : std::string(1, c);
      }
      Wrap("读配置,etcd连接创建错误: %w" + (server.empty() ? server : server + ")"));
    }
    std::vector<EtcdDocument> documents;
    try {
      documents = source->Read(etcd_key);
    } catch (const std::exception&) {
      Wrap("load etcd配置错误: %w");
    }
    for (const EtcdDocument& document : documents) {
      Value map;
      try {
        map = DecodeDocument(document.key, Extension(document.key), document.value);
      } catch (const std::exception&) {
        Wrap("load etcd配置错误: %w");
      }
      DecryptConfig(map);
      // When a later document fails, the ones merged before it stay in the store.
      Merge(map);
    }
    try {
      DecodeStore(decode);
    } catch (const std::exception&) {
      Wrap("解析etcd配置到结构体错误: %w");
    }
  }
  try {
    // Comes after etcd so that file values replace etcd ones.
    ScanFileWith(path, decode);
  } catch (const DecryptError&) {
    throw;
  } catch (const std::exception&) {
    Wrap("合并配置文件到结构体错误: %w");
  }
  try {
    ScanEnvWith(decode);
  } catch (const DecryptError&) {
    throw;
  } catch (const std::exception&) {
    Wrap("合并环境变量到结构体错误: %w");
  }
}

}  // namespace service::config
