// labels: unit parser
#include "base/utf8.h"

#include <gtest/gtest.h>

// The rejected texts are each wrong in one way, and the limits are tried from both sides: F4 8F BF
// BF is U+10FFFF and valid, F4 90 80 80 is the next code point and not. The NUL case gives its
// length, 3, because a plain literal would end after "a".
TEST(Utf8, AcceptsOnlyWellFormedText) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"two, three and four bytes", "\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"cut short", "\xE6\x97", false},
      {"stray continuation byte", "\x80", false},
      {"overlong NUL", "\xC0\x80", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"invalid lead byte", "\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ha::isValidUtf8(c.text), c.valid) << c.what;
}

TEST(Utf8, AppendsEveryLengthOfSequence) {
  std::string s;
  // One string takes all five code points, which need 1, 2, 3, 4 and 4 bytes, so an append that
  // replaced earlier text would show.
  for (char32_t cp : {U'A', U'\u00E9', U'\u65E5', U'\U0001F600', U'\U0010FFFF'}) ha::appendUtf8(s, cp);
  EXPECT_EQ(s, "A\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_TRUE(ha::isValidUtf8(s));
}
