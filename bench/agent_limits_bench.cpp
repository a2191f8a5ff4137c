// What floods of connections cost a running agent (the agent binary, in a private network
// namespace when allowed):
//   BM_PreLoginHold     the agent started with an open-file limit of 1,024; 1,100
//                       connections that never log in, from one address (arg 1) or ten from
//                       each of 110 addresses (arg 110, which fills the cap in all), each
//                       sending a keep-alive every 2.5 s and opened again when the agent
//                       closes it, for 40 s (past the 30 s lifetime before login). Counters:
//                       a real login's time from another address, how many connections the
//                       agent ended after answering keep-alives, at the lifetime or earlier
//                       (their places taken by newer connections once the places in all are
//                       full), or closed unanswered (the limit per source), its most
//                       threads, and the log lines about descriptors and status writes
//                       (both should be 0).
//   BM_ConnectFlood     500 connects a second for 20 s, each closed at once by the client:
//                       the agent's most threads, its CPU over the flood and over the
//                       second after it, and the slowest connect (a SYN retransmit takes 1 s).
//   BM_ServedPerSecond  connections served per second, 8 clients in a loop (connect, one
//                       keep-alive answered, close), against the agent (arg 1) and against a
//                       minimal server that accepts and closes (arg 0, connect and EOF).
//   BM_TenAtOnce        ten connects at once from one client: the slowest.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/agent_session_fixture.h"
#include "support/network_namespace.h"
#include "process_stats.h"

