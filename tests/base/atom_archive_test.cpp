// labels: unit parser
#include "base/atom_archive.h"

#include <gtest/gtest.h>

#include <limits>

#include "archive/archive_test_support.h"
#include "base/plist.h"

using ha::Bytes;
using ha::Value;
using namespace ha::archive_test;

namespace {

constexpr uint32_t kFile = 0x66696C65;  // "file"

class AtomArchive : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ha::registerAtomArchiveClass()); }
};

std::shared_ptr<VLBAtom> atomOf(Value object, uint32_t kind, uint32_t tag1, uint32_t tag2, uint32_t mode) {
  auto atom = std::make_shared<VLBAtom>(std::move(object), kind, tag1, tag2);
  atom->setSerializedDataMode(mode);
  return atom;
}

// "file", tags 7 and 2^32-2, mode zlib level 1 over a binary property list, object "abc".
std::shared_ptr<VLBAtom> goldenAtom() { return atomOf(Value("abc"), kFile, 7, 0xFFFFFFFE, 0x20000002); }

std::shared_ptr<VLBAtom> atomIn(const std::optional<Value>& v) {
  return v ? std::dynamic_pointer_cast<VLBAtom>(v->objectValue()) : nullptr;
}

TEST_F(AtomArchive, RoundTripInBothForms) {
  auto inner = atomOf(Value(Bytes{1, 2, 3}), kFile, 1, 2, 0);
  const Value roots[] = {
      Value::object(goldenAtom()), Value::object(atomOf(Value(), 0, 0, 0, 2)),  // without an object
      Value::object(atomOf(Value::dictionary({{"n", Value(int32_t(-5))}, {"inner", Value::object(inner)}}),
                           VLBAtom::reverseFourBytes(kFile), 0xFFFFFFFF, 0, 0x30000004)),
      Value::array({Value::object(inner), Value::object(inner)}),  // one atom twice
  };
  for (const ArchiveForm& f : kArchiveForms) {
    for (const Value& root : roots) {
      SCOPED_TRACE(std::string(f.name) + " " + root.describe());
      std::string error;
      auto bytes = f.write(root, &error);
      ASSERT_TRUE(bytes) << error;
      auto back = f.read(*bytes, &error, {});
      ASSERT_TRUE(back) << error;
      EXPECT_TRUE(back->isEqual(root));
    }
  }
  // Field by field, for the atom whose every field is set.
  auto back = atomIn(ha::unarchiveKeyed(*ha::archiveKeyed(Value::object(goldenAtom()))));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->atomKind(), kFile);
  EXPECT_EQ(back->atomTag1(), 7u);
  EXPECT_EQ(back->atomTag2(), 0xFFFFFFFEu);
  EXPECT_EQ(back->serializedDataMode(), 0x20000002u);
  EXPECT_EQ(back->atomRepresentedObject(), Value("abc"));
}

TEST_F(AtomArchive, AnAtomWithoutObjectWritesNoObjectKey) {
  Value::Dictionary keys = ha::atomArchiveKeys(*atomOf(Value(), kFile, 1, 2, 3));
  EXPECT_EQ(keys, (Value::Dictionary{{"k", Value(kFile)}, {"t1", Value(1u)}, {"t2", Value(2u)}, {"sd", Value(3u)}}));
}

