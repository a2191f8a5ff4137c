// HalvoAgentTool: the setuid-root helper that serves the settings application and the
// monitor one request a launch (load and unload the agent's job, start and stop jobs, read
// and write preferences).
// Its arguments and exit statuses are its callers' protocol; only --help and --version are
// answered apart from it. A person who starts it by hand gets the usage and the protocol's
// status 1 rather than a tool waiting on a terminal.
#include <unistd.h>

#include <string>
#include <string_view>

#include "helper/agent_tool_tasks.h"
#include "helper/helper_tool.h"
#include "helper/self_repair.h"
#include "platform/command_line.h"

namespace {

constexpr const char* kUsage =
    "usage: HalvoAgentTool  (started by the settings application and the monitor: it reads\n"
    "       one request from standard input and answers on standard output)\n"
    "       HalvoAgentTool --help | --version\n";
constexpr int kWrongArguments = 1;  // the protocol's status for a start it cannot serve

}  // namespace

int main(int argc, char** argv) {
  ha::answerHelpOrVersion(argc, argv, "HalvoAgentTool", kUsage);
  if (argc > 2 || (argc == 2 && std::string_view(argv[1]) != ha::kSelfRepairArgument)) {
    ha::usageError("HalvoAgentTool", kUsage, std::string("unknown argument ") + argv[argc == 2 ? 1 : 2]);
    return kWrongArguments;
  }
  if (argc == 1 && isatty(STDIN_FILENO)) {
    ha::usageError("HalvoAgentTool", kUsage, "its request comes from a program, not from a terminal");
    return kWrongArguments;
  }
  return ha::runHelperTool(argc, argv, ha::PerformCommand);
}
