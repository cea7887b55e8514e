#include "cmd/kiv-host-session/badgecheck.h"

#include "host/authority/offcause.h"
#include "host/badge/visibility.h"

namespace kiv::cmd::session {

std::optional<Error> CheckBadge(Clock& clock, native::badgewindow::BadgeWindow& badge,
                                const std::function<std::optional<Error>()>& desktop) {
  int attempt = 0;
  return host::badge::CheckFailure(clock, [&]() -> std::optional<Error> {
    if (badge.xid() == 0) return host::authority::badgeRefusal("hwnd", "yes", "no");
    if (desktop) {
      if (std::optional<Error> failure = desktop()) return failure;
    }
    std::optional<native::badgewindow::Failure> f = badge.CheckOnce(attempt++);
    if (!f) return std::nullopt;
    return host::authority::badgeRefusal(f->predicate, f->expected, f->actual);
  });
}

}  // namespace kiv::cmd::session
