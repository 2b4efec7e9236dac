// The read shapes of the platform's table definitions, table records and data
// points (tags), with the small records nested in them. Filled by decoding
// the core service's JSON; no behaviour of their own. Maps and "any" members
// are json::Value (null when absent). Their JSON codecs are compiled once
// (table_function_codecs.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "service/entitys/user.h"
#include "service/json/record.h"
#include "service/json/value.h"

namespace service::entitys {

// An id and a name together with the GeneralTable they belong to. Table is held by value, so
// GeneralTable must be a complete type before this point. BlockSetting uses this shape for its
// block list, and Rule for its extra tags and its black and white lists.
struct ExtraTagForRule {
  std::string Id;
  std::string Name;
  GeneralTable Table;
  // The defaulted parameter makes JsonFields a member template, so its body and its deduced tuple
  // type are instantiated where something uses them, not merely because this header was included.
  // The other shapes below follow the same pattern.
  template <class = void>
  static constexpr auto JsonFields() {
    using T = ExtraTagForRule;
    // The flag is given field by field, not per shape: the entries of BlockSetting below have
    // none. Decide it anew for a field you add instead of copying the neighbouring entry.
    constexpr unsigned o = json::kOmitEmpty;
    // The quoted text is the JSON key and is free to differ from the member name. A rename of the
    // member leaves the JSON alone, while a change to the text alters which key is read.
    return std::make_tuple(JSON_FIELD(T, Id, "id", o), JSON_FIELD(T, Name, "name", o),
                           JSON_FIELD(T, Table, "table", o));
  }
};

// No entry of this shape carries kOmitEmpty, and neither does the "blockSetting" entry in Rule
// that holds it.
struct BlockSetting {
  bool Disable = false;
  std::string Type;
  std::vector<ExtraTagForRule> BlockList;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = BlockSetting;
    return std::make_tuple(JSON_FIELD(T, Disable, "disable"), JSON_FIELD(T, Type, "type"),
                           JSON_FIELD(T, BlockList, "blockList"));
  }
};

struct ExecutionSetting {
  // Kept as plain text: nothing in this shape parses the expression or checks it, so a reader must
  // be ready for an empty or malformed one.
  std::string CronExpression;
  // Separate from Rule::Disable and BlockSetting::Disable. One rule therefore holds three such
  // flags, and these records do not combine them.
  bool Disable = false;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = ExecutionSetting;
    return std::make_tuple(JSON_FIELD(T, CronExpression, "cronExpression"), JSON_FIELD(T, Disable, "disable"));
  }
};

