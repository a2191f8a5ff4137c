#pragma once
// The edge of an operation: perform() writes the audit entry line, runs the operation over
// the manager's store, writes the exit line with the code it leaves and its result, and
// returns its outcome, the result and the code together. The caller hands the code on (a
// command handler in its reply; the dispatcher makes it the session's last error).
//
//   auto exists = ops::perform(fm, "fileExistsAtPath:", {AuditArg::text(path)},
//                              ops::fileExistsAtPath, path);
//   return {Value::boolean(exists.value.exists), exists.leaves};
//
// Each result type names its audit text with an auditResult() overload next to its
// operation.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "filemanager/core/audit_scope.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// The audit texts of results of plain types. They are declared here, before perform(),
// because argument-dependent lookup never finds an overload for a std type in ha::ops.
inline AuditArg auditResult(bool b) { return AuditArg::plain(b ? "YES" : "NO"); }
// Numbers and bytes have no namespace of ours for the look-up to find their overloads in,
// so they are all declared here, before perform().
AuditArg auditResult(int32_t result);  // posix_calls.cpp
inline AuditArg auditResult(int16_t code) { return AuditArg::plain(std::to_string(code)); }
inline AuditArg auditResult(int64_t n) { return AuditArg::plain(std::to_string(n)); }
inline AuditArg auditResult(uint64_t n) { return AuditArg::plain(std::to_string(n)); }
inline AuditArg auditResult(const Bytes& b) { return AuditArg::plain(std::to_string(b.size()) + " bytes"); }
// A path or other text; "(null)" for none.
inline AuditArg auditResult(const std::optional<std::string>& text) {
  return text ? AuditArg::text(*text) : AuditArg::plain("(null)");
}
// Read bytes as a data value, by their size (a value read as it is sent is not read here).
inline AuditArg auditResult(const Value& data) { return AuditArg::plain(std::to_string(data.dataSize()) + " bytes"); }
inline AuditArg auditResult(const std::optional<Bytes>& data) {
  return AuditArg::plain(data ? std::to_string(data->size()) + " bytes" : "(null)");
}
// A value that may be missing (a collected dictionary, tags); comments_tags.cpp.
AuditArg auditResult(const std::optional<Value>& v);
inline AuditArg auditResult(const std::optional<std::vector<std::string>>& names) {
  return AuditArg::plain(names ? std::to_string(names->size()) + " names" : "(null)");
}

template <class Op, class... Args>
auto perform(VLFileManager& fm, std::string_view name, std::initializer_list<AuditArg> auditArgs, Op&& op,
             const Args&... args) {
  AuditScope audit(fm, name, auditArgs);
  auto outcome = op(fm, fm.store(), args...);
  if (fm.auditEnabled()) {
    audit.setResult(auditResult(outcome.value));
    audit.setCode(outcome.leaves.value());
  }
  return outcome;
}

}  // namespace ha::ops
