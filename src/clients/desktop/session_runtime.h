// The Runtime's session operations: the library a UI Document reads and the SSH saves into it,
// session connect, retry and disconnect with the Runtime's record of each session, the engine
// factory the session manager calls in each session's open task (the SSH terminal engine over
// the host-key trust layer and a leased credential), the terminal attach ticket, the session
// owner of a Document, and the window-close disconnects.
//
// Locks: the source lock (`mu` of the Runtime) guards `records`, `deleting` and `documents`; it
// is held while the session manager's Connect and Retry run (the open task blocks on an open
// gate until the record is registered) and never while the manager, the prompts broker or an
// engine is otherwise called. A credential's lock is taken with the source lock released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/execute.h"
#include "clients/desktop/projection.h"
#include "clients/engine/engine.h"
#include "clients/accountgraph/store.h"
#include "clients/library/library.h"
#include "clients/localattach/broker.h"
#include "clients/profile/profile.h"
#include "clients/resolver/resolver.h"
#include "clients/sshtrust/knownhosts.h"
#include "clients/uiprocessor/journal.h"

namespace kiv::clients::streamsessions {
class ruzOzarReconnect;
}

namespace kiv::clients::desktop {

using desktopstate::sessionMeta;

class LinkHostPins;
struct StreamSessionSeams;

// "ruri unavailable"
const Error& ErrRuriUnavailable();
// "profile session close failed"
const Error& ErrProfileSessionCloseFailed();
// "session already active"
const Error& ErrSessionAlreadyActive();
// "SESSION_NOT_RETRYABLE"
const Error& ErrSessionNotRetryable();
// "signInRequired": the link's signalling service needs the user to sign in again
const Error& ErrSignInRequired();
// "TERMINAL_ATTACHMENT_UNAVAILABLE"
const Error& ErrTerminalAttachmentUnavailable();
// "invalid or unavailable credential"
const Error& ErrCredentialUnavailable();
// "legacy library migration refused"
const Error& ErrLegacyMigrationRefused();

// "resume requires explicit user authorization"
const Error& ErrResumeNotAuthorized();

// The vault record of background resume offers.
inline constexpr std::string_view kResumeIntentsKey = "mobile/resume-intents/v1";
inline constexpr std::string_view kResumeIntentsSchema = "mobile-resume-intents-v1";
inline constexpr std::size_t kMaxResumeIntentBytes = 16384;
inline constexpr std::size_t kMaxResumeOffers = 8;
// {"schema":"mobile-resume-intents-v1","offers":[{"id","profileId","protocol","priorGeneration"}...]}
std::string EncodeResumeIntents(const std::vector<desktopstate::ResumeOffer>& offers);
// The stored offers in order; "resume requires explicit user authorization" for a record that is
// empty or over 16,384 bytes, of another schema, with over 8 offers, an offer without an id or
// profile, of generation 0 or another protocol than "rdp", "vnc" or "stream", or a repeated id.
Result<std::vector<desktopstate::ResumeOffer>> decodeResumeIntents(ByteView raw);

// The terminal size an SSH session starts with.
inline constexpr int kTerminalColumns = 80;
inline constexpr int kTerminalRows = 24;
// The largest known_hosts file read.
inline constexpr std::int64_t kMaxKnownHostsBytes = 1048576;

// The host-key check of a known_hosts file: an empty path is the user's own; a missing file knows
// no host; a link, a folder, a file over 1,048,576 bytes or one that cannot be read or parsed is
// "SSH host key verification failed".
Result<sshtrust::OpenSSHCheck> readOpenSSH(const std::string& path);

// Replaces the credential reference of the profile's first provider record that holds a present,
// non-null one (RDP, VNC, SSH, predecessor stream, Proxmox, AVD, Windows 365; a profile whose
// metadata cannot be read is left alone) by what `to` answers for its id.
void ReplaceCredentialReference(profile::ConnectionProfile& profile,
                                const std::function<std::string(const std::string&)>& to);

// A resolved profile: the profile (absent when it was not found) and the resolution's error.
struct ResolvedProfile {
  std::optional<profile::ConnectionProfile> Profile;
  std::optional<Error> Err;
};

class SessionControl {
 public:
  using SessionRef = CommandOperations::SessionRef;

  SessionControl(Runtime& runtime, Clock& clock = SystemClock());
  SessionControl(const SessionControl&) = delete;
  SessionControl& operator=(const SessionControl&) = delete;

