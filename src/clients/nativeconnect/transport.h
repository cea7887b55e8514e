// The web-view message transport: the boundary between the pages of the system web view and the
// program, for one command processor and one method catalogue. It registers product documents
// (each with its reply signer), routes every page message of a registered document by prefix
// (side channels, the shell's own runtime messages, dropped diagnostics, runtime calls), admits
// runtime calls per document, runs each in a task of its own (the product dispatcher first, else
// the shell's runtime-call processor) and settles the outcome in the page, signed.
//
// One reader/writer lock guards the transport's tables and hooks; no hook (dispatcher,
// validators, signers, lifecycle hooks, teardowns, the shutdown fence, the diagnostic sink) is
// ever called with it held. The native ingress registry is one table per process: adding and
// removing take its mutex, lookups take no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/worker_group.h"
#include "clients/nativeconnect/admission.h"
#include "clients/nativeconnect/bootstrap.h"
#include "clients/nativeconnect/call_admission.h"
#include "clients/nativeconnect/catalog.h"
#include "clients/nativeconnect/companion.h"
#include "clients/nativeconnect/overlay_manager.h"
#include "clients/nativeconnect/settlement.h"
#include "clients/nativeconnect/window.h"
#include "contract/boundary/security.h"

namespace kiv::clients::nativeconnect {

const Error& ErrIncompleteNativeProductTransport();    // "incomplete native product transport"
const Error& ErrAmbiguousRequestReplyValidator();      // "ambiguous request reply validator"
const Error& ErrSelectedRequestReplyValidatorRequired();  // "selected request reply validator required"
const Error& ErrNilDravoMessageProcessor();            // "nil Dravo message processor"
const Error& ErrProductDispatcherUnavailable();        // "product dispatcher unavailable"
const Error& ErrProductDispatcherAlreadyInstalled();   // "product dispatcher already installed"
const Error& ErrDocumentLifecycleUnavailable();        // "document lifecycle unavailable"
const Error& ErrDocumentLifecycleAlreadyInstalled();   // "document lifecycle already installed"
const Error& ErrQualificationDiagnosticUnavailable();  // "qualification diagnostic unavailable"
const Error& ErrQualificationDiagnosticInstalled();    // "qualification diagnostic already installed"
const Error& ErrNativeDocumentUnavailable();           // "native document unavailable"
const Error& ErrInvalidNativeDocumentIdentity();       // "invalid native document identity"
const Error& ErrIncompleteNativeProductIdentity();     // "incomplete native product identity"
const Error& ErrNilNativeDocumentSigner();             // "nil native document signer"
const Error& ErrNativeDocumentCapacity();              // "native document capacity"
const Error& ErrNativeDocumentAlreadyRegistered();     // "native document already registered"
const Error& ErrNativeDocumentRegistrationExhausted();  // "native document registration exhausted"
const Error& ErrNativeDocumentHandleUnavailable();     // "native document handle unavailable"
const Error& ErrNativeDocumentTeardownUnavailable();   // "native document teardown unavailable"
const Error& ErrNativeDocumentTransportUnavailable();  // "native document transport unavailable"

// Documents one transport holds at a time, and native ingress records of the process.
inline constexpr std::size_t kMaxNativeDocuments = 4096;
inline constexpr std::size_t kMaxNativeIngressRecords = 4096;
// The longest reply signed (an AI catalogue's bound is larger) and the longest signed carrier.
inline constexpr std::size_t kMaxReplyBytes = 262144;
inline constexpr std::size_t kMaxAIReplyBytes = 786432;
inline constexpr std::size_t kMaxCarrierBytes = 524288;
// Side-channel tasks (session-window, overlay-manager, the shell's own runtime messages) one
// document has running at a time; a side message past it is dropped like any other refused one.
inline constexpr int kSideChannelTaskLimit = 8;

// The context key of the vault diagnostics under which a call's attempt number (a shared
// std::uint64_t) travels; every page call the transport runs carries 0.
const void* attemptKey();

// (operation, command bytes, reply bytes, document) → error: the cross-check of a reply with its
// command.
using ReplyRequestValidator =
    std::function<Status(std::string_view operation, ByteView command, ByteView reply, const NativeDocumentIdentity&)>;
using DocumentRegisteredHook = std::function<Status(const NativeDocumentIdentity&)>;
using DocumentRevokedHook = std::function<void(const NativeDocumentIdentity&)>;
// Where the transport's tasks run.
using TaskRunner = std::function<void(std::function<void()>)>;

struct IngressStats {
  std::uint64_t InnerDecodeEntries = 0;
  std::uint64_t ContractEntries = 0;
};

class DravoTransport : public std::enable_shared_from_this<DravoTransport> {
 public:
  ~DravoTransport();
  DravoTransport(const DravoTransport&) = delete;
  DravoTransport& operator=(const DravoTransport&) = delete;

