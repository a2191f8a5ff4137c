#include "filemanager/copy/fork_copy.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/console_log.h"
#include "base/errors.h"
#include "filemanager/copy/block_hand_off.h"
#include "filemanager/copy/content_compare.h"
#include "filemanager/copy/fork_access.h"
#include "filemanager/copy/synchronized_section.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/coded_outcome.h"
#include "filemanager/ops/file_io.h"
#include "filemanager/ops/forks.h"

using namespace ha;
using namespace ha::copy;

namespace {

constexpr int64_t kAlwaysPreallocateAbove = 0xC000000;  // 192 MiB
constexpr uint64_t kFreeSpaceMargin = 256;
// What one call of the kernel's copy is asked for at most: below the largest count a
// read or write takes (2 GiB less a page), so that no call is cut short by it.
constexpr uint64_t kLargestKernelStep = uint64_t(1) << 30;

// One fork being copied: both sides open.
struct ForkCopy {
  CopyParams& p;
  VLFileManager& src;
  VLFileManager& dst;
  int in;
  int out;
  uint64_t size;
  bool destinationEmpty;  // the destination fork was made empty by this copy

  std::recursive_mutex* writeLock() const { return p.options.destinationWriteLock.get(); }
};

CopyStatus writeBlock(macfs::Store& store, int fd, uint64_t offset, const uint8_t* bytes, size_t length,
                      std::recursive_mutex* writeLock) {
  std::unique_lock<std::recursive_mutex> held;
  if (writeLock) held = std::unique_lock(*writeLock);
  auto written = store.writeForkAt(fd, offset, {bytes, length});
  return written ? CopyStatus() : CopyStatus::onDestination(ops::carbonCode(written.error()));
}

// The name a queue thread carries while it writes for the engine.
class ThreadName {
 public:
  explicit ThreadName(int line) { setCurrentThreadName("VLCoreFileCopy:" + std::to_string(line)); }
  ~ThreadName() { setCurrentThreadName(""); }
};

// Where the platform reserves a large fork's bytes up front, the destination's volume must
// have room for what the source occupies. Nothing is reserved: that would fill the holes.
CopyStatus checkRoom(ForkCopy& c, const std::string& destinationPath, bool dataFork) {
  if (!(int64_t(c.size) > kAlwaysPreallocateAbove ||
        c.dst.settings()->capability(Capability::wantsPreAllocatedForks)))
    return {};
  uint64_t needed = c.size;
  if (dataFork)
    if (auto occupied = c.src.store().allocatedForkBytes(c.in)) needed = std::min(needed, *occupied);
  auto volume = c.dst.store().volumeStatus(destinationPath);
  // A file made without a name is not at its path yet: it lies on its folder's volume.
  if (!volume) volume = c.dst.store().volumeStatus(macfs::splitPath(destinationPath).parent);
  if (!volume) return {};  // the writes will tell
  const uint64_t freeBytes = volume->availableBlocks * volume->blockSize;
  return freeBytes > needed + kFreeSpaceMargin ? CopyStatus() : CopyStatus::onDestination(kDiskFull);
}

// Whether both forks lie on one file system, asked of the descriptors once for each pair of
// folders. A file mounted over on its own (a bind mount) may then be taken for one on its
// folder's file system: the kernel's copy refuses it and the blocks go on from there.
bool onOneFileSystem(ForkCopy& c, const std::string& sourcePath, const std::string& destinationPath) {
  std::string from = macfs::splitPath(sourcePath).parent, to = macfs::splitPath(destinationPath).parent;
  if (from.empty() || to.empty()) return c.dst.store().onOneFileSystem(c.in, c.out);
  if (from != c.p.fileSystem.sourceFolder || to != c.p.fileSystem.destinationFolder) {
    c.p.fileSystem.oneFileSystem = c.dst.store().onOneFileSystem(c.in, c.out);
    c.p.fileSystem.sourceFolder = std::move(from);
    c.p.fileSystem.destinationFolder = std::move(to);
  }
  return c.p.fileSystem.oneFileSystem;
}

bool kernelCopyAllowed(ForkCopy& c, const std::string& forkName, const std::string& sourcePath,
                       const std::string& destinationPath) {
  return forkName == gVLCFileCopy_DataForkName && VLFileManager::isLocalFileSystem() &&
         c.src.settings()->kernelCopy && c.dst.settings()->kernelCopy && onOneFileSystem(c, sourcePath, destinationPath);
}

// The kernel's copy from `offset` to `end`, the whole stretch asked for in one call (the
// kernel shares or copies it without a trip through the process; smaller steps only add
// calls). A short step is followed by another for the rest; each step is counted and
// followed by the checkpoint. Stops at the first step that moves nothing or fails: the
// blocks go on from there. A checkpoint's stop is the result.
CopyStatus copyByKernel(ForkCopy& c, uint64_t& offset, uint64_t end) {
  while (offset < end) {
    const uint64_t length = std::min<uint64_t>(end - offset, kLargestKernelStep);
    macfs::Result<uint64_t> moved = uint64_t(0);
    {
      std::unique_lock<std::recursive_mutex> held;
      if (c.writeLock()) held = std::unique_lock(*c.writeLock());
      moved = c.dst.store().copyForkRange(c.in, c.out, offset, length);
    }
    if (!moved || *moved == 0) return {};
    c.p.figures.bytesRead += *moved;
    c.p.figures.bytesWritten += *moved;
    offset += *moved;
    if (CopyStatus stop = progressCheckpoint(c.p, *moved, offset == c.size); !stop.ok()) return stop;
  }
  return {};
}

// Block n of `bufferSize` bytes from `offset` to `end`, read into the first buffer (n even) or
// the second (n odd). With more than one block to go, each write but the last runs on
// the destination's interleave queue while the next block is read.
CopyStatus copyByBlocks(ForkCopy& c, uint64_t offset, uint64_t end) {
  CopyParams& p = c.p;
  if (!p.buffers.first || !p.buffers.second) return CopyStatus::failed(kParamErr);
  const bool severalBlocks = end - offset > p.options.bufferSize;
  const uint16_t mode = uint16_t(c.src.settings()->IOCacheFlags()) | readAheadFlag(p, c.src, severalBlocks);
  std::optional<BlockHandOff> handOff;
  if (severalBlocks && !p.options.synchronousWrites) handOff.emplace(c.dst.interleaveOpQueue());
  macfs::Store& out = c.dst.store();

  CopyStatus result;
  for (uint64_t n = 0, remaining = end - offset; remaining > 0; ++n) {
    const size_t length = size_t(std::min<uint64_t>(remaining, p.options.bufferSize));
    auto* buffer = static_cast<uint8_t*>(n % 2 == 0 ? p.buffers.first : p.buffers.second);
    Stopwatch reading;
    auto read = c.src.store().readForkAt(c.in, offset, buffer, length, size_t(p.options.bufferSize), readFrom(mode));
    if (!read || *read < length) {
      result = CopyStatus::onSource(read ? kEOFErr : ops::carbonCode(read.error()));
      break;
    }
    p.figures.bytesRead += length;
    if (p.options.timeReads) p.figures.readTime += reading.seconds();

    Stopwatch writing;
    if (handOff) {
      if (CopyStatus queued = handOff->acquire(); !queued.ok()) {
        handOff->releaseFree();
        result = std::move(queued).on(CopySide::Destination);
        break;
      }
      if (remaining <= p.options.bufferSize) {
        result = writeBlock(out, c.out, offset, buffer, length, c.writeLock());
        handOff->releaseFree();
      } else {
        handOff->handOver([&out, fd = c.out, offset, buffer, length, lock = c.writeLock()] {
          ThreadName named(__LINE__);
          return writeBlock(out, fd, offset, buffer, length, lock);
        });
      }
    } else {
      result = writeBlock(out, c.out, offset, buffer, length, c.writeLock());
    }
    if (!result.ok()) break;
    p.figures.bytesWritten += length;
    if (p.options.timeWrites) p.figures.writeTime += writing.seconds();

    remaining -= length;
    offset += length;
    if (!(result = progressCheckpoint(p, length, offset == c.size)).ok()) break;
  }
  // The write in flight ends before anything it uses can be let go.
  if (handOff) {
    CopyStatus queued = handOff->finish();
    if (result.ok() && !queued.ok()) result = std::move(queued).on(CopySide::Destination);
  }
  return result;
}

// The fork's stretches of data, by the kernel or by blocks; the holes of a data fork stay
// holes (passed by the checkpoint as done) and its size is set at the end.
CopyStatus copyDataExtents(ForkCopy& c, const std::string& destinationPath, bool dataFork, bool byKernel) {
  if (!byKernel)
    if (CopyStatus full = checkRoom(c, destinationPath, dataFork); !full.ok()) return full;
  CopyStatus result;
  uint64_t written = 0;  // the end of the last stretch of data written
  for (uint64_t offset = 0; result.ok() && offset < c.size;) {
    uint64_t end = c.size;
    if (dataFork) {
      auto extent = c.src.store().nextDataExtent(c.in, offset, c.size);
      if (!extent) return CopyStatus::onSource(ops::carbonCode(extent.error()));
      const uint64_t start = *extent ? (*extent)->start : c.size;
      if (start > offset) {
        if (!(result = progressCheckpoint(c.p, start - offset, start == c.size)).ok()) break;
        offset = start;
        if (offset == c.size) break;
      }
      end = (*extent)->end;
    }
    if (byKernel) result = copyByKernel(c, offset, end);
    if (result.ok() && offset < end) result = copyByBlocks(c, offset, end);
    if (result.ok()) offset = end;
    written = offset;
  }
  // An empty destination written up to the size has that size: no call to ask.
  const bool sized = c.destinationEmpty && written == c.size;
  if (result.ok() && dataFork && !sized) {
    if (auto sized = c.dst.store().setForkSize(c.out, c.size); !sized)
      result = CopyStatus::onDestination(ops::carbonCode(sized.error()));
  }
  return result;
}

}  // namespace

