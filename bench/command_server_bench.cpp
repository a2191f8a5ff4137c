// Keep-alive ("TIKL") round trips per second through the command server, on one connection
// and on 64 at once, next to a minimal blocking echo server that answers the same 64-byte
// datagrams with their own bytes: what the server's request cycle costs beyond the bare
// socket round trip. Runs in a private network namespace when allowed (root).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/command_server_connection.h"
#include "support/network_namespace.h"

namespace {

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool readExactly(int fd, uint8_t* p, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t k = ::recv(fd, p + got, n - got, 0);
    if (k <= 0) return false;
    got += size_t(k);
  }
  return true;
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
  for (size_t sent = 0; sent < n;) {
    ssize_t k = ::send(fd, p + sent, n - sent, MSG_NOSIGNAL);
    if (k <= 0) return false;
    sent += size_t(k);
  }
  return true;
}

// One request datagram out, one reply datagram (header and the payload it announces) in.
bool roundTrip(int fd, const std::array<uint8_t, ha::kDatagramHeaderSize>& request) {
  if (!sendAll(fd, request.data(), request.size())) return false;
  uint8_t header[ha::kDatagramHeaderSize];
  if (!readExactly(fd, header, sizeof header)) return false;
  const auto h = ha::DatagramHeader::decode(std::span<const uint8_t, ha::kDatagramHeaderSize>(header));
  if (h.totalLength < ha::kDatagramHeaderSize) return false;
  uint8_t payload[4096];
  const size_t rest = h.totalLength - ha::kDatagramHeaderSize;
  return rest <= sizeof payload && readExactly(fd, payload, rest);
}

std::array<uint8_t, ha::kDatagramHeaderSize> tickleRequest() {
  ha::DatagramHeader h;
  h.creatorCode = ha::kClientCreatorCode;
  h.typeCode = ha::kRequestTypeCode;
  h.dataFormat = ha::kFormatNull;
  h.flags = ha::requestFlagsFor(ha::SerializationMode::BinaryPropertyList, ha::CompressionMode::None);
  h.auxData = ha::kCommandTickle.value;
  return h.encode();
}

// The minimal server: a thread per connection, blocking reads of 64 bytes, each sent back.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener_, 128) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
    if (ok_) acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~EchoServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : sessions_) t.join();
    ::close(listener_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sessions_.emplace_back([fd] {
        uint8_t datagram[ha::kDatagramHeaderSize];
        while (readExactly(fd, datagram, sizeof datagram) && sendAll(fd, datagram, sizeof datagram)) {}
        ::close(fd);
      });
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
};

// Round trips on `connections` connections at once, one client thread each; the counter is
// the total rate.
void measure(benchmark::State& state, uint16_t port) {
  const int connections = int(state.range(0));
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    int fd = connectTo(port);
    if (fd < 0) {
      state.SkipWithError("cannot connect");
      for (int f : fds) ::close(f);
      return;
    }
    fds.push_back(fd);
  }
  // For 2 s after an accept the server's listener polls every millisecond; the measurement
  // starts after that, in the steady state of the request cycle.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const auto request = tickleRequest();
  std::atomic<int64_t> trips{0};
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    // Each iteration: every connection makes 200 round trips in parallel.
    std::vector<std::thread> clients;
    for (int fd : fds) {
      clients.emplace_back([&, fd] {
        for (int i = 0; i < 200; ++i) {
          if (!roundTrip(fd, request)) {
            failed = true;
            return;
          }
          ++trips;
        }
      });
    }
    for (auto& t : clients) t.join();
    if (failed) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  for (int fd : fds) ::close(fd);
  state.counters["round_trips_per_s"] = benchmark::Counter(double(trips.load()), benchmark::Counter::kIsRate);
}

void BM_CommandServerTickle(benchmark::State& state) {
  ha::test::enterPrivateNetworkNamespace();
  auto server = std::make_shared<VLNCommandServerConnection>();
  server->setPendingConnectionLimit(128);
  if (!server->startServerOnPort(0)) {
    state.SkipWithError("cannot listen");
    return;
  }
  measure(state, server->port());
  server->stopServer();
}
BENCHMARK(BM_CommandServerTickle)->Arg(1)->Arg(64)->UseRealTime()->MinTime(2.0);

void BM_BlockingEchoServer(benchmark::State& state) {
  ha::test::enterPrivateNetworkNamespace();
  EchoServer echo;
  if (!echo.ok()) {
    state.SkipWithError("cannot listen");
    return;
  }
  measure(state, echo.port());
}
BENCHMARK(BM_BlockingEchoServer)->Arg(1)->Arg(64)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
