// labels: integration slow
// What every way of copying an item carries, over TCP against the agent binary on
// loop-mounted ext4, xfs and btrfs volumes: POSIX ACLs (compared by getfacl, access judged
// by opening the copy as the named user and as a member of the owning group), holes
// (st_blocks, cmp), and metadata a volume cannot hold (ramfs) that fails the move instead of
// being lost.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "agent_process.h"
#include "file_command_calls.h"
#include "task_probes.h"
#include "support/command_output.h"
#include "support/loop_disk.h"

namespace {

using ha::Value;
using ha::test::taskEntry;
namespace fs = std::filesystem;

constexpr uid_t kDaemon = 1;  // the user the ACL names
constexpr gid_t kAdm = 4;     // the owning group, which the ACL gives nothing
constexpr uid_t kNobody = 65534;
constexpr uint32_t kBeginSave = 1204;
constexpr size_t kPieceSize = 131072;

std::string quoted(const std::string& s) { return "'" + s + "'"; }
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// getfacl's entries of the item, without its name and the blank line that ends them.
std::string aclOf(const std::string& path) {
  std::string text = ha::test::commandOutput("getfacl -cp " + quoted(path));
  while (text.ends_with("\n\n")) text.pop_back();
  return text;
}

// Whether a process of that user and only that group may open the item so.
bool opensAs(uid_t uid, gid_t gid, const std::string& path, int flags) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    ::_exit(::open(path.c_str(), flags | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Access {
  bool daemonReads, daemonWrites, groupReads;
  friend bool operator==(const Access&, const Access&) = default;
};
Access accessOf(const std::string& path) {
  return {opensAs(kDaemon, kDaemon, path, O_RDONLY), opensAs(kDaemon, kDaemon, path, O_WRONLY),
          opensAs(kNobody, kAdm, path, O_RDONLY)};
}
std::ostream& operator<<(std::ostream& o, const Access& a) {
  return o << "daemon reads " << a.daemonReads << ", writes " << a.daemonWrites << "; group adm reads " << a.groupReads;
}

// The case of the widened group: 0600 root:adm, user:daemon:rw-, group::---, mask::rw-.
void makeWidenable(const std::string& path) {
  std::ofstream(path) << "secret";
  ASSERT_EQ(::chown(path.c_str(), 0, kAdm), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(run("setfacl -m u:daemon:rw,g::-,m::rw " + quoted(path)));
  ASSERT_EQ(aclOf(path), "user::rw-\nuser:daemon:rw-\ngroup::---\nmask::rw-\nother::---\n");
}

const Access kWithAcl{true, true, false};
const Access kWithoutAcl{false, false, false};
const std::string kLeftBehind = "user::rw-\ngroup::---\nother::---\n";

// A sparse file of `size` bytes with 4 KiB of data at four places, the last at its end.
void makeSparse(const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'd');
  for (uint64_t at : {uint64_t(0), size / 3, size / 3 * 2 + 12345, size - 4096})
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), off_t(at)), ssize_t(block.size()));
  ::close(fd);
}
uint64_t blocksOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) : 0;
}

// The agent on ext4 with an xfs and a btrfs volume beside it, every one reachable by the
// users the access checks run as.
struct CarriedOverTheWire : ha::test::FileCommandsOnExt4 {
  std::optional<ha::test::LoopVolume> xfs, btrfs;
  void prepare() override {
    xfs.emplace("xfs");
    ASSERT_TRUE(xfs->ready());
    btrfs.emplace("btrfs");
    if (!btrfs->ready()) btrfs.reset();
    for (const auto* v : {&*volume, &*xfs, btrfs ? &*btrfs : nullptr})
      if (v) {
        ASSERT_EQ(::chmod(v->mountPoint().parent_path().c_str(), 0711), 0);
      }
    ASSERT_EQ(::mkdir(path("to").c_str(), 0755), 0);
  }
  // Destination folders on every volume.
  std::vector<std::string> folders() const {
    std::vector<std::string> out{path("to"), xfs->mountPoint().string()};
    if (btrfs) out.push_back(btrfs->mountPoint().string());
    return out;
  }
  // 1175 with the options given; the copy's result code.
  int copyByPath(const std::string& from, const std::string& folder, const std::string& name,
                 Value::Dictionary options = {}) {
    auto [result, code] =
        ask(1175, args({Value(from), Value(folder), Value(name), Value::dictionary(std::move(options))}));
    EXPECT_EQ(code, 0);
    const Value* r = result.find("8");
    return r ? r->intValue() : -999;
  }

