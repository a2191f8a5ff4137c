// The list of local volumes over 8 loop-mounted ext4 images (needs root), next to `df -P`
// on the same mount points in the same run:
//   Listing/MountedLocalVolumePaths: the listing with the 8 images allow-listed, each probed
//     (collected information, volume number, parameter record) on its own thread.
//   Listing/DfP: `df -P` of the 8 mount points, started and read to its end.
//   Records/ParmsAndInfoByPath: both volume records of one image by path.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/local_volumes.h"
#include "filemanager/ops/volume_records.h"
#include "support/loop_volume.h"

namespace {

constexpr int kVolumes = 8;

struct Images {
  std::vector<std::unique_ptr<ha::test::LoopVolume>> volumes;
  std::vector<std::string> mountPoints;
  bool ready = true;
  Images() {
    for (int i = 0; i < kVolumes; ++i) {
      volumes.push_back(std::make_unique<ha::test::LoopVolume>("ext4"));
      ready = ready && volumes.back()->ready();
      mountPoints.push_back(volumes.back()->mountPoint().string());
    }
  }
};

Images& images() {
  static Images* shared = new Images;  // unmounted when the process ends (see main)
  return *shared;
}

void Listing_MountedLocalVolumePaths(benchmark::State& state) {
  auto& im = images();
  if (!im.ready) return state.SkipWithError("loop images need root");
  auto store = ha::macfs::linuxStore();
  auto fm = VLFileManager::create(store);
  ha::Value::Array allowed;
  for (const auto& p : im.mountPoints) allowed.push_back(ha::Value(p));
  fm->updateSettings([&](auto& s) { s.additionalVolumeWhitelist = ha::Value::array(allowed); });
  for (auto _ : state) {
    auto r = ha::ops::mountedLocalVolumePaths(*fm, *store);
    if (!r.value.paths || r.value.paths->size() != size_t(kVolumes)) return state.SkipWithError("not all 8 listed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(Listing_MountedLocalVolumePaths)->Unit(benchmark::kMillisecond);

void Listing_DfP(benchmark::State& state) {
  auto& im = images();
  if (!im.ready) return state.SkipWithError("loop images need root");
  std::string command = "df -P";
  for (const auto& p : im.mountPoints) command += " '" + p + "'";
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t lines = 0;
    while (::fgets(buffer, sizeof buffer, pipe)) ++lines;
    ::pclose(pipe);
    if (lines != size_t(kVolumes) + 1) return state.SkipWithError("df did not list the 8 images");
  }
}
BENCHMARK(Listing_DfP)->Unit(benchmark::kMillisecond);

void Records_ParmsAndInfoByPath(benchmark::State& state) {
  auto& im = images();
  if (!im.ready) return state.SkipWithError("loop images need root");
  auto store = ha::macfs::linuxStore();
  auto fm = VLFileManager::create(store);
  const std::optional<std::string> path = im.mountPoints.front();
  for (auto _ : state) {
    auto parms = ha::ops::getParmsForVolumeAtPath(*fm, *store, path);
    auto info = ha::ops::getInfoForVolumeAtPath(*fm, *store, path);
    benchmark::DoNotOptimize(parms);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(Records_ParmsAndInfoByPath)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &images();  // unmounts and removes the images
  return 0;
}
