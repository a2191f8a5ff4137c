// What a hostile or careless client can take from a running agent (the agent binary, in a
// private network namespace when allowed):
//   BM_CorrectLogin        a correct login from a fresh address, with the agent idle and
//                          while 30 clients loop over wrong logins and 600 connections that
//                          never send a byte keep coming back (from other loopback
//                          addresses); the counters show the slowest login and the most
//                          threads the agent had.
//   BM_AnnouncedPayloads   64 logged-in sessions each announcing 384 MiB, half as a plain
//                          payload of which 100 bytes come, half as a 19-byte "HSlz" block;
//                          the counter is the growth of the agent's memory (its resident
//                          set and its memory files).
//   BM_PreLoginUpgrades    40 "sSSL" at once from one address before login: how many are
//                          answered, and the agent's CPU time over the wall time.
//   BM_ExpandingRequests   32 logged-in sessions each sending one small "plsZ" (zlib) or
//                          "pls4" (LZ4) request that decodes to 300 MiB, with the agent's
//                          default decoding budget: its peak RSS beside the budget, and how
//                          many were served or answered "too large" (every one must be).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/agent_session_fixture.h"
#include "base/decode_budget.h"
#include "base/errors.h"
#include "base/general_codec.h"
#include "support/network_namespace.h"
#include "support/process_memory.h"
#include "bench_agent.h"
#include "process_stats.h"

