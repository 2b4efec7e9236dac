// The values of live data points that a table shows in its record list: the
// table's column map and the conversion of one value before it is offered
// to "tabledata" subscribers and queued for the record refresh. Light: no
// Asio here.
//
// Threads: plain functions over values; safe from any thread. The
// conversion logs its own warnings.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "service/entitys/table.h"
#include "service/entitys/excel_col_name_type_ext.h"
#include "service/json/value.h"

namespace app::api {

// `v` printed with exactly three decimals (correctly rounded, ties to even)
// and read back.
double FormatFloatThreeDigit(double v);

using ColumnMap = std::map<std::string, service::entitys::ExcelColNameTypeExt>;

// Every property of the schema's "properties" that is an object with a text
// "type", under its "key" when that is a text, else under its name; only
// Name and DataType are filled.
ColumnMap getTableSchemaColsNameMap(const service::entitys::TableSchema& schema);

// One shown value converted: numbers into a boolean column become true/false
// (1/0; any other integer stays as it came), other numbers are rounded to
// `fixed` decimal places, else to three; a "hex__" text becomes its bytes
// (a JSON binary value, written as Base64 text). none: the field is skipped
// (logged with the record id and field name).
std::optional<service::json::Value> ConvertShownValue(const service::json::Value& v, const service::json::Value& fixed,
                                                      const std::string& selectFieldKey, const ColumnMap& columns,
                                                      const std::string& dataID, const std::string& field);

// One value of a "data" frame: a boolean as 1/0 whatever the data point, a
// number rounded to the point's `fixed` decimal places (else three) or, with
// no point found (`fixed` null), as it came; anything else as it came. none:
// the field is left out (logged with the record id and field name).
std::optional<service::json::Value> ShapeDataValue(const service::json::Value& v, const service::json::Value* fixed,
                                                   const std::string& dataID, const std::string& field);

}  // namespace app::api
