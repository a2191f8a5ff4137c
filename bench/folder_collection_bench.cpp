// Collected information of a folder's contents over TCP (10682) against the agent binary,
// on one folder of 100,000 files, next to, in the same run,
// `find DIR -mindepth 1 -maxdepth 1 -printf '%i %m %U %G %s %T@ %C@ %n\n'` over the same
// folder: find reads one lstat per item, where the agent reads a catalog record (Finder
// info, flags, resource fork size), a status record and a reference per item and sends
// some 400 bytes of dictionary per item.
//   Collect/0    flag word 0 (the five keys)
//   Collect/34   flag word 0x22 (attributes, whole and as a digest)
// Items per second count the files; agent_cpu_ms is the agent's CPU time per collection. Needs root (the agent runs in a private network
// namespace). The folder is made once under $TMPDIR (or /tmp) and removed at the end;
// HA_COLLECTION_BENCH_FILES changes the number of files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/file_command_calls.h"
#include "bench_agent.h"
#include "process_stats.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  int64_t files = 0;
  Folder() {
    const char* n = std::getenv("HA_COLLECTION_BENCH_FILES");
    files = n ? std::atoll(n) : 100000;
    std::string pattern = (fs::temp_directory_path() / "ha-collection-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    const int at = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int64_t i = 0; at >= 0 && i < files; ++i) {
      const int fd = ::openat(at, ("file" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      const std::string text(size_t(i % 100), 'x');
      if (::write(fd, text.data(), text.size()) < 0) {}
      ::close(fd);
    }
    if (at >= 0) ::close(at);
  }
  ~Folder() { fs::remove_all(path); }
};

Folder& folder() {
  static Folder f;
  return f;
}

ha::bench::BenchAgent& agent() {
  static ha::bench::BenchAgent a;
  return a;
}

void Collect(benchmark::State& state) {
  if (::geteuid() != 0 || !agent().ready) {
    state.SkipWithError("needs root and the agent");
    return;
  }
  ha::test::ProtocolClient client;
  if (!ha::test::logIn(client, agent().port())) {
    state.SkipWithError("no login");
    return;
  }
  const ha::Value arguments = ha::test::argumentSet(
      {ha::Value(folder().path.string()), ha::Value::integer(int32_t(state.range(0)), ha::NumType::Int)});
  const double cpuBefore = ha::bench::procCpuSeconds(agent().pid());
  for (auto _ : state) {
    auto reply = client.call(ha::test::agentRequest(ha::FourCC(10682), arguments), 600);
    if (!reply || !reply->value || reply->value->count() != size_t(folder().files)) {
      state.SkipWithError("collection failed");
      return;
    }
  }
  state.counters["items/s"] =
      benchmark::Counter(double(folder().files * int64_t(state.iterations())), benchmark::Counter::kIsRate);
  // The agent's own CPU time per collection: steadier than the wall time on a busy machine.
  state.counters["agent_cpu_ms"] =
      (ha::bench::procCpuSeconds(agent().pid()) - cpuBefore) * 1000 / double(state.iterations());
}
BENCHMARK(Collect)->Arg(0)->Arg(0x22)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void FindPrintf(benchmark::State& state) {
  const std::string cmd = "find '" + folder().path.string() +
                          "' -mindepth 1 -maxdepth 1 -printf '%i %m %U %G %s %T@ %C@ %n\\n' >/dev/null";
  struct rusage before {}, after {};
  ::getrusage(RUSAGE_CHILDREN, &before);
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  ::getrusage(RUSAGE_CHILDREN, &after);
  state.counters["items/s"] =
      benchmark::Counter(double(folder().files * int64_t(state.iterations())), benchmark::Counter::kIsRate);
  auto ms = [](const struct timeval& t) { return double(t.tv_sec) * 1000 + double(t.tv_usec) / 1000; };
  state.counters["find_cpu_ms"] = (ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime)) /
                                  double(state.iterations());
}
BENCHMARK(FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
