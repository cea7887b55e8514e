#include "clients/contract/desktopconnectv2/records.h"

#include <utility>

#include "base/json/raw.h"
#include "clients/contract/desktopconnectv2/command.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

using json::Optional;
using json::Required;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The elements of the well-formed JSON array `text` as written, white space around them left out.
std::vector<std::string_view> RawElements(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = text.find('[');
  if (i == std::string_view::npos) return out;
  std::size_t start = std::string_view::npos, last = 0;
  int depth = 0;
  bool in_string = false;
  auto close = [&] {
    if (start != std::string_view::npos) out.push_back(text.substr(start, last + 1 - start));
    start = std::string_view::npos;
  };
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        last = i;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (depth == 0 && (c == ',' || c == ']')) {
      close();
      if (c == ']') break;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    last = i;
    if (c == '"') in_string = true;
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
  }
  return out;
}

std::optional<std::string_view> RawMember(std::string_view text, std::string_view name) {
  auto members = json::RawMembers(text);
  if (!members) return std::nullopt;
  return json::RawMemberValue(*members, name);
}

// A member holding credential summaries, written by the credential summary's own rule.
template <class M>
json::FieldSpec<M> CredentialList(std::string name, std::vector<DesktopCredentialSummary> M::*member) {
  json::FieldSpec<M> spec;
  spec.name = std::move(name);
  spec.required = true;
  spec.decode = [member](const json::Value& in, M& out, const json::Path& at) {
    return json::Codec<std::vector<DesktopCredentialSummary>>::Decode(in, out.*member, at, {});
  };
  spec.encode = [member](const M& in) {
    json::Array a;
    for (const DesktopCredentialSummary& s : in.*member) a.push_back(EncodeDesktopCredentialSummary(s));
    return json::Value(std::move(a));
  };
  return spec;
}

template <class M>
json::FieldSpec<M> OptionalCredential(std::string name, std::optional<DesktopCredentialSummary> M::*member) {
  json::FieldSpec<M> spec;
  spec.name = std::move(name);
  spec.omit_empty = true;
  spec.decode = [member](const json::Value& in, M& out, const json::Path& at) {
    return json::Codec<std::optional<DesktopCredentialSummary>>::Decode(in, out.*member, at, {});
  };
  spec.encode = [member](const M& in) {
    return (in.*member) ? EncodeDesktopCredentialSummary(*(in.*member)) : json::Value();
  };
  spec.is_empty = [member](const M& in) { return !(in.*member).has_value(); };
  return spec;
}

// A member whose record decodes from its text: the table only checks its type, and the caller
// decodes it from the member's raw text; encoding writes `encode`'s value.
template <class M, class F>
json::FieldSpec<M> FromText(std::string name, bool object, F M::*member,
                            std::function<json::Value(const F&)> encode) {
  json::FieldSpec<M> spec;
  spec.name = std::move(name);
  spec.required = true;
  spec.decode = [object](const json::Value& in, M&, const json::Path& at) -> Status {
    if (object ? !in.is_object() : !in.is_array()) return Fail(json::ErrorAtPath(json::ErrWrongType(), at));
    return Ok();
  };
  spec.encode = [member, encode = std::move(encode)](const M& in) { return encode(in.*member); };
  return spec;
}

json::Value SummaryOrNull(const DesktopProfileSummary& s) {
  Result<json::Value> v = EncodeDesktopProfileSummary(s);
  return v ? std::move(*v) : json::Value();
}

const json::Table<DesktopLibraryPage>& LibraryTable() {
  using M = DesktopLibraryPage;
  static const json::Table<M> table{
      {Optional("status", &M::Status, json::kOmitEmpty), Optional("unavailableCode", &M::UnavailableCode, json::kOmitEmpty),
       Required("revision", &M::Revision), Required("snapshotId", &M::SnapshotId),
       FromText<M, std::vector<DesktopProfileSummary>>("profiles", false, &M::Profiles,
                                                        [](const std::vector<DesktopProfileSummary>& profiles) {
                                                          json::Array a;
                                                          for (const auto& p : profiles) a.push_back(SummaryOrNull(p));
                                                          return json::Value(std::move(a));
                                                        }),
       Required("nextCursor", &M::NextCursor)}};
  return table;
}

