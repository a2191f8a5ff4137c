/*
 * Decides whether a folder tree holds a bootable system by looking for an os-release file and a
 * kernel image. bootabilityAtPath opens the root once and makes its lookups relative to that
 * descriptor, with openat2 refusing links on the way. The text and the kernel result then go to
 * bootabilityFromMarkers, which does no file access and derives the packed version through
 * osReleaseValue and packedOSVersion.
 */
#include "filemanager/macfs/boot_markers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/unique_fd.h"

namespace ha::macfs {
namespace {

constexpr size_t kOsReleaseLimit = 64 * 1024;

// A regular file strictly beneath `root`, no link on the way.
UniqueFd openRegularBeneath(int root, const std::string& relative) {
  open_how how{};
  // O_NONBLOCK matters because the type is checked after opening: a FIFO under this name would
  // otherwise block the open until a writer came.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // RESOLVE_NO_XDEV is not among the rules, so a file on another mount beneath the root, such as a
  // separate boot partition, still counts.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  UniqueFd fd(int(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

UniqueFd openFolderStrictlyBeneath(int root, const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return UniqueFd(int(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)));
}

std::optional<std::string> readOsRelease(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    text.append(buf, size_t(n));
    // An oversized file counts as unreadable rather than being cut short, and bootabilityAtPath
    // then tries its next location.
    if (text.size() > kOsReleaseLimit) return std::nullopt;
  }
  return text;
}

// The names in a folder beneath the root, none when it cannot be opened.
template <class F>
bool anyEntry(int root, const std::string& relative, F&& pred) {
  UniqueFd fd = openFolderStrictlyBeneath(root, relative);
  if (!fd) return false;
  DIR* dir = ::fdopendir(fd.release());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if ((found = pred(name))) break;
  }
  ::closedir(dir);
  return found;
}

// A matching name is not enough: the file must open as a regular one. A link boot/vmlinuz is
// passed over, while a real boot/vmlinuz-6.1 beside it counts. The modules folder is searched only
// when boot yields nothing.
bool kernelBeneath(int root) {
  auto regular = [&](const std::string& relative) { return bool(openRegularBeneath(root, relative)); };
  return anyEntry(root, "boot", [&](const std::string& n) { return n.starts_with("vmlinuz") && regular("boot/" + n); }) ||
         anyEntry(root, "usr/lib/modules", [&](const std::string& n) { return regular("usr/lib/modules/" + n + "/vmlinuz"); });
}

}  // namespace

std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // The "=" must follow the key directly, so that asking for VERSION does not match a VERSION_ID
    // line. The first matching line wins.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    // Quotes come off only as a matching pair; the length check keeps a lone quote from counting
    // as both ends. Escapes inside are left as they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

uint32_t packedOSVersion(std::string_view version) {
  uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3 && !version.empty(); ++i) {
    const size_t dot = version.find('.');
    std::string_view part = version.substr(0, dot);
    uint64_t n = 0;
    // from_chars stops at the first non-digit and leaves n at 0 when there is no digit: "9.3-rc"
    // gives 9, 3, 0.
    std::from_chars(part.data(), part.data() + part.size(), n);
    parts[i] = n;
    version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  }
  // The largest sum is 4,293,999,999, below the 32-bit limit of 4,294,967,295; a major of 4294
  // with both other parts at 999 would exceed it.
  return uint32_t(std::min<uint64_t>(parts[0], 4293) * 1000000 + std::min<uint64_t>(parts[1], 999) * 1000 +
                  std::min<uint64_t>(parts[2], 999));
}

Bootability bootabilityFromMarkers(const std::optional<std::string>& osRelease, bool kernelFound) {
  if (!osRelease || !kernelFound) return {};
  const auto version = osReleaseValue(*osRelease, "VERSION_ID");
  return {true, version ? packedOSVersion(*version) : 0};
}

Bootability bootabilityAtPath(const std::string& volumeRoot) {
  UniqueFd root(::open(volumeRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return {};
  std::optional<std::string> osRelease;
  // Where etc/os-release is a link, it is refused and the copy in usr/lib serves instead.
  for (const char* at : {"etc/os-release", "usr/lib/os-release"}) {
    if (UniqueFd fd = openRegularBeneath(root.get(), at)) {
      osRelease = readOsRelease(fd.get());
      if (osRelease) break;
    }
  }
  // Without os-release text the answer is already no, so the kernel search is skipped.
  return bootabilityFromMarkers(osRelease, osRelease && kernelBeneath(root.get()));
}

}  // namespace ha::macfs
