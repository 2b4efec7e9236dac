// The user, role and department records: the rows, the password-expiry
// setting and their API forms.
// Values are plain data: share one between threads only for reading.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "service/entitys/forward.h"

namespace service::entitys {

// One row of the "user" record. The columns are flat values: settings with structure of their own
// (menus, table settings, permissions) are OptString here and lists or json::Value in UserSchema,
// so a new structured setting needs a text form here and a decoded one there.
struct User {
  std::string ID;
  std::string Name;
  std::string Password;
  // By its column comment this is the SM3 digest of Password. It is derived data, so a write that
  // changes Password has to change this too. The same holds for the pairs Email/EmailSum,
  // Phone/PhoneSum and IdentificationNumber/IdentificationNumberSum.
  std::string PasswordSum;
  OptBool IsSuper;
  OptBool IsShare;
  // This and the next three members describe the user's links to roles and departments. They are
  // listed with ENTITY_MEMBER and have no column text, so writing the row's columns alone does not
  // store them.
  std::vector<std::string> RolesIds;
  // Role also holds shared pointers to users. Linking the same two objects in both directions
  // makes an ownership cycle that reference counting never frees, and a walk that follows both
  // sides has no end.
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
  // The column comments call OpenName the user's WeChat name and NickName the WeChat nickname; the
  // account's own name is Name, which is the unique one.
  OptString NickName;
  OptString DDUserID;
  OptString Phone;
  OptString PhoneSum;
  OptString IdentificationNumber;
  OptString IdentificationNumberSum;
  OptString Industry;
  OptString Permission;
  // The column is tagged not null although the field's type is an optional one, so a value must be
  // there by the time the row is inserted. The tag also carries autoCreateTime; ModifyTime has
  // autoUpdateTime instead and may be null.
  OptTime CreateTime;
  OptString Extra;
  OptString Remark;
  OptBool OnlyNode;
  // A length of time, in seconds according to the column comment, so one hour is 3600. The comment
  // on Expires calls that one the old length: keep the two apart when reading older rows.
  OptInt ExpireUse;
  OptInt Expires;
  OptString Dashboard;
  OptString StartTime;
  // The sense is negative: true narrows what the user sees, by leaving out alarm data of child
  // departments. NoChildDeptTableData does the same for table records, and the two are set
  // independently.
  OptBool NoChildDept;
  // An optional flag has three states, unset, false and true. Code that tests it must decide what
  // unset means rather than only compare with false.
  OptBool Disabled;
  OptBool Binddingtalk;
  OptBool AdminAccess;
  OptBool NoChildDeptTableData;
  OptString PageSetting;
  OptString Mainmenu;
  OptString ShareUserType;
  // A point in time, unlike ExpireUse, which is a number of seconds. The column comment ties it to
  // shared screens.
  OptTime TimeoutTimeUse;
  OptString WarningFilter;
  // The timeout fields from here on hold the moment a limit is reached, not its length, so they
  // are compared with the current time. The Admin variants are separate columns: moving one
  // deadline leaves the other where it was.
  OptTime NoOpTimeouttime;
  OptTime NoOpTimeouttimeAdmin;
  OptTime PwdTimeouttime;
  // Text form of the setting whose fields are declared in the PwdExpireConfig struct below.
  // PwdTimeouttime is a moment, while this is the configured duration, so changing one does not by
  // itself move the other.
  OptString PwdExpireConfig;
  // By its column comment this is the front end's own version of the expiry setting, kept apart
  // from PwdExpireConfig. An edit to one column is not seen in the other.
  OptString PwdExpireConfigSetting;
  OptTime ErrorLoginTimeouttime;
  OptTime ErrorLoginTimeouttimeAdmin;
  // The one column in these records with an explicit SQL type, json. Its text must be valid JSON,
  // which an empty string is not; leave the field unset when there is nothing to store.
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
  // The column comment describes this as the security-zone configuration, which the member's name
  // does not tell.
  OptString HighSetting;
  OptTime SubmitTime;
  OptTime ModifyTime;
  OptString Diff;
  OptString Applicant;
  OptString Reason;
  OptBool Identity;
  // Former passwords according to the column comment, packed into a single string; UserSchema has
  // them as a list. Treat it with the same care as Password when logging or copying rows.
  OptString OldPwdList;
  OptString ShowCloseStatus;

  // The unused template parameter delays instantiation of the body until something calls
  // Members(). Role and Dept are only declared at this point and are defined further down, so work
  // on the member types can wait until they are complete.
  template <class = void>
  static constexpr auto Members() {
    using T = User;
    // The tuple is the list that generic code can walk: a field added to the struct but not here
    // stays invisible to it. In each ENTITY_COLUMN the second name and the column name are the
    // same text, so OpenID goes by "openid" in both. Renaming one means renaming both, and the
    // table's column with them.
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
  // USER is a reserved word in standard SQL, so a handwritten statement that uses this name as an
  // identifier has to quote it.
  ENTITY_ROW("user")
};

// One row of the "role" record, built like User: columns as flat values, and the links to users as
// members without a column. Name is unique as well as ID, so renaming a role can fail on a
// duplicate.
struct Role {
  std::string ID;
  std::string Name;
  OptString Description;
  std::vector<std::string> UserIds;
  // The member has the same name as the type it points to. The entitys:: qualifier is needed
  // because, inside this struct, plain User comes to mean the member. In the tuple it goes by
  // "users", not "user".
  std::vector<std::shared_ptr<entitys::User>> User;
  OptString Permission;
  OptTime CreateTime;
  OptString Dashboard;
  OptBool Disabled;
  OptString Mainmenu;
  // The column comment speaks of a blacklist permission. Look at this flag together with
  // Permission before treating the listed permissions as grants.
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