const json::Table<DesktopSnapshot>& SnapshotTable() {
  using M = DesktopSnapshot;
  static const json::Table<M> table{
      {Optional("workspaceProjection", &M::WorkspaceProjection, json::kOmitEmpty),
       Required("capabilities", &M::Capabilities),
       FromText<M, DesktopLibraryPage>(
           "library", true, &M::Library,
           [](const DesktopLibraryPage& page) { return json::EncodeWithTable(LibraryTable(), page); }),
       Required("credentials", &M::Credentials), Required("vault", &M::Vault), Required("sessions", &M::Sessions),
       Required("prompts", &M::Prompts), Required("topicWatermarks", &M::TopicWatermarks)}};
  return table;
}

const json::Table<DesktopSubscriptionResult>& SubscriptionTable() {
  using M = DesktopSubscriptionResult;
  static const json::Table<M> table{
      {Required("subscriptionId", &M::SubscriptionId), Required("subscriptionGeneration", &M::SubscriptionGeneration),
       FromText<M, DesktopSnapshot>(
           "snapshot", true, &M::Snapshot,
           [](const DesktopSnapshot& snapshot) { return json::EncodeWithTable(SnapshotTable(), snapshot); })}};
  return table;
}

Result<DesktopLibraryPage> LibraryFrom(std::string_view text, const json::Value& value) {
  DesktopLibraryPage out;
  if (Status s = json::DecodeWithTable(LibraryTable(), value, out, json::Path()); !s) return Fail(s.error());
  const json::Array& values = *value.Find("profiles")->if_array();
  const std::optional<std::string_view> raw = RawMember(text, "profiles");
  const std::vector<std::string_view> texts = raw ? RawElements(*raw) : std::vector<std::string_view>{};
  if (texts.size() != values.size()) return Fail(ErrUnknownProfileSummary());
  for (std::size_t i = 0; i < values.size(); ++i) {
    Result<DesktopProfileSummary> summary = DecodeDesktopProfileSummary(texts[i]);
    if (!summary) return Fail(summary.error());
    out.Profiles.push_back(std::move(*summary));
  }
  return out;
}

Result<DesktopSnapshot> SnapshotFrom(std::string_view text, const json::Value& value) {
  DesktopSnapshot out;
  if (Status s = json::DecodeWithTable(SnapshotTable(), value, out, json::Path()); !s) return Fail(s.error());
  const std::optional<std::string_view> raw = RawMember(text, "library");
  if (!raw) return Fail(ErrUnknownProfileSummary());
  Result<DesktopLibraryPage> library = LibraryFrom(*raw, *value.Find("library"));
  if (!library) return Fail(library.error());
  out.Library = std::move(*library);
  return out;
}

Status CheckSummaries(const DesktopLibraryPage& page) {
  for (const DesktopProfileSummary& s : page.Profiles) {
    if (Result<json::Value> v = EncodeDesktopProfileSummary(s); !v) return Fail(v.error());
  }
  return Ok();
}

}  // namespace

