/*
 * Opens and closes forks through each side's file manager and turns the codes into a CopyStatus.
 * Both managers must be checked first, since the pair functions dereference them untested; the
 * pair is then opened, used and closed with the result so far. Descriptor 0 means none throughout:
 * as the destination fork it asks for one to be opened here.
 */
#include "filemanager/copy/fork_access.h"

#include "base/errors.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/ops/file_io.h"

namespace ha::copy {

OpenedFork openFork(VLFileManager& fm, const std::string& path, const std::string& forkName, int32_t access) {
  auto opened = ops::openForkInFileAtPath(fm, fm.store(), path, forkName, access);
  const int32_t code = opened.leaves.value();
  // No descriptor despite a code of 0 still counts as a failure, so code 0 guarantees a usable
  // descriptor.
  if (code != 0 || opened.value == 0) return {0, code != 0 ? code : kParamErr};
  return {opened.value, 0};
}

CopyStatus closeFork(VLFileManager& fm, int64_t fd, CopySide side) {
  if (fd == 0) return {};
  return CopyStatus::failed(ops::closeFileIO(fm, fm.store(), fd).leaves.value(), side);
}

CopyStatus openForkPair(CopyParams& p, const std::string& sourcePath, const std::string& destinationPath,
                        int64_t destinationFork, const std::string& forkName, int32_t destinationAccess,
                        ForkPair* pair) {
  pair->ownsOut = destinationFork == 0;
  pair->out = destinationFork ? OpenedFork{destinationFork, 0}
                              : openFork(*p.options.destinationManager, destinationPath, forkName, destinationAccess);
  if (pair->out.code) return CopyStatus::onDestination(pair->out.code);
  pair->in = openFork(*p.options.sourceManager, sourcePath, forkName, kOpenForReading);
  if (pair->in.code) {
    // A descriptor the caller brought stays open, here and in closeForkPair; closing it is left to
    // the caller.
    if (pair->ownsOut)  // nothing written yet
      (void)closeFork(*p.options.destinationManager, pair->out.fd, CopySide::Destination);
    return CopyStatus::onSource(pair->in.code);
  }
  return {};
}

CopyStatus closeForkPair(CopyParams& p, const ForkPair& pair, CopyStatus result) {
  // The source closes first and the destination still closes if that fails. The earliest failure
  // is kept: the copy's own, then the source's, then the destination's.
  if (CopyStatus closed = closeFork(*p.options.sourceManager, pair.in.fd, CopySide::Source);
      !closed.ok() && result.ok())
    result = std::move(closed);
  if (pair.ownsOut) {
    if (CopyStatus closed = closeFork(*p.options.destinationManager, pair.out.fd, CopySide::Destination);
        !closed.ok() && result.ok())
      result = std::move(closed);
  }
  return result;
}

uint16_t readAheadFlag(const CopyParams& p, VLFileManager& side, bool severalBlocks) {
  if (!severalBlocks) return 0;
  if (p.options.concurrentReadAheadOnly && !side.settings()->capability(Capability::supportsConcurrentReadAhead))
    return 0;
  return uint16_t(VLFileManager::readAheadFlag());
}

CopyStatus checkManagers(const CopyParams& p) {
  return p.options.sourceManager && p.options.destinationManager ? CopyStatus() : CopyStatus::failed(kParamErr);
}

}  // namespace ha::copy
