/*
 * Implements the store as a map of maps in which only storing a state creates entries, while
 * lookups and removals use find and so leave unknown projects absent.
 */
#include "internal/app/model/entity/doc_lock.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace app::model::entity {

WebsocketDocLockStat DocLockStatMap::Get(const std::string& project, const std::string& doc) const {
  std::shared_lock lock(lock_);
  auto p = data_.find(project);
  if (p != data_.end()) {
    auto d = p->second.find(doc);
    if (d != p->second.end()) return d->second;
  }
  throw std::runtime_error("未找到");
}

void DocLockStatMap::Store(const std::string& project, const std::string& doc, WebsocketDocLockStat stat) {
  std::unique_lock lock(lock_);
  data_[project][doc] = std::move(stat);
}

void DocLockStatMap::Delete(const std::string& project, const std::string& doc) {
  std::unique_lock lock(lock_);
  auto p = data_.find(project);
  if (p != data_.end()) p->second.erase(doc);
}

void DocLockStatMap::Change(const std::string& project, const std::string& doc, const ChangeFn& change) {
  std::unique_lock lock(lock_);
  std::optional<WebsocketDocLockStat> state;
  auto p = data_.find(project);
  if (p != data_.end()) {
    auto d = p->second.find(doc);
    if (d != p->second.end()) state = d->second;
  }
  // Works on a copy, so if change throws, the map keeps the old state.
  change(state);
  if (state) {
    data_[project][doc] = std::move(*state);
  } else if (p != data_.end()) {
    // Reached when change leaves no state; erasing a document that was absent does nothing, and p
    // is still valid because the write lock is held throughout.
    p->second.erase(doc);
  }
}

}  // namespace app::model::entity
