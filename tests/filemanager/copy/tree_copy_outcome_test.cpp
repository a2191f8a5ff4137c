// labels: unit concurrency
// What a client finds after a folder tree is copied, checked against the source tree item by
// item and against the record's counters computed from the fixture: whatever order the copy
// takes through the tree and however many threads it uses, every item ends up whole and
// with its source's information, a failure names its item, and nothing is left half-written
// under a name of the copy.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/classic_dates.h"
#include "filemanager/copy/copy_with_params.h"
#include "filemanager/copy/fork_copy.h"
#include "filemanager/core/copy_params.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/core/progress_delegate.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/store.h"
#include "support/temp_dir.h"

using namespace ha;
namespace fs = std::filesystem;

namespace {

// Dates travel in the catalog record, in steps of 1/65536 s (1/65535 where a date is
// converted): a copied date may differ from its source by less than one step, never more.
constexpr int64_t kDateStepNs = 1000000000 / 65535 + 1;

int64_t nanoseconds(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that differ from file to file: a generator seeded by the file's name.
std::string distinctBytes(const std::string& seed, size_t size) {
  uint32_t x = uint32_t(std::hash<std::string>{}(seed)) | 1;
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x);
  }
  return bytes;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The user attributes of an item (not following a link), by name.
std::map<std::string, std::string> userAttributes(const std::string& path) {
  std::map<std::string, std::string> found;
  char names[4096];
  const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < size; at += ssize_t(std::strlen(names + at)) + 1) {
    const std::string name = names + at;
    if (name.rfind("user.", 0) != 0) continue;
    char value[4096];
    const ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    found[name] = length < 0 ? "<unreadable>" : std::string(value, size_t(length));
  }
  return found;
}

// Every item under `root`, as paths relative to it (links not followed).
std::set<std::string> itemsUnder(const std::string& root) {
  std::set<std::string> items;
  for (const auto& entry : fs::recursive_directory_iterator(root)) items.insert(fs::relative(entry.path(), root).string());
  return items;
}

// The folders of `folder` in the order its listing gives them.
std::vector<std::string> foldersInListingOrder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st {};
    if (name != "." && name != ".." && ::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// The destination holds the source's items and nothing else, each of the same kind with
// the same bytes or link text, mode, owner, group, modification date and user attributes.
void expectSameTree(const std::string& source, const std::string& copy) {
  ASSERT_EQ(itemsUnder(copy), itemsUnder(source)) << "the copy holds exactly the source's items";
  for (const std::string& item : itemsUnder(source)) {
    SCOPED_TRACE(item);
    const std::string from = source + "/" + item, to = copy + "/" + item;
    struct stat a {}, b {};
    ASSERT_EQ(::lstat(from.c_str(), &a), 0);
    ASSERT_EQ(::lstat(to.c_str(), &b), 0);
    ASSERT_EQ(a.st_mode & S_IFMT, b.st_mode & S_IFMT);
    if (S_ISREG(a.st_mode)) {
      EXPECT_EQ(b.st_size, a.st_size);
      EXPECT_TRUE(contentOf(to) == contentOf(from)) << "bytes differ";
    }
    if (S_ISLNK(a.st_mode)) {
      EXPECT_EQ(fs::read_symlink(to), fs::read_symlink(from));
    } else {
      EXPECT_EQ(b.st_mode & 07777, a.st_mode & 07777);
    }
    EXPECT_EQ(b.st_uid, a.st_uid);
    EXPECT_EQ(b.st_gid, a.st_gid);
    EXPECT_LT(std::llabs(nanoseconds(b.st_mtim) - nanoseconds(a.st_mtim)), kDateStepNs)
        << "modified " << a.st_mtim.tv_sec << "." << a.st_mtim.tv_nsec << ", copy " << b.st_mtim.tv_sec << "."
        << b.st_mtim.tv_nsec;
    EXPECT_EQ(userAttributes(to), userAttributes(from));
  }
}

// What a copy that stopped early leaves: only items of the source, and every file there
// whole (never one half-written, nor one under a name the source does not have).
void expectOnlyWholeItems(const std::string& source, const std::string& copy) {
  for (const std::string& item : itemsUnder(copy)) {
    SCOPED_TRACE(item);
    struct stat a {}, b {};
    ASSERT_EQ(::lstat((source + "/" + item).c_str(), &a), 0) << "an item the source does not have";
    ASSERT_EQ(::lstat((copy + "/" + item).c_str(), &b), 0);
    ASSERT_EQ(a.st_mode & S_IFMT, b.st_mode & S_IFMT);
    if (S_ISREG(a.st_mode)) {
      EXPECT_TRUE(contentOf(copy + "/" + item) == contentOf(source + "/" + item)) << "not whole";
    }
  }
}

// A tree of folders "d0".."d<n-1>" per level, `widths` giving n level by level, and two
// files "f0", "f1" of distinct bytes and sizes (up to three 4 KiB blocks) in every folder.
void buildTree(const std::string& root, std::vector<int> widths) {
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0) << root;
  for (int f = 0; f < 2; ++f) {
    const std::string file = root + "/f" + std::to_string(f);
    writeFile(file, distinctBytes(file, 1 + std::hash<std::string>{}(file) % 12000));
  }
  if (widths.empty()) return;
  const int width = widths.front();
  widths.erase(widths.begin());
  for (int i = 0; i < width; ++i) ASSERT_NO_FATAL_FAILURE(buildTree(root + "/d" + std::to_string(i), widths));
}