namespace {

using ha::test::ProtocolClient;
using Clock = std::chrono::steady_clock;

using ha::bench::procCpuSeconds;
using ha::bench::procStatus;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The soft open-file limit, set for a while (the agent started meanwhile inherits it).
struct SoftFileLimit {
  struct rlimit saved {};
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit l = saved;
    l.rlim_cur = std::min(soft, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

void raiseOwnFileLimit() {
  struct rlimit l {};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

struct Agent {
  ha::test::RunningAgent running;
  bool ready = false;
  explicit Agent(rlim_t openFiles = 0) {
    ha::test::enterPrivateNetworkNamespace();
    if (openFiles) {
      SoftFileLimit limit(openFiles);
      ready = running.start();
    } else {
      ready = running.start();
    }
    raiseOwnFileLimit();
  }
  pid_t pid() const { return running.process ? running.process->pid() : -1; }
  uint16_t port() const { return running.port(); }
  int logCount(const std::string& text) const {
    const std::string all = running.log();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
};

std::string loopback(int a, int b) { return "127.0." + std::to_string(a) + "." + std::to_string(b); }

int connectFrom(const std::string& source, uint16_t port, bool nonBlocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ha::Bytes keepAliveBytes() {
  ProtocolClient c;
  return c.encodeRequest(ha::test::agentRequest(ha::FourCC("TIKL"))).value_or(ha::Bytes{});
}

void BM_PreLoginHold(benchmark::State& state) {
  Agent agent(1024);
  if (!agent.ready) {
    state.SkipWithError("agent did not start");
    return;
  }
  const ha::Bytes tickle = keepAliveBytes();
  const int sources = int(state.range(0));
  constexpr int kConnections = 1100;
  constexpr auto kRun = std::chrono::seconds(40);
  constexpr auto kLifetime = std::chrono::seconds(30);  // the agent's default
  for (auto _ : state) {
    struct Held {
      int fd = -1;
      bool answered = false;
      Clock::time_point opened;
      Clock::time_point nextTickle;
    };
    std::vector<Held> held(kConnections);
    long endedAtLifetime = 0, endedEarly = 0, closedUnanswered = 0, mostThreads = 0;
    double loginSeconds = -1;
    std::atomic<bool> loginDone{false};
    std::thread login([&] {
      std::this_thread::sleep_for(std::chrono::seconds(5));  // the flood in full swing
      const auto start = Clock::now();
      ProtocolClient c;
      if (c.connectFrom("127.0.0.200", "127.0.0.1", agent.port()) && ha::test::logIn(c, agent.port()))
        loginSeconds = seconds(Clock::now() - start);
      loginDone = true;
    });
    const auto end = Clock::now() + kRun;
    while (Clock::now() < end) {
      const auto now = Clock::now();
      std::vector<pollfd> polls;
      for (int i = 0; i < kConnections; ++i) {
        Held& h = held[size_t(i)];
        if (h.fd < 0) {
          h.fd = connectFrom(loopback(1, 1 + i % sources), agent.port(), false);
          h.answered = false;
          h.opened = h.nextTickle = now;
        }
        if (h.fd >= 0 && now >= h.nextTickle) {
          (void)::send(h.fd, tickle.data(), tickle.size(), MSG_NOSIGNAL);  // a failure shows as a close below
          h.nextTickle = now + std::chrono::milliseconds(2500);
        }
        polls.push_back({h.fd, POLLIN, 0});
      }
      ::poll(polls.data(), polls.size(), 100);
      for (size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].fd < 0 || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        uint8_t buf[4096];
        const ssize_t n = ::recv(polls[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          held[i].answered = true;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (!held[i].answered)
          ++closedUnanswered;
        else
          ++(Clock::now() - held[i].opened >= kLifetime ? endedAtLifetime : endedEarly);
        ::close(held[i].fd);
        held[i].fd = -1;
      }
      mostThreads = std::max(mostThreads, procStatus(agent.pid(), "Threads"));
    }
    login.join();
    for (Held& h : held)
      if (h.fd >= 0) ::close(h.fd);
    state.counters["login_s"] = loginSeconds;
    state.counters["ended_at_lifetime"] = double(endedAtLifetime);
    state.counters["ended_for_newer"] = double(endedEarly);
    state.counters["closed_unanswered"] = double(closedUnanswered);
    state.counters["agent_threads_max"] = double(mostThreads);
    state.counters["log_too_many_open_files"] = agent.logCount("Too many open files");
    state.counters["log_status_write_failures"] = agent.logCount("Cannot write the status file");
    state.counters["log_descriptor_refusals"] = agent.logCount("descriptors left below the limit");
  }
}
BENCHMARK(BM_PreLoginHold)->Arg(1)->Arg(110)->ArgName("sources")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ConnectFlood(benchmark::State& state) {
  Agent agent;
  if (!agent.ready) {
    state.SkipWithError("agent did not start");
    return;
  }
  constexpr int kPerSecond = 500;
  constexpr int kSeconds = 20;
  for (auto _ : state) {
    long mostThreads = 0, failed = 0;
    double slowest = 0;
    std::atomic<bool> flooding{true};
    std::thread sampler([&] {
      while (flooding.load()) {
        mostThreads = std::max(mostThreads, procStatus(agent.pid(), "Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const double cpuBefore = procCpuSeconds(agent.pid());
    const auto start = Clock::now();
    for (int i = 0; i < kPerSecond * kSeconds; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / kPerSecond) * i);
      const auto t = Clock::now();
      const int fd = connectFrom(loopback(3, 1 + i % 200), agent.port(), false);
      slowest = std::max(slowest, seconds(Clock::now() - t));
      if (fd < 0) {
        ++failed;
        continue;
      }
      ::close(fd);
    }
    const double floodWall = seconds(Clock::now() - start);
    const double cpuFlood = procCpuSeconds(agent.pid()) - cpuBefore;
    flooding = false;
    sampler.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpuAfter1 = procCpuSeconds(agent.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpuAfter2 = procCpuSeconds(agent.pid());
    state.counters["agent_threads_max"] = double(mostThreads);
    state.counters["threads_after_1s"] = double(procStatus(agent.pid(), "Threads"));
    state.counters["agent_cores_during"] = cpuFlood / floodWall;
    state.counters["agent_cores_second_after"] = cpuAfter2 - cpuAfter1;
    state.counters["slowest_connect_s"] = slowest;
    state.counters["failed_connects"] = double(failed);
  }
}
BENCHMARK(BM_ConnectFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Accepts and closes, as fast as it can: the floor for the agent's figure.
class MinimalServer {
 public:
  MinimalServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // the socket was shut down
        ::close(c);
      }
    });
  }
  ~MinimalServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

void BM_ServedPerSecond(benchmark::State& state) {
  const bool againstAgent = state.range(0) != 0;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<MinimalServer> minimal;
  uint16_t port;
  if (againstAgent) {
    agent = std::make_unique<Agent>();
    if (!agent->ready) {
      state.SkipWithError("agent did not start");
      return;
    }
    port = agent->port();
  } else {
    ha::test::enterPrivateNetworkNamespace();
    minimal = std::make_unique<MinimalServer>();
    port = minimal->port();
  }
  const ha::Bytes tickle = keepAliveBytes();
  for (auto _ : state) {
    std::atomic<long> served{0};
    const auto end = Clock::now() + std::chrono::seconds(5);
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
      clients.emplace_back([&, t] {
        while (Clock::now() < end) {
          const int fd = connectFrom(loopback(4, 1 + t), port, false);
          if (fd < 0) continue;
          if (againstAgent) ::send(fd, tickle.data(), tickle.size(), MSG_NOSIGNAL);
          uint8_t buf[4096];
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (againstAgent ? n > 0 : n == 0) ++served;
          ::close(fd);
        }
      });
    for (auto& c : clients) c.join();
    state.counters["served_per_s"] = double(served.load()) / 5;
  }
}
BENCHMARK(BM_ServedPerSecond)->Arg(0)->Arg(1)->ArgName("agent")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_TenAtOnce(benchmark::State& state) {
  Agent agent;
  if (!agent.ready) {
    state.SkipWithError("agent did not start");
    return;
  }
  double slowest = 0;
  for (auto _ : state) {
    std::vector<std::thread> connects;
    std::vector<double> times(10);
    std::vector<int> fds(10, -1);
    for (int i = 0; i < 10; ++i)
      connects.emplace_back([&, i] {
        const auto t = Clock::now();
        fds[size_t(i)] = connectFrom("127.0.0.9", agent.port(), false);
        times[size_t(i)] = seconds(Clock::now() - t);
      });
    for (auto& c : connects) c.join();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    for (double t : times) slowest = std::max(slowest, t);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the places before login free again
    state.ResumeTiming();
  }
  state.counters["slowest_connect_s"] = slowest;
}
BENCHMARK(BM_TenAtOnce)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
