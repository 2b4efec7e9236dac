// Read-change-write of one warning statistics document in Redis, atomic
// against every other writer of the key (other instances of the service, the
// platform): the change is written only while the key still holds the text
// it was made from (a compare-and-set script), else it is made again from
// the new text; and once only, however often a write whose reply was lost
// is made again.
//
// Threads: blocking (Redis); call from a handler task, never from a strand.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "service/json/json.h"
#include "service/json/value.h"

namespace service::redisdb {
class Client;
}

namespace app::api {

// The error texts of one document's steps, each with the cause as "%s".
struct DocumentTexts {
  const char* Read;
  const char* Decode;
  const char* Encode;
  const char* Store;
};
inline constexpr DocumentTexts kDeviceDocumentTexts{"查询报警设备数列表缓存失败:%s",
                                                    "解序列化报警设备数列表缓存失败:%s", "序列化报警设备数列表失败:%s",
                                                    "存储报警设备数列表缓存失败:%s"};
inline constexpr DocumentTexts kLevelDocumentTexts{"查询报警级别列表缓存失败:%s", "解序列化报警级别列表缓存失败:%s",
                                                   "序列化报警级别统计列表失败:%s", "存储报警级别统计列表缓存失败:%s"};
inline constexpr DocumentTexts kRuleDocumentTexts{
    "查询报警设备规则列表缓存失败:%s", "解序列化报警设备规则列表缓存失败:%s", "序列化报警设备规则统计列表失败:%s",
    "存储报警设备规则统计列表缓存失败:%s"};
inline constexpr DocumentTexts kRuleRecoveryTexts{
    "查询报警设备规则列表缓存失败:%s", "解序列化报警设备规则列表缓存失败:%s", "序列化报警设备规则统计列表失败(恢复):%s",
    "存储报警设备规则统计列表缓存失败(恢复):%s"};

// How often a change is made again because the key changed in between,
// before it is given up as a store failure.
inline constexpr int kDocumentAttempts = 1000;

// A failed step inside a change: its text and cause (logged by the core).
struct DocumentStepError {
  DocumentStepError(const char* text, std::string cause) : Text(text), Cause(std::move(cause)) {}
  const char* Text;
  std::string Cause;
};

// One step of a change that writes a document, kept across its attempts.
// The write also stores a mark of its own (beside the document, an hour),
// holding what the change computed with it: a write whose reply never came
// is looked for before the step is made again, and one that lands late
// finds the mark of an earlier attempt and writes nothing.
struct DocumentWrite {
  std::string Mark;              // unique to the change and the step
  bool Unsettled = false;        // a write was sent and its reply never came
  service::json::Value Carried;  // what the run that counts computed beside the text
};

enum class DocumentResult {
  kDone,        // written, nothing to write, or written by an earlier attempt
  kFailed,      // a failure that ends the message's handling (logged)
  kUnanswered,  // Redis did not answer (logged): the step is to be made again
};

// The untyped core: `change` gets the stored text, may fill `carried`, and
// returns the text to write, or none to write nothing. Failures are logged
// at error level with the step's text.
DocumentResult ChangeDocumentText(
    service::redisdb::Client& redis, const std::string& key, const DocumentTexts& texts, DocumentWrite& write,
    const std::function<std::optional<std::string>(const std::string& stored, service::json::Value& carried)>& change);

// Reads the document as a Doc (a stored null is an empty Doc), hands it to
// `change(doc, carried)`, which tells whether to write it, and writes it
// back with the 12-hour expiry. A missing key is a read failure: documents
// are never created here. `change` may run more than once; only its last
// run counts, or, when an earlier attempt is found written, the `Carried`
// of that attempt.
template <class Doc, class F>
DocumentResult ChangeDocument(service::redisdb::Client& redis, const std::string& key, const DocumentTexts& texts,
                              DocumentWrite& write, F&& change) {
  return ChangeDocumentText(
      redis, key, texts, write,
      [&](const std::string& stored, service::json::Value& carried) -> std::optional<std::string> {
        std::optional<Doc> decoded;
        try {
          service::json::Unmarshal(stored, decoded);
        } catch (const std::exception& e) {
          throw DocumentStepError(texts.Decode, e.what());
        }
        Doc doc = decoded ? std::move(*decoded) : Doc{};
        if (!change(doc, carried)) return std::nullopt;
        try {
          return service::json::Marshal(doc);
        } catch (const std::exception& e) {
          throw DocumentStepError(texts.Encode, e.what());
        }
      });
}

}  // namespace app::api
