// The desktop client's UI command processor: the registry of web documents with one journal
// each, the one entry for bound-method calls (Dispatch: find the calling document, admit the call,
// decode and check the command against the family's contract and the document's generations, run
// it, and answer the reply text the transport signs), the publisher of events into the journals,
// and the retirement of documents that went away. With the AI union (after the sign-in union, for
// an AI variant) the page speaks the desktop-connect AI v3 contract and its task commands, and the
// intents prepared for them, go to the task handlers the task-local owner stands for
// (uiprocessor/tasks puts the command ingresses' task dispatch behind it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/contract/desktopconnectv2/method.h"
#include "clients/contract/desktopconnectv2/reply.h"
#include "clients/nativeconnect/document_hook.h"
#include "clients/nativeconnect/overlay_manager.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/nativeconnect/transport.h"
#include "clients/uiprocessor/certificate.h"
#include "clients/uiprocessor/document.h"
#include "clients/uiprocessor/journal.h"
#include "clients/uiprocessor/processor_lock.h"
#include "clients/uiprocessor/retirement.h"
#include "clients/uiprocessor/signin.h"
#include "clients/uiprocessor/workspace.h"
#include "contract/boundary/security.h"

namespace kiv::clients::uiprocessor {

const Error& ErrNilDesktopIPCHost();                      // "nil desktop IPC host"
const Error& ErrAIProviderFamilyMismatch();               // "AI provider family mismatch"
const Error& ErrNilCertificatePromptBroker();             // "nil certificate prompt broker"
const Error& ErrOriginalPresentationDocumentUnavailable();  // "original presentation document unavailable"
const Error& ErrAIUnionUnavailable();                     // "AI union unavailable"
const Error& ErrNativeProductDocumentAlreadyRegistered();  // "native product document already registered"
const Error& ErrIPCDocumentInventoryExhausted();          // "IPC document inventory exhausted"
const Error& ErrNativeDocumentAlreadyOwned();             // "native document already owned"
const Error& ErrNativeDocumentAuthorityUnavailable();     // "native document authority unavailable"
const Error& ErrDesktopCommandUnavailable();              // "desktop command unavailable"
const Error& ErrDesktopSnapshotFenceChanged();            // "desktop snapshot fence changed"
const Error& ErrDesktopCommandSize();                     // "desktop command size"
const Error& ErrDesktopCommandEncoding();                 // "desktop command encoding"
const Error& ErrDesktopCommandRejected();                 // "desktop command rejected"
const Error& ErrDesktopCatalogMismatch();                 // "desktop catalog mismatch"
const Error& ErrDesktopContextGenerationMismatch();       // "desktop context generation mismatch"
const Error& ErrDesktopReplyUnavailable();                // "desktop reply unavailable"
const Error& ErrDesktopReplyRejected();                   // "desktop reply rejected"
const Error& ErrDesktopSnapshotUnavailable();             // "desktop snapshot unavailable"
const Error& ErrDesktopSnapshotSealUnavailable();         // "desktop snapshot seal unavailable"
const Error& ErrDesktopSubscriptionRejected();            // "desktop subscription rejected"
const Error& ErrDesktopResyncRejected();                  // "desktop resync rejected"
const Error& ErrDesktopUnsubscribeRejected();             // "desktop unsubscribe rejected"
const Error& ErrIPCContinuationCapacityExhausted();       // "IPC continuation capacity exhausted"
const Error& ErrVNCDomainUnavailable();                   // "VNC domain unavailable"
const Error& ErrLibraryWriteAuthorityUnavailable();       // "library write authority unavailable"

using AuthenticatedInputContext = kiv::contract::boundary::AuthenticatedInputContext;
using contract::desktopconnectv2::Method;

// The domain host that executes the commands the processor does not answer itself.
class Host {
 public:
  virtual ~Host() = default;
  virtual Result<DesktopReplyResult> Execute(const kiv::Context& ctx, NativeDocument& document,
                                             const DesktopConnectCommand& command) = 0;
};

// Offered by a host that prepares the write permit of a library-writing command (needed once
// the sign-in union is enabled).
class LibraryWriteHost {
 public:
  virtual ~LibraryWriteHost() = default;
  virtual Result<std::shared_ptr<LibraryWritePermit>> PrepareLibraryWrite(const kiv::Context& ctx,
                                                                          NativeDocument& document) = 0;
};

// Offered by a host that knows the prompt namespace of a document.
class PromptNamespaceHost {
 public:
  virtual ~PromptNamespaceHost() = default;
  virtual Result<std::pair<std::string, std::uint64_t>> PromptNamespace(NativeDocument& document) = 0;
};

// Offered by a host that takes sealed snapshots: Apply runs fn once while the sealed snapshot is
// still the host's state and answers its error.
class SnapshotSeal {
 public:
  virtual ~SnapshotSeal() = default;
  virtual Status Apply(const std::function<Status()>& fn) = 0;
};
struct SealedSnapshot {
  json::Value snapshot;
  std::shared_ptr<SnapshotSeal> seal;
};
class FencedSnapshotHost {
 public:
  virtual ~FencedSnapshotHost() = default;
  virtual Result<SealedSnapshot> SnapshotForIPC(const kiv::Context& ctx, NativeDocument& document, bool workspace) = 0;
  // Hosts that can switch their fenced snapshots off answer here; the default serves them.
  virtual bool WorkspaceSnapshotEnabled() { return true; }
};

// The two authenticated input contexts of a document; either may be absent.
using AuthorityContexts =
    std::pair<std::optional<AuthenticatedInputContext>, std::optional<AuthenticatedInputContext>>;
using Authority = std::function<AuthorityContexts(const NativeDocumentIdentity&)>;

class Processor;
class TaskExecution;

// One AI task command as the processor hands it to the task handlers: its document, the
// document's journal and task state, the method record, the validated raw request, the
// document's authenticated contexts and the installed task execution owner (none before
// EnableTaskExecution).
struct TaskCall {
  std::shared_ptr<Processor> processor;
  std::shared_ptr<NativeDocument> document;
  std::shared_ptr<journal> document_journal;
  std::shared_ptr<TaskState> state;
  Method method;
  json::Value request;
  AuthorityContexts contexts;
  std::shared_ptr<TaskExecution> execution;
};

// The task execution owner as the processor keeps it; the task handlers know what it holds.
class TaskExecution {
 public:
  virtual ~TaskExecution() = default;
};

// The task-local owner as the processor keeps it: the AI task handlers its task commands reach.
class TaskOwner {
 public:
  virtual ~TaskOwner() = default;
  // The handlers' state of one more document.
  virtual std::shared_ptr<TaskState> NewTaskState() = 0;
  virtual Result<std::string> dispatchTasks(const kiv::Context& ctx, const TaskCall& call) = 0;
  virtual Result<std::string> prepareTaskIntent(const kiv::Context& ctx, const TaskCall& call) = 0;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual Result<std::string> Dispatch(const kiv::Context& ctx, std::string_view command, std::string_view wire) = 0;
};

// One publication for a document's journal.
struct Publication {
  std::string Topic;
  std::string Event;
  json::Value Data;
  bool Prompt = false;
};

class Processor : public Dispatcher, public std::enable_shared_from_this<Processor> {
 public:
  struct Key {};
  Processor(Key, std::shared_ptr<nativeconnect::PresentationSources> sources, bool vnc, bool rdp,
            std::shared_ptr<Host> host, Authority authority, Clock* clock);

