// labels: unit parser
#include "base/string_additions.h"

#include <gtest/gtest.h>

#include "base/mac_roman.h"
#include "base/scramble_key.h"
#include "python_oracle.h"

using ha::Bytes;

// Pins text and byte helpers to fixed results: Mac OS Roman and hex conversion, character classes,
// case and blanks, insertion, path and plist editing, and scrambling with a key. The Mac OS Roman
// table is checked against a Python script, the rest against literals, often in tables whose rows
// name their input on failure. Conversions that can fail return a result that tests false, which
// is kept apart from an empty one. The scramble default key is state the tests share, so the test
// that changes it puts it back.
TEST(MacRoman, EveryByteMatchesPythonAndRoundTrips) {
  auto table = ha::test::runOracle("cipher_oracle.py", {"macroman"});
  // runOracle() returns no lines when the script can't be started or exits with an error, so the
  // test has to end here, before table[b] reads past the end.
  ASSERT_EQ(table.size(), 256u);
  for (unsigned b = 0; b < 256; ++b) {
    EXPECT_EQ(unsigned(ha::macRomanToUnicode(uint8_t(b))), std::stoul(table[b], nullptr, 16)) << b;
    if (b == 0) continue;  // a C string ends there
    std::string byte(1, char(b));
    std::string text = ha::stringWithRawCString(byte);
    EXPECT_EQ(ha::rawCString(text), byte) << b;
  }
  // Apple's current table, unlike glibc's MACINTOSH charset.
  EXPECT_EQ(ha::stringWithRawCString("\xDB\xF0\xBD"), "\u20AC\uF8FF\u03A9");
}

TEST(RawCString, StopsAtZeroOrLengthAndRefusesUnmappableText) {
  // The length is given because a plain literal would end at its zero before the helper saw the
  // rest.
  EXPECT_EQ(ha::stringWithRawCString(std::string_view("ab\0cd", 5)), "ab");
  EXPECT_EQ(ha::stringWithRawCString(std::string_view("abcd", 2)), "ab");
  EXPECT_EQ(ha::stringWithRawCString(""), "");
  EXPECT_EQ(ha::rawCString("caf\u00e9"), "caf\x8e");
  EXPECT_FALSE(ha::rawCString("\u65e5"));  // no Mac OS Roman form
  EXPECT_FALSE(ha::rawCString("\xff"));    // not UTF-8
}

TEST(HexText, BothDirections) {
  EXPECT_EQ(ha::hexStringWithData(Bytes{0x00, 0xAB}), "00AB");
  EXPECT_EQ(ha::hexStringWithData(Bytes{}), "");
  EXPECT_EQ(ha::dataFromHexString("00ab"), (Bytes{0x00, 0xAB}));
  EXPECT_EQ(ha::dataFromHexString("00AB"), (Bytes{0x00, 0xAB}));
  EXPECT_EQ(ha::dataFromHexString(""), Bytes{});
  // Refused for a non-hex digit (0g, 0x00), an odd length (abc, 0) or both (" 00"); the result
  // then has no value, unlike the empty Bytes that "" gives.
  for (const char* bad : {"0g", "abc", "0", " 00", "0x00"}) EXPECT_FALSE(ha::dataFromHexString(bad)) << bad;
}

TEST(CharacterClasses, Table) {
  struct Case {
    const char* text;
    bool decimal, hex, ip, guid;
  };
  // Empty text passes the digit checks because it holds no wrong character. An address needs four
  // parts between dots or eight between colons: 1..2.3 splits into four, one of them empty, while
  // fe80::1 splits into three. A GUID needs groups of 8, 4, 4, 4 and 12 hex digits.
  const Case cases[] = {
      {"", true, true, false, false},
      {"0123", true, true, false, false},
      {"\u0661\u0662", false, false, false, false},  // Arabic-Indic digits: not parsable
      {"12a", false, true, false, false},
      {"10.0.1.2", false, false, true, false},
      {"1.2.3", false, false, false, false},
      {"1..2.3", false, false, true, false},  // an empty part passes
      {"1.2.3.x", false, false, false, false},
      {"fe80:0:0:0:1:2:3:4", false, false, true, false},
      {"fe80::1", false, false, false, false},
      {"0123abcd-ef01-2345-6789-ABCDEF012345", false, false, false, true},
      {"0123abcd-ef01-2345-6789", false, false, false, false},
      {"0123abcg-ef01-2345-6789-ABCDEF012345", false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ha::isDecimalStr(c.text), c.decimal) << c.text;
    EXPECT_EQ(ha::isHexStr(c.text), c.hex) << c.text;
    EXPECT_EQ(ha::isIPAddressStr(c.text), c.ip) << c.text;
    EXPECT_EQ(ha::isGUIDFormattedStr(c.text), c.guid) << c.text;
  }
  EXPECT_TRUE(ha::isComposedOfSet("äab", "abä"));
  EXPECT_TRUE(ha::isComposedOfSet("", "a"));
  EXPECT_FALSE(ha::isComposedOfSet("abc", "ab"));
  EXPECT_FALSE(ha::isComposedOfSet("\xC3", "\xC3"));  // broken UTF-8 is never composed of anything
}

