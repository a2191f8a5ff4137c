/*
 * Makes, empties and inspects folders and reads small files through direct system calls, reporting
 * failure in the return value, with a reason where the caller can use one. makeEmptyPrivateFolder
 * builds on makeFolderPath and adds an ownership check before it deletes. The functions keep no
 * state between calls.
 */
#include "platform/file_utilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/unique_fd.h"

namespace ha {

bool makeFolderPath(const std::string& folder, mode_t mode, bool enforceMode, std::string* error) {
  auto fail = [&](const char* what, const std::string& path) {
    if (error) *error = std::string(what) + " " + path + ": " + std::strerror(errno);
    return false;
  };
  // Starts at index 1 to pass over the root slash: /a/b/c makes /a, then /a/b.
  for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    std::string parent = folder.substr(0, slash);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return fail("cannot create", parent);
  }
  bool created = ::mkdir(folder.c_str(), mode) == 0;
  if (!created && errno != EEXIST) return fail("cannot create", folder);
  struct stat st;
  // lstat, so a link at this name is refused even when it leads to a folder.
  if (::lstat(folder.c_str(), &st) != 0) return fail("cannot look at", folder);
  if (!S_ISDIR(st.st_mode)) {
    // fail() takes its text from errno, and no call failed here to set it.
    errno = ENOTDIR;
    return fail("not a folder:", folder);
  }
  // mkdir's mode passes through the umask; the mode asked for is the one we want.
  if ((st.st_mode & 07777) != mode && st.st_uid == ::geteuid() && (created || enforceMode)) {
    if (::chmod(folder.c_str(), mode) != 0) return fail("cannot set the mode of", folder);
  }
  return true;
}

bool makeEmptyPrivateFolder(const std::string& folder, std::string* error) {
  if (!makeFolderPath(folder, 0700, true, error)) return false;
  struct stat st;
  // makeFolderPath accepts another user's folder, so the owner is checked before anything is
  // deleted.
  if (::lstat(folder.c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
    if (error) *error = "not ours: " + folder;
    return false;
  }
  // Nobody else can enter the folder, so nothing can be swapped in while it is emptied;
  // remove_all removes links themselves, never what they point to.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
    // The next remove_all would clear ec and hide this failure.
    if (ec) break;
  }
  if (ec && error) *error = "cannot empty " + folder + ": " + ec.message();
  return !ec;
}

std::optional<double> modificationTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
}

bool isExistingFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> readSmallRegularFile(int folder, const char* name, size_t maxBytes, std::string* why) {
  UniqueFd fd(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd && errno == ELOOP) return std::nullopt;  // a link: never followed, no failure
  // A missing file counts as a failure too and gets a reason; `why` must point to a string.
  if (!fd || fstat(fd.get(), &st) != 0) {
    *why = strerror(errno);
    return std::nullopt;
  }
  // Checked on the open descriptor, so the item examined is the one read below. *why stays
  // untouched: a refusal is not a failure.
  if (!S_ISREG(st.st_mode) || size_t(st.st_size) > maxBytes) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      *why = strerror(errno);
      return std::nullopt;
    }
    text.append(buffer, size_t(n));
    if (text.size() > maxBytes) return std::nullopt;  // grew while being read
  }
  return text;
}

}  // namespace ha
