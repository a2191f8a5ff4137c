// Facts about the machine and the process that the agent and the client read.
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "filemanager/core/file_manager.h"
#include "filemanager/core/process_confinement.h"
#include "platform/machine_specific.h"

using namespace ha;

namespace {

std::optional<std::string> processUserHome() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_dir || !*pw.pw_dir)
    return std::nullopt;
  return std::string(pw.pw_dir);
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool VLFileManager::isRunningWithRootPrivileges() { return geteuid() == 0; }

bool VLFileManager::hasFullDiskAccess() {
  // Reading every folder needs both capabilities in the effective set; root without them
  // (a confined service) cannot, nor can root of a container's user namespace or a process
  // under an AppArmor profile.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  constexpr uint32_t kNeeded = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  if ((data[0].effective & kNeeded) != kNeeded || !isInInitialUserNamespace()) return false;
  const auto label = appArmorLabel();
  return !label || appArmorLabelIsUnconfined(*label);
}

std::optional<std::string> VLFileManager::computerName() { return VLBMachineSpecific::computerName(); }

std::string VLFileManager::hostName() {
  if (auto name = computerName(); name && !name->empty()) return *name;
  if (auto serial = VLBMachineSpecific::machineSerialNumber(); !serial.empty()) return serial;
  if (auto mac = VLBMachineSpecific::primaryMACAddress(); mac && !mac->empty()) return *mac;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
  return "local";
}

std::string VLFileManager::defaultUserPath() const {
  if (auto s = settings(); !s->defaultUserPath.empty()) return s->defaultUserPath;
  if (auto home = processUserHome()) {
    std::string documents = *home + "/Documents";
    if (isFolder(documents)) return documents;
  }
  return "/";
}