// One warning rule.
struct Rule {
  std::string ID;
  std::string Level;
  // The kind of JSON is not fixed by this shape, so test it before reading the value as a number
  // or as text. The same holds for Logic, Delay and the other json::Value members.
  json::Value Type;
  std::string Description;
  json::Value Logic;
  std::string FormulaLogic;
  // A plain number cannot tell a missing key from an explicit 0: both leave 0 here. Delay, being a
  // json::Value, does keep them apart, as null and 0.
  double Interval = 0;
  bool Disable = false;
  bool Handle = false;
  bool Alert = false;
  std::vector<ExtraTagForRule> ExtraTags;
  json::Value Delay;
  json::Value DelayFull;
  double DeadZone = 0;
  bool Once = false;
  bool OnceBeforeRecover = false;
  // Both lists below exist whatever this text says; the shape does not tie ListType to the list
  // that is filled, nor stop both from being filled.
  std::string ListType;
  std::vector<ExtraTagForRule> BlackList;
  std::vector<ExtraTagForRule> WhiteList;
  std::string Audio;
  json::Value TimesOfPlay;
  std::vector<std::string> FieldName;
  json::Value TimeoutSetting;
  // The type is written with its namespace because the member has the same name. In class scope
  // the bare name would first mean the type and then the member, which C++ does not allow. The
  // same spelling recurs below for the same reason.
  entitys::BlockSetting BlockSetting;
  entitys::ExecutionSetting ExecutionSetting;
  json::Value TriggerLimit;
  json::Value DelayTriggerLimit;
  std::string WarnMode;
  std::string BroadcastContent;
  std::string BroadcastVoice;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = Rule;
    constexpr unsigned o = json::kOmitEmpty;
    // A member that is not listed here has no JSON key, so a new member needs its entry too. The
    // entries up to "fieldName" carry kOmitEmpty; those from "timeoutSetting" on do not.
    return std::make_tuple(
        JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Level, "level", o), JSON_FIELD(T, Type, "type", o),
        JSON_FIELD(T, Description, "description", o), JSON_FIELD(T, Logic, "logic", o),
        JSON_FIELD(T, FormulaLogic, "formulaLogic", o), JSON_FIELD(T, Interval, "interval", o),
        JSON_FIELD(T, Disable, "disable", o), JSON_FIELD(T, Handle, "handle", o), JSON_FIELD(T, Alert, "alert", o),
        JSON_FIELD(T, ExtraTags, "extraTags", o), JSON_FIELD(T, Delay, "delay", o),
        JSON_FIELD(T, DelayFull, "delayFull", o), JSON_FIELD(T, DeadZone, "deadZone", o),
        JSON_FIELD(T, Once, "once", o), JSON_FIELD(T, OnceBeforeRecover, "onceBeforeRecover", o),
        JSON_FIELD(T, ListType, "listType", o), JSON_FIELD(T, BlackList, "blackList", o),
        JSON_FIELD(T, WhiteList, "whiteList", o), JSON_FIELD(T, Audio, "audio", o),
        JSON_FIELD(T, TimesOfPlay, "timesOfPlay", o), JSON_FIELD(T, FieldName, "fieldName", o),
        JSON_FIELD(T, TimeoutSetting, "timeoutSetting"), JSON_FIELD(T, BlockSetting, "blockSetting"),
        JSON_FIELD(T, ExecutionSetting, "executionSetting"), JSON_FIELD(T, TriggerLimit, "triggerLimit"),
        JSON_FIELD(T, DelayTriggerLimit, "delayTriggerLimit"), JSON_FIELD(T, WarnMode, "warnMode"),
        JSON_FIELD(T, BroadcastContent, "broadcastContent"), JSON_FIELD(T, BroadcastVoice, "broadcastVoice"));
  }
};

struct WarningRule {
  bool RestrainWarning = false;
  // A list in spite of the singular name, read from the key "rules". It is unrelated to the Rules
  // struct below, which holds the limits of a data point.
  std::vector<entitys::Rule> Rule;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = WarningRule;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(JSON_FIELD(T, RestrainWarning, "restrainWarning", o), JSON_FIELD(T, Rule, "rules", o));
  }
};

// A data point's limit values and their settings.
struct Rules {
  // The limits are json::Value so that a limit that was not set, null, stays distinct from a limit
  // of 0. Test for null before comparing a value with one.
  json::Value Llow;
  json::Value Low;
  json::Value Hhigh;
  json::Value High;
  // The settings pair with the limits by name, for example LlowSetting with Llow. GlobalSetting is
  // the exception and has no limit beside it.
  json::Value LlowSetting;
  json::Value LowSetting;
  json::Value HhighSetting;
  json::Value HighSetting;
  json::Value GlobalSetting;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = Rules;
    return std::make_tuple(JSON_FIELD(T, Llow, "llow"), JSON_FIELD(T, Low, "low"), JSON_FIELD(T, Hhigh, "hhigh"),
                           JSON_FIELD(T, High, "high"), JSON_FIELD(T, LlowSetting, "llowSetting"),
                           JSON_FIELD(T, LowSetting, "lowSetting"), JSON_FIELD(T, HhighSetting, "hhighSetting"),
                           JSON_FIELD(T, HighSetting, "highSetting"), JSON_FIELD(T, GlobalSetting, "globalSetting"));
  }
};