TEST(CaseAndBlanks, Table) {
  // Text with a capital goes to lower case and other text to upper, so AbC gives abc and not the
  // swapped aBc. Digits stay as they are.
  const std::pair<const char*, const char*> alternate[] = {
      {"abc", "ABC"}, {"AbC", "abc"}, {"123", "123"}, {"\u00C4\u00D6", "\u00E4\u00F6"}, {"", ""}};
  for (auto [in, out] : alternate) EXPECT_EQ(ha::alternateCaseString(in), out) << in;
  EXPECT_TRUE(ha::equalIgnoringCase("Work HD", "work hd"));
  // The literals are split because b, e, B and E are hex digits and would otherwise be read as
  // part of the escape before them.
  EXPECT_TRUE(ha::equalIgnoringCase("\xC3\x9C" "bersicht", "\xC3\xBC" "BERSICHT"));  // beyond ASCII
  EXPECT_FALSE(ha::equalIgnoringCase("Work HD", "Work HD2"));

  struct Strip {
    const char* in;
    const char* leading;
    const char* trailing;
    const char* both;
  };
  const Strip strips[] = {
      {"  ab ", "ab ", "  ab", "ab"},
      {" \tab\t ", "ab\t ", " \tab", "ab"},
      {"\tab ", "\tab ", "\tab", "\tab"},  // only a blank starts the strip
      {"ab\t", "ab\t", "ab\t", "ab\t"},
      {"   ", "", "", ""},
      {"", "", "", ""},
  };
  for (const Strip& s : strips) {
    EXPECT_EQ(ha::stringByStrippingLeadingsSpaces(s.in), s.leading) << '"' << s.in << '"';
    EXPECT_EQ(ha::stringByStrippingTrailingSpaces(s.in), s.trailing) << '"' << s.in << '"';
    EXPECT_EQ(ha::stringByStrippingLeadingAndTrailingSpaces(s.in), s.both) << '"' << s.in << '"';
  }
}

TEST(Inserting, EveryIntervalOfTheOriginalText) {
  struct Case {
    const char* text;
    const char* insert;
    size_t interval;
    const char* out;
  };
  // The interval counts characters of the original, so inserted text doesn't shift the next cut:
  // abcde with 2 is cut after b and d. Nothing is added at the very end, as abcdef with 3 shows.
  const Case cases[] = {
      {"abcdefg", "-", 2, "ab-cd-ef-g"}, {"abcdef", "-", 3, "abc-def"}, {"abcde", "--", 2, "ab--cd--e"},
      {"abcd", "-", 4, "abcd"},          {"äöüß", " ", 1, "ä ö ü ß"},  // characters, not bytes
  };
  for (const Case& c : cases) EXPECT_EQ(ha::stringByInserting(c.text, c.insert, c.interval), c.out) << c.text;
}

