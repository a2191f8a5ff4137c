#pragma once
// The kinds of discrete task a file manager offers, by name ("delete", ...). Each kind is
// one file of this folder that makes its task from a begin command's request, and one row
// of the table in discrete_task_kinds.cpp.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "filemanager/tasks/discrete_task.h"

namespace ha::tasks {

// What a begin command names: the folder of the items (a save: the destination folder)
// and the item names. An item list holding anything but strings is no item list.
struct DiscreteTaskRequest {
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> items;
};
// The names of an array of strings; none for anything else.
std::optional<std::vector<std::string>> itemNamesOf(const Value* items);

// Makes the kind's task, or none when the request lacks what the kind needs.
using DiscreteTaskMaker = std::shared_ptr<VLFileManagerDiscreteTask> (*)(const std::shared_ptr<VLFileManager>& fm,
                                                                        const DiscreteTaskRequest& request);
struct DiscreteTaskKind {
  std::string_view name;
  DiscreteTaskMaker make;
};
// The kind of that name; none for a kind not built.
const DiscreteTaskKind* findDiscreteTaskKind(std::string_view name);

}  // namespace ha::tasks