// The timeout and the same-value warning settings of a data point.
struct GeneralTagTimeoutWarn {
  // Its key is "ruleid", in lower case throughout, while a Rule carries its own id under "id". Tag
  // holds this whole shape twice, as TimeoutWarn and as SameValueWarn.
  std::string RuleID;
  std::string Level;
  json::Value WarnType;
  std::string Description;
  json::Value WarnInterval;  // the setting is present when this is set
  json::Value IsGlobal;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = GeneralTagTimeoutWarn;
    return std::make_tuple(JSON_FIELD(T, RuleID, "ruleid"), JSON_FIELD(T, Level, "level"),
                           JSON_FIELD(T, WarnType, "warnType"), JSON_FIELD(T, Description, "description"),
                           JSON_FIELD(T, WarnInterval, "warnInterval"), JSON_FIELD(T, IsGlobal, "isGlobal"));
  }
};

struct ShowSetting {
  std::string Unit;
  // Starts at 0, so "not set" and "no decimals" look the same here. Tag::Fixed, which has the same
  // key one level up, is null when not set and does tell them apart.
  double Fixed = 0;
  std::string Policy;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = ShowSetting;
    return std::make_tuple(JSON_FIELD(T, Unit, "unit"), JSON_FIELD(T, Fixed, "fixed"),
                           JSON_FIELD(T, Policy, "policy"));
  }
};

// Whether and into which record field a data point's values are written.
struct ShowInTableSetting {
  bool ShowInTable = false;
  json::Value FreshInterval;
  json::Value Tag;             // the field's schema
  std::string SelectFieldKey;  // the record field; the setting is present when not empty
  template <class = void>
  static constexpr auto JsonFields() {
    using T = ShowInTableSetting;
    // The member Tag is read from "fieldSchema", not from "tag". It is free JSON and has nothing
    // to do with the Tag struct, which is declared further down.
    return std::make_tuple(JSON_FIELD(T, ShowInTable, "showInTable"), JSON_FIELD(T, FreshInterval, "freshInterval"),
                           JSON_FIELD(T, Tag, "fieldSchema"), JSON_FIELD(T, SelectFieldKey, "selectFieldKey"));
  }
};