  // The item stream of `name` in the ext4 volume's top folder, every piece taken.
  ha::Bytes load(const std::string& name) {
    auto loaded = ha::test::loadItemStream(client, path(""), name);
    EXPECT_EQ(loaded.code, 0);
    return std::move(loaded.stream);
  }
  // Saves a stream into `folder`; the save's code.
  int32_t save(const std::string& folder, const ha::Bytes& stream) {
    auto [number, code] = ask(kBeginSave, args({Value(folder), Value::dictionary({{"dOwner", Value::boolean(true)}})}));
    EXPECT_EQ(code, 0);
    for (size_t at = 0; at < stream.size(); at += kPieceSize) {
      const auto end = stream.begin() + ptrdiff_t(std::min(stream.size(), at + kPieceSize));
      auto reply = probe(number, {{"data", Value(ha::Bytes(stream.begin() + ptrdiff_t(at), end))}});
      if (taskEntry(reply.first, "stat") != 1) break;
    }
    const auto answer = ha::test::probeUntilEnded(client, number);
    ask(ha::test::kTaskEnd, number);
    return answer.second;
  }
  std::pair<Value, int32_t> probe(const Value& number, Value::Dictionary arguments = {}) {
    return ha::test::probeTask(client, number, std::move(arguments));
  }
  static Value yes() { return Value::boolean(true); }
};

// ---- POSIX ACLs ----

TEST_F(CarriedOverTheWire, ACopyOrArchiveCarriesTheAclWhereAskedAndNeverWidensTheGroupWhereNot) {
  ASSERT_NO_FATAL_FAILURE(makeWidenable(path("secret")));
  const std::string source = aclOf(path("secret"));
  ASSERT_EQ(accessOf(path("secret")), kWithAcl);
  int n = 0;
  for (const std::string& folder : folders()) {
    for (const bool carried : {true, false}) {
      SCOPED_TRACE(folder + (carried ? " with E" : " without E"));
      const std::string name = "copy" + std::to_string(n++);
      Value::Dictionary options;
      if (carried) options["E"] = yes();
      ASSERT_EQ(copyByPath(path("secret"), folder, name, options), 0);
      const std::string copy = folder + "/" + name;
      EXPECT_EQ(aclOf(copy), carried ? source : kLeftBehind);
      EXPECT_EQ(accessOf(copy), carried ? kWithAcl : kWithoutAcl);
    }
    // An archive that keeps no ACL (1060 with "preserve ACLs" NO), extracted with metadata.
    SCOPED_TRACE(folder + ": ZIP without ACLs");
    ASSERT_NO_FATAL_FAILURE(makeWidenable(path("bare")));
    const std::string zip = path("bare.zip");
    ASSERT_EQ(ask(1060, args({Value(path("bare")), Value(zip), yes(), Value::boolean(false)})).second, 0);
    ASSERT_EQ(ask(1061, args({Value("bare"), Value(zip), Value(folder), yes()})).second, 0);
    EXPECT_EQ(aclOf(folder + "/bare"), kLeftBehind);
    EXPECT_EQ(accessOf(folder + "/bare"), kWithoutAcl);
    fs::remove(zip);
    fs::remove(folder + "/bare");
  }
}

