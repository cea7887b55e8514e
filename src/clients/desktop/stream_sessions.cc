#include "clients/desktop/stream_sessions.h"

#include <utility>

#include "clients/accountcomposition/stream_upgrade.h"
#include "clients/desktop/profile_summaries.h"
#include "clients/desktop/session_runtime.h"
#include "clients/desktop/stream_custody.h"
#include "clients/profile/metadata.h"
#include "clients/resolver/resolver.h"
#include "clients/streamsessions/stream_runtime.h"

namespace kiv::clients::desktop {

namespace {

constexpr std::string_view kUnsupported = "STREAM_CREDENTIAL_UNSUPPORTED";
constexpr std::string_view kCustodyUnreadable = "STREAM_CREDENTIAL_CUSTODY_UNREADABLE";

// Whether Stream may open as far as the native engine's admission tells: only where that
// admission is required does Stream's own availability count.
bool StreamAvailableHere(desktopstate::Runtime& runtime) {
  runtime.rdpMu.RLock();
  const bool required = runtime.nativeEngineAdmissionRequired;
  runtime.rdpMu.RUnlock();
  return !required || streamsessions::StreamAvailable(runtime);
}

bool ResaveRequired(SessionControl& control, const Context& ctx, const profile::ConnectionProfile& profile) {
  Result<profile::ConnectionProfileMetadata> metadata = profile::ConnectionProfileMetadataOf(&profile);
  if (!metadata) return true;
  if (std::shared_ptr<const StreamSessionSeams> seams = control.StreamSeams(); seams->resave_required) {
    return seams->resave_required(metadata->ID);
  }
  return accountcomposition::streamResaveRequired(control.runtime(), ctx, metadata->ID);
}

}  // namespace

std::optional<Error> StreamProfileRefusal(SessionControl& control, const Context& ctx,
                                          const profile::ConnectionProfile& profile) {
  desktopstate::Runtime& runtime = control.runtime();
  const std::string code =
      streamProfileUnavailableCode(profile, StreamAvailableHere(runtime), ResaveRequired(control, ctx, profile));
  if (code.empty()) return std::nullopt;
  if (code == kUnsupported) return Error::Coded(std::string(kUnsupported));
  const std::string local = streamLocalCustodyCode(runtime);
  const std::string shown = engine::IsStreamCustodyOutcome(local) ? local : std::string(kCustodyUnreadable);
  return engine::NewOpenError(engine::Outcome{shown, {}});
}

streamsessions::SealedStreamProfiles SealedStreamProfilesOf(SessionControl& control) {
  streamsessions::SealedStreamProfiles profiles;
  profiles.resolveAny = [&control](const std::shared_ptr<desktopstate::Document>& document,
                                   const std::string& profile_id,
                                   std::int64_t expected_revision) -> Result<profile::ConnectionProfile> {
    if (!document) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    ResolvedProfile resolved = control.resolveAny(document, profile_id, expected_revision);
    if (resolved.Err) return Fail(*resolved.Err);
    if (!resolved.Profile) return Fail(resolver::ErrInvalidSSHProfile());
    return std::move(*resolved.Profile);
  };
  profiles.unavailableCode = [&control](const profile::ConnectionProfile& p, bool stream_available) {
    return streamProfileUnavailableCode(p, stream_available, ResaveRequired(control, Context::Background(), p));
  };
  profiles.local_custody_code = [&control] { return streamLocalCustodyCode(control.runtime()); };
  return profiles;
}

streamsessions::SealedStreamParts SealedStreamPartsOf(SessionControl& control, const StreamSessionSeams& seams) {
  streamsessions::SealedStreamParts parts;
  parts.profiles = SealedStreamProfilesOf(control);
  parts.link = seams.link;
  parts.native = seams.native;
  parts.reconnect =
      streamsessions::RuntimeAutomaticReconnectStart(control.runtime(), ReconnectStartPartsOf(control, seams));
  return parts;
}

streamsessions::ReconnectStartParts ReconnectStartPartsOf(SessionControl& control, const StreamSessionSeams& seams) {
  streamsessions::ReconnectStartParts parts;
  parts.resolveAny = SealedStreamProfilesOf(control).resolveAny;
  parts.sessionBelongsTo = [&control](const std::shared_ptr<desktopstate::Document>& document,
                                      const std::shared_ptr<desktopstate::sessionMeta>& record) {
    return control.sessionBelongsTo(document, record);
  };
  parts.retrySession = [&control](
                           const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                           const std::string& open_id, const std::string& session_id, std::uint64_t generation,
                           const std::string& profile_id, std::int64_t expected_revision,
                           const std::shared_ptr<streamsessions::ruzOzarReconnect>& cycle) -> Result<std::uint64_t> {
    Result<SessionControl::SessionRef> retried =
        control.RetryUnderCycle(ctx, document, open_id, session_id, static_cast<std::int64_t>(generation), profile_id,
                                expected_revision, cycle);
    if (!retried) return Fail(retried.error());
    return static_cast<std::uint64_t>(retried->second);
  };
  parts.track = seams.track;
  return parts;
}

}  // namespace kiv::clients::desktop
