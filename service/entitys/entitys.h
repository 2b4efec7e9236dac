// The platform's records in their two forms: the SQL row (`User`, `Table`,
// ...) with its column declarations, and the API form (`UserSchema`,
// `TableSchema`, ...) that services, the queue and the caches exchange as
// JSON. `ToEntity` builds a new row from an API form and `FromEntity` fills
// an API form from a row; both throw the record's error text (or, for the
// project and the project-management user, a coded ResponseError) and leave
// no result on failure.
//
// Rows: text members are empty when unset; optional members are null
// (absent) when unset; related rows beside the row are shared pointers (a
// caller attaches them; none is none). API forms: an object or "any" member
// is a json::Value (null is none, {} an empty map), lists are List<T> (none
// vs []), nested forms shared pointers.
//
// The JSON codecs of these types are compiled once (codecs.cpp); sources
// that include this header only call them. Values are plain data: share one
// between threads only for reading.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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
struct Table;
struct Flow;
struct SystemVariable;
struct Project;
struct QueltUser;
struct Site;
struct Theme;
struct Catalog;
struct Dashboard;
struct APIPermission;
struct UserSchema;
struct RoleSchema;
struct DeptSchema;
struct TableSchema;
struct CatalogSchema;
struct SiteSchema;
struct ThemeSchema;
struct DashboardSchema;
struct ProjectSchema;
struct QueltUserSchema;

using OptString = std::optional<std::string>;
using OptBool = std::optional<bool>;
using OptInt = std::optional<std::int64_t>;
using OptFloat = std::optional<double>;
using OptTime = std::optional<ZonedTime>;

// ---- user, role, department ------------------------------------------------

struct User {
  std::string ID;
  std::string Name;
  std::string Password;
  std::string PasswordSum;
  OptBool IsSuper;
  OptBool IsShare;
  std::vector<std::string> RolesIds;
  std::vector<std::shared_ptr<entitys::Role>> Roles;
  std::vector<std::string> DepartmentIds;
  std::vector<std::shared_ptr<entitys::Dept>> Department;
  OptString TableSetting;
  OptString TableDataSetting;
  OptString Email;
  OptString EmailSum;
  OptString Type;
  OptString OpenID;
  OptString OpenName;
  OptString NickName;
  OptString DDUserID;
  OptString Phone;
  OptString PhoneSum;
  OptString IdentificationNumber;
  OptString IdentificationNumberSum;
  OptString Industry;
  OptString Permission;
  OptTime CreateTime;
  OptString Extra;
  OptString Remark;
  OptBool OnlyNode;
  OptInt ExpireUse;
  OptInt Expires;
  OptString Dashboard;
  OptString StartTime;
  OptBool NoChildDept;
  OptBool Disabled;
  OptBool Binddingtalk;
  OptBool AdminAccess;
  OptBool NoChildDeptTableData;
  OptString PageSetting;
  OptString Mainmenu;
  OptString ShareUserType;
  OptTime TimeoutTimeUse;
  OptString WarningFilter;
  OptTime NoOpTimeouttime;
  OptTime NoOpTimeouttimeAdmin;
  OptTime PwdTimeouttime;
  OptString PwdExpireConfig;
  OptString PwdExpireConfigSetting;
  OptTime ErrorLoginTimeouttime;
  OptTime ErrorLoginTimeouttimeAdmin;
  OptString Custom;
  OptString Settings;
  OptBool Bindwechatee;
  OptString Wechateeuserid;
  OptString TableFieldsSetting;
  OptString TableSizeSetting;
  OptString Status;
  OptBool IsFirstLogin;
  OptString AllPermission;
  OptTime SleepTimeouttime;
  OptString ExamineType;
  OptString ExamineStatus;
  OptString ExamineObj;
  OptString ExamineFinal;
  OptString HighSetting;
  OptTime SubmitTime;
  OptTime ModifyTime;
  OptString Diff;
  OptString Applicant;
  OptString Reason;
  OptBool Identity;
  OptString OldPwdList;
  OptString ShowCloseStatus;

