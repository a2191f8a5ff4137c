// labels: unit parser
#include "frontend/user_group_mapper_archive.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/archive/archive_test_support.h"
#include "base/archive/keyed_archive.h"
#include "base/archive/sequential_archive.h"
#include "base/archive/typedstream_writer.h"
#include "base/plist.h"

using ha::Bytes;
using ha::FourCC;
using ha::MappingEntry;
using ha::MappingTable;
using ha::Value;
using ha::VLUserGroupMapper;

namespace {

// Checks how a mapper is stored and read back: as a dictionary of keys, inside sequential and
// keyed archives, and as a payload that sets or clears a mapper. Each table that has entries is
// stored as raw 16-byte entries under one key and their count under the same key with "#". The
// tests that go through whole archives share a fixture that registers the class first. Several
// tests falsify the count and expect the data's length to limit the table. The mapper built here
// has no client groups, so one of its four tables is empty.
std::shared_ptr<VLUserGroupMapper> fixture() {
  auto m = std::make_shared<VLUserGroupMapper>(
      ha::userRecords({{"joe", 502, "SRV-JOE"}, {"_www", 70}}), ha::groupRecords({{"staff", 21}}),
      ha::userRecords({{"joe", 501}, {"www", 71}, {"ghost", 1234}}), Value::Array{});
  m->setMappingEnabled(false);
  return m;
}

// isEqualToMapper looks no further than the first entry of a table, so the flag, tables and lists
// are compared in full here as well.
void expectSameMapper(const VLUserGroupMapper& a, const VLUserGroupMapper& b) {
  EXPECT_TRUE(a.isEqualToMapper(b));
  EXPECT_EQ(a.mappingEnabled(), b.mappingEnabled());
  EXPECT_EQ(a.clientToServerUserTable(), b.clientToServerUserTable());
  EXPECT_EQ(a.clientToServerGroupTable(), b.clientToServerGroupTable());
  EXPECT_EQ(a.serverToClientUserTable(), b.serverToClientUserTable());
  EXPECT_EQ(a.serverToClientGroupTable(), b.serverToClientGroupTable());
  // A keyed archive brings numbers back as 64-bit ones: the values, not the C types, match.
  for (auto list : {&VLUserGroupMapper::clientUsers, &VLUserGroupMapper::clientGroups, &VLUserGroupMapper::serverUsers,
                    &VLUserGroupMapper::serverGroups})
    EXPECT_TRUE((a.*list)().isEqual((b.*list)())) << (a.*list)().describe() << " vs " << (b.*list)().describe();
}

TEST(UserGroupMapperArchive, KeysHoldFlagListsAndRawTables) {
  auto m = fixture();
  Value keys = ha::mapperArchiveKeys(*m);

  EXPECT_TRUE(keys.find("en")->isBoolean());
  EXPECT_FALSE(keys.find("en")->boolValue());
  EXPECT_EQ(*keys.find("cul"), m->clientUsers());
  EXPECT_EQ(*keys.find("cgl"), Value(Value::Array{}));  // an empty list is still a list
  const Value* count = keys.find("csum#");
  ASSERT_NE(count, nullptr);
  // The number type matters as well as the value: the sequential archive test below finds the
  // count by its "i" encoding.
  EXPECT_EQ(count->numType(), ha::NumType::Int);
  EXPECT_EQ(count->intValue(), 3);
  // Entry 0: 501 -> 502, host order; entry 2: ghost 1234 with the marker in alt_map_id.
  const Bytes& data = keys.find("csum")->dataValue();
  // Three client users at 16 bytes each. Seen as 32-bit words, an entry is id, map_id, flag with
  // padding, alt_map_id, so entry 2 starts at word 8.
  ASSERT_EQ(data.size(), 48u);
  uint32_t words[12];
  std::memcpy(words, data.data(), sizeof words);
  EXPECT_EQ(words[0], 501u);
  EXPECT_EQ(words[1], 502u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_EQ(words[8], 1234u);
  EXPECT_EQ(words[10], 1u);  // flag byte, then three zero bytes
  EXPECT_EQ(words[11], ha::kNoMapping);
  // No client groups: that table is absent and writes neither key.
  EXPECT_EQ(keys.find("csgm"), nullptr);
  EXPECT_EQ(keys.find("csgm#"), nullptr);

  // No archive is involved here, so a failure points at the key functions themselves.
  expectSameMapper(*ha::mapperFromArchiveKeys(keys), *m);
}

class UserGroupMapperArchives : public ::testing::Test {
 protected:
  // Runs before each test, so registering the class again must also return true.
  void SetUp() override { ASSERT_TRUE(ha::registerUserGroupMapperClass()); }
};

// A failed decode and an object of another class both give null, so the callers need just one
// check.
std::shared_ptr<VLUserGroupMapper> mapperIn(const std::optional<Value>& v) {
  return v ? std::dynamic_pointer_cast<VLUserGroupMapper>(v->objectValue()) : nullptr;
}

TEST_F(UserGroupMapperArchives, RoundTripInBothForms) {
  auto m = fixture();
  // Inside a result set, as a reply carries it.
  Value root(Value::Dictionary{{"0", Value::object(m)}, {"1", Value(7)}});
  for (const ha::archive_test::ArchiveForm& f : ha::archive_test::kArchiveForms) {
    std::string error;
    auto bytes = f.write(root, &error);
    ASSERT_TRUE(bytes) << f.name << ": " << error;
    auto back = f.read(*bytes, &error, {});
    ASSERT_TRUE(back) << f.name << ": " << error;
    EXPECT_TRUE(back->isEqual(root)) << f.name;
    auto copy = mapperIn(*back->find("0"));
    ASSERT_NE(copy, nullptr) << f.name;
    // Needed besides isEqual on the root, which would miss a difference after a table's first
    // entry.
    expectSameMapper(*copy, *m);
  }
}

// The keyed form stores the Part's keys as the object's own keys.
TEST_F(UserGroupMapperArchives, KeyedFormCarriesTheKeysOnTheObject) {
  auto archive = ha::keyedArchiveOf(Value::object(fixture()));
  ASSERT_TRUE(archive);
  const Value* object = nullptr;
  // The archive keeps its objects in one flat list, so the mapper is recognised by its count key.
  for (const Value& o : archive->find("$objects")->arrayValue())
    if (o.find("csum#")) object = &o;
  ASSERT_NE(object, nullptr);
  // "csgm" and "csgm#" are left out of the list because the fixture has no client groups.
  for (const char* key : {"en", "cul", "cgl", "sul", "sgl", "csum", "scum", "scgm", "scum#", "scgm#"})
    EXPECT_NE(object->find(key), nullptr) << key;
  EXPECT_EQ(object->find("csum#")->intValue(), 3);
}

// One 16-byte entry whose archive claims 2^31-1 entries.
std::shared_ptr<VLUserGroupMapper> oneEntryMapper() {
  auto m = std::make_shared<VLUserGroupMapper>();
  // Fills one table only, so the archive holds a single count for the tests to patch.
  m->setServerToClientUserMappings({Value(Value::Dictionary{{"id", 502}, {"map_id", 501}})});
  return m;
}

// Expects the one real entry and no room for more. Reserving for the claimed count would ask for
// 0x7FFFFFFF * 16 bytes, about 32 GiB. The ASSERTs leave only this helper, so callers use it as
// their last step.
void expectAtMostTheData(const std::optional<Value>& decoded, const std::string& error) {
  ASSERT_TRUE(decoded) << error;
  auto m = mapperIn(decoded);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->serverToClientUserTable(), (MappingTable{{502, 501, 0, {}, 0}}));
  EXPECT_LE(m->serverToClientUserTable().capacity() * sizeof(MappingEntry), 16u);
}

TEST_F(UserGroupMapperArchives, HostileCountInASequentialArchive) {
  auto graph = ha::sequentialGraphOf(Value::object(oneEntryMapper()));
  ASSERT_TRUE(graph);
  // The only int-typed number in this archive is the table's count.
  int patched = 0;
  for (ha::TsObject& o : graph->objects) {
    // A table is written as its data, encoded "*", followed by its count, encoded "i".
    if (o.groups.size() == 2 && o.groups[0].encoding == "*" && o.groups[1].encoding == "i") {
      EXPECT_EQ(o.groups[1].values.at(0).asSigned(), 1);
      o.groups[1].values[0] = ha::TsValue::integer('i', 0x7FFFFFFF);
      ++patched;
    }
  }
  // Without this check, a change in the encoding would leave the count untouched and the test
  // would pass on a valid archive.
  ASSERT_EQ(patched, 1);
  auto bytes = ha::writeTypedStream(*graph);
  ASSERT_TRUE(bytes);
  std::string error;
  auto v = ha::unarchiveSequential(*bytes, &error);
  expectAtMostTheData(v, error);
}

TEST_F(UserGroupMapperArchives, HostileCountInAKeyedArchive) {
  auto archive = ha::keyedArchiveOf(Value::object(oneEntryMapper()));
  ASSERT_TRUE(archive);
  int patched = 0;
  for (Value& o : (*archive)["$objects"].arrayValue()) {
    // The list also holds values that are not dictionaries, such as strings, and these are
    // skipped.
    if (Value* count = o.isDictionary() ? o.find("scum#") : nullptr) {
      *count = Value(int32_t(0x7FFFFFFF));
      ++patched;
    }
  }
  ASSERT_EQ(patched, 1);
  auto bytes = ha::writePropertyList(*archive, ha::PlistFormat::Binary);
  ASSERT_TRUE(bytes);
  std::string error;
  auto v = ha::unarchiveKeyed(*bytes, &error);
  expectAtMostTheData(v, error);
}

// The table gets the smaller of the count and the number of whole entries in the data: 20 bytes
// hold 20 / 16 = 1 entry, even with a count of 2. A zero, negative or missing count gives none,
// while the text "2" is read as a number.
TEST(UserGroupMapperArchive, ReadingTrustsTheDataNotTheCount) {
  const MappingEntry e1{1, 10, 0, {}, 0}, e2{2, 0, 1, {}, 20};
  Bytes two(32);
  std::memcpy(two.data(), &e1, 16);
  std::memcpy(two.data() + 16, &e2, 16);
  struct Case {
    const char* what;
    Value count;  // null: key missing
    Value data;
    MappingTable expected;
  };
  const Case cases[] = {
      {"count and data agree", Value(2), Value(two), {e1, e2}},
      {"count below the data", Value(1), Value(two), {e1}},
      {"count beyond the data", Value(5), Value(two), {e1, e2}},
      {"hostile count", Value(int32_t(0x7FFFFFFF)), Value(Bytes(two.begin(), two.begin() + 16)), {e1}},
      {"partial entry ignored", Value(2), Value(Bytes(two.begin(), two.begin() + 20)), {e1}},
      {"zero count", Value(0), Value(two), {}},
      {"negative count", Value(-3), Value(two), {}},
      {"count missing", Value(), Value(two), {}},
      {"data missing", Value(2), Value(), {}},
      {"data of the wrong kind", Value(2), Value("0123456789abcdef"), {}},
      {"count as text", Value("2"), Value(two), {e1, e2}},
  };
  for (const Case& c : cases) {
    Value keys = Value::dictionary();
    // A null in the case leaves the key out altogether instead of storing a null under it.
    if (!c.count.isNull()) keys.set("scum#", c.count);
    if (!c.data.isNull()) keys.set("scum", c.data);
    auto m = ha::mapperFromArchiveKeys(keys);
    ASSERT_NE(m, nullptr) << c.what;
    EXPECT_EQ(m->serverToClientUserTable(), c.expected) << c.what;
    // Capacity is checked as well as content, so that memory is not set aside for a count the data
    // cannot back.
    EXPECT_LE(m->serverToClientUserTable().capacity() * sizeof(MappingEntry), c.data.dataValue().size()) << c.what;
  }
}

TEST(UserGroupMapperArchive, MissingKeysGiveDefaults) {
  auto m = ha::mapperFromArchiveKeys(Value::dictionary());
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->mappingEnabled());  // a missing "en" reads as off
  EXPECT_TRUE(m->clientUsers().isNull());
  EXPECT_TRUE(m->clientToServerUserTable().empty());
  // Null lists and empty tables write no keys. This differs from the fixture's empty client group
  // list, which is stored as "cgl".
  EXPECT_EQ(ha::mapperArchiveKeys(*m), Value(Value::Dictionary{{"en", Value::boolean(false)}}));

