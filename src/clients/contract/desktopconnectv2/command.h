// The desktop-connect v2 command envelope: the request union the command selects, the intent
// actions a prepare request carries, their JSON decoding and encoding, the request nonce of a
// command, and ValidateCommand, which puts a document through the contract boundary with this
// family's semantic check. The client-connect v3 family decodes its commands into the same record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "clients/contract/workspacev3/records.h"
#include "contract/boundary/security.h"
#include "contract/validation/registry.h"

namespace kiv::clients::contract::desktopconnectv2 {

const Error& ErrUnknownDesktopConnectCommand();  // "unknown desktop connect command"
const Error& ErrUnknownIntentCommand();          // "unknown intent command"
const Error& ErrInvalidPairedHostDraftBranch();  // "invalid paired Host draft branch"
const Error& ErrInvalidProfileDraftBranch();     // "invalid profile draft branch"
const Error& ErrMultipleUnionBranches();         // "multiple union branches"
const Error& ErrMissingUnionBranch();            // "missing union branch"

// ---- Request records ------------------------------------------------------------------------

struct DesktopBootstrapRequest {
  std::string CatalogDigest;
  std::string RequestNonce;
  static const json::Table<DesktopBootstrapRequest>& JsonTable();
};

struct DesktopContextRequest {
  std::int64_t ContextGeneration = 0;
  std::string RequestNonce;
  static const json::Table<DesktopContextRequest>& JsonTable();
};

struct DesktopSubscribeRequest {
  std::int64_t ContextGeneration = 0;
  std::vector<std::string> Topics;
  std::string RequestNonce;
  static const json::Table<DesktopSubscribeRequest>& JsonTable();
};

struct DesktopSubscriptionRequest {
  std::int64_t ContextGeneration = 0;
  std::string SubscriptionID;
  std::int64_t SubscriptionGeneration = 0;
  std::string RequestNonce;
  static const json::Table<DesktopSubscriptionRequest>& JsonTable();
};

struct DesktopReadDeliveriesRequest {
  std::int64_t ContextGeneration = 0;
  std::string SubscriptionID;
  std::int64_t SubscriptionGeneration = 0;
  std::optional<std::string> AfterDeliveryId;
  std::string RequestNonce;
  static const json::Table<DesktopReadDeliveriesRequest>& JsonTable();
};

struct DesktopPageRequest {
  std::int64_t ContextGeneration = 0;
  std::optional<std::string> Cursor;
  std::int64_t Limit = 0;
  std::string RequestNonce;
  static const json::Table<DesktopPageRequest>& JsonTable();
};

struct DesktopSessionGetRequest {
  std::int64_t ContextGeneration = 0;
  std::string SessionID;
  std::int64_t Generation = 0;
  std::string RequestNonce;
  static const json::Table<DesktopSessionGetRequest>& JsonTable();
};

// Coordinates are JSON numbers kept as their text.
struct DesktopCanvasRect {
  json::Value Left;
  json::Value Top;
  json::Value Width;
  json::Value Height;
  static const json::Table<DesktopCanvasRect>& JsonTable();
};

struct DesktopCanvasRectRequest {
  std::int64_t ContextGeneration = 0;
  std::string SessionID;
  std::int64_t Generation = 0;
  std::int64_t LayoutGeneration = 0;
  bool Visible = false;
  std::optional<DesktopCanvasRect> Rect;
  json::Value DevicePixelRatio;  // null when absent
  std::string RequestNonce;
  static const json::Table<DesktopCanvasRectRequest>& JsonTable();
};

// ---- Action records -------------------------------------------------------------------------

struct DesktopSshProfileDraft {
  std::string Name;
  std::string Host;
  std::int64_t Port = 0;
  std::string CredentialID;
  std::string HostKeyPolicy;
  std::string KnownHostsScope;
  static const json::Table<DesktopSshProfileDraft>& JsonTable();
};

struct DesktopSaveSshProfileAction {
  std::string Mode;
  std::optional<std::string> ProfileID;
  std::int64_t ExpectedLibraryRevision = 0;
  DesktopSshProfileDraft Draft;
  static const json::Table<DesktopSaveSshProfileAction>& JsonTable();
};

struct DesktopVncProfileDraft {
  std::string Name;
  std::string Host;
  std::int64_t Port = 0;
  std::string CredentialID;
  std::string Encryption;
  std::string Authentication;
  std::string CertificateVerification;
  bool Shared = false;
  bool ViewOnly = false;
  std::string Clipboard;
  static const json::Table<DesktopVncProfileDraft>& JsonTable();
};

struct DesktopSaveVncProfileAction {
  std::string Mode;
  std::optional<std::string> ProfileID;
  std::int64_t ExpectedLibraryRevision = 0;
  DesktopVncProfileDraft Draft;
  static const json::Table<DesktopSaveVncProfileAction>& JsonTable();
};

// The plain draft and the link RDP draft share this record; a member a shape lacks stays absent.
struct DesktopRdpProfileDraft {
  std::optional<std::string> Provider;
  std::optional<bool> ClearCertificatePin;
  std::string Name;
  std::optional<std::string> Host;
  std::optional<std::int64_t> Port;
  std::string CredentialID;
  static const json::Table<DesktopRdpProfileDraft>& JsonTable();
  bool IsEmpty() const;
};

struct DesktopStreamProfileDraft {
  std::string Provider;
  std::string Name;
  std::string CredentialSource;  // "credential_source"
  bool ClearCertificatePin = false;
  static const json::Table<DesktopStreamProfileDraft>& JsonTable();
};

struct DesktopPairedHostRdpDraft {
  std::string Provider;
  std::string CredentialID;
  static const json::Table<DesktopPairedHostRdpDraft>& JsonTable();
};

// "draft" decodes by its "provider": "pairedHostRdp" as the paired-host draft, "stream" as the
// stream draft, anything else as the plain record. Exactly one form is set.
struct DesktopSaveRdpProfileAction {
  std::string Mode;
  std::optional<std::string> ProfileID;
  std::int64_t ExpectedLibraryRevision = 0;
  DesktopRdpProfileDraft Draft;
  std::optional<DesktopStreamProfileDraft> StreamDraft;
  std::optional<DesktopPairedHostRdpDraft> PairedHostDraft;
  static const json::Table<DesktopSaveRdpProfileAction>& JsonTable();
};

struct DesktopDeleteProfileAction {
  std::string ProfileID;
  std::int64_t ExpectedLibraryRevision = 0;
  static const json::Table<DesktopDeleteProfileAction>& JsonTable();
};

struct DesktopDeleteCredentialAction {
  std::string CredentialID;
  std::int64_t ExpectedDeviceEpoch = 0;
  std::int64_t ExpectedDeviceRevision = 0;
  static const json::Table<DesktopDeleteCredentialAction>& JsonTable();
};

struct DesktopNativeInteractionAction {
  std::string Kind;
  std::optional<std::string> Name;
  std::optional<std::string> Username;
  static const json::Table<DesktopNativeInteractionAction>& JsonTable();
};

struct DesktopSessionConnectAction {
  std::string Kind;
  std::string ProfileID;
  std::int64_t ExpectedLibraryRevision = 0;
  std::optional<std::string> SessionID;
  std::optional<std::int64_t> Generation;
  static const json::Table<DesktopSessionConnectAction>& JsonTable();
};

struct DesktopSessionDisconnectAction {
  std::string SessionID;
  std::int64_t Generation = 0;
  static const json::Table<DesktopSessionDisconnectAction>& JsonTable();
};

struct DesktopSessionKeyAction {
  std::string SessionID;
  std::int64_t Generation = 0;
  std::string Key;
  std::vector<std::string> Modifiers;
  static const json::Table<DesktopSessionKeyAction>& JsonTable();
};

struct DesktopSessionAudioAction {
  std::string SessionID;
  std::int64_t Generation = 0;
  bool Enabled = false;
  static const json::Table<DesktopSessionAudioAction>& JsonTable();
};

struct DesktopHostKeyResponseAction {
  std::string PromptID;
  std::string SessionID;
  std::int64_t Generation = 0;
  std::string Decision;
  static const json::Table<DesktopHostKeyResponseAction>& JsonTable();
};

// The requests that carry an action prepared before under "intentRef".
template <class ActionRecord>
struct DesktopIntentRequest {
  std::int64_t ContextGeneration = 0;
  std::string IntentRef;
  ActionRecord Action;
  std::string RequestNonce;
  static const json::Table<DesktopIntentRequest>& JsonTable() {
    static const json::Table<DesktopIntentRequest> table{{
        json::Required("contextGeneration", &DesktopIntentRequest::ContextGeneration),
        json::Required("intentRef", &DesktopIntentRequest::IntentRef),
        json::Required("action", &DesktopIntentRequest::Action),
        json::Required("requestNonce", &DesktopIntentRequest::RequestNonce),
    }};
    return table;
  }
};

using DesktopSaveSshProfileRequest = DesktopIntentRequest<DesktopSaveSshProfileAction>;
using DesktopSaveVncProfileRequest = DesktopIntentRequest<DesktopSaveVncProfileAction>;
using DesktopSaveRdpProfileRequest = DesktopIntentRequest<DesktopSaveRdpProfileAction>;
using DesktopDeleteProfileRequest = DesktopIntentRequest<DesktopDeleteProfileAction>;
using DesktopDeleteCredentialRequest = DesktopIntentRequest<DesktopDeleteCredentialAction>;
using DesktopNativeInteractionRequest = DesktopIntentRequest<DesktopNativeInteractionAction>;
using DesktopSessionConnectRequest = DesktopIntentRequest<DesktopSessionConnectAction>;
using DesktopSessionDisconnectRequest = DesktopIntentRequest<DesktopSessionDisconnectAction>;
using DesktopSessionKeyRequest = DesktopIntentRequest<DesktopSessionKeyAction>;
using DesktopSessionAudioRequest = DesktopIntentRequest<DesktopSessionAudioAction>;
using DesktopHostKeyResponseRequest = DesktopIntentRequest<DesktopHostKeyResponseAction>;

// The intent actions: at most one branch set.
struct DesktopConnectAction {
  std::optional<DesktopSaveSshProfileAction> SaveSshProfile;
  std::optional<DesktopSaveVncProfileAction> SaveVncProfile;
  std::optional<DesktopSaveRdpProfileAction> SaveRdpProfile;
  std::optional<DesktopDeleteProfileAction> DeleteProfile;
  std::optional<DesktopDeleteCredentialAction> DeleteCredential;
  std::optional<DesktopNativeInteractionAction> NativeInteraction;
  std::optional<DesktopSessionConnectAction> SessionConnect;
  std::optional<DesktopSessionKeyAction> SessionKey;
  std::optional<DesktopSessionAudioAction> SessionAudio;
  std::optional<DesktopSessionDisconnectAction> SecureAttention;
  std::optional<DesktopSessionDisconnectAction> SessionDisconnect;
  std::optional<DesktopHostKeyResponseAction> HostKeyResponse;
};

struct DesktopPrepareIntentRequest {
  std::int64_t ContextGeneration = 0;
  std::string RequestedCommand;
  DesktopConnectAction Action;
  std::string RequestNonce;
};

// The request union: one branch per request kind, at most one set.
struct DesktopCommandRequest {
  std::optional<DesktopBootstrapRequest> Bootstrap;
  std::optional<DesktopContextRequest> Context;
  std::optional<DesktopSubscribeRequest> Subscribe;
  std::optional<DesktopSubscriptionRequest> Subscription;
  std::optional<DesktopPrepareIntentRequest> PrepareIntent;
  std::optional<DesktopReadDeliveriesRequest> ReadDeliveries;
  std::optional<DesktopPageRequest> Page;
  std::optional<DesktopSessionGetRequest> SessionGet;
  std::optional<DesktopSaveSshProfileRequest> SaveSshProfile;
  std::optional<DesktopSaveVncProfileRequest> SaveVncProfile;
  std::optional<DesktopSaveRdpProfileRequest> SaveRdpProfile;
  std::optional<DesktopDeleteProfileRequest> DeleteProfile;
  std::optional<DesktopDeleteCredentialRequest> DeleteCredential;
  std::optional<DesktopCanvasRectRequest> CanvasRect;
  std::optional<DesktopNativeInteractionRequest> NativeInteraction;
  std::optional<DesktopSessionConnectRequest> SessionConnect;
  std::optional<DesktopSessionKeyRequest> SessionKey;
  std::optional<DesktopSessionAudioRequest> SessionAudio;
  std::optional<DesktopSessionDisconnectRequest> SecureAttention;
  std::optional<DesktopSessionDisconnectRequest> SessionDisconnect;
  std::optional<DesktopHostKeyResponseRequest> HostKeyResponse;
  // The workspace commands: "sessions.arrange", "sessions.dock" and "sessions.focus" (a layout
  // intent only) and "chrome.regions" (a layout intent or a protected-chrome action) carry a
  // mutation request, "workspace.accept" an accept request, "workspace.ack" an ack request and
  // "workspace.withdraw" a local withdrawal request.
  std::optional<workspacev3::MutationRequest> WorkspaceMutation;
  std::optional<workspacev3::AcceptRequest> WorkspaceAccept;
  std::optional<workspacev3::AckRequest> WorkspaceAck;
  std::optional<workspacev3::LocalWithdrawalRequest> WorkspaceWithdrawal;
};

struct DesktopConnectCommand {
  std::int64_t V = 0;
  std::string MessageType;
  std::string OpID;
  std::string Command;
  DesktopCommandRequest Request;

