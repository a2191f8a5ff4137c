// Moving a 1 GiB file's data through the agent's protocol in requests of 4 MiB, 64 MiB and
// 128 MiB (the largest the session advertises with code 1166), next to its peers in the
// same run, each turn reading (or writing) the whole file once, the order of the sides
// rotated from one iteration to the next:
//   BM_ForkRead1GiB/<MiB>   fork reads by reference number (1143, with read-ahead) and
//                           file-I/O reads of a descriptor opened by path (13216), next to
//     raw       a minimal server on a raw loopback socket sending replies of the same size
//               (the transport alone, no file: datapath_peer.h);
//     rawfile   the same server reading the file into one reused buffer with pread(2) and
//               sending it: the minimal server that sends the file;
//     sendfile  the same server sending the file's own bytes with sendfile(2): the kernel's
//               path from the page cache to the socket (the agent reads and sends instead,
//               which is faster over loopback);
//     sftp      OpenSSH's sftp-server over a pipe, 64 requests of 64 KiB in flight (as
//               OpenSSH's client pipelines);
//     rsync     an rsync daemon on loopback, the whole file copied to /dev/null.
//   BM_ForkWrite1GiB/<MiB>  fork writes (1146) of a file's data fork at its mark, next to
//     raw       the minimal server reading requests of the same size (and answering briefly);
//     rawfile   the same server writing each request's data into a file beside the agent's
//               with pwrite(2) before it answers: the minimal server that stores the data
//               (both files are filled a block of each in turn before the turns: see
//               fillInTurn);
//     sftp      sftp-server writing a file, 64 writes of 64 KiB in flight;
//   the files written are in memory (tmpfs under /dev/shm), the page cache without a disk.
//   BM_ResourceForkWrite/<KiB>  a file's 16 MiB resource fork, open by reference, written
//                           whole 16 times a turn at its mark (1146) in blocks of the
//                           size given, on a loop-mounted ext4 volume: the agent stores a
//                           changed image in the background while the writes go on (and the
//                           peer agent of FORK_BENCH_PEER_AGENT, an older build, as its own
//                           side "peer1146r", with the ratio agent1146r/peer1146r).
// The file is read once before, so every side reads it from the page cache. Counters per
// side: the median MB/s over the iterations and its lowest and highest (…_min, …_max), and
// the agent's median over each peer's (…/raw, …/rawfile, …/sendfile, …/sftp, …/rsync) with
// the lowest and highest of the ratios turn by turn (…/raw_min, …/raw_max). With
// FORK_BENCH_PEER_AGENT, the path of another agent binary (an older build, say), its reads
// and writes are sides of their own (peer1143, peer13216, peer1146) in the same rotation,
// so that two builds are compared under the same load. Needs root (the agent's namespace).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "bench_agent.h"
#include "datapath_peer.h"
#include "filemanager/macfs/linux_store.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using ha::Bytes;
using ha::Value;

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kFileSize = 1024 * kMiB;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The file, written once and read once so that every side finds it in the page cache.
std::string benchFile(const ha::test::TempDir& dir) {
  const std::string path = (dir / "fork-1GiB").string();
  Bytes block(4 * kMiB);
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

// The agent side: a logged-in session with the file's data fork open by reference (for
// reading, and another file's for writing) and the file open by path.
struct AgentSide {
  ha::bench::BenchAgent agent;
  ha::test::ProtocolClient client;
  std::optional<ha::bench::DatagramSocket> raw;
  int16_t fork = 0, writeFork = 0;
  Value fileIO;
  Bytes readReplies;  // the read replies' buffer, reused (see readAll)

  AgentSide(const std::string& path, const std::string& writePath,
            std::vector<std::string> launcher = ha::bench::BenchAgent::launcherFromEnvironment())
      : agent(std::move(launcher)) {
    if (!agent.ready || !ha::test::logIn(client, agent.port())) return;
    fork = open(path, 1);
    writeFork = open(writePath, 3);
    auto reply = client.call(ha::test::agentRequest(
        ha::FourCC(13212u), Value::dictionary({{"0", Value(path)}, {"1", Value("data")},
                                               {"2", Value::integer(1, ha::NumType::Int)}})));
    if (!reply || reply->header.errCode != 0 || !reply->value) return;
    fileIO = *reply->value;
    raw.emplace(::dup(client.descriptor()));
  }
  bool ready() const { return fork != 0 && writeFork != 0 && raw && raw->valid(); }

  // Reads the whole file in `block`-sized requests of `code` (1143 or 13216), into the one
  // reply buffer kept from turn to turn as the raw peer's client keeps its own: a buffer
  // made afresh each turn would time this machine's page faults (about 0.4 s for 128 MiB
  // here) along with the agent.
  bool readAll(uint32_t code, size_t block) {
    for (size_t at = 0; at < kFileSize; at += block) {
      const Value target = code == 1143 ? Value::integer(fork, ha::NumType::Short) : fileIO;
      // 1143 reads ahead from the start; 13216 from the start (its read-ahead is the system's).
      const int16_t mode = code == 1143 ? int16_t(0x8001) : int16_t(1);
      auto request = client.encodeRequest(ha::test::agentRequest(
          ha::FourCC(code), Value::dictionary({{"0", target},
                                               {"1", Value::integer(int64_t(at), ha::NumType::LongLong)},
                                               {"2", Value::integer(mode, ha::NumType::Short)},
                                               {"3", Value::integer(int64_t(block), ha::NumType::Long)}})));
      ha::DatagramHeader header;
      if (!request || !raw->sendAll(request->data(), request->size()) || !raw->readDatagram(readReplies, &header) ||
          header.errCode != 0 || readReplies.size() != block)
        return false;
    }
    return true;
  }

  // Writes `total` bytes (the whole file) in `block`-sized requests at the mark of `fork`
  // (the write fork) (the same request each time), from the start.
  bool writeAll(const Bytes& writeRequest, size_t block, int16_t fork = 0, size_t total = kFileSize) {
    Bytes reply;
    ha::DatagramHeader header;
    auto rewind = client.encodeRequest(ha::test::agentRequest(
        ha::FourCC(1142u), Value::dictionary({{"0", Value::integer(fork ? fork : writeFork, ha::NumType::Short)},
                                              {"1", Value::integer(0, ha::NumType::LongLong)},
                                              {"2", Value::integer(1, ha::NumType::Short)}})));
    if (!rewind || !raw->sendAll(rewind->data(), rewind->size()) || !raw->readDatagram(reply, &header)) return false;
    for (size_t at = 0; at < total; at += block)
      if (!raw->sendAll(writeRequest.data(), writeRequest.size()) || !raw->readDatagram(reply, &header) ||
          header.errCode != 0)
        return false;
    return true;
  }
  // The request that writes `block` bytes at the mark of `fork` (the write fork).
  Bytes writeRequest(size_t block, int16_t fork = 0) {
    Bytes data(block);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 13));
    return client
        .encodeRequest(ha::test::agentRequest(
            ha::FourCC(1146u), Value::dictionary({{"0", Value::integer(fork ? fork : writeFork, ha::NumType::Short)},
                                                  {"1", Value::integer(0, ha::NumType::LongLong)},
                                                  {"2", Value::integer(0, ha::NumType::Short)},
                                                  {"3", Value::integer(int64_t(block), ha::NumType::LongLong)},
                                                  {"4", Value(std::move(data))}})))
        .value_or(Bytes());
  }

  // The file's resource fork opened by reference for reading and writing; 0 when it failed.
  int16_t openResourceFork(const std::string& path) {
    const std::u16string_view resource = u"RESOURCE_FORK";
    Bytes name(512, 0);  // HFSUniStr255, big-endian
    name[1] = uint8_t(resource.size());
    for (size_t i = 0; i < resource.size(); ++i) name[2 + 2 * i + 1] = uint8_t(resource[i]);
    return open(path, 3, name);
  }

 private:
  int16_t open(const std::string& path, int32_t permission, Bytes name = Bytes(512, 0)) {  // the data fork: the empty name
    ha::macfs::LinuxStore store;
    auto ref = store.referenceForPath(path);
    if (!ref) return 0;
    auto reply = client.call(ha::test::agentRequest(
        ha::FourCC(1140u), Value::dictionary({{"0", Value(Bytes(ref->bytes.begin(), ref->bytes.end()))},
                                              {"1", Value(name)},
                                              {"2", Value::integer(permission, ha::NumType::Int)}})));
    if (!reply || reply->header.errCode != 0 || !reply->value) return 0;
    return int16_t(reply->value->intValue());
  }
};

