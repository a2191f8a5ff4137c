// labels: unit
// The tree copy in this process, on the machine's own store in a temporary folder: what a
// record asks for and what the copy reports back when the source changes, is busy, or the
// copy raises, and a POSIX ACL without a text form; the hard-link match and drop-box rules
// as tables.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <stdexcept>

#include "../console_capture.h"
#include "base/classic_dates.h"
#include "base/errors.h"
#include "base/general_utilities.h"
#include "filemanager/copy/copy_with_params.h"
#include "filemanager/copy/destination_folder_cache.h"
#include "filemanager/copy/fork_copy.h"
#include "filemanager/copy/hard_link_match.h"
#include "filemanager/copy/tree_copy.h"
#include "filemanager/copy/tree_copy_parts.h"
#include "filemanager/core/progress_delegate.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/private_attributes.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/collected_entry.h"
#include "support/command_output.h"
#include "support/loop_volume.h"
#include "support/temp_dir.h"

using namespace ha;

namespace {

void writeBytes(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < size; ++i) out.put(char(i * 13));
}

void setTime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A delegate that runs `onBlock` at every report and never stops the copy.
struct BlockDelegate : VLCopyProgressDelegate {
  std::function<void()> onBlock;
  bool completedBlockCopy(uint64_t) override {
    if (onBlock) onBlock();
    return false;
  }
  bool abortFileCopy() override { return false; }
  bool skipFileCopy() override { return false; }
  bool pauseFileCopy() override { return false; }
};

// Every tick read lies 30 ticks after the one before, so every block is reported.
struct FastTicks {
  FastTicks() {
    copy::setCopyTickSource([n = std::make_shared<std::atomic<uint32_t>>(0)] { return n->fetch_add(30); });
  }
  ~FastTicks() { copy::setCopyTickSource({}); }
};

struct TreeCopy : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();
  std::string path(const std::string& name) const { return (dir / name).string(); }
  void SetUp() override { ASSERT_EQ(::mkdir(path("to").c_str(), 0755), 0); }
  // A record as the path form completes it, with 4 KiB buffers.
  CopyParams params() {
    CopyParams p{};
    p.options.preserveEAs = 1;
    p.figures.metadataErrors = std::make_shared<Value>(Value::array());
    p.options.bufferSize = 4096;
    return p;
  }
  int32_t copyByPath(const std::string& from, const std::string& name, CopyParams& p) {
    return copy::copyObjectAtPath(*fm, fm->store(), from, path("to"), name, p).value;
  }
};

TEST_F(TreeCopy, ASourceThatGrowsWhileItIsCopiedGivesSourceChangedWithTheAuditLines) {
  writeBytes(path("growing"), 10000);
  FastTicks ticks;
  auto delegate = std::make_shared<BlockDelegate>();
  delegate->onBlock = [&] { std::ofstream(path("growing"), std::ios::app) << "more"; };
  fm->setAuditEnabled(true);
  test::ConsoleCapture console;
  CopyParams p = params();
  p.options.verifyCopy = 1;
  p.options.uiDelegate = delegate;
  EXPECT_EQ(copyByPath(path("growing"), "copy", p), copy::kSourceChangedErr);
  EXPECT_TRUE(p.failure.source);
  ASSERT_TRUE(p.failure.path);
  EXPECT_EQ(p.failure.path->stringValue(), path("growing"));
  EXPECT_EQ(console.linesContaining("<Error:> Logical EOF mismatch:").size(), 1u);
  EXPECT_EQ(console.linesContaining("<Error:> Data: ").size(), 1u);
  EXPECT_EQ(console.linesContaining("<Error:> Resource: 0 vs 0").size(), 1u);
}

TEST_F(TreeCopy, ABusySourceIsReadAgainAfterTheWait) {
  writeBytes(path("busy"), 5000);
  const char info[32] = {'b', 's', 'y', ' ', 'M', 'A', 'C', 'S'};
  ASSERT_EQ(::setxattr(path("busy").c_str(), "user.com.apple.FinderInfo", info, sizeof info, 0), 0);
  static std::vector<double> waits;
  waits.clear();
  copy::setBusySourceWait([](double seconds) { waits.push_back(seconds); });
  CopyParams p = params();
  p.options.verifyCopy = 1;
  EXPECT_EQ(copyByPath(path("busy"), "copy", p), 0);
  copy::setBusySourceWait(nullptr);
  EXPECT_EQ(waits, std::vector<double>{2.0});
}

TEST_F(TreeCopy, AnExceptionWhileCopyingEndsTheCopyWithTheExceptionCodeAndTwoLines) {
  writeBytes(path("file"), 100);
  FastTicks ticks;
  auto delegate = std::make_shared<BlockDelegate>();
  delegate->onBlock = [] { throw std::runtime_error("delegate failed"); };
  test::ConsoleCapture console;
  CopyParams p = params();
  p.options.uiDelegate = delegate;
  EXPECT_EQ(copyByPath(path("file"), "copy", p), copy::kExceptionCaughtErr);
  EXPECT_EQ(console.linesContaining("<Error:> Exception in VLCoreFileCopy - main: delegate failed").size(), 1u);
  EXPECT_EQ(console.linesContaining("<Error:> Stack trace: ").size(), 1u);
}

