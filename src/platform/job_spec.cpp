/*
 * Turns a job property list into a checked JobSpec and works out start times. readFile() parses
 * the file and hands the result to fromPropertyList(), which checks key by key and gives up at the
 * first bad value with a reason. Keys it does not ask for are ignored, and absent optional keys
 * keep the defaults of the struct.
 */
#include "platform/job_spec.h"

#include <algorithm>

#include "base/plist.h"

namespace ha {
namespace {

constexpr double kMaxThrottle = 24 * 3600;

// Returns false, yet callers use it before a comma: the reason is stored and std::nullopt is what
// gets returned.
bool fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

}  // namespace

std::optional<JobSpec> JobSpec::fromPropertyList(const Value& plist, std::string* error) {
  if (!plist.isDictionary()) return fail(error, "the job is not a dictionary"), std::nullopt;
  JobSpec job;
  const Value* label = plist.find("Label");
  if (!label || !label->isString() || label->stringValue().empty())
    return fail(error, "Label must be a non-empty string"), std::nullopt;
  job.label = label->stringValue();
  // The label becomes part of the supervisor's pid file name, where a slash would lead to another
  // folder.
  if (job.label.find('/') != std::string::npos || job.label.front() == '.')
    return fail(error, "Label must not be a path"), std::nullopt;

  const Value* args = plist.find("ProgramArguments");
  if (!args || !args->isArray() || args->arrayValue().empty())
    return fail(error, "ProgramArguments must be a non-empty array"), std::nullopt;
  for (const Value& a : args->arrayValue()) {
    if (!a.isString()) return fail(error, "ProgramArguments must hold strings only"), std::nullopt;
    job.programArguments.push_back(a.stringValue());
  }
  if (job.programArguments.front().empty() || job.programArguments.front().front() != '/')
    return fail(error, "the program must be an absolute path"), std::nullopt;

  if (const Value* keep = plist.find("KeepAlive")) {
    if (!keep->isBoolean()) return fail(error, "KeepAlive must be a boolean"), std::nullopt;
    job.keepAlive = keep->boolValue();
  }
  if (const Value* throttle = plist.find("ThrottleInterval")) {
    if (!throttle->isInteger() && !throttle->isReal())
      return fail(error, "ThrottleInterval must be a number"), std::nullopt;
    double seconds = throttle->doubleValue();
    // Written this way round so that NaN is refused as well.
    if (!(seconds >= 0)) return fail(error, "ThrottleInterval must not be negative"), std::nullopt;
    // Larger values are cut, not refused: 100000 becomes 86400.
    job.throttleInterval = std::min(seconds, kMaxThrottle);
  }
  for (auto [key, limit] : {std::pair{"SoftResourceLimits", &job.softOpenFileLimit},
                            std::pair{"HardResourceLimits", &job.hardOpenFileLimit}}) {
    const Value* limits = plist.find(key);
    if (!limits) continue;
    if (!limits->isDictionary()) return fail(error, std::string(key) + " must be a dictionary"), std::nullopt;
    const Value* files = limits->find("NumberOfFiles");
    if (!files) continue;
    if (!files->isInteger() || files->doubleValue() < 1)
      return fail(error, "NumberOfFiles must be a positive integer"), std::nullopt;
    *limit = uint64_t(files->doubleValue());
  }
  return job;
}

std::optional<JobSpec> JobSpec::readFile(const std::string& path, std::string* error) {
  PlistReadLimits limits;
  limits.maxInputBytes = size_t(1) << 20;
  auto plist = readPropertyListFile(path, error, nullptr, limits);
  if (!plist) return std::nullopt;
  return fromPropertyList(*plist, error);
}

std::string JobSpec::programName() const {
  // fromPropertyList guarantees a first argument with a slash: /usr/bin/tool gives tool.
  const std::string& program = programArguments.front();
  return program.substr(program.rfind('/') + 1);
}

double nextStartTime(double lastStart, double now, double throttleInterval) {
  // Last start 100 and throttle 10: at 103 the answer is 110, at 150 it is 150.
  return std::max(now, lastStart + throttleInterval);
}

}  // namespace ha
