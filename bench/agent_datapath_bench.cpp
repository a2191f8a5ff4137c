// The data path of the agent binary (in a private network namespace when allowed), each
// figure next to a peer (a minimal server in a process of its own, datapath_peer.h) measured
// in the same run, turn about, by the same client code, once the agent has settled (its
// start-up work, such as the keys it makes ahead for TLS upgrades, done):
//   BM_Reply/<MiB>       a random test block (code 1167) of that size, next to a minimal
//                        server on a raw loopback socket sending the same bytes for a
//                        64-byte request from a buffer it fills once and reuses.
//                        Counters: MB/s of both, agent / peer; and agent / peer_making:
//                        the same server making a random block afresh for each reply
//                        (into the same reused buffer) with the agent's generator, which
//                        leaves only the data path between the two. Also each server's
//                        CPU time per MB over its own turns (the client's is the same).
//   BM_Request/<MiB>     a keep-alive ("TIKL") carrying that many raw bytes, next to the
//                        minimal server reading the same bytes (into a reused buffer) and
//                        answering as briefly; the same counters.
//   BM_RoundTrip/<n>     keep-alive round trips on n connections at once, next to the
//                        minimal server (a C-style echo: one thread per connection,
//                        blocking recv and send, no allocation per request).
//   BM_PeakMemory        one request and one reply of the largest payload (384 MiB): the
//                        agent's peak resident memory over its resident memory before, as
//                        a multiple of the payload.
//   BM_IdleSessions/<n>  n logged-in idle sessions (256, 1,000, 4,096): resident memory,
//                        CPU and wake-ups (context switches) of the agent per session, and the
//                        resident memory per session by kind of mapping (stacks, arenas,
//                        main heap, reception buffers); next to the resident memory per
//                        idle connection of the minimal server, after a round trip each.
//   BM_SyscallsPerKeepAlive  system calls of the session's thread per keep-alive round
//                        trip, counted by `strace -c` attached to that thread over 1,000.
//   BM_CallsPerKeepAlive allocations (malloc, which operator new calls) and mutex locks
//                        (pthread_mutex_lock: an object lock takes it on lock and on
//                        unlock, a std::mutex once) of the session's thread per keep-alive
//                        round trip, counted over 1,000 by `perf stat` on user probes the
//                        bench places in the agent's C library (and removes).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_agent.h"
#include "datapath_peer.h"
#include "process_stats.h"

namespace {

using ha::bench::DatagramSocket;
using ha::bench::PeerProcess;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t(1) << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Agent : ha::bench::BenchAgent {
  // A logged-in session as a plain socket; -1 on failure.
  int session() const {
    ha::test::ProtocolClient client;
    if (!ha::test::logIn(client, port())) return -1;
    return ::dup(client.descriptor());
  }
};

ha::Bytes agentRequestBytes(ha::FourCC code, ha::Value arguments) {
  ha::test::ProtocolClient c;
  return c.encodeRequest(ha::test::agentRequest(code, std::move(arguments))).value_or(ha::Bytes{});
}

// The agent and the peer, a connection to each, the agent settled (see waitUntilIdle).
struct Sides {
  Agent agent;
  PeerProcess peer;
  DatagramSocket toAgent{agent.ready ? agent.session() : -1};
  DatagramSocket toPeer{peer.connect()};
  bool settled = toAgent.valid() && ha::bench::waitUntilIdle(agent.pid());
  bool ready() const { return toAgent.valid() && toPeer.valid() && settled; }
};

void BM_Reply(benchmark::State& state) {
  const ha::bench::BulkRequests bulk(size_t(state.range(0)) * kMiB);
  Sides s;
  if (!s.ready()) {
    state.SkipWithError("agent or peer not reachable, or the agent never settled");
    return;
  }
  ha::Bytes in;
  ha::bench::compareTransfers(
      state, bulk.size, {s.agent.pid(), s.peer.pid()},
      [&] { return s.toAgent.call(bulk.agentReplyAsk, in) && in.size() == bulk.size; },
      [&] { return s.toPeer.call(bulk.peerReplyAsk, in) && in.size() == bulk.size; },
      [&] { return s.toPeer.call(bulk.peerBlockAsk, in) && in.size() == bulk.size; }, "peer_making");
}
BENCHMARK(BM_Reply)->Arg(4)->ArgName("MiB")->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reply)->Arg(64)->ArgName("MiB")->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Request(benchmark::State& state) {
  const ha::bench::BulkRequests bulk(size_t(state.range(0)) * kMiB);
  Sides s;
  if (!s.ready()) {
    state.SkipWithError("agent or peer not reachable, or the agent never settled");
    return;
  }
  ha::Bytes in;
  ha::bench::compareTransfers(
      state, bulk.size, {s.agent.pid(), s.peer.pid()},
      [&] { return s.toAgent.callWithPayload(bulk.agentRequestHeader, bulk.payload, in); },
      [&] { return s.toPeer.callWithPayload(bulk.peerRequestHeader, bulk.payload, in); });
}
BENCHMARK(BM_Request)->Arg(4)->ArgName("MiB")->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Request)->Arg(64)->ArgName("MiB")->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);

