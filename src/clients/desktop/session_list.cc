#include "clients/desktop/session_list.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "clients/desktop/display.h"
#include "clients/desktop/session_lifetime.h"
#include "clients/ruri/outcome.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::desktop {

namespace v2 = contract::desktopconnectv2;

namespace {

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

bool IsLinkSession(const desktopstate::sessionMeta& record) {
  return record.provider == "stream" || ((record.provider == "rdp" || record.provider == "vnc") && record.ruri);
}

}  // namespace

bool sessionBelongsTo(const std::shared_ptr<desktopstate::Document>& document,
                      const std::shared_ptr<desktopstate::sessionMeta>& record) {
  return record && RetainedSessionBelongsTo(document, *record);
}

std::vector<v2::DesktopSessionProjection> ProjectSessions(desktopstate::Runtime& rt,
                                                      const std::shared_ptr<desktopstate::Document>& document,
                                                      const std::vector<v2::DesktopHostKeyPrompt>& prompts) {
  std::vector<entry> entries;
  std::lock_guard source(rt.mu);
  if (!rt.Sessions) return {};
  for (const auto& [key, record] : rt.records) {
    if (!sessionBelongsTo(document, record)) continue;
    std::optional<sessions::Snapshot> snap = rt.Sessions->Snapshot(key);
    if (!snap) continue;
    v2::DesktopSessionProjection s;
    s.SessionId = key;
    s.Generation = static_cast<std::int64_t>(snap->Generation);
    s.ProfileId = record->profile;
    s.ProfileName = boundedDisplay(record->name, kUnnamedProfile, kNameBound);
    s.Provider = "ssh";
    s.Surface = "terminal";
    s.Status = "connecting";
    s.SupportedActions = {"disconnect"};
    if (snap->State == sessions::kClosed) {
      s.Status = "disconnected";
      s.SupportedActions = {"retry"};
    } else if (snap->State == sessions::kFailed) {
      s.Status = "failed";
      s.SupportedActions = {"retry"};
      s.Failure = FailureOf(snap->Outcome);
    } else if (snap->State == sessions::kConnected) {
      s.Status = "connected";
      s.SupportedActions = {"disconnect", "terminalAttach"};
    } else if (snap->State == "disconnecting") {
      s.Status = "disconnecting";
      s.SupportedActions = {};
    }
    if (record->provider == "rdp" || record->provider == "stream" || record->provider == "vnc") {
      // No engine of these providers opens in this system: such sessions are connecting or failed
      // canvas entries.
      s.Provider = record->provider;
      s.Surface = "canvas";
      if (s.Status == "connected") s.SupportedActions = {"disconnect"};
      if (s.Failure) {
        if (record->provider == "vnc") {
          const std::string& code = snap->Outcome.Code;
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
        } else {
          s.Failure->Code = snap->Outcome.RDP.Valid() ? snap->Outcome.RDP.FailureCode() : std::string();
          if (snap->Outcome.Code == engine::kUnavailable) s.Failure->Code = "RDP_CONFIGURATION_UNAVAILABLE";
        }
      }
    }
    if (s.Status == "failed" && !(IsLinkSession(*record) && record->provider != "stream")) {
      const std::string network = ruri::NetworkFailureCode(snap->Outcome);
      if (!network.empty() && s.Failure) s.Failure->Code = network;
    }
    for (const v2::DesktopHostKeyPrompt& prompt : prompts) {
      if (prompt.SessionId == s.SessionId && prompt.Generation == s.Generation) {
        s.Status = "awaitingHostKey";
        s.PromptId = prompt.PromptId;
      }
    }
    entries.push_back(entry{record->diagnostic.Ordinal, record->id, std::move(s)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const entry& a, const entry& b) { return std::tie(a.ordinal, a.id) < std::tie(b.ordinal, b.id); });
  std::vector<v2::DesktopSessionProjection> out;
  out.reserve(entries.size());
  for (entry& e : entries) out.push_back(std::move(e.session));
  return out;
}

}  // namespace kiv::clients::desktop
