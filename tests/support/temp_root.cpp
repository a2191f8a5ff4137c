/*
 * Redirects the process's system root to a fresh folder for an object's lifetime, and adds small
 * file helpers. The environment variable and SystemPaths change together: a reload follows the new
 * value in the constructor and the earlier one in the destructor. The destructor's body runs
 * before its members go, so the folder is deleted only after that.
 */
#include "support/temp_root.h"
#include "support/test_paths.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/process_spawn.h"
#include "platform/system_paths.h"

namespace ha::test {

TempRoot::TempRoot(bool installResources) : path_(dir_.path().string()) {
  if (const char* prev = std::getenv("HALVOAGENT_SYSROOT")) {
    hadPrevious_ = true;
    // Copied, since the setenv below may invalidate getenv's pointer.
    previous_ = prev;
  }
  ::setenv("HALVOAGENT_SYSROOT", path_.c_str(), 1);
  // An agent on a test root journals no volume unless its test names one: the machine's other
  // mounts come and go with other tests.
  ::setenv("HALVOAGENT_JOURNAL_VOLUMES", "", 0);
  SystemPaths::reload();
  if (installResources) {
    auto status = runProcess({std::string(HA_SOURCE_DIR) + "/scripts/install-dev-root.sh", path_});
    if (!status || *status != 0) std::fprintf(stderr, "TempRoot: install-dev-root.sh failed\n");
  }
}

TempRoot::~TempRoot() {
  if (hadPrevious_)
    ::setenv("HALVOAGENT_SYSROOT", previous_.c_str(), 1);
  else
    ::unsetenv("HALVOAGENT_SYSROOT");
  SystemPaths::reload();
}

// FTW_DEPTH visits a folder after its contents, so remove finds it empty.
void removeTree(const std::string& path) {
  ::nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// The umask narrows open's mode (0666 under 022 gives 0644), hence the fchmod.
bool writeTextFile(const std::string& path, const std::string& text, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::fchmod(fd, mode);
  return ::close(fd) == 0 && ok;
}

// A file that cannot be opened reads as "".
std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ha::test
