// labels: unit
#include "frontend/user_group_mapper.h"

#include <gtest/gtest.h>

using ha::AccountEntry;
using ha::kNoMapping;
using ha::MappingEntry;
using ha::MappingTable;
using ha::Value;
using ha::VLUserGroupMapper;

namespace {

using Accounts = std::vector<AccountEntry>;

// Checks the translation of user and group IDs between a client's accounts and a server's. The
// constructor turns the account lists into four tables, one for each direction of users and of
// groups; mapID searches a table it is given, and the named map calls pick the table themselves.
// An entry yields map_id, or alt_map_id when its flag is set, and kNoMapping there means that the
// ID stays as it is. The later tests cover names and UUIDs, editing tables, byte order, copies and
// equality.
enum class Way { ClientToServer, ServerToClient };

// performed separates an ID mapped to the same number from one not mapped at all: 1234 gives 1234
// in both "unknown name" cases, but only the one with an equal ID on the other side counts as
// performed.
struct MapCase {
  const char* what;
  Accounts client, server;
  bool groups;
  Way way;
  uint32_t in, out;
  bool performed;
};

// The constructor takes the server's lists before the client's, the reverse of the order in a
// case. The lists of the other kind stay empty.
VLUserGroupMapper mapperFor(const MapCase& c) {
  if (c.groups) return VLUserGroupMapper({}, ha::groupRecords(c.server), {}, ha::groupRecords(c.client));
  return VLUserGroupMapper(ha::userRecords(c.server), {}, ha::userRecords(c.client), {});
}

// An account is matched by its exact name, then by the name with a leading underscore added or
// removed, then by an equal ID. So "www" 80 goes to "www" 82 and not to "_www" 81. Looking up an
// ID stops at its first entry: with "ghost" 5 before "joe" 5, the result is 5 unmapped, although
// joe alone would give 502.
TEST(UserGroupMapper, BuildsTablesByNameThenUnderscoreThenEqualID) {
  const MapCase cases[] = {
      {"same name, other IDs", {{"joe", 501}}, {{"joe", 502}}, false, Way::ClientToServer, 501, 502, true},
      {"same name, way back", {{"joe", 501}}, {{"joe", 502}}, false, Way::ServerToClient, 502, 501, true},
      {"client _www, server www", {{"_www", 70}}, {{"www", 71}}, false, Way::ClientToServer, 70, 71, true},
      {"client www, server _www", {{"www", 80}}, {{"_www", 81}}, false, Way::ClientToServer, 80, 81, true},
      {"_www back to www", {{"www", 80}}, {{"_www", 81}}, false, Way::ServerToClient, 81, 80, true},
      {"exact name beats the variant",
       {{"www", 80}},
       {{"_www", 81}, {"www", 82}},
       false,
       Way::ClientToServer,
       80,
       82,
       true},
      {"later target of one name wins",
       {{"joe", 501}},
       {{"joe", 502}, {"joe", 503}},
       false,
       Way::ClientToServer,
       501,
       503,
       true},
      {"unknown name, no equal ID: marker",
       {{"ghost", 1234}},
       {{"joe", 502}},
       false,
       Way::ClientToServer,
       1234,
       1234,
       false},
      {"unknown name, equal ID under another name",
       {{"ghost", 1234}},
       {{"other", 1234}},
       false,
       Way::ClientToServer,
       1234,
       1234,
       true},
      {"\"_\" alone is not stripped to \"\"", {{"_", 90}}, {{"", 7}}, false, Way::ClientToServer, 90, 90, false},
      {"ID in no entry", {{"joe", 501}}, {{"joe", 502}}, false, Way::ClientToServer, 777, 777, false},
      {"the first entry decides, even the marker",
       {{"ghost", 5}, {"joe", 5}},
       {{"joe", 502}},
       false,
       Way::ClientToServer,
       5,
       5,
       false},
      {"groups by name", {{"staff", 20}}, {{"staff", 21}}, true, Way::ClientToServer, 20, 21, true},
      {"groups underscore", {{"_www", 70}}, {{"www", 71}}, true, Way::ServerToClient, 71, 70, true},
      {"empty table", {}, {{"joe", 502}}, false, Way::ClientToServer, 502, 502, false},
  };
  for (const MapCase& c : cases) {
    VLUserGroupMapper m = mapperFor(c);
    const MappingTable& t =
        c.groups ? (c.way == Way::ClientToServer ? m.clientToServerGroupTable() : m.serverToClientGroupTable())
                 : (c.way == Way::ClientToServer ? m.clientToServerUserTable() : m.serverToClientUserTable());
    // Starts as the opposite of the expected value, so the check fails if mapID never writes it.
    bool performed = !c.performed;
    EXPECT_EQ(m.mapID(c.in, t, &performed), c.out) << c.what;
    EXPECT_EQ(performed, c.performed) << c.what;
    // The named calls must agree with mapID on the table picked above. This relies on a new mapper
    // having mapping enabled.
    uint32_t viaNamed =
        c.groups ? (c.way == Way::ClientToServer ? m.mapClientGroupToServerID(c.in) : m.mapServerGroupToClientID(c.in))
                 : (c.way == Way::ClientToServer ? m.mapClientUserToServerID(c.in) : m.mapServerUserToClientID(c.in));
    EXPECT_EQ(viaNamed, c.out) << c.what;
  }
}

TEST(UserGroupMapper, OneEntryPerSourceAccountWithTheMarkerInAltMapID) {
  VLUserGroupMapper m(ha::userRecords({{"joe", 502}}), {}, ha::userRecords({{"joe", 501}, {"ghost", 9}, {"joe", 501}}),
                      {});
  const MappingTable& t = m.clientToServerUserTable();
  // Accounts keep their order and duplicates are not merged, so the second "joe" gets an entry of
  // its own.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], (MappingEntry{501, 502, 0, {}, 0}));
  EXPECT_EQ(t[1], (MappingEntry{9, 0, 1, {}, kNoMapping}));
  EXPECT_EQ(t[2], t[0]);
  // As an unsigned 32-bit number the marker is 4294967296 - 99999 = 4294867297.
  EXPECT_EQ(kNoMapping, uint32_t(-99999));
  // This table has an entry for each server account, and there is one, however many client
  // accounts share its name.
  ASSERT_EQ(m.serverToClientUserTable().size(), 1u);
  EXPECT_TRUE(m.serverToClientGroupTable().empty());
}

TEST(UserGroupMapper, DisabledMapperLeavesEveryIDAlone) {
  VLUserGroupMapper m(ha::userRecords({{"joe", 502}}), ha::groupRecords({{"staff", 21}}),
                      ha::userRecords({{"joe", 501}}), ha::groupRecords({{"staff", 20}}));
  EXPECT_TRUE(m.mappingEnabled());
  // With mapping on, each ID below would change, for instance 501 to 502. Getting them back
  // unchanged shows that the flag overrides the tables.
  m.setMappingEnabled(false);
  EXPECT_EQ(m.mapClientUserToServerID(501), 501u);
  EXPECT_EQ(m.mapServerUserToClientID(502), 502u);
  EXPECT_EQ(m.mapClientGroupToServerID(20), 20u);
  EXPECT_EQ(m.mapServerGroupToClientID(21), 21u);
}

// The client and the directory may spell one ID as -2 (int) or 4294967294 (unsigned).
TEST(UserGroupMapper, IDsMeetAsUnsigned32Bit) {
  // The names differ and neither is an underscore variant of the other, so only the equal ID rule
  // can join these accounts. That works only if -2 is first read as 4294967296 - 2.
  Value::Array client{Value(Value::Dictionary{{"uid", Value(uint32_t(4294967294u))}, {"uname", "nobody"}})};
  Value::Array server{Value(Value::Dictionary{{"uid", Value(int32_t(-2))}, {"uname", "nfsnobody"}})};
  VLUserGroupMapper m(server, {}, client, {});
  bool performed = false;
  EXPECT_EQ(m.mapID(4294967294u, m.clientToServerUserTable(), &performed), 4294967294u);
  // The ID is the same before and after, so this flag is the only sign that the accounts met.
  EXPECT_TRUE(performed);
  EXPECT_EQ(m.serverUserNameForID(4294967294u), "nfsnobody");
}

// An account's own UUID comes first. Otherwise the ID is added as eight hex digits to a fixed
// prefix, one for users and another for groups: 501 is 0x1F5 and ends in 000001F5. The fallback
// serves known accounts without a UUID as well as IDs with no account.
TEST(UserGroupMapper, NamesAndUUIDsWithTheirFallbacks) {
  VLUserGroupMapper m(ha::userRecords({{"joe", 502, "S-JOE-UUID"}}), ha::groupRecords({{"staff", 21}}),
                      ha::userRecords({{"joe", 501}}), ha::groupRecords({{"staff", 20, "C-STAFF"}}));
  EXPECT_EQ(m.serverUserNameForID(502), "joe");
  EXPECT_EQ(m.clientGroupNameForID(20), "staff");
  EXPECT_EQ(m.clientUserNameForID(4294967294u), "-2");  // no account: signed decimal
  EXPECT_EQ(m.serverGroupNameForID(77), "77");
  EXPECT_EQ(m.serverUserUUIDForID(502), "S-JOE-UUID");
  EXPECT_EQ(m.clientUserUUIDForID(501), "FFFFEEEE-DDDD-CCCC-BBBB-AAAA000001F5");
  EXPECT_EQ(m.clientGroupUUIDForID(20), "C-STAFF");
  EXPECT_EQ(m.serverGroupUUIDForID(21), "AAAABBBB-CCCC-DDDD-EEEE-FFFF00000015");
  EXPECT_EQ(m.serverUserUUIDForID(0xDEADBEEF), "FFFFEEEE-DDDD-CCCC-BBBB-AAAADEADBEEF");
}

TEST(UserGroupMapper, TableContentsSetAndUpdate) {
  VLUserGroupMapper m;
  // An "alt_map_id" key sets the entry's flag, and without one the flag stays 0. Both entries for
  // ID 1 are kept.
  m.setClientToServerUserMappings({
      Value(Value::Dictionary{{"id", 1}, {"map_id", 10}}),
      Value(Value::Dictionary{{"id", 2}, {"alt_map_id", 20}}),
      Value(Value::Dictionary{{"id", 1}, {"map_id", 11}}),
  });
  EXPECT_EQ(m.clientToServerUserTable(), (MappingTable{{1, 10, 0, {}, 0}, {2, 0, 1, {}, 20}, {1, 11, 0, {}, 0}}));
  EXPECT_EQ(m.mapClientUserToServerID(2), 20u);

  Value::Array contents = m.clientToServerUserMappings();
  ASSERT_EQ(contents.size(), 3u);
  // Numbers come back unsigned although plain ints were given.
  EXPECT_EQ(contents[0].find("id")->numType(), ha::NumType::UInt);
  EXPECT_EQ(contents[0].find("alt_map_id"), nullptr);
  EXPECT_EQ(contents[1].find("alt_map_id")->unsignedIntValue(), 20u);
  // Because alt_map_id is listed only for entries with the flag, the contents rebuild an equal
  // table.
  EXPECT_EQ(VLUserGroupMapper::createMappingTable(contents), m.clientToServerUserTable());

  // Only the first entry of an ID changes; an absent alt_map_id clears the flag.
  m.updateClientToServerUserMappings({
      Value(Value::Dictionary{{"id", 1}, {"map_id", 12}, {"alt_map_id", 13}}),
      Value(Value::Dictionary{{"id", 2}, {"map_id", 21}}),
      Value(Value::Dictionary{{"id", 99}, {"map_id", 1}}),
  });
  // The second entry for ID 1 keeps 11, ID 99 is not added, and ID 2 loses its old alternative 20
  // along with the flag.
  EXPECT_EQ(m.clientToServerUserTable(), (MappingTable{{1, 12, 1, {}, 13}, {2, 21, 0, {}, 0}, {1, 11, 0, {}, 0}}));

  m.setClientToServerUserMappings({});
  EXPECT_TRUE(m.clientToServerUserTable().empty());
  // Mapping is still enabled here; an ID that has no entry passes through unchanged.
  EXPECT_EQ(m.mapClientUserToServerID(1), 1u);
}

// The three 32-bit fields are reversed in place, so 5 becomes 0x05000000. The flag is a single
// byte and has no order to swap.
TEST(UserGroupMapper, SwapByteOrderKeepsTheFlag) {
  VLUserGroupMapper m;
  m.setServerToClientGroupMappings({Value(Value::Dictionary{{"id", 0x01020304u}, {"map_id", 5}, {"alt_map_id", 6}})});
  m.swapMappingTablesByteOrder();
  EXPECT_EQ(m.serverToClientGroupTable()[0], (MappingEntry{0x04030201u, 0x05000000u, 1, {}, 0x06000000u}));
}

TEST(UserGroupMapper, CopyIsDeepAndEqual) {
  auto original =
      std::make_shared<VLUserGroupMapper>(ha::userRecords({{"joe", 502}}), ha::groupRecords({{"staff", 21}}),
                                          ha::userRecords({{"joe", 501}}), ha::groupRecords({{"staff", 20}}));
  // Mapping starts enabled, so it is turned off first to show that the copy takes over the flag
  // and not the default.
  original->setMappingEnabled(false);
  auto copy = original->copy();
  EXPECT_TRUE(copy->isEqualToMapper(*original));
  EXPECT_FALSE(copy->mappingEnabled());
  // Changes 502 to 600 in the copy only; a shared table would show 600 in the original as well.
  copy->updateClientToServerUserMappings({Value(Value::Dictionary{{"id", 501}, {"map_id", 600}})});
  EXPECT_EQ(original->clientToServerUserTable()[0].map_id, 502u);
}

TEST(UserGroupMapper, EqualityComparesFlagListsCountsAndFirstEntries) {
  // Gives each case a fresh mapper, so no change carries over to the next. "joe" comes before
  // "ann", which makes 501 the first client entry and 504 the second.
  auto base = [] {
    return VLUserGroupMapper(ha::userRecords({{"joe", 502}, {"ann", 503}}), {},
                             ha::userRecords({{"joe", 501}, {"ann", 504}}), {});
  };
  const VLUserGroupMapper reference = base();
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*change)(VLUserGroupMapper&);
    bool equal;
  };
  const Case cases[] = {
      {"unchanged", [](VLUserGroupMapper&) {}, true},
      {"flag", [](VLUserGroupMapper& m) { m.setMappingEnabled(false); }, false},
      {"a list", [](VLUserGroupMapper& m) { m.setClientGroups(Value::array({Value("x")})); }, false},
      {"first entry",
       [](VLUserGroupMapper& m) {
         m.updateClientToServerUserMappings({Value(Value::Dictionary{{"id", 501}, {"map_id", 1}})});
       },
       false},
      {"count", [](VLUserGroupMapper& m) { m.setServerToClientUserMappings({}); }, false},
      // Entries after the first are not compared.
      {"second entry",
       [](VLUserGroupMapper& m) {
         // Moves 504 from 503 to 1, and the mappers still count as equal, so equality does not
         // prove that the tables are identical.
         m.updateClientToServerUserMappings({Value(Value::Dictionary{{"id", 504}, {"map_id", 1}})});
       },
       true},
  };
  for (const Case& c : cases) {
    VLUserGroupMapper m = base();
    c.change(m);
    EXPECT_EQ(m.isEqualToMapper(reference), c.equal) << c.what;
    // The copies are separate objects, so an equal result here shows that wrapped mappers are
    // compared by content and not by address.
    EXPECT_EQ(Value::object(m.copy()).isEqual(Value::object(reference.copy())), c.equal) << c.what;
  }
}

}  // namespace
