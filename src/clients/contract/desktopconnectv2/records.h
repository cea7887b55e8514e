// The desktop-connect v2 records the core describes the desktop client's state in: the results of
// the commands, the snapshot a subscription starts from with its parts, and the data of the
// events and prompts of the desktop topics. Each is its plain member list in the order below,
// optional members left out when absent or empty; decoding refuses an unknown member, a member
// of the wrong type and a missing required one (the profile and credential summaries held keep
// their own reading, which passes over unknown members). The records that hold profile
// summaries (the library page, the snapshot and the subscription result) decode from their text,
// so each summary's branch is told by how its "provider" was written; the credential summaries
// are written by the credential summary's own rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "clients/contract/desktopconnectv2/reply.h"
#include "clients/contract/desktopconnectv2/state.h"

namespace kiv::clients::contract::desktopconnectv2 {

// A session's failure: the domain failure of a refused command.
using DesktopSessionFailure = DesktopDomainFailure;

struct DesktopProductVersion {
  std::string Display;
  std::string Full;
  static const json::Table<DesktopProductVersion>& JsonTable();
};

struct DesktopBootstrapResult {
  std::optional<DesktopProductVersion> ProductVersion;
  bool Ready = false;
  std::string CatalogDigest;
  std::string ContextId;
  std::int64_t ContextGeneration = 0;
  std::int64_t ProcessGeneration = 0;
  std::int64_t SubscriptionGeneration = 0;
  static const json::Table<DesktopBootstrapResult>& JsonTable();
};

struct DesktopUnsubscribeResult {
  bool Disposed = false;
  std::int64_t SubscriptionGeneration = 0;
  static const json::Table<DesktopUnsubscribeResult>& JsonTable();
};

struct DesktopPrepareIntentResult {
  std::string IntentRef;
  std::string RequestedCommand;
  std::string ExpiresAt;
  static const json::Table<DesktopPrepareIntentResult>& JsonTable();
};

struct DesktopSavedSshProfile {
  std::int64_t Revision = 0;
  DesktopSshProfileSummary Profile;
  static const json::Table<DesktopSavedSshProfile>& JsonTable();
};

struct DesktopSavedVncProfile {
  std::int64_t Revision = 0;
  DesktopVncProfileSummary Profile;
  static const json::Table<DesktopSavedVncProfile>& JsonTable();
};

struct DesktopDeletedProfile {
  std::string ProfileId;
  std::int64_t Revision = 0;
  std::string Outcome;
  std::string CredentialDisposition;
  std::int64_t DisconnectedSessions = 0;
  static const json::Table<DesktopDeletedProfile>& JsonTable();
};

struct DesktopDeletedCredential {
  std::string CredentialId;
  std::int64_t DeviceEpoch = 0;
  std::int64_t DeviceRevision = 0;
  std::string Outcome;
  static const json::Table<DesktopDeletedCredential>& JsonTable();
};

struct DesktopVaultAutoStatus {
  std::string State;
  std::string Mechanism;
  std::string Reason;
  static const json::Table<DesktopVaultAutoStatus>& JsonTable();
};

struct DesktopAccessDeviceProtection {
  std::string State;
  std::string Mechanism;
  std::string Reason;
  std::string Stage;
  std::string Status;  // left out when empty
  static const json::Table<DesktopAccessDeviceProtection>& JsonTable();
};

struct DesktopVaultStatus {
  std::optional<DesktopAccessDeviceProtection> AccessDeviceProtection;
  std::string StreamProtectionWarning;  // left out when empty
  std::optional<DesktopVaultAutoStatus> AutoUnlock;
  std::optional<std::int64_t> Epoch;
  std::int64_t Revision = 0;
  std::string State;
  bool InteractionInProgress = false;
  static const json::Table<DesktopVaultStatus>& JsonTable();
};

struct DesktopNativeInteractionResult {
  std::string InteractionId;
  std::string Outcome;
  DesktopVaultStatus Vault;
  std::optional<DesktopCredentialSummary> Credential;
  static const json::Table<DesktopNativeInteractionResult>& JsonTable();
};

struct DesktopCanvasRectResult {
  std::string SessionId;
  std::int64_t Generation = 0;
  std::int64_t LayoutGeneration = 0;
  bool Applied = false;
  bool Visible = false;
  static const json::Table<DesktopCanvasRectResult>& JsonTable();
};

struct DesktopHostKeyResponseResult {
  bool Consumed = false;
  std::string Decision;
  static const json::Table<DesktopHostKeyResponseResult>& JsonTable();
};

struct DesktopVncSessionSecurity {
  bool Encrypted = false;
  bool CredentialProtected = false;
  bool UserAuthenticated = false;
  bool ServerAuthenticated = false;
  std::string TransportType;
  std::string AuthType;
  static const json::Table<DesktopVncSessionSecurity>& JsonTable();
};

struct DesktopStreamSAS {
  std::string Availability;
  std::string Outcome;  // left out when empty
  std::optional<bool> Accepted;
  static const json::Table<DesktopStreamSAS>& JsonTable();
};

struct DesktopStreamHost {
  std::optional<std::int64_t> StatusExpiresAtMs;
  std::optional<std::int64_t> SasExpiresAtMs;
  std::int64_t Generation = 0;
  std::string Desktop;
  std::string Phase;
  std::string Mode;
  std::string UnattendedConsent;
  DesktopStreamSAS Sas;
  static const json::Table<DesktopStreamHost>& JsonTable();
};

struct DesktopSessionProjection {
  std::optional<bool> AudioEnabled;
  std::optional<DesktopStreamHost> StreamHost;
  std::optional<DesktopRuriRecovery> RuriRecovery;
  std::string SessionId;
  std::int64_t Generation = 0;
  std::string ProfileId;
  std::string ProfileName;
  std::string Provider;
  std::string RuriTransport;  // left out when empty
  std::string Surface;
  std::string Status;
  std::vector<std::string> SupportedActions;  // always written
  std::string PromptId;                       // left out when empty
  std::optional<DesktopSessionFailure> Failure;
  std::optional<DesktopVncSessionSecurity> Security;
  static const json::Table<DesktopSessionProjection>& JsonTable();
};

struct DesktopSessionListSnapshot {
  std::int64_t Revision = 0;
  std::vector<DesktopSessionProjection> Sessions;
  static const json::Table<DesktopSessionListSnapshot>& JsonTable();
};

struct DesktopSessionDetailSnapshot {
  std::int64_t Revision = 0;
  DesktopSessionProjection Session;
  static const json::Table<DesktopSessionDetailSnapshot>& JsonTable();
};

struct DesktopSessionRemoved {
  std::string SessionId;
  std::int64_t Generation = 0;
  std::int64_t Revision = 0;
  static const json::Table<DesktopSessionRemoved>& JsonTable();
};

struct DesktopHostKeyPrompt {
  std::string PromptId;
  std::string SessionId;
  std::int64_t Generation = 0;
  std::string Host;
  std::int64_t Port = 0;
  std::string Algorithm;
  std::string Sha256Fingerprint;
  std::string PreviousFingerprint;  // left out when empty
  std::string Change;
  std::string CreatedAt;
  std::string ExpiresAt;
  static const json::Table<DesktopHostKeyPrompt>& JsonTable();
};

struct DesktopPromptClosed {
  std::string PromptId;
  std::string SessionId;
  std::int64_t Generation = 0;
  std::string Reason;
  static const json::Table<DesktopPromptClosed>& JsonTable();
};

struct DesktopCapabilities {
  std::int64_t Revision = 0;
  std::vector<std::string> RemoteSessionProviders;  // always written
  std::vector<std::string> NativeInteractions;      // always written
  bool TerminalAttach = false;
  std::optional<bool> VncAttach;
  std::optional<bool> RdpCanvas;
  static const json::Table<DesktopCapabilities>& JsonTable();
};

// One watermark per desktop topic, under the topic's name.
struct DesktopTopicWatermarks {
  std::optional<std::int64_t> Workspace;
  std::int64_t desktop_capabilities = 0;  // "desktop.capabilities"
  std::int64_t desktop_library = 0;       // "desktop.library"
  std::int64_t desktop_credentials = 0;   // "desktop.credentials"
  std::int64_t desktop_vault = 0;         // "desktop.vault"
  std::int64_t desktop_sessions = 0;      // "desktop.sessions"
  std::int64_t desktop_prompts = 0;       // "desktop.prompts"
  static const json::Table<DesktopTopicWatermarks>& JsonTable();
};

struct DesktopCredentialPage {
  std::optional<std::int64_t> DeviceRevision;
  std::int64_t Revision = 0;
  DesktopVaultStatus Vault;
  std::vector<DesktopCredentialSummary> Credentials;
  std::optional<std::string> NextCursor;  // null when none
  static const json::Table<DesktopCredentialPage>& JsonTable();
};

struct DesktopLibraryPage {
  std::string Status;           // left out when empty
  std::string UnavailableCode;  // left out when empty
  std::int64_t Revision = 0;
  std::string SnapshotId;
  std::vector<DesktopProfileSummary> Profiles;
  std::optional<std::string> NextCursor;  // null when none
};

struct DesktopSnapshot {
  std::optional<json::Value> WorkspaceProjection;  // the workspace's historical snapshot, as received
  DesktopCapabilities Capabilities;
  DesktopLibraryPage Library;
  DesktopCredentialPage Credentials;
  DesktopVaultStatus Vault;
  DesktopSessionListSnapshot Sessions;
  std::vector<DesktopHostKeyPrompt> Prompts;
  DesktopTopicWatermarks TopicWatermarks;
};

struct DesktopSubscriptionResult {
  std::string SubscriptionId;
  std::int64_t SubscriptionGeneration = 0;
  DesktopSnapshot Snapshot;
};

// The reader's limits for these records' texts.
const json::Limits& DesktopRecordLimits();

// A record from its text.
template <class R>
Result<R> DecodeDesktopRecord(std::string_view json_text) {
  return json::DecodeRecord<R>(json_text, DesktopRecordLimits());
}
Result<DesktopLibraryPage> DecodeDesktopLibraryPage(std::string_view json_text);
Result<DesktopSnapshot> DecodeDesktopSnapshot(std::string_view json_text);
Result<DesktopSubscriptionResult> DecodeDesktopSubscriptionResult(std::string_view json_text);

// A record's JSON. The records holding profile summaries fail when one of them has no branch or
// more than one (ErrMissingUnionBranch, ErrMultipleUnionBranches).
template <class R>
json::Value EncodeDesktopRecord(const R& record) {
  return json::ToValue(record);
}
Result<json::Value> EncodeDesktopLibraryPage(const DesktopLibraryPage& page);
Result<json::Value> EncodeDesktopSnapshot(const DesktopSnapshot& snapshot);
Result<json::Value> EncodeDesktopSubscriptionResult(const DesktopSubscriptionResult& result);

}  // namespace kiv::clients::contract::desktopconnectv2
