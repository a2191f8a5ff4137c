/*
 * Decides whether two items hold the same content by working from the top down: a folder compares
 * name lists and then goes into each pair, a file compares sizes or link texts and then its forks,
 * and a fork is read on both sides and compared in memory. The record passed along supplies the
 * options and the two buffers and collects the figures, so the walk handles one fork at a time.
 * The first failure ends the walk and is handed back up. Two streaming managers leave this route
 * at the top level.
 */
#include "filemanager/copy/content_compare.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/console_log.h"
#include "base/errors.h"
#include "filemanager/copy/block_hand_off.h"
#include "filemanager/copy/fork_access.h"
#include "filemanager/copy/fork_copy.h"
#include "filemanager/copy/streamed_copy.h"
#include "filemanager/copy/synchronized_section.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/coded_outcome.h"
#include "filemanager/ops/directory_contents.h"
#include "filemanager/ops/item_creation.h"
#include "filemanager/ops/paths.h"

using namespace ha;
using namespace ha::copy;

namespace {

constexpr int32_t kKindsDiffer = -208;
constexpr int32_t kExceptionCaught = -2070;
constexpr uint16_t kDiskReadMode = kNoCacheMode | kForceReadMode;
constexpr size_t kDumpWindow = 64;

// NSData's description: hex in groups of four bytes, in angle brackets.
std::string describeBytes(const uint8_t* bytes, size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "<";
  for (size_t i = 0; i < count; ++i) {
    // The test on i keeps a space from following the bracket: the bytes 00 1F A2 03 04 give
    // <001fa203 04>.
    if (i && i % 4 == 0) text += ' ';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text + ">";
}

void logMismatch(const uint8_t* source, const uint8_t* destination, size_t length, uint64_t offset) {
  logError("Data mismatch!");
  logError("Comparing block (%zu bytes at block offset: %llu)", length, static_cast<unsigned long long>(offset));
  const auto differs = std::mismatch(source, source + length, destination);
  if (differs.first == source + length) {
    logError("Could not determine byte mismatch!");
    return;
  }
  const size_t at = size_t(differs.first - source);
  // This index counts within the block; added to the block offset logged above it gives the
  // position in the fork.
  logError("Byte mismatch: %lld", static_cast<long long>(at));
  // 64 bytes around the difference, 32 before it where the block allows.
  size_t start = 0, count = length;
  if (length > kDumpWindow) {
    // The inner test keeps the unsigned subtraction from wrapping, the minimum keeps the window
    // inside the block. In a block of 4096 bytes, a difference at 10 starts the window at 0, one
    // at 100 starts it at 68, and one at 4090 starts it at 4032 rather than 4058.
    start = std::min(at > 32 ? at - 32 : 0, length - kDumpWindow);
    count = kDumpWindow;
  }
  logError("Src data: %s", describeBytes(source + start, count).c_str());
  logError("Dst data: %s", describeBytes(destination + start, count).c_str());
}

CopyStatus readBlock(VLFileManager& fm, int fd, uint64_t offset, uint8_t* buffer, size_t length, size_t room,
                     CopySide side) {
  auto read = fm.store().readForkAt(fd, offset, buffer, length, room, readFrom(kDiskReadMode));
  if (!read) return CopyStatus::failed(ops::carbonCode(read.error()), side);
  // The length comes from the fork size the caller gave, so a short count means the fork holds
  // less than that. It is reported as end of file on this side, and the partly filled buffer is
  // never compared.
  return *read < length ? CopyStatus::failed(kEOFErr, side) : CopyStatus();
}

// Block by block from the start: the source block in the first buffer, the destination block in
// the second. With the hand-off, the source block is read on the source's interleave
// queue while the destination block is read here.
CopyStatus compareBlocks(CopyParams& p, VLFileManager& src, VLFileManager& dst, int in, int out, uint64_t size) {
  if (!p.buffers.first || !p.buffers.second) return CopyStatus::failed(kParamErr);
  auto* sourceBlock = static_cast<uint8_t*>(p.buffers.first);
  auto* destinationBlock = static_cast<uint8_t*>(p.buffers.second);
  const size_t room = size_t(p.options.bufferSize);
  // Stays empty with synchronousWrites; both reads then run on the calling thread, the source
  // first.
  std::optional<BlockHandOff> handOff;
  if (!p.options.synchronousWrites) handOff.emplace(src.interleaveOpQueue());

  CopyStatus result;
  for (uint64_t offset = 0; offset < size && result.ok();) {
    // Only the last block can be shorter: 10000 bytes with a buffer of 4096 are compared as 4096,
    // 4096 and 1808.
    const size_t length = size_t(std::min<uint64_t>(size - offset, p.options.bufferSize));
    if (handOff) {
      (void)handOff->acquire();  // nothing in flight: the last read's result was taken below
      // The manager may be captured by reference because this function waits for the queued read
      // before it returns.
      handOff->handOver([&src, in, offset, sourceBlock, length, room] {
        return readBlock(src, in, offset, sourceBlock, length, room, CopySide::Source);
      });
    } else if (!(result = readBlock(src, in, offset, sourceBlock, length, room, CopySide::Source)).ok()) {
      break;
    }
    // Leaving here can abandon a source read that is still running; the finish after the loop
    // waits for it. The destination's error is then the answer, even if that read fails too.
    if (!(result = readBlock(dst, out, offset, destinationBlock, length, room, CopySide::Destination)).ok()) break;
    if (handOff) {
      // The source buffer may be looked at only once this wait is over. The lock is released
      // before the status is tested, because both the next pass and the finish after the loop need
      // to take it again.
      result = handOff->acquire();
      handOff->releaseFree();
      // A read cancelled before it ran is the source's too.
      if (!result.ok()) {
        result = std::move(result).on(CopySide::Source);
        break;
      }
    }
    if (std::memcmp(sourceBlock, destinationBlock, length) != 0) {
      if (src.auditEnabled() || dst.auditEnabled()) logMismatch(sourceBlock, destinationBlock, length, offset);
      result = CopyStatus::failed(kContentsDiffer);
      break;
    }
    offset += length;
    // An abort or skip asked for here ends the loop through its condition. With false as the last
    // argument, a fork's final block gets no report of its own: bytes not yet reported stay in the
    // record and go out with a later checkpoint.
    result = progressCheckpoint(p, length, false);
  }
  // A source read still queued ends before its buffer and fork can be let go.
  if (handOff) (void)handOff->finish();  // the answer is already in `result`
  return result;
}

// One side's catalog facts; the other fields count only while the code is 0.
struct FileFacts {
  int32_t code = 0;
  uint64_t dataSize = 0, rsrcSize = 0;
  uint32_t type = 0;
  uint16_t finderFlags = 0;
};

FileFacts fileFacts(VLFileManager& fm, const std::string& path, uint32_t bitmap) {
  auto read = ops::getCatalogInfoAtPath(fm, fm.store(), bitmap, path);
  FileFacts facts;
  facts.code = read.leaves.value();
  // A success without a record becomes an error, so the dereference below has a record to read.
  if (facts.code == 0 && !read.value.record) facts.code = kParamErr;
  if (facts.code) return facts;
  const FSCatalogInfo& r = *read.value.record;
  facts.dataSize = r.dataLogicalSize;
  facts.rsrcSize = r.rsrcLogicalSize;
  // Finder information starts with four bytes of file type and four of creator, and the flags
  // follow at offset 8. The bytes are copied as they stand, without a change of byte order.
  std::memcpy(&facts.type, r.finderInfo, 4);
  std::memcpy(&facts.finderFlags, r.finderInfo + 8, 2);
  return facts;
}

bool isAlias(const FileFacts& f) {
  return VLFileManager::isAliasTypeCode(f.type) || (f.finderFlags & ops::kFinderIsAlias);
}

// Both link texts unreadable, or both equal.
bool sameLinkContent(CopyParams& p, const std::string& sourcePath, const std::string& destinationPath) {
  auto a = ops::pathContentOfSymbolicLinkAtPath(*p.options.sourceManager, p.options.sourceManager->store(), sourcePath)
               .value;
  auto b = ops::pathContentOfSymbolicLinkAtPath(*p.options.destinationManager, p.options.destinationManager->store(),
                                                destinationPath)
               .value;
  return a == b;
}

}  // namespace

CopyStatus VLCompareFork(const std::string& sourcePath, int64_t forkSize, const std::string& destinationPath,
                         int64_t destinationFork, const std::string& forkName, CopyParams& p) {
  if (CopyStatus bad = checkManagers(p); !bad.ok()) return bad;
  if (forkSize <= 0) return {};
  // A block length of 0 would never advance the offset, and the loop would not end.
  if (p.options.bufferSize == 0) return CopyStatus::failed(kParamErr);
  SynchronizedSection section(p.options.copyToken.get());
  VLFileManager& src = *p.options.sourceManager;
  VLFileManager& dst = *p.options.destinationManager;

  ForkPair pair;
  if (CopyStatus failed =
          openForkPair(p, sourcePath, destinationPath, destinationFork, forkName, kOpenForReading, &pair);
      !failed.ok())
    return failed;
  // Started after the forks are open, so the time to open them is not counted.
  Stopwatch elapsed;
  CopyStatus result = compareBlocks(p, src, dst, int(pair.in.fd), int(pair.out.fd), uint64_t(forkSize));

  p.figures.bytesCopied += uint64_t(forkSize);
  p.figures.copyTime += elapsed.seconds();
  // Once the pair is open, every path has to come through this close, whatever the comparison
  // found.
  return closeForkPair(p, pair, std::move(result));
}

CopyStatus VLCompareFile(const std::string& sourcePath, const std::string& destinationPath, CopyParams& p) {
  if (CopyStatus bad = checkManagers(p); !bad.ok()) return bad;
  // The Finder information is always read: the link test below needs the file type.
  const uint32_t bitmap = (p.options.ignoreDataForks ? 0 : ops::kFSCatInfoDataSizes) |
                          (p.options.ignoreResourceForks ? 0 : ops::kFSCatInfoRsrcSizes) | ops::kFSCatInfoFinderInfo;
  const FileFacts a = fileFacts(*p.options.sourceManager, sourcePath, bitmap);
  if (a.code) return CopyStatus::onSource(a.code);
  const FileFacts b = fileFacts(*p.options.destinationManager, destinationPath, bitmap);
  if (b.code) return CopyStatus::onDestination(b.code);
  // Both sides must be aliases to be passed over; an alias facing an ordinary file is still
  // compared. The test precedes the size check, so two aliases of different length count as equal.
  if (p.options.ignoreAliasFiles && isAlias(a) && isAlias(b)) return {};
  if (a.type == ops::kSymbolicLinkType || b.type == ops::kSymbolicLinkType)
    return sameLinkContent(p, sourcePath, destinationPath) ? CopyStatus() : CopyStatus::failed(kContentsDiffer);
  if ((!p.options.ignoreDataForks && a.dataSize != b.dataSize) ||
      (!p.options.ignoreResourceForks && a.rsrcSize != b.rsrcSize))
    return CopyStatus::failed(kSizesDiffer);

  CopyStatus result;
  // The sizes are known to match by now, so one side's size serves for both, and 0 means two empty
  // forks. The 0 passed as destination fork says that no descriptor is open yet.
  if (!p.options.ignoreDataForks && a.dataSize != 0)
    result = VLCompareFork(sourcePath, int64_t(a.dataSize), destinationPath, 0, gVLCFileCopy_DataForkName, p);
  if (result.ok() && !p.options.ignoreResourceForks && a.rsrcSize != 0)
    result = VLCompareFork(sourcePath, int64_t(a.rsrcSize), destinationPath, 0, gVLCFileCopy_RsrcForkName, p);
  return result;
}

CopyStatus VLCompareFolder(const std::string& sourcePath, const std::string& destinationPath, CopyParams& p) {
  if (CopyStatus bad = checkManagers(p); !bad.ok()) return bad;
  VLFileManager& src = *p.options.sourceManager;
  VLFileManager& dst = *p.options.destinationManager;
  auto sourceNames = ops::folderNames(src.store(), sourcePath, ops::FolderNames::All);
  if (!sourceNames) return CopyStatus::onSource(ops::carbonCode(sourceNames.error()));
  auto destinationNames = ops::folderNames(dst.store(), destinationPath, ops::FolderNames::All);
  if (!destinationNames) return CopyStatus::onDestination(ops::carbonCode(destinationNames.error()));
  // Names must match exactly, so "Readme" and "README" count as different items. Each name is
  // searched for along the whole other list, so the cost grows with the product of the two
  // lengths.
  auto missingFrom = [](const std::vector<std::string>& names, const std::vector<std::string>& in) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return std::find(in.begin(), in.end(), n) == in.end(); });
  };
  if (missingFrom(*sourceNames, *destinationNames)) return CopyStatus::onDestination(kFileNotFoundErr);
  // The second direction finds extra items: with a and b in the source and a, b and c in the
  // destination, the first test passes and this one answers -43 on the source, where c is missing.
  if (missingFrom(*destinationNames, *sourceNames)) return CopyStatus::onSource(kFileNotFoundErr);

  for (const std::string& name : *sourceNames) {
    const std::string from = sourcePath + "/" + name, to = destinationPath + "/" + name;
    auto a = ops::fileExistsAtPath(src, src.store(), from);
    auto b = ops::fileExistsAtPath(dst, dst.store(), to);
    CopyStatus result;
    if (a.value.exists && b.value.exists) {
      if (a.value.isDirectory != b.value.isDirectory)
        result = CopyStatus::failed(kKindsDiffer);
      else
        result = a.value.isDirectory ? VLCompareFolder(from, to, p) : VLCompareFile(from, to, p);
    } else if (int32_t code = a.leaves.value()) {
      // When both sides report an error, the source's is the one returned.
      result = CopyStatus::onSource(code);
    } else if ((code = b.leaves.value())) {
      result = CopyStatus::onDestination(code);
    } else {
      // Reached when an item that was listed a moment ago is now reported absent without an error
      // code; no side is named.
      result = CopyStatus::failed(kFileNotFoundErr);
    }
    if (!result.ok()) return result;
  }
  return {};
}

