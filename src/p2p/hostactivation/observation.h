// What the durable activation state says, in the one byte the serving-baseline decision reads.
// The activation store's Observe gives only the values named here; 0, 4 and 6 belong to the
// vocabulary but are never given. The serving side reads 1 to 3 as activation evidence, 4 to 9
// as evidence that is not trustworthy, and 0 or anything above 9 as unknown evidence.
#pragma once

#include <cstdint>

namespace kiv::p2p::hostactivation {

using ServingActivationObservation = std::uint8_t;

// No activation state, or its newest local record is "never".
inline constexpr ServingActivationObservation kObservedNever = 1;
// The newest local record is "pending".
inline constexpr ServingActivationObservation kObservedPending = 2;
// The newest local record is "activated".
inline constexpr ServingActivationObservation kObservedActivated = 3;
// The stored state is malformed.
inline constexpr ServingActivationObservation kObservedMalformed = 5;
// The stored state belongs to another host identity.
inline constexpr ServingActivationObservation kObservedForeignIdentity = 7;
// Locking or reading the state failed.
inline constexpr ServingActivationObservation kObservedUnreadable = 8;
// The stored state is inconsistent, repair-latched, its server mirror is not current, or its
// newest record has an unknown state word.
inline constexpr ServingActivationObservation kObservedUntrusted = 9;

}  // namespace kiv::p2p::hostactivation
