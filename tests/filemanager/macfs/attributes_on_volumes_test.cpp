// labels: integration
// Extended attributes, access control lists and tags on real volumes, checked with the
// system's own tools (getfattr, getfacl, setfacl) and Python: what a listing shows and
// hides, what each file system refuses, a link's own attributes and list, replace-all on a
// full ext4 volume, and the text a POSIX ACL gives. Loop mounts need root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/ops/access_control_lists.h"
#include "filemanager/ops/comments_tags.h"
#include "filemanager/ops/extended_attributes.h"
#include "support/command_output.h"
#include "support/loop_volume.h"

using namespace ha;
using namespace ha::macfs;

namespace {

using ha::test::commandOutput;

// Plain wrapping with no escaping, so a string that holds a single quote would end the shell's
// quoting early. That is why the Python snippets further down use double quotes inside.
std::string quoted(const std::string& s) { return "'" + s + "'"; }
// Every attribute name getfattr sees on the item itself, one a line.
std::string getfattrNames(const std::string& path) {
  // Without `-m -` getfattr shows the user namespace alone, and without `-h` it would follow a
  // link. The grep drops the header and the blank line after it, and sorting makes the text
  // independent of the file system's order. An item with no attributes gives an empty string.
  return commandOutput("getfattr -h --absolute-names -m - " + quoted(path) + " | grep -v -e '^#' -e '^$' | sort");
}
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Volume {
  // Declared first and so destroyed last: the mount outlives the store and the file manager that
  // work on it.
  test::LoopVolume volume;
  LinuxStore store;
  std::shared_ptr<VLFileManager> fm;
  explicit Volume(const std::string& type) : volume(type) {
    fm = VLFileManager::create(std::make_shared<LinuxStore>());
    // A constructor cannot report that the mount failed, so it stops here without making the
    // items, and each test asserts `volume.ready()` before it touches them.
    if (!volume.ready()) return;
    // The temporary stream closes at the end of the statement, so the content is written before
    // the next call.
    std::ofstream(volume / "file") << "content";
    ::mkdir((volume / "folder").c_str(), 0750);
    ::symlink("file", (volume / "link").c_str());
  }
  std::string path(const std::string& name) const { return (volume / name).string(); }
  Item at(const std::string& name) const { return Item::atPath(path(name)); }
};

TEST(AttributesOnVolumes, ClientNamesAreUserAttributesAndNothingPrivateIsListed) {
  HA_REQUIRE_ROOT();
  for (const char* type : {"ext4", "xfs", "btrfs", "tmpfs"}) {
    SCOPED_TRACE(type);
    Volume v(type);
    ASSERT_TRUE(v.volume.ready());
    const auto file = v.at("file");
    ASSERT_TRUE(v.store.setAttribute(file, "com.apple.metadata:_kMDItemUserTags", bytes("tags"), LinkMode::Link));
    ASSERT_TRUE(v.store.setAttribute(file, "x", bytes("1"), LinkMode::Link));
    ASSERT_TRUE(v.store.setFlags(file, kUserHidden, LinkMode::Link));
    ASSERT_TRUE(v.store.setAclText(file, "!#acl 1\n", LinkMode::Link));
    ASSERT_EQ(std::system(("setfacl -m u:daemon:r " + quoted(v.path("file"))).c_str()), 0);
    // getfattr sees them all; the listing shows the user attributes alone.
    const std::string seen = getfattrNames(v.path("file"));
    // The newline added to each name pins its end in the sorted list: "user.x" cannot be satisfied
    // by a longer name that merely starts that way.
    for (const char* name : {"system.posix_acl_access", "trusted.halvoagent.acl", "trusted.halvoagent.flags",
                             "user.com.apple.metadata:_kMDItemUserTags", "user.x"})
      EXPECT_NE(seen.find(std::string(name) + "\n"), std::string::npos) << name;
    auto names = v.store.attributeNames(file, LinkMode::Link);
    ASSERT_TRUE(names);
    std::sort(names.value().begin(), names.value().end());
    // The store takes the "user." prefix off again, so a client reads back exactly the names it
    // set.
    EXPECT_EQ(*names, (std::vector<std::string>{"com.apple.metadata:_kMDItemUserTags", "x"}));
  }
}

TEST(AttributesOnVolumes, ValuesAVolumeCannotHoldFailAsLinuxSays) {
  HA_REQUIRE_ROOT();
  // A code of 0 means the value must fit. Above 65536 bytes the kernel itself refuses with E2BIG
  // whatever the file system; below that each volume's own room decides. On ext4 2000 bytes
  // overflow the 1 KiB block, on btrfs 20000 overflow a 16 KiB tree node, while xfs reaches the
  // kernel's limit.
  struct Case {
    const char* type;
    size_t size;
    int code;
  } cases[] = {{"ext4", 900, 0},    {"ext4", 2000, kDarwinENOSPC},   {"ext4", 65537, kDarwinE2BIG},
               {"btrfs", 16000, 0}, {"btrfs", 20000, kDarwinENOSPC}, {"btrfs", 65537, kDarwinE2BIG},
               {"xfs", 65536, 0},   {"xfs", 65537, kDarwinE2BIG},    {"", 1, kDarwinENOTSUP}};
  // One volume per type, made when a row first needs it: nine rows mount four volumes. Later rows
  // of a type therefore set "big" over what an earlier row left there.
  std::map<std::string, std::unique_ptr<Volume>> volumes;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.size));
    // Must stay a reference: the first lookup inserts a null pointer, and the volume made below
    // has to land in the map to be found by the next row.
    auto& v = volumes[c.type];
    if (!v) v = std::make_unique<Volume>(c.type);
    ASSERT_TRUE(v->volume.ready());
    const Bytes value(c.size, 'v');
    auto set = ops::setExtendedAttributeNamed(*v->fm, v->store, "big", v->path("file"), value);
    // Success has to leave code 0, so this one comparison covers the rows that fit and the rows
    // that fail.
    EXPECT_EQ(set.leaves, ops::LastError::code(c.code));
    if (c.code == 0) {
      EXPECT_EQ(ops::getExtendedAttributeNamed(*v->fm, v->store, "big", v->path("file")).value.value, value);
    }
  }
}