  // The first non-empty request nonce of the set branches; empty when none is set.
  std::string RequestNonce() const;
};

// ---- JSON ------------------------------------------------------------------------------------

// Decodes a command: the envelope, then the request branch its command selects.
Result<DesktopConnectCommand> DecodeDesktopConnectCommand(std::string_view json_text);
Result<DesktopConnectCommand> DecodeDesktopConnectCommandValue(const json::Value& value);
Result<DesktopPrepareIntentRequest> DecodeDesktopPrepareIntentRequest(const json::Value& value);
Result<DesktopSaveRdpProfileAction> DecodeDesktopSaveRdpProfileAction(const json::Value& value);

// Encodes in declared member order; a union must hold exactly one branch.
Result<json::Value> EncodeDesktopConnectCommand(const DesktopConnectCommand& command);
Result<json::Value> EncodeDesktopCommandRequest(const DesktopCommandRequest& request);
Result<json::Value> EncodeDesktopPrepareIntentRequest(const DesktopPrepareIntentRequest& request);
Result<json::Value> EncodeDesktopConnectAction(const DesktopConnectAction& action);
Result<json::Value> EncodeDesktopSaveRdpProfileAction(const DesktopSaveRdpProfileAction& action);

// ---- Validation ------------------------------------------------------------------------------

// The family's semantic check of a command that passed the schema: the command must decode
// ("DESKTOP_COMMAND_DECODE"), stand in the RDP and VNC domain catalogue under exactly
// `operation`, and carry a request nonce ("DESKTOP_COMMAND_OPERATION_MISMATCH").
kiv::contract::validation::Result CheckCommandSemantics(std::string_view raw, std::string_view operation);

// The inbound check at entries/desktop-connect/v2/command under `operation`, then this family's
// semantic check: the command must decode ("DESKTOP_COMMAND_DECODE"), stand in the RDP and VNC
// domain catalogue under exactly `operation`, and carry a request nonce
// ("DESKTOP_COMMAND_OPERATION_MISMATCH"). Fills `out` only on success.
Status ValidateCommand(ByteView document, std::string_view operation,
                       const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& authenticated,
                       const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& expected,
                       DesktopConnectCommand& out);

}  // namespace kiv::clients::contract::desktopconnectv2
