// HalvoAgentTool: the setuid-root helper that serves the settings application and the
// monitor one request a launch (load and unload the agent's job, start and stop jobs, read
// and write preferences).
// Its arguments and exit statuses are its callers' protocol; only --help and --version are
// answered apart from it.
#include "helper/agent_tool_tasks.h"
#include "helper/helper_tool.h"
#include "platform/command_line.h"

int main(int argc, char** argv) {
  ha::answerHelpOrVersion(argc, argv, "HalvoAgentTool",
                          "usage: HalvoAgentTool  (started by the settings application and the monitor: it reads\n"
                          "       one request from standard input and answers on standard output)\n"
                          "       HalvoAgentTool --help | --version\n");
  return ha::runHelperTool(argc, argv, ha::PerformCommand);
}
