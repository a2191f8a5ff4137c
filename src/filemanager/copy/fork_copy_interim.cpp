// A plain stand-in for the fork layer while its double-buffered form is built elsewhere:
// every block read and written on the calling thread. Removed when that form arrives.
#include <chrono>
#include <cstring>
#include <thread>

#include "base/general_utilities.h"
#include "base/threaded_command_pool.h"
#include "filemanager/copy/content_compare.h"
#include "filemanager/copy/fork_copy.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/core/progress_delegate.h"
#include "filemanager/ops/file_io.h"

namespace {

std::function<uint32_t()> gInterimTicks;

// Writes through `fd`, which the caller opened and closes; `to` serves only to reopen the fork for
// the comparison. The answer is 0 or an error code, with sourceFailed or destinationFailed set for
// the side that failed. An abort or skip from the checkpoint sets neither.
int32_t copyOneFork(const std::string& from, const std::string& to, int64_t fd, const std::string& fork, uint64_t size,
                    CopyParams& p) {
  VLFileManager& src = *p.sourceManager;
  VLFileManager& dst = *p.destinationManager;
  const auto start = std::chrono::steady_clock::now();
  auto in = ha::ops::openForkInFileAtPath(src, src.store(), from, fork, 1);
  // A zero descriptor means the fork did not open; -43 is used when the open reported no code of
  // its own.
  if (in.value == 0) {
    p.sourceFailed = 1;
    return in.leaves.value().value_or(-43);
  }
  int32_t result = 0;
  uint64_t done = 0;
  // With a size of 10 and a bufferSize of 4 the blocks start at 0, 4 and 8 and hold 4, 4 and 2
  // bytes; only after the third is `done == size`, which marks the last block for the checkpoint.
  while (done < size && result == 0) {
    const uint64_t length = std::min<uint64_t>(size - done, p.bufferSize);
    auto read = ha::ops::readFileIO(src, src.store(), in.value, int64_t(done), 1, length);
    // `length` never reaches past `size`, so a short read means the source ended early or the read
    // failed; either way the partial block is not written.
    if (read.value.size() != length) {
      p.sourceFailed = 1;
      result = read.leaves.value().value_or(-39);
      break;
    }
    p.bytesRead += length;
    auto wrote = ha::ops::writeFileIO(dst, dst.store(), fd, int64_t(done), 1, read.value);
    if (wrote.value != length) {
      p.destinationFailed = 1;
      result = wrote.leaves.value().value_or(-36);
      break;
    }
    p.bytesWritten += length;
    done += length;
    // An abort or skip ends the loop through its condition, and after the last block it also keeps
    // the comparison below from running.
    result = ha::copy::progressCheckpoint(p, length, done == size);
  }
  // The breaks above land here too, so the source fork is closed however the loop ended.
  ha::ops::closeFileIO(src, src.store(), in.value);
  p.bytesCopied += size;
  p.copyTime += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Both forks are read back whole, one read each, through new descriptors while `fd` is still
  // open. A difference is charged to the destination.
  if (result == 0 && p.verifyCopy) {
    auto a = ha::ops::openForkInFileAtPath(src, src.store(), from, fork, 1);
    auto b = ha::ops::openForkInFileAtPath(dst, dst.store(), to, fork, 1);
    auto x = ha::ops::readFileIO(src, src.store(), a.value, 0, 1, size);
    auto y = ha::ops::readFileIO(dst, dst.store(), b.value, 0, 1, size);
    if (x.value != y.value) {
      p.destinationFailed = 1;
      result = ha::copy::kContentsDiffer;
    }
    ha::ops::closeFileIO(src, src.store(), a.value);
    ha::ops::closeFileIO(dst, dst.store(), b.value);
  }
  return result;
}

}  // namespace