// One data point definition.
struct Tag {
  std::string ID;
  std::string DataType;
  std::string Type;
  // The member name does not disturb the json::Value types after it, because those are looked up
  // with their namespace.
  json::Value Value;
  std::string Name;
  std::string Policy;
  std::string GroupName;
  std::string Unit;
  json::Value Logic;
  std::string FormulaLogic;
  std::string StatsMethod;
  std::string StatsTag;
  std::string StatsInterval;
  json::Value Mapping;
  // Nested by value, so it is present even when the JSON had no "rules"; in that case its limits
  // are null. Check the single limits, not the presence of this member.
  entitys::Rules Rules;
  std::string IntervalType;
  json::Value Interval;
  json::Value StartTime;
  json::Value StatsVal;
  json::Value EndTime;
  // Computed has a flag of the same name for its whole group. Both are merely stored here, so code
  // that honours one has to consider the other.
  bool NotExtend = false;
  bool Filterfl = false;
  json::Value Total;
  json::Value TimeBase;
  json::Value Filter;
  json::Value Fixed;  // decimal places for the pushed values; null when not set
  // This and SameValueWarn exist in each Tag, set or not. Look at WarnInterval in them to learn
  // whether the setting was given.
  GeneralTagTimeoutWarn TimeoutWarn;
  GeneralTagTimeoutWarn SameValueWarn;
  entitys::ShowSetting ShowSetting;
  std::int64_t Timeout = 0;
  std::int64_t Time = 0;
  std::string JSLogic;
  std::string Remark;
  json::Value Itemid;
  // Also present in each Tag; an empty SelectFieldKey inside it means that the setting was not
  // given.
  entitys::ShowInTableSetting ShowInTableSetting;
  json::Value RuntimeInterval;
  std::string ValFormat;
  std::string PreType;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = Tag;
    constexpr unsigned o = json::kOmitEmpty;
    // Mind the spelling of the keys: "Timeout" starts with a capital, and "groupname" and "itemid"
    // have none at all. The entries up to "fixed" carry kOmitEmpty, those from "timeoutWarn" on do
    // not.
    return std::make_tuple(
        JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, DataType, "dataType", o), JSON_FIELD(T, Type, "type", o),
        JSON_FIELD(T, Value, "value", o), JSON_FIELD(T, Name, "name", o), JSON_FIELD(T, Policy, "policy", o),
        JSON_FIELD(T, GroupName, "groupname", o), JSON_FIELD(T, Unit, "unit", o), JSON_FIELD(T, Logic, "logic", o),
        JSON_FIELD(T, FormulaLogic, "formulaLogic", o), JSON_FIELD(T, StatsMethod, "statsMethod", o),
        JSON_FIELD(T, StatsTag, "statsTag", o), JSON_FIELD(T, StatsInterval, "statsInterval", o),
        JSON_FIELD(T, Mapping, "mapping", o), JSON_FIELD(T, Rules, "rules", o),
        JSON_FIELD(T, IntervalType, "intervalType", o), JSON_FIELD(T, Interval, "interval", o),
        JSON_FIELD(T, StartTime, "startTime", o), JSON_FIELD(T, StatsVal, "statsVal", o),
        JSON_FIELD(T, EndTime, "endTime", o), JSON_FIELD(T, NotExtend, "notExtend", o),
        JSON_FIELD(T, Filterfl, "filterfl", o), JSON_FIELD(T, Total, "total", o),
        JSON_FIELD(T, TimeBase, "timeBase", o), JSON_FIELD(T, Filter, "filter", o), JSON_FIELD(T, Fixed, "fixed", o),
        JSON_FIELD(T, TimeoutWarn, "timeoutWarn"), JSON_FIELD(T, SameValueWarn, "sameValueWarn"),
        JSON_FIELD(T, ShowSetting, "showSetting"), JSON_FIELD(T, Timeout, "Timeout"), JSON_FIELD(T, Time, "time"),
        JSON_FIELD(T, JSLogic, "jsLogic"), JSON_FIELD(T, Remark, "remark"), JSON_FIELD(T, Itemid, "itemid"),
        JSON_FIELD(T, ShowInTableSetting, "showInTableSetting"), JSON_FIELD(T, RuntimeInterval, "runtimeInterval"),
        JSON_FIELD(T, ValFormat, "valFormat"), JSON_FIELD(T, PreType, "preType"));
  }
};

// A pair of texts, used by Computed. It is a different shape from ExtraTagForRule, although both
// are held in members called ExtraTags.
struct ExtraTag {
  std::string Key;
  std::string Value;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = ExtraTag;
    return std::make_tuple(JSON_FIELD(T, Key, "key", json::kOmitEmpty),
                           JSON_FIELD(T, Value, "value", json::kOmitEmpty));
  }
};

// Computed data points of a table or a record.
struct Computed {
  bool Auto = false;
  // The same element type as Device::Tags, so code that walks data points can serve both lists.
  // Nothing here prevents the same id from occurring in both.
  std::vector<Tag> Tags;
  std::vector<ExtraTag> ExtraTags;
  bool NotExtend = false;
  bool NotOnlineCheck = false;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = Computed;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(JSON_FIELD(T, Auto, "auto", o), JSON_FIELD(T, Tags, "tags", o),
                           JSON_FIELD(T, ExtraTags, "extraTags", o), JSON_FIELD(T, NotExtend, "notExtend", o),
                           JSON_FIELD(T, NotOnlineCheck, "notOnlineCheck", o));
  }
};

// The typed form, used inside Settings. TableDataSettingsStruct has a member of this name and key
// too, but there it is free JSON.
struct Network {
  double Timeout = 0;
  double Interval = 0;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = Network;
    return std::make_tuple(JSON_FIELD(T, Timeout, "timeout", json::kOmitEmpty),
                           JSON_FIELD(T, Interval, "interval", json::kOmitEmpty));
  }
};

