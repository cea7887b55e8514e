#include "host/badge/visibility.h"

#include <array>

#include "base/context/context.h"
#include "host/authority/offcause.h"

namespace kiv::host::badge {

std::optional<Error> CheckFailure(Clock& clock, const std::function<std::optional<Error>()>& once) {
  static constexpr std::array<Duration, 3> kPauses = {std::chrono::milliseconds(10), std::chrono::milliseconds(20),
                                                      std::chrono::milliseconds(40)};
  const Context background = Context::Background(clock);
  std::optional<Error> result = once();
  for (Duration pause : kPauses) {
    const authority::BadgeFailure* f = result ? As<authority::BadgeFailure>(*result) : nullptr;
    if (f == nullptr || f->actual != "unavailable") break;
    (void)background.Sleep(pause);  // a background context never ends early
    result = once();
  }
  return result;
}

}  // namespace kiv::host::badge