// Golden sequential bytes, written by hand from the format: the VLBAtom object's one "@"
// group holds a dictionary of the keys, in sorted order, each number an NSNumber of type
// "I" (unsigned int).
TEST_F(AtomArchive, GoldenSequentialBytes) {
  // A repeated key string: new object (0x84) of class NSString (reference 0x99), type "+"
  // (reference 0x99 in the string table), length, bytes, end (0x86).
  auto key = [](const std::string& k) {
    return concat({{0x92, 0x84, 0x99, 0x99, uint8_t(k.size())}, text(k), {0x86}});
  };
  // A repeated unsigned number: class NSNumber (0x9B), "*" (0x9C), the type "I" twice (0x9D).
  auto number = [](Bytes v) { return concat({{0x92, 0x84, 0x9B, 0x9C, 0x9D, 0x9D}, v, {0x86}}); };
  const Bytes expected = concat({
      {0x04, 0x0B},
      text("streamtyped"),
      {0x81, 0xE8, 0x03},
      {0x84, 0x01, '@', 0x84},  // the root: a new object
      {0x84, 0x84, 0x07},
      text("VLBAtom"),
      {0x00},
      {0x84, 0x84, 0x08},
      text("NSObject"),
      {0x00, 0x85},
      // Its one group: "@" (0x92), a new NSMutableDictionary of 5 entries.
      {0x92, 0x84, 0x84, 0x84, 0x13},
      text("NSMutableDictionary"),
      {0x00, 0x84, 0x84, 0x0C},
      text("NSDictionary"),
      {0x00, 0x94, 0x84, 0x01, 'i', 0x05},
      // "k" = 0x66696C65, the first string and the first number name their classes.
      {0x92, 0x84, 0x84, 0x84, 0x08},
      text("NSString"),
      {0x01, 0x94, 0x84, 0x01, '+', 0x01, 'k', 0x86},
      {0x92, 0x84, 0x84, 0x84, 0x08},
      text("NSNumber"),
      {0x00, 0x84, 0x84, 0x07},
      text("NSValue"),
      {0x00, 0x94, 0x84, 0x01, '*', 0x84, 0x84, 0x01, 'I', 0x9D, 0x82, 0x65, 0x6C, 0x69, 0x66, 0x86},
      key("o"),
      key("abc"),
      key("sd"),
      number({0x82, 0x02, 0x00, 0x00, 0x20}),
      key("t1"),
      number({0x07}),
      key("t2"),
      number({0x82, 0xFE, 0xFF, 0xFF, 0xFF}),
      {0x86},  // the dictionary
      {0x86},  // the atom
  });
  std::string error;
  auto written = ha::archiveSequential(Value::object(goldenAtom()), &error);
  ASSERT_TRUE(written) << error;
  EXPECT_EQ(hex(*written), hex(expected));
  auto back = ha::unarchiveSequential(expected, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, Value::object(goldenAtom()));
}

// Golden keyed archive, written by hand from the format: the keys are the object's own.
TEST_F(AtomArchive, GoldenKeyedArchive) {
  auto uid = [](uint64_t i) { return Value::uid(i); };
  const Value expected = Value::dictionary({
      {"$archiver", Value("NSKeyedArchiver")},
      {"$version", Value(int64_t(100000))},
      {"$top", Value::dictionary({{"root", uid(1)}})},
      {"$objects", Value::array({
                       Value("$null"),
                       Value::dictionary({{"$class", uid(3)},
                                          {"k", Value(kFile)},
                                          {"o", uid(2)},
                                          {"sd", Value(0x20000002u)},
                                          {"t1", Value(7u)},
                                          {"t2", Value(0xFFFFFFFEu)}}),
                       Value("abc"),
                       Value::dictionary({{"$classname", Value("VLBAtom")},
                                          {"$classes", Value::array({Value("VLBAtom"), Value("NSObject")})}}),
                   })},
  });
  auto written = ha::keyedArchiveOf(Value::object(goldenAtom()));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, expected) << written->describe();
  // The bytes of the hand-written archive, as any binary property-list writer gives them.
  auto bytes = ha::writePropertyList(expected, ha::PlistFormat::Binary);
  ASSERT_TRUE(bytes);
  std::string error;
  auto back = ha::unarchiveKeyed(*bytes, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, Value::object(goldenAtom()));
}

