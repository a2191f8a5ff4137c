/*
 * Shortens a file in place through one open fork: readFork and writeFork alternate at two absolute
 * offsets, so the mark they share does not matter here, and setForkSize cuts only once the copy
 * has met the end.
 */
#include "filemanager/ops/file_tail.h"

#include "base/errors.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/coded_outcome.h"
#include "filemanager/ops/forks.h"

namespace ha::ops {

Outcome<int16_t> AssertFileSize(VLFileManager& fm, macfs::Store& store, const std::string& path, uint64_t size) {
  constexpr uint64_t kPiece = 256 * 1024;
  auto status = store.itemStatus(path);
  if (!status) return statusOf(carbonCode(status.error()));
  if (status->size <= size) return statusOf(0);
  auto ref = store.referenceForPath(path);
  if (!ref) return statusOf(carbonCode(ref.error()));
  auto fork = openForkInFile(fm, store, *ref, dataForkName(), 3);
  if (fork.value == 0) return statusOf(fork.leaves.value());
  int32_t code = 0;
  // With 1000 bytes and a `size` of 300, `from` starts at 700 and `to` at 0; the gap stays 700, so
  // a write covers only bytes already read.
  uint64_t from = status->size - size, to = 0;
  for (;;) {
    auto piece = readFork(fm, store, fork.value, int64_t(from), 1, kPiece);
    code = piece.leaves.value();
    if (!piece.value.empty()) {
      auto written = writeFork(fm, store, fork.value, int64_t(to), 1, piece.value);
      if (int32_t w = written.leaves.value()) {
        code = w;
        break;
      }
      from += piece.value.size();
      to += piece.value.size();
    }
    if (code != 0) break;
  }
  // A short last piece comes together with kEOFErr: it is written first, and the code then counts
  // as success.
  if (code == kEOFErr) code = 0;
  if (code == 0) code = setForkSize(fm, store, fork.value, int64_t(size), 1).value;
  const int16_t closed = closeFork(fm, store, fork.value).value;
  return statusOf(code != 0 ? code : closed);
}

}  // namespace ha::ops
