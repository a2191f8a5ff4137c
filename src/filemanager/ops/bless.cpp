// Blessing a folder: see shell_tasks.h.
#include <string>
#include <vector>

#include "base/console_log.h"
#include "base/errors.h"
#include "filemanager/ops/shell_tasks.h"
#include "platform/process_spawn.h"
#include "platform/system_paths.h"
#include "platform/trusted_program.h"

namespace ha::ops {

// Runs the boot loader hook as a child process on the given folder and waits for it, returning
// true only when it exits normally with status 0. A missing folder gives a parameter error, but a
// rejected hook, a failed start or a failed run gives false with last error 0, so callers must
// look at the value.
Outcome<bool> blessFolderAtPath(VLFileManager&, macfs::Store& store, const std::optional<std::string>& folder) {
  if (!folder) return {false, LastError::code(kParamErr)};
  const std::string hook = SystemPaths::get(SystemPath::BlessHook);
  std::string why;
  if (!isTrustedRootProgram(hook, &why)) {
    logf("Not blessing %s: no boot loader hook (%s)", folder->c_str(), why.c_str());
    return {false, LastError::code(0)};
  }
  std::vector<std::string> argv{hook, "--folder", *folder};
  // The label is optional: without volume facts or a name the hook still runs.
  if (auto volume = store.volumeFacts(*folder)) {
    if (auto name = volume->volumeName()) {
      argv.push_back("--label");
      argv.push_back(*name);
    }
  }
  argv.push_back("--bootefi");
  auto child = spawnChild(argv, SpawnOptions{.pipeError = true}, &why);
  if (!child) {
    logError("%s", why.c_str());
    return {false, LastError::code(0)};
  }
  const ChildOutcome outcome = waitCollecting(*child);
  if (!outcome.errorOutput.empty()) logError("%s output: %s", hook.c_str(), outcome.errorOutput.c_str());
  return {!outcome.signalled && outcome.status == 0, LastError::code(0)};
}

}  // namespace ha::ops
