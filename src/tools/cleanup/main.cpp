// HalvoAgentCleanupTool: removes the system from the machine or from user accounts. It
// asks the monitor to quit, unloads the agent's job, deletes the files of a file list and
// removes the monitor's login items of one user, the running user or every user.
//
// Exit status 0 when everything asked was done, 1 when an unload, a deletion, a user's
// login items or the file list failed (each failure is logged), 2 when the command line
// holds a long option it does not know (it then does nothing).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/console_log.h"
#include "base/unique_fd.h"
#include "helper/agent_tool_tasks.h"
#include "helper/root_only_path.h"
#include "platform/command_line.h"
#include "platform/distributed_notifications.h"
#include "platform/job_spec.h"
#include "platform/service_control.h"
#include "tools/cleanup/cleanup_options.h"
#include "tools/cleanup/file_list.h"
#include "tools/cleanup/user_cleanup.h"

namespace ha {
namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// Unloads the agent's job for good, when its job file is there. The label comes only from
// a job file that root alone could have written: root stops what it names.
bool unloadAgentJob() {
  std::string path = launchFolderForCode(3, "") + "/" + kAgentJobFileName;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd && errno == ENOENT) return true;
  std::string why;
  if (!fd) {
    logError("Could not read the job file %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  if (!isRootOnlyFile(fd.get(), &why) || !isRootOnlyFolderChain(path, &why)) {
    logError("The job file %s is not root's alone: %s", path.c_str(), why.c_str());
    return false;
  }
  auto job = JobSpec::readFile("/proc/self/fd/" + std::to_string(fd.get()), &why);
  if (!job) {
    logError("Could not read the job file %s: %s", path.c_str(), why.c_str());
    return false;
  }
  ServiceControl control;
  if (control.unload(job->label, &why)) return true;
  const ServiceControl::Command& command = control.lastCommand();
  logError("Error '%d' occurred while attempting to execute command, '%s'.", command.status,
           joined(command.argv).c_str());
  return false;
}

bool isExistingFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class UserCleanup {
 public:
  explicit UserCleanup(std::optional<FileList> list) : list_(std::move(list)) {}

  // The monitor's login items of `name` and the list's entries beneath its home. Nothing
  // happens for a user without a home folder.
  bool process(const std::string& name) {
    if (name.empty()) return true;
    auto user = lookUpUser(name);
    struct stat st;
    if (!user || user->home.empty() || stat(user->home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    bool done = true;
    if (name == self_.value_or("") && (geteuid() != 0 || name == "root")) {
      done = removeOwnMonitorLoginItems(user->home);
    } else if (geteuid() == 0) {
      done = removeMonitorLoginItemsAsUser(*user);
    } else {
      logError("Could not update the login items of %s: that needs root", name.c_str());
      done = false;
    }
    if (list_) done = deleteListedItems(user->home, list_->userDomain) && done;
    return done;
  }

  const std::optional<std::string>& self() const { return self_; }

 private:
  std::optional<FileList> list_;
  std::optional<std::string> self_ = currentUserName();
};

int run(int argc, char** argv) {
  answerHelpOrVersion(argc, argv, "HalvoAgentCleanupTool", kCleanupUsage);
  CleanupOptions options = parseCleanupOptions(argc, argv);
  if (!options.refusedLongOption.empty())
    return usageError("HalvoAgentCleanupTool", kCleanupUsage, "unknown option " + options.refusedLongOption);
  if (options.users == CleanupUsers::LoginItemsOnly) {
    auto self = currentUserName();
    auto user = self ? lookUpUser(*self) : std::nullopt;
    if (!user) return 0;
    return removeOwnMonitorLoginItems(user->home) ? 0 : 1;
  }

  bool done = true;
  DistributedNotificationCenter::shared().post(kNotificationMonitorShouldQuit);
  done = unloadAgentJob() && done;

  std::optional<FileList> list;
  if (options.listPath && isExistingFile(*options.listPath)) {
    std::string why;
    list = readFileList(*options.listPath, &why);
    if (!list) {
      logError("Could not read the file list %s: %s", options.listPath->c_str(), why.c_str());
      done = false;
    }
  }
  if (list) done = deleteListedItems(options.rootFolder, list->localDomain) && done;

  UserCleanup users(std::move(list));
  switch (options.users) {
    case CleanupUsers::All: {
      std::vector<std::string> names = directoryUserNames();
      for (const std::string& name : names) done = users.process(name) && done;
      if (users.self() && std::find(names.begin(), names.end(), *users.self()) == names.end())
        done = users.process(*users.self()) && done;
      break;
    }
    case CleanupUsers::Current:
      done = users.process(users.self().value_or("")) && done;
      break;
    case CleanupUsers::Named:
      done = users.process(options.userName) && done;
      break;
    case CleanupUsers::None:
    case CleanupUsers::LoginItemsOnly:
      break;
  }
  return done ? 0 : 1;
}

}  // namespace
}  // namespace ha

int main(int argc, char** argv) { return ha::run(argc, argv); }
