// TLS costs: 4 MiB "rawd" datagrams over loopback through TLS delegates next to the same
// datagrams in clear text, and the making of a temporary 2048-bit key and its signed
// certificate (what an upgrade does before its reply). Runs in a private network
// namespace when allowed (root).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "net/datagram_connection.h"
#include "net/secure_socket_delegate.h"
#include "support/loopback_listener.h"
#include "support/network_namespace.h"

namespace {

// Each datagram run builds one loopback connection, then a writer thread sends the same payload
// without pause while the benchmark's own thread reads; only the reads fall inside the timed loop.
// With TLS, both ends get their delegate before the connection is used, and the receiving side's
// handshake belongs to the untimed set-up. The key benchmark shares no state with these runs and
// makes a new key in every iteration.
constexpr size_t kPayload = 4 * 1024 * 1024;

std::shared_ptr<VLNSecureSocketDelegate> serverDelegate() {
  // Key and certificate are static because the library may call a benchmark several times while it
  // looks for an iteration count; the delegate is new for each connection.
  static const auto key = VLNPKey::initWithStrength(2048);
  static const auto certificate = [] {
    auto cert = VLNX509Certificate::initWithPrivateKey(key);
    // A certificate the library refused would time failed handshakes.
    if (!cert->setSubjectCommonName("bench") || !cert->setIssuerCommonName("bench") || !cert->sign()) std::abort();
    return cert;
  }();
  auto delegate = VLNSecureSocketDelegate::initWithSSLProtocol(3);
  delegate->setCertificate(certificate);
  delegate->setPrivateKey(key);
  delegate->setServerDictatesCiphers(true);
  delegate->setCipherList(ha::tlsCipherListForStrength(false, 3, 2048));
  return delegate;
}

void runDatagrams(benchmark::State& state, bool tls) {
  ha::test::enterPrivateNetworkNamespace();
  VLNDatagramConnection listener;
  if (!listener.startListeningOnPort(0)) {
    state.SkipWithError("cannot listen");
    return;
  }
  // Accepting needs its own thread because connectToHost below occupies this one. A failed
  // handshake gives a null receiver, checked after get().
  auto accepted = std::async(std::launch::async, [&] {
    auto receiver = ha::test::acceptWithin<VLNDatagramConnection>(listener);
    if (receiver && tls) {
      auto delegate = serverDelegate();
      receiver->setSecurityDelegate(delegate);
      if (!delegate->startSecureSessionOnConnection(receiver.get())) receiver.reset();
    }
    return receiver;
  });
  VLNDatagramConnection sender;
  if (tls) {
    auto clientSide = VLNSecureSocketDelegate::initWithSSLProtocol(3);
    clientSide->setCertificateVerificationStrength(0);
    sender.setSecurityDelegate(clientSide);
  }
  const bool connected = sender.connectToHost("127.0.0.1", listener.port()).ok();
  auto receiver = accepted.get();
  if (!connected || !receiver) {
    state.SkipWithError("cannot connect");
    return;
  }
  sender.setSentDataFormat(ha::kFormatRaw);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const ha::Bytes payload(kPayload, 0x5A);
    // The loop ends on the flag or on the first failed write.
    while (!stop.load() && sender.writeDatagramFromData(payload)) {}
  });
  ha::Bytes data;
  for (auto _ : state) {
    if (!receiver->readDatagramIntoData(data) || data.size() != kPayload) {
      state.SkipWithError("read failed");
      break;
    }
  }
  // The order matters: the writer may be blocked in a send that nobody reads any more, where it
  // cannot see the flag. Closing the receiver makes that send fail, so join() can return.
  stop = true;
  receiver->closeConnection();
  writer.join();
  // Each iteration is one whole payload: 10 iterations count as 41,943,040 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void BM_RawDatagramsClear(benchmark::State& state) { runDatagrams(state, false); }
BENCHMARK(BM_RawDatagramsClear)->UseRealTime()->MinTime(2.0);

void BM_RawDatagramsTls13(benchmark::State& state) { runDatagrams(state, true); }
BENCHMARK(BM_RawDatagramsTls13)->UseRealTime()->MinTime(2.0);

void BM_TemporaryKeyAndCertificate(benchmark::State& state) {
  for (auto _ : state) {
    auto key = VLNPKey::initWithStrength(int(state.range(0)));
    auto cert = VLNX509Certificate::initWithPrivateKey(key);
    cert->setSerialNumber(1);
    if (!cert->setSubjectCommonName("bench") || !cert->setIssuerCommonName("bench")) {
      state.SkipWithError("the certificate's names were refused");
      break;
    }
    benchmark::DoNotOptimize(cert->sign());
  }
}
// Each Arg reaches the benchmark as state.range(0), the key's bits.
BENCHMARK(BM_TemporaryKeyAndCertificate)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
