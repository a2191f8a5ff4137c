// labels: unit parser
#include "platform/preference_domain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/plist.h"
#include "platform/system_paths.h"
#include "support/temp_root.h"

using ha::PreferenceDomain;
using ha::Value;
using ha::test::TempRoot;

namespace {

// Checks PreferenceDomain against real files in temporary roots: where they live, their modes,
// typed reads, damaged content and odd names. Writes through the domain alternate with writes by a
// Python process in pythonSet, so a read passes only if it notices that the file has changed. Each
// test creates its TempRoot before any domain, since the paths lie under it. modeOf gives 0 for a
// path it cannot stat, so a missing file fails a mode comparison instead of stopping the test.
unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Another process writes the domain file the way a Python tool would (plistlib, XML,
// written in place).
void pythonSet(const std::string& path, const std::string& key, const std::string& pythonValue) {
  // The value is pasted in as Python source, so a string needs its own quotes ("'Studio'") while 2
  // becomes an integer. Path and key arrive as arguments.
  std::string script =
      "import plistlib,os,sys\n"
      "p=sys.argv[1]\n"
      "d=plistlib.load(open(p,'rb')) if os.path.exists(p) else {}\n"
      "d[sys.argv[2]]=" +
      pythonValue +
      "\n"
      "open(p,'wb').write(plistlib.dumps(d))\n";
  // The script travels in an environment variable, so its quotes and newlines need no shell
  // escaping. Path and key stand in single quotes and must not contain one. A failed ASSERT leaves
  // only this helper; the calling test goes on.
  ASSERT_EQ(::setenv("HA_SCRIPT", script.c_str(), 1), 0);
  ASSERT_EQ(std::system((std::string(HA_PYTHON) + " -c \"$HA_SCRIPT\" '" + path + "' '" + key + "'").c_str()), 0);
}

}  // namespace

TEST(PreferenceDomain, LivesInThePreferencesFolderWithPrivateModes) {
  TempRoot root;
  PreferenceDomain domain(ha::kPrefPaneDomain);
  EXPECT_EQ(domain.path(), root / "var/lib/halvoagent/prefs/com.velltechnologies.halvoagent.prefPane.plist");
  EXPECT_FALSE(domain.copyValue("anything"));  // no file yet: empty, nothing created
  EXPECT_NE(::access(domain.path().c_str(), F_OK), 0);

  ASSERT_TRUE(domain.setValue("prefPortkey", Value(int32_t(9000))));
  EXPECT_EQ(modeOf(ha::SystemPaths::get(ha::SystemPath::PrefsDir)), 0700u);
  EXPECT_EQ(modeOf(domain.path()), 0600u);

  // A folder left readable by others is closed again on the next write.
  ::chmod(ha::SystemPaths::get(ha::SystemPath::PrefsDir).c_str(), 0755);
  ASSERT_TRUE(domain.setValue("prefPortkey", Value(int32_t(9001))));
  EXPECT_EQ(modeOf(ha::SystemPaths::get(ha::SystemPath::PrefsDir)), 0700u);

  // The file is an XML property list any tool can read.
  PreferenceDomain again(ha::kPrefPaneDomain);
  // A second object has read nothing yet, so the value must come from the file.
  ASSERT_TRUE(again.numberValue("prefPortkey"));
  EXPECT_EQ(again.numberValue("prefPortkey")->intValue(), 9001);
  ha::PlistFormat format;
  ASSERT_TRUE(ha::readPropertyListFile(domain.path(), nullptr, &format));
  EXPECT_EQ(format, ha::PlistFormat::XML);
}

TEST(PreferenceDomain, TypedReadsTreatAnotherTypeAsMissing) {
  TempRoot root;
  PreferenceDomain domain("typed", root.path());
  ASSERT_TRUE(domain.setValues({{"s", Value("text")},
                                {"i", Value(int32_t(7))},
                                {"r", Value(2.5)},
                                {"b", Value::boolean(true)},
                                {"d", Value::data(ha::Bytes{1, 2})},
                                {"t", Value::date(1000)},
                                {"a", Value::array({Value("x")})},
                                {"m", Value::dictionary({{"k", Value("v")}})}}));
  struct Case {
    const char* key;
    // One flag for each typed getter, in the order they are called below.
    bool string, number, boolean, data, date, array, dictionary;
  };
  const Case cases[] = {
      {"s", 1, 0, 0, 0, 0, 0, 0}, {"i", 0, 1, 1, 0, 0, 0, 0}, {"r", 0, 1, 1, 0, 0, 0, 0},
      {"b", 0, 1, 1, 0, 0, 0, 0}, {"d", 0, 0, 0, 1, 0, 0, 0}, {"t", 0, 0, 0, 0, 1, 0, 0},
      {"a", 0, 0, 0, 0, 0, 1, 0}, {"m", 0, 0, 0, 0, 0, 0, 1}, {"missing", 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(domain.stringValue(c.key).has_value(), c.string);
    // Numbers and booleans read as each other: the integer 7, the real 2.5 and true each satisfy
    // both getters. The other types match only their own.
    EXPECT_EQ(domain.numberValue(c.key).has_value(), c.number);
    EXPECT_EQ(domain.booleanValue(c.key).has_value(), c.boolean);
    EXPECT_EQ(domain.dataValue(c.key).has_value(), c.data);
    EXPECT_EQ(domain.dateValue(c.key).has_value(), c.date);
    EXPECT_EQ(domain.arrayValue(c.key).has_value(), c.array);
    EXPECT_EQ(domain.dictionaryValue(c.key).has_value(), c.dictionary);
  }
  EXPECT_EQ(*domain.stringValue("s"), "text");
  EXPECT_EQ(*domain.dateValue("t"), 1000);
  EXPECT_EQ(domain.dictionaryValue("m")->at("k").stringValue(), "v");
}

TEST(PreferenceDomain, SeesWhatAnotherProcessWroteAtTheNextRead) {
  TempRoot root;
  PreferenceDomain domain("shared", root.path());
  ASSERT_TRUE(domain.setValue("prefPortkey", Value(int32_t(1))));
  // This read loads the value 1, so the next one shows that the changed file is noticed.
  EXPECT_EQ(domain.numberValue("prefPortkey")->intValue(), 1);

  // Same size, rewritten in place: the inode stays, the modification time moves on.
  pythonSet(domain.path(), "prefPortkey", "2");
  EXPECT_EQ(domain.numberValue("prefPortkey")->intValue(), 2);
  pythonSet(domain.path(), "prefAgentNamekey", "'Studio'");
  EXPECT_EQ(*domain.stringValue("prefAgentNamekey"), "Studio");
  // cachedValue does not look at the file.
  pythonSet(domain.path(), "prefAgentNamekey", "'Office'");
  // The order matters: the file already says Office, but the last read saw Studio. The stringValue
  // call that follows looks at the file again.
  EXPECT_EQ(domain.cachedValue("prefAgentNamekey")->stringValue(), "Studio");
  EXPECT_EQ(*domain.stringValue("prefAgentNamekey"), "Office");

  // Our next write keeps the other process's keys.
  ASSERT_TRUE(domain.setValue("prefWANPortkey", Value(int32_t(5))));
  PreferenceDomain fresh("shared", root.path());
  // The write of prefWANPortkey must merge with the file's current content. Writing back an older
  // copy would bring back earlier values, such as the 1 this domain first stored in prefPortkey.
  EXPECT_EQ(*fresh.stringValue("prefAgentNamekey"), "Office");
  EXPECT_EQ(fresh.numberValue("prefPortkey")->intValue(), 2);
}

TEST(PreferenceDomain, RemovesKeysAndSurvivesADamagedFile) {
  TempRoot root;
  PreferenceDomain domain("damaged", root.path());
  ASSERT_TRUE(domain.setValues({{"a", Value("1")}, {"b", Value("2")}}));
  // An absent value removes the key and leaves the others alone.
  ASSERT_TRUE(domain.setValue("a", std::nullopt));
  EXPECT_FALSE(domain.copyValue("a"));
  EXPECT_TRUE(domain.copyValue("b"));

  // Three kinds of damage: XML cut off in the middle, a well-formed list whose root is an array
  // instead of a dictionary, and an empty file.
  for (const char* text : {"<plist><dict><key>x</key>", "<plist version=\"1.0\"><array/></plist>", ""}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(ha::test::writeTextFile(domain.path(), text, 0600));
    EXPECT_TRUE(domain.copyAll().empty());
    // Unreadable content counts as no keys and does not block writing; this write replaces it with
    // a file that can be read again.
    ASSERT_TRUE(domain.setValue("c", Value("3")));
    EXPECT_EQ(*domain.stringValue("c"), "3");
  }
}

TEST(PreferenceDomain, NamesThatArePathsStayInTheFolder) {
  TempRoot root;
  for (const char* name : {"../escape", ".hidden", "a/b", ""}) {
    PreferenceDomain domain(name, root.path());
    // A parent path, a leading dot, a slash and an empty name all end at the same file, so domains
    // with such names share their keys.
    EXPECT_EQ(domain.path(), root / "invalid.plist") << name;
  }
}
