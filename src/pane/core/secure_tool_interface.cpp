/*
 * Carries one task to the helper tool; the first step that fails decides the reply: opening the
 * lock when asked, finding the tool, checking the task, running it. The lock is a
 * PolkitAuthorization made on first need and kept in view_, so later calls share its state. Its
 * changes are passed on to the delegate.
 */
#include "pane/core/secure_tool_interface.h"

#include <csignal>

#include "base/console_log.h"
#include "helper/dictionary_io.h"
#include "helper/helper_authorization.h"
#include "helper/helper_caller.h"
#include "helper/helper_errors.h"
#include "helper/helper_request.h"
#include "helper/helper_tool_location.h"

namespace ha {

namespace {

Value errorNumberReply(int error) {
  Value reply = Value::dictionary();
  reply.set(kMoreSecErrorNumberKey, Value(int32_t(error)));
  return reply;
}

}  // namespace

HSASecureToolInterface::HSASecureToolInterface() : HSASecureToolInterface(Options{}) {}

HSASecureToolInterface::HSASecureToolInterface(Options options) : options_(std::move(options)) {
  // Only what the caller left empty gets a default; beep has none, so it is tested before use.
  if (!options_.findTool) options_.findTool = [](std::string* path) { return MoreSecCopyHelperToolURLAndCheck(path); };
  if (options_.right.empty()) options_.right = kHelperToolRight;
}

HSASecureToolInterface::~HSASecureToolInterface() { deauthorize(); }

HSASecureToolInterface& HSASecureToolInterface::sharedInstance() {
  static HSASecureToolInterface instance;
  return instance;
}

PolkitAuthorization& HSASecureToolInterface::createAuthView() {
  if (!view_) {
    view_ = std::make_unique<PolkitAuthorization>(options_.right);
    view_->updateStatus();
    // Both callbacks read delegate_ when they fire, so a delegate set or cleared later takes
    // effect without remaking the lock.
    view_->didAuthorize = [this] {
      if (delegate_) delegate_->didAuthorize(*this);
    };
    view_->didDeauthorize = [this] {
      if (delegate_) delegate_->didDeauthorize(*this);
    };
  }
  return *view_;
}

void HSASecureToolInterface::deauthorize() {
  if (view_) view_->deauthorize();
}

std::optional<Value> HSASecureToolInterface::performCommandAuthenticated(const Value& task, bool useAuthorizationView) {
  // A tool that ends early must not end us with it.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return Value::dictionary();
  // An unlock the user refused answers at once: the tool's own check would only ask again.
  if (useAuthorizationView) {
    // A nonzero code becomes the reply, and the tool is not even looked for.
    if (int result = createAuthView().authorize(); result != 0) return errorNumberReply(result);
  }
  // Without the lock, the tool's own check asks the user through polkit.
  std::string toolPath;
  int found = options_.findTool(&toolPath);
  if (found == kHelperFolderIgnoresOwnership) {
    logError("The helper tool's folder cannot hold a setuid program; nothing was done.");
    if (options_.beep) options_.beep();
    return std::nullopt;
  }
  if (found != 0) return helperCallerRefusal();
  if (!isValidHelperRequest(task)) return helperCallerRefusal();
  std::optional<Value> reply;
  // A failed run and a missing reply both give an empty dictionary, since nullopt tells the caller
  // that no tool can run here.
  if (MoreSecExecuteRequestInHelperTool(toolPath, task, &reply) != 0 || !reply) return Value::dictionary();
  return reply;
}

}  // namespace ha
