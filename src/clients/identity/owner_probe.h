// The identity store's update compatibility probe: run by a client started to test a staged
// update, over a probe folder that step n - 1 (an older build or an earlier run) left behind. It
// proves that this build opens the custody key and session journal written there, finds the
// account that step checkpointed and reads the fence record it sealed, then leaves the same kinds
// of data for step n + 1.
//
// Layout under the probe folder P: P/identity (private) holds the custody key "custody.dpapi" and
// the fixture record "update-fixture.record"; the journal has a folder of its own,
// P/identity-session, as the identity owner keeps it beside the custody's folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::clients::identity {

inline constexpr std::string_view kFixtureRecordName = "update-fixture.record";
// The fixture account's object id: fixed across steps and builds.
inline constexpr std::string_view kFixtureObjectID = "00000000-0000-4000-8000-000000000001";

// `configured_tenant` is the tenant id the journal requires of every account.
Status ProbeUpdateCompatibility(const std::string& folder, uint64_t step, const std::string& configured_tenant,
                                platform::DataProtection protection);

}  // namespace kiv::clients::identity
