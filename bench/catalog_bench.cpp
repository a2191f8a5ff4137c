// Catalog records per second over a folder of 100,000 items (HA_CATALOG_BENCH_ITEMS changes
// the number): the bulk read, 16 records a call, with every field and with the fields a
// stat record also has; beside it, in the same run, find -printf printing those stat fields
// for the same folder. find reads one statx per item; a catalog record adds the extended
// attributes that hold Finder info, flags and the stored dates, and for every field the
// resource fork's size, the caller's access and a folder's entry count.
//
// The folder is made once under $TMPDIR (or /tmp) and removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/catalog_bulk.h"
#include "filemanager/ops/catalog_read.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  int64_t items = 0;
  Folder() {
    const char* n = std::getenv("HA_CATALOG_BENCH_ITEMS");
    items = n ? std::atoll(n) : 100000;
    std::string pattern = (fs::temp_directory_path() / "ha-catalog-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    for (int64_t i = 0; i < items; ++i) {
      if (i % 10 == 0)
        fs::create_directory(path / ("folder " + std::to_string(i)));
      else
        std::ofstream(path / ("item " + std::to_string(i))) << i;
    }
  }
  ~Folder() { fs::remove_all(path); }
};

Folder& folder() {
  static Folder f;
  return f;
}

void BulkCatalogRead(benchmark::State& state) {
  auto store = ha::macfs::linuxStore();
  auto fm = VLFileManager::create(store);
  const auto ref = *store->referenceForPath(folder().path.string());
  const uint32_t bitmap = uint32_t(state.range(0));
  int64_t records = 0;
  for (auto _ : state) {
    auto it = ha::ops::openIteratorForFolder(*fm, *store, ref);
    for (;;) {
      auto bulk = ha::ops::getBulkCatalogInfo(*fm, *store, bitmap, it.value.iterator, nullptr);
      records += bulk.value.count;
      if (bulk.value.code != 0) break;
    }
    if (ha::ops::closeIterator(*fm, *store, it.value.iterator).value != 0) {
      state.SkipWithError("an iterator did not close");
      return;
    }
  }
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
// Every field; the fields of a stat record (flags, IDs, dates, permissions, data sizes).
BENCHMARK(BulkCatalogRead)->Arg(0x2FFFF)->Arg(0x45F2)->Unit(benchmark::kMillisecond)->UseRealTime();

void FindPrintf(benchmark::State& state) {
  const std::string cmd = "find '" + folder().path.string() +
                          "' -mindepth 1 -maxdepth 1 -printf '%i %n %U %G %m %s %b %A@ %T@ %C@ %B@\\n' >/dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  state.counters["records/s"] =
      benchmark::Counter(double(folder().items * int64_t(state.iterations())), benchmark::Counter::kIsRate);
}
BENCHMARK(FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
