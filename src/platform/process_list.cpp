/*
 * Walks the numeric entries of /proc and keeps the processes whose command name and argv[0] match,
 * then filters by real user and mount namespace when asked. GetAllPIDsForProcessName does the
 * scan; the other two entry points call it with room for one PID and judge by its status. Each
 * process is examined through one open descriptor of its folder, so the checks cannot mix two
 * processes when a PID is reused midway.
 */
#include "platform/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "platform/system_paths.h"

namespace ha {

namespace {

constexpr size_t kCommandNameLength = 15;  // TASK_COMM_LEN - 1
constexpr size_t kArgvNameLength = 16;

// A small file of /proc/<pid>, relative to the process's folder; "" when unreadable.
std::string readProcFile(int processFolder, const char* name) {
  UniqueFd fd(openat(processFolder, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buffer[4096];
  ssize_t n;
  while (text.size() < 64 * 1024 && (n = read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  return text;
}

// The link's text names the namespace, so two processes share one when their texts are equal.
std::string mountNamespaceAt(int processFolder) {
  char target[128];
  ssize_t n = readlinkat(processFolder, "ns/mnt", target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : std::string();
}

std::optional<uid_t> realUidOf(int processFolder) {
  std::string status = readProcFile(processFolder, "status");
  // The leading newline ties the match to the start of a line. Skipping its 5 characters leaves
  // four numbers, of which strtoul reads the first, the real uid.
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  return uid_t(strtoul(status.c_str() + at + 5, nullptr, 10));
}

bool nameMatches(int processFolder, std::string_view name) {
  std::string comm = readProcFile(processFolder, "comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  // For "HalvoAgentRemote" (16 characters) the kernel keeps "HalvoAgentRemot", so the last letter
  // is settled only by the argv[0] comparison below.
  if (comm != name.substr(0, kCommandNameLength)) return false;
  std::string cmdline = readProcFile(processFolder, "cmdline");
  std::string_view argv0(cmdline.c_str());  // up to the first NUL
  if (argv0.empty()) return false;
  if (size_t slash = argv0.rfind('/'); slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  return argv0.substr(0, kArgvNameLength) == name.substr(0, kArgvNameLength);
}

}  // namespace

int GetAllPIDsForProcessName(const char* name, pid_t* pids, size_t size, size_t* count, int* error,
                             const ProcessScanOptions& options) {
  if (!name || !pids || !count || size == 0) return kProcessBadArgument;
  memset(pids, 0, size * sizeof *pids);
  *count = 0;
  if (error) *error = 0;
  DIR* proc = opendir("/proc");
  if (!proc) {
    if (error) *error = errno;
    return kProcessTableUnreadable;
  }
  std::string ownNamespace;
  if (options.ownMountNamespaceOnly) {
    UniqueFd self(openat(dirfd(proc), "self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (self) ownNamespace = mountNamespaceAt(self.get());
  }
  int status = kProcessNotFound;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    // Entries such as "self" give 0 and are skipped, as is a name with anything after its digits.
    if (pid <= 0 || *end != '\0') continue;
    UniqueFd folder(openat(dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || !nameMatches(folder.get(), name)) continue;
    if (options.realUid && realUidOf(folder.get()) != options.realUid) continue;
    if (options.ownMountNamespaceOnly && mountNamespaceAt(folder.get()) != ownNamespace) continue;
    // Tested only once a further match turns up, so exactly `size` matches still end as
    // kProcessFound. The PIDs already stored stay valid.
    if (*count == size) {
      status = kProcessMoreThanRoom;
      break;
    }
    pids[(*count)++] = pid_t(pid);
    status = kProcessFound;
  }
  closedir(proc);
  return status;
}

pid_t GetPIDForProcessName(const char* name, const ProcessScanOptions& options) {
  pid_t pid = 0;
  size_t count = 0;
  int status = GetAllPIDsForProcessName(name, &pid, 1, &count, nullptr, options);
  return status == kProcessFound && count == 1 ? pid : -1;
}

bool isDaemonRunning() {
  ProcessScanOptions options;
  options.realUid = 0;
  options.ownMountNamespaceOnly = !SystemPaths::sysroot().empty();
  pid_t pid = 0;
  size_t count = 0;
  int status = GetAllPIDsForProcessName("HalvoAgentRemote", &pid, 1, &count, nullptr, options);
  // With room for one PID, a second match gives kProcessMoreThanRoom, which also means running.
  return status == kProcessFound || status == kProcessMoreThanRoom;
}

}  // namespace ha
