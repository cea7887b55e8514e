// A document's journal: its subscription, topic sequences and buffered event deliveries, the
// generations that fence its commands, its prepared intents and the commands in flight; and the
// mutation continuation that stands for one page command while it is handled.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "base/sync/signal.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/contract/desktopconnectv2/reply.h"
#include "clients/uiprocessor/certificate.h"
#include "clients/uiprocessor/document.h"

namespace kiv::clients::uiprocessor {

const Error& ErrDesktopIntentRejected();              // "desktop intent rejected"
const Error& ErrDesktopIntentCapacity();              // "desktop intent capacity"
const Error& ErrNativeIdentityUnavailable();          // "native identity unavailable"
const Error& ErrDesktopDeliveryReadRejected();        // "desktop delivery read rejected"
const Error& ErrDesktopSignedDeliveryUnavailable();   // "desktop signed delivery unavailable"
const Error& ErrDesktopPublicationRoute();            // "desktop publication route"
const Error& ErrDesktopPublicationUnavailable();      // "desktop publication unavailable"
const Error& ErrDesktopPublicationRevisionExhausted();  // "desktop publication revision exhausted"
const Error& ErrDesktopPublicationPayload();          // "desktop publication payload"
const Error& ErrDesktopPublicationRejected();         // "desktop publication rejected"
const Error& ErrDesktopPublicationOverflow();         // "desktop publication overflow"
const Error& ErrAIPublicationUnavailable();           // "AI publication unavailable"
const Error& ErrWorkspaceDisabled();                  // "WORKSPACE_DISABLED"

using contract::desktopconnectv2::DesktopConnectCommand;
using contract::desktopconnectv2::DesktopReplyResult;

inline constexpr std::size_t kMaxJournalItems = 256;
inline constexpr std::int64_t kMaxBufferedBytes = 1'048'576;
inline constexpr std::size_t kMaxPublicationPayload = 65'536;
inline constexpr std::size_t kMaxReadDeliveries = 8;
inline constexpr std::size_t kReadReplyBudget = 260'096;
inline constexpr std::size_t kMaxIntents = 256;
inline constexpr std::size_t kMaxContinuations = 256;

// A library write permit: runs a function under the permit.
class LibraryWritePermit {
 public:
  virtual ~LibraryWritePermit() = default;
  virtual Status Commit(const std::function<Status()>& fn) = 0;
  // The diagnostic attempt the permit was prepared under, when it knows one.
  virtual std::optional<std::uint64_t> DiagnosticAttempt() const { return std::nullopt; }
};

// One row of the publication routes.
struct PublicationRoute {
  std::string_view topic;
  std::string_view endpoint;
  bool prompt;
};
// The route of an event name, when it has one.
std::optional<PublicationRoute> PublicationRouteFor(std::string_view event);

// The 17 commands that need a prepared intent, and those plus the task mutations and
// "prompt.certificate.respond".
bool IsMutatingCommand(std::string_view command);
bool IsRevisionAdvancingCommand(std::string_view command);

// prefix + "-" + 32 lower-case hex digits of 16 random bytes.
Result<std::string> newNativeID(std::string_view prefix);

// The intent reference and canonical action JSON of a mutating command.
struct MutatingIntent {
  std::string intent_ref;
  std::string action;
};
Result<MutatingIntent> mutatingIntent(const DesktopConnectCommand& command);

// The expiry form of a prepared intent: UTC with milliseconds and "Z".
std::string FormatIntentExpiry(Time t);

struct journalItem {
  std::string id;
  std::string endpoint;
  std::string topic;
  std::uint64_t sequence = 0;
  std::string payload;
};

struct intentRecord {
  std::shared_ptr<LibraryWritePermit> write;
  std::string command;
  std::string action;
  Time expires;
};

class MutationContinuation;

// The AI task handlers' own state of one document (their start records, intents and nonces),
// kept with the document's journal and made by the task-local owner.
class TaskState {
 public:
  virtual ~TaskState() = default;
};

class journal {
 public:
  explicit journal(std::uint64_t contract_version) : version(contract_version) {}

