#include "filemanager/tasks/volume_ownership.h"

#include <openssl/sha.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/console_log.h"
#include "base/darwin_errno.h"
#include "base/errors.h"
#include "filemanager/macfs/mount_table.h"
#include "platform/process_spawn.h"

namespace ha::tasks {
namespace {

constexpr size_t kUUIDAt = 24;  // of the root folder's 32 bytes of Finder info
constexpr const char* kHFSTypeName = "hfsplus";

macfs::FinderInfo rootFinderInfo(const macfs::ItemMetadata& m) { return m.finderInfo.value_or(macfs::FinderInfo{}); }

void putBigEndian(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// The kernel's boot time, seconds since the epoch ("btime" of /proc/stat).
uint32_t bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  uint64_t value = 0;
  while (in >> key) {
    if (key == "btime" && (in >> value)) return uint32_t(value);
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// The mount holding `volumePath` as its mount point, or the one the path lies on.
const macfs::MountEntry* mountOf(const macfs::MountTable& table, const std::string& volumePath) {
  const macfs::MountEntry* found = nullptr;
  for (const auto& e : table.entries())
    if (e.mountPoint == volumePath) found = &e;  // the last mount on a point is the one seen
  return found;
}

bool hasOption(const std::string& options, std::string_view option) {
  std::stringstream s(options);
  for (std::string o; std::getline(s, o, ',');)
    if (o == option) return true;
  return false;
}

int recordStatus(VolumeUUID uuid, uint32_t status) {
  std::unique_ptr<VolumeStatusDB> db;
  int r = OpenVolumeStatusDB(&db);
  if (r != 0) {
    logError("couldn't access volume status database: %s", std::strerror(linuxErrnoForDarwin(r)));
    return r;
  }
  uint32_t old = 0;
  GetVolumeStatusDBEntry(db.get(), uuid, &old);
  r = SetVolumeStatusDBEntry(db.get(), uuid, status);
  if (r != 0) logError("couldn't update volume status database: %s", std::strerror(linuxErrnoForDarwin(r)));
  CloseVolumeStatusDB(std::move(db));
  ::sync();
  return r;
}

int remountLogged(const std::string& volumePath, uint32_t status) {
  const int r = UpdateMountStatus(volumePath, status);
  // An owner state the file system cannot take was logged, naming the file system, already.
  if (r != 0 && r != kDarwinENOTSUP)
    logError("couldn't update mount status of '%s': %s", volumePath.c_str(), std::strerror(r > 0 ? r : EIO));
  return r;
}

// File systems that keep no owners: every item shows the mount's owner, as with "noperm".
// Every other Linux file system (hfsplus included) honours the owners it stores, and no mount
// option makes it ignore them.
bool keepsNoOwners(const std::string& fsType) {
  static constexpr std::string_view kOwnerless[] = {"vfat", "msdos", "exfat", "ntfs", "fuseblk"};
  return std::find(std::begin(kOwnerless), std::end(kOwnerless), fsType) != std::end(kOwnerless) ||
         fsType.starts_with("fuse.");
}

// 0 when the volume's file system can take the owner state `status`, else kDarwinENOTSUP with
// one log line naming the file system. Linux's mount knows no "perm"/"noperm": a file
// system's owners are honoured or not by its kind.
int ownerStateTaken(const macfs::MountEntry& mount, const std::string& volumePath, uint32_t status) {
  const bool usePermissions = status & kVolumeStatusUsePermissions;
  if (usePermissions != keepsNoOwners(mount.fsType)) return 0;
  logError("couldn't update mount status of '%s': %s volumes %s owners on Linux", volumePath.c_str(),
           mount.fsType.c_str(), usePermissions ? "keep no" : "always honour their");
  return kDarwinENOTSUP;
}

// The same for the volume at `volumePath`; a volume not in the mount table is left to the
// remount to report.
int ownerStateTaken(const std::string& volumePath, uint32_t status) {
  const auto table = macfs::MountTable::current();
  const macfs::MountEntry* mount = mountOf(table, volumePath);
  return mount ? ownerStateTaken(*mount, volumePath, status) : 0;
}

}  // namespace

int GetVolumeUUID(macfs::Store& store, const std::string& volumePath, VolumeUUID* uuid, bool generate) {
  auto m = store.metadata(macfs::Item::atPath(volumePath), macfs::LinkMode::Target);
  if (!m) return m.error();
  const auto info = rootFinderInfo(*m);
  uuid->high = macfs::finderInfoWord(info, kUUIDAt);
  uuid->low = macfs::finderInfoWord(info, kUUIDAt + 4);
  if (generate && !uuid->valid()) {
    GenerateVolumeUUID(uuid);
    return SetVolumeUUID(store, volumePath, *uuid);
  }
  return 0;
}

int SetVolumeUUID(macfs::Store& store, const std::string& volumePath, VolumeUUID uuid) {
  const auto item = macfs::Item::atPath(volumePath);
  auto m = store.metadata(item, macfs::LinkMode::Target);
  if (!m) return m.error();
  auto info = rootFinderInfo(*m);
  putBigEndian(info.data() + kUUIDAt, uuid.high);
  putBigEndian(info.data() + kUUIDAt + 4, uuid.low);
  return store.setFinderInfo(item, info, macfs::LinkMode::Target).error();
}

int GenerateVolumeUUID(VolumeUUID* uuid) {
  do {
    std::vector<uint8_t> sources;
    auto add = [&](const void* p, size_t n) {
      auto bytes = static_cast<const uint8_t*>(p);
      sources.insert(sources.end(), bytes, bytes + n);
    };
    timespec clock{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &clock);
    const uint64_t cpu = uint64_t(clock.tv_sec) * 1000000000ull + uint64_t(clock.tv_nsec);
    add(&cpu, sizeof cpu);
    const uint32_t boot = bootTime();
    add(&boot, sizeof boot);
    const uint32_t host = uint32_t(::gethostid());
    add(&host, sizeof host);
    utsname names{};
    ::uname(&names);
    for (const char* text : {names.nodename, names.release, names.version}) {
      char field[128] = {};
      std::memcpy(field, text, std::min(sizeof field, std::strlen(text)));
      add(field, sizeof field);
    }
    double loads[3] = {};
    ::getloadavg(loads, 3);
    add(loads, sizeof loads);
    struct sysinfo memory {};
    ::sysinfo(&memory);
    const uint64_t totals[6] = {memory.totalram, memory.freeram, memory.sharedram,
                                memory.bufferram, memory.totalswap, memory.freeswap};
    add(totals, sizeof totals);
    const time_t now = ::time(nullptr);
    char text[26] = {};
    ::ctime_r(&now, text);
    add(text, sizeof text);
    uint8_t digest[SHA_DIGEST_LENGTH];
    ::SHA1(sources.data(), sources.size(), digest);
    uuid->high = uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 | uint32_t(digest[2]) << 8 | digest[3];
    uuid->low = uint32_t(digest[4]) << 24 | uint32_t(digest[5]) << 16 | uint32_t(digest[6]) << 8 | digest[7];
  } while (!uuid->valid());
  return 0;
}

int GetVolumeStatus(macfs::Store& store, const std::string& volumePath) {
  VolumeUUID uuid;
  if (GetVolumeUUID(store, volumePath, &uuid, false) != 0 || !uuid.valid()) {
    logError("no valid volume UUID found on '%s': permissions are disabled.", volumePath.c_str());
    return 0;
  }
  std::unique_ptr<VolumeStatusDB> db;
  if (OpenVolumeStatusDB(&db) != 0) return 0;
  uint32_t status = 0;
  const int r = GetVolumeStatusDBEntry(db.get(), uuid, &status);
  CloseVolumeStatusDB(std::move(db));
  return r == 0 && (status & kVolumeStatusUsePermissions) ? 1 : 0;
}

int AdoptVolume(macfs::Store& store, const std::string& volumePath) {
  VolumeUUID uuid;
  if (int r = GetVolumeUUID(store, volumePath, &uuid, true); r != 0) {
    logError("no valid volume UUID found on '%s': %s", volumePath.c_str(), std::strerror(linuxErrnoForDarwin(r)));
    return r;
  }
  if (!uuid.valid()) {
    logError("internal error: incomplete UUID generated.");
    return kDarwinEINVAL;
  }
  // A state the volume cannot take is not recorded: the database would say otherwise than the volume.
  if (int r = ownerStateTaken(volumePath, 1); r != 0) return r;
  if (int r = recordStatus(uuid, 1); r != 0) return r;
  return remountLogged(volumePath, 1);
}

int DisownVolume(macfs::Store& store, const std::string& volumePath) {
  VolumeUUID uuid;
  if (int r = GetVolumeUUID(store, volumePath, &uuid, true); r != 0) {
    logError("no valid volume UUID found on '%s': %s", volumePath.c_str(), std::strerror(linuxErrnoForDarwin(r)));
    return r;
  }
  if (int r = ownerStateTaken(volumePath, 0); r != 0) return r;
  if (uuid.high != 0 || uuid.low != 0)
    if (int r = recordStatus(uuid, 0); r != 0) return r;
  return remountLogged(volumePath, 0);
}

int ClearVolumeUUID(macfs::Store& store, const std::string& volumePath) {
  VolumeUUID uuid;
  if (int r = GetVolumeUUID(store, volumePath, &uuid, false); r != 0) {
    logError("Couldn't get volume information for '%s'", volumePath.c_str());
    logError("couldn't read volume UUID on '%s': %s", volumePath.c_str(), std::strerror(linuxErrnoForDarwin(r)));
    return r;
  }
  if (uuid.high == 0 && uuid.low == 0) return 0;
  std::unique_ptr<VolumeStatusDB> db;
  if (int r = OpenVolumeStatusDB(&db); r != 0) {
    logError("couldn't access volume status database: %s", std::strerror(linuxErrnoForDarwin(r)));
    return r;
  }
  const int deleted = DeleteVolumeStatusDBEntry(db.get(), uuid);
  CloseVolumeStatusDB(std::move(db));
  if (deleted != 0) return deleted;
  ::sync();
  if (int r = remountLogged(volumePath, 0); r != 0) return r;
  return SetVolumeUUID(store, volumePath, VolumeUUID{});
}

int AdoptAllLocalVolumes(macfs::Store& store) {
  const auto table = macfs::MountTable::current();
  if (table.entries().empty()) {
    logError("couldn't get information on mounted volumes");
    return kDarwinEIO;
  }
  for (const auto& e : table.entries())
    if (e.fsType == kHFSTypeName) AdoptVolume(store, e.mountPoint);
  return 0;
}

int UpdateMountStatus(const std::string& volumePath, uint32_t status, const std::string& mountProgram) {
  const auto table = macfs::MountTable::current();
  const macfs::MountEntry* mount = mountOf(table, volumePath);
  if (!mount) {
    logError("couldn't look up mount status for '%s'", volumePath.c_str());
    return kDarwinENOENT;
  }
  // The state a file system already has is kept by a plain remount; the other cannot be had.
  if (int r = ownerStateTaken(*mount, volumePath, status); r != 0) return r;
  std::string options = "remount";
  for (const char* flag : {"nosuid", "nodev", "noexec"})
    if (hasOption(mount->mountOptions, flag)) options += std::string(",") + flag;
  if (hasOption(mount->mountOptions, "ro")) options += ",ro";
  if (options.size() > 255) options.resize(255);
  const auto waited = runProcess({mountProgram, "-t", mount->fsType, "-o", options, mount->source, mount->mountPoint});
  // A program that cannot be started ends the child with status 1 on the platform.
  if (!waited) {
    logError("couldn't fork to execute mount command");
    return 1;
  }
  return WIFEXITED(*waited) ? WEXITSTATUS(*waited) : -1;
}

}  // namespace ha::tasks
