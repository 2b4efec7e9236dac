/*
 * Builds the effective definition of one tag for one record and keeps it in a process-wide store.
 * FindLocalCache asks that store first and on a miss calls findLocalCache, which differs in name
 * by one capital, and stores its answer. The build takes the table's definition as a base and
 * merges the record's own over it, both read through their caches. PeekLocalCache stops at the
 * store. Concurrent misses are not joined here, so several callers may build the same tag.
 */
#include "service/cache/tag/tag.h"

#include <exception>
#include <stdexcept>

#include "service/cache/store.h"
#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"
#include "service/fmtx/fmtx.h"

namespace service::cache::tag {

namespace {

Store<Tag>& tagCache() {
  static Store<Tag> s;
  return s;
}

// On a duplicate id the earlier list wins, then the earlier position. The copy returned stays
// valid after the lists are gone.
std::optional<Tag> findIn(const std::vector<Tag>& first, const std::vector<Tag>& second, const std::string& id) {
  for (const auto* list : {&first, &second}) {
    for (const Tag& t : *list) {
      if (t.ID == id) return t;
    }
  }
  return std::nullopt;
}

// Null alone means unset here: false, 0 and "" count as set.
bool present(const json::Value& v) { return !v.is_null(); }
bool filledMap(const json::Value& v) { return v.is_object() && !v.empty(); }

// An empty text counts as unset, so a record cannot blank a text of the model.
void text(const std::string& from, std::string& to) {
  if (!from.empty()) to = from;
}
void value(const json::Value& from, json::Value& to) {
  if (present(from)) to = from;
}
// Unlike value, an empty object {} leaves the model's map in place, as does anything that is not
// an object.
void map(const json::Value& from, json::Value& to) {
  if (filledMap(from)) to = from;
}

}  // namespace

std::optional<Tag> tagModel(const entitys::TableFunctionSchemaStruct& table, const std::string& tagId) {
  return findIn(table.Device.Tags, table.Computed.Tags, tagId);
}

std::optional<Tag> tagNode(const entitys::TableFunctionDataSchemaStruct& record, const std::string& tagId) {
  return findIn(record.Settings.Device.Tags, record.Settings.Computed.Tags, tagId);
}

// Example: a model with Unit "kW" and Name "P1", merged with a node with Unit "" and Name "P2",
// ends with Unit "kW" and Name "P2".
void mergeModelNodeTag(const Tag* node, Tag* model) {
  if (node == nullptr || model == nullptr) return;
  const Tag& n = *node;
  Tag& m = *model;
  // The first pair fixes the element type for the braced ones after it, so a list can hold members
  // of one type only. Which list a member stands in decides its rule for "unset".
  for (auto [from, to] : {std::pair{&n.ID, &m.ID}, {&n.DataType, &m.DataType}, {&n.Type, &m.Type},
                          {&n.Name, &m.Name}, {&n.Policy, &m.Policy}, {&n.GroupName, &m.GroupName},
                          {&n.Unit, &m.Unit}, {&n.FormulaLogic, &m.FormulaLogic}, {&n.StatsMethod, &m.StatsMethod},
                          {&n.StatsTag, &m.StatsTag}, {&n.StatsInterval, &m.StatsInterval},
                          {&n.IntervalType, &m.IntervalType}, {&n.JSLogic, &m.JSLogic}, {&n.Remark, &m.Remark},
                          {&n.ValFormat, &m.ValFormat}, {&n.PreType, &m.PreType}}) {
    text(*from, *to);
  }
  for (auto [from, to] : {std::pair{&n.Value, &m.Value}, {&n.Interval, &m.Interval}, {&n.StatsVal, &m.StatsVal},
                          {&n.Total, &m.Total}, {&n.TimeBase, &m.TimeBase}, {&n.Filter, &m.Filter},
                          {&n.Itemid, &m.Itemid}}) {
    value(*from, *to);
  }
  for (auto [from, to] : {std::pair{&n.Logic, &m.Logic}, {&n.Mapping, &m.Mapping}, {&n.StartTime, &m.StartTime},
                          {&n.EndTime, &m.EndTime}, {&n.RuntimeInterval, &m.RuntimeInterval}}) {
    map(*from, *to);
  }
  // False cannot be told from unset, so a record can switch these two flags on but not off.
  if (n.NotExtend) m.NotExtend = true;
  if (n.Filterfl) m.Filterfl = true;
  // One limit set is enough to replace the whole group. A model with High 80 and Low 10 under a
  // node with High 90 alone ends with High 90 and Low null.
  if (present(n.Rules.High) || present(n.Rules.Hhigh) || present(n.Rules.Llow) || present(n.Rules.Low)) {
    m.Rules = n.Rules;
  }
  // A numeric zero counts as unset, while a Fixed of 2 or a text replaces the model's.
  if (present(n.Fixed) && !(n.Fixed.is_number() && n.Fixed == 0)) m.Fixed = n.Fixed;
  // WarnInterval decides for its whole group: without it the node's other warning settings are
  // ignored.
  if (present(n.TimeoutWarn.WarnInterval)) m.TimeoutWarn = n.TimeoutWarn;
  if (present(n.SameValueWarn.WarnInterval)) m.SameValueWarn = n.SameValueWarn;
  if (!n.ShowInTableSetting.SelectFieldKey.empty()) m.ShowInTableSetting = n.ShowInTableSetting;
}

std::shared_ptr<Tag> findLocalCache(const context::Context& ctx, redisdb::Client& redis,
                                    interfaces::DataAquisitionClient& data, const std::string& project,
                                    const std::string& tableId, const json::Value& recordId,
                                    const std::string& tagId) {
  // Starts as a blank tag, so the record's definition can be merged even when the table gave none.
  auto model = std::make_shared<Tag>();
  try {
    entitys::TableFunctionSchemaStruct table;
    table::Get(ctx, redis, data, project, tableId, table);
    if (auto found = tagModel(table, tagId)) *model = std::move(*found);
  } catch (const std::exception&) {
    // Without the table the record's own definition is all there is.
  }
  const std::string id = table_data::detail::IdText(recordId);
  entitys::TableFunctionDataSchemaStruct record;
  try {
    table_data::Get(ctx, redis, data, project, tableId, recordId, record);
  } catch (const std::exception& e) {
    // A record that cannot be read is fatal, even when the table already supplied a model.
    throw std::runtime_error(
        fmtx::Sprintf("工作表:%s 记录:%s 中未找到tag:%s 错误详情 %s", tableId, id, tagId, std::string(e.what())));
  }
  if (auto node = tagNode(record, tagId)) {
    mergeModelNodeTag(&*node, model.get());
    return model;
  }
  // An empty ID shows that the table gave no definition, because it was unreadable or lacks the
  // tag.
  if (!model->ID.empty()) return model;
  throw std::runtime_error(fmtx::Sprintf("工作表:%s 记录:%s 中未找到tag:%s", tableId, id, tagId));
}

std::shared_ptr<const Tag> PeekLocalCache(const std::string& project, const std::string& tableId,
                                          const json::Value& recordId, const std::string& tagId) {
  // The parts and their order must match the key in FindLocalCache, or a stored tag would not be
  // found.
  return tagCache().Get(Key({project, tableId, table_data::detail::IdText(recordId), tagId}));
}

std::shared_ptr<const Tag> FindLocalCache(const context::Context& ctx, redisdb::Client& redis,
                                          interfaces::DataAquisitionClient& data, const std::string& project,
                                          const std::string& tableId, const json::Value& recordId,
                                          const std::string& tagId) {
  const std::string key = Key({project, tableId, table_data::detail::IdText(recordId), tagId});
  if (auto hit = tagCache().Get(key)) return hit;
  // The tag becomes const here, once merging is done, since from the next step on it is shared.
  std::shared_ptr<const Tag> tag =
      Wrapped("按类型查询事件错误,%s", [&] { return findLocalCache(ctx, redis, data, project, tableId, recordId, tagId); });
  tagCache().Set(key, tag, sizeof(Tag));
  return tag;
}

}  // namespace service::cache::tag
