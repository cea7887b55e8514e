#include "p2p/ruriclient/retryafter.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string_view>

namespace kiv::p2p::ruriclient {

namespace {

// Reads an HTTP date's parts by their fixed English names and digits, whatever the process's
// locale says.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  bool Literal(std::string_view want) {
    if (text_.substr(pos_, want.size()) != want) return false;
    pos_ += want.size();
    return true;
  }
  // One of the names; gives its index.
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Exactly `digits` decimal digits; a leading space stands for a zero when `space_padded`.
  bool Number(int digits, int& value, bool space_padded = false) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
      if (pos_ >= text_.size()) return false;
      const char c = text_[pos_++];
      if (c == ' ' && space_padded && i == 0 && digits > 1) continue;
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    return true;
  }
  bool Clock(std::tm& tm) {
    return Number(2, tm.tm_hour) && Literal(":") && Number(2, tm.tm_min) && Literal(":") && Number(2, tm.tm_sec);
  }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Sun, 06 Nov 1994 08:49:37 GMT
bool ReadIMF(std::string_view text, std::tm& tm) {
  DateReader r(text);
  int day = 0, year = 0;
  return r.Name(kDays, day) && r.Literal(", ") && r.Number(2, tm.tm_mday) && r.Literal(" ") &&
         r.Name(kMonths, tm.tm_mon) && r.Literal(" ") && r.Number(4, year) && r.Literal(" ") && r.Clock(tm) &&
         r.Literal(" GMT") && r.AtEnd() && (tm.tm_year = year - 1900, true);
}

// Sunday, 06-Nov-94 08:49:37 GMT; a two-digit year below 69 is of this century, as POSIX reads it.
bool ReadRFC850(std::string_view text, std::tm& tm) {
  DateReader r(text);
  int day = 0, year = 0;
  return r.Name(kLongDays, day) && r.Literal(", ") && r.Number(2, tm.tm_mday) && r.Literal("-") &&
         r.Name(kMonths, tm.tm_mon) && r.Literal("-") && r.Number(2, year) && r.Literal(" ") && r.Clock(tm) &&
         r.Literal(" GMT") && r.AtEnd() && (tm.tm_year = year < 69 ? year + 100 : year, true);
}

// Sun Nov  6 08:49:37 1994
bool ReadAsctime(std::string_view text, std::tm& tm) {
  DateReader r(text);
  int day = 0, year = 0;
  return r.Name(kDays, day) && r.Literal(" ") && r.Name(kMonths, tm.tm_mon) && r.Literal(" ") &&
         r.Number(2, tm.tm_mday, true) && r.Literal(" ") && r.Clock(tm) && r.Literal(" ") && r.Number(4, year) &&
         r.AtEnd() && (tm.tm_year = year - 1900, true);
}

}  // namespace

std::optional<Time> ParseHTTPDate(std::string_view value) {
  for (bool (*read)(std::string_view, std::tm&) : {ReadIMF, ReadRFC850, ReadAsctime}) {
    std::tm tm{};
    if (!read(value, tm)) continue;
    if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) continue;
    const int mday = tm.tm_mday, mon = tm.tm_mon;
    const std::time_t t = ::timegm(&tm);
    // A day the month does not have (the 31st of February) would be moved into the next month.
    if (tm.tm_mday != mday || tm.tm_mon != mon) continue;
    // A time holds nanoseconds in 64 bits: years 1678 to 2261 all fit; a date outside is no date.
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    if (t < -kMaxSeconds || t > kMaxSeconds) continue;
    return Time::FromUnixSeconds(static_cast<std::int64_t>(t));
  }
  return std::nullopt;
}

Duration clientRetryAfterV3(std::string_view value, Time now) {
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec == std::errc() && end == value.data() + value.size()) {
    if (seconds > 0 && seconds <= std::numeric_limits<std::int32_t>::max()) return std::chrono::seconds(seconds);
  }
  if (auto date = ParseHTTPDate(value); date && now < *date) return *date - now;
  return Duration::zero();
}

}  // namespace kiv::p2p::ruriclient