  // Stores the application context and the runtime-call processor ("nil Dravo message
  // processor" without one).
  Status Start(const Context& ctx, std::shared_ptr<RuntimeCallProcessor> processor);
  // Consults the shutdown fence (its error is returned and nothing changes), then empties the
  // tables, clears the processor and context, and, outside the lock, runs the teardowns, removes
  // the ingress ids and reports every document revoked.
  Status Stop();
  // The script the shell serves as its transport script: always empty (the bootstrap script
  // installs the page's transport).
  std::string JSClient() const { return {}; }
  nativeconnect::IngressStats IngressStats() const;

  Status SetProductDispatcher(ProductDispatcher dispatcher);
  Status SetDocumentLifecycle(DocumentRegisteredHook registered, DocumentRevokedHook revoked);
  Status SetQualificationDiagnostic(std::function<void(std::string_view code)> sink);
  void SetShutdownFence(std::function<Status()> fence);
  // By default each task runs on a thread of the transport's own, joined when it goes.
  void SetTaskRunner(TaskRunner runner);
  // The program's overlay manager (none: every accepted request ends "missing-port").
  void SetOverlayManager(OverlayManagerHandler handler);
  // Where the overlay-manager channel's diagnostic lines go; by default the process's
  // "KIV_MANAGER" writer.
  void SetOverlayDiagnostics(OverlayDiagnosticSink sink);

  Result<Release> FenceForUpdate();
  bool UpdateIdle() const;

  // Registration.
  Status RegisterNativeDocument(const NativeDocumentIdentity& identity);
  Status RegisterNativeSignedDocument(const NativeDocumentIdentity& identity, NativeReplySigner signer);
  Result<NativeDocumentRegistration> registerNativeDocumentRecord(NativeReplySigner signer,
                                                                  std::span<NativeWindow* const> windows,
                                                                  const NativeDocumentIdentity& identity);
  void RevokeNativeDocument(std::uint64_t window_id);
  void revokeNativeRegistration(const NativeDocumentRegistration& registration);
  Status attachNativeHandleForRegistration(std::uint64_t ingress_id, std::span<const std::function<void()>> teardowns,
                                           const NativeDocumentRegistration& registration);
  bool nativeDocumentRegistrationCurrent(std::uint64_t window_id, std::string_view window_name,
                                         const NativeDocumentRegistration& registration) const;
  bool admittedNativeDocumentCurrent(NativeWindow* window, const NativeDocumentRegistration& registration) const;
  // Documents registered now.
  std::size_t Documents() const;

  // Call admission under whatever registration the window id holds.
  Result<NativeCallAdmitted> AdmitNativeCall(std::uint64_t window_id, std::string_view window_name,
                                             const NativeMessageProvenance& provenance, std::string_view message);
  Result<std::unique_ptr<ValidatedProductCall>> AdmitProductCall(std::uint64_t window_id, std::string_view window_name,
                                                                 const NativeMessageProvenance& provenance,
                                                                 std::string_view message);

  // Companions, between construction and the first start or registration (a stopped transport
  // has started: its tasks may still be reading the catalogue and validators).
  Status InstallCompanion(const Companion& companion, std::span<const std::function<bool()>> readiness = {});
  Result<std::string> ProductDocumentBootstrap(std::string_view target, std::string_view expected_digest,
                                               const DocumentBootstrap& bootstrap) const;

  // Every page message of a window: routed for the registration the window's id holds.
  void HandleNativeMessage(const std::shared_ptr<NativeWindow>& window, const NativeMessageProvenance& provenance,
                           std::string_view message);
  // Routing for one registration (the native ingress registry's records hold theirs).
  void handleNativeMessageForRegistration(const std::shared_ptr<NativeWindow>& window,
                                          const NativeMessageProvenance& provenance, std::string_view message,
                                          const NativeDocumentRegistration& registration);

  const NativeCatalog& catalog() const { return *catalog_; }

 private:
  friend Result<std::shared_ptr<DravoTransport>> NewCatalogDravoTransport(std::unique_ptr<NativeCatalog>, std::string,
                                                                          NativeCommandValidator, NativeReplyValidator,
                                                                          std::vector<ReplyRequestValidator>);
  DravoTransport() = default;