// Round trips per second of `connections` clients in a loop for `duration`.
template <typename Call>
double roundTripsPerSecond(size_t connections, Clock::duration duration, Call call, bool& ok) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  const auto end = Clock::now() + duration;
  const auto start = Clock::now();
  for (size_t i = 0; i < connections; ++i) {
    clients.emplace_back([&, i] {
      long mine = 0;
      while (Clock::now() < end) {
        if (!call(i)) {
          failed = true;
          break;
        }
        ++mine;
      }
      done += mine;
    });
  }
  for (auto& t : clients) t.join();
  ok = ok && !failed.load();
  return double(done.load()) / seconds(Clock::now() - start);
}

void BM_RoundTrip(benchmark::State& state) {
  const size_t connections = size_t(state.range(0));
  Agent agent;
  PeerProcess peer;
  std::vector<DatagramSocket> toAgent, toPeer;
  for (size_t i = 0; i < connections && agent.ready; ++i) {
    toAgent.emplace_back(agent.session());
    toPeer.emplace_back(peer.connect());
    if (!toAgent.back().valid() || !toPeer.back().valid()) break;
  }
  if (toAgent.size() != connections || !toAgent.back().valid() || !toPeer.back().valid()) {
    state.SkipWithError("agent or peer not reachable");
    return;
  }
  const ha::Bytes tickle = agentRequestBytes(ha::FourCC("TIKL"), {});
  ha::Bytes first;
  if (!toAgent[0].call(tickle, first) || !ha::bench::waitUntilIdle(agent.pid())) {
    state.SkipWithError("no keep-alive reply, or the agent never settled");
    return;
  }
  // The peer answers with as many bytes as the agent does.
  const ha::Bytes echo = ha::bench::MinimalDatagramServer::request(0, first.size());
  std::vector<ha::Bytes> in(connections);
  double agentRate = 0, peerRate = 0;
  bool ok = true;
  for (auto _ : state) {
    constexpr auto kTurn = std::chrono::milliseconds(1500);
    agentRate += roundTripsPerSecond(connections, kTurn, [&](size_t i) { return toAgent[i].call(tickle, in[i]); }, ok);
    peerRate += roundTripsPerSecond(connections, kTurn, [&](size_t i) { return toPeer[i].call(echo, in[i]); }, ok);
  }
  if (!ok) state.SkipWithError("a round trip failed");
  state.counters["agent_per_s"] = agentRate / double(state.iterations());
  state.counters["peer_per_s"] = peerRate / double(state.iterations());
  state.counters["agent/peer"] = agentRate / peerRate;
}
BENCHMARK(BM_RoundTrip)->Arg(1)->Arg(16)->Arg(64)->ArgName("connections")->Iterations(4)->Unit(benchmark::kSecond);