CopyStatus VLCopyFork(const std::string& sourcePath, int64_t forkSize, const std::string& destinationPath,
                      int64_t destinationFork, const std::string& forkName, CopyParams& p, bool destinationEmpty) {
  if (CopyStatus bad = checkManagers(p); !bad.ok()) return bad;
  SynchronizedSection section(p.options.copyToken.get());
  VLFileManager& src = *p.options.sourceManager;
  VLFileManager& dst = *p.options.destinationManager;

  if (destinationFork == 0) {
    int32_t made = ops::createForkInFileAtPath(dst, dst.store(), destinationPath, forkName).leaves.value();
    if (made == ops::kForkExistsErr && !p.options.failIfForkExists) made = 0;
    if (made) return CopyStatus::onDestination(made);
  }
  if (forkSize <= 0) return {};
  if (p.options.bufferSize == 0) return CopyStatus::failed(kParamErr);

  ForkPair pair;
  if (CopyStatus failed =
          openForkPair(p, sourcePath, destinationPath, destinationFork, forkName, kOpenForWriting, &pair);
      !failed.ok())
    return failed;
  Stopwatch elapsed;

  ForkCopy c{p, src, dst, int(pair.in.fd), int(pair.out.fd), uint64_t(forkSize), destinationEmpty};
  CopyStatus result = copyDataExtents(c, destinationPath, forkName == gVLCFileCopy_DataForkName,
                                      kernelCopyAllowed(c, forkName, sourcePath, destinationPath));

  p.figures.bytesCopied += uint64_t(forkSize);
  p.figures.copyTime += elapsed.seconds();
  return closeForkPair(p, pair, std::move(result));
}