TEST_F(TreeCopy, AFolderCountsItsFilesAndTheLatestDateAmongAllThreeItems) {
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  writeBytes(path("folder/a"), 10);
  writeBytes(path("folder/b"), 20);
  setTime(path("folder/a"), 1500000000);
  setTime(path("folder/b"), 1600000000);
  struct Row {
    const char* what;
    time_t folderTime, latest;
  };
  const Row rows[] = {{"a file is latest", 1550000000, 1600000000}, {"the folder is latest", 1700000000, 1700000000}};
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    setTime(path("folder"), r.folderTime);
    CopyParams p = params();
    p.options.trackLatestDate = 1;
    ASSERT_EQ(copyByPath(path("folder"), "copy" + std::to_string(n++), p), 0);
    EXPECT_EQ(p.figures.itemsCopied, 2);
    EXPECT_EQ(p.figures.totalDataSize, 30u);
    EXPECT_EQ(GU_DateFromUTCDateTime(p.figures.latestDate), double(r.latest) - kSecondsFrom1970To2001);
  }
}

TEST_F(TreeCopy, APosixAclIsCarriedAlsoWhenTheMaskLeavesItsEntriesNoPermission) {
  writeBytes(path("file"), 10);
  // chmod after setfacl narrows the mask to the group bits: the named entries keep their
  // permissions but grant nothing, so the list has no text form.
  ASSERT_EQ(std::system(("setfacl -m u:daemon:r,g:adm:rw '" + path("file") + "' && chmod 600 '" + path("file") + "'").c_str()), 0);
  const std::string source = test::commandOutput("getfacl -c -n '" + path("file") + "'");
  ASSERT_NE(source.find("mask::---"), std::string::npos) << source;
  CopyParams p = params();
  p.options.preserveACLs = 1;
  ASSERT_EQ(copyByPath(path("file"), "copy", p), 0);
  EXPECT_EQ(test::commandOutput("getfacl -c -n '" + path("to/copy") + "'"), source);
}

// The files of a copied folder take what their folder's listing found of their ACLs: each
// file its own, whether the ACL goes with it or stays behind (the group bits then what the
// owning group may do), among files that hold none.
TEST_F(TreeCopy, EachFileOfAFolderGetsItsOwnPosixAclOrTheGroupBitsItsAclLeaves) {
  struct File {
    const char* name;
    const char* acl;       // setfacl's changes, then the mode; none: a mode alone
    mode_t modeWithoutAcl;  // what the copy's mode is when the ACL stays behind
  };
  const File files[] = {
      {"plain1", nullptr, 0640},
      {"masked", "-m u:daemon:r,g:adm:rw '%s' && chmod 600 '%s'", 0600},  // mask ---, group r
      {"plain2", nullptr, 0640},
      {"granting", "-m u:daemon:rw '%s'", 0640},  // mask rw, group r: the mode shows 0660
      {"plain3", nullptr, 0640},
  };
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  std::map<std::string, std::string> sources;
  for (const File& f : files) {
    const std::string at = path("folder/") + f.name;
    writeBytes(at, 10);
    ASSERT_EQ(::chmod(at.c_str(), 0640), 0);
    if (f.acl) {
      char command[512];
      std::snprintf(command, sizeof command, (std::string("setfacl ") + f.acl).c_str(), at.c_str(), at.c_str());
      ASSERT_EQ(std::system(command), 0);
    }
    sources[f.name] = test::commandOutput("getfacl -c -n '" + at + "'");
  }
  ASSERT_NE(sources["granting"].find("mask::rw-"), std::string::npos) << sources["granting"];
  for (const bool carried : {true, false}) {
    SCOPED_TRACE(carried ? "ACLs carried" : "ACLs left behind");
    const std::string copy = carried ? "carried" : "left";
    CopyParams p = params();
    p.options.preserveACLs = carried;
    ASSERT_EQ(copyByPath(path("folder"), copy, p), 0);
    for (const File& f : files) {
      SCOPED_TRACE(f.name);
      const std::string at = path("to/" + copy + "/") + f.name;
      struct stat st {};
      ASSERT_EQ(::stat(at.c_str(), &st), 0);
      if (carried) {
        EXPECT_EQ(test::commandOutput("getfacl -c -n '" + at + "'"), sources[f.name]);
      } else {
        EXPECT_EQ(st.st_mode & 07777, f.modeWithoutAcl);
        EXPECT_EQ(test::commandOutput("getfacl -c -n '" + at + "'").find("mask"), std::string::npos);
      }
    }
  }
}

// The machine's store, noting the threads that read the facts of a folder's entries. The
// copy names a folder it holds by its descriptor: the folder is noted by its real path.
struct FactThreadsStore : macfs::LinuxStore {
  std::mutex mutex;
  std::map<std::string, std::set<std::thread::id>> threads;  // by folder
  macfs::EntryFacts entryFacts(macfs::FolderCursor& cursor, const std::string& folder, const std::string& name,
                               macfs::EntryWants wants) override {
    {
      std::lock_guard lock(mutex);
      threads[std::filesystem::canonical(folder).string()].insert(std::this_thread::get_id());
    }
    return LinuxStore::entryFacts(cursor, folder, name, wants);
  }
  std::set<std::thread::id>& threadsOf(const std::string& folder) {
    return threads[std::filesystem::canonical(folder).string()];
  }
};

