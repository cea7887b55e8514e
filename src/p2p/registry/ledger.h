// The host-access ledger: for one authority (principal, host id, connector key) an append-only,
// hash-chained list of host-signed events. An enroll event carries the host's signed grant for one
// device key; a revoke event withdraws it. Folding the events in order gives HostAccessState.
//
// Every operation is a pure function of its arguments: none reads a clock, a file or a global,
// and none changes its inputs. Verifiers only answer true or false. Everything that fails reports
// one of two fixed errors: ErrInvalidAuthority for a record that does not belong to the authority
// or is malformed or badly signed, ErrConflict for a well-signed event that does not fit the
// chain (revision, previous head, a reused transaction id with other content, a duplicate
// enrollment, an unknown or already revoked device, a full ledger).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/names.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/ledgerrecords.h"

namespace kiv::p2p::registry {

const Error& ErrInvalidAuthority();  // "registry: invalid Host access authority"
const Error& ErrConflict();          // "registry: Host access revision, fork or transaction conflict"

inline constexpr std::uint64_t kMaxRevision = 9007199254740991ull;  // 2^53 - 1
inline constexpr std::size_t kMaxLabelBytes = 512;
inline constexpr std::size_t kMaxLabelCharacters = 128;

// SHA-256 of the device-id input, as 64 lower-case hex digits; empty unless the key is 32 bytes.
std::string DeviceID(ByteView device_pub);

// At most 512 bytes of valid UTF-8, at most 128 code points, none of general category Cc or Cf.
// The empty label is accepted.
bool ValidAccessLabel(std::string_view label);

// Absent, or YYYY-MM-DDTHH:MM:SSZ exactly as UTC formats it again, after the Unix epoch.
bool ValidAccessTime(const json::Ref<std::string>& at);

bool VerifyHostGrant(std::string_view principal, std::string_view host_id, ByteView connector_pub,
                     const HostDeviceGrant& grant);
// Signs with the 64-byte host key (seed, then the connector key) and verifies the result for the
// grant's own principal and host id; ErrInvalidAuthority on any failure.
Result<HostDeviceGrant> SignHostGrant(const Secret& host_priv, const HostDeviceGrant& unsigned_grant);

bool VerifyHostEvent(std::string_view principal, std::string_view host_id, ByteView connector_pub,
                     const HostAccessEvent& event);
Result<HostAccessEvent> SignHostEvent(const Secret& host_priv, const HostAccessEvent& unsigned_event);

// An empty state (revision 0, a zero head, no devices, no events) of a well-formed authority.
Result<HostAccessState> NewHostAccess(std::string_view principal, std::string_view host_id,
                                      ByteView connector_pub);
// The state after one more event. A replay of an event already applied (same bytes and
// signature under its transaction id) gives the state unchanged.
Result<HostAccessState> ApplyHostAccess(const HostAccessState& state, const HostAccessEvent& event);
Result<HostAccessState> FoldHostAccess(std::string_view principal, std::string_view host_id,
                                       ByteView connector_pub, const std::vector<HostAccessEvent>& events);
// A stored state is exactly what its own events fold to (labels only checked for form).
Status ValidateHostAccess(std::string_view principal, std::string_view host_id, ByteView connector_pub,
                          const HostAccessState& state);
// A copy that shares nothing with the input (the records are values, so a copy is deep).
HostAccessState CloneHostAccess(const HostAccessState& state);

}  // namespace kiv::p2p::registry
