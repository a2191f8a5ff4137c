// The initial collection of a specifier's facts and their refresh.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <strings.h>

#include "platform/bundle.h"
#include "pane/model/file_attribute_info.h"
#include "pane/model/host_delegate.h"
#include "pane/model/specifier_entries.h"
#include "pane/model/volume_specifier.h"

namespace ha::pane {
namespace {

// Fills a specifier's fields with what its file manager reports about the volume. The initial
// collection works on a copy of the fields through volume parameters, volume info, mount flags,
// device details and policy flags, and a failed early step ends it with the facts gathered so far.
// It commits that copy before calling the dynamic refresh, which rereads sizes, flags and, when
// owed, device facts. Both hold statsLock_ while they work, and the collection takes it again
// through the refresh, so the lock must be recursive.
constexpr int32_t kCompoundTaskKind = 128;
// Bounds for the initial collection's buffer size, 1 KiB and 128 MiB. Both are multiples of 512,
// so clamping after the rounding keeps the result a multiple.
constexpr uint32_t kMinBufferSize = 1024;
constexpr uint32_t kMaxBufferSize = 134217728;

// One lock per instance path for the life of the process: initial collections of the same
// path never overlap, whichever specifier runs them.
// Recursive: a collection makes its disk image's parent specifier, whose collection runs
// on the same thread and takes its own path's lock (this one, should the paths be equal).
std::recursive_mutex& instancePathMutex(const std::string& path) {
  static std::mutex tableMutex;  // static: guards the process-wide table below
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>, std::less<>> table;
  std::lock_guard l(tableMutex);
  auto& m = table[path];
  // Entries are never erased and each mutex has its own allocation, so the returned reference
  // stays valid after the table lock is released.
  if (!m) m = std::make_unique<std::recursive_mutex>();
  return *m;
}

// A missing key and a value of another type both give nullopt, while an empty string is passed on
// as a value.
std::optional<std::string> stringEntry(const Value& d, std::string_view key) {
  const Value* v = d.find(key);
  if (!v || !v->isString()) return std::nullopt;
  return v->stringValue();
}

// A missing key reads as false, so callers cannot tell "no" from "not reported".
bool flagEntry(const Value& d, std::string_view key) {
  const Value* v = d.find(key);
  return v && v->boolValue();
}

std::optional<Bytes> dataEntry(const Value& d, std::string_view key) {
  const Value* v = d.find(key);
  if (!v || !v->isData()) return std::nullopt;
  return v->dataValue();
}

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// FileVault: an APFS volume whose manager cannot tell its encryption would take it from
// the APFS details; there are no APFS volumes here, so that answer is NO.
bool fileVaultOf(const VolumeSpecifierFields& f, VolumeFileManager& fm, const Value& info) {
  if (f.isAPFSVolume && !fm.detectsAPFSEncryption()) return false;
  return flagEntry(info, "isEncrypted");
}

// The volume that holds a disk image's file, seen through the same manager.
void takeDiskImageParent(VolumeSpecifierFields& f, const std::shared_ptr<VolumeFileManager>& fm) {
  // Dropped first, so an empty path or a parent that cannot be made leaves no parent of an earlier
  // image behind.
  f.diskImageParentVolume.reset();
  if (!nonEmpty(f.diskImagePath)) return;
  auto parent = VolumeSpecifier::withPath(*f.diskImagePath, fm);
  if (!parent) return;
  // The parent shares this manager. With the flag set, its later refreshes leave the manager's
  // alternative API bits to the specifier that owns the image.
  parent->updateFields([](VolumeSpecifierFields& p) { p.isDiskImageParentVolume = true; });
  // The image counts as SSD when the volume holding its file does. This replaces the image's own
  // flag, so callers must set isSSD before this call.
  f.isSSD = parent->fields().isSSD;
  f.diskImageParentVolume = std::move(parent);
}

// The group of an APFS volume from its detail dictionary.
void collectGroup(VolumeSpecifierFields& f, VolumeFileManager& fm, const Value& d) {
  const Value* groupID = d.find("VolGroupUUID");
  if (!f.isAPFSVolume || !groupID) {
    f.isAPFSGroupedVolume = f.isAPFSSystemRoleVolume = f.isAPFSDataRoleVolume = false;
    f.apfsVolumeGroupID.reset();
    f.apfsVolumeGroupList.reset();
    return;
  }
  f.apfsVolumeGroupID = groupID->stringValue();
  f.isAPFSGroupedVolume = true;
  f.isAPFSSystemRoleVolume = f.isAPFSDataRoleVolume = false;
  bool anyIgnores = false, sawSystem = false, sawData = false;
  Value::Array members;
  if (const Value* list = d.find("VolGroupList"); list && list->isArray()) {
    for (const Value& entry : list->arrayValue()) {
      if (!entry.isDictionary()) continue;
      // Copied so that a mount point can be filled in without touching the manager's dictionary.
      Value member = entry;
      const bool self = f.deviceGUID && stringEntry(entry, "DiskUUID") == f.deviceGUID;
      std::optional<std::string> mountPoint = stringEntry(entry, "MountPoint");
      // This volume's own entry may lack a mount point; its root path stands in, so its mount
      // flags count too.
      if (!mountPoint && self) mountPoint = f.volumeRootPath;
      if (mountPoint) {
        auto st = fm.statfsPath(*mountPoint);
        // One member that ignores ownership is enough to mark the whole group. A failed statfs
        // adds nothing.
        if (st.result == 0 && (st.record.f_flags & kMountIgnoreOwnership)) anyIgnores = true;
        member.set("MountPoint", *mountPoint);
      }
      const auto role = stringEntry(entry, "Role");
      if (role == "Data") {
        sawData = true;
        if (self) f.isAPFSDataRoleVolume = true;
      } else if (role == "System") {
        sawSystem = true;
        if (self) f.isAPFSSystemRoleVolume = true;
      }
      members.push_back(std::move(member));
    }
  }
  f.apfsVolumeGroupList = Value(std::move(members));
  // Only a group with both roles counts as grouped. With a lone Data member the grouped flag is
  // taken back and ignoresOwnership stays untouched, but the group ID, member list and role flag
  // remain.
  if (sawSystem && sawData) {
    f.ignoresOwnership = anyIgnores;
  } else {
    f.isAPFSGroupedVolume = false;
  }
}

// Step 10 of the initial collection: the device facts of a local volume. True when they
// were found.
bool collectInitialDeviceFacts(VolumeSpecifierFields& f, const std::shared_ptr<VolumeFileManager>& fm) {
  if (f.fsOnServer) return false;
  const Value info = fm->getDetailedDiskInformation(f.volumeRootPath.value_or(f.instancePath));
  // An empty dictionary counts as a failure, like an answer of another type.
  if (!info.isDictionary() || info.count() == 0) {
    f.clearDeviceFacts();
    f.deviceInfoValid = false;
    return false;
  }
  if (auto name = stringEntry(info, "DAVolumeName"); name && name != f.volumeName) f.volumeName = name;
  // Missing texts become empty strings here, so a later refresh sees a field that was read but had
  // no value.
  f.deviceModel = stringEntry(info, "DADeviceModel").value_or("");
  f.deviceProtocol = stringEntry(info, "DADeviceProtocol").value_or("");
  f.deviceGUID = stringEntry(info, "DAVolumeUUID").value_or("");
  f.mediaGUID = stringEntry(info, "DAMediaUUID").value_or("");
  f.isCoreStorageVolume = flagEntry(info, "isCoreStorage");
  f.isSSD = flagEntry(info, "isSSD");
  f.isAPFSVolume = flagEntry(info, "isAPFS");
  // Placed after the GUID and the APFS flag, which it reads. It may also overwrite
  // ignoresOwnership.
  collectGroup(f, *fm, info);
  f.isDiskImage = flagEntry(info, "isDiskImage");
  f.isDiskImageEncrypted = flagEntry(info, "diskImageEncrypted");
  f.diskImagePath = stringEntry(info, "diskImagePath");
  f.diskImageAlias = dataEntry(info, "diskImageAlias");
  takeDiskImageParent(f, fm);
  f.isFileVaultEncrypted = fileVaultOf(f, *fm, info);
  f.deviceInfoValid = true;
  f.diskImageParentMountedByMe = false;
  f.needsDeviceInfoRefresh = false;
  return true;
}

// Step 5 of the refresh: the device facts read again, keeping what the disk no longer tells.
void refreshDeviceFacts(VolumeSpecifierFields& f, const std::shared_ptr<VolumeFileManager>& fm) {
  if (f.fsOnServer) {
    f.deviceInfoValid = false;
    return;
  }
  const Value info = fm->getDetailedDiskInformation(*f.volumeRootPath);
  if (!info.isDictionary() || info.count() == 0) {
    // Only the flag drops here. refreshDynamicProperties then clears the device facts, and its
    // next run asks again because the flag is down.
    f.deviceInfoValid = false;
    return;
  }
  // Stores a value only when it is non-empty and different, and reports whether it did. Filling an
  // unset field counts as a change.
  auto replace = [](std::optional<std::string>& field, const std::string& value) {
    if (value.empty() || field == value) return false;
    field = value;
    return true;
  };
  replace(f.deviceModel, stringEntry(info, "DADeviceModel").value_or(""));
  replace(f.deviceProtocol, stringEntry(info, "DADeviceProtocol").value_or(""));
  const bool volumeChanged = replace(f.deviceGUID, stringEntry(info, "DAVolumeUUID").value_or(""));
  const bool mediaChanged = replace(f.mediaGUID, stringEntry(info, "DAMediaUUID").value_or(""));
  // Path and partition scheme were cached for the former device. A new volume or media UUID drops
  // them, and they are looked up again on demand.
  if (volumeChanged || mediaChanged) {
    f.devicePartitionScheme.reset();
    f.devicePath.reset();
  }
  // Unlike the fields above, a missing name replaces the old one with "unknown"; only a name
  // reported as empty keeps it.
  replace(f.volumeName, stringEntry(info, "DAVolumeName").value_or("unknown"));
  f.isCoreStorageVolume = flagEntry(info, "isCoreStorage");
  f.isSSD = flagEntry(info, "isSSD");
  f.isAPFSVolume = flagEntry(info, "isAPFS");
  collectGroup(f, *fm, info);
  f.isDiskImage = flagEntry(info, "isDiskImage");
  if (f.isDiskImage) {
    // An image reported without a path keeps its earlier path, alias, encryption flag and parent.
    if (auto path = stringEntry(info, "diskImagePath"); nonEmpty(path)) {
      f.diskImagePath = path;
      f.diskImageAlias = dataEntry(info, "diskImageAlias");
      f.isDiskImageEncrypted = flagEntry(info, "diskImageEncrypted");
      takeDiskImageParent(f, fm);
    }
  } else {
    f.isDiskImageEncrypted = false;
    f.diskImagePath.reset();
    f.diskImageAlias.reset();
    f.diskImageParentVolume.reset();
  }
  f.isFileVaultEncrypted = fileVaultOf(f, *fm, info);
  f.deviceInfoValid = true;
  f.needsDeviceInfoRefresh = false;
}

// With a zero marker the flag keeps its former value. Otherwise the compression bit must be set in
// both words: a capability whose bit is missing from the known mask counts as unsupported.
void takeFormatCompression(VolumeSpecifierFields& f, const StructStatFS& record) {
  // Words 5 to 7 of the reserved area: a marker, the format capabilities, their known mask.
  if (record.f_reserved[5] == 0) return;
  f.supportsHFSCompression = (record.f_reserved[6] & record.f_reserved[7] & kFormatCompression) != 0;
}

std::string sizeSummary(int64_t total, int64_t free, float percent) {
  // The two special sizes are tested first, as they are markers and not byte counts to format.
  if (total == kUnboundVolumeSize) return volumeModelText("UNBOUND_VOLUME_SIZE");
  if (total == kUnknownVolumeSize) return volumeModelText("UNKNOWN_VOLUME_SIZE");
  const TextLookup lookup = [](const std::string& key) { return volumeModelText(key); };
  return fillPlaceholders(volumeModelText("VOLUME_SIZE_FORMAT"),
                          {fileSizeString(total, true, lookup), fileSizeString(free, true, lookup),
                           oneDigitFloatString(percent)});
}

}  // namespace

void VolumeSpecifier::collectInitialProperties() {
  auto fm = fileManager();
  const std::string path = fields().instancePath;
  if (!fm || !connected_ || path.empty()) return;
  // A caller arriving during a running collection polls until it ends and returns without
  // collecting again.
  if (initialCollectionInProgress_) {
    while (initialCollectionInProgress_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  // The path lock comes before statsLock_; keep this order wherever both are needed.
  std::lock_guard pathLock(instancePathMutex(path));
  std::lock_guard stats(statsLock_);  // a refresh waits for the collection's facts
  initialCollectionInProgress_ = true;
  Fields f = fields();
  // The starting state, which commitChanges receives together with the new one.
  Fields before = f;
  // Asked under the locks, so a caller that waited for them finds the work already done and
  // leaves.
  if (f.volumeInfoValid) {
    initialCollectionInProgress_ = false;
    return;
  }
  const uint64_t task = fm->beginCompoundTask(kCompoundTaskKind, path);
  // A lambda, so that each early return still reaches endCompoundTask and commitChanges below.
  // Facts read up to then are kept, with volumeInfoValid still false.
  [&] {
    const VolumeParmsAnswer parms = fm->getParmsForVolumeAtPath(path);
    if (parms.code != 0) return;
    f.fsOnServer = parms.parms.vMServerAdr != 0;
    if (f.fsOnServer) {
      // The mount information is read by the volume reference number of the path's record.
      if (auto record = fm->fileAttributeInfoAtPath(path)) {
        const int16_t volume = record->catalog.volume;
        if (fm->getMountInfoSizeForVolume(volume) > 0) {
          // Bytes 2 to 5 of the mount information are copied into serverMedia, so an answer
          // shorter than six bytes leaves that field alone.
          Bytes info = fm->getVolMountInfoForVolume(volume);
          if (info.size() >= 6) std::memcpy(&f.serverMedia, info.data() + 2, 4);
          f.serverMountInfo = std::move(info);
        }
      }
      if (fm->isConnected()) f.serverURL = fm->getURLForServerVolumePath(path);
    }
    const int32_t ext = parms.parms.vMExtendedAttributes;
    f.fsOnRemovableMedia = ext & kVolParmRemovable;
    f.supportsLargeFiles = ext & kVolParmLargeFiles;
    f.supportsSymbolicLinks = ext & kVolParmSymbolicLinks;
    f.supportsACLs = ext & kVolParmACLs;
    f.caseSensitive = ext & kVolParmCaseSensitive;
    if (parms.parms.vMVersion >= 5)
      f.nameLengthLimit = int32_t(std::min<uint64_t>(parms.parms.vMMaxNameLength, INT32_MAX));
    // A negative grade carries the buffer size: -65536 gives 65536. It is widened before negation
    // because the lowest int32_t has no positive counterpart. Zero or a positive grade gives the
    // default.
    const int32_t grade = parms.parms.vMVolumeGrade;
    f.bufferSize = grade < 0 ? uint32_t(-int64_t(grade)) : kDefaultVolumeBufferSize;

    const VolumeInfoAnswer info = fm->getInfoForVolumeAtPath(path);
    if (info.code != 0) return;
    f.volumeName = info.name;
    f.volumeRootPath = info.rootPath;
    f.creationDate = info.info.createDate;
    f.blockSize = info.info.blockSize;
    f.fileSystemID = info.info.filesystemID;
    f.signature = info.info.signature;
    const std::string root = f.volumeRootPath.value_or(path);

    if (fm->isConnected()) {
      const StatfsAnswer st = fm->statfsPath(root);
      if (st.result == 0) {
        f.ignoresOwnership = st.record.f_flags & kMountIgnoreOwnership;
        f.readOnly = st.record.f_flags & kMountReadOnly;
        takeFormatCompression(f, st.record);
      }
    }
    // The connection can drop between calls, so it is tested again before each group of questions.
    if (!fm->isConnected()) return;
    // Rounded down to whole 512-byte blocks, then clamped: 70000 becomes 69632, while 1000 becomes
    // 512 and then 1024.
    f.bufferSize = std::clamp<uint32_t>(f.bufferSize / 512 * 512, kMinBufferSize, kMaxBufferSize);

    // Must precede the strict identification below, which reads isAPFSVolume.
    const bool deviceFacts = collectInitialDeviceFacts(f, fm);

    if (fm->isConnected()) {
      f.volumeFormat = fm->fileSystemFormatStringForNSPath(root);
      // -1 means not known; the refresh below computes the real figure.
      f.volumePercentFull = -1;
      if (f.volumeFormat && f.volumeFormat->find("ZFS") != std::string::npos && f.signature == kSignatureHFS)
        f.signature = 0;
      if (f.fsOnServer || f.fsOnRemovableMedia) f.serverAlias = fm->aliasObjectFromNSPath(root);
      f.strictVolumeIdentification = f.signature == kSignatureHFSPlus || f.isAPFSVolume;
      f.allowSmartScan = !f.fsOnServer && fm->supportsSmartScan() && nativeMacVolume(f, *fm);
      f.aggressiveSmartScan = false;
    }
    // The case test itself runs on the first question about case sensitivity; here it is
    // only marked as owed.
    if (!fm->trustCaseSensitivity() &&
        (f.caseSensitive || f.fsOnServer || hostPrivateFlag("VolumeSpecForceCaseTest"))) {
      // The scheme is compared without regard to case, and a "file:" server URL is exempt from the
      // test.
      const bool fileURL = f.serverURL && f.serverURL->size() >= 5 && strncasecmp(f.serverURL->c_str(), "file:", 5) == 0;
      if (!fileURL) f.needsCaseSensitiveTest = true;
    }
    if (fm->isConnected()) {
      f.mountCheckPath = root;
      // The refresh reads the stored fields and not this copy, so the facts must be committed
      // first. Both copies are then reloaded, or the final commit would work from values older
      // than the refresh's.
      commitChanges(before, f);
      refreshDynamicProperties();
      before = f = fields();
    }
    f.volumeInfoValid = fm->isConnected();
    // The initial device answer decides here, over the flag the refresh left. A server volume
    // therefore stays false.
    f.deviceInfoValid = fm->isConnected() && deviceFacts;
  }();
  fm->endCompoundTask(task, f.volumeInfoValid);
  commitChanges(before, f);
  initialCollectionInProgress_ = false;
}

void VolumeSpecifier::refreshDynamicProperties() {
  // A second caller returns at once and does not wait for the running refresh, so it may still see
  // the former values.
  if (dynamicRefreshInProgress_.exchange(true)) return;
  std::lock_guard stats(statsLock_);
  auto fm = fileManager();
  Fields f = fields();
  const Fields before = f;
  bool success = false;
  if (!fm || !connected_ || !fm->isConnected()) {
    // Makes icon() ask again once the volume is mounted.
    f.volumeIconRetrieved = false;
  } else {
    const uint64_t task = fm->beginCompoundTask(kCompoundTaskKind, f.volumeRootPath.value_or(f.instancePath));
    StatfsAnswer st;
    if (f.volumeRootPath && (st = fm->statfsPath(*f.volumeRootPath)).result == 0 && fm->isConnected()) {
      const std::string& root = *f.volumeRootPath;
      const auto format = fm->fileSystemFormatStringForNSPath(root);
      const bool ignores = st.record.f_flags & kMountIgnoreOwnership;
      // A group's ownership answer comes from the device details, so a differing mount flag makes
      // them due for another reading.
      if (ignores != f.ignoresOwnership) f.needsDeviceInfoRefresh = true;
      f.readOnly = st.record.f_flags & kMountReadOnly;
      takeFormatCompression(f, st.record);
      if (const VolumeParmsAnswer parms = fm->getParmsForVolumeAtPath(root); parms.code == 0) {
        f.supportsSymbolicLinks = parms.parms.vMExtendedAttributes & kVolParmSymbolicLinks;
        f.supportsACLs = parms.parms.vMExtendedAttributes & kVolParmACLs;
      }
      f.volumeFormat = format.value_or("");

      const VolumeInfoAnswer info = fm->getInfoForVolumeAtPath(root);
      // Figures with more free than total are rejected, and the refresh then counts as failed.
      if (info.code == 0 && info.info.freeBytes <= info.info.totalBytes &&
          info.info.freeBlocks <= info.info.totalBlocks) {
        f.volumeSize = int64_t(info.info.totalBytes);
        f.volumeFreeSpace = int64_t(info.info.freeBytes);
        // Counted in thousands of bytes: 500,000,000 total with 125,000,000 free gives 500000 and
        // 125000, hence 75 percent. Anything below 1000 bytes becomes 0.
        const int64_t t = f.volumeSize / 1000, fr = f.volumeFreeSpace / 1000;
        // A volume without size has no percentage rather than a division by zero.
        f.volumePercentFull = t == 0 ? -1.0f : float(double(t - fr) / double(t) * 100.0);
        f.volumeStatsSummary = sizeSummary(f.volumeSize, f.volumeFreeSpace, f.volumePercentFull);
        success = true;
      }

      if ((!f.deviceInfoValid || f.needsDeviceInfoRefresh) && fm->isConnected()) refreshDeviceFacts(f, fm);
      // The volume's own mount flag has the last word over a group value just written by
      // refreshDeviceFacts.
      if (ignores != f.ignoresOwnership) f.ignoresOwnership = ignores;

      if (!f.isDiskImageParentVolume && fm->isConnected() && f.deviceInfoValid) {
        // APFS volumes want the bits and other local volumes do not. Server volumes want them
        // unless the signature is HFS Plus and the host sets UseCarbonWithAFP.
        bool wantBits = f.isAPFSVolume;
        if (!wantBits && f.fsOnServer) {
          const bool afp = f.signature == kSignatureHFSPlus;
          wantBits = !(afp && hostPrivateFlag("UseCarbonWithAFP"));
        }
        const uint64_t bits = fm->altAPIBehaviors();
        // Only the volume bits are switched; the manager's other behaviors are passed back
        // unchanged.
        fm->setAltAPIBehaviors(wantBits ? bits | kVolumeAltAPIBits : bits & ~kVolumeAltAPIBits);
      }
    }
    if (!f.deviceInfoValid) f.clearDeviceFacts();
    fm->endCompoundTask(task, success);
  }
  // Reached without a connection too, so old sizes never outlive a failed refresh.
  if (!success) {
    f.volumeSize = 0;
    f.volumeFreeSpace = 0;
    f.volumePercentFull = -1;
    f.volumeStatsSummary = volumeModelText("VOLUME_CANT_DETERMINE_SIZE");
  }
  commitChanges(before, f);
  dynamicRefreshInProgress_ = false;
}

// Points the specifier at another root. Clearing the UUIDs makes any non-empty new one count as a
// change, which also drops the cached device path and partition scheme.
void VolumeSpecifier::forceNewVolumeRootPath(const std::string& path) {
  updateFields([&](Fields& f) {
    f.volumeRootPath = path;
    f.deviceModel.reset();
    f.deviceProtocol.reset();
    f.deviceGUID.reset();
    f.mediaGUID.reset();
    f.needsDeviceInfoRefresh = true;
  });
  refreshDynamicProperties();
  // The stored icon stays until icon() finds another one.
  updateFields([](Fields& f) { f.volumeIconRetrieved = false; });
}

}  // namespace ha::pane