TEST_F(TreeCopy, AFoldersItemsAreReadByTheThreadThatWalksIt) {
  // Folders of many more items than one batch of the listing: the batches after the first
  // are where a listing would hand the reading to a second thread.
  auto store = std::make_shared<FactThreadsStore>();
  auto walker = VLFileManager::create(store);
  walker->updateSettings([](VLFileManager::Settings& s) { s.setBulkRetrievalCount(5); });
  for (const char* folder : {"top", "top/a", "top/b"}) ASSERT_EQ(::mkdir(path(folder).c_str(), 0755), 0);
  for (const char* folder : {"top", "top/a", "top/b"})
    for (int i = 0; i < 40; ++i) writeBytes(path(folder) + "/f" + std::to_string(i), 10);
  CopyParams p = params();
  ASSERT_EQ(copy::copyObjectAtPath(*walker, walker->store(), path("top"), path("to"), "copy", p).value, 0);
  EXPECT_EQ(p.figures.itemsCopied, 123u);
  // Sub-folders may be walked on the folder pool, each by one thread.
  ASSERT_EQ(store->threads.size(), 3u);
  EXPECT_EQ(store->threadsOf(path("top")), std::set<std::thread::id>{std::this_thread::get_id()});
  for (const char* folder : {"top/a", "top/b"}) EXPECT_EQ(store->threadsOf(path(folder)).size(), 1u) << folder;
}

TEST_F(TreeCopy, ATreeCopiedOntoBtrfsIsWalkedByOneThread) {
  test::LoopVolume volume("btrfs");
  if (!volume.ready()) GTEST_SKIP() << "no btrfs volume";
  auto store = std::make_shared<FactThreadsStore>();
  auto walker = VLFileManager::create(store);
  std::vector<std::string> folders{"top"};
  for (char sub = 'a'; sub <= 'h'; ++sub) folders.push_back(std::string("top/") + sub);
  for (const std::string& folder : folders) {
    ASSERT_EQ(::mkdir(path(folder).c_str(), 0755), 0);
    for (int i = 0; i < 40; ++i) writeBytes(path(folder) + "/f" + std::to_string(i), 10);
  }
  CopyParams p = params();
  ASSERT_EQ(copy::copyObjectAtPath(*walker, walker->store(), path("top"), volume.mountPoint().string(), "copy", p).value, 0);
  EXPECT_EQ(p.figures.itemsCopied, int32_t(folders.size() * 41));
  ASSERT_EQ(store->threads.size(), folders.size());
  for (const std::string& folder : folders)
    EXPECT_EQ(store->threadsOf(path(folder)), std::set<std::thread::id>{std::this_thread::get_id()}) << folder;
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names of a folder's files in the order its listing gives them, and in the order of
// their inode numbers.
std::vector<std::string> filesAsListed(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(entry.path().filename());
  return names;
}
std::vector<std::string> filesByInode(const std::string& folder) {
  std::vector<std::pair<ino_t, std::string>> keyed;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) keyed.emplace_back(st.st_ino, entry.path().filename());
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> names;
  for (auto& [inode, name] : keyed) names.push_back(std::move(name));
  return names;
}

TEST_F(TreeCopy, AFoldersFilesAreCopiedWholeInTheOrderOfTheirInodesNotOfItsListing) {
  // ext4 lists a folder in the order of its names' hashes; the inodes (and data) of files
  // made one after another lie in the order they were made, which the copy follows, so
  // that its own files lie in that order too. (Its sub-folders are made side by side.)
  test::LoopVolume volume("ext4");
  if (!volume.ready()) GTEST_SKIP() << "no ext4 volume";
  const std::string top = (volume / "top").string();
  const std::vector<std::pair<std::string, int>> folders{{top, 300}, {top + "/a", 50}, {top + "/b", 50}};
  for (const auto& [folder, files] : folders) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (int i = 0; i < files; ++i) {
      const std::string name = "f" + std::to_string(i);
      std::string bytes;
      while (bytes.size() < size_t(100 + 37 * i)) bytes += folder + "/" + name + ";";
      std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
    }
  }
  ASSERT_NE(filesAsListed(top), filesByInode(top)) << "a listing that gives the inodes' order shows nothing";
  CopyParams p = params();
  ASSERT_EQ(copy::copyObjectAtPath(*fm, fm->store(), top, volume.mountPoint().string(), "copy", p).value, 0);
  EXPECT_EQ(p.figures.itemsCopied, 403u);
  for (const auto& [folder, files] : folders) {
    SCOPED_TRACE(folder);
    const std::string copied = (volume / "copy").string() + folder.substr(top.size());
    EXPECT_EQ(filesByInode(copied), filesByInode(folder));
    for (int i = 0; i < files; ++i) {
      const std::string name = "/f" + std::to_string(i);
      EXPECT_TRUE(contentOf(copied + name) == contentOf(folder + name)) << name;
    }
  }
}

