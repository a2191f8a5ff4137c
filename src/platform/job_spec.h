#pragma once
// A job of the service manager, described by a launchd-style job property list:
//   Label             string, required: the job's name
//   ProgramArguments  array of strings, required: the program's absolute path and arguments
//   KeepAlive         boolean, default NO: start the program again whenever it exits
//   ThrottleInterval  integer seconds, default 10: at least this long between two starts
//   SoftResourceLimits, HardResourceLimits
//                     dictionaries; their NumberOfFiles (integer) is the program's open-file
//                     limit, soft and hard; unset: the supervisor's own
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace ha {

struct JobSpec {
  std::string label;
  std::vector<std::string> programArguments;
  bool keepAlive = false;
  double throttleInterval = 10;
  std::optional<uint64_t> softOpenFileLimit;
  std::optional<uint64_t> hardOpenFileLimit;

  // Nothing, with the reason in *error, when a required key is missing or a key has the
  // wrong type.
  static std::optional<JobSpec> fromPropertyList(const Value& plist, std::string* error = nullptr);
  static std::optional<JobSpec> readFile(const std::string& path, std::string* error = nullptr);

  // The program's base name (for crash reports).
  std::string programName() const;
};

// When the next start may happen, given the last start and now (seconds on one clock):
// never sooner than the throttle interval after the last start.
double nextStartTime(double lastStart, double now, double throttleInterval);

}  // namespace ha