TEST_F(CarriedOverTheWire, PathCopiesMovesStreamsAndArchivesKeepTheAclAndTheAccessItGives) {
  struct Way {
    const char* what;
    std::function<std::string(CarriedOverTheWire&, const std::string& item, const std::string& folder)> run;
  };
  const Way ways[] = {
      {"copy by path (1031)",
       [](CarriedOverTheWire& t, const std::string& item, const std::string& folder) {
         EXPECT_EQ(t.ask(1031, t.args({Value(item), Value(folder + "/copied")})).second, 0);
         return folder + "/copied";
       }},
      {"move (1032)",
       [](CarriedOverTheWire& t, const std::string& item, const std::string& folder) {
         EXPECT_EQ(t.ask(1032, t.args({Value(item), Value(folder + "/moved")})).second, 0);
         return folder + "/moved";
       }},
      {"item stream (1203 to 1204)",
       [](CarriedOverTheWire& t, const std::string& item, const std::string& folder) {
         const ha::Bytes stream = t.load(fs::path(item).filename());
         EXPECT_EQ(t.save(folder + "/saved", stream), 0);
         return folder + "/saved/" + fs::path(item).filename().string();
       }},
      {"ZIP archive with ACLs and back (1060, 1061)",
       [](CarriedOverTheWire& t, const std::string& item, const std::string& folder) {
         const std::string zip = t.path("carried.zip"), name = fs::path(item).filename();
         EXPECT_EQ(t.ask(1060, t.args({Value(item), Value(zip), yes(), yes()})).second, 0);
         EXPECT_EQ(t.ask(1061, t.args({Value(name), Value(zip), Value(folder), yes()})).second, 0);
         fs::remove(zip);
         return folder + "/" + name;
       }},
  };
  for (const Way& way : ways) {
    for (const std::string& folder : folders()) {
      SCOPED_TRACE(std::string(way.what) + " into " + folder);
      ASSERT_NO_FATAL_FAILURE(makeWidenable(path("secret")));
      const std::string source = aclOf(path("secret"));
      const std::string copy = way.run(*this, path("secret"), folder);
      EXPECT_EQ(aclOf(copy), source);
      EXPECT_EQ(accessOf(copy), kWithAcl);
      fs::remove_all(fs::exists(folder + "/saved") ? folder + "/saved" : copy);
      fs::remove(path("secret"));
    }
  }
}