  struct Document {
    NativeDocumentRegistration registration;
    NativeReplySigner signer;
    std::uint64_t handle = 0;
    std::function<void()> teardown;
  };
  struct Revoked {
    std::function<void()> teardown;
    std::uint64_t handle = 0;
    NativeDocumentIdentity identity;
  };
  std::optional<NativeDocumentRegistration> StoredRegistration(std::uint64_t window_id) const;
  // The teardown, registry removal and revoked hook of documents taken out of the tables.
  void FinishRevocations(std::vector<Revoked> revoked);
  bool SenderCheck(NativeWindow& window, const NativeMessageProvenance& provenance,
                   const NativeDocumentRegistration& registration) const;
  // False when the task could not be started (it is dropped unrun).
  bool go(std::function<void()> task);
  // A side-channel task of the registration, within kSideChannelTaskLimit; false when refused.
  bool GoSide(std::uint64_t token, std::function<void()> task);
  void startupDiagnostic(std::string_view code);
  Context CallContext();

  // Side channels: true when the message was theirs (consumed).
  bool handleSessionWindow(const std::shared_ptr<NativeWindow>& window, const NativeMessageProvenance& provenance,
                           std::string_view message, const NativeDocumentRegistration& registration);
  bool handleOverlayManager(const std::shared_ptr<NativeWindow>& window, const NativeMessageProvenance& provenance,
                            std::string_view message, const NativeDocumentRegistration& registration);
  bool handleVaultDiagnostic(std::string_view message) const;
  void OverlayDiagnostic(std::string_view stage, std::string_view reason, std::uint64_t sequence, bool fact_a);

  // The runtime-call task and settlement.
  void processAdmittedNativeCallWithAttempt(const std::shared_ptr<NativeWindow>& window, AdmittedNativeCall admitted,
                                            Release release);
  void settleNativeForRegistration(NativeWindow& window, std::string_view function, std::string_view call_id,
                                   const std::optional<json::Value>& result,
                                   const NativeDocumentRegistration& registration, const std::optional<Error>& error);
  void settleAdmittedNative(NativeWindow& window, const std::optional<json::Value>& result,
                            const std::optional<Error>& error, const AdmittedNativeCall& admitted);
  void settleSignedNative(NativeWindow& window, const std::optional<json::Value>& result,
                          const std::optional<Error>& error, const AdmittedNativeCall& admitted);

  std::function<Status()> shutdownFence_;
  mutable std::shared_mutex mu_;
  Context ctx_ = Context::Background();
  bool has_ctx_ = false;
  bool ever_started_ = false;  // a start or a registration has happened
  std::shared_ptr<RuntimeCallProcessor> processor_;
  std::unique_ptr<Admission> admission_;
  std::map<std::uint64_t, Document> documents_;
  std::uint64_t nextDocumentToken_ = 0;
  std::unique_ptr<NativeCatalog> catalog_;
  NativeReplyValidator replyValidator_;
  ReplyRequestValidator replyRequestValidator_;
  std::string replyEntry_;
  std::atomic<std::uint64_t> nextDeliveryID_{0};
  ProductDispatcher productDispatcher_;
  DocumentRegisteredHook documentRegistered_;
  DocumentRevokedHook documentRevoked_;
  std::function<void(std::string_view)> qualificationDiagnostic_;
  OverlayManagerHandler overlayManager_;
  OverlayDiagnosticSink overlay_diagnostics_;
  // What call admission reads: the stored registrations, the catalogue, the slots, the command
  // validator and the two counters.
  CallAdmissionHost host_;
  TaskRunner runner_;
  std::unique_ptr<sync::WorkerGroup> workers_;
  std::mutex side_mu_;
  std::map<std::uint64_t, int> side_tasks_;  // by registration token; guarded by side_mu_
};

Result<std::shared_ptr<DravoTransport>> NewCatalogDravoTransport(
    std::unique_ptr<NativeCatalog> catalog, std::string reply_entry, NativeCommandValidator command_validator,
    NativeReplyValidator reply_validator, std::vector<ReplyRequestValidator> reply_request_validators = {});

// The desktop-connect v2 transport's reply validator: every reply the processor gives is checked
// as a desktop-connect v2 reply (schema, security shape, route and delivery-read checks) under
// these input contexts.
NativeReplyValidator DesktopConnectV2ReplyValidator(
    std::optional<kiv::contract::boundary::AuthenticatedInputContext> authenticated,
    std::optional<kiv::contract::boundary::AuthenticatedInputContext> expected);

// The native ingress registry. An id (never 0, never reused) for the record, or 0 when the
// transport or window is missing, the registration is not current for the window, the registry
// is full or its ids are spent.
std::uint64_t registerNativeIngressForRegistration(const std::shared_ptr<DravoTransport>& transport,
                                                   const std::shared_ptr<NativeWindow>& window,
                                                   const NativeDocumentRegistration& registration);
void unregisterNativeIngress(std::uint64_t id);
// Routes the message through the record of the id (without a lock), when there is one and its
// registration is still current for its window.
void dispatchNativeIngress(std::uint64_t id, std::string_view message, std::string_view document_url,
                           bool main_frame, bool committed_navigation);
std::size_t NativeIngressRecords();

}  // namespace kiv::clients::nativeconnect
