#include "clients/desktop/session_list.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "clients/desktop/display.h"
#include "clients/desktop/rdp_runtime.h"
#include "clients/desktop/session_lifetime.h"
#include "clients/desktop/session_services.h"
#include "clients/desktop/vnc_session.h"
#include "clients/engine/diagnostic.h"
#include "clients/streamsessions/reconnect.h"
#include "clients/streamsessions/reconnect_engine.h"
#include "clients/streamsessions/stream_connection.h"
#include "clients/streamsessions/stream_engine.h"

namespace kiv::clients::desktop {

namespace v2 = contract::desktopconnectv2;

namespace {

// The link codes a link session's failure shows as they are.
constexpr std::array<std::string_view, 9> kLinkCodes = {
    "KIV_RURI_HOST_OFFLINE",     "KIV_RURI_VAULT_LOCKED",       "KIV_RURI_ACCESS_REVOKED",
    "KIV_RURI_PIN_SUPERSEDED",   "KIV_RURI_TRANSPORT_LOST",     "KIV_RURI_HOST_UNAVAILABLE",
    "KIV_RURI_SIGN_IN_REQUIRED", "KIV_RURI_IDENTITY_UNVERIFIED", "KIV_RURI_NATIVE_CONSOLE_RESUME_NOT_PERMITTED"};

// The stream failure codes a stream session's failure shows as they are.
constexpr std::array<std::string_view, 11> kStreamFailureCodes = {
    "STREAM_NOT_READY",          "STREAM_NLA_FAILED",          "STREAM_CERT_MISMATCH",
    "STREAM_DEVICE_REVOKED",     "STREAM_CREDENTIAL_DENIED",   "STREAM_CREDENTIAL_CUSTODY",
    "STREAM_CREDENTIAL_EXPIRED", "STREAM_GENERATION_CHANGED",  "STREAM_CREDENTIAL_PROTOCOL",
    "STREAM_CREDENTIAL_UNSUPPORTED", "STREAM_HOST_UNSUPPORTED"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view code) {
  return std::find(set.begin(), set.end(), code) != set.end();
}

struct entry {
  std::uint64_t ordinal = 0;
  std::string id;
  v2::DesktopSessionProjection session;
};

v2::DesktopSessionFailure FailureOf(const engine::Outcome& outcome) {
  v2::DesktopSessionFailure failure;
  if (outcome.Code == engine::kUnavailable) {
    failure.Class = "unavailable";
    failure.Code = "SSH_CONFIGURATION_UNAVAILABLE";
    failure.Retryable = false;
  } else {
    failure.Class = "transport";
    failure.Code = "SSH_CONNECTION_FAILED";
    failure.Retryable = true;
  }
  return failure;
}

std::shared_ptr<streamsessions::ruzOzarReconnect> CycleOf(const desktopstate::sessionMeta& record) {
  return std::static_pointer_cast<streamsessions::ruzOzarReconnect>(record.reconnect);
}

// The handle inside a link reconnect wrapper, or the handle itself.
std::shared_ptr<engine::Handle> Unwrapped(const std::shared_ptr<engine::Handle>& handle) {
  if (auto* wrapper = dynamic_cast<streamsessions::reconnectHandle*>(handle.get())) return wrapper->inner();
  return handle;
}

// The link's path kind of a handle that offers the link network status; empty otherwise.
std::string PathKind(const std::shared_ptr<engine::Handle>& handle) {
  std::shared_ptr<engine::Handle> inner = Unwrapped(handle);
  if (auto* stream = dynamic_cast<streamsessions::sealedStreamHandle*>(inner.get())) {
    return stream->RuriNetworkStatus().first;
  }
  if (auto* rdp = dynamic_cast<rdpWireHandle*>(inner.get())) return rdp->RuriNetworkStatus().first;
  return {};
}

std::string Bool(bool b) { return b ? "true" : "false"; }

std::string Actions(const std::vector<std::string>& actions) {
  std::string out = "[";
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) out += ' ';
    out += actions[i];
  }
  return out + "]";
}

