#include "support/private_mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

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

OtherTestsMountsDetacher::OtherTestsMountsDetacher()
    : prefix_((std::filesystem::temp_directory_path() / "ha-test-").string()), table_(1 << 20) {}

void OtherTestsMountsDetacher::detachNow() {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t length = 0;
  for (ssize_t n; length < table_.size() - 1 && (n = ::read(fd, table_.data() + length, table_.size() - 1 - length)) > 0;)
    length += size_t(n);
  ::close(fd);
  char* const end = table_.data() + length;
  for (char* line = table_.data(); line < end;) {
    char* next = static_cast<char*>(std::memchr(line, '\n', size_t(end - line)));
    if (!next) next = end;
    // The fifth field is the mount point, with a space, tab, newline or backslash as "\ooo".
    char* field = line;
    for (int skip = 0; skip < 4 && field < next; ++skip) {
      field = static_cast<char*>(std::memchr(field, ' ', size_t(next - field)));
      field = field ? field + 1 : next;
    }
    char* out = field;
    for (char* in = field; in < next && *in != ' ';) {
      if (*in == '\\' && next - in > 3) {
        *out++ = char((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
        in += 4;
      } else {
        *out++ = *in++;
      }
    }
    *out = '\0';
    if (std::strncmp(field, prefix_.c_str(), prefix_.size()) == 0) ::umount2(field, MNT_DETACH | UMOUNT_NOFOLLOW);
    line = next + 1;
  }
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