namespace {

using ha::test::ProtocolClient;
using ha::test::ProtocolRequest;
using Clock = std::chrono::steady_clock;

using ha::bench::procCpuSeconds;
using ha::bench::procStatus;

using Agent = ha::bench::BenchAgent;

std::string loopback(int host) { return "127.0.0." + std::to_string(host); }

// Connections that never send a byte, from the given addresses: each one the agent closes
// (at its idle limit, or at once beyond its limits) is opened again.
class IdleFlood {
 public:
  IdleFlood(uint16_t port, std::vector<std::string> sources, int connections)
      : port_(port), sources_(std::move(sources)), fds_(size_t(connections), -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

 private:
  int open(size_t i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, sources_[i % sources_.size()].c_str(), &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port_);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
  }
  void run() {
    while (!stop_) {
      std::vector<pollfd> polls;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) fds_[i] = open(i);
        polls.push_back({fds_[i], POLLIN, 0});
      }
      if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ::close(fds_[i]);
        fds_[i] = -1;
      }
    }
  }
  uint16_t port_;
  std::vector<std::string> sources_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_CorrectLogin(benchmark::State& state) {
  Agent agent;
  if (!agent.ready) {
    state.SkipWithError("agent did not start");
    return;
  }
  const bool flood = state.range(0) != 0;
  std::atomic<bool> stop{false};
  std::atomic<long> refusedLogins{0};
  std::vector<std::thread> loopers;
  std::unique_ptr<IdleFlood> idle;
  if (flood) {
    for (int i = 0; i < 30; ++i)
      loopers.emplace_back([&, source = loopback(2 + i % 3)] {
        while (!stop.load()) {
          ProtocolClient c;
          if (!c.connectFrom(source, "127.0.0.1", agent.port(), 2)) continue;
          auto wrong = ha::Value::dictionary({{"uNam", ha::Value(ha::loginDigestText("someone"))},
                                              {"uPwd", ha::Value(ha::loginDigestText("guess"))}});
          if (c.call(ha::test::agentRequest(ha::FourCC("LOGN"), wrong), 10)) ++refusedLogins;
        }
      });
    idle = std::make_unique<IdleFlood>(
        agent.port(), std::vector<std::string>{loopback(10), loopback(11), loopback(12), loopback(13), loopback(14),
                                               loopback(15)},
        600);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // back-offs at their cap, every place taken
  }
  double slowest = 0;
  long mostThreads = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    ProtocolClient c;
    const bool ok = c.connectFrom(loopback(200), "127.0.0.1", agent.port()) && ha::test::logIn(c, agent.port());
    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
    mostThreads = std::max(mostThreads, procStatus(agent.pid(), "Threads"));
    if (!ok) {
      state.SkipWithError("the correct login failed");
      break;
    }
    state.PauseTiming();
    c.call(ha::test::agentRequest(ha::FourCC("LOGO")));
    state.ResumeTiming();
  }
  stop = true;
  for (auto& t : loopers) t.join();
  idle.reset();
  state.counters["slowest_s"] = slowest;
  state.counters["agent_threads_max"] = double(mostThreads);
  state.counters["refused_logins"] = double(refusedLogins.load());
}
BENCHMARK(BM_CorrectLogin)->Arg(0)->Arg(1)->ArgName("flood")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_AnnouncedPayloads(benchmark::State& state) {
  Agent agent;
  if (!agent.ready) {
    state.SkipWithError("agent did not start");
    return;
  }
  constexpr uint32_t k384MiB = 384u << 20;
  for (auto _ : state) {
    std::vector<std::unique_ptr<ProtocolClient>> sessions;
    for (int i = 0; i < 64; ++i) {
      auto c = std::make_unique<ProtocolClient>();
      if (!c->connect("127.0.0.1", agent.port()) || !ha::test::logIn(*c, agent.port())) {
        state.SkipWithError("login failed");
        return;
      }
      sessions.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = ha::test::processMemoryKiB(agent.pid());
    for (int i = 0; i < 64; ++i) {
      ha::DatagramHeader h;
      h.creatorCode = ha::kClientCreatorCode;
      h.typeCode = ha::kRequestTypeCode;
      h.auxData = ha::FourCC("TIKL").value;
      ha::Bytes payload;
      if (i % 2) {
        // A zlib block: "HSlz", the 384 MiB it claims, and 11 bytes of stream.
        payload = *VLBGeneralCodec::initWithCompressionFormat(VLBGeneralCodec::kZLib)
                       ->compressZLibSelfContainedData(ha::Bytes{'h', 'i'});
        for (int b = 0; b < 4; ++b) payload[4 + b] = uint8_t(k384MiB >> (8 * b));
        h.dataFormat = ha::FourCC("rawZ");
        h.totalLength = uint32_t(64 + payload.size());
      } else {
        payload.assign(100, 0x55);
        h.dataFormat = ha::kFormatRaw;
        h.totalLength = 64 + k384MiB;
      }
      const auto bytes = h.encode();
      ha::Bytes out(bytes.size() + payload.size());
      std::memcpy(out.data(), bytes.data(), bytes.size());
      std::memcpy(out.data() + bytes.size(), payload.data(), payload.size());
      sessions[size_t(i)]->sendRaw(out);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = ha::test::processMemoryKiB(agent.pid());
    state.counters["memory_before_MiB"] = double(before) / 1024;
    state.counters["memory_growth_MiB"] = double(after - before) / 1024;
  }
}
BENCHMARK(BM_AnnouncedPayloads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreLoginUpgrades(benchmark::State& state) {
  Agent agent;
  if (!agent.ready) {
    state.SkipWithError("agent did not start");
    return;
  }
  ProtocolRequest upgrade = ha::test::agentRequest(ha::FourCC("sSSL"), ha::Value(int32_t(3)));
  for (auto _ : state) {
    const double cpuBefore = procCpuSeconds(agent.pid());
    const auto start = Clock::now();
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 40; ++i)
      clients.emplace_back([&] {
        ProtocolClient c;
        if (!c.connectFrom(loopback(7), "127.0.0.1", agent.port())) return;
        auto reply = c.call(upgrade, 60);
        if (reply && reply->header.errCode == 0) ++answered;
      });
    for (auto& t : clients) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = procCpuSeconds(agent.pid()) - cpuBefore;
    state.counters["answered"] = answered.load();
    state.counters["agent_cpu_s"] = cpu;
    state.counters["agent_cores"] = cpu / wall;
  }
}
BENCHMARK(BM_PreLoginUpgrades)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExpandingRequests(benchmark::State& state) {
  Agent agent;
  if (!agent.ready) {
    state.SkipWithError("agent did not start");
    return;
  }
  const ha::Value big(std::string(size_t(300) << 20, 'A'));
  std::vector<ha::Bytes> requests;
  for (const ha::FourCC format : {ha::kFormatPropertyListZLib, ha::kFormatPropertyListLZ4}) {
    ProtocolRequest r = ha::test::agentRequest(ha::FourCC("TIKL"), big);
    r.dataFormat = format;
    r.xmlPropertyList = true;
    ProtocolClient encoder;
    requests.push_back(encoder.encodeRequest(r).value_or(ha::Bytes()));
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<ProtocolClient>> sessions;
    for (int i = 0; i < 32; ++i) {
      auto c = std::make_unique<ProtocolClient>();
      if (!c->connect("127.0.0.1", agent.port()) || !ha::test::logIn(*c, agent.port())) {
        state.SkipWithError("login failed");
        return;
      }
      sessions.push_back(std::move(c));
    }
    const double cpuBefore = procCpuSeconds(agent.pid());
    const auto start = Clock::now();
    for (size_t i = 0; i < sessions.size(); ++i) sessions[i]->sendRaw(requests[i % 2]);
    int served = 0, tooLarge = 0, unanswered = 0;
    for (auto& c : sessions) {
      auto reply = c->readReply(600);
      if (!reply) ++unanswered;
      else if (reply->header.errCode == 0) ++served;
      else if (reply->header.errCode == ha::kDarwinEMSGSIZE) ++tooLarge;
    }
    state.counters["seconds"] = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["agent_cpu_s"] = procCpuSeconds(agent.pid()) - cpuBefore;
    state.counters["rss_peak_MiB"] = double(procStatus(agent.pid(), "VmHWM")) / 1024;
    state.counters["budget_MiB"] = double(ha::defaultDecodeBudgetBytes() >> 20);
    state.counters["request_KiB"] = double(requests[0].size()) / 1024;
    state.counters["served"] = served;
    state.counters["too_large"] = tooLarge;
    state.counters["unanswered"] = unanswered;
  }
}
BENCHMARK(BM_ExpandingRequests)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