// The record as the client's defaults and the path form leave it, with 4 KiB buffers so
// that most files take more than one block.
CopyParams recordForCopy() {
  CopyParams p{};
  p.options.preserveEAs = 1;
  p.options.bufferSize = 4096;
  p.figures.metadataErrors = std::make_shared<Value>(Value::array());
  return p;
}

struct TreeCopyOutcome : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  std::string path(const std::string& name) const { return (dir / name).string(); }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners and groups of others are given only as root";
    ASSERT_EQ(::mkdir(path("to").c_str(), 0755), 0);
  }
  int32_t copyTree(VLFileManager& manager, const std::string& from, const std::string& name, CopyParams& p,
                   const std::string& into = "to") {
    return copy::copyObjectAtPath(manager, manager.store(), from, path(into), name, p).value;
  }
};

// The figures the record should hold after a whole copy of a tree.
struct TreeFigures {
  int files = 0, folders = 0;  // regular files; folders, the top one included
  uint64_t dataSize = 0;
  int64_t latestNs = 0;        // the latest modification among files and folders
};

TreeFigures figuresOf(const std::string& root) {
  TreeFigures t;
  auto count = [&](const std::string& at) {
    struct stat st {};
    ::lstat(at.c_str(), &st);
    if (S_ISLNK(st.st_mode)) return;  // links count neither as items nor for size or date
    S_ISDIR(st.st_mode) ? ++t.folders : ++t.files;
    if (S_ISREG(st.st_mode)) t.dataSize += uint64_t(st.st_size);
    t.latestNs = std::max(t.latestNs, nanoseconds(st.st_mtim));
  };
  count(root);
  for (const std::string& item : itemsUnder(root)) count(root + "/" + item);
  return t;
}

