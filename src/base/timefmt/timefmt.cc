#include "base/timefmt/timefmt.h"

#include <array>

namespace kiv::timefmt {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinWholeSeconds = -62'167'219'200;
constexpr int64_t kMaxWholeSeconds = 253'402'300'799;

Error Invalid(std::string_view why) { return Error::Wrap("", ErrInvalidTime(), why); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at text[pos]; false if any is not a digit or the text is too short.
bool Digits(std::string_view text, size_t pos, size_t n, unsigned& out) {
  if (pos + n > text.size()) return false;
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

bool Expect(std::string_view text, size_t pos, char c) { return pos < text.size() && text[pos] == c; }

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

void AppendDigits(std::string& out, int64_t value, int width) {
  std::array<char, 20> buf{};
  int n = 0;
  do {
    buf[static_cast<size_t>(n++)] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[static_cast<size_t>(--n)]);
}

// "YYYY-MM-DDTHH:MM:SS" of whole Unix seconds whose year has four digits.
std::string WholeSeconds(int64_t secs) {
  int64_t days = secs >= 0 ? secs / kSecondsPerDay : -((-secs - 1) / kSecondsPerDay) - 1;
  int64_t sod = secs - days * kSecondsPerDay;
  CivilDate date = CivilFromDays(days);
  std::string out;
  out.reserve(30);
  AppendDigits(out, date.year, 4);
  out.push_back('-');
  AppendDigits(out, date.month, 2);
  out.push_back('-');
  AppendDigits(out, date.day, 2);
  out.push_back('T');
  AppendDigits(out, sod / 3600, 2);
  out.push_back(':');
  AppendDigits(out, sod / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, sod % 60, 2);
  return out;
}

int64_t FractionOf(Time t) {
  int64_t nanos = t.UnixNanos() % kNanosPerSecond;
  return nanos < 0 ? nanos + kNanosPerSecond : nanos;
}

// An instant as the grammar gives it: whole Unix seconds (floored) and the nanoseconds after them.
struct Instant {
  int64_t secs = 0;
  int64_t fraction = 0;  // 0 .. 999999999
};

Result<Instant> ParseInstant(std::string_view text) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, year) || !Expect(text, 4, '-') || !Digits(text, 5, 2, month) ||
      !Expect(text, 7, '-') || !Digits(text, 8, 2, day)) {
    return Fail(Invalid(": malformed date"));
  }
  if (!(Expect(text, 10, 'T') || Expect(text, 10, 't'))) return Fail(Invalid(": missing T separator"));
  if (!Digits(text, 11, 2, hour) || !Expect(text, 13, ':') || !Digits(text, 14, 2, minute) ||
      !Expect(text, 16, ':') || !Digits(text, 17, 2, second)) {
    return Fail(Invalid(": malformed time of day"));
  }
  if (month < 1 || month > 12) return Fail(Invalid(": month out of range"));
  if (day < 1 || day > DaysInMonth(year, month)) return Fail(Invalid(": day out of range"));
  if (hour > 23) return Fail(Invalid(": hour out of range"));
  if (minute > 59) return Fail(Invalid(": minute out of range"));
  if (second > 59) return Fail(Invalid(": second out of range"));

  size_t pos = 19;
  int64_t fraction = 0;
  if (Expect(text, pos, '.')) {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
      if (++digits > 9) return Fail(Invalid(": more than nine fraction digits"));
      fraction = fraction * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return Fail(Invalid(": empty fraction"));
    for (size_t i = digits; i < 9; ++i) fraction *= 10;
  }

  int64_t offset = 0;
  if (Expect(text, pos, 'Z') || Expect(text, pos, 'z')) {
    ++pos;
  } else if (Expect(text, pos, '+') || Expect(text, pos, '-')) {
    int64_t sign = text[pos] == '-' ? -1 : 1;
    unsigned oh = 0, om = 0;
    if (!Digits(text, pos + 1, 2, oh) || !Expect(text, pos + 3, ':') || !Digits(text, pos + 4, 2, om)) {
      return Fail(Invalid(": malformed offset"));
    }
    if (oh > 23 || om > 59) return Fail(Invalid(": offset out of range"));
    offset = sign * (static_cast<int64_t>(oh) * 3600 + static_cast<int64_t>(om) * 60);
    pos += 6;
  } else {
    return Fail(Invalid(": missing offset"));
  }
  if (pos != text.size()) return Fail(Invalid(": trailing characters"));

  int64_t days = DaysFromCivil(CivilDate{year, month, day});
  // Years 0000..9999 keep this well inside int64.
  return Instant{days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset, fraction};
}

}  // namespace

const Error& ErrInvalidTime() {
  static const Error err = Error::New("invalid RFC 3339 time");
  return err;
}

unsigned DaysInMonth(int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

// Days from civil and back: the era-based proleptic Gregorian arithmetic (400-year eras of
// 146097 days, years counted from March so the leap day falls at the end).
int64_t DaysFromCivil(CivilDate date) {
  int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t m = date.month;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<int64_t>(date.day) - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t days) {
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  CivilDate out;
  out.year = yoe + era * 400 + (m <= 2 ? 1 : 0);
  out.month = static_cast<unsigned>(m);
  out.day = static_cast<unsigned>(d);
  return out;
}

std::string FormatSeconds(Time t) {
  // A Time spans about 1677..2262, so the year always has four digits and no sign.
  std::string out = WholeSeconds(t.UnixSeconds());
  out.push_back('Z');
  return out;
}

std::string Format(Time t) {
  std::string out = WholeSeconds(t.UnixSeconds());
  if (int64_t nanos = FractionOf(t); nanos != 0) {
    int width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out.push_back('.');
    AppendDigits(out, nanos, width);
  }
  out.push_back('Z');
  return out;
}

Result<Time> Parse(std::string_view text) {
  Result<Instant> in = ParseInstant(text);
  if (!in) return Fail(in.error());
  int64_t secs = in->secs;
  int64_t fraction = in->fraction;
  // Before the epoch, with a fraction, scale the next second and step back from it: the earliest
  // instants kiv::Time holds lie in a second whose start it cannot hold.
  if (secs < 0 && fraction > 0) {
    secs += 1;
    fraction -= kNanosPerSecond;
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, fraction, &ns)) {
    return Fail(Invalid(": outside the representable range"));
  }
  return Time::FromUnixNanos(ns);
}

Result<int64_t> ParseUnixSeconds(std::string_view text) {
  Result<Instant> in = ParseInstant(text);
  if (!in) return Fail(in.error());
  return in->secs;
}

Result<std::string> FormatUnixSeconds(int64_t secs) {
  if (secs < kMinWholeSeconds || secs > kMaxWholeSeconds) return Fail(Invalid(": outside the years 0000 to 9999"));
  std::string out = WholeSeconds(secs);
  out.push_back('Z');
  return out;
}

}  // namespace kiv::timefmt
