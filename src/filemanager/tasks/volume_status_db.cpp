/*
 * Keeps one status word per volume in a flat file of fixed-size text records, searched from the
 * start. Reading, setting and deleting an entry each take the file lock and then run the same
 * search, which leaves the matching record's offset in the handle. Setting and deleting use that
 * offset while they still hold the lock, so it cannot go stale between the search and the write.
 * Every call that takes a handle checks it first.
 */
#include "filemanager/tasks/volume_status_db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/darwin_errno.h"
#include "base/errors.h"
#include "platform/system_paths.h"

namespace ha::tasks {
namespace {

constexpr size_t kMoveChunk = 16 * 1024;

int lastDarwinErrno() { return darwinErrno(errno); }

// A null handle, a wrong signature or a negative descriptor makes the caller answer EINVAL before
// the file is touched.
bool usable(const VolumeStatusDB* db) { return db && db->signature == kVolumeStatusDBSignature && db->fd >= 0; }

// The database's advisory lock for one call.
class RecordLock {
 public:
  // Without LOCK_NB, flock waits until the lock is granted, so a call can block while another
  // holder works on the file.
  RecordLock(int fd, int how) : fd_(fd), error_(::flock(fd, how) == 0 ? 0 : lastDarwinErrno()) {}
  ~RecordLock() {
    // The lock belongs to the open file, not to this object, so without this it would stay held
    // until the handle is closed.
    if (!error_) ::flock(fd_, LOCK_UN);
  }
  // A copy would unlock on its own destruction, while the original still relies on the lock.
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  int error() const { return error_; }

 private:
  int fd_;
  int error_;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 8 status digits of a record; none when one is no hex digit.
std::optional<uint32_t> statusDigits(const char* digits) {
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const int d = hexValue(digits[i]);
    if (d < 0) return std::nullopt;
    v = v << 4 | uint32_t(d);
  }
  return v;
}

std::string recordFor(VolumeUUID uuid, uint32_t status) {
  // The extra byte takes snprintf's terminating NUL, which is not written to the file: 16 + 2 + 8
  // + 1 makes the 27 bytes that are.
  char record[kVolumeStatusRecordSize + 1];
  std::snprintf(record, sizeof record, "%08X%08X: %08X\n", uuid.high, uuid.low, status);
  return std::string(record, kVolumeStatusRecordSize);
}

int writeAll(int fd, const char* p, size_t n, off_t at) {
  while (n) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it answers EIO rather than looping forever or
    // returning a stale code.
    if (w <= 0) return w < 0 ? lastDarwinErrno() : kDarwinEIO;
    p += w;
    n -= size_t(w);
    at += w;
  }
  return 0;
}

}  // namespace

std::string volumeStatusDBPath() { return SystemPaths::get(SystemPath::SupportDir) + "/volinfo.database"; }

int OpenVolumeStatusDB(std::unique_ptr<VolumeStatusDB>* db, const std::string& path) {
  auto opened = std::make_unique<VolumeStatusDB>();
  opened->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  opened->mode = 2;
  if (opened->fd < 0) {
    // A file that cannot be opened for writing can still be looked up; setting an entry through
    // such a handle fails at the write.
    opened->fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    opened->mode = 0;
  }
  if (opened->fd < 0) return lastDarwinErrno();
  *db = std::move(opened);
  return 0;
}

int CloseVolumeStatusDB(std::unique_ptr<VolumeStatusDB> db) {
  if (!usable(db.get())) return kDarwinEINVAL;
  db->signature = 0;
  const int r = ::close(db->fd) == 0 ? 0 : lastDarwinErrno();
  db->fd = -1;
  return r;
}

int FindVolumeRecordByUUID(VolumeStatusDB* db, VolumeUUID uuid, uint32_t* status) {
  if (!usable(db)) return kDarwinEINVAL;
  const std::string wanted = ConvertVolumeUUIDToString(uuid);
  char record[kVolumeStatusRecordSize];
  for (off_t at = 0;; at += off_t(kVolumeStatusRecordSize)) {
    const ssize_t n = ::pread(db->fd, record, sizeof record, at);
    if (n < 0) return lastDarwinErrno();
    if (size_t(n) < sizeof record) return kVolumeStatusNotFound;  // the end, or a trailing partial record
    // The separators sit at fixed places: UUID digits at 0 to 15, status digits at 18 to 25, line
    // feed at 26.
    if (record[16] != ':' || record[17] != ' ' || record[26] != '\n') return kDarwinEFTYPE;
    bool same = true;
    // Digits compare by value, so a record with lower-case digits matches too.
    for (size_t i = 0; i < 16 && same; ++i) same = hexValue(record[i]) == hexValue(wanted[i]) && hexValue(record[i]) >= 0;
    if (!same) continue;
    // Only the matching record has its status parsed; bad status digits in an earlier one do not
    // stop the search.
    auto word = statusDigits(record + 18);
    if (!word) return kDarwinEFTYPE;
    db->recordOffset = at;
    if (status) *status = *word;
    return 0;
  }
}