// The launcher that runs another agent binary: the shell drops the shipped binary it is
// given and runs `binary` instead.
std::vector<std::string> peerAgentLauncher(const char* binary) {
  return {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", binary};
}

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

  bool readAll() { return transfer(path_, false); }
  // Writes the whole file (created or emptied first) to `path`.
  bool writeAll(const std::string& path) { return transfer(path, true); }

 private:
  // The whole file read from `path`, or written to it, in pipelined 64 KiB requests.
  bool transfer(const std::string& path, bool write) {
    Bytes open = packet(3, 1);
    putString(open, path);
    put32(open, write ? 0x1A : 1);  // WRITE | CREAT | TRUNC, or READ
    put32(open, 0);                 // no attributes
    Bytes reply;
    if (!send(finish(open)) || !receive(reply) || reply[0] != 102) return false;
    const std::string handle(reply.begin() + 9, reply.begin() + 9 + get32(reply, 5));
    constexpr uint32_t kPiece = 64 * 1024;
    constexpr int kInFlight = 64;
    static const Bytes kData(kPiece, 0x5A);
    uint64_t next = 0, moved = 0;
    int inFlight = 0;
    auto ask = [&] {
      Bytes request = packet(write ? 6 : 5, uint32_t(next / kPiece + 2));
      putString(request, handle);
      put32(request, uint32_t(next >> 32));
      put32(request, uint32_t(next));
      if (write) {
        put32(request, kPiece);
        request.insert(request.end(), kData.begin(), kData.end());
      } else {
        put32(request, kPiece);
      }
      next += kPiece;
      ++inFlight;
      return send(finish(request));
    };
    while (inFlight < kInFlight && next < kFileSize)
      if (!ask()) return false;
    while (inFlight > 0) {
      if (!receive(reply)) return false;
      if (write ? reply[0] != 101 || get32(reply, 5) != 0 : reply[0] != 103) return false;
      --inFlight;
      moved += write ? kPiece : get32(reply, 5);
      if (next < kFileSize && !ask()) return false;
    }
    Bytes close = packet(4, 0);
    putString(close, handle);
    return send(finish(close)) && receive(reply) && moved == kFileSize;
  }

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

// Named turns, timed in an order rotated by one each iteration; the benchmark's time is
// the first side's. Counters: each side's median MB/s and range, and each of the first
// `agentSides` sides' median over those of the peers (the sides after them), with the range
// of the ratios of the turns of one iteration.
struct Side {
  std::string name;
  std::function<bool()> turn;
  std::vector<double> rates;  // MB/s, one per iteration
};

void runRotated(benchmark::State& state, std::vector<Side>& sides, size_t agentSides, size_t turnBytes = kFileSize) {
  bool ok = true;
  for (auto& side : sides) ok = side.turn() && ok;  // untimed turn: windows open, buffers touched
  size_t first = 0;
  for (auto _ : state) {
    double agentSeconds = 0;
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(first + k) % sides.size()];
      const auto start = Clock::now();
      ok = side.turn() && ok;
      const double seconds = since(start);
      side.rates.push_back(double(turnBytes) / seconds / 1e6);
      if (&side == &sides[0]) agentSeconds = seconds;
    }
    first = (first + 1) % sides.size();
    state.SetIterationTime(agentSeconds);
  }
  if (!ok) state.SkipWithError("a transfer failed");
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  for (size_t i = 0; i < sides.size(); ++i) {
    const auto& side = sides[i];
    state.counters[side.name + "_MB/s"] = median(side.rates);
    state.counters[side.name + "_min"] = *std::min_element(side.rates.begin(), side.rates.end());
    state.counters[side.name + "_max"] = *std::max_element(side.rates.begin(), side.rates.end());
    for (size_t p = agentSides; i < agentSides && p < sides.size(); ++p) {
      const auto& peer = sides[p];
      if (median(peer.rates) <= 0) continue;
      const std::string ratio = side.name + "/" + peer.name;
      state.counters[ratio] = median(side.rates) / median(peer.rates);
      std::vector<double> turns;
      for (size_t k = 0; k < side.rates.size() && k < peer.rates.size(); ++k)
        turns.push_back(side.rates[k] / peer.rates[k]);
      state.counters[ratio + "_min"] = *std::min_element(turns.begin(), turns.end());
      state.counters[ratio + "_max"] = *std::max_element(turns.begin(), turns.end());
    }
  }
}

