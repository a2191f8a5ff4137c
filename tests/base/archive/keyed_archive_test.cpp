// labels: unit parser
#include "base/archive/keyed_archive.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "archive_test_support.h"
#include "base/archive/archive_registry.h"
#include "support/temp_dir.h"

using ha::Bytes;
using ha::NumType;
using ha::Value;
using namespace ha::archive_test;

namespace {

namespace fs = std::filesystem;

// The canonical JSON line keyed_archive_oracle.py prints for a resolved graph.
std::string canonJson(const Value& v) {
  // 64 bytes are enough for each snprintf below: a 64-bit integer needs at most 20 characters, and
  // a real at most 24 with %.17g plus 11 for its wrapper.
  char buf[64];
  switch (v.type()) {
    case ha::ValueType::Boolean:
      return v.boolValue() ? "true" : "false";
    case ha::ValueType::Integer:
      // Printed with %lld, UINT64_MAX would come out as -1, so unsigned numbers go through their
      // raw bits.
      if (v.isUnsigned())
        std::snprintf(buf, sizeof buf, "%llu", (unsigned long long)v.rawIntegerBits());
      else
        std::snprintf(buf, sizeof buf, "%lld", (long long)v.longLongValue());
      return buf;
    case ha::ValueType::Real:
      // 17 significant digits tell any two finite doubles apart. The wrapper keeps a whole real
      // distinct from an integer: 3.0 prints as "3" under %.17g, just as the integer 3 does.
      std::snprintf(buf, sizeof buf, "{\"real\":\"%.17g\"}", v.doubleValue());
      return buf;
    case ha::ValueType::String:
      return jsonString(v.stringValue());
    case ha::ValueType::Data:
      // Wrapped for the same reason as a real: bare hex digits would look like a string with that
      // text.
      return "{\"data\":\"" + lowerHex(v.dataValue()) + "\"}";
    case ha::ValueType::Array: {
      std::string s = "[";
      for (size_t i = 0; i < v.count(); ++i) s += (i ? "," : "") + canonJson(v.arrayValue()[i]);
      return s + "]";
    }
    case ha::ValueType::Dictionary: {
      std::string s = "{";
      bool first = true;
      // Members appear in the iteration order of dictionaryValue(). The tests compare whole lines
      // as text, so a line from the oracle matches only if it lists its keys in the same order.
      for (const auto& [k, e] : v.dictionaryValue()) {
        s += (first ? "" : ",") + canonJson(Value(k)) + ":" + canonJson(e);
        first = false;
      }
      return s + "}";
    }
    default:
      // A kind without a case above gets a leading question mark, which is not JSON, so it shows
      // up as a mismatch with the oracle's JSON line.
      return "?" + v.describe();
  }
}

// plistlib's resolution of each file, one line each.
std::vector<std::string> oracle(const std::vector<std::string>& files) {
  // One run of the script takes all the files as arguments. The result is positional, line i
  // belonging to files[i], so the callers check the line count before they index into it.
  std::string cmd = std::string(HA_PYTHON) + " " + HA_SOURCE_DIR + "/tests/base/archive/keyed_archive_oracle.py";
  for (const auto& f : files) cmd += " " + f;
  return outputLines(cmd);
}

std::string fixture(const std::string& name) { return std::string(HA_TESTDATA_DIR) + "/keyed-archive/" + name; }

// ---------------------------------------------------------------------------------------
// Fixtures written by the platform's own keyed archiver.

TEST(KeyedArchiveFixtures, GenericGraphEqualsWhatPlistlibResolves) {
  const std::vector<std::string> names = {"AppStoreLink.plist", "FindMy.plist", "Game.plist", "Reminder.plist",
                                          "URL.plist"};
  std::vector<std::string> files;
  for (const auto& n : names) files.push_back(fixture(n));
  auto expected = oracle(files);
  ASSERT_EQ(expected.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(names[i]);
    Bytes in = readFile(files[i]);
    std::string error;
    auto archive = ha::parsePropertyList(in, &error);
    ASSERT_TRUE(archive) << error;
    // The generic resolver is used here, not unarchiveKeyed, because four of these five archives
    // name classes that unarchiveKeyed refuses. The encoded size is passed along because the
    // decoders bound their work by it and the parsed Value does not carry it.
    auto graph = ha::resolveKeyedArchive(*archive, in.size(), &error);
    ASSERT_TRUE(graph) << error;
    EXPECT_EQ(canonJson(*graph), expected[i]);
  }
}

TEST(KeyedArchiveFixtures, FoundationOnlyArchiveMapsToValues) {
  Bytes in = readFile(fixture("FindMy.plist"));
  std::string error;
  // Does in one call what the previous test does in two, and also maps the archived classes to
  // values. This fixture can go all the way because it holds no class outside the allow-list.
  auto v = ha::unarchiveKeyed(in, &error);
  ASSERT_TRUE(v) << error;
  Value empty("");
  Value expected = Value::dictionary({
      {"layoutClass", Value("MSMessageTemplateLayout")},
      {"ai", Value(Bytes{0x00, 0x0F})},
      {"ldtext", Value("Started Sharing Location")},
      {"userInfo", Value::dictionary({{"subcaption", empty},
                                      {"image-subtitle", empty},
                                      {"caption", empty},
                                      {"image-title", empty},
                                      {"secondary-subcaption", empty},
                                      {"tertiary-subcaption", empty}})},
      {"liveLayoutInfo", Value(Bytes{0x00, 0x0F})},
      {"URL", Value::url("?FindMyMessagePayloadVersionKey=v0&FindMyMessagePayloadZippedDataKey=FAKEDATA")},
      {"an", Value("Find My")},
  });
  EXPECT_EQ(*v, expected) << v->describe();
}

TEST(KeyedArchiveFixtures, ClassesOutsideTheAllowListAreRefused) {
  struct Case {
    const char* file;
    const char* refusedClass;
  };
  for (const Case& c : {Case{"AppStoreLink.plist", "RichLink"}, Case{"Game.plist", "NSUUID"},
                        Case{"Reminder.plist", "RichLink"}, Case{"URL.plist", "RichLink"}}) {
    SCOPED_TRACE(c.file);
    std::string error;
    EXPECT_FALSE(ha::unarchiveKeyed(readFile(fixture(c.file)), &error));
    // EXPECT_FALSE alone would also accept a file that fails to parse. Finding the class name in
    // the error shows that the refusal came from the allow-list. It is a substring match, so a
    // longer class name containing "RichLink" counts too.
    EXPECT_NE(error.find(c.refusedClass), std::string::npos) << error;
  }
}

// ---------------------------------------------------------------------------------------
// Encoder: layout, round trips, plistlib reading our bytes.

class KeyedArchive : public ::testing::Test {
 protected:
  void SetUp() override { registerTestPoint(); }
  // The registry is shared by the whole process, so the class is taken out again; otherwise later
  // tests would run with HATestPoint still allowed.
  void TearDown() override { ha::ArchiveRegistry::shared().remove("HATestPoint"); }
};

TEST_F(KeyedArchive, LayoutOfTheArchive) {
  // The archive numbers its objects by position: 0 is "$null", 1 the dictionary, 2 and 3 the keys,
  // 4 and 5 the values, 6 the class. For "n", entry 1 of NS.keys is UID 3 and entry 1 of
  // NS.objects is UID 5, which holds 7. Since "$objects" is an array, the comparison also fixes
  // the order in which the encoder visits things.
  auto a = ha::keyedArchiveOf(Value::dictionary({{"k", Value("v")}, {"n", Value(int32_t(7))}}));
  ASSERT_TRUE(a);
  auto uid = [](uint64_t i) { return Value::uid(i); };
  // The object first, then its keys and values, then its class.
  Value expected = Value::dictionary({
      {"$archiver", Value("NSKeyedArchiver")},
      {"$version", Value(int64_t(100000))},
      {"$top", Value::dictionary({{"root", uid(1)}})},
      {"$objects", Value::array({
                       Value("$null"),
                       Value::dictionary({{"NS.keys", Value::array({uid(2), uid(3)})},
                                          {"NS.objects", Value::array({uid(4), uid(5)})},
                                          {"$class", uid(6)}}),
                       Value("k"),
                       Value("n"),
                       Value("v"),
                       Value(int32_t(7)),
                       Value::dictionary({{"$classname", Value("NSMutableDictionary")},
                                          {"$classes", Value::array({Value("NSMutableDictionary"),
                                                                     Value("NSDictionary"), Value("NSObject")})}}),
                   })},
  });
  EXPECT_EQ(*a, expected) << a->describe();
}

// Shared by the two tests below. Both must use the KeyedArchive fixture, because the list contains
// TestPoint objects and these can be archived only while HATestPoint is registered.
std::vector<Value> roundTripValues() {
  auto point = std::make_shared<TestPoint>();
  point->x = 42;
  point->label = "p";
  // Besides the integer extremes and the empty string, data, array and dictionary, the list
  // repeats things on purpose: "a" twice in one array, "k" as a key on two levels and as a value,
  // and one point object reached by two paths.
  return {
      Value(),
      Value::boolean(true),
      Value(int32_t(-5)),
      Value(int64_t(INT64_MIN)),
      Value(uint64_t(UINT64_MAX)),
      Value(1.5),
      Value(""),
      Value("ünïcødé"),
      Value(Bytes{}),
      Value(Bytes(1000, 7)),
      Value::date(-2.5),
      Value::url("https://example.com/x"),
      Value::array({}),
      Value::dictionary({}),
      Value::array({Value("a"), Value("a"), Value::array({Value(int32_t(1))}), Value()}),
      Value::dictionary({{"k", Value::dictionary({{"k", Value("k")}})}, {"d", Value::date(3)}}),
      Value::object(point),
      Value::array({Value::object(point), Value::dictionary({{"p", Value::object(point)}})}),
  };
}

TEST_F(KeyedArchive, RoundTripKeepsEveryKindOfValue) {
  for (const Value& v : roundTripValues()) {
    SCOPED_TRACE(v.describe());
    std::string error;
    auto bytes = ha::archiveKeyed(v, &error);
    ASSERT_TRUE(bytes) << error;
    auto back = ha::unarchiveKeyed(*bytes, &error);
    ASSERT_TRUE(back) << error;
    // Property lists do not keep C number types: compare as the platform's isEqual does.
    EXPECT_TRUE(back->isEqual(v)) << back->describe();
  }
}

TEST_F(KeyedArchive, PlistlibReadsOurArchivesAsTheSameGraph) {
  ha::test::TempDir tmp;
  const fs::path& dir = tmp.path();
  std::vector<std::string> files, expected;
  int i = 0;
  for (const Value& v : roundTripValues()) {
    auto bytes = ha::archiveKeyed(v);
    ASSERT_TRUE(bytes);
    auto archive = ha::keyedArchiveOf(v);
    // The expected line comes from our resolver working on the archive in memory, while the oracle
    // reads the encoded bytes from disk. A mistake in the binary property-list writer therefore
    // appears as a difference between the two.
    auto graph = ha::resolveKeyedArchive(*archive, bytes->size());
    ASSERT_TRUE(graph);
    expected.push_back(canonJson(*graph));
    // files and expected grow together, so output line k belongs to value k.
    files.push_back((dir / std::to_string(i++)).string());
    writeFile(files.back(), *bytes);
  }
  auto lines = oracle(files);
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(lines[k], expected[k]);
}

TEST_F(KeyedArchive, UnarchivableValuesAreRefused) {
  std::string error;
  // The UID sits inside an array, so the encoder has to check elements as well as the root. In an
  // archive a UID means a reference to another object, so one given as plain data could not be
  // told from a real reference.
  EXPECT_FALSE(ha::keyedArchiveOf(Value::array({Value::uid(2)}), &error));
  EXPECT_FALSE(error.empty());
}

// ---------------------------------------------------------------------------------------
// Hostile archives, at the value level (what the property-list layer hands us).

Value archiveWith(Value::Array objects, Value root = Value::uid(1)) {
  // The objects are taken as given: callers put "$null" at index 0 themselves, which makes the
  // default root, UID 1, the first real object.
  return Value::dictionary({{"$archiver", Value("NSKeyedArchiver")},
                            {"$version", Value(int64_t(100000))},
                            {"$top", Value::dictionary({{"root", root}})},
                            {"$objects", Value::array(std::move(objects))}});
}

// Only "$classname" is given, without the "$classes" list that the encoder writes. The
// repeated-key test below decodes with such a class, so the decoder has to accept this shorter
// form.
Value cls(const char* name) { return Value::dictionary({{"$classname", Value(name)}}); }

TEST(KeyedArchiveDecode, MalformedArchivesFailCleanly) {
  auto uid = [](uint64_t i) { return Value::uid(i); };
  // The class reference is fixed at UID 2, so each archive using this helper must have its class
  // as the third object.
  auto array = [](Value::Array objects) {
    return Value::dictionary({{"NS.objects", Value::array(std::move(objects))}, {"$class", Value::uid(2)}});
  };
  // Object 1 is an array whose only element is UID 1, the array itself.
  Value selfRef = archiveWith({Value("$null"), array({uid(1)}), cls("NSArray")});
  // The archive has three objects, so the valid UIDs are 0 to 2.
  Value outOfRange = archiveWith({Value("$null"), array({uid(99)}), cls("NSArray")});
  Value noClass = archiveWith({Value("$null"), Value::dictionary({{"x", Value(1)}})});
  // One key but no object to pair it with.
  Value badKeys = archiveWith(
      {Value("$null"),
       Value::dictionary({{"NS.keys", Value::array({uid(3)})}, {"NS.objects", Value::array({})}, {"$class", uid(2)}}),
       cls("NSDictionary"), Value("k")});
  // UID 3, the integer 1, serves as both key and value. The counts agree, so the key's type is all
  // that is wrong.
  Value nonStringKey = archiveWith(
      {Value("$null"),
       Value::dictionary(
           {{"NS.keys", Value::array({uid(3)})}, {"NS.objects", Value::array({uid(3)})}, {"$class", uid(2)}}),
       cls("NSDictionary"), Value(int64_t(1))});
  Value wrongArchiver = archiveWith({Value("$null"), Value("x")});
  wrongArchiver.set("$archiver", Value("NSArchiver"));
  // The root has the right index, 1, but as a plain integer and not as a UID.
  Value rootNotUid = archiveWith({Value("$null"), Value("x")}, Value(int64_t(1)));
  struct Case {
    const char* name;
    Value archive;
  };
  for (const Case& c : {Case{"self reference", selfRef}, Case{"UID out of range", outOfRange},
                        Case{"object without a class", noClass}, Case{"keys and objects differ", badKeys},
                        Case{"non-string key", nonStringKey}, Case{"wrong archiver", wrongArchiver},
                        Case{"root not a UID", rootNotUid}, Case{"not a dictionary", Value("x")}}) {
    SCOPED_TRACE(c.name);
    std::string error;
    // These archives are built as values and have no encoded length, so a fixed 1000 is passed as
    // the input size.
    EXPECT_FALSE(ha::valueOfKeyedArchive(c.archive, 1000, &error));
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  EXPECT_FALSE(ha::resolveKeyedArchive(selfRef, 1000, &error));
  // "itself" shows that the cycle was recognised as one, and that the resolver did not just run
  // into a size limit.
  EXPECT_NE(error.find("itself"), std::string::npos) << error;
}

// A dictionary whose keys repeat keeps the last value of each, as the property-list readers
// do; archived again it holds the key once and decodes to the same value. A NaN real survives
// the round trip as itself (values compare bit for bit).
TEST(KeyedArchiveDecode, ARepeatedKeyKeepsItsLastValueAndANanRealSurvives) {
  auto uid = [](uint64_t i) { return Value::uid(i); };
  // Both keys are UID 3, "k", paired with UID 4, "first", and UID 5, "last"; the second pair must
  // win.
  const Value repeated = archiveWith(
      {Value("$null"),
       Value::dictionary({{"NS.keys", Value::array({uid(3), uid(3)})},
                          {"NS.objects", Value::array({uid(4), uid(5)})},
                          {"$class", uid(2)}}),
       cls("NSDictionary"), Value("k"), Value("first"), Value("last")});
  std::string error;
  auto v = ha::valueOfKeyedArchive(repeated, 1000, &error);
  ASSERT_TRUE(v) << error;
  EXPECT_EQ(v->describe(), Value::dictionary({{"k", Value("last")}}).describe());

  const Value withNan = Value::dictionary({{"k", Value("last")}, {"nan", Value(std::nan(""))}});
  auto bytes = ha::archiveKeyed(withNan, &error);
  ASSERT_TRUE(bytes) << error;
  auto back = ha::unarchiveKeyed(*bytes, &error);
  ASSERT_TRUE(back) << error;
  // An ordinary floating-point comparison would make this false, as NaN is unequal to itself. It
  // holds because operator== looks at the bits, which also means that the NaN's bits must survive
  // the archive.
  EXPECT_TRUE(*back == withNan) << back->describe();
  EXPECT_FALSE(Value(0.0) == Value(-0.0)) << "bit for bit";
  EXPECT_TRUE(Value(std::nan("")).isEqual(Value(std::nan(""))));
}

// Each array holds the previous one twice: 2^60 strings from a few hundred bytes.
TEST(KeyedArchiveDecode, ExpansionBySharedObjectsIsBounded) {
  Value::Array objects = {Value("$null"), cls("NSArray"), Value("boom")};
  for (int level = 0; level < 60; ++level) {
    // prev is the newest object at this point: 2, the string, for level 0, then 3 for level 1, and
    // so on.
    uint64_t prev = objects.size() - 1;
    objects.push_back(Value::dictionary(
        {{"NS.objects", Value::array({Value::uid(prev), Value::uid(prev)})}, {"$class", Value::uid(1)}}));
  }
  // archiveWith receives a copy, so objects still has its 63 entries when the root is computed:
  // UID 62, the outermost array.
  Value archive = archiveWith(objects, Value::uid(objects.size() - 1));
  auto bytes = ha::writePropertyList(archive, ha::PlistFormat::Binary);
  ASSERT_TRUE(bytes);
  // Shows that the input really is small, so a limit on the input length alone would not stop it.
  EXPECT_LT(bytes->size(), 3000u);
  std::string error;
  EXPECT_FALSE(ha::unarchiveKeyed(*bytes, &error));
  EXPECT_NE(error.find("expands"), std::string::npos) << error;
  // The generic resolver expands shared objects too and needs the same bound, even though it maps
  // no classes.
  EXPECT_FALSE(ha::resolveKeyedArchive(archive, bytes->size(), &error));
}

}  // namespace
