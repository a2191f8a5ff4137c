#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/linux_store.h"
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

}  // namespace

Result<std::vector<ZipMember>> LinuxStore::zipMembers(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Failure::fromErrno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure::fromErrno();
  if (S_ISDIR(st.st_mode)) return Failure{kDarwinEISDIR};
  if (!S_ISREG(st.st_mode)) return Failure{kDarwinEINVAL};
  auto members = readZipMembers(uint64_t(st.st_size), [&](uint64_t offset, size_t length) -> std::optional<Bytes> {
    Bytes bytes(length);
    size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd.get(), bytes.data() + done, length - done, off_t(offset + done));
      if (n <= 0) return std::nullopt;
      done += size_t(n);
    }
    return bytes;
  });
  if (!members) return Failure{kDarwinEINVAL};
  return std::move(*members);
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
