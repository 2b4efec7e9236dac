// What every record header shares: the records' names (related rows and nested
// forms are shared pointers, so a header names the records of another group
// without including it), the optional member types, and the declarations of
// the records' JSON codecs, compiled once (codecs.cpp). A codec is declared
// here for every record, so it is declared wherever a record that nests it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/entitys/general.h"
#include "service/entitys/list.h"
#include "service/entitys/member.h"
#include "service/entitys/zoned_time.h"
#include "service/json/record.h"
#include "service/json/value.h"
#include "service/util/timex/timex.h"

namespace service::entitys {

struct User;
struct Role;
struct Dept;
struct PwdExpireConfig;
struct UserSchema;
struct RoleSchema;
struct DeptSchema;
struct Table;
struct DataServiceOp;
struct TableSchema;
struct Flow;
struct FlowSchema;
struct ExtFlowSettings;
struct FlowSchemaStruct;
struct SystemVariable;
struct SystemVariableSchema;
struct Project;
struct QueltUser;
struct QueltUserSchema;
struct ProjectSchema;
struct Site;
struct SiteSchema;
struct Theme;
struct ThemeSchema;
struct Catalog;
struct CatalogSchema;
struct Dashboard;
struct DashboardSchema;
struct APIPermission;
struct APIPermissionSchema;

using OptString = std::optional<std::string>;
using OptBool = std::optional<bool>;
using OptInt = std::optional<std::int64_t>;
using OptFloat = std::optional<double>;
using OptTime = std::optional<ZonedTime>;
}  // namespace service::entitys

#define VESPRIN_ENTITYS_RECORDS(X)                                                                                  \
  X(GeneralTable) X(GeneralIDName) X(GeneralIDNameInterface) X(GeneralIDNameValue) X(DataSetting) X(User) X(Role) \
  X(Dept) X(PwdExpireConfig) X(UserSchema) X(RoleSchema) X(DeptSchema) X(Table) X(DataServiceOp) X(TableSchema)    \
  X(Flow) X(FlowSchema) X(ExtFlowSettings) X(FlowSchemaStruct) X(SystemVariable) X(SystemVariableSchema)           \
  X(Project) X(QueltUser) X(QueltUserSchema) X(ProjectSchema) X(Site) X(SiteSchema) X(Theme) X(ThemeSchema)        \
  X(Catalog) X(CatalogSchema) X(Dashboard) X(DashboardSchema) X(APIPermission) X(APIPermissionSchema)

#define VESPRIN_ENTITYS_DECLARE_CODEC(R) ENTITY_JSON_CODEC(::service::entitys::R)
VESPRIN_ENTITYS_RECORDS(VESPRIN_ENTITYS_DECLARE_CODEC)
#undef VESPRIN_ENTITYS_DECLARE_CODEC