// A copy by path goes into the destination folder held when its paths were checked, and
// reads that folder's record there too: what the user does to the folder's path meanwhile
// (moving the folder away, putting a link to another folder in its place) neither fails
// the copy nor sends it elsewhere.
TEST_F(TreeCopy, ACopyByPathGoesIntoTheFolderHeldWhateverBecomesOfItsPathMeanwhile) {
  writeBytes(path("file"), 5000);
  ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0755), 0);
  struct Case {
    const char* what;
    bool linkInItsPlace;
  };
  for (const Case c : {Case{"moved away", false}, Case{"moved away, a link to another folder in its place", true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::mkdir(path("dest").c_str(), 0755), 0);
    CopyParams p = params();
    p.at.clientFolders = copy::holdClientCopyFolders(fm->store(), path("file"), path("dest"));
    ASSERT_TRUE(p.at.clientFolders);
    ASSERT_EQ(::rename(path("dest").c_str(), path("moved").c_str()), 0);
    if (c.linkInItsPlace) {
      ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("dest").c_str()), 0);
    }

    EXPECT_EQ(copy::copyObjectAtPath(*fm, fm->store(), path("file"), path("dest"), "copy", p).value, 0);
    struct stat st {};
    EXPECT_EQ(::lstat(path("moved/copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5000);
    EXPECT_NE(::lstat(path("elsewhere/copy").c_str(), &st), 0);
    std::filesystem::remove_all(path("moved"));
    std::filesystem::remove(path("dest"));
  }
}

// The record that says whether the destination is a drop box is the held folder's own, read
// through it: neither what its path names by then nor the descriptor's link in /proc.
TEST_F(TreeCopy, TheDestinationFoldersRecordIsReadFromTheFolderHeld) {
  ASSERT_EQ(::mkdir(path("dest").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("dest").c_str(), 0741), 0);
  auto held = fm->store().holdFolder(path("dest"));
  ASSERT_TRUE(held);
  ASSERT_EQ(::rename(path("dest").c_str(), path("moved").c_str()), 0);
  writeBytes(path("dest"), 10);  // a file under the folder's old name

  const copy::DestinationFolder info =
      copy::destinationFolderInformation(*fm, path("dest"), held.value()->ownPath());
  ASSERT_TRUE(info.catalog);
  EXPECT_TRUE(info.catalog->nodeFlags & ops::kNodeIsDirectory);
  EXPECT_EQ(info.catalog->permissions.mode & 07777, 0741u);
}

TEST_F(TreeCopy, ARecordWithItsOwnBuffersNeverWaitsForTheItemCopyToken) {
  writeBytes(path("file"), 3000);
  std::vector<uint8_t> a(4096), b(4096);
  CopyParams p = params();
  p.buffers.first = a.data();
  p.buffers.second = b.data();
  std::lock_guard held(fm->itemCopyMutex());
  macfs::ItemRef from = *fm->store().referenceForPath(path("file"));
  macfs::ItemRef to = *fm->store().referenceForPath(path("to"));
  HFSUniStr255 name{};
  ASSERT_EQ(GU_GetHFSUniStrFromString("copy", &name), 0);
  auto done = std::async(std::launch::async, [&] { return copy::copyFSObject(*fm, fm->store(), from, to, name, p).value; });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
}

TEST_F(TreeCopy, ABufferSizeAboveTheMaximumIsCutToIt) {
  writeBytes(path("file"), 3000);
  CopyParams p = params();
  p.options.bufferSize = uint64_t(1) << 40;
  EXPECT_EQ(copyByPath(path("file"), "copy", p), 0);
  EXPECT_EQ(p.options.bufferSize, VLFileManager::maximumCopyBufferSize());
  EXPECT_EQ(fm->copyBuffers().pooledCount(), 2u) << "both buffers back in the pool";
}

// The process's address space now, in bytes.
uint64_t addressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  return 0;
}

TEST_F(TreeCopy, BuffersThatCannotBeHadAnswerOutOfMemoryBeforeAnythingIsCopied) {
  writeBytes(path("file"), 3000);
  // In a child whose address space has room for far less than two 128 MiB buffers.
  auto copyWithoutRoom = [&] {
    rlimit room{};
    room.rlim_cur = room.rlim_max = addressSpaceInUse() + (64 << 20);
    ::setrlimit(RLIMIT_AS, &room);
    CopyParams p = params();
    p.options.bufferSize = VLFileManager::maximumCopyBufferSize();
    const int32_t result = copyByPath(path("file"), "copy", p);
    std::_Exit(result == kMemFullErr && ::access(path("to/copy").c_str(), F_OK) != 0 ? 0 : 1);
  };
  EXPECT_EXIT(copyWithoutRoom(), ::testing::ExitedWithCode(0), "");
}