  template <class = void>
  static constexpr auto Members() {
    using T = User;
    return std::make_tuple(
        ENTITY_COLUMN(T, ID, "id", "column:id;primaryKey;not null;unique;comment:用户唯一标识"),
        ENTITY_COLUMN(T, Name, "name", "column:name;not null;unique;comment:用户名称"),
        ENTITY_COLUMN(T, Password, "password", "column:password;not null;comment:用户密码"),
        ENTITY_COLUMN(T, PasswordSum, "passwordSum", "column:passwordSum;comment:用户密码sm3摘要"),
        ENTITY_COLUMN(T, IsSuper, "isSuper", "column:isSuper;comment:判断用户是否是超级管理员的标志位"),
        ENTITY_COLUMN(T, IsShare, "isShare", "column:isShare;comment:判断用户是否是分享用户"),
        ENTITY_MEMBER(T, RolesIds, "rolesIds"), ENTITY_MEMBER(T, Roles, "roles"),
        ENTITY_MEMBER(T, DepartmentIds, "departmentIds"), ENTITY_MEMBER(T, Department, "department"),
        ENTITY_COLUMN(T, TableSetting, "tableSetting", "column:tableSetting;comment:管理表"),
        ENTITY_COLUMN(T, TableDataSetting, "tableDataSetting", "column:tableDataSetting;comment:管理表记录"),
        ENTITY_COLUMN(T, Email, "email", "column:email;comment:用户邮箱"),
        ENTITY_COLUMN(T, EmailSum, "emailSum", "column:emailSum;comment:用户邮箱摘要"),
        ENTITY_COLUMN(T, Type, "type", "column:type;comment:类型"),
        ENTITY_COLUMN(T, OpenID, "openid", "column:openid;comment:用户openid"),
        ENTITY_COLUMN(T, OpenName, "openName", "column:openName;comment:用户微信名称"),
        ENTITY_COLUMN(T, NickName, "nickName", "column:nickName;comment:用户微信昵称"),
        ENTITY_COLUMN(T, DDUserID, "dduserid", "column:dduserid;comment:钉钉用户ID"),
        ENTITY_COLUMN(T, Phone, "phone", "column:phone;comment:电话信息"),
        ENTITY_COLUMN(T, PhoneSum, "phoneSum", "column:phoneSum;comment:电话信息摘要"),
        ENTITY_COLUMN(T, IdentificationNumber, "identificationNumber",
                      "column:identificationNumber;comment:身份证号"),
        ENTITY_COLUMN(T, IdentificationNumberSum, "identificationNumberSum",
                      "column:identificationNumberSum;comment:身份证号摘要"),
        ENTITY_COLUMN(T, Industry, "industry", "column:industry;comment:行业配置"),
        ENTITY_COLUMN(T, Permission, "permission", "column:permission;comment:用户权限"),
        ENTITY_COLUMN(T, CreateTime, "createTime", "column:createTime;not null;autoCreateTime;comment:用户创建时间"),
        ENTITY_COLUMN(T, Extra, "extra", "column:extra;comment:额外属性"),
        ENTITY_COLUMN(T, Remark, "remark", "column:remark;comment:备注"),
        ENTITY_COLUMN(T, OnlyNode, "onlyNode", "column:onlyNode;comment:仅管理个人设备"),
        ENTITY_COLUMN(T, ExpireUse, "expireUse", "column:expireUse;comment:有效时长(秒)"),
        ENTITY_COLUMN(T, Expires, "expires", "column:expires;comment:旧有效时长(秒)"),
        ENTITY_COLUMN(T, Dashboard, "dashboard", "column:dashboard;comment:画面id"),
        ENTITY_COLUMN(T, StartTime, "startTime", "column:startTime;comment:有效期起始时间配置"),
        ENTITY_COLUMN(T, NoChildDept, "noChildDept", "column:noChildDept;comment:不查看子部门报警数据"),
        ENTITY_COLUMN(T, Disabled, "disabled", "column:disabled;comment:禁用"),
        ENTITY_COLUMN(T, Binddingtalk, "binddingtalk", "column:binddingtalk;comment:绑定钉钉"),
        ENTITY_COLUMN(T, AdminAccess, "adminAccess", "column:adminAccess;comment:adminAccess"),
        ENTITY_COLUMN(T, NoChildDeptTableData, "noChildDeptTableData",
                      "column:noChildDeptTableData;comment:不查看子部门下的记录数据"),
        ENTITY_COLUMN(T, PageSetting, "pageSetting", "column:pageSetting;comment:页配置"),
        ENTITY_COLUMN(T, Mainmenu, "mainmenu", "column:mainmenu;comment:主页菜单配置"),
        ENTITY_COLUMN(T, ShareUserType, "shareUserType", "column:shareUserType;comment:分享画面类型"),
        ENTITY_COLUMN(T, TimeoutTimeUse, "timeoutTimeUse", "column:timeoutTimeUse;comment:分享画面超时时间"),
        ENTITY_COLUMN(T, WarningFilter, "warningFilter", "column:warningFilter;comment:报警分组配置"),
        ENTITY_COLUMN(T, NoOpTimeouttime, "noOpTimeouttime", "column:noOpTimeouttime;comment:不操作预期超时时间"),
        ENTITY_COLUMN(T, NoOpTimeouttimeAdmin, "noOpTimeouttimeAdmin",
                      "column:noOpTimeouttimeAdmin;comment:不操作预期超时时间(中台)"),
        ENTITY_COLUMN(T, PwdTimeouttime, "pwdTimeouttime", "column:pwdTimeouttime;comment:强制修改密码预期超时时间"),
        ENTITY_COLUMN(T, PwdExpireConfig, "pwdExpireConfig", "column:pwdExpireConfig;comment:强制修改密码时长配置"),
        ENTITY_COLUMN(T, PwdExpireConfigSetting, "pwdExpireConfigSetting",
                      "column:pwdExpireConfigSetting;comment:强制修改密码时长前端配置"),
        ENTITY_COLUMN(T, ErrorLoginTimeouttime, "errorLoginTimeouttime",
                      "column:errorLoginTimeouttime;comment:冻结预期超时时间"),
        ENTITY_COLUMN(T, ErrorLoginTimeouttimeAdmin, "errorLoginTimeouttimeAdmin",
                      "column:errorLoginTimeouttimeAdmin;comment:冻结预期超时时间(中台)"),
        ENTITY_COLUMN(T, Custom, "custom", "column:custom;type:json;comment:custom"),
        ENTITY_COLUMN(T, Settings, "settings", "column:settings;comment:配置"),
        ENTITY_COLUMN(T, Bindwechatee, "bindwechatee", "column:bindwechatee;comment:绑定企业微信"),
        ENTITY_COLUMN(T, Wechateeuserid, "wechateeuserid", "column:wechateeuserid;comment:企业微信用户ID"),
        ENTITY_COLUMN(T, TableFieldsSetting, "tableFieldsSetting",
                      "column:tableFieldsSetting;comment:tableFieldsSetting"),
        ENTITY_COLUMN(T, TableSizeSetting, "tableSizeSetting", "column:tableSizeSetting;comment:tableSizeSetting"),
        ENTITY_COLUMN(T, Status, "status", "column:status;comment:状态"),
        ENTITY_COLUMN(T, IsFirstLogin, "isFirstLogin", "column:isFirstLogin;comment:是否初次登录"),
        ENTITY_COLUMN(T, AllPermission, "allPermission", "column:allPermission;comment:全部权限"),
        ENTITY_COLUMN(T, SleepTimeouttime, "sleepTimeouttime", "column:sleepTimeouttime;comment:sleepTimeouttime"),
        ENTITY_COLUMN(T, ExamineType, "examineType", "column:examineType;comment:examineType"),
        ENTITY_COLUMN(T, ExamineStatus, "examineStatus", "column:examineStatus;comment:examineStatus"),
        ENTITY_COLUMN(T, ExamineObj, "examineObj", "column:examineObj;comment:examineObj"),
        ENTITY_COLUMN(T, ExamineFinal, "examineFinal", "column:examineFinal;comment:examineFinal"),
        ENTITY_COLUMN(T, HighSetting, "highSetting", "column:highSetting;comment:安全区配置"),
        ENTITY_COLUMN(T, SubmitTime, "submitTime", "column:submitTime;comment:submitTime"),
        ENTITY_COLUMN(T, ModifyTime, "modifyTime", "column:modifyTime;autoUpdateTime;comment:修改时间"),
        ENTITY_COLUMN(T, Diff, "diff", "column:diff;comment:diff"),
        ENTITY_COLUMN(T, Applicant, "applicant", "column:applicant;comment:applicant"),
        ENTITY_COLUMN(T, Reason, "reason", "column:reason;comment:reason"),
        ENTITY_COLUMN(T, Identity, "identity", "column:identity;comment:identity"),
        ENTITY_COLUMN(T, OldPwdList, "oldPwdList", "column:oldPwdList;comment:历史密码"),
        ENTITY_COLUMN(T, ShowCloseStatus, "showCloseStatus", "column:showCloseStatus;comment:showCloseStatus"));
  }
  ENTITY_ROW("user")
};

struct Role {
  std::string ID;
  std::string Name;
  OptString Description;
  std::vector<std::string> UserIds;
  std::vector<std::shared_ptr<entitys::User>> User;
  OptString Permission;
  OptTime CreateTime;
  OptString Dashboard;
  OptBool Disabled;
  OptString Mainmenu;
  OptBool IsBlackList;
  OptString HighSetting;
  OptString I18nProp;
  OptTime SubmitTime;
  OptTime ModifyTime;
  OptString Diff;
  OptString Applicant;
  OptString Reason;
  OptString ExamineType;
  OptString ExamineStatus;
  OptString ExamineObj;
  OptString ExamineFinal;

  template <class = void>
  static constexpr auto Members() {
    using T = Role;
    return std::make_tuple(
        ENTITY_COLUMN(T, ID, "id", "column:id;primaryKey;not null;unique;comment:角色唯一标识"),
        ENTITY_COLUMN(T, Name, "name", "column:name;not null;unique;comment:角色名称"),
        ENTITY_COLUMN(T, Description, "description", "column:description;comment:角色描述"),
        ENTITY_MEMBER(T, UserIds, "userIds"), ENTITY_MEMBER(T, User, "users"),
        ENTITY_COLUMN(T, Permission, "permission", "column:permission;comment:角色管理的权限"),
        ENTITY_COLUMN(T, CreateTime, "createTime", "column:createTime;not null;autoCreateTime;comment:创建时间"),
        ENTITY_COLUMN(T, Dashboard, "dashboard", "column:dashboard;comment:画面id"),
        ENTITY_COLUMN(T, Disabled, "disabled", "column:disabled;comment:是否禁用"),
        ENTITY_COLUMN(T, Mainmenu, "mainmenu", "column:mainmenu;comment:主页菜单配置"),
        ENTITY_COLUMN(T, IsBlackList, "isBlackList", "column:isBlackList;comment:黑名单权限"),
        ENTITY_COLUMN(T, HighSetting, "highSetting", "column:highSetting;comment:安全区配置"),
        ENTITY_COLUMN(T, I18nProp, "i18nProp", "column:i18nProp;comment:i18nProp"),
        ENTITY_COLUMN(T, SubmitTime, "submitTime", "column:submitTime;comment:submitTime"),
        ENTITY_COLUMN(T, ModifyTime, "modifyTime", "column:modifyTime;autoUpdateTime;comment:修改时间"),
        ENTITY_COLUMN(T, Diff, "diff", "column:diff;comment:diff"),
        ENTITY_COLUMN(T, Applicant, "applicant", "column:applicant;comment:applicant"),
        ENTITY_COLUMN(T, Reason, "reason", "column:reason;comment:reason"),
        ENTITY_COLUMN(T, ExamineType, "examineType", "column:examineType;comment:examineType"),
        ENTITY_COLUMN(T, ExamineStatus, "examineStatus", "column:examineStatus;comment:examineStatus"),
        ENTITY_COLUMN(T, ExamineObj, "examineObj", "column:examineObj;comment:examineObj"),
        ENTITY_COLUMN(T, ExamineFinal, "examineFinal", "column:examineFinal;comment:examineFinal"));
  }
  ENTITY_ROW("role")
};

struct Dept {
  std::string ID;
  std::string Name;
  OptString FullName;
  OptString DataSetting;
  std::vector<std::string> UserIds;
  std::vector<std::shared_ptr<entitys::User>> User;
  std::string Parent;
  json::Value ParentObj;
  OptTime CreateTime;
  OptTime ModifyTime;

