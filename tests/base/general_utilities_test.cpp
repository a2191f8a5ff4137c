// labels: unit parser
#include "base/general_utilities.h"
#include "platform/desktop_utilities.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// Returns the full path as a string, so callers can keep it and pass its c_str(). The temporary
// stream closes the file before the return.
std::string writeFile(const ha::test::TempDir& dir, const std::string& name, const std::string& contents) {
  std::ofstream(dir / name, std::ios::binary) << contents;
  return (dir / name).string();
}

TEST(GeneralUtilities, PascalStringToC) {
  char buffer[256];
  // The length byte says 3, so the trailing 'x' must not reach the buffer.
  const uint8_t abc[] = {3, 'a', 0xDB, 'c', 'x'};
  GU_CopyPascalStringToC(abc, buffer);
  EXPECT_STREQ(buffer,
               "a\xDB"
               "c");  // Mac OS Roman bytes are copied as they are

  // The longest Pascal string has 255 characters, which with the terminating zero fills the
  // 256-byte buffer exactly.
  uint8_t longest[256];
  longest[0] = 255;
  std::memset(longest + 1, 'z', 255);
  GU_CopyPascalStringToC(longest, buffer);
  EXPECT_EQ(std::strlen(buffer), 255u);

  const uint8_t empty[] = {0};
  GU_CopyPascalStringToC(empty, buffer);
  EXPECT_STREQ(buffer, "");

  // A null source must leave the buffer as it was, not even writing a terminator.
  std::strcpy(buffer, "kept");
  GU_CopyPascalStringToC(nullptr, buffer);
  EXPECT_STREQ(buffer, "kept");
}

TEST(GeneralUtilities, HFSNamesRoundTrip) {
  struct Case {
    std::string utf8;
    std::u16string units;
  };
  const Case cases[] = {
      {"", u""},
      {"Caf\xC3\xA9", u"Caf\u00E9"},
      {"a\xF0\x9F\x98\x80", u"a\U0001F600"},  // outside the BMP: a surrogate pair
      {"x:y/z", u"x:y/z"},                    // no separator swapping here
      {std::string(255, 'n'), std::u16string(255, u'n')},
  };
  for (const Case& c : cases) {
    HFSUniStr255 name{};
    ASSERT_EQ(GU_GetHFSUniStrFromString(c.utf8, &name), 0) << c.utf8;
    // The length counts UTF-16 units, not bytes or characters: "a" plus the emoji is five bytes of
    // UTF-8 but three units.
    EXPECT_EQ(std::u16string(name.unicode, name.unicode + name.length), c.units);
    EXPECT_EQ(GU_CreateStringFromHFSUniStr(name), c.utf8);
  }
}

TEST(GeneralUtilities, HFSNamesRefuseWhatTheyCannotHold) {
  // Only 128 characters, but each takes a surrogate pair, so the name is one unit over the limit
  // of 255. A check that counted characters would let it through.
  std::string emoji128;
  for (int i = 0; i < 128; ++i) emoji128 += "\xF0\x9F\x98\x80";  // 256 units
  const std::string refused[] = {
      std::string(256, 'n'), emoji128, "\xFF", "\xC0\xAF" /* overlong */, "\xED\xA0\x80" /* surrogate */, "ab\xE2\x82",
  };
  for (const std::string& s : refused) {
    HFSUniStr255 name{};
    // An arbitrary marker: if it is still 7 after the call, the failed conversion did not write
    // the length.
    name.length = 7;
    EXPECT_EQ(GU_GetHFSUniStrFromString(s, &name), -50) << s.size();
    EXPECT_EQ(name.length, 7) << "untouched on failure";
  }

  HFSUniStr255 name{};
  // A length beyond the 255 units the structure holds is refused outright. Unpaired surrogates, in
  // contrast, do not fail the conversion: each becomes U+FFFD, bytes EF BF BD, and the 'a' between
  // them survives.
  name.length = 256;
  EXPECT_EQ(GU_CreateStringFromHFSUniStr(name), std::nullopt);
  name.length = 3;
  name.unicode[0] = 0xD800;  // high surrogate, then no low one
  name.unicode[1] = 'a';
  name.unicode[2] = 0xDC00;  // low surrogate alone
  EXPECT_EQ(GU_CreateStringFromHFSUniStr(name),
            "\xEF\xBF\xBD"
            "a\xEF\xBF\xBD");
}