int GetVolumeStatusDBEntry(VolumeStatusDB* db, VolumeUUID uuid, uint32_t* status) {
  if (!usable(db)) return kDarwinEINVAL;
  RecordLock lock(db->fd, LOCK_SH);
  if (lock.error()) return lock.error();
  uint32_t word = 0;
  const int r = FindVolumeRecordByUUID(db, uuid, &word);
  // The added bit tells a recorded 0 (0x80000000) from a status that was never filled in; a
  // recorded 1 reads as 0x80000001.
  if (r == 0 && status) *status = word | kVolumeStatusRecorded;
  return r;
}

int SetVolumeStatusDBEntry(VolumeStatusDB* db, VolumeUUID uuid, uint32_t status) {
  if (!usable(db) || status > 1) return kDarwinEINVAL;
  RecordLock lock(db->fd, LOCK_EX);
  if (lock.error()) return lock.error();
  const std::string record = recordFor(uuid, status);
  int r = FindVolumeRecordByUUID(db, uuid, nullptr);
  if (r == 0) {
    // Only the 8 status digits are overwritten, so the file keeps its length. For a record at
    // offset 27 these are bytes 45 to 52.
    r = writeAll(db->fd, record.data() + 18, 8, off_t(db->recordOffset + 18));
  } else if (r == kVolumeStatusNotFound) {
    const off_t end = ::lseek(db->fd, 0, SEEK_END);
    r = end < 0 ? lastDarwinErrno() : writeAll(db->fd, record.data(), record.size(), end);
  }
  // Skipped after a failed write, so the first error is the one answered.
  if (r == 0 && ::fsync(db->fd) != 0) r = lastDarwinErrno();
  return r;
}

int DeleteVolumeStatusDBEntry(VolumeStatusDB* db, VolumeUUID uuid) {
  if (!usable(db)) return kDarwinEINVAL;
  RecordLock lock(db->fd, LOCK_EX);
  if (lock.error()) return lock.error();
  int r = FindVolumeRecordByUUID(db, uuid, nullptr);
  if (r == kVolumeStatusNotFound) return 0;
  if (r != 0) return r;
  const off_t size = ::lseek(db->fd, 0, SEEK_END);
  if (size < 0) return lastDarwinErrno();
  std::vector<char> chunk(kMoveChunk);
  // The tail moves down by one record, lowest bytes first, so no byte is overwritten before it is
  // read. Deleting the second of three records moves bytes 54 to 80 to 27 to 53, and the file is
  // then cut to 54.
  for (off_t from = off_t(db->recordOffset + off_t(kVolumeStatusRecordSize)); from < size;) {
    const ssize_t n = ::pread(db->fd, chunk.data(), chunk.size(), from);
    if (n < 0) return lastDarwinErrno();
    if (n == 0) break;
    if ((r = writeAll(db->fd, chunk.data(), size_t(n), from - off_t(kVolumeStatusRecordSize))) != 0) return r;
    from += n;
  }
  if (::ftruncate(db->fd, size - off_t(kVolumeStatusRecordSize)) != 0 || ::fsync(db->fd) != 0)
    return lastDarwinErrno();
  return 0;
}

int ConvertVolumeUUIDStringToUUID(std::string_view text, VolumeUUID* uuid) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < 16 && i < text.size(); ++i) {
    const int d = hexValue(text[i]);
    // A character that is no digit still takes a place: "1G2" gives 0x102.
    v = v << 4 | uint64_t(d < 0 ? 0 : d);
  }
  // Fewer digits are the low ones of the value.
  uuid->high = uint32_t(v >> 32);
  // "1F" therefore gives high 0 and low 0x1F, which valid() rejects.
  uuid->low = uint32_t(v);
  return 0;
}

std::string ConvertVolumeUUIDToString(VolumeUUID uuid) {
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", uuid.high, uuid.low);
  return std::string(text, 16);
}

}  // namespace ha::tasks