// The client's own apply (1178) of information it collected (10691), onto a plain 0644
// root file in every volume.
TEST_F(CarriedOverTheWire, TheClientsApplyGivesTheAclItsTextGrantsAndNeverTheMaskToTheGroup) {
  ASSERT_NO_FATAL_FAILURE(makeWidenable(path("secret")));
  const std::string source = aclOf(path("secret"));
  const auto collected = [&](uint32_t flags) {
    auto [info, code] = ask(10691, args({Value(path("secret")), Value::integer(int32_t(flags), ha::NumType::Int)}));
    EXPECT_EQ(code, 0);
    return info;
  };
  // The same entry of its folder's collection (10682).
  const auto listed = [&](uint32_t flags) {
    auto [entries, code] = ask(10682, args({Value(path("")), Value::integer(int32_t(flags), ha::NumType::Int)}));
    EXPECT_EQ(code, 0);
    for (const Value& e : entries.isArray() ? entries.arrayValue() : Value::Array{})
      if (const Value* name = e.find("n"); name && name->stringValue() == "secret") return e;
    ADD_FAILURE() << "no entry for secret in " << entries.describe();
    return Value::dictionary();
  };
  // A list as the client's platform writes it: daemon by name may read, and a group's deny
  // of writing (a group unknown here) reaches every entry.
  Value made = collected(0);
  made.set("as", Value("!#acl 1\ngroup:ABCDEFAB-CDEF-ABCD-EFAB-CDEF0000000C:everyone:12:deny:write\n"
                       "user:11111111-2222-3333-4444-555555555555:daemon:501:allow:read,write\n"));
  struct Case {
    const char* what;
    Value info;
    uint32_t applyFlags;
    std::string acl;
    Access access;
  } cases[] = {
      {"collected with its ACL", collected(0x10), 0x2 | 0x40, source, kWithAcl},
      {"collected without it", collected(0), 0x40, kLeftBehind, kWithoutAcl},
      {"collected with its ACL, applied without", collected(0x10), 0x40, kLeftBehind, kWithoutAcl},
      {"listed with its folder and its ACL", listed(0x10), 0x2 | 0x40, source, kWithAcl},
      {"listed with its folder, without it", listed(0), 0x40, kLeftBehind, kWithoutAcl},
      {"a list made elsewhere",
       made,
       0x2 | 0x40,
       "user::rw-\nuser:daemon:r--\ngroup::---\nmask::r--\nother::---\n",
       {true, false, false}},
  };
  int n = 0;
  for (const std::string& folder : folders()) {
    for (Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " into " + folder);
      const std::string target = folder + "/applied" + std::to_string(n++);
      std::ofstream(target) << "plain";
      ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
      c.info.set("fp", Value(target));
      auto [set, code] = ask(1178, args({c.info, Value::integer(int32_t(c.applyFlags), ha::NumType::Int), yes()}));
      EXPECT_EQ(code, 0);
      EXPECT_EQ(set.find("0")->intValue(), 0) << set.describe();
      EXPECT_EQ(aclOf(target), c.acl);
      EXPECT_EQ(accessOf(target), c.access);
      fs::remove(target);
    }
  }
  // A folder's default ACL, for what is made in it, comes as entries inherited by files and
  // folders, and becomes the new folder's default ACL.
  const std::string shared = path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chown(shared.c_str(), 0, kAdm), 0);
  ASSERT_TRUE(run("setfacl -m u:daemon:rx -m d:u:daemon:rx " + quoted(shared)));
  auto [folderInfo, folderCode] = ask(10691, args({Value(shared), Value::integer(0x10, ha::NumType::Int)}));
  ASSERT_EQ(folderCode, 0);
  for (const std::string& folder : folders()) {
    SCOPED_TRACE("a folder into " + folder);
    const std::string target = folder + "/appliedFolder";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    folderInfo.set("fp", Value(target));
    auto [set, code] = ask(1178, args({folderInfo, Value::integer(0x2 | 0x40, ha::NumType::Int), yes()}));
    EXPECT_EQ(set.find("0")->intValue(), 0) << set.describe();
    EXPECT_EQ(aclOf(target), aclOf(shared));
    EXPECT_TRUE(opensAs(kDaemon, kDaemon, target, O_RDONLY | O_DIRECTORY));
    EXPECT_FALSE(opensAs(kNobody, kAdm, target, O_RDONLY | O_DIRECTORY));
    fs::remove(target);
  }
  // Where no ACL can be, the list fails the apply and the item is as it was.
  ha::test::LoopVolume ramfs("");
  ASSERT_TRUE(ramfs.ready());
  ASSERT_EQ(::chmod(ramfs.mountPoint().parent_path().c_str(), 0711), 0);
  const std::string target = (ramfs / "applied").string();
  std::ofstream(target) << "plain";
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  Value info = collected(0x10);
  info.set("fp", Value(target));
  auto [set, code] = ask(1178, args({info, Value::integer(0x2 | 0x40, ha::NumType::Int), yes()}));
  EXPECT_EQ(set.find("0")->intValue(), 45) << set.describe();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(std::make_tuple(st.st_mode & 07777, st.st_uid, st.st_gid), std::make_tuple(0644u, 0u, 0u));
}

// ---- Metadata a volume cannot hold ----

TEST_F(CarriedOverTheWire, AMoveToAVolumeWithoutAttributesFailsAndTheSourceKeepsForkAndAttributes) {
  ha::test::LoopVolume ramfs("");
  ASSERT_TRUE(ramfs.ready());
  const std::string item = path("forked");
  std::ofstream(item) << "data";
  const ha::Bytes fork{'f', 'o', 'r', 'k'}, note{'n', 'o', 't', 'e', 'd'};
  ASSERT_EQ(ask(10841, args({Value("com.apple.ResourceFork"), Value(item), Value(fork)})).second, 0);
  ASSERT_EQ(ask(10841, args({Value("com.example.note"), Value(item), Value(note)})).second, 0);
  const std::string moved = (ramfs / "forked").string();

  auto [done, code] = ask(1032, args({Value(item), Value(moved)}));
  // Either everything arrived, readable through the agent, or nothing moved.
  const std::string holder = done.boolValue() ? moved : item;
  EXPECT_EQ(fs::exists(moved), done.boolValue());
  EXPECT_EQ(fs::exists(item), !done.boolValue());
  EXPECT_EQ(done.boolValue(), code == 0);
  EXPECT_EQ(ask(10821, args({Value("com.apple.ResourceFork"), Value(holder)})).first, Value(fork));
  EXPECT_EQ(ask(10821, args({Value("com.example.note"), Value(holder)})).first, Value(note));
  EXPECT_FALSE(done.boolValue()) << "ramfs holds no attributes on this kernel";
}

