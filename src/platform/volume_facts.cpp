/*
 * Collects mount, size, device and identity facts about the volume a path lies on. One descriptor
 * supplies the device number, the sizes and the mount ID, and that ID picks the entry in the
 * process's mount table. For disk file systems the device number then leads through sysfs to the
 * whole disk, and the device's blocks are probed for labels and UUIDs. Failures up to the mount
 * lookup end the call with an errno value; later ones only leave optional facts empty.
 */
#include "platform/volume_facts.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <libmount/libmount.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/all_zero.h"
#include "base/unique_fd.h"
#include "platform/system_paths.h"

namespace ha {
namespace {

// The generic UUID request of Linux 6.8 (older C headers lack it).
struct FsUuid2 {
  uint8_t len;
  uint8_t uuid[16];
};
// The request number encodes the structure's size, 1 + 16 = 17 bytes, so changing the fields
// changes the request the kernel sees.
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid2);

std::string uuidText(const uint8_t* b) {
  // 32 hex digits, 4 hyphens and the terminating null make 37. The caller must supply 16 bytes.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// A missing or unreadable file gives "", the same as an empty one; trailing padding is cut off.
std::string firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
  return line;
}

// Keeps "unknown" apart from "no": a missing file or any other text gives nothing instead of
// false.
std::optional<bool> flagFile(const std::filesystem::path& file) {
  const std::string text = firstLine(file);
  if (text == "0") return false;
  if (text == "1") return true;
  return std::nullopt;
}

std::filesystem::path sysfsOf(dev_t device) {
  std::error_code ec;
  auto link = std::filesystem::path(SystemPaths::get(SystemPath::SysDevBlock)) / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
  // Resolving the link, named for example "8:1", gives the real device folder, whose parents show
  // the disk and the bus. Failure gives an empty path, which callers must test.
  auto real = std::filesystem::canonical(link, ec);
  return ec ? std::filesystem::path() : real;
}

std::string busOf(const std::string& sysPath) {
  // The first match wins, so the order matters: the path of a USB or ATA disk usually contains
  // "/host" too, and would be called scsi if that mark came earlier.
  static constexpr std::array<std::pair<const char*, const char*>, 7> kBuses{{{"/usb", "usb"},
                                                                              {"/nvme", "nvme"},
                                                                              {"/virtio", "virtio"},
                                                                              {"/ata", "ata"},
                                                                              {"/mmc", "mmc"},
                                                                              {"/virtual/block/loop", "loop"},
                                                                              {"/host", "scsi"}}};
  for (const auto& [mark, bus] : kBuses)
    if (sysPath.find(mark) != std::string::npos) return bus;
  return "";
}

// The whole disk of a sysfs block device folder: its parent when it is a partition.
std::filesystem::path wholeDiskOf(const std::filesystem::path& sys) {
  // A partition's folder lies inside its disk's and has a "partition" file: sda1 leads to sda,
  // while sda stays itself.
  return std::filesystem::exists(sys / "partition") ? sys.parent_path() : sys;
}

// A loop device's rotation is that of the disk under its backing file.
std::optional<bool> rotationalOf(const std::filesystem::path& disk) {
  const std::string backing = firstLine(disk / "loop" / "backing_file");
  if (backing.empty()) return flagFile(disk / "queue" / "rotational");
  struct stat st {};
  // Major number 0 marks an anonymous device, with no block device of that number to look up.
  if (::stat(backing.c_str(), &st) != 0 || major(st.st_dev) == 0) return std::nullopt;
  const auto under = sysfsOf(st.st_dev);
  if (under.empty()) return std::nullopt;
  return flagFile(wholeDiskOf(under) / "queue" / "rotational");
}

struct ProbeDeleter {
  void operator()(blkid_probe p) const { blkid_free_probe(p); }
};

// Label, partition UUID and file-system UUID from the device's own blocks; nothing when it
// cannot be opened.
void probeDevice(const std::string& node, BlockDeviceFacts& facts, std::optional<std::string>& uuid) {
  std::unique_ptr<blkid_struct_probe, ProbeDeleter> probe(blkid_new_probe_from_filename(node.c_str()));
  if (!probe) return;
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_ENTRY_DETAILS);
  // Anything but 0 means an error, no result or an ambiguous one; then no value is taken. The
  // settings above must come before this call.
  if (blkid_do_safeprobe(probe.get()) != 0) return;
  const char* value = nullptr;
  // The values belong to the probe, so they are copied into strings before it is freed. An empty
  // label is left unset, which lets volumeName fall back to the mount point.
  if (blkid_probe_lookup_value(probe.get(), "LABEL", &value, nullptr) == 0 && value && *value) facts.label = value;
  if (blkid_probe_lookup_value(probe.get(), "PART_ENTRY_UUID", &value, nullptr) == 0 && value) facts.partUUID = value;
  if (blkid_probe_lookup_value(probe.get(), "UUID", &value, nullptr) == 0 && value) uuid = value;
}

