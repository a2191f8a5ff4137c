// Throughput of 4 MiB "rawd" datagrams over loopback between two threads, next to a plain
// blocking socket loop that moves the same bytes: the cost of the framing, the checks and
// the connection's bookkeeping. Runs in a private network namespace when allowed (root).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "net/datagram_connection.h"
#include "support/loopback_listener.h"
#include "support/network_namespace.h"

namespace {

// 4,194,304 bytes. Both ends of both benchmarks use this one figure: the writers fill a payload of
// this length and the readers count on getting exactly that much.
constexpr size_t kPayload = 4 * 1024 * 1024;

void BM_DatagramFraming(benchmark::State& state) {
  ha::test::enterPrivateNetworkNamespace();
  VLNDatagramConnection listener;
  if (!listener.startListeningOnPort(0)) {
    state.SkipWithError("cannot listen");
    return;
  }
  VLNDatagramConnection sender;
  if (!sender.connectToHost("127.0.0.1", listener.port())) {
    state.SkipWithError("cannot connect");
    return;
  }
  auto receiver = ha::test::acceptWithin<VLNDatagramConnection>(listener);
  if (!receiver) {
    state.SkipWithError("cannot accept");
    return;
  }
  sender.setSentDataFormat(ha::kFormatRaw);
  std::atomic<bool> stop{false};
  // The lambda borrows the locals by reference, so the thread has to be joined before this
  // function returns.
  std::thread writer([&] {
    const ha::Bytes payload(kPayload, 0x5A);
    // The flag is looked at only between datagrams; a write already under way ends by completing
    // or failing.
    while (!stop.load() && sender.writeDatagramFromData(payload)) {}
  });
  ha::Bytes data;
  for (auto _ : state) {
    if (!receiver->readDatagramIntoData(data) || data.size() != kPayload) {
      state.SkipWithError("read failed");
      break;
    }
  }
  // The order matters: nobody reads any more, so the writer may be stuck in a write where it
  // cannot see the flag. Closing the receiving end comes before the join for that reason.
  stop = true;
  receiver->closeConnection();
  writer.join();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}
// Wall-clock time sets the rate, since half of the work happens on the writer thread.
BENCHMARK(BM_DatagramFraming)->UseRealTime()->MinTime(2.0);

// The same bytes through bare blocking sockets: send everything, receive exactly 4 MiB.
void BM_PlainSocketLoop(benchmark::State& state) {
  ha::test::enterPrivateNetworkNamespace();
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one; getsockname then writes it back here for
  // connect to use.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(server, 1) != 0 ||
      ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("cannot listen");
    ::close(server);
    return;
  }
  int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(out, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    state.SkipWithError("cannot connect");
    ::close(out);
    ::close(server);
    return;
  }
  // Connecting first on this same thread does not deadlock: the kernel completes the handshake
  // from the listen backlog before accept is called.
  int in = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  const int one = 1;
  ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const ha::Bytes payload(kPayload, 0x5A);
    while (!stop.load()) {
      // A send may take only part of the buffer, so the loop resumes at the first unsent byte.
      for (size_t sent = 0; sent < kPayload;) {
        ssize_t k = ::send(out, payload.data() + sent, kPayload - sent, MSG_NOSIGNAL);
        if (k <= 0) return;
        sent += size_t(k);
      }
    }
  });
  ha::Bytes data(kPayload);
  for (auto _ : state) {
    for (size_t got = 0; got < kPayload;) {
      // TCP keeps no boundaries between payloads. Asking for no more than the remainder leaves the
      // next payload's bytes in the socket for the next iteration.
      ssize_t k = ::recv(in, data.data() + got, kPayload - got, 0);
      if (k <= 0) {
        state.SkipWithError("read failed");
        break;
      }
      got += size_t(k);
    }
  }
  stop = true;
  ::shutdown(in, SHUT_RDWR);
  ::close(in);
  // The shutdown above makes a send blocked on a full buffer fail, which lets this join return.
  writer.join();
  ::close(out);
  ::close(server);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}
BENCHMARK(BM_PlainSocketLoop)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
