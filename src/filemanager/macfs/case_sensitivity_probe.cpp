/*
 * Finds out whether a folder tells names apart by case, by looking up one item under its name in
 * the other case. Existing entries are tried first, so the folder is written to only when none of
 * them can decide. Both routes end in compareCases, which weighs the lookup against a listing.
 */
#include "filemanager/macfs/case_sensitivity_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/string_additions.h"
#include "base/unique_fd.h"

namespace ha::macfs {
namespace {

constexpr const char* kProbeName = "caseTEST.txt";
constexpr const char* kProbeOtherCase = "CASEtest.TXT";

std::optional<std::vector<std::string>> listing(int folder) {
  // Opening "." anew gives a separate read position, so the second listing starts from the
  // beginning too.
  UniqueFd copy(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) return std::nullopt;
  DIR* dir = ::fdopendir(copy.release());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::optional<struct stat> lookUp(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// An item and its name in the other case: 1 when they are different items, 0 when the
// other case finds the same one.
int32_t compareCases(int folder, const struct stat& item, const std::string& otherCase,
                     const std::vector<std::string>& listed) {
  auto other = lookUp(folder, otherCase);
  if (!other) return 1;
  if (other->st_dev == item.st_dev && other->st_ino == item.st_ino) return 0;
  // A different inode alone proves nothing, so the listing decides: with "a" and "A" both listed
  // they are two items.
  return std::find(listed.begin(), listed.end(), otherCase) != listed.end() ? 1 : 0;
}

}  // namespace

int32_t testCaseSensitivityAtPath(const std::string& folderPath) {
  UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return -1;
  auto names = listing(folder.get());
  if (!names) return -1;
  for (const auto& name : *names) {
    const std::string otherCase = alternateCaseString(name);
    if (otherCase == name) continue;
    // An entry that vanished since the listing is passed over for the next one.
    if (auto item = lookUp(folder.get(), name)) return compareCases(folder.get(), *item, otherCase, *names);
  }
  if (::faccessat(folder.get(), ".", W_OK, AT_EACCESS) != 0) return -1;
  // O_EXCL makes an existing file of this name fail the open, so the unlink below is reached only
  // for a file made here.
  UniqueFd probe(::openat(folder.get(), kProbeName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!probe) return -1;
  int32_t result = -1;
  struct stat st {};
  if (::fstat(probe.get(), &st) == 0) {
    // The folder is listed again because the first listing predates the probe.
    auto after = listing(folder.get());
    result = after ? compareCases(folder.get(), st, kProbeOtherCase, *after) : -1;
  }
  probe.reset();
  ::unlinkat(folder.get(), kProbeName, 0);
  return result;
}

}  // namespace ha::macfs