  template <class = void>
  static constexpr auto Members() {
    using T = Dept;
    return std::make_tuple(
        ENTITY_COLUMN(T, ID, "id", "column:id;primaryKey;not null;unique;comment:部门唯一标识"),
        ENTITY_COLUMN(T, Name, "name", "column:name;not null;unique;comment:部门名称"),
        ENTITY_COLUMN(T, FullName, "fullName", "column:fullName;comment:部门全名"),
        ENTITY_COLUMN(T, DataSetting, "dataSetting", "column:dataSetting;comment:工作表记录配置"),
        ENTITY_MEMBER(T, UserIds, "userIds"), ENTITY_MEMBER(T, User, "users"),
        ENTITY_COLUMN(T, Parent, "parent", "column:parent;comment:父级部门"),
        ENTITY_MEMBER(T, ParentObj, "parentObj"),
        ENTITY_COLUMN(T, CreateTime, "createTime", "column:createTime;not null;autoCreateTime;comment:创建时间"),
        ENTITY_COLUMN(T, ModifyTime, "modifyTime", "column:modifyTime;autoUpdateTime;comment:修改时间"));
  }
  ENTITY_ROW("dept")
};

// The password-expiry setting of a user.
struct PwdExpireConfig {
  bool HasPwdExpire = false;
  std::int64_t PwdExpire = 0;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = PwdExpireConfig;
    return std::make_tuple(JSON_FIELD(T, HasPwdExpire, "hasPwdExpire"), JSON_FIELD(T, PwdExpire, "pwdExpire"));
  }
};

// The password, its digest and the password-change keys never leave
// FromEntity: they are for requests only.
struct UserSchema {
  std::string ID;
  std::string Name;
  std::string Password;
  std::string PasswordSum;
  std::string OldPassword;
  std::string NewPassword;
  std::string Password2;
  OptBool IsSuper;
  OptBool IsShare;
  List<std::string> RolesIds;
  List<RoleSchema> Roles;
  List<std::string> DepartmentIds;
  List<DeptSchema> Department;
  List<GeneralTable> TableSetting;
  List<DataSetting> TableDataSetting;
  std::string Email;
  std::string EmailSum;
  std::string Type;
  std::string OpenID;
  std::string OpenName;
  std::string NickName;
  std::string DDUserID;
  std::string Phone;
  std::string PhoneSum;
  std::string IdentificationNumber;
  std::string IdentificationNumberSum;
  List<std::string> Permission;
  std::string TimeoutTimeUse;
  std::string CreateTime;
  OptBool AdminAccess;
  json::Value PageSetting;
  json::Value Extra;
  std::string Industry;
  std::string Remark;
  OptBool OnlyNode;
  OptInt ExpireUse;
  OptInt Expires;
  json::Value Dashboard;
  json::Value StartTime;
  OptBool NoChildDept;
  OptBool NoChildDeptTableData;
  OptBool Disabled;
  OptBool Binddingtalk;
  List<json::Value> Mainmenu;
  std::string ShareUserType;
  List<json::Value> WarningFilter;
  std::string NoOpTimeouttime;
  std::string NoOpTimeouttimeAdmin;
  std::string PwdTimeouttime;
  std::optional<entitys::PwdExpireConfig> PwdExpireConfig;
  json::Value PwdExpireConfigSetting;
  std::string ErrorLoginTimeouttime;
  std::string ErrorLoginTimeouttimeAdmin;
  json::Value Custom;
  json::Value Settings;
  OptBool Bindwechatee;
  std::string Wechateeuserid;
  json::Value TableFieldsSetting;
  json::Value TableSizeSetting;
  std::string Status;
  OptBool IsFirstLogin;
  List<std::string> AllPermission;
  std::string SleepTimeouttime;
  std::string ExamineType;
  std::string ExamineStatus;
  json::Value ExamineObj;
  std::string ExamineFinal;
  json::Value HighSetting;
  List<std::string> OldPwdList;
  std::string SubmitTime;
  std::string ModifyTime;
  std::string Diff;
  std::string Applicant;
  std::string Reason;
  OptBool Identity;
  std::string ShowCloseStatus;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = UserSchema;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(
        JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Name, "name", o), JSON_FIELD(T, Password, "password", o),
        JSON_FIELD(T, PasswordSum, "passwordSum", o), JSON_FIELD(T, OldPassword, "old_password"),
        JSON_FIELD(T, NewPassword, "new_password"), JSON_FIELD(T, Password2, "password2"),
        JSON_FIELD(T, IsSuper, "isSuper", o), JSON_FIELD(T, IsShare, "isShare", o),
        JSON_FIELD(T, RolesIds, "rolesIds", o), JSON_FIELD(T, Roles, "roles", o),
        JSON_FIELD(T, DepartmentIds, "departmentIds", o), JSON_FIELD(T, Department, "department", o),
        JSON_FIELD(T, TableSetting, "tableSetting", o), JSON_FIELD(T, TableDataSetting, "tableDataSetting", o),
        JSON_FIELD(T, Email, "email", o), JSON_FIELD(T, EmailSum, "emailSum", o), JSON_FIELD(T, Type, "type", o),
        JSON_FIELD(T, OpenID, "openid", o), JSON_FIELD(T, OpenName, "openName", o),
        JSON_FIELD(T, NickName, "nickName", o), JSON_FIELD(T, DDUserID, "dduserid", o),
        JSON_FIELD(T, Phone, "phone", o), JSON_FIELD(T, PhoneSum, "phoneSum", o),
        JSON_FIELD(T, IdentificationNumber, "identificationNumber", o),
        JSON_FIELD(T, IdentificationNumberSum, "identificationNumberSum", o),
        JSON_FIELD(T, Permission, "permission", o), JSON_FIELD(T, TimeoutTimeUse, "timeoutTimeUse", o),
        JSON_FIELD(T, CreateTime, "createTime", o), JSON_FIELD(T, AdminAccess, "adminAccess", o),
        JSON_FIELD(T, PageSetting, "pageSetting", o), JSON_FIELD(T, Extra, "extra", o),
        JSON_FIELD(T, Industry, "industry", o), JSON_FIELD(T, Remark, "remark", o),
        JSON_FIELD(T, OnlyNode, "onlyNode", o), JSON_FIELD(T, ExpireUse, "expireUse", o),
        JSON_FIELD(T, Expires, "expires", o), JSON_FIELD(T, Dashboard, "dashboard", o),
        JSON_FIELD(T, StartTime, "startTime", o), JSON_FIELD(T, NoChildDept, "noChildDept", o),
        JSON_FIELD(T, NoChildDeptTableData, "noChildDeptTableData", o), JSON_FIELD(T, Disabled, "disabled", o),
        JSON_FIELD(T, Binddingtalk, "binddingtalk", o), JSON_FIELD(T, Mainmenu, "mainmenu", o),
        JSON_FIELD(T, ShareUserType, "shareUserType", o), JSON_FIELD(T, WarningFilter, "warningFilter", o),
        JSON_FIELD(T, NoOpTimeouttime, "noOpTimeouttime", o),
        JSON_FIELD(T, NoOpTimeouttimeAdmin, "noOpTimeouttimeAdmin", o),
        JSON_FIELD(T, PwdTimeouttime, "pwdTimeouttime", o), JSON_FIELD(T, PwdExpireConfig, "pwdExpireConfig", o),
        JSON_FIELD(T, PwdExpireConfigSetting, "pwdExpireConfigSetting", o),
        JSON_FIELD(T, ErrorLoginTimeouttime, "errorLoginTimeouttime", o),
        JSON_FIELD(T, ErrorLoginTimeouttimeAdmin, "errorLoginTimeouttimeAdmin", o),
        JSON_FIELD(T, Custom, "custom", o), JSON_FIELD(T, Settings, "settings", o),
        JSON_FIELD(T, Bindwechatee, "bindwechatee", o), JSON_FIELD(T, Wechateeuserid, "wechateeuserid", o),
        JSON_FIELD(T, TableFieldsSetting, "tableFieldsSetting", o),
        JSON_FIELD(T, TableSizeSetting, "tableSizeSetting", o), JSON_FIELD(T, Status, "status", o),
        JSON_FIELD(T, IsFirstLogin, "isFirstLogin", o), JSON_FIELD(T, AllPermission, "allPermission", o),
        JSON_FIELD(T, SleepTimeouttime, "sleepTimeouttime"), JSON_FIELD(T, ExamineType, "examineType"),
        JSON_FIELD(T, ExamineStatus, "examineStatus"), JSON_FIELD(T, ExamineObj, "examineObj"),
        JSON_FIELD(T, ExamineFinal, "examineFinal"), JSON_FIELD(T, HighSetting, "highSetting", o),
        JSON_FIELD(T, OldPwdList, "oldPwdList", o), JSON_FIELD(T, SubmitTime, "submitTime", o),
        JSON_FIELD(T, ModifyTime, "modifyTime", o), JSON_FIELD(T, Diff, "diff", o),
        JSON_FIELD(T, Applicant, "applicant", o), JSON_FIELD(T, Reason, "reason", o),
        JSON_FIELD(T, Identity, "identity", o), JSON_FIELD(T, ShowCloseStatus, "showCloseStatus", o));
  }

  entitys::User ToEntity() const;
  UserSchema& FromEntity(const entitys::User* row);
};