// A folder whose listing holds an item with more attribute data than a collection may
// carry (40): listed again without attributes, each item is then collected on its own, so
// the items before the one too large keep theirs, folders included, and the copy ends with
// 40 naming that item (never a copy that silently lacks its attributes).
TEST_F(TreeCopy, AttributesTooLargeForTheListingAreCollectedItemByItem) {
  auto attribute = [&](const std::string& name, size_t size) {
    const std::string value(size, 'v');
    ASSERT_EQ(::setxattr(path(name).c_str(), "user.note", value.data(), value.size(), 0), 0) << name;
  };
  auto attributeSize = [&](const std::string& name) {
    return ::getxattr(path(name).c_str(), "user.note", nullptr, 0);
  };
  for (const char* folder : {"top", "top/sub", "top/too-large"}) ASSERT_EQ(::mkdir(path(folder).c_str(), 0755), 0);
  writeBytes(path("top/file"), 100);
  writeBytes(path("top/sub/inner"), 100);
  for (const char* name : {"top/file", "top/sub", "top/sub/inner"}) ASSERT_NO_FATAL_FAILURE(attribute(name, 50));
  ASSERT_NO_FATAL_FAILURE(attribute("top/too-large", 300));
  fm->updateSettings([](VLFileManager::Settings& s) { s.setMaxCollectedEADataSize(200); });
  test::ConsoleCapture console;
  CopyParams p = params();
  EXPECT_EQ(copyByPath(path("top"), "copy", p), ops::kAttributesTooLarge);
  EXPECT_TRUE(p.failure.source);
  ASSERT_TRUE(p.failure.path);
  EXPECT_EQ(p.failure.path->stringValue(), path("top/too-large"));
  EXPECT_TRUE(console.linesContaining("Error on folder collection.").empty()) << "the second listing worked";
  EXPECT_EQ(attributeSize("to/copy/file"), 50) << "a file collected on its own";
  // A folder is made before its turn to be filled comes; the failure may come between the
  // two, so only a folder whose contents were copied is a finished copy.
  if (::access(path("to/copy/sub/inner").c_str(), F_OK) == 0) {  // filled before the one too large
    EXPECT_EQ(attributeSize("to/copy/sub"), 50) << "a folder collected on its own";
    EXPECT_EQ(attributeSize("to/copy/sub/inner"), 50);
  }
  EXPECT_NE(::access(path("to/copy/too-large").c_str(), F_OK), 0);
}

// Each item's information comes from its own record: files, folders and links side by side
// in one folder (read from its listing) and the top folder (collected on its own) each keep
// their own mode, dates, owner and attribute, and an item without the attribute gets none.
// A record taken from a neighbour, the folder's record given to its items, or a field lost
// on the way shows as a difference.
TEST_F(TreeCopy, EveryItemKeepsItsOwnInformationWhereverItsRecordWasRead) {
  enum class Kind { File, Folder, Link };
  struct Item {
    const char* name;
    Kind kind;
    mode_t mode;         // not for links
    time_t modified;
    const char* note;    // the "user.note" attribute; none: the item has none
    uid_t owner;
    gid_t group;
  };
  const Item items[] = {
      {"top", Kind::Folder, 0751, 1000000000, "top", 11, 21},
      {"top/a-file", Kind::File, 0640, 1100000000, "a", 12, 22},
      {"top/b-folder", Kind::Folder, 0750, 1200000000, "b", 13, 23},
      {"top/b-folder/inner", Kind::File, 0604, 1250000000, nullptr, 14, 24},
      {"top/c-file", Kind::File, 0600, 1300000000, nullptr, 15, 25},
      {"top/d-link", Kind::Link, 0, 1400000000, nullptr, 16, 26},
      {"top/e-file", Kind::File, 0644, 1500000000, "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", 17, 27},
      {"top/f-folder", Kind::Folder, 0700, 1600000000, nullptr, 18, 28},
  };
  const bool root = ::geteuid() == 0;
  for (const Item& i : items) {
    const std::string at = path(i.name);
    if (i.kind == Kind::Folder) {
      ASSERT_EQ(::mkdir(at.c_str(), 0755), 0) << i.name;
    } else if (i.kind == Kind::File) {
      writeBytes(at, 100);
    } else {
      ASSERT_EQ(::symlink("a-file", at.c_str()), 0);
    }
    if (i.kind != Kind::Link) {
      ASSERT_EQ(::chmod(at.c_str(), i.mode), 0) << i.name;
    }
    if (i.note) {
      ASSERT_EQ(::setxattr(at.c_str(), "user.note", i.note, std::strlen(i.note), 0), 0) << i.name;
    }
    if (root) {
      ASSERT_EQ(::lchown(at.c_str(), i.owner, i.group), 0) << i.name;
    }
  }
  // Dates last, deepest first: writing into a folder changes its own.
  for (auto i = std::rbegin(items); i != std::rend(items); ++i) ASSERT_NO_FATAL_FAILURE(setTime(path(i->name), i->modified));

  CopyParams p = params();
  ASSERT_EQ(copyByPath(path("top"), "copy", p), 0);
  for (const Item& i : items) {
    SCOPED_TRACE(i.name);
    const std::string at = path("to/copy" + std::string(i.name).substr(3));
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, i.kind == Kind::Folder ? S_IFDIR : i.kind == Kind::File ? S_IFREG : S_IFLNK);
    if (i.kind != Kind::Link) {
      EXPECT_EQ(st.st_mode & 07777, i.mode);
    }
    EXPECT_EQ(st.st_mtime, i.modified);
    if (root) {
      EXPECT_EQ(st.st_uid, i.owner);
      EXPECT_EQ(st.st_gid, i.group);
    }
    if (i.kind == Kind::Link) continue;
    char note[64] = {};
    const ssize_t size = ::getxattr(at.c_str(), "user.note", note, sizeof note - 1);
    if (i.note) {
      EXPECT_EQ(std::string(note, size > 0 ? size_t(size) : 0), i.note);
    } else {
      EXPECT_EQ(size, -1) << "an attribute the source does not have";
    }
  }
}