CopyStatus VLCopyItemsForks(const std::string& sourcePath, const std::string& destinationPath, CopyParams& p,
                            bool skipCopy, bool create, bool* created, MadeFile* madeAs, const UnnamedFile* unnamed) {
  if (created) *created = false;
  if (CopyStatus bad = checkManagers(p); !bad.ok()) return bad;
  VLFileManager& dst = *p.options.destinationManager;
  const bool copyResource = p.at.rsrcForkSize != 0 && !p.options.ignoreResourceForks;
  FileForks forks;
  CopyStatus result;
  bool madeEmpty = false;  // the file was made here: its forks are empty
  if (create) {
    const auto create =
        p.at.folderHoldsNoDefaultAcl ? ops::createFileOpeningForksWhereNoDefaultAcl : ops::createFileOpeningForks;
    auto made = unnamed ? ops::createUnnamedFileOpeningDataFork(dst, dst.store(), unnamed->folder, unnamed->mode,
                                                                p.at.folderHoldsNoDefaultAcl)
                        : create(dst, dst.store(), destinationPath, p.at.dataForkSize != 0, p.at.rsrcForkSize != 0);
    result = CopyStatus::onDestination(made.value.code);
    forks = {made.value.data, made.value.resource};
    if (created) *created = made.value.made;
    madeEmpty = made.value.made;
    // Read through the new file's descriptor before anything else writes to it.
    if (madeAs && madeEmpty && result.ok() && forks.data)
      if (auto held = dst.store().metadataOfNewFile(int(forks.data), destinationPath))
        madeAs->heldThen = std::move(*held);
  } else if (p.options.destinationIsDropBox) {
    auto opened = VLOpenAllForks(dst, destinationPath, p.at.dataForkSize != 0, p.at.rsrcForkSize != 0);
    forks = opened.value;
    result = std::move(opened.status);
  }

  if (!skipCopy && result.ok()) {
    if (p.at.dataForkSize != 0)
      result = VLCopyFork(sourcePath, int64_t(p.at.dataForkSize), destinationPath, forks.data,
                          gVLCFileCopy_DataForkName, p, madeEmpty);
    if (result.ok() && copyResource)
      result = VLCopyFork(sourcePath, int64_t(p.at.rsrcForkSize), destinationPath, forks.resource,
                          gVLCFileCopy_RsrcForkName, p);
  }
  // The data fork of a file made here stays open for its metadata once its data is written.
  const bool keepDataFork = madeAs && madeEmpty && forks.data && result.ok();
  CopyStatus closed = VLCloseAllForks(dst, {keepDataFork ? 0 : forks.data, forks.resource});
  if (keepDataFork) madeAs->dataFork = forks.data;
  if (!result.ok()) return result;
  if (!closed.ok()) return closed;
  if (skipCopy || !p.options.verifyCopy) return {};

  if (p.at.dataForkSize != 0)
    result = VLCompareFork(sourcePath, int64_t(p.at.dataForkSize), destinationPath, 0, gVLCFileCopy_DataForkName, p);
  if (result.ok() && copyResource)
    result = VLCompareFork(sourcePath, int64_t(p.at.rsrcForkSize), destinationPath, 0, gVLCFileCopy_RsrcForkName, p);
  // A copy that does not compare is the destination's failure, whatever side the compare met.
  return std::move(result).on(CopySide::Destination);
}