struct RoleSchema {
  std::string ID;
  std::string Name;
  std::string Description;
  List<std::string> UserIds;
  List<UserSchema> User;
  List<std::string> Permission;
  std::string CreateTime;
  json::Value Dashboard;
  OptBool Disabled;
  List<json::Value> Mainmenu;
  OptBool IsBlackList;
  json::Value HighSetting;
  json::Value I18nProp;
  std::string SubmitTime;
  std::string ModifyTime;
  std::string Diff;
  std::string Applicant;
  std::string Reason;
  std::string ExamineType;
  std::string ExamineStatus;
  json::Value ExamineObj;
  std::string ExamineFinal;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = RoleSchema;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(
        JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Name, "name", o), JSON_FIELD(T, Description, "description", o),
        JSON_FIELD(T, UserIds, "userIds", o), JSON_FIELD(T, User, "users", o),
        JSON_FIELD(T, Permission, "permission", o), JSON_FIELD(T, CreateTime, "createTime", o),
        JSON_FIELD(T, Dashboard, "dashboard", o), JSON_FIELD(T, Disabled, "disabled", o),
        JSON_FIELD(T, Mainmenu, "mainmenu", o), JSON_FIELD(T, IsBlackList, "isBlackList", o),
        JSON_FIELD(T, HighSetting, "highSetting", o), JSON_FIELD(T, I18nProp, "i18nProp", o),
        JSON_FIELD(T, SubmitTime, "submitTime", o), JSON_FIELD(T, ModifyTime, "modifyTime", o),
        JSON_FIELD(T, Diff, "diff", o), JSON_FIELD(T, Applicant, "applicant", o), JSON_FIELD(T, Reason, "reason", o),
        JSON_FIELD(T, ExamineType, "examineType"), JSON_FIELD(T, ExamineStatus, "examineStatus"),
        JSON_FIELD(T, ExamineObj, "examineObj"), JSON_FIELD(T, ExamineFinal, "examineFinal"));
  }

  Role ToEntity() const;
  RoleSchema& FromEntity(const Role* row);
};

struct DeptSchema {
  std::string ID;
  std::string Name;
  std::string FullName;
  List<entitys::DataSetting> DataSetting;
  List<std::string> UserIds;
  List<UserSchema> User;
  std::string ParentID;
  json::Value Parent;
  std::string CreateTime;
  std::string ModifyTime;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = DeptSchema;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Name, "name", o),
                           JSON_FIELD(T, FullName, "fullName", o), JSON_FIELD(T, DataSetting, "dataSetting", o),
                           JSON_FIELD(T, UserIds, "userIds", o), JSON_FIELD(T, User, "users", o),
                           JSON_FIELD(T, ParentID, "parentId", o), JSON_FIELD(T, Parent, "parent", o),
                           JSON_FIELD(T, CreateTime, "createTime", o), JSON_FIELD(T, ModifyTime, "modifyTime", o));
  }

  Dept ToEntity() const;
  DeptSchema& FromEntity(const Dept* row);
};

// ---- table schema, flow, system variable -------------------------------------

struct Table {
  std::string ID;
  std::string Title;
  OptString Schema;
  OptString Permission;
  OptTime CreateTime;
  std::string CreatorID;
  std::shared_ptr<entitys::User> Creator;
  OptString Function;
  std::string CatalogID;
  std::shared_ptr<entitys::Catalog> Catalog;
  OptString DefaultProperties;
  OptFloat Order;
  OptString ShowField;
  OptString Icon;
  OptString Draft;
  OptString DataSource;
  OptString I18nProp;
  OptString LanguageType;
  OptString Activeview;

  template <class = void>
  static constexpr auto Members() {
    using T = Table;
    return std::make_tuple(
        ENTITY_COLUMN(T, ID, "id", "column:id;primaryKey;not null;unique;comment:工作表唯一标识"),
        ENTITY_COLUMN(T, Title, "title", "column:title;not null;comment:工作表标题"),
        ENTITY_COLUMN(T, Schema, "schema", "column:schema;comment:字段配置"),
        ENTITY_COLUMN(T, Permission, "permission", "column:permission;comment:权限配置"),
        ENTITY_COLUMN(T, CreateTime, "createTime", "column:createTime;not null;autoCreateTime;comment:创建时间"),
        ENTITY_COLUMN(T, CreatorID, "creatorID", "column:creator;size:24;index;comment:创建者ID"),
        ENTITY_MEMBER(T, Creator, "creator"),
        ENTITY_COLUMN(T, Function, "function", "column:function;comment:功能"),
        ENTITY_COLUMN(T, CatalogID, "catalogID", "column:catalog;size:24;index;comment:目录ID"),
        ENTITY_MEMBER(T, Catalog, "catalog"),
        ENTITY_COLUMN(T, DefaultProperties, "defaultProperties", "column:defaultProperties;comment:内置字段配置"),
        ENTITY_COLUMN(T, Order, "order", "column:order;comment:排序"),
        ENTITY_COLUMN(T, ShowField, "showField", "column:showField;comment:显示字段"),
        ENTITY_COLUMN(T, Icon, "icon", "column:icon;comment:图标"),
        ENTITY_COLUMN(T, Draft, "draft", "column:draft;comment:draft"),
        ENTITY_COLUMN(T, DataSource, "dataSource", "column:dataSource;comment:数据接口配置"),
        ENTITY_COLUMN(T, I18nProp, "i18nProp", "column:i18nProp;comment:i18nProp"),
        ENTITY_COLUMN(T, LanguageType, "languageType", "column:languageType;comment:语言选择"),
        ENTITY_COLUMN(T, Activeview, "activeview", "column:activeview;comment:activeview"));
  }
  ENTITY_ROW("table")
};

// The data-interface setting of a table: one text per record operation.
struct DataServiceOp {
  std::string Create;
  std::string CreateMany;
  std::string Delete;
  std::string DeleteMany;
  std::string Update;
  std::string UpdateMany;
  std::string Replace;
  std::string Get;
  std::string GetMany;
  std::string Count;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = DataServiceOp;
    return std::make_tuple(JSON_FIELD(T, Create, "create"), JSON_FIELD(T, CreateMany, "createMany"),
                           JSON_FIELD(T, Delete, "delete"), JSON_FIELD(T, DeleteMany, "deleteMany"),
                           JSON_FIELD(T, Update, "update"), JSON_FIELD(T, UpdateMany, "updateMany"),
                           JSON_FIELD(T, Replace, "replace"), JSON_FIELD(T, Get, "get"),
                           JSON_FIELD(T, GetMany, "getMany"), JSON_FIELD(T, Count, "count"));
  }
};

struct TableSchema {
  std::string ID;
  std::string Title;
  json::Value Schema;
  json::Value Permission;
  std::string CreateTime;
  std::shared_ptr<UserSchema> Creator;
  List<std::string> Function;
  std::shared_ptr<CatalogSchema> Catalog;
  json::Value DefaultProperties;
  OptFloat Order;
  std::string ShowField;
  std::string Icon;
  json::Value Draft;
  json::Value I18nProp;
  json::Value LanguageType;
  std::optional<DataServiceOp> DataSource;
  json::Value Activeview;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = TableSchema;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(
        JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Title, "title", o), JSON_FIELD(T, Schema, "schema", o),
        JSON_FIELD(T, Permission, "permission", o), JSON_FIELD(T, CreateTime, "createTime", o),
        JSON_FIELD(T, Creator, "creator", o), JSON_FIELD(T, Function, "function", o),
        JSON_FIELD(T, Catalog, "catalog", o), JSON_FIELD(T, DefaultProperties, "defaultProperties", o),
        JSON_FIELD(T, Order, "order", o), JSON_FIELD(T, ShowField, "showField", o), JSON_FIELD(T, Icon, "icon", o),
        JSON_FIELD(T, Draft, "draft", o), JSON_FIELD(T, I18nProp, "i18nProp", o),
        JSON_FIELD(T, LanguageType, "languageType", o), JSON_FIELD(T, DataSource, "dataSource", o),
        JSON_FIELD(T, Activeview, "activeview", o));
  }

  entitys::Table ToEntity() const;
  TableSchema& FromEntity(const entitys::Table* row);
};

