// labels: unit parser
#include "frontend/acl_text_mapping.h"

#include <gtest/gtest.h>

#include "frontend/user_group_mapper.h"

using ha::VLUserGroupMapper;

namespace {

// Server joe 502 / client joe 501 (the client's without a UUID); server staff 21 / client
// staff 20; server admin 80 has no client account.
VLUserGroupMapper fixture() {
  // Accounts are paired by name, not by number: joe links 502 with 501, and staff links 21 with
  // 20.
  return VLUserGroupMapper(ha::userRecords({{"joe", 502, "SRV-JOE"}}),
                           ha::groupRecords({{"staff", 21, "SRV-STAFF"}, {"admin", 80}}),
                           ha::userRecords({{"joe", 501}}), ha::groupRecords({{"staff", 20, "CLI-STAFF"}}));
}

// The client's joe has no UUID of his own, so the mapper has to make one from his ID: 501 is
// 0x1F5, the last digits here.
const std::string kClientJoeUUID = "FFFFEEEE-DDDD-CCCC-BBBB-AAAA000001F5";

TEST(ACLTextMapping, ServerToClient) {
  const VLUserGroupMapper m = fixture();
  struct Case {
    const char* what;
    std::string in, out;
  };
  // The numeric ID alone decides. "user:X:zed:502" turns into joe's line with 501, although
  // neither its UUID nor its name fits. A line without an ID field, one of another kind such as
  // "everyone", and an ID with no counterpart pass through unchanged. Without the exact first line
  // "!#acl 1" the whole text is returned as it came.
  const Case cases[] = {
      {"user line", "!#acl 1\nuser:SRV-JOE:joe:502:allow:read,write",
       "!#acl 1\nuser:" + kClientJoeUUID + ":joe:501:allow:read,write"},
      {"group line, trailing newline kept", "!#acl 1\ngroup:SRV-STAFF:staff:21:deny:delete\n",
       "!#acl 1\ngroup:CLI-STAFF:staff:20:deny:delete\n"},
      {"mixed: only mappable lines change",
       "!#acl 1\nuser:X:joe:502:allow:read\ngroup:X:admin:80:allow:write\nuser:X:joe\n"
       "everyone:X:y:502:allow:read\nuser:X:zed:502",
       "!#acl 1\nuser:" + kClientJoeUUID +
           ":joe:501:allow:read\ngroup:X:admin:80:allow:write\n"
           "user:X:joe\neveryone:X:y:502:allow:read\nuser:" +
           kClientJoeUUID + ":joe:501"},
      {"the ID field is read like an int", "!#acl 1\nuser:X:joe: 502xyz:allow:read",
       "!#acl 1\nuser:" + kClientJoeUUID + ":joe:501:allow:read"},
      {"no header", "user:SRV-JOE:joe:502:allow:read", "user:SRV-JOE:joe:502:allow:read"},
      {"header with other version", "!#acl 2\nuser:SRV-JOE:joe:502:allow:read",
       "!#acl 2\nuser:SRV-JOE:joe:502:allow:read"},
      {"header alone", "!#acl 1", "!#acl 1"},
      {"unmapped ID", "!#acl 1\nuser:A:bob:777:allow:read", "!#acl 1\nuser:A:bob:777:allow:read"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(m.mapServerToClientACLString(c.in), c.out) << c.what;
}

TEST(ACLTextMapping, ClientToServerUsesServerNamesAndUUIDs) {
  const VLUserGroupMapper m = fixture();
  // The names and UUIDs sent by the client are thrown away: "someone" with ID 501 comes back as
  // joe, 502, with the server's UUID.
  EXPECT_EQ(m.mapClientToServerACLString("!#acl 1\nuser:C:someone:501:allow:read\ngroup:C:s:20:allow:read"),
            "!#acl 1\nuser:SRV-JOE:joe:502:allow:read\ngroup:SRV-STAFF:staff:21:allow:read");
}

TEST(ACLTextMapping, DisabledMapperAndNegativeIDs) {
  VLUserGroupMapper m = fixture();
  m.setMappingEnabled(false);
  const std::string text = "!#acl 1\nuser:SRV-JOE:joe:502:allow:read";
  EXPECT_EQ(m.mapServerToClientACLString(text), text);

  // An ID written as -2 is 4294967294, and the mapped ID is written back signed.
  VLUserGroupMapper n;
  // 4294967293 is 0xFFFFFFFD, which gives the synthetic UUID its ending and reads as -3 when
  // signed. The mapping holds no name, so the number is written in the name field as well.
  n.setServerToClientUserMappings({ha::Value(ha::Value::Dictionary{{"id", 4294967294u}, {"map_id", 4294967293u}})});
  EXPECT_EQ(n.mapServerToClientACLString("!#acl 1\nuser:U:nobody:-2:allow:read"),
            "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAAFFFFFFFD:-3:-3:allow:read");
}

}  // namespace
