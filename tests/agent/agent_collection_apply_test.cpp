// labels: integration
// Applying collected information (1178) and creating items with their collected
// information (13211, 132091) over TCP against the agent binary, on loop-mounted ext4, xfs
// and btrfs volumes. What the item ends with is read with lstat, getxattr and the inode
// flags, apart from the agent's code.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "base/errors.h"
#include "collected_info_fixture.h"
#include "item_reads.h"
#include "support/command_output.h"

namespace {

using ha::Bytes;
using ha::Value;
using namespace ha::test;

constexpr size_t kCollectedFinderInfoAt = 76;  // in the collected catalog record, extended info after it

constexpr const char* kAcl =
    "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E8:alice:1000:allow:read,write\n";

std::string attribute(const std::string& p, const std::string& name) {
  char buffer[4096];
  const ssize_t n = ::lgetxattr(p.c_str(), ("user." + name).c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string("<none>") : std::string(buffer, size_t(n));
}

struct ApplyCollection : CollectedInfoCommands {
  void prepare() override {
    writeFile(path("x"), "source data");
    writeFile(path("y"), "target");
    writeFile(path("target"), "behind a link");
    ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
  }
  void TearDown() override {
    if (volume && volume->ready()) {
      for (const char* f : {"x", "y"}) changeInodeFlags(path(f), 0, FS_IMMUTABLE_FL | FS_NODUMP_FL);
    }
  }
  // X's collection with "fp" naming `to`.
  Value collectionOf(const std::string& from, const std::string& to, uint32_t collectFlags) {
    auto [info, code] = collect(path(from), collectFlags);
    EXPECT_EQ(code, 0) << from;
    info.set("fp", Value(path(to)));
    return info;
  }
  std::pair<Value, int32_t> apply(const Value& info, uint32_t f, bool withList = false) {
    return ask(1178, args({info, flags(f), Value::boolean(withList)}));
  }
};

TEST_P(ApplyCollection, TheTargetTakesTheSourcesMetadata) {
  ASSERT_EQ(::chown(path("x").c_str(), 1, 2), 0);
  ASSERT_EQ(::chmod(path("x").c_str(), 0640), 0);
  const timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("x").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  Bytes finderInfo(32, 0);
  std::memcpy(finderInfo.data(), "TEXTttxt", 8);
  setAttribute(path("x"), "com.apple.FinderInfo", std::string(finderInfo.begin(), finderInfo.end()));
  setAttribute(path("x"), "com.apple.metadata:kMDItemFinderComment", "a comment");
  setAttribute(path("x"), "x.plain", "value");
  EXPECT_EQ(oracle("tags '" + path("x") + "' Blue")["ok"], "1");
  ASSERT_EQ(ask(1093, args({Value(kAcl), Value(path("x"))})).second, 0);
  ASSERT_TRUE(changeInodeFlags(path("x"), FS_NODUMP_FL));

  const Value info = collectionOf("x", "y", 0x20 | 0x10 | 0x400 | 0x40);
  auto [set, code] = apply(info, 0x1 | 0x2 | 0x20 | 0x40 | 0x80);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(set.find("0")->intValue(), 0) << set.describe();
  EXPECT_FALSE(set.find("1"));

  const struct stat x = lstatOf(path("x")), y = lstatOf(path("y"));
  // The list became Y's POSIX ACL as well (X was given the text alone), so Y's group bits
  // show its mask; the owning group keeps X's r--.
  EXPECT_EQ(y.st_mode & ~070u, x.st_mode & ~070u);
  EXPECT_EQ(commandOutput("getfacl -cpn '" + path("y") + "'"),
            "user::rw-\nuser:1000:rw-\ngroup::r--\nmask::rw-\nother::---\n\n");
  EXPECT_EQ(std::make_pair(y.st_uid, y.st_gid), std::make_pair(1u, 2u));
  EXPECT_EQ(y.st_mtim.tv_sec, 1500000000);
  for (const char* name : {"com.apple.metadata:kMDItemFinderComment", "x.plain",
                           "com.apple.metadata:_kMDItemUserTags"})
    EXPECT_EQ(attribute(path("y"), name), attribute(path("x"), name)) << name;
  const Bytes c = collect(path("y"), 0).first.find("c")->dataValue();
  EXPECT_EQ(std::string(c.begin() + 76, c.begin() + 84), "TXETtxtt");  // 32-bit codes, little-endian client
  EXPECT_EQ(collect(path("y"), 0x10).first.find("as")->stringValue(), kAcl);
  EXPECT_EQ(collect(path("y"), 0x400).first.find("t")->describe(), Value(Value::Array{Value("Blue")}).describe());
  EXPECT_TRUE(inodeFlagsOf(path("y")) & FS_NODUMP_FL);
}

// A link's information applied to another link and collected there again is the same: no
// Finder info is stored that the source link lacked, so a client comparing the two sees
// nothing to do on its next pass.
TEST_P(ApplyCollection, ALinksInformationAppliedToAMirrorLinkCollectsTheSame) {
  ASSERT_EQ(::symlink("target", path("mirror").c_str()), 0);
  constexpr uint32_t kCollect = 0x20 | 0x10 | 0x400 | 0x40;  // attributes, ACL, tags, comment
  const Value info = collectionOf("link", "mirror", kCollect);
  auto [set, code] = apply(info, 0x1 | 0x2 | 0x20 | 0x40 | 0x80);
  EXPECT_EQ(code, 0) << set.describe();
  EXPECT_EQ(attribute(path("mirror"), "com.apple.FinderInfo"), "<none>");
  const Value again = collectionOf("mirror", "mirror", kCollect);
  for (const char* key : {"es", "t", "ks", "as"}) {
    SCOPED_TRACE(key);
    const Value* was = info.find(key);
    const Value* now = again.find(key);
    EXPECT_EQ(was ? was->describe() : "<none>", now ? now->describe() : "<none>");
  }
  const Bytes c = info.find("c")->dataValue(), cAgain = again.find("c")->dataValue();
  EXPECT_EQ(hex(Bytes(c.begin() + kCollectedFinderInfoAt, c.begin() + kCollectedFinderInfoAt + 32)),
            hex(Bytes(cAgain.begin() + kCollectedFinderInfoAt, cAgain.begin() + kCollectedFinderInfoAt + 32)))
      << "Finder info and extended Finder info";
}

// A file dated exactly 1970-01-01 00:00:00 UTC keeps that date on the target: the epoch is a
// date the catalog record holds, not "no date".
TEST_P(ApplyCollection, AnEpochDatedFileKeepsItsDateThroughCollectAndApply) {
  const timespec epoch[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("x").c_str(), epoch, AT_SYMLINK_NOFOLLOW), 0);
  auto [set, code] = apply(collectionOf("x", "y", 0), 0);
  EXPECT_EQ(code, 0) << set.describe();
  const struct stat y = lstatOf(path("y"));
  EXPECT_EQ(y.st_mtim.tv_sec, 0);
  EXPECT_EQ(y.st_mtim.tv_nsec, 0);
}

TEST_P(ApplyCollection, ALockedItemGetsItsOwnerAndStaysLocked) {
  ASSERT_EQ(::chown(path("x").c_str(), 1, 1), 0);
  ASSERT_TRUE(changeInodeFlags(path("x"), FS_IMMUTABLE_FL));
  const Value info = collectionOf("x", "y", 0);
  EXPECT_EQ(apply(info, 0x20 | 0x40).first.find("0")->intValue(), 0);
  EXPECT_EQ(lstatOf(path("y")).st_uid, 1u);
  EXPECT_TRUE(inodeFlagsOf(path("y")) & FS_IMMUTABLE_FL);
}

TEST_P(ApplyCollection, SetIDBitsSurviveTheOwnerButNeverReachALinksTarget) {
  ASSERT_EQ(::chown(path("x").c_str(), 1, 1), 0);
  ASSERT_EQ(::chmod(path("x").c_str(), 04755), 0);
  ASSERT_EQ(::chmod(path("target").c_str(), 0644), 0);
  EXPECT_EQ(apply(collectionOf("x", "y", 0), 0x40).first.find("0")->intValue(), 0);
  EXPECT_EQ(lstatOf(path("y")).st_mode & 07777, 04755u);
  EXPECT_EQ(lstatOf(path("y")).st_uid, 1u);

  apply(collectionOf("x", "link", 0), 0x40 | 0x20);
  EXPECT_EQ(lstatOf(path("target")).st_mode & 07777, 0644u);
  EXPECT_EQ(lstatOf(path("target")).st_uid, 0u);
}

TEST_P(ApplyCollection, AnUnreadableAclIsListedAndTheRestApplied) {
  Value info = collectionOf("x", "y", 0x20);
  info.set("as", Value("no list at all"));
  info.set("es", Value::dictionary({{"x.kept", Value(Bytes{'k'})}}));
  auto [set, code] = apply(info, 0x1 | 0x2 | 0x4, true);
  EXPECT_EQ(set.find("0")->intValue(), 0);
  ASSERT_TRUE(set.find("1")) << set.describe();
  ASSERT_EQ(set.find("1")->count(), 1u) << set.describe();
  const Value& failure = set.find("1")->arrayValue().front();
  EXPECT_EQ(keysOf(failure), "E,P");
  EXPECT_EQ(failure.find("E")->intValue(), ha::kParamErr);
  EXPECT_EQ(failure.find("P")->stringValue(), path("y"));
  EXPECT_EQ(attribute(path("y"), "x.kept"), "k");
  EXPECT_EQ(apply(info, 0x2).first.find("0")->intValue(), ha::kParamErr);
  EXPECT_EQ(apply(collectionOf("x", "y", 0), 0, true).first.find("1")->count(), 0u);
}

TEST_P(ApplyCollection, CreatingByPathEmptiesAFileButNeverALinksTarget) {
  auto create = [&](uint32_t code, const std::string& name) {
    // No record: "2" is left out.
    Value arguments = args({Value(name), Value(volume->mountPoint().string())});
    arguments.set("3", Value(int32_t(0)));
    arguments.set("4", Value(int32_t(0)));
    return ask(code, arguments);
  };
  auto [set, code] = create(13211, "x");
  ASSERT_TRUE(set.find("1")) << set.describe();
  EXPECT_EQ(set.find("0")->intValue(), 0) << set.describe();
  EXPECT_EQ(lstatOf(path("x")).st_size, 0);
  EXPECT_EQ(set.find("1")->find("n")->stringValue(), "x");

  auto linked = create(13211, "link").first;
  ASSERT_TRUE(linked.find("0")) << linked.describe();
  EXPECT_NE(linked.find("0")->intValue(), 0);
  EXPECT_FALSE(linked.find("1"));
  EXPECT_EQ(lstatOf(path("target")).st_size, 13);

  useForm(0, 32, 32);
  auto folder = create(132091, "made").first;
  EXPECT_EQ(folder.find("0")->intValue(), 0);
  const Value* info = folder.find("1");
  ASSERT_TRUE(info) << folder.describe();
  EXPECT_EQ(info->find("c")->dataValue().size(), 148u);
  EXPECT_EQ(info->find("s")->dataValue().size(), 144u);
  auto fields = oracle("record native " + hex(info->find("s")->dataValue()) + " '" + path("made") + "'");
  for (const char* f : {"mode", "ino", "uid", "gid"}) EXPECT_EQ(fields[std::string("rec_") + f], fields[std::string("os_") + f]) << f;
}

// A mirror applies an item's collected information to its copy: the copy's POSIX ACL ends as
// the source's, named entries and masks included, even where the masks narrow what the named
// entries grant; and the ACL text a client reads still says what each account may do.
TEST_P(ApplyCollection, AnAclNarrowedByItsMaskIsStoredAsTheSourceHasIt) {
  constexpr uint32_t kMirrorCollect = 0x10 | 0x20;                         // ACL text, attributes
  constexpr uint32_t kMirrorApply = 0x1 | 0x2 | 0x20 | 0x40 | 0x80000000;  // as the mirror bench
  struct Case {
    const char* what;
    bool folder;
    const char* commands;  // run on the source, named by $S
    const char* text;      // the source's collected ACL text
  } cases[] = {
      {"a file's mask narrows its named entries", false, "setfacl -m u:1000:rwx,g:100:rw- \"$S\" && chmod g=r \"$S\"",
       "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E8:{u1000}:1000:allow:read\n"
       "group:AAAABBBB-CCCC-DDDD-EEEE-FFFF00000064:{g100}:100:allow:read\n"},
      {"a folder's masks narrow its access and default entries", true,
       "setfacl -m u:1000:rwx,d:u:1000:rwx,d:g:100:rwx,d:m::r-x \"$S\" && chmod g=rx \"$S\"",
       "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E8:{u1000}:1000:allow:list,search\n"
       "user:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E8:{u1000}:1000:allow:"
       "file_inherit,directory_inherit,only_inherit,list,search\n"
       "group:AAAABBBB-CCCC-DDDD-EEEE-FFFF00000064:{g100}:100:allow:"
       "file_inherit,directory_inherit,only_inherit,list,search\n"},
      {"a file's owning group grants less than its mask", false, "chmod 640 \"$S\" && setfacl -m u:1000:rw- \"$S\"",
       "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E8:{u1000}:1000:allow:read,write,append\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string from = "acl-source-" + std::to_string(n), to = "acl-mirror-" + std::to_string(n++);
    for (const std::string& name : {from, to}) {
      if (!c.folder) {
        writeFile(path(name), "data");
      } else {
        ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0);
      }
    }
    ASSERT_EQ(commandOutput("S='" + path(from) + "'; " + c.commands + " && echo ok"), "ok\n");
    const Value info = collectionOf(from, to, kMirrorCollect);
    ASSERT_TRUE(info.find("as"));
    // The text names each account as this machine does, by its ID where it has no name.
    std::string text = c.text;
    for (auto [placeholder, query] : {std::pair{"{u1000}", "passwd 1000"}, std::pair{"{g100}", "group 100"}}) {
      std::string name = commandOutput(std::string("getent ") + query + " | cut -d: -f1");
      name =
          name.empty() ? std::string(query).substr(std::string(query).find(' ') + 1) : name.substr(0, name.size() - 1);
      for (size_t at; (at = text.find(placeholder)) != std::string::npos;)
        text.replace(at, std::strlen(placeholder), name);
    }
    EXPECT_EQ(info.find("as")->stringValue(), text);

    auto [set, code] = apply(info, kMirrorApply);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(set.find("0")->intValue(), 0) << set.describe();
    EXPECT_EQ(commandOutput("getfacl -cpn '" + path(to) + "'"), commandOutput("getfacl -cpn '" + path(from) + "'"));
    EXPECT_EQ(lstatOf(path(to)).st_mode, lstatOf(path(from)).st_mode);
    // A client comparing the two sees nothing left to do.
    EXPECT_EQ(collectionOf(to, to, kMirrorCollect).find("as")->describe(), info.find("as")->describe());
  }
}

// A client that changed the collected ACL text gets what its text says: the source's POSIX
// ACL that travelled beside the text no longer says the same, and is not used.
TEST_P(ApplyCollection, AChangedAclTextWinsOverTheAclCollectedBesideIt) {
  ASSERT_EQ(commandOutput("setfacl -m u:1000:rwx '" + path("x") + "' && chmod g=r '" + path("x") + "' && echo ok"),
            "ok\n");
  Value info = collectionOf("x", "y", 0x10);
  info.set("as", Value(kAcl));
  auto [set, code] = apply(info, 0x2 | 0x20);
  EXPECT_EQ(set.find("0")->intValue(), 0) << set.describe();
  EXPECT_EQ(commandOutput("getfacl -cpn '" + path("y") + "'"),
            "user::rw-\nuser:1000:rw-\ngroup::r--\nmask::rw-\nother::r--\n\n");
}

INSTANTIATE_TEST_SUITE_P(Volumes, ApplyCollection, ::testing::Values("ext4", "xfs", "btrfs"));

}  // namespace
