// The tag cache: the data point that applies to one tag of one record, the
// table's definition (the model) with the record's own settings merged over
// it, kept 60 s. It reads the table and the record through the table-schema
// and table-record caches; it has no Redis hash of its own.
//
// Threads: safe for concurrent use. The data point handed out is shared by
// every caller for its 60 s: callers only read it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "service/context/context.h"
#include "service/entitys/table_function.h"
#include "service/json/value.h"

namespace service::redisdb {
class Client;
}  // namespace service::redisdb
namespace service::interfaces {
class DataAquisitionClient;
}  // namespace service::interfaces

namespace service::cache::tag {

using entitys::Tag;

// The merged data point. Throws "按类型查询事件错误,%s" around "工作表:%s 记录:%s
// 中未找到tag:%s 错误详情 %s" when the record cannot be read, or around
// "工作表:%s 记录:%s 中未找到tag:%s" when neither the record nor the table
// defines the tag. A failure stores nothing.
std::shared_ptr<const Tag> FindLocalCache(const context::Context& ctx, redisdb::Client& redis,
                                          interfaces::DataAquisitionClient& data, const std::string& project,
                                          const std::string& tableId, const json::Value& recordId,
                                          const std::string& tagId);

// The data point kept in the local store, or null: never calls out, so it
// may be asked on a task that must not wait.
std::shared_ptr<const Tag> PeekLocalCache(const std::string& project, const std::string& tableId,
                                          const json::Value& recordId, const std::string& tagId);

// The merged data point, built afresh.
std::shared_ptr<Tag> findLocalCache(const context::Context& ctx, redisdb::Client& redis,
                                    interfaces::DataAquisitionClient& data, const std::string& project,
                                    const std::string& tableId, const json::Value& recordId,
                                    const std::string& tagId);

// A copy of the first data point with that id: the table's device data
// points first, then its computed ones; none when absent.
std::optional<Tag> tagModel(const entitys::TableFunctionSchemaStruct& table, const std::string& tagId);
// The same in the record's own settings.
std::optional<Tag> tagNode(const entitys::TableFunctionDataSchemaStruct& record, const std::string& tagId);

// Copies the set members of the record's tag over the model's.
void mergeModelNodeTag(const Tag* node, Tag* model);

}  // namespace service::cache::tag
