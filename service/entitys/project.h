// The project and project-management user records and their API forms.
// Values are plain data: share one between threads only for reading.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "service/entitys/forward.h"

namespace service::entitys {

// A stored project. Optional members keep "no value" apart from false or an empty text, so a
// Default that was never set is not the same as one set to false.
struct Project {
  std::string ID;
  std::string Name;
  // Holds just the user's id, though its key and column are both "user"; the form has a whole
  // object under the same key. Shares the index idx_name_user with Name.
  std::string UserID;
  OptString Industry;
  OptString Remarks;
  // StoredKind unwraps the optional and then maps ZonedTime to timex::Time, so the SQL descriptor
  // declares a time column.
  OptTime CreateTime;
  OptBool Default;
  OptBool Status;
  OptString BgColor;
  OptString ProjectType;
  OptString PlanId;
  OptBool HasSSO;
  // JSON kept as text; the form holds it as a JSON value.
  OptString I18nProp;

  template <class = void>
  static constexpr auto Members() {
    using T = Project;
    // JsonFields and SqlFields are both derived from this tuple, in its order. A member added to
    // the struct but not listed here is neither written to JSON nor stored.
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

// A project-management user, stored in the table "user" and not in one named after the type.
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
  // The form's list as JSON text: {1, 2} is kept as "[1,2]", a present empty list as "[]", and
  // none leaves the column null.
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

// The API form of QueltUser. It and ProjectSchema refer to each other: the list below may name the
// still incomplete ProjectSchema because a vector's element type need be complete only once the
// vector's members are used, and ProjectSchema points back through a shared pointer.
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
  // Reading null gives none and reading [] a present empty list, but both are left out when the
  // form is written, because IsEmpty looks only at the items.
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

  // Builds a new row and leaves the form as it is; a field that fails to convert is reported with
  // kUserFieldCode.
  QueltUser ToEntity() const;
  // The password and the secret key stay out of the form.
  QueltUserSchema& FromEntity(const QueltUser* row);
};

// The API form of Project. Copying a form copies the pointer, so both copies then share one User.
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
  // Form only: neither conversion reads or sets it.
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
  // Takes a pointer so that a missing row can be reported: null throws a response error with
  // kProjectNilCode.
  ProjectSchema& FromEntity(const entitys::Project* row);
};

}  // namespace service::entitys