int32_t VLCopyItemsForks(const std::string& sourcePath, const std::string& destinationPath, CopyParams& p,
                         bool skipCopy, bool create) {
  if (!p.sourceManager || !p.destinationManager) return -50;
  VLFileManager& dst = *p.destinationManager;
  // The resource fork is asked for only when it has bytes to copy, the same condition that guards
  // its copy below.
  auto made = ha::ops::createFileOpeningForks(dst, dst.store(), destinationPath, true, !p.ignoreResourceForks &&
                                                                                       p.rsrcForkSize != 0);
  (void)create;
  if (made.value.code != 0) {
    p.destinationFailed = 1;
    return made.value.code;
  }
  int32_t result = 0;
  if (!skipCopy && p.dataForkSize)
    result = copyOneFork(sourcePath, destinationPath, made.value.data, "data", p.dataForkSize, p);
  if (!skipCopy && result == 0 && p.rsrcForkSize && !p.ignoreResourceForks)
    result = copyOneFork(sourcePath, destinationPath, made.value.resource, "rsrc", p.rsrcForkSize, p);
  // Both forks are closed whatever the copy gave. The data fork's close error goes before the
  // resource fork's, and either one counts only when the copy succeeded, so it cannot hide an
  // earlier error.
  int32_t closed = 0;
  if (made.value.data) closed = ha::ops::closeFileIO(dst, dst.store(), made.value.data).value;
  if (made.value.resource) {
    int32_t c = ha::ops::closeFileIO(dst, dst.store(), made.value.resource).value;
    if (!closed) closed = c;
  }
  if (result == 0 && closed) {
    p.destinationFailed = 1;
    result = closed;
  }
  return result;
}

// Each setting adds its own bit: ACLs and extended attributes together give 0x8000030.
uint32_t VLCalcAuxDataFromParams(const CopyParams& p) {
  uint32_t word = 0;
  if (p.preserveACLs) word |= 16;
  if (p.preserveEAs) word |= 32;
  if (p.preserveComments) word |= 0x40;
  return word | 0x8000000;
}

namespace ha::copy {

uint32_t copyTicks() { return gInterimTicks ? gInterimTicks() : GU_TickCount(); }
void setCopyTickSource(std::function<uint32_t()> ticks) { gInterimTicks = std::move(ticks); }

// Bytes gather in bytesSinceReport until a report is due, which then passes on the whole sum. A
// command with a pool is served first; the delegate is used only when either of those is lacking.
int32_t progressCheckpoint(CopyParams& p, uint64_t bytes, bool lastBlockOfFork) {
  if (!p.uiDelegate && !p.commandID) return 0;
  p.bytesSinceReport += bytes;
  const uint32_t now = copyTicks();
  // Exactly 20 ticks is not yet enough, 21 is; the bytes added above wait for the next call.
  if (!(now - p.lastReportTicks > 20 || (lastBlockOfFork && p.verifyByHash))) return 0;
  int32_t result = 0;
  auto sleepHalf = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
  if (p.commandID && p.commandPool) {
    auto& pool = *p.commandPool;
    const CommandID id = CommandID(p.commandID);
    {
      // Held over the read and the write, so no other holder of this lock can change DCPY between
      // them. It is released before the checks below, so a pause does not sleep with it.
      std::lock_guard lock(pool.threadLock());
      const uint64_t before = pool.getProperty("DCPY", id).unsignedLongLongValue();
      pool.setProperty("DCPY", id, Value(uint64_t(before + p.bytesSinceReport)));
    }
    if (pool.getProperty("ABORT", id).boolValue()) {
      result = kUserCanceledErr;
    } else if (pool.getProperty("SKIP", id).boolValue()) {
      result = kSkippedByUser;
    } else {
      while (pool.getProperty("PAUSE", id).boolValue()) {
        sleepHalf();
        // Looked at after each sleep, so an abort need not wait for the pause to end.
        if (pool.getProperty("ABORT", id).boolValue()) {
          result = kUserCanceledErr;
          break;
        }
      }
    }
  } else if (p.uiDelegate && p.uiDelegate->completedBlockCopy(p.bytesSinceReport)) {
    if (p.uiDelegate->abortFileCopy()) {
      result = kUserCanceledErr;
    } else if (p.uiDelegate->skipFileCopy()) {
      result = kSkippedByUser;
    } else {
      while (p.uiDelegate->pauseFileCopy()) {
        sleepHalf();
        if (p.uiDelegate->abortFileCopy()) {
          result = kUserCanceledErr;
          break;
        }
      }
    }
  }
  // The ticks are read again because a pause may have passed since `now`; the old value would make
  // the next report due at once.
  p.lastReportTicks = copyTicks();
  p.bytesSinceReport = 0;
  return result;
}

}  // namespace ha::copy
