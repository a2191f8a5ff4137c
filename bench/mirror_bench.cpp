// A real tree mirrored between two loop-mounted ext4 volumes through the agent as a sync
// client does it (bench/mirror_client.h: a collection of each folder on both sides, then
// one request per item that differs and one per folder that changed), next to
// rsync -aHAX --delete from an rsync daemon on loopback, in the same run:
//   MirrorVsRsync
//     agent1   the client's requests on one connection
//     agent4   on four connections of one session pool, each taking the next request
//     rsync    rsync -aHAX --delete rsync://127.0.0.1:<port>/tree/ <destination>
// The tree is what Debian packages installed (MIRROR_BENCH_SOURCES, folders separated by
// spaces; by default /usr/share/doc, /usr/lib/python3/dist-packages, /usr/lib/python3.11,
// /usr/include and /usr/share/zoneinfo: about 26,000 items, 400 MB), copied with cp -a and
// given user attributes, POSIX ACLs (on files and folders), other owners and modes,
// symbolic links and hard links (within a folder and across folders).
// Each iteration: every side's destination emptied, a first sync by each side (the order
// rotated by one from one iteration to the next), each mirror checked, 1% of the files
// changed (data, mode, an attribute, a rename, in turn), an incremental sync by each side,
// each mirror checked again. Writeback of the previous turn is done before each turn starts;
// the source stays in the page cache.
// Counters: each side's median seconds for the first and the incremental sync (…_first,
// …_incr); each agent side's time over rsync's from the medians (…/rsync_first,
// …/rsync_incr; above 1 is slower than rsync) with the lowest and highest ratio of one
// iteration (…_min, …_max); and the items that differ between source and mirror after each
// sync, the most of any iteration (…_first_diff, …_incr_diff; 0 is an exact mirror:
// bench/mirror_exactness.h); how many of the bench's CPUs each sync kept busy, whoever ran
// (…_first_busy, …_incr_busy, medians: at the CPU count a sync is bound by the CPUs' work,
// below it by waits), and the agent's own CPU seconds in each agent sync (…_first_agent_cpu,
// …_incr_agent_cpu, medians). The requests of each agent sync, counted and timed by code,
// are written to stderr, with the first differences found.
// MIRROR_BENCH_RUNS (3) sets the iterations. Needs root (loop volumes, owners, the agent's
// network namespace). Pin it to the bench cores: taskset -c 0-1 (the agent and rsync run
// as its children there too).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_agent.h"
#include "bench_tree.h"
#include "datapath_peer.h"
#include "mirror_client.h"
#include "mirror_exactness.h"
#include "process_stats.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const int kRuns = int(ha::bench::countFromEnvironment("MIRROR_BENCH_RUNS", 3));

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::vector<std::string> sourceFolders() {
  const char* given = std::getenv("MIRROR_BENCH_SOURCES");
  std::istringstream words(given ? given
                                 : "/usr/share/doc /usr/lib/python3/dist-packages /usr/lib/python3.11 /usr/include "
                                   "/usr/share/zoneinfo");
  std::vector<std::string> out;
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

// The source volume with its tree, the files that may change, and the destination volume.
struct Trees {
  ha::test::LoopVolume source{"ext4", uintmax_t(2) << 30};
  ha::test::LoopVolume destination{"ext4", uintmax_t(5) << 30};
  std::vector<fs::path> files;  // regular files of the tree, in a fixed order
  size_t items = 0;
  bool ready = false;

  fs::path tree() const { return source / "tree"; }

  Trees() {
    if (!source.ready() || !destination.ready()) return;
    fs::create_directories(tree() / "hardlinks");
    for (const auto& folder : sourceFolders())
      if (!run("cp -a " + quoted(folder) + " " + quoted(tree().string()))) return;
    std::vector<fs::path> folders;
    for (const auto& e : fs::recursive_directory_iterator(tree())) {
      if (e.is_symlink()) continue;
      if (e.is_directory()) folders.push_back(e.path());
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    // What a user's tree holds beyond what packages install.
    std::vector<std::string> aclFiles, aclFolders;
    std::string blob(200, 'b');
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string p = files[i].string();
      if (i % 20 == 0) {
        const std::string note = "note " + std::to_string(i);
        ::setxattr(p.c_str(), "user.mirror.note", note.data(), note.size(), 0);
      }
      if (i % 50 == 0) ::setxattr(p.c_str(), "user.mirror.blob", blob.data(), blob.size(), 0);
      if (i % 40 == 0) aclFiles.push_back(p);
      if (i % 30 == 0 && ::chown(p.c_str(), 1000, 1000) != 0) return;
      if (i % 70 == 0 && ::chown(p.c_str(), 65534, 65534) != 0) return;
      if (i % 25 == 0) ::chmod(p.c_str(), 0600);
      if (i % 45 == 0) ::chmod(p.c_str(), 0755);
      if (i % 100 == 0 && ::symlink(files[i].filename().c_str(), (p + ".link").c_str()) != 0) return;
      if (i % 60 == 0 && ::link(p.c_str(), (p + ".hard").c_str()) != 0) return;
      if (i % 200 == 0 && ::link(p.c_str(), (tree() / "hardlinks" / ("h" + std::to_string(i))).c_str()) != 0) return;
    }
    for (size_t i = 0; i < folders.size(); ++i) {
      if (i % 10 == 0) aclFolders.push_back(folders[i].string());
      if (i % 33 == 0 && ::chown(folders[i].c_str(), 1000, 100) != 0) return;
      if (i % 17 == 0) ::setxattr(folders[i].c_str(), "user.mirror.folder", "f", 1, 0);
    }
    if (!setAcl(aclFiles, "u:1000:rw-,g:100:r--") || !setAcl(aclFolders, "u:1000:rwx,g:100:r-x")) return;
    for (auto it = fs::recursive_directory_iterator(tree()); it != fs::recursive_directory_iterator(); ++it) ++items;
    ::sync();
    ready = true;
  }
  bool setAcl(const std::vector<std::string>& paths, const std::string& entries) {
    const fs::path list = source / "acl-list";
    {
      std::ofstream out(list);
      for (const auto& p : paths) out << p << '\0';
    }
    const bool ok = run("xargs -0 setfacl -m " + entries + " < " + quoted(list.string()));
    fs::remove(list);
    return ok;
  }

  // 1% of the files changed, in turn: data appended, mode, an attribute, a rename.
  void change(unsigned seed) {
    std::mt19937 random(seed);
    const size_t count = std::max<size_t>(1, files.size() / 100);
    for (size_t k = 0; k < count; ++k) {
      fs::path& f = files[random() % files.size()];
      const std::string p = f.string();
      switch (k % 4) {
        case 0:
          std::ofstream(p, std::ios::app) << "changed " << seed << "\n";
          break;
        case 1: {
          struct stat st {};
          if (::lstat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode ^ 0020) & 07777);
          break;
        }
        case 2: {
          const std::string v = "changed " + std::to_string(seed);
          ::setxattr(p.c_str(), "user.mirror.change", v.data(), v.size(), 0);
          break;
        }
        case 3: {
          fs::path renamed = f;
          renamed += ".r" + std::to_string(seed);
          if (::rename(p.c_str(), renamed.c_str()) == 0) f = renamed;
          break;
        }
      }
    }
  }
};

