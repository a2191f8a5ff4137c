// Reading a 1 GiB file's data fork through the agent's protocol (4 MiB reads by fork
// reference number, with read-ahead) next to, in the same run and turn about:
//   raw       a minimal server on a raw loopback socket sending 4 MiB replies (the
//             transport alone, no file: datapath_peer.h);
//   sftp      OpenSSH's sftp-server over a pipe, 64 requests of 64 KiB in flight (as
//             OpenSSH's client pipelines);
//   rsync     an rsync daemon on loopback, the whole file copied to /dev/null.
// Each turn reads the whole file once; the file is read once before, so every side reads it
// from the page cache. Counters: MB/s of each side. Needs root (the agent's namespace).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "bench_agent.h"
#include "datapath_peer.h"
#include "filemanager/macfs/linux_store.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using ha::Bytes;
using ha::Value;

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kFileSize = 1024 * kMiB;
constexpr size_t kBlock = 4 * kMiB;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The file, written once and read once so that every side finds it in the page cache.
std::string benchFile(const ha::test::TempDir& dir) {
  const std::string path = (dir / "fork-1GiB").string();
  Bytes block(kBlock);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 131 + (i >> 12));
  std::ofstream out(path, std::ios::binary);
  for (size_t done = 0; done < kFileSize; done += block.size())
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
  out.close();
  std::ifstream in(path, std::ios::binary);
  while (in.read(reinterpret_cast<char*>(block.data()), std::streamsize(block.size()))) {
  }
  return path;
}

