// The change history on a loop-mounted xfs volume (needs root), next to the rescan it saves:
//   Query/*: 100,000 files in 10,000 folders recorded in the volume's journal; one history
//     query from before them (building its tree) plus 10,000 at-path tests, one per folder;
//     and, in the same run, `find <tree> -newer <stamp>` listing what changed since a stamp.
//   StoreAppends: records appended to a journal store per second (a folder of /tmp).
//   Recording: 100,000 files made in 100 folders: the records and the journal's write calls.
//   NeighbourCopy: the journal's CPU time while `cp -r` copies 10,000 files, beside the copy's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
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

// The write calls this process made so far (the journal's reader is a thread of it).
uint64_t writeCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return 0;
}

double cpuSeconds(int who) {
  rusage usage {};
  ::getrusage(who, &usage);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

std::unique_ptr<ha::macfs::ChangeJournal> journalOn(const ha::test::LoopVolume& volume, const fs::path& support) {
  const auto table = ha::macfs::MountTable::current();
  for (const auto& e : table.entries())
    if (e.mountPoint == volume.mountPoint().string())
      return ha::macfs::ChangeJournal::start((support / "j").string(), e, {}, std::nullopt);
  return nullptr;
}

// 100,000 empty files made in 100 folders (no write calls of their own): the records, and
// the write calls the journal made for them.
void Recording(benchmark::State& state) {
  ha::test::LoopVolume volume("xfs");
  ha::test::TempDir support;
  if (!volume.ready()) {
    state.SkipWithError("no xfs loop volume");
    return;
  }
  auto journal = journalOn(volume, support.path());
  if (!journal) {
    state.SkipWithError("no journal on the volume (fanotify)");
    return;
  }
  constexpr int kFiles = 100000, kPerFolder = 1000;
  for (int f = 0; f < kFiles / kPerFolder; ++f) fs::create_directories(volume / ("d" + std::to_string(f)));
  uint64_t records = 0, writes = 0;
  for (auto _ : state) {
    const uint64_t before = journal->drain(), written = writeCalls();
    const auto start = Clock::now();
    for (int i = 0; i < kFiles; ++i)
      std::ofstream(volume / ("d" + std::to_string(i / kPerFolder)) / ("file" + std::to_string(i)));
    records = journal->drain() - before;
    writes = writeCalls() - written;
    state.SetIterationTime(seconds(start));
  }
  state.counters["records"] = double(records);
  state.counters["journal_writes"] = double(writes);
  state.counters["creates_per_s"] = benchmark::Counter(double(kFiles), benchmark::Counter::kIsRate);
}
BENCHMARK(Recording)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A neighbouring process copies a tree of 10,000 small files on the journaled volume: the
// CPU time of the copy and of the journal recording it.
void NeighbourCopy(benchmark::State& state) {
  ha::test::LoopVolume volume("xfs");
  ha::test::TempDir support;
  if (!volume.ready()) {
    state.SkipWithError("no xfs loop volume");
    return;
  }
  const fs::path source = volume / "source";
  for (int i = 0; i < 10000; ++i) {
    const fs::path folder = source / ("f" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("file" + std::to_string(i))) << std::string(512, 'c');
  }
  auto journal = journalOn(volume, support.path());
  if (!journal) {
    state.SkipWithError("no journal on the volume (fanotify)");
    return;
  }
  double journalCpu = 0, copyCpu = 0;
  uint64_t writes = 0;
  for (auto _ : state) {
    journal->drain();
    const double self = cpuSeconds(RUSAGE_SELF), children = cpuSeconds(RUSAGE_CHILDREN);
    const uint64_t written = writeCalls();
    const auto start = Clock::now();
    if (std::system(("cp -r '" + source.string() + "' '" + (volume / "copy").string() + "'").c_str()) != 0)
      state.SkipWithError("cp failed");
    journal->drain();
    state.SetIterationTime(seconds(start));
    journalCpu = cpuSeconds(RUSAGE_SELF) - self;
    copyCpu = cpuSeconds(RUSAGE_CHILDREN) - children;
    writes = writeCalls() - written;
  }
  state.counters["journal_cpu_s"] = journalCpu;
  state.counters["copy_cpu_s"] = copyCpu;
  state.counters["journal_writes"] = double(writes);
}
BENCHMARK(NeighbourCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
