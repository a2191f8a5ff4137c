#pragma once
// The audit lines of one operation: the entry line when the scope begins, the exit line
// when it ends (on every path out, an exception included). Nothing is written, and no text
// is built, while the session's auditing is off.
//
//   AuditScope audit(fm, "lockFileAtPath:", {AuditArg::text(path)});
//   ...
//   audit.setResult(AuditArg::plain(ok ? "YES" : "NO"));
//   audit.setCode(code);
//
// The exit line reads "<operation> errcode: <the code the operation leaves>" and,
// once a result was set, " result: <result>". The threaded-command queries name the
// command instead of the code: "<operation> <first argument: the ID> result: <result>".
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "filemanager/core/file_manager.h"

namespace ha {

class AuditScope {
 public:
  enum class ExitLine : uint8_t { CodeAndResult, CommandAndResult };

  AuditScope(VLFileManager& fm, std::string_view operation, std::initializer_list<AuditArg> args = {},
             ExitLine form = ExitLine::CodeAndResult);
  ~AuditScope();
  AuditScope(const AuditScope&) = delete;
  AuditScope& operator=(const AuditScope&) = delete;

  void setResult(AuditArg result) { result_ = std::move(result); }
  // The code the operation leaves (0 until set).
  void setCode(int32_t code) { code_ = code; }

 private:
  VLFileManager& fm_;
  std::string_view operation_;
  ExitLine form_;
  std::string command_;  // the first argument, kept for the CommandAndResult form only
  std::optional<AuditArg> result_;
  int32_t code_ = 0;
};

// The text of an argument or result as an audit line shows it.
std::string auditText(const AuditArg& arg);

}  // namespace ha
