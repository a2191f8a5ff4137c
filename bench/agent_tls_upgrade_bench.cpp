// The TLS upgrade request as a client sees it: "sSSL" sent to the agent binary until its
// clear-text reply arrives. The agent takes a fresh key from its pool (made ahead from
// start-up by one background thread) and makes the certificate before it answers, so this
// is the wait a client has before its handshake can start; "slowest_s" shows whether an
// upgrade ever waited for a key to be made.
// Runs in a private network namespace when allowed (root).
#include <benchmark/benchmark.h>

#include <memory>

#include "agent/agent_process.h"
#include "agent/preferences.h"
#include "support/network_namespace.h"
#include "support/protocol_client.h"

namespace {

struct Agent {
  ha::test::AgentRoot root{ha::test::freePort()};
  std::unique_ptr<ha::test::AgentProcess> process;
  bool ready = false;

  explicit Agent(int strength) {
    // An agent without the asked strength would measure the wrong thing: it is not started.
    if (!ha::PreferenceDomain(ha::kPrefPaneDomain).setValue(ha::prefkey::kEncryptionStrength, ha::Value(int32_t(strength))))
      return;
    process = std::make_unique<ha::test::AgentProcess>();
    ready = ha::test::waitUntil([&] { return root.portFileExists(); }, 20);
  }
};

void BM_UpgradeRequestRoundTrip(benchmark::State& state) {
  ha::test::enterPrivateNetworkNamespace();
  Agent agent(int(state.range(0)));
  if (!agent.ready) {
    state.SkipWithError("agent did not start");
    return;
  }
  ha::test::ProtocolRequest request;
  request.command = ha::FourCC("sSSL").value;
  request.dataFormat = ha::kFormatPropertyList;
  request.arguments = ha::Value(int32_t(3));
  double slowest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ha::test::ProtocolClient client;
    const bool connected = client.connect("127.0.0.1", agent.root.port());
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto reply = connected ? client.call(request) : std::nullopt;
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!reply || reply->header.errCode != 0) {
      state.SkipWithError("no upgrade reply");
      break;
    }
    state.PauseTiming();
    client.close();  // the agent's handshake then ends at once
    state.ResumeTiming();
  }
  state.counters["slowest_s"] = slowest;
}
BENCHMARK(BM_UpgradeRequestRoundTrip)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
