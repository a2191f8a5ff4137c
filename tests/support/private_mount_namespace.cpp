#include "support/private_mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace ha::test {

namespace {

// mountinfo writes a space, tab, newline and backslash in a path as an octal escape.
std::string unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += char(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool atOrBeneath(const std::string& path, const std::filesystem::path& folder) {
  const std::string f = folder.lexically_normal().string();
  return path == f || (path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '/');
}

}  // namespace

std::vector<std::string> otherTestsMounts(const std::vector<std::filesystem::path>& keep) {
  const std::string prefix = (std::filesystem::temp_directory_path() / "ha-test-").string();
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    point = unescaped(point);
    if (point.compare(0, prefix.size(), prefix) != 0) continue;
    if (std::any_of(keep.begin(), keep.end(), [&](const auto& k) { return atOrBeneath(point, k); })) continue;
    found.push_back(point);
  }
  // A mount point sorts before what is mounted beneath it: reversed, the innermost come first.
  std::sort(found.begin(), found.end(), std::greater<>());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

void detachMounts(const std::vector<std::string>& mounts) {
  for (const std::string& point : mounts) ::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
}

std::string enterPrivateMountNamespace(const std::vector<std::filesystem::path>& keep) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Private first: a detach below must not reach the mounts it was copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private /: ") + std::strerror(errno);
  detachMounts(otherTestsMounts(keep));
  return {};
}

}  // namespace ha::test
