// labels: integration
// History queries over TCP against the agent binary on loop-mounted ext4, xfs and btrfs
// volumes: a new base, then a scripted list of changes whose answers at and beneath 40 paths
// equal the model of the tree rules (tests/filemanager/ops/history_oracle.py) for every flag
// combination; changes answered at their folders, and random sequences of changes answered as
// the model of folder events says (folder_events_oracle.py: hard links in two folders, writes
// through shared mappings, folders renamed right after changes inside); gaps across an agent restart
// (kill -9) and an unmount, growing IDs, a deleted journal store, a full disk under the
// journal, a journal without fanotify and one that cannot start; the threaded form and the
// archived form.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include "agent_session_fixture.h"
#include "base/archive/sequential_archive.h"
#include "base/unique_fd.h"
#include "filemanager/macfs/mount_table.h"
#include "filemanager/ops/history_model.h"
#include "support/command_output.h"
#include "support/loop_volume.h"
#include "support/network_namespace.h"
#include "support/unmount.h"

namespace {

namespace fs = std::filesystem;
using ha::FourCC;
using ha::Value;

bool fileSystemAvailable(const std::string& type) {
  return ha::test::commandOutput("grep -w " + type + " /proc/filesystems").find(type) != std::string::npos;
}

// Changes the first byte of the file at `path` through a shared mapping: no write call, the
// kernel learns of it only when the file is closed.
bool writeThroughASharedMapping(const std::string& path) {
  ha::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size == 0) return false;
  void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return false;
  static_cast<char*>(map)[0] ^= 1;
  const bool synced = ::msync(map, size_t(st.st_size), MS_SYNC) == 0;
  return ::munmap(map, size_t(st.st_size)) == 0 && synced;
}

// Whether a group reporting folder handles with names can mark the file system of `path`.
bool journalAvailable(const std::string& path) {
  ha::UniqueFd group(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_REPORT_DFID_NAME, O_RDONLY));
  return group && ::fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE | FAN_ONDIR, AT_FDCWD,
                                  path.c_str()) == 0;
}

struct HistoryOverTheWire : ::testing::TestWithParam<std::string> {
  std::optional<ha::test::LoopVolume> volume;
  ha::test::RunningAgent agent;
  std::optional<ha::test::ProtocolClient> client;

  void SetUp() override {
    HA_REQUIRE_PRIVATE_NETWORK();
    if (!fileSystemAvailable(GetParam())) GTEST_SKIP() << GetParam() << " is not in /proc/filesystems";
    volume.emplace(GetParam());
    ASSERT_TRUE(volume->ready());
    if (!journalAvailable(mount()))
      GTEST_SKIP() << "fanotify cannot mark the file system with folder handles and names (kernel < 5.9 or no "
                      "CAP_SYS_ADMIN)";
    ::setenv("HALVOAGENT_JOURNAL_VOLUMES", mount().c_str(), 1);
    startAgent();
  }
  void startAgent() {
    ::unlink(agent.root.portFile().c_str());
    agent.process.reset();
    ASSERT_TRUE(agent.start()) << agent.log();
    client.emplace();
    ASSERT_TRUE(ha::test::logIn(*client, agent.port()));
  }
  std::string mount() const { return volume->mountPoint().string(); }
  // The image file behind the volume's loop device.
  std::string backingFile() const {
    const auto table = ha::macfs::MountTable::current();
    for (const auto& e : table.entries())
      if (e.mountPoint == mount()) {
        std::ifstream in("/sys/block/" + fs::path(e.source).filename().string() + "/loop/backing_file");
        std::string image;
        std::getline(in, image);
        return image;
      }
    return "";
  }
  std::string path(const std::string& rest) const { return rest.empty() ? mount() : mount() + "/" + rest; }

