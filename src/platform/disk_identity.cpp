/*
 * Turns whatever a caller calls a block device into the kernel's name, then gathers what is known
 * about it. The name is settled first; its sysfs folder then gives its place among the devices,
 * its node the device number, the mount table a mount point and a libblkid probe the contents.
 * Sysfs entries are resolved to the real device folders, where a partition's folder lies inside
 * that of its disk. Nothing is cached: each call reads the system anew, and a search by UUID opens
 * devices one after another until one matches.
 */
#include "platform/disk_identity.h"

#include <blkid/blkid.h>
#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/system_paths.h"

namespace ha {
namespace {

namespace fs = std::filesystem;

// The casts matter because tolower is undefined for negative values, which a plain char can hold.
// "1A2B-3C4D" and "1a2b-3c4d" are the same.
bool idSameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y)); });
}

// Accepts a single path component only, so that joining it to the sysfs folder cannot climb
// elsewhere: "..", "../sda" and the empty name are refused.
bool idPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::optional<fs::path> idSysfsOf(const std::string& name) {
  if (!idPlainName(name)) return std::nullopt;
  std::error_code ec;
  auto real = fs::canonical(fs::path(SystemPaths::get(SystemPath::SysClassBlock)) / name, ec);
  // A folder without a "dev" file, which holds the device number, is not taken for a block device.
  if (ec || !fs::exists(real / "dev", ec)) return std::nullopt;
  return real;
}

// Directory order is not fixed, so the least name in text order is chosen: "sdb1" and "sda1" give
// "sda1" however they are listed. An empty or unreadable folder gives nothing.
std::optional<std::string> idFirstSlave(const fs::path& sys) {
  std::error_code ec;
  std::optional<std::string> first;
  for (const auto& entry : fs::directory_iterator(sys / "slaves", ec)) {
    const std::string n = entry.path().filename().string();
    if (!first || n < *first) first = n;
  }
  return first;
}

// The whole disk beneath a device, at most 16 mappings down.
std::string wholeDiskBeneath(fs::path sys) {
  // Each turn steps from a mapping to the device under it. For dm-0 over sda2, the first turn
  // finds "dm" and moves to sda2; the second finds "partition" and answers with the parent
  // folder's name, sda. When the way down ends early, the device reached so far is the answer.
  for (int level = 0; level < 16; ++level) {
    if (fs::exists(sys / "partition")) return sys.parent_path().filename().string();
    if (!fs::exists(sys / "dm")) break;
    auto below = idFirstSlave(sys);
    if (!below) break;
    auto next = idSysfsOf(*below);
    if (!next) break;
    sys = *next;
  }
  return sys.filename().string();
}

struct IdProbeDeleter {
  void operator()(blkid_probe p) const { blkid_free_probe(p); }
};

bool dosTableHasEntries(blkid_probe p) {
  // The list belongs to the probe and is not freed here.
  blkid_partlist list = blkid_probe_get_partitions(p);
  return list && blkid_partlist_numof_partitions(list) > 0;
}

