#include <utility>

#include "base/json/json.h"
#include "clients/uiprocessor/journal.h"

namespace kiv::clients::uiprocessor {

KIV_DEFINE_SENTINEL(ErrSameDocumentResyncRetirement, "same-document resync retirement")

namespace {

const char kIngressContinuationContextKey = 0;
const char kMutationContinuationContextKey = 0;

// Field by field against the document's own members: building its identity copied three texts
// for every currency check.
bool SameCapture(const MutationContinuation& c, const NativeDocument& d) {
  const NativeDocumentIdentity& id = c.identity;
  return id.WindowID == d.WindowID && id.Name == d.WindowName && id.DocumentURL == d.DocumentURL &&
         id.ContextID == d.ContextID && id.ProcessGeneration == d.ProcessGeneration &&
         id.ContextGeneration == d.ContextGeneration && id.SubscriptionGeneration == d.SubscriptionGeneration &&
         d.NativeWindow == c.nativeWindow;
}

}  // namespace

MutationContinuation::MutationContinuation(Key, const kiv::Context& parent)
    : context(parent), parentContext(parent) {}

MutationContinuation::~MutationContinuation() { stopDocument.reset(); }

Bytes MutationContinuation::CommandBytes() const {
  if (!executed_command) return {};
  auto encoded = contract::desktopconnectv2::EncodeDesktopConnectCommand(*executed_command);
  if (!encoded) return {};
  const std::string text = json::Encode(*encoded, {});
  return Bytes(AsBytes(text).begin(), AsBytes(text).end());
}

std::shared_ptr<MutationContinuation> MutationContinuation::newMutationContinuation(
    const kiv::Context* ctx, std::shared_ptr<NativeDocument> document, std::string command, std::string opID,
    std::string requestNonce, ContinuationCapture capture) {
  const kiv::Context parent = ctx ? *ctx : kiv::Context::Background();
  auto c = std::make_shared<MutationContinuation>(Key{}, parent);
  auto [own, cancel] = WithCancel(parent);
  c->context = own;
  c->cancelContext = std::make_shared<Canceler>(std::move(cancel));
  c->action = std::move(capture.action);
  c->executed_command = std::move(capture.command);
  c->command = std::move(command);
  c->opID = std::move(opID);
  c->requestNonce = std::move(requestNonce);
  c->writePermit = std::move(capture.writePermit);
  c->controlGeneration = capture.controlGeneration;
  if (!document) return c;
  c->document = document;
  c->identity = document->TransportIdentity();
  c->nativeWindow = document->NativeWindow;
  c->subscription = document->CurrentSubscriptionGeneration();
  // The document's end cancels the continuation's context; the callback shares only the
  // canceller, never the continuation itself.
  c->stopDocument.emplace(document->Context().StopToken(), CancelOnDocumentStop{c->cancelContext});
  return c;
}

bool MutationContinuation::currentLocked() const {
  if (!document || context.Done()) return false;
  if (!journal_ref || !document->Current()) return false;
  if (!journal_ref->continuations.contains(std::const_pointer_cast<MutationContinuation>(shared_from_this()))) {
    return false;
  }
  if (!SameCapture(*this, *document)) return false;
  if (!journal_ref->active) return false;
  if (controlGeneration == 0 || controlGeneration != journal_ref->controlGeneration) return false;
  return document->CurrentSubscriptionGeneration() == subscription;
}

bool MutationContinuation::Current() const {
  if (!journal_ref) return false;
  std::unique_lock lock(journal_ref->mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  return currentLocked();
}

bool MutationContinuation::currentForReply() const {
  if (!journal_ref) return false;
  std::lock_guard lock(journal_ref->mu);
  return currentLocked();
}

bool MutationContinuation::WithCurrent(const std::function<bool()>& fn) {
  if (!fn || !journal_ref) return false;
  std::unique_lock lock(journal_ref->mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (!document) return false;
  auto [read, held] = document->TryReadLockForNativeStage();
  if (!held) return false;
  bool ok = false;
  if (currentLocked() && !admitted) {
    ok = fn();
    if (ok) admitted = true;
  }
  read.Release();
  return ok;
}

bool MutationContinuation::Matches(const NativeDocument* d, std::string_view name) const {
  return d != nullptr && d == document.get() && name == command && Current();
}

bool MutationContinuation::prepareCurrent(const kiv::Context* ctx, const NativeDocument* d, bool locked,
                                          std::uint64_t& reasons) const {
  reasons = 0;
  if (!ctx || ctx->Done()) reasons |= kPrepareContextEnded;
  if (!journal_ref) {
    reasons |= kPrepareNoContinuation;
    return false;
  }
  std::unique_lock<std::mutex> lock;
  if (!locked) {
    lock = std::unique_lock(journal_ref->mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      reasons |= kPrepareJournalBusy;
      return false;
    }
  }
  if (context.Done()) reasons |= kPrepareContextEnded;
  if (!d || d != document.get() || !d->Current() || !SameCapture(*this, *d)) reasons |= kPrepareDocumentChanged;
  if (controlGeneration == 0 || controlGeneration != journal_ref->controlGeneration) reasons |= kPrepareControlChanged;
  if (document && document->CurrentSubscriptionGeneration() != subscription) reasons |= kPrepareSubscriptionChanged;
  if (!ingress || !journal_ref->active ||
      !journal_ref->continuations.contains(std::const_pointer_cast<MutationContinuation>(shared_from_this()))) {
    reasons |= kPrepareNotRegistered;
  }
  return reasons == 0;
}

bool MutationContinuation::sameDocumentResyncLocked(const NativeDocument* d) const {
  if (parentContext.Done()) return false;
  const std::optional<Error> cause = Cause();
  if (!cause || !Is(*cause, ErrSameDocumentResyncRetirement())) return false;
  if (!d || d != document.get() || !d->Current() || !SameCapture(*this, *d)) return false;
  if (!ingress || command != "desktop.intent.prepare") return false;
  if (!journal_ref || !journal_ref->active ||
      !journal_ref->continuations.contains(std::const_pointer_cast<MutationContinuation>(shared_from_this()))) {
    return false;
  }
  const journal& j = *journal_ref;
  if (resyncRetirementControl == 0 || resyncRetirementControl != j.controlGeneration ||
      resyncRetirementControl != j.completedResyncControl) {
    return false;
  }
  return subscription == j.completedResyncFrom && subscription < j.completedResyncTo &&
         j.completedResyncTo == j.subscriptionGeneration && j.completedResyncTo == d->CurrentSubscriptionGeneration();
}

void MutationContinuation::cancelWithCause(const std::optional<Error>& cause) {
  bool expected = false;
  if (!cancelOnce.compare_exchange_strong(expected, true)) return;
  stopDocument.reset();
  {
    std::lock_guard lock(cause_mu_);
    cause_ = cause;
  }
  if (cancelContext) (*cancelContext)();
}

std::optional<Error> MutationContinuation::Cause() const {
  std::lock_guard lock(cause_mu_);
  return cause_;
}

std::shared_ptr<MutationContinuation> IngressContinuation(const kiv::Context& ctx) {
  return std::static_pointer_cast<MutationContinuation>(ctx.Value(&kIngressContinuationContextKey));
}

std::shared_ptr<MutationContinuation> ExecutionContinuation(const kiv::Context& ctx) {
  return std::static_pointer_cast<MutationContinuation>(ctx.Value(&kMutationContinuationContextKey));
}

kiv::Context WithIngressContinuation(const kiv::Context& parent, std::shared_ptr<MutationContinuation> c) {
  return WithValue(parent, &kIngressContinuationContextKey, std::static_pointer_cast<void>(std::move(c)));
}

kiv::Context WithExecutionContinuation(const kiv::Context& parent, std::shared_ptr<MutationContinuation> c) {
  return WithValue(parent, &kMutationContinuationContextKey, std::static_pointer_cast<void>(std::move(c)));
}

bool ingressCurrent(const kiv::Context& ctx, const NativeDocument* document) {
  if (ctx.Done()) return false;
  auto c = IngressContinuation(ctx);
  return c && c->ingress && c->document.get() == document && document != nullptr && c->Current();
}

OwnerProbe IngressControlProbe(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document) {
  auto c = IngressContinuation(ctx);
  if (!c || !document || c->document != document) return [] { return OwnerCurrency::kStale; };
  return [j = c->journal_ref, document, identity = c->identity, window = c->nativeWindow,
          control = c->controlGeneration, subscription = c->subscription] {
    if (!j) return OwnerCurrency::kStale;
    std::unique_lock lock(j->mu, std::try_to_lock);
    if (!lock.owns_lock()) return OwnerCurrency::kBusy;
    const bool current = document->Current() && document->TransportIdentity() == identity &&
                         document->NativeWindow == window && j->active && j->controlGeneration == control &&
                         document->CurrentSubscriptionGeneration() == subscription;
    return current ? OwnerCurrency::kCurrent : OwnerCurrency::kStale;
  };
}

// A busy journal is not current for this moment's caller.
std::function<bool()> ingressControlBinding(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document) {
  return [probe = IngressControlProbe(ctx, document)] { return probe() == OwnerCurrency::kCurrent; };
}

}  // namespace kiv::clients::uiprocessor
