// Change observation on a loop-mounted ext4 volume (needs root), each next to inotifywait
// watching the same folder in the same run:
//   Latency/*: a file made until its watcher hears of it: the change feed's subscriber,
//     the inotify set's drain (the pool adds up to one pass, about 0.6 s, on top), and
//     `inotifywait -m` reading its line.
//   Throughput/*: 100,000 creations and writes spread over 1,000 folders beneath one folder:
//     events reaching the watcher per second, dropped-event notices, and the watcher's CPU
//     seconds: the feed, inotify watches on every folder (what deep observers fall back to),
//     and `inotifywait -m -r`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "filemanager/macfs/change_feed.h"
#include "filemanager/macfs/inotify_watch_set.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kOperations = 100000;

bool makeFile(const fs::path& path, const char* text = "x") {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, text, 1) == 1;
  ::close(fd);
  return written;
}

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
double processCpuSeconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
// CPU seconds of another process, from /proc.
double childCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// A 2 GiB sparse ext4 image with room for every file of a run, loop-mounted.
struct Volume {
  ha::test::TempDir dir;
  fs::path mountPoint = dir / "volume";
  fs::path tree = mountPoint / "tree";
  bool mounted = false;
  Volume() {
    if (::geteuid() != 0) return;
    const fs::path image = dir / "image";
    fs::create_directory(mountPoint);
    fs::resize_file((std::ofstream(image), image), 2ull << 30);
    mounted = std::system(("mkfs.ext4 -q -F -N 150000 " + image.string() + " >/dev/null 2>&1").c_str()) == 0 &&
              std::system(("mount -o loop " + image.string() + " " + mountPoint.string() + " >/dev/null 2>&1").c_str()) == 0;
    if (!mounted) return;
    for (int i = 0; i < kFolders; ++i) fs::create_directories(tree / ("f" + std::to_string(i)));
    ha::test::dropCaches();
  }
  ~Volume() {
    if (mounted) std::system(("umount -d " + mountPoint.string() + " >/dev/null 2>&1").c_str());
  }
  bool ready() const { return mounted; }
  fs::path operator/(const std::string& name) const { return mountPoint / name; }
};

// inotifywait writing one line per event to a pipe; started once its watches are in place.
struct InotifyWait {
  pid_t pid = -1;
  FILE* out = nullptr;
  explicit InotifyWait(const fs::path& folder, bool recursive) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pipeFds[1], 1);
      ::dup2(pipeFds[1], 2);
      const char* r = recursive ? "-r" : "-m";
      ::execlp("inotifywait", "inotifywait", "-m", r, "-e", "create,modify", "--format", "%e %f", folder.c_str(),
               nullptr);
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    out = ::fdopen(pipeFds[0], "r");
    char line[4096];
    while (out && std::fgets(line, sizeof line, out))
      if (std::string(line).find("Watches established") != std::string::npos) return;
    stop();
  }
  ~InotifyWait() { stop(); }
  bool running() const { return out != nullptr; }
  std::optional<std::string> line() {
    char buffer[4096];
    if (!out || !std::fgets(buffer, sizeof buffer, out)) return std::nullopt;
    return std::string(buffer);
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (out) std::fclose(out);
    out = nullptr;
  }
};

