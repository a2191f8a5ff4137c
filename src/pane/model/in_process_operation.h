#pragma once
// An operation the settings application runs in its own process: ops::perform, with the code
// it leaves kept as the manager's last error, which the volume model reads back after a
// failed call.
#include <initializer_list>
#include <string_view>
#include <utility>

#include "filemanager/ops/edge.h"

namespace ha::pane {

template <class Op, class... Args>
auto performInProcess(VLFileManager& fm, std::string_view name, std::initializer_list<AuditArg> auditArgs, Op&& op,
                      const Args&... args) {
  auto outcome = ops::perform(fm, name, auditArgs, std::forward<Op>(op), args...);
  if (const auto& code = outcome.leaves.value()) fm.setLastError(*code);
  return std::move(outcome.value);
}

}  // namespace ha::pane
