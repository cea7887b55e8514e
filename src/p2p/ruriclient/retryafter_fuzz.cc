// The reading of a "Retry-After" value on arbitrary bytes: it never crashes, never asks for a
// negative wait, and asks for more than 2^31 - 1 seconds only for a date that far ahead; a date it
// reads is one a time can hold, and a date ahead is the wait asked for.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "base/clock/clock.h"
#include "p2p/ruriclient/retryafter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  using namespace kiv::p2p::ruriclient;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Time now = Time::FromUnixSeconds(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  const Duration wait = clientRetryAfterV3(text, now);
  if (wait < Duration::zero()) std::abort();
  const auto date = ParseHTTPDate(text);
  if (date) {
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    if (date->UnixSeconds() < -kMaxSeconds || date->UnixSeconds() > kMaxSeconds) std::abort();
    if (now < *date && wait != *date - now) {
      // Only a count of seconds is read before a date, and a date never parses as a count.
      std::abort();
    }
  } else if (wait > std::chrono::seconds(std::numeric_limits<std::int32_t>::max())) {
    std::abort();
  }
  return 0;
}