// The mount an open descriptor is on, as the kernel tells in its fdinfo.
std::optional<int> mountIDOf(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  // The number follows the 7 characters of "mnt_id:", and atoi skips the tab between them.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("mnt_id:")) return std::atoi(line.c_str() + 7);
  return std::nullopt;
}

struct TableDeleter {
  void operator()(libmnt_table* t) const { mnt_unref_table(t); }
};
struct IterDeleter {
  void operator()(libmnt_iter* i) const { mnt_free_iter(i); }
};

// The mount with this ID, from the process's mount table.
bool fillMount(int mountID, VolumeFacts& facts) {
  std::unique_ptr<libmnt_table, TableDeleter> table(mnt_new_table_from_file("/proc/self/mountinfo"));
  if (!table) return false;
  std::unique_ptr<libmnt_iter, IterDeleter> it(mnt_new_iter(MNT_ITER_FORWARD));
  libmnt_fs* fs = nullptr;
  while (mnt_table_next_fs(table.get(), it.get(), &fs) == 0) {
    // Comparing IDs instead of paths tells apart mounts stacked on the same folder.
    if (mnt_fs_get_id(fs) != mountID) continue;
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    facts.mountID = mountID;
    facts.mountPoint = text(mnt_fs_get_target(fs));
    facts.source = text(mnt_fs_get_source(fs));
    facts.fsType = text(mnt_fs_get_fstype(fs));
    facts.root = text(mnt_fs_get_root(fs));
    // This call returns a fresh copy that must be freed, unlike the strings above, which belong to
    // the table.
    char* options = mnt_fs_strdup_options(fs);
    facts.options = text(options);
    std::free(options);
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> fileSystemUUIDOf(const std::string& path, std::string_view fsType) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  FsUuid2 u{};
  // Accepted only when the kernel reports a full 16 bytes that are not all zero.
  if (::ioctl(fd.get(), kGetFsUuid, &u) == 0 && u.len == 16 && !allZero(u.uuid)) return uuidText(u.uuid);
  // Asks btrfs directly when the generic request gave nothing, as on kernels that do not know it.
  if (fsType == "btrfs") {
    btrfs_ioctl_fs_info_args info{};
    if (::ioctl(fd.get(), BTRFS_IOC_FS_INFO, &info) == 0 && !allZero(info.fsid)) return uuidText(info.fsid);
  }
  return std::nullopt;
}

VolumeTypeKind volumeTypeKind(std::string_view t) {
  // The array sizes must match their lists: a spare slot would hold an empty name and match an
  // empty type.
  static constexpr std::array<std::string_view, 21> kDisk{
      "ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "msdos", "exfat", "ntfs", "ntfs3", "hfs",
      "hfsplus", "f2fs", "jfs", "reiserfs", "iso9660", "udf", "zfs", "nilfs2", "bcachefs", "fuseblk"};
  static constexpr std::array<std::string_view, 5> kNetwork{"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"};
  // Both lists are searched before the prefix test below, since "fuse.sshfs" would otherwise count
  // as plain Fuse. "fuseblk" has no dot and is found in the disk list.
  for (auto n : kNetwork)
    if (t == n) return VolumeTypeKind::Network;
  for (auto d : kDisk)
    if (t == d) return VolumeTypeKind::Disk;
  if (t == "fuse" || t.starts_with("fuse.")) return VolumeTypeKind::Fuse;
  return VolumeTypeKind::Pseudo;
}

std::optional<std::string> VolumeFacts::volumeName() const {
  if (blockDevice && blockDevice->label) return blockDevice->label;
  // The root volume without a label has no name; one mounted at "/media/USB" is called "USB".
  if (mountPoint.empty() || mountPoint == "/") return std::nullopt;
  return std::filesystem::path(mountPoint).filename().string();
}

namespace {

std::optional<BlockDeviceFacts> probedBlockDevice(dev_t device, std::optional<std::string>& uuid) {
  if (major(device) == 0) return std::nullopt;
  const auto sys = sysfsOf(device);
  if (sys.empty()) return std::nullopt;
  // The flags, model and vendor sit in the whole disk's folder, while the probe below reads the
  // partition itself: for sda1 `removable` comes from sda, the label from /dev/sda1.
  const auto disk = wholeDiskOf(sys);
  BlockDeviceFacts f;
  f.name = sys.filename().string();
  f.wholeDisk = disk.filename().string();
  f.removable = flagFile(disk / "removable");
  f.rotational = rotationalOf(disk);
  f.model = firstLine(disk / "device" / "model");
  f.vendor = firstLine(disk / "device" / "vendor");
  f.bus = busOf(disk.string());
  probeDevice("/dev/" + f.name, f, uuid);
  return f;
}

}  // namespace

VolumeFactsResult volumeFactsForPath(const std::string& path) {
  // O_PATH needs no read permission on the file itself and does not open a device or FIFO for use.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return {std::nullopt, errno};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {std::nullopt, errno};
  struct statvfs v {};
  if (::fstatvfs(fd.get(), &v) != 0) return {std::nullopt, errno};
  VolumeFacts facts;
  const auto mountID = mountIDOf(fd.get());
  // No failed system call stands behind this case, so a fixed code replaces errno.
  if (!mountID || !fillMount(*mountID, facts)) return {std::nullopt, ENOENT};
  facts.device = st.st_dev;
  // The block counts are in units of f_frsize: 1000 blocks of 4096 make 4096000 bytes. f_bsize is
  // only the preferred transfer size.
  facts.blockSize = v.f_frsize;
  facts.ioSize = v.f_bsize;
  facts.blocks = v.f_blocks;
  facts.freeBlocks = v.f_bfree;
  facts.availableBlocks = v.f_bavail;
  facts.files = v.f_files;
  facts.freeFiles = v.f_ffree;
  facts.nameMax = v.f_namemax;
  facts.statFlags = v.f_flag;

  // The device behind the volume: the mounted node (btrfs shows an anonymous device number
  // to items), else the volume's own number.
  dev_t blockDevice = facts.device;
  struct stat node {};
  if (facts.source.starts_with("/dev/") && ::stat(facts.source.c_str(), &node) == 0 && S_ISBLK(node.st_mode))
    blockDevice = node.st_rdev;
  std::optional<std::string> probedUUID;
  // Other kinds skip the device lookup and the probe, so their blockDevice stays empty.
  if (facts.kind() == VolumeTypeKind::Disk) facts.blockDevice = probedBlockDevice(blockDevice, probedUUID);
  // This opens the path again for reading, so it can fail where the O_PATH open succeeded; the
  // UUID from the probe then takes its place.
  facts.fsUUID = fileSystemUUIDOf(path, facts.fsType);
  if (!facts.fsUUID) facts.fsUUID = probedUUID;
  return {std::move(facts), 0};
}

}  // namespace ha
