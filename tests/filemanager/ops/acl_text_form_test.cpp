// labels: unit parser
// The client's ACL text: which texts are lists (the rest is refused before anything is
// stored), the text an item's POSIX ACL gives when the client set none, and the POSIX
// entries a text gives, which never grant anyone more than the list does.
#include <gtest/gtest.h>

#include "filemanager/ops/acl_text_form.h"

using namespace ha;
using ha::macfs::PosixAclEntry;

namespace {

// The refused rows mostly differ from an accepted one in a single point, so a failure shows which
// rule broke. An entry has six fields split by colons: kind, UUID, name, ID, allow or deny, and
// rights. The rights may be empty, as may some of the three identity fields, but
// "user::::allow:read" leaves all three empty and is refused. The newline after the last line is
// optional.
TEST(AclTextForm, TellsListsFromOtherText) {
  // Ends with the colon after the ID, so a row appends just the verdict and its rights. The last
  // eight hex digits of the UUID are the ID: 3E8 is 1000.
  const std::string alice = "user:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E8:alice:1000:";
  struct Case {
    std::string text;
    bool isList;
  } cases[] = {
      {"!#acl 1\n", true},
      {"!#acl 1", true},
      {"!#acl 1\n" + alice + "allow:read,execute\n", true},
      {"!#acl 1\n" + alice + "deny:file_inherit,directory_inherit,delete", true},
      {"!#acl 1\ngroup:AAAABBBB-CCCC-DDDD-EEEE-FFFF0000000C:everyone:12:deny:delete\n" + alice + "allow:\n", true},
      {"!#acl 1\nuser::alice::allow:read\n", true},  // a name alone names the account
      {"!#acl 1\nuser:::-2:allow:read\n", true},     // so does an ID
      {"", false},
      {"#acl 1\n", false},
      {"!#acl 2\n", false},
      {"!#acl 1\n\n", false},                      // an empty entry
      {"!#acl 1\nowner:::0:allow:read\n", false},  // only users and groups
      {"!#acl 1\n" + alice + "permit:read\n", false},
      {"!#acl 1\n" + alice + "allow:read,fly\n", false},
      {"!#acl 1\n" + alice + "allow:read:extra\n", false},
      {"!#acl 1\nuser:FFFFEEEE-DDDD:alice:1000:allow:read\n", false},
      {"!#acl 1\nuser:::x1:allow:read\n", false},
      {"!#acl 1\nuser::::allow:read\n", false},
      {"u:alice:rx", false},  // the POSIX text form
  };
  for (const auto& c : cases) EXPECT_EQ(ops::isAclText(c.text), c.isList) << c.text;
}

// Stands in for the system's account names. ID 1000 has one name as a user and another as a group,
// so a lookup that mixed up the two kinds would change the expected text. Other IDs come back as
// decimal text, which is why 4242 fills both the name and the ID field below.
std::string names(bool isGroup, uint32_t id) {
  if (id == 1000) return isGroup ? "staff" : "alice";
  return std::to_string(id);
}

TEST(AclTextForm, PosixEntriesBecomeAllowEntriesWithThePlatformsNames) {
  struct Case {
    // Each entry holds, in order: whether it is a group, the ID, the permission bits (4 read, 2
    // write, 1 execute) and whether it belongs to the default ACL.
    std::vector<PosixAclEntry> entries;
    // Picks the words for the same bits: 5 reads "read,execute" on a file and "list,search" on a
    // folder.
    bool folder;
    // Empty when no entry yields a line; a header with no lines under it is not expected.
    std::optional<std::string> text;
  } cases[] = {
      {{}, false, std::nullopt},
      {{{false, 1000, 5, false}},
       false,
       "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E8:alice:1000:allow:read,execute\n"},
      {{{false, 1000, 7, false}},
       false,
       "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E8:alice:1000:allow:read,write,execute,append\n"},
      {{{false, 1000, 5, false}},
       true,
       "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E8:alice:1000:allow:list,search\n"},
      {{{true, 1000, 2, false}},
       true,
       "!#acl 1\ngroup:AAAABBBB-CCCC-DDDD-EEEE-FFFF000003E8:staff:1000:allow:add_file,add_subdirectory,delete_child\n"},
      // A name the system does not know is the ID; an entry the mask empties gives no line.
      {{{false, 4242, 4, false}, {true, 7, 0, false}},
       false,
       "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA00001092:4242:4242:allow:read\n"},
      {{{true, 7, 0, false}}, false, std::nullopt},
      // Entries of a folder's default ACL are for its new items only.
      {{{false, 1000, 4, false}, {false, 1000, 5, true}},
       true,
       "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E8:alice:1000:allow:list\n"
       "user:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E8:alice:1000:allow:file_inherit,directory_inherit,only_inherit,"
       "list,search\n"},
  };
  for (const auto& c : cases) {
    auto text = ops::aclTextOfPosixEntries(c.entries, c.folder, names);
    EXPECT_EQ(text, c.text);
    // A mismatch above does not stop the test, so the text may still be missing here. When there
    // is one, the parser must accept it.
    if (text) {
      EXPECT_TRUE(ops::isAclText(*text)) << *text;
    }
  }
}

// Accounts of a small machine: alice 1000, bob 1001, group staff 50; nobody else.
std::optional<uint32_t> accounts(bool isGroup, std::string_view uuid, std::string_view name) {
  // The UUID is tried before the name: 3E9 is 1001, so an entry called "robert" still resolves to
  // bob. The entry's numeric ID is never passed in, so it cannot identify anyone here.
  if (uuid == "FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E9" && !isGroup) return 1001;
  // Groups always return on this line, so a group named "alice" cannot be taken for the user.
  if (isGroup) return name == "staff" ? std::optional<uint32_t>(50) : std::nullopt;
  if (name == "alice") return 1000;
  if (name == "bob") return 1001;
  return std::nullopt;
}

// Rights are cut down where POSIX bits cannot express them exactly. On a folder, adding files and
// subfolders without delete_child gives no write bit, so alice ends with 4, while bob's three
// rights give 2. A denied user keeps an entry with 0 bits because, without a named entry, POSIX
// would judge that user by the group or other entries. A group's deny is taken from all named
// entries, since the lookup does not tell who is a member.
TEST(AclTextForm, ATextGivesThePosixEntriesThatGrantNoMoreThanItDoes) {
  // The UUID and the ID 501 are unknown to the lookup, so this entry reaches account 1000 by its
  // name.
  const std::string alice = "user:11111111-2222-3333-4444-555555555555:alice:501:";
  const std::string bob = "user:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000003E9:robert:77:";  // made here
  const std::string staff = "group:ABCDEFAB-CDEF-ABCD-EFAB-CDEF00000014:staff:20:";
  const std::string everyone = "group:ABCDEFAB-CDEF-ABCD-EFAB-CDEF0000000C:everyone:12:";
  const std::string stranger = "user:22222222-2222-3333-4444-555555555555:mallory:502:";
  struct Case {
    const char* what;
    // Entry lines without the header, which the loop puts in front.
    std::string lines;
    bool folder;
    // Compared as a vector, so the order counts too: in these rows users come before groups and a
    // default entry follows the access entry.
    std::vector<PosixAclEntry> entries;
  } cases[] = {
      {"read and write of a file", alice + "allow:read,write,append\n", false, {{false, 1000, 6, false}}},
      {"write without the word write is none",
       alice + "allow:read,append,writeattr\n",
       false,
       {{false, 1000, 4, false}}},
      {"an account by the UUID made here, a group by name",
       bob + "allow:execute\n" + staff + "allow:read\n",
       false,
       {{false, 1001, 1, false}, {true, 50, 4, false}}},
      {"a folder's write needs adding both kinds and deleting",
       alice + "allow:list,add_file,add_subdirectory\n" + bob + "allow:add_file,add_subdirectory,delete_child\n",
       true,
       {{false, 1000, 4, false}, {false, 1001, 2, false}}},
      {"lines of one account add up",
       alice + "allow:read\n" + alice + "allow:execute\n",
       false,
       {{false, 1000, 5, false}}},
      {"a user's deny takes its bits from that user only",
       alice + "deny:write\n" + alice + "allow:read,write\n" + bob + "allow:write\n",
       false,
       {{false, 1000, 4, false}, {false, 1001, 2, false}}},
      {"a denied user keeps an entry that grants nothing", alice + "deny:read\n", false, {{false, 1000, 0, false}}},
      {"a group's deny, even of a group unknown here, reaches every named entry",
       everyone + "deny:write\n" + alice + "allow:read,write\n" + staff + "allow:write,execute\n",
       false,
       {{false, 1000, 4, false}, {true, 50, 1, false}}},
      {"unknown accounts are left out", stranger + "allow:read\n" + "user:::1000:allow:read\n", false, {}},
      {"an entry for files and folders is also a default entry",
       alice + "allow:file_inherit,directory_inherit,list\n",
       true,
       {{false, 1000, 4, false}, {false, 1000, 4, true}}},
      {"only_inherit is the default entry alone",
       alice + "allow:file_inherit,directory_inherit,only_inherit,read\n",
       true,
       {{false, 1000, 4, true}}},
      {"inheritance by one kind only is no default entry",
       alice + "allow:file_inherit,read\n" + bob + "allow:directory_inherit,only_inherit,read\n",
       true,
       {{false, 1000, 4, false}}},
      {"on a file an only_inherit entry does nothing",
       alice + "allow:file_inherit,directory_inherit,only_inherit,read\n",
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "!#acl 1\n" + c.lines;
    // Some rows expect no entries at all, which proves something only if the text was a valid list
    // to begin with.
    ASSERT_TRUE(ops::isAclText(text));
    EXPECT_EQ(ops::posixEntriesOfAclText(text, c.folder, accounts), c.entries);
  }
  // The text this machine writes for POSIX entries gives them back.
  const std::vector<PosixAclEntry> posix{{false, 1001, 7, false}, {true, 50, 5, false}, {false, 1001, 5, true}};
  for (const bool folder : {false, true}) {
    auto mine = posix;
    // The last entry is the default one. A file has no default ACL, and its only_inherit line
    // would give nothing back, so it is dropped from what the file case expects.
    if (!folder) mine.pop_back();
    // Every account is named "x", so the name in the text cannot lead back to the right one.
    const auto text = ops::aclTextOfPosixEntries(mine, folder, [](bool, uint32_t) { return std::string("x"); });
    ASSERT_TRUE(text);
    EXPECT_EQ(ops::posixEntriesOfAclText(*text, folder,
                                         [](bool isGroup, std::string_view uuid, std::string_view) {
                                           // The parsed name is ignored, which leaves the UUID to
                                           // carry the ID through the round trip: 1001 is written
                                           // as 3E9 and must be read back as 1001.
                                           return ops::localAccountOfEntry(isGroup, uuid, "");
                                         }),
              mine)
        << *text;
  }
}

}  // namespace
