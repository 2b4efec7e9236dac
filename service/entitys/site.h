// The site, theme, catalog and dashboard records and their API forms.
// Values are plain data: share one between threads only for reading.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "service/entitys/forward.h"

namespace service::entitys {

// Describes four stored records, Site, Theme, Catalog and Dashboard, each beside a Schema struct
// that is its API form. A row lists its members and column texts in Members(), a form lists its
// JSON keys in JsonFields(), and ToEntity and FromEntity carry data between the two. A relation
// takes two members in a row: an ID text that has a column, and the related record, as a shared
// pointer or JSON value, that has none. A Site and a Dashboard can point at each other, so linking
// the same two objects both ways makes a cycle that stays in memory until one pointer is reset.
struct Site {
  std::string ID;
  std::string Name;
  OptString Terminal;
  OptString TerminalType;
  OptString TerminalSize;
  std::string DashboardID;
  // The entitys:: prefix is needed because the member has the same name as its type; a bare
  // Dashboard would change its meaning inside this struct. The type is defined further down, which
  // a shared_ptr member allows.
  std::shared_ptr<entitys::Dashboard> Dashboard;
  std::string ThemeID;
  std::shared_ptr<entitys::Theme> Theme;
  OptTime CreateTime;
  OptString Routes;
  OptString HomeRoute;
  // Optional, so unset is a third state beside true and false; test for a value before reading it.
  OptBool IsDefault;
  OptString Settings;
  OptString I18nProp;
  OptInt MinRefreshCycle;

  // Being a template, the function has its body and deduced return type worked out at first use,
  // not while the struct is being read. By then the record types defined further down can be
  // complete.
  template <class = void>
  static constexpr auto Members() {
    using T = Site;
    // Names and columns overlap for relations: the name "themeID" goes with the column "theme",
    // while the name "theme" is the related object and has no column. Keep the two apart when
    // selecting by name or by column. The case differs too: "dashboardId" ends in a small d,
    // "themeID" in a capital one.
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
  // The same word, "site", is the column in which Catalog and Dashboard keep their SiteID, so in a
  // query it can mean the row or the reference to it.
  ENTITY_ROW("site")
};

// DashboardID and ThemeID have no key of their own in this form. The related dashboard and theme
// are nested forms, so their IDs travel inside those objects.
struct SiteSchema {
  std::string ID;
  std::string Name;
  std::string Terminal;
  std::string TerminalType;
  json::Value TerminalSize;
  std::shared_ptr<DashboardSchema> Dashboard;
  std::shared_ptr<ThemeSchema> Theme;
  std::string CreateTime;
  // A list of JSON values here, but one optional text in the row. HomeRoute below is a single free
  // JSON value instead, so its type allows a text as well as an object.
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

  // Const, so the form stays as it was and the row comes back as a new value.
  entitys::Site ToEntity() const;
  SiteSchema& FromEntity(const entitys::Site* row);
};

// A site refers to one of these through its ThemeID. The name is marked unique, as a site's name
// is; the names of catalogs and dashboards are not, so code may look up a theme by name but must
// not expect a single match for those two.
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

// Config is a JSON value here and text in the row. ThemeType is a plain string here and optional
// in the row, so this side cannot tell an unset type from an empty one.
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

// Catalogs form a tree through Parent, which has a column holding text. Unlike the user and site
// IDs, that column carries neither a size nor an index.
struct Catalog {
  std::string ID;
  std::string Name;
  OptString Type;
  std::string UserID;
  std::shared_ptr<entitys::User> User;
  std::string Parent;
  // Free JSON rather than a pointer to another Catalog, so the type does not enforce the shape of
  // the parent. It has no column; the stored reference is the Parent text above.
  json::Value ParentObj;
  // Fractions are allowed, so an entry given 1.5 falls between those at 1 and 2 without
  // renumbering them.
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

// The parent names shift between row and form. Here ParentID is the text and Parent the JSON
// value; in the row Parent is the text and ParentObj the JSON value. Copying Parent to Parent
// would therefore mix two different things.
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

// Site, user, table and catalog are held as an ID text plus a typed pointer, while the table
// record is an ID text plus JSON. A change to one half of such a pair does not update the other,
// so set both when a relation changes.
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
  // This column and the one for TableID are indexed but carry no size, whereas the site, user and
  // catalog IDs have size:24. Do not assume that these two texts fit in 24 characters.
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
  // Registered with ENTITY_MEMBER and so without a column text, unlike the other plain texts of
  // this row. Registering it as a column would make it part of the stored record.
  std::string VerifyValue;
  OptString ViewType;
  OptInt MinRefreshCycle;

  template <class = void>
  static constexpr auto Members() {
    using T = Dashboard;
    // The member AutoSave goes by "autosave", all in lower case, as name, as column and as key of
    // the form. The other compound names here keep their inner capitals, so this one is easily
    // misspelled.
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

// Data is a JSON value here, but Draft is plain text, although both are optional texts in the row.
// Code that moves a draft into Data therefore has to parse it first.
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
  // Optional in the form too, unlike Cover, Remark and the other plain texts around it, so an
  // unset style stays distinct from one set to an empty text.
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
    // Goes with every key below except that of VerifyValue, whose key "-" keeps the member out of
    // JSON altogether.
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

}  // namespace service::entitys
