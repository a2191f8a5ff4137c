// The change history on a loop-mounted xfs volume (needs root), next to the rescan it saves:
//   Query/*: 100,000 files in 10,000 folders recorded in the volume's journal; one history
//     query from before them (building its tree) plus 10,000 at-path tests, one per folder;
//     and, in the same run, `find <tree> -newer <stamp>` listing what changed since a stamp.
//   StoreAppends: records appended to a journal store per second (a folder of /tmp).
//   Recording: changes recorded per second by a running journal while files are made.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/change_journal.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/history.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFolders = 10000;
constexpr int kFilesPerFolder = 10;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void makeTree(const fs::path& root) {
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = root / ("f" + std::to_string(f / 100)) / ("g" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(folder / ("file" + std::to_string(i)));  // empty: no blocks
  }
}

void Query(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for the loop volume and fanotify");
    return;
  }
  ha::test::LoopVolume volume("xfs");
  ha::test::TempDir support;
  if (!volume.ready()) {
    state.SkipWithError("no xfs loop volume");
    return;
  }
  auto& journals = ha::macfs::ChangeJournals::shared();
  if (!journals.start((support / "journal").string(), {}, std::set<std::string>{volume.mountPoint().string()}) ||
      !journals.forPath(volume.mountPoint().string())) {
    state.SkipWithError("no journal on the volume (fanotify)");
    return;
  }
  auto store = ha::macfs::linuxStore();
  auto fm = VLFileManager::create(store);
  const std::string tree = (volume / "tree").string();
  fs::create_directories(tree);
  const auto base = ha::ops::buildFSEventQuery(*fm, *store, tree, 0, 0);
  const std::string stamp = (support / "stamp").string();
  std::ofstream(stamp) << "";
  ::sleep(1);  // -newer compares modification times
  makeTree(tree);
  journals.forPath(tree)->journal->drain();

  double build = 0, tests = 0, find = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto q = ha::ops::buildFSEventQuery(*fm, *store, tree, base->endEventID, 0);
    build = seconds(start);
    start = Clock::now();
    int changed = 0;
    for (int f = 0; f < kFolders; ++f)
      changed += q->testForChangeAtPath(tree + "/f" + std::to_string(f / 100) + "/g" + std::to_string(f)) == 1;
    tests = seconds(start);
    benchmark::DoNotOptimize(changed);
    start = Clock::now();
    std::system(("find " + tree + " -newer " + stamp + " >/dev/null").c_str());
    find = seconds(start);
    state.SetIterationTime(build + tests);
  }
  state.counters["build_s"] = build;
  state.counters["tests_s"] = tests;
  state.counters["find_newer_s"] = find;
  journals.stop();
}
BENCHMARK(Query)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void StoreAppends(benchmark::State& state) {
  ha::test::TempDir dir;
  auto store = ha::macfs::JournalStore::open((dir / "journal").string());
  int64_t n = 0;
  for (auto _ : state) store->append(0, "/folder/subfolder/file-" + std::to_string(n++));
  state.counters["appends_per_s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(StoreAppends)->UseRealTime();

void Recording(benchmark::State& state) {
  ha::test::LoopVolume volume("xfs");
  ha::test::TempDir support;
  if (!volume.ready()) {
    state.SkipWithError("no xfs loop volume");
    return;
  }
  const auto table = ha::macfs::MountTable::current();
  const ha::macfs::MountEntry* mount = nullptr;
  for (const auto& e : table.entries())
    if (e.mountPoint == volume.mountPoint().string()) mount = &e;
  auto journal = mount ? ha::macfs::ChangeJournal::start((support / "j").string(), *mount, {}, std::nullopt) : nullptr;
  if (!journal) {
    state.SkipWithError("no journal on the volume (fanotify)");
    return;
  }
  uint64_t records = 0;
  for (auto _ : state) {
    const uint64_t before = journal->drain();
    const auto start = Clock::now();
    for (int i = 0; i < 20000; ++i) std::ofstream(volume / ("file" + std::to_string(i))) << "x";
    records = journal->drain() - before;
    state.SetIterationTime(seconds(start));
  }
  state.counters["records"] = double(records);
  state.counters["records_per_s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(Recording)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
