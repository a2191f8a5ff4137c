// Text forms shared by the XML side of the property-list layer.
#include <cmath>
#include <cstdio>

#include "base/plist_internal.h"

namespace ha::plist_detail {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at its end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Days before each month, counted from March: March 0, April (153 + 2) / 5 = 31, May (306 + 2) /
  // 5 = 61.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based year: day 31 of it gives mp = 157 / 153
// = 1, so d = 1 and m = 4, the first of April.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = int64_t(yoe) + era * 400 + (m <= 2);
}

// Does no bounds check: s must hold at least pos + n characters.
bool digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + unsigned(s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<double> parseXmlDate(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
    return std::nullopt;
  unsigned y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, se))
    return std::nullopt;
  // Second 60 passes and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  int64_t days = daysFromCivil(y, mo, d);
  return double(days * 86400 + h * 3600 + mi * 60 + se) - kSecondsFrom1970To2001;
}

std::optional<std::string> formatXmlDate(double t) {
  constexpr double kYear1 = -63113904000.0, kYear9999End = 252423993599.0;
  // The negated form also refuses NaN, and the range keeps the cast to int64_t below defined.
  if (!(t >= kYear1 && t < kYear9999End + 1)) return std::nullopt;
  int64_t secs = int64_t(std::floor(t)) + int64_t(kSecondsFrom1970To2001);
  // Rounds down for times before 1970: second -1 falls on day -1 with rem = 86399.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", (long long)y, m, d, unsigned(rem / 3600),
                unsigned(rem / 60 % 60), unsigned(rem % 60));
  return buf;
}

}  // namespace ha::plist_detail