TEST(GeneralUtilities, RandomDigits) {
  char a[1001], b[1001];
  // Markers just past the requested 1000 digits; the function must write neither a terminator nor
  // an extra digit.
  a[1000] = b[1000] = '#';
  GU_RAND_Digits(a, 1000);
  GU_RAND_Digits(b, 1000);
  EXPECT_EQ(a[1000], '#');
  const std::string s(a, 1000);
  EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos);
  // With 1000 uniform digits, the chance that one of the ten is absent is negligible, so this does
  // not fail at random.
  EXPECT_EQ(std::set<char>(s.begin(), s.end()).size(), 10u);
  EXPECT_NE(s, std::string(b, 1000)) << "back-to-back calls must not repeat";
}

TEST(GeneralUtilities, FileContentsAreEqual) {
  ha::test::TempDir dir;
  std::string big(200000, 'q');
  std::string bigOther = big;
  bigOther[150000] = 'r';  // beyond the first read block
  const std::string a = writeFile(dir, "a", "same bytes");
  const std::string b = writeFile(dir, "b", "same bytes");
  const std::string c = writeFile(dir, "c", "same bytex");
  const std::string shorter = writeFile(dir, "d", "same byte");
  const std::string roman = writeFile(dir, "caf\xC3\xA9", "same bytes");  // non-ASCII name
  const std::string e1 = writeFile(dir, "e1", ""), e2 = writeFile(dir, "e2", "");
  const std::string big1 = writeFile(dir, "big1", big), big2 = writeFile(dir, "big2", big);
  const std::string big3 = writeFile(dir, "big3", bigOther);
  const std::string fifo = (dir.path() / "fifo").string();
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
  // comparison that simply opened its arguments would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir.path() / "missing").string();

  struct Case {
    std::string x, y;
    bool equal;
  };
  // Equal paths are not enough: the same missing file, folder or FIFO given twice must compare as
  // unequal, while a regular file equals itself.
  const Case cases[] = {
      {a, b, true},
      {a, a, true},
      {a, roman, true},
      {e1, e2, true},
      {big1, big2, true},
      {a, c, false},
      {a, shorter, false},
      {big1, big3, false},
      {a, missing, false},
      {missing, missing, false},
      {dir.path().string(), dir.path().string(), false},  // folders are not files
      {fifo, fifo, false},                                // and must not block
  };
  for (const Case& k : cases) {
    EXPECT_EQ(GU_FileContentsAreEqual(k.x.c_str(), k.y.c_str()), k.equal)
        << fs::path(k.x).filename() << " " << fs::path(k.y).filename();
  }
  EXPECT_FALSE(GU_FileContentsAreEqual(nullptr, a.c_str()));
}

// Both bus addresses point to a socket that does not exist, so no connection can succeed. The
// requests then return 0, and resuming with 0 or an unknown number must simply return.
TEST(GeneralUtilities, SleepAssertionsWithoutLogind) {
  ha::test::TempDir dir;
  const std::string nowhere = "unix:path=" + (dir.path() / "no-bus").string();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), 1);
  EXPECT_EQ(GU_PreventSystemSleepForNetworkClient("session 1"), 0u);
  EXPECT_EQ(GU_PreventSystemSleepForTask("copy"), 0u);
  GU_ResumeSystemSleepForTask(0);
  GU_ResumeSystemSleepForTask(12345);
  GU_ShowInfoInFinder("/some/where");  // no session bus: nothing happens
}

TEST(GeneralUtilities, TickCountAdvances) {
  const uint32_t first = GU_TickCount();
  timespec pause{0, 40'000'000};  // more than two ticks
  nanosleep(&pause, nullptr);
  // The unsigned difference stays right if the counter wraps between the readings: from 0xFFFFFFFF
  // to 1 gives 2.
  EXPECT_GE(uint32_t(GU_TickCount() - first), 2u);
}

}  // namespace
