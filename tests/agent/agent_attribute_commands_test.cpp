// labels: integration
// The extended-attribute and access-control-list commands over TCP against the agent
// binary, on a loop-mounted ext4 volume: attributes under the client's names as getfattr
// sees them, the client's codes for what fails, and ACL texts that travel with the
// client's IDs through the session's mapper.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.h"
#include "file_command_calls.h"
#include "support/command_output.h"
#include "support/temp_root.h"

namespace {

using ha::FourCC;
using ha::Value;
using ha::test::commandOutput;

// Sends attribute and access-control-list commands to a running agent through ask() and compares
// each reply, a value paired with a code, with the expected pair. What reached the disk is checked
// apart from the agent by running getfattr or getfacl on the same path. Steps within a test build
// on each other: one writes an attribute that the next reads, replaces or removes, so their order
// matters. The ACL test must send the client's account list before any list, because the ID
// translation rests on it.
struct AttributesOverTheWire : ha::test::FileCommandsOnExt4 {
  // The server's own accounts, as the agent reads them.
  void prepare() override {
    const auto& root = agent.root.root();
    std::filesystem::create_directories(root / "etc");
    ASSERT_TRUE(ha::test::writeTextFile(root / "etc/passwd", "daemon:x:1:1:daemon:/:/bin/false\n"));
  }
  // The -h option reads a link itself instead of its target, and --absolute-names keeps the
  // leading slash in the output. By default getfattr shows only "user." names; the options "-m -
  // -d" widen that to all namespaces.
  std::string getfattr(const std::string& name, const std::string& options = "-d") {
    return commandOutput("getfattr -h --absolute-names " + options + " '" + path(name) + "'");
  }
  static Value yes(bool b) { return Value::boolean(b); }
};

TEST_F(AttributesOverTheWire, AttributesTravelUnderTheClientsNames) {
  EXPECT_EQ(ask(10841, args({Value("com.apple.test"), Value(path("file")), bytes("one")})),
            std::make_pair(yes(true), 0));
  // On disk the client's name stands behind "user.", which the client never sees in its answers.
  EXPECT_EQ(getfattr("file"), "# file: " + path("file") + "\nuser.com.apple.test=\"one\"\n\n");
  EXPECT_EQ(ask(10821, args({Value("com.apple.test"), Value(path("file"))})), std::make_pair(bytes("one"), 0));
  // This form takes the name and the path as data, the one above as text; both must reach the same
  // attribute.
  EXPECT_EQ(ask(10831, args({bytes("com.apple.test"), bytes(path("file"))})), std::make_pair(bytes("one"), 0));
  EXPECT_EQ(ask(1080, args({Value(path("file")), yes(true)})), std::make_pair(yes(true), 0));

  // Replace-all, read back by both forms.
  const Value set(Value::Dictionary{{"a", bytes("1")}, {"b", bytes("22")}});
  // The set read back must equal the one sent, so com.apple.test from the steps above may not turn
  // up beside "a" and "b".
  EXPECT_EQ(ask(1085, args({set, bytes(path("file"))})), std::make_pair(yes(true), 0));
  EXPECT_EQ(ask(1083, args({bytes(path("file")), yes(true)})), std::make_pair(set, 0));
  EXPECT_EQ(ask(1082, args({Value(path("file")), yes(false)})), std::make_pair(set, 0));

  EXPECT_EQ(ask(10871, args({bytes("a"), bytes(path("file"))})), std::make_pair(yes(true), 0));
  // The line above has already removed "a", so the same request through the other form finds
  // nothing and answers false with the missing-attribute code.
  EXPECT_EQ(ask(10861, args({Value("a"), Value(path("file"))})), std::make_pair(yes(false), ha::kDarwinENOATTR));
  EXPECT_EQ(ask(1086, args({Value(path("file")), yes(true)})), std::make_pair(yes(true), 0));
  // Having no attributes left is no failure: the code stays 0, with false from one command and an
  // empty value from the other.
  EXPECT_EQ(ask(1081, args({bytes(path("file")), yes(false)})), std::make_pair(yes(false), 0));
  EXPECT_EQ(ask(1082, args({Value(path("file")), yes(false)})), std::make_pair(Value(), 0));
}

TEST_F(AttributesOverTheWire, FailuresAnswerTheClientsCodes) {
  struct Row {
    const char* what;
    uint32_t code;
    Value arguments;
    std::pair<Value, int32_t> answer;
  };
  // The sizes sit next to the limits. 65537 bytes is one more than 64 KiB (65536); 2000 bytes
  // passes that check but must fail for lack of room, so the row needs an ext4 block smaller than
  // the value; Finder info is 32 bytes, so 31 is one short. In the last row the dictionary's value
  // is text where data is required.
  const Row rows[] = {
      {"over 64 KiB",
       10841,
       args({Value("big"), Value(path("file")), Value(ha::Bytes(65537, 'x'))}),
       {yes(false), ha::kDarwinE2BIG}},
      {"beyond the item's block",
       10841,
       args({Value("big"), Value(path("file")), Value(ha::Bytes(2000, 'x'))}),
       {yes(false), ha::kDarwinENOSPC}},
      {"Finder info of 31 bytes",
       10841,
       args({Value("com.apple.FinderInfo"), Value(path("file")), Value(ha::Bytes(31, 'x'))}),
       {yes(false), ha::kDarwinERANGE}},
      {"a missing attribute", 10821, args({Value("none"), Value(path("file"))}), {Value(), ha::kDarwinENOATTR}},
      {"a missing item", 1082, args({Value(path("missing")), yes(false)}), {Value(), ha::kDarwinENOENT}},
      {"a set of text",
       1084,
       args({Value(Value::Dictionary{{"a", Value("text")}}), Value(path("file"))}),
       {yes(false), ha::kParamErr}},
  };
  for (const auto& row : rows) EXPECT_EQ(ask(row.code, row.arguments), row.answer) << row.what;
}

TEST_F(AttributesOverTheWire, ALinksOwnAttributesStayOnTheLink) {
  EXPECT_EQ(ask(10851, args({bytes("own"), bytes(path("link")), bytes("v")})), std::make_pair(yes(true), 0));
  // Linux refuses "user." attributes on symbolic links, so the link's attribute is kept in the
  // "trusted." namespace under a prefix of the agent's. The answer to 1083 below gives the name
  // without that prefix.
  EXPECT_EQ(getfattr("link", "-m - -d"), "# file: " + path("link") + "\ntrusted.halvoagent.xattr.own=\"v\"\n\n");
  // Empty output in all namespaces shows that nothing was written through the link to its target.
  EXPECT_EQ(getfattr("file", "-m - -d"), "");
  EXPECT_EQ(ask(1083, args({bytes(path("link")), yes(true)})),
            std::make_pair(Value(Value::Dictionary{{"own", bytes("v")}}), 0));
}

TEST_F(AttributesOverTheWire, AclTextsTravelWithTheClientsIDs) {
  // The client knows the server's "daemon" (uid 1) as 701.
  const Value clientUsers(
      Value::Array{Value(Value::Dictionary{{"uid", Value(int32_t(701))}, {"uname", Value("daemon")}})});
  // From here on the session pairs the client's 701 with the server's 1 by the shared name
  // "daemon"; without this call the texts below could not differ in their IDs.
  ASSERT_TRUE(client.call(ha::test::agentRequest(FourCC(10072), args({clientUsers, Value(Value::Array{})}))));
  // The ID stands twice in an entry, as a decimal number and as the last eight hex digits of the
  // UUID: 701 is 000002BD, and 1 is 00000001. Both places must be translated.
  const std::string clientText =
      "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000002BD:daemon:701:deny:file_inherit,delete\n";
  const std::string serverText =
      "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000001:daemon:1:deny:file_inherit,delete\n";
  EXPECT_EQ(ask(1090, args({Value(clientText), bytes(path("folder")), yes(false)})), std::make_pair(yes(true), 0));
  EXPECT_EQ(getfattr("folder", "--only-values -n trusted.halvoagent.acl"), serverText);
  EXPECT_EQ(ask(1089, args({bytes(path("folder")), yes(false)})), std::make_pair(Value(clientText), 0));
  EXPECT_EQ(ask(1092, Value(path("folder"))), std::make_pair(Value(clientText), 0));
  EXPECT_EQ(ask(1088, args({bytes(path("folder")), yes(false)})), std::make_pair(yes(true), 0));

  // Text that is no list changes nothing, and says so.
  EXPECT_EQ(ask(1093, args({Value("u:daemon:rwx"), Value(path("folder"))})), std::make_pair(Value(), ha::kParamErr));
  // Empty text is an error for 1090, while 1093 takes it as a request to remove the list, as the
  // end of this test shows.
  EXPECT_EQ(ask(1090, args({Value(""), bytes(path("folder")), yes(false)})), std::make_pair(yes(false), ha::kParamErr));
  EXPECT_EQ(getfattr("folder", "--only-values -n trusted.halvoagent.acl"), serverText);

  // Removal succeeds with 0, whatever the command before left.
  EXPECT_EQ(ask(1091, args({bytes(path("folder")), yes(false)})), std::make_pair(yes(true), 0));
  EXPECT_EQ(ask(1088, args({bytes(path("folder")), yes(false)})), std::make_pair(yes(false), ha::kDarwinENOENT));

  // A POSIX ACL set on the server reaches the client in its IDs; empty text removes it.
  ASSERT_EQ(std::system(("setfacl -m u:daemon:rx '" + path("file") + "'").c_str()), 0);
  // The setfacl command looks "daemon" up in the machine's own accounts, so the expected 701 needs
  // that account to have uid 1 there too.
  EXPECT_EQ(
      ask(1092, Value(path("file"))),
      std::make_pair(Value("!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000002BD:daemon:701:allow:read,execute\n"), 0));
  EXPECT_EQ(ask(1093, args({Value(""), Value(path("file"))})), std::make_pair(Value(), 0));
  // Only the three base entries remain: the entry for daemon is gone, and so is the mask that
  // setfacl added with it.
  EXPECT_EQ(commandOutput("getfacl -cp '" + path("file") + "'"), "user::rw-\ngroup::r--\nother::r--\n\n");
}

}  // namespace
