// labels: integration
// Collected information of one item (1069, 10691) over TCP against the agent binary, on
// loop-mounted ext4, xfs and btrfs volumes; records and digests checked against the Python
// oracle (tests/agent/collected_info_oracle.py: os.lstat, struct, hashlib, plistlib).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "collected_info_fixture.h"

namespace {

using ha::Bytes;
using ha::Value;
using namespace ha::test;

// Asks the agent about single items and takes the answered dictionary apart: its keys, the status
// record "s", the catalog record "c", the digests and the optional keys that bits of a flag word
// add. Returned bytes go as hex to oracle(), which gives back named fields: "rec_" for what the
// record says and "os_" for what the system says of the same path. One fixture runs with the
// client's default form on three file systems. The other first switches the form and sends an
// account list, both of which must come before the request whose records they shape.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
// This offset holds for the 148-byte native record. In the 144-byte big-endian form the Finder
// info starts four bytes earlier, at 72.
constexpr size_t kFinderInfoAt = 76;  // in the catalog record

struct OneItem : CollectedInfoCommands {
  void prepare() override {
    writeFile(path("file"), "twelve bytes");
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
    // A colon is a legal character in a Linux name, but one that Mac paths treat specially; the
    // test below expects the name back unchanged.
    ASSERT_EQ(::mkdir(path("a:b").c_str(), 0755), 0);
  }
};

// A bare path as the argument stands for flag word zero, so no optional key may appear.
TEST_P(OneItem, FlagWordZeroGivesTheFiveKeysWithTheItemsStatus) {
  auto [info, code] = ask(1069, Value(path("file")));
  ASSERT_EQ(code, 0);
  EXPECT_EQ(keysOf(info), "c,f,n,p,s");
  EXPECT_EQ(info.find("n")->stringValue(), "file");
  EXPECT_TRUE(info.find("p")->isBoolean());
  EXPECT_FALSE(info.find("p")->boolValue());
  EXPECT_EQ(info.find("f")->dataValue().size(), 80u);
  EXPECT_EQ(info.find("c")->dataValue().size(), 148u);
  auto fields = oracle("record native " + hex(info.find("s")->dataValue()) + " '" + path("file") + "'");
  EXPECT_EQ(fields["rec_length"], "144");
  // Owner and group can be compared directly because no account list was sent in this session, so
  // the IDs are not translated.
  for (const char* f : {"mode", "nlink", "ino", "uid", "gid", "size", "blocks", "mtime"})
    EXPECT_EQ(fields[std::string("rec_") + f], fields[std::string("os_") + f]) << f;

  EXPECT_EQ(ask(1069, Value(path("a:b"))).first.find("n")->stringValue(), "a:b");
  EXPECT_EQ(ask(1069, Value(path("missing"))), std::make_pair(Value(), -43));
}

TEST_P(OneItem, OnlyMountRootsAreMarkedAsMountedVolumes) {
  // Returns the eight bytes of type and creator. Without a catalog record it returns an empty
  // string, which differs from eight zero bytes, so a failed request cannot pass for an unmarked
  // folder. The mark expected for a mounted volume, "tmclpahr", is the codes 'lcmt' and 'rhap',
  // each with its four bytes reversed.
  auto finderType = [&](const std::string& p) {
    auto [info, code] = ask(1069, Value(p));
    EXPECT_EQ(code, 0) << p;
    const Value* c = info.find("c");
    return c ? std::string(c->dataValue().begin() + kFinderInfoAt, c->dataValue().begin() + kFinderInfoAt + 8)
             : std::string();
  };
  // Two native 32-bit codes; this client reads little-endian.
  EXPECT_EQ(finderType(volume->mountPoint().string()), std::string("tmclpahr"));
  EXPECT_EQ(finderType(path("folder")), std::string(8, '\0'));
  auto root = ask(1069, Value("/")).first;
  EXPECT_EQ(root.find("n")->stringValue(), "/");
  // The root folder is answered like a plain folder, with type and creator left at zero.
  EXPECT_EQ(finderType("/"), std::string(8, '\0'));
  // A btrfs subvolume has a device number of its own without being a mount point, so comparing
  // device numbers with the parent folder would wrongly mark it.
  if (std::string(GetParam()) == "btrfs") {
    ASSERT_EQ(std::system(("btrfs -q subvolume create '" + path("subvolume") + "' >/dev/null").c_str()), 0);
    EXPECT_EQ(finderType(path("subvolume")), std::string(8, '\0'));
  }
}

TEST_P(OneItem, DigestsTravelWholeUpTo20BytesElseAsSha1) {
  // A SHA-1 digest is 20 bytes long, so these two lengths lie on either side of the switch: 20
  // bytes come back as they are, 21 come back as their digest. The full comment is in "ks" both
  // times.
  const std::string comments[] = {std::string(20, 'c'), std::string(21, 'c')};
  for (const auto& comment : comments) {
    setAttribute(path("file"), "com.apple.metadata:kMDItemFinderComment", comment);
    auto info = collect(path("file"), 0x44).first;
    ASSERT_TRUE(info.find("k")) << comment.size();
    EXPECT_EQ(info.find("ks")->stringValue(), comment);
    const Bytes k = info.find("k")->dataValue();
    if (comment.size() == 20)
      EXPECT_EQ(k, Bytes(comment.begin(), comment.end()));
    else
      EXPECT_EQ(lower(hex(k)), oracle("sha1 " + hex(Bytes(comment.begin(), comment.end())))["sha1"]);
  }
  const Bytes e1 = collect(path("file"), 0x2).first.find("e")->dataValue();
  EXPECT_EQ(e1.size(), 20u);
  // Asking twice without a change must give the same digest; otherwise the difference after adding
  // "x.one" would prove nothing.
  EXPECT_EQ(collect(path("file"), 0x2).first.find("e")->dataValue(), e1);
  setAttribute(path("file"), "x.one", "1");
  EXPECT_NE(collect(path("file"), 0x2).first.find("e")->dataValue(), e1);
}

TEST_P(OneItem, OptionalKeysAsAsked) {
  auto info = collect(path("file"), 0x8).first;
  const std::string p = path("file");
  // The expected value is the path's bytes with a closing zero byte.
  Bytes bf(p.begin(), p.end());
  bf.push_back(0);
  EXPECT_EQ(info.find("bf")->dataValue(), bf);

  // The oracle writes the tags, so the agent's reading is tested on data it did not make itself.
  // Called without names, as below, it leaves the file untagged.
  EXPECT_EQ(oracle("tags '" + path("file") + "' Red Work")["ok"], "1");
  EXPECT_EQ(collect(path("file"), 0x400).first.find("t")->describe(),
            Value(Value::Array{Value("Red"), Value("Work")}).describe());
  EXPECT_EQ(oracle("tags '" + path("file") + "'")["ok"], "1");
  // 0x422 is 0x400, 0x20 and 0x2 together: the tags are asked for but "t" stays away when there
  // are none, while "es" still comes.
  auto untagged = collect(path("file"), 0x422).first;
  EXPECT_FALSE(untagged.find("t"));
  EXPECT_TRUE(untagged.find("es"));

  // A link's own Finder info, not its target's.
  Bytes targetInfo(32, 0), linkOwn(32, 0);
  // The file and its link get different type and creator codes, so the first eight bytes tell
  // whose Finder info came back.
  std::memcpy(targetInfo.data(), "TEXTttxt", 8);
  std::memcpy(linkOwn.data(), "LINKlnkk", 8);
  setAttribute(path("file"), "com.apple.FinderInfo", std::string(targetInfo.begin(), targetInfo.end()));
  // The link's attribute is set through the agent, since Linux takes no "user." attributes on a
  // symbolic link.
  ASSERT_EQ(ask(10841, args({Value("com.apple.FinderInfo"), Value(path("link")), Value(linkOwn)})).second, 0);
  auto linkInfo = collect(path("link"), 0x20).first;
  const Value* es = linkInfo.find("es");
  ASSERT_TRUE(es) << linkInfo.describe();
  const Value* own = es->find("com.apple.FinderInfo");
  ASSERT_TRUE(own) << es->describe();
  EXPECT_EQ(std::string(own->dataValue().begin(), own->dataValue().begin() + 8), "LINKlnkk");
}

TEST_P(OneItem, AnApplicationGivesItsBundleVersion) {
  std::filesystem::create_directories(path("Tool.app/Contents"));
  writeFile(path("Tool.app/Contents/Info.plist"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleVersion</key><string>4.2.1</string></dict></plist>\n");
  auto info = collect(path("Tool.app"), 0x1000).first;
  // An application bundle counts as a package, unlike the plain file in the first test.
  EXPECT_TRUE(info.find("p")->boolValue());
  ASSERT_TRUE(info.find("v")) << info.describe();
  EXPECT_EQ(info.find("v")->stringValue(), "4.2.1");
  // The same flag on a folder without an Info.plist gives no version key.
  EXPECT_FALSE(collect(path("folder"), 0x1000).first.find("v"));
}

INSTANTIATE_TEST_SUITE_P(Volumes, OneItem, ::testing::Values("ext4", "xfs", "btrfs"));

// The client knows this machine's daemon (1) as 2 and bin (2) as 1.
struct ClientForms : CollectedInfoCommands {
  void prepare() override {
    const auto& root = agent.root.root();
    std::filesystem::create_directories(root / "etc");
    ASSERT_TRUE(writeTextFile(root / "etc/passwd", "daemon:x:1:1::/:/bin/false\nbin:x:2:2::/:/bin/false\n"));
    ASSERT_TRUE(writeTextFile(root / "etc/group", "daemon:x:1:\nbin:x:2:\n"));
    writeFile(path("file"), "some data");
    // Owner and group differ, so a record that mixed the two up would show it.
    ASSERT_EQ(::chown(path("file").c_str(), 1, 2), 0);
  }
  // The two IDs are swapped between client and server, so translating twice would lead back to the
  // start: 1 becomes 2, then 1 again. A result of 2 for the owner therefore shows exactly one
  // translation. It must run before the request it is to affect.
  void mapAccounts() {
    auto account = [](const char* idKey, const char* nameKey, int32_t id, const char* name) {
      return Value(Value::Dictionary{{idKey, Value(id)}, {nameKey, Value(name)}});
    };
    const Value users(Value::Array{account("uid", "uname", 2, "daemon"), account("uid", "uname", 1, "bin")});
    const Value groups(Value::Array{account("gid", "group", 2, "daemon"), account("gid", "group", 1, "bin")});
    ASSERT_TRUE(client.call(agentRequest(ha::FourCC(10072), args({users, groups}))));
  }
};

TEST_P(ClientForms, ABigEndian32BitClientGetsNarrowRecordsWithItsOwners) {
  // This form is what shortens the records: "c" comes with 144 bytes instead of 148, and "s" with
  // 96 instead of 144.
  useForm(0, 32, 32);
  mapAccounts();
  auto [info, code] = ask(1069, Value(path("file")));
  ASSERT_EQ(code, 0);
  const Bytes c = info.find("c")->dataValue();
  ASSERT_EQ(c.size(), 144u);
  auto fields = oracle("record be96 " + hex(info.find("s")->dataValue()) + " '" + path("file") + "'");
  EXPECT_EQ(fields["rec_length"], "96");
  for (const char* f : {"mode", "nlink", "ino", "size", "blocks", "mtime"})
    EXPECT_EQ(fields[std::string("rec_") + f], fields[std::string("os_") + f]) << f;
  // The IDs are left out of the loop above because here record and disk must differ: the owner is
  // 1 on disk and 2 for the client, the group 2 on disk and 1 for the client.
  EXPECT_EQ(fields["os_uid"], "1");
  EXPECT_EQ(fields["rec_uid"], "2");
  EXPECT_EQ(fields["rec_gid"], "1");
  // The catalog record's owner, big-endian at 56 and 60.
  EXPECT_EQ(std::vector<uint8_t>(c.begin() + 56, c.begin() + 64), (std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 0, 1}));
}

INSTANTIATE_TEST_SUITE_P(Volumes, ClientForms, ::testing::Values("ext4"));

}  // namespace