TEST(AttributesOnVolumes, ALinksOwnAttributesAndFinderInfoNeverReachItsTarget) {
  HA_REQUIRE_ROOT();
  Volume v("ext4");
  ASSERT_TRUE(v.volume.ready());
  const auto link = v.at("link");
  FinderInfo info{};
  // One byte other than zero is enough to make this real Finder info; all 32 at zero would count
  // as none and nothing would be stored.
  info[0] = 'T';
  ASSERT_TRUE(v.store.setAttribute(link, "x", bytes("own"), LinkMode::Link));
  ASSERT_TRUE(v.store.setAttribute(link, kFinderInfoName, Bytes(info.begin(), info.end()), LinkMode::Link));
  // Linux refuses user attributes on a symbolic link, so the link's own "x" is kept in the trusted
  // namespace under a prefix, which takes root to read and write.
  EXPECT_EQ(getfattrNames(v.path("link")), "trusted.halvoagent.finderinfo\ntrusted.halvoagent.xattr.x\n");
  EXPECT_EQ(getfattrNames(v.path("file")), "");
  auto names = v.store.attributeNames(link, LinkMode::Link);
  ASSERT_TRUE(names);
  std::sort(names.value().begin(), names.value().end());
  EXPECT_EQ(*names, (std::vector<std::string>{kFinderInfoName, "x"}));
  EXPECT_EQ(*v.store.attribute(link, "x", LinkMode::Link), bytes("own"));
  EXPECT_EQ(v.store.attribute(v.at("file"), "x", LinkMode::Link).error(), kDarwinENOATTR);
  // Through the link: the target's attributes.
  ASSERT_TRUE(v.store.setAttribute(link, "y", bytes("target's"), LinkMode::Target));
  EXPECT_EQ(getfattrNames(v.path("file")), "user.y\n");

  // Finder info is 32 bytes; zeros are none.
  EXPECT_EQ(v.store.setAttribute(v.at("file"), kFinderInfoName, Bytes(31, 1), LinkMode::Link).error(), kDarwinERANGE);
  // Writing zeros succeeds yet stores nothing, as the unchanged name list on the next line shows.
  ASSERT_TRUE(v.store.setAttribute(v.at("file"), kFinderInfoName, Bytes(32, 0), LinkMode::Link));
  EXPECT_EQ(getfattrNames(v.path("file")), "user.y\n");
  EXPECT_EQ(v.store.removeAttribute(link, "missing", LinkMode::Link).error(), kDarwinENOATTR);
}

