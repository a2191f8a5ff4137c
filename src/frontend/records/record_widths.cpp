#include "frontend/records/record_widths.h"

#include <cstddef>
#include <cstring>

namespace ha {

namespace {

// Records are read into and written from local copies, so that callers may hand in
// pointers into byte buffers of any alignment.
template <class T>
T load(const T* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store(T* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

// A time pair at another width: narrowing keeps the low-order bits, widening sign-extends.
template <class To, class From>
To timeAs(const From& t) {
  return To{decltype(To::tv_sec)(t.tv_sec), decltype(To::tv_nsec)(t.tv_nsec)};
}

template <class T>
concept HasBirthTime = requires(T st) {
  st.st_birthtimespec;
};

// Every stat mapper: the inode number narrowed or, from the unsigned 32-bit field,
// zero-extended; the time pairs at the destination's width; the rest copied. A form
// without a birth time drops it, and a widened record takes the modification time for it.
template <class D, class S>
D mapStat(const S& s) {
  using Time = decltype(D::st_atimespec);
  D d{};
  d.st_dev = s.st_dev;
  d.st_ino = decltype(D::st_ino)(s.st_ino);
  d.st_mode = s.st_mode;
  d.st_nlink = s.st_nlink;
  d.st_uid = s.st_uid;
  d.st_gid = s.st_gid;
  d.st_rdev = s.st_rdev;
  d.st_atimespec = timeAs<Time>(s.st_atimespec);
  d.st_mtimespec = timeAs<Time>(s.st_mtimespec);
  d.st_ctimespec = timeAs<Time>(s.st_ctimespec);
  if constexpr (HasBirthTime<D> && HasBirthTime<S>) {
    d.st_birthtimespec = timeAs<Time>(s.st_birthtimespec);
  } else if constexpr (HasBirthTime<D>) {
    d.st_birthtimespec = timeAs<Time>(s.st_mtimespec);
  }
  d.st_size = s.st_size;
  d.st_blocks = s.st_blocks;
  d.st_blksize = s.st_blksize;
  d.st_flags = s.st_flags;
  d.st_gen = s.st_gen;
  d.st_lspare = s.st_lspare;
  d.st_qspare[0] = s.st_qspare[0];
  d.st_qspare[1] = s.st_qspare[1];
  return d;
}

// Copies text up to its terminator, reading at most `maxChars` bytes; the destination is
// zero-filled and larger than `maxChars`, so the copy stays terminated.
template <size_t N, size_t M>
void copyText(char (&dst)[N], const char (&src)[M], size_t maxChars) {
  static_assert(N > 0);
  const size_t limit = maxChars < N - 1 ? maxChars : N - 1;
  const size_t n = strnlen(src, limit < M ? limit : M);
  std::memcpy(dst, src, n);
}

constexpr size_t kCatalogFileSecOffset = offsetof(FSCatalogInfo, permissions.fileSec);
constexpr size_t kCatalogTailOffset64 = offsetof(FSCatalogInfo, finderInfo);
constexpr size_t kCatalogTailOffset32 = offsetof(VL32_FSCatalogInfo, finderInfo);
constexpr size_t kCatalogTailSize = sizeof(FSCatalogInfo) - kCatalogTailOffset64;
static_assert(kCatalogFileSecOffset == offsetof(VL32_FSCatalogInfo, perms_fileSec));
static_assert(kCatalogTailOffset32 + kCatalogTailSize == sizeof(VL32_FSCatalogInfo));

constexpr size_t kVolumeRefNumOffset = offsetof(FSVolumeInfo, driverRefNum);
static_assert(kVolumeRefNumOffset == offsetof(VL32_FSVolumeInfo, driverRefNum));

// The capability report lives in the last three reserved words of the native statfs.
constexpr int kCapabilityWord = 5;

}  // namespace

// The 32-bit form differs only by a 4-byte zero fileSec; everything after it moves.
void MapFSCatalogInfoTo32(const FSCatalogInfo* src, VL32_FSCatalogInfo* dst) {
  auto* d = reinterpret_cast<uint8_t*>(dst);
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  std::memset(d, 0, sizeof(VL32_FSCatalogInfo));
  std::memcpy(d, s, kCatalogFileSecOffset);
  std::memcpy(d + kCatalogTailOffset32, s + kCatalogTailOffset64, kCatalogTailSize);
}

void MapFSCatalogInfoTo64(const VL32_FSCatalogInfo* src, FSCatalogInfo* dst) {
  auto* d = reinterpret_cast<uint8_t*>(dst);
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  std::memset(d, 0, sizeof(FSCatalogInfo));
  std::memcpy(d, s, kCatalogFileSecOffset);
  std::memcpy(d + kCatalogTailOffset64, s + kCatalogTailOffset32, kCatalogTailSize);
}

void MapFSCatalogInfoBlockTo32(const FSCatalogInfoBlock* src, VL32_FSCatalogInfoBlock* dst) {
  for (size_t i = 0; i < kBulkBlockSlots; ++i) MapFSCatalogInfoTo32(&src->slots[i], &dst->slots[i]);
}

// Same offsets throughout; driverRefNum keeps its first two bytes, its low half in host order.
void MapFSVolumeInfoTo32(const FSVolumeInfo* src, VL32_FSVolumeInfo* dst) {
  std::memcpy(dst, src, sizeof(VL32_FSVolumeInfo));
}

void MapFSVolumeInfoTo64(const VL32_FSVolumeInfo* src, FSVolumeInfo* dst) {
  FSVolumeInfo d{};
  std::memcpy(&d, src, kVolumeRefNumOffset);
  d.driverRefNum = load(src).driverRefNum;
  store(dst, d);
}

void MapGetVolParmsInfoBufferTo32(const GetVolParmsInfoBuffer* src, VL32_GetVolParmsInfoBuffer* dst) {
  const GetVolParmsInfoBuffer s = load(src);
  VL32_GetVolParmsInfoBuffer d{};
  d.vMVersion = s.vMVersion;
  d.vMAttrib = s.vMAttrib;
  d.vMServerAdr = s.vMServerAdr;
  d.vMVolumeGrade = s.vMVolumeGrade;
  d.vMForeignPrivID = s.vMForeignPrivID;
  d.vMExtendedAttributes = s.vMExtendedAttributes;
  d.vMMaxNameLength = uint32_t(s.vMMaxNameLength);
  store(dst, d);
}

void MapGetVolParmsInfoBufferTo64(const VL32_GetVolParmsInfoBuffer* src, GetVolParmsInfoBuffer* dst) {
  const VL32_GetVolParmsInfoBuffer s = load(src);
  GetVolParmsInfoBuffer d{};
  d.vMVersion = s.vMVersion;
  d.vMAttrib = s.vMAttrib;
  d.vMServerAdr = s.vMServerAdr;
  d.vMVolumeGrade = s.vMVolumeGrade;
  d.vMForeignPrivID = s.vMForeignPrivID;
  d.vMExtendedAttributes = s.vMExtendedAttributes;
  d.vMMaxNameLength = uint64_t(int64_t(int32_t(s.vMMaxNameLength)));
  store(dst, d);
}

void MapLSItemInfoRecordTo32(const LSItemInfoRecord* src, VL32_LSItemInfoRecord* dst) {
  const LSItemInfoRecord s = load(src);
  store(dst, VL32_LSItemInfoRecord{s.flags, s.filetype, s.creator, 0, 0, 0});
}

void MapLSItemInfoRecordTo64(const VL32_LSItemInfoRecord* src, LSItemInfoRecord* dst) {
  const VL32_LSItemInfoRecord s = load(src);
  store(dst, LSItemInfoRecord{s.flags, s.filetype, s.creator, 0});
}


void MapStat64_64To32(const VL64_64_stat* src, VL32_stat* dst) { store(dst, mapStat<VL32_stat>(load(src))); }
void MapStat64_64To64_32(const VL64_64_stat* src, VL64_32_stat* dst) { store(dst, mapStat<VL64_32_stat>(load(src))); }
void MapStat64_32To64_64(const VL64_32_stat* src, VL64_64_stat* dst) { store(dst, mapStat<VL64_64_stat>(load(src))); }
void MapStat32To64_64(const VL32_stat* src, VL64_64_stat* dst) { store(dst, mapStat<VL64_64_stat>(load(src))); }

void MapStatFSTo32(const VL64_statfs* src, VL32_statfs* dst) {
  const VL64_statfs s = load(src);
  VL32_statfs d{};
  d.f_bsize = int32_t(s.f_bsize);
  d.f_iosize = s.f_iosize;
  d.f_blocks = int32_t(s.f_blocks);
  d.f_bfree = int32_t(s.f_bfree);
  d.f_bavail = int32_t(s.f_bavail);
  d.f_files = int32_t(s.f_files);
  d.f_ffree = int32_t(s.f_ffree);
  d.f_fsid = s.f_fsid;
  d.f_owner = s.f_owner;
  d.f_type = int16_t(s.f_type);
  d.f_flags = int32_t(s.f_flags);
  d.f_reserved1 = int16_t(s.f_reserved[kCapabilityWord]);
  d.f_reserved2[0] = int32_t(s.f_reserved[kCapabilityWord + 1]);
  d.f_reserved2[1] = int32_t(s.f_reserved[kCapabilityWord + 2]);
  copyText(d.f_fstypename, s.f_fstypename, 14);
  copyText(d.f_mntonname, s.f_mntonname, 89);
  copyText(d.f_mntfromname, s.f_mntfromname, 89);
  store(dst, d);
}

void MapStatFSTo64(const VL32_statfs* src, VL64_statfs* dst) {
  const VL32_statfs s = load(src);
  VL64_statfs d{};
  d.f_bsize = uint32_t(s.f_bsize);
  d.f_iosize = s.f_iosize;
  d.f_blocks = uint64_t(int64_t(s.f_blocks));
  d.f_bfree = uint64_t(int64_t(s.f_bfree));
  d.f_bavail = uint64_t(int64_t(s.f_bavail));
  d.f_files = uint64_t(int64_t(s.f_files));
  d.f_ffree = uint64_t(int64_t(s.f_ffree));
  d.f_fsid = s.f_fsid;
  d.f_owner = s.f_owner;
  d.f_type = uint32_t(int32_t(s.f_type));
  d.f_flags = uint32_t(s.f_flags);
  d.f_reserved[kCapabilityWord] = uint32_t(int32_t(s.f_reserved1));
  d.f_reserved[kCapabilityWord + 1] = uint32_t(s.f_reserved2[0]);
  d.f_reserved[kCapabilityWord + 2] = uint32_t(s.f_reserved2[1]);
  copyText(d.f_fstypename, s.f_fstypename, sizeof s.f_fstypename);
  copyText(d.f_mntonname, s.f_mntonname, sizeof s.f_mntonname);
  copyText(d.f_mntfromname, s.f_mntfromname, sizeof s.f_mntfromname);
  store(dst, d);
}

}  // namespace ha
