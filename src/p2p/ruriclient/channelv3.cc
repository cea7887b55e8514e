#include "p2p/ruriclient/channelv3.h"

#include <charconv>
#include <ctime>
#include <limits>
#include <string>

namespace kiv::p2p::ruriclient {

std::optional<Time> ParseHTTPDate(std::string_view value) {
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
      "%a %b %e %H:%M:%S %Y",       // asctime: Sun Nov  6 08:49:37 1994
  };
  const std::string text(value);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* rest = ::strptime(text.c_str(), form, &tm);
    if (rest == nullptr || *rest != '\0') continue;
    const std::time_t t = ::timegm(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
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

LossVerdict ClassifySocketFailure(const ChannelFacts& channel, const SocketFailure& failure) {
  if (channel.fatal || channel.owner_ended) return LossVerdict::kFatal;
  const bool orderly_close = failure.close_code && (*failure.close_code == 1000 || *failure.close_code == 1001);
  // A close is its own class: an orderly one (1000, 1001) may be a loss.
  if (failure.kind == SocketErrorKind::kTooBig || (failure.close_code && !orderly_close) ||
      (failure.kind == SocketErrorKind::kOther && !failure.close_code)) {
    return LossVerdict::kFatal;
  }
  if (channel.closed) return LossVerdict::kNothing;
  if (failure.operation_ctx_ended || channel.ctx_ended) return LossVerdict::kFatal;
  if (orderly_close || failure.kind == SocketErrorKind::kNetwork) return LossVerdict::kSocketLoss;
  return LossVerdict::kFatal;
}

}  // namespace kiv::p2p::ruriclient
