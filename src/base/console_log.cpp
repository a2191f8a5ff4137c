#include "base/console_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace ha {
namespace {

// Process-wide state, created on first use and never freed: threads may still log while
// static destructors run at exit.
struct LogState {
  std::mutex lock;   // serialises every writer and every redirection
  int fd = -1;       // the log file, or -1 for stderr and syslog
  std::string path;  // the path last given to a successful redirection (kept only)
};

LogState& state() {
  static auto* s = new LogState;
  return *s;
}

thread_local std::string tThreadName;

std::string vformat(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string s(size_t(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), format, ap);
  s.resize(size_t(n));
  return s;
}

// "yyyy-MM-dd HH:mm:ss.SSS Z" in local time, such as "2019-03-04 17:05:09.123 +0100".
std::string formatNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03ld %s", date, long(ts.tv_nsec / 1000000), zone);
  return out;
}

std::string threadTag() {
  const int tid = int(gettid());
  if (tThreadName.empty()) return "[T:" + std::to_string(tid) + "]";
  return "[T:" + std::to_string(tid) + ",N:'" + tThreadName + "']";
}

// Whole buffer or nothing more to do: a log that cannot be written is not worth an error.
void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

void closeLogFile(LogState& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

// The longest prefix of at most `max` bytes that does not split a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// One line per message whatever it quotes: control characters (a client's file name may
// hold a line break and a forged date) become escapes; line breaks at the end are dropped.
std::string escapedForOneLine(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    }
  }
  return out;
}

}  // namespace

void logMessage(std::string_view rawMessage) {
  const std::string escaped = escapedForOneLine(rawMessage);
  const std::string_view message = escaped;
  const std::string tag = threadTag();
  LogState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // Dated under the lock, so that the dates in a file never go backwards.
  std::string line = formatNow();
  line += ": ";
  line += tag;
  line += ' ';
  line += message;
  line += '\n';
  // A line the log cannot take has nowhere else to be told.
  if (s.fd >= 0) {
    (void)writeAll(s.fd, line);
    return;
  }
  (void)writeAll(STDERR_FILENO, line);
  syslog(LOG_NOTICE, "%s %.*s", tag.c_str(), int(message.size()), message.data());
}

void logf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = vformat(format, ap);
  va_end(ap);
  logMessage(s);
}

void logError(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = "<Error:> " + vformat(format, ap);
  va_end(ap);
  logMessage(s);
}

namespace {

// The folder of the log: created 0755 whatever the umask, never through a link, and kept
// out of reach of other users, so that nobody can plant a link or a file in it. The
// descriptor of the folder, or -1 with the reason.
int openLogFolder(const std::filesystem::path& folder, std::string& why) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    why = "cannot create its folder: " + ec.message();
    return -1;
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    why = std::string("cannot open its folder: ") + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(dir, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH))) {
    if (st.st_uid != ::geteuid() || ::fchmod(dir, 0755) != 0) {
      ::close(dir);
      why = "its folder is writable by others";
      return -1;
    }
  }
  return dir;
}

// The log file itself, opened without following a link; only a regular file will do.
int openLogFile(const std::filesystem::path& file, std::string& why) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const int dir = openLogFolder(folder, why);
  if (dir < 0) return -1;
  const int fd = ::openat(dir, file.filename().c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  const int openErrno = errno;
  ::close(dir);
  if (fd < 0) {
    why = openErrno == ELOOP ? "it is a symbolic link" : std::strerror(openErrno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = "it is not a regular file";
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // the non-blocking open only spares a FIFO
  return fd;
}

}  // namespace

bool redirectConsoleLoggingToPath(std::optional<std::string_view> path) {
  LogState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!path) return false;

  const std::filesystem::path file{std::string(*path)};
  std::string why;
  const int fd = openLogFile(file, why);

  // Whatever the outcome, the earlier file closes: afterwards at most the new descriptor
  // is open, and after a failure nothing is left pointing at a closed file.
  closeLogFile(s);
  if (fd < 0) {
    // The log itself is what failed: say so where an operator starting the agent sees it.
    std::fprintf(stderr, "Cannot log to %s: %s\n", file.c_str(), why.c_str());
    s.path.clear();
    return false;
  }
  s.fd = fd;
  s.path = file.string();
  return true;
}

void setCurrentThreadName(std::string_view name) {
  tThreadName = std::string(name);
  // The main thread's kernel name is the process's own, which ps and the process list
  // (the settings application and the monitor find the agent by it) must keep seeing.
  if (gettid() == getpid()) return;
  // The kernel keeps 15 bytes and a terminator; debuggers and ps show that much.
  const std::string kernelName(utf8Prefix(name.substr(0, name.find('\0')), 15));
  pthread_setname_np(pthread_self(), kernelName.c_str());
}

std::string currentThreadName() { return tThreadName; }

}  // namespace ha