  // The caller holds mu.
  Result<DesktopReplyResult> prepareIntent(Time now, const contract::desktopconnectv2::DesktopPrepareIntentRequest* request,
                                           const std::vector<std::shared_ptr<LibraryWritePermit>>& permits);
  Result<std::shared_ptr<LibraryWritePermit>> consumeIntentPermit(Time now, const DesktopConnectCommand& command);
  void pruneTaskAuthority(Time now);
  // Takes mu itself.
  Result<DesktopReplyResult> read(NativeDocument& document,
                                  const contract::desktopconnectv2::DesktopReadDeliveriesRequest* request);
  // The read itself, mu held.
  Result<DesktopReplyResult> ReadLocked(NativeDocument& document,
                                        const contract::desktopconnectv2::DesktopReadDeliveriesRequest& request);
  // No frontier is attached to a desktop journal: no stamp.
  std::optional<currentstate::Stamp> CurrentnessStamp() const;

  std::shared_ptr<currentstate::Frontier> currentness;
  bool workspaceSelected = false;
  bool active = true;
  std::uint64_t controlGeneration = 1;
  std::uint64_t publicationRevision = 0;
  std::uint64_t snapshotStateRevision = 0;
  std::set<std::shared_ptr<MutationContinuation>> continuations;
  const std::uint64_t version;
  std::uint64_t completedResyncControl = 0;
  std::uint64_t completedResyncFrom = 0;
  std::uint64_t completedResyncTo = 0;
  std::mutex mu;
  std::string subscriptionID;
  std::uint64_t subscriptionGeneration = 0;
  std::map<std::string, bool, std::less<>> topics;
  std::map<std::string, std::uint64_t, std::less<>> sequences;
  std::deque<journalItem> items;
  std::int64_t bufferedBytes = 0;
  std::uint64_t nextDelivery = 0;
  bool overflow = false;
  std::map<std::string, intentRecord, std::less<>> intents;
  std::shared_ptr<TaskState> tasks;  // set once, under mu, with the AI union
};

// Advances a page generation kept at most 2^53 - 1: true when it advanced, false (and the value
// 0) when it had reached the bound.
bool AdvancePageGeneration(std::uint64_t& generation);

// What a creator hands a new continuation beside its names.
struct ContinuationCapture {
  Bytes action;
  // The executed command, kept whole; its JSON is made when asked for.
  std::shared_ptr<const DesktopConnectCommand> command;
  std::shared_ptr<LibraryWritePermit> writePermit;
  std::uint64_t controlGeneration = 0;
};

class MutationContinuation : public std::enable_shared_from_this<MutationContinuation> {
 public:
  struct Key {};
  MutationContinuation(Key, const kiv::Context& parent);
  ~MutationContinuation();

  static std::shared_ptr<MutationContinuation> newMutationContinuation(const kiv::Context* ctx,
                                                                       std::shared_ptr<NativeDocument> document,
                                                                       std::string command, std::string opID,
                                                                       std::string requestNonce,
                                                                       ContinuationCapture capture);

  bool currentLocked() const;
  bool Current() const;
  bool currentForReply() const;
  bool WithCurrent(const std::function<bool()>& fn);
  bool Matches(const NativeDocument* document, std::string_view command) const;
  // Whether the continuation is current for a task intent preparation, with the reason bits of
  // what is not (kPrepare*); `locked` says whether the caller holds the journal lock, without
  // which the lock is only tried.
  bool prepareCurrent(const kiv::Context* ctx, const NativeDocument* document, bool locked,
                      std::uint64_t& reasons) const;
  // Journal lock held: this ingress "desktop.intent.prepare" continuation of the current document
  // was retired by a same-document resync that the journal completed.
  bool sameDocumentResyncLocked(const NativeDocument* document) const;
  void cancelWithCause(const std::optional<Error>& cause);
  // The cause the continuation was cancelled with (none while running or for a plain cancel).
  std::optional<Error> Cause() const;

