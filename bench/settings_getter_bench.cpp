// What one setting costs the settings application: a getter of the settings store through
// the real setuid helper tool (a process, polkit's check of the caller, the domain file),
// beside pkcheck's question to polkit for the same process, in the same run. Both as an
// ordinary user, in the helper sandbox with polkit answering YES. Needs root to set up.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "helper/helper_authorization.h"
#include "pane/core/pane_settings_store.h"
#include "pane/core/secure_tool_interface.h"
#include "platform/process_spawn.h"
#include "support/helper_sandbox.h"
#include "support/polkit_service.h"

namespace {

std::unique_ptr<ha::test::HelperSandbox> gSandbox;
std::unique_ptr<ha::test::PolkitService> gPolkit;
std::string gSetupError;

// Runs the benchmark as the sandbox's user; root stays the saved user for the tear-down.
struct AsSandboxUser {
  AsSandboxUser() { ok = setresgid(ha::test::kSandboxUser, ha::test::kSandboxUser, 0) == 0 &&
                         setresuid(ha::test::kSandboxUser, ha::test::kSandboxUser, 0) == 0; }
  ~AsSandboxUser() {
    if (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0) std::abort();
  }
  bool ok = false;
};

void BM_SettingsGetterThroughTheTool(benchmark::State& state) {
  if (!gSetupError.empty()) return state.SkipWithError(gSetupError.c_str());
  AsSandboxUser user;
  if (!user.ok) return state.SkipWithError("cannot become the sandbox user");
  ha::HSASecureToolInterface client;
  ha::PaneSettingsStore store(client);
  store.setPreferencePort(5000);
  for (auto _ : state)
    if (store.preferencePort() != 5000) return state.SkipWithError("the getter did not read the stored port");
}
BENCHMARK(BM_SettingsGetterThroughTheTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PkcheckOfTheSameRight(benchmark::State& state) {
  if (!gSetupError.empty()) return state.SkipWithError(gSetupError.c_str());
  AsSandboxUser user;
  if (!user.ok) return state.SkipWithError("cannot become the sandbox user");
  const std::vector<std::string> argv = {"/usr/bin/pkcheck", "--action-id", ha::kHelperToolRight, "--process",
                                         std::to_string(getpid())};
  for (auto _ : state) {
    auto status = ha::runProcess(argv);
    if (!status || *status != 0) return state.SkipWithError("pkcheck did not grant the right");
  }
}
BENCHMARK(BM_PkcheckOfTheSameRight)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // The sandbox needs a process without threads: set up before the library starts any.
  if (geteuid() != 0) {
    gSetupError = "needs root";
  } else {
    gSandbox = std::make_unique<ha::test::HelperSandbox>();
    if (!gSandbox->ready()) gSetupError = gSandbox->error();
  }
  if (gSetupError.empty() && !(gSandbox->install(HA_AGENT_TOOL, "/usr/lib/halvoagent/HSAToolTemplate", 0, 0755) &&
                               gSandbox->install(HA_AGENT_TOOL, "/usr/libexec/halvoagent/HalvoAgentTool", 0, 04555)))
    gSetupError = "cannot install the tool";
  if (gSetupError.empty()) {
    gPolkit = std::make_unique<ha::test::PolkitService>(ha::test::polkitRulesAnswering("YES"));
    if (!gPolkit->ready()) gSetupError = gPolkit->error();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gPolkit.reset();
  gSandbox.reset();
  return 0;
}
