#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/path_parts.h"
#include "platform/process_spawn.h"

namespace ha::macfs {
namespace {

class ChildToolRun final : public ToolRun {
 public:
  explicit ChildToolRun(pid_t pid) : pid_(pid) {}
  ~ChildToolRun() override { wait(); }
  int wait() override {
    if (pid_ > 0) {
      auto status = waitForProcess(pid_);
      pid_ = 0;
      status_ = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    return status_;
  }

 private:
  pid_t pid_;
  int status_ = -1;
};

// A final link is followed, but no descriptor's link on its way (62, ELOOP): a client's link
// to /proc/<the agent>/fd/N/... would read a file the agent holds for another session.
Result<UniqueFd> openArchiveFile(const std::string& path) {
  if (holdsNul(path)) return Failure{kDarwinEINVAL};
  const PathAt at = pathAt(path);
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  UniqueFd fd(int(::syscall(SYS_openat2, at.dirfd, at.name, &how, sizeof how)));
  if (!fd) return Failure::fromErrno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure::fromErrno();
  if (S_ISDIR(st.st_mode)) return Failure{kDarwinEISDIR};
  if (!S_ISREG(st.st_mode)) return Failure{kDarwinEINVAL};
  return fd;
}

Result<std::vector<ZipMember>> membersOfArchiveFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failure::fromErrno();
  auto members = readZipMembers(uint64_t(st.st_size), [&](uint64_t offset, size_t length) -> std::optional<Bytes> {
    Bytes bytes(length);
    size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd, bytes.data() + done, length - done, off_t(offset + done));
      if (n <= 0) return std::nullopt;
      done += size_t(n);
    }
    return bytes;
  });
  if (!members) return Failure{kDarwinEINVAL};
  return std::move(*members);
}

// The agent's descriptor as a child process names it: the kernel resolves the link to the
// open file or folder itself, wherever its path now leads.
std::string agentDescriptorPath(int fd) {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

class LinuxHeldArchive final : public HeldArchive {
 public:
  explicit LinuxHeldArchive(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<std::vector<ZipMember>> members() override { return membersOfArchiveFile(fd_.get()); }
  std::string toolPath() const override { return agentDescriptorPath(fd_.get()); }

 private:
  UniqueFd fd_;
};

}  // namespace

Result<std::vector<ZipMember>> LinuxStore::zipMembers(const std::string& path) {
  auto fd = openArchiveFile(path);
  if (!fd) return Failure{fd.error()};
  return membersOfArchiveFile(fd->get());
}

Result<std::unique_ptr<HeldArchive>> LinuxStore::holdArchive(const std::string& path) {
  auto fd = openArchiveFile(path);
  if (!fd) return Failure{fd.error()};
  return std::unique_ptr<HeldArchive>(std::make_unique<LinuxHeldArchive>(std::move(fd.value())));
}

Result<std::unique_ptr<HeldFolder>> LinuxStore::makePrivateFolder(const HeldFolder& folder, const std::string& name) {
  if (auto made = createDirectory(folder.entryPath(name), 0700); !made) return Failure{made.error()};
  auto held = holdFolderEntry(folder, name);
  if (!held) return Failure{held.error()};
  // The folder's owner can swap another folder in under the name before it is opened: only
  // an empty folder of the agent's own with no access for others is the one just made.
  struct stat st {};
  if (::stat((*held)->entryPath(".").c_str(), &st) != 0) return Failure::fromErrno();
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) return Failure{kDarwinEPERM};
  auto names = heldFolderNames(**held);
  if (!names || !names->empty()) return Failure{kDarwinEPERM};
  return std::move(held.value());
}

std::string LinuxStore::toolPath(const HeldFolder& folder) {
  // A held folder's own path is "/proc/self/fd/N/.": the child names descriptor N of the agent.
  const std::string own = folder.entryPath(".");
  const std::string_view descriptor = std::string_view(own).substr(0, own.size() - 2);
  if (!own.ends_with("/.") || !isOwnDescriptorPath(descriptor)) return own;
  return agentDescriptorPath(std::stoi(std::string(descriptor.substr(descriptor.rfind('/') + 1))));
}

std::unique_ptr<ToolRun> LinuxStore::startTool(const std::vector<std::string>& argv, const std::string& folder) {
  SpawnOptions options;
  options.newSession = true;
  options.nullStandardStreams = true;
  options.workingFolder = folder;
  auto pid = spawnProcess(argv, options);
  if (!pid) return nullptr;
  return std::make_unique<ChildToolRun>(*pid);
}

}  // namespace ha::macfs