void BM_ForkRead1GiB(benchmark::State& state) {
  const size_t block = size_t(state.range(0)) * kMiB;
  ha::test::TempDir dir;
  const std::string path = benchFile(dir);
  std::ofstream((dir / "written").string()).close();
  AgentSide agent(path, (dir / "written").string());
  ha::bench::PeerProcess peer(std::nullopt, path);
  ha::bench::DatagramSocket toPeer(peer.connect());
  const Bytes peerAsk = ha::bench::MinimalDatagramServer::request(0, block);
  const Bytes fileAsk = ha::bench::MinimalDatagramServer::request(ha::bench::MinimalDatagramServer::kSendFile, block);
  const Bytes preadAsk = ha::bench::MinimalDatagramServer::request(ha::bench::MinimalDatagramServer::kReadFile, block);
  SftpSide sftp(path);
  RsyncSide rsync(dir, std::filesystem::path(path).filename());
  if (!agent.ready() || !toPeer.valid() || !sftp.ready() || !rsync.ready()) {
    state.SkipWithError("a side is not reachable (agent, raw peer, sftp-server or rsync daemon)");
    return;
  }
  Bytes in;
  auto peerReadAll = [&](const Bytes& ask) {
    for (size_t at = 0; at < kFileSize; at += block)
      if (!toPeer.call(ask, in) || in.size() != block) return false;
    return true;
  };
  std::vector<Side> sides = {
      {"agent1143", [&] { return agent.readAll(1143, block); }, {}},
      {"agent13216", [&] { return agent.readAll(13216, block); }, {}},
  };
  std::optional<AgentSide> peerAgent;
  if (const char* binary = std::getenv("FORK_BENCH_PEER_AGENT")) {
    peerAgent.emplace(path, (dir / "written").string(), peerAgentLauncher(binary));
    if (!peerAgent->ready()) {
      state.SkipWithError("the peer agent is not reachable");
      return;
    }
    sides.push_back({"peer1143", [&] { return peerAgent->readAll(1143, block); }, {}});
    sides.push_back({"peer13216", [&] { return peerAgent->readAll(13216, block); }, {}});
  }
  const size_t agentSides = sides.size();
  sides.push_back({"raw", [&] { return peerReadAll(peerAsk); }, {}});
  sides.push_back({"rawfile", [&] { return peerReadAll(preadAsk); }, {}});
  sides.push_back({"sendfile", [&] { return peerReadAll(fileAsk); }, {}});
  sides.push_back({"sftp", [&] { return sftp.readAll(); }, {}});
  sides.push_back({"rsync", [&] { return rsync.readAll(); }, {}});
  runRotated(state, sides, agentSides);
}
// Nine turns as for writes: over loopback the transport alone (side raw) went at 2.2 to 4.4
// GB/s within one run of 4 MiB reads on a shared machine, and medians of five swung by a fifth.
BENCHMARK(BM_ForkRead1GiB)->Arg(4)->Arg(64)->Arg(128)->ArgName("MiB")->Iterations(9)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// A folder in memory (tmpfs) for the files written: the page cache without a disk behind
// it, which the machine's other writers would otherwise share.
struct MemoryFolder {
  std::string path;
  MemoryFolder() {
    std::string pattern = "/dev/shm/ha-bench-XXXXXX";
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~MemoryFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Fills the files the sides write, a block of each in turn, before any turn: of tmpfs files
// filled one after the other, the first was rewritten 8-24% more slowly here than the last
// by the same writer, so a side whose file took the machine's pages first would lose.
bool fillInTurn(const std::vector<std::string>& paths) {
  constexpr size_t block = 4 * kMiB;
  std::vector<int> fds;
  for (const auto& path : paths) fds.push_back(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  const Bytes data(block, 0xA5);
  bool ok = std::find(fds.begin(), fds.end(), -1) == fds.end();
  for (size_t at = 0; ok && at < kFileSize; at += block)
    for (int fd : fds) ok = ok && ::pwrite(fd, data.data(), block, off_t(at)) == ssize_t(block);
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  return ok;
}

void BM_ForkWrite1GiB(benchmark::State& state) {
  const size_t block = size_t(state.range(0)) * kMiB;
  ha::test::TempDir dir;
  MemoryFolder memory;
  const std::string path = benchFile(dir);
  const std::string written = memory.path + "/written";
  const std::string rawWritten = memory.path + "/raw-written", peerWritten = memory.path + "/peer-written";
  std::ofstream(written).close();
  AgentSide agent(path, written);
  ha::bench::PeerProcess peer(std::nullopt, {}, rawWritten);
  ha::bench::DatagramSocket toPeer(peer.connect());
  SftpSide sftp(path);
  if (memory.path.empty() || !agent.ready() || !toPeer.valid() || !sftp.ready()) {
    state.SkipWithError("a side is not reachable (agent, raw peer or sftp-server), or no memory folder");
    return;
  }
  const Bytes agentWrite = agent.writeRequest(block);
  const auto peerHeader = ha::bench::requestHeader(0, ha::kFormatRaw, block, 64);
  constexpr uint32_t kWriteFile = ha::bench::MinimalDatagramServer::kWriteFile;
  const auto fileHeader = ha::bench::requestHeader(kWriteFile, ha::kFormatRaw, block, 64);
  const auto rewindHeader = ha::bench::requestHeader(kWriteFile, ha::kFormatRaw, 0, 64);
  const Bytes payload(block, 0x5A);
  Bytes in;
  auto peerWriteAll = [&](const std::array<uint8_t, ha::kDatagramHeaderSize>& header) {
    for (size_t at = 0; at < kFileSize; at += block)
      if (!toPeer.callWithPayload(header, payload, in)) return false;
    return true;
  };
  std::vector<Side> sides = {
      {"agent1146", [&] { return agent.writeAll(agentWrite, block); }, {}},
  };
  std::optional<AgentSide> peerAgent;
  Bytes peerAgentWrite;
  if (const char* binary = std::getenv("FORK_BENCH_PEER_AGENT")) {
    std::ofstream(peerWritten).close();
    peerAgent.emplace(path, peerWritten, peerAgentLauncher(binary));
    if (!peerAgent->ready()) {
      state.SkipWithError("the peer agent is not reachable");
      return;
    }
    peerAgentWrite = peerAgent->writeRequest(block);
    sides.push_back({"peer1146", [&] { return peerAgent->writeAll(peerAgentWrite, block); }, {}});
  }
  const size_t agentSides = sides.size();
  sides.push_back({"raw", [&] { return peerWriteAll(peerHeader); }, {}});
  sides.push_back({"rawfile", [&] { return toPeer.callWithPayload(rewindHeader, Bytes(), in) && peerWriteAll(fileHeader); }, {}});
  sides.push_back({"sftp", [&] { return sftp.writeAll(memory.path + "/sftp-written"); }, {}});
  std::vector<std::string> files = {written, rawWritten};
  if (peerAgent) files.push_back(peerWritten);
  if (!fillInTurn(files)) {
    state.SkipWithError("the files to be written could not be filled in memory");
    return;
  }
  runRotated(state, sides, agentSides);
}
// Nine turns: the same agent build run as both agent1146 and peer1146 gave medians up to 18%
// apart over five turns (4 MiB, quiet, on a machine other work shared), more than the gaps
// to be judged; over nine, up to 12%.
BENCHMARK(BM_ForkWrite1GiB)->Arg(4)->Arg(64)->Arg(128)->ArgName("MiB")->Iterations(9)->UseManualTime()->Unit(
    benchmark::kMillisecond);

void BM_ResourceForkWrite(benchmark::State& state) {
  constexpr size_t kImage = 16 * kMiB;
  constexpr int kPasses = 16;
  const size_t block = size_t(state.range(0)) << 10;
  ha::test::LoopVolume volume("ext4", 512 * kMiB);
  const std::string small = (volume / "small").string();
  for (const char* name : {"small", "written", "rsrc", "peer-written", "peer-rsrc"})
    std::ofstream((volume / name).string()).close();
  AgentSide agent(small, (volume / "written").string());
  const int16_t fork = agent.ready() ? agent.openResourceFork((volume / "rsrc").string()) : 0;
  if (!volume.ready() || fork == 0) {
    state.SkipWithError("no volume, or the agent is not reachable");
    return;
  }
  const Bytes request = agent.writeRequest(block, fork);
  auto passes = [&](AgentSide& side, const Bytes& r, int16_t f) {
    for (int pass = 0; pass < kPasses; ++pass)
      if (!side.writeAll(r, block, f, kImage)) return false;
    return true;
  };
  std::vector<Side> sides = {{"agent1146r", [&] { return passes(agent, request, fork); }, {}}};
  std::optional<AgentSide> peerAgent;
  int16_t peerFork = 0;
  Bytes peerRequest;
  if (const char* binary = std::getenv("FORK_BENCH_PEER_AGENT")) {
    peerAgent.emplace(small, (volume / "peer-written").string(), peerAgentLauncher(binary));
    peerFork = peerAgent->ready() ? peerAgent->openResourceFork((volume / "peer-rsrc").string()) : 0;
    if (peerFork == 0) {
      state.SkipWithError("the peer agent is not reachable");
      return;
    }
    peerRequest = peerAgent->writeRequest(block, peerFork);
    sides.push_back({"peer1146r", [&] { return passes(*peerAgent, peerRequest, peerFork); }, {}});
  }
  runRotated(state, sides, 1, kImage * kPasses);
}
BENCHMARK(BM_ResourceForkWrite)->Arg(4)->Arg(64)->Arg(1024)->ArgName("KiB")->Iterations(7)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
