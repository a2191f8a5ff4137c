#pragma once
// The classic UTCDateTime record and the platform's dates (seconds since 2001-01-01 UTC,
// as ha::Value keeps them). The fraction counts 1/65535 of a second in these conversions.
#include <cstdint>
#include <optional>

#include "base/classic_types.h"

// Seconds between 1904-01-01 and 2001-01-01.
inline constexpr uint64_t kSecondsFrom1904To2001 = 3061152000ULL;

// True when both seconds fields are 0, whatever the fraction.
bool GU_IsEmptyUTCDateTime(const UTCDateTime& record);
// Seconds since 2001-01-01, or nothing for an empty record.
std::optional<double> GU_DateFromUTCDateTime(const UTCDateTime& record);
// Without a date: lowSeconds 1 (the earliest non-empty time). Whole seconds are truncated
// toward zero. Dates before 1904 become that earliest time too, dates beyond the 48-bit
// range the latest one; a fraction is kept only when it is positive.
void GU_UTCDateTimeFromDate(std::optional<double> secondsSince2001, UTCDateTime* record);
// The file manager's form of the two conversions, which carries whole seconds only.
// Reading ignores the fraction; nothing for an empty record.
std::optional<double> FM_DateFromUTCDateTime(const UTCDateTime& record);
// Seconds since 1904 truncated toward zero, fraction 0. A date that is not a number or lies
// before 1904 becomes the earliest non-empty time (lowSeconds 1), so that it still reads
// back as a date; a date beyond the 48-bit range becomes the latest one.
UTCDateTime FM_UTCDateTimeFromDate(double secondsSince2001);
// -1, 0, 1; a null record sorts first. Fields compare as unsigned numbers.
int GU_CompareUTCDateTime(const UTCDateTime* a, const UTCDateTime* b);

// The catalog record's form of a time since 1970 (seconds and nanoseconds), exactly, without
// floating point: 1970 itself (seconds 0) is a date like any other, and only a time at 1904's
// first second leaves the seconds fields 0, the record's "no date", which reads back as that
// time; a time before 1904 becomes the earliest non-empty time, one beyond the 48-bit range
// the latest; the fraction is floor(nanoseconds * 65535 / 10^9).
UTCDateTime GU_UTCDateTimeFromUnixTime(int64_t seconds, uint32_t nanoseconds);
// The inverse: the seconds since 1970 and the fewest nanoseconds whose fraction is the
// record's, so that a time written and read back gives the same record for every fraction
// from 0 to 65534 (65535 reads back as 65534).
void GU_UnixTimeFromUTCDateTime(const UTCDateTime& record, int64_t* seconds, uint32_t* nanoseconds);
