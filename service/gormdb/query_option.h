// The document-style query option of a read: filter, projection, sort,
// paging, grouping and the counting flags, with its JSON form (every member
// left out when empty). An option belongs to one request: the translation
// changes its filter (relative times resolved in place), projection and sort.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "service/json/record.h"
#include "service/json/value.h"

namespace service::gormdb {

struct QueryOption {
  std::optional<std::int64_t> Limit;
  std::optional<std::int64_t> Skip;
  std::map<std::string, std::int64_t> Sort;  // 1 ascending, -1 descending
  json::Value Filter;                        // map of field or operator to value
  std::optional<bool> WithCount;
  json::Value Project;  // the select list: its keys
  json::Value GroupBy;
  json::Value GroupFields;
  std::optional<bool> WithoutBody;
  std::optional<bool> WithTags;
  json::Value Distinct;
  std::vector<std::map<std::string, std::int64_t>> Sorts;

  // Internal, no JSON key: the working copy of the projection, and the
  // select items the grouping wrote itself (quoted names, numbers and fixed
  // formats only), which are the only items written into SQL unquoted.
  json::Value projection;
  std::set<std::string> built;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(QueryOption, Limit, "limit", json::kOmitEmpty),
                           JSON_FIELD(QueryOption, Skip, "skip", json::kOmitEmpty),
                           JSON_FIELD(QueryOption, Sort, "sort", json::kOmitEmpty),
                           JSON_FIELD(QueryOption, Filter, "filter", json::kOmitEmpty),
                           JSON_FIELD(QueryOption, WithCount, "withCount", json::kOmitEmpty),
                           JSON_FIELD(QueryOption, Project, "project", json::kOmitEmpty),
                           JSON_FIELD(QueryOption, GroupBy, "groupBy", json::kOmitEmpty),
                           JSON_FIELD(QueryOption, GroupFields, "groupFields", json::kOmitEmpty),
                           JSON_FIELD(QueryOption, WithoutBody, "withoutBody", json::kOmitEmpty),
                           JSON_FIELD(QueryOption, WithTags, "withTags", json::kOmitEmpty),
                           JSON_FIELD(QueryOption, Distinct, "distinct", json::kOmitEmpty),
                           JSON_FIELD(QueryOption, Sorts, "sorts", json::kOmitEmpty));
  }
};

// A "$dateToString" grouping.
struct GroupDateToString {
  std::string Format;
  std::string Date;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(GroupDateToString, Format, "format"),
                           JSON_FIELD(GroupDateToString, Date, "date"));
  }
};

}  // namespace service::gormdb
