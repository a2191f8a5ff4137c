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
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_agent.h"

namespace {

namespace fs = std::filesystem;
constexpr int kLevels = 20;

struct Tree {
  fs::path path;
  int64_t files = 0;
  Tree() {
    const char* n = std::getenv("HA_AGGREGATION_BENCH_FILES");
    files = n ? std::atoll(n) : 100000;
    std::string pattern = (fs::temp_directory_path() / "ha-aggregation-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    fs::path level = path;
    for (int l = 0; l < kLevels; ++l) {
      level /= "level" + std::to_string(l);
      fs::create_directory(level);
      int at = ::open(level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      for (int64_t i = 0; at >= 0 && i < files / kLevels; ++i) {
        int fd = ::openat(at, ("file" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        const std::string text(size_t(i % 100), 'x');
        if (::write(fd, text.data(), text.size()) < 0) {}
        ::close(fd);
      }
      if (at >= 0) ::close(at);
    }
  }
  ~Tree() { fs::remove_all(path); }
  int64_t items() const { return files + kLevels; }
};

Tree& tree() {
  static Tree t;
  return t;
}

ha::bench::BenchAgent& agent() {
  static ha::bench::BenchAgent a;
  return a;
}

void Aggregate(benchmark::State& state) {
  if (::geteuid() != 0 || !agent().ready) {
    state.SkipWithError("needs root and the agent");
    return;
  }
  ha::test::ProtocolClient client;
  if (!ha::test::logIn(client, agent().port())) {
    state.SkipWithError("no login");
    return;
  }
  auto ask = [&](uint32_t code, ha::Value args, double timeout = 10) {
    return client.call(ha::test::agentRequest(ha::FourCC(code), std::move(args)), timeout);
  };
  ask(1306, ha::Value::uinteger(uint64_t(state.range(0)), ha::NumType::ULongLong));
  const std::string top = tree().path.string();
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
  const std::string cmd = command + " '" + tree().path.string() + "' " + after + " >/dev/null";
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
