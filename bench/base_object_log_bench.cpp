// Cost of the console log's line and of the root object's property store and thread lock.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/console_log.h"
#include "base/vlb_object.h"

namespace {

// Thread 0 alone redirects the log before its loop and deletes the folder after it. The library
// holds all threads at a barrier on entering and leaving the loop, so with eight threads none logs
// before the redirect or after the removal.
void BM_LogLineToFile(benchmark::State& state) {
  static const std::string dir =
      (std::filesystem::temp_directory_path() / ("ha-bench-" + std::to_string(getpid()))).string();
  if (state.thread_index() == 0) ha::redirectConsoleLoggingToPath(dir + "/bench.log");
  for (auto _ : state) ha::logf("benchmark line %d", 42);
  if (state.thread_index() == 0) std::filesystem::remove_all(dir);  // the next run makes it again
}
BENCHMARK(BM_LogLineToFile)->Threads(1)->Threads(8);

void BM_PropertyReadWrite(benchmark::State& state) {
  static VLBObject object;
  // The object is shared but each thread has its own key, so threads compete for the store without
  // overwriting each other's values.
  const std::string key = "key" + std::to_string(state.thread_index());
  int i = 0;
  for (auto _ : state) {
    object.setProperty(ha::Value(i++), key);
    benchmark::DoNotOptimize(object.propertyForKey(key));
  }
}
BENCHMARK(BM_PropertyReadWrite)->Threads(1)->Threads(8);

void BM_ThreadLockUncontended(benchmark::State& state) {
  VLBObject object;
  for (auto _ : state) {
    object.lockThread();
    object.unlockThread();
  }
}
BENCHMARK(BM_ThreadLockUncontended);

}  // namespace

BENCHMARK_MAIN();
