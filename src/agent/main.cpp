// HalvoAgentRemote: the agent daemon. It builds the one agent, hands the exit signals to
// the main loop and runs that loop for the life of the process. It exits with 1 when it
// cannot start and after an exit signal (its supervisor then starts it again).
// "--foreground" (development runs) writes the console log to stderr instead of its file;
// "--loopback" (development runs) listens on 127.0.0.1 alone.
// One agent runs at a time: a second one ends at once (status 1) and touches none of the
// first one's files.
#include <malloc.h>
#include <openssl/ssl.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent_status_files_sink.h"
#include "agent/exit_signals.h"
#include "agent/halvo_agent.h"
#include "agent/public_tunables.h"
#include "agent/support_folder.h"
#include "base/atom_archive.h"
#include "base/console_log.h"
#include "base/heap_release.h"
#include "filemanager/ops/history_query.h"
#include "frontend/user_group_mapper_archive.h"
#include "net/loopback_only.h"
#include "platform/bundle.h"
#include "platform/command_line.h"
#include "platform/job_supervisor.h"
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
  mallopt(M_TOP_PAD, int(ha::kKeptHeapEnd));  // and keeps this much of it when it does
}

// The session threads share a few allocator arenas, however many cores there are: glibc
// otherwise gives new threads arenas of their own, up to eight per core, and every arena
// keeps a partly used page and the free space its sessions' logins left in it, of which
// each idle session pays a share. A request's small allocations come mostly from its
// thread's own cache, which takes no arena's lock.
void shareAllocatorArenas() {
  constexpr int kArenas = 4;
  mallopt(M_ARENA_MAX, kArenas);
}

constexpr std::string_view kUsage =
    "usage: HalvoAgentRemote [--foreground] [--loopback]\n"
    "  --foreground  write the console log to standard error instead of its file\n"
    "  --loopback    listen on 127.0.0.1 alone, so that only this machine can connect\n"
    "  --help, --version\n";

// Held (flock) until the process ends; the descriptor is close-on-exec, so nothing the
// agent starts keeps it. Before the agent writes anything, so that a second agent leaves
// the running one's port, status and log files alone.
bool holdSingleAgentLock() {
  const std::string path = ha::sharedSupportFolder(ha::Bundle::main()) + "/" + ha::kAgentLockFileName;
  int fd = ha::lockSupervisorPidFile(path);
  if (fd < 0) {
    std::fprintf(stderr, "HalvoAgentRemote: another agent is running (or %s cannot be locked); not starting\n",
                 path.c_str());
    return false;
  }
  // The lock is what keeps a second agent out; the pid in the file only names the holder.
  if (!ha::writeSupervisorPid(fd, ::getpid())) ha::logError("Cannot write the pid into %s", path.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ha::answerHelpOrVersion(argc, argv, "HalvoAgentRemote", kUsage);
  bool foreground = false, loopback = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--foreground")
      foreground = true;
    else if (std::string_view(argv[i]) == "--loopback")
      loopback = true;
    else
      return ha::usageError("HalvoAgentRemote", kUsage, std::string("unknown argument ") + argv[i]);
  }
  if (!holdSingleAgentLock()) return 1;
  keepFreedMemoryForReuse();
  shareAllocatorArenas();  // before any thread starts
  ha::blockExitSignalsAndIgnoreBrokenPipe();
  OPENSSL_init_ssl(0, nullptr);
  ha::registerUserGroupMapperClass();
  ha::registerAtomArchiveClass();
  VLFFSEventQuery::registerArchiveClass();
  ha::setCurrentThreadName("main");

  HalvoAgent::Options options;
  options.consoleLogOnStderr = foreground;
  ha::setTcpListenersOnLoopbackOnly(loopback);
  auto statusSink = std::make_unique<ha::AgentStatusFilesSink>(ha::Bundle::main(), &ha::RunLoop::main());
  // Never destroyed before the process ends, so the watchdog may use it.
  ha::AgentStatusFilesSink* statusFiles = statusSink.get();
  options.statusSink = std::move(statusSink);
  ha::startExitSignalThread(exitOnMainLoop, [statusFiles] {
    if (ha::AgentStatusFiles* files = statusFiles->files())
      (void)files->writeNotRunningUnqueued();  // the process is ending: nobody is left to tell
  });

  // Owned here for the whole run; the process ends by exitNow, never by returning.
  std::unique_ptr<HalvoAgent> agent =
      HalvoAgent::initWithApprovedApplication(std::nullopt, std::string(gMyClientInstance), std::move(options));
  if (!agent) ha::exitNow(1);
  // Under systemd (Type=notify) the start counts once the agent listens: one that ends
  // before, with status 1 like any other end, shows as a failed start.
  sd_notify(0, "READY=1");
  gMyServer = agent.get();
  agent->establishLogFile();
  ha::RunLoop::main().run();
  if (gMyServer) gMyServer->shutdownWithWait(false);
  gMyServer = nullptr;
  ha::exitNow(0);
}