// exFAT through FUSE keeps no attributes, and its file handles are the FUSE node numbers,
// which last only while the kernel holds the inode: nothing may be kept for an item there.
TEST_F(CarriedOverTheWire, AMoveOfForkAndFinderInfoToExFatFailsAndLeavesNothingThere) {
  ha::test::LoopDisk disk(64 << 20, "");
  ASSERT_TRUE(disk.ready() && ha::test::LoopDisk::format(disk.disk(), "exfat", ""));
  const std::string stick = (disk.dir() / "fuse").string();
  fs::create_directory(stick);
  ASSERT_TRUE(ha::test::LoopDisk::run("mount.exfat-fuse /dev/" + disk.disk() + " " + stick));
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{stick};
  ha::Bytes finderInfo(32, 0);
  std::copy_n("TEXTttxt", 8, finderInfo.begin());
  const ha::Bytes fork{'f', 'o', 'r', 'k'};
  struct Case {
    const char* what;
    bool withFork;
  } cases[] = {{"Finder info", false}, {"Finder info and a resource fork", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string item = path("described");
    std::ofstream(item) << "data";
    ASSERT_EQ(ask(10841, args({Value("com.apple.FinderInfo"), Value(item), Value(finderInfo)})).second, 0);
    if (c.withFork) {
      ASSERT_EQ(ask(10841, args({Value("com.apple.ResourceFork"), Value(item), Value(fork)})).second, 0);
    }
    auto [moved, code] = ask(1032, args({Value(item), Value(stick + "/described")}));
    EXPECT_FALSE(moved.boolValue());
    EXPECT_NE(code, 0);
    EXPECT_EQ(ask(10821, args({Value("com.apple.FinderInfo"), Value(item)})).first, Value(finderInfo));
    if (c.withFork) {
      EXPECT_EQ(ask(10821, args({Value("com.apple.ResourceFork"), Value(item)})).first, Value(fork));
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(stick)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{});
    fs::remove(item);
  }
}

TEST_F(CarriedOverTheWire, AnExtractionWhoseTargetCannotHoldTheAttributesFailsAndLeavesNoTarget) {
  ha::test::LoopVolume ramfs("");
  ASSERT_TRUE(ramfs.ready());
  const std::string item = path("noted"), zip = path("noted.zip"), target = (ramfs / "noted").string();
  std::ofstream(item) << "data";
  const ha::Bytes note{'n', 'o', 't', 'e', 'd'};
  ASSERT_EQ(ask(10841, args({Value("com.example.note"), Value(item), Value(note)})).second, 0);
  ASSERT_EQ(ask(1060, args({Value(item), Value(zip), yes(), yes()})).second, 0);

  auto [result, code] = ask(1061, args({Value("noted"), Value(zip), Value(ramfs.mountPoint().string()), yes()}));
  // Either the attribute arrived, readable through the agent, or the extraction failed.
  if (code == 0) {
    EXPECT_EQ(ask(10821, args({Value("com.example.note"), Value(target)})).first, Value(note));
  } else {
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_NE(code, 0) << "ramfs holds no attributes on this kernel";
}

TEST_F(CarriedOverTheWire, AnExtractionWhoseTargetRefusesAFlagFailsAndLeavesNoTarget) {
  ha::test::LoopVolume ramfs("");
  ASSERT_TRUE(ramfs.ready());
  struct Case {
    const char* what;
    int32_t flags;
    int inodeFlag;  // what ext4 shows of it
  } cases[] = {
      {"no flag", 0, 0},
      {"immutable", 0x2, FS_IMMUTABLE_FL},
      {"append-only", 0x4, FS_APPEND_FL},
      {"hidden", 0x8000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string item = path("flagged"), zip = path("flagged.zip");
    std::ofstream(item) << "data";
    ASSERT_EQ(ask(11621, args({Value(item), Value(c.flags)})).second, 0);
    ASSERT_EQ(ask(1060, args({Value(item), Value(zip), yes(), Value::boolean(false)})).second, 0);
    // ramfs keeps no flag at all; ext4 keeps each.
    const std::string lost = (ramfs / "flagged").string();
    const int32_t refused =
        ask(1061, args({Value("flagged"), Value(zip), Value(ramfs.mountPoint().string()), yes()})).second;
    EXPECT_EQ(refused != 0, c.flags != 0);
    EXPECT_EQ(fs::exists(lost), c.flags == 0);
    ASSERT_EQ(ask(1061, args({Value("flagged"), Value(zip), Value(path("to")), yes()})).second, 0);
    const std::string kept = path("to/flagged");
    const int fd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
    int inode = 0;
    EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &inode), 0);
    EXPECT_EQ(inode & (FS_IMMUTABLE_FL | FS_APPEND_FL), c.inodeFlag);
    inode &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    ::ioctl(fd, FS_IOC_SETFLAGS, &inode);
    ::close(fd);
    fs::remove(kept);
    fs::remove(lost);
    fs::remove(zip);
  }
}

// Archives made by another system: the archiver's own members and a metadata member that
// holds only what the client's platform writes, ACL text without the POSIX form.
TEST_F(CarriedOverTheWire, AnArchiveMadeElsewhereGivesTheAccessItsAclTextGrants) {
  const std::string made = path("made"), zip = path("elsewhere.zip");
  ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
  std::ofstream(made + "/elsewhere") << "from another system";
  std::ofstream(made + "/bare") << "no metadata";
  const std::string acl =
      "!#acl 1\nuser:11111111-2222-3333-4444-555555555555:daemon:501:allow:read\n"
      "user:22222222-2222-3333-4444-555555555555:nosuchuser:502:allow:read,write\n";
  std::string text64 = ha::test::commandOutput("printf '%s\\0' " + quoted(acl) + " | base64 -w0");
  std::ofstream(made + "/metadata.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
      << "<key>NSFilePosixPermissions</key><integer>384</integer>\n"
      << "<key>VLFM_ACL</key><data>" << text64 << "</data>\n</dict></plist>\n";
  ASSERT_TRUE(run("cd " + quoted(made) + " && zip -q " + quoted(zip) + " elsewhere metadata.plist"));
  ASSERT_TRUE(run("cd " + quoted(made) + " && zip -q " + quoted(path("bare.zip")) + " bare"));
  for (const std::string& folder : folders()) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(ask(1061, args({Value("elsewhere"), Value(zip), Value(folder), yes()})).second, 0);
    const std::string target = folder + "/elsewhere";
    EXPECT_EQ(aclOf(target), "user::rw-\nuser:daemon:r--\ngroup::---\nmask::r--\nother::---\n");
    EXPECT_EQ(accessOf(target), (Access{true, false, false}));
    fs::remove(target);
    // Without a metadata member there is nothing to apply: the extraction fails whole.
    EXPECT_EQ(ask(1061, args({Value("bare"), Value(path("bare.zip")), Value(folder), yes()})).second, -43);
    EXPECT_FALSE(fs::exists(folder + "/bare"));
  }
}

TEST_F(CarriedOverTheWire, AnAclSentWhereAclsCannotBeFailsAndWhatIsLeftThereGrantsNoMore) {
  ha::test::LoopVolume ramfs("");
  ASSERT_TRUE(ramfs.ready());
  ASSERT_EQ(::chmod(ramfs.mountPoint().parent_path().c_str(), 0711), 0);
  struct Way {
    const char* what;
    std::function<bool(CarriedOverTheWire&, const std::string& item, const std::string& to)> run;
  };
  const Way ways[] = {
      {"copy by path (1031)",
       [](CarriedOverTheWire& t, const std::string& item, const std::string& to) {
         return t.ask(1031, t.args({Value(item), Value(to)})).first.boolValue();
       }},
      {"move (1032)",
       [](CarriedOverTheWire& t, const std::string& item, const std::string& to) {
         return t.ask(1032, t.args({Value(item), Value(to)})).first.boolValue();
       }},
      {"copy engine with E (1175)",
       [](CarriedOverTheWire& t, const std::string& item, const std::string& to) {
         const fs::path at(to);
         auto [result, code] = t.ask(1175, t.args({Value(item), Value(at.parent_path().string()),
                                                   Value(at.filename().string()), Value::dictionary({{"E", yes()}})}));
         const Value* r = result.find("8");
         return code == 0 && r && r->intValue() == 0;
       }},
  };
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    ASSERT_NO_FATAL_FAILURE(makeWidenable(path("secret")));
    const std::string source = aclOf(path("secret")), to = (ramfs / ("secret" + std::to_string(n++))).string();
    EXPECT_FALSE(way.run(*this, path("secret"), to));
    EXPECT_EQ(aclOf(path("secret")), source) << "the source stays as it was";
    if (fs::exists(to)) {
      EXPECT_EQ(accessOf(to), kWithoutAcl);
    }
    fs::remove(to);
    fs::remove(path("secret"));
  }
}

