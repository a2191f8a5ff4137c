/*
 * Ties each kind name to the function that makes its task, and turns the client's loose item list
 * into names for the request.
 */
#include "filemanager/tasks/discrete_task_kinds.h"

#include "filemanager/tasks/aggregate_task.h"
#include "filemanager/tasks/delete_task.h"
#include "filemanager/tasks/load_task.h"
#include "filemanager/tasks/save_task.h"

namespace ha::tasks {
namespace {

// One row per kind of task built.
constexpr DiscreteTaskKind kDiscreteTaskKinds[] = {
    {"delete", makeDeleteTask},
    {"load", makeLoadTask},
    {"save", makeSaveTask},
    {kAggregateTaskKind, makeAggregateTask},
};

}  // namespace

// An empty array gives an empty list, not none, so a maker can tell "no items" from "no usable
// list". One non-string discards the names already gathered.
std::optional<std::vector<std::string>> itemNamesOf(const Value* items) {
  if (!items || !items->isArray()) return std::nullopt;
  std::vector<std::string> names;
  for (const Value& item : items->arrayValue()) {
    if (!item.isString()) return std::nullopt;
    names.push_back(item.stringValue());
  }
  return names;
}

const DiscreteTaskKind* findDiscreteTaskKind(std::string_view name) {
  for (const auto& kind : kDiscreteTaskKinds)
    if (kind.name == name) return &kind;
  return nullptr;
}

}  // namespace ha::tasks
