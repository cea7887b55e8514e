// The broker's lock order, lowest first: the stream transition and setup try-locks, the stream
// lease gate, then the management gate, then the broker's `mu`, then the authority's own locks
// (its publication lock and its state lock rank 10 and 20). `mu` is held only for short reads and
// writes of the broker's fields.
#pragma once

namespace kiv::host::broker {

inline constexpr int kRankSAS = 1;
inline constexpr int kRankStreamTransition = 2;
inline constexpr int kRankStreamSetup = 3;
inline constexpr int kRankStreamLeaseGate = 4;
inline constexpr int kRankManagementGate = 5;
inline constexpr int kRankBrokerMu = 6;
inline constexpr int kRankDeviceRevoke = 7;
inline constexpr int kRankStreamObservation = 8;
inline constexpr int kRankRecovery = 9;

}  // namespace kiv::host::broker