// ---- Holes ----

TEST_F(CarriedOverTheWire, ASparseFileKeepsItsHolesThroughEveryCopyAndTheStream) {
  // Both larger than the size above which a fork's space is reserved before it is copied;
  // the one the stream carries smaller, as its holes travel as zeros.
  const std::string copied = path("sparse"), streamed = path("streamed");
  ASSERT_NO_FATAL_FAILURE(makeSparse(copied, uint64_t(1) << 30));
  ASSERT_NO_FATAL_FAILURE(makeSparse(streamed, uint64_t(256) << 20));
  ASSERT_LT(blocksOf(copied), 1024u) << "the volume keeps holes";
  const ha::Bytes stream = load("streamed");

  int n = 0;
  for (const std::string& folder : folders()) {
    const std::string tag = std::to_string(n++);
    struct Case {
      std::string what, source, copy;
    };
    std::vector<Case> cases;
    ASSERT_EQ(copyByPath(copied, folder, "engine" + tag), 0);
    cases.push_back({"copy engine (1175)", copied, folder + "/engine" + tag});
    ASSERT_EQ(ask(1031, args({Value(copied), Value(folder + "/path" + tag)})).second, 0);
    cases.push_back({"copy by path (1031)", copied, folder + "/path" + tag});
    ASSERT_EQ(save(folder + "/saved" + tag, stream), 0);
    cases.push_back({"item stream (1203 to 1204)", streamed, folder + "/saved" + tag + "/streamed"});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + " into " + folder);
      EXPECT_EQ(fs::file_size(c.copy), fs::file_size(c.source));
      EXPECT_LE(blocksOf(c.copy), 2 * blocksOf(c.source));
      EXPECT_TRUE(run("cmp " + quoted(c.source) + " " + quoted(c.copy)));
      fs::remove(c.copy);
    }
  }
}

