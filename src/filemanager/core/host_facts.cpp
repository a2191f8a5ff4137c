// Facts about the machine and the process that the agent and the client read.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "filemanager/core/file_manager.h"
#include "filemanager/core/process_confinement.h"
#include "platform/machine_specific.h"

using namespace ha;

namespace {

// The passwd strings point into `buf`, so the path is returned as a copy. An unknown user makes
// getpwuid_r return 0 with a null `result`, hence the separate check.
std::optional<std::string> processUserHome() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_dir || !*pw.pw_dir)
    return std::nullopt;
  return std::string(pw.pw_dir);
}

// stat follows symbolic links, so a link to a folder counts as one.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool VLFileManager::isRunningWithRootPrivileges() { return geteuid() == 0; }

bool VLFileManager::hasFullDiskAccess() { return holdsFullDiskAccess(); }

std::optional<std::string> VLFileManager::computerName() { return VLBMachineSpecific::computerName(); }

// Tries each source in turn and takes the first non-empty answer, so the result is never empty.
// The zeroed buffer and the length of 255 keep the gethostname text terminated.
std::string VLFileManager::hostName() {
  if (auto name = computerName(); name && !name->empty()) return *name;
  if (auto serial = VLBMachineSpecific::machineSerialNumber(); !serial.empty()) return serial;
  if (auto mac = VLBMachineSpecific::primaryMACAddress(); mac && !mac->empty()) return *mac;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
  return "local";
}

// A configured path is returned unchecked. Otherwise the home is that of the effective user, and
// "/" answers when there is no home or no Documents folder in it.
std::string VLFileManager::defaultUserPath() const {
  if (auto s = settings(); !s->defaultUserPath.empty()) return s->defaultUserPath;
  if (auto home = processUserHome()) {
    std::string documents = *home + "/Documents";
    if (isFolder(documents)) return documents;
  }
  return "/";
}