pid_t spawn(const std::vector<std::string>& argv, int in = -1, int out = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool waitFor(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The agent side: a logged-in session with the file's data fork open.
struct AgentSide {
  ha::bench::BenchAgent agent;
  ha::test::ProtocolClient client;
  std::optional<ha::bench::DatagramSocket> raw;
  int16_t fork = 0;

  explicit AgentSide(const std::string& path) {
    if (!agent.ready || !ha::test::logIn(client, agent.port())) return;
    ha::macfs::LinuxStore store;
    auto ref = store.referenceForPath(path);
    if (!ref) return;
    Bytes name(512, 0);  // the data fork: the empty name
    auto reply = client.call(ha::test::agentRequest(
        ha::FourCC(1140u), Value::dictionary({{"0", Value(Bytes(ref->bytes.begin(), ref->bytes.end()))},
                                              {"1", Value(name)},
                                              {"2", Value::integer(1, ha::NumType::Int)}})));
    if (!reply || reply->header.errCode != 0 || !reply->value) return;
    fork = int16_t(reply->value->intValue());
    raw.emplace(::dup(client.descriptor()));
  }
  bool ready() const { return fork != 0 && raw && raw->valid(); }

  bool readAll() {
    Bytes reply;
    for (size_t at = 0; at < kFileSize; at += kBlock) {
      auto request = client.encodeRequest(ha::test::agentRequest(
          ha::FourCC(1143u), Value::dictionary({{"0", Value::integer(fork, ha::NumType::Short)},
                                                {"1", Value::integer(int64_t(at), ha::NumType::LongLong)},
                                                {"2", Value::integer(int16_t(0x8001), ha::NumType::Short)},
                                                {"3", Value::integer(int64_t(kBlock), ha::NumType::Long)}})));
      ha::DatagramHeader header;
      if (!request || !raw->sendAll(request->data(), request->size()) || !raw->readDatagram(reply, &header) ||
          header.errCode != 0 || reply.size() < kBlock)
        return false;
    }
    return true;
  }
};

// OpenSSH's sftp-server on a pair of pipes, spoken to in SFTP version 3.
class SftpSide {
 public:
  explicit SftpSide(std::string path) : path_(std::move(path)) {
    int toServer[2], fromServer[2];
    if (::pipe2(toServer, O_CLOEXEC) != 0 || ::pipe2(fromServer, O_CLOEXEC) != 0) return;
    pid_ = spawn({"/usr/lib/openssh/sftp-server"}, toServer[0], fromServer[1]);
    ::close(toServer[0]);
    ::close(fromServer[1]);
    out_ = toServer[1];
    in_ = fromServer[0];
    Bytes init = {0, 0, 0, 5, 1, 0, 0, 0, 3};  // INIT, version 3
    Bytes reply;
    ready_ = pid_ > 0 && send(init) && receive(reply) && !reply.empty() && reply[0] == 2;
  }
  ~SftpSide() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

  bool readAll() {
    Bytes open = packet(3, 1);
    putString(open, path_);
    put32(open, 1);  // read
    put32(open, 0);  // no attributes
    Bytes reply;
    if (!send(finish(open)) || !receive(reply) || reply[0] != 102) return false;
    const std::string handle(reply.begin() + 9, reply.begin() + 9 + get32(reply, 5));
    constexpr uint32_t kRead = 64 * 1024;
    constexpr int kInFlight = 64;
    uint64_t next = 0, received = 0;
    int inFlight = 0;
    auto ask = [&] {
      Bytes read = packet(5, uint32_t(next / kRead + 2));
      putString(read, handle);
      put32(read, uint32_t(next >> 32));
      put32(read, uint32_t(next));
      put32(read, kRead);
      next += kRead;
      ++inFlight;
      return send(finish(read));
    };
    while (inFlight < kInFlight && next < kFileSize)
      if (!ask()) return false;
    while (inFlight > 0) {
      if (!receive(reply) || reply[0] != 103) return false;
      --inFlight;
      received += get32(reply, 5);
      if (next < kFileSize && !ask()) return false;
    }
    Bytes close = packet(4, 0);
    putString(close, handle);
    return send(finish(close)) && receive(reply) && received == kFileSize;
  }

 private:
  static void put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  }
  static uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
  }
  static void putString(Bytes& b, const std::string& s) {
    put32(b, uint32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  // A packet's type and request ID, its length filled in by finish().
  static Bytes packet(uint8_t type, uint32_t id) {
    Bytes b = {0, 0, 0, 0, type};
    put32(b, id);
    return b;
  }
  static Bytes& finish(Bytes& b) {
    const uint32_t length = uint32_t(b.size() - 4);
    for (int i = 0; i < 4; ++i) b[size_t(i)] = uint8_t(length >> (24 - 8 * i));
    return b;
  }
  bool send(const Bytes& b) {
    for (size_t done = 0; done < b.size();) {
      const ssize_t n = ::write(out_, b.data() + done, b.size() - done);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  bool readExactly(uint8_t* p, size_t n) {
    while (n) {
      const ssize_t k = ::read(in_, p, n);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }
  // One packet's type and body (the length taken off).
  bool receive(Bytes& body) {
    uint8_t length[4];
    if (!readExactly(length, 4)) return false;
    body.resize(size_t(length[0]) << 24 | size_t(length[1]) << 16 | size_t(length[2]) << 8 | length[3]);
    return readExactly(body.data(), body.size());
  }

  std::string path_;
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  bool ready_ = false;
};

// An rsync daemon on loopback serving the file's folder.
class RsyncSide {
 public:
  RsyncSide(const ha::test::TempDir& dir, std::string name) : name_(std::move(name)) {
    port_ = 20000 + uint16_t(::getpid() % 20000);
    const std::string config = (dir / "rsyncd.conf").string();
    std::ofstream(config) << "use chroot = no\nuid = root\ngid = root\n[bench]\npath = " << dir.path().string()
                          << "\nread only = yes\n";
    pid_ = spawn({"/usr/bin/rsync", "--daemon", "--no-detach", "--address=127.0.0.1",
                  "--port=" + std::to_string(port_), "--config=" + config});
    // Ready once it accepts connections.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      const int fd = ha::bench::connectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~RsyncSide() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  bool readAll() {
    return waitFor(spawn({"/usr/bin/rsync", "-q", "--whole-file", "--inplace", "--write-devices",
                          "rsync://127.0.0.1:" + std::to_string(port_) + "/bench/" + name_, "/dev/null"}));
  }

 private:
  std::string name_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

void BM_ForkRead1GiB(benchmark::State& state) {
  ha::test::TempDir dir;
  const std::string path = benchFile(dir);
  AgentSide agent(path);
  ha::bench::PeerProcess peer;
  ha::bench::DatagramSocket toPeer(peer.connect());
  const Bytes peerAsk = ha::bench::MinimalDatagramServer::request(0, kBlock);
  SftpSide sftp(path);
  RsyncSide rsync(dir, std::filesystem::path(path).filename());
  if (!agent.ready() || !toPeer.valid() || !sftp.ready() || !rsync.ready()) {
    state.SkipWithError("a side is not reachable (agent, raw peer, sftp-server or rsync daemon)");
    return;
  }
  Bytes in;
  auto rawReadAll = [&] {
    for (size_t at = 0; at < kFileSize; at += kBlock)
      if (!toPeer.call(peerAsk, in) || in.size() < kBlock) return false;
    return true;
  };
  double seconds[4] = {};
  bool ok = agent.readAll() && rawReadAll();  // untimed turn: windows open, buffers touched
  for (auto _ : state) {
    auto start = Clock::now();
    ok = agent.readAll() && ok;
    const double a = since(start);
    seconds[0] += a;
    start = Clock::now();
    ok = rawReadAll() && ok;
    seconds[1] += since(start);
    start = Clock::now();
    ok = sftp.readAll() && ok;
    seconds[2] += since(start);
    start = Clock::now();
    ok = rsync.readAll() && ok;
    seconds[3] += since(start);
    state.SetIterationTime(a);
  }
  if (!ok) state.SkipWithError("a transfer failed");
  const double bytes = double(kFileSize) * double(state.iterations());
  state.counters["agent_MB/s"] = bytes / seconds[0] / 1e6;
  state.counters["raw_MB/s"] = bytes / seconds[1] / 1e6;
  state.counters["sftp_MB/s"] = bytes / seconds[2] / 1e6;
  state.counters["rsync_MB/s"] = bytes / seconds[3] / 1e6;
}
BENCHMARK(BM_ForkRead1GiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
