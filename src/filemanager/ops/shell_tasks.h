#pragma once
// Tools and scripts the agent runs for the client, as its own children (so as root), never
// through a shell; every descriptor above 2 is closed in the child.
//
//   with output   standard output and error on pipes, both read while the tool runs; the
//                 output is handed out (decoded as UTF-8) only when the tool exits with 0;
//                 what it wrote to standard error is logged as "<tool> output: <text>"
//   waiting       standard error on a pipe (logged the same way), standard output the agent's
//   not waiting   no pipes; 0 once started, the child reaped from the main run loop when it
//                 ends, so none stays a zombie
//
// The result is the tool's exit status (the signal's number when a signal ended it); -1
// when it could not start (a missing or non-executable tool, an argument that is no
// string). A leading "~" of the tool path is the agent's home folder. Each clears the last
// error.
//
// Scripts are executables run directly: the script's path, then the handler name in lower
// case when one is given, then the string arguments in order (others are skipped). The
// answer is the integer on the last line of its output when it exits with 0, -1 when there
// is none, its exit status otherwise, and -1 when it cannot run (not executable, a compiled
// script of another platform). A nil path answers -50 and leaves -50.
//
// Blessing has no boot loader to tell on Linux: it runs the administrator's hook (the
// system path BlessHook) when that is a root-owned regular file no one else may write,
// with "--folder P [--label NAME] --bootefi"; otherwise it answers NO without running
// anything. The last error stays 0 either way; a nil path leaves -50.
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

struct ShellTaskOutput {
  int32_t status = -1;
  std::optional<std::string> output;  // none unless the tool exited with 0 and wrote UTF-8
};
AuditArg auditResult(const ShellTaskOutput& result);

// `arguments`: an array value, or null for none.
Outcome<ShellTaskOutput> executeShellTaskAtPathWithArgumentsWithOutput(VLFileManager& fm, macfs::Store& store,
                                                                       const std::optional<std::string>& tool,
                                                                       const Value& arguments);
Outcome<int32_t> executeShellTaskAtPathWithArgumentsWaitForResult(VLFileManager& fm, macfs::Store& store,
                                                                  const std::optional<std::string>& tool,
                                                                  const Value& arguments, bool wait);

// The threaded forms: the command's number (see ThreadedCommands::run), waiting
// up to the long completion delay. Their results: {"rCode", "output"} and the exit status.
CommandID asyncExecuteShellTaskWithOutputAtPathWithArguments(VLFileManager& fm, const std::optional<std::string>& tool,
                                                             const Value& arguments);
CommandID asyncExecuteShellTaskAtPathWithArguments(VLFileManager& fm, const std::optional<std::string>& tool,
                                                   const Value& arguments);

Outcome<int32_t> executeAppleScriptAtPathFunctionWithArguments(VLFileManager& fm, macfs::Store& store,
                                                               const std::optional<std::string>& script,
                                                               const std::optional<std::string>& handler,
                                                               const Value& arguments);

Outcome<bool> blessFolderAtPath(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& folder);

}  // namespace ha::ops
