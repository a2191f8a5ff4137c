#pragma once
// The *xattr calls of the Linux store by path, on the item itself (LinkMode::Link) or
// through a final link (LinkMode::Target). Internal to macfs/: errno is left for the caller
// to read with Failure::fromErrno().
#include <sys/xattr.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/macfs/attributes.h"

namespace ha::macfs::xattr {

// The value; nothing when there is none or it cannot be read (errno tells which).
inline std::optional<Bytes> get(const std::string& path, const char* name, LinkMode mode, size_t most = 4096) {
  Bytes value(most);
  ssize_t n = mode == LinkMode::Link ? ::lgetxattr(path.c_str(), name, value.data(), value.size())
                                     : ::getxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(size_t(n));
  return value;
}

inline int set(const std::string& path, const char* name, const Bytes& value, LinkMode mode) {
  return mode == LinkMode::Link ? ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0)
                                : ::setxattr(path.c_str(), name, value.data(), value.size(), 0);
}

// Removing what is not there (or cannot be there) succeeds.
inline int remove(const std::string& path, const char* name, LinkMode mode) {
  int r = mode == LinkMode::Link ? ::lremovexattr(path.c_str(), name) : ::removexattr(path.c_str(), name);
  return r != 0 && (errno == ENODATA || errno == ENOTSUP) ? 0 : r;
}

}  // namespace ha::macfs::xattr
