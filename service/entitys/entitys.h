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
// The records are declared by group, one header beside each source (user.h,
// table.h, project.h, site.h, api_permission.h): include the group a source
// uses; this header is for the sources that want all. The JSON codecs of
// these types are compiled once (codecs.cpp); sources that include these
// headers only call them. Values are plain data: share one between threads
// only for reading.
#pragma once

#include "service/entitys/api_permission.h"
#include "service/entitys/project.h"
#include "service/entitys/site.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
