#pragma once
// What the fork copy and the fork comparison share: opening and closing a fork of a file
// through its manager (descriptors of the manager's session), the read mode of a side, and
// the elapsed-time counters.
#include <chrono>
#include <cstdint>
#include <string>

#include "filemanager/copy/copy_status.h"
#include "filemanager/core/copy_params.h"
#include "filemanager/macfs/fork_transfers.h"

class VLFileManager;

namespace ha::copy {

inline constexpr int32_t kOpenForReading = 1;
inline constexpr int32_t kOpenForWriting = 2;
inline constexpr uint16_t kNoCacheMode = 0x20;
inline constexpr uint16_t kForceReadMode = 0x40;

struct OpenedFork {
  int64_t fd = 0;  // 0 when not opened
  int32_t code = 0;
};
OpenedFork openFork(VLFileManager& fm, const std::string& path, const std::string& forkName, int32_t access);
// Done for no descriptor; a failure is met on `side`.
CopyStatus closeFork(VLFileManager& fm, int64_t fd, CopySide side);

// Both sides of one fork: the destination (the caller's descriptor, or opened here with
// `destinationAccess`), then the source for reading. A failure is met on the side that
// failed and leaves nothing open.
struct ForkPair {
  OpenedFork in, out;
  bool ownsOut = false;
};
CopyStatus openForkPair(CopyParams& p, const std::string& sourcePath, const std::string& destinationPath,
                        int64_t destinationFork, const std::string& forkName, int32_t destinationAccess,
                        ForkPair* pair);
// Closes what openForkPair opened; a close failure (on its side) becomes the result only
// when `result` is done.
CopyStatus closeForkPair(CopyParams& p, const ForkPair& pair, CopyStatus result);

// The read-ahead flag of a side for a fork that needs more than one block: the manager's
// flag, or none with concurrentReadAheadOnly when the manager cannot read ahead alongside.
uint16_t readAheadFlag(const CopyParams& p, VLFileManager& side, bool severalBlocks);
// Where a read with this mode takes its bytes: the force-read bit goes to the disk.
inline macfs::ReadFrom readFrom(uint16_t mode) {
  return (mode & kForceReadMode) ? macfs::ReadFrom::Disk : macfs::ReadFrom::Cache;
}

// The record's managers; -50 when either is missing.
CopyStatus checkManagers(const CopyParams& p);

class Stopwatch {
 public:
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace ha::copy
