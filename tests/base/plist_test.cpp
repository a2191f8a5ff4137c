// labels: unit parser
#include "base/plist.h"
#include "base/plist_internal.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

namespace {

using ha::Bytes;
using ha::NumType;
using ha::PlistFormat;
using ha::Value;

// Checks reading and writing of property lists in the binary and XML forms. Values are written and
// read back, exchanged with Python's plistlib through files in a temporary directory, and compared
// with what libplist writes. Malformed input is either built byte by byte with bplist or spelled
// out as XML, and must be refused with a reason. The later tests look inside the binary writer, at
// its object count and its bytes, and at reading a list whose data object is held in a separate
// buffer.
std::string tempDir() {
  const char* base = getenv("HA_TEST_TMP");
  std::filesystem::path root = base ? base : std::filesystem::temp_directory_path().string();
  std::filesystem::create_directories(root);
  std::string pattern = (root / "plist.XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

// Only a view: the text behind it must outlive the span.
std::span<const uint8_t> asBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A binary list made of the given objects (object 0 first), with 4-byte offsets.
Bytes bplist(const std::vector<Bytes>& objects, uint8_t refSize = 1, uint64_t top = 0) {
  // The header takes eight bytes, so object 0 always starts at offset 8.
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint32_t> offsets;
  for (const Bytes& o : objects) {
    // Recorded before the object is appended, which makes it the object's first byte.
    offsets.push_back(uint32_t(out.size()));
    out.insert(out.end(), o.begin(), o.end());
  }
  // The offset table follows the last object directly, each offset written with its most
  // significant byte first: 8 becomes 00 00 00 08.
  uint64_t table = out.size();
  for (uint32_t off : offsets)
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(off >> s));
  // The trailer is the last 32 bytes. Byte 6 gives the width of an offset and byte 7 the width of
  // a reference; then come three eight-byte big-endian numbers: the object count, the top object's
  // index and the start of the offset table.
  Bytes trailer(32, 0);
  // Must match the four bytes per offset written above.
  trailer[6] = 4;
  trailer[7] = refSize;
  for (int i = 0; i < 8; ++i) {
    trailer[8 + i] = uint8_t(uint64_t(objects.size()) >> (56 - 8 * i));
    trailer[16 + i] = uint8_t(top >> (56 - 8 * i));
    trailer[24 + i] = uint8_t(table >> (56 - 8 * i));
  }
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so data shifted
// by less than 256 bytes would not compare equal. It is the same on each call, so written and
// expected values can be built apart.
Bytes mebibyte() {
  Bytes b(1 << 20);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

// One named entry of the table that is exchanged. What is written and what is read are kept apart
// because the C type of an integer does not survive the trip.
struct Case {
  const char* name;
  Value written;
  Value read;  // what comes back from either form
  // Set for values that the XML form cannot carry as they are: UIDs and dates with a fraction of a
  // second. expectCases demands that they are absent from an XML list.
  bool binaryOnly = false;
};

// Mirrors the table of plist_oracle.py.
std::vector<Case> makeInterchangeCases() {
  // The form in which an integer comes back when it fits a signed 64-bit number, whatever type it
  // was written from.
  auto q = [](int64_t v) { return Value::integer(v, NumType::LongLong); };
  // Above the largest signed 64-bit number, so it is expected back as unsigned.
  const uint64_t big = (uint64_t(1) << 63) + 5;
  Value nested = Value::dictionary({
      {"list",
       Value::array(
           {q(1), Value::array({q(2), Value::dictionary({{"deep", Value::array({Value::boolean(true), Value("x")})}})}),
            Value::dictionary()})},
      {"empty", Value::array()},
      {"dict", Value::dictionary({{"k\xC3\xA9", Value::data("\x00\x01", 2)}})},
  });
  Value nestedWritten = nested;
  nestedWritten["list"].arrayValue()[0] = Value(int16_t(1));  // any C type reads back as 'q'
  return {
      {"int_minus_one", Value(int32_t(-1)), q(-1)},
      {"int_zero", Value(uint16_t(0)), q(0)},
      {"int_one", Value(int8_t(1)), q(1)},
      {"int_2_31", Value(uint32_t(1) << 31), q(int64_t(1) << 31)},
      {"int_2_63_plus_5", Value(big), Value::uinteger(big, NumType::ULongLong)},
      {"int_min", Value(std::numeric_limits<int64_t>::min()), q(std::numeric_limits<int64_t>::min())},
      {"uint64_max", Value(UINT64_MAX), Value(UINT64_MAX)},
      {"real", Value(1.5), Value(1.5)},
      {"real_third", Value(1.0 / 3), Value(1.0 / 3)},
      {"bool_true", Value::boolean(true), Value::boolean(true)},
      {"bool_false", Value::boolean(false), Value::boolean(false)},
      {"date", Value::date(818864116.0), Value::date(818864116.0)},
      {"date_1990", Value::date(-336329511.0), Value::date(-336329511.0)},
      {"date_2100", Value::date(3124235045.0), Value::date(3124235045.0)},
      // Before the year 1000: its XML year keeps its leading zero.
      {"date_259", Value::date(-54970179584.0), Value::date(-54970179584.0)},
      {"data_empty", Value(Bytes{}), Value(Bytes{})},
      {"data_1mib", Value(mebibyte()), Value(mebibyte())},
      {"string_non_ascii", Value("Grüße · 日本語 · 😀"), Value("Grüße · 日本語 · 😀")},
      {"string_empty", Value(""), Value("")},
      {"nested", nestedWritten, nested},
      {"uid", Value::uid(7), Value::uid(7), true},
      {"uid_big", Value::uid(70000), Value::uid(70000), true},
      {"date_fraction", Value::date(818864116.5), Value::date(818864116.5), true},
  };
}

// Built on the first call and then shared, so the writing side and the checks use the same table,
// and its megabyte values are not made again for each use.
const std::vector<Case>& interchangeCases() {
  static const std::vector<Case> cases = makeInterchangeCases();
  return cases;
}

// A failed read is recorded here but does not stop the test, and an empty result is returned, so
// callers must check it before use. The detected form is compared too, since the reader is not
// told which one to expect.
std::optional<Value> readFile(const std::string& path, PlistFormat expectedFormat) {
  std::string error;
  PlistFormat detected{};
  auto v = ha::readPropertyListFile(path, &error, &detected);
  EXPECT_TRUE(v) << path << ": " << error;
  EXPECT_EQ(detected, expectedFormat) << path;
  return v;
}

// Checks a list that was read against the whole table, both for what must be there and for what
// must not.
void expectCases(const Value& got, PlistFormat format, const char* source) {
  for (const Case& c : interchangeCases()) {
    bool present = !c.binaryOnly || format == PlistFormat::Binary;
    const Value* v = got.find(c.name);
    if (!present) {
      EXPECT_EQ(v, nullptr) << source << " " << c.name;
      continue;
    }
    // A fatal assertion returns from this helper only; the calling test goes on.
    ASSERT_NE(v, nullptr) << source << " " << c.name;
    EXPECT_TRUE(*v == c.read) << source << " " << c.name << ": got " << v->describe().substr(0, 200) << ", expected "
                              << c.read.describe().substr(0, 200);
  }
  // The loop looks up known names and would not notice an extra entry, so the count is checked as
  // well: 23 entries in binary, and 20 in XML without the three that are binary only.
  const auto inEveryForm = std::count_if(interchangeCases().begin(), interchangeCases().end(),
                                         [](const Case& c) { return !c.binaryOnly; });
  EXPECT_EQ(got.count(), format == PlistFormat::Binary ? interchangeCases().size() : size_t(inEveryForm)) << source;
}

// C++ writes both forms; plistlib reads and checks them, then writes its own encodings,
// which C++ reads and checks.
TEST(PropertyList, InterchangesWithPlistlibInBothForms) {
  std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  const std::pair<PlistFormat, const char*> forms[] = {{PlistFormat::Binary, "bin"}, {PlistFormat::XML, "xml"}};
  for (auto [format, suffix] : forms) {
    Value table = Value::dictionary();
    for (const Case& c : interchangeCases())
      if (!c.binaryOnly || format == PlistFormat::Binary) table.set(c.name, c.written);
    std::string error;
    ASSERT_TRUE(ha::writePropertyListFile(dir + "/cpp." + suffix, table, format, &error)) << error;
    auto back = readFile(dir + "/cpp." + suffix, format);
    ASSERT_TRUE(back);
    expectCases(*back, format, suffix);
  }
  // The script gets the directory as its argument, reads the cpp files there and leaves py files
  // for the loop below. Its error stream is merged into its output so that a failure message can
  // show it.
  std::string cmd = std::string(HA_PYTHON) + " " + HA_SOURCE_DIR + "/tests/base/plist_oracle.py " + dir + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Read to the end before pclose, since a child with much to say would otherwise block on a full
  // pipe.
  std::string output;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) output += buf;
  EXPECT_EQ(pclose(p), 0) << output;
  for (auto [format, suffix] : forms) {
    auto fromPython = readFile(dir + "/py." + suffix, format);
    ASSERT_TRUE(fromPython) << suffix;
    expectCases(*fromPython, format, (std::string("python ") + suffix).c_str());
  }
  std::filesystem::remove_all(dir);
}

TEST(PropertyList, RefusesValuesTheFormCannotCarry) {
  struct Refusal {
    const char* what;
    Value value;
    PlistFormat format;
  };
  // The least an Archivable needs here, so that a Value can hold an object, which a property list
  // has no form for.
  struct Dummy : ha::Archivable {
    std::string archiveClassName() const override { return "Dummy"; }
    bool isEqualTo(const ha::Archivable&) const override { return true; }
  };
  Value tooDeep = Value::array();
  // The empty array is already one level, so adding maxDepth more gives one level beyond the
  // default limit.
  for (unsigned i = 0; i < ha::PlistReadLimits{}.maxDepth; ++i) tooDeep = Value::array({std::move(tooDeep)});
  // Each value breaks one rule of its form. The string with a NUL is given its length, as a plain
  // literal would end at the NUL. Dates count seconds from the start of 2001, so 1e12 lies about
  // 31,700 years later, past the four digits of an XML year.
  const Refusal cases[] = {
      {"nesting deeper than any reader takes", tooDeep, PlistFormat::Binary},
      {"URL", Value::url("file:///tmp"), PlistFormat::Binary},
      {"URL in XML", Value::array({Value::url("file:///tmp")}), PlistFormat::XML},
      {"object", Value::object(std::make_shared<Dummy>()), PlistFormat::Binary},
      {"null", Value(), PlistFormat::XML},
      {"UID in XML", Value::dictionary({{"u", Value::uid(1)}}), PlistFormat::XML},
      {"NUL in a string", Value(std::string("a\0b", 3)), PlistFormat::Binary},
      {"control character in XML", Value("a\x01"), PlistFormat::XML},
      {"control character in an XML key", Value::dictionary({{"\x02", Value(1)}}), PlistFormat::XML},
      {"bad UTF-8", Value("\xC3"), PlistFormat::Binary},
      {"date beyond year 9999", Value::date(1e12), PlistFormat::XML},
      {"date beyond year 9999 in binary", Value::date(1e300), PlistFormat::Binary},
  };
  for (const Refusal& c : cases) {
    std::string error;
    EXPECT_FALSE(ha::writePropertyList(c.value, c.format, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

// A refusal must come with a reason, so an empty error text fails as well. Without limits of its
// own, a call uses the reader's defaults.
void expectRejected(std::span<const uint8_t> input, const std::string& what, const ha::PlistReadLimits& limits = {}) {
  std::string error;
  EXPECT_FALSE(ha::parsePropertyList(input, &error, nullptr, limits)) << what;
  EXPECT_FALSE(error.empty()) << what;
}

TEST(PropertyList, RejectsHostileBinaryInput) {
  std::vector<Bytes> deep;  // each array holds the next: far deeper than the limit
  // 0xA1 is an array of one element, followed here by a four-byte reference to the next object.
  // The chain has 100,001 objects, more than two-byte references can number.
  for (uint32_t i = 0; i < 100000; ++i)
    deep.push_back({0xA1, uint8_t((i + 1) >> 24), uint8_t((i + 1) >> 16), uint8_t((i + 1) >> 8), uint8_t(i + 1)});
  deep.push_back({0x08});
  std::vector<Bytes> diamond;  // 2^40 paths through 41 objects
  // 0xA2 is an array of two, and both references name the next object, so the values double at
  // each of the 40 levels although the objects take only 121 bytes.
  for (uint8_t i = 0; i < 40; ++i) diamond.push_back({0xA2, uint8_t(i + 1), uint8_t(i + 1)});
  diamond.push_back({0x08});
  // The marker 0x14 announces 16 bytes. The upper eight hold 1 and the lower eight hold 7, so a
  // reader that looked at the lower half alone would return 7.
  Bytes wide = {0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7};  // 2^64 + 7
  Bytes badOffset = bplist({{0x08}});
  // Eight header bytes and one object byte put the offset table at 9. Changing its first byte
  // turns the offset 8 into 0x7F000008.
  badOffset[9] = 0x7F;  // object 0 offset points past the data
  // A low nibble of 15 says that the count follows as an integer object: after 0xAF, the marker
  // 0x13 and eight bytes spell 2^32 elements, and after 0x4F they spell 2^62 bytes. In the key
  // case, 0xD1 is a dictionary of one pair whose key reference leads to 0x10 0x05, the integer 5.
  // The surrogate case is a single UTF-16 unit, D800, without its partner.
  const std::pair<const char*, Bytes> cases[] = {
      {"array containing itself", bplist({{0xA1, 0x00}})},
      {"arrays containing each other", bplist({{0xA1, 0x01}, {0xA1, 0x00}})},
      {"deep chain", bplist(deep, 4)},
      {"shared objects blowing up", bplist(diamond)},
      {"array claiming 2^32 elements", bplist({{0xAF, 0x13, 0, 0, 0, 1, 0, 0, 0, 0}})},
      {"data claiming 2^62 bytes", bplist({{0x4F, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0}})},
      {"16-byte integer beyond 2^64", bplist({wide})},
      {"32-byte integer", bplist({{0x15, 0}})},
      {"non-string key", bplist({{0xD1, 0x01, 0x02}, {0x10, 0x05}, {0x09}})},
      {"unpaired surrogate", bplist({{0x61, 0xD8, 0x00}})},
      {"ASCII string with a high byte", bplist({{0x51, 0xE9}})},
      {"set", bplist({{0xC0}})},
      {"top object out of range", bplist({{0x08}}, 1, 5)},
      {"object offset out of range", badOffset},
      {"reference out of range", bplist({{0xA1, 0x09}})},
      {"header only", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'}},
  };
  for (const auto& [what, input] : cases) expectRejected(input, what);
}

TEST(PropertyList, RejectsHostileXmlInput) {
  const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  std::string deep = head;
  for (int i = 0; i < 100000; ++i) deep += "<array>";
  // The two large integers lie just outside what is accepted: one above the largest unsigned
  // 64-bit number and one below the smallest signed one. 010 and 0x1p3 are spellings that C's own
  // number parsers can take, as octal and as hexadecimal, so the reader has to refuse them itself.
  const std::pair<const char*, std::string> cases[] = {
      {"deep nesting", deep},
      {"octal-looking integer", head + "<integer>010</integer></plist>"},
      {"integer 2^64", head + "<integer>18446744073709551616</integer></plist>"},
      {"integer below -2^63", head + "<integer>-9223372036854775809</integer></plist>"},
      {"integer with junk", head + "<integer>12abc</integer></plist>"},
      {"empty integer", head + "<integer/></plist>"},
      {"unparsable date", head + "<date>garbage</date></plist>"},
      {"hexadecimal real", head + "<real>0x1p3</real></plist>"},
      {"entity definitions", "<!DOCTYPE p [<!ENTITY a \"aaaa\">]>" + head + "<string>&a;</string></plist>"},
      {"unclosed dictionary", head + "<dict><key>a</key><string>x"},
      {"empty", ""},
      {"not a property list", "hello"},
  };
  for (const auto& [what, input] : cases) expectRejected(asBytes(input), what);
}

TEST(PropertyList, TruncatedOrCorruptedInputNeverCrashes) {
  // Holds several kinds of object, so that cuts and changed bytes fall into markers, counts,
  // references and contents of different types.
  Value sample = Value::dictionary({{"a", Value::array({Value(1), Value(-2), Value(UINT64_MAX), Value(2.5)})},
                                    {"s", Value("héllo")},
                                    {"d", Value(Bytes{1, 2, 3})},
                                    {"t", Value::date(5.0)},
                                    {"b", Value::boolean(true)}});
  for (PlistFormat format : {PlistFormat::Binary, PlistFormat::XML}) {
    auto full = ha::writePropertyList(sample, format);
    ASSERT_TRUE(full);
    // A binary list is located from its end, so every shorter prefix is broken; an XML
    // list is broken when cut before its top-level element closes.
    size_t mustFailBelow = full->size();
    if (format == PlistFormat::XML) {
      std::string_view text(reinterpret_cast<const char*>(full->data()), full->size());
      // A prefix of this length or longer contains at least the first character of the last
      // closing tag, and for those either answer is accepted. Shorter ones must fail.
      mustFailBelow = text.rfind("</dict>") + 1;
    }
    for (size_t n = 0; n < full->size(); ++n) {
      auto v = ha::parsePropertyList(std::span(full->data(), n));
      if (n < mustFailBelow) {
        EXPECT_FALSE(v) << "prefix " << n;
      }
    }
    for (size_t i = 0; i < full->size(); ++i) {
      // Each position is overwritten in turn with all bits clear, all bits set, and all but the
      // top bit set, starting from a fresh copy each time so that the changes do not add up.
      for (uint8_t b : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x7F)}) {
        Bytes bad = *full;
        bad[i] = b;
        (void)ha::parsePropertyList(bad);  // any answer, no crash (sanitizer builds check)
      }
    }
  }
}

TEST(PropertyList, EnforcesTheNestingLimitInBothForms) {
  // The depth counts the innermost empty array: nest(1) is an empty array, and nest(10) has nine
  // more around it.
  auto nest = [](int depth) {
    Value v = Value::array();
    for (int i = 1; i < depth; ++i) v = Value::array({v});
    return v;
  };
  ha::PlistReadLimits limits;
  limits.maxDepth = 10;
  for (PlistFormat format : {PlistFormat::Binary, PlistFormat::XML}) {
    auto ok = ha::writePropertyList(nest(10), format);
    // The writer still accepts 11 levels, because the lowered limit is given to the reader alone.
    auto tooDeep = ha::writePropertyList(nest(11), format);
    ASSERT_TRUE(ok && tooDeep);
    auto back = ha::parsePropertyList(*ok, nullptr, nullptr, limits);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == nest(10));
    expectRejected(*tooDeep, "11 levels", limits);
  }
  // The limit is inclusive: this depth must pass in both directions, while the refusal test shows
  // that one level more is not written.
  const Value deepest = nest(int(ha::PlistReadLimits{}.maxDepth));  // the default limit itself
  for (PlistFormat format : {PlistFormat::Binary, PlistFormat::XML}) {
    auto bytes = ha::writePropertyList(deepest, format);
    ASSERT_TRUE(bytes);
    auto back = ha::parsePropertyList(*bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == deepest);
  }
  // Back to the defaults, so that only the input size can cause the refusal. Header and trailer
  // alone take 40 bytes, already above 16.
  limits = {};
  limits.maxInputBytes = 16;
  expectRejected(*ha::writePropertyList(Value("a string that is long enough"), PlistFormat::Binary),
                 "input above the size limit", limits);
}

TEST(PropertyList, FileHelpersReportFailures) {
  std::string error;
  EXPECT_FALSE(ha::readPropertyListFile("/nonexistent-dir/x.plist", &error));
  // The reason has to name the file concerned.
  EXPECT_NE(error.find("x.plist"), std::string::npos);
  // Cleared so that the text left by the read cannot satisfy the check on the write.
  error.clear();
  EXPECT_FALSE(ha::writePropertyListFile("/nonexistent-dir/x.plist", Value(1), PlistFormat::XML, &error));
  EXPECT_FALSE(error.empty());
}

// The object count of a binary list, from its trailer.
uint64_t objectCount(const Bytes& list) {
  uint64_t n = 0;
  // The count occupies bytes 8 to 15 of the 32-byte trailer, which is from 24 to 16 bytes before
  // the end, most significant byte first. The list must therefore be at least 24 bytes long.
  for (size_t i = list.size() - 24; i < list.size() - 16; ++i) n = n << 8 | list[i];
  return n;
}

}  // namespace

// One boolean, date or integer is written without libplist; the bytes must be libplist's.
TEST(PlistWrite, LoneScalarsAreWrittenAsLibplistWritesThem) {
  const Value cases[] = {
      Value::boolean(true),
      Value::boolean(false),
      Value::date(0),
      Value::date(-978307200.5),
      Value::date(787654321.125),
      Value::date(787654321.1234567),  // kept to the microsecond
      Value::date(2147483647.9999997),
      Value::date(1e300),  // beyond 32-bit seconds: left to libplist
      Value(int32_t(0)),
      Value(uint8_t(255)),
      Value(int32_t(256)),
      Value(uint16_t(65535)),
      Value(int64_t(65536)),
      Value(int64_t(0xFFFFFFFF)),
      Value(int64_t(0x100000000)),
      Value(int32_t(-1)),
      Value(std::numeric_limits<int64_t>::min()),
      Value(std::numeric_limits<int64_t>::max()),
      Value(std::numeric_limits<uint64_t>::max()),  // sixteen bytes: left to libplist
  };
  for (const Value& v : cases) {
    SCOPED_TRACE(v.describe());
    std::string why;
    const auto reference = ha::plist_detail::writeWithLibplist(v, PlistFormat::Binary, why);
    const auto written = ha::writePropertyList(v, PlistFormat::Binary);
    // Both sides are optionals, so they also agree when neither writer produces anything. That
    // matters for the date 1e300, which writePropertyList refuses.
    EXPECT_EQ(written, reference);
  }
}

TEST(PlistWrite, EachDistinctTextIsWrittenOnceHoweverOftenItRecurs) {
  // 40 keys (more than the writer remembers as recent), each in every dictionary; one value
  // text shared by all and one of each dictionary's own, one of which is also a key.
  constexpr int kEntries = 3000, kKeys = 40;
  Value entries = Value::array();
  for (int i = 0; i < kEntries; ++i) {
    Value::Dictionary d;
    // Only the first key has the text "shared"; the other 39 have the empty string, so these 40
    // values add just two distinct texts.
    for (int k = 0; k < kKeys; ++k) d["key" + std::to_string(k)] = Value(k == 0 ? "shared" : "");
    // Entry 7 uses the text of a key as its value, to show that keys and values draw on the same
    // set of written strings.
    d["own"] = Value(i == 7 ? std::string("key3") : "text" + std::to_string(i));
    entries.push(Value::dictionary(std::move(d)));
  }
  std::string why;
  const auto written = ha::plist_detail::writeBinary(entries, why);
  ASSERT_TRUE(written) << why;
  // The array, the dictionaries, the keys and "own", "shared" and "", and the texts of
  // their own but "key3".
  EXPECT_EQ(objectCount(*written), uint64_t(1 + kEntries + (kKeys + 1) + 2 + (kEntries - 1)));
  const auto back = ha::parsePropertyList(*written);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == entries);
}

// The binary writer is our own; what it writes must read back as what libplist writes for the
// same value, across the widths of counts, references and offsets and the forms of strings.
TEST(PlistWrite, BinaryListsReadBackAsLibplistsDo) {
  // Builds an array of n elements, each made from its index by the function given.
  auto many = [](size_t n, auto make) {
    Value a = Value::array();
    for (size_t i = 0; i < n; ++i) a.push(make(i));
    return a;
  };
  // The 600 dictionaries alone exceed the 256 objects a one-byte reference can number, while the
  // whole list stays far below the 65,536 that two bytes allow.
  Value entries = many(600, [](size_t i) {
    return Value::dictionary({{"n", Value("file" + std::to_string(i))},
                              {"p", Value::boolean(i % 2)},
                              {"s", Value::data(Bytes(144, uint8_t(i)))},
                              {"k\xC3\xA9", Value(int64_t(i) * 1000003)}});
  });
  // The sizes sit on both sides of a change of form. A marker's low nibble holds counts up to 14,
  // so 14 fits in it and 15 needs a separate count. The 70,000 different integers exceed what
  // two-byte references can number.
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"lengths around the one-nibble count",
       Value::array({Value(std::string(14, 'a')), Value(std::string(15, 'b')), Value(std::string(16, 'c')),
                     Value::data(Bytes(14, 1)), Value::data(Bytes(15, 2)), Value::data(Bytes(300, 3)),
                     many(14, [](size_t i) { return Value(int32_t(i)); }),
                     many(15, [](size_t i) { return Value(int32_t(i)); })})},
      {"strings that are not ASCII",
       Value::dictionary({{"Grüße", Value("日本語 und noch mehr Text als fünfzehn")}, {"😀", Value("😀 a b c d e f g h i j")}})},
      {"integers at each width",
       many(12, [](size_t i) {
         // 255, 65535 and 0xFFFFFFFF are the last values to fit one, two and four bytes, and each
         // is followed by the first that does not. Negative numbers take eight bytes.
         const int64_t edges[] = {0, 255, 256, 65535, 65536, 0xFFFFFFFF, 0x100000000, -1, INT64_MIN, INT64_MAX, 7, 9};
         return Value(edges[i]);
       })},
      {"wide unsigned and reals", Value::array({Value(UINT64_MAX), Value(1.0 / 3), Value(-0.0), Value(1e300)})},
      {"dates to the microsecond and beyond 32-bit seconds",
       Value::array({Value::date(787654321.1234567), Value::date(-978307200.5), Value::date(3124235045.75)})},
      {"uids", Value::array({Value::uid(0), Value::uid(300), Value::uid(70000)})},
      {"two-byte references, shared keys and booleans", entries},
      {"four-byte references and offsets", many(70000, [](size_t i) { return Value(int32_t(i)); })},
      {"empty containers", Value::dictionary({{"a", Value::array()}, {"d", Value::dictionary()}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const auto reference = ha::plist_detail::writeWithLibplist(c.value, PlistFormat::Binary, why);
    ASSERT_TRUE(reference) << why;
    const auto written = ha::plist_detail::writeBinary(c.value, why);
    ASSERT_TRUE(written) << why;
    // Both results go through the same reader and are compared as values, so the two writers may
    // order and share their objects differently.
    const auto expected = ha::parsePropertyList(*reference);
    const auto got = ha::parsePropertyList(*written);
    ASSERT_TRUE(expected && got);
    EXPECT_TRUE(*got == *expected) << got->describe().substr(0, 300);
  }
  // libplist writes a UID beyond 32 bits as 0; ours keeps it.
  const Value wide = Value::array({Value::uid(uint64_t(1) << 40)});
  std::string why;
  const auto written = ha::plist_detail::writeBinary(wide, why);
  ASSERT_TRUE(written);
  // Compared with the original value, not with libplist's output. An empty result is unequal to
  // any value, so a failed read fails here too.
  EXPECT_EQ(ha::parsePropertyList(*written), wide);
}

namespace {

// Where `part` first occurs in `bytes`.
size_t offsetOf(const Bytes& bytes, const Bytes& part) {
  // Gives bytes.size() when the part does not occur, which is why the test below checks both
  // offsets before it uses them.
  return size_t(std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) - bytes.begin());
}

}  // namespace

// A binary list read with one data object's bytes apart: that object is the data value
// given (its bytes shared), and the read succeeds only when the gap is exactly that
// object's bytes: nothing else of the list may be taken from it.
TEST(PropertyList, BinaryListReadAroundItsDataObjectTakesOnlyThatObjectFromTheGap) {
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  const std::string text = "some words of text";
  const Value list = Value::dictionary({{"data", Value(data)},
                                        {"text", Value(text)},
                                        {"count", Value::integer(5, NumType::LongLong)},
                                        {"more", Value::array({Value("other"), Value::boolean(true)})}});
  // A failed write makes value() throw, which ends the test as a failure.
  const Bytes whole = ha::writePropertyList(list, PlistFormat::Binary).value();
  const size_t dataAt = offsetOf(whole, data);
  const size_t textAt = offsetOf(whole, Bytes(text.begin(), text.end()));
  ASSERT_LT(dataAt, whole.size());
  ASSERT_LT(textAt, whole.size());
  // The trailer takes the last 32 bytes, so this is the last byte of the offset table just before
  // it.
  const size_t tableAt = whole.size() - 32 - 1;
  // A place in the list and the bytes taken out there. Each gap is an exact copy of what the list
  // holds at that offset; only the first is a whole data object and nothing more.
  struct Case {
    const char* what;
    size_t offset;
    Bytes gap;
    bool reads;
  } cases[] = {
      {"the data object", dataAt, data, true},
      {"one byte short of it", dataAt, Bytes(data.begin(), data.end() - 1), false},
      {"one byte later", dataAt + 1, Bytes(data.begin() + 1, data.end()), false},
      {"the text", textAt, Bytes(text.begin(), text.end()), false},
      {"the data and the byte after it", dataAt, Bytes(whole.begin() + ptrdiff_t(dataAt),
                                                        whole.begin() + ptrdiff_t(dataAt + data.size() + 1)), false},
      {"the end of the offset table", tableAt, Bytes(1, whole[tableAt]), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Buffers of their own, as received: a read that strays past either one is caught.
    const Bytes before(whole.begin(), whole.begin() + ptrdiff_t(c.offset));
    // The two buffers and the gap together still make up the complete list, so a refusal can come
    // only from where the gap lies, not from altered bytes.
    const Bytes after(whole.begin() + ptrdiff_t(c.offset + c.gap.size()), whole.end());
    const Value apart(c.gap);
    std::string error;
    auto read = ha::parseBinaryPropertyListAroundData(before, apart, after, &error);
    EXPECT_EQ(read.has_value(), c.reads) << error;
    if (!read) continue;
    EXPECT_EQ(*read, list);
    // Equal addresses show that the value read shares the buffer handed in; comparing contents, as
    // above, could not tell it from a copy.
    EXPECT_EQ(read->find("data")->dataValue().data(), apart.dataValue().data()) << "the bytes given were copied";
  }
}