struct Flow {
  std::string ID;
  std::string Name;
  OptString Flow;  // inside this struct the type is entitys::Flow
  OptString Settings;
  OptString Type;
  OptBool Disable;
  OptBool IsDelete;
  OptBool Invalid;
  OptBool NotSaveLog;
  OptTime CreateTime;
  OptTime ModifyTime;
  OptTime StartTime;
  OptTime EndTime;
  OptString Extra;
  OptString PublishFlow;
  OptString Status;
  OptBool HasNoPublish;
  OptString I18nProp;

  template <class = void>
  static constexpr auto Members() {
    using T = entitys::Flow;
    return std::make_tuple(
        ENTITY_COLUMN(T, ID, "id", "column:id;size:30;primaryKey;not null;unique;comment:流程唯一标识"),
        ENTITY_COLUMN(T, Name, "name", "column:name;size:100;not null;unique;comment:流程名称"),
        ENTITY_COLUMN(T, Flow, "flow", "column:flow;comment:流程图形配置"),
        ENTITY_COLUMN(T, Settings, "settings", "column:settings;comment:流程配置"),
        ENTITY_COLUMN(T, Type, "type", "column:type;comment:流程类型"),
        ENTITY_COLUMN(T, Disable, "disable", "column:disable;comment:是否禁用"),
        ENTITY_COLUMN(T, IsDelete, "isDelete", "column:isDelete;comment:是否删除"),
        ENTITY_COLUMN(T, Invalid, "invalid", "column:invalid;comment:是否失效"),
        ENTITY_COLUMN(T, NotSaveLog, "notSaveLog", "column:notSaveLog;comment:是否存日志"),
        ENTITY_COLUMN(T, CreateTime, "createTime", "column:createTime;not null;autoCreateTime;comment:创建时间"),
        ENTITY_COLUMN(T, ModifyTime, "modifyTime", "column:modifyTime;autoUpdateTime;comment:修改时间"),
        ENTITY_COLUMN(T, StartTime, "startTime", "column:startTime;comment:开始时间"),
        ENTITY_COLUMN(T, EndTime, "endTime", "column:endTime;comment:结束时间"),
        ENTITY_COLUMN(T, Extra, "extra", "column:extra;comment:额外属性"),
        ENTITY_COLUMN(T, PublishFlow, "publishFlow", "column:publishFlow;comment:发布流程"),
        ENTITY_COLUMN(T, Status, "status", "column:status;comment:发布状态"),
        ENTITY_COLUMN(T, HasNoPublish, "hasNoPublish", "column:hasNoPublish;comment:是否发版过"),
        ENTITY_COLUMN(T, I18nProp, "i18nProp", "column:i18nProp;comment:i18nProp"));
  }
  ENTITY_ROW("flow")
};

struct FlowSchema {
  std::string ID;
  std::string Name;
  json::Value Flow;
  json::Value Settings;
  std::string Type;
  OptBool Disable;
  OptBool IsDelete;
  OptBool Invalid;
  OptBool NotSaveLog;
  std::string CreateTime;
  std::string ModifyTime;
  std::string StartTime;
  std::string EndTime;
  json::Value Extra;
  List<json::Value> PublishFlow;
  std::string Status;
  OptBool HasNoPublish;
  json::Value I18nProp;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = FlowSchema;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(
        JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Name, "name", o), JSON_FIELD(T, Flow, "flow", o),
        JSON_FIELD(T, Settings, "settings", o), JSON_FIELD(T, Type, "type", o), JSON_FIELD(T, Disable, "disable", o),
        JSON_FIELD(T, IsDelete, "isDelete", o), JSON_FIELD(T, Invalid, "invalid", o),
        JSON_FIELD(T, NotSaveLog, "notSaveLog", o), JSON_FIELD(T, CreateTime, "createTime", o),
        JSON_FIELD(T, ModifyTime, "modifyTime", o), JSON_FIELD(T, StartTime, "startTime", o),
        JSON_FIELD(T, EndTime, "endTime", o), JSON_FIELD(T, Extra, "extra", o),
        JSON_FIELD(T, PublishFlow, "publishFlow", o), JSON_FIELD(T, Status, "status", o),
        JSON_FIELD(T, HasNoPublish, "hasNoPublish", o), JSON_FIELD(T, I18nProp, "i18nProp", o));
  }

  entitys::Flow ToEntity() const;
  // `clock` gives "now" for the expiry test of the end time.
  FlowSchema& FromEntity(const entitys::Flow* row, const util::timex::Clock& clock = util::timex::SystemClock());
};

// The settings of a table-event flow; every key is always written.
struct ExtFlowSettings {
  GeneralTable Table;
  json::Value Query;
  std::string EventType;
  std::string SelectTyp;
  List<GeneralIDName> SelectRecord;
  std::string RangeType;
  List<std::string> Field;
  List<GeneralIDNameValue> UpdateField;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = ExtFlowSettings;
    return std::make_tuple(JSON_FIELD(T, Table, "table"), JSON_FIELD(T, Query, "query"),
                           JSON_FIELD(T, EventType, "eventType"), JSON_FIELD(T, SelectTyp, "selectType"),
                           JSON_FIELD(T, SelectRecord, "selectRecord"), JSON_FIELD(T, RangeType, "rangeType"),
                           JSON_FIELD(T, Field, "field"), JSON_FIELD(T, UpdateField, "updateField"));
  }
};

// The typed view of a flow that the flow trigger reads (copied from a
// FlowSchema through JSON).
struct FlowSchemaStruct {
  std::string ID;
  std::string Name;
  json::Value Flow;
  std::string FlowXml;
  ExtFlowSettings Settings;
  std::string Type;
  OptBool Disable;
  OptBool IsDelete;
  OptBool Invalid;
  OptBool NotSaveLog;
  std::string CreateTime;
  std::string ModifyTime;
  std::string StartTime;
  std::string EndTime;
  json::Value Extra;
  List<json::Value> PublishFlow;
  std::string Status;
  OptBool HasNoPublish;
  json::Value I18nProp;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = FlowSchemaStruct;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(
        JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Name, "name", o), JSON_FIELD(T, Flow, "flow", o),
        JSON_FIELD(T, FlowXml, "flowXml", o), JSON_FIELD(T, Settings, "settings", o), JSON_FIELD(T, Type, "type", o),
        JSON_FIELD(T, Disable, "disable", o), JSON_FIELD(T, IsDelete, "isDelete", o),
        JSON_FIELD(T, Invalid, "invalid", o), JSON_FIELD(T, NotSaveLog, "notSaveLog", o),
        JSON_FIELD(T, CreateTime, "createTime", o), JSON_FIELD(T, ModifyTime, "modifyTime", o),
        JSON_FIELD(T, StartTime, "startTime", o), JSON_FIELD(T, EndTime, "endTime", o),
        JSON_FIELD(T, Extra, "extra", o), JSON_FIELD(T, PublishFlow, "publishFlow", o),
        JSON_FIELD(T, Status, "status", o), JSON_FIELD(T, HasNoPublish, "hasNoPublish", o),
        JSON_FIELD(T, I18nProp, "i18nProp", o));
  }
};

struct SystemVariable {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Uid;
  std::string Value;
  OptTime CreateTime;
  std::string CatalogID;
  std::shared_ptr<entitys::Catalog> Catalog;
  OptString I18nProp;

  template <class = void>
  static constexpr auto Members() {
    using T = SystemVariable;
    return std::make_tuple(
        ENTITY_COLUMN(T, ID, "id", "column:id;primaryKey;not null;unique;comment:系统变量唯一标识"),
        ENTITY_COLUMN(T, Name, "name", "column:name;not null;comment:系统变量名称"),
        ENTITY_COLUMN(T, Type, "type", "column:type;not null;comment:系统变量类型"),
        ENTITY_COLUMN(T, Uid, "uid", "column:uid;not null;unique;comment:系统变量编号"),
        ENTITY_COLUMN(T, Value, "value", "column:value;not null;comment:值"),
        ENTITY_COLUMN(T, CreateTime, "createTime", "column:createTime;not null;autoCreateTime;comment:创建时间"),
        ENTITY_COLUMN(T, CatalogID, "catalogID", "column:catalog;size:24;index;comment:目录ID"),
        ENTITY_MEMBER(T, Catalog, "catalog"),
        ENTITY_COLUMN(T, I18nProp, "i18nProp", "column:i18nProp;comment:i18nProp"));
  }
  ENTITY_ROW("system_variable")
};