void OfferProjectionLine(const desktopstate::sessionMeta& record, const sessions::Snapshot& snapshot,
                         const v2::DesktopSessionProjection& s, const SessionListView& view) {
  (void)engine::ProcessSessionTraces().Writer().Emit(
      "projection.rdp session=%d profile-alias=%d snapshot-seq=%d selected-session=%s session-set=%s generation=%d "
      "manager-state=%s manager-surface=%s manager-canvas=%s manager-input=%s projected-status=%s "
      "canvas-coordinator=%s actions=%s",
      {record.diagnostic.Ordinal, record.diagnostic.Profile, view.diagnosticSequence, Bool(record.diagnosticSelected),
       Bool(!s.SessionId.empty()), snapshot.Generation, snapshot.State, snapshot.Surface,
       Bool(snapshot.Capabilities.Canvas), Bool(snapshot.Capabilities.Input), s.Status, Bool(view.canvas_host),
       Actions(s.SupportedActions)});
}

ruri::Recovery Of(const streamsessions::LinkRecovery& r) { return ruri::Recovery{r.state, r.reason}; }

bool Active(const ruri::Recovery& r) { return r.State == "ready" || r.State == "reconnecting"; }

}  // namespace

bool sessionBelongsTo(const std::shared_ptr<desktopstate::Document>& document,
                      const std::shared_ptr<desktopstate::sessionMeta>& record) {
  return record && RetainedSessionBelongsTo(document, *record);
}

bool IsLinkSession(const desktopstate::sessionMeta& record) {
  return record.provider == "stream" || ((record.provider == "rdp" || record.provider == "vnc") && record.ruri);
}

ruri::Recovery ruriRecovery(const desktopstate::sessionMeta& record, const sessions::Snapshot& snapshot) {
  if (std::shared_ptr<streamsessions::ruzOzarReconnect> cycle = CycleOf(record)) {
    const ruri::Recovery current = Of(cycle->snapshot());
    const std::string& state = current.State;
    const std::string& reason = current.Reason;
    const engine::RDPFailureDiagnostic& rdp = snapshot.Outcome.RDP;
    if (state == "blocked" && (reason == "accessRevoked" || reason == "identityUnverified")) return current;
    if (state == "stopped" && reason == "pinSuperseded") return current;
    if (snapshot.State == sessions::kFailed && snapshot.Outcome.Code == engine::kFailed && rdp.Phase >= 1 &&
        rdp.Phase <= 9 && rdp.Credential <= 6) {
      return ruri::RecoveryFor(snapshot.Outcome);
    }
    const bool current_ready =
        state == "ready" && snapshot.State == sessions::kConnected && snapshot.Generation == cycle->generation.load();
    if (state == "stopped" || state == "reconnecting" || current_ready) {
      return current;
    }
    if (state == "blocked" || state == "offline") return current;
  }
  if (snapshot.State == sessions::kClosed || snapshot.State == sessions::kFailed) {
    return ruri::RecoveryFor(snapshot.Outcome);
  }
  if (snapshot.State == sessions::kConnected) return ruri::Recovery{"ready", "none"};
  return ruri::Recovery{"unchecked", "none"};
}