  static Result<std::shared_ptr<Processor>> NewProcessor(std::shared_ptr<nativeconnect::PresentationSources> sources,
                                                         bool vncDomain, bool rdpDomain, std::shared_ptr<Host> host,
                                                         Authority authority, Clock* clock);
  static Result<std::shared_ptr<Processor>> NewProcessorV3(std::shared_ptr<nativeconnect::PresentationSources> sources,
                                                           bool vncDomain, bool rdpDomain, std::shared_ptr<Host> host,
                                                           Authority authority, Clock* clock, std::string variant,
                                                           std::shared_ptr<prompts::Broker> broker);

  // The sign-in union, then optionally its sync status: both before any document registers.
  Status EnableLoginUnion(LoginSnapshotProvider provider);
  Status EnableSyncUnion(SyncSnapshotProvider provider);
  // The AI union with its task-local owner, then the task execution owner: both once, after the
  // sign-in union and before any document registers.
  Status EnableAIUnion(std::shared_ptr<TaskOwner> owner);
  Status EnableTaskExecution(std::shared_ptr<TaskExecution> owner);
  bool AIUnion() const;
  bool TasksOwnerInstalled() const;

  // The workspace owner, bound once before the first document, and its fences.
  Result<NativeWorkspaceProfile> BindNativeWorkspaceOwner(const std::shared_ptr<Host>& owner);
  NativeWorkspaceProfile NativeWorkspaceProfileFor(const std::shared_ptr<Host>& owner);
  Result<NativeWorkspaceFence> CaptureNativeWorkspaceFence(const std::shared_ptr<Host>& owner,
                                                           const std::shared_ptr<NativeDocument>& document);
  // Run fn with the journal's lock held while the fence holds; false, and fn not run, otherwise
  // or when a lock is busy. fn must not take that journal's lock.
  bool WithNativeWorkspaceFence(const std::function<bool()>& fn, const NativeWorkspaceFence& fence);
  bool TryWithWorkspaceMutationFence(const std::shared_ptr<MutationContinuation>& c, const std::function<bool()>& fn,
                                     const NativeWorkspaceFence& fence);
  // This processor offers no workspace selection; its chrome operations do nothing.
  bool WorkspaceSelectionEnabled() const { return false; }
  Status PrepareWindowsWorkspaceChrome(const std::shared_ptr<DocumentWindow>& window);
  Status WindowsWorkspaceChromeCleanup();
  // No workspace manager runs here: each overlay-manager request is refused with one diagnostic
  // line and answered with the empty receipt.
  nativeconnect::OverlayManagerReceipt WorkspaceManager(nativeconnect::NativeWindow& window,
                                                       const NativeDocumentIdentity& identity,
                                                       const nativeconnect::OverlayManagerRequest& request) const;
  // No operation of the product selects a workspace profile; tests select one to exercise fences.
  void SelectNativeWorkspaceProfileForTesting(std::uint8_t profile);
  void WithWriteLockForTesting(const std::function<void()>& fn) {
    std::unique_lock lock(mu);
    fn();
  }
  void WithReadLockForTesting(const std::function<void()>& fn) {
    std::shared_lock lock(mu);
    fn();
  }

