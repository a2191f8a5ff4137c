// Running tools as the agent does: collecting 64 MiB of standard output, and starting
// /bin/true and waiting for its end, next to Python's subprocess.run(capture_output=True)
// doing the same in the same run. Python times its own calls (its start-up is left out) and
// hands the figure over as the iteration's time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process_spawn.h"

namespace {

const std::vector<std::string> kLoud = {"/bin/sh", "-c", "head -c 67108864 /dev/zero"};
const std::vector<std::string> kTrue = {"/bin/true"};

void runOurs(benchmark::State& state, const std::vector<std::string>& argv, size_t expected) {
  for (auto _ : state) {
    auto child = ha::spawnChild(argv, ha::SpawnOptions{.pipeOutput = true, .pipeError = true});
    if (!child) {
      state.SkipWithError("cannot start");
      return;
    }
    const ha::ChildOutcome outcome = ha::waitCollecting(*child);
    if (outcome.status != 0 || outcome.output.size() != expected) {
      state.SkipWithError("unexpected outcome");
      return;
    }
  }
}

// Seconds of one subprocess.run of `argv`, averaged over `runs` in one Python process.
double pythonSeconds(const std::vector<std::string>& argv, int runs) {
  std::string list;
  for (const auto& a : argv) list += "'" + a + "',";
  const std::string script =
      "import subprocess,time\n"
      "t=time.perf_counter()\n"
      "for _ in range(" + std::to_string(runs) + "): subprocess.run([" + list + "],capture_output=True,check=True)\n"
      "print((time.perf_counter()-t)/" + std::to_string(runs) + ")\n";
  std::string command = "python3 -c \"" + script + "\"";
  double seconds = -1;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    ::pclose(p);
  }
  return seconds;
}

void runPython(benchmark::State& state, const std::vector<std::string>& argv, int runs) {
  for (auto _ : state) {
    const double seconds = pythonSeconds(argv, runs);
    if (seconds <= 0) {
      state.SkipWithError("python failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_Collect64MiB_Agent(benchmark::State& state) {
  runOurs(state, kLoud, 64u << 20);
  state.SetBytesProcessed(int64_t(state.iterations()) * (64 << 20));
}
void BM_Collect64MiB_PythonSubprocessRun(benchmark::State& state) {
  runPython(state, kLoud, 1);
  state.SetBytesProcessed(int64_t(state.iterations()) * (64 << 20));
}
void BM_TrueStartToExit_Agent(benchmark::State& state) { runOurs(state, kTrue, 0); }
void BM_TrueStartToExit_PythonSubprocessRun(benchmark::State& state) { runPython(state, kTrue, 200); }

BENCHMARK(BM_Collect64MiB_Agent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Collect64MiB_PythonSubprocessRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_TrueStartToExit_Agent)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TrueStartToExit_PythonSubprocessRun)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
