// The column descriptors of a worksheet table, read from its schema: which
// columns are relations (and to what), times (Format, Layout) and selects
// (Enum1 with Enum_title1), keyed by column key.
#pragma once

#include <map>
#include <string>

#include "service/context/context.h"
#include "service/entitys/excel_col_name_type_ext.h"
#include "service/json/value.h"
#include "service/util/formatx/dynamic_time.h"

namespace service::interfaces {
class DataAquisitionClient;
}
namespace service::redisdb {
class Client;
}

namespace service::flow {

using ExcelColNameTypeExt = entitys::ExcelColNameTypeExt;
using ColumnTypes = util::formatx::ColumnTypes;

// The descriptors of the table's columns, read through the table cache
// (record_caches.h); the cache's failure is thrown unchanged.
ColumnTypes GetTableSchemaColsNameMap(const context::Context& ctx, redisdb::Client* redisClient,
                                      interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                                      const std::string& tableId);

// The descriptors of a schema value (the table's "schema" member). Never
// fails: a column that is no map or has no text "type" is left out, an entry
// of an unexpected kind leaves its field empty. Two columns with the same key
// leave the later one in name order.
ColumnTypes ColumnsOfSchema(const json::Value& schema);

}  // namespace service::flow
