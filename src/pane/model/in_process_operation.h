#pragma once
// An operation the settings application runs in its own process: ops::perform, with the code
// it leaves kept in the caller's last error (a volume file manager's, which its model reads
// back after a failed call, as it reads a remote session's).
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "filemanager/ops/edge.h"

namespace ha::pane {

template <class Op, class... Args>
auto performInProcess(std::atomic<int32_t>& lastError, VLFileManager& fm, std::string_view name,
                      std::initializer_list<AuditArg> auditArgs, Op&& op, const Args&... args) {
  auto outcome = ops::perform(fm, name, auditArgs, std::forward<Op>(op), args...);
  lastError.store(outcome.leaves.value());
  return std::move(outcome.value);
}

}  // namespace ha::pane
