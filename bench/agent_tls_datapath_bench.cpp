// The data path of the agent binary over TLS (a session upgraded with "sSSL"), next to a
// minimal TLS server (datapath_peer.h) that uses the cipher and protocol version the agent
// negotiated, measured turn about by the same client code:
//   BM_TlsReply/<MiB>    a random test block (code 1167) of that size (and agent /
//                        peer_making: the peer making the block afresh, see
//                        agent_datapath_bench).
//   BM_TlsRequest/<MiB>  a keep-alive ("TIKL") carrying that many raw bytes.
// Counters: MB/s of both, agent / peer, and the cipher.
#include <benchmark/benchmark.h>

#include "agent/agent_session_fixture.h"
#include "datapath_peer.h"
#include "process_stats.h"
#include "support/network_namespace.h"

namespace {

using ha::bench::DatagramSocket;
using ha::bench::PeerProcess;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t(1) << 20;

// A client TLS session on `fd` (no certificate check: the peers are made up on the spot).
SSL* clientTls(int fd) {
  static SSL_CTX* context = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

struct TlsSetup {
  ha::test::RunningAgent agent;
  std::optional<DatagramSocket> toAgent;
  std::optional<PeerProcess> peer;
  std::optional<DatagramSocket> toPeer;
  std::string cipher;
  bool settled = false;

  TlsSetup() {
    ha::test::enterPrivateNetworkNamespace();
    if (!agent.start()) return;
    ha::test::ProtocolClient client;
    if (!ha::test::logIn(client, agent.port())) return;
    auto upgraded = client.call(ha::test::agentRequest(ha::FourCC("sSSL"), ha::Value(int32_t(3))));
    if (!upgraded || upgraded->header.errCode != 0) return;
    const int fd = ::dup(client.descriptor());
    SSL* ssl = clientTls(fd);
    if (!ssl) {
      ::close(fd);
      return;
    }
    toAgent.emplace(fd, ssl);
    cipher = SSL_get_cipher_name(ssl);
    peer.emplace(ha::bench::TlsChoice{cipher, SSL_version(ssl)});
    const int peerFd = peer->connect();
    SSL* peerSsl = peerFd >= 0 ? clientTls(peerFd) : nullptr;
    if (peerSsl) toPeer.emplace(peerFd, peerSsl);
    // The upgrade took a key: the agent makes the next one now, a second or so of a core.
    settled = ha::bench::waitUntilIdle(agent.process->pid());
  }
  bool ready() const { return toAgent && toPeer && settled; }
};

void BM_TlsReply(benchmark::State& state) {
  const ha::bench::BulkRequests bulk(size_t(state.range(0)) * kMiB);
  TlsSetup s;
  if (!s.ready()) {
    state.SkipWithError("TLS session with the agent or the peer failed, or the agent never settled");
    return;
  }
  ha::Bytes in;
  ha::bench::compareTransfers(
      state, bulk.size, {s.agent.process->pid(), s.peer->pid()},
      [&] { return s.toAgent->call(bulk.agentReplyAsk, in) && in.size() == bulk.size; },
      [&] { return s.toPeer->call(bulk.peerReplyAsk, in) && in.size() == bulk.size; },
      [&] { return s.toPeer->call(bulk.peerBlockAsk, in) && in.size() == bulk.size; }, "peer_making");
  state.SetLabel(s.cipher);
}
BENCHMARK(BM_TlsReply)->Arg(4)->ArgName("MiB")->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsReply)->Arg(64)->ArgName("MiB")->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TlsRequest(benchmark::State& state) {
  const ha::bench::BulkRequests bulk(size_t(state.range(0)) * kMiB);
  TlsSetup s;
  if (!s.ready()) {
    state.SkipWithError("TLS session with the agent or the peer failed, or the agent never settled");
    return;
  }
  ha::Bytes in;
  ha::bench::compareTransfers(
      state, bulk.size, {s.agent.process->pid(), s.peer->pid()},
      [&] { return s.toAgent->callWithPayload(bulk.agentRequestHeader, bulk.payload, in); },
      [&] { return s.toPeer->callWithPayload(bulk.peerRequestHeader, bulk.payload, in); });
  state.SetLabel(s.cipher);
}
BENCHMARK(BM_TlsRequest)->Arg(4)->ArgName("MiB")->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsRequest)->Arg(64)->ArgName("MiB")->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
