#pragma once
// The agent binary on a fresh root with a stored login, in a private network namespace when
// allowed (root), for the benches that drive a real agent. HA_BENCH_AGENT_LAUNCHER, words
// separated by spaces, runs the agent under another program (e.g. "heaptrack -o /tmp/agent"
// to see what its heap holds); the figures that read the agent's process then read that
// program's.
#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_session_fixture.h"
#include "support/network_namespace.h"

namespace ha::bench {

struct BenchAgent {
  ha::test::RunningAgent running;
  bool ready = false;
  BenchAgent() : BenchAgent(launcherFromEnvironment()) {}
  // The agent run under `launcher` (its words, then the agent binary and its arguments).
  explicit BenchAgent(std::vector<std::string> launcher) {
    ha::test::enterPrivateNetworkNamespace();
    running.launcher = std::move(launcher);
    ready = running.start();
  }
  static std::vector<std::string> launcherFromEnvironment() {
    std::vector<std::string> launcher;
    if (const char* words = std::getenv("HA_BENCH_AGENT_LAUNCHER")) {
      std::istringstream in(words);
      for (std::string word; in >> word;) launcher.push_back(word);
    }
    return launcher;
  }
  pid_t pid() const { return running.process ? running.process->pid() : -1; }
  uint16_t port() const { return running.port(); }
};

// The one agent of a bench process, started on first use.
inline BenchAgent& sharedAgent() {
  static BenchAgent a;
  return a;
}

// `client` logged in to `agent`; without root, the agent or the login the benchmark is
// skipped.
inline bool logInToAgent(benchmark::State& state, ha::test::ProtocolClient& client, BenchAgent& agent) {
  if (::geteuid() != 0 || !agent.ready) {
    state.SkipWithError("needs root and the agent");
    return false;
  }
  if (!ha::test::logIn(client, agent.port())) {
    state.SkipWithError("no login");
    return false;
  }
  return true;
}

// The same with the shared agent.
inline bool logInToSharedAgent(benchmark::State& state, ha::test::ProtocolClient& client) {
  return logInToAgent(state, client, sharedAgent());
}

}  // namespace ha::bench
