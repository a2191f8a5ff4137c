// Provisional console log: lines go to stderr until the machine-facts work replaces this
// with the full log (redirection, date format, thread tags).
#include "base/console_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace ha {
namespace {
std::mutex& logMutex() {
  static auto* m = new std::mutex;
  return *m;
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
}  // namespace

void logMessage(std::string_view message) {
  std::lock_guard<std::mutex> g(logMutex());
  std::fprintf(stderr, "%.*s\n", int(message.size()), message.data());
  std::fflush(stderr);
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

void setCurrentThreadName(std::string_view name) { tThreadName = std::string(name); }
std::string currentThreadName() { return tThreadName; }

}  // namespace ha
