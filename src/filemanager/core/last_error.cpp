// The last error of each (thread, file manager) pair, and the audit trail.
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "base/console_log.h"
#include "filemanager/core/audit_scope.h"
#include "filemanager/core/file_manager.h"

using namespace ha;

namespace {

// The calling thread's codes by the instance ID they were stored under. A session's
// connections share one manager on different threads; each must read only its own code.
thread_local std::unordered_map<int32_t, int32_t> tLastErrors;

std::string threadDescription() {
  std::string name = currentThreadName();
  std::string text = "Thread[" + std::to_string(gettid());
  if (!name.empty()) text += ",'" + name + "'";
  return text + "]";
}

}  // namespace

// The instance's key is settled on the first call and never changes afterwards, because each
// thread's map is indexed by it. Later calls read the key without taking the lock.
void VLFileManager::setLastError(int32_t code) {
  int32_t key = errorKeyID_.load(std::memory_order_acquire);
  if (key == 0) {
    std::lock_guard lock(errorMutex_);
    // Read again under the lock: another thread may have settled the key between the first load
    // and here. An instance ID that is already set is kept as the key.
    key = errorKeyID_.load();
    if (key == 0) {
      if (instanceID_.load() == 0) instanceID_.store(newFileManagerInstanceID());
      key = instanceID_.load();
      errorKeyID_.store(key, std::memory_order_release);
    }
  }
  tLastErrors[key] = code;
  // Success also clears errno, while a nonzero code leaves errno as it was.
  if (code == 0) errno = 0;
}

// Only looks up: no key is made and no entry added, so an instance or a thread that never stored a
// code reads 0.
int32_t VLFileManager::lastError() const {
  int32_t key = errorKeyID_.load(std::memory_order_acquire);
  if (key == 0) return 0;
  auto it = tLastErrors.find(key);
  return it == tLastErrors.end() ? 0 : it->second;
}

int32_t VLFileManager::lastErrorNoDiags() const { return lastError(); }

// Erases the calling thread's entry only; other threads keep theirs, since each map is
// thread-local.
void VLFileManager::forgetLastErrorOfThisThread() {
  int32_t key = errorKeyID_.load();
  if (key != 0) tLastErrors.erase(key);
}

// ---- Audit trail ----

void VLFileManager::setAuditEnabled(bool on) {
  std::lock_guard lock(monitor_);
  hasAuditThread_.store(on);
  auditFlag_.store(on);
  callDepth_.store(0);
}

bool VLFileManager::auditEnabled() const { return hasAuditThread_.load() && auditFlag_.load(); }

// Counts an operation in, only while auditing is on. The test uses the depth before the increment
// and the end test uses the depth after its decrement, so a lone operation starting at depth 0
// sees 0 both times.
bool VLFileManager::shouldPostAuditStartMessage() {
  if (!auditEnabled()) return false;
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

// `tail` is a callback so that its text is built only when the line is really written. It runs
// before this call returns.
void VLFileManager::auditExit(std::string_view operation, const std::function<std::string()>& tail) {
  if (!shouldPostAuditEndMessage()) return;
  std::string line = "<FMAudit> " + auditDescription() + ": ";
  line += operation;
  line += ' ' + tail();
  logMessage(line);
}

// Tests the flag alone and leaves the call depth untouched, so it needs no matching exit line.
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
  // Reached only by a kind outside the enumerators, which gives empty text.
  return {};
}

// The command text is copied now because the argument list does not outlive the constructor call,
// while the exit line needs it in the destructor. It stays empty when auditing is off at this
// point.
AuditScope::AuditScope(VLFileManager& fm, std::string_view operation, std::initializer_list<AuditArg> args,
                       ExitLine form)
    : fm_(fm), operation_(operation), form_(form) {
  fm_.auditEntry(operation, args);
  if (form_ == ExitLine::CommandAndResult && args.size() > 0 && fm_.auditEnabled()) command_ = auditText(*args.begin());
}

// Writes the exit line on every way out of the scope, early returns and exceptions included. With
// code -43 and no result set, the tail reads "errcode: -43".
AuditScope::~AuditScope() {
  fm_.auditExit(operation_, [this] {
    std::string tail = form_ == ExitLine::CodeAndResult ? "errcode: " + std::to_string(code_) : command_;
    if (result_) tail += " result: " + auditText(*result_);
    return tail;
  });
}
