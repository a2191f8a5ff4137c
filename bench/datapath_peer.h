#pragma once
// The client side and the peer of the data-path benches.
//
// DatagramSocket: a blocking socket (optionally under TLS) that sends a request datagram and
// reads one reply datagram into a reused buffer, the same code for the agent and the peer.
// MinimalDatagramServer: the peer, a minimal server in the style of a C echo server: one
// thread per connection, blocking recv and send, buffers reused, no allocation per request;
// PeerProcess runs it in a process of its own, as the agent runs.
// It reads a request datagram (payload included) and answers with a datagram whose payload
// size is the request's errCode field: the same bytes each time, or, when the request's
// command is kMakeBlock, a random block made afresh for each reply by the agent's own
// generator (so that a comparison leaves only the data path between the two). Under TLS it
// speaks through OpenSSL with the cipher it is given.
// Given a file, a request of command kSendFile is answered, on a plain socket, with that
// many of the file's bytes sent by sendfile(2), each reply taking up where the last ended
// (from the start again at its end): what the kernel's own path from the page cache to a
// socket costs, without the agent. A request of command kReadFile is answered the same way
// by the minimal file server: the bytes read with pread(2) into one reused buffer and sent
// from it.
// Given a file to write, a request of command kWriteFile has its payload written there with
// pwrite(2), each request taking up where the last ended (an empty one starts again from the
// file's start), before the answer: the minimal server that stores what it receives.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/value.h"
#include "frontend/core_file_manager.h"
#include "net/datagram_header.h"
#include "process_stats.h"
#include "support/protocol_client.h"

namespace ha::bench {

inline std::array<uint8_t, kDatagramHeaderSize> requestHeader(uint32_t command, FourCC format, size_t payloadSize,
                                                              size_t replySize) {
  DatagramHeader h;
  h.totalLength = uint32_t(kDatagramHeaderSize + payloadSize);
  h.creatorCode = kClientCreatorCode;
  h.typeCode = kRequestTypeCode;
  h.transactionID = 1;
  h.dataFormat = format;
  h.errCode = int32_t(replySize);
  h.auxData = command;
  return h.encode();
}

class DatagramSocket {
 public:
  explicit DatagramSocket(int fd = -1, SSL* ssl = nullptr) : fd_(fd), ssl_(ssl) {}
  DatagramSocket(DatagramSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), ssl_(std::exchange(o.ssl_, nullptr)) {}
  DatagramSocket& operator=(DatagramSocket&&) = delete;
  ~DatagramSocket() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void setTls(SSL* ssl) { ssl_ = ssl; }

  bool sendAll(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    while (n) {
      const ssize_t k = ssl_ ? SSL_write(ssl_, b, int(std::min<size_t>(n, 1 << 30))) : ::send(fd_, b, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      b += k;
      n -= size_t(k);
    }
    return true;
  }
  bool recvAll(void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
      const ssize_t k = ssl_ ? SSL_read(ssl_, b, int(std::min<size_t>(n, 1 << 30))) : ::recv(fd_, b, n, 0);
      if (k <= 0) return false;
      b += k;
      n -= size_t(k);
    }
    return true;
  }
  // One reply datagram: its payload into `payload` (grown when needed, never shrunk in
  // capacity), its header into `header`.
  bool readDatagram(Bytes& payload, DatagramHeader* header = nullptr) {
    std::array<uint8_t, kDatagramHeaderSize> bytes;
    if (!recvAll(bytes.data(), bytes.size())) return false;
    const DatagramHeader h = DatagramHeader::decode(std::span<const uint8_t, kDatagramHeaderSize>(bytes));
    if (h.totalLength < kDatagramHeaderSize) return false;
    payload.resize(h.totalLength - kDatagramHeaderSize);
    if (header) *header = h;
    return recvAll(payload.data(), payload.size());
  }
  bool call(const Bytes& request, Bytes& reply) { return sendAll(request.data(), request.size()) && readDatagram(reply); }
  bool callWithPayload(const std::array<uint8_t, kDatagramHeaderSize>& header, const Bytes& payload, Bytes& reply) {
    return sendAll(header.data(), header.size()) && sendAll(payload.data(), payload.size()) && readDatagram(reply);
  }
  // A payload of `total` bytes made of `piece` over and over (a client with little memory).
  bool callWithRepeatedPayload(const std::array<uint8_t, kDatagramHeaderSize>& header, const Bytes& piece,
                               size_t total, Bytes& reply) {
    if (!sendAll(header.data(), header.size())) return false;
    for (size_t sent = 0; sent < total;) {
      const size_t n = std::min(piece.size(), total - sent);
      if (!sendAll(piece.data(), n)) return false;
      sent += n;
    }
    return readDatagram(reply);
  }