// The value's kind follows Type: "date" (a time text), "array", "number",
// "object", "string", "boolean".
struct SystemVariableSchema {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Uid;
  json::Value Value;
  std::string CreateTime;
  std::shared_ptr<CatalogSchema> Catalog;
  json::Value I18nProp;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = SystemVariableSchema;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Name, "name", o), JSON_FIELD(T, Type, "type", o),
                           JSON_FIELD(T, Uid, "uid", o), JSON_FIELD(T, Value, "value", o),
                           JSON_FIELD(T, CreateTime, "createTime", o), JSON_FIELD(T, Catalog, "catalog", o),
                           JSON_FIELD(T, I18nProp, "i18nProp", o));
  }

  // Checks the value against the type and writes it into the value column;
  // an integer 1 or 0 of a "boolean" variable is replaced by true or false
  // in this form first.
  entitys::SystemVariable ToEntity();
  // A value that does not read back by its type is left absent, not an error.
  SystemVariableSchema& FromEntity(const entitys::SystemVariable* row);
};

// ---- project, project-management user ----------------------------------------

struct Project {
  std::string ID;
  std::string Name;
  std::string UserID;
  OptString Industry;
  OptString Remarks;
  OptTime CreateTime;
  OptBool Default;
  OptBool Status;
  OptString BgColor;
  OptString ProjectType;
  OptString PlanId;
  OptBool HasSSO;
  OptString I18nProp;

  template <class = void>
  static constexpr auto Members() {
    using T = Project;
    return std::make_tuple(
        ENTITY_COLUMN(T, ID, "id", "column:id;size:24;primaryKey;not null;unique;comment:项目唯一标识"),
        ENTITY_COLUMN(T, Name, "name", "column:name;size:100;not null;index:idx_name_user;comment:项目名称"),
        ENTITY_COLUMN(T, UserID, "user", "column:user;size:24;not null;index:idx_name_user;comment:用户标识"),
        ENTITY_COLUMN(T, Industry, "industry", "column:industry;comment:行业"),
        ENTITY_COLUMN(T, Remarks, "remarks", "column:remarks;comment:备注"),
        ENTITY_COLUMN(T, CreateTime, "createTime", "column:createTime;not null;autoCreateTime;comment:表创建时间"),
        ENTITY_COLUMN(T, Default, "default", "column:default;comment:状态"),
        ENTITY_COLUMN(T, Status, "status", "column:status;comment:状态"),
        ENTITY_COLUMN(T, BgColor, "bgColor", "column:bgColor"),
        ENTITY_COLUMN(T, ProjectType, "projectType", "column:projectType"),
        ENTITY_COLUMN(T, PlanId, "planId", "column:planId;comment:方案id"),
        ENTITY_COLUMN(T, HasSSO, "hasSSO", "column:hasSSO;comment:是否可免密登录"),
        ENTITY_COLUMN(T, I18nProp, "i18nProp", "column:i18nProp;comment:i18nProp"));
  }
  ENTITY_ROW("project")
};

struct QueltUser {
  std::string ID;
  std::string Name;
  std::string Password;
  std::string AK;
  std::string SK;
  OptInt Type;
  OptString Industry;
  OptString Telephone;
  OptString Company;
  OptString Remarks;
  OptString Privileges;
  OptTime CreateTime;
  OptBool Status;
  OptString TableFieldsSetting;

  template <class = void>
  static constexpr auto Members() {
    using T = QueltUser;
    return std::make_tuple(
        ENTITY_COLUMN(T, ID, "id", "column:id;size:24;primaryKey;not null;unique;comment:用户唯一标识"),
        ENTITY_COLUMN(T, Name, "name", "column:name;size:100;not null;unique;comment:用户名称"),
        ENTITY_COLUMN(T, Password, "password", "column:password;size:50;not null;comment:用户密码"),
        ENTITY_COLUMN(T, AK, "ak", "column:ak;comment:ak"), ENTITY_COLUMN(T, SK, "sk", "column:sk;comment:sk"),
        ENTITY_COLUMN(T, Type, "type", "column:type;comment:用户类型"),
        ENTITY_COLUMN(T, Industry, "industry", "column:industry;comment:行业"),
        ENTITY_COLUMN(T, Telephone, "telephone", "column:telephone;comment:电话"),
        ENTITY_COLUMN(T, Company, "company", "column:company;comment:公司"),
        ENTITY_COLUMN(T, Remarks, "remarks", "column:remarks;comment:备注"),
        ENTITY_COLUMN(T, Privileges, "privileges", "column:privileges;comment:权限"),
        ENTITY_COLUMN(T, CreateTime, "createTime", "column:createTime;not null;autoCreateTime;comment:表创建时间"),
        ENTITY_COLUMN(T, Status, "status", "column:status;comment:状态"),
        ENTITY_COLUMN(T, TableFieldsSetting, "tableFieldsSetting",
                      "column:tableFieldsSetting;comment:tableFieldsSetting"));
  }
  ENTITY_ROW("user")
};

struct QueltUserSchema {
  std::string ID;
  std::string Name;
  std::string Password;
  std::string Password1;
  std::string AK;
  std::string SK;
  OptInt Type;
  OptString Industry;
  OptString Telephone;
  OptString Company;
  OptString Remarks;
  std::string CreateTime;
  OptBool Status;
  List<std::int64_t> Privileges;
  List<ProjectSchema> Projects;
  json::Value TableFieldsSetting;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = QueltUserSchema;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(
        JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Name, "name", o), JSON_FIELD(T, Password, "password", o),
        JSON_FIELD(T, Password1, "password1", o), JSON_FIELD(T, AK, "ak", o), JSON_FIELD(T, SK, "sk", o),
        JSON_FIELD(T, Type, "type", o), JSON_FIELD(T, Industry, "industry", o),
        JSON_FIELD(T, Telephone, "telephone", o), JSON_FIELD(T, Company, "company", o),
        JSON_FIELD(T, Remarks, "remarks", o), JSON_FIELD(T, CreateTime, "createTime", o),
        JSON_FIELD(T, Status, "status", o), JSON_FIELD(T, Privileges, "privileges", o),
        JSON_FIELD(T, Projects, "projects", o), JSON_FIELD(T, TableFieldsSetting, "tableFieldsSetting", o));
  }

  QueltUser ToEntity() const;
  // The password and the secret key stay out of the form.
  QueltUserSchema& FromEntity(const QueltUser* row);
};

struct ProjectSchema {
  std::string ID;
  std::string Name;
  std::shared_ptr<QueltUserSchema> User;
  OptString Industry;
  OptBool Status;
  OptString Remarks;
  OptString BgColor;
  OptString ProjectType;
  OptString PlanId;
  std::string CreateTime;
  OptBool Default;
  std::string Url;
  List<std::string> Collections;
  OptBool HasSSO;
  json::Value I18nProp;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = ProjectSchema;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(
        JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Name, "name", o), JSON_FIELD(T, User, "user", o),
        JSON_FIELD(T, Industry, "industry", o), JSON_FIELD(T, Status, "status", o),
        JSON_FIELD(T, Remarks, "remarks", o), JSON_FIELD(T, BgColor, "bgColor", o),
        JSON_FIELD(T, ProjectType, "projectType", o), JSON_FIELD(T, PlanId, "planId", o),
        JSON_FIELD(T, CreateTime, "createTime", o), JSON_FIELD(T, Default, "default", o),
        JSON_FIELD(T, Url, "url", o), JSON_FIELD(T, Collections, "collections", o),
        JSON_FIELD(T, HasSSO, "hasSSO", o), JSON_FIELD(T, I18nProp, "i18nProp", o));
  }

  entitys::Project ToEntity() const;
  ProjectSchema& FromEntity(const entitys::Project* row);
};

// ---- site, theme, catalog, dashboard -------------------------------------------

struct Site {
  std::string ID;
  std::string Name;
  OptString Terminal;
  OptString TerminalType;
  OptString TerminalSize;
  std::string DashboardID;
  std::shared_ptr<entitys::Dashboard> Dashboard;
  std::string ThemeID;
  std::shared_ptr<entitys::Theme> Theme;
  OptTime CreateTime;
  OptString Routes;
  OptString HomeRoute;
  OptBool IsDefault;
  OptString Settings;
  OptString I18nProp;
  OptInt MinRefreshCycle;