struct OnlineSetting {
  std::string OnlineType;
  // Free JSON, not the Settings struct that follows; that struct contains this one.
  json::Value Settings;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = OnlineSetting;
    return std::make_tuple(JSON_FIELD(T, OnlineType, "onlineType", json::kOmitEmpty),
                           JSON_FIELD(T, Settings, "settings", json::kOmitEmpty));
  }
};

struct Settings {
  // Not the same value as Network.Interval. For example {"interval": 5, "network": {"interval":
  // 2}} gives 5 here and 2 in Network.
  double Interval = 0;
  entitys::Network Network;
  entitys::OnlineSetting OnlineSetting;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = Settings;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(JSON_FIELD(T, Interval, "interval", o), JSON_FIELD(T, Network, "network", o),
                           JSON_FIELD(T, OnlineSetting, "onlineSetting", o));
  }
};

// Holds just the id and the name; other keys in a command's JSON have no member to land in.
struct DeviceCommand {
  std::string ID;
  std::string Name;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = DeviceCommand;
    return std::make_tuple(JSON_FIELD(T, ID, "id", json::kOmitEmpty), JSON_FIELD(T, Name, "name", json::kOmitEmpty));
  }
};

// A device model: driver, data points, commands, settings.
struct Device {
  std::string Driver;
  // Tags, Commands and Settings are held by value, so copying a Device copies its whole list of
  // data points. Pass it by reference where a copy is not needed.
  std::vector<Tag> Tags;
  std::vector<DeviceCommand> Commands;
  entitys::Settings Settings;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = Device;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(JSON_FIELD(T, Driver, "driver", o), JSON_FIELD(T, Tags, "tags", o),
                           JSON_FIELD(T, Commands, "commands", o), JSON_FIELD(T, Settings, "settings", o));
  }
};

// The "_settings" part of a table record.
struct TableDataSettingsStruct {
  // The same types as in TableFunctionSchemaStruct, as is Device below. A definition and its
  // record can thus both carry data points and settings; this shape does not say which one
  // prevails.
  entitys::Computed Computed;
  json::Value Custom;
  // The ids and the full objects are separate lists with separate keys, and nothing here keeps
  // them in step. One may be filled while the other is empty, so do not pair them by index. The
  // same goes for UserIds and User.
  std::vector<std::string> DepartmentIds;
  std::vector<DeptSchema> Department;
  std::vector<std::string> UserIds;
  std::vector<UserSchema> User;
  entitys::Device Device;
  bool Focus = false;
  bool Online = false;
  bool Disable = false;
  json::Value Hkvideo;
  // Read from the key "offlined", which differs from the member name. Online, Offined, Off and
  // Disable are independent flags, and nothing here stops contradictory combinations.
  bool Offined = false;
  WarningRule Warning;
  json::Value Gis;
  // The three times are kept as the text received. An empty string means that no time is there, so
  // check for it before parsing.
  std::string TimeoutTime;
  std::string ConnectTime;
  std::string ModifyTime;
  std::string Status;
  std::string Type;
  json::Value Extra;
  // Free JSON beside the typed lists in Computed.Tags and Device.Tags; data points in those lists
  // do not show up here.
  json::Value Tags;
  bool HasChild = false;
  std::string Remark;
  json::Value Network;
  bool Off = false;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = TableDataSettingsStruct;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(
        JSON_FIELD(T, Computed, "computed", o), JSON_FIELD(T, Custom, "custom", o),
        JSON_FIELD(T, DepartmentIds, "departmentIds", o), JSON_FIELD(T, Department, "department", o),
        JSON_FIELD(T, UserIds, "userIds", o), JSON_FIELD(T, User, "users", o), JSON_FIELD(T, Device, "device", o),
        JSON_FIELD(T, Focus, "focus", o), JSON_FIELD(T, Online, "online", o), JSON_FIELD(T, Disable, "disable", o),
        JSON_FIELD(T, Hkvideo, "hkvideo", o), JSON_FIELD(T, Offined, "offlined", o),
        JSON_FIELD(T, Warning, "warning", o), JSON_FIELD(T, Gis, "gis", o),
        JSON_FIELD(T, TimeoutTime, "timeoutTime", o), JSON_FIELD(T, ConnectTime, "connectTime", o),
        JSON_FIELD(T, ModifyTime, "modifyTime", o), JSON_FIELD(T, Status, "status", o),
        JSON_FIELD(T, Type, "type", o), JSON_FIELD(T, Extra, "extra", o), JSON_FIELD(T, Tags, "tags", o),
        JSON_FIELD(T, HasChild, "hasChild", o), JSON_FIELD(T, Remark, "remark", o),
        JSON_FIELD(T, Network, "network", o), JSON_FIELD(T, Off, "off", o));
  }
};

