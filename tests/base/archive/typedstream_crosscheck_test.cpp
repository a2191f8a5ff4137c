// labels: unit
// Our sequential archives read by an independent reader, the npm package node-typedstream
// (pinned in tests/support/package.json). Its canonical view of each archive must equal
// the one built here from the archived value itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "archive_test_support.h"
#include "base/archive/sequential_archive.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

using ha::Bytes;
using ha::Value;
using namespace ha::archive_test;

namespace {

namespace fs = std::filesystem;

// Integral values print without a fraction, so 5.0 gives "5" and 1.5 gives "1.5". The other branch
// prints 17 significant digits, which would turn 0.1 into 0.10000000000000001, so the fractions in
// the test are exact in binary, such as 0.5.
std::string number(double d) {
  char buf[40];
  if (d == static_cast<double>(static_cast<long long>(d)))
    std::snprintf(buf, sizeof buf, "%lld", (long long)d);
  else
    std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// The view the reader script prints, computed from the value (not from our decoder).
std::string canon(const Value& v) {
  switch (v.type()) {
    case ha::ValueType::String:
      return "{\"class\":\"NSString\",\"s\":" + jsonString(v.stringValue()) + "}";
    // A boolean is viewed as a number of type "c" with the value 1 or 0.
    case ha::ValueType::Boolean:
      return std::string("{\"class\":\"NSNumber\",\"t\":\"c\",\"n\":") + (v.boolValue() ? "1" : "0") + "}";
    // The type code is part of the view, so a number that kept its value but changed its code
    // would still fail. The value goes through a double, which is exact for integers up to 2^53.
    case ha::ValueType::Integer:
    case ha::ValueType::Real:
      return "{\"class\":\"NSNumber\",\"t\":\"" + std::string(1, char(v.numType())) +
             "\",\"n\":" + number(v.doubleValue()) + "}";
    case ha::ValueType::Data:
      return "{\"class\":\"NSData\",\"data\":\"" + lowerHex(v.dataValue()) + "\"}";
    case ha::ValueType::Date:
      return "{\"class\":\"NSDate\",\"date\":" + number(v.dateValue()) + "}";
    case ha::ValueType::Array: {
      std::string s = "{\"class\":\"NSMutableArray\",\"a\":[";
      for (size_t i = 0; i < v.count(); ++i) s += (i ? "," : "") + canon(v.arrayValue()[i]);
      return s + "]}";
    }
    case ha::ValueType::Dictionary: {
      std::string s = "{\"class\":\"NSMutableDictionary\",\"d\":[";
      bool first = true;
      // The views are compared as text, so the iteration order here must be the order in which the
      // reader meets the entries in the archive.
      for (const auto& [k, e] : v.dictionaryValue()) {
        s += (first ? "[" : ",[") + canon(Value(k)) + "," + canon(e) + "]";
        first = false;
      }
      return s + "]}";
    }
    // URL and null are shown as a class chain with versions and their raw groups. For a URL these
    // are a 0 and then the string.
    case ha::ValueType::URL:
      return "{\"class\":[\"NSURL/0\",\"NSObject/0\"],\"groups\":[[0],[" + canon(Value(v.stringValue())) + "]]}";
    case ha::ValueType::Null:
      return "{\"class\":[\"NSNull/0\",\"NSObject/0\"],\"groups\":[]}";
    default:
      return "?";
  }
}

TEST(TypedStreamCrossCheck, NodeTypedStreamReadsOurArchives) {
  const fs::path modules = fs::path(HA_SOURCE_DIR) / "tests/support/node_modules";
  // The directory is looked up first, so node is started only when the package is there.
  if (!fs::exists(modules / "node-typedstream") || std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node-typedstream is not installed (scripts/setup.sh installs it)";

  Value::Array manyStrings;
  for (int i = 0; i < 300; ++i) manyStrings.push_back(Value("s" + std::to_string(i)));
  Value::Array twice = manyStrings;
  twice.insert(twice.end(), manyStrings.begin(), manyStrings.end());  // 2-byte back-references
  // 40000 bytes are more than a signed 16-bit length can hold.
  Bytes big(40000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
  Value row = Value::dictionary({{"name", Value("a")}, {"size", Value(int64_t(12))}, {"dir", Value::boolean(false)}});

  const std::vector<Value> values = {
      Value("abc"),
      Value("ünïcødé"),
      Value::boolean(true),
      Value(int16_t(-300)),
      Value(int32_t(-111)),
      Value(int32_t(100000)),  // 4-byte head
      Value(uint32_t(4000000000u)),
      Value(int64_t(5)),
      Value(1.5),
      Value(0.5f),
      Value(Bytes{1, 2, 3}),
      Value(big),
      Value::date(1.5),
      Value::date(700000000),
      Value::url("https://example.com/"),
      Value(),
      Value::array(twice),
      Value::array({row, row, Value::dictionary({{"name", Value("b")}, {"list", Value::array({Value("a")})}})}),
  };

  ha::test::TempDir tmp;
  const fs::path& dir = tmp.path();
  // The script gets the module directory first and then the archives in index order, so output
  // line i belongs to values[i].
  std::string cmd =
      "node " + std::string(HA_SOURCE_DIR) + "/tests/base/archive/typedstream_crosscheck.js " + modules.string();
  for (size_t i = 0; i < values.size(); ++i) {
    auto bytes = ha::archiveSequential(values[i]);
    ASSERT_TRUE(bytes);
    fs::path f = dir / std::to_string(i);
    writeFile(f.string(), *bytes);
    cmd += " " + f.string();
  }
  auto lines = outputLines(cmd);
  // A reader that stops early prints fewer lines; ending the test here keeps lines[i] in range
  // below.
  ASSERT_EQ(lines.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(lines[i], canon(values[i])) << values[i].describe();
}

}  // namespace