  Value call(uint32_t code, Value arguments) {
    auto reply = client->call(ha::test::agentRequest(FourCC(code), std::move(arguments)));
    EXPECT_TRUE(reply) << code;
    if (!reply) return {};
    EXPECT_EQ(reply->header.errCode, 0) << code;
    return reply->value ? *reply->value : Value();
  }
  // A query of `folder` (a path) from the device and event; no device: a new base.
  std::string query(const std::string& folder, const std::optional<std::string>& device, uint64_t event,
                    int64_t flags = 0) {
    Value::Dictionary args{{"0", Value(folder)}, {"2", Value::uinteger(event, ha::NumType::ULongLong)},
                           {"3", Value::integer(flags, ha::NumType::LongLong)}};
    if (device) args.emplace("1", Value(*device));
    const Value id = call(11902, Value(std::move(args)));
    EXPECT_TRUE(id.isString());
    return id.isString() ? id.stringValue() : "";
  }
  Value info(const std::string& id) { return call(1191, Value(id)); }
  int32_t at(const std::string& id, const std::string& p) {
    return call(1192, Value::dictionary({{"0", Value(id)}, {"1", Value(p)}})).intValue();
  }
  int32_t beneath(const std::string& id, const std::string& p) {
    return call(11921, Value::dictionary({{"0", Value(id)}, {"1", Value(p)}})).intValue();
  }
  std::pair<std::string, uint64_t> newBase(const std::string& folder) {
    const Value i = info(query(folder, std::nullopt, 0));
    return {i.find("devID")->stringValue(), i.find("sEventID")->unsignedLongLongValue()};
  }
};

// The script's changes, as paths relative to the volume root in the order they happen.
struct Change {
  std::string path;
  std::function<void(const HistoryOverTheWire&)> make;
};

TEST_P(HistoryOverTheWire, ANewBaseThenTheScriptedChangesAnswerAsTheModelForEveryFlagCombination) {
  for (const char* folder : {"a/old/inner", "gone/t/x/y", "d", "c/keep"}) fs::create_directories(path(folder));
  std::ofstream(path("d/e")) << "e";

  const std::string baseID = query(mount(), std::nullopt, 0);
  const Value baseInfo = info(baseID);
  EXPECT_EQ(at(baseID, path("d/e")), -1);  // a new base has no tree
  EXPECT_EQ(beneath(baseID, mount()), -1);
  EXPECT_EQ(baseInfo.find("sEventID")->unsignedLongLongValue(), baseInfo.find("lEventID")->unsignedLongLongValue());
  const std::string device = baseInfo.find("devID")->stringValue();
  const uint64_t base = baseInfo.find("sEventID")->unsignedLongLongValue();
  EXPECT_EQ(device.size(), 36u);

  fs::create_directories(path("a/b"));
  std::ofstream(path("a/b/deep.txt")) << "deep";
  fs::rename(path("a/old"), path("a/renamed"));
  fs::remove_all(path("gone/t"));
  fs::create_directory(path("a/.cache"));
  fs::remove(path("a/.cache"));
  fs::permissions(path("d/e"), fs::perms::owner_read);
  std::ofstream(path("phantom")) << "p";
  fs::remove(path("phantom"));
  // The folder events of those changes: the folder of each entry made, removed, moved or
  // changed, and a rescan of the moved folder.
  const std::vector<std::pair<int, std::string>> script = {
      {0, "a"},      {0, "a/b"}, {0, "a"}, {1, "a/renamed"}, {0, "gone/t/x"}, {0, "gone/t"},
      {0, "gone"},   {0, "a"},   {0, "a"}, {0, "d"},         {0, ""},         {0, ""}};

  const std::vector<std::string> tests = {
      "",           "a",          "a/b",        "a/b/deep.txt", "a/b/other",   "a/old",       "a/old/inner",
      "a/renamed",  "a/renamed/inner", "gone",  "gone/t",       "gone/t/x",    "gone/t/x/y",  "gone/other",
      "a/.cache",   "a/.cache/z", "d",          "d/e",          "d/e/f",       "phantom",     "phantom/q",
      "c",          "c/keep",     "c/keep/z",   "zzz",          "a/bb",        "ab",          "A",
      "a/B",        "d/x",        "gone/t/x/y/z", "a/renamed/x", "a/b/deep.txt/x", "c/other",  "aa/b",
      "d/e/f/g",    "b",          "gone/tt",    "a/.cache/x/y", "c/keep/z/w"};
  ASSERT_EQ(tests.size(), 40u);
  std::vector<std::string> existing;
  for (const auto& e : fs::recursive_directory_iterator(mount()))
    existing.push_back(ha::test::quoted(fs::relative(e.path(), mount()).string()));

  std::vector<std::string> cases, answers, labels;
  for (const std::string& folder : {std::string(""), std::string("a"), std::string("gone")})
    for (int64_t flags : {0, 4, 8, 12}) {
      const std::string id = query(path(folder), device, base, flags);
      EXPECT_EQ(info(id).find("sEventID")->unsignedLongLongValue(), base);
      std::vector<std::string> testPaths, got;
      for (const auto& t : tests) {
        testPaths.push_back(ha::test::quoted(path(t)));
        got.push_back("[" + std::to_string(at(id, path(t))) + "," + std::to_string(beneath(id, path(t))) + "]");
      }
      std::vector<std::string> records;
      for (const auto& [flag, s] : script) records.push_back("[" + std::to_string(flag) + "," + ha::test::quoted(s) + "]");
      cases.push_back("{\"mountPoint\":" + ha::test::quoted(mount()) + ",\"path\":" + ha::test::quoted(path(folder)) +
                      ",\"caseSensitive\":true,\"flags\":" + std::to_string(flags) +
                      ",\"existing\":" + ha::test::jsonList(existing) + ",\"records\":" + ha::test::jsonList(records) +
                      ",\"reference\":" + std::to_string(base) + ",\"oldest\":1,\"tests\":" + ha::test::jsonList(testPaths) + "}");
      answers.push_back(ha::test::jsonList(got));
      labels.push_back("'" + folder + "' flags " + std::to_string(flags));
    }
  const auto compared =
      ha::test::compareWithModel(agent.root.supportFolder() + "/cases.json", cases, answers, labels);
  EXPECT_EQ(compared.answered, compared.expected);
}