  Runtime& runtime() { return runtime_; }
  Clock& clock() { return clock_; }

  // ---- the library ----
  // The Document's library: an admission refusal is an empty library with the refusal. With a
  // selector whose write side offers the Document an account-graph access, that graph's library;
  // otherwise the legacy vault library. A read runs under the Runtime's hold of library reads
  // (Runtime::BeginLibraryRead): one asked for once the Runtime's close has begun is refused with
  // "DOCUMENT_AUTHORITY_REVOKED", and the close waits for those under way.
  LibraryRead Library(const std::shared_ptr<Document>& document);
  LibraryRead legacyLibrary();
  // Tests: runs at the start of each legacy library read, inside its hold; it may hold the read.
  void SetLibraryReadHookForTesting(std::function<void()> hook) { read_hook_ = std::move(hook); }
  // Saves an SSH, a VNC or an RDP profile into the Document's library under the credential's
  // lock, with the command's write permit when it has one.
  library::SaveResult Save(const std::shared_ptr<Document>& document, const std::string& profile_id,
                           std::uint64_t expected_revision, const library::SSHProfileDraft& draft,
                           const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit = nullptr);
  library::SaveResult SaveVNC(const std::shared_ptr<Document>& document, const std::string& profile_id,
                              std::uint64_t expected_revision, const library::VNCProfileDraft& draft,
                              const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit = nullptr);
  library::SaveResult SaveRDP(const std::shared_ptr<Document>& document, const std::string& profile_id,
                              std::uint64_t expected_revision, const library::RDPProfileDraft& draft,
                              const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit = nullptr);
  // The save of any profile kind: the document admitted, the credential's gate held (it leaves
  // the Runtime's map once nobody holds it), then with a library scope selector `graph` through
  // the library write authority (`commitLibraryWrite`), without one "DOCUMENT_AUTHORITY_REVOKED"
  // while writes need the account's permit, else `legacy` inside the document's commit on the
  // vault's current epoch.
  using GraphSave =
      std::function<library::GraphSaveResult(const accountgraph::Access&, const profile::CredentialMetadata&)>;
  library::SaveResult SaveUnderCredentialGate(const std::shared_ptr<Document>& document,
                                              const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit,
                                              const std::string& credential_id,
                                              const std::function<library::SaveResult(library::VaultEditor&)>& legacy,
                                              const GraphSave& graph);
  // Runs `graph` through the library write authority (`commitLibraryWrite`) and answers its
  // profile and revision, or its error with no profile. The caller holds the credential's gate.
  library::SaveResult CommitGraphSave(const std::shared_ptr<Document>& document,
                                      const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit,
                                      const std::string& credential_id, const GraphSave& graph);
  // Takes the Runtime's gate of one credential for the caller's scope; the gate leaves the map
  // once nobody holds it.
  class CredentialGate {
   public:
    CredentialGate(Runtime& runtime, std::string credential_id);
    ~CredentialGate();
    CredentialGate(const CredentialGate&) = delete;
    CredentialGate& operator=(const CredentialGate&) = delete;

   private:
    Runtime& runtime_;
    const std::string id_;
    std::shared_ptr<std::mutex> gate_;
    std::unique_lock<std::mutex> held_;
  };

  // ---- profile resolution and the engine factory ----
  struct SSHResolution {
    std::optional<profile::ConnectionProfile> Profile;
    resolver::SSH Params;
    std::optional<Error> Err;
  };
  SSHResolution resolve(const std::shared_ptr<Document>& document, const std::string& profile_id,
                        std::int64_t expected_revision);
  ResolvedProfile resolveAny(const std::shared_ptr<Document>& document, const std::string& profile_id,
                             std::int64_t expected_revision);
  Result<std::shared_ptr<engine::SessionEngine>> newEngine(const Context& ctx,
                                                           const std::shared_ptr<sessionMeta>& record);