// A copied file's owner, mode, times and creation date are written after its data, each
// after what would undo it: the set-ID bits after the owner change that clears them (also
// where the group came from the source's folder), the times after the last write and on a
// file whose mode allows it no writes, to the catalog record's 1/65536 s, and the creation
// date as it was.
TEST_F(TreeCopy, ACopiedFileKeepsItsSetIdModeTimesAndCreationDate) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // as root; the group is the folder's, which it takes on creation
    struct timespec modified;
    int64_t created;  // seconds, kept in the private attribute (as root)
  };
  constexpr gid_t kFolderGroup = 24;
  constexpr long kRecordFraction = 1000000000 / 65536 + 1;  // the catalog record's step, in ns
  const Case cases[] = {
      {"set-id", 06755, 12, {1100000000, 0}, 1000000000},
      {"group-executable-set-gid", 02750, 0, {1150000000, 500000000}, 1050000000},
      {"read-only", 0444, 13, {1200000000, 123456789}, 1300000000},
      {"no-permission", 0, 14, {1250000000, 999999999}, 1250000001},
  };
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::mkdir(path("top").c_str(), 0755), 0);
  if (root) {
    ASSERT_EQ(::chown(path("top").c_str(), 0, kFolderGroup), 0);
  }
  ASSERT_EQ(::chmod(path("top").c_str(), 02755), 0);
  for (const Case& c : cases) {
    const std::string at = path("top/") + c.name;
    writeBytes(at, 70000);  // more than one buffer
    if (root) {
      ASSERT_EQ(::chown(at.c_str(), c.owner, gid_t(-1)), 0) << c.name;
      char date[12];
      std::memcpy(date, &c.created, 8);
      std::memset(date + 8, 0, 4);
      ASSERT_EQ(::setxattr(at.c_str(), macfs::kPrivateCreatedAttribute, date, sizeof date, 0), 0) << c.name;
    }
    ASSERT_EQ(::chmod(at.c_str(), c.mode), 0) << c.name;
    const struct timespec times[2] = {c.modified, c.modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, 0), 0) << c.name;
  }

  CopyParams p = params();
  ASSERT_EQ(copyByPath(path("top"), "copy", p), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = path("to/copy/") + c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 70000);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_mtim.tv_sec, c.modified.tv_sec);
    EXPECT_NEAR(st.st_mtim.tv_nsec, c.modified.tv_nsec, kRecordFraction);
    if (!root) continue;
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, kFolderGroup);
    char date[12] = {};
    ASSERT_EQ(::getxattr(at.c_str(), macfs::kPrivateCreatedAttribute, date, sizeof date), ssize_t(sizeof date));
    int64_t created = 0;
    std::memcpy(&created, date, 8);
    EXPECT_EQ(created, c.created);
  }
}

// The machine's store on a volume that makes no unnamed files: every file goes through a
// temporary name. It counts the files made under one of those names; `racer`, when set,
// makes an item at a file's final name just before the file is given that name.
struct TemporaryNamesOnlyStore : macfs::LinuxStore {
  int temporaries = 0;
  std::function<void(const std::string&)> racer;
  macfs::Status renameItem(const std::string& from, const std::string& to) override {
    if (racer) racer(to);
    return LinuxStore::renameItem(from, to);
  }
  macfs::Result<UniqueFd> createUnnamedFileIn(const macfs::HeldFolder&, uint32_t, bool) override {
    return macfs::Failure{kDarwinEOPNOTSUPP};
  }
  macfs::Result<UniqueFd> createFileAtPath(const std::string& at, uint32_t mode, bool truncate) override {
    creating(at);
    return LinuxStore::createFileAtPath(at, mode, truncate);
  }
  macfs::Result<UniqueFd> createFileWhereNoDefaultAcl(const std::string& at, uint32_t mode) override {
    creating(at);
    return LinuxStore::createFileWhereNoDefaultAcl(at, mode);
  }
  virtual void creating(const std::string& at) { temporaries += at.find("/.HS000.") != std::string::npos; }
};

// The machine's store, counting the files it names when complete.
struct UnnamedFilesStore : TemporaryNamesOnlyStore {
  int named = 0;
  macfs::Result<UniqueFd> createUnnamedFileIn(const macfs::HeldFolder& folder, uint32_t mode,
                                              bool noDefaultAcl) override {
    return LinuxStore::createUnnamedFileIn(folder, mode, noDefaultAcl);
  }
  macfs::Status nameUnnamedFileIn(int fd, const macfs::HeldFolder& folder, const std::string& name) override {
    if (racer) racer(folder.entryPath(name));
    auto done = LinuxStore::nameUnnamedFileIn(fd, folder, name);
    named += bool(done);
    return done;
  }
};

// What a copied file holds, as the system's tools see it: bytes, mode, owner, group, times,
// ACL and extended attributes (trusted ones as root).
std::string describedItem(const std::string& at) {
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) return "missing";
  return test::commandOutput("cksum < '" + at + "'") + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) +
         ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "\n" + test::commandOutput("getfacl -c '" + at + "' 2>&1") +
         test::commandOutput("getfattr -d -m - -e hex --absolute-names '" + at + "' 2>&1 | tail -n +2");
}

