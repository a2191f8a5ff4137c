/*
 * Gives the client the POSIX file calls in its own terms: 0 or -1 as the result, the error code
 * beside it, and records laid out with the client's fields. A missing path is refused before the
 * store is asked. Calls that only change an item pass the store's answer through one converter,
 * while the stat and statfs calls fill a record field by field, narrowing values where the
 * client's field is smaller.
 */
#include "filemanager/ops/posix_calls.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "base/errors.h"

namespace ha::ops {
namespace {

// The flags given up when setting them all fails; the rest are then tried alone.
constexpr uint32_t kRetriedWithout = macfs::kSystemRestricted | macfs::kUserTracked;

VL64_timespec timespecOf(const macfs::Timestamp& t) { return {t.seconds, t.nanoseconds}; }

Outcome<int32_t> ofStatus(const macfs::Status& s) {
  if (s) return {0, LastError::code(0)};
  return {-1, LastError::code(s.error())};
}

// Copies at most N - 1 bytes into a zeroed field, so the text always ends in a NUL and no old
// bytes follow it; longer text is cut.
template <size_t N>
void copyText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

// Packs a device into 32 bits: bits 32 to 39 become the top byte and the low 24 bits stay below.
// 0x800000001 becomes 0x08000001. Other bits are dropped, and a top byte of 0x80 or more makes the
// result negative.
int32_t platformDevice(uint64_t device) {
  return int32_t(uint32_t((device >> 32) & 0xff) << 24 | uint32_t(device & 0xffffff));
}

AuditArg auditResult(int32_t result) { return AuditArg::plain(std::to_string(result)); }
AuditArg auditResult(const StatResult& r) { return auditResult(r.result); }
AuditArg auditResult(const StatfsResult& r) { return auditResult(r.result); }

StructStat statRecordOf(const macfs::ItemMetadata& m, const VLIDMappingDelegateProtocol* delegate) {
  const macfs::ItemStatus* s = &m.status;
  StructStat st{};
  st.st_dev = platformDevice(s->device);
  st.st_mode = uint16_t(s->mode);
  // Capped rather than cut to 16 bits: 70000 links show as 65535, where a plain cast would give
  // 4464.
  st.st_nlink = uint16_t(std::min<uint32_t>(s->linkCount, 0xffff));
  st.st_ino = s->inode;
  // Without a delegate the local IDs go to the client as they are.
  st.st_uid = delegate ? delegate->mapLocalUserToClientID(s->userID) : s->userID;
  st.st_gid = delegate ? delegate->mapLocalGroupToClientID(s->groupID) : s->groupID;
  st.st_rdev = platformDevice(s->rdev);
  st.st_atimespec = timespecOf(s->accessed);
  st.st_mtimespec = timespecOf(s->modified);
  st.st_ctimespec = timespecOf(s->changed);
  st.st_birthtimespec = timespecOf(m.creationDate);
  st.st_size = int64_t(s->size);
  st.st_blocks = int64_t(s->blocks);
  st.st_blksize = int32_t(s->blockSize);
  st.st_flags = m.flags;
  return st;
}

Outcome<StatResult> lstatPath(VLFileManager&, macfs::Store& store, const CPath& path,
                              const VLIDMappingDelegateProtocol* delegate) {
  if (!path) return {{}, LastError::code(kDarwinEINVAL)};
  const auto item = macfs::Item::atPath(*path);
  auto m = store.metadata(item, macfs::LinkMode::Link);
  // A failed look-up is made once more, and the second answer, code included, is the one given.
  if (!m) m = store.metadata(item, macfs::LinkMode::Link);
  if (!m) return {{}, LastError::code(m.error())};
  StatResult r;
  r.result = 0;
  r.record = statRecordOf(*m, delegate);
  return {r, LastError::code(0)};
}

Outcome<int32_t> lchownPath(VLFileManager&, macfs::Store& store, const CPath& path, uint32_t user, uint32_t group) {
  if (!path) return {-1, LastError::code(kDarwinEINVAL)};
  return ofStatus(store.changeOwner(*path, user, group));
}

Outcome<int32_t> linkPath(VLFileManager&, macfs::Store& store, const CPath& from, const CPath& to,
                          const std::optional<ClientLinkEntries>& held) {
  // The two paths are only checked for presence. The link itself is made from the held entries, so
  // without them the call fails even when both paths are given.
  if (!from || !to || !held) return {-1, LastError::code(kDarwinEINVAL)};
  return ofStatus(linkHeldEntries(store, *held));
}

Outcome<int32_t> chmodPath(VLFileManager&, macfs::Store& store, const CPath& path, uint16_t mode) {
  if (!path) return {-1, LastError::code(kDarwinEINVAL)};
  return ofStatus(store.changeMode(*path, mode));
}

Outcome<int32_t> chflagsNSPath(VLFileManager&, macfs::Store& store, const CPath& path, uint32_t flags) {
  // A missing path leaves EFAULT here, not the EINVAL of the neighbouring calls.
  if (!path) return {-1, LastError::code(kDarwinEFAULT)};
  return ofStatus(store.setFlags(macfs::Item::atPath(*path), flags, macfs::LinkMode::Link));
}

Outcome<int32_t> chflagsPath(VLFileManager& fm, macfs::Store& store, const CPath& path, uint32_t flags) {
  auto first = chflagsNSPath(fm, store, path, flags);
  if (first.value == 0 || !(flags & kRetriedWithout)) return first;
  // Runs at most once more, since the cleared flags make the test above return. For a request of
  // one given-up flag plus another, the second call sets just the other, and its 0 then tells the
  // client nothing of the flag left out.
  return chflagsPath(fm, store, path, flags & ~kRetriedWithout);
}

Outcome<StatfsResult> statfsPath(VLFileManager&, macfs::Store& store, const CPath& path) {
  if (!path) return {{}, LastError::code(kDarwinEINVAL)};
  StatfsResult r;
  auto& f = r.record;
  auto v = store.volumeStatus(*path);
  if (v) {
    r.result = 0;
    f.f_bsize = v->blockSize;
    f.f_iosize = v->ioSize;
    f.f_blocks = v->blocks;
    f.f_bfree = v->freeBlocks;
    f.f_bavail = v->availableBlocks;
    f.f_files = v->files;
    f.f_ffree = v->freeFiles;
    f.f_fsid = {{v->fsid[0], v->fsid[1]}};
    f.f_owner = v->owner;
    f.f_type = v->type;
    f.f_flags = v->flags;
    copyText(f.f_fstypename, v->fsTypeName);
    copyText(f.f_mntonname, v->mountPoint);
    copyText(f.f_mntfromname, v->source);
  }
  f.f_reserved[5] = f.f_reserved[6] = f.f_reserved[7] = 0;
  // The 1 in slot 5 tells that slots 6 and 7 hold the capabilities; otherwise all three stay 0.
  // The volume is tested first because this also runs after a failed look-up.
  if (v && v->formatCapabilities) {
    f.f_reserved[5] = 1;
    f.f_reserved[6] = v->formatCapabilities->first;
    f.f_reserved[7] = v->formatCapabilities->second;
  }
  return {r, LastError::code(v.error())};
}

}  // namespace ha::ops
