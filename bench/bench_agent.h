#pragma once
// The agent binary on a fresh root with a stored login, in a private network namespace when
// allowed (root), for the benches that drive a real agent.
#include <sys/types.h>

#include "agent/agent_session_fixture.h"
#include "support/network_namespace.h"

namespace ha::bench {

struct BenchAgent {
  ha::test::RunningAgent running;
  bool ready = false;
  BenchAgent() {
    ha::test::enterPrivateNetworkNamespace();
    ready = running.start();
  }
  pid_t pid() const { return running.process ? running.process->pid() : -1; }
  uint16_t port() const { return running.port(); }
};

}  // namespace ha::bench