const json::Limits& DesktopRecordLimits() {
  static const json::Limits limits(262144, 64,
                                   json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  return limits;
}

const json::Table<DesktopProductVersion>& DesktopProductVersion::JsonTable() {
  using M = DesktopProductVersion;
  static const json::Table<M> table{{Required("display", &M::Display), Required("full", &M::Full)}};
  return table;
}

const json::Table<DesktopBootstrapResult>& DesktopBootstrapResult::JsonTable() {
  using M = DesktopBootstrapResult;
  static const json::Table<M> table{
      {Optional("productVersion", &M::ProductVersion, json::kOmitEmpty), Required("ready", &M::Ready),
       Required("catalogDigest", &M::CatalogDigest), Required("contextId", &M::ContextId),
       Required("contextGeneration", &M::ContextGeneration), Required("processGeneration", &M::ProcessGeneration),
       Required("subscriptionGeneration", &M::SubscriptionGeneration)}};
  return table;
}

const json::Table<DesktopUnsubscribeResult>& DesktopUnsubscribeResult::JsonTable() {
  using M = DesktopUnsubscribeResult;
  static const json::Table<M> table{
      {Required("disposed", &M::Disposed), Required("subscriptionGeneration", &M::SubscriptionGeneration)}};
  return table;
}

const json::Table<DesktopPrepareIntentResult>& DesktopPrepareIntentResult::JsonTable() {
  using M = DesktopPrepareIntentResult;
  static const json::Table<M> table{{Required("intentRef", &M::IntentRef),
                                     Required("requestedCommand", &M::RequestedCommand),
                                     Required("expiresAt", &M::ExpiresAt)}};
  return table;
}

const json::Table<DesktopSavedSshProfile>& DesktopSavedSshProfile::JsonTable() {
  using M = DesktopSavedSshProfile;
  static const json::Table<M> table{{Required("revision", &M::Revision), Required("profile", &M::Profile)}};
  return table;
}

const json::Table<DesktopSavedVncProfile>& DesktopSavedVncProfile::JsonTable() {
  using M = DesktopSavedVncProfile;
  static const json::Table<M> table{{Required("revision", &M::Revision), Required("profile", &M::Profile)}};
  return table;
}

const json::Table<DesktopDeletedProfile>& DesktopDeletedProfile::JsonTable() {
  using M = DesktopDeletedProfile;
  static const json::Table<M> table{
      {Required("profileId", &M::ProfileId), Required("revision", &M::Revision), Required("outcome", &M::Outcome),
       Required("credentialDisposition", &M::CredentialDisposition),
       Required("disconnectedSessions", &M::DisconnectedSessions)}};
  return table;
}

const json::Table<DesktopDeletedCredential>& DesktopDeletedCredential::JsonTable() {
  using M = DesktopDeletedCredential;
  static const json::Table<M> table{{Required("credentialId", &M::CredentialId), Required("deviceEpoch", &M::DeviceEpoch),
                                     Required("deviceRevision", &M::DeviceRevision), Required("outcome", &M::Outcome)}};
  return table;
}

const json::Table<DesktopVaultAutoStatus>& DesktopVaultAutoStatus::JsonTable() {
  using M = DesktopVaultAutoStatus;
  static const json::Table<M> table{
      {Required("state", &M::State), Required("mechanism", &M::Mechanism), Required("reason", &M::Reason)}};
  return table;
}

const json::Table<DesktopAccessDeviceProtection>& DesktopAccessDeviceProtection::JsonTable() {
  using M = DesktopAccessDeviceProtection;
  static const json::Table<M> table{{Required("state", &M::State), Required("mechanism", &M::Mechanism),
                                     Required("reason", &M::Reason), Required("stage", &M::Stage),
                                     Optional("status", &M::Status, json::kOmitEmpty)}};
  return table;
}

const json::Table<DesktopVaultStatus>& DesktopVaultStatus::JsonTable() {
  using M = DesktopVaultStatus;
  static const json::Table<M> table{
      {Optional("accessDeviceProtection", &M::AccessDeviceProtection, json::kOmitEmpty),
       Optional("streamProtectionWarning", &M::StreamProtectionWarning, json::kOmitEmpty),
       Optional("autoUnlock", &M::AutoUnlock, json::kOmitEmpty), Optional("epoch", &M::Epoch, json::kOmitEmpty),
       Required("revision", &M::Revision), Required("state", &M::State),
       Required("interactionInProgress", &M::InteractionInProgress)}};
  return table;
}

const json::Table<DesktopNativeInteractionResult>& DesktopNativeInteractionResult::JsonTable() {
  using M = DesktopNativeInteractionResult;
  static const json::Table<M> table{{Required("interactionId", &M::InteractionId), Required("outcome", &M::Outcome),
                                     Required("vault", &M::Vault), OptionalCredential<M>("credential", &M::Credential)}};
  return table;
}

const json::Table<DesktopCanvasRectResult>& DesktopCanvasRectResult::JsonTable() {
  using M = DesktopCanvasRectResult;
  static const json::Table<M> table{{Required("sessionId", &M::SessionId), Required("generation", &M::Generation),
                                     Required("layoutGeneration", &M::LayoutGeneration),
                                     Required("applied", &M::Applied), Required("visible", &M::Visible)}};
  return table;
}

const json::Table<DesktopHostKeyResponseResult>& DesktopHostKeyResponseResult::JsonTable() {
  using M = DesktopHostKeyResponseResult;
  static const json::Table<M> table{{Required("consumed", &M::Consumed), Required("decision", &M::Decision)}};
  return table;
}

const json::Table<DesktopVncSessionSecurity>& DesktopVncSessionSecurity::JsonTable() {
  using M = DesktopVncSessionSecurity;
  static const json::Table<M> table{
      {Required("encrypted", &M::Encrypted), Required("credentialProtected", &M::CredentialProtected),
       Required("userAuthenticated", &M::UserAuthenticated), Required("serverAuthenticated", &M::ServerAuthenticated),
       Required("transportType", &M::TransportType), Required("authType", &M::AuthType)}};
  return table;
}

const json::Table<DesktopStreamSAS>& DesktopStreamSAS::JsonTable() {
  using M = DesktopStreamSAS;
  static const json::Table<M> table{{Required("availability", &M::Availability),
                                     Optional("outcome", &M::Outcome, json::kOmitEmpty),
                                     Optional("accepted", &M::Accepted, json::kOmitEmpty)}};
  return table;
}

const json::Table<DesktopStreamHost>& DesktopStreamHost::JsonTable() {
  using M = DesktopStreamHost;
  static const json::Table<M> table{
      {Optional("statusExpiresAtMs", &M::StatusExpiresAtMs, json::kOmitEmpty),
       Optional("sasExpiresAtMs", &M::SasExpiresAtMs, json::kOmitEmpty), Required("generation", &M::Generation),
       Required("desktop", &M::Desktop), Required("phase", &M::Phase), Required("mode", &M::Mode),
       Required("unattendedConsent", &M::UnattendedConsent), Required("sas", &M::Sas)}};
  return table;
}

const json::Table<DesktopSessionProjection>& DesktopSessionProjection::JsonTable() {
  using M = DesktopSessionProjection;
  static const json::Table<M> table{
      {Optional("audioEnabled", &M::AudioEnabled, json::kOmitEmpty),
       Optional("streamHost", &M::StreamHost, json::kOmitEmpty),
       Optional("ruriRecovery", &M::RuriRecovery, json::kOmitEmpty), Required("sessionId", &M::SessionId),
       Required("generation", &M::Generation), Required("profileId", &M::ProfileId),
       Required("profileName", &M::ProfileName), Required("provider", &M::Provider),
       Optional("ruriTransport", &M::RuriTransport, json::kOmitEmpty), Required("surface", &M::Surface),
       Required("status", &M::Status), Required("supportedActions", &M::SupportedActions),
       Optional("promptId", &M::PromptId, json::kOmitEmpty), Optional("failure", &M::Failure, json::kOmitEmpty),
       Optional("security", &M::Security, json::kOmitEmpty)}};
  return table;
}

const json::Table<DesktopSessionListSnapshot>& DesktopSessionListSnapshot::JsonTable() {
  using M = DesktopSessionListSnapshot;
  static const json::Table<M> table{{Required("revision", &M::Revision), Required("sessions", &M::Sessions)}};
  return table;
}

const json::Table<DesktopSessionDetailSnapshot>& DesktopSessionDetailSnapshot::JsonTable() {
  using M = DesktopSessionDetailSnapshot;
  static const json::Table<M> table{{Required("revision", &M::Revision), Required("session", &M::Session)}};
  return table;
}

const json::Table<DesktopSessionRemoved>& DesktopSessionRemoved::JsonTable() {
  using M = DesktopSessionRemoved;
  static const json::Table<M> table{{Required("sessionId", &M::SessionId), Required("generation", &M::Generation),
                                     Required("revision", &M::Revision)}};
  return table;
}

const json::Table<DesktopHostKeyPrompt>& DesktopHostKeyPrompt::JsonTable() {
  using M = DesktopHostKeyPrompt;
  static const json::Table<M> table{
      {Required("promptId", &M::PromptId), Required("sessionId", &M::SessionId), Required("generation", &M::Generation),
       Required("host", &M::Host), Required("port", &M::Port), Required("algorithm", &M::Algorithm),
       Required("sha256Fingerprint", &M::Sha256Fingerprint),
       Optional("previousFingerprint", &M::PreviousFingerprint, json::kOmitEmpty), Required("change", &M::Change),
       Required("createdAt", &M::CreatedAt), Required("expiresAt", &M::ExpiresAt)}};
  return table;
}

const json::Table<DesktopPromptClosed>& DesktopPromptClosed::JsonTable() {
  using M = DesktopPromptClosed;
  static const json::Table<M> table{{Required("promptId", &M::PromptId), Required("sessionId", &M::SessionId),
                                     Required("generation", &M::Generation), Required("reason", &M::Reason)}};
  return table;
}

const json::Table<DesktopCapabilities>& DesktopCapabilities::JsonTable() {
  using M = DesktopCapabilities;
  static const json::Table<M> table{
      {Required("revision", &M::Revision), Required("remoteSessionProviders", &M::RemoteSessionProviders),
       Required("nativeInteractions", &M::NativeInteractions), Required("terminalAttach", &M::TerminalAttach),
       Optional("vncAttach", &M::VncAttach, json::kOmitEmpty), Optional("rdpCanvas", &M::RdpCanvas, json::kOmitEmpty)}};
  return table;
}

const json::Table<DesktopTopicWatermarks>& DesktopTopicWatermarks::JsonTable() {
  using M = DesktopTopicWatermarks;
  static const json::Table<M> table{
      {Optional("workspace", &M::Workspace, json::kOmitEmpty),
       Required("desktop.capabilities", &M::desktop_capabilities), Required("desktop.library", &M::desktop_library),
       Required("desktop.credentials", &M::desktop_credentials), Required("desktop.vault", &M::desktop_vault),
       Required("desktop.sessions", &M::desktop_sessions), Required("desktop.prompts", &M::desktop_prompts)}};
  return table;
}

const json::Table<DesktopCredentialPage>& DesktopCredentialPage::JsonTable() {
  using M = DesktopCredentialPage;
  static const json::Table<M> table{{Optional("deviceRevision", &M::DeviceRevision, json::kOmitEmpty),
                                     Required("revision", &M::Revision), Required("vault", &M::Vault),
                                     CredentialList<M>("credentials", &M::Credentials),
                                     Required("nextCursor", &M::NextCursor)}};
  return table;
}

Result<DesktopLibraryPage> DecodeDesktopLibraryPage(std::string_view json_text) {
  auto value = json::DecodeStrict(json_text, DesktopRecordLimits());
  if (!value) return Fail(value.error());
  return LibraryFrom(json_text, *value);
}

Result<DesktopSnapshot> DecodeDesktopSnapshot(std::string_view json_text) {
  auto value = json::DecodeStrict(json_text, DesktopRecordLimits());
  if (!value) return Fail(value.error());
  return SnapshotFrom(json_text, *value);
}

Result<DesktopSubscriptionResult> DecodeDesktopSubscriptionResult(std::string_view json_text) {
  auto value = json::DecodeStrict(json_text, DesktopRecordLimits());
  if (!value) return Fail(value.error());
  DesktopSubscriptionResult out;
  if (Status s = json::DecodeWithTable(SubscriptionTable(), *value, out, json::Path()); !s) return Fail(s.error());
  const std::optional<std::string_view> raw = RawMember(json_text, "snapshot");
  if (!raw) return Fail(ErrUnknownProfileSummary());
  Result<DesktopSnapshot> snapshot = SnapshotFrom(*raw, *value->Find("snapshot"));
  if (!snapshot) return Fail(snapshot.error());
  out.Snapshot = std::move(*snapshot);
  return out;
}

Result<json::Value> EncodeDesktopLibraryPage(const DesktopLibraryPage& page) {
  if (Status s = CheckSummaries(page); !s) return Fail(s.error());
  return json::EncodeWithTable(LibraryTable(), page);
}

Result<json::Value> EncodeDesktopSnapshot(const DesktopSnapshot& snapshot) {
  if (Status s = CheckSummaries(snapshot.Library); !s) return Fail(s.error());
  return json::EncodeWithTable(SnapshotTable(), snapshot);
}

Result<json::Value> EncodeDesktopSubscriptionResult(const DesktopSubscriptionResult& result) {
  if (Status s = CheckSummaries(result.Snapshot.Library); !s) return Fail(s.error());
  return json::EncodeWithTable(SubscriptionTable(), result);
}

}  // namespace kiv::clients::contract::desktopconnectv2