// A file copied into a folder the copy made, or copied itself into a folder of the user's,
// is made unnamed and named once whole where the volume allows it, and otherwise under a
// temporary name; what it ends up holding is the same either way, in a folder whose group
// (set-group-ID) and default ACL it takes on creation. A file whose set-ID bits are put
// back by path keeps the temporary name.
TEST_F(TreeCopy, AFileMadeUnnamedEndsAsOneMadeUnderATemporaryName) {
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::mkdir(path("top").c_str(), 0755), 0);
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool unnamed;  // where unnamed files are made, as root
  } files[] = {{"plain", 0644, 12, true}, {"empty", 0600, 0, true}, {"set-id", 04755, 13, false}};
  for (const auto& f : files) {
    const std::string at = path("top/") + f.name;
    writeBytes(at, std::string(f.name) == "empty" ? 0 : 70000);
    if (root) {
      ASSERT_EQ(::chown(at.c_str(), f.owner, 24), 0);
    }
    ASSERT_EQ(::chmod(at.c_str(), f.mode), 0);
    setTime(at, 1200000000);
  }
  if (root) {
    ASSERT_EQ(::chown(path("to").c_str(), 0, 25), 0);
  }
  ASSERT_EQ(::chmod(path("to").c_str(), 02755), 0);
  ASSERT_EQ(std::system(("setfacl -d -m u:15:rwx,o::- '" + path("to") + "'").c_str()), 0);
  // The folder copied as `name`, then each of its files as `name`-file beside it.
  auto copyAll = [&](VLFileManager& fm, const std::string& name) {
    CopyParams p = params();
    ASSERT_EQ(copy::copyObjectAtPath(fm, fm.store(), path("top"), path("to"), name, p).value, 0);
    for (const auto& f : files) {
      p = params();
      ASSERT_EQ(copy::copyObjectAtPath(fm, fm.store(), path("top/") + f.name, path("to"), name + "-" + f.name, p).value,
                0)
          << f.name;
    }
  };
  auto temporariesStore = std::make_shared<TemporaryNamesOnlyStore>();
  auto temporaries = VLFileManager::create(temporariesStore);
  ASSERT_NO_FATAL_FAILURE(copyAll(*temporaries, "one"));
  EXPECT_EQ(temporariesStore->temporaries, 6);
  auto unnamedStore = std::make_shared<UnnamedFilesStore>();
  auto unnamed = VLFileManager::create(unnamedStore);
  ASSERT_NO_FATAL_FAILURE(copyAll(*unnamed, "two"));
  for (const auto& f : files) {
    for (const char* within : {"/", "-"}) {
      SCOPED_TRACE(std::string(f.name) + (*within == '/' ? " in the folder made" : " copied itself"));
      const std::string one = describedItem(path("to/one") + within + f.name);
      EXPECT_NE(one, "missing");
      EXPECT_EQ(describedItem(path("to/two") + within + f.name), one);
    }
  }
  int unnamedFiles = 0;
  for (const auto& f : files) unnamedFiles += root && f.unnamed;
  EXPECT_EQ(unnamedStore->named, 2 * unnamedFiles);
  EXPECT_EQ(unnamedStore->temporaries, 6 - 2 * unnamedFiles);
  EXPECT_EQ(test::commandOutput("ls -A '" + path("to/two") + "'"), "empty\nplain\nset-id\n");
  EXPECT_EQ(test::commandOutput("ls -A '" + path("to") + "' | grep two"), "two\ntwo-empty\ntwo-plain\ntwo-set-id\n");
}

// A name taken just before the whole file is given it is the racer's: the copy fails the
// same way whether the file was unnamed or under a temporary name, and whether it lies in a
// folder the copy made or is the item copied (whose name was found free), with the racer's
// item left as it is and nothing of the copy behind.
TEST_F(TreeCopy, ANameTakenJustBeforeTheWholeFileIsGivenItIsTheRacersAndFailsTheCopy) {
  ASSERT_EQ(::mkdir(path("top").c_str(), 0755), 0);
  writeBytes(path("top/file"), 3000);
  const struct {
    const char* source;
    const char* copied;  // the copy's name in "to", completed by how the file is made
    const char* within;  // where the raced name lies in the copy
  } cases[] = {{"top", "folder-", "/file"}, {"top/file", "file-", ""}};
  for (const auto& c : cases) {
    const std::shared_ptr<TemporaryNamesOnlyStore> stores[] = {std::make_shared<TemporaryNamesOnlyStore>(),
                                                                std::make_shared<UnnamedFilesStore>()};
    std::optional<int32_t> firstCode;
    for (const auto& store : stores) {
      const bool unnamed = store == stores[1];
      const std::string copied = c.copied + std::string(unnamed ? "unnamed" : "temporary");
      SCOPED_TRACE(copied);
      const std::string raced = path("to/" + copied + c.within);
      const std::string folder = std::filesystem::path(raced).parent_path().string();
      store->racer = [](const std::string& at) { std::ofstream(at) << "theirs"; };
      auto fm = VLFileManager::create(store);
      CopyParams p = params();
      const int32_t code = copy::copyObjectAtPath(*fm, fm->store(), path(c.source), path("to"), copied, p).value;
      EXPECT_NE(code, 0);
      EXPECT_EQ(code, firstCode.value_or(code));
      firstCode = code;
      EXPECT_TRUE(p.failure.destination);
      ASSERT_TRUE(p.failure.path);
      EXPECT_EQ(p.failure.path->stringValue(), raced);
      EXPECT_EQ(test::commandOutput("ls -A '" + folder + "' | grep -c HS"), "0\n");
      // Where the volume makes unnamed files (as root), the racer met the naming: no temporary.
      if (unnamed && ::geteuid() == 0) {
        EXPECT_EQ(store->temporaries, 0);
      }
      std::ifstream theirs(raced);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "theirs");
    }
  }
}

