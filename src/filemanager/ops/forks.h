#pragma once
// Forks by reference number: opening, iterating and creating the forks of a file by
// reference, and moving data through an open fork. A number belongs to the session that
// opened it (-51 for any other); the data fork is the file, the resource fork the shared
// image of core/open_forks.h. Positioning modes: low 2 bits 0 at the mark, 1 from the start,
// 2 from the end, 3 from the mark; 0x20 no caching; 0x8000 read ahead.
#include <cstdint>
#include <functional>
#include <span>

#include "base/classic_types.h"
#include "base/piped_data.h"
#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/item.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/ops/coded_outcome.h"

namespace ha::ops {

inline constexpr int kPosErr = -40;
inline constexpr int kRefNumErr = -51;
inline constexpr int kNotOpenErr = -38;  // fnOpnErr, also the coerced EBADF
inline constexpr int kForkNotFoundErr = -1409;
inline constexpr int kForkExistsErr = -1421;
inline constexpr uint16_t kReadAheadMode = 0x8000;
inline constexpr uint16_t kNoCacheMode = 0x20;

// The two fork names: "" and "RESOURCE_FORK".
HFSUniStr255 dataForkName();
HFSUniStr255 resourceForkName();

// An empty resource fork for the item; -1421 when it has one.
Outcome<int16_t> createEmptyResourceFork(macfs::Store& store, const macfs::Item& item);

// openForkInFile:named:access:ioRef: (permission: 0 the most allowed, 1 read, 2 write, 3
// both). The fork's number, 0 on failure.
Outcome<int16_t> openForkInFile(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& file,
                                const HFSUniStr255& name, int32_t permission);
Outcome<int16_t> openResourceForkInFile(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& file,
                                        int32_t permission);

struct ForkIteration {
  CatPositionRec iterator{};
  HFSUniStr255 name{};
  int64_t logicalSize = 0;
  uint64_t physicalSize = 0;
};
inline AuditArg auditResult(const ForkIteration& i) { return AuditArg::plain(std::to_string(i.logicalSize)); }
// iterateForksInFile:withIterator:name:logicalSize:physicalSize:. The data fork, then the
// resource fork when the file has one; -1417 after the last.
Outcome<ForkIteration> iterateForksInFile(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& file,
                                          const CatPositionRec& iterator);
// createForkInFile:named:. A fork that exists is -1421 (the data fork always does).
Outcome<int16_t> createForkInFile(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& file,
                                  const HFSUniStr255& name);

// readFork:position:mode:reqCount:. The bytes read; -39 when the end came first (with the
// bytes before it).
Outcome<Bytes> readFork(VLFileManager& fm, macfs::Store& store, int16_t fork, int64_t position, uint16_t mode,
                        uint64_t count);
// The same for a client's reply, as a data value: a data fork's read of kStreamedReadSize
// bytes or more is read only as the reply is written (streamed_reads.h); the mark moves
// and the code is set here, from the fork's size. A block read ahead for exactly this read
// still serves it, and such a read reads nothing ahead itself.
Outcome<Value> readForkData(VLFileManager& fm, macfs::Store& store, int16_t fork, int64_t position, uint16_t mode,
                            uint64_t count);
// writeFork:position:mode:reqCount:buffer:actualCount:. The bytes written.
Outcome<uint64_t> writeFork(VLFileManager& fm, macfs::Store& store, int16_t fork, int64_t position, uint16_t mode,
                            const WriteBytes& bytes);
Outcome<int16_t> setForkPosition(VLFileManager& fm, macfs::Store& store, int16_t fork, int64_t position,
                                 uint16_t mode);
// getFork:position: and getFork:size:; -1 on failure.
Outcome<int64_t> getForkPosition(VLFileManager& fm, macfs::Store& store, int16_t fork);
Outcome<int64_t> getForkSize(VLFileManager& fm, macfs::Store& store, int16_t fork);
// setFork:size:mode: (the end goes to the position the mode gives).
Outcome<int16_t> setForkSize(VLFileManager& fm, macfs::Store& store, int16_t fork, int64_t position, uint16_t mode);
// allocateFork:allocFlags:position:mode:reqCount:actualCount:. Once one allocation took
// more than 30 seconds, every later one in the process answers noErr at once and
// allocates nothing (the count is then 0).
Outcome<uint64_t> allocateFork(VLFileManager& fm, macfs::Store& store, int16_t fork, uint16_t flags,
                               int64_t position, uint16_t mode, uint64_t count);
// Seconds of a monotonic clock, for the allocation switch; tests give their own.
void setAllocationClock(std::function<double()> clock);
bool forkAllocationDisabled();
// closeFork:. A resource fork that changed is stored; the store's failure is the code.
Outcome<int16_t> closeFork(VLFileManager& fm, macfs::Store& store, int16_t fork);

// designateForkForStreamedIO: and writeStreamedForkFromBuffer:reqCount:actualCount:.
// -1426 when a fork is designated already or the manager is not a session's; -38 when
// writing without one.
Outcome<int16_t> designateForkForStreamedIO(VLFileManager& fm, macfs::Store& store, int16_t fork);
Outcome<uint64_t> writeStreamedFork(VLFileManager& fm, macfs::Store& store, std::span<const uint8_t> bytes);

// asyncWriteFork:position:mode:reqCount:buffer:waitForCommand:. A threaded command that
// waits for `previous` (0: none), writes, and leaves as its result the bytes written by the
// whole chain; it disposes of its predecessor. A predecessor that failed or is unknown
// refuses the write at once (its status, or -50); the ID is then 0.
Outcome<int64_t> asyncWriteFork(VLFileManager& fm, macfs::Store& store, int16_t fork, int64_t position,
                                uint16_t mode, std::span<const uint8_t> bytes, int64_t previous);

}  // namespace ha::ops
