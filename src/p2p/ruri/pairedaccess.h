// The paired-access file: the second form of "paired.json", belonging to one host key. For each
// principal bound to the host it holds the principal's ledger, which devices are committed, and
// the outbox of ledger events with their signalling state; entries of the first form that could
// not be migrated stay in quarantine.
//
// The reader is strict: the bytes must be the canonical encoding of their content (registry's
// DecodeHostAccessJSON), at most 1 MiB, and every cross-invariant must hold:
//   - one connector key and host id for the whole file, no two bindings of one principal;
//   - every binding's ledger is exactly what its own events fold to;
//   - every ledger event has exactly one outbox item, and every outbox item is a ledger's event;
//   - a device is committed exactly when its enroll item is "committed" or
//     "legacy-pending-signal".
// Every fault of a file is the single error registry::ErrInvalidAuthority(). Nothing is repaired.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "p2p/ruri/paired.h"

namespace kiv::p2p::ruri {

// "ruri: Host access durability uncertain; reload required"
const Error& ErrDurabilityUncertain();

// decodePairedV2, as the loader reports it: "ruri: paired v2: %w".
Result<PairedStore> readPairedAccess(std::string_view bytes);
Result<pairedFileV2> decodePairedV2(std::string_view bytes);
Result<std::string> encodePairedV2(const pairedFileV2& file);
bool validHostEnrollmentAuthorization(const pairing::AccessDeviceAuthorization& authorization,
                                      const registry::HostAccessEvent& event);
// Checks a retained copy of "paired.json" (either form) against the connector key.
Status ValidateRetainedPairedImage(std::string_view image, ByteView connector_pub);

// The first-form view of a second-form store's migrated device (PairedStore::Lookup).
std::optional<PairedEntry> LookupLegacy(const PairedStore& store, std::string_view principal);

// Durably replaces the store file by `bytes` through a protected temporary file and reads it
// back; ErrDurabilityUncertain (joined with the cause) when the result cannot be proven.
Status writePairedAccessAtomic(const std::string& path, std::string_view bytes);
// A new ".paired-access-<32 hex>.tmp" in the folder, created by createPairedAccessFile; at most
// 4 names are drawn (from `random`, 16 bytes each) before the already-exists error is returned.
struct CreatedTemp {
  std::string path;
  durable::UniqueFd file;
};
Result<CreatedTemp> createPairedAccessTemp(const std::string& folder,
                                           const std::function<Bytes(std::size_t)>& random = nullptr);
// A new file, created exclusively, readable and writable by the current account alone.
Result<durable::UniqueFd> createPairedAccessFile(const std::string& path);

}  // namespace kiv::p2p::ruri
