// HalvoAgentRemote: the agent daemon. It builds the one agent, hands the exit signals to
// the main loop and runs that loop for the life of the process. It exits with 1 when it
// cannot start and after an exit signal (its supervisor then starts it again).
// "--foreground" (development runs) keeps the console log on stderr.
#include <malloc.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <string>

#include "agent/agent_status_files_sink.h"
#include "agent/exit_signals.h"
#include "agent/halvo_agent.h"
#include "base/atom_archive.h"
#include "base/console_log.h"
#include "filemanager/ops/history_query.h"
#include "frontend/user_group_mapper_archive.h"
#include "platform/bundle.h"
#include "platform/run_loop.h"

namespace {

// Set and cleared on the main thread only.
HalvoAgent* gMyServer = nullptr;
const char* const gMyClientInstance = "*";

void exitOnMainLoop(int signalNumber) {
  ha::logf("Exiting due to receiving signal %d", signalNumber);
  ha::RunLoop::main().post([] {
    if (gMyServer) gMyServer->shutdownWithWait(false);
    gMyServer = nullptr;
    ha::exitNow(1);
  });
}

// Memory a request freed stays with the allocator for the next one, up to a bound: a large
// reply (a folder's collection is tens of megabytes of small objects) otherwise gives its
// pages back when it is sent and takes them afresh from the kernel next time, and the page
// faults cost the agent more than building the reply. Idle sessions touch none of it.
void keepFreedMemoryForReuse() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // blocks below come from (and return to) the heaps
  mallopt(M_TRIM_THRESHOLD, 64 << 20);  // a heap gives memory back only beyond this much free
  mallopt(M_TOP_PAD, 32 << 20);         // and keeps this much of it when it does
}

}  // namespace

int main(int argc, char** argv) {
  keepFreedMemoryForReuse();
  ha::blockExitSignalsAndIgnoreBrokenPipe();
  OPENSSL_init_ssl(0, nullptr);
  ha::registerUserGroupMapperClass();
  ha::registerAtomArchiveClass();
  VLFFSEventQuery::registerArchiveClass();
  ha::setCurrentThreadName("main");

  HalvoAgent::Options options;
  options.consoleLogOnStderr = argc > 1 && std::strcmp(argv[1], "--foreground") == 0;
  auto statusSink = std::make_unique<ha::AgentStatusFilesSink>(ha::Bundle::main(), &ha::RunLoop::main());
  // Never destroyed before the process ends, so the watchdog may use it.
  ha::AgentStatusFilesSink* statusFiles = statusSink.get();
  options.statusSink = std::move(statusSink);
  ha::startExitSignalThread(exitOnMainLoop, [statusFiles] {
    if (ha::AgentStatusFiles* files = statusFiles->files()) files->writeNotRunningUnqueued();
  });

  // Owned here for the whole run; the process ends by exitNow, never by returning.
  std::unique_ptr<HalvoAgent> agent =
      HalvoAgent::initWithApprovedApplication(std::nullopt, std::string(gMyClientInstance), std::move(options));
  if (!agent) ha::exitNow(1);
  gMyServer = agent.get();
  agent->establishLogFile();
  ha::RunLoop::main().run();
  if (gMyServer) gMyServer->shutdownWithWait(false);
  gMyServer = nullptr;
  ha::exitNow(0);
}