  // ---- session control ----
  Result<SessionRef> Connect(const std::shared_ptr<Document>& document, const std::string& op_id,
                             const std::string& profile_id, std::int64_t expected_revision);
  Result<SessionRef> ConnectManaged(const Context& ctx, const std::shared_ptr<Document>& document,
                                    const std::string& op_id, const std::string& profile_id,
                                    std::int64_t expected_revision);
  Result<SessionRef> Retry(const std::shared_ptr<Document>& document, const std::string& op_id,
                           const std::string& session_id, std::int64_t generation, const std::string& profile_id,
                           std::int64_t expected_revision);
  Result<SessionRef> RetryManaged(const Context& ctx, const std::shared_ptr<Document>& document,
                                  const std::string& op_id, const std::string& session_id, std::int64_t generation,
                                  const std::string& profile_id, std::int64_t expected_revision);
  // A link reconnect cycle's retry of the session (what the cycle's task runs for each attempt).
  Result<SessionRef> RetryUnderCycle(const Context& ctx, const std::shared_ptr<Document>& document,
                                     const std::string& op_id, const std::string& session_id, std::int64_t generation,
                                     const std::string& profile_id, std::int64_t expected_revision,
                                     const std::shared_ptr<streamsessions::ruzOzarReconnect>& cycle);
  Status Disconnect(const std::shared_ptr<Document>& document, const std::string& session_id,
                    std::int64_t generation);
  Status DisconnectManaged(const Context& ctx, const std::shared_ptr<Document>& document,
                           const std::string& session_id, std::int64_t generation);
  Status disconnectOrdinary(const Context& ctx, const std::shared_ptr<Document>& document,
                            const std::string& session_id, std::int64_t generation);
  // A one-shot ticket for the page's terminal view of a live SSH session of the Document.
  Result<localattach::Descriptor> Attach(const std::shared_ptr<Document>& document, const std::string& session_id);

  // ---- session owners (session presentation is not retained in this system) ----
  Result<std::shared_ptr<Document>> sessionDocument(const std::shared_ptr<Document>& document);
  // The caller holds the source lock.
  bool sessionBelongsTo(const std::shared_ptr<Document>& document, const std::shared_ptr<sessionMeta>& record) const;
  sessions::Owner presentationSessionOwner(const std::shared_ptr<Document>& document) const;

  // ---- window close ----
  // The disconnects of the sessions the window's current Documents own that are not closed;
  // none when there are none. The completion joins every disconnect's error.
  std::optional<std::function<Status(const Context&)>> PrepareNativeDisconnectWindow(
      const std::vector<std::shared_ptr<Document>>& window_documents);

  // ---- background and resume offers ----
  // Enters the background: suspends admission, keeps an offer for each live RDP, VNC or Stream
  // session (at most 8), revokes every Document, its prompts and its sessions; the rest of the
  // work (waiting for the closes, storing the offers, locking the vault) is the join's.
  void BeginBackground();
  Status JoinBackground();
  // Leaves the background once its join has completed without error.
  void Foreground();
  // The application lost input focus: the focus arbiter releases the current input owner.
  void Inactive();
  // The application has input again (unless the Runtime is in the background or closed).
  void ActiveInput();
  // Replaces the stored offers with those of the Document's live RDP, VNC and Stream sessions,
  // without entering the background ("vault locked" while the vault is; no in-memory offer changes).
  Status PrepareBackgroundResume(const std::shared_ptr<Document>& document);
  // The same for every current Document in turn, the errors joined.
  Status PrepareAllBackgroundResumes();
  Result<std::vector<desktopstate::ResumeOffer>> ResumeOffers(const std::shared_ptr<Document>& document);
  Result<desktopstate::ResumeOffer> ConsumeResumeOffer(const std::shared_ptr<Document>& document,
                                                       const std::string& offer_id, bool authorized);
  // Spends the first in-memory offer of the profile (a connect of it is its authorisation); an
  // offer whose stored record cannot be taken now is spent all the same. Always succeeds.
  Status consumeBackgroundProfileResume(const std::shared_ptr<Document>& document, const std::string& profile_id);
  // Before each snapshot: empties the in-memory offers while offers are suppressed or the vault
  // is locked, and loads them from the stored record once the vault's epoch has moved on (a read
  // that fails, or a suppression or background entered meanwhile, leaves them empty).
  void reloadBackgroundOffers(const std::shared_ptr<Document>& document);
  void SetOfferIDSourceForTesting(std::function<Result<std::string>()> source) { offer_ids_ = std::move(source); }
  // Called by the background join just before it waits for the stopped link reconnect cycles.
  void SetBeforeReconnectWaitForTesting(std::function<void()> hook) { before_reconnect_wait_ = std::move(hook); }

