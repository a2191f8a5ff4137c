#pragma once
// What the agent tests read of an item on a volume, with the system calls themselves: its
// data, its status and its raw extended attributes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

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

}  // namespace ha::test
