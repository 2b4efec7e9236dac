// JSON text parsed once into a flat list of nodes that point into the text,
// and the state of decoding those nodes into typed targets (the codecs of
// codec.h). Integers are read from their literal, so 64-bit values are exact;
// only untyped targets (Value) turn numbers into doubles.
//
// A Decoder is used by one thread at a time; it only views the text, which
// must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace service::json {

using Value = nlohmann::json;

// Malformed JSON text ("invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input"). offset: bytes read before the error.
class SyntaxError : public std::runtime_error {
 public:
  SyntaxError(const std::string& message, std::size_t offset) : std::runtime_error(message), offset(offset) {}
  std::size_t offset;
};

// A JSON value of the wrong kind for its target
// ("json: cannot unmarshal string into field Item.code of type int64").
class UnmarshalTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class NodeKind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
using NodeId = std::size_t;
inline constexpr NodeId kNoNode = static_cast<NodeId>(-1);

class Decoder {
 public:
  // kJson: the JSON decoding. kMap: decoding a map of values into a record
  // the way the configuration merger does (members found by key or name,
  // numbers converted between kinds, null leaves every target unchanged).
  // kWeakMap: kMap with weak typing (see WeakMapToStruct in json.h).
  enum class Mode { kJson, kMap, kWeakMap };

  // Parses text; throws SyntaxError when it is not exactly one JSON value.
  explicit Decoder(std::string_view text, Mode mode = Mode::kJson);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Mode mode() const { return mode_ == Mode::kWeakMap ? Mode::kMap : mode_; }
  bool weak() const { return mode_ == Mode::kWeakMap; }
  NodeId Root() const { return 0; }
  NodeKind Kind(NodeId n) const { return nodes_[n].kind; }
  bool IsNull(NodeId n) const { return Kind(n) == NodeKind::kNull; }
  // The text of the value, as it stands in the input.
  std::string_view Raw(NodeId n) const { return text_.substr(nodes_[n].begin, nodes_[n].end - nodes_[n].begin); }
  // Elements of a list, members of an object.
  std::size_t Size(NodeId n) const { return nodes_[n].count; }

  // fn(NodeId element) for each element of a list, in order.
  template <class Fn>
  void ForEachElement(NodeId array, Fn&& fn) const {
    NodeId child = array + 1;
    for (std::uint32_t i = 0; i < nodes_[array].count; ++i) {
      fn(child);
      child = nodes_[child].next;
    }
  }

  // fn(std::string_view key, NodeId value) for each member of an object, in
  // text order. The key view is valid during the call.
  template <class Fn>
  void ForEachMember(NodeId object, Fn&& fn) const {
    std::string scratch;
    NodeId key = object + 1;
    for (std::uint32_t i = 0; i < nodes_[object].count; ++i) {
      const NodeId value = key + 1;
      fn(StringView(key, scratch), value);
      key = nodes_[value].next;
    }
  }

  // The value of the first member whose key equals key (fold: ignoring ASCII
  // letter case), or kNoNode.
  NodeId FindMember(NodeId object, std::string_view key, bool fold) const;

  // The decoded text of a string node: a view of the input when it holds no
  // escapes, else of scratch.
  std::string_view StringView(NodeId n, std::string& scratch) const;

  // Readers for the scalar targets; each throws UnmarshalTypeError naming
  // type_name when the node does not fit (and is not null: null is the
  // codec's affair).
  void ReadBool(NodeId n, bool& out) const;
  void ReadInt(NodeId n, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view type_name) const;
  void ReadUint(NodeId n, std::uint64_t& out, std::uint64_t max, std::string_view type_name) const;
  void ReadDouble(NodeId n, double& out) const;
  void ReadFloat(NodeId n, float& out) const;
  void ReadString(NodeId n, std::string& out) const;
  // A Base64 string into bytes.
  void ReadBytes(NodeId n, std::vector<std::uint8_t>& out) const;
  // Any node into a dynamic value, numbers as doubles. An object read into a
  // value that holds an object adds or replaces its keys and keeps the others.
  void ReadValue(NodeId n, Value& out) const;

  // Throws the error for a node that does not fit a target of type_name;
  // with_literal names the number's text ("number 1.5").
  [[noreturn]] void TypeError(NodeId n, std::string_view type_name, bool with_literal = false) const;

  // Error context: the record being decoded and the path of member keys.
  class StructScope {
   public:
    StructScope(Decoder& d, std::string_view name) : d_(d), saved_(d.struct_) { d.struct_ = name; }
    ~StructScope() { d_.struct_ = saved_; }
    StructScope(const StructScope&) = delete;
    StructScope& operator=(const StructScope&) = delete;

   private:
    Decoder& d_;
    std::string_view saved_;
  };
  class FieldScope {
   public:
    FieldScope(Decoder& d, std::string_view key) : d_(d) { d.path_.push_back(key); }
    ~FieldScope() { d_.path_.pop_back(); }
    FieldScope(const FieldScope&) = delete;
    FieldScope& operator=(const FieldScope&) = delete;

   private:
    Decoder& d_;
  };

 private:
  class Parser;
  struct Node {
    std::size_t begin;  // offsets into text_: the value's first byte and one past its last
    std::size_t end;
    std::size_t next;  // the node after this value and everything inside it
    std::uint32_t count = 0;
    NodeKind kind;
    bool plain = true;  // a string without escapes and non-ASCII bytes
  };

  Value Build(NodeId n) const;
  std::string Context() const;

  std::string_view text_;
  Mode mode_;
  std::vector<Node> nodes_;
  std::string_view struct_;
  std::vector<std::string_view> path_;
};

}  // namespace service::json
