#pragma once
// The volume status database: a text file of 27-byte records, one per volume UUID, whose
// status word's bit 0 says that permissions are honoured on the volume:
//
//   "0123456789ABCDEF: 00000001\n"   (16 hex digits of the UUID, high word first; ": ";
//                                      8 hex digits of the status; a line feed)
//
// It lives as "volinfo.database" in the support folder. Each call takes an advisory lock on
// the file for its own duration (shared to read, exclusive to write) and writers fsync.
// All calls answer 0 or a Darwin errno; -1 is "no record".
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ha::tasks {

struct VolumeUUID {
  uint32_t high = 0;
  uint32_t low = 0;
  // A UUID with either word 0 is not valid.
  bool valid() const { return high != 0 && low != 0; }
  friend bool operator==(const VolumeUUID&, const VolumeUUID&) = default;
};

inline constexpr uint32_t kVolumeStatusDBSignature = 0x75917737;
inline constexpr size_t kVolumeStatusRecordSize = 27;
inline constexpr uint32_t kVolumeStatusRecorded = 0x80000000;  // added to every status read
inline constexpr uint32_t kVolumeStatusUsePermissions = 1;
inline constexpr int kVolumeStatusNotFound = -1;

struct VolumeStatusDB {
  uint32_t signature = kVolumeStatusDBSignature;
  int fd = -1;
  int mode = 0;              // 2 read-write, 0 read-only
  int64_t recordOffset = 0;  // of the last record found
};

// The database's path: "volinfo.database" in the support folder.
std::string volumeStatusDBPath();

// Opens (creating, mode 0644) the database read-write, else read-only.
int OpenVolumeStatusDB(std::unique_ptr<VolumeStatusDB>* db, const std::string& path = volumeStatusDBPath());
int CloseVolumeStatusDB(std::unique_ptr<VolumeStatusDB> db);
// The volume's status with kVolumeStatusRecorded added; -1 when it has no record. Without a
// handle: 22 (the platform's call answered 0 there, with no status).
int GetVolumeStatusDBEntry(VolumeStatusDB* db, VolumeUUID uuid, uint32_t* status);
// Rewrites the volume's record in place or appends one. Only 0 and 1 are statuses (else 22).
int SetVolumeStatusDBEntry(VolumeStatusDB* db, VolumeUUID uuid, uint32_t status);
// Removes the volume's record, moving the later ones up; no record is no failure.
int DeleteVolumeStatusDBEntry(VolumeStatusDB* db, VolumeUUID uuid);
// Reads records from the start to the volume's: 0 and its status word (remembering its
// offset), -1 at the end or at a trailing partial record, 79 (EFTYPE) at a malformed
// record before the end (reading that as "no record" made Set append a second record and
// Delete miss the real one).
int FindVolumeRecordByUUID(VolumeStatusDB* db, VolumeUUID uuid, uint32_t* status);

// Up to 16 hex digits, stopping at the end of the text; any other character counts as 0.
int ConvertVolumeUUIDStringToUUID(std::string_view text, VolumeUUID* uuid);
// 16 upper-case hex digits.
std::string ConvertVolumeUUIDToString(VolumeUUID uuid);

}  // namespace ha::tasks
