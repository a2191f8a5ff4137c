/*
 * Hands a request to a separate caller process as a property list file and reads its answer from a
 * second one. Any failed step returns a CallerRun with ok still false.
 */
#include "support/tool_caller.h"

#include <sys/stat.h>

#include "base/plist.h"
#include "platform/process_spawn.h"
#include "support/helper_sandbox.h"

namespace ha::test {

CallerRun runToolCaller(const std::string& callerPath, const std::string& toolPath, const Value& request, bool asUser,
                        const std::filesystem::path& work) {
  std::string in = (work / "request.plist").string(), out = (work / "reply.plist").string();
  // An answer left in work by an earlier run would otherwise pass for this one's.
  std::filesystem::remove(out);
  CallerRun run;
  if (!writePropertyListFile(in, request, PlistFormat::XML)) return run;
  // The ordinary user must be able to read the file, whatever the umask.
  chmod(in.c_str(), 0644);
  std::vector<std::string> argv;
  if (asUser)
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kSandboxUser), "--regid=" + std::to_string(kSandboxUser),
            "--clear-groups"};
  argv.insert(argv.end(), {callerPath, toolPath, in, out});
  auto status = runProcess(argv);
  auto written = readPropertyListFile(out);
  if (!status || *status != 0 || !written || !written->find("result")) return run;
  run.ok = true;
  run.result = written->find("result")->intValue();
  if (const Value* reply = written->find("reply")) run.reply = *reply;
  return run;
}

}  // namespace ha::test
