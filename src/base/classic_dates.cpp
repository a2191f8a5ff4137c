/*
 * Converts between the classic record, which counts seconds from 1904 in 48 bits, and two other
 * clocks: floating-point seconds since 2001 and integer Unix time. Seconds of 0 mean no date, so
 * the writers turn times before 1904 into 1 and times past the range into the 48-bit maximum. The
 * GU_ conversions carry the fraction; the FM_ pair drops it.
 */
#include "base/classic_dates.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kFractionScale = 65535.0;
constexpr uint64_t kLatestSeconds = (uint64_t(1) << 48) - 1;

uint64_t secondsOf(const UTCDateTime& r) { return uint64_t(r.highSeconds) << 32 | r.lowSeconds; }

// Whole seconds since 1904 within what the record holds: 1 for NaN and times before the
// origin (0 would read as "no date"), the 48-bit maximum beyond it.
UTCDateTime recordOfSeconds(double since1904) {
  UTCDateTime r{};
  // The range is tested before the cast, because converting a NaN or an out-of-range double to
  // uint64_t is undefined.
  const uint64_t seconds = std::isnan(since1904) || since1904 < 0 ? 1
                           : since1904 >= double(kLatestSeconds)  ? kLatestSeconds
                                                                  : uint64_t(since1904);
  r.highSeconds = uint16_t(seconds >> 32);
  r.lowSeconds = uint32_t(seconds);
  return r;
}

}  // namespace

bool GU_IsEmptyUTCDateTime(const UTCDateTime& record) { return secondsOf(record) == 0; }

std::optional<double> GU_DateFromUTCDateTime(const UTCDateTime& record) {
  const uint64_t seconds = secondsOf(record);
  if (seconds == 0) return std::nullopt;
  double date = double(seconds) - double(kSecondsFrom1904To2001);
  // A fraction of 65535 adds a full second, so it reads the same as the next second with fraction
  // 0.
  if (record.fraction != 0) date += record.fraction / kFractionScale;
  return date;
}

void GU_UTCDateTimeFromDate(std::optional<double> secondsSince2001, UTCDateTime* record) {
  if (!secondsSince2001 || std::isnan(*secondsSince2001)) {
    *record = recordOfSeconds(-1);
    return;
  }
  const double t = *secondsSince2001;
  const double whole = std::trunc(t);
  *record = recordOfSeconds(whole + double(kSecondsFrom1904To2001));
  const double fraction = (t - whole) * kFractionScale;  // NaN for infinities
  // 1.5 gives whole 1 and fraction 32767; -1.5 gives whole -1 and no fraction. A date clamped to
  // the earliest time keeps fraction 0.
  if (fraction > 0 && whole + double(kSecondsFrom1904To2001) >= 0) record->fraction = uint16_t(fraction);
}

std::optional<double> FM_DateFromUTCDateTime(const UTCDateTime& record) {
  const uint64_t seconds = secondsOf(record);
  if (seconds == 0) return std::nullopt;
  return double(seconds) - double(kSecondsFrom1904To2001);
}

UTCDateTime FM_UTCDateTimeFromDate(double secondsSince2001) {
  // Truncating after the shift rounds dates between 1904 and 2001 down: -1.5 becomes 3061151998
  // here but 3061151999 in GU_UTCDateTimeFromDate.
  return recordOfSeconds(std::trunc(secondsSince2001 + double(kSecondsFrom1904To2001)));
}

int GU_CompareUTCDateTime(const UTCDateTime* a, const UTCDateTime* b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  // Seconds fit in 48 bits, so seconds and fraction order as one 64-bit key.
  const uint64_t ka = secondsOf(*a) << 16 | a->fraction;
  const uint64_t kb = secondsOf(*b) << 16 | b->fraction;
  return ka < kb ? -1 : (kb < ka ? 1 : 0);
}

namespace {
constexpr int64_t kSecondsFrom1904To1970 = 2082844800;
constexpr uint64_t kNanoseconds = 1000000000;
}  // namespace

UTCDateTime GU_UTCDateTimeFromUnixTime(int64_t seconds, uint32_t nanoseconds) {
  UTCDateTime r{};
  // 1970 itself is a date like any other: only 1904's first second gives the record's zero.
  const int64_t since1904 = seconds + kSecondsFrom1904To1970;
  const uint64_t s = since1904 < 0 ? 1 : std::min<uint64_t>(uint64_t(since1904), kLatestSeconds);
  r.highSeconds = uint16_t(s >> 32);
  r.lowSeconds = uint32_t(s);
  if (nanoseconds != 0) r.fraction = uint16_t(uint64_t(std::min<uint64_t>(nanoseconds, kNanoseconds - 1)) * 65535 / kNanoseconds);
  return r;
}

void GU_UnixTimeFromUTCDateTime(const UTCDateTime& record, int64_t* seconds, uint32_t* nanoseconds) {
  *seconds = int64_t(secondsOf(record)) - kSecondsFrom1904To1970;
  // Rounding down would lose a step on the way back: fraction 32767 gives 499992371 ns, which
  // converts to 32767 again, while 499992370 would give 32766.
  const uint64_t ns = (uint64_t(record.fraction) * kNanoseconds + 65534) / 65535;  // rounded up
  *nanoseconds = uint32_t(std::min<uint64_t>(ns, kNanoseconds - 1));
}