// Files whose first stretch is data: its end is found by asking for the first hole alone.
// Blocks reserved past the end make a file's blocks outnumber its size without filling its
// hole; a file that begins with a hole is searched the other way round.
TEST_F(CarriedOverTheWire, DataThenAHoleStaysAHoleWhateverTheFileOccupies) {
  constexpr uint64_t kSize = uint64_t(8) << 20, kData = 64 << 10;
  struct Case {
    const char* what;
    uint64_t dataAt;
    uint64_t reservedPastEnd;
  };
  const Case cases[] = {
      {"data, then a hole to the end", 0, 0},
      {"data, a hole, and blocks reserved past the end", 0, uint64_t(16) << 20},
      {"a hole, then data at the end", kSize - kData, 0},
  };
  const std::string data(kData, 'd');
  int n = 0;
  for (const Case& c : cases) {
    const std::string source = path("holed" + std::to_string(n));
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off_t(c.dataAt)), ssize_t(data.size()));
    ASSERT_EQ(::ftruncate(fd, off_t(kSize)), 0);
    if (c.reservedPastEnd) {
      ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(kSize), off_t(c.reservedPastEnd)), 0);
    }
    ::close(fd);
    if (c.reservedPastEnd) {
      ASSERT_GT(blocksOf(source) * 512, kSize) << c.what;
    }
    for (const std::string& folder : folders()) {
      SCOPED_TRACE(std::string(c.what) + " into " + folder);
      const std::string name = "holed" + std::to_string(n++), copy = folder + "/" + name;
      ASSERT_EQ(copyByPath(source, folder, name), 0);
      EXPECT_EQ(fs::file_size(copy), kSize);
      EXPECT_TRUE(run("cmp " + quoted(source) + " " + quoted(copy)));
      EXPECT_LT(blocksOf(copy) * 512, kSize / 4) << "the hole was filled";
      fs::remove(copy);
    }
    fs::remove(source);
  }
}

}  // namespace