  Status RegisterDocument(const std::shared_ptr<NativeDocument>& document);
  // The registered UI document of the identity's window when it is current (its presentation
  // binding too) and has exactly this identity; none otherwise.
  std::shared_ptr<NativeDocument> NativeDocumentForIdentity(
      const nativeconnect::NativeDocumentIdentity& identity) const;
  void RevokeDocument(const std::shared_ptr<NativeDocument>& document);
  Result<std::shared_ptr<DocumentRetirement>> BeginDocumentRetirement(const std::shared_ptr<NativeDocument>& document);

  Result<std::string> Dispatch(const kiv::Context& ctx, std::string_view command, std::string_view wire) override;
  std::string CatalogDigest();
  std::shared_ptr<nativeconnect::PresentationSources> PresentationSources() const { return presentationSources; }
  bool SupportsSessionAudio() const { return loginUnion; }

  Status Publish(const std::shared_ptr<NativeDocument>& document, const Publication& publication);
  Status PublishForWindow(std::uint64_t window_id, const Publication& publication);
  // A certificate prompt event for a version-3 page: the open prompt, or its closing.
  Status PublishCertificate(const std::shared_ptr<NativeDocument>& document, const prompts::Event& event);

  // Document sources: the transport set once after assembly, and the builders that create,
  // register and describe the document of a window.
  Status SetDocumentTransport(std::shared_ptr<nativeconnect::DravoTransport> transport);
  Result<nativeconnect::DocumentSource> NewRegisteredDocumentSource(std::shared_ptr<DocumentWindow> window,
                                                                    const NativeDocumentOptions& options);
  Result<nativeconnect::DocumentSource> NewWindowsDocumentSource(std::shared_ptr<DocumentWindow> window,
                                                                 const NativeDocumentOptions& options);
  Result<nativeconnect::DocumentSource> NewRegisteredLoginDocumentSource(std::shared_ptr<DocumentWindow> window,
                                                                         std::string_view target,
                                                                         const NativeDocumentOptions& options);
  Result<nativeconnect::DocumentSource> NewWindowsLoginDocumentSource(std::shared_ptr<DocumentWindow> window,
                                                                      const NativeDocumentOptions& options);
  Result<nativeconnect::DocumentSource> NewRegisteredMobileDocumentSource(std::shared_ptr<DocumentWindow> window,
                                                                          const NativeDocumentOptions& options);
  Result<nativeconnect::DocumentSource> NewRegisteredMobileDocumentSourceForTarget(
      std::shared_ptr<DocumentWindow> window, std::string_view target, const NativeDocumentOptions& options);
  Result<nativeconnect::DocumentSource> NewRegisteredVNCOnlyDocumentSource(std::shared_ptr<DocumentWindow> window,
                                                                           const NativeDocumentOptions& options);
  Result<std::shared_ptr<NativeDocument>> newNativeSourceDocument(std::shared_ptr<DocumentWindow> window,
                                                                  std::string_view target,
                                                                  const NativeDocumentOptions& options);
  // (handled, source): not handled without a transport.
  Result<std::pair<bool, nativeconnect::DocumentSource>> composedDocumentSource(NativeDocument& document,
                                                                                std::string_view target);

