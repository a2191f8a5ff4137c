// HalvoAgentTool: the setuid-root helper that serves the settings application and the
// monitor one request a launch (load and unload the agent's job, start and stop jobs, read
// and write preferences).
#include "helper/agent_tool_tasks.h"
#include "helper/helper_tool.h"

int main(int argc, char** argv) { return ha::runHelperTool(argc, argv, ha::PerformCommand); }
