// labels: unit
#include "base/number_formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace ha {
namespace {

TEST(NumberFormats, DurationsPickTheirFormFromScaleAndSize) {
  const std::vector<std::tuple<double, int, std::string>> cases = {
      {0, 0, ":00"},
      {5, 0, ":05"},
      {5.5, 0, ":5.5"},
      {5.04, 0, ":05"},           // a fraction below 0.05 is not shown
      {59.97, 0, ":60.0"},        // shown with one decimal, which rounds up
      {60, 0, "01:00"},
      {3599, 0, "59:59"},
      {3600, 0, "01:00:00"},
      {86399, 0, "23:59:59"},
      {86400, 0, "01:00:00:00"},
      {90061, 0, "01:01:01:01"},
      {0, 1, ":00"},
      {125, 1, ":125"},           // seconds only, however many
      {7200, 2, "120:00"},        // minutes past 59
      {0, 2, "00:00"},
      {90000, 3, "25:00:00"},     // hours past 23
      {61, 3, "00:01:01"},
      {61, 4, "00:00:01:01"},     // scales above 3 always show days
  };
  for (const auto& [seconds, scale, text] : cases)
    EXPECT_EQ(durationString(seconds, scale), text) << seconds << " at scale " << scale;
}

TEST(NumberFormats, DurationsOfOddValuesDoNotFail) {
  EXPECT_EQ(durationString(std::nan(""), 0), ":00");
  EXPECT_EQ(durationString(1e300, 0), ":00");
  EXPECT_EQ(durationString(-1, 3), "1193046:28:15");  // wraps as a 32-bit count does
}

std::string untranslated(const std::string& key) { return key; }

TEST(NumberFormats, SizesUntranslatedUseTheBuiltInUnits) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "--"},
      {1, "1  byte"},  // the built-in unit keeps its leading space
      {-1, "1  byte"},  // and the sign is dropped
      {2, "2 bytes"},
      {999, "999 bytes"},
      {-999, "-999 bytes"},
      {1000, "1 KB"},
      {1500, "1.5 KB"},
      {1536, "1.54 KB"},
      {-1500, "-1.5 KB"},
      {999999, "1000 KB"},  // rounds up within its unit
      {1234567, "1.2 MB"},
      {1000000, "1 MB"},
      {2250000000, "2.25 GB"},
      {3000000000000, "3 TB"},
      {INT64_MAX, "9223372.04 TB"},
      {INT64_MIN, "-9223372.04 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(fileSizeString(bytes, false, untranslated), text) << bytes;
  EXPECT_EQ(fileSizeString(0, true, untranslated), "0 bytes");
}

TEST(NumberFormats, TranslatedUnitsReplaceTheBuiltInOnes) {
  const std::map<std::string, std::string> table = {
      {"KBYTE_VALUE_TYPE", " kB"}, {"SINGLE_BYTE_VALUE_TYPE", "Byte"},
      {"UPDATE_KBYTE_VALUE_TYPE", " kilo"}, {"UPDATE_BYTE_VALUE_TYPE", " B"}};
  TextLookup lookup = [&](const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? key : it->second;
  };
  EXPECT_EQ(fileSizeString(1500, false, lookup), "1.5 kB");
  EXPECT_EQ(fileSizeString(1, false, lookup), "1 Byte");
  EXPECT_EQ(fileSizeString(2000000, false, lookup), "2 MB");  // untranslated: built in
  // The update window's texts have no built-in fallback.
  EXPECT_EQ(fileSizeString(1500, false, lookup, SizeUnitTexts::UpdateWindow), "1.5 kilo");
  EXPECT_EQ(fileSizeString(0, true, lookup, SizeUnitTexts::UpdateWindow), "0 B");
  EXPECT_EQ(fileSizeString(2000000, false, lookup, SizeUnitTexts::UpdateWindow), "2UPDATE_MBYTE_VALUE_TYPE");
  EXPECT_EQ(fileSizeString(0, false, lookup, SizeUnitTexts::UpdateWindow), "--");
}

}  // namespace
}  // namespace ha