void idProbe(const std::string& node, bool partitions, DiskIdentity& id) {
  std::unique_ptr<blkid_struct_probe, IdProbeDeleter> p(blkid_new_probe_from_filename(node.c_str()));
  if (!p) return;
  blkid_probe_enable_superblocks(p.get(), 1);
  blkid_probe_set_superblocks_flags(p.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  blkid_probe_enable_partitions(p.get(), partitions ? 1 : 0);
  // Anything but 0 means an error, nothing recognised or contradicting signatures; the fields then
  // stay unset instead of holding a guess.
  if (blkid_do_safeprobe(p.get()) != 0) return;
  // The probe owns the text it returns, so it is copied before the probe is freed. An empty value
  // counts as none.
  auto value = [&](const char* key) -> std::optional<std::string> {
    const char* v = nullptr;
    if (blkid_probe_lookup_value(p.get(), key, &v, nullptr) == 0 && v && *v) return std::string(v);
    return std::nullopt;
  };
  id.fsType = value("TYPE");
  id.uuid = value("UUID");
  id.label = value("LABEL");
  if (partitions) id.partitionTable = value("PTTYPE");
  // FAT and exFAT boot sectors end in the same signature as a DOS partition table; a file
  // system filling the disk with an entry-less "table" has no table at all.
  if (id.partitionTable == "dos" && id.fsType && !dosTableHasEntries(p.get())) id.partitionTable.reset();
}

// Asks for less than idProbe does, since the search by UUID may run it on every device.
std::optional<std::string> idUuidOf(const std::string& name) {
  std::unique_ptr<blkid_struct_probe, IdProbeDeleter> p(blkid_new_probe_from_filename(("/dev/" + name).c_str()));
  if (!p) return std::nullopt;
  blkid_probe_enable_superblocks(p.get(), 1);
  blkid_probe_set_superblocks_flags(p.get(), BLKID_SUBLKS_UUID);
  blkid_probe_enable_partitions(p.get(), 0);
  const char* v = nullptr;
  if (blkid_do_safeprobe(p.get()) != 0 || blkid_probe_lookup_value(p.get(), "UUID", &v, nullptr) != 0 || !v)
    return std::nullopt;
  return std::string(v);
}

struct IdTableDeleter {
  void operator()(libmnt_table* t) const { mnt_unref_table(t); }
};
struct IdIterDeleter {
  void operator()(libmnt_iter* i) const { mnt_free_iter(i); }
};

// The first mount of the device (by its node: btrfs shows items an anonymous device
// number), one of the file system's root when there is one.
std::optional<std::string> idMountPointOf(dev_t device) {
  std::unique_ptr<libmnt_table, IdTableDeleter> table(mnt_new_table_from_file("/proc/self/mountinfo"));
  if (!table) return std::nullopt;
  std::unique_ptr<libmnt_iter, IdIterDeleter> it(mnt_new_iter(MNT_ITER_FORWARD));
  std::optional<std::string> any;
  libmnt_fs* f = nullptr;
  while (mnt_table_next_fs(table.get(), it.get(), &f) == 0) {
    const char* source = mnt_fs_get_source(f);
    const char* target = mnt_fs_get_target(f);
    if (!source || !target || std::string_view(source).substr(0, 5) != "/dev/") continue;
    struct stat st {};
    if (::stat(source, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) continue;
    const char* root = mnt_fs_get_root(f);
    // A mount showing only a folder of the file system, such as a bind mount with the root
    // "/data", is merely remembered below while the search goes on for one whose root is "/".
    if (root && std::string_view(root) == "/") return std::string(target);
    if (!any) any = target;
  }
  return any;
}

}  // namespace

std::optional<std::string> blockDeviceWithUUID(const std::string& uuid) {
  if (uuid.empty()) return std::nullopt;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(SystemPaths::get(SystemPath::SysClassBlock), ec))
    names.push_back(entry.path().filename().string());
  // Several devices can carry one UUID, as loop devices over the same image do; sorting makes the
  // choice among them repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names)
    if (auto u = idUuidOf(name); u && idSameText(*u, uuid)) return name;
  return std::nullopt;
}

std::optional<std::string> blockDeviceNameFor(const std::string& id) {
  if (id.starts_with("/dev/")) {
    struct stat st {};
    if (::stat(id.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    std::error_code ec;
    // A link such as one in /dev/mapper leads to the kernel's node, "dm-0", whose last component
    // is the name sysfs uses. If resolving fails the name is empty, which idSysfsOf refuses.
    const std::string name = fs::canonical(id, ec).filename().string();
    if (auto sys = idSysfsOf(name)) return name;
    return std::nullopt;
  }
  // Sysfs is asked first, so devices are opened and probed only for text that is not a kernel
  // name.
  if (idSysfsOf(id)) return id;
  return blockDeviceWithUUID(id);
}

std::optional<std::string> parentWholeDiskOf(const std::string& name) {
  auto sys = idSysfsOf(name);
  if (!sys) return std::nullopt;
  return wholeDiskBeneath(*sys);
}

std::optional<DiskIdentity> diskIdentity(const std::string& id) {
  auto name = blockDeviceNameFor(id);
  if (!name) return std::nullopt;
  auto sys = idSysfsOf(*name);
  if (!sys) return std::nullopt;
  DiskIdentity d;
  d.name = *name;
  d.node = "/dev/" + *name;
  struct stat st {};
  if (::stat(d.node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  d.device = st.st_rdev;
  d.wholeDisk = !fs::exists(*sys / "partition") && !fs::exists(*sys / "dm");
  d.parentWholeDisk = wholeDiskBeneath(*sys);
  d.mountPoint = idMountPointOf(d.device);
  // Needs wholeDisk set above: the partition table is looked for on whole disks only, so
  // partitions and mappings have none.
  idProbe(d.node, d.wholeDisk, d);
  return d;
}

}  // namespace ha