// A table definition as the table-schema cache gives it to the tag cache.
struct TableFunctionSchemaStruct {
  std::string ID;
  std::string Title;
  json::Value SyncSettings;
  json::Value Schema;
  json::Value Permission;
  std::vector<json::Value> ErrorNotice;
  std::vector<json::Value> MutualRules;
  std::string CreateTime;
  // Null when there is no creator, so test it before use. Copies of this struct share the one
  // UserSchema, and a change made through one copy is seen through the others. Catalog behaves the
  // same way.
  std::shared_ptr<UserSchema> Creator;
  std::vector<std::string> Function;
  std::shared_ptr<CatalogSchema> Catalog;
  json::Value DefaultProperties;
  // Optional so that an order of 0 differs from no order. Use has_value() for the test; comparing
  // with 0 would merge the two.
  std::optional<double> Order;
  std::string ShowField;
  std::string Icon;
  json::Value Draft;
  json::Value I18nProp;
  json::Value LanguageType;
  std::string SchemaKey;
  // Type and Tag are lists of text here. This Tag is not the data point struct; the definition's
  // data points are in Computed.Tags and Device.Tags.
  std::vector<std::string> Type;
  std::vector<std::string> Tag;
  WarningRule Warning;
  json::Value Table;
  json::Value Gis;
  json::Value Custom;
  std::string Kind;
  json::Value Data;
  json::Value Style;
  entitys::Computed Computed;
  entitys::Device Device;
  json::Value BaseModel;
  json::Value Extra;
  std::vector<json::Value> Devices;
  json::Value Activeview;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = TableFunctionSchemaStruct;
    constexpr unsigned o = json::kOmitEmpty;
    return std::make_tuple(
        JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Title, "title", o), JSON_FIELD(T, SyncSettings, "syncSettings", o),
        JSON_FIELD(T, Schema, "schema", o), JSON_FIELD(T, Permission, "permission", o),
        JSON_FIELD(T, ErrorNotice, "errorNotice", o), JSON_FIELD(T, MutualRules, "mutualRules", o),
        JSON_FIELD(T, CreateTime, "createTime", o), JSON_FIELD(T, Creator, "creator", o),
        JSON_FIELD(T, Function, "function", o), JSON_FIELD(T, Catalog, "catalog", o),
        JSON_FIELD(T, DefaultProperties, "defaultProperties", o), JSON_FIELD(T, Order, "order", o),
        JSON_FIELD(T, ShowField, "showField", o), JSON_FIELD(T, Icon, "icon", o), JSON_FIELD(T, Draft, "draft", o),
        JSON_FIELD(T, I18nProp, "i18nProp", o), JSON_FIELD(T, LanguageType, "languageType", o),
        JSON_FIELD(T, SchemaKey, "schemaKey", o), JSON_FIELD(T, Type, "type", o), JSON_FIELD(T, Tag, "tag", o),
        JSON_FIELD(T, Warning, "warning", o), JSON_FIELD(T, Table, "table", o), JSON_FIELD(T, Gis, "gis", o),
        JSON_FIELD(T, Custom, "custom", o), JSON_FIELD(T, Kind, "kind", o), JSON_FIELD(T, Data, "data", o),
        JSON_FIELD(T, Style, "style", o), JSON_FIELD(T, Computed, "computed", o), JSON_FIELD(T, Device, "device", o),
        JSON_FIELD(T, BaseModel, "baseModel", o), JSON_FIELD(T, Extra, "extra", o),
        JSON_FIELD(T, Devices, "devices", o), JSON_FIELD(T, Activeview, "activeview", o));
  }
};

