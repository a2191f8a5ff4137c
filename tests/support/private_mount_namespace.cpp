/*
 * Enters a private mount namespace and lets go of the mounts of other tests copied into it. The
 * mount table is read into a buffer allocated beforehand, before the first detach changes it, then
 * parsed and unescaped in place; mount points that start with the tests' folder prefix are
 * detached.
 */
#include "support/private_mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ha::test {

OtherTestsMountsDetacher::OtherTestsMountsDetacher()
    : prefix_((std::filesystem::temp_directory_path() / "ha-test-").string()), table_(1 << 20) {}

void OtherTestsMountsDetacher::detachNow() {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t length = 0;
  // One byte stays free so that the terminator written after a mount point cannot fall outside the
  // buffer.
  for (ssize_t n; length < table_.size() - 1 && (n = ::read(fd, table_.data() + length, table_.size() - 1 - length)) > 0;)
    length += size_t(n);
  ::close(fd);
  char* const end = table_.data() + length;
  for (char* line = table_.data(); line < end;) {
    char* next = static_cast<char*>(std::memchr(line, '\n', size_t(end - line)));
    if (!next) next = end;
    // The fifth field is the mount point, with a space, tab, newline or backslash as "\ooo".
    char* field = line;
    // In "36 35 98:0 / /tmp/x rw" four spaces are passed, which leaves field at "/tmp/x".
    for (int skip = 0; skip < 4 && field < next; ++skip) {
      field = static_cast<char*>(std::memchr(field, ' ', size_t(next - field)));
      field = field ? field + 1 : next;
    }
    char* out = field;
    for (char* in = field; in < next && *in != ' ';) {
      // The space in "/a\040b" is decoded as 0*64 + 4*8 + 0 = 32. Since out never overtakes in,
      // the text can shrink in place.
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

std::string enterPrivateMountNamespace() {
  OtherTestsMountsDetacher others;
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Private first: a detach below must not reach the mounts it was copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private /: ") + std::strerror(errno);
  others.detachNow();
  return {};
}

}  // namespace ha::test
