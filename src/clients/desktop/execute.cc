#include "clients/desktop/execute.h"

#include <array>
#include <string_view>

#include "base/json/record.h"
#include "clients/accountcomposition/profile_delete.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/desktop/domain_failure.h"
#include "clients/profile/metadata.h"
#include "clients/prompts/prompts.h"
#include "clients/providers/providers.h"
#include "clients/resolver/resolver.h"
#include "clients/uiprocessor/journal.h"

namespace kiv::clients::desktop {

namespace v2 = contract::desktopconnectv2;

const Error& ErrSessionNotFound() {
  static const Error err = Error::New("session not found");
  return err;
}

const Error& ErrSessionGenerationChanged() {
  static const Error err = Error::New("session generation is no longer current");
  return err;
}

namespace {

constexpr std::array<std::string_view, 7> kWorkspaceCommands = {
    "sessions.dock",   "workspace.ack",    "chrome.regions",    "sessions.focus",
    "sessions.arrange", "workspace.accept", "workspace.withdraw"};

bool IsWorkspaceName(std::string_view name) {
  for (std::string_view w : kWorkspaceCommands) {
    if (w == name) return true;
  }
  return false;
}

const Error& ErrInvalidProfileDelete() {
  static const Error err = Error::New("invalid profile delete");
  return err;
}

const Error& ErrInvalidCredentialRequest() {
  static const Error err = Error::New("invalid or unavailable credential");
  return err;
}

// Whether the request member the command reads is present, and the error when it is not. A
// command outside the table answers "TARGET_UNAVAILABLE".
struct Member {
  bool present;
  const Error* absent;
};

std::optional<Member> MemberOf(const v2::DesktopConnectCommand& c) {
  const v2::DesktopCommandRequest& r = c.Request;
  const std::string& n = c.Command;
  const Error* ssh = &resolver::ErrInvalidSSHProfile();
  if (n == "sessions.get") return Member{r.SessionGet.has_value(), ssh};
  if (n == "sessions.key") return Member{r.SessionKey.has_value(), ssh};
  if (n == "sessions.list" || n == "desktop.snapshot") return Member{true, ssh};
  if (n == "sessions.audio") return Member{r.SessionAudio.has_value(), ssh};
  if (n == "sessions.connect") return Member{r.SessionConnect.has_value(), ssh};
  if (n == "credentials.list" || n == "library.snapshot") return Member{r.Page.has_value(), ssh};
  if (n == "credentials.delete") return Member{r.DeleteCredential.has_value(), &ErrInvalidCredentialRequest()};
  if (n == "sessions.canvasRect") return Member{r.CanvasRect.has_value(), &resolver::ErrTargetUnavailable()};
  if (n == "sessions.disconnect") return Member{r.SessionDisconnect.has_value(), ssh};
  if (n == "library.profile.delete") return Member{r.DeleteProfile.has_value(), &ErrInvalidProfileDelete()};
  if (n == "prompt.hostKey.respond") return Member{r.HostKeyResponse.has_value(), ssh};
  if (n == "library.rdpProfile.save") return Member{r.SaveRdpProfile.has_value(), &resolver::ErrInvalidRDPProfile()};
  if (n == "library.sshProfile.save") return Member{r.SaveSshProfile.has_value(), ssh};
  if (n == "library.vncProfile.save") return Member{r.SaveVncProfile.has_value(), &resolver::ErrInvalidVNCProfile()};
  if (n == "sessions.secureAttention") return Member{r.SecureAttention.has_value(), ssh};
  if (n == "native.interaction.request") return Member{r.NativeInteraction.has_value(), ssh};
  return std::nullopt;
}

// The profile id of a save: the action's when it updates a given profile, else none (a new one).
std::string SaveProfileID(const std::string& mode, const std::optional<std::string>& id) {
  return mode == "update" && id ? *id : std::string();
}

// A save's "invalid library" is the kind's invalid-profile error; every other error passes.
Error SaveError(const Error& err, const Error& invalid) {
  if (Is(err, library::ErrInvalidLibrary())) return invalid;
  return err;
}

}  // namespace

bool IsWorkspaceCommand(const v2::DesktopConnectCommand& command) {
  if (IsWorkspaceName(command.Command)) return true;
  return command.Request.PrepareIntent && IsWorkspaceName(command.Request.PrepareIntent->RequestedCommand);
}

CommandExecutor::CommandExecutor(DomainHost& host, Projection& projection, CommandOperations operations)
    : host_(host), projection_(projection), operations_(std::move(operations)) {}

bool CommandExecutor::WorkspaceRouted() {
  return operations_.Workspace && host_.runtime().nativeEngineEligible();
}

Result<v2::DesktopReplyResult> CommandExecutor::Execute(const Context& ctx,
                                                        const std::shared_ptr<uiprocessor::NativeDocument>& native,
                                                        const v2::DesktopConnectCommand& command) {
  if (IsWorkspaceCommand(command) && !WorkspaceRouted()) return Fail(uiprocessor::ErrWorkspaceDisabled());
  Result<std::shared_ptr<Document>> document = host_.document(native);
  if (!document) {
    if (command.Command == "library.profile.delete") {
      accountcomposition::DeleteTrace trace(ctx);
      accountcomposition::deleteDiagnostic(&trace, 1, document.error(), 0, 0, false, false);
    }
    return Fail(document.error());
  }
  Result<v2::DesktopReplyResult> reply = ExecuteNative(ctx, *document, command);
  if (reply && !reply->Failure && command.Request.HostKeyResponse) {
    host_.RecordClosedReason(command.Request.HostKeyResponse->Action.PromptID, "answered");
  }
  return reply;
}

Result<v2::DesktopReplyResult> CommandExecutor::ExecuteNative(const Context& ctx,
                                                              const std::shared_ptr<Document>& document,
                                                              const v2::DesktopConnectCommand& command) {
  const bool workspace = IsWorkspaceCommand(command);
  if (workspace && !WorkspaceRouted()) return Fail(uiprocessor::ErrWorkspaceDisabled());
  if (Status admitted = host_.runtime().admit(document); !admitted) {
    if (command.Command == "library.profile.delete") {
      clientdiagnostics::Row row;
      row.Stage = 1;
      row.Cause = 1;
      row.Error = 2;
      const Context traced = clientdiagnostics::With(&ctx, 1);
      clientdiagnostics::Record(&traced, row);
    }
    return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  }
  // The workspace's receipt is the reply; its error fails the command with its code.
  if (workspace) return operations_.Workspace(ctx, document, command);
  Result<v2::DesktopReplyResult> reply = dispatch(ctx, document, command);
  if (reply) return reply;
  const bool revoked = Is(reply.error(), desktopstate::ErrDocumentAuthorityRevoked());
  if (revoked && command.Command != "library.profile.delete") return reply;
  v2::DesktopReplyResult failed;
  failed.Failure = domainFailure(reply.error());
  return failed;
}

Result<v2::DesktopSessionDetailSnapshot> CommandExecutor::detail(const std::shared_ptr<Document>& document,
                                                                 const std::string& session_id,
                                                                 std::int64_t generation, bool accept_newer) {
  Result<v2::DesktopSnapshot> snapshot = projection_.snapshot(document, false);
  if (!snapshot) return Fail(snapshot.error());
  for (const v2::DesktopSessionProjection& session : snapshot->Sessions.Sessions) {
    if (session.SessionId != session_id) continue;
    if (session.Generation == generation || (accept_newer && generation < session.Generation)) {
      v2::DesktopSessionDetailSnapshot out;
      out.Revision = snapshot->Sessions.Revision;
      out.Session = session;
      return out;
    }
    return Fail(ErrSessionGenerationChanged());
  }
  return Fail(ErrSessionNotFound());
}

Result<v2::DesktopProfileSummary> CommandExecutor::SavedSummary(const std::shared_ptr<Document>& document,
                                                                const profile::ConnectionProfile& saved,
                                                                std::string_view kind) {
  const Error& invalid = kind == "ssh"   ? resolver::ErrInvalidSSHProfile()
                         : kind == "vnc" ? resolver::ErrInvalidVNCProfile()
                                         : resolver::ErrInvalidRDPProfile();
  Result<profile::ConnectionProfileMetadata> metadata = profile::ConnectionProfileMetadataOf(&saved);
  if (!metadata) return Fail(invalid);
  Result<v2::DesktopSnapshot> s = projection_.snapshot(document, true);
  if (!s) return Fail(s.error());
  const std::string& id = metadata->ID;
  for (const v2::DesktopProfileSummary& summary : s->Library.Profiles) {
    v2::DesktopProfileSummary found;
    if (kind == "ssh" && summary.Ssh && summary.Ssh->ID == id) {
      found.Ssh = summary.Ssh;
    } else if (kind == "vnc" && summary.Vnc && summary.Vnc->ID == id) {
      found.Vnc = summary.Vnc;
    } else if (kind == "rdp" && summary.Stream && summary.Stream->ID == id) {
      found.Stream = summary.Stream;
    } else if (kind == "rdp" && summary.Rdp && summary.Rdp->ID == id) {
      found.Rdp = summary.Rdp;
    } else {
      continue;
    }
    return found;
  }
  return Fail(invalid);
}

Result<v2::DesktopReplyResult> CommandExecutor::dispatch(const Context& ctx, const std::shared_ptr<Document>& document,
                                                         const v2::DesktopConnectCommand& command) {
  const std::optional<Member> m = MemberOf(command);
  if (!m) return Fail(resolver::ErrTargetUnavailable());
  const std::string& name = command.Command;
  const v2::DesktopCommandRequest& r = command.Request;
  Runtime& rt = host_.runtime();
  // "provider integration unavailable" comes before the member check for a host-key response.
  if (name == "prompt.hostKey.respond" && !rt.Terminal) return Fail(providers::ErrIntegrationUnavailable());
  if (!m->present) return Fail(*m->absent);

  v2::DesktopReplyResult reply;
  auto session_detail = [&](const std::string& id, std::int64_t generation, bool newer) -> Status {
    Result<v2::DesktopSessionDetailSnapshot> d = detail(document, id, generation, newer);
    if (!d) return Fail(d.error());
    reply.SessionDetail = json::ToValue(*d);
    return Ok();
  };

  if (name == "desktop.snapshot" || name == "sessions.list") {
    Result<v2::DesktopSnapshot> s = projection_.snapshot(document, false);
    if (!s) return Fail(s.error());
    if (name == "sessions.list") {
      reply.SessionList = json::ToValue(s->Sessions);
    } else {
      Result<json::Value> encoded = v2::EncodeDesktopSnapshot(*s);
      if (!encoded) return Fail(encoded.error());
      reply.Snapshot = std::move(*encoded);
    }
    return reply;
  }
  if (name == "library.snapshot" || name == "credentials.list") {
    return projection_.page(document, name, r.Page->Cursor, r.Page->Limit);
  }
  if (name == "sessions.get") {
    if (Status s = session_detail(r.SessionGet->SessionID, r.SessionGet->Generation, false); !s) return Fail(s.error());
    return reply;
  }
  if (name == "sessions.connect") {
    const v2::DesktopSessionConnectAction& a = r.SessionConnect->Action;
    Result<CommandOperations::SessionRef> started = Fail(resolver::ErrInvalidSSHProfile());
    const bool retry = a.Kind == "retry" && a.SessionID && a.Generation;
    if (retry) {
      if (!operations_.RetryManaged) return Fail(resolver::ErrTargetUnavailable());
      started = operations_.RetryManaged(ctx, document, command.OpID, *a.SessionID, *a.Generation, a.ProfileID,
                                         a.ExpectedLibraryRevision);
    } else if (a.Kind == "initial") {
      if (!operations_.ConnectManaged) return Fail(resolver::ErrTargetUnavailable());
      started = operations_.ConnectManaged(ctx, document, command.OpID, a.ProfileID, a.ExpectedLibraryRevision);
    }
    if (!started) return Fail(started.error());
    // A retry accepts a newer generation only for a link stream's automatic reconnect, which
    // this system has no record of; so neither kind does.
    if (Status s = session_detail(started->first, started->second, false); !s) return Fail(s.error());
    return reply;
  }
  if (name == "sessions.disconnect" && operations_.DisconnectManaged) {
    const v2::DesktopSessionDisconnectAction& a = r.SessionDisconnect->Action;
    if (Status s = operations_.DisconnectManaged(ctx, document, a.SessionID, a.Generation); !s) return Fail(s.error());
    std::optional<sessions::Snapshot> now = rt.Sessions ? rt.Sessions->Snapshot(a.SessionID) : std::nullopt;
    if (!now) return Fail(ErrSessionNotFound());
    if (Status s = session_detail(a.SessionID, static_cast<std::int64_t>(now->Generation), false); !s) {
      return Fail(s.error());
    }
    return reply;
  }
  if (name == "library.sshProfile.save" && operations_.SaveSSH) {
    const v2::DesktopSaveSshProfileAction& a = r.SaveSshProfile->Action;
    library::SSHProfileDraft draft{a.Draft.Name,          a.Draft.Host,          a.Draft.Port,
                                   a.Draft.CredentialID,  a.Draft.HostKeyPolicy, a.Draft.KnownHostsScope};
    library::SaveResult saved =
        operations_.SaveSSH(ctx, document, SaveProfileID(a.Mode, a.ProfileID), a.ExpectedLibraryRevision, draft);
    if (!saved.status) return Fail(saved.status.error());
    Result<v2::DesktopProfileSummary> summary = SavedSummary(document, saved.profile, "ssh");
    if (!summary) return Fail(summary.error());
    v2::DesktopSavedSshProfile out;
    out.Revision = static_cast<std::int64_t>(saved.revision);
    out.Profile = *summary->Ssh;
    reply.SavedProfile = json::ToValue(out);
    return reply;
  }
  if (name == "library.vncProfile.save" && operations_.SaveVNC) {
    const v2::DesktopSaveVncProfileAction& a = r.SaveVncProfile->Action;
    // The encryption, authentication and certificate members are the page's view of the policy
    // every VNC session keeps; they are not the profile's.
    library::VNCProfileDraft draft{a.Draft.Name,   a.Draft.Host,     a.Draft.Port,     a.Draft.CredentialID,
                                   a.Draft.Shared, a.Draft.ViewOnly, a.Draft.Clipboard};
    library::SaveResult saved =
        operations_.SaveVNC(ctx, document, SaveProfileID(a.Mode, a.ProfileID), a.ExpectedLibraryRevision, draft);
    if (!saved.status) return Fail(SaveError(saved.status.error(), resolver::ErrInvalidVNCProfile()));
    Result<v2::DesktopProfileSummary> summary = SavedSummary(document, saved.profile, "vnc");
    if (!summary) return Fail(summary.error());
    v2::DesktopSavedVncProfile out;
    out.Revision = static_cast<std::int64_t>(saved.revision);
    out.Profile = *summary->Vnc;
    reply.SavedVncProfile = json::ToValue(out);
    return reply;
  }
  if (name == "library.rdpProfile.save") {
    const v2::DesktopSaveRdpProfileAction& a = r.SaveRdpProfile->Action;
    library::SaveResult saved;
    if (a.PairedHostDraft || a.Mode == "pairedHost") {
      if (!operations_.SavePairedHostRDP) return Fail(resolver::ErrTargetUnavailable());
      saved = operations_.SavePairedHostRDP(ctx, document, a);
    } else if (a.StreamDraft || a.Draft.Provider == "rdp") {
      if (!operations_.EditSavedStream) return Fail(resolver::ErrTargetUnavailable());
      saved = operations_.EditSavedStream(ctx, document, a);
    } else if (!a.Draft.Provider && !a.Draft.ClearCertificatePin) {
      if (!operations_.SaveRDP) return Fail(resolver::ErrTargetUnavailable());
      library::RDPProfileDraft draft{a.Draft.Name, a.Draft.Host.value_or(""), a.Draft.Port.value_or(0),
                                     a.Draft.CredentialID};
      saved = operations_.SaveRDP(ctx, document, SaveProfileID(a.Mode, a.ProfileID), a.ExpectedLibraryRevision, draft);
    } else {
      return Fail(resolver::ErrInvalidRDPProfile());
    }
    if (!saved.status) return Fail(SaveError(saved.status.error(), resolver::ErrInvalidRDPProfile()));
    Result<v2::DesktopProfileSummary> summary = SavedSummary(document, saved.profile, "rdp");
    if (!summary) return Fail(summary.error());
    v2::DesktopSavedRdpProfile out;
    out.Revision = static_cast<std::int64_t>(saved.revision);
    if (summary->Stream) {
      out.Stream = *summary->Stream;
    } else {
      out.Rdp = *summary->Rdp;
    }
    reply.SavedRdpProfile = std::move(out);
    return reply;
  }
  if (name == "native.interaction.request" && operations_.NativeInteraction) {
    const v2::DesktopNativeInteractionAction& a = r.NativeInteraction->Action;
    Result<std::pair<bool, profile::CredentialMetadata>> done =
        operations_.NativeInteraction(ctx, document, a.Kind, a.Name.value_or(""), a.Username.value_or(""));
    if (!done) return Fail(done.error());
    Result<v2::DesktopCredentialPage> page = projection_.DeviceProjection(document);
    if (!page) return Fail(page.error());
    Result<std::string> id = library::NewID();
    if (!id) return Fail(id.error());
    v2::DesktopNativeInteractionResult out;
    out.InteractionId = *id;
    out.Outcome = done->first ? "cancelled" : "completed";
    out.Vault = page->Vault;
    if (!done->first && !done->second.ID.empty()) out.Credential = credentialSummary(SystemClock().Now(), done->second);
    reply.NativeInteraction = json::ToValue(out);
    return reply;
  }
  if (name == "library.profile.delete" && operations_.DeleteProfile) {
    const v2::DesktopDeleteProfileAction& a = r.DeleteProfile->Action;
    Result<CommandOperations::ProfileDeleted> deleted =
        operations_.DeleteProfile(ctx, document, a.ProfileID, a.ExpectedLibraryRevision);
    if (!deleted) return Fail(deleted.error());
    if (deleted->Outcome == "deleted") {
      // Only the fresh snapshot's error is used: a library that cannot be read now fails the reply.
      if (Result<v2::DesktopSnapshot> s = projection_.snapshot(document, false); !s) return Fail(s.error());
    }
    v2::DesktopDeletedProfile out{a.ProfileID, deleted->Revision, deleted->Outcome, deleted->CredentialDisposition,
                                  deleted->DisconnectedSessions};
    reply.DeletedProfile = json::ToValue(out);
    return reply;
  }
  if (name == "credentials.delete" && operations_.DeleteCredential) {
    const v2::DesktopDeleteCredentialAction& a = r.DeleteCredential->Action;
    Result<v2::DesktopDeletedCredential> deleted =
        operations_.DeleteCredential(ctx, document, a.CredentialID, a.ExpectedDeviceEpoch, a.ExpectedDeviceRevision);
    if (!deleted) return Fail(deleted.error());
    reply.DeletedCredential = json::ToValue(*deleted);
    return reply;
  }
  if (name == "sessions.key" && operations_.SendSessionKey) {
    const v2::DesktopSessionKeyAction& a = r.SessionKey->Action;
    if (Status s = operations_.SendSessionKey(ctx, document, a.SessionID, a.Generation, a.Key, a.Modifiers); !s) {
      return Fail(s.error());
    }
    if (Status s = session_detail(a.SessionID, a.Generation, false); !s) return Fail(s.error());
    return reply;
  }
  if (name == "sessions.canvasRect") {
    // A VNC session's viewer is the document's presentation; no canvas host is installed here, so
    // any other session has no rectangle to place.
    if (!operations_.CanvasRect) return Fail(resolver::ErrTargetUnavailable());
    Result<v2::DesktopCanvasRectResult> placed = operations_.CanvasRect(ctx, document, *r.CanvasRect);
    if (!placed) return Fail(placed.error());
    reply.CanvasRect = json::ToValue(*placed);
    return reply;
  }
  if (name == "prompt.hostKey.respond") {
    const v2::DesktopHostKeyResponseAction& a = r.HostKeyResponse->Action;
    if (!rt.Prompts) return Fail(prompts::ErrPromptUnavailable());
    prompts::Owner owner;
    owner.Document = document->ID;
    owner.Session = a.SessionID;
    owner.Epoch = document->Epoch;
    owner.Generation = a.Generation < 0 ? 0 : static_cast<std::uint64_t>(a.Generation);
    std::weak_ptr<Document> weak = document;
    owner.Current = [weak] {
      auto held = weak.lock();
      return held && held->Current();
    };
    if (Status answered = rt.Prompts->Respond(a.PromptID, a.Decision, owner); !answered) return Fail(answered.error());
    reply.HostKeyResponse = json::ToValue(v2::DesktopHostKeyResponseResult{true, a.Decision});
    return reply;
  }
  auto other = operations_.other.find(name);
  if (other == operations_.other.end() || !other->second) return Fail(resolver::ErrTargetUnavailable());
  return other->second(ctx, document, command);
}

}  // namespace kiv::clients::desktop
