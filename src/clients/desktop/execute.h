// The execution of the contract commands the UI command processor admitted: the command switch,
// its refusals and the conversion of every error after admission into the page's failure record,
// so that no owner's own error text reaches the page.
//
// The session, library-write, credential and native-interaction operations belong to other
// owners; each is reached through `CommandOperations`, and one that is not installed answers
// "TARGET_UNAVAILABLE".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/contract/desktopconnectv2/records.h"
#include "clients/contract/desktopconnectv2/reply.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/projection.h"
#include "clients/library/library.h"

namespace kiv::clients::desktop {

// "session not found"
const Error& ErrSessionNotFound();
// "session generation is no longer current"
const Error& ErrSessionGenerationChanged();

// Whether the command, or the command an intent is prepared for, is one of the seven workspace
// commands.
bool IsWorkspaceCommand(const contract::desktopconnectv2::DesktopConnectCommand& command);

// The operations of other owners. A session operation answers the session id and generation.
struct CommandOperations {
  using SessionRef = std::pair<std::string, std::int64_t>;
  std::function<Result<SessionRef>(const Context&, const std::shared_ptr<Document>&, const std::string& op_id,
                                   const std::string& profile_id, std::int64_t expected_revision)>
      ConnectManaged;
  std::function<Result<SessionRef>(const Context&, const std::shared_ptr<Document>&, const std::string& op_id,
                                   const std::string& session_id, std::int64_t generation,
                                   const std::string& profile_id, std::int64_t expected_revision)>
      RetryManaged;
  // "sessions.disconnect", the profile saves and deletes, "credentials.delete" and "sessions.key";
  // without them the command goes to `other`.
  std::function<Status(const Context&, const std::shared_ptr<Document>&, const std::string& session_id,
                       std::int64_t generation)>
      DisconnectManaged;
  std::function<library::SaveResult(const Context&, const std::shared_ptr<Document>&, const std::string& profile_id,
                                    std::int64_t expected_revision, const library::SSHProfileDraft& draft)>
      SaveSSH;
  // "library.vncProfile.save", and the three ways of "library.rdpProfile.save": a plain RDP
  // profile, the edit of a saved profile reached over the link and the RDP profile of a paired
  // host. A missing RDP way answers "TARGET_UNAVAILABLE".
  std::function<library::SaveResult(const Context&, const std::shared_ptr<Document>&, const std::string& profile_id,
                                    std::int64_t expected_revision, const library::VNCProfileDraft& draft)>
      SaveVNC;
  std::function<library::SaveResult(const Context&, const std::shared_ptr<Document>&, const std::string& profile_id,
                                    std::int64_t expected_revision, const library::RDPProfileDraft& draft)>
      SaveRDP;
  using RDPActionSave = std::function<library::SaveResult(const Context&, const std::shared_ptr<Document>&,
                                                          const contract::desktopconnectv2::DesktopSaveRdpProfileAction&)>;
  RDPActionSave EditSavedStream;
  RDPActionSave SavePairedHostRDP;
  // "library.profile.delete" with the command's write permit (none when it has none): the
  // library's delete result and the sessions it disconnected. The error carries its delete stage.
  struct ProfileDeleted {
    std::int64_t Revision = 0;
    std::string Outcome;  // "deleted" or "alreadyAbsent"
    std::string CredentialDisposition;
    std::int64_t DisconnectedSessions = 0;
  };
  std::function<Result<ProfileDeleted>(const Context&, const std::shared_ptr<Document>&, const std::string& profile_id,
                                       std::int64_t expected_revision)>
      DeleteProfile;
  // "credentials.delete" at the device epoch and credential revision the page saw.
  std::function<Result<contract::desktopconnectv2::DesktopDeletedCredential>(
      const Context&, const std::shared_ptr<Document>&, const std::string& credential_id, std::int64_t expected_epoch,
      std::int64_t expected_revision)>
      DeleteCredential;
  // "sessions.key": a key with modifiers to the session's native canvas.
  std::function<Status(const Context&, const std::shared_ptr<Document>&, const std::string& session_id,
                       std::int64_t generation, const std::string& key, const std::vector<std::string>& modifiers)>
      SendSessionKey;
  // "native.interaction.request": whether the user cancelled, and the metadata of a credential
  // it created (an empty id when none was).
  std::function<Result<std::pair<bool, profile::CredentialMetadata>>(
      const Context&, const std::shared_ptr<Document>&, const std::string& kind, const std::string& name,
      const std::string& username)>
      NativeInteraction;
  // "sessions.canvasRect" for a VNC session of the Document; "TARGET_UNAVAILABLE" for another.
  std::function<Result<contract::desktopconnectv2::DesktopCanvasRectResult>(
      const Context&, const std::shared_ptr<Document>&, const contract::desktopconnectv2::DesktopCanvasRectRequest&)>
      CanvasRect;
  // The page's workspace commands for an admitted Document, installed only where the workspace
  // runs; consulted only while a native session engine is eligible (never in the product).
  std::function<Result<contract::desktopconnectv2::DesktopReplyResult>(
      const Context&, const std::shared_ptr<Document>&, const contract::desktopconnectv2::DesktopConnectCommand&)>
      Workspace;
  // Any other table command, by name, answering its reply.
  std::map<std::string, std::function<Result<contract::desktopconnectv2::DesktopReplyResult>(
                            const Context&, const std::shared_ptr<Document>&,
                            const contract::desktopconnectv2::DesktopConnectCommand&)>>
      other;
};

class CommandExecutor {
 public:
  CommandExecutor(DomainHost& host, Projection& projection, CommandOperations operations = {});

  // Workspace commands are refused with "WORKSPACE_DISABLED" before any Document is made while
  // no native session engine is eligible or no workspace operation is installed; a refused
  // Document is an error; everything else goes through ExecuteNative. An answered
  // host-key response records "answered" as the closing reason of its prompt.
  Result<contract::desktopconnectv2::DesktopReplyResult> Execute(
      const Context& ctx, const std::shared_ptr<uiprocessor::NativeDocument>& native,
      const contract::desktopconnectv2::DesktopConnectCommand& command);
  // An admission refusal stays an error; every other error (and every error of a profile delete)
  // becomes the reply's failure record.
  Result<contract::desktopconnectv2::DesktopReplyResult> ExecuteNative(
      const Context& ctx, const std::shared_ptr<Document>& document,
      const contract::desktopconnectv2::DesktopConnectCommand& command);
  // The session's projection from a fresh snapshot when its generation is the given one (or,
  // with accept_newer, a newer one).
  Result<contract::desktopconnectv2::DesktopSessionDetailSnapshot> detail(const std::shared_ptr<Document>& document,
                                                                         const std::string& session_id,
                                                                         std::int64_t generation,
                                                                         bool accept_newer = false);

 private:
  // The summary of a saved profile in a fresh full snapshot: `kind` "ssh", "vnc" or "rdp" (the
  // stream summary of an entry before its RDP one); the kind's invalid-profile error when none is.
  Result<contract::desktopconnectv2::DesktopProfileSummary> SavedSummary(const std::shared_ptr<Document>& document,
                                                                        const profile::ConnectionProfile& saved,
                                                                        std::string_view kind);
  Result<contract::desktopconnectv2::DesktopReplyResult> dispatch(
      const Context& ctx, const std::shared_ptr<Document>& document,
      const contract::desktopconnectv2::DesktopConnectCommand& command);

  // A workspace operation is installed and a native session engine is eligible.
  bool WorkspaceRouted();

  DomainHost& host_;
  Projection& projection_;
  CommandOperations operations_;
};

}  // namespace kiv::clients::desktop