Trees& trees() {
  static Trees t;
  return t;
}

// An rsync daemon on loopback serving the tree read-only, as root.
class RsyncDaemon {
 public:
  explicit RsyncDaemon(const fs::path& tree) {
    port_ = uint16_t(21000 + ::getpid() % 20000);
    const std::string config = (dir_ / "rsyncd.conf").string();
    std::ofstream(config) << "use chroot = no\nuid = root\ngid = root\npid file = " << (dir_ / "pid").string()
                          << "\n[tree]\npath = " << tree.string() << "\nread only = yes\n";
    if (!run("rsync --daemon --address=127.0.0.1 --port=" + std::to_string(port_) + " --config=" + config)) return;
    for (int i = 0; i < 100; ++i) {
      const int fd = ha::bench::connectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~RsyncDaemon() {
    pid_t pid = 0;
    if (std::ifstream(dir_ / "pid") >> pid && pid > 0) ::kill(pid, SIGTERM);
  }
  bool ready() const { return ready_; }
  bool mirror(const fs::path& destination) const {
    return run("rsync -aHAX --delete rsync://127.0.0.1:" + std::to_string(port_) + "/tree/ " +
               quoted(destination.string() + "/"));
  }

 private:
  ha::test::TempDir dir_;
  uint16_t port_ = 0;
  bool ready_ = false;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Side {
  std::string name;
  std::function<bool(const std::string& phase)> turn;  // one sync, timed
  fs::path destination;
  std::vector<double> first, incremental;
  std::vector<double> firstBusy, incrementalBusy;          // cores busy
  std::vector<double> firstAgentCpu, incrementalAgentCpu;  // the agent's CPU seconds
  size_t firstDiff = 0, incrementalDiff = 0;
};

void report(const std::string& side, const std::string& phase, const ha::bench::MirrorClient::Outcome& outcome) {
  std::fprintf(stderr, "%s %s:", side.c_str(), phase.c_str());
  for (const auto& [code, t] : outcome.byCode)
    std::fprintf(stderr, " %u n=%llu %.2fs", code, (unsigned long long)t.requests, t.seconds);
  std::fprintf(stderr, "\n");
  for (const auto& f : outcome.failures) std::fprintf(stderr, "  failed: %s\n", f.c_str());
}

size_t checked(const std::string& side, const std::string& phase, const fs::path& tree, const fs::path& mirror) {
  const auto result = ha::bench::compareMirror(ha::test::snapshotTree(tree), ha::test::snapshotTree(mirror));
  std::fprintf(stderr, "%s %s: items=%zu differing=%zu\n", side.c_str(), phase.c_str(), result.items, result.differing);
  for (const auto& line : result.differences) std::fprintf(stderr, "  %s\n", line.c_str());
  return result.differing;
}

void MirrorVsRsync(benchmark::State& state) {
  if (::geteuid() != 0) return state.SkipWithError("needs root");
  auto& agent = ha::bench::sharedAgent();
  if (!agent.ready) return state.SkipWithError("no agent");
  Trees& t = trees();
  if (!t.ready) return state.SkipWithError("no tree");
  RsyncDaemon rsync(t.tree());
  if (!rsync.ready()) return state.SkipWithError("no rsync daemon");
  ha::bench::MirrorClient single(agent.port(), 1), pooled(agent.port(), 4);
  if (!single.ready() || !pooled.ready()) return state.SkipWithError("no login or no pool");

  const fs::path dest = t.destination.mountPoint();
  std::vector<Side> sides;
  auto agentSide = [&](const std::string& name, ha::bench::MirrorClient& client) {
    return Side{name,
                [&client, name, to = (dest / name).string(), from = t.tree().string()](const std::string& phase) {
                  const auto outcome = client.mirror(from, to);
                  report(name, phase, outcome);
                  return outcome.ok;
                },
                dest / name};
  };
  sides.push_back(agentSide("agent1", single));
  sides.push_back(agentSide("agent4", pooled));
  sides.push_back({"rsync", [&](const std::string&) { return rsync.mirror(dest / "rsync"); }, dest / "rsync"});
  std::fprintf(stderr, "tree: %zu items, %zu files\n", t.items, t.files.size());

  // The source read once, so that every side reads it from the page cache.
  run("tar -cf - -C " + quoted(t.tree().string()) + " . > /dev/null");
  bool ok = true;
  size_t first = 0;
  unsigned seed = 1;
  for (auto _ : state) {
    for (auto& side : sides) fs::remove_all(side.destination);
    for (const char* phase : {"first", "incremental"}) {
      const bool isFirst = phase == std::string("first");
      if (!isFirst) t.change(seed++);
      for (size_t k = 0; k < sides.size(); ++k) {
        Side& side = sides[(first + k) % sides.size()];
        ::sync();
        const double busyBefore = ha::bench::allowedCpusBusySeconds();
        const double agentBefore = ha::bench::processRunSeconds(agent.pid());
        const auto start = Clock::now();
        ok = side.turn(phase) && ok;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double busy = (ha::bench::allowedCpusBusySeconds() - busyBefore) / seconds;
        const double agentCpu = ha::bench::processRunSeconds(agent.pid()) - agentBefore;
        (isFirst ? side.first : side.incremental).push_back(seconds);
        (isFirst ? side.firstBusy : side.incrementalBusy).push_back(busy);
        (isFirst ? side.firstAgentCpu : side.incrementalAgentCpu).push_back(agentCpu);
        std::fprintf(stderr, "%s %s: %.2f s\n", side.name.c_str(), phase, seconds);
        std::fprintf(stderr, "%s %s: %.2f cores busy, agent %.2f s CPU\n", side.name.c_str(), phase, busy, agentCpu);
      }
      for (auto& side : sides) {
        const size_t diff = checked(side.name, phase, t.tree(), side.destination);
        size_t& most = isFirst ? side.firstDiff : side.incrementalDiff;
        most = std::max(most, diff);
      }
    }
    first = (first + 1) % sides.size();
    state.SetIterationTime(sides[1].first.back());
  }
  if (!ok) state.SkipWithError("a sync failed");
  const Side& peer = sides.back();
  for (const auto& side : sides) {
    state.counters[side.name + "_first"] = median(side.first);
    state.counters[side.name + "_incr"] = median(side.incremental);
    state.counters[side.name + "_first_diff"] = double(side.firstDiff);
    state.counters[side.name + "_incr_diff"] = double(side.incrementalDiff);
    state.counters[side.name + "_first_busy"] = median(side.firstBusy);
    state.counters[side.name + "_incr_busy"] = median(side.incrementalBusy);
    if (&side == &peer) continue;
    state.counters[side.name + "_first_agent_cpu"] = median(side.firstAgentCpu);
    state.counters[side.name + "_incr_agent_cpu"] = median(side.incrementalAgentCpu);
    for (auto [phase, mine, theirs] : {std::tuple{"first", &side.first, &peer.first},
                                       std::tuple{"incr", &side.incremental, &peer.incremental}}) {
      std::vector<double> ratios;
      for (size_t i = 0; i < mine->size(); ++i) ratios.push_back((*mine)[i] / (*theirs)[i]);
      const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
      const std::string name = side.name + "/rsync_" + phase;
      state.counters[name] = median(*mine) / median(*theirs);
      state.counters[name + "_min"] = *low;
      state.counters[name + "_max"] = *high;
    }
  }
}
BENCHMARK(MirrorVsRsync)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(kRuns);

}  // namespace
BENCHMARK_MAIN();