// Seconds per iteration are set by hand: the time from making the file to hearing of it.
void BM_Latency_Feed(benchmark::State& state) {
  Volume v;
  if (!v.ready()) return state.SkipWithError("needs root for a loop volume");
  std::mutex m;
  std::condition_variable cv;
  std::string heard;
  auto sub = ha::macfs::ChangeFeeds::shared().subscribe(v.tree.string(), [&](const std::string& path, uint64_t) {
    std::lock_guard lock(m);
    heard = path;
    cv.notify_one();
  });
  if (!sub) return state.SkipWithError("no change feed here (CAP_SYS_ADMIN, kernel 5.9)");
  int i = 0;
  for (auto _ : state) {
    const fs::path file = v.tree / "f1" / ("n" + std::to_string(i++));
    const auto start = Clock::now();
    makeFile(file);
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return heard == file.string(); });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_Latency_Feed)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_Latency_InotifySet(benchmark::State& state) {
  Volume v;
  if (!v.ready()) return state.SkipWithError("needs root for a loop volume");
  auto set = ha::macfs::InotifyWatchSet::open(false, true);
  auto id = set->watchItem((v.tree / "f1").string());
  int i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    makeFile(v.tree / "f1" / ("n" + std::to_string(i++)));
    while (!set->drain().itemNotes.count(*id)) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_Latency_InotifySet)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_Latency_Inotifywait(benchmark::State& state) {
  Volume v;
  if (!v.ready()) return state.SkipWithError("needs root for a loop volume");
  InotifyWait watcher(v.tree / "f1", false);
  if (!watcher.running()) return state.SkipWithError("inotifywait (inotify-tools) did not start");
  int i = 0;
  for (auto _ : state) {
    const std::string name = "n" + std::to_string(i++);
    const auto start = Clock::now();
    makeFile(v.tree / "f1" / name);
    while (auto l = watcher.line())
      if (l->find("CREATE " + name) == 0) break;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_Latency_Inotifywait)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

// Creations and writes alternate: file k of folder k % 1000 is made, then written again.
// Returns the seconds the producer took.
double produce(const fs::path& tree) {
  const auto start = Clock::now();
  for (int k = 0; k < kOperations / 2; ++k) {
    const fs::path file = tree / ("f" + std::to_string(k % kFolders)) / ("x" + std::to_string(k));
    if (!makeFile(file)) std::abort();  // the figures would count operations never made
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t n = ::write(fd, "y", 1);
      ::close(fd);
    }
  }
  makeFile(tree / "f0" / "last");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(benchmark::State& state, double events, double overflows, double seconds, double cpu) {
  state.counters["events_per_s"] = events / seconds;
  state.counters["events"] = events;
  state.counters["overflows"] = overflows;
  state.counters["watcher_cpu_s"] = cpu;
  state.SetIterationTime(seconds);
}

void BM_Throughput_Feed(benchmark::State& state) {
  for (auto _ : state) {
    Volume v;
    if (!v.ready()) return state.SkipWithError("needs root for a loop volume");
    std::atomic<uint64_t> events{0}, overflows{0};
    std::atomic<bool> sawLast{false};
    const std::string last = (v.tree / "f0" / "last").string();
    auto sub = ha::macfs::ChangeFeeds::shared().subscribe(v.tree.string(), [&](const std::string& path, uint64_t) {
      if (path.empty()) ++overflows;
      ++events;
      if (path == last) sawLast = true;
    });
    if (!sub) return state.SkipWithError("no change feed here");
    const double cpu0 = processCpuSeconds(), producer0 = threadCpuSeconds();
    const auto start = Clock::now();
    produce(v.tree);
    while (!sawLast && Clock::now() - start < std::chrono::seconds(120)) std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = processCpuSeconds() - cpu0 - (threadCpuSeconds() - producer0);
    report(state, double(events), double(overflows), seconds, cpu);
  }
}
BENCHMARK(BM_Throughput_Feed)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Throughput_FolderWatches(benchmark::State& state) {
  for (auto _ : state) {
    Volume v;
    if (!v.ready()) return state.SkipWithError("needs root for a loop volume");
    makeFile(v / "quiet");
    auto set = ha::macfs::InotifyWatchSet::open(false, true);
    const auto tree = set->watchTree(v.tree.string());
    // Events of one instance arrive in order: the folder's own attribute change, made after
    // everything else, marks the end. A file that never changes reports only lost events.
    const auto end = set->watchItem(v.tree.string());
    const auto quiet = set->watchItem((v / "quiet").string());
    if (!tree || !end || !quiet) return state.SkipWithError("the watches could not be placed");
    uint64_t reports = 0, overflows = 0;
    double watcherCpu = 0;
    // The drain runs as a pool's pass would, but without pausing, so that it keeps up.
    std::thread watcher([&] {
      const double c0 = threadCpuSeconds();
      for (bool ended = false; !ended;) {
        auto r = set->drain();
        reports += r.changedTrees.size();
        overflows += r.itemNotes.count(*quiet);
        auto it = r.itemNotes.find(*end);
        ended = it != r.itemNotes.end() && (it->second & ha::macfs::kNoteAttrib);
      }
      watcherCpu = threadCpuSeconds() - c0;
    });
    const auto start = Clock::now();
    produce(v.tree);
    ::chmod(v.tree.c_str(), 0700);
    watcher.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The set reports trees, not events: the count is of the operations made.
    report(state, double(kOperations), double(overflows), seconds, watcherCpu);
    state.counters["tree_reports"] = double(reports);
  }
}
BENCHMARK(BM_Throughput_FolderWatches)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Throughput_InotifywaitRecursive(benchmark::State& state) {
  for (auto _ : state) {
    Volume v;
    if (!v.ready()) return state.SkipWithError("needs root for a loop volume");
    InotifyWait watcher(v.tree, true);
    if (!watcher.running()) return state.SkipWithError("inotifywait (inotify-tools) did not start");
    std::atomic<uint64_t> events{0}, overflows{0};
    std::thread reader([&] {
      while (auto l = watcher.line()) {
        ++events;
        if (l->find("Q_OVERFLOW") != std::string::npos) ++overflows;
        if (l->find(" last") != std::string::npos) break;
      }
    });
    const auto start = Clock::now();
    produce(v.tree);
    reader.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    report(state, double(events), double(overflows), seconds, childCpuSeconds(watcher.pid));
  }
}
BENCHMARK(BM_Throughput_InotifywaitRecursive)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