  // Internal operations the processor's parts share.
  Result<std::shared_ptr<NativeDocument>> documentForContext(const kiv::Context& ctx);
  AuthorityContexts authorityContexts(const NativeDocument& document) const;
  std::string catalogDigest() const;
  std::optional<Method> methodForCommand(std::string_view command) const;
  bool presentationDocumentCurrent(const NativeDocument* document) const;
  Result<std::pair<std::string, std::uint64_t>> promptNamespace(NativeDocument& document);
  Status validateDocumentCommand(const NativeDocument& document, const std::vector<std::string>& digests,
                                 const DesktopConnectCommand& command) const;
  Result<Bytes> decodeWire(std::string_view wire, bool larger) const;
  std::shared_ptr<journal> JournalFor(const NativeDocument* document);

  Result<DesktopReplyResult> execute(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document,
                                     DesktopConnectCommand command);
  Result<DesktopReplyResult> execute(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document,
                                     std::shared_ptr<const DesktopConnectCommand> command);
  Status validateV3Reply(ByteView reply, const std::optional<AuthenticatedInputContext>& primary,
                         const std::optional<AuthenticatedInputContext>& secondary) const;
  // The pending prompts, and with the sign-in union the account and sync members, added to a
  // snapshot, subscribe or resync reply; members come out in ascending name order.
  Result<std::string> enrichV3Snapshot(std::string_view reply, NativeDocument& document, std::string_view command);
  Result<std::string> dispatchLoginUnionV3(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document,
                                           ByteView bytes, const AuthorityContexts& contexts, const Method& method);
  void finishMutationContinuation(journal& j, const std::shared_ptr<MutationContinuation>& c);
  // The AI task dispatch (prepare false) or the task intent preparation for one validated command.
  Result<std::string> RouteTasks(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document,
                                 const Method& method, const json::Value& request, const AuthorityContexts& contexts,
                                 bool prepare);
  // The AI reply check: the desktop-connect AI v3 reply entry.
  Status ValidateAIReply(ByteView reply, const AuthorityContexts& contexts) const;