  template <class = void>
  static constexpr auto Members() {
    using T = Site;
    return std::make_tuple(
        ENTITY_COLUMN(T, ID, "id", "column:id;primaryKey;not null;unique;comment:站点唯一标识"),
        ENTITY_COLUMN(T, Name, "name", "column:name;not null;unique;comment:站点名称"),
        ENTITY_COLUMN(T, Terminal, "terminal", "column:terminal;comment:适配终端"),
        ENTITY_COLUMN(T, TerminalType, "terminalType", "column:terminalType;comment:终端型号"),
        ENTITY_COLUMN(T, TerminalSize, "terminalSize", "column:terminalSize;comment:终端尺寸"),
        ENTITY_COLUMN(T, DashboardID, "dashboardId", "column:dashboard;size:24;index;comment:画面ID"),
        ENTITY_MEMBER(T, Dashboard, "dashboard"),
        ENTITY_COLUMN(T, ThemeID, "themeID", "column:theme;size:24;index;comment:主题ID"),
        ENTITY_MEMBER(T, Theme, "theme"),
        ENTITY_COLUMN(T, CreateTime, "createTime", "column:createTime;not null;autoCreateTime;comment:创建时间"),
        ENTITY_COLUMN(T, Routes, "routes", "column:routes;comment:路由配置"),
        ENTITY_COLUMN(T, HomeRoute, "homeRoute", "column:homeRoute;comment:主路径"),
        ENTITY_COLUMN(T, IsDefault, "isDefault", "column:isDefault;comment:是否默认"),
        ENTITY_COLUMN(T, Settings, "settings", "column:settings;comment:参数配置"),
        ENTITY_COLUMN(T, I18nProp, "i18nProp", "column:i18nProp;comment:i18nProp"),
        ENTITY_COLUMN(T, MinRefreshCycle, "minRefreshCycle",
                      "column:minRefreshCycle;size:64;comment:minRefreshCycle"));
  }
  ENTITY_ROW("site")
};

struct SiteSchema {
  std::string ID;
  std::string Name;
  std::string Terminal;
  std::string TerminalType;
  json::Value TerminalSize;
  std::shared_ptr<DashboardSchema> Dashboard;
  std::shared_ptr<ThemeSchema> Theme;
  std::string CreateTime;
  List<json::Value> Routes;
  json::Value HomeRoute;
  OptBool IsDefault;
  json::Value Settings;
  json::Value I18nProp;
  OptInt MinRefreshCycle;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = SiteSchema;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(
        JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Name, "name", o), JSON_FIELD(T, Terminal, "terminal", o),
        JSON_FIELD(T, TerminalType, "terminalType", o), JSON_FIELD(T, TerminalSize, "terminalSize", o),
        JSON_FIELD(T, Dashboard, "dashboard", o), JSON_FIELD(T, Theme, "theme", o),
        JSON_FIELD(T, CreateTime, "createTime", o), JSON_FIELD(T, Routes, "routes", o),
        JSON_FIELD(T, HomeRoute, "homeRoute", o), JSON_FIELD(T, IsDefault, "isDefault", o),
        JSON_FIELD(T, Settings, "settings", o), JSON_FIELD(T, I18nProp, "i18nProp", o),
        JSON_FIELD(T, MinRefreshCycle, "minRefreshCycle", o));
  }

  entitys::Site ToEntity() const;
  SiteSchema& FromEntity(const entitys::Site* row);
};

struct Theme {
  std::string ID;
  std::string Name;
  std::string Config;  // JSON text; empty when unset
  OptString ThemeType;
  OptString I18nProp;

  template <class = void>
  static constexpr auto Members() {
    using T = Theme;
    return std::make_tuple(ENTITY_COLUMN(T, ID, "id", "column:id;primaryKey;not null;unique;comment:主题唯一标识"),
                           ENTITY_COLUMN(T, Name, "name", "column:name;not null;unique;comment:主题名称"),
                           ENTITY_COLUMN(T, Config, "config", "column:config;comment:配置"),
                           ENTITY_COLUMN(T, ThemeType, "themeType", "column:themeType;comment:主题类型"),
                           ENTITY_COLUMN(T, I18nProp, "i18nProp", "column:i18nProp;comment:i18nProp"));
  }
  ENTITY_ROW("theme")
};

struct ThemeSchema {
  std::string ID;
  std::string Name;
  json::Value Config;
  std::string ThemeType;
  json::Value I18nProp;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = ThemeSchema;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Name, "name", o),
                           JSON_FIELD(T, Config, "config", o), JSON_FIELD(T, ThemeType, "themeType", o),
                           JSON_FIELD(T, I18nProp, "i18nProp", o));
  }

  entitys::Theme ToEntity() const;
  ThemeSchema& FromEntity(const entitys::Theme* row);
};

struct Catalog {
  std::string ID;
  std::string Name;
  OptString Type;
  std::string UserID;
  std::shared_ptr<entitys::User> User;
  std::string Parent;
  json::Value ParentObj;
  OptFloat Order;
  OptTime CreateTime;
  std::string SiteID;
  std::shared_ptr<entitys::Site> Site;
  OptString I18nProp;

  template <class = void>
  static constexpr auto Members() {
    using T = Catalog;
    return std::make_tuple(
        ENTITY_COLUMN(T, ID, "id", "column:id;primaryKey;not null;unique;comment:目录唯一标识"),
        ENTITY_COLUMN(T, Name, "name", "column:name;not null;comment:目录名称"),
        ENTITY_COLUMN(T, Type, "type", "column:type;comment:类型"),
        ENTITY_COLUMN(T, UserID, "userID", "column:user;size:24;index;comment:用户ID"),
        ENTITY_MEMBER(T, User, "user"), ENTITY_COLUMN(T, Parent, "parent", "column:parent;comment:父级部门"),
        ENTITY_MEMBER(T, ParentObj, "parentObj"), ENTITY_COLUMN(T, Order, "order", "column:order;comment:排序"),
        ENTITY_COLUMN(T, CreateTime, "createTime", "column:createTime;not null;autoCreateTime;comment:创建时间"),
        ENTITY_COLUMN(T, SiteID, "siteID", "column:site;size:24;index;comment:站点ID"),
        ENTITY_MEMBER(T, Site, "site"), ENTITY_COLUMN(T, I18nProp, "i18nProp", "column:i18nProp;comment:i18nProp"));
  }
  ENTITY_ROW("catalog")
};

struct CatalogSchema {
  std::string ID;
  std::string Name;
  std::string Type;
  std::shared_ptr<UserSchema> User;
  std::string ParentID;
  json::Value Parent;
  OptFloat Order;
  std::string CreateTime;
  std::shared_ptr<SiteSchema> Site;
  json::Value I18nProp;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = CatalogSchema;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Name, "name", o), JSON_FIELD(T, Type, "type", o),
                           JSON_FIELD(T, User, "user", o), JSON_FIELD(T, ParentID, "parentId", o),
                           JSON_FIELD(T, Parent, "parent", o), JSON_FIELD(T, Order, "order", o),
                           JSON_FIELD(T, CreateTime, "createTime", o), JSON_FIELD(T, Site, "site", o),
                           JSON_FIELD(T, I18nProp, "i18nProp", o));
  }

  // Cannot fail.
  entitys::Catalog ToEntity() const;
  CatalogSchema& FromEntity(const entitys::Catalog* row);
};

struct Dashboard {
  std::string ID;
  std::string Name;
  OptString Cover;
  OptString NeedPermission;
  OptString Remark;
  OptString DraftStatus;
  OptString Draft;
  OptString Data;
  OptString DashboardModel;
  OptBool Focus;
  OptBool IsDelete;
  OptBool NotShowCode;
  OptTime CreateTime;
  OptTime ModifyTime;
  std::string SiteID;
  std::shared_ptr<entitys::Site> Site;
  std::string UserID;
  std::shared_ptr<entitys::User> User;
  std::string TableID;
  std::shared_ptr<entitys::Table> Table;
  std::string TableDataID;
  json::Value TableData;  // the related table record, an object or none
  std::string CatalogID;
  std::shared_ptr<entitys::Catalog> Catalog;
  OptString Settings;
  OptBool AutoSave;
  OptString ApplyStyle;
  OptString Resource;
  OptString I18nProp;
  OptString UsePlace;
  std::string VerifyValue;
  OptString ViewType;
  OptInt MinRefreshCycle;