std::string projectedRDPRuriRecoveryCode(const engine::Outcome& outcome, const ruri::Recovery& recovery) {
  if (recovery != ruri::RecoveryFor(outcome)) {
    const std::string& state = recovery.State;
    const std::string& reason = recovery.Reason;
    if (state == "blocked") {
      if (reason == "vaultLocked") return "KIV_RURI_VAULT_LOCKED";
      if (reason == "accessRevoked") return "KIV_RURI_ACCESS_REVOKED";
      if (reason == "trustRequired") return "KIV_RURI_TRUST_REQUIRED";
      if (reason == "signInRequired") return "KIV_RURI_SIGN_IN_REQUIRED";
      if (reason == "credentialRequired") return "KIV_RURI_CREDENTIAL_REQUIRED";
      if (reason == "identityUnverified") return "KIV_RURI_IDENTITY_UNVERIFIED";
      return "KIV_RURI_HOST_UNAVAILABLE";
    }
    if (state == "offline") return reason == "transportLost" ? "KIV_RURI_TRANSPORT_LOST" : "KIV_RURI_HOST_OFFLINE";
    if (state == "stopped") return reason == "pinSuperseded" ? "KIV_RURI_PIN_SUPERSEDED" : "KIV_RURI_RECONNECT_STOPPED";
    if (state == "reconnecting") return "KIV_RURI_RECONNECTING";
  }
  if (outcome.Code == engine::kCertificateInvalid) return "KIV_RURI_TRUST_REQUIRED";
  if (outcome.Code == engine::kAuthenticationFailed) return "KIV_RURI_CREDENTIAL_REQUIRED";
  if (OneOf(kLinkCodes, outcome.Code)) return outcome.Code;
  return ruri::NetworkFailureCode(outcome);
}

