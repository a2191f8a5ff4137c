#pragma once
// The parent and the last component of a POSIX path, as the client's platform splits them:
// trailing slashes are ignored, the root's parent is the root itself and its leaf is empty,
// a path of one relative component has the parent "".
#include <string>
#include <string_view>

namespace ha::macfs {

// A path or name holding a NUL byte names no item (a C path ends at the first NUL).
inline bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

struct PathParts {
  std::string parent;
  std::string leaf;
};

inline PathParts splitPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return {"/", ""};
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) parent = "/";
  return {std::string(parent), std::string(path.substr(slash + 1))};
}

inline std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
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