CopyStatus VLCompareItemTopLevel(const std::string& sourcePath, const std::string& destinationPath, CopyParams& p) {
  if (CopyStatus bad = checkManagers(p); !bad.ok()) return bad;
  VLFileManager& src = *p.options.sourceManager;
  VLFileManager& dst = *p.options.destinationManager;
  auto source = ops::fileExistsAtPath(src, src.store(), sourcePath).value;
  // Only the source is checked here; the file and folder comparisons report a missing destination
  // themselves, on its own side.
  if (!source.exists) return CopyStatus::onSource(kFileNotFoundErr);
  if (source.isSymbolicLink) {
    if (sameLinkContent(p, sourcePath, destinationPath)) return {};
    // The same difference found inside a folder goes through VLCompareFile and answers -1403 with
    // no side.
    return CopyStatus::onSource(kSizesDiffer);
  }
  const bool streamed = &src != &dst && src.settings()->capability(Capability::supportsAggregateDiscreteTask) &&
                        dst.settings()->capability(Capability::supportsAggregateDiscreteTask);
  if (streamed) {
    const auto [folder, name] = folderAndNameOf(destinationPath);
    // An exception from the streamed engine becomes a failure code and does not fall back to
    // comparing blocks. The direct comparisons at the end are outside this block, so theirs reach
    // the caller.
    try {
      return VLStreamedVerifyItemTopLevel(sourcePath, folder, name, p);
    } catch (const std::exception& e) {
      logError("Exception in VLCompareItemTopLevel - verify: %s", e.what());
    } catch (...) {
      logError("Exception in VLCompareItemTopLevel - verify: unknown exception");
    }
    return CopyStatus::failed(kExceptionCaught);
  }
  return source.isDirectory ? VLCompareFolder(sourcePath, destinationPath, p)
                            : VLCompareFile(sourcePath, destinationPath, p);
}