// The machine's store, where someone else makes an item at the first temporary name of a
// file just before the copy makes the file there. The volume makes no unnamed files, so
// that a file in a folder the copy made has a temporary name too.
struct RacedTemporaryStore : TemporaryNamesOnlyStore {
  std::string raced;  // the temporary path taken by the racer
  void creating(const std::string& at) override {
    if (at.find("/.HS000.") == std::string::npos || !raced.empty()) return;
    raced = at;
    std::ofstream(at) << "theirs";
  }
};

// A name taken between the choice of a temporary name and the making of the file there is
// the racer's: the file is made under the next free name and the copy goes on, whether the
// file lies in a folder the copy made or is the item copied.
TEST_F(TreeCopy, ATemporaryNameTakenJustBeforeTheFileIsMadeThereIsLeftToItsMaker) {
  ASSERT_EQ(::mkdir(path("top").c_str(), 0755), 0);
  writeBytes(path("top/file"), 3000);
  const struct {
    const char* source;
    const char* copy;       // below "to"
    const char* temporary;  // the racer's
  } cases[] = {
      {"top", "copy/file", "to/copy/.HS000.file"},
      {"top/file", "copy-of-file", "to/.HS000.copy-of-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto store = std::make_shared<RacedTemporaryStore>();
    auto raced = VLFileManager::create(store);
    CopyParams p = params();
    const std::string name = std::string(c.copy).substr(0, std::string(c.copy).find('/'));
    ASSERT_EQ(copy::copyObjectAtPath(*raced, raced->store(), path(c.source), path("to"), name, p).value, 0);
    // The copy reaches the name through the folder it holds, not by the path.
    ASSERT_EQ(std::filesystem::path(store->raced).filename(), std::filesystem::path(path(c.temporary)).filename());
    std::ifstream theirs(path(c.temporary));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "theirs");
    struct stat st {};
    ASSERT_EQ(::stat(path("to/" + std::string(c.copy)).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3000);
  }
}

TEST(HardLinkMatch, ATwinMatchesOnlyWhenEverythingTheRuleNamesIsEqual) {
  copy::LinkMatchItem source;
  source.catalog.contentModDate = {0, 3000000000u, 100};
  source.catalog.dataLogicalSize = 10;
  source.catalog.rsrcLogicalSize = 2;
  std::memcpy(source.catalog.finderInfo, "TEXTttxt", 8);
  source.status.st_mode = 0100644;
  source.status.st_uid = 501;
  source.status.st_gid = 20;
  source.status.st_flags = 0x1;
  struct Row {
    const char* what;
    std::function<void(copy::LinkMatchItem&)> change;
    bool bothRoot;
    uint32_t options;
    bool matches;
  };
  const Row rows[] = {
      {"the same item", [](auto&) {}, true, 0, true},
      {"another second", [](auto& r) { r.catalog.contentModDate.lowSeconds++; }, true, 0, false},
      {"another fraction", [](auto& r) { r.catalog.contentModDate.fraction = 7; }, true, 0, false},
      {"no fraction on one side", [](auto& r) { r.catalog.contentModDate.fraction = 0; }, true, 0, true},
      {"another data size", [](auto& r) { r.catalog.dataLogicalSize++; }, false, 0, false},
      {"another resource size", [](auto& r) { r.catalog.rsrcLogicalSize = 0; }, false, 0, false},
      {"other Finder info", [](auto& r) { r.catalog.finderInfo[0] = 'X'; }, true, 0, false},
      {"other Finder info, not both root", [](auto& r) { r.catalog.finderInfo[0] = 'X'; }, false, 0, true},
      {"other flags", [](auto& r) { r.status.st_flags = 0x2; }, true, 0, false},
      {"only the compressed flag more", [](auto& r) { r.status.st_flags |= 0x20; }, true, 0, true},
      {"another mode", [](auto& r) { r.status.st_mode = 0100600; }, true, 0, false},
      {"another owner", [](auto& r) { r.status.st_uid = 502; }, true, 0, false},
      {"another group", [](auto& r) { r.status.st_gid = 21; }, true, 0, false},
      {"another mode, bit 0", [](auto& r) { r.status.st_mode = 0100600; }, true, 1, true},
      {"another owner, bit 1", [](auto& r) { r.status.st_uid = 502; }, true, 2, true},
  };
  for (const Row& r : rows) {
    copy::LinkMatchItem reference = source;
    r.change(reference);
    EXPECT_EQ(copy::referenceMatches(source, reference, r.bothRoot, r.options), r.matches) << r.what;
  }
}

TEST(DropBox, AFolderIsADropBoxWhenItsContentsMayBeChangedButNotSeen) {
  struct Row {
    const char* what;
    uint8_t privileges, access;
    bool dropBox;
  };
  const Row rows[] = {
      {"readable and writable", 0, 7, false}, {"write and search only", 0, 3, true},
      {"write only", 0, 2, true},             {"read only", 0, 5, false},
      {"nothing", 0, 0, false},               {"privileges of a drop box", 3, 7, true},
      {"privileges of a read-only folder", 4, 7, false},
  };
  for (const Row& r : rows) {
    FSCatalogInfo folder{};
    folder.userPrivileges = r.privileges;
    folder.permissions.userAccess = r.access;
    EXPECT_EQ(copy::tree::isDropBoxFolder(folder), r.dropBox) << r.what;
  }
}

}  // namespace