// A wide and deep tree with every kind of item and information a copy must carry. Every
// item gets an owner, group and modification date of its own (with nanoseconds), dates
// set last and deepest first so that nothing written later moves them.
void buildRichTree(const std::string& top) {
  ASSERT_NO_FATAL_FAILURE(buildTree(top, {5, 4, 3}));
  writeFile(top + "/d0/empty", "");
  {
    const int fd = ::open((top + "/d1/d1/holey").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, (1 << 20) + 3), 4);
    ::close(fd);
  }
  ASSERT_EQ(::symlink("f0", (top + "/d2/link").c_str()), 0);
  // One file under two names in different branches of the tree.
  ASSERT_EQ(::link((top + "/d0/d0/d0/f1").c_str(), (top + "/d4/d3/d2/twin").c_str()), 0);
  ASSERT_EQ(::chmod((top + "/d3").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((top + "/d4/d2").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((top + "/d1/d0/d1").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((top + "/d2/d1/f0").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((top + "/d2/d1/f1").c_str(), 0755), 0);

  std::vector<std::string> items{""};
  for (const std::string& item : itemsUnder(top)) items.push_back("/" + item);
  int n = 0;
  for (const std::string& item : items) {
    const std::string at = top + item;
    ++n;
    ASSERT_EQ(::lchown(at.c_str(), uid_t(1000 + n % 7), gid_t(2000 + n % 5)), 0) << at;
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    if (n % 3 == 0 && !S_ISLNK(st.st_mode)) {
      const std::string value = "x of " + item;
      ASSERT_EQ(::setxattr(at.c_str(), "user.x", value.data(), value.size(), 0), 0) << at;
    }
  }
  // Dates: deepest first; the latest among files and folders is one deep folder's, and the
  // link is later still (a link is no counted item).
  std::sort(items.begin(), items.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  n = 0;
  for (const std::string& item : items) {
    ++n;
    struct timespec times[2] = {{1300000000 + n * 1001, (n * 123456789L + 987654321L) % 1000000000L}, {}};
    if (item == "/d2/d3/d1") times[0] = {1600000000, 999999999};
    if (item == "/d2/link") times[0] = {1700000000, 5};
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (top + item).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << item;
  }
}

TEST_F(TreeCopyOutcome, AWideDeepTreeArrivesWholeWithEveryItemsInformationAndTheFiguresOfItsItems) {
  ASSERT_NO_FATAL_FAILURE(buildRichTree(path("top")));
  const TreeFigures expected = figuresOf(path("top"));
  ASSERT_EQ(expected.folders, 1 + 5 + 20 + 60);
  ASSERT_EQ(expected.files, 2 * expected.folders + 3);  // two a folder, the empty, the holey and the twin

  for (const bool tracked : {true, false}) {
    SCOPED_TRACE(tracked ? "latest date tracked" : "latest date not tracked");
    const std::string name = tracked ? "tracked" : "untracked";
    CopyParams p = recordForCopy();
    p.options.trackLatestDate = tracked;
    ASSERT_EQ(copyTree(*fm, path("top"), name, p), 0);
    EXPECT_EQ(p.failure.source, 0);
    EXPECT_EQ(p.failure.destination, 0);
    EXPECT_FALSE(p.failure.path);
    ASSERT_NO_FATAL_FAILURE(expectSameTree(path("top"), path("to/" + name)));
    if (tracked) {
      EXPECT_EQ(p.figures.itemsCopied, expected.files + expected.folders - 1) << "the top folder is not counted";
      EXPECT_EQ(p.figures.totalDataSize, expected.dataSize);
      const std::optional<double> latest = GU_DateFromUTCDateTime(p.figures.latestDate);
      ASSERT_TRUE(latest);
      EXPECT_NEAR(*latest, double(expected.latestNs) / 1e9 - kSecondsFrom1970To2001, 2.0 / 65535);
    } else {
      EXPECT_EQ(p.figures.itemsCopied, expected.files + expected.folders);
      EXPECT_TRUE(GU_IsEmptyUTCDateTime(p.figures.latestDate));
    }
  }
}

// The Linux store whose transfers fail (5, EIO) for one source file or for the files of one
// destination folder, whichever way the copy moves their bytes. A descriptor is matched by
// the path the kernel gives it, which for a file not yet named is its folder's path too.
struct FailingTransfersStore : macfs::LinuxStore {
  std::string unreadableFile;
  std::string unwritableFolder;  // ends with '/'
  std::atomic<int> failures{0};

  static std::string pathOf(int fd) {
    char at[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), at, sizeof at);
    return n > 0 ? std::string(at, size_t(n)) : std::string();
  }
  bool refusesRead(int fd) { return !unreadableFile.empty() && pathOf(fd) == unreadableFile && ++failures; }
  bool refusesWrite(int fd) {
    return !unwritableFolder.empty() && pathOf(fd).rfind(unwritableFolder, 0) == 0 && ++failures;
  }
  macfs::Result<uint64_t> readForkAt(int fd, uint64_t offset, uint8_t* buffer, size_t length, size_t room,
                                     macfs::ReadFrom from) override {
    if (refusesRead(fd)) return macfs::Failure{5};
    return LinuxStore::readForkAt(fd, offset, buffer, length, room, from);
  }
  macfs::Result<uint64_t> writeForkAt(int fd, uint64_t offset, std::span<const uint8_t> bytes) override {
    if (refusesWrite(fd)) return macfs::Failure{5};
    return LinuxStore::writeForkAt(fd, offset, bytes);
  }
  macfs::Result<uint64_t> copyForkRange(int from, int to, uint64_t offset, uint64_t count) override {
    if (refusesRead(from) || refusesWrite(to)) return macfs::Failure{5};
    return LinuxStore::copyForkRange(from, to, offset, count);
  }
};

// A file that cannot be read, or not written, three folders down in the first, the middle
// or the last folder of the top folder's listing: the copy fails, names the file on the side that failed, and leaves nothing of that file and no item that
// is not whole.
TEST_F(TreeCopyOutcome, AFailureDeepInOneFolderNamesItsFileAndLeavesOnlyWholeItems) {
  const std::string top = path("top");
  ASSERT_NO_FATAL_FAILURE(buildTree(top, {5, 3, 2}));
  const std::vector<std::string> listed = foldersInListingOrder(top);
  ASSERT_EQ(listed.size(), 5u);
  // The one file of a folder of its own three levels below each folder of the top folder.
  auto victimFolder = [&](const std::string& first) {
    const std::string second = first + "/" + foldersInListingOrder(top + "/" + first).back();
    return second + "/" + foldersInListingOrder(top + "/" + second).front() + "/victim-folder";
  };
  for (const std::string& first : listed) {
    ASSERT_EQ(::mkdir((top + "/" + victimFolder(first)).c_str(), 0755), 0);
    writeFile(top + "/" + victimFolder(first) + "/victim", distinctBytes(first, 20000));
  }

  struct Case {
    const char* what;
    size_t position;  // in the top folder's listing
    bool sourceSide;
  };
  const Case cases[] = {
      {"first folder, unreadable", 0, true},           {"middle folder, unreadable", 2, true},
      {"last folder, unreadable", 4, true},            {"first folder, unwritable", 0, false},
      {"middle folder, unwritable", 2, false},         {"last folder, unwritable", 4, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "copy" + std::to_string(n++);
    const std::string inside = victimFolder(listed[c.position]) + "/victim";
    const std::string from = top + "/" + inside, to = path("to/" + name) + "/" + inside;
    auto store = std::make_shared<FailingTransfersStore>();
    if (c.sourceSide) {
      store->unreadableFile = from;
    } else {
      store->unwritableFolder = to.substr(0, to.rfind('/') + 1);
    }
    auto manager = VLFileManager::create(store);
    CopyParams p = recordForCopy();
    const int32_t result = copyTree(*manager, top, name, p);
    EXPECT_NE(result, 0);
    EXPECT_NE(result, -128);
    EXPECT_GT(store->failures.load(), 0) << "the copy moved the file's bytes another way";
    EXPECT_EQ(p.failure.source, c.sourceSide ? 1 : 0);
    EXPECT_EQ(p.failure.destination, c.sourceSide ? 0 : 1);
    ASSERT_TRUE(p.failure.path);
    EXPECT_EQ(p.failure.path->stringValue(), c.sourceSide ? from : to);
    EXPECT_NE(::access(to.c_str(), F_OK), 0) << "the file that failed is removed";
    ASSERT_NO_FATAL_FAILURE(expectOnlyWholeItems(top, path("to/" + name)));
  }
}

// The Linux store that refuses one extended attribute ("refuse") on every item.
struct AttributeRefusingStore : macfs::LinuxStore {
  macfs::Status setAttribute(const macfs::Item& item, const std::string& name, const Bytes& value,
                             macfs::LinkMode mode) override {
    if (name == "refuse" || name == "user.refuse") return macfs::Failure{1};
    return LinuxStore::setAttribute(item, name, value, mode);
  }
};

// Attributes that cannot be written, on files and folders in several branches of the
// tree, give one entry each with the attribute step's code and the copied item's path, and
// the copy goes on and succeeds: the rest of those items' information (mode, dates) is
// still applied after the refusal.
TEST_F(TreeCopyOutcome, MetadataErrorsFromEveryBranchAreEachListedOnce) {
  const std::string top = path("top");
  ASSERT_NO_FATAL_FAILURE(buildTree(top, {5, 3, 2}));
  const std::vector<std::string> refused = {"/d0/d1/d0/f1", "/d0/d2", "/d2/d0/d1/f0", "/d2/f1",
                                            "/d4/d2/d1",    "/d4/d2/d1/f0", "/d3/d0/d0/f0"};
  for (const std::string& item : refused) {
    ASSERT_EQ(::setxattr((top + item).c_str(), "user.refuse", item.data(), item.size(), 0), 0) << item;
    ASSERT_EQ(::chmod((top + item).c_str(), 0750), 0);
  }
  // Dates last, a folder's after its file's.
  std::vector<std::string> items = refused;
  std::sort(items.begin(), items.end(), std::greater<>());
  for (const std::string& item : items) {
    const struct timespec times[2] = {{1400000000, 123456789}, {1400000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (top + item).c_str(), times, 0), 0);
  }
  auto manager = VLFileManager::create(std::make_shared<AttributeRefusingStore>());
  CopyParams p = recordForCopy();
  p.options.recordMetadataErrors = 1;
  p.options.returnMetadataErrors = 1;
  ASSERT_EQ(copyTree(*manager, top, "copy", p), 0);

  std::multiset<std::string> listed;
  ASSERT_TRUE(p.figures.metadataErrors && p.figures.metadataErrors->isArray());
  for (const Value& entry : p.figures.metadataErrors->arrayValue()) {
    const Value* code = entry.find("E");
    const Value* at = entry.find("P");
    ASSERT_TRUE(code && at) << entry.describe();
    EXPECT_EQ(code->intValue(), -32022) << entry.describe();
    listed.insert(at->stringValue());
  }
  std::multiset<std::string> expected;
  for (const std::string& item : refused) expected.insert(path("to/copy") + item);
  EXPECT_EQ(listed, expected);
  for (const std::string& item : refused) {
    SCOPED_TRACE(item);
    struct stat st {};
    ASSERT_EQ(::stat((path("to/copy") + item).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  }
}

// Every tick read lies 30 ticks after the one before, so that every block is reported.
struct EveryBlockReported {
  EveryBlockReported() {
    copy::setCopyTickSource([n = std::make_shared<std::atomic<uint32_t>>(0)] { return n->fetch_add(30); });
  }
  ~EveryBlockReported() { copy::setCopyTickSource({}); }
};

// A delegate that asks to abort from its `abortAt`th report on (never when 0), counting
// the reports.
struct AbortingDelegate : VLCopyProgressDelegate {
  explicit AbortingDelegate(int at) : abortAt(at) {}
  const int abortAt;
  std::atomic<int> reports{0};
  bool completedBlockCopy(uint64_t) override {
    ++reports;
    return true;
  }
  bool abortFileCopy() override { return abortAt > 0 && reports.load() >= abortAt; }
  bool skipFileCopy() override { return false; }
  bool pauseFileCopy() override { return false; }
};

// A copy aborted by its delegate at its first report, halfway or at its last ends as
// cancelled by the user and leaves only whole files under their names.
TEST_F(TreeCopyOutcome, ACopyAbortedWhileUnderWayEndsCancelledWithOnlyWholeFiles) {
  const std::string top = path("top");
  ASSERT_NO_FATAL_FAILURE(buildTree(top, {3, 3, 2}));
  EveryBlockReported ticks;
  auto counting = std::make_shared<AbortingDelegate>(0);
  CopyParams whole = recordForCopy();
  whole.options.uiDelegate = counting;
  ASSERT_EQ(copyTree(*fm, top, "whole", whole), 0);
  const int reports = counting->reports.load();
  ASSERT_GT(reports, 10) << "a copy of this tree reports many blocks";

  struct Case {
    const char* what;
    int abortAt;
    bool partOfTheTree;  // the copy holds some of the source's items, not all
  };
  const Case cases[] = {
      {"at the first report", 1, false}, {"halfway", reports / 2, true}, {"at the last report", reports, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "aborted" + std::to_string(n++);
    auto delegate = std::make_shared<AbortingDelegate>(c.abortAt);
    CopyParams p = recordForCopy();
    p.options.uiDelegate = delegate;
    EXPECT_EQ(copyTree(*fm, top, name, p), -128);
    ASSERT_NO_FATAL_FAILURE(expectOnlyWholeItems(top, path("to/" + name)));
    if (c.partOfTheTree) {
      const size_t copied = itemsUnder(path("to/" + name)).size();
      EXPECT_GT(copied, 0u);
      EXPECT_LT(copied, itemsUnder(top).size()) << "the copy stopped when asked, not at its end";
    }
  }
}

TEST_F(TreeCopyOutcome, TwoCopiesOfOneTreeAtOnceAreBothWhole) {
  ASSERT_NO_FATAL_FAILURE(buildRichTree(path("top")));
  const std::string into[2] = {"to", "elsewhere"};
  ASSERT_EQ(::mkdir(path(into[1]).c_str(), 0755), 0);
  int32_t results[2] = {-1, -1};
  std::thread copies[2];
  for (int t = 0; t < 2; ++t)
    copies[t] = std::thread([&, t] {
      CopyParams p = recordForCopy();
      results[t] = copyTree(*fm, path("top"), "copy", p, into[t]);
    });
  for (auto& t : copies) t.join();
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(into[t]);
    EXPECT_EQ(results[t], 0);
    ASSERT_NO_FATAL_FAILURE(expectSameTree(path("top"), path(into[t] + "/copy")));
  }
}

}  // namespace
