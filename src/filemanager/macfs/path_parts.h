#pragma once
// The parent and the last component of a POSIX path, as the client's platform splits them:
// trailing slashes are ignored, the root's parent is the root itself and its leaf is empty,
// a path of one relative component has the parent "".
#include <fcntl.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ha::macfs {

// A path or name holding a NUL byte names no item (a C path ends at the first NUL).
inline bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Whether `name` can name an item in a folder and nothing else: one component, neither empty
// nor "." nor "..", without "/" or NUL. Every name a client gives for an item in a folder
// is checked by this before anything is done, so that none can lead out of the folder.
inline bool isSingleName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos && !holdsNul(name);
}

struct PathParts {
  std::string parent;
  std::string leaf;
};

// The same parts as views into `path`, for a caller that only looks at them.
struct PathPartViews {
  std::string_view parent;
  std::string_view leaf;
};

inline PathPartViews splitPathViews(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return {"/", ""};
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", path};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) parent = "/";
  return {parent, path.substr(slash + 1)};
}

inline PathParts splitPath(std::string_view path) {
  const PathPartViews parts = splitPathViews(path);
  return {std::string(parts.parent), std::string(parts.leaf)};
}

// The path without its final slashes ("/" stays "/"): the item itself, a link included,
// where a final "/" would lead the system calls through a link to what it points to.
inline std::string withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Where the paths of the agent's own descriptors start (a held folder's, held_folders.h).
inline constexpr std::string_view kOwnDescriptorPrefix = "/proc/self/fd/";

// Whether `path` is "/proc/self/fd/N": the agent's own descriptor N, which the kernel
// resolves to the open item itself.
inline bool isOwnDescriptorPath(std::string_view path) {
  const size_t at = kOwnDescriptorPrefix.size();
  return path.size() > at && path.starts_with(kOwnDescriptorPrefix) &&
         path.find_first_not_of("0123456789", at) == std::string_view::npos;
}

// A path as the folder descriptor and the name an *at call takes. A held folder's entry path,
// "/proc/self/fd/N/rest" with a relative rest, is folder N and rest: the kernel looks rest up
// from the folder held either way (links on the way followed or not just the same), and the
// walk through /proc is skipped. Any other path stays as it is, relative to the working
// folder. `name` points into `path`, which must outlive it.
struct PathAt {
  int dirfd;
  const char* name;
};
inline PathAt pathAt(const std::string& path) {
  const std::string_view p(path);
  const size_t at = kOwnDescriptorPrefix.size();
  if (p.size() <= at || !p.starts_with(kOwnDescriptorPrefix)) return {AT_FDCWD, path.c_str()};
  const size_t slash = p.find('/', at);
  const std::string_view number = p.substr(at, slash == std::string_view::npos ? 0 : slash - at);
  // As /proc names descriptors: decimal, no leading zero; the rest relative and not empty.
  if (number.empty() || number.size() > 9 || (number.size() > 1 && number[0] == '0') ||
      number.find_first_not_of("0123456789") != std::string_view::npos || slash + 1 >= p.size() || p[slash + 1] == '/')
    return {AT_FDCWD, path.c_str()};
  int fd = 0;
  for (char c : number) fd = fd * 10 + (c - '0');
  return {fd, path.c_str() + slash + 1};
}

// The path naming the item itself, as every call on an item takes it: final "/" and "/."
// dropped ("u/L/" and "u/L/." name the link L itself, as "u/L" does; "/" and "." stay). The
// kernel would otherwise resolve a final link through them, whatever the call says about
// links, so the same path would name the link in one operation and its target in another.
// A held folder's own path, "/proc/self/fd/N/.", keeps its "/.": it names the folder held.
inline std::string itemPath(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() < 2 || path.substr(path.size() - 2) != "/.") break;
    if (isOwnDescriptorPath(path.substr(0, path.size() - 2))) break;
    path.remove_suffix(1);
  }
  return std::string(path);
}

// Whether `path` goes on past the name of its item (itemPath): "X/." leads through X, a link
// included, where "X" and "X/" name X itself.
inline bool goesOnPastItem(std::string_view path) {
  return path.find('.', itemPath(path).size()) != std::string_view::npos;
}

// The components of a path, empty ones ("//", a leading or final "/") left out.
inline std::vector<std::string> pathComponents(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Made in one allocation: a folder's listing joins a path for every entry.
inline std::string joinPath(const std::string& folder, const std::string& name) {
  const bool slash = !folder.empty() && folder.back() != '/';
  std::string path;
  path.reserve(folder.size() + size_t(slash) + name.size());
  path.append(folder);
  if (slash) path.push_back('/');
  path.append(name);
  return path;
}

// The extension of a name by the platform's rule: what follows its last dot, which must not
// be the name's first character; "" when there is none (an empty extension counts as none).
inline std::string_view nameExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}
// The name without its extension and the dot before it.
inline std::string_view nameWithoutExtension(std::string_view name) {
  const auto ext = nameExtension(name);
  return ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
}

// Whether `path` lies strictly beneath the folder `root`, on a component boundary: "/a"
// holds "/a/x", never "/ab". Trailing slashes of `root` are ignored.
inline bool isBeneath(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > root.size() + 1 && path.substr(0, root.size()) == root && path[root.size()] == '/';
}
// `path` is `root` itself (trailing slashes aside) or lies beneath it.
inline bool isAtOrBeneath(std::string_view path, std::string_view root) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return path == root || isBeneath(path, root);
}

}  // namespace ha::macfs
