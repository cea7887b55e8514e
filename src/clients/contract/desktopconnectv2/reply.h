// The desktop-connect v2 reply envelope: the result union its command selects (or the domain
// failure of a refused command), its JSON decoding and encoding, and ValidateReply, which puts a
// reply through the contract boundary with this family's semantic check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "clients/contract/desktopconnectv2/delivery.h"
#include "clients/contract/desktopconnectv2/state.h"
#include "contract/boundary/security.h"
#include "contract/validation/registry.h"

namespace kiv::clients::contract::desktopconnectv2 {

const Error& ErrUnknownDesktopReplyCommand();  // "unknown desktop reply command"

inline constexpr std::string_view kReplyOperation = "ipc.desktop-connect-v2.reply";

// A refused command's result: "class", "code" (upper case) and "retryable".
struct DesktopDomainFailure {
  std::string Class;
  std::string Code;
  bool Retryable = false;
  static const json::Table<DesktopDomainFailure>& JsonTable();
};

// A delivery-read result: at most 8 signed deliveries and whether the page must resync.
struct DesktopDeliveryReadResult {
  std::vector<DesktopSignedDelivery> deliveries;
  bool resync_required = false;
  static const json::Table<DesktopDeliveryReadResult>& JsonTable();
};

// The result union: at most one branch set. The failure, the delivery read and the saved RDP
// profile are typed records; every other result is kept as the object the reply schema admitted.
struct DesktopReplyResult {
  std::optional<json::Value> WorkspaceHistorical;
  std::optional<json::Value> WorkspaceControl;
  std::optional<json::Value> WorkspaceLocalWithdrawal;
  std::optional<DesktopDomainFailure> Failure;
  std::optional<json::Value> Bootstrap;
  std::optional<json::Value> Snapshot;
  std::optional<json::Value> Subscription;
  std::optional<json::Value> Unsubscribe;
  std::optional<json::Value> PrepareIntent;
  std::optional<DesktopDeliveryReadResult> DeliveryRead;
  std::optional<json::Value> Library;
  std::optional<json::Value> SavedProfile;  // SSH
  std::optional<json::Value> SavedVncProfile;
  std::optional<DesktopSavedRdpProfile> SavedRdpProfile;
  std::optional<json::Value> DeletedProfile;
  std::optional<json::Value> DeletedCredential;
  std::optional<json::Value> Credentials;
  std::optional<json::Value> NativeInteraction;
  std::optional<json::Value> SessionList;
  std::optional<json::Value> SessionDetail;
  std::optional<json::Value> CanvasRect;
  std::optional<json::Value> HostKeyResponse;
};

struct DesktopConnectReply {
  std::int64_t V = 0;
  std::string MessageType;
  std::string Reply;
  std::string Command;
  std::string Method;
  std::string RequestNonce;
  bool OK = false;
  DesktopReplyResult Result;
};

// Decodes a reply: the envelope, then the result as a domain failure when "ok" is false, or as
// the record its command selects (ErrUnknownDesktopReplyCommand for a command without one).
Result<DesktopConnectReply> DecodeDesktopConnectReply(std::string_view json_text);
// The same from a parse of `json_text` (the text gives the saved RDP profile its raw members).
Result<DesktopConnectReply> DecodeDesktopConnectReplyValue(const json::Value& value, std::string_view json_text);

// Encodes in declared member order; the result must hold exactly one branch.
Result<json::Value> EncodeDesktopReplyResult(const DesktopReplyResult& result);
// The same from a result handed over: its branch is moved, not copied.
Result<json::Value> EncodeDesktopReplyResult(DesktopReplyResult&& result);
Result<json::Value> EncodeDesktopConnectReply(const DesktopConnectReply& reply);

// The family's semantic check of a decoded reply: its command stands in the RDP and VNC domain
// catalogue under the reply's "method", "reply" is the command and ".reply", and the request
// nonce is set ("DESKTOP_REPLY_ROUTE_MISMATCH"); a successful delivery read holds its record
// ("DESKTOP_DELIVERY_RESULT_MISSING") whose deliveries pass the carrier check and carry the
// reply's request nonce as their read nonce ("DESKTOP_DELIVERY_INVALID").
kiv::contract::validation::Result CheckReplySemantics(const DesktopConnectReply& reply);

// The inbound check at entries/desktop-connect/v2/reply under "ipc.desktop-connect-v2.reply",
// then the semantic check above ("DESKTOP_REPLY_DECODE" when the reply does not decode). Fills
// `out` only on success.
Status ValidateReply(ByteView document,
                     const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& authenticated,
                     const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& expected,
                     DesktopConnectReply& out);

}  // namespace kiv::clients::contract::desktopconnectv2
