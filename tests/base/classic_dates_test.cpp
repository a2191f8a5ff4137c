// labels: unit
#include "base/classic_dates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

namespace {

// Checks the conversions between seconds counted from 2001, held in a double, and a record of
// 48-bit seconds counted from 1904 with a 16-bit fraction. record builds the inputs, and fields
// turns a result into a tuple that can be compared in one step. The GU_ functions keep the
// fraction, while the FM_ ones drop it and round differently before 2001. For both, a record of
// zero seconds means no date, and dates out of range are clamped.
UTCDateTime record(uint16_t high, uint32_t low, uint16_t fraction) {
  UTCDateTime r{};
  r.highSeconds = high;
  r.lowSeconds = low;
  r.fraction = fraction;
  return r;
}

UTCDateTime fromDate(std::optional<double> date) {
  UTCDateTime r = record(0xFFFF, 0xFFFFFFFF, 0xFFFF);  // must be overwritten entirely
  GU_UTCDateTimeFromDate(date, &r);
  return r;
}

using Fields = std::tuple<unsigned, unsigned, unsigned>;  // high, low, fraction

Fields fields(const UTCDateTime& r) { return {r.highSeconds, r.lowSeconds, r.fraction}; }

TEST(ClassicDates, OneCountsFrom1904TheOtherFrom2001) {
  // 97 years, 25 of them leap years (1904 ... 2000).
  EXPECT_EQ(kSecondsFrom1904To2001, (97ULL * 365 + 25) * 86400);
  EXPECT_EQ(GU_DateFromUTCDateTime(record(0, 3061152000u, 0)), 0.0);
  // The fraction counts 65535ths, so its largest value is a whole second and not just short of
  // one.
  EXPECT_EQ(GU_DateFromUTCDateTime(record(0, 3061152000u, 65535)), 1.0);
  // The high part counts units of 2^32 seconds: 4294967296 + 5 = 4294967301.
  EXPECT_EQ(GU_DateFromUTCDateTime(record(1, 5, 0)), 4294967301.0 - 3061152000.0);
  EXPECT_EQ(GU_DateFromUTCDateTime(record(0, 0, 0)), std::nullopt);
  EXPECT_EQ(GU_DateFromUTCDateTime(record(0, 0, 9)), std::nullopt);  // fraction alone
}

TEST(ClassicDates, FromDate) {
  EXPECT_EQ(fields(fromDate(0.0)), Fields(0, 3061152000u, 0));
  // 0.5 * 65535 is 32767.5, and the half is cut off.
  EXPECT_EQ(fields(fromDate(0.5)), Fields(0, 3061152000u, 32767));
  EXPECT_EQ(fields(fromDate(4294967301.0 - 3061152000.0)), Fields(1, 5u, 0));
  // No date is written as second 1, because zero seconds would read back as an empty record.
  EXPECT_EQ(fields(fromDate(std::nullopt)), Fields(0, 1u, 0));
  // Before the reference date whole seconds truncate toward zero and no fraction is kept.
  EXPECT_EQ(fields(fromDate(-0.5)), Fields(0, 3061152000u, 0));
  // -10.25 becomes -10, and 3061152000 - 10 = 3061151990.
  EXPECT_EQ(fields(fromDate(-10.25)), Fields(0, 3061151990u, 0));
  // Out of range: before 1904 the earliest time, beyond 48 bits the latest.
  EXPECT_EQ(fields(fromDate(-4e9)), Fields(0, 1u, 0));
  EXPECT_EQ(fields(fromDate(1e20)), Fields(0xFFFF, 0xFFFFFFFFu, 0));
  EXPECT_FALSE(GU_IsEmptyUTCDateTime(fromDate(std::nullopt)));
  // Only the seconds decide whether a record is empty; the fraction of 7 does not count.
  EXPECT_TRUE(GU_IsEmptyUTCDateTime(record(0, 0, 7)));

  for (double t : {-86400.0, 12.75, 789012345.123, 1e9 + 0.999}) {
    const std::optional<double> back = GU_DateFromUTCDateTime(fromDate(t));
    ASSERT_TRUE(back);
    // Cutting the fraction loses less than one of its steps, hence the tolerance of 1/65535
    // second.
    EXPECT_NEAR(*back, t, 1.0 / 65535) << t;
  }
}

TEST(ClassicDates, TheFileManagersFormReadsWithoutTheFraction) {
  EXPECT_EQ(FM_DateFromUTCDateTime(record(0, 3061152000u, 0)), 0.0);
  // 0x8000 is about half a second, and it is dropped without rounding up.
  EXPECT_EQ(FM_DateFromUTCDateTime(record(0, 3061152000u, 0x8000)), 0.0);
  EXPECT_EQ(FM_DateFromUTCDateTime(record(1, 5, 0xffff)), 4294967301.0 - 3061152000.0);
  EXPECT_EQ(FM_DateFromUTCDateTime(record(0, 0, 0)), std::nullopt);
  EXPECT_EQ(FM_DateFromUTCDateTime(record(0, 0, 9)), std::nullopt);
}

TEST(ClassicDates, TheFileManagersFormWritesWholeSecondsAndClampsWhatTheRecordCannotHold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double date;
    Fields expected;
  };
  // These dates round down, where the GU_ form cuts toward zero: -0.5 gives 3061151999 here and
  // 3061152000 there. NaN compares false with any bound, so clamping alone would not catch it.
  for (auto [date, expected] : {
           Case{0.0, {0, 3061152000u, 0}},
           Case{0.75, {0, 3061152000u, 0}},
           Case{-0.5, {0, 3061151999u, 0}},  // 2000-12-31 23:59:59.5 lies in the second before
           Case{4294967301.0 - 3061152000.0, {1, 5u, 0}},
           Case{nan, {0, 1u, 0}},  // no date: the earliest one that still reads as a date
           Case{-4e9, {0, 1u, 0}},
           Case{-inf, {0, 1u, 0}},
           Case{1e20, {0xFFFF, 0xFFFFFFFFu, 0}},
           Case{inf, {0xFFFF, 0xFFFFFFFFu, 0}},
       })
    EXPECT_EQ(fields(FM_UTCDateTimeFromDate(date)), expected) << date;
}

TEST(ClassicDates, Compare) {
  const UTCDateTime a = record(0, 100, 5), b = record(0, 100, 6);
  // The seconds outweigh the fraction and the high part outweighs the low: 2^32 seconds come after
  // 2^32 - 1 seconds with a full fraction.
  const UTCDateTime highBeatsLow = record(1, 0, 0), allLow = record(0, 0xFFFFFFFF, 0xFFFF);
  struct Case {
    const UTCDateTime* x;
    const UTCDateTime* y;
    int expected;
  };
  // A null record sorts before any other, and two nulls are equal.
  const Case cases[] = {
      {nullptr, &a, -1}, {&a, nullptr, 1}, {nullptr, nullptr, 0},       {&a, &a, 0},
      {&a, &b, -1},      {&b, &a, 1},      {&highBeatsLow, &allLow, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(GU_CompareUTCDateTime(c.x, c.y), c.expected);
}

}  // namespace
