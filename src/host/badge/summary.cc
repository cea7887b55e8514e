#include "host/badge/summary.h"

#include <fmt/format.h>

namespace kiv::host::badge {

std::string_view SharingModeName(uint64_t mode) {
  switch (mode) {
    case 3: return "local VNC";
    case 2: return "Stream";
    default: return "native RDP";
  }
}

std::string SummaryText(uint64_t mode, uint64_t notice_total, uint64_t notice_seen,
                        const machineservice::NoticeSummary& summary, uint64_t active, bool sharing_resumed) {
  const std::string_view name = SharingModeName(mode);
  std::string text;
  if (notice_seen >= notice_total) {
    text = fmt::format("KIV Host \u2014 sharing enabled / {}\n{} active; Stop sharing", name, active);
  } else {
    text = fmt::format(
        "KIV Host \u2014 sharing enabled / {}\nSince last notice: {} starts, {} connection attempts, {} ends\n{} "
        "active; Stop sharing",
        name, summary.Starts, summary.Connections, summary.Ends, active);
    if (summary.Truncated) text += " (bounded history)";
  }
  if (sharing_resumed) text += "\nSharing resumed after screen lock";
  return text;
}

}  // namespace kiv::host::badge