// The agent's peak resident memory over one transfer: the peak is reset, the resident size
// sampled while the transfer runs, and the kernel's peak read once the agent has released
// its buffers (the kernel brings its peak up to date when memory is given back).
long peakGrowthKiB(pid_t pid, const std::function<bool()>& transfer, bool& ok) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  const long before = ha::bench::procStatus(pid, "VmRSS");
  std::atomic<bool> done{false};
  std::atomic<long> sampled{before};
  std::thread sampler([&] {
    while (!done.load()) {
      sampled = std::max(sampled.load(), ha::bench::procStatus(pid, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ok = transfer() && ok;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  done = true;
  sampler.join();
  return std::max(sampled.load(), ha::bench::procStatus(pid, "VmHWM")) - before;
}

void BM_PeakMemory(benchmark::State& state) {
  constexpr size_t kLargest = 0x18000000;  // 384 MiB, the agent's command buffer size
  Agent agent;
  DatagramSocket toAgent(agent.ready ? agent.session() : -1);
  if (!toAgent.valid()) {
    state.SkipWithError("agent not reachable");
    return;
  }
  const ha::Bytes piece(64 * kMiB, 0x5A);  // the client sends the same piece six times
  const auto header = ha::bench::requestHeader(ha::FourCC("TIKL").value, ha::kFormatRaw, kLargest, 0);
  const ha::Bytes ask = ha::bench::randomBlockAsk(kLargest);
  ha::Bytes in;
  bool ok = true;
  long request = 0, reply = 0;
  for (auto _ : state) {
    request = peakGrowthKiB(agent.pid(), [&] { return toAgent.callWithRepeatedPayload(header, piece, kLargest, in); }, ok);
    reply = peakGrowthKiB(agent.pid(), [&] { return toAgent.call(ask, in) && in.size() == kLargest; }, ok);
  }
  if (!ok) state.SkipWithError("a transfer failed");
  state.counters["request_peak_x"] = double(request) * 1024 / double(kLargest);
  state.counters["reply_peak_x"] = double(reply) * 1024 / double(kLargest);
}
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kSecond);

// Context switches of each of the process's threads, by thread.
std::map<std::string, long> contextSwitches(pid_t pid) {
  std::map<std::string, long> byThread;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    long total = 0;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
    byThread[task.path().filename().string()] = total;
  }
  return byThread;
}

// The switches between two counts, of the threads present in both (one that ended or began
// in between would count its whole life).
long switchesBetween(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
  long switches = 0;
  for (const auto& [thread, count] : after)
    if (auto it = before.find(thread); it != before.end()) switches += count - it->second;
  return switches;
}

// Resident KiB of the process by kind of mapping: thread stacks (8 MiB, the default size),
// the allocator's per-thread arenas (each starts on a 64 MiB boundary), the main heap, the
// reception buffers of sessions (64 KiB and a header) and every other anonymous mapping.
std::map<std::string, long> residentByKind(pid_t pid) {
  std::map<std::string, long> kinds;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string kind;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, name;
      fields >> range >> perms >> offset >> device >> inode >> name;
      const auto dash = range.find('-');
      const unsigned long start = std::stoul(range.substr(0, dash), nullptr, 16);
      const unsigned long size = std::stoul(range.substr(dash + 1), nullptr, 16) - start;
      kind = name == "[heap]"                  ? "main_heap"
             : !name.empty()                   ? "files"
             : size == (8ul << 20)             ? "stacks"
             : start % (64ul << 20) == 0       ? "arenas"
             : size == (64ul << 10) + 4096     ? "reception_buffers"
                                               : "other_anonymous";
    } else if (line.rfind("Rss:", 0) == 0) {
      kinds[kind] += std::stol(line.substr(4));
    }
  }
  return kinds;
}

