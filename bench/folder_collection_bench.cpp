// Collected information of a folder's contents over TCP (10682) against the agent binary,
// on one folder of 100,000 files, next to, in the same run,
// `find DIR -mindepth 1 -maxdepth 1 -printf '%i %m %U %G %s %T@ %C@ %n\n'` over the same
// folder: find reads one lstat per item, where the agent reads a catalog record (Finder
// info, flags, resource fork size), a status record and a reference per item and sends
// some 400 bytes of dictionary per item.
//   Collect/0    flag word 0 (the five keys)
//   Collect/34   flag word 0x22 (attributes, whole and as a digest)
// Items per second count the files; agent_cpu_ms is the agent's CPU time per collection;
// received_ms the time until the whole reply has arrived, before the bench decodes it.
// The client reads each reply into the buffer of the one before, as find writes to /dev/null:
// a fresh 40 MB buffer a reply would count the client's own page faults in the agent's time.
// Needs root (the agent runs in a private network namespace). The folder is made once under
// $TMPDIR (or /tmp) and removed at the end; HA_COLLECTION_BENCH_FILES changes the number of
// files. HA_COLLECTION_BENCH_DIR names a folder kept between runs instead (filled when empty),
// so that runs of old and new agents taking turns need not make 100,000 files each.
// COLLECTION_BENCH_PEER_AGENT, the path of another agent binary (an older build, say), adds
// PeerCollect/0 and PeerCollect/34 against that binary in the same run, so that two builds
// are compared under the same load; they run before the shipped binary's when
// COLLECTION_BENCH_PEER_FIRST is set, after it otherwise, so that rounds can flip the order.
// agent_faults counts the agent's minor page faults per collection (each a fresh page the
// kernel cleared).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/file_command_calls.h"
#include "bench_agent.h"
#include "bench_tree.h"
#include "process_stats.h"

namespace {

struct Folder {
  std::optional<ha::bench::ScratchFolder> scratch;
  std::filesystem::path path;
  const int64_t files = ha::bench::countFromEnvironment("HA_COLLECTION_BENCH_FILES", 100000);
  Folder() {
    if (const char* kept = std::getenv("HA_COLLECTION_BENCH_DIR")) {
      path = kept;
      std::filesystem::create_directories(path);
      if (!std::filesystem::is_empty(path)) return;
    } else {
      path = scratch.emplace("ha-collection-bench").path;
    }
    ha::bench::makeSmallFiles(path, files);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

// The agent named by COLLECTION_BENCH_PEER_AGENT, started on first use. The shell drops the
// shipped binary the launcher is given and runs the peer instead.
ha::bench::BenchAgent& peerAgent() {
  static ha::bench::BenchAgent a(
      {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", std::getenv("COLLECTION_BENCH_PEER_AGENT")});
  return a;
}

void Collect(benchmark::State& state, ha::bench::BenchAgent& agent) {
  ha::test::ProtocolClient client;
  if (!ha::bench::logInToAgent(state, client, agent)) return;
  const ha::Value arguments = ha::test::argumentSet(
      {ha::Value(folder().path.string()), ha::Value::integer(int32_t(state.range(0)), ha::NumType::Int)});
  const double cpuBefore = ha::bench::procCpuSeconds(agent.pid());
  const long long faultsBefore = ha::bench::procMinorFaults(agent.pid());
  double receivedSeconds = 0;
  ha::test::ProtocolReply reply;
  for (auto _ : state) {
    // The reply is read whole first and decoded after, so the transfer is timed apart from
    // this client's own decoding of the property list.
    const auto start = std::chrono::steady_clock::now();
    const bool received =
        client.send(ha::test::agentRequest(ha::FourCC(10682), arguments)) && client.readUndecodedReply(reply, 600);
    receivedSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto value = received ? client.decodeReply(reply) : std::nullopt;
    if (!value || value->count() != size_t(folder().files)) {
      state.SkipWithError("collection failed");
      return;
    }
  }
  // Request sent to the reply's last byte received, before decoding.
  state.counters["received_ms"] = receivedSeconds * 1000 / double(state.iterations());
  state.counters["items/s"] =
      benchmark::Counter(double(folder().files * int64_t(state.iterations())), benchmark::Counter::kIsRate);
  // The agent's own CPU time per collection: steadier than the wall time on a busy machine.
  state.counters["agent_cpu_ms"] =
      (ha::bench::procCpuSeconds(agent.pid()) - cpuBefore) * 1000 / double(state.iterations());
  state.counters["agent_faults"] =
      double(ha::bench::procMinorFaults(agent.pid()) - faultsBefore) / double(state.iterations());
}

void registerCollections(const char* name, ha::bench::BenchAgent& (*agent)()) {
  benchmark::RegisterBenchmark(name, [agent](benchmark::State& state) { Collect(state, agent()); })
      ->Arg(0)
      ->Arg(0x22)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
}

[[maybe_unused]] const bool registered = [] {
  const bool peer = std::getenv("COLLECTION_BENCH_PEER_AGENT") != nullptr;
  const bool peerFirst = peer && std::getenv("COLLECTION_BENCH_PEER_FIRST") != nullptr;
  if (peerFirst) registerCollections("PeerCollect", peerAgent);
  registerCollections("Collect", ha::bench::sharedAgent);
  if (peer && !peerFirst) registerCollections("PeerCollect", peerAgent);
  return true;
}();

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
