// labels: integration slow
// A 10,000-item tree mirrored between two loop-mounted volumes through the protocol, against
// the agent binary: the seeded generator (tests/agent/mirror_tree_generator.py) builds it on
// ext4, the test writes its resource forks and platform ACL texts through the fork and ACL
// commands, a copy with copy parameters (1175) carries it to xfs, a load (1203) forwarded
// into a save (1204) carries it to a second xfs folder, the aggregation task (1207) gives the
// same content hash for all three trees as a Python hashlib chain
// (tests/agent/mirror_hash_chain.py), and a background delete (1202) removes both copies. The trees are compared by tests/agent/mirror_comparer.py (written apart
// from the agent: filecmp, os.getxattr, getfacl, lsattr) and, for what only the agent shows,
// through its own reads: resource forks (13212, 13216), ACL texts (1092) and dates (13200).
// The agent's descriptors and threads are back at their count before the session once it
// ends.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/string_additions.h"
#include "file_command_calls.h"
#include "filemanager/macfs/native_records.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace {

using ha::Bytes;
using ha::NumType;
using ha::Value;
namespace fs = std::filesystem;

// The copy's "4" (verify the copy) is on; turn it off here to run the copy without it.
constexpr bool kCopyVerifiesItsWork = true;
constexpr uint64_t kMiB = 1 << 20;

constexpr uint32_t kCatalogAtPath = 13200, kOpenForkAtPath = 13212, kReadFileIO = 13216, kWriteFileIO = 13218,
                   kCloseFileIO = 13219, kAclText = 1092, kSetAclText = 1093, kCopy = 1175, kProbe = 1195,
                   kEnd = 1196, kBeginDelete = 1202, kBeginLoad = 1203, kBeginSave = 1204, kBeginAggregation = 1207;
// Catalog fields: node flags, creation and modification dates, resource fork sizes.
constexpr int32_t kCatalogMask = 0x2 | 0x20 | 0x40 | 0x8000;

std::string quoted(const std::string& s) { return "'" + s + "'"; }
std::string script(const char* name) { return std::string(HA_PYTHON) + " " + quoted(std::string(HA_SOURCE_DIR) + "/tests/agent/" + name); }

Value longLong(int64_t v) { return Value::integer(v, NumType::LongLong); }
Value yes() { return Value::boolean(true); }

int64_t entry(const Value& reply, const char* key) {
  const Value* v = reply.find(key);
  return v ? v->longLongValue() : -999;
}

// The resource fork the generator asked for: byte i is (seed + 7i + i/4096) mod 256.
Bytes forkBytes(uint64_t size, unsigned seed) {
  Bytes b(size);
  for (uint64_t i = 0; i < size; ++i) b[i] = uint8_t(seed + 7 * i + (i >> 12));
  return b;
}

std::string fromHex(const std::string& hex) {
  auto bytes = ha::dataFromHexString(hex);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// What the generator left for the protocol to write, and its totals.
struct Manifest {
  struct Fork {
    std::string path;
    uint64_t size;
    unsigned seed;
  };
  std::vector<Fork> forks;
  std::vector<std::pair<std::string, std::string>> aclTexts;
  std::map<std::string, uint64_t> totals;

  explicit Manifest(const std::string& file) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string kind;
      std::vector<std::string> w;
      words >> kind;
      for (std::string word; words >> word;) w.push_back(word);
      if (kind == "fork") forks.push_back({fromHex(w.at(0)), std::stoull(w.at(1)), unsigned(std::stoul(w.at(2)))});
      if (kind == "acl") aclTexts.emplace_back(fromHex(w.at(0)), fromHex(w.at(1)));
      if (kind == "totals")
        for (const std::string& field : w) totals[field.substr(0, field.find('='))] = std::stoull(field.substr(field.find('=') + 1));
    }
  }
};

size_t entriesIn(const std::string& folder) {
  size_t n = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    ::closedir(d);
  }
  return n;
}

