// labels: unit parser
// The client's ACL text: which texts are lists (the rest is refused before anything is
// stored), and the text an item's POSIX ACL gives when the client set none.
#include <gtest/gtest.h>

#include "filemanager/ops/acl_text_form.h"

using namespace ha;
using ha::macfs::PosixAclEntry;

namespace {

TEST(AclTextForm, TellsListsFromOtherText) {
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

std::string names(bool isGroup, uint32_t id) {
  if (id == 1000) return isGroup ? "staff" : "alice";
  return std::to_string(id);
}

TEST(AclTextForm, PosixEntriesBecomeAllowEntriesWithThePlatformsNames) {
  struct Case {
    std::vector<PosixAclEntry> entries;
    bool folder;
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
    if (text) {
      EXPECT_TRUE(ops::isAclText(*text)) << *text;
    }
  }
}

}  // namespace