TEST(Paths, ExtensionTruncationAndPlistExtraction) {
  struct Ext {
    const char* path;
    std::optional<std::string_view> ext;
    const char* out;
  };
  const Ext exts[] = {
      {"/tmp/file", "txt", "/tmp/file.txt"},
      {"/tmp/dir/", "txt", "/tmp/dir.txt"},
      {"~/notes", "txt", "~/notes.txt"},
      {"~", "txt", "~.txt"},
      {"~", ".txt", "~.txt"},
      {"/tmp/file", std::nullopt, "/tmp/file"},
  };
  for (const Ext& e : exts) EXPECT_EQ(ha::appendPathExtension(e.path, e.ext), e.out) << e.path;

  struct Trunc {
    const char* path;
    size_t n;
    std::optional<std::string> out;
  };
  // n is how many components the dots replace. Of five names, 2 takes out b and c, 1 takes out c,
  // and 6 is more than the path can give, so there is no result. In /a/b/c the root counts too: 3
  // takes the root, a and b, hence no slash in front.
  const Trunc truncs[] = {
      {"/a/b/c/d/e", 2, "/a/.../d/e"}, {"/a/b/c/d/e", 1, "/a/b/.../d/e"},
      {"/a/b/c/d/e", 6, std::nullopt}, {"/a/b/c/d/e", 0, "/a/b/c/d/e"},
      {"/a/b/c", 3, ".../c"},  // the run would reach the last component: moved left
      {"a/b/c", 2, ".../c"},           {"", 2, ""},
  };
  for (const Trunc& t : truncs) EXPECT_EQ(ha::truncMiddleOfPath(t.path, t.n), t.out) << t.path << " " << t.n;

  const std::string plist = "<?xml version=\"1.0\"?><plist><dict/></plist>";
  // The result runs from the XML declaration through the last complete closing tag; the cut-off
  // tag at the end doesn't count.
  EXPECT_EQ(ha::parsablePlist("garbage\n" + plist + "\ntrailing </plis"), plist);
  EXPECT_EQ(ha::parsablePlist(plist + "</plist>"), plist + "</plist>");  // through the last one
  EXPECT_EQ(ha::parsablePlist("<plist></plist>"), "");
  EXPECT_EQ(ha::parsablePlist("<?xml version=\"1.0\"?><plist>"), "");
}

TEST(Scramble, KnownBytesAndRoundTrips) {
  // out[i] = in[i] ^ (key[i % |key|] - i), the subtraction wrapping at 256.
  EXPECT_EQ(ha::encryptedDataUsingKey("AB", "k"), (Bytes{0x2A, 0x28}));
  // Key byte 1 gives 1, 0 and then -1, which wraps to 0xFF: 0x61 ^ 0x01 = 0x60, 0x62 ^ 0x00 =
  // 0x62, 0x63 ^ 0xFF = 0x9C.
  EXPECT_EQ(ha::encryptedDataUsingKey("abc", "\x01"), (Bytes{0x60, 0x62, 0x9C}));
  EXPECT_EQ(ha::encryptedDataUsingKey("ab\0cd", "k").size(), 2u);  // up to the first zero
  EXPECT_EQ(ha::encryptedDataUsingKey("", "k"), Bytes{});

  const std::string defaultKey(1, ha::kScrambleDefaultKey);
  for (std::string_view text : {"password", "Grüße € ✓", "x"}) {
    Bytes viaDefault = ha::encryptedDataUsingKey(text, defaultKey);
    EXPECT_EQ(ha::encryptedDataUsingKey(text, std::nullopt), viaDefault);
    EXPECT_EQ(ha::encryptedDataUsingKey(text, ""), viaDefault);
    for (std::optional<std::string_view> key :
         {std::optional<std::string_view>(), std::optional<std::string_view>("k\u00e9y")}) {
      Bytes scrambled = ha::encryptedDataUsingKey(text, key);
      EXPECT_EQ(scrambled.size(), text.size());
      // XOR with the same key bytes undoes itself. It works byte by byte, so multi-byte characters
      // in text or key come through as well.
      EXPECT_EQ(ha::stringWithEncryptedData(scrambled, key), text);
    }
  }
  EXPECT_EQ(ha::stringWithEncryptedData(Bytes{}, "k"), "");
  // Unscrambles to 0xFF: not UTF-8.
  EXPECT_FALSE(ha::stringWithEncryptedData(Bytes{uint8_t(0xFF ^ 'k')}, "k"));
}

TEST(Scramble, DefaultKeyOverrideTakesOnlyVisibleAscii) {
  EXPECT_EQ(ha::scrambleDefaultKey(), ha::kScrambleDefaultKey);
  EXPECT_FALSE(ha::setScrambleDefaultKey(' '));
  EXPECT_FALSE(ha::setScrambleDefaultKey('\x80'));
  EXPECT_EQ(ha::scrambleDefaultKey(), ha::kScrambleDefaultKey);
  ASSERT_TRUE(ha::setScrambleDefaultKey('#'));
  EXPECT_EQ(ha::encryptedDataUsingKey("abc", std::nullopt), ha::encryptedDataUsingKey("abc", "#"));
  // Other checks compare with the built-in default, so leaving # in place would break those that
  // run later in the same process.
  ASSERT_TRUE(ha::setScrambleDefaultKey(ha::kScrambleDefaultKey));
}