  // The engine of provider "vnc" (installed by the VNC session operations; none: unavailable).
  using EngineFactory = std::function<Result<std::shared_ptr<engine::SessionEngine>>(
      const Context&, const std::shared_ptr<sessionMeta>&)>;
  void SetVNCEngine(EngineFactory factory);
  // What stands in for the link, the native engine and the host tracker of link Stream sessions
  // (none: the link's own parts). Those sessions open only while a native engine is eligible.
  void SetStreamSessionSeams(std::shared_ptr<const StreamSessionSeams> seams);
  // The seams in use (never null).
  std::shared_ptr<const StreamSessionSeams> StreamSeams();

  // ---- native interactions ----
  // Asks the platform's secure input dialog for the secret of `kind` (one of the four vault kinds
  // or the three credential kinds) and uses it at once: creates or unlocks the vault, switches
  // automatic unlock on ("vault.automatic") or off ("vault.manual"), or stores a new credential
  // named `name` (user `username`) and answers its metadata. At most one runs at a time
  // ("NATIVE_INTERACTION_BUSY"); the automatic and manual kinds need the account composition's
  // automatic-unlock state, a credential an open vault. A declined automatic-unlock offer answers
  // cancelled.
  struct NativeInteractionResult {
    bool Cancelled = false;
    profile::CredentialMetadata Credential;
  };
  Result<NativeInteractionResult> NativeInteraction(const Context& ctx, const std::shared_ptr<Document>& document,
                                                    const std::string& kind, const std::string& name,
                                                    const std::string& username);

  // Deletes a profile of the Document's library with the command's write permit.
  Result<CommandOperations::ProfileDeleted> DeleteProfile(const Context& ctx, const std::shared_ptr<Document>& document,
                                                          const std::string& profile_id, std::int64_t expected_revision);
  // The command operations of the session and profile save commands for the CommandExecutor.
  CommandOperations Operations();
  // The link custody's host pins a saved stream edit reads to clear a paired host's certificate
  // pins (none: no link configuration).
  void SetLinkHostPins(std::shared_ptr<LinkHostPins> pins) { link_pins_ = std::move(pins); }
  // The library reader for the Projection.
  LibraryReader Reader();

 private:
  bool LinkConfigured();
  Status admitSignalPrincipal(const Context& ctx);
  Result<SessionRef> admitConnectionContext(
      const std::shared_ptr<Document>& document, const std::string& profile_id, std::int64_t expected_revision,
      const std::function<Result<SessionRef>(const Context&, const profile::ConnectionProfile&)>& step);
  Result<SessionRef> connect(const Context& trace, const std::shared_ptr<Document>& document, const std::string& op_id,
                             const std::string& profile_id, std::int64_t expected_revision,
                             const profile::ConnectionProfile& resolved);
  Status retryAllowed(const std::shared_ptr<Document>& document, const std::string& session_id,
                      std::int64_t generation, const std::string& profile_id);
  Result<SessionRef> retrySession(const Context& trace, const std::shared_ptr<Document>& document,
                                  const std::string& op_id, const std::string& session_id, std::int64_t generation,
                                  const std::string& profile_id, std::int64_t expected_revision,
                                  const std::shared_ptr<streamsessions::ruzOzarReconnect>& cycle = nullptr);
  Result<std::shared_ptr<engine::SessionEngine>> NewEngineOf(const Context& ctx,
                                                             const std::shared_ptr<sessionMeta>& record);
  Result<std::shared_ptr<engine::SessionEngine>> NewSSHEngine(const Context& ctx,
                                                              const std::shared_ptr<sessionMeta>& record,
                                                              std::uint64_t generation);

  Runtime& runtime_;
  Clock& clock_;
  std::function<Result<std::string>()> offer_ids_;
  std::function<void()> before_reconnect_wait_;
  std::function<void()> read_hook_;  // set before the operations are used
  // Offers spent by a connect of their profile whose stored record could not be updated then:
  // never listed or taken again.
  std::mutex spent_mu_;
  std::set<std::string, std::less<>> spent_;  // guarded by spent_mu_
  std::mutex vnc_mu_;
  EngineFactory vnc_engine_;  // guarded by vnc_mu_
  std::shared_ptr<const StreamSessionSeams> stream_seams_;  // guarded by vnc_mu_
  std::shared_ptr<LinkHostPins> link_pins_;  // set before the operations are used
};

// The owner check of a Document for the session manager.
sessions::Owner DocumentOwner(const std::shared_ptr<Document>& document);

}  // namespace kiv::clients::desktop