std::optional<v2::DesktopSessionProjection> ProjectSession(const std::string& key,
                                                           const desktopstate::sessionMeta& record,
                                                           const sessions::Snapshot& snap,
                                                           const SessionHandleSource& handle_source,
                                                           const std::vector<v2::DesktopHostKeyPrompt>& prompts,
                                                           const SessionListView& view) {
  // The handle is asked for at most once, and only by a rule that needs it.
  bool fetched = false;
  std::shared_ptr<engine::Handle> held;
  auto handle = [&]() -> const std::shared_ptr<engine::Handle>& {
    if (!fetched) {
      fetched = true;
      if (handle_source) held = handle_source();
    }
    return held;
  };

  v2::DesktopSessionProjection s;
  s.SessionId = key;
  s.Generation = static_cast<std::int64_t>(snap.Generation);
  s.ProfileId = record.profile;
  s.ProfileName = boundedDisplay(record.name, kUnnamedProfile, kNameBound);
  s.Provider = "ssh";
  s.Surface = "terminal";
  s.Status = "connecting";
  s.SupportedActions = {"disconnect"};
  if (snap.State == sessions::kClosed) {
    s.Status = "disconnected";
    s.SupportedActions = {"retry"};
  } else if (snap.State == sessions::kFailed) {
    s.Status = "failed";
    s.SupportedActions = {"retry"};
    s.Failure = FailureOf(snap.Outcome);
  } else if (snap.State == sessions::kConnected) {
    s.Status = "connected";
    s.SupportedActions = {"disconnect", "terminalAttach"};
  } else if (snap.State == "disconnecting") {
    s.Status = "disconnecting";
    s.SupportedActions = {};
  }
  const std::string& code = snap.Outcome.Code;

  if (record.provider == "rdp" || record.provider == "stream") {
    s.Provider = record.provider;
    s.Surface = "canvas";
    if (s.Status == "connected") {
      s.SupportedActions = {"disconnect"};
      if (const std::shared_ptr<engine::Handle>& h = handle()) {
        const auto [supported, enabled] = audioState(h);
        if (supported && view.audioControl) {
          s.AudioEnabled = enabled;
          s.SupportedActions.push_back("audio");
        }
      }
      if (view.canvas_host) s.SupportedActions.push_back("canvasRect");
    }
    if (s.Failure) {
      s.Failure->Code = snap.Outcome.RDP.Valid() ? snap.Outcome.RDP.FailureCode() : std::string();
      if (record.provider == "stream" && (engine::IsStreamCustodyOutcome(code) || OneOf(kStreamFailureCodes, code))) {
        s.Failure->Code = code;
      }
      if (code == engine::kUnavailable) s.Failure->Code = "RDP_CONFIGURATION_UNAVAILABLE";
    }
    OfferProjectionLine(record, snap, s, view);
  }

  const bool link = IsLinkSession(record);
  std::string projected;  // the KIV_RURI code of a failed link RDP or VNC session
  if (link) {
    if (s.Failure) {
      std::string linked = OneOf(kLinkCodes, code) ? code : ruri::NetworkFailureCode(snap.Outcome);
      if (!linked.empty()) s.Failure->Code = std::move(linked);
    }
    const ruri::Recovery recovery = ruriRecovery(record, snap);
    std::shared_ptr<streamsessions::ruzOzarReconnect> cycle = CycleOf(record);
    const bool automatic = cycle && cycle->automaticStream;
    if (record.provider == "stream") {
      v2::DesktopRuriRecovery shown;
      if (automatic) shown.Origin = "automaticStream";
      shown.State = recovery.State;
      shown.Reason = recovery.Reason;
      s.RuriRecovery = std::move(shown);
      if (std::shared_ptr<streamsessions::streamConnection> stream = streamsessions::StreamOf(record)) {
        s.StreamHost = stream->projection(snap.Generation, snap.State == sessions::kConnected);
      }
      if (recovery.State == "reconnecting") {
        v2::DesktopStreamHost reconnecting;
        reconnecting.Generation = static_cast<std::int64_t>(snap.Generation);
        reconnecting.Phase = "reconnecting";
        reconnecting.Desktop = "unknown";
        reconnecting.Mode = "unknown";
        reconnecting.UnattendedConsent = "unknown";
        reconnecting.Sas.Availability = "unknown";
        s.StreamHost = std::move(reconnecting);
      }
    } else if (s.Failure) {
      projected = projectedRDPRuriRecoveryCode(snap.Outcome, recovery);
      if (!projected.empty()) s.Failure->Code = projected;
    }
    if (recovery.State == "reconnecting") {
      s.SupportedActions = {"disconnect"};
      if (automatic && cycle->waiting.load()) s.SupportedActions.push_back("retry");
    } else if (recovery.State == "blocked") {
      const bool final_block = recovery.Reason == "accessRevoked" ||
                               (s.Failure && s.Failure->Code == "KIV_RURI_NATIVE_CONSOLE_RESUME_NOT_PERMITTED");
      if (final_block) s.SupportedActions.clear();
      if (s.Failure) s.Failure->Retryable = !final_block;
    }
    if (snap.State == sessions::kConnected) {
      if (const std::shared_ptr<engine::Handle>& h = handle()) {
        std::string path = PathKind(h);
        if (path == "ruri-direct" || path == "ruri-relay" || path == "ruri-relay-forced") s.RuriTransport = path;
      }
    }
  }

  if (record.provider == "vnc") {
    s.Provider = "vnc";
    s.Surface = "canvas";
    if (s.Status == "connected") {
      auto* vnc = dynamic_cast<scopedVNCHandle*>(Unwrapped(handle()).get());
      // Listed again once its handle can be obtained or its state changes.
      if (!vnc || !vnc->remote()) return std::nullopt;
      const rfbproxy::Security& facts = vnc->remote()->Security;
      v2::DesktopVncSessionSecurity security;
      security.Encrypted = facts.Encrypted;
      security.CredentialProtected = facts.CredentialProtected;
      security.UserAuthenticated = facts.UserAuthenticated;
      security.ServerAuthenticated = facts.ServerAuthenticated;
      security.TransportType = facts.TransportType;
      security.AuthType = facts.AuthType;
      s.Security = std::move(security);
      s.SupportedActions = {"disconnect", "vncAttach"};
    }
    if (s.Failure && !(link && !projected.empty())) {
      if (code == engine::kCertificateInvalid) {
        s.Failure->Code = "VNC_CERTIFICATE_INVALID";
        s.Failure->Retryable = false;
      } else if (code == engine::kHandshakeExpired) {
        s.Failure->Code = "VNC_HANDSHAKE_EXPIRED";
      } else if (code == engine::kUnavailable) {
        s.Failure->Code = "VNC_CONFIGURATION_UNAVAILABLE";
        s.Failure->Retryable = false;
      } else {
        s.Failure->Code = "VNC_CONNECTION_FAILED";
      }
    }
  }

  if (s.Status == "failed" && s.Failure && !(link && record.provider != "stream")) {
    std::string network = ruri::NetworkFailureCode(snap.Outcome);
    if (!network.empty()) s.Failure->Code = std::move(network);
  }
  for (const v2::DesktopHostKeyPrompt& prompt : prompts) {
    if (prompt.SessionId == s.SessionId && prompt.Generation == s.Generation) {
      s.Status = "awaitingHostKey";
      s.PromptId = prompt.PromptId;
    }
  }
  if (std::find(s.SupportedActions.begin(), s.SupportedActions.end(), "audio") == s.SupportedActions.end()) {
    s.AudioEnabled.reset();
  }
  return s;
}

