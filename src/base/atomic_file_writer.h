#pragma once
// The one way the programs replace a file: the bytes go to a new temporary file in the same
// folder (created exclusively, never through a link, closed on exec), are flushed to disk,
// and the temporary is renamed over the target; then the folder is flushed too, so that
// after a crash a reader finds either the old file or the new one, never a torn one.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace ha {

struct AtomicWriteOptions {
  mode_t mode = 0600;  // set on the temporary before the rename: readers see it at once
  // Runs between the flush and the rename (a writer that coordinates with readers takes
  // its lock here). Returning false abandons the write.
  std::function<bool()> beforeRename;
  // Set to the errno of the step that failed (ECANCELED when a write was abandoned).
  int* failedErrno = nullptr;
};

// Writes every byte to the descriptor, going on after interruptions and short writes.
[[nodiscard]] bool writeAll(int fd, std::span<const uint8_t> bytes);

// True when the file now holds `bytes`. On failure the target is untouched, no temporary is
// left behind, *error (when given) says what failed and where, and errno holds the
// failed step's error number.
[[nodiscard]] bool writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes,
                                       const AtomicWriteOptions& options, std::string* error = nullptr);

}  // namespace ha