CopyOutcome<FileForks> VLOpenAllForks(VLFileManager& fm, const std::string& path, bool data, bool rsrc) {
  FileForks forks;
  if (data) {
    const OpenedFork opened = openFork(fm, path, gVLCFileCopy_DataForkName, kOpenForWriting);
    if (opened.code) return {forks, CopyStatus::onDestination(opened.code)};
    forks.data = opened.fd;
  }
  if (rsrc) {
    const OpenedFork opened = openFork(fm, path, gVLCFileCopy_RsrcForkName, kOpenForWriting);
    if (opened.code) return {forks, CopyStatus::onDestination(opened.code)};
    forks.resource = opened.fd;
  }
  return {forks, {}};
}

CopyStatus VLCloseAllForks(VLFileManager& fm, const FileForks& forks) {
  CopyStatus data = closeFork(fm, forks.data, CopySide::Destination);
  CopyStatus rsrc = closeFork(fm, forks.resource, CopySide::Destination);
  return !data.ok() ? std::move(data) : std::move(rsrc);
}

uint32_t VLCalcAuxDataFromParams(const CopyParams& p) {
  uint32_t word = 0;
  if (p.options.preserveACLs && VLFileManager::canPreserveACLs()) word += 16;
  if (p.options.preserveEAs && VLFileManager::canPreserveEAs()) word += 32;
  if (p.options.preserveHFSCompression && VLFileManager::canPreserveHFSCompression()) word += 512;
  if (p.options.preserveComments) word |= 0x40;
  return word | 0x8000000;
}
