// Conversions of the project and the project-management user: their failures
// are coded response errors that name the member's key.
#include "service/entitys/conversion.h"
#include "service/errors/response_error.h"

namespace service::entitys {

using namespace conv;

namespace {

// Field codes go into the Failure that both directions of a conversion pass on; nil codes are used
// only by the FromEntity methods, for a null row.
constexpr int kProjectFieldCode = 110050025;
constexpr int kProjectNilCode = 110050026;
constexpr int kUserFieldCode = 110080020;
constexpr int kUserNilCode = 110080021;

// Only a user with an id names the project's user; the form always gets one.
void ProjectUserTo(const ProjectSchema& s, Project& row) {
  // The pointer is tested before its id. Without a user, or with an empty id, row.UserID is left
  // as it is instead of being overwritten with an empty text.
  if (s.User && !s.User->ID.empty()) row.UserID = s.User->ID;
}
void ProjectUserFrom(ProjectSchema& s, const Project& row) {
  // A fresh user replaces the pointer, so other forms that share the old one are not changed, and
  // details it held, such as a name, are gone. An empty UserID still gives a user, whose empty id
  // ProjectUserTo then skips.
  s.User = std::make_shared<QueltUserSchema>();
  s.User->ID = row.UserID;
}

using PS = ProjectSchema;
using PR = Project;

// Url and Collections have no rule, since Project has no member for them: whoever needs them fills
// them in apart from the conversion.
constexpr auto kProjectRules = std::make_tuple(
    Copy("id", &PS::ID, &PR::ID), Copy("name", &PS::Name, &PR::Name), Copy("industry", &PS::Industry, &PR::Industry),
    Copy("remarks", &PS::Remarks, &PR::Remarks), Copy("default", &PS::Default, &PR::Default),
    Copy("hasSSO", &PS::HasSSO, &PR::HasSSO), Copy("bgColor", &PS::BgColor, &PR::BgColor),
    Copy("projectType", &PS::ProjectType, &PR::ProjectType), Copy("planId", &PS::PlanId, &PR::PlanId),
    Time("createTime", &PS::CreateTime, &PR::CreateTime), Copy("status", &PS::Status, &PR::Status),
    Hook<PS, PR>("user", &ProjectUserTo, &ProjectUserFrom),
    Json("i18nProp", &PS::I18nProp, &PR::I18nProp, {}, {}));

using US = QueltUserSchema;
using UR = QueltUser;

// Password1 and Projects have no rule, so ToEntity does not carry them into the row.
constexpr auto kQueltUserRules = std::make_tuple(
    Copy("id", &US::ID, &UR::ID), Copy("name", &US::Name, &UR::Name),
    // The password and the secret key go in with requests and never come out.
    Copy("password", &US::Password, &UR::Password, kToOnly), Copy("ak", &US::AK, &UR::AK),
    Copy("sk", &US::SK, &UR::SK, kToOnly), Copy("type", &US::Type, &UR::Type),
    Copy("industry", &US::Industry, &UR::Industry), Copy("telephone", &US::Telephone, &UR::Telephone),
    Copy("company", &US::Company, &UR::Company), Copy("remarks", &US::Remarks, &UR::Remarks),
    Time("createTime", &US::CreateTime, &UR::CreateTime), Copy("status", &US::Status, &UR::Status),
    Json("privileges", &US::Privileges, &UR::Privileges, {}, {}),
    Json("tableFieldsSetting", &US::TableFieldsSetting, &UR::TableFieldsSetting, {}, {}, kNullGivesEmpty));

}  // namespace

Project ProjectSchema::ToEntity() const {
  return conv::ToEntity<Project>(*this, kProjectRules, Failure{kProjectFieldCode});
}

ProjectSchema& ProjectSchema::FromEntity(const Project* row) {
  // Must come before *row below, which would dereference the null pointer.
  if (row == nullptr) throw errors::New400Response(kProjectNilCode, "项目对象为空");
  return conv::FromEntity(*this, *row, kProjectRules, Failure{kProjectFieldCode});
}

QueltUser QueltUserSchema::ToEntity() const {
  return conv::ToEntity<QueltUser>(*this, kQueltUserRules, Failure{kUserFieldCode});
}

QueltUserSchema& QueltUserSchema::FromEntity(const QueltUser* row) {
  if (row == nullptr) throw errors::New400Response(kUserNilCode, "用户对象为空");
  return conv::FromEntity(*this, *row, kQueltUserRules, Failure{kUserFieldCode});
}

}  // namespace service::entitys