TEST(AtomArchiveKeys, FieldsFromHostileOrPartialKeys) {
  struct Case {
    const char* name;
    Value::Dictionary keys;
    bool decodes;
    uint32_t kind = 0, tag1 = 0, tag2 = 0, mode = 0;
  };
  const int64_t below = int64_t(std::numeric_limits<int32_t>::min()) - 1;
  const Case cases[] = {
      {"no keys: zero fields, mode 0, no object", {}, true},
      {"64-bit numbers, as a keyed archive brings them back",
       {{"k", Value(int64_t(kFile))}, {"t1", Value(uint64_t(7))}, {"sd", Value(int64_t(2))}},
       true,
       kFile,
       7,
       0,
       2},
      {"a negative tag from a signed coder", {{"t2", Value(int64_t(-2))}}, true, 0, 0, 0xFFFFFFFE},
      {"kind as a string", {{"k", Value("file")}}, false},
      {"tag beyond 32 bits", {{"t1", Value(int64_t(1) << 32)}}, false},
      {"unsigned tag beyond 32 bits", {{"t2", Value(uint64_t(1) << 32)}}, false},
      {"negative beyond 32 bits", {{"k", Value(below)}}, false},
      {"mode as a real", {{"sd", Value(1.5)}}, false},
      {"mode as a boolean", {{"sd", Value::boolean(true)}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto atom = ha::atomFromArchiveKeys(c.keys);
    ASSERT_EQ(atom != nullptr, c.decodes);
    if (!atom) continue;
    EXPECT_EQ(atom->atomKind(), c.kind);
    EXPECT_EQ(atom->atomTag1(), c.tag1);
    EXPECT_EQ(atom->atomTag2(), c.tag2);
    EXPECT_EQ(atom->serializedDataMode(), c.mode);
    EXPECT_TRUE(atom->atomRepresentedObject().isNull());
  }
}

Value keyedArchiveWith(Value::Array objects, uint64_t root) {
  return Value::dictionary({{"$archiver", Value("NSKeyedArchiver")},
                            {"$version", Value(int64_t(100000))},
                            {"$top", Value::dictionary({{"root", Value::uid(root)}})},
                            {"$objects", Value::array(std::move(objects))}});
}

Value atomClass() {
  return Value::dictionary({{"$classname", Value("VLBAtom")}, {"$classes", Value::array({Value("VLBAtom")})}});
}

// Hostile archives of an atom fail as cleanly as any other: a field of the wrong kind, and
// an object that expands to 2^60 strings from a few hundred bytes.
TEST_F(AtomArchive, HostileKeyedArchivesFailCleanly) {
  Value kindAsString = keyedArchiveWith(
      {Value("$null"), Value::dictionary({{"$class", Value::uid(2)}, {"k", Value::uid(3)}}), atomClass(), Value("x")},
      1);
  Value::Array objects = {Value("$null"), atomClass(),
                          Value::dictionary({{"$classname", Value("NSArray")}, {"$classes", Value::array()}}),
                          Value("boom")};
  for (int level = 0; level < 60; ++level) {
    uint64_t prev = objects.size() - 1;
    objects.push_back(Value::dictionary(
        {{"NS.objects", Value::array({Value::uid(prev), Value::uid(prev)})}, {"$class", Value::uid(2)}}));
  }
  objects.push_back(Value::dictionary({{"$class", Value::uid(1)}, {"o", Value::uid(objects.size() - 1)}}));
  Value expanding = keyedArchiveWith(objects, objects.size() - 1);
  struct Case {
    Value archive;
    const char* error;
  };
  for (const Case& c : {Case{kindAsString, "bad VLBAtom"}, Case{expanding, "expands"}}) {
    SCOPED_TRACE(c.error);
    auto bytes = ha::writePropertyList(c.archive, ha::PlistFormat::Binary);
    ASSERT_TRUE(bytes);
    EXPECT_LT(bytes->size(), 3000u);
    std::string error;
    EXPECT_FALSE(ha::unarchiveKeyed(*bytes, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