 private:
  int fd_;
  SSL* ssl_;
};

inline int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A self-signed RSA identity for the TLS peer.
struct TlsIdentity {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  explicit TlsIdentity(int bits) {
    key = EVP_RSA_gen(unsigned(bits));
    certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("peer"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
  }
  ~TlsIdentity() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

// The cipher and protocol version a TLS peer is to use (those the agent negotiated).
struct TlsChoice {
  std::string cipher;  // OpenSSL name
  int version = 0;     // TLS1_2_VERSION, TLS1_3_VERSION
};

class MinimalDatagramServer {
 public:
  static constexpr uint32_t kMakeBlock = 1167;
  static constexpr uint32_t kSendFile = 1143;
  static constexpr uint32_t kReadFile = 13216;
  static constexpr uint32_t kWriteFile = 1146;
  explicit MinimalDatagramServer(std::optional<TlsChoice> tls = std::nullopt, const std::string& file = {},
                                 const std::string& writtenFile = {}) {
    if (!file.empty()) file_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (!writtenFile.empty()) written_ = ::open(writtenFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 128);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (tls) {
      identity_ = std::make_unique<TlsIdentity>(2048);
      context_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_set_min_proto_version(context_, tls->version);
      SSL_CTX_set_max_proto_version(context_, tls->version);
      if (tls->version == TLS1_3_VERSION)
        SSL_CTX_set_ciphersuites(context_, tls->cipher.c_str());
      else
        SSL_CTX_set_cipher_list(context_, tls->cipher.c_str());
      SSL_CTX_use_certificate(context_, identity_->certificate);
      SSL_CTX_use_PrivateKey(context_, identity_->key);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~MinimalDatagramServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> g(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : servers_) t.join();
    for (int fd : open_) ::close(fd);
    ::close(listener_);
    if (file_ >= 0) ::close(file_);
    if (written_ >= 0) ::close(written_);
    if (context_) SSL_CTX_free(context_);
  }
  uint16_t port() const { return port_; }
  int connect() const { return connectLoopback(port_); }
  // A request datagram without payload asking for `replySize` payload bytes back.
  static Bytes request(uint32_t command, size_t replySize) {
    const auto h = requestHeader(command, kFormatNull, 0, replySize);
    return Bytes(h.begin(), h.end());
  }

 private:
  void acceptLoop() {
    while (!stopping_.load()) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> g(mutex_);
      open_.push_back(fd);
      servers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    SSL* ssl = nullptr;
    if (context_) {
      ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    DatagramSocket socket(::dup(fd), ssl);
    Bytes in;
    Bytes out;
    Bytes fromFile;  // a reply read from the file: its header and bytes
    DatagramHeader request;
    off_t fileAt = 0, writtenAt = 0;
    while (socket.readDatagram(in, &request)) {
      const size_t replySize = size_t(uint32_t(request.errCode));
      if (request.auxData == kSendFile && file_ >= 0 && !ssl) {
        if (!sendFromFile(socket, replySize, fileAt)) break;
        continue;
      }
      if (request.auxData == kReadFile && file_ >= 0) {
        if (!readFromFile(socket, replySize, fileAt, fromFile)) break;
        continue;
      }
      if (request.auxData == kWriteFile && written_ >= 0 && !writeToFile(in, writtenAt)) break;
      if (out.size() != kDatagramHeaderSize + replySize) {
        out.assign(kDatagramHeaderSize + replySize, 0x33);
        DatagramHeader h;
        h.totalLength = uint32_t(out.size());
        h.creatorCode = kServerCreatorCode;
        h.typeCode = kReplyTypeCode;
        h.dataFormat = kFormatRaw;
        const auto bytes = h.encode();
        std::memcpy(out.data(), bytes.data(), bytes.size());
      }
      if (request.auxData == kMakeBlock) VLCoreFileManager::fillRandomBlock(out.data() + kDatagramHeaderSize, replySize);
      if (!socket.sendAll(out.data(), out.size())) break;
    }
  }

  bool sendFromFile(DatagramSocket& socket, size_t size, off_t& at) {
    std::array<uint8_t, kDatagramHeaderSize> header;
    if (!nextFromFile(size, at, header)) return false;
    if (::send(socket.fd(), header.data(), header.size(), MSG_NOSIGNAL | MSG_MORE) != ssize_t(header.size()))
      return false;
    for (size_t left = size; left > 0;) {
      const ssize_t k = ::sendfile(socket.fd(), file_, &at, left);
      if (k <= 0) return false;
      left -= size_t(k);
    }
    return true;
  }

  // Where the next reply starts in the file (from the start again past its end), and its
  // header: what both ways of sending the file share.
  bool nextFromFile(size_t size, off_t& at, std::array<uint8_t, kDatagramHeaderSize>& header) const {
    struct stat status {};
    if (::fstat(file_, &status) != 0 || status.st_size < off_t(size)) return false;
    if (at + off_t(size) > status.st_size) at = 0;
    DatagramHeader h;
    h.totalLength = uint32_t(kDatagramHeaderSize + size);
    h.creatorCode = kServerCreatorCode;
    h.typeCode = kReplyTypeCode;
    h.dataFormat = kFormatRaw;
    header = h.encode();
    return true;
  }

  bool readFromFile(DatagramSocket& socket, size_t size, off_t& at, Bytes& reply) {
    std::array<uint8_t, kDatagramHeaderSize> header;
    if (!nextFromFile(size, at, header)) return false;
    reply.resize(kDatagramHeaderSize + size);
    std::memcpy(reply.data(), header.data(), header.size());
    for (size_t got = 0; got < size;) {
      const ssize_t k = ::pread(file_, reply.data() + kDatagramHeaderSize + got, size - got, at);
      if (k <= 0) return false;
      got += size_t(k);
      at += k;
    }
    return socket.sendAll(reply.data(), reply.size());
  }

  bool writeToFile(const Bytes& payload, off_t& at) {
    if (payload.empty()) at = 0;
    for (size_t put = 0; put < payload.size();) {
      const ssize_t k = ::pwrite(written_, payload.data() + put, payload.size() - put, at);
      if (k <= 0) return false;
      put += size_t(k);
      at += k;
    }
    return true;
  }

  int listener_ = -1;
  int file_ = -1;
  int written_ = -1;
  uint16_t port_ = 0;
  std::unique_ptr<TlsIdentity> identity_;
  SSL_CTX* context_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

// The peer in a process of its own, as a separate server is: the thread switches between
// the client and the server then cost what they cost with the agent.
class PeerProcess {
 public:
  explicit PeerProcess(std::optional<TlsChoice> tls = std::nullopt, const std::string& file = {},
                       const std::string& writtenFile = {}) {
    int ports[2], stop[2];
    if (::pipe2(ports, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(stop[1]);
      {
        MinimalDatagramServer server(tls, file, writtenFile);
        const uint16_t port = server.port();
        if (::write(ports[1], &port, sizeof port) == sizeof port) {
          char end;
          while (::read(stop[0], &end, 1) < 0 && errno == EINTR) {}
        }
      }
      ::_exit(0);
    }
    ::close(ports[1]);
    ::close(stop[0]);
    stopFd_ = stop[1];
    if (pid_ < 0 || ::read(ports[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ports[0]);
  }
  ~PeerProcess() {
    if (stopFd_ >= 0) ::close(stopFd_);  // the peer ends when it reads the end of the pipe
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  int connect() const { return port_ ? connectLoopback(port_) : -1; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
};

// The agent's request for a random test block (code 1167) of `size` bytes.
inline Bytes randomBlockAsk(size_t size) {
  ha::test::ProtocolClient encoder;
  ha::test::ProtocolRequest ask;
  ask.command = 1167;
  ask.dataFormat = kFormatPropertyList;
  ask.arguments = Value(int32_t(size));
  return encoder.encodeRequest(ask).value_or(Bytes{});
}

// The two sides of the bulk comparisons: the agent's random test block (code 1167) and a
// keep-alive ("TIKL") carrying `size` raw bytes, and the same sizes from the peer.
struct BulkRequests {
  size_t size;
  Bytes payload;
  std::array<uint8_t, kDatagramHeaderSize> agentRequestHeader, peerRequestHeader;
  Bytes agentReplyAsk, peerReplyAsk, peerBlockAsk;
  explicit BulkRequests(size_t bytes)
      : size(bytes),
        payload(bytes, 0x5A),
        agentRequestHeader(requestHeader(FourCC("TIKL").value, kFormatRaw, bytes, 0)),
        peerRequestHeader(requestHeader(0, kFormatRaw, bytes, 64)) {
    agentReplyAsk = randomBlockAsk(bytes);
    const auto p = requestHeader(0, kFormatNull, 0, bytes);
    peerReplyAsk.assign(p.begin(), p.end());
    const auto b = requestHeader(MinimalDatagramServer::kMakeBlock, kFormatNull, 0, bytes);
    peerBlockAsk.assign(b.begin(), b.end());
  }
};

// The processes that serve the turns of compareTransfers.
struct Servers {
  pid_t agent = -1;
  pid_t peer = -1;
};

// Times the agent's and the peer's transfer of `bytesPerTurn` turn about, once each per
// iteration, after one untimed turn each (windows open, buffers touched). The benchmark's
// time is the agent's; counters: MB/s of both and agent / peer, and the CPU time the
// serving process spent per MB over its own turns (all its threads, the kernel's work on
// its behalf included; the client's own is the same code for both). A second peer turn, when given, is timed the same way and reported under
// `secondName`.
template <typename AgentTurn, typename PeerTurn>
void compareTransfers(benchmark::State& state, size_t bytesPerTurn, Servers servers, AgentTurn agent, PeerTurn peer,
                      std::function<bool()> secondPeer = {}, const std::string& secondName = {}) {
  using Clock = std::chrono::steady_clock;
  struct Turns {
    double seconds = 0, cpuSeconds = 0;
  };
  auto timed = [](auto& turn, pid_t server, Turns& sum, bool& ok) {
    const double cpu = processRunSeconds(server);
    const auto start = Clock::now();
    ok = turn() && ok;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sum.seconds += seconds;
    sum.cpuSeconds += processRunSeconds(server) - cpu;
    return seconds;
  };
  bool ok = agent() && peer() && (!secondPeer || secondPeer());
  Turns agentTurns, peerTurns, secondTurns;
  double bytes = 0;
  for (auto _ : state) {
    const double a = timed(agent, servers.agent, agentTurns, ok);
    timed(peer, servers.peer, peerTurns, ok);
    if (secondPeer) timed(secondPeer, servers.peer, secondTurns, ok);
    bytes += double(bytesPerTurn);
    state.SetIterationTime(a);
  }
  if (!ok) state.SkipWithError("a transfer failed");
  auto report = [&](const std::string& name, const Turns& turns) {
    state.counters[name + "_MB/s"] = bytes / turns.seconds / 1e6;
    state.counters[name + "_cpu_us/MB"] = turns.cpuSeconds * 1e6 / (bytes / 1e6);
  };
  report("agent", agentTurns);
  report("peer", peerTurns);
  state.counters["agent/peer"] = peerTurns.seconds / agentTurns.seconds;
  if (secondPeer) {
    report(secondName, secondTurns);
    state.counters["agent/" + secondName] = secondTurns.seconds / agentTurns.seconds;
  }
}

}  // namespace ha::bench
