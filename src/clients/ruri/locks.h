// The ranks of the link client's locks, in the one order every mutation of a host's link state
// and every endpoint step takes them: the session authority's commit, the host's mutation lock,
// the lock of the object concerned (an endpoint, the fences' tables), then the vault. A status
// lock is held for a few assignments only and takes nothing after it.
#pragma once

namespace kiv::clients::ruri {

inline constexpr int kRankAuthorityCommit = 100;
inline constexpr int kRankHostMutation = 200;
inline constexpr int kRankEndpoint = 300;
inline constexpr int kRankFenceTables = 350;  // taken inside an endpoint lock to reserve a session
inline constexpr int kRankNetworkStatus = 400;
inline constexpr int kRankVault = 500;

}  // namespace kiv::clients::ruri