// The peer's resident memory per idle connection, each having served one round trip
// (its thread's buffers are in use), over n connections; -1 when it could not be measured.
double peerIdleConnectionKiB(int n) {
  PeerProcess peer;
  const ha::bench::BulkRequests bulk(64);
  DatagramSocket first{peer.connect()};
  ha::Bytes in;
  if (!first.call(bulk.peerReplyAsk, in)) return -1;
  const long before = ha::bench::procStatus(peer.pid(), "VmRSS");
  std::vector<DatagramSocket> connections;
  for (int i = 0; i < n; ++i)
    if (!connections.emplace_back(peer.connect()).call(bulk.peerReplyAsk, in)) return -1;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return double(ha::bench::procStatus(peer.pid(), "VmRSS") - before) / n;
}

void BM_IdleSessions(benchmark::State& state) {
  const int kSessions = int(state.range(0));
  constexpr auto kWatch = std::chrono::seconds(10);
  // A descriptor per session here, and one per session in the agent (which inherits the limit).
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  Agent agent;
  if (!agent.ready) {
    state.SkipWithError("agent did not start");
    return;
  }
  for (auto _ : state) {
    std::vector<DatagramSocket> sessions;
    sessions.emplace_back(agent.session());  // the first login reads users and groups
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rssBefore = ha::bench::procStatus(agent.pid(), "VmRSS");
    const auto kindsBefore = residentByKind(agent.pid());
    for (int i = 1; i <= kSessions; ++i) sessions.emplace_back(agent.session());
    for (const auto& s : sessions)
      if (!s.valid()) state.SkipWithError("a login failed");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // every session idle
    const long rssAfter = ha::bench::procStatus(agent.pid(), "VmRSS");
    for (const auto& [kind, kib] : residentByKind(agent.pid())) {
      const auto before = kindsBefore.find(kind);
      state.counters[kind + "_KiB_per_session"] =
          double(kib - (before == kindsBefore.end() ? 0 : before->second)) / kSessions;
    }
    const double cpuBefore = ha::bench::procCpuSeconds(agent.pid());
    const auto switchesBefore = contextSwitches(agent.pid());
    std::this_thread::sleep_for(kWatch);
    const double cpu = ha::bench::procCpuSeconds(agent.pid()) - cpuBefore;
    const long switches = switchesBetween(switchesBefore, contextSwitches(agent.pid()));
    const double watched = seconds(kWatch);
    state.counters["rss_KiB_per_session"] = double(rssAfter - rssBefore) / kSessions;
    state.counters["cpu_ms_per_s"] = cpu * 1000 / watched;
    state.counters["wakeups_per_s_per_session"] = double(switches) / watched / kSessions;
    state.counters["peer_rss_KiB_per_connection"] = peerIdleConnectionKiB(kSessions);
  }
}
BENCHMARK(BM_IdleSessions)->Arg(256)->Arg(1000)->Arg(4096)->ArgName("sessions")->Iterations(1)->Unit(benchmark::kSecond);

// The thread of the only session ("session …" in its name); 0 when there is none.
pid_t sessionThread(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind("session ", 0) == 0) return pid_t(std::stol(task.path().filename().string()));
  }
  return 0;
}

