// Deleting the listed items without ever leaving the root folder: the tool runs as root,
// and the list and the folders beneath a home are not necessarily root's. The parent of an
// entry is opened strictly beneath the root's descriptor (no "..", no absolute path, no
// symbolic link and no other mount on the way); the entry itself by *at calls that never follow a link; a
// folder's contents by a walk over descriptors that stays on the folder's own mount.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/console_log.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/beneath_lookup.h"
#include "tools/cleanup/file_list.h"

namespace ha {
namespace {

// Deeper trees than this are left (and reported): each level holds a descriptor.
constexpr int kMaxFolderDepth = 200;

struct Where {
  UniqueFd parent;  // invalid: see error
  std::string leaf;
  int error = 0;  // ENOENT: nothing there; any other: refused or unreadable
};

// The parent folder of `filePath` beneath `root`, and the entry's name in it.
Where locate(int root, const std::string& filePath) {
  Where where;
  std::string relative = filePath;
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  size_t slash = relative.rfind('/');
  where.leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  std::string parent = slash == std::string::npos ? "." : relative.substr(0, slash);
  if (root < 0 || where.leaf.empty() || where.leaf == "." || where.leaf == "..") {
    where.error = root < 0 ? EBADF : EINVAL;
    return where;
  }
  int error = 0;
  where.parent = macfs::openFolderBeneath(root, parent, &error);
  where.error = error == ENOTDIR ? ENOENT : error;  // a file on the way: nothing is there
  return where;
}

std::vector<std::string> namesIn(int folder, bool* readable) {
  std::vector<std::string> names;
  *readable = false;
  DIR* d = fdopendir(fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!d) return names;
  rewinddir(d);
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  *readable = errno == 0;
  closedir(d);
  return names;
}

// Removes the folder `name` of `parent` with everything in it, when all of it lies on the
// parent's mount. A folder of another mount inside is left, and so are the folders holding it.
bool removeFolderTree(int parent, const std::string& name, int depth) {
  UniqueFd folder = macfs::openFolderEntryToRemove(parent, name.c_str());
  if (!folder || depth > kMaxFolderDepth) return false;
  bool readable = false, done = true;
  for (const std::string& child : namesIn(folder.get(), &readable)) {
    struct stat st;
    if (fstatat(folder.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      done = done && errno == ENOENT;
      continue;
    }
    if (S_ISDIR(st.st_mode))
      done = removeFolderTree(folder.get(), child, depth + 1) && done;
    else
      done = (unlinkat(folder.get(), child.c_str(), 0) == 0 || errno == ENOENT) && done;
  }
  return readable && done && unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// Deletes one entry at once; false when it exists and could not be deleted (or could not
// be looked at).
bool deleteItem(int root, const ListedItem& item) {
  Where where = locate(root, item.filePath);
  if (where.error) return where.error == ENOENT;
  struct stat st;
  if (fstatat(where.parent.get(), where.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(where.parent.get(), where.leaf.c_str(), 0) == 0;
  // The folder must lie on its parent's mount: a mount point listed is not emptied.
  return removeFolderTree(where.parent.get(), where.leaf, 0);
}

enum class Emptiness { Missing, Unreadable, NotEmpty, Removed, NotRemoved };

Emptiness deleteIfEmpty(int root, const ListedItem& item) {
  Where where = locate(root, item.filePath);
  if (where.error) return where.error == ENOENT ? Emptiness::Missing : Emptiness::Unreadable;
  struct stat st;
  if (fstatat(where.parent.get(), where.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Emptiness::Missing : Emptiness::Unreadable;
  UniqueFd folder(openat(where.parent.get(), where.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return Emptiness::Unreadable;
  bool readable = false;
  bool empty = namesIn(folder.get(), &readable).empty();
  if (!readable) return Emptiness::Unreadable;
  if (!empty) return Emptiness::NotEmpty;
  return unlinkat(where.parent.get(), where.leaf.c_str(), AT_REMOVEDIR) == 0 ? Emptiness::Removed
                                                                             : Emptiness::NotRemoved;
}

}  // namespace

std::string listedItemPath(const std::string& rootFolder, const std::string& filePath) {
  std::string root = rootFolder, path = filePath;
  while (!root.empty() && root.back() == '/') root.pop_back();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return root + "/" + path;
}

bool deleteListedItems(const std::string& rootFolder, const std::vector<ListedItem>& items) {
  UniqueFd root(open(rootFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  bool allDone = true;
  std::vector<const ListedItem*> conditional;
  for (const ListedItem& item : items) {
    if (item.deleteOnlyIfEmpty) {
      conditional.push_back(&item);
    } else if (!deleteItem(root.get(), item)) {
      logError("Could not delete file/folder: %s", listedItemPath(rootFolder, item.filePath).c_str());
      allDone = false;
    }
  }
  std::stable_sort(conditional.begin(), conditional.end(),
                   [](const ListedItem* a, const ListedItem* b) { return a->filePath > b->filePath; });
  for (const ListedItem* item : conditional) {
    std::string path = listedItemPath(rootFolder, item->filePath);
    switch (deleteIfEmpty(root.get(), *item)) {
      case Emptiness::Missing:
      case Emptiness::Removed:
        break;
      case Emptiness::Unreadable:
        logError("Could not delete folder (error accesssing): %s", path.c_str());
        allDone = false;
        break;
      case Emptiness::NotEmpty:
        logError("Could not delete folder (not empty): %s", path.c_str());
        break;
      case Emptiness::NotRemoved:
        logError("Could not delete folder: %s", path.c_str());
        allDone = false;
        break;
    }
  }
  return allDone;
}

}  // namespace ha
