#pragma once
// What a folder lists and a file holds, and the making of new files and symbolic links by
// path. Names are the bytes the volume keeps, valid UTF-8 or not: choosing what a client
// may see is the operations' business. Failures carry the Darwin errno.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/value.h"
#include "filemanager/macfs/result.h"

namespace ha::macfs {

// An open file read front to back; the file stays open (one descriptor) until it goes.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // Up to `size` bytes into `buffer`; 0 at the end of the data.
  virtual Result<size_t> read(uint8_t* buffer, size_t size) = 0;
};

class ItemContents {
 public:
  virtual ~ItemContents() = default;
  // The data of the regular file at `path`, for operations that look at content (comparing
  // two files): 62 (ELOOP) for a symbolic link, 22 (EINVAL) for anything else that is no
  // regular file. Opening never blocks on a FIFO or a device.
  virtual Result<std::unique_ptr<ContentReader>> openContents(const std::string& path) = 0;
  // The entry names of the folder at `path` (through a final symbolic link), in the
  // volume's order, "." and ".." left out.
  virtual Result<std::vector<std::string>> folderEntries(const std::string& path) = 0;
  // The whole data of the file at `path` (through a final symbolic link).
  virtual Result<Bytes> fileContents(const std::string& path) = 0;
  // Puts a file holding `bytes` with exactly these permission bits at `path`: the bytes go
  // to a new temporary file in the same folder, which then replaces whatever the name held.
  // A symbolic link at `path` is replaced, never written through; on failure the name keeps
  // what it held and no temporary is left.
  virtual Status createFile(const std::string& path, const Bytes& bytes, uint32_t permissions) = 0;
  // A new symbolic link at `path` holding `text` as given (not resolved; it may dangle).
  // 17 (EEXIST) when anything is already there.
  virtual Status createSymbolicLink(const std::string& path, const std::string& text) = 0;
};

}  // namespace ha::macfs
