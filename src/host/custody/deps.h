// What this component takes from the sharing authority, and the stand-ins for what it does not
// offer in the shape the update state files need.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/authority/policy.h"
#include "host/authority/update.h"

namespace kiv::host::custody {

inline constexpr std::string_view kScopeAttendedStream = authority::kScopeAttendedStream;
inline constexpr std::string_view kScopeFreshDevNativeRDP = authority::kScopeFreshDevNativeRDP;
inline constexpr std::string_view kScopeUnattendedStream = authority::kScopeUnattendedStream;

using Digest = authority::Digest;
using ID16 = authority::ID16;

inline constexpr uint32_t kModeNativeRDP = authority::kModeNativeRDP;
inline constexpr uint32_t kModeStream = authority::kModeStream;
inline constexpr uint32_t kModeLocalVNC = authority::kModeLocalVNC;

// The authority's durable sharing policy and its rules.
using Policy = authority::Policy;
// A reference, not an overload, so an unqualified call finds this one rule and no other.
inline constexpr auto& Valid = authority::Valid;

bool IsStreamScope(std::string_view scope);

}  // namespace kiv::host::custody

#include <functional>

#include "base/error/error.h"

namespace kiv::host::custody {

// Stands for the authority's OFF diagnostic reporting (event 606 of type error under the source
// KIVHostBroker, with a cause holding only a path and an error, none for a step that succeeded).
// The implementation writes the event from a task of its own, so callers never wait for the
// event log.
using OffReport = std::function<void(const std::string& path, const std::optional<Error>& err)>;

}  // namespace kiv::host::custody

#include "host/machineservice/peer.h"

namespace kiv::host::custody {

// The update records are the authority's (authority::UpdateSettings, authority::UpdateStatus,
// which the status file holds in UpdateStatusTable's form, and authority::UpdateSettingsChange).
inline bool ValidSettings(const authority::UpdateSettings& s) { return s.Valid(); }

}  // namespace kiv::host::custody
