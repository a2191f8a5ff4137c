#pragma once
// Runs one request through the helper-tool test caller (tests/helper/test_caller_main.cpp),
// a real caller process, as the sandbox's ordinary user or as root.
#include <filesystem>
#include <string>

#include "base/value.h"

namespace ha::test {

struct CallerRun {
  bool ok = false;  // the caller ran and wrote its answer
  int result = -1;  // the caller's error number
  Value reply;      // the tool's reply, when one came
};

// The request and answer files go into `work` (which the user must be able to write).
CallerRun runToolCaller(const std::string& callerPath, const std::string& toolPath, const Value& request, bool asUser,
                        const std::filesystem::path& work);

}  // namespace ha::test
