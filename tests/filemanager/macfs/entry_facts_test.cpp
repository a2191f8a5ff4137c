// labels: integration
// A folder's entries read through the open folder (what a bulk read does) give exactly what
// the per-path calls give for the same items (as does one item read by its path, also through
// a held folder): metadata, access, resource fork sizes and
// references (also those made later from a handle read with the facts), on ext4, xfs and
// btrfs, as root and as an ordinary user, and as root through a read-only mount, on a
// read-only volume (where root may write nothing) and through a mount that runs no file; and
// an entry said to have no attributes has none to list.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/macfs/held_folders.h"
#include "filemanager/macfs/linux_store.h"
#include "support/as_nobody.h"
#include "support/loop_volume.h"

using namespace ha;
using namespace ha::macfs;

namespace {

std::string describe(const Timestamp& t) { return std::to_string(t.seconds) + "." + std::to_string(t.nanoseconds); }

// The first difference between the two readings of one entry; empty when there is none.
std::string difference(const EntryFacts& a, const EntryFacts& b) {
  if (a.metadata.ok() != b.metadata.ok() || a.metadata.error() != b.metadata.error()) return "metadata outcome";
  if (!a.metadata) return {};
  const ItemMetadata& x = *a.metadata;
  const ItemMetadata& y = *b.metadata;
  const ItemStatus &s = x.status, &t = y.status;
  if (s.kind != t.kind || s.mode != t.mode || s.linkCount != t.linkCount || s.userID != t.userID ||
      s.groupID != t.groupID || s.size != t.size || s.blocks != t.blocks || s.inode != t.inode ||
      s.device != t.device || s.rdev != t.rdev || s.blockSize != t.blockSize || !(s.modified == t.modified) ||
      !(s.changed == t.changed) || s.created != t.created)
    return "status";
  if (!(x.creationDate == y.creationDate))
    return "creation date " + describe(x.creationDate) + " / " + describe(y.creationDate);
  if (x.backupDate != y.backupDate) return "backup date";
  if (x.finderInfo != y.finderInfo) return "Finder info";
  if (x.flags != y.flags) return "flags " + std::to_string(x.flags) + " / " + std::to_string(y.flags);
  if (x.posixAccessAcl != y.posixAccessAcl || x.aclAttributes != y.aclAttributes) return "ACL attributes";
  auto sameResult = [](const auto& p, const auto& q, auto equal) {
    if (p.has_value() != q.has_value()) return false;
    if (!p) return true;
    if (p->error() != q->error()) return false;
    return !p->ok() || equal(**p, **q);
  };
  if (!sameResult(a.access, b.access, [](uint8_t p, uint8_t q) { return p == q; }))
    return "access " + (a.access && *a.access ? std::to_string(**a.access) : "-") + " / " +
           (b.access && *b.access ? std::to_string(**b.access) : "-");
  if (!sameResult(a.resourceFork, b.resourceFork,
                  [](const ForkSizes& p, const ForkSizes& q) { return p.logical == q.logical && p.physical == q.physical; }))
    return "resource fork";
  if (!sameResult(a.reference, b.reference, [](const ItemRef& p, const ItemRef& q) { return p == q; }))
    return "reference";
  if (!sameResult(a.volume, b.volume, [](const MountedVolume& p, const MountedVolume& q) {
        return p.device == q.device && p.rootInode == q.rootInode && p.refNum == q.refNum && p.mountPoint == q.mountPoint;
      }))
    return "volume";
  return {};
}

// Every entry of the folder, both ways; "name: what differs" for each entry that differs.
std::string differences(LinuxStore& store, const std::string& folder) {
  auto cursor = store.openFolder(folder);
  if (!cursor) return "folder not opened";
  auto held = store.holdFolder(folder);
  std::ostringstream out;
  int entries = 0;
  const EntryWants all{.access = true, .resourceFork = true, .reference = true, .volume = true};
  for (;;) {
    auto name = (*cursor)->next();
    if (!name || !*name) break;
    ++entries;
    const EntryFacts fast = store.entryFacts(**cursor, folder, **name, all);
    const EntryFacts byPath = entryFactsByPath(store, folder + "/" + **name, all);
    if (auto d = difference(fast, byPath); !d.empty()) out << **name << ": " << d << "; ";
    // One item read by its path, also through the folder held, gives the same.
    if (auto d = difference(store.itemFacts(folder + "/" + **name, all), byPath); !d.empty())
      out << **name << ": one item: " << d << "; ";
    if (held) {
      EntryFacts withoutReference = byPath;
      withoutReference.reference.reset();
      // The volume too, told from the one status read through the folder held.
      const EntryFacts throughHeld =
          store.itemFacts((*held)->entryPath(**name), {.access = true, .resourceFork = true, .volume = true});
      if (auto d = difference(throughHeld, withoutReference); !d.empty())
        out << **name << ": one item in the held folder: " << d << "; ";
    }
    // A reference made afterwards from the handle read with the facts (as a thread reading
    // ahead leaves it to the caller) is the one made with them.
    const EntryFacts withHandle = store.entryFacts(**cursor, folder, **name, {true, true, false, true});
    if (withHandle.metadata && ::geteuid() == 0 && !withHandle.handle) out << **name << ": no handle read; ";
    if (withHandle.metadata && fast.reference) {
      auto later = store.entryReference(**cursor, folder, **name, withHandle);
      if (later.ok() != fast.reference->ok() || (later && !(*later == **fast.reference)))
        out << **name << ": reference from the handle read ahead; ";
    }
    // An entry said to have no attributes clients see is not asked for them again.
    auto attributes = store.attributeNames(Item::atPath(folder + "/" + **name), LinkMode::Link);
    if (fast.clientAttributes == false && (!attributes || !attributes->empty()))
      out << **name << ": attributes said to be none; ";
    // Nor for its access control list, when it is said to keep none.
    auto acl = store.acl(Item::atPath(folder + "/" + **name), LinkMode::Link);
    if (fast.metadata && fast.metadata->aclAttributes == false && acl && (acl->text || !acl->posixEntries.empty()))
      out << **name << ": ACL said to be none; ";
  }
  if (entries == 0) out << "no entries read";
  return out.str();
}

// The same as nobody, in a child process.
std::string differencesAsNobody(const std::string& folder) {
  int channel[2];
  if (::pipe(channel) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    if (!test::becomeNobody()) ::_exit(3);
    LinuxStore store(false);
    const std::string found = differences(store, folder);
    if (::write(channel[1], found.data(), found.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string found;
  char buffer[4096];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) found.append(buffer, size_t(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child status " + std::to_string(status);
  return found;
}

void makeFile(const std::filesystem::path& path, mode_t mode, const std::string& content = "x") {
  std::ofstream(path) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Items of every kind, with what the agent keeps beside them.
void populate(LinuxStore& store, const std::filesystem::path& folder) {
  auto at = [&](const char* name) { return Item::atPath((folder / name).string()); };
  makeFile(folder / "plain", 0644, "some content");
  makeFile(folder / "program", 0755);
  makeFile(folder / "unreadable", 0000);
  makeFile(folder / "writable by all", 0666);
  makeFile(folder / "locked", 0644);
  ASSERT_TRUE(store.setFlags(at("locked"), kUserImmutable | kUserHidden, LinkMode::Link));
  makeFile(folder / "append only", 0644);
  ASSERT_TRUE(store.setFlags(at("append only"), kSystemAppend | kUserNoDump, LinkMode::Link));
  makeFile(folder / "dated", 0644);
  ASSERT_TRUE(store.setCreationDate(at("dated"), {1234567890, 5}, LinkMode::Link));
  ASSERT_TRUE(store.setBackupDate(at("dated"), {1334567890, 7}, LinkMode::Link));
  makeFile(folder / "typed", 0644);
  FinderInfo info{};
  std::memcpy(info.data(), "TEXTttxt", 8);
  ASSERT_TRUE(store.setFinderInfo(at("typed"), info, LinkMode::Link));
  makeFile(folder / "small fork", 0644);
  ASSERT_TRUE(store.setResourceForkValue(at("small fork"), Bytes(300, 7), LinkMode::Link));
  makeFile(folder / "large fork", 0644);
  ASSERT_TRUE(store.setResourceForkValue(at("large fork"), Bytes(200 << 10, 9), LinkMode::Link));
  makeFile(folder / "many attributes", 0644);
  // Names longer together than one listing buffer holds, where the volume takes that many
  // (a small ext4 volume's one attribute block does not).
  for (int i = 0; i < 24; ++i)
    if (!store.setAttribute(at("many attributes"), "org.example.a-rather-long-attribute-name-" + std::to_string(i),
                            Bytes(3, uint8_t(i)), LinkMode::Link))
      break;
  makeFile(folder / "hard link", 0644);
  ASSERT_EQ(::link((folder / "hard link").c_str(), (folder / "hard link 2").c_str()), 0);
  ASSERT_EQ(::mkdir((folder / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((folder / "private folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((folder / "traversable folder").c_str(), 0711), 0);
  ASSERT_EQ(::mkdir((folder / "closed folder").c_str(), 0600), 0);  // root may still search it
  ASSERT_EQ(::symlink("plain", (folder / "link").c_str()), 0);
  ASSERT_TRUE(store.setFinderInfo(at("link"), info, LinkMode::Link));
  ASSERT_EQ(::symlink("nowhere", (folder / "dangling link").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mknod((folder / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  // Access control lists: the client's text, a POSIX access ACL, a folder's default one.
  makeFile(folder / "acl text", 0644);
  ASSERT_TRUE(store.setAclText(at("acl text"), "!#acl 1\nuser:nobody:allow:read\n", LinkMode::Link));
  makeFile(folder / "posix acl", 0640);
  ASSERT_EQ(std::system(("setfacl -m u:nobody:r '" + (folder / "posix acl").string() + "'").c_str()), 0);
  ASSERT_EQ(::mkdir((folder / "inheriting folder").c_str(), 0755), 0);
  ASSERT_EQ(std::system(("setfacl -d -m u:nobody:rx '" + (folder / "inheriting folder").string() + "'").c_str()), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
}

TEST(EntryFacts, ThroughTheOpenFolderTheyAreThePerPathFactsOnEveryVolume) {
  HA_REQUIRE_ROOT();
  for (const char* type : {"ext4", "xfs", "btrfs"}) {
    SCOPED_TRACE(type);
    test::LoopVolume volume(type);
    ASSERT_TRUE(volume.ready());
    LinuxStore store;
    const auto folder = volume / "items";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    populate(store, folder);
    ASSERT_EQ(::chmod(volume.mountPoint().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(volume.mountPoint().parent_path().c_str(), 0755), 0);
    EXPECT_EQ(differences(store, folder.string()), "") << "as root";
    EXPECT_EQ(differencesAsNobody(folder.string()), "") << "as nobody";
    const auto readOnlyMount = volume.bind(folder);
    ASSERT_FALSE(readOnlyMount.empty());
    ASSERT_EQ(::mount(nullptr, readOnlyMount.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(differences(store, readOnlyMount.string()), "") << "through a read-only mount";
    const auto noExecMount = volume.bind(folder);
    ASSERT_FALSE(noExecMount.empty());
    ASSERT_EQ(::mount(nullptr, noExecMount.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOEXEC, nullptr), 0);
    EXPECT_EQ(differences(store, noExecMount.string()), "") << "through a mount that runs no file";
    ASSERT_EQ(::mount(nullptr, volume.mountPoint().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(differences(store, folder.string()), "") << "on a read-only volume";
    ASSERT_EQ(::mount(nullptr, volume.mountPoint().c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    ASSERT_TRUE(store.setFlags(Item::atPath((folder / "locked").string()), 0, LinkMode::Link));
    ASSERT_TRUE(store.setFlags(Item::atPath((folder / "append only").string()), 0, LinkMode::Link));
  }
}

}  // namespace
