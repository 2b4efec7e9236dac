// The API-permission record (the service saves these rows) and its API form.
// Values are plain data: share one between threads only for reading.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "service/entitys/forward.h"

namespace service::entitys {

struct APIPermission {
  std::string ID;
  // An empty API text leaves an optional column null instead of storing an empty string.
  OptString RemoteAddr;
  OptString Url;
  OptString Method;
  OptString Content;
  std::string UserID;
  // Read by FromEntity to build the nested form. ToEntity leaves it null and fills UserID alone.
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
  // Written as RFC 3339 text; on the way in it is parsed in the local zone, and empty text leaves
  // the row's time unset.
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

  // Builds a fresh row and throws when Time cannot be parsed.
  entitys::APIPermission ToEntity() const;
  // Throws on a null row before changing anything. Null columns leave their members as they were,
  // so filling a form that was used before can keep old values, for instance Url; start from a new
  // form to avoid mixing rows.
  APIPermissionSchema& FromEntity(const entitys::APIPermission* row);
};

}  // namespace service::entitys
