/*
 * Judges the path's own entry with lstat, so a symbolic link is refused as not being a regular
 * file.
 */
#include "platform/trusted_program.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ha {

bool isTrustedRootProgram(const std::string& path, std::string* why) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (why) *why = path + ": " + std::strerror(errno);
    return false;
  }
  const char* fault = nullptr;
  if (!S_ISREG(st.st_mode))
    fault = "not a regular file";
  else if (st.st_uid != 0)
    fault = "not owned by root";
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    fault = "writable by others than root";
  else if (!(st.st_mode & S_IXUSR))
    fault = "not executable";
  // Only the first failing test is named: a root-owned file of mode 0775 is reported as writable
  // by others.
  if (fault && why) *why = path + ": " + fault;
  return fault == nullptr;
}

}  // namespace ha