  // A value of the wrong kind reads like a missing key and does not stop the other keys from being
  // read.
  Value keys = Value::dictionary({{"en", Value::boolean(true)}, {"cul", Value("not a list")}});
  m = ha::mapperFromArchiveKeys(keys);
  EXPECT_TRUE(m->mappingEnabled());
  EXPECT_TRUE(m->clientUsers().isNull());

  // Anything but a dictionary gives no mapper at all, not one with defaults.
  EXPECT_EQ(ha::mapperFromArchiveKeys(Value(Value::Array{})), nullptr);
}

// Each case ends in just one of three results: an error, a request to clear, or a mapper. A null
// value clears under the "null" format but is an error under "arch", so a decode that yields
// nothing cannot wipe a mapper by accident.
TEST(UserGroupMapperArchive, SetPayloadIsRefusedUnlessMapperOrNull) {
  auto m = fixture();
  struct Case {
    const char* what;
    FourCC format;
    std::optional<Value> decoded;
    int32_t error;
    bool clear, mapper;
  };
  const Case cases[] = {
      {"a mapper", FourCC("arch"), Value::object(m), 0, false, true},
      {"explicitly empty", FourCC("null"), Value(), 0, true, false},
      {"decoded to nothing", FourCC("arch"), Value(), -50, false, false},
      {"undecodable", FourCC("arch"), std::nullopt, -50, false, false},
      {"the archived keys, not a mapper", FourCC("plst"), ha::mapperArchiveKeys(*m), -50, false, false},
  };
  for (const Case& c : cases) {
    ha::MapperPayload p = ha::decodeMapperPayload(c.format, c.decoded);
    EXPECT_EQ(p.error, c.error) << c.what;
    EXPECT_EQ(p.clear, c.clear) << c.what;
    EXPECT_EQ(p.mapper != nullptr, c.mapper) << c.what;
  }
  // Compares pointers: the payload hands back the decoded object itself, not a copy.
  EXPECT_EQ(ha::decodeMapperPayload(FourCC("arch"), Value::object(m)).mapper, m);
}

}  // namespace
