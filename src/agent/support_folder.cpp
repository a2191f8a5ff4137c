/*
 * Creates the support folder with its drop subfolder, and reads files from that subfolder while
 * refusing links, special files and oversized ones.
 */
#include "agent/support_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_utilities.h"

namespace ha {

std::string monitorDropFolder(const std::string& supportFolder) { return supportFolder + "/" + kMonitorDropFolderName; }

bool prepareSupportFolder(const std::string& folder) {
  if (!makeFolderPath(folder, 0755, true)) return false;
  return makeFolderPath(monitorDropFolder(folder), 01777, true);
}

std::optional<Bytes> readMonitorFile(const std::string& supportFolder, const std::string& name, size_t maxBytes) {
  // The name must be one path component, or it could lead outside the drop folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  std::string path = monitorDropFolder(supportFolder) + "/" + name;
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open before the type check on the
  // descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<Bytes> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= maxBytes) {
    Bytes data(size_t(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    // A file that grew or shrank while read is refused rather than cut.
    char extra;
    // With 5 bytes expected, a sixth readable byte means the file grew.
    if (done == data.size() && ::read(fd, &extra, 1) == 0) out = std::move(data);
  }
  ::close(fd);
  return out;
}

}  // namespace ha