TEST_P(HistoryOverTheWire, GapsOfARestartAndAnUnmountMarkEverythingAndAQueryAfterThemIsExact) {
  fs::create_directories(path("a/b"));
  fs::create_directories(path("c"));
  auto [device, before] = newBase(path("a"));

  startAgent();  // kill -9 and a new start
  const std::string spanning = query(path("a"), device, before);
  for (const char* p : {"a", "a/b", "a/b/x", "a/zzz"}) {
    EXPECT_EQ(at(spanning, path(p)), 1) << p;
    EXPECT_EQ(beneath(spanning, path(p)), 1) << p;
  }
  auto [sameDevice, after] = newBase(path("a"));
  EXPECT_EQ(sameDevice, device);
  EXPECT_GT(after, before);  // IDs grow across kill -9
  std::ofstream(path("a/b/new")) << "x";
  const std::string exact = query(path("a"), device, after);
  EXPECT_EQ(at(exact, path("a/b")), 1);
  EXPECT_EQ(beneath(exact, path("a")), 2);
  EXPECT_EQ(at(exact, path("a")), 0);
  EXPECT_EQ(at(exact, path("c")), 0);  // outside the folder: nothing recorded there
  EXPECT_EQ(at(exact, mount()), -1);        // the mount point without its "/"
  EXPECT_EQ(at(exact, "/elsewhere/a"), -1);

  // Unmounted and mounted again while the agent runs.
  auto [unused, beforeUnmount] = newBase(path("a"));
  const std::string image = backingFile();
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(ha::test::unmountWhenFree(mount()), 0);
  ASSERT_EQ(std::system(("mount -o loop " + image + " " + mount()).c_str()), 0);
  const std::string remounted = query(path("a"), device, beforeUnmount);
  EXPECT_EQ(at(remounted, path("a/b")), 1);
  EXPECT_EQ(beneath(remounted, path("a/zzz")), 1);
  EXPECT_EQ(info(remounted).find("devID")->stringValue(), device);

  // A deleted store: a new device identifier, and a query from the old one is a new base.
  agent.process.reset();
  fs::remove_all(agent.root.supportFolder() + "/journal");
  startAgent();
  const std::string fresh = query(path("a"), device, beforeUnmount);
  EXPECT_NE(info(fresh).find("devID")->stringValue(), device);
  EXPECT_EQ(at(fresh, path("a/b")), -1);
  EXPECT_EQ(info(fresh).find("sEventID")->unsignedLongLongValue(), info(fresh).find("lEventID")->unsignedLongLongValue());
}

