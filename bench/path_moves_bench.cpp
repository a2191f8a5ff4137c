// Copy (1058, with comments) and move (1059) by path over TCP against the agent binary, next
// to the system's tools in the same run:
//   Copy1058/0, CpA/0   a tree of 10,000 small files (100 folders of 100) in one folder
//   Copy1058/1, CpA/1   one 1 GiB file
//   Move1059/0, Mv/0    the tree from an ext4 volume to an xfs volume
//   Move1059/1, Mv/1    the 1 GiB file from ext4 to xfs
// The copies are made beside the source on the volume of $TMPDIR (or /tmp); each iteration's
// copy is removed, and each moved item moved back, outside the timing. The agent copies
// with the Mac metadata (attributes, Finder info, flags) and writes each item exclusively;
// `cp -a` copies data, modes, owners, times and extended attributes. Needs root (loop
// volumes; the agent runs in a private network namespace).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_agent.h"
#include "support/loop_volume.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFolders = 100, kFilesPerFolder = 100;
constexpr uintmax_t kBigFile = uintmax_t(1) << 30;
constexpr uintmax_t kVolumeBytes = uintmax_t(3) << 30;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

// The two items, made once under $TMPDIR: "tree" and "big".
struct Items {
  fs::path folder;
  Items() {
    std::string pattern = (fs::temp_directory_path() / "ha-path-moves-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    for (int d = 0; d < kFolders; ++d) {
      const fs::path sub = folder / "tree" / ("folder" + std::to_string(d));
      fs::create_directories(sub);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        int fd = ::open((sub / ("file" + std::to_string(f))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const std::string text(size_t(100 + f), 'x');
        if (fd >= 0 && ::write(fd, text.data(), text.size()) < 0) {}
        if (fd >= 0) ::close(fd);
      }
    }
    run("head -c " + std::to_string(kBigFile) + " /dev/urandom > '" + (folder / "big").string() + "'");
  }
  ~Items() { fs::remove_all(folder); }
  std::string source(int64_t which) const { return (folder / (which ? "big" : "tree")).string(); }
};

Items& items() {
  static Items i;
  return i;
}

ha::bench::BenchAgent& agent() {
  static ha::bench::BenchAgent a;
  return a;
}

// An ext4 and an xfs volume of 3 GiB each (sparse), the items copied onto the ext4 one.
struct Volumes {
  ha::test::LoopVolume ext4{"ext4", kVolumeBytes}, xfs{"xfs", kVolumeBytes};
  Volumes() {
    if (!ext4.ready() || !xfs.ready()) return;
    for (int which : {0, 1}) run("cp -a '" + items().source(which) + "' '" + ext4.mountPoint().string() + "/'");
  }
  std::string onExt4(int64_t which) const { return (ext4 / (which ? "big" : "tree")).string(); }
  std::string onXfs(int64_t which) const { return (xfs / (which ? "big" : "tree")).string(); }
};

Volumes& volumes() {
  static Volumes v;
  return v;
}

std::unique_ptr<ha::test::ProtocolClient> loggedIn(benchmark::State& state) {
  if (::geteuid() != 0 || !agent().ready) {
    state.SkipWithError("needs root and the agent");
    return nullptr;
  }
  auto client = std::make_unique<ha::test::ProtocolClient>();
  if (!ha::test::logIn(*client, agent().port())) {
    state.SkipWithError("no login");
    return nullptr;
  }
  return client;
}

bool asked(ha::test::ProtocolClient& client, uint32_t code, const std::string& from, const std::string& to) {
  ha::Value::Dictionary args{{"0", ha::Value(from)}, {"1", ha::Value(to)}, {"2", ha::Value::boolean(true)}};
  auto reply = client.call(ha::test::agentRequest(ha::FourCC(code), ha::Value::dictionary(args)), 1200);
  return reply && reply->value && reply->value->longLongValue() == 0;
}

void setBytes(benchmark::State& state, int64_t which) {
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(which ? kBigFile : uintmax_t(kFolders) * kFilesPerFolder * (100 + 149) / 2));
}

void Copy1058(benchmark::State& state) {
  auto client = loggedIn(state);
  if (!client) return;
  const std::string from = items().source(state.range(0)), to = from + "-copy";
  for (auto _ : state) {
    if (!asked(*client, 1058, from, to)) state.SkipWithError("the copy failed");
    state.PauseTiming();
    fs::remove_all(to);
    state.ResumeTiming();
  }
  setBytes(state, state.range(0));
}
BENCHMARK(Copy1058)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void CpA(benchmark::State& state) {
  const std::string from = items().source(state.range(0)), to = from + "-cp";
  for (auto _ : state) {
    run("cp -a '" + from + "' '" + to + "'");
    state.PauseTiming();
    fs::remove_all(to);
    state.ResumeTiming();
  }
  setBytes(state, state.range(0));
}
BENCHMARK(CpA)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void Move1059(benchmark::State& state) {
  auto client = loggedIn(state);
  if (!client || !volumes().xfs.ready()) return state.SkipWithError("no volumes");
  const std::string from = volumes().onExt4(state.range(0)), to = volumes().onXfs(state.range(0));
  for (auto _ : state) {
    if (!asked(*client, 1059, from, to)) state.SkipWithError("the move failed");
    state.PauseTiming();
    run("mv '" + to + "' '" + from + "'");
    state.ResumeTiming();
  }
  setBytes(state, state.range(0));
}
BENCHMARK(Move1059)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void Mv(benchmark::State& state) {
  if (::geteuid() != 0 || !volumes().xfs.ready()) return state.SkipWithError("needs root (loop volumes)");
  const std::string from = volumes().onExt4(state.range(0)), to = volumes().onXfs(state.range(0));
  for (auto _ : state) {
    run("mv '" + from + "' '" + to + "'");
    state.PauseTiming();
    run("mv '" + to + "' '" + from + "'");
    state.ResumeTiming();
  }
  setBytes(state, state.range(0));
}
BENCHMARK(Mv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
BENCHMARK_MAIN();