  // A template for the same reason as User::Members(): nothing is instantiated until the first
  // use. Dept is still incomplete here, and this row's User vector leads to it through
  // User::Department.
  template <class = void>
  static constexpr auto Members() {
    using T = Role;
    // UserIds and User stand between real columns but have no column text, so positions in this
    // tuple are not column positions in the table.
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

// One row of the "dept" record. Departments form a tree through Parent, which each row stores for
// itself; a row has no list of its children, so finding them means searching for rows that name
// this one as parent.
struct Dept {
  std::string ID;
  std::string Name;
  OptString FullName;
  OptString DataSetting;
  // Membership appears twice, as ids and as loaded users, and neither is a column. Nothing in the
  // struct keeps the two in step: code that changes one has to change the other if both are used.
  std::vector<std::string> UserIds;
  std::vector<std::shared_ptr<entitys::User>> User;
  // A plain string, not an optional one, so a department without a parent has no separate unset
  // state here; it can only show as an empty string.
  std::string Parent;
  // Holds the parent as free JSON rather than as a Dept, and is not a column. Only Parent is
  // stored, so a change made here alone is lost with the object.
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
  // The switch is separate from the duration, so a length can be kept while expiry is off. Check
  // this flag first: a PwdExpire of 0 is also the default and does not by itself tell whether a
  // setting was made.
  bool HasPwdExpire = false;
  std::int64_t PwdExpire = 0;
  // Must be a static tuple like those of the schemas, since this struct is nested in UserSchema as
  // a value and is read and written through its own field list.
  template <class = void>
  static constexpr auto JsonFields() {
    using T = PwdExpireConfig;
    // Neither key has the omit-empty flag, so the defaults false and 0 are not left out as empty:
    // a setting that is present shows both keys.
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
  // The three password-change inputs have no counterpart in User. Their keys are also spelled
  // differently from the rest: "old_password" and "new_password" use underscores where the other
  // keys use camel case or plain lower case.
  std::string OldPassword;
  std::string NewPassword;
  std::string Password2;
  // Optional flags can tell a key that was not sent from one sent as false. The plain strings of
  // this struct cannot: a missing "email" and an empty one both leave Email empty, which matters
  // when a request updates only some fields.
  OptBool IsSuper;
  OptBool IsShare;
  List<std::string> RolesIds;
  // RoleSchema is defined below and is incomplete here, as is DeptSchema. List therefore has to
  // accept an incomplete element type; replacing it with a container that needs the full type
  // would break the build.
  List<RoleSchema> Roles;
  List<std::string> DepartmentIds;
  List<DeptSchema> Department;
  // Typed entries, where the row has one OptString. A change to GeneralTable or DataSetting
  // therefore also affects how text already stored in those columns can be read.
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
  // Times are text in this form and OptTime in the row. Reading the JSON accepts any string, so a
  // malformed time can only come to light when the text is turned into a time.
  std::string TimeoutTimeUse;
  std::string CreateTime;
  OptBool AdminAccess;
  // Free JSON: the shape is not checked when a request is read. Code that uses such a value must
  // test its kind before reaching into it.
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
  // std::optional needs a complete type, which is why the PwdExpireConfig struct stands above this
  // one. The qualifier is required because the member takes over the type's name. An empty
  // optional means no setting at all, which differs from a setting with HasPwdExpire false.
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

  // A template so that the body waits for its first use: the element types of Roles and Department
  // are complete only at the end of this header.
  template <class = void>
  static constexpr auto JsonFields() {
    using T = UserSchema;
    // Short name for the flag that lets an empty value be left out of the output. Eight fields go
    // without it: the three password-change inputs, SleepTimeouttime and the four Examine fields.
    // Their keys stay in the output even when empty, so adding the flag would change what clients
    // receive.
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

  // Gives a new row by value and leaves this object as it was. The two forms differ in type for
  // many fields, so a new field needs its conversion here and in FromEntity as well as an entry in
  // both tuples.
  entitys::User ToEntity() const;
  // The result is a reference, not a copy. When called on a temporary, copy the result within the
  // same expression; a reference kept longer would dangle.
  UserSchema& FromEntity(const entitys::User* row);
};

// API form of Role. Its lists and JSON values stand for columns that the row keeps as text, and
// its times are strings, as in UserSchema.
struct RoleSchema {
  std::string ID;
  std::string Name;
  std::string Description;
  List<std::string> UserIds;
  // Holds whole users by value, and each of those can hold roles again. Fill only one direction
  // when building a reply, or the nesting grows with every level.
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
  // The Examine fields are the only ones here whose keys are kept when empty, matching UserSchema,
  // so clients find them in both forms.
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

// API form of Dept. All of its keys carry the omit-empty flag, so a client must take a missing key
// as an empty value.
struct DeptSchema {
  std::string ID;
  std::string Name;
  std::string FullName;
  // Qualified because the member has the type's own name. The row keeps this list in a single
  // OptString column.
  List<entitys::DataSetting> DataSetting;
  List<std::string> UserIds;
  List<UserSchema> User;
  // Key names shift between the two forms. In the row, "parent" is a plain string and "parentObj"
  // the JSON value; here the string is "parentId" and "parent" is the JSON value. Code that
  // handles both must not match them by key.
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

}  // namespace service::entitys
