// Conversions of the API-permission record (the service saves these rows).
#include <stdexcept>

#include "service/entitys/conversion.h"

namespace service::entitys {

using namespace conv;

namespace {

using AS = APIPermissionSchema;
using AR = APIPermission;

// Only the user's id reaches the row. On the way back the related row is expanded, or, when it is
// absent, a non-empty UserID gives a form holding just that id. Time has no error text, so a parse
// failure surfaces as its own cause.
constexpr auto kAPIPermissionRules = std::make_tuple(
    Copy("id", &AS::ID, &AR::ID), OptText("url", &AS::Url, &AR::Url), OptText("method", &AS::Method, &AR::Method),
    OptText("content", &AS::Content, &AR::Content), OptText("remoteAddr", &AS::RemoteAddr, &AR::RemoteAddr),
    Time("time", &AS::Time, &AR::Time),
    Related("user", &AS::User, &AR::UserID, &AR::User, "apimermission field user err, %s", kIdOnlyFallback));

}  // namespace

APIPermission APIPermissionSchema::ToEntity() const {
  return conv::ToEntity<APIPermission>(*this, kAPIPermissionRules);
}

APIPermissionSchema& APIPermissionSchema::FromEntity(const APIPermission* row) {
  // Has to precede the call below, which dereferences the row.
  if (row == nullptr) throw std::runtime_error("apimermission is nil");
  return conv::FromEntity(*this, *row, kAPIPermissionRules);
}

}  // namespace service::entitys