// One table record (a device instance) as the table-record cache gives it.
struct TableFunctionDataSchemaStruct {
  // Free JSON here, whereas the ID of a definition is text. Check its kind before using it as a
  // string key.
  json::Value ID;
  std::string Name;
  std::string CreateTime;
  std::shared_ptr<UserSchema> Creator;
  std::vector<std::string> Function;
  // The type is TableDataSettingsStruct, not the Settings struct, which sits deeper, in Device.
  TableDataSettingsStruct Settings;
  std::vector<json::Value> Parent;
  std::vector<json::Value> Child;
  bool HasChild = false;
  std::string TableID;
  // Read from "_department", so the member name gives no hint of the key. Settings.Department is
  // another member, under "department" inside "_settings".
  json::Value DepartmentMerge;
  std::map<std::string, std::string> DeptTableAndFieldMerge;

  template <class = void>
  static constexpr auto JsonFields() {
    using T = TableFunctionDataSchemaStruct;
    constexpr unsigned o = json::kOmitEmpty;
    // The underscore belongs to the key: "_settings" and "_hasChild" are read at this level, while
    // Settings has a "hasChild" of its own.
    return std::make_tuple(
        JSON_FIELD(T, ID, "id", o), JSON_FIELD(T, Name, "name", o), JSON_FIELD(T, CreateTime, "createTime", o),
        JSON_FIELD(T, Creator, "creator", o), JSON_FIELD(T, Function, "function", o),
        JSON_FIELD(T, Settings, "_settings", o), JSON_FIELD(T, Parent, "_parent", o),
        JSON_FIELD(T, Child, "_child", o), JSON_FIELD(T, HasChild, "_hasChild", o),
        JSON_FIELD(T, TableID, "_table", o), JSON_FIELD(T, DepartmentMerge, "_department", o),
        JSON_FIELD(T, DeptTableAndFieldMerge, "_deptTableAndField", o));
  }
};

// One table a non-admin user may see, with the records of it they may see.
struct FilterTableAndData {
  std::string Table;
  std::vector<json::Value> Data;
  // A state of its own beside Data. An empty Data with All false differs from an empty Data with
  // All true, so a reader has to look at both.
  bool All = false;
  template <class = void>
  static constexpr auto JsonFields() {
    using T = FilterTableAndData;
    return std::make_tuple(JSON_FIELD(T, Table, "tableId"), JSON_FIELD(T, Data, "data"), JSON_FIELD(T, All, "all"));
  }
};

}  // namespace service::entitys

// The one list of shapes: this header expands it to declare the codecs and
// table_function_codecs.cpp expands it again to define them. A new struct has to be added here to
// get either. Entries are bare names, since the macros passed as X put the namespace in front. The
// macro stays defined because the other file needs it.
#define VESPRIN_ENTITYS_SHAPES(X)                                                                               \
  X(ExtraTagForRule) X(BlockSetting) X(ExecutionSetting) X(Rule) X(WarningRule) X(Rules) X(GeneralTagTimeoutWarn) \
  X(ShowSetting) X(ShowInTableSetting) X(Tag) X(ExtraTag) X(Computed) X(Network) X(OnlineSetting) X(Settings)    \
  X(DeviceCommand) X(Device) X(TableDataSettingsStruct) X(TableFunctionSchemaStruct)                            \
  X(TableFunctionDataSchemaStruct) X(FilterTableAndData)

#define VESPRIN_ENTITYS_DECLARE_SHAPE_CODEC(R) ENTITY_JSON_CODEC(::service::entitys::R)
// Expanded after the namespace is closed, as the generated names start from the global scope.
VESPRIN_ENTITYS_SHAPES(VESPRIN_ENTITYS_DECLARE_SHAPE_CODEC)
#undef VESPRIN_ENTITYS_DECLARE_SHAPE_CODEC
