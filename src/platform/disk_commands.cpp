#include "platform/disk_commands.h"

#include <fcntl.h>
#include <libcryptsetup.h>
#include <libmount/libmount.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "base/unique_fd.h"
#include "platform/disk_identity.h"
#include "platform/system_paths.h"

namespace ha {
namespace {

namespace fs = std::filesystem;

fs::path sysBlock() { return SystemPaths::get(SystemPath::SysClassBlock); }

std::string cmdFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string cmdErrnoText(const std::string& what, int error) { return what + ": " + std::strerror(error); }

}  // namespace

std::optional<LoopBinding> loopBindingOf(const std::string& name) {
  UniqueFd fd(::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  loop_info64 info{};
  if (::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) return std::nullopt;
  return LoopBinding{info.lo_device, info.lo_inode, info.lo_offset};
}

int detachLoopDeviceIfStill(const std::string& name, const LoopBinding& was) {
  UniqueFd fd(::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENXIO || errno == ENOENT ? 0 : errno;
  // While this descriptor is open the device keeps its binding: an autoclear waits for the
  // last close, and a detach by anyone else is deferred to it. So what is read here is what
  // the detach below acts on.
  loop_info64 info{};
  if (::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) return errno == ENXIO ? 0 : errno;
  if (LoopBinding{info.lo_device, info.lo_inode, info.lo_offset} != was) return 0;
  return ::ioctl(fd.get(), LOOP_CLR_FD, 0) == 0 || errno == ENXIO ? 0 : errno;
}

namespace {

// The disks that make up the whole disk `disk`, each with its loop binding when it is a
// loop device: itself, and for a loop device every loop device over the same file.
std::vector<std::pair<std::string, std::optional<LoopBinding>>> disksOf(const std::string& disk) {
  const auto binding = fs::exists(sysBlock() / disk / "loop") ? loopBindingOf(disk) : std::nullopt;
  std::vector<std::pair<std::string, std::optional<LoopBinding>>> disks{{disk, binding}};
  if (!binding) return disks;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sysBlock(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name == disk || !fs::exists(entry.path() / "loop")) continue;
    if (auto other = loopBindingOf(name); other && other->sameFile(*binding)) disks.emplace_back(name, other);
  }
  std::sort(disks.begin() + 1, disks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return disks;
}

// A device, its partitions and everything built over them (holders), each once.
void collectDevices(const std::string& name, std::set<std::string>& out, int depth = 0) {
  if (depth > 16 || !out.insert(name).second) return;
  std::error_code ec;
  const fs::path sys = fs::canonical(sysBlock() / name, ec);
  if (ec) return;
  for (const auto& entry : fs::directory_iterator(sys, ec))
    if (fs::exists(entry.path() / "partition")) collectDevices(entry.path().filename().string(), out, depth + 1);
  for (const auto& entry : fs::directory_iterator(sys / "holders", ec))
    collectDevices(entry.path().filename().string(), out, depth + 1);
}

struct CmdTableDeleter {
  void operator()(libmnt_table* t) const { mnt_unref_table(t); }
};
struct CmdIterDeleter {
  void operator()(libmnt_iter* i) const { mnt_free_iter(i); }
};

// The mounts of these devices, last mounted first.
std::vector<std::string> mountsOf(const std::set<dev_t>& devices) {
  std::vector<std::string> targets;
  std::unique_ptr<libmnt_table, CmdTableDeleter> table(mnt_new_table_from_file("/proc/self/mountinfo"));
  if (!table) return targets;
  std::unique_ptr<libmnt_iter, CmdIterDeleter> it(mnt_new_iter(MNT_ITER_BACKWARD));
  libmnt_fs* f = nullptr;
  while (mnt_table_next_fs(table.get(), it.get(), &f) == 0) {
    const char* source = mnt_fs_get_source(f);
    const char* target = mnt_fs_get_target(f);
    if (!source || !target || std::string_view(source).substr(0, 5) != "/dev/") continue;
    struct stat st {};
    if (::stat(source, &st) == 0 && S_ISBLK(st.st_mode) && devices.count(st.st_rdev)) targets.emplace_back(target);
  }
  return targets;
}

}  // namespace

VolumeMountResult mountVolumeWithUUID(const std::string& uuid, const std::string& volumesRoot) {
  auto name = blockDeviceWithUUID(uuid);
  if (!name) return {std::nullopt, ENOENT, "no file system with the UUID " + uuid};
  auto disk = diskIdentity(*name);
  if (!disk || !disk->fsType) return {std::nullopt, ENOENT, "no file system with the UUID " + uuid};
  return mountVolumeInNewFolder(disk->node, *disk->fsType, volumesRoot, volumeFolderName(disk->label, "Untitled"),
                                false);
}

int unmountMountPoint(const std::string& mountPoint, bool force) {
  const int flags = UMOUNT_NOFOLLOW | (force ? MNT_DETACH : 0);
  return ::umount2(mountPoint.c_str(), flags) == 0 ? 0 : errno;
}

DiskCommandResult ejectDisk(const std::string& id, bool force) {
  auto device = diskIdentity(id);
  if (!device) return {ENOENT, "no disk " + id};
  const auto disks = disksOf(device->parentWholeDisk);
  std::set<std::string> names;
  for (const auto& disk : disks) collectDevices(disk.first, names);
  std::set<dev_t> numbers;
  for (const auto& name : names) {
    struct stat st {};
    if (::stat(("/dev/" + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) numbers.insert(st.st_rdev);
  }
  for (const auto& target : mountsOf(numbers))
    if (int e = unmountMountPoint(target, force)) return {e, cmdErrnoText("cannot unmount " + target, e)};
  // Encrypted mappings over the disk, then the loop devices beneath them.
  for (const auto& name : names) {
    if (!fs::exists(sysBlock() / name / "dm")) continue;
    const std::string mapping = cmdFirstLine(sysBlock() / name / "dm" / "name");
    if (!mapping.empty()) crypt_deactivate_by_name(nullptr, mapping.c_str(), force ? CRYPT_DEACTIVATE_DEFERRED : 0);
  }
  // A loop device cleared by the unmounts (autoclear) frees its number, which another attach
  // may have taken meanwhile: only a device still over what it was over is detached.
  for (const auto& [disk, binding] : disks) {
    if (!binding) continue;
    if (int e = detachLoopDeviceIfStill(disk, *binding)) return {e, cmdErrnoText("cannot detach " + disk, e)};
  }
  return {};
}

UnlockResult unlockEncryptedVolume(const std::string& id, std::string_view passphrase) {
  auto name = blockDeviceNameFor(id);
  if (!name) return {UnlockStatus::NoSuchDevice, {}, "no disk " + id};
  const std::string node = "/dev/" + *name;
  crypt_device* cd = nullptr;
  if (crypt_init(&cd, node.c_str()) != 0) return {UnlockStatus::Failed, {}, "cannot open " + node};
  std::unique_ptr<crypt_device, void (*)(crypt_device*)> holder(cd, crypt_free);
  if (crypt_load(cd, CRYPT_LUKS, nullptr) != 0) return {UnlockStatus::NotEncrypted, {}, node + " holds no LUKS header"};
  const std::string mapping = "halvo-unlock-" + *name;
  const std::string mapped = "/dev/mapper/" + mapping;
  if (crypt_status(cd, mapping.c_str()) == CRYPT_ACTIVE) return {UnlockStatus::Unlocked, mapped, {}};
  // Without a name the passphrase is only checked: a refusal is told apart from a system
  // that cannot map the volume.
  const int checked = crypt_activate_by_passphrase(cd, nullptr, CRYPT_ANY_SLOT, passphrase.data(), passphrase.size(), 0);
  if (checked == -EPERM) return {UnlockStatus::RefusedPassword, {}, "the passphrase opens no key slot"};
  if (checked < 0) return {UnlockStatus::Failed, {}, cmdErrnoText("cannot read the key slots", -checked)};
  if (UniqueFd control(::open("/dev/mapper/control", O_RDWR | O_CLOEXEC)); !control)
    return {UnlockStatus::Failed, {}, "no device mapper in this kernel"};
  const int opened = crypt_activate_by_passphrase(cd, mapping.c_str(), CRYPT_ANY_SLOT, passphrase.data(),
                                                  passphrase.size(), 0);
  if (opened < 0) return {UnlockStatus::Failed, {}, cmdErrnoText("cannot open the mapping", -opened)};
  return {UnlockStatus::Unlocked, mapped, {}};
}

}  // namespace ha
