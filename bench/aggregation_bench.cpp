// Folder aggregation over TCP (1067) against the agent binary, on a tree of 100,000 files
// in 20 levels (5,000 files in each of 20 nested folders), next to, in the same run,
// `du -s -b --apparent-size` and `find -printf '%s %T@\n'` over the same tree: the two
// tools read one lstat per item, where the agent reads a catalog record (Finder info,
// flags and the resource fork's size from extended attributes) and, for the main walker,
// a reference per item.
//   Aggregate/0   the main walker (catalog records 16 at a time, folders by reference)
//   Aggregate/1   the alternate walker (alternate behaviour 0x1: by path)
// Items per second count the 100,020 items of the tree. Needs root (the agent runs in a
// private network namespace). The tree is made once under $TMPDIR (or /tmp) and removed at
// the end; HA_AGGREGATION_BENCH_FILES changes the number of files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_agent.h"
#include "bench_tree.h"

namespace {

constexpr int kLevels = 20;

struct Tree {
  ha::bench::ScratchFolder scratch{"ha-aggregation-bench"};
  const int64_t files = ha::bench::countFromEnvironment("HA_AGGREGATION_BENCH_FILES", 100000);
  Tree() {
    std::filesystem::path level = scratch.path;
    for (int l = 0; l < kLevels; ++l) {
      level /= "level" + std::to_string(l);
      std::filesystem::create_directory(level);
      ha::bench::makeSmallFiles(level, files / kLevels);
    }
  }
  int64_t items() const { return files + kLevels; }
};

Tree& tree() {
  static Tree t;
  return t;
}

void Aggregate(benchmark::State& state) {
  ha::test::ProtocolClient client;
  if (!ha::bench::logInToSharedAgent(state, client)) return;
  auto ask = [&](uint32_t code, ha::Value args, double timeout = 10) {
    return client.call(ha::test::agentRequest(ha::FourCC(code), std::move(args)), timeout);
  };
  ask(1306, ha::Value::uinteger(uint64_t(state.range(0)), ha::NumType::ULongLong));
  const std::string top = tree().scratch.path.string();
  for (auto _ : state) {
    auto reply = ask(1067, ha::Value(top), 600);
    const ha::Value* ok = reply && reply->value ? reply->value->find("0") : nullptr;
    if (!ok || !ok->boolValue()) {
      state.SkipWithError("aggregation failed");
      return;
    }
    const ha::Value* count = reply->value->find("3");
    state.counters["valence"] = count ? double(count->unsignedLongLongValue()) : 0;
  }
  state.counters["items/s"] =
      benchmark::Counter(double(tree().items() * int64_t(state.iterations())), benchmark::Counter::kIsRate);
}
BENCHMARK(Aggregate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void Tool(benchmark::State& state, const std::string& command, const std::string& after = "") {
  const std::string cmd = command + " '" + tree().scratch.path.string() + "' " + after + " >/dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("the tool failed");
  state.counters["items/s"] =
      benchmark::Counter(double(tree().items() * int64_t(state.iterations())), benchmark::Counter::kIsRate);
}
void DuApparentSize(benchmark::State& state) { Tool(state, "du -s -b --apparent-size"); }
BENCHMARK(DuApparentSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
void FindPrintf(benchmark::State& state) { Tool(state, "find", "-printf '%s %T@\\n'"); }
BENCHMARK(FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
