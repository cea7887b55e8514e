// The forget fences a local forget leaves under the principal prefix ("local-forgotten/" host ID
// "/" "*" or a target tag), as the pin reads and writes consult them: a fence refuses the host
// or target it names until a new pairing of the host commits and clears it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/lenient.h"
#include "clients/ruri/records.h"
#include "clients/vault/certtrust/certtrust.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::ruri {

// The stored fence: whether its forget is under way, and the pairings admitted since.
struct freshForgetOperations {
  bool Active = false;
  std::vector<std::string> Operations;

  bool operator==(const freshForgetOperations&) const = default;
  static const json::LenientMembers<freshForgetOperations>& Members();
};

Result<std::string> EncodeFence(const freshForgetOperations& fence);

// One profile deletion in progress, stored without a principal prefix under
// "local/ruri-profile-delete/v1/" Scope "/" ProfileID, so one listing finds every principal's.
struct LocalForgetIntent {
  std::int64_t V = 0;
  std::string Scope;
  std::string ProfileID;
  std::string ProfileLogicalID;
  std::string Principal;
  std::string CredentialLogicalID;
  std::string DeviceCredentialID;
  std::uint64_t ExpectedGeneration = 0;
  std::string RuriRef;
  std::string HostID;
  std::string ConnectorSHA256;
  std::string Tag;
  bool ForgetHost = false;
  bool ForgetTarget = false;

  bool operator==(const LocalForgetIntent&) const = default;
  static const json::LenientMembers<LocalForgetIntent>& Members();

  bool valid() const;
  // The certificate pin scope of an rdp or stream target; nothing for vnc.
  std::optional<vault::certtrust::PinScope> certificateScope() const;
};

// The key of an intent.
std::string LocalForgetKey(const LocalForgetIntent& intent);

// Stores the fence of a host and suffix with the active flag and no operations.
Status putForgetFenceTx(vault::Tx& tx, std::string_view prefix, std::string_view host_id, std::string_view suffix,
                        bool active);
// "ruri enrollment non-serving" while an intent of the principal and host is stored.
Status activeForgetTx(vault::Tx& tx, std::string_view principal, std::string_view host_id);
// The small code a forget diagnostic row carries for an error (0 for none).
std::uint8_t forgetErrorEnum(const std::optional<Error>& err);

// The fence key of a host and a suffix ("*" or a target tag).
std::string ForgetFenceKey(std::string_view prefix, std::string_view host_id, std::string_view suffix);

// "ruri enrollment non-serving" when a fence of the whole host, or of the tag (when not empty),
// is stored; other vault errors are returned.
Status checkForgetFence(vault::Store& store, std::string_view prefix, std::string_view host_id, std::string_view tag);
// At the start of a pin transaction: an active fence refuses the pairing; registering lists the
// pairing's operation in every fence of its host and targets, checking finds it listed.
Status admitFreshForgetTx(vault::Tx& tx, std::string_view prefix, bool registering, const PendingPin& pending);
// After a pin committed: its host's fences and the deletion marks of its certificate pins go.
Status clearVerifiedForgetTx(vault::Tx& tx, std::string_view prefix, const HostPinRecord& pin);

}  // namespace kiv::clients::ruri
