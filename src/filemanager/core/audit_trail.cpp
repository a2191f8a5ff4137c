// The audit trail: the lines around an operation and the threaded commands' lines.
#include <unistd.h>

#include "base/console_log.h"
#include "filemanager/core/audit_scope.h"
#include "filemanager/core/file_manager.h"

using namespace ha;

namespace {

std::string threadDescription() {
  std::string name = currentThreadName();
  // Gives "Thread[4242,'copy']", or "Thread[4242]" for a thread without a name.
  std::string text = "Thread[" + std::to_string(gettid());
  if (!name.empty()) text += ",'" + name + "'";
  return text + "]";
}

}  // namespace

// ---- Audit trail ----

void VLFileManager::setAuditEnabled(bool on) {
  ha::MutexLock lock(monitor_);
  // The switches and the depth are atomics because the audit calls read them without taking
  // monitor_.
  hasAuditThread_.store(on);
  auditFlag_.store(on);
  callDepth_.store(0);
}

bool VLFileManager::auditEnabled() const { return hasAuditThread_.load() && auditFlag_.load(); }

bool VLFileManager::shouldPostAuditStartMessage() {
  if (!auditEnabled()) return false;
  // fetch_add gives the depth before this call and the end message tests the depth after its own
  // step, so from 0 both see 0 and post. An operation that began with auditing off takes 0 to -1
  // at its end, which still passes.
  return callDepth_.fetch_add(1) > -10000;
}

bool VLFileManager::shouldPostAuditEndMessage() {
  if (!auditEnabled()) return false;
  return callDepth_.fetch_sub(1) - 1 > -9999;
}

std::string VLFileManager::auditDescription() const {
  return "VLFileManager[" + std::to_string(instanceID()) + "]-" + threadDescription();
}

void VLFileManager::auditEntry(std::string_view operation, std::initializer_list<AuditArg> args) {
  if (!shouldPostAuditStartMessage()) return;
  std::string line = "<FMAudit> " + auditDescription() + ": ";
  line += operation;
  for (const auto& a : args) line += ' ' + auditText(a);
  logMessage(line);
}

void VLFileManager::auditExit(std::string_view operation, const std::function<std::string()>& tail) {
  if (!shouldPostAuditEndMessage()) return;
  std::string line = "<FMAudit> " + auditDescription() + ": ";
  line += operation;
  // `tail` runs only past the check above, so no result text is built while auditing is off.
  line += ' ' + tail();
  logMessage(line);
}

void VLFileManager::auditCommandLine(std::string_view what, std::string_view operation) {
  if (!auditFlag_.load()) return;
  std::string line = "<FMAudit> " + auditDescription() + " ";
  line += what;
  line += ": ";
  line += operation;
  logMessage(line);
}

// ---- One operation's lines ----

std::string ha::auditText(const AuditArg& a) {
  switch (a.kind) {
    case AuditArg::Kind::Text:
      return "\"" + a.value + "\"";
    case AuditArg::Kind::Plain:
      return a.value;
    case AuditArg::Kind::Secret:
      return "<redacted>";
  }
  return {};
}

// operation_ is only a view: the caller's text must outlive the scope, since the destructor prints
// it.
AuditScope::AuditScope(VLFileManager& fm, std::string_view operation, std::initializer_list<AuditArg> args,
                       ExitLine form)
    : fm_(fm), operation_(operation), form_(form) {
  fm_.auditEntry(operation, args);
  // The argument list does not outlast the constructor call, so the first argument's text is
  // copied now for the exit line.
  if (form_ == ExitLine::CommandAndResult && args.size() > 0 && fm_.auditEnabled()) command_ = auditText(*args.begin());
}

AuditScope::~AuditScope() {
  // The lambda runs inside the destructor, while the members still exist, and sees the last code
  // and result set.
  fm_.auditExit(operation_, [this] {
    std::string tail = form_ == ExitLine::CodeAndResult ? "errcode: " + std::to_string(code_) : command_;
    if (result_) tail += " result: " + auditText(*result_);
    return tail;
  });
}
