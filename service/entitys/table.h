// The table schema, flow and system variable records: the rows, the
// data-interface and flow settings and their API forms.
// Values are plain data: share one between threads only for reading.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "service/entitys/forward.h"

namespace service::entitys {

// Holds the rows Table, Flow and SystemVariable with their API forms and the typed settings that
// go with them. Rows keep JSON parts as text and times as optional time values; forms hold JSON
// values, lists or nested forms, and times as text. FromEntity fills a form and ToEntity builds a
// row, both following the rule tables in table.cpp. Two of them do more than convert:
// FlowSchema::FromEntity marks an expired flow, and SystemVariableSchema::ToEntity checks the
// value and may change the form. A flow form can be copied on through JSON into FlowSchemaStruct,
// where its settings are typed.
struct Table {
  std::string ID;
  std::string Title;
  // JSON text, as are the permission, function, default properties, draft, data source, language
  // and active view members; ShowField and Icon are plain text and go through no JSON step.
  OptString Schema;
  OptString Permission;
  OptTime CreateTime;
  // Stored in the column "creator", while the name "creator" in Members() means the related user
  // below. A creator that cannot be read does not stop a table from being converted, whereas an
  // unreadable catalog has an error message of its own.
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
    // A new column touches five places: the member, this list, the form's member, the form's JSON
    // key and the rule table in table.cpp. Leaving one out still compiles, and the data is then
    // lost at that step.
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
  // The ten texts carry no omit flag in JsonFields(), so a setting that is present shows all its
  // keys, also the empty ones. A missing setting is expressed one level up, by the optional
  // DataSource of TableSchema.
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

// Creator and Catalog are nested forms, and the separate CreatorID and CatalogID of the row have
// no key here. CreateTime is text, and its rule works from row to form, so a time sent by a client
// does not reach the row.
struct TableSchema {
  std::string ID;
  std::string Title;
  json::Value Schema;
  json::Value Permission;
  std::string CreateTime;
  std::shared_ptr<UserSchema> Creator;
  // A list of texts here and a single JSON text in the row, for example two entries stored as
  // ["a","b"].
  List<std::string> Function;
  std::shared_ptr<CatalogSchema> Catalog;
  json::Value DefaultProperties;
  OptFloat Order;
  std::string ShowField;
  std::string Icon;
  json::Value Draft;
  json::Value I18nProp;
  json::Value LanguageType;
  // Optional as a whole, so an unset setting differs from one whose texts are all empty. Its
  // fields are fixed by DataServiceOp, while Schema and Permission take any JSON.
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

  // Can throw: a JSON part that does not convert is reported with the message of its rule in
  // table.cpp.
  entitys::Table ToEntity() const;
  // Throws std::runtime_error for a null row. Returns this form, so that the call can be chained.
  TableSchema& FromEntity(const entitys::Table* row);
};

// One member has the same name as the struct. C++ allows this only while the struct has no
// constructor of its own, so declaring one here would stop the code from compiling.
struct Flow {
  std::string ID;
  std::string Name;
  OptString Flow;  // inside this struct the type is entitys::Flow
  OptString Settings;
  OptString Type;
  OptBool Disable;
  OptBool IsDelete;
  // The stored flag alone does not tell whether a flow has run out; the end time is compared with
  // the clock when the row is read into a FlowSchema.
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
    // Both id and name are marked unique and have a size, 30 and 100, so a copied flow needs a new
    // name as well as a new id. The names of tables and system variables carry no such mark.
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

// Flow, Settings and Extra are free JSON, and PublishFlow has to be a list. The types of the
// settings are first spelled out in FlowSchemaStruct, so a wrong shape inside them is not caught
// by this form.
struct FlowSchema {
  std::string ID;
  std::string Name;
  json::Value Flow;
  json::Value Settings;
  std::string Type;
  OptBool Disable;
  OptBool IsDelete;
  // After FromEntity this can be true although the row says false or nothing, because the end time
  // has passed. Treat it as the state at the moment of reading: it does not change while the form
  // is kept.
  OptBool Invalid;
  OptBool NotSaveLog;
  // The four times are texts here and optional time values in the row. Each has a conversion
  // message in the flow rules, so unlike the creation time of a table, this one is also converted
  // on the way into the row.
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
  // A GeneralTable, not the Table row above. Inside this struct a bare Table means this member, so
  // the row type has to be written entitys::Table.
  GeneralTable Table;
  json::Value Query;
  std::string EventType;
  // The JSON key is "selectType", with the final e that the member lacks. Renaming the member is
  // harmless, but a changed key would no longer match settings already written.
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
  // The keys are those of FlowSchema plus "flowXml", which is what lets the copy through JSON
  // work. Rename a key in one struct and the other has to follow, or that member is silently lost
  // in the copy.
  std::string ID;
  std::string Name;
  json::Value Flow;
  // FlowSchema has no such key, so a copy made from it brings nothing for this member; it has to
  // be filled separately before use.
  std::string FlowXml;
  // Typed where FlowSchema has free JSON, so the copy expects settings of this shape: "field", for
  // example, has to be a list of texts.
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

// Value is one text for all types, and Type decides how it is read: true is kept as "true", a list
// as [1,2]. Change the two together; a row with the type "number" and the text "abc" reads back
// without a value.
struct SystemVariable {
  std::string ID;
  std::string Name;
  std::string Type;
  // Marked unique beside the ID, so a copied variable needs a new one. The name has no such mark
  // and may occur twice.
  std::string Uid;
  // Not optional, and its column is marked not null, so a missing value is kept as empty text. A
  // "string" variable set to "" is stored the same way, and reading cannot tell the two apart.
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
  // Null stands for no value: ToEntity then skips the type check, and FromEntity leaves null in a
  // new form when the stored text does not fit the type. Numbers come back as doubles, so an
  // integer stored as "5" returns as 5.0.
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

}  // namespace service::entitys