  std::uint64_t Version() const { return version; }
  bool VNCDomain() const { return vncDomain; }
  bool RDPDomain() const { return rdpDomain; }
  CertificateResponseAuthority* CertificateAuthority() const { return certificateAuthority.get(); }

 private:
  friend class DocumentRetirement;
  Result<std::string> DispatchTraced(const kiv::Context& ctx, std::string_view command, std::string_view wire,
                                     std::uint8_t& progress);
  Result<std::string> DispatchV2(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document,
                                 const Method& method, ByteView bytes, const AuthorityContexts& contexts);
  Result<std::string> dispatchV3(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document,
                                 const Method& method, ByteView bytes, const AuthorityContexts& contexts);
  Result<std::string> BuildReply(const std::shared_ptr<NativeDocument>& document, const Method& method,
                                 const DesktopConnectCommand& command, DesktopReplyResult result,
                                 std::int64_t v);
  Result<DesktopReplyResult> unsubscribe(NativeDocument& document, journal& j,
                                         const contract::desktopconnectv2::DesktopSubscriptionRequest* request);
  Result<DesktopReplyResult> executeFencedSnapshot(const kiv::Context& ctx,
                                                   const std::shared_ptr<NativeDocument>& document,
                                                   const std::shared_ptr<journal>& j,
                                                   const DesktopConnectCommand& command);
  Result<std::string> prepareCertificateResponseV3(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document,
                                                  ByteView bytes, const AuthorityContexts& contexts, const Method& method);
  Result<std::string> consumeCertificateResponseV3(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document,
                                                  ByteView bytes, const AuthorityContexts& contexts, const Method& method);
  // The one expected digest for a bootstrap; none for any other command, which compares none.
  std::vector<std::string> BootstrapDigests(std::string_view command) const;
  using SourceBuild = std::function<Result<nativeconnect::DocumentSource>(const std::shared_ptr<NativeDocument>&)>;
  Result<nativeconnect::DocumentSource> RegisteredSource(std::shared_ptr<DocumentWindow> window, std::string_view target,
                                                         const NativeDocumentOptions& options, const SourceBuild& build);
  bool OwnerHoldsLocked(const NativeWorkspaceFence& fence) const;
  void MarkCoreReadyAfter(const std::string& command, bool ok, NativeDocument& document);

  bool nativeWorkspaceBound = false;
  std::shared_ptr<Host> nativeWorkspaceHost;
  NativeWorkspaceProfile nativeWorkspaceProfile;
  std::shared_ptr<nativeconnect::PresentationSources> presentationSources;
  std::uint64_t version = 2;
  std::string variant;
  bool loginUnion = false;
  bool aiUnion = false;
  bool vncDomain = false;
  bool rdpDomain = false;
  std::shared_ptr<Host> host;
  Authority authority;
  Clock* now = nullptr;
  // Writer-preferring: a waiting registration or retirement keeps new readers out.
  mutable ProcessorMutex mu;
  std::map<std::uint64_t, std::shared_ptr<NativeDocument>> documents;
  std::map<const NativeDocument*, std::shared_ptr<journal>> journals;
  std::shared_ptr<nativeconnect::DravoTransport> documentTransport;
  std::shared_ptr<prompts::Broker> broker;
  std::unique_ptr<CertificateResponseAuthority> certificateAuthority;
  LoginSnapshotProvider loginSnapshot;
  SyncSnapshotProvider syncSnapshot;
  std::shared_ptr<TaskOwner> tasksOwner;
  std::shared_ptr<TaskExecution> taskExecution;
};

}  // namespace kiv::clients::uiprocessor