TEST(AttributesOnVolumes, ReplacingAllOnAFullExt4VolumeLeavesTheOldSet) {
  HA_REQUIRE_ROOT();
  Volume v("ext4");  // 1 KiB blocks: an item's attributes share one block
  ASSERT_TRUE(v.volume.ready());
  const std::string file = v.path("file");
  // The old set takes 600 bytes of values and fits the 1024-byte block; the new one takes 1200 and
  // cannot. Two of its three values would fit by themselves (800), so running out of room midway
  // must not leave a mixture.
  Value::Dictionary old{{"a", Value(Bytes(300, 'a'))}, {"b", Value(Bytes(300, 'b'))}};
  ASSERT_TRUE(ops::setExtendedAttributes(*v.fm, v.store, Value(old), file).value);
  const std::string before = commandOutput("getfattr -d -e hex --absolute-names " + quoted(file));
  Value::Dictionary bigger{{"c", Value(Bytes(400, 'c'))}, {"d", Value(Bytes(400, 'd'))}, {"e", Value(Bytes(400, 'e'))}};
  auto replaced = ops::setExtendedAttributes(*v.fm, v.store, Value(bigger), file);
  EXPECT_FALSE(replaced.value);
  EXPECT_EQ(replaced.leaves, ops::LastError::code(kDarwinENOSPC));
  EXPECT_EQ(commandOutput("getfattr -d -e hex --absolute-names " + quoted(file)), before);
  // Guards the comparison above: two empty dumps would be equal too. 0x61 is 'a', so this proves
  // that the old values were really in the dump.
  EXPECT_NE(before.find("user.a=0x6161"), std::string::npos);
}

TEST(AttributesOnVolumes, PosixAclEntriesGiveTheSynthesisedText) {
  HA_REQUIRE_ROOT();
  Volume v("ext4");
  ASSERT_TRUE(v.volume.ready());
  ASSERT_EQ(std::system(("setfacl -m u:daemon:rx,g:adm:w " + quoted(v.path("file"))).c_str()), 0);
  ASSERT_EQ(std::system(("setfacl -m u:daemon:rx -m d:u:daemon:rwx " + quoted(v.path("folder"))).c_str()), 0);
  // The last eight digits of each identifier are the numeric ID in hex, so the expected text needs
  // a system where daemon is user 1 and adm is group 4. The entries for owner, owning group,
  // others and mask give no lines.
  EXPECT_EQ(ops::getACLAsStringAtNSPath(*v.fm, v.store, v.path("file")).value.text,
            "!#acl 1\n"
            "user:FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000001:daemon:1:allow:read,execute\n"
            "group:AAAABBBB-CCCC-DDDD-EEEE-FFFF00000004:adm:4:allow:write,append\n");
  // An access entry and a default entry for the same user become two lines. The default one
  // applies to new children and not to the folder itself, hence `only_inherit`, and write on a
  // folder spreads into adding files, adding subfolders and deleting children.
  EXPECT_EQ(ops::getACLAsStringAtNSPath(*v.fm, v.store, v.path("folder")).value.text,
            "!#acl 1\n"
            "user:FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000001:daemon:1:allow:list,search\n"
            "user:FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000001:daemon:1:allow:file_inherit,directory_inherit,only_inherit,"
            "list,add_file,search,add_subdirectory,delete_child\n");
  // A mask narrows what the entries give.
  ASSERT_EQ(std::system(("setfacl -m m::r " + quoted(v.path("file"))).c_str()), 0);
  // With the mask at r, daemon's rx shrinks to read, and adm's w shrinks to nothing, so its whole
  // line disappears.
  EXPECT_EQ(ops::getACLAsStringAtNSPath(*v.fm, v.store, v.path("file")).value.text,
            "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000001:daemon:1:allow:read\n");
  // The link's own list is not its target's.
  EXPECT_FALSE(ops::getAccessControlList(*v.fm, v.store, v.path("link"), true).value.text);
}

