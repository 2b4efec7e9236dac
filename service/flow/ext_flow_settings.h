// The settings of a table-event flow and the small records inside them, as
// the platform records declare them.
#pragma once

#include "service/entitys/table.h"

namespace service::flow {

using entitys::ExtFlowSettings;
using entitys::GeneralIDName;
using entitys::GeneralIDNameValue;
using entitys::GeneralTable;

}  // namespace service::flow
