#pragma once
// The *xattr calls of the Linux store by path, on the item itself (LinkMode::Link) or
// through a final link (LinkMode::Target). A held folder's entry path is read relative to the
// folder's descriptor (pathAt) on kernels with the *xattrat calls (Linux 6.13), which act on
// what the path calls would. Internal to macfs/: errno is left for the caller to read with
// Failure::fromErrno().
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"
#include "filemanager/macfs/attributes.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::macfs::xattr {

namespace at {
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#endif
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
#ifndef SYS_listxattrat
#define SYS_listxattrat 465
#endif
#ifndef SYS_removexattrat
#define SYS_removexattrat 466
#endif

// struct xattr_args of the kernel.
struct Args {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Cleared by the first ENOSYS: the kernel has no *xattrat calls, the paths are used.
inline std::atomic<bool> available{true};

inline int linkFlags(LinkMode mode) { return mode == LinkMode::Link ? AT_SYMLINK_NOFOLLOW : 0; }

// The *xattrat call `call` for `place`, an entry of an open folder, else -1 with errno
// ENOSYS for the caller to use the path call.
template <typename Call>
long relative(PathAt place, Call call) {
  if (place.dirfd == AT_FDCWD || !available.load(std::memory_order_relaxed)) return errno = ENOSYS, -1;
  const long n = call(place);
  if (n < 0 && errno == ENOSYS) available.store(false, std::memory_order_relaxed);
  return n;
}
// The same for `path` when it goes through a held folder.
template <typename Call>
long relative(const std::string& path, Call call) {
  return relative(pathAt(path), call);
}
}  // namespace at

// getRaw of `place`, an entry of an open folder, read relative to it; by `path`, the same
// item, on kernels without the *xattrat calls.
inline ssize_t getRawAt(PathAt place, const std::string& path, const char* name, void* buffer, size_t size,
                        LinkMode mode) {
  if (size <= UINT32_MAX) {
    const long n = at::relative(place, [&](PathAt entry) {
      at::Args args{uint64_t(uintptr_t(buffer)), uint32_t(size), 0};
      return ::syscall(SYS_getxattrat, entry.dirfd, entry.name, at::linkFlags(mode), name, &args, sizeof args);
    });
    if (n >= 0 || errno != ENOSYS) return n;
  }
  return mode == LinkMode::Link ? ::lgetxattr(path.c_str(), name, buffer, size)
                                : ::getxattr(path.c_str(), name, buffer, size);
}

inline ssize_t getRaw(const std::string& path, const char* name, void* buffer, size_t size, LinkMode mode) {
  return getRawAt(pathAt(path), path, name, buffer, size, mode);
}

inline ssize_t listRaw(const std::string& path, char* buffer, size_t size, LinkMode mode) {
  const long n = at::relative(path, [&](PathAt place) {
    return ::syscall(SYS_listxattrat, place.dirfd, place.name, at::linkFlags(mode), buffer, size);
  });
  if (n >= 0 || errno != ENOSYS) return n;
  return mode == LinkMode::Link ? ::llistxattr(path.c_str(), buffer, size) : ::listxattr(path.c_str(), buffer, size);
}

inline int setRaw(const std::string& path, const char* name, const void* value, size_t size, int flags,
                  LinkMode mode) {
  if (size <= UINT32_MAX) {
    const long n = at::relative(path, [&](PathAt place) {
      at::Args args{uint64_t(uintptr_t(value)), uint32_t(size), uint32_t(flags)};
      return ::syscall(SYS_setxattrat, place.dirfd, place.name, at::linkFlags(mode), name, &args, sizeof args);
    });
    if (n >= 0 || errno != ENOSYS) return int(n);
  }
  return mode == LinkMode::Link ? ::lsetxattr(path.c_str(), name, value, size, flags)
                                : ::setxattr(path.c_str(), name, value, size, flags);
}

inline int removeRaw(const std::string& path, const char* name, LinkMode mode) {
  const long n = at::relative(path, [&](PathAt place) {
    return ::syscall(SYS_removexattrat, place.dirfd, place.name, at::linkFlags(mode), name);
  });
  if (n >= 0 || errno != ENOSYS) return int(n);
  return mode == LinkMode::Link ? ::lremovexattr(path.c_str(), name) : ::removexattr(path.c_str(), name);
}

// The value of `place` (see getRawAt); nothing when there is none or it cannot be read
// (errno tells which).
inline std::optional<Bytes> getAt(PathAt place, const std::string& path, const char* name, LinkMode mode,
                                  size_t most = 4096) {
  Bytes value(most);
  const ssize_t n = getRawAt(place, path, name, value.data(), value.size(), mode);
  if (n < 0) return std::nullopt;
  value.resize(size_t(n));
  return value;
}

// The value; nothing when there is none or it cannot be read (errno tells which).
inline std::optional<Bytes> get(const std::string& path, const char* name, LinkMode mode, size_t most = 4096) {
  return getAt(pathAt(path), path, name, mode, most);
}

// The whole value, whatever its size: asked for its size first, and read again with the
// new size when it grew in between (ERANGE).
inline std::optional<Bytes> getWhole(const std::string& path, const char* name, LinkMode mode) {
  auto call = [&](void* buffer, size_t size) { return getRaw(path, name, buffer, size, mode); };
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
  auto call = [&](char* buffer, size_t size) { return listRaw(path, buffer, size, mode); };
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
  return setRaw(path, name, value.data(), value.size(), 0, mode);
}

// Removing what is not there (or cannot be there) succeeds.
[[nodiscard]] inline int remove(const std::string& path, const char* name, LinkMode mode) {
  const int r = removeRaw(path, name, mode);
  return r != 0 && (errno == ENODATA || errno == ENOTSUP) ? 0 : r;
}

// The names of the item's attributes (those the process may see); nothing when they
// cannot be listed.
inline std::optional<std::vector<std::string>> names(const std::string& path, LinkMode mode) {
  auto list = [&](char* buffer, size_t size) { return listRaw(path, buffer, size, mode); };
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
