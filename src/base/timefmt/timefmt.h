// RFC 3339 text forms of kiv::Time.
//
// Output is always UTC with the zone written as "Z":
//   Format        "2006-01-02T15:04:05.999999999Z" with the fraction the time has (trailing zeros
//                 dropped, no fraction at all when it is zero);
//   FormatSeconds "2006-01-02T15:04:05Z", the fraction cut off (the time is floored to its second).
//
// Parse accepts the RFC 3339 date-time grammar: a four-digit year 0000-9999, month, day valid for
// that month (leap years Gregorian), hour 00-23, minute 00-59, second 00-59, an optional fraction
// of 1 to 9 digits, and an offset "Z" or "+hh:mm"/"-hh:mm" (hh 00-23, mm 00-59; "-00:00" is read
// as UTC). The separators "T" and "Z" may also be written "t" and "z": the RFC's grammar is
// case-insensitive there and says so explicitly, so refusing them would refuse valid input.
// Callers that need one exact form (say, whole seconds with "Z") parse, format again and compare.
//
// Refused: a leap second (second 60: kiv::Time has no way to hold one), a space or anything else
// in place of "T", more than nine fraction digits, a missing offset, signs or white space anywhere,
// and instants outside what kiv::Time holds (about the years 1677 to 2262).
//
// For whole seconds that may lie beyond what kiv::Time holds (times in stored records, which
// may name any instant the text form can write), ParseUnixSeconds reads the same grammar and gives
// the instant's Unix seconds (the fraction floored off), and FormatUnixSeconds writes
// "2006-01-02T15:04:05Z" for any instant from 0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z and
// refuses the rest; neither goes through kiv::Time's nanoseconds.
//
// The calendar arithmetic is the proleptic Gregorian one, done here without the C library, so
// the results never depend on TZ or the locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"

namespace kiv::timefmt {

// "invalid RFC 3339 time": every refusal of Parse is this error (wrapped with the reason).
const Error& ErrInvalidTime();

std::string Format(Time t);
std::string FormatSeconds(Time t);
Result<Time> Parse(std::string_view text);
Result<int64_t> ParseUnixSeconds(std::string_view text);
Result<std::string> FormatUnixSeconds(int64_t secs);

// The civil calendar, exposed for callers that work in days.
struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  auto operator<=>(const CivilDate&) const = default;
};
// Days since 1970-01-01 of a proleptic Gregorian date (negative before it). The date must be
// valid (see DaysInMonth).
int64_t DaysFromCivil(CivilDate date);
CivilDate CivilFromDays(int64_t days);
unsigned DaysInMonth(int64_t year, unsigned month);

}  // namespace kiv::timefmt
