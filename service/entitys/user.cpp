// Conversions of the user, role and department records.
#include <stdexcept>

#include "service/entitys/conversion.h"

namespace service::entitys {

using namespace conv;

namespace {

using S = UserSchema;
using R = User;

// One table drives both directions, so a field added here takes part in ToEntity and FromEntity
// unless a flag such as kToOnly or kFromOnly limits it. Where a rule has two messages, the one
// starting "userSchema field" speaks of the schema side and the one starting "user field" of the
// row side. The empty-value flags differ between the Json entries, so choose one for a new field
// on purpose. RelatedList takes the objects and the ids of both sides, and its message needs the
// index before the error text.
constexpr auto kUserRules = std::make_tuple(
    Copy("id", &S::ID, &R::ID), Copy("name", &S::Name, &R::Name),
    // Requests carry the password in; FromEntity never gives it out.
    Copy("password", &S::Password, &R::Password, kToOnly),
    Copy("passwordSum", &S::PasswordSum, &R::PasswordSum, kToOnly), OptText("email", &S::Email, &R::Email),
    OptText("emailSum", &S::EmailSum, &R::EmailSum), OptText("openid", &S::OpenID, &R::OpenID),
    OptText("openName", &S::OpenName, &R::OpenName), OptText("nickName", &S::NickName, &R::NickName),
    OptText("dduserid", &S::DDUserID, &R::DDUserID),
    OptText("wechateeuserid", &S::Wechateeuserid, &R::Wechateeuserid), OptText("phone", &S::Phone, &R::Phone),
    OptText("phoneSum", &S::PhoneSum, &R::PhoneSum),
    OptText("identificationNumber", &S::IdentificationNumber, &R::IdentificationNumber),
    OptText("identificationNumberSum", &S::IdentificationNumberSum, &R::IdentificationNumberSum),
    OptText("type", &S::Type, &R::Type), OptText("remark", &S::Remark, &R::Remark),
    Time("timeoutTimeUse", &S::TimeoutTimeUse, &R::TimeoutTimeUse, "userSchema field timeoutTimeUse err, %s"),
    Time("createTime", &S::CreateTime, &R::CreateTime, {}, kFromOnly),
    Time("noOpTimeouttime", &S::NoOpTimeouttime, &R::NoOpTimeouttime, "userSchema field noOpTimeouttime err, %s"),
    Time("noOpTimeouttimeAdmin", &S::NoOpTimeouttimeAdmin, &R::NoOpTimeouttimeAdmin,
         "userSchema field noOpTimeouttimeAdmin err, %s"),
    Time("pwdTimeouttime", &S::PwdTimeouttime, &R::PwdTimeouttime, "userSchema field pwdTimeouttime err, %s"),
    Time("errorLoginTimeouttime", &S::ErrorLoginTimeouttime, &R::ErrorLoginTimeouttime,
         "userSchema field ErrorLoginTimeouttime err, %s"),
    Time("errorLoginTimeouttimeAdmin", &S::ErrorLoginTimeouttimeAdmin, &R::ErrorLoginTimeouttimeAdmin,
         "userSchema field ErrorLoginTimeouttimeAdmin err, %s"),
    Time("sleepTimeouttime", &S::SleepTimeouttime, &R::SleepTimeouttime,
         "userSchema field SleepTimeouttime err, %s"),
    OptText("examineType", &S::ExamineType, &R::ExamineType),
    OptText("examineStatus", &S::ExamineStatus, &R::ExamineStatus),
    OptText("examineFinal", &S::ExamineFinal, &R::ExamineFinal),
    Json("examineObj", &S::ExamineObj, &R::ExamineObj, "userSchema field ExamineObj err, %s",
         "user field ExamineObj err, %s"),
    Json("highSetting", &S::HighSetting, &R::HighSetting, "userSchema field HighSetting err, %s",
         "user field HighSetting err, %s"),
    OptText("industry", &S::Industry, &R::Industry), OptText("shareUserType", &S::ShareUserType, &R::ShareUserType),
    Json("pageSetting", &S::PageSetting, &R::PageSetting, "userSchema field pageSetting err, %s",
         "user field pageSetting err, %s"),
    Json("extra", &S::Extra, &R::Extra, "userSchema field extra err, %s", "user field extra err, %s"),
    Json("dashboard", &S::Dashboard, &R::Dashboard, "userSchema field dashboard err, %s",
         "user field dashboard err, %s"),
    Json("startTime", &S::StartTime, &R::StartTime, "userSchema field startTime err, %s",
         "user field startTime err, %s"),
    Json("mainmenu", &S::Mainmenu, &R::Mainmenu, "userSchema field mainmenu err, %s", "user field mainmenu err, %s"),
    Json("permission", &S::Permission, &R::Permission, "userSchema field permission err, %s",
         "user field permission err, %s", kOnlyWhenNotEmpty),
    Json("allPermission", &S::AllPermission, &R::AllPermission, "userSchema field AllPermission err, %s",
         "user field AllPermission err, %s", kOnlyWhenNotEmpty),
    Json("warningFilter", &S::WarningFilter, &R::WarningFilter, "userSchema field warningFilter err, %s",
         "user field warningFilter err, %s"),
    OptText("status", &S::Status, &R::Status), Copy("isFirstLogin", &S::IsFirstLogin, &R::IsFirstLogin),
    Copy("identity", &S::Identity, &R::Identity), Copy("isSuper", &S::IsSuper, &R::IsSuper),
    Copy("isShare", &S::IsShare, &R::IsShare), Copy("onlyNode", &S::OnlyNode, &R::OnlyNode),
    Copy("noChildDept", &S::NoChildDept, &R::NoChildDept),
    Copy("noChildDeptTableData", &S::NoChildDeptTableData, &R::NoChildDeptTableData),
    Copy("disabled", &S::Disabled, &R::Disabled), Copy("binddingtalk", &S::Binddingtalk, &R::Binddingtalk),
    Copy("bindwechatee", &S::Bindwechatee, &R::Bindwechatee), Copy("adminAccess", &S::AdminAccess, &R::AdminAccess),
    Json("pwdExpireConfig", &S::PwdExpireConfig, &R::PwdExpireConfig, "userSchema field pwdExpireConfig err, %s",
         "user field pwdExpireConfig err, %s", kNullGivesEmpty),
    Json("pwdExpireConfigSetting", &S::PwdExpireConfigSetting, &R::PwdExpireConfigSetting,
         "userSchema field PwdExpireConfigSetting err, %s", "user field PwdExpireConfigSetting err, %s"),
    Json("tableSetting", &S::TableSetting, &R::TableSetting, "userSchema field TableSetting err, %s",
         "user field TableSetting err, %s", kDecodeWhenNotEmpty),
    Json("tableDataSetting", &S::TableDataSetting, &R::TableDataSetting, "userSchema field TableDataSetting err, %s",
         "user field TableDataSetting err, %s", kDecodeWhenNotEmpty),
    RelatedList("department", &S::Department, &S::DepartmentIds, &R::Department, &R::DepartmentIds,
                "user field department index [%d] err, %s"),
    RelatedList("roles", &S::Roles, &S::RolesIds, &R::Roles, &R::RolesIds, "user field roles index [%d] err, %s"),
    Copy("expires", &S::Expires, &R::Expires), Copy("expireUse", &S::ExpireUse, &R::ExpireUse),
    Json("custom", &S::Custom, &R::Custom, "userSchema field Custom err, %s", "user field Custom err, %s"),
    Json("settings", &S::Settings, &R::Settings, {}, "user field settings err, %s", kNullGivesEmpty),
    Json("tableFieldsSetting", &S::TableFieldsSetting, &R::TableFieldsSetting, {},
         "user field TableFieldsSetting err, %s", kNullGivesEmpty),
    Json("tableSizeSetting", &S::TableSizeSetting, &R::TableSizeSetting, {}, "user field TableSizeSetting err, %s",
         kNullGivesEmpty),
    Json("oldPwdList", &S::OldPwdList, &R::OldPwdList, "userSchema field OldPwdList err, %s",
         "user field OldPwdList err, %s", kOnlyWhenNotEmpty),
    Time("submitTime", &S::SubmitTime, &R::SubmitTime, "userSchema field SubmitTime err, %s"),
    Time("modifyTime", &S::ModifyTime, &R::ModifyTime, {}, kFromOnly), OptText("diff", &S::Diff, &R::Diff),
    OptText("applicant", &S::Applicant, &R::Applicant), OptText("reason", &S::Reason, &R::Reason),
    OptText("showCloseStatus", &S::ShowCloseStatus, &R::ShowCloseStatus));

}  // namespace

// Builds a new row and leaves the schema as it is. The rule table has to be defined above this
// point, because its type is deduced from its initializer.
User UserSchema::ToEntity() const { return conv::ToEntity<User>(*this, kUserRules); }

// Fills this schema in place from the row and returns a reference, so calls can be chained. It
// does not start from a blank record: what no rule writes, such as the password, keeps the value
// it had before the call. Use a fresh schema when old values must not remain.
UserSchema& UserSchema::FromEntity(const User* row) {
  // Tested before the row is dereferenced and before a member is written, so the schema is
  // unchanged when this throws.
  if (row == nullptr) throw std::runtime_error("user is nil");
  return conv::FromEntity(*this, *row, kUserRules);
}

namespace {

using RS = RoleSchema;

// Built like kUserRules. The short alias is a new one because both unnamed namespaces in this file
// are the same namespace, where S already stands for UserSchema and cannot be redefined. The times
// of creation and change are marked kFromOnly, so they are given out from the row and not taken in
// from a request. The schema member User has the key "users".
constexpr auto kRoleRules = std::make_tuple(
    Copy("id", &RS::ID, &Role::ID), Copy("name", &RS::Name, &Role::Name),
    OptText("description", &RS::Description, &Role::Description),
    Json("permission", &RS::Permission, &Role::Permission, "roleSchema field permission err, %s",
         "role field permission err, %s"),
    Json("dashboard", &RS::Dashboard, &Role::Dashboard, "roleSchema field dashboard err, %s",
         "role field dashboard err, %s"),
    Json("highSetting", &RS::HighSetting, &Role::HighSetting, "roleSchema field HighSetting err, %s",
         "role field HighSetting err, %s"),
    Copy("disabled", &RS::Disabled, &Role::Disabled), Copy("isBlackList", &RS::IsBlackList, &Role::IsBlackList),
    Time("createTime", &RS::CreateTime, &Role::CreateTime, {}, kFromOnly),
    RelatedList("users", &RS::User, &RS::UserIds, &Role::User, &Role::UserIds, "role field user index [%d] err, %s"),
    Json("mainmenu", &RS::Mainmenu, &Role::Mainmenu, "roleSchema field mainmenu err, %s",
         "role field mainmenu err, %s"),
    Json("i18nProp", &RS::I18nProp, &Role::I18nProp, "roleSchema field I18nProp err, %s",
         "role field I18nProp err, %s"),
    Time("submitTime", &RS::SubmitTime, &Role::SubmitTime, "roleSchema field SubmitTime err, %s"),
    Time("modifyTime", &RS::ModifyTime, &Role::ModifyTime, {}, kFromOnly), OptText("diff", &RS::Diff, &Role::Diff),
    OptText("applicant", &RS::Applicant, &Role::Applicant), OptText("reason", &RS::Reason, &Role::Reason),
    OptText("examineType", &RS::ExamineType, &Role::ExamineType),
    OptText("examineStatus", &RS::ExamineStatus, &Role::ExamineStatus),
    OptText("examineFinal", &RS::ExamineFinal, &Role::ExamineFinal),
    Json("examineObj", &RS::ExamineObj, &Role::ExamineObj, "roleSchema field ExamineObj err, %s",
         "role field ExamineObj err, %s"));

// The parent travels as an object with a text "id"; anything else sets nothing.
void DeptParentTo(const DeptSchema& s, Dept& row) {
  // Covers a null parent as well as one sent as bare text: a parent of "d1" instead of {"id":
  // "d1"} leaves the row without a parent. The schema's ParentID is not consulted here.
  if (!s.Parent.is_object()) return;
  const auto id = s.Parent.find("id");
  // The test for a missing key has to come first, since the iterator may not be dereferenced at
  // the end. An id given as a number, such as {"id": 7}, is refused as well and not turned into
  // text.
  if (id == s.Parent.end() || !id->is_string()) return;
  // Both row members are set together, after the checks have passed. For {"id": "d1", "name":
  // "North"} Parent becomes "d1" and ParentObj keeps the whole object, name included.
  row.Parent = id->get<std::string>();
  row.ParentObj = s.Parent;
}

// The opposite direction of DeptParentTo. It writes the id to ParentID as well, which the other
// direction does not read, so the two are not exact mirrors.
void DeptParentFrom(DeptSchema& s, const Dept& row) {
  // The object decides, not the id: with Parent "d1" but a null ParentObj, neither Parent nor
  // ParentID of the schema is touched, and they keep what they held before.
  if (row.ParentObj.is_null()) return;
  s.Parent = row.ParentObj;
  s.ParentID = row.Parent;
}

using DS = DeptSchema;

// The parent needs a Hook because one JSON value maps to two row members, an id and an object,
// which the one-to-one rules do not express. The hook functions must be declared above this table,
// as it takes their addresses. The remaining entries follow the pattern of the user and role
// tables, including kFromOnly for both times.
constexpr auto kDeptRules = std::make_tuple(
    Copy("id", &DS::ID, &Dept::ID), Copy("name", &DS::Name, &Dept::Name),
    OptText("fullName", &DS::FullName, &Dept::FullName), Hook<DS, Dept>("parent", &DeptParentTo, &DeptParentFrom),
    Json("dataSetting", &DS::DataSetting, &Dept::DataSetting, "deptSchema field dataSetting err, %s",
         "dept field dataSetting err, %s"),
    RelatedList("users", &DS::User, &DS::UserIds, &Dept::User, &Dept::UserIds, "dept field user index [%d] err, %s"),
    Time("createTime", &DS::CreateTime, &Dept::CreateTime, {}, kFromOnly),
    Time("modifyTime", &DS::ModifyTime, &Dept::ModifyTime, {}, kFromOnly));

}  // namespace

Role RoleSchema::ToEntity() const { return conv::ToEntity<Role>(*this, kRoleRules); }

// Fills in place under the same terms as the user version, with its own message for a null row.
RoleSchema& RoleSchema::FromEntity(const Role* row) {
  if (row == nullptr) throw std::runtime_error("role is nil");
  return conv::FromEntity(*this, *row, kRoleRules);
}

Dept DeptSchema::ToEntity() const { return conv::ToEntity<Dept>(*this, kDeptRules); }

// Besides the fields skipped by a rule, the parent also keeps its earlier value here when the row
// has no ParentObj. Reusing one schema for several rows could therefore carry a parent from one
// department to the next.
DeptSchema& DeptSchema::FromEntity(const Dept* row) {
  if (row == nullptr) throw std::runtime_error("dept is nil");
  return conv::FromEntity(*this, *row, kDeptRules);
}

}  // namespace service::entitys
