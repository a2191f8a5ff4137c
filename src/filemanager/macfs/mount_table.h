#pragma once
// The mounted volumes, from /proc/self/mountinfo: which mount holds an item, where a
// volume's key (its device number) can be opened, and the volume reference number the
// client knows each volume by.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ha::macfs {

struct MountEntry {
  int mountID = 0;         // handed to the next mount once this one is gone
  uint64_t uniqueID = 0;   // never handed out again; 0 where the kernel cannot tell (before 6.8)
  uint64_t device = 0;     // major << 32 | minor, as ItemStatus::device
  std::string root;        // the folder of the volume this mount shows ("/" for the whole)
  std::string mountPoint;  // octal escapes undone
  std::string mountOptions;
  std::string fsType;
  std::string source;
  std::string superOptions;

  // What tells this mount from every other one, gone or to come. Without the unique ID only
  // the reused one is left, and a quick unmount and mount again can pass for the same mount.
  std::pair<uint64_t, int> instance() const { return {uniqueID, mountID}; }
  // Whether the file system itself is read-only (its super block's options: an image of a
  // read-only kind, or one mounted read-only), not just this mount of it.
  bool fileSystemReadOnly() const;
};

class MountTable {
 public:
  // Lines that do not parse are skipped.
  static MountTable parse(std::string_view mountinfo);
  // The table of the calling process now; empty when it cannot be read.
  static MountTable current();
  // The same, shared: the table is read again only after the kernel said that the mounts
  // changed (mountinfo polls with POLLPRI then), so a look-up per item costs one poll.
  static std::shared_ptr<const MountTable> shared();

  const std::vector<MountEntry>& entries() const { return entries_; }
  const MountEntry* byMountID(int id) const;
  // The mount to reach a volume by: one showing the whole volume when there is one, of
  // those the shortest mount point; else the first mount of the volume.
  const MountEntry* forVolume(uint64_t device) const;

 private:
  // Puts the kernel's unique IDs on the entries whose mount still has its ID and device.
  void addUniqueIDs();

  std::vector<MountEntry> entries_;
};

// The volume reference number of a volume: negative, never 0 or -1, the same for one
// device all through the process (and, for devices that keep their numbers, from one run to
// the next), different for different devices. Thread-safe.
int16_t volumeRefNum(uint64_t device);

}  // namespace ha::macfs
