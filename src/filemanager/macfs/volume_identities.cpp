// Lasting identities of volumes (volume_identities.h).
#include "filemanager/macfs/volume_identities.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>

#include "base/atomic_file_writer.h"
#include "base/console_log.h"
#include "base/unique_fd.h"
#include "platform/system_paths.h"

namespace ha::macfs {
namespace {

// Only local file systems are asked: statfs of a network mount can hang.
bool asked(const MountEntry& m) {
  return m.root == "/" && (m.fsType == "ext4" || m.fsType == "xfs" || m.fsType == "btrfs");
}

// The kernel's FS_IOC_GETFSUUID (Linux 6.5 and later; older headers lack it).
struct FileSystemUUID {
  uint8_t length;
  uint8_t uuid[16];
};
constexpr unsigned long kGetFileSystemUUID = _IOR(0x15, 0, FileSystemUUID);
constexpr long kBtrfsMagic = 0x9123683E;

// The volume's UUID folded to 64 bits, asked of the folder `root` of it. `opened` tells
// whether the folder could be opened (when descriptors run out, say, it cannot this once).
std::optional<uint64_t> uuidOf(const std::string& root, bool* opened) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  *opened = bool(fd);
  FileSystemUUID u {};
  u.length = sizeof u.uuid;
  if (!fd || ::ioctl(fd.get(), kGetFileSystemUUID, &u) != 0 || u.length == 0 || u.length > sizeof u.uuid)
    return std::nullopt;
  uint64_t id = 0;
  for (unsigned i = 0; i < u.length; ++i) id = (id << 8 | id >> 56) ^ u.uuid[i];
  return id ? std::optional(id) : std::nullopt;
}

// A volume's lasting ID: on btrfs f_fsid (its UUID with the subvolume's number folded in);
// elsewhere the UUID of the file system, asked at the root of its mount, where the kernel
// tells it (xfs makes f_fsid of the device number); else f_fsid. `lasting`, when given,
// tells whether the same would be read again while the volume stays mounted: not after a
// failure to look.
std::optional<uint64_t> fileSystemID(const std::string& path, const std::string& mountRoot,
                                     bool* lasting = nullptr) {
  bool looked = false;
  if (!lasting) lasting = &looked;
  *lasting = false;
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) return std::nullopt;
  bool opened = true;
  if (s.f_type != kBtrfsMagic && !mountRoot.empty())
    if (auto id = uuidOf(mountRoot, &opened)) return *lasting = true, id;
  *lasting = opened;
  uint32_t words[2];
  std::memcpy(words, &s.f_fsid, sizeof words);
  const uint64_t id = uint64_t(words[0]) << 32 | words[1];
  if (id == 0) return std::nullopt;
  return id;
}

std::string storePath() { return SystemPaths::get(SystemPath::SupportDir) + "/volume-identities"; }

}  // namespace

VolumeIdentities& VolumeIdentities::shared() {
  static VolumeIdentities identities;
  return identities;
}

void VolumeIdentities::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  std::ifstream in(storePath());
  uint64_t volume = 0, id = 0;
  std::string line;
  while (std::getline(in, line))
    if (std::sscanf(line.c_str(), "%" SCNx64 " %" SCNx64, &volume, &id) == 2) identities_.emplace(volume, id);
}

void VolumeIdentities::saveLocked() const {
  const std::string folder = SystemPaths::get(SystemPath::SupportDir);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;  // no agent here: memory only
  std::ostringstream text;
  char line[40];
  for (const auto& [volume, id] : identities_) {
    std::snprintf(line, sizeof line, "%016" PRIx64 " %016" PRIx64 "\n", volume, id);
    text << line;
  }
  const std::string bytes = text.str();
  // The identities serve this run all the same; a later run would give new ones.
  if (std::string why;
      !writeFileAtomically(storePath(), std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                           AtomicWriteOptions{}, &why))
    logError("Cannot store the volume identities in %s: %s", storePath().c_str(), why.c_str());
}

void VolumeIdentities::remember(uint64_t volume, const std::string& path, bool check) {
  std::lock_guard lock(mutex_);
  loadLocked();
  auto known = identities_.find(volume);
  if (known != identities_.end() && !check) return;
  // A number is checked again only once the mounts have changed since its last check.
  const auto table = MountTable::shared();
  auto& checked = checkedWith_[volume];
  if (known != identities_.end() && checked.lock() == table) return;
  checked = table;
  const MountEntry* mount = table->forVolume(volume);
  auto id = fileSystemID(path, mount && mount->root == "/" ? mount->mountPoint : std::string());
  if (!id || (known != identities_.end() && known->second == *id)) return;
  identities_[volume] = *id;
  saveLocked();
}

std::optional<uint64_t> VolumeIdentities::mountedID(const MountEntry& mount,
                                                    const std::shared_ptr<const MountTable>& table) {
  {
    std::lock_guard lock(mutex_);
    if (mountedIDsOf_.lock() != table) {
      mountedIDsOf_ = table;
      mountedIDs_.clear();
    }
    if (auto known = mountedIDs_.find(mount.mountID); known != mountedIDs_.end()) return known->second;
  }
  // Read outside the lock: a look-up of one volume does not wait for another's.
  bool lasting = false;
  const auto id = fileSystemID(mount.mountPoint, mount.mountPoint, &lasting);
  std::lock_guard lock(mutex_);
  if (lasting && mountedIDsOf_.lock() == table) mountedIDs_.emplace(mount.mountID, id);
  return id;
}

bool VolumeIdentities::matches(uint64_t volume, const MountEntry& mount,
                               const std::shared_ptr<const MountTable>& table) {
  if (!asked(mount)) return true;
  {
    std::lock_guard lock(mutex_);
    loadLocked();
    if (!identities_.contains(volume)) return true;
  }
  const auto id = mountedID(mount, table);
  std::lock_guard lock(mutex_);
  return id == identities_[volume];
}

std::optional<uint64_t> VolumeIdentities::currentDevice(uint64_t volume,
                                                        const std::shared_ptr<const MountTable>& table) {
  uint64_t wanted;
  {
    std::lock_guard lock(mutex_);
    loadLocked();
    auto known = identities_.find(volume);
    if (known == identities_.end()) return std::nullopt;
    wanted = known->second;
  }
  for (const auto& m : table->entries()) {
    if (!asked(m) || mountedID(m, table) != wanted) continue;
    struct stat st {};
    if (::stat(m.mountPoint.c_str(), &st) != 0) continue;
    return uint64_t(major(st.st_dev)) << 32 | minor(st.st_dev);
  }
  return std::nullopt;
}

}  // namespace ha::macfs