std::vector<v2::DesktopSessionProjection> ProjectSessions(desktopstate::Runtime& rt,
                                                          const std::shared_ptr<desktopstate::Document>& document,
                                                          const std::vector<v2::DesktopHostKeyPrompt>& prompts,
                                                          const SessionListView& view) {
  std::vector<entry> entries;
  std::lock_guard source(rt.mu);
  if (!rt.Sessions) return {};
  const sessions::Owner owner = RetainedSessionOwner(document);
  for (const auto& item : rt.records) {
    const auto& key = item.first;
    const auto& record = item.second;
    if (!sessionBelongsTo(document, record)) continue;
    std::optional<sessions::Snapshot> snap = rt.Sessions->Snapshot(key);
    if (!snap) continue;
    const std::uint64_t generation = snap->Generation;
    SessionHandleSource handle = [&rt, &owner, &key, generation]() -> std::shared_ptr<engine::Handle> {
      Result<std::shared_ptr<engine::Handle>> owned = rt.Sessions->OwnedHandle(owner, key, generation);
      return owned ? *owned : nullptr;
    };
    std::optional<v2::DesktopSessionProjection> s = ProjectSession(key, *record, *snap, handle, prompts, view);
    if (!s) continue;
    entries.push_back(entry{record->diagnostic.Ordinal, record->id, std::move(*s)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const entry& a, const entry& b) { return std::tie(a.ordinal, a.id) < std::tie(b.ordinal, b.id); });
  std::vector<v2::DesktopSessionProjection> out;
  out.reserve(entries.size());
  for (entry& e : entries) out.push_back(std::move(e.session));
  return out;
}

v2::DesktopRuriRecovery profileRuriRecovery(desktopstate::Runtime& rt,
                                            const std::shared_ptr<desktopstate::Document>& document,
                                            const std::string& profile_id) {
  ruri::Recovery chosen{"unchecked", "none"};
  {
    std::lock_guard background(rt.backgroundMu);
    for (const desktopstate::ResumeOffer& offer : rt.backgroundOffers) {
      if (offer.ProfileID == profile_id && offer.Protocol == "stream") {
        chosen = ruri::Recovery{"stopped", "none"};
        break;
      }
    }
  }
  {
    std::lock_guard source(rt.mu);
    const desktopstate::sessionMeta* best = nullptr;
    if (rt.Sessions) {
      for (const auto& [key, record] : rt.records) {
        if (!sessionBelongsTo(document, record) || record->profile != profile_id || !IsLinkSession(*record)) continue;
        std::optional<sessions::Snapshot> snap = rt.Sessions->Snapshot(key);
        if (!snap) continue;
        const ruri::Recovery recovery = ruriRecovery(*record, *snap);
        bool replace = best == nullptr;
        if (!replace) {
          const bool active = Active(recovery), chosen_active = Active(chosen);
          if (active != chosen_active) {
            replace = active;
          } else {
            replace = std::tie(record->diagnostic.Ordinal, record->id) > std::tie(best->diagnostic.Ordinal, best->id);
          }
        }
        if (replace) {
          best = record.get();
          chosen = recovery;
        }
      }
    }
  }
  v2::DesktopRuriRecovery out;
  out.State = chosen.State;
  out.Reason = chosen.Reason;
  return out;
}

}  // namespace kiv::clients::desktop
