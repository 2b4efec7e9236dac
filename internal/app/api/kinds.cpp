/*
 * Maps a subscription kind's name to the coroutine that serves it and to whether it reads a query,
 * both from one constant table searched in order.
 */
#include "internal/app/api/kinds.h"

#include <string>
#include <utility>

namespace app::api {

namespace {

struct Kind {
  std::string_view name;
  KindBranch branch;
  bool takes_query;
};

// The kinds served so far; the others come with their own branches.
constexpr Kind kKinds[] = {
    {"report", &ServeReport, false},
    {"message", &ServeMessage, true},
    {"systemvariable", &ServeSystemVariable, false},
    {"computerecord", &ServeComputeRecord, true},
    {"historycomputed", &ServeHistoryComputed, true},
    {"logs", &ServeLogs, true},
};

}  // namespace

KindBranch FindKind(std::string_view kind) {
  for (const Kind& k : kKinds) {
    if (k.name == kind) return k.branch;
  }
  return nullptr;
}

bool KindTakesQuery(std::string_view kind) {
  for (const Kind& k : kKinds) {
    if (k.name == kind) return k.takes_query;
  }
  // Reached only by names outside the table: "foo" gives true here, while FindKind returns null
  // for it.
  return kind != "report" && kind != "systemvariable";
}

}  // namespace app::api
