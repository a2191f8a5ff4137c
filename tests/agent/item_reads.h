#pragma once
// What the agent tests read of an item on a volume, with the system calls themselves: its
// data, its status, its inode flags and its raw extended attributes; and all of that for a
// whole tree. Inode flags are also set here, the way a user's chattr would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>

namespace ha::test {

inline std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Every extended attribute of the item itself, by Linux name: the client's (user.*), the
// agent's private ones (trusted.halvoagent.*) and the POSIX ACL (system.*). xfs shows root
// its own copy of the ACL as trusted.SGI_ACL_*, which is left out.
inline std::map<std::string, std::string> rawAttributes(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[8192];
  ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; n > 0 && at < n; at += ssize_t(std::strlen(names + at)) + 1) {
    char value[8192];
    ssize_t len = ::lgetxattr(path.c_str(), names + at, value, sizeof value);
    if (len >= 0 && std::strncmp(names + at, "trusted.SGI_", 12) != 0) out[names + at] = std::string(value, size_t(len));
  }
  return out;
}

// The inode flags (immutable, append-only, ...) of a file or folder; -1 where none can be read.
inline int inodeFlagsOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  ::close(fd);
  return flags;
}

// Adds and removes inode flags of a file or folder, keeping the others: ext4 keeps flags of
// its own there (extents, inline data) and refuses or converts the file when they are cleared.
inline bool changeInodeFlags(const std::string& path, int add, int remove = 0) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = (flags | add) & ~remove;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// One item of a tree as the system shows it: kind and permissions, owner, data (or a link's
// text), inode flags and attributes.
struct ItemState {
  mode_t mode = 0;
  uid_t uid = 0;
  std::string data;
  int flags = -1;
  std::map<std::string, std::string> attributes;
  friend bool operator==(const ItemState& a, const ItemState& b) {
    return std::tie(a.mode, a.uid, a.data, a.flags, a.attributes) ==
           std::tie(b.mode, b.uid, b.data, b.flags, b.attributes);
  }
};

inline void PrintTo(const ItemState& s, std::ostream* os) {
  *os << "mode " << std::oct << s.mode << std::dec << " uid " << s.uid << " flags " << s.flags << " data \""
      << s.data << "\" " << s.attributes.size() << " attributes";
}

// Every item of the tree at `root`, the root itself as ".", by path relative to it; links are
// described, never followed. Equal states before and after: nothing in the tree changed.
inline std::map<std::string, ItemState> treeState(const std::string& root) {
  std::map<std::string, ItemState> out;
  auto describe = [&](const std::filesystem::path& at) {
    ItemState s;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    if (S_ISREG(st.st_mode)) s.data = contentOf(at);
    if (S_ISLNK(st.st_mode)) s.data = std::filesystem::read_symlink(at).string();
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) s.flags = inodeFlagsOf(at);
    s.attributes = rawAttributes(at);
    out[std::filesystem::relative(at, root).string()] = s;
  };
  describe(root);
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    describe(it->path());
  return out;
}

}  // namespace ha::test
