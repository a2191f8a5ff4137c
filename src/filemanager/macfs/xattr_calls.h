#pragma once
// The *xattr calls of the Linux store by path, on the item itself (LinkMode::Link) or
// through a final link (LinkMode::Target). Internal to macfs/: errno is left for the caller
// to read with Failure::fromErrno().
#include <sys/xattr.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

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

// The whole value, whatever its size: asked for its size first, and read again with the
// new size when it grew in between (ERANGE).
inline std::optional<Bytes> getWhole(const std::string& path, const char* name, LinkMode mode) {
  auto call = [&](void* buffer, size_t size) {
    return mode == LinkMode::Link ? ::lgetxattr(path.c_str(), name, buffer, size)
                                  : ::getxattr(path.c_str(), name, buffer, size);
  };
  for (;;) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return std::nullopt;
    Bytes value(size_t(size) + 1);  // one byte more: a value that grew to fill it is read again
    const ssize_t n = call(value.data(), value.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0) return std::nullopt;
    if (size_t(n) == value.size()) continue;
    value.resize(size_t(n));
    return value;
  }
}

// The names of every attribute the process can see, in the volume's order. Most lists fit
// a first read of 4 KiB; a longer one is sized and read again like getWhole.
inline std::optional<std::vector<std::string>> list(const std::string& path, LinkMode mode) {
  auto call = [&](char* buffer, size_t size) {
    return mode == LinkMode::Link ? ::llistxattr(path.c_str(), buffer, size) : ::listxattr(path.c_str(), buffer, size);
  };
  constexpr size_t kFirstRead = 4096;
  for (bool first = true;; first = false) {
    ssize_t size = ssize_t(kFirstRead) - 1;
    if (!first && (size = call(nullptr, 0)) < 0) return std::nullopt;
    std::string text(size_t(size) + 1, '\0');
    const ssize_t n = call(text.data(), text.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0) return std::nullopt;
    if (size_t(n) == text.size()) continue;
    std::vector<std::string> names;
    for (size_t at = 0; at < size_t(n);) {
      const size_t end = text.find('\0', at);
      names.emplace_back(text, at, end - at);
      at = end + 1;
    }
    return names;
  }
}

[[nodiscard]] inline int set(const std::string& path, const char* name, const Bytes& value, LinkMode mode) {
  return mode == LinkMode::Link ? ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0)
                                : ::setxattr(path.c_str(), name, value.data(), value.size(), 0);
}

// Removing what is not there (or cannot be there) succeeds.
[[nodiscard]] inline int remove(const std::string& path, const char* name, LinkMode mode) {
  int r = mode == LinkMode::Link ? ::lremovexattr(path.c_str(), name) : ::removexattr(path.c_str(), name);
  return r != 0 && (errno == ENODATA || errno == ENOTSUP) ? 0 : r;
}

// The names of the item's attributes (those the process may see); nothing when they
// cannot be listed.
inline std::optional<std::vector<std::string>> names(const std::string& path, LinkMode mode) {
  auto list = [&](char* buffer, size_t size) {
    return mode == LinkMode::Link ? ::llistxattr(path.c_str(), buffer, size) : ::listxattr(path.c_str(), buffer, size);
  };
  const ssize_t size = list(nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string buffer(size_t(size), '\0');
  const ssize_t n = size ? list(buffer.data(), buffer.size()) : 0;
  if (n < 0) return std::nullopt;
  std::vector<std::string> out;
  for (size_t at = 0; at < size_t(n);) {
    const size_t end = buffer.find('\0', at);
    out.emplace_back(buffer, at, (end == std::string::npos ? size_t(n) : end) - at);
    at = end == std::string::npos ? size_t(n) : end + 1;
  }
  return out;
}

}  // namespace ha::macfs::xattr
