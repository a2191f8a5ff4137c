#include "agent/port_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ha {

namespace {
std::string portFilePath(const std::string& folder) { return folder + "/" + kPortFileName; }
}  // namespace

bool writePortNumberSemaphore(const std::string& supportFolder, int32_t port) {
  std::string path = portFilePath(supportFolder);
  if (port == 0) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  std::string text = std::to_string(port);
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fchmod(fd, 0644) == 0 &&
            ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

int32_t readPortNumberSemaphore(const std::string& supportFolder) {
  int fd = ::open(portFilePath(supportFolder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char buffer[32] = {};
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buffer[n] = 0;
  long value = std::strtol(buffer, nullptr, 10);
  return int32_t(value);
}

}  // namespace ha