// Runs `tool` (a tracer or counter attached to the session's thread, ended by SIGINT)
// while the session answers `requests` keep-alives; false when a round trip failed.
bool keepAlivesUnder(std::vector<std::string> tool, DatagramSocket& toAgent, int requests) {
  const ha::Bytes tickle = agentRequestBytes(ha::FourCC("TIKL"), {});
  ha::Bytes in;
  const pid_t attached = ::fork();
  if (attached == 0) {
    std::vector<char*> argv;
    for (auto& a : tool) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // attached
  bool ok = true;
  for (int i = 0; i < requests && ok; ++i) ok = toAgent.call(tickle, in);
  ::kill(attached, SIGINT);
  int status = 0;
  ::waitpid(attached, &status, 0);
  return ok;
}

void BM_SyscallsPerKeepAlive(benchmark::State& state) {
  constexpr int kRequests = 1000;
  Agent agent;
  DatagramSocket toAgent(agent.ready ? agent.session() : -1);
  const pid_t thread = agent.ready ? sessionThread(agent.pid()) : 0;
  if (!toAgent.valid() || thread == 0) {
    state.SkipWithError("no session");
    return;
  }
  const std::string out = std::filesystem::temp_directory_path() / ("strace-" + std::to_string(::getpid()));
  for (auto _ : state) {
    if (!keepAlivesUnder({"strace", "-c", "-q", "-o", out, "-p", std::to_string(thread)}, toAgent, kRequests))
      state.SkipWithError("a round trip failed");
  }
  // "% time seconds usecs/call calls errors syscall" rows, then a "total" row.
  std::ifstream summary(out);
  long total = -1;
  for (std::string line; std::getline(summary, line);) {
    std::istringstream row(line);
    std::vector<std::string> fields{std::istream_iterator<std::string>(row), {}};
    if (fields.size() < 5 || !std::isdigit(static_cast<unsigned char>(fields[0][0]))) continue;
    const std::string name = fields.back();
    const long calls = std::stol(fields[3]);
    if (name == "total") {
      total = calls;
    } else {
      state.counters[name + "_per_request"] = double(calls) / kRequests;
    }
  }
  std::filesystem::remove(out);
  if (total < 0) state.SkipWithError("no strace summary (is strace installed?)");
  state.counters["syscalls_per_request"] = double(total) / kRequests;
}
BENCHMARK(BM_SyscallsPerKeepAlive)->Iterations(1)->Unit(benchmark::kSecond);

// Runs a program to its end, its output thrown away; true when it exits with 0.
bool runQuietly(std::vector<std::string> args) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::freopen("/dev/null", "w", stdout);
    ::freopen("/dev/null", "w", stderr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The C library the process maps; empty when none is found.
std::string mappedCLibrary(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find('/');
    if (at != std::string::npos && line.find("/libc.so") != std::string::npos) return line.substr(at);
  }
  return {};
}

void BM_CallsPerKeepAlive(benchmark::State& state) {
  constexpr int kRequests = 1000;
  const std::vector<std::pair<std::string, std::string>> probes = {{"ha_bench_malloc", "malloc"},
                                                                   {"ha_bench_mutex_lock", "pthread_mutex_lock"}};
  Agent agent;
  DatagramSocket toAgent(agent.ready ? agent.session() : -1);
  const pid_t thread = agent.ready ? sessionThread(agent.pid()) : 0;
  const std::string libc = agent.ready ? mappedCLibrary(agent.pid()) : "";
  if (!toAgent.valid() || thread == 0 || libc.empty()) {
    state.SkipWithError("no session");
    return;
  }
  std::string events;
  for (const auto& [name, function] : probes) {
    if (!runQuietly({"perf", "probe", "-q", "-x", libc, "-a", name + "=" + function})) {
      state.SkipWithError("cannot place user probes (perf probe, root)");
      return;
    }
    events += (events.empty() ? "" : ",") + ("probe_libc:" + name);
  }
  const std::string out = std::filesystem::temp_directory_path() / ("perf-stat-" + std::to_string(::getpid()));
  for (auto _ : state) {
    if (!keepAlivesUnder({"perf", "stat", "-x", ",", "-o", out, "-e", events, "-t", std::to_string(thread)}, toAgent,
                         kRequests))
      state.SkipWithError("a round trip failed");
  }
  for (const auto& probe : probes) runQuietly({"perf", "probe", "-q", "-d", "probe_libc:" + probe.first});
  // "count,unit,event,..." rows.
  std::ifstream summary(out);
  int found = 0;
  for (std::string line; std::getline(summary, line);) {
    for (const auto& [name, function] : probes) {
      const auto comma = line.find(',');
      if (comma == std::string::npos || line.find("probe_libc:" + name) == std::string::npos) continue;
      try {
        state.counters[function + "_per_request"] = std::stod(line.substr(0, comma)) / kRequests;
        ++found;
      } catch (const std::exception&) {
      }
    }
  }
  std::filesystem::remove(out);
  if (found != int(probes.size())) state.SkipWithError("no perf stat summary");
}
BENCHMARK(BM_CallsPerKeepAlive)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
