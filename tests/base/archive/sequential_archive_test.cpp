// labels: unit parser
#include "base/archive/sequential_archive.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "archive_test_support.h"
#include "base/archive/archive_registry.h"
#include "base/archive/typedstream_reader.h"

using ha::Bytes;
using ha::NumType;
using ha::Value;
using namespace ha::archive_test;

namespace {

// 16 bytes in all: the streamer version 4, the length 11 with the signature, then 0x81 and the
// two-byte number 1000, low byte first (0x03E8).
Bytes header() { return concat({{0x04, 0x0B}, text("streamtyped"), {0x81, 0xE8, 0x03}}); }

Bytes archived(const Value& v) {
  std::string error;
  auto b = ha::archiveSequential(v, &error);
  EXPECT_TRUE(b) << error;
  // After a failure the caller gets empty bytes, so the test carries on to its comparison and
  // shows what was expected, and no empty optional is dereferenced.
  return b.value_or(Bytes{});
}

// ---------------------------------------------------------------------------------------
// Golden bytes, written by hand from the format.

TEST(SequentialArchiveGolden, StringAbc) {
  const Bytes expected = {0x04, 0x0B, 0x73, 0x74, 0x72, 0x65, 0x61, 0x6D, 0x74, 0x79, 0x70, 0x65, 0x64, 0x81,
                          0xE8, 0x03, 0x84, 0x01, 0x40, 0x84, 0x84, 0x84, 0x08, 0x4E, 0x53, 0x53, 0x74, 0x72,
                          0x69, 0x6E, 0x67, 0x01, 0x84, 0x84, 0x08, 0x4E, 0x53, 0x4F, 0x62, 0x6A, 0x65, 0x63,
                          0x74, 0x00, 0x85, 0x84, 0x01, 0x2B, 0x03, 0x61, 0x62, 0x63, 0x86};
  EXPECT_EQ(hex(archived(Value("abc"))), hex(expected));
  // Decodes the handwritten bytes, not the writer's output, so a mistake made alike in the writer
  // and the reader cannot hide itself.
  EXPECT_EQ(ha::unarchiveSequential(expected), Value("abc"));
}

// An array of two dictionaries with the same key and value: the second dictionary's class
// and strings are back-references (0x97 class 5, 0x99 object 7, 0x9B object 9).
TEST(SequentialArchiveGolden, NestedDictionariesShareRepeatedStrings) {
  Value d = Value::dictionary({{"k", Value("v")}});
  // A back-reference is 0x92 plus an index, and there are two tables. Objects and classes share
  // one: the array is 0, its class chain 1 to 3, the first dictionary 4, its new classes 5 and 6,
  // the key 7, NSString 8, the value 9. Type strings and class names have the other. In the pair
  // 0x9A 0x9A the first byte is therefore class 8, NSString, and the second string 8, "+".
  const Bytes expected = concat({
      header(),
      {0x84, 0x01, '@', 0x84},
      {0x84, 0x84, 0x0E},
      text("NSMutableArray"),
      {0x00},
      {0x84, 0x84, 0x07},
      text("NSArray"),
      {0x00},
      {0x84, 0x84, 0x08},
      text("NSObject"),
      {0x00, 0x85},
      {0x84, 0x01, 'i', 0x02},
      {0x92, 0x84, 0x84, 0x84, 0x13},
      text("NSMutableDictionary"),
      {0x00},
      {0x84, 0x84, 0x0C},
      text("NSDictionary"),
      {0x00, 0x95},
      {0x96, 0x01},
      {0x92, 0x84, 0x84, 0x84, 0x08},
      text("NSString"),
      {0x01, 0x95, 0x84, 0x01, '+', 0x01, 'k', 0x86},
      {0x92, 0x84, 0x9A, 0x9A, 0x01, 'v', 0x86},
      {0x86},
      {0x92, 0x84, 0x97, 0x96, 0x01, 0x92, 0x99, 0x92, 0x9B, 0x86},
      {0x86},
  });
  Value v = Value::array({d, d});
  EXPECT_EQ(hex(archived(v)), hex(expected));
  EXPECT_EQ(ha::unarchiveSequential(expected), v);
}

TEST(SequentialArchiveGolden, DataOf40000BytesTakesTheFourByteHead) {
  Bytes payload(40000);
  // The factor 7 makes the bytes run through all 256 values before repeating, so shifted or
  // dropped bytes would show, which they would not in a constant payload.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  // 40000 is 0x9C40, more than a signed 16-bit number can hold (32767), so the count takes the tag
  // 0x82 and four bytes, low byte first. The bytes themselves follow as one array whose type
  // string, "[40000c]", is 8 characters long.
  const Bytes expected = concat({
      header(),
      {0x84, 0x01, '@', 0x84},
      {0x84, 0x84, 0x06},
      text("NSData"),
      {0x00},
      {0x84, 0x84, 0x08},
      text("NSObject"),
      {0x00, 0x85},
      {0x84, 0x01, 'i', 0x82, 0x40, 0x9C, 0x00, 0x00},
      {0x84, 0x08},
      text("[40000c]"),
      payload,
      {0x86},
  });
  EXPECT_EQ(hex(archived(Value(payload))), hex(expected));
  EXPECT_EQ(ha::unarchiveSequential(expected), Value(payload));
}

Bytes numberArchive(char type, Bytes valueBytes, const std::string& cls = "NSNumber") {
  // The type letter is stored once, as the text of the "*" group, and is then reused as the
  // encoding of the group holding the number. That is the 0x97: string 5, after "@", the class
  // name, "NSValue", "NSObject" and "*". The class name's length is written as a single byte, so
  // cls must stay short.
  return concat({
      header(),
      {0x84, 0x01, '@', 0x84},
      {0x84, 0x84, uint8_t(cls.size())},
      text(cls),
      {0x00},
      {0x84, 0x84, 0x07},
      text("NSValue"),
      {0x00},
      {0x84, 0x84, 0x08},
      text("NSObject"),
      {0x00, 0x85},
      {0x84, 0x01, '*', 0x84, 0x84, 0x01, uint8_t(type), 0x97},
      valueBytes,
      {0x86},
  });
}

Bytes dateArchive(Bytes valueBytes) {
  // Unlike a number, a date carries no type letter of its own: its value is one "d" group straight
  // after the class chain.
  return concat({
      header(),
      {0x84, 0x01, '@', 0x84},
      {0x84, 0x84, 0x06},
      text("NSDate"),
      {0x00},
      {0x84, 0x84, 0x08},
      text("NSObject"),
      {0x00, 0x85},
      {0x84, 0x01, 'd'},
      valueBytes,
      {0x86},
  });
}

TEST(SequentialArchiveGolden, NumbersAndDates) {
  struct Case {
    const char* name;
    Value value;
    Bytes expected;
  };
  // Integers take the shortest head that fits. -110 is the byte 0x92 and stands alone; -111 would
  // be 0x91, which lies among the tags, so it becomes 0x81 and two bytes (0xFF91). Whole doubles
  // are written as integers, -3.0 as 0xFD, and the type letter tells the reader what to make of
  // them. Fractions take 0x83 and the raw floating-point bytes, four for "f" and eight for "d".
  const Case cases[] = {
      {"BOOL YES", Value::boolean(true), numberArchive('c', {0x01})},
      {"BOOL NO", Value::boolean(false), numberArchive('c', {0x00})},
      // Wider than 32 bits: tag 0x87 and eight bytes (our choice for an open point).
      {"64-bit 2^40", Value(int64_t(1) << 40), numberArchive('q', {0x87, 0, 0, 0, 0, 0, 1, 0, 0})},
      {"64-bit small", Value(int64_t(5)), numberArchive('q', {0x05})},
      {"int -111 (tag range)", Value(int32_t(-111)), numberArchive('i', {0x81, 0x91, 0xFF})},
      {"int -110", Value(int32_t(-110)), numberArchive('i', {0x92})},
      {"short 300", Value(int16_t(300)), numberArchive('s', {0x81, 0x2C, 0x01})},
      {"unsigned 2^32-1", Value(uint32_t(0xFFFFFFFF)), numberArchive('I', {0x82, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"double 1.5", Value(1.5), numberArchive('d', {0x83, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {"whole double", Value(-3.0), numberArchive('d', {0xFD})},
      {"float 0.5", Value(0.5f), numberArchive('f', {0x83, 0, 0, 0, 0x3F})},
      {"date 1.5", Value::date(1.5), dateArchive({0x83, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {"whole date", Value::date(700000000), dateArchive({0x82, 0x00, 0x27, 0xB9, 0x29})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(archived(c.value)), hex(c.expected));
    // The number type has to come back as well as the number, which is why each case has its own
    // type letter.
    EXPECT_EQ(ha::unarchiveSequential(c.expected), c.value);
  }
}

// ---------------------------------------------------------------------------------------
// Decoder: both byte orders, float forms, malformed input.

TEST(SequentialArchiveDecode, BigEndianStreamsAndEitherFloatForm) {
  // The signature tells the byte order: "typedstream" in place of "streamtyped" means high byte
  // first, so 1000 is now 0x03 0xE8.
  Bytes be = concat({{0x04, 0x0B}, text("typedstream"), {0x81, 0x03, 0xE8}});
  // The same date 1.5 as in the golden cases, with its eight bytes in the opposite order (0x3FF8
  // first).
  Bytes body = concat({{0x84, 0x01, '@', 0x84},
                       {0x84, 0x84, 0x06},
                       text("NSDate"),
                       {0x00},
                       {0x84, 0x84, 0x08},
                       text("NSObject"),
                       {0x00, 0x85},
                       {0x84, 0x01, 'd', 0x83, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0x86}});
  EXPECT_EQ(ha::unarchiveSequential(concat({be, body})), Value::date(1.5));
  // A whole double may come in the floating-point form too, and as a two-byte integer.
  EXPECT_EQ(ha::unarchiveSequential(dateArchive({0x83, 0, 0, 0, 0, 0, 0, 0x08, 0x40})), Value::date(3));
  // 0x81 announces two bytes, low byte first: 0x00 0x01 is 0x0100, that is 256.
  EXPECT_EQ(ha::unarchiveSequential(dateArchive({0x81, 0x00, 0x01})), Value::date(256));
}

// Found by fuzzing: a float group whose value comes in a wide integer head must keep only
// float precision, or writing it again gives another number.
TEST(SequentialArchiveDecode, FloatInAnIntegerHeadRoundTrips) {
  std::ifstream f(std::string(HA_SOURCE_DIR) + "/fuzz/corpus/typedstream_fuzz/float-in-wide-integer-head",
                  std::ios::binary);
  Bytes in((std::istreambuf_iterator<char>(f)), {});
  // A missing file would only give an empty buffer; stopping here keeps that apart from a decoding
  // failure.
  ASSERT_FALSE(in.empty());
  auto v = ha::unarchiveSequential(in);
  ASSERT_TRUE(v);
  const Value* q = v->find("q");
  ASSERT_TRUE(q);
  // True only if the number survives a trip through float. An integer head can hold 16777217, for
  // instance, but a float cannot and gives 16777216.
  EXPECT_EQ(q->doubleValue(), double(float(q->doubleValue())));
  // Without that rounding the first decode would hold a number that the writer cannot store in a
  // float group, and this second decode would differ from the first.
  auto back = ha::unarchiveSequential(archived(*v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *v);
}

TEST(SequentialArchiveDecode, MalformedInputFailsCleanly) {
  // A valid archive that several cases below damage in one place, so the damage is the only reason
  // for the failure.
  const Bytes abc = archived(Value("abc"));
  struct Case {
    const char* name;
    Bytes input;
  };
  // The array claims one element and gives 0x92, object 0, for it, which is the array itself
  // before it is complete.
  Bytes refToSelf = concat({header(),
                            {0x84, 0x01, '@', 0x84},
                            {0x84, 0x84, 0x07},
                            text("NSArray"),
                            {0x00},
                            {0x84, 0x84, 0x08},
                            text("NSObject"),
                            {0x00, 0x85},
                            {0x84, 0x01, 'i', 0x01, 0x92, 0x92, 0x86}});
  // The count is 0x7FFFFFFF, over two thousand million elements, and the array ends right after
  // it. The reader must not reserve memory on the strength of the count.
  Bytes hugeCount = concat({header(),
                            {0x84, 0x01, '@', 0x84},
                            {0x84, 0x84, 0x07},
                            text("NSArray"),
                            {0x00},
                            {0x84, 0x84, 0x08},
                            text("NSObject"),
                            {0x00, 0x85},
                            {0x84, 0x01, 'i', 0x82, 0xFF, 0xFF, 0xFF, 0x7F, 0x86}});
  // Here the type string makes the large claim: 999999999 integers, with two bytes left in the
  // input.
  Bytes hugeArrayType = concat({header(), {0x84, 0x0C}, text("[999999999i]"), {0x01, 0x02}});
  // Well formed as a stream, so the refusal must come from mapping the class, not from reading the
  // bytes.
  Bytes unknownClass =
      concat({header(), {0x84, 0x01, '@', 0x84}, {0x84, 0x84, 0x07}, text("NSThing"), {0x00, 0x85, 0x86}});
  Bytes badUtf8 = abc;
  // The last byte is the end mark 0x86, so the one before it is the "c" of "abc". 0xFF cannot
  // occur in UTF-8.
  badUtf8[badUtf8.size() - 2] = 0xFF;
  // The object is entry 0 and its class "A" entry 1, so 0x93 names "A" as its own superclass.
  // Following the chain without a check would never end.
  Bytes chainLoop = concat({header(), {0x84, 0x01, '@', 0x84}, {0x84, 0x84, 0x01, 'A', 0x00, 0x93, 0x86}});
  // "truncated" drops only the end mark of the string object. "trailing group" adds a second, nil
  // root after a complete first one: each part reads correctly, but an archive must hold exactly
  // one value.
  const Case cases[] = {
      {"empty", {}},
      {"header only", header()},
      {"bad signature", concat({{0x04, 0x0B}, text("streamtypeX"), {0x81, 0xE8, 0x03}})},
      {"streamer version 3", concat({{0x03, 0x0B}, text("streamtyped"), {0x81, 0xE8, 0x03}})},
      {"truncated", Bytes(abc.begin(), abc.end() - 1)},
      {"trailing group", concat({abc, {0x92, 0x85}})},
      {"reference to an object still being read", refToSelf},
      {"element count beyond the input", hugeCount},
      {"array type longer than the input", hugeArrayType},
      {"class outside the allow-list", unknownClass},
      {"string not UTF-8", badUtf8},
      {"class chain referring to itself", chainLoop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(ha::unarchiveSequential(c.input, &error));
    EXPECT_FALSE(error.empty());
  }
}

// Back-references that double the value at each level: 40 levels would be 2^40 strings.
TEST(SequentialArchiveDecode, ExpansionByBackReferencesIsBounded) {
  Bytes bomb = expansionBomb(40);
  EXPECT_LT(bomb.size(), 2000u);
  std::string error;
  // Reading the stream only builds a graph of 41 objects, in which shared objects stay shared. The
  // growth comes when the graph is turned into a value, so that step carries the limit.
  EXPECT_TRUE(ha::readTypedStream(bomb, &error)) << error;  // the graph itself is small
  EXPECT_FALSE(ha::unarchiveSequential(bomb, &error));
  EXPECT_NE(error.find("expands"), std::string::npos) << error;
}

// ---------------------------------------------------------------------------------------
// Round trips.

class SequentialArchiveRoundTrip : public ::testing::Test {
 protected:
  // Needed by the tests that archive a TestPoint, since the archiver refuses an object whose class
  // is not registered.
  void SetUp() override { registerTestPoint(); }
  void TearDown() override { ha::ArchiveRegistry::shared().remove("HATestPoint"); }
};

TEST_F(SequentialArchiveRoundTrip, EveryKindOfValue) {
  auto point = std::make_shared<TestPoint>();
  point->x = -7;
  point->label = "origin";
  Bytes big(70000, 0xAB);
  // Many entries sit where the encoding changes: -111 and -110, 127 and 128 around the one-byte
  // range, 40000 and 70000 for lengths beyond 16 bits. -0.0 is whole, but written as the integer 0
  // it would lose its sign; 1e300 is whole too, but too large for any integer head. The last entry
  // reaches one point by two keys.
  const Value values[] = {
      Value(),
      Value::boolean(true),
      Value::boolean(false),
      Value(int8_t(-5)),
      Value(uint8_t(200)),
      Value(int16_t(-32768)),
      Value(uint16_t(65535)),
      Value(int32_t(INT32_MIN)),
      Value(int32_t(INT32_MAX)),
      Value(uint32_t(UINT32_MAX)),
      Value::integer(-2000000000, NumType::Long),
      Value::uinteger(4000000000u, NumType::ULong),
      Value(int64_t(INT64_MIN)),
      Value(int64_t(INT64_MAX)),
      Value(uint64_t(UINT64_MAX)),
      Value(int64_t(-111)),
      Value(int64_t(-110)),
      Value(int64_t(127)),
      Value(int64_t(128)),
      Value(1.5),
      Value(-0.0),
      Value(1e300),
      Value(std::ldexp(1.0, 40)),
      Value(3.0f),
      Value(0.1f),
      Value(std::numeric_limits<double>::infinity()),
      Value(std::nan("")),
      Value(""),
      Value("ünïcødé 𝖍"),
      Value(std::string(40000, 'x')),
      Value(Bytes{}),
      Value(big),
      Value::date(-1.25),
      Value::date(0),
      Value::url("https://example.com/a?b=c"),
      Value::array({}),
      Value::dictionary({}),
      Value::array({Value("a"), Value::array({Value(int32_t(1)), Value()}), Value("a")}),
      Value::dictionary({{"k", Value::dictionary({{"k", Value("k")}, {"n", Value(2.5)}})},
                         {"list", Value::array({Value(Bytes{1, 2}), Value::date(5)})}}),
      Value::object(point),
      Value::dictionary({{"point", Value::object(point)}, {"again", Value::object(point)}}),
  };
  for (const Value& v : values) {
    SCOPED_TRACE(v.describe());
    std::string error;
    auto bytes = ha::archiveSequential(v, &error);
    ASSERT_TRUE(bytes) << error;
    auto back = ha::unarchiveSequential(*bytes, &error);
    ASSERT_TRUE(back) << error;
    // Stricter than the isEqual used for keyed archives: a sequential archive keeps the C number
    // type, so an int8_t must come back as an int8_t, and a NaN or -0.0 with the same bits.
    EXPECT_EQ(*back, v) << back->describe();
  }
}

TEST_F(SequentialArchiveRoundTrip, CharZeroAndOneComeBackAsBooleans) {
  // BOOL and char share the type 'c'; 0 and 1 read as BOOL, other chars as chars.
  EXPECT_EQ(ha::unarchiveSequential(archived(Value(int8_t(1)))), Value::boolean(true));
  // 2 is the smallest positive char that cannot be taken for a BOOL, so its type survives.
  EXPECT_EQ(ha::unarchiveSequential(archived(Value(int8_t(2)))), Value(int8_t(2)));
}

TEST_F(SequentialArchiveRoundTrip, ValuesWithoutAnArchiveFormAreRefused) {
  // A complete Archivable, so the only thing wrong with it is that no class is registered under
  // its name.
  struct Unregistered : ha::Archivable {
    std::string archiveClassName() const override { return "HANotRegistered"; }
    bool isEqualTo(const ha::Archivable&) const override { return true; }
  };
  for (const Value& v :
       {Value::uid(3), Value::array({Value::uid(1)}), Value::object(std::make_shared<Unregistered>())}) {
    std::string error;
    EXPECT_FALSE(ha::archiveSequential(v, &error)) << v.describe();
    EXPECT_FALSE(error.empty());
  }
}

TEST_F(SequentialArchiveRoundTrip, ProjectClassWritesItsChainAndGroups) {
  auto point = std::make_shared<TestPoint>();
  point->x = 3;
  point->label = "p";
  // Reads the graph and not the value, because the class chain and the grouping are no longer
  // visible once the object is decoded.
  auto graph = ha::readTypedStream(archived(Value::object(point)));
  ASSERT_TRUE(graph);
  std::vector<std::string> chain;
  for (auto* c : graph->classChain(0)) chain.push_back(c->name + "/" + std::to_string(c->version));
  // registerTestPoint() lists only the first two classes with their versions; the writer adds
  // NSObject at the root.
  EXPECT_EQ(chain, (std::vector<std::string>{"HATestPoint/2", "HATestShape/1", "NSObject/0"}));
  ASSERT_EQ(graph->objects[0].groups.size(), 2u);
  EXPECT_EQ(graph->objects[0].groups[0].encoding, "i");
  EXPECT_EQ(graph->objects[0].groups[1].encoding, "@");
}

// ---------------------------------------------------------------------------------------
// Fixtures written by the platform's own archiver.

struct Fixture {
  // Serves as the file name and as the suffix of the test name, so it may contain only letters,
  // digits and underscores.
  std::string name;
  std::string text;
  // Counted in UTF-16 units, not characters. Each letter of WeirdText lies outside the basic plane
  // and takes two, so 10 letters and a space make 21. 0 means that the text has no attribute run.
  int64_t utf16Length;
};

class SequentialArchiveFixtures : public ::testing::TestWithParam<Fixture> {};

TEST_P(SequentialArchiveFixtures, WalkToTheEndAndMapTheKnownParts) {
  const Fixture& f = GetParam();
  Bytes in = readFile(std::string(HA_TESTDATA_DIR) + "/typedstream/" + f.name);
  std::string error;
  auto graph = ha::readTypedStream(in, &error);
  ASSERT_TRUE(graph) << error;
  ASSERT_EQ(graph->roots.size(), 1u);
  int32_t root = graph->roots[0].values[0].objectIndex();
  EXPECT_NE(graph->className(root).find("AttributedString"), std::string::npos);

  // The root's class is not mapped to a value: decoding refuses it cleanly.
  EXPECT_FALSE(ha::unarchiveSequential(in, &error));
  EXPECT_NE(error.find("AttributedString"), std::string::npos) << error;

  // Its first group is the string, an object of a class that is mapped.
  const auto& groups = graph->objects[root].groups;
  ASSERT_GE(groups.size(), 1u);
  // Starts the mapping at the inner string, so the refused class of the root does not matter. The
  // archive's size is passed again as the measure for the expansion limit.
  auto s = ha::valueOfSequentialObject(*graph, groups[0].values[0].objectIndex(), in.size(), &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(*s, Value(f.text));
  if (f.utf16Length == 0) {
    EXPECT_EQ(groups.size(), 1u);
    // An empty text has no run to describe, so the groups checked below do not exist in this
    // fixture.
    return;
  }
  // One attribute run: its range as "iI" (1, length), then the attribute dictionary.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[1].encoding, "iI");
  EXPECT_EQ(groups[1].values[0].asSigned(), 1);
  EXPECT_EQ(groups[1].values[1].asSigned(), f.utf16Length);
  auto attrs = ha::valueOfSequentialObject(*graph, groups[2].values[0].objectIndex(), in.size(), &error);
  ASSERT_TRUE(attrs) << error;
  EXPECT_EQ(*attrs, Value::dictionary({{"__kIMMessagePartAttributeName", Value(int32_t(0))}}));
}

INSTANTIATE_TEST_SUITE_P(Files, SequentialArchiveFixtures,
                         ::testing::Values(Fixture{"Blank", "", 0}, Fixture{"AttributedBodyTextOnly", "Noter test", 10},
                                           Fixture{"WeirdText", "𝖍𝖊𝖑𝖑𝖔 𝖜𝖔𝖗𝖑𝖉", 21}),
                         [](const auto& info) { return info.param.name; });

TEST(SequentialArchiveFixture, ExtraDataFailsWithoutReadingPastItsEnd) {
  Bytes in = readFile(std::string(HA_TESTDATA_DIR) + "/typedstream/ExtraData");
  // Pins the fixture, so a replaced or converted file is noticed here and not as a different
  // decoding error.
  ASSERT_EQ(in.size(), 244u);
  // A heap copy of exactly the file's size, so ASan catches any read past the end.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[in.size()]);
  // The buffer behind in was filled through stream iterators and may have spare capacity, where a
  // short overrun could go unnoticed.
  std::memcpy(exact.get(), in.data(), in.size());
  std::string error;
  EXPECT_FALSE(ha::readTypedStream({exact.get(), in.size()}, &error));
  // The declared length must be checked against what is left before the string is read; the text
  // of the error shows that it was this check that stopped the reader.
  EXPECT_NE(error.find("string longer than the archive"), std::string::npos) << error;
  EXPECT_FALSE(ha::unarchiveSequential({exact.get(), in.size()}, &error));
}

}  // namespace
