// The agent's helper tool's command procedure.
#include <grp.h>
#include <unistd.h>

#include "base/console_log.h"
#include "helper/agent_tool_tasks.h"
#include "helper/helper_authorization.h"
#include "helper/helper_errors.h"
#include "helper/helper_request.h"
#include "helper/preference_scope.h"
#include "helper/privileges.h"

namespace ha {

namespace {

// Root for the task, in every ID, group 0 included and no other groups: what the task
// creates must not get the caller's group. Afterwards the caller's user and group, for good.
class RootForTask {
 public:
  // The caller's real IDs are saved before anything changes them. Effective root comes first
  // because setgroups and setresgid need the privilege, and the chain stops at the first failure.
  // A -1 leaves the saved ID as it was.
  RootForTask() : realUid_(getuid()), realGid_(getgid()) {
    ok_ = MoreSecSetPrivilegedEUID() == 0 && setgroups(0, nullptr) == 0 && setresgid(0, 0, gid_t(-1)) == 0 &&
          setresuid(0, 0, uid_t(-1)) == 0;
  }
  ~RootForTask() {
    // This also runs when the constructor failed halfway. The real IDs go back while root is still
    // held, and root is given up last. If a step fails, the process ends at once rather than carry
    // on with root's IDs.
    if (setresgid(realGid_, gid_t(-1), gid_t(-1)) != 0 || setresuid(realUid_, uid_t(-1), uid_t(-1)) != 0 ||
        MoreSecPermanentlySetNonPrivilegedEUID() != 0)
      _exit(MoreSecErrorToHelperToolResult(kHelperToolExitStatus4));
  }
  bool ok() const { return ok_; }

 private:
  uid_t realUid_;
  gid_t realGid_;
  bool ok_ = false;
};

}  // namespace

int PerformCommand(const HelperAuthorization& auth, const Value& request, std::optional<Value>& reply) {
  if (int refused = helperToolValidationResult(request)) return refused;

  HelperCaller caller;
  std::string why;
  if (!identifyHelperCaller(auth, &caller, &why)) {
    logError("Helper tool: %s", why.c_str());
    return kHelperAuthorizationDenied;
  }
  if (int status = checkHelperRight(caller, kHelperToolRight)) return status;

  // The home comes from the identified caller's account, not from the request; it stays empty when
  // the account is unknown.
  auto account = accountById(caller.uid);
  std::string home = account ? account->home : "";
  const HelperTask task = helperTaskOf(request);
  // Declared only after validation and the right check, so a refused request never reaches root.
  // It lasts until the function returns, so the reply is built as root.
  RootForTask root;
  if (!root.ok()) {
    logError("Helper tool: cannot become root for the task");
    return kHelperToolExitStatus1;
  }
  // A failed job is reported in the reply string, not in the exit status, which is 0 for every
  // task that was run.
  switch (task) {
    case HelperTask::LoadJob:
    case HelperTask::UnloadJob:
    case HelperTask::StartJob:
    case HelperTask::StopJob:
      reply = Value::dictionary();
      reply->set(kHelperReturnStringKey, Value(performJobTask(request, home)));
      break;
    case HelperTask::ReadValue:
    case HelperTask::WriteValue:
    case HelperTask::ReadDomain:
      reply = performPreferenceTask(request);
      break;
  }
  return 0;
}

}  // namespace ha
