// Tasks 1 to 4: the job files of the launch folders, run by the service manager.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/console_log.h"
#include "base/unique_fd.h"
#include "helper/agent_tool_tasks.h"
#include "helper/helper_request.h"
#include "helper/root_only_path.h"
#include "helper/task_children.h"
#include "platform/job_spec.h"
#include "platform/service_control.h"
#include "platform/system_paths.h"

namespace ha {

namespace {

// For failures of the service manager's side; a refused job file is logged and returned by
// performJobTask without this.
std::string taskFailed(const std::string& reason) {
  logError("Exception: %s raised in PerformTask(), reason: %s", "JobControlException", reason.c_str());
  return helperErrorReturnString(reason);
}

// The job file's label, when the file is one only root could have written: it names a
// program that will run as root.
std::optional<std::string> trustedJobLabel(const std::string& path, std::string* why) {
  // The file is opened once, and the checks and the parsing both use this descriptor, so the label
  // comes from the same inode that passed.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    *why = "cannot open the job file " + path + ": " + strerror(errno);
    return std::nullopt;
  }
  std::string reason;
  // Both tests are needed: a root-owned file in a folder that others can write could be swapped
  // for another. The reason is that of the first test to fail.
  if (!isRootOnlyFile(fd.get(), &reason) || !isRootOnlyFolderChain(path, &reason)) {
    *why = "the job file " + path + " is not root's alone: " + reason;
    return std::nullopt;
  }
  auto job = JobSpec::readFile("/proc/self/fd/" + std::to_string(fd.get()), why);
  if (!job) return std::nullopt;
  return job->label;
}

}  // namespace

// Codes outside 2 to 5, such as 0 or 99, mean the folder below `home`. Whichever folder comes out,
// performJobTask still puts the file through trustedJobLabel.
std::string launchFolderForCode(int64_t code, const std::string& home) {
  switch (code) {
    case 2:
      return SystemPaths::get(SystemPath::LaunchAgentsDir);
    case 3:
      return SystemPaths::get(SystemPath::LaunchDaemonsDir);
    case 4:
      return SystemPaths::get(SystemPath::SystemLaunchAgentsDir);
    case 5:
      return SystemPaths::get(SystemPath::SystemLaunchDaemonsDir);
    default:
      return home + kUserLaunchAgentsSubfolder;
  }
}

// The keys a task uses must be present in the request, because the results of find are
// dereferenced directly.
std::string performJobTask(const Value& request, const std::string& home) {
  const HelperTask task = helperTaskOf(request);
  // Lives until the function returns, so programs started meanwhile have /dev/null on descriptors
  // 0 and 1 and cannot write into a reply stream there. Its destructor puts both back before the
  // caller can send the reply.
  TaskChildState childState;
  ServiceControl control;
  std::string error;
  bool done = false;
  if (task == HelperTask::LoadJob || task == HelperTask::UnloadJob) {
    std::string path = launchFolderForCode(request.find(kHelperFolderKey)->intValue(), home) + "/" +
                       request.find(kHelperFilenameKey)->stringValue();
    // The label is fetched for a load too, although only an unload uses it, because fetching it is
    // what checks the file. A load then looks the path up a second time and relies on the
    // root-only folders for finding the same file.
    std::optional<std::string> label = trustedJobLabel(path, &error);
    if (!label) {
      logError("Helper tool: %s", error.c_str());
      return helperErrorReturnString(error);
    }
    // Without the option key the change is kept for later starts of the system too.
    bool persistent = !request.find(kHelperOptionKeyDownKey)->boolValue();
    if (task == HelperTask::LoadJob)
      done = persistent ? control.load(path, &error) : control.loadForSession(path, &error);
    else
      done = persistent ? control.unload(*label, &error) : control.unloadForSession(*label, &error);
  } else {
    // Starting and stopping go by label alone, so no job file is opened or checked on this branch.
    const std::string& label = request.find(kHelperLabelKey)->stringValue();
    done = task == HelperTask::StartJob ? control.start(label, &error) : control.stop(label, &error);
  }
  return done ? kHelperTaskSuccessful : taskFailed(error);
}

}  // namespace ha
