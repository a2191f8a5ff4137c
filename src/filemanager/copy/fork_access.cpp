#include "filemanager/copy/fork_access.h"

#include "base/errors.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/ops/file_io.h"

namespace ha::copy {

OpenedFork openFork(VLFileManager& fm, const std::string& path, const std::string& forkName, int32_t access) {
  auto opened = ops::openForkInFileAtPath(fm, fm.store(), path, forkName, access);
  const int32_t code = opened.leaves.value();
  if (code != 0 || opened.value == 0) return {0, code != 0 ? code : kParamErr};
  return {opened.value, 0};
}

int32_t closeFork(VLFileManager& fm, int64_t fd) {
  if (fd == 0) return 0;
  return ops::closeFileIO(fm, fm.store(), fd).leaves.value();
}

int32_t openForkPair(CopyParams& p, const std::string& sourcePath, const std::string& destinationPath,
                     int64_t destinationFork, const std::string& forkName, int32_t destinationAccess, ForkPair* pair) {
  pair->ownsOut = destinationFork == 0;
  pair->out = destinationFork ? OpenedFork{destinationFork, 0}
                              : openFork(*p.options.destinationManager, destinationPath, forkName, destinationAccess);
  if (pair->out.code) {
    p.failure.destination = 1;
    return pair->out.code;
  }
  pair->in = openFork(*p.options.sourceManager, sourcePath, forkName, kOpenForReading);
  if (pair->in.code) {
    p.failure.source = 1;
    if (pair->ownsOut) (void)closeFork(*p.options.destinationManager, pair->out.fd);  // nothing written yet
    return pair->in.code;
  }
  return 0;
}

int32_t closeForkPair(CopyParams& p, const ForkPair& pair, int32_t result) {
  if (int32_t closed = closeFork(*p.options.sourceManager, pair.in.fd); closed && result == 0) {
    result = closed;
    p.failure.source = 1;
  }
  if (pair.ownsOut) {
    if (int32_t closed = closeFork(*p.options.destinationManager, pair.out.fd); closed && result == 0) {
      result = closed;
      p.failure.destination = 1;
    }
  }
  return result;
}

uint16_t readAheadFlag(const CopyParams& p, VLFileManager& side, bool severalBlocks) {
  if (!severalBlocks) return 0;
  if (p.options.concurrentReadAheadOnly && !side.settings()->capability(Capability::supportsConcurrentReadAhead))
    return 0;
  return uint16_t(VLFileManager::readAheadFlag());
}

int32_t checkManagers(const CopyParams& p) {
  return p.options.sourceManager && p.options.destinationManager ? 0 : kParamErr;
}

}  // namespace ha::copy