  template <class = void>
  static constexpr auto Members() {
    using T = Dashboard;
    return std::make_tuple(
        ENTITY_COLUMN(T, ID, "id", "column:id;primaryKey;not null;unique;comment:画面标识"),
        ENTITY_COLUMN(T, Name, "name", "column:name;not null;comment:画面名称"),
        ENTITY_COLUMN(T, Cover, "cover", "column:cover;comment:画面图标"),
        ENTITY_COLUMN(T, NeedPermission, "needPermission", "column:needPermission;comment:需要的权限"),
        ENTITY_COLUMN(T, Remark, "remark", "column:remark;comment:备注"),
        ENTITY_COLUMN(T, DraftStatus, "draftStatus", "column:draftStatus;comment:画面草稿状态"),
        ENTITY_COLUMN(T, Draft, "draft", "column:draft;comment:画面草稿内容"),
        ENTITY_COLUMN(T, Data, "data", "column:data;comment:画面数据"),
        ENTITY_COLUMN(T, DashboardModel, "dashboardModel", "column:dashboardModel;comment:dashboardModel"),
        ENTITY_COLUMN(T, Focus, "focus", "column:focus;comment:关注"),
        ENTITY_COLUMN(T, IsDelete, "isDelete", "column:isDelete;comment:回收"),
        ENTITY_COLUMN(T, NotShowCode, "notShowCode", "column:notShowCode;comment:不显示验证码"),
        ENTITY_COLUMN(T, CreateTime, "createTime", "column:createTime;not null;autoCreateTime;comment:创建时间"),
        ENTITY_COLUMN(T, ModifyTime, "modifyTime", "column:modifyTime;autoUpdateTime;comment:修改时间"),
        ENTITY_COLUMN(T, SiteID, "siteID", "column:site;size:24;index;comment:站点ID"),
        ENTITY_MEMBER(T, Site, "site"),
        ENTITY_COLUMN(T, UserID, "userID", "column:user;size:24;index;comment:用户ID"),
        ENTITY_MEMBER(T, User, "user"),
        ENTITY_COLUMN(T, TableID, "tableID", "column:table;index;comment:工作表ID"),
        ENTITY_MEMBER(T, Table, "table"),
        ENTITY_COLUMN(T, TableDataID, "tableDataID", "column:tableData;index;comment:工作表记录ID"),
        ENTITY_MEMBER(T, TableData, "tableData"),
        ENTITY_COLUMN(T, CatalogID, "catalogID", "column:catalog;size:24;index;comment:目录ID"),
        ENTITY_MEMBER(T, Catalog, "catalog"),
        ENTITY_COLUMN(T, Settings, "settings", "column:settings;comment:自定义内容"),
        ENTITY_COLUMN(T, AutoSave, "autosave", "column:autosave;comment:字段保存"),
        ENTITY_COLUMN(T, ApplyStyle, "applyStyle", "column:applyStyle;comment:应用样式"),
        ENTITY_COLUMN(T, Resource, "resource", "column:resource;comment:资源"),
        ENTITY_COLUMN(T, I18nProp, "i18nProp", "column:i18nProp;comment:i18nProp"),
        ENTITY_COLUMN(T, UsePlace, "usePlace", "column:usePlace;comment:usePlace"),
        ENTITY_MEMBER(T, VerifyValue, "verifyValue"),
        ENTITY_COLUMN(T, ViewType, "viewType", "column:viewType;comment:viewType"),
        ENTITY_COLUMN(T, MinRefreshCycle, "minRefreshCycle",
                      "column:minRefreshCycle;size:64;comment:minRefreshCycle"));
  }
  ENTITY_ROW("dashboard")
};

struct DashboardSchema {
  std::string ID;
  std::string Name;
  std::string Cover;
  std::string NeedPermission;
  std::string Remark;
  std::string DraftStatus;
  std::string Draft;
  json::Value Data;
  std::string DashboardModel;
  OptBool Focus;
  OptBool IsDelete;
  OptBool NotShowCode;
  std::string CreateTime;
  std::string ModifyTime;
  std::shared_ptr<SiteSchema> Site;
  std::shared_ptr<UserSchema> User;
  json::Value TableData;
  std::shared_ptr<TableSchema> Table;
  std::shared_ptr<CatalogSchema> Catalog;
  json::Value Settings;
  OptBool AutoSave;
  OptString ApplyStyle;
  std::string Resource;
  json::Value I18nProp;
  json::Value UsePlace;
  std::string VerifyValue;  // never in JSON
  std::string ViewType;
  OptInt MinRefreshCycle;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = DashboardSchema;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(
        JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Name, "name", o), JSON_FIELD(T, Cover, "cover", o),
        JSON_FIELD(T, NeedPermission, "needPermission", o), JSON_FIELD(T, Remark, "remark", o),
        JSON_FIELD(T, DraftStatus, "draftStatus", o), JSON_FIELD(T, Draft, "draft", o),
        JSON_FIELD(T, Data, "data", o), JSON_FIELD(T, DashboardModel, "dashboardModel", o),
        JSON_FIELD(T, Focus, "focus", o), JSON_FIELD(T, IsDelete, "isDelete", o),
        JSON_FIELD(T, NotShowCode, "notShowCode", o), JSON_FIELD(T, CreateTime, "createTime", o),
        JSON_FIELD(T, ModifyTime, "modifyTime", o), JSON_FIELD(T, Site, "site", o), JSON_FIELD(T, User, "user", o),
        JSON_FIELD(T, TableData, "tableData", o), JSON_FIELD(T, Table, "table", o),
        JSON_FIELD(T, Catalog, "catalog", o), JSON_FIELD(T, Settings, "settings", o),
        JSON_FIELD(T, AutoSave, "autosave", o), JSON_FIELD(T, ApplyStyle, "applyStyle", o),
        JSON_FIELD(T, Resource, "resource", o), JSON_FIELD(T, I18nProp, "i18nProp", o),
        JSON_FIELD(T, UsePlace, "usePlace", o), JSON_FIELD(T, VerifyValue, "-"),
        JSON_FIELD(T, ViewType, "viewType", o), JSON_FIELD(T, MinRefreshCycle, "minRefreshCycle", o));
  }

  // Cannot fail.
  entitys::Dashboard ToEntity() const;
  DashboardSchema& FromEntity(const entitys::Dashboard* row);
};

// ---- API permission ------------------------------------------------------------

struct APIPermission {
  std::string ID;
  OptString RemoteAddr;
  OptString Url;
  OptString Method;
  OptString Content;
  std::string UserID;
  std::shared_ptr<entitys::User> User;
  OptTime Time;

  template <class = void>
  static constexpr auto Members() {
    using T = APIPermission;
    return std::make_tuple(
        ENTITY_COLUMN(T, ID, "id", "column:id;primaryKey;not null;unique;comment:接口越权调用唯一标识"),
        ENTITY_COLUMN(T, RemoteAddr, "remoteAddr", "column:remoteAddr;comment:ip"),
        ENTITY_COLUMN(T, Url, "url", "column:url;comment:接口路径"),
        ENTITY_COLUMN(T, Method, "method", "column:method;comment:请求方法"),
        ENTITY_COLUMN(T, Content, "content", "column:content;comment:操作内容"),
        ENTITY_COLUMN(T, UserID, "userID", "column:user;size:24;index:idx_user,sort:asc;comment:用户ID"),
        ENTITY_MEMBER(T, User, "user"),
        ENTITY_COLUMN(T, Time, "time", "column:time;not null;autoCreateTime;index:idx_time,sort:desc;comment:创建时间"));
  }
  ENTITY_ROW("api_permission")
};

struct APIPermissionSchema {
  std::string ID;
  std::string Url;
  std::string Method;
  std::string Content;
  std::shared_ptr<UserSchema> User;
  std::string Time;
  std::string RemoteAddr;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = APIPermissionSchema;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Url, "url", o),
                           JSON_FIELD(T, Method, "method", o), JSON_FIELD(T, Content, "content", o),
                           JSON_FIELD(T, User, "user", o), JSON_FIELD(T, Time, "time", o),
                           JSON_FIELD(T, RemoteAddr, "remoteAddr", o));
  }

  entitys::APIPermission ToEntity() const;
  APIPermissionSchema& FromEntity(const entitys::APIPermission* row);
};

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