// Every path below `top`, relative to it, "" for the top; links are not followed.
std::vector<std::string> relativePaths(const fs::path& top) {
  std::vector<std::string> out{""};
  for (const auto& e : fs::recursive_directory_iterator(top)) out.push_back(e.path().lexically_relative(top).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A date of a catalog record in units of its fraction: a second has 65535 of them (the
// fraction stops at 65534), so the last fraction of a second and the next second's first
// are one apart, as close in time as any two neighbours.
int64_t ticks(const UTCDateTime& d) {
  return int64_t((uint64_t(d.highSeconds) << 32) | d.lowSeconds) * 65535 + d.fraction;
}

struct MirrorOfATenThousandItemTree : ::testing::Test {
  std::optional<ha::test::LoopVolume> ext4, xfs;
  ha::test::TempDir scratch;
  ha::test::RunningAgent agent;
  ha::test::ProtocolClient client;
  size_t baselineDescriptors = 0, baselineThreads = 0;

  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    ext4.emplace("ext4", 768 * kMiB);
    xfs.emplace("xfs", 1024 * kMiB);
    ASSERT_TRUE(ext4->ready() && xfs->ready());
    ASSERT_TRUE(agent.start()) << agent.log();
    // The count before any session: sampled until two readings a second apart agree.
    size_t fds = 0, threads = 0;
    ASSERT_TRUE(ha::test::waitUntil(
        [&] {
          const size_t f = descriptors(), t = threadCount();
          const bool steady = f == fds && t == threads;
          fds = f, threads = t;
          if (!steady) std::this_thread::sleep_for(std::chrono::seconds(1));
          return steady;
        },
        30));
    baselineDescriptors = fds, baselineThreads = threads;
    ASSERT_TRUE(ha::test::logIn(client, agent.port())) << agent.log();
    // Records in this machine's order and width.
    ASSERT_EQ(ask(1164, Value(int32_t(1))).second, 0);
    ASSERT_EQ(ask(11641, Value(int32_t(64))).second, 0);
  }
  void TearDown() override {
    for (auto* v : {&ext4, &xfs})
      if (*v && (*v)->ready()) std::system(("chattr -R -i " + quoted((*v)->mountPoint().string()) + " 2>/dev/null").c_str());
  }

  std::string procEntry(const char* what) const { return "/proc/" + std::to_string(agent.process->pid()) + "/" + what; }
  size_t descriptors() const { return entriesIn(procEntry("fd")); }
  size_t threadCount() const { return entriesIn(procEntry("task")); }
  // The agent's threads by name, for a message that says which one stayed.
  std::string threadNames() const {
    std::string names;
    for (const auto& task : fs::directory_iterator(procEntry("task"))) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      names += (names.empty() ? "" : ", ") + name;
    }
    return names;
  }

  std::pair<Value, int32_t> ask(uint32_t code, Value arguments, double seconds = 60) {
    auto reply = client.call(ha::test::agentRequest(ha::FourCC(code), std::move(arguments)), seconds);
    EXPECT_TRUE(reply) << code;
    if (!reply) return {Value(), -1};
    return {reply->value ? *reply->value : Value(), reply->header.errCode};
  }
  static Value args(std::initializer_list<Value> values) { return ha::test::argumentSet(values); }
  std::pair<Value, int32_t> probe(const Value& number, Value::Dictionary arguments = {}) {
    return ask(kProbe, args({number, Value(std::move(arguments))}));
  }

  // ---- Step 1: what the generator leaves to the protocol

  void writeFork(const std::string& path, const Bytes& fork) {
    auto [number, opened] = ask(kOpenForkAtPath, args({Value(path), Value("rsrc"), Value::integer(3, NumType::Int)}));
    ASSERT_EQ(opened, 0) << path;
    for (uint64_t at = 0; at < fork.size(); at += kMiB) {
      const uint64_t n = std::min<uint64_t>(kMiB, fork.size() - at);
      auto [written, code] = ask(kWriteFileIO, args({number, longLong(int64_t(at)), Value::integer(1, NumType::Short),
                                                     longLong(int64_t(n)), Value(Bytes(fork.begin() + ptrdiff_t(at),
                                                                                       fork.begin() + ptrdiff_t(at + n)))}));
      ASSERT_EQ(code, 0) << path;
    }
    ASSERT_EQ(ask(kCloseFileIO, number).second, 0) << path;
  }
  Bytes readFork(const std::string& path, uint64_t size) {
    auto [number, opened] = ask(kOpenForkAtPath, args({Value(path), Value("rsrc"), Value::integer(1, NumType::Int)}));
    EXPECT_EQ(opened, 0) << path;
    Bytes all;
    while (all.size() < size) {
      auto [block, code] = ask(kReadFileIO, args({number, longLong(int64_t(all.size())), Value::integer(1, NumType::Short),
                                                  Value::integer(int64_t(std::min<uint64_t>(kMiB, size - all.size())), NumType::Long)}));
      if (block.dataValue().empty()) break;
      all.insert(all.end(), block.dataValue().begin(), block.dataValue().end());
    }
    ask(kCloseFileIO, number);
    return all;
  }

  // ---- Step 3: what only the agent shows

  struct Catalog {
    int32_t code = 0;
    ha::FSCatalogInfo info{};
  };
  Catalog catalogOf(const std::string& path) {
    auto [record, code] = ask(kCatalogAtPath, args({Value::integer(kCatalogMask, NumType::Int), Value(path)}));
    Catalog c;
    c.code = code;
    const Bytes& b = record.dataValue();
    if (b.size() == sizeof(ha::FSCatalogInfo)) std::memcpy(&c.info, b.data(), b.size());
    return c;
  }
  // Dates within one fraction of a record, resource forks byte for byte and the ACL texts
  // of every item of both trees, one line per difference. What an item stream carries
  // (`stream`): no ACLs, and nothing of a symbolic link but its target.
  std::vector<std::string> agentSideDifferences(const fs::path& a, const fs::path& b, bool stream) {
    std::vector<std::string> out;
    for (const std::string& rel : relativePaths(a)) {
      const std::string pa = (a / rel).string(), pb = (b / rel).string();
      const bool isLink = fs::is_symlink(pa);
      if (stream && isLink) continue;
      const Catalog ca = catalogOf(pa), cb = catalogOf(pb);
      if (ca.code != cb.code || (!isLink && ca.code != 0)) {
        out.push_back(rel + ": catalog codes " + std::to_string(ca.code) + " " + std::to_string(cb.code));
        continue;
      }
      for (auto [what, x, y] : {std::tuple{"creation date", ticks(ca.info.createDate), ticks(cb.info.createDate)},
                                std::tuple{"modification date", ticks(ca.info.contentModDate), ticks(cb.info.contentModDate)}})
        if (std::llabs(x - y) > 1) out.push_back(rel + ": " + what + " " + std::to_string(x) + " " + std::to_string(y));
      if (ca.info.rsrcLogicalSize != cb.info.rsrcLogicalSize) {
        out.push_back(rel + ": resource fork sizes " + std::to_string(ca.info.rsrcLogicalSize) + " " +
                      std::to_string(cb.info.rsrcLogicalSize));
      } else if (ca.info.rsrcLogicalSize > 0 && readFork(pa, ca.info.rsrcLogicalSize) != readFork(pb, cb.info.rsrcLogicalSize)) {
        out.push_back(rel + ": resource forks differ");
      }
      if (!stream && ask(kAclText, Value(pa)) != ask(kAclText, Value(pb))) out.push_back(rel + ": ACL texts differ");
    }
    return out;
  }
  static std::string compared(const std::string& a, const std::string& b, bool stream) {
    return ha::test::commandOutput(script("mirror_comparer.py") + " " + quoted(a) + " " + quoted(b) + (stream ? " --stream" : ""));
  }

  // ---- Step 4: a load forwarded into a save

  // Loads `item` of `folder` and hands every piece to a save into `destination`, probing
  // both until both have finished: the codes of the load and the save.
  std::pair<int32_t, int32_t> forward(const std::string& folder, const std::string& item, const std::string& destination) {
    auto [load, began] = ask(kBeginLoad, args({Value(folder), Value::array({Value(item)}), Value::dictionary()}));
    EXPECT_EQ(began, 0);
    Value counted;
    EXPECT_TRUE(ha::test::waitUntil(
        [&] {
          counted = probe(load).first;
          return entry(counted, "pfDone") == 1 || entry(counted, "stat") != 1;
        },
        300));
    auto [save, saveBegan] = ask(kBeginSave, args({Value(destination), Value::dictionary({{"count", Value(uint32_t(entry(counted, "count")))},
                                                                                          {"size", Value(uint64_t(entry(counted, "size")))},
                                                                                          {"dOwner", yes()}})}));
    EXPECT_EQ(saveBegan, 0);
    auto loaded = probe(load, {{"unpause", yes()}});
    bool saveRunning = true;
    const auto handOn = [&](const Value& reply) {
      const Value* data = reply.find("data");
      if (!data || data->dataValue().empty()) return;
      const Value saved = probe(save, {{"data", *data}}).first;
      saveRunning = entry(saved, "stat") == 1;
    };
    while (loaded.first.isDictionary()) {
      handOn(loaded.first);
      if (entry(loaded.first, "stat") != 1 || !saveRunning) break;
      loaded = probe(load);
    }
    const int32_t loadCode = loaded.second;
    std::pair<Value, int32_t> saved;
    EXPECT_TRUE(ha::test::waitUntil(
        [&] {
          saved = probe(save);
          return entry(saved.first, "stat") != 1;
        },
        300));
    ask(kEnd, load);
    ask(kEnd, save);
    return {loadCode, saved.second};
  }

  // The count, size and content hash of the aggregation task for `item` of `folder`, in the
  // form mirror_hash_chain.py prints them.
  std::string aggregated(const std::string& folder, const std::string& item) {
    auto [task, began] = ask(kBeginAggregation, args({Value(folder), Value::array({Value(item)}),
                                                      Value::dictionary({{"calcHash", yes()}})}));
    EXPECT_EQ(began, 0);
    Value reply;
    EXPECT_TRUE(ha::test::waitUntil(
        [&] {
          reply = probe(task).first;
          return entry(reply, "stat") != 1;
        },
        300));
    ask(kEnd, task);
    const Value* hash = reply.find("hashValue");
    std::string hex = hash && hash->isData() ? ha::hexStringWithData(hash->dataValue()) : "none";
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return std::to_string(entry(reply, "count")) + " " + std::to_string(entry(reply, "size")) + " " + hex + "\n";
  }

  // ---- Step 5: the background delete

  int32_t deleteItems(const std::string& folder, const std::vector<std::string>& names) {
    Value items = Value::array();
    for (const auto& n : names) items.push(Value(n));
    auto [task, began] = ask(kBeginDelete, args({Value(folder), items, Value::dictionary()}));
    EXPECT_EQ(began, 0);
    EXPECT_TRUE(ha::test::waitUntil([&] { return entry(probe(task).first, "pfDone") == 1; }, 300));
    auto answer = probe(task, {{"unpause", yes()}});
    EXPECT_TRUE(ha::test::waitUntil(
        [&] {
          answer = probe(task);
          return answer.first.isNull();
        },
        300));
    ask(kEnd, task);
    return answer.second;
  }
};

TEST_F(MirrorOfATenThousandItemTree, CopyAndStreamCarryEveryItemAndADeleteEmptiesTheVolume) {
  // 1. The tree, its forks and ACL texts.
  const std::string source = (*ext4 / "tree").string();
  const std::string manifestFile = (scratch.path() / "manifest").string();
  ASSERT_EQ(std::system((script("mirror_tree_generator.py") + " 46 " + quoted(source) + " " + quoted(manifestFile)).c_str()), 0);
  const Manifest manifest(manifestFile);
  ASSERT_EQ(manifest.totals.at("items"), 10000u);
  ASSERT_FALSE(manifest.forks.empty());
  for (const auto& f : manifest.forks) ASSERT_NO_FATAL_FAILURE(writeFork(source + "/" + f.path, forkBytes(f.size, f.seed)));
  for (const auto& [rel, text] : manifest.aclTexts)
    ASSERT_EQ(ask(kSetAclText, args({Value(text), Value(source + "/" + rel)})).second, 0) << rel;
  EXPECT_NE(entriesIn((*ext4 / ".HalvoAgentForks").string()), 0u) << "the larger forks are beyond ext4's attribute room";
  for (const auto& f : {manifest.forks.front(), manifest.forks.back()})
    EXPECT_TRUE(readFork(source + "/" + f.path, f.size) == forkBytes(f.size, f.seed)) << f.path;

  // 2. The copy to xfs.
  Value::Dictionary options{{"E", yes()}, {"M", yes()}, {"7", yes()}, {"Y", yes()}};
  if (kCopyVerifiesItsWork) options["4"] = yes();
  auto [copied, copyCode] =
      ask(kCopy, args({Value(source), Value(xfs->mountPoint().string()), Value("tree"), Value::dictionary(options)}), 1800);
  ASSERT_EQ(copyCode, 0) << copied.describe();
  EXPECT_EQ(entry(copied, "8"), 0) << copied.describe();
  EXPECT_EQ(entry(copied, "Z"), int64_t(manifest.totals.at("data") + manifest.totals.at("forks"))) << copied.describe();

  // 3. The copy compared with the source.
  const std::string copy = (*xfs / "tree").string();
  EXPECT_EQ(compared(source, copy, false), "items=10000 differences=0\n");
  EXPECT_EQ(agentSideDifferences(source, copy, false), std::vector<std::string>{});

  // 4. The stream into a second folder.
  const std::string second = (*xfs / "second").string();
  ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);
  EXPECT_EQ(forward(ext4->mountPoint().string(), "tree", second), std::make_pair(0, 0));
  EXPECT_EQ(compared(source, second + "/tree", true), "items=10000 differences=0\n");
  EXPECT_EQ(agentSideDifferences(source, second + "/tree", true), std::vector<std::string>{});

  // The content hash agrees for the source, both copies and the Python chain.
  const std::string chain = ha::test::commandOutput(script("mirror_hash_chain.py") + " " + quoted(manifestFile) + " " +
                                                    quoted(ext4->mountPoint().string()) + " tree");
  ASSERT_EQ(chain.substr(0, 6), "10001 ") << chain;
  for (const std::string& folder : {ext4->mountPoint().string(), xfs->mountPoint().string(), second})
    EXPECT_EQ(aggregated(folder, "tree"), chain) << folder;

  // 5. Both copies deleted: nothing is left on xfs but the empty fork store.
  EXPECT_EQ(deleteItems(xfs->mountPoint().string(), {"tree", "second"}), 0);
  EXPECT_EQ(ha::test::commandOutput("ls -A " + quoted(xfs->mountPoint().string())), ".HalvoAgentForks\n");
  EXPECT_EQ(entriesIn((*xfs / ".HalvoAgentForks").string()), 0u);

  ask(ha::FourCC("LOGO").value, Value());
  client.close();
  EXPECT_TRUE(ha::test::waitUntil([&] { return descriptors() <= baselineDescriptors && threadCount() <= baselineThreads; }, 120))
      << "descriptors " << descriptors() << " (before the session " << baselineDescriptors << "), threads " << threadCount()
      << " (" << baselineThreads << "): " << threadNames();
}

}  // namespace
