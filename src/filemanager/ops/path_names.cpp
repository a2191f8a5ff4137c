/*
 * Works out a path in two ways: on its text alone, or by walking the disk one component at a time
 * and following the links it meets. Both first expand a leading tilde and split the path into
 * components. The walk starts at the root, so a path still relative after the expansion goes to
 * the textual form instead. Comparing two paths uses neither: it looks up both as given and
 * compares what the store reports.
 */
#include "filemanager/ops/path_names.h"

#include <pwd.h>
#include <unistd.h>

#include <deque>

#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::ops {
namespace {

// Counted over the whole walk, not per component: this is what ends a circle of links, since each
// link puts more components in the queue.
constexpr int kMaxSymbolicLinks = 32;

std::deque<std::string> componentsOf(const std::string& path) {
  auto parts = macfs::pathComponents(path);
  return {parts.begin(), parts.end()};
}

// An empty name means the effective user of the process. The entry's strings live in the local
// buffer, so the folder is copied out before returning.
std::optional<std::string> homeFolderOf(const std::string& user) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  const int rc = user.empty() ? ::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found)
                              : ::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found || !pw.pw_dir) return std::nullopt;
  return std::string(pw.pw_dir);
}

// "~" and "~user" at the start become the home folder; anything else is left as it is.
std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const size_t slash = path.find('/');
  // For "~ann/x" the slash is at 4, so the name is the 3 characters "ann" and "/x" is put after
  // the home folder; a bare "~" gives an empty name.
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  auto home = homeFolderOf(user);
  if (!home) return path;
  return *home + (slash == std::string::npos ? "" : path.substr(slash));
}

std::string joined(bool absolute, const std::deque<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty() || absolute) out += '/';
    out += part;
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

std::string lexicallyStandardized(const std::string& path) {
  if (path.empty()) return path;
  const bool absolute = path[0] == '/';
  std::deque<std::string> kept;
  for (auto& part : componentsOf(path)) {
    if (part == ".") continue;
    // At the root there is nothing to remove, so "/a/../../b" becomes "/b". A relative path keeps
    // its "..", as the folder it starts from is not known here.
    if (part == ".." && absolute) {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  return joined(absolute, kept);
}

// "/a/b" gives "/a", while "/a" and "/" both give "/", so ".." can't climb above the root.
std::string parentOf(const std::string& resolved) {
  const size_t slash = resolved.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : resolved.substr(0, slash);
}

}  // namespace

Outcome<std::optional<std::string>> standardizePath(VLFileManager&, macfs::Store&, const std::string& path) {
  return {lexicallyStandardized(expandTilde(path)), LastError::code(0)};
}

Outcome<std::optional<std::string>> resolveSymlinksInNSPath(VLFileManager&, macfs::Store& store,
                                                            const std::string& path) {
  const std::string expanded = expandTilde(path);
  if (expanded.empty() || expanded[0] != '/') return {lexicallyStandardized(expanded), LastError::code(0)};
  std::deque<std::string> pending = componentsOf(expanded);
  std::string resolved = "/";
  bool beyondExisting = false;  // from here on the components are only text
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      resolved = parentOf(resolved);
      continue;
    }
    std::string next = macfs::joinPath(resolved, part);
    if (!beyondExisting) {
      auto status = store.itemStatus(next);
      // Only a missing item or a non-folder on the way lets the walk go on as text; another error,
      // such as denied access, ends it.
      if (!status && status.error() != kDarwinENOENT && status.error() != kDarwinENOTDIR)
        return {std::nullopt, LastError::code(status.error())};
      if (!status) {
        beyondExisting = true;
      } else if (status->kind == macfs::ItemKind::SymbolicLink) {
        if (++links > kMaxSymbolicLinks) return {std::nullopt, LastError::code(kDarwinELOOP)};
        auto destination = store.linkDestination(next);
        if (!destination) return {std::nullopt, LastError::code(destination.error())};
        auto parts = componentsOf(*destination);
        // The link's own components go ahead of those still waiting, so links inside the
        // destination are resolved too. With "/a/l" pointing to "../b", "/a/l/c" leaves "..", "b",
        // "c" to walk from "/a" and ends as "/b/c".
        pending.insert(pending.begin(), parts.begin(), parts.end());
        // A relative destination starts from the folder holding the link, which is still what was
        // resolved so far; an absolute one starts again from the root.
        if (!destination->empty() && (*destination)[0] == '/') resolved = "/";
        continue;
      }
    }
    resolved = std::move(next);
  }
  return {resolved, LastError::code(0)};
}

Outcome<bool> pathIsEqualToPath(VLFileManager&, macfs::Store& store, const std::string& a, const std::string& b) {
  auto first = store.itemStatus(a);
  auto second = store.itemStatus(b);
  // A file number is unique only within its volume, so the device must match as well. Two hard
  // links to one file count as the same item.
  const bool same = first && second && first->device == second->device && first->inode == second->inode;
  return {same, LastError::code(!first ? first.error() : !second ? second.error() : 0)};
}

}  // namespace ha::ops
