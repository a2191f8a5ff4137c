/*
 * Judges ownership and write permission of files and folders by their metadata alone, giving the
 * first reason for a refusal.
 */
#include "helper/root_only_path.h"

#include <filesystem>

namespace ha {

namespace {

bool refuseUnsafePath(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

}  // namespace

bool isRootOnlyFolderChain(const std::string& path, std::string* why) {
  if (path.empty() || path.front() != '/') return refuseUnsafePath(why, "the path " + path + " is not absolute");
  // For /a/b/tool this visits /a/b, /a and then "/". The root is tested like the others, because
  // the loop ends only after its checks.
  for (std::filesystem::path folder = std::filesystem::path(path).parent_path();; folder = folder.parent_path()) {
    struct stat dir;
    // lstat does not follow a link, so a linked folder fails the directory test.
    if (lstat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
      return refuseUnsafePath(why, "cannot read the folder " + folder.string());
    if (dir.st_uid != 0 || writableByOthers(dir)) return refuseUnsafePath(why, "the folder " + folder.string() + " is not root's alone");
    if (folder == folder.root_path()) return true;
  }
}

bool isRootOnlyFile(int fd, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) return refuseUnsafePath(why, "cannot read the file");
  if (!S_ISREG(st.st_mode)) return refuseUnsafePath(why, "not a regular file");
  if (st.st_uid != 0) return refuseUnsafePath(why, "not owned by root");
  if (writableByOthers(st)) return refuseUnsafePath(why, "writable by others");
  return true;
}

}  // namespace ha