TEST(AttributesOnVolumes, AClientsListRoundTripsByteForByteAndRemovalClearsBoth) {
  HA_REQUIRE_ROOT();
  Volume v("ext4");
  ASSERT_TRUE(v.volume.ready());
  // Deny entries and rights such as `writeattr` have no POSIX counterpart, so only a stored copy
  // of the text can give them back. The identifiers follow the same pattern: 0x1F5 is 501 and 0xC
  // is 12.
  const std::string text =
      "!#acl 1\n"
      "user:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000001F5:joe:501:deny:delete,writeattr\n"
      "group:ABCDEFAB-CDEF-ABCD-EFAB-CDEF0000000C:everyone:12:allow:file_inherit,directory_inherit,read\n";
  for (auto [name, isLink] : {std::pair{"file", false}, std::pair{"link", true}, std::pair{"folder", false}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ops::setAccessControlList(*v.fm, v.store, text, v.path(name), isLink).value);
    EXPECT_EQ(ops::getAccessControlList(*v.fm, v.store, v.path(name), isLink).value.text, text);
    EXPECT_EQ(ops::getACLAsStringAtNSPath(*v.fm, v.store, v.path(name)).value.text, text);
  }
  EXPECT_EQ(commandOutput("getfattr -h --only-values -n trusted.halvoagent.acl " + quoted(v.path("link"))), text);

  // Has to come before setfacl: once a POSIX list has a mask, chmod's group digit changes the mask
  // and not the owning group's entry.
  ASSERT_EQ(::chmod(v.path("folder").c_str(), 0750), 0);
  ASSERT_EQ(std::system(("setfacl -m u:daemon:rwx -m d:u:daemon:r " + quoted(v.path("folder"))).c_str()), 0);
  EXPECT_TRUE(ops::removeAccessControlListAtPath(*v.fm, v.store, v.path("folder"), false).value);
  // Adding daemon with rwx raised the mask, and with it the mode's group bits, to rwx. Removal
  // must bring back the owning group's own r-x, and no `default:` line may remain.
  EXPECT_EQ(commandOutput("getfacl -cp " + quoted(v.path("folder"))), "user::rwx\ngroup::r-x\nother::---\n\n");
  auto exists = ops::doesAccessControlListExistsAtPath(*v.fm, v.store, v.path("folder"), false);
  EXPECT_FALSE(exists.value);
  EXPECT_EQ(exists.leaves, ops::LastError::code(kDarwinENOENT));
  (void)ops::setACLFromString(*v.fm, v.store, std::string(), v.path("link"));
  EXPECT_EQ(getfattrNames(v.path("link")), "");
}

TEST(AttributesOnVolumes, AVolumeWithoutAttributesHoldsNoListAndRemovingOneSucceeds) {
  HA_REQUIRE_ROOT();
  Volume v("");  // ramfs
  ASSERT_TRUE(v.volume.ready());
  EXPECT_EQ(v.store.setAclText(v.at("file"), "!#acl 1\n", LinkMode::Link).error(), kDarwinENOTSUP);
  EXPECT_FALSE(ops::getAccessControlList(*v.fm, v.store, v.path("file"), false).value.text);
  EXPECT_TRUE(ops::removeAccessControlListAtPath(*v.fm, v.store, v.path("file"), false).value);
  auto all = ops::getExtendedAttributesAtPath(*v.fm, v.store, v.path("file"), false);
  // Reading differs from writing here: the set is absent but the code stays 0, where setting a
  // list fails with ENOTSUP.
  EXPECT_FALSE(all.value.set);
  EXPECT_EQ(all.leaves, ops::LastError::code(0));
}

TEST(AttributesOnVolumes, TagsAreExchangedWithPythonsPlistlib) {
  HA_REQUIRE_ROOT();
  Volume v("ext4");
  ASSERT_TRUE(v.volume.ready());
  const std::string python = std::string(HA_PYTHON) + " -c ";
  // Python calls the kernel directly, so it needs the full name with the "user." prefix that the
  // store otherwise adds.
  const std::string attr = "user.com.apple.metadata:_kMDItemUserTags";
  ASSERT_EQ(std::system((python +
                         quoted("import os, plistlib, sys; os.setxattr(sys.argv[1], \"" + attr +
                                "\", plistlib.dumps([\"Red\\n6\", \"Projekt \\u00e9\"], fmt=plistlib.FMT_BINARY))") +
                         " " + quoted(v.path("file")))
                            .c_str()),
            0);
  auto tags = ops::getFinderTagsFromFile(*v.fm, v.store, v.path("file")).value;
  ASSERT_TRUE(tags);
  // A binary property list holds non-ASCII strings as UTF-16, so the é must arrive converted to
  // its UTF-8 bytes C3 A9.
  EXPECT_EQ(*tags, Value(Value::Array{Value("Red\n6"), Value("Projekt \xc3\xa9")}));

  // The other direction uses the folder, which Python has not tagged, so what is read back below
  // can only come from this call.
  ASSERT_TRUE(
      ops::setFinderTagsInFile(*v.fm, v.store, v.path("folder"), Value(Value::Array{Value("Blue\n4"), Value("Home")}))
          .value);
  EXPECT_EQ(commandOutput(python +
                          quoted("import os, plistlib, sys; v = os.getxattr(sys.argv[1], \"" + attr +
                                 "\"); print(v[:8] == b\"bplist00\", plistlib.loads(v))") +
                          " " + quoted(v.path("folder"))),
            "True ['Blue\\n4', 'Home']\n");
}

}  // namespace
