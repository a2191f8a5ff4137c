#include "filemanager/core/process_confinement.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/system_paths.h"

namespace ha {

namespace {

// The inode number the kernel gives the initial user namespace.
constexpr ino_t kInitialUserNamespaceInode = 0xEFFFFFFDu;

std::optional<std::string> readSmallFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n < 0) return std::nullopt;  // EINVAL: no such module behind the file
  return std::string(buffer, size_t(n));
}

}  // namespace

bool isInInitialUserNamespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/user", &st) == 0 && st.st_ino == kInitialUserNamespaceInode;
}

std::optional<std::string> appArmorLabel() {
  if (auto label = readSmallFile("/proc/self/attr/apparmor/current")) return label;
  // Older kernels have only the shared file, which belongs to whichever module is loaded:
  // read it as AppArmor's only when AppArmor is the one (an SELinux context is not a profile).
  auto enabled = readSmallFile(SystemPaths::get(SystemPath::AppArmorEnabled).c_str());
  if (!enabled || enabled->empty() || (*enabled)[0] != 'Y') return std::nullopt;
  return readSmallFile("/proc/self/attr/current");
}

bool appArmorLabelIsUnconfined(std::string_view label) {
  while (!label.empty() && (label.back() == '\n' || label.back() == '\0')) label.remove_suffix(1);
  return label.empty() || label == "unconfined";
}

bool holdsFullDiskAccess() {
  // Root without both capabilities (a confined service) cannot, nor can root of a
  // container's user namespace or a process under an AppArmor profile.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  constexpr uint32_t kNeeded = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  if ((data[0].effective & kNeeded) != kNeeded || !isInInitialUserNamespace()) return false;
  const auto label = appArmorLabel();
  return !label || appArmorLabelIsUnconfined(*label);
}

bool selinuxEnforces() {
  const auto state = readSmallFile(SystemPaths::get(SystemPath::SelinuxEnforce).c_str());
  return state && !state->empty() && (*state)[0] == '1';
}

}  // namespace ha
