// ZIP archives with metadata over TCP against the agent binary, next to Info-ZIP run alone
// in the same run, on one tree of mixed files (default 1 GiB: a quarter in random 8 MiB
// files that do not compress, a quarter in text files of 1 MiB, half in 2 to 64 KiB files
// of text, with a link beside every hundredth file):
//   ZipAlone       `zip -q -y -r` of the tree, in its parent folder
//   AgentArchive   command 1060 (move into a new archive with metadata.plist)
//   UnzipAlone     `unzip -qq` of the agent's archive into an empty folder
//   AgentExtract   command 1061 with metadata into an empty folder
// Each runs once, timed alone (what it made is removed, and the tree put back, untimed);
// MB/s counts the tree's data. Needs root (the agent runs in a private network namespace).
// The tree is made under $TMPDIR (or /tmp) and removed at the end; HA_ZIP_BENCH_MB changes
// its size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_agent.h"
#include "bench_tree.h"

namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Times one step alone (the iteration's time), so that the clean-up around it never counts;
// what earlier steps left to write back is flushed first, untimed.
template <class Step>
void timed(benchmark::State& state, Step step) {
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  step();
  state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

struct Tree {
  ha::bench::ScratchFolder scratch{"ha-zip-bench"};
  fs::path base = scratch.path, item, archive, out;
  uint64_t bytes = 0;
  Tree() {
    const uint64_t total = uint64_t(ha::bench::countFromEnvironment("HA_ZIP_BENCH_MB", 1024)) << 20;
    item = base / "tree";
    archive = base / "agent.zip";
    out = base / "out";
    std::mt19937_64 random(36);
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i) + " of some ordinary text\n";
    auto write = [&](const fs::path& p, uint64_t size, bool noise) {
      std::ofstream f(p, std::ios::binary);
      std::string chunk(size_t(std::min<uint64_t>(size, 1 << 20)), '\0');
      for (uint64_t done = 0; done < size; done += chunk.size()) {
        if (noise)
          for (auto& c : chunk) c = char(random());
        else
          chunk.assign(text, 0, chunk.size());
        f.write(chunk.data(), std::streamsize(std::min<uint64_t>(chunk.size(), size - done)));
      }
      bytes += size;
    };
    int n = 0;
    fs::create_directories(item / "large");
    while (bytes < total / 4) write(item / "large" / ("noise" + std::to_string(n++)), 8 << 20, true);
    while (bytes < total / 2) write(item / "large" / ("text" + std::to_string(n++)), 1 << 20, false);
    for (int folder = 0; bytes < total; ++folder) {
      const fs::path f = item / ("small" + std::to_string(folder));
      fs::create_directories(f);
      for (int i = 0; i < 500 && bytes < total; ++i, ++n) {
        write(f / ("file" + std::to_string(i) + ".txt"), 2048 + random() % (62 << 10), false);
        if (n % 100 == 0) fs::create_symlink("file" + std::to_string(i) + ".txt", f / ("link" + std::to_string(i)));
      }
    }
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void rate(benchmark::State& state) {
  state.counters["MB/s"] = benchmark::Counter(double(tree().bytes) * double(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}


ha::Value argsOf(std::initializer_list<ha::Value> values) {
  ha::Value::Dictionary d;
  int i = 0;
  for (const auto& v : values) d[std::to_string(i++)] = v;
  return ha::Value::dictionary(d);
}

int32_t askAgent(ha::test::ProtocolClient& client, uint32_t code, ha::Value arguments) {
  auto reply = client.call(ha::test::agentRequest(ha::FourCC(code), std::move(arguments)), 3600);
  return reply && reply->value ? reply->value->intValue() : -1;
}

int32_t archiveByAgent(ha::test::ProtocolClient& client) {
  const auto& t = tree();
  return askAgent(client, 1060,
                  argsOf({ha::Value(t.item.string()), ha::Value(t.archive.string()), ha::Value::boolean(true),
                          ha::Value::boolean(true)}));
}

// The tree back from the agent's archive, which stays.
bool restoreTree() {
  const auto& t = tree();
  return run("unzip -qq " + quoted(t.archive) + " -x metadata.plist -d " + quoted(t.base));
}

bool agentArchiveExists(ha::test::ProtocolClient& client) {
  if (fs::exists(tree().archive)) return true;
  return archiveByAgent(client) == 0 && restoreTree();
}

void ZipAlone(benchmark::State& state) {
  const auto& t = tree();
  const fs::path made = t.base / "alone.zip";
  for (auto _ : state) {
    timed(state, [&] {
      if (!run("cd " + quoted(t.base) + " && zip -q -y -r " + quoted(made) + " tree")) state.SkipWithError("zip failed");
    });
    fs::remove(made);
  }
  rate(state);
}
BENCHMARK(ZipAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void AgentArchive(benchmark::State& state) {
  ha::test::ProtocolClient client;
  if (!ha::bench::logInToSharedAgent(state, client)) return;
  fs::remove(tree().archive);
  for (auto _ : state) {
    timed(state, [&] {
      if (archiveByAgent(client) != 0) state.SkipWithError("1060 failed");
    });
    if (!restoreTree()) state.SkipWithError("the tree did not come back");
  }
  rate(state);
}
BENCHMARK(AgentArchive)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void UnzipAlone(benchmark::State& state) {
  ha::test::ProtocolClient client;
  if (!ha::bench::logInToSharedAgent(state, client) || !agentArchiveExists(client)) return;
  const auto& t = tree();
  for (auto _ : state) {
    fs::create_directory(t.out);
    timed(state, [&] {
      if (!run("unzip -qq " + quoted(t.archive) + " -d " + quoted(t.out))) state.SkipWithError("unzip failed");
    });
    fs::remove_all(t.out);
  }
  rate(state);
}
BENCHMARK(UnzipAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void AgentExtract(benchmark::State& state) {
  ha::test::ProtocolClient client;
  if (!ha::bench::logInToSharedAgent(state, client) || !agentArchiveExists(client)) return;
  const auto& t = tree();
  for (auto _ : state) {
    fs::create_directory(t.out);
    timed(state, [&] {
      if (askAgent(client, 1061,
                   argsOf({ha::Value("tree"), ha::Value(t.archive.string()), ha::Value(t.out.string()),
                           ha::Value::boolean(true)})) != 0)
        state.SkipWithError("1061 failed");
    });
    fs::remove_all(t.out);
  }
  rate(state);
}
BENCHMARK(AgentExtract)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