TEST_P(HistoryOverTheWire, TheThreadedFormAndTheArchivedForm) {
  fs::create_directories(path("a"));
  auto [device, base] = newBase(path("a"));
  std::ofstream(path("a/f")) << "x";
  const Value set = call(11903, Value::dictionary({{"0", Value(path("a"))}, {"1", Value(device)},
                                                   {"2", Value::uinteger(base, ha::NumType::ULongLong)},
                                                   {"3", Value::integer(0, ha::NumType::LongLong)}}));
  ASSERT_TRUE(set.isDictionary());
  ASSERT_LT(set.find("0")->longLongValue(), 0);  // finished within the wait
  const Value* id = set.find("1");
  ASSERT_TRUE(id && id->isString());
  EXPECT_EQ(at(id->stringValue(), path("a")), 1);
  const Value raw = call(1197, *id);
  ASSERT_TRUE(raw.isData());
  const std::string text(raw.dataValue().begin(), raw.dataValue().end());
  for (const char* part : {"VLFFSEventQuery", "VLBObject", "fse05", "fse07"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  call(1193, *id);
  EXPECT_EQ(at(id->stringValue(), path("a")), -1);
  EXPECT_TRUE(call(1191, *id).isNull());
  EXPECT_TRUE(call(1197, *id).isNull());
}

// A change is answered at the folder whose entries (or own attributes) changed: the client
// rescans a folder when its at-path test answers 1.
TEST_P(HistoryOverTheWire, ChangesAnswerAtTheFoldersTheyHappenedIn) {
  for (const char* folder : {"a", "b", "x/y", "z", "quiet", "p/c"}) fs::create_directories(path(folder));
  std::ofstream(path("b/f")) << "f";
  auto [device, base] = newBase(mount());
  std::ofstream(path("a/new")) << "n";
  std::ofstream(path("b/f"), std::ios::app) << "more";
  fs::rename(path("x/y"), path("z/y"));
  fs::permissions(path("p/c"), fs::perms::owner_all);
  const std::string id = query(mount(), device, base);
  struct Case {
    const char* path;
    int32_t at, beneath;
  };
  const Case cases[] = {
      {"a", 1, 1}, {"b", 1, 1},      // an entry made; a file written
      {"x", 1, 1}, {"z", 1, 1},      // both ends of a move
      {"z/y", 1, 1},                 // the moved folder: everything in it is new here
      {"p/c", 1, 1}, {"p", 0, 2},    // a folder's own attributes: the folder, not its parent
      {"quiet", 0, 0},               // untouched
  };
  for (const Case& c : cases) {
    EXPECT_EQ(at(id, path(c.path)), c.at) << c.path;
    EXPECT_EQ(beneath(id, path(c.path)), c.beneath) << c.path;
  }
}

// Writes the kernel reports in ways a folder event does not show at once: through a hard link
// whose other name is in another folder, and through a shared mapping (no write call at all;
// the kernel tells only when the file is closed).
TEST_P(HistoryOverTheWire, AWriteThroughAHardLinkOrASharedMappingMarksEveryFolderHoldingTheFile) {
  for (const char* folder : {"hl/x", "hl/y", "hl/quiet", "mm", "open"}) fs::create_directories(path(folder));
  std::ofstream(path("hl/x/f")) << "f";
  fs::create_hard_link(path("hl/x/f"), path("hl/y/g"));
  std::ofstream(path("mm/f")) << std::string(4096, 'm');
  std::ofstream(path("open/f")) << std::string(4096, 'o');
  auto [device, base] = newBase(mount());
  std::ofstream(path("hl/x/f"), std::ios::app) << "more";
  ASSERT_TRUE(writeThroughASharedMapping(path("mm/f")));
  // Still mapped when the query comes: nothing told yet, but it may have been written.
  ha::UniqueFd fd(::open(path("open/f").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  fd.reset();
  static_cast<char*>(map)[0] = 'w';
  const std::string id = query(mount(), device, base);
  ::munmap(map, 4096);
  for (const char* changed : {"hl/x", "hl/y", "mm", "open"}) EXPECT_EQ(at(id, path(changed)), 1) << changed;
  EXPECT_EQ(at(id, path("hl/quiet")), 0);
}

// A change inside a folder and the folder's parent renamed at once, in one batch of the
// kernel's: the changed folder answers 1 at its old path and at its new one.
TEST_P(HistoryOverTheWire, ARenameRightAfterAChangeInsideLeavesNeitherPathUnchanged) {
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) fs::create_directories(path("rn" + std::to_string(i) + "/a/x"));
  auto [device, base] = newBase(mount());
  for (int i = 0; i < kRounds; ++i) {
    const std::string rn = "rn" + std::to_string(i);
    std::ofstream(path(rn + "/a/x/new")) << "n";
    fs::rename(path(rn + "/a"), path(rn + "/b"));
  }
  const std::string id = query(mount(), device, base);
  for (int i = 0; i < kRounds; ++i)
    for (const char* sub : {"/a/x", "/b/x"}) {
      const std::string p = "rn" + std::to_string(i) + sub;
      EXPECT_NE(at(id, path(p)), 0) << p;
    }
}

// Sequences of changes made by the model's generator in folders of their own, in batches of
// 100 with a query each; every folder's answers must be the model's.
TEST_P(HistoryOverTheWire, RandomSequencesAnswerAsTheModelOfFolderEvents) {
  if (GetParam() != "ext4") GTEST_SKIP() << "run on ext4 only: the answers do not depend on the file system";
  const std::string oracle = std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/filemanager/ops/folder_events_oracle.py' ";
  constexpr int kBatches = 10, kPerBatch = 100;
  int differences = 0;
  for (int batch = 0; batch < kBatches && differences < 20; ++batch) {
    const std::string root = path("batch" + std::to_string(batch));
    fs::create_directories(root);
    const std::string args = std::to_string(batch) + " " + std::to_string(kPerBatch);
    std::istringstream script(ha::test::commandOutput(oracle + "generate " + args));
    std::vector<std::string> tests, expected;
    auto run = [&](std::istringstream in) {
      std::string op, a, b;
      in >> op >> a;
      const fs::path p = fs::path(root) / a;
      if (op == "mkdir") fs::create_directory(p);
      else if (op == "create") std::ofstream(p) << "x";
      else if (op == "write") std::ofstream(p, std::ios::app) << "y";
      else if (op == "mapwrite") EXPECT_TRUE(writeThroughASharedMapping(p)) << p;
      else if (op == "link") in >> b, fs::create_hard_link(p, fs::path(root) / b);
      else if (op == "delete" || op == "rmdir") fs::remove(p);
      else if (op == "rename") in >> b, fs::rename(p, fs::path(root) / b);
      else if (op == "chmod") in >> b, fs::permissions(p, fs::perms(std::stoi(b, nullptr, 8)));
      else ADD_FAILURE() << "unknown step " << op;
    };
    std::string line, device;
    uint64_t base = 0;
    bool based = false;
    while (std::getline(script, line)) {
      if (line.size() < 3) continue;
      if (line[0] != 'S' && !based) {
        std::tie(device, base) = newBase(mount());
        based = true;
      }
      if (line[0] == 'T') tests.push_back(line.substr(2));
      else run(std::istringstream(line.substr(2)));
    }
    std::istringstream model(ha::test::commandOutput(oracle + "answer " + args + " '" + root + "'"));
    const std::string id = query(mount(), device, base);
    for (const std::string& t : tests) {
      std::string want;
      std::getline(model, want);
      const std::string got = "[" + std::to_string(at(id, root + "/" + t)) + "," +
                              std::to_string(beneath(id, root + "/" + t)) + "]";
      if (got != want && ++differences <= 20) ADD_FAILURE() << "batch " << batch << " " << t << ": " << got << ", model " << want;
    }
    call(1193, Value(id));
    fs::remove_all(root);  // the volume has room for the folders of a few batches only
  }
}

// The journal's own folder on a small volume that fills up: what changed meanwhile still
// answers 1, and once there is room again the journal records as before.
TEST_P(HistoryOverTheWire, AFullDiskUnderTheJournalLosesNoChange) {
  if (GetParam() != "ext4") GTEST_SKIP() << "the watched volume's type does not matter here";
  agent.process.reset();
  ha::test::LoopVolume small("ext4", 8 << 20);
  ASSERT_TRUE(small.ready());
  const std::string store = agent.root.supportFolder() + "/journal";
  fs::remove_all(store);
  fs::create_directories(store);
  ASSERT_EQ(::mount(small.mountPoint().c_str(), store.c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unbind {
    std::string at;
    ~Unbind() { ::umount2(at.c_str(), MNT_DETACH); }
  } unbind{store};
  startAgent();
  fs::create_directories(path("full"));
  fs::create_directories(path("calm"));
  auto [device, base] = newBase(mount());

  {  // fill it, as root may (the blocks kept for root too)
    std::ofstream filler(small / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'z');
    while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
    }
  }
  // Far more records than the blocks the file system still had in hand hold (about 10 KiB).
  constexpr int kFolders = 500;
  for (int i = 0; i < kFolders; ++i) {
    fs::create_directory(path("full/d" + std::to_string(i)));
    std::ofstream(path("full/d" + std::to_string(i) + "/f")) << "x";
  }
  fs::create_directories(path("full/e"));
  std::ofstream(path("full/e/f")) << "x";
  const std::string whileFull = query(mount(), device, base);
  EXPECT_EQ(at(whileFull, path("full")), 1);
  for (int i = 0; i < kFolders; i += 7) EXPECT_EQ(at(whileFull, path("full/d" + std::to_string(i))), 1) << i;
  EXPECT_EQ(at(whileFull, path("full/e")), 1);
  EXPECT_EQ(at(whileFull, path("calm")), 0);  // outside the lost records' tree
  EXPECT_NE(agent.log().find("failed writing its records (errno 28"), std::string::npos) << agent.log();

  fs::remove(small / "filler");
  {  // blocks freed come back once the file system's own journal committed the removal
    ha::UniqueFd at(::open(small.mountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::syncfs(at.get()), 0);
  }
  const std::string afterwards = query(mount(), device, base);  // the kept mark is written now
  EXPECT_EQ(at(afterwards, path("full/e")), 1);
  auto [sameDevice, roomy] = newBase(mount());
  EXPECT_EQ(sameDevice, device);
  std::ofstream(path("calm/g")) << "y";
  const std::string again = query(mount(), device, roomy);
  EXPECT_EQ(at(again, path("calm")), 1);
  EXPECT_EQ(at(again, path("full")), 0);  // the mark was written once, not handed out for ever
  EXPECT_EQ(at(again, path("full/e")), 0);
  agent.process.reset();
}

// Where fanotify is refused the journal watches with inotify and says so; nothing that
// changed answers "unchanged".
TEST_P(HistoryOverTheWire, WithoutFanotifyAQueryNeverAnswersUnchangedForAChange) {
  if (GetParam() != "ext4") GTEST_SKIP() << "the watched volume's type does not matter here";
  agent.process.reset();
  ::setenv("HALVOAGENT_JOURNAL_NO_FANOTIFY", "1", 1);
  startAgent();
  ::unsetenv("HALVOAGENT_JOURNAL_NO_FANOTIFY");
  EXPECT_NE(agent.log().find("cannot use fanotify"), std::string::npos) << agent.log();
  for (const char* folder : {"a", "b/c", "quiet"}) fs::create_directories(path(folder));
  auto [device, base] = newBase(mount());
  std::ofstream(path("a/new")) << "n";
  fs::create_directories(path("b/c/d"));
  std::ofstream(path("b/c/d/deeper")) << "n";  // in a folder made after the watches were placed
  const std::string id = query(mount(), device, base);
  for (const char* p : {"a", "b/c", "b/c/d", "quiet"}) {
    const int32_t answer = at(id, path(p));
    EXPECT_TRUE(answer == 1 || answer == -1) << p << ": " << answer;
  }
  auto [sameDevice, later] = newBase(mount());
  std::ofstream(path("b/c/d/last")) << "n";
  const std::string next = query(mount(), device, later);
  EXPECT_NE(at(next, path("b/c/d")), 0);
}

// A journal that cannot start (here: its folder cannot be made) answers every query as a
// reset history, and the log says so once.
TEST_P(HistoryOverTheWire, AJournalThatCannotStartAnswersEveryQueryAsAReset) {
  if (GetParam() != "ext4") GTEST_SKIP() << "the watched volume's type does not matter here";
  agent.process.reset();
  const std::string store = agent.root.supportFolder() + "/journal";
  fs::remove_all(store);
  std::ofstream(store) << "not a folder";
  startAgent();
  fs::create_directories(path("a"));
  const Value first = info(query(mount(), std::nullopt, 0));
  ASSERT_TRUE(first.isDictionary());
  const std::string device = first.find("devID")->stringValue();
  EXPECT_FALSE(device.empty());
  std::ofstream(path("a/f")) << "x";
  const std::string id = query(mount(), device, 5);
  EXPECT_EQ(at(id, path("a")), -1);  // no tree: everything must be rescanned
  EXPECT_EQ(beneath(id, mount()), -1);
  EXPECT_EQ(info(id).find("sEventID")->unsignedLongLongValue(), info(id).find("lEventID")->unsignedLongLongValue());
  const std::string log = agent.log();
  const auto line = log.find("cannot start");
  EXPECT_NE(line, std::string::npos) << log;
  EXPECT_EQ(log.find("cannot start", line + 1), std::string::npos) << "logged more than once";
  agent.process.reset();
  fs::remove(store);
}

// fanotify groups are few for the whole system (128 for all of root's processes): the
// journals of many volumes share one, and the observers' deep watches one more.
TEST(HistoryGroups, TheJournalsOfTwentyVolumesAndTheObserversHoldAtMostTwoFanotifyGroups) {
  HA_REQUIRE_PRIVATE_NETWORK();
  std::vector<std::unique_ptr<ha::test::LoopVolume>> volumes;
  std::string mounts;
  for (int i = 0; i < 20; ++i) {
    volumes.push_back(std::make_unique<ha::test::LoopVolume>("ext4"));
    ASSERT_TRUE(volumes.back()->ready());
    mounts += (mounts.empty() ? "" : ":") + volumes.back()->mountPoint().string();
  }
  if (!journalAvailable(volumes.front()->mountPoint().string())) GTEST_SKIP() << "no fanotify with folder handles";
  ::setenv("HALVOAGENT_JOURNAL_VOLUMES", mounts.c_str(), 1);
  ha::test::RunningAgent agent;
  ASSERT_TRUE(agent.start()) << agent.log();
  ha::test::ProtocolClient client;
  ASSERT_TRUE(ha::test::logIn(client, agent.port()));
  for (int i = 0; i < 3; ++i) {  // deep observers on three of the volumes
    fs::create_directories(*volumes[size_t(i)] / "tree");
    auto reply = client.call(ha::test::agentRequest(FourCC(11852), Value((*volumes[size_t(i)] / "tree").string())));
    ASSERT_TRUE(reply && reply->value && reply->value->isString());
  }
  // Every journal started and recorded: a query of each volume has its own journal.
  for (const auto& volume : volumes) {
    auto reply = client.call(ha::test::agentRequest(
        FourCC(11902), Value::dictionary({{"0", Value(volume->mountPoint().string())},
                                          {"2", Value::uinteger(0, ha::NumType::ULongLong)},
                                          {"3", Value::integer(0, ha::NumType::LongLong)}})));
    ASSERT_TRUE(reply && reply->value && reply->value->isString()) << volume->mountPoint();
  }
  EXPECT_EQ(agent.log().find("cannot use fanotify"), std::string::npos) << agent.log();
  int groups = 0;
  const std::string fdinfo = "/proc/" + std::to_string(agent.process->pid()) + "/fdinfo";
  for (const auto& e : fs::directory_iterator(fdinfo)) {
    std::ifstream in(e.path());
    std::string line;
    bool fanotify = false;
    while (std::getline(in, line)) fanotify = fanotify || line.rfind("fanotify", 0) == 0;
    groups += fanotify;
  }
  EXPECT_LE(groups, 2);
  EXPECT_GE(groups, 1);
  agent.process.reset();
  ::unsetenv("HALVOAGENT_JOURNAL_VOLUMES");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HistoryOverTheWire, ::testing::Values("ext4", "xfs", "btrfs"));

}  // namespace
