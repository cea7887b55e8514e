// The badge's text: the initial notice, and the summary of the sharing mode, the notices the
// user has not seen yet and the live connections.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/machineservice/publicdetail.h"

namespace kiv::host::badge {

inline constexpr std::string_view kInitialBadgeText = "KIV Host \u2014 sharing enabled\nSharing started\nStop sharing";

// "local VNC" for mode 3, "Stream" for mode 2, "native RDP" for every other mode.
std::string_view SharingModeName(uint64_t mode);

// The text SummaryForMode draws for the values of a detail: the short form when every notice
// was seen, else the counters since the last notice (" (bounded history)" when truncated); a
// line on resumed sharing last.
std::string SummaryText(uint64_t mode, uint64_t notice_total, uint64_t notice_seen,
                        const machineservice::NoticeSummary& summary, uint64_t active, bool sharing_resumed);

}  // namespace kiv::host::badge
