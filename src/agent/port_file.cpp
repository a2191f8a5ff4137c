#include "agent/port_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file_writer.h"
#include "base/unique_fd.h"
#include "base/value.h"

namespace ha {

namespace {
std::string portFilePath(const std::string& folder) { return folder + "/" + kPortFileName; }
}  // namespace

bool writePortNumberSemaphore(const std::string& supportFolder, int32_t port) {
  std::string path = portFilePath(supportFolder);
  if (port == 0) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  const std::string text = std::to_string(port);
  AtomicWriteOptions options;
  options.mode = 0644;
  return writeFileAtomically(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), options);
}

int32_t readPortNumberSemaphore(const std::string& supportFolder) {
  // Non-blocking, so that a FIFO put in the file's place cannot stall start-up; a port
  // needs only a few bytes, so a long file is read no further.
  UniqueFd fd(::open(portFilePath(supportFolder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return 0;
  char buffer[32];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return 0;
  // Leading blanks, a sign and digits, saturated to 32 bits; anything else ("abc") is 0.
  return Value(std::string(buffer, size_t(n))).intValue();
}

}  // namespace ha
