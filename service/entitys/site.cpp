// Conversions of the site, theme, catalog and dashboard records.
#include <stdexcept>

#include "service/entitys/conversion.h"

namespace service::entitys {

using namespace conv;

namespace {

using SS = SiteSchema;
using SR = Site;

// Where a rule has two messages, the one that names siteSchema belongs to the form's value and the
// one that names site to the row's. Related ties a nested form to two row members, the stored id
// and the related record itself. createTime is kFromOnly, so a time sent in the form does not
// reach the row.
constexpr auto kSiteRules = std::make_tuple(
    Copy("id", &SS::ID, &SR::ID), Copy("name", &SS::Name, &SR::Name),
    Copy("minRefreshCycle", &SS::MinRefreshCycle, &SR::MinRefreshCycle),
    OptText("terminal", &SS::Terminal, &SR::Terminal), OptText("terminalType", &SS::TerminalType, &SR::TerminalType),
    Related("dashboard", &SS::Dashboard, &SR::DashboardID, &SR::Dashboard, "site field dashboard err, %s"),
    Related("theme", &SS::Theme, &SR::ThemeID, &SR::Theme, "site field Theme err, %s"),
    Json("terminalSize", &SS::TerminalSize, &SR::TerminalSize, "siteSchema field TerminalSize err, %s",
         "site field TerminalSize err, %s"),
    Json("routes", &SS::Routes, &SR::Routes, "siteSchema field Routes err, %s", "site field Routes err, %s"),
    Time("createTime", &SS::CreateTime, &SR::CreateTime, {}, kFromOnly),
    Copy("isDefault", &SS::IsDefault, &SR::IsDefault),
    Json("homeRoute", &SS::HomeRoute, &SR::HomeRoute, "siteSchema field HomeRoute err, %s",
         "site field HomeRoute err, %s"),
    Json("settings", &SS::Settings, &SR::Settings, {}, "site field settings err, %s", kNullGivesEmpty),
    Json("i18nProp", &SS::I18nProp, &SR::I18nProp, "siteSchema field I18nProp err, %s",
         "site field I18nProp err, %s"));

using HS = ThemeSchema;
using HR = Theme;

constexpr auto kThemeRules = std::make_tuple(
    Copy("id", &HS::ID, &HR::ID), Copy("name", &HS::Name, &HR::Name),
    Json("config", &HS::Config, &HR::Config, "themeSchema field config err, %s", "theme field config err, %s",
         kDecodeWhenNotEmpty),
    OptText("themeType", &HS::ThemeType, &HR::ThemeType),
    Json("i18nProp", &HS::I18nProp, &HR::I18nProp, "themeSchema field I18nProp err, %s",
         "theme field I18nProp err, %s"));

// The parent travels as an object with a text "id"; only the id is kept.
void CatalogParentTo(const CatalogSchema& s, Catalog& row) {
  // A parent that is null, a text or a list leaves row.Parent unchanged.
  if (!s.Parent.is_object()) return;
  const auto id = s.Parent.find("id");
  // The kind is checked before get, which would throw for anything but a text. {"id": "c1"} stores
  // "c1"; {"id": 7} stores nothing, unlike in DashboardTableDataTo, which accepts numbers.
  if (id != s.Parent.end() && id->is_string()) row.Parent = id->get<std::string>();
}
void CatalogParentFrom(CatalogSchema& s, const Catalog& row) {
  // ParentID gets the id whether or not the parent was loaded; Parent is replaced only when the
  // row carries the parent object. CatalogParentTo reads Parent alone, so an id present only in
  // ParentID does not travel back to a row.
  s.ParentID = row.Parent;
  if (!row.ParentObj.is_null()) s.Parent = row.ParentObj;
}

using CS = CatalogSchema;
using CR = Catalog;

// The parent needs a hook because the form splits it over two members, Parent and ParentID, while
// user and site fit the shape of Related.
constexpr auto kCatalogRules = std::make_tuple(
    Copy("id", &CS::ID, &CR::ID), Copy("name", &CS::Name, &CR::Name), OptText("type", &CS::Type, &CR::Type),
    Hook<CS, CR>("parent", &CatalogParentTo, &CatalogParentFrom),
    Related("user", &CS::User, &CR::UserID, &CR::User, "catalog field user err, %s"),
    Copy("order", &CS::Order, &CR::Order), Time("createTime", &CS::CreateTime, &CR::CreateTime, {}, kFromOnly),
    Related("site", &CS::Site, &CR::SiteID, &CR::Site, "Catalog field Site err, %s"),
    Json("i18nProp", &CS::I18nProp, &CR::I18nProp, {}, "Catalog field I18nProp err, %s", kEncodeErrorIgnored));

// Only a non-empty text is stored as the dashboard's data.
void DashboardDataTo(const DashboardSchema& s, Dashboard& row) {
  // is_string must come first, since get_ref throws on other kinds; the reference then allows the
  // test for emptiness without copying the text. An object sent as data is not stored, and an
  // empty text does not clear what row.Data holds.
  if (s.Data.is_string() && !s.Data.get_ref<const std::string&>().empty()) row.Data = s.Data.get<std::string>();
}
void DashboardDataFrom(DashboardSchema& s, const Dashboard& row) {
  if (row.Data) s.Data = *row.Data;
}

// The record's "id", number or text, names the related record.
void DashboardTableDataTo(const DashboardSchema& s, Dashboard& row) {
  if (!s.TableData.is_object()) return;
  const auto id = s.TableData.find("id");
  // toString makes 42 into "42" and keeps "a7" as it is. Null is skipped because its text would be
  // empty and overwrite the id; an id that is a list or an object does give an empty text.
  if (id != s.TableData.end() && !id->is_null()) row.TableDataID = toString(*id);
}
void DashboardTableDataFrom(DashboardSchema& s, const Dashboard& row) {
  // TableDataID itself is not copied into the form: without the loaded record, s.TableData stays
  // as it was.
  if (!row.TableData.is_null()) s.TableData = row.TableData;
}

using DS = DashboardSchema;
using DR = Dashboard;

// The Json rules differ in how they treat a value that cannot be encoded: settings uses
// kEncodeErrorEmpty, i18nProp and usePlace kEncodeErrorIgnored. Both times are kFromOnly, so the
// form cannot set them on the row.
constexpr auto kDashboardRules = std::make_tuple(
    Copy("id", &DS::ID, &DR::ID), Copy("name", &DS::Name, &DR::Name),
    Copy("minRefreshCycle", &DS::MinRefreshCycle, &DR::MinRefreshCycle), OptText("cover", &DS::Cover, &DR::Cover),
    OptText("needPermission", &DS::NeedPermission, &DR::NeedPermission), OptText("remark", &DS::Remark, &DR::Remark),
    OptText("resource", &DS::Resource, &DR::Resource), OptText("draftStatus", &DS::DraftStatus, &DR::DraftStatus),
    OptText("draft", &DS::Draft, &DR::Draft), Hook<DS, DR>("data", &DashboardDataTo, &DashboardDataFrom),
    OptText("dashboardModel", &DS::DashboardModel, &DR::DashboardModel),
    // Passed through both ways, so that a round trip keeps it.
    Copy("focus", &DS::Focus, &DR::Focus), Copy("isDelete", &DS::IsDelete, &DR::IsDelete),
    Copy("notShowCode", &DS::NotShowCode, &DR::NotShowCode),
    Related("site", &DS::Site, &DR::SiteID, &DR::Site, "dashboard field Site err, %s"),
    Related("user", &DS::User, &DR::UserID, &DR::User, "dashboard field user err, %s"),
    Hook<DS, DR>("tableData", &DashboardTableDataTo, &DashboardTableDataFrom),
    Related("table", &DS::Table, &DR::TableID, &DR::Table, "dashboard field table err, %s"),
    Related("catalog", &DS::Catalog, &DR::CatalogID, &DR::Catalog, "dashboard field catalog err, %s"),
    Json("settings", &DS::Settings, &DR::Settings, {}, "dashboard field Settings err, %s", kEncodeErrorEmpty),
    Copy("autosave", &DS::AutoSave, &DR::AutoSave), Copy("applyStyle", &DS::ApplyStyle, &DR::ApplyStyle),
    Time("createTime", &DS::CreateTime, &DR::CreateTime, {}, kFromOnly),
    Time("modifyTime", &DS::ModifyTime, &DR::ModifyTime, {}, kFromOnly),
    Json("i18nProp", &DS::I18nProp, &DR::I18nProp, {}, "dashboard field I18nProp err, %s", kEncodeErrorIgnored),
    Json("usePlace", &DS::UsePlace, &DR::UsePlace, {}, "dashboard field UsePlace err, %s", kEncodeErrorIgnored),
    Copy("verifyValue", &DS::VerifyValue, &DR::VerifyValue), OptText("viewType", &DS::ViewType, &DR::ViewType));

}  // namespace

// No Failure is passed here or in the conversions below, so they give no response code of their
// own, unlike those of the project.
Site SiteSchema::ToEntity() const { return conv::ToEntity<Site>(*this, kSiteRules); }

SiteSchema& SiteSchema::FromEntity(const Site* row) {
  // A plain runtime_error, not a coded response: a caller that must answer with a status has to
  // translate it.
  if (row == nullptr) throw std::runtime_error("site is nil");
  return conv::FromEntity(*this, *row, kSiteRules);
}

Theme ThemeSchema::ToEntity() const { return conv::ToEntity<Theme>(*this, kThemeRules); }

ThemeSchema& ThemeSchema::FromEntity(const Theme* row) {
  if (row == nullptr) throw std::runtime_error("theme is nil");
  return conv::FromEntity(*this, *row, kThemeRules);
}

Catalog CatalogSchema::ToEntity() const { return conv::ToEntity<Catalog>(*this, kCatalogRules); }

CatalogSchema& CatalogSchema::FromEntity(const Catalog* row) {
  if (row == nullptr) throw std::runtime_error("catalog is nil");
  return conv::FromEntity(*this, *row, kCatalogRules);
}

Dashboard DashboardSchema::ToEntity() const { return conv::ToEntity<Dashboard>(*this, kDashboardRules); }

// The caller must put the related record in row->TableData beforehand if the form is to show it.
DashboardSchema& DashboardSchema::FromEntity(const Dashboard* row) {
  if (row == nullptr) throw std::runtime_error("dashboard is nil");
  return conv::FromEntity(*this, *row, kDashboardRules);
}

}  // namespace service::entitys