  const kiv::Context& Context() const { return context; }
  const std::string& Command() const { return command; }
  const std::string& OpID() const { return opID; }
  const std::string& RequestNonce() const { return requestNonce; }
  std::uint64_t ContextGeneration() const { return document ? document->ContextGeneration : 0; }
  std::uint64_t ControlGeneration() const { return controlGeneration; }
  Bytes ActionBytes() const { return action; }
  // A fresh copy of the executed command's JSON (empty for a continuation of no command).
  Bytes CommandBytes() const;
  const std::shared_ptr<LibraryWritePermit>& WritePermit() const { return writePermit; }
  const sync::Signal& Done() const { return done; }

  std::shared_ptr<NativeDocument> document;
  kiv::Context context;
  std::shared_ptr<Canceler> cancelContext;
  kiv::Context parentContext;
  std::uint64_t resyncRetirementControl = 0;  // written under the journal lock
  std::string command;
  std::string opID;
  std::string requestNonce;
  Bytes action;
  std::shared_ptr<const DesktopConnectCommand> executed_command;
  std::shared_ptr<LibraryWritePermit> writePermit;
  std::uint64_t controlGeneration = 0;
  std::shared_ptr<journal> journal_ref;  // the design's `journal`, set by the creator
  NativeDocumentIdentity identity;
  void* nativeWindow = nullptr;
  std::uint64_t subscription = 0;
  sync::Signal done;
  std::atomic<bool> finishOnce{false};
  std::atomic<bool> cancelOnce{false};
  bool admitted = false;  // written under the journal lock
  bool ingress = false;
  bool controlIngress = false;
  std::atomic<bool> taskPreIntentRefused{false};

 private:
  mutable std::mutex cause_mu_;
  std::optional<Error> cause_;
  // Cancels the continuation's context when the document ends; it shares only the canceller.
  struct CancelOnDocumentStop {
    std::shared_ptr<Canceler> cancel;
    void operator()() const { (*cancel)(); }
  };
  // Held in place: a continuation is made twice for every call.
  std::optional<std::stop_callback<CancelOnDocumentStop>> stopDocument;
};

// The ingress continuation a dispatched call carries, and the execution continuation of a
// mutating command, when the context has one.
std::shared_ptr<MutationContinuation> IngressContinuation(const kiv::Context& ctx);
std::shared_ptr<MutationContinuation> ExecutionContinuation(const kiv::Context& ctx);
kiv::Context WithIngressContinuation(const kiv::Context& parent, std::shared_ptr<MutationContinuation> c);
kiv::Context WithExecutionContinuation(const kiv::Context& parent, std::shared_ptr<MutationContinuation> c);

bool ingressCurrent(const kiv::Context& ctx, const NativeDocument* document);

// The reason bits of prepareCurrent; 0x01 is the task handlers' own (their permit is not current).
inline constexpr std::uint64_t kPreparePermitNotCurrent = 0x01;
inline constexpr std::uint64_t kPrepareContextEnded = 0x02;
inline constexpr std::uint64_t kPrepareDocumentChanged = 0x04;
inline constexpr std::uint64_t kPrepareControlChanged = 0x08;
inline constexpr std::uint64_t kPrepareSubscriptionChanged = 0x10;
inline constexpr std::uint64_t kPrepareNotRegistered = 0x20;
inline constexpr std::uint64_t kPrepareJournalBusy = 0x40;
inline constexpr std::uint64_t kPrepareNoContinuation = 0x80;
std::function<bool()> ingressControlBinding(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document);
// The same binding, telling a journal held by another task at that moment (kBusy) apart from a
// control state that moved on (kStale).
OwnerProbe IngressControlProbe(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document);

// The resync retirement cause: "same-document resync retirement".
const Error& ErrSameDocumentResyncRetirement();

}  // namespace kiv::clients::uiprocessor
