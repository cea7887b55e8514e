#include "clients/prompts/prompts.h"

#include <algorithm>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/sync/select.h"

namespace kiv::clients::prompts {
namespace {

namespace certtrust = vault::certtrust;

bool ValidDecision(std::string_view d) { return d == "acceptOnce" || d == "pin" || d == "reject"; }

Result<std::string> RandomID() { return encoding::HexEncode(crypto::RandomBytes(16)); }

}  // namespace

const Error& ErrPromptUnavailable() {
  static const Error e = Error::New("HOST_KEY_PROMPT_UNAVAILABLE");
  return e;
}

const Error& ErrPromptOwnerBusy() {
  static const Error e = Error::New("prompt owner busy");
  return e;
}

OwnerCurrency Owner::currency() const {
  if (Document.empty() || Session.empty() || Epoch == 0 || Generation == 0 || !Current) return OwnerCurrency::kStale;
  if (Probe) return Probe();
  return Current() ? OwnerCurrency::kCurrent : OwnerCurrency::kStale;
}

bool matches(const Owner& a, const Owner& b) { return a.SameAs(b) && a.valid() && b.valid(); }

bool ValidCertificateRequest(const certtrust::PromptRequest& r, const Owner& owner) {
  const bool logical = !r.Logical.IsZero();
  if (r.AttemptID.empty() || r.Generation != owner.Generation || r.Host.empty() || (r.Port == 0 && !logical) ||
      r.LogicalProfileID.empty() || (r.Protocol != "rdp" && r.Protocol != "vnc") || r.LeafSHA256.size() != 64 ||
      (r.Change != "untrusted" && r.Change != "changed") || r.ValidationReasons.size() > 8 ||
      (r.ValidationReasons.empty() && !logical) || r.AllowedDecisions.empty() || r.AllowedDecisions.size() > 3) {
    return false;
  }
  if (logical) {
    const std::vector<certtrust::Decision> want = {"reject", "pin"};
    if (!r.Logical.Valid() || r.Protocol != "rdp" || r.Host != r.Logical.HostID || r.Port != 0 ||
        r.AllowedDecisions != want) {
      return false;
    }
  }
  return true;
}

struct Broker::pending {
  Prompt prompt;
  std::shared_ptr<sync::BoundedQueue<std::string>> answer;              // generic prompts
  std::shared_ptr<sync::BoundedQueue<std::string>> certificateAnswer;  // certificate prompts
  std::pair<Context, Canceler> ctx;
  std::shared_ptr<sync::BoundedQueue<Secret>> factorAnswer;  // link factor prompts
  FactorLifetime factorLifetime;
  bool factorSettled = false;
  bool certificate() const { return prompt.Certificate != nullptr; }
  bool factor() const { return prompt.Factor.has_value(); }
  // Takes out and wipes a buffer still waiting for the waiter.
  void DropFactor() {
    if (!factorAnswer) return;
    if (std::optional<Secret> left = factorAnswer->TryReceive()) left->Wipe();
  }
};

Broker::Broker(Subscriber subscriber, DiagnosticFunc diagnostic, Clock& clock, IDSource ids)
    : clock_(clock), ids_(ids ? std::move(ids) : IDSource(RandomID)), diagnostic_(std::move(diagnostic)) {
  delivery_ = std::thread([this, subscriber = std::move(subscriber)] {
    for (;;) {
      Result<Event> e = events_.Receive(Context::Background());
      if (!e) return;
      if (subscriber) subscriber(*e);
    }
  });
}

std::unique_ptr<Broker> Broker::New(Subscriber subscriber, DiagnosticFunc diagnostic, Clock& clock, IDSource ids) {
  return std::unique_ptr<Broker>(new Broker(std::move(subscriber), std::move(diagnostic), clock, std::move(ids)));
}

Broker::~Broker() {
  Close();
  if (delivery_.joinable()) delivery_.join();
}

void Broker::closeEvent(pending& p, std::string_view reason, bool advance) {
  if (p.factor() && p.factorSettled) return;
  Event e;
  e.prompt = p.prompt;
  e.Certificate = p.prompt.Certificate;
  e.Factor = p.prompt.Factor;
  e.Closed = true;
  e.Reason = std::string(reason);
  if (history_.size() >= kHistorySize) history_.pop_front();
  history_.push_back(e);
  events_.TrySend(std::move(e));
  if (p.factor()) {
    p.factorSettled = true;
    if (advance) advanceFactorLocked();
  }
}

void Broker::advanceFactorLocked() {
  if (factorRevision_ == 0) factorRevision_ = 1;
  if (factorRevision_ < kFactorRevisionCeiling) {
    ++factorRevision_;
    return;
  }
  factorOverflow_ = true;
  for (auto it = items_.begin(); it != items_.end();) {
    std::shared_ptr<pending> p = it->second;
    if (!p->factor()) {
      ++it;
      continue;
    }
    p->ctx.second();
    p->DropFactor();
    it = items_.erase(it);
    closeEvent(*p, "shutdown", false);
  }
}

bool Broker::factorLive(const pending& p) const {
  if (!p.factorLifetime.Now) return false;
  Result<Time> now = p.factorLifetime.Now();
  if (!now || *now == Time() || *now < p.factorLifetime.IssuedAt) return false;
  return *now < p.prompt.ExpiresAt && !p.ctx.first.Done();
}

std::pair<std::string, Status> Broker::raise(const Context* caller, const Owner& owner, sshtrust::Request request,
                                             std::shared_ptr<const certtrust::PromptRequest> certificate) {
  const std::string reject = "reject";
  auto refuse = [&] { return std::pair<std::string, Status>(reject, Fail(ErrPromptUnavailable())); };
  if (!caller || !owner.valid()) return refuse();
  Result<std::string> id = ids_();
  if (!id || id->empty()) return refuse();
  auto p = std::make_shared<pending>(pending{{}, nullptr, nullptr, WithTimeout(*caller, kPromptLifetime)});
  const Context& wait = p->ctx.first;
  struct CancelOnExit {
    Canceler& c;
    ~CancelOnExit() { c(); }
  } cancel_on_exit{p->ctx.second};
  const Time now = clock_.Now();
  const MonoTime mono = clock_.Monotonic();
  p->prompt.ID = *id;
  p->prompt.owner = owner;
  p->prompt.CreatedAt = now;
  p->prompt.ExpiresAt = now + (wait.Deadline().value_or(mono + kPromptLifetime) - mono);
  std::shared_ptr<sync::BoundedQueue<std::string>> answer = std::make_shared<sync::BoundedQueue<std::string>>(1);
  if (certificate) {
    p->prompt.Certificate = certificate;
    p->certificateAnswer = answer;
  } else {
    p->prompt.Request = std::move(request);
    p->answer = answer;
  }
  const bool is_cert = certificate != nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= kMaxPending || !owner.valid() || wait.Done() || items_.count(*id)) return refuse();
    for (const auto& [other_id, other] : items_) {
      if (other->prompt.owner.Document == owner.Document && other->prompt.owner.Session == owner.Session) {
        return refuse();
      }
    }
    items_[*id] = p;
    if (is_cert) report("enqueued", owner.Generation, true);
    Event raised;
    raised.prompt = p->prompt;
    raised.Certificate = p->prompt.Certificate;
    const bool queued = events_.TrySend(std::move(raised));
    if (is_cert) report("emitted", owner.Generation, queued);
    if (!queued) {
      items_.erase(*id);
      return refuse();
    }
  }
  Result<size_t> which = sync::Select(Context::Background(clock_), {*answer, sync::Case::Done(wait)});
  if (which && *which == 0) {
    std::optional<std::string> decision = answer->TryReceive();
    if (is_cert) report("answered", owner.Generation, !wait.Done());
    if (decision && owner.valid() && !wait.Done()) return {*decision, Ok()};
    return refuse();
  }
  std::optional<Error> why = wait.Err();
  const bool expired = why && Is(*why, DeadlineExceeded());
  if (is_cert) report("expired", owner.Generation, expired);
  std::lock_guard lock(mu_);
  auto it = items_.find(*id);
  if (it != items_.end() && it->second == p) {
    items_.erase(it);
    if (!closed_) closeEvent(*p, expired ? "expired" : "orphaned");
  }
  return refuse();
}

std::pair<sshtrust::Decision, Status> Broker::Wait(const Context* ctx, const Owner& owner,
                                                   const sshtrust::Request& request) {
  return raise(ctx, owner, request, nullptr);
}

std::pair<certtrust::Decision, Status> Broker::WaitCertificate(const Context* ctx, const Owner& owner,
                                                               const certtrust::PromptRequest& request) {
  report("enter", owner.Generation, ctx != nullptr && owner.valid());
  if (!ctx || !owner.valid() || !ValidCertificateRequest(request, owner)) {
    return {"reject", Fail(ErrPromptUnavailable())};
  }
  return raise(ctx, owner, {}, std::make_shared<const certtrust::PromptRequest>(request));
}

Status Broker::Respond(std::string_view id, std::string_view decision, const Owner& owner) {
  return RespondCertificate(id, {}, {}, decision, owner);
}

Status Broker::RespondCertificate(std::string_view id, std::string_view protocol, std::string_view attempt,
                                  std::string_view decision, const Owner& owner) {
  // An empty protocol and attempt (from Respond) answers a generic prompt.
  const bool want_cert = !protocol.empty() || !attempt.empty();
  if (!ValidDecision(decision)) return Fail(ErrPromptUnavailable());
  std::shared_ptr<sync::BoundedQueue<std::string>> answer;
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (closed_ || it == items_.end()) return Fail(ErrPromptUnavailable());
    const pending& p = *it->second;
    if (want_cert) {
      if (!p.certificate() || p.factor() || !p.certificateAnswer || p.answer || p.prompt.Certificate->Protocol != protocol ||
          p.prompt.Certificate->AttemptID != attempt) {
        return Fail(ErrPromptUnavailable());
      }
      const std::vector<certtrust::Decision>& allowed = p.prompt.Certificate->AllowedDecisions;
      if (std::find(allowed.begin(), allowed.end(), decision) == allowed.end()) return Fail(ErrPromptUnavailable());
      answer = p.certificateAnswer;
    } else {
      if (p.certificate() || p.factor() || !p.answer || p.certificateAnswer) return Fail(ErrPromptUnavailable());
      answer = p.answer;
    }
    if (!p.prompt.owner.SameAs(owner) || !p.prompt.owner.valid() || p.ctx.first.Done()) {
      return Fail(ErrPromptUnavailable());
    }
    // The answering owner is read once: a busy reading is no verdict on it, so the prompt stays
    // for the same answer to come again; a stale one is refused for good.
    switch (owner.currency()) {
      case OwnerCurrency::kCurrent:
        break;
      case OwnerCurrency::kBusy:
        return Fail(ErrPromptUnavailable().Because(ErrPromptOwnerBusy()));
      case OwnerCurrency::kStale:
        return Fail(ErrPromptUnavailable());
    }
    Event e;
    e.prompt = p.prompt;
    e.Certificate = p.prompt.Certificate;
    e.Closed = true;
    e.Reason = "answered";
    if (!events_.TrySend(std::move(e))) return Fail(ErrPromptUnavailable());
    items_.erase(it);
  }
  answer->TrySend(std::string(decision));
  return Ok();
}

void Broker::Disconnect(const Owner& owner) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Taken out before any close is recorded: a close that reaches the revision ceiling removes the
  // other factor prompts from the table while this walk would still be in it.
  std::vector<std::shared_ptr<pending>> gone;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second->prompt.owner.SameAs(owner)) {
      gone.push_back(it->second);
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::shared_ptr<pending>& p : gone) {
    closeEvent(*p, "disconnected");
    p->DropFactor();
    p->ctx.second();
  }
}

void Broker::Revoke(std::string_view document, std::uint64_t epoch) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<pending>> gone;  // out of the table first, as in Disconnect
  for (auto it = items_.begin(); it != items_.end();) {
    std::shared_ptr<pending> p = it->second;
    if (p->prompt.owner.Document != document || p->prompt.owner.Epoch != epoch) {
      ++it;
      continue;
    }
    p->ctx.second();
    if (p->factor()) {
      // A factor prompt goes at once; the others when their waiters wake.
      gone.push_back(std::move(p));
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::shared_ptr<pending>& p : gone) {
    closeEvent(*p, "orphaned");
    p->DropFactor();
  }
}

std::vector<Prompt> Broker::Snapshot(std::string_view document, std::uint64_t epoch) {
  std::vector<Prompt> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, p] : items_) {
    const Owner& o = p->prompt.owner;
    if (o.Document != document || o.Epoch != epoch || p->ctx.first.Done() || !o.valid()) continue;
    if (p->factor() && (p->factorSettled || !factorLive(*p))) continue;
    out.push_back(p->prompt);
  }
  return out;
}

std::string Broker::ClosedReason(std::string_view id, const Owner& owner) {
  std::lock_guard lock(mu_);
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (it->prompt.ID == id && it->prompt.owner.SameAs(owner)) return it->Reason;
  }
  return {};
}

void Broker::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    decltype(items_) all;  // out of the table first, as in Disconnect
    all.swap(items_);
    for (auto& [id, p] : all) {
      p->ctx.second();
      p->DropFactor();
      closeEvent(*p, "shutdown");
    }
  }
  events_.Close();
}

bool Broker::UpdateIdle() {
  std::lock_guard lock(mu_);
  for (const auto& [id, p] : items_) {
    if (!p->ctx.first.Done() && !(p->factor() && p->factorSettled)) return false;
  }
  return !closed_;
}

std::pair<PendingCertificateCapture, bool> Broker::CapturePendingCertificate(std::string_view id,
                                                                             std::string_view attempt,
                                                                             const Owner& owner) {
  PendingCertificateCapture c;
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (closed_ || it == items_.end()) return {c, false};
    const pending& p = *it->second;
    if (!p.certificate() || p.factor() || !p.prompt.owner.SameAs(owner) || p.prompt.Certificate->AttemptID != attempt ||
        p.prompt.owner.Lifetimes.size() > kMaxCaptureLifetimes) {
      return {c, false};
    }
    c.broker_ = this;
    c.item_ = it->second;
    c.owner_ = p.prompt.owner;
    c.id_ = std::string(id);
    c.attempt_ = std::string(attempt);
    c.done_ = p.ctx.first;
    c.lifetimes_ = p.prompt.owner.Lifetimes;
    c.expires_ = p.prompt.ExpiresAt;
  }
  const bool ok = c.owner_.valid() && c.live();
  return {c, ok};
}

Result<Secret> Broker::WaitFactor(const Context* caller, const Owner& owner, FactorRequest request,
                                  FactorLifetime lifetime) {
  auto refuse = [] { return Result<Secret>(Fail(ErrPromptUnavailable())); };
  if (request.Mode == kFactorHostCode) request.RememberRequested = false;
  if (!caller || !owner.valid() || !lifetime.Now || lifetime.IssuedAt == Time() ||
      !(lifetime.ExpiresAt > lifetime.IssuedAt) || lifetime.ExpiresAt - lifetime.IssuedAt > kMaxFactorWindow ||
      request.AttemptID.empty() || request.AttemptID.size() > 128 || request.TargetDisplay.empty() ||
      request.TargetDisplay.size() > 256 ||
      (request.Mode != kFactorHostCode && request.Mode != kFactorUnattendedPassword)) {
    return refuse();
  }
  Result<Time> now = lifetime.Now();
  if (!now || *now == Time()) return refuse();
  const MonoTime mono = caller->clock().Monotonic();
  Time deadline = std::min(lifetime.ExpiresAt, lifetime.SetupExpiresAt);
  if (std::optional<MonoTime> d = caller->Deadline()) deadline = std::min(deadline, *now + (*d - mono));
  if (*now < lifetime.IssuedAt || !(*now < deadline)) return refuse();
  Result<std::string> id = ids_();
  if (!id || id->empty()) return refuse();
  auto p = std::make_shared<pending>(pending{{}, nullptr, nullptr, WithDeadline(*caller, mono + (deadline - *now))});
  const Context& wait = p->ctx.first;
  struct CancelOnExit {
    Canceler& c;
    ~CancelOnExit() { c(); }
  } cancel_on_exit{p->ctx.second};
  request.Deadline = deadline;
  p->prompt.ID = *id;
  p->prompt.owner = owner;
  p->prompt.Factor = request;
  p->prompt.CreatedAt = *now;
  p->prompt.ExpiresAt = deadline;
  p->factorAnswer = std::make_shared<sync::BoundedQueue<Secret>>(1);
  p->factorLifetime = std::move(lifetime);
  {
    std::lock_guard lock(mu_);
    if (FactorRefusedLocked() || items_.size() >= kMaxPending || !owner.valid() || !factorLive(*p) ||
        items_.count(*id)) {
      return refuse();
    }
    for (const auto& [other_id, other] : items_) {
      if (other->prompt.owner.Document == owner.Document && other->prompt.owner.Session == owner.Session) {
        return refuse();
      }
    }
    items_[*id] = p;
    Event raised;
    raised.prompt = p->prompt;
    raised.Factor = p->prompt.Factor;
    if (!events_.TrySend(std::move(raised))) {
      items_.erase(*id);
      return refuse();
    }
    advanceFactorLocked();
  }
  struct CleanUp {
    Broker& b;
    const std::shared_ptr<pending>& p;
    ~CleanUp() {
      std::lock_guard lock(b.mu_);
      auto it = b.items_.find(p->prompt.ID);
      if (it != b.items_.end() && it->second == p) {
        b.items_.erase(it);
        b.closeEvent(*p, "orphaned");
      }
      p->DropFactor();
    }
  } clean_up{*this, p};
  Result<size_t> which = sync::Select(Context::Background(caller->clock()), {*p->factorAnswer, sync::Case::Done(wait)});
  std::lock_guard lock(mu_);
  auto it = items_.find(*id);
  const bool ours = it != items_.end() && it->second == p;
  if (which && *which == 0) {
    std::optional<Secret> got = p->factorAnswer->TryReceive();
    if (got && !closed_ && ours && owner.valid() && factorLive(*p)) return std::move(*got);
    if (got) got->Wipe();
    return refuse();
  }
  if (ours) {
    items_.erase(it);
    Result<Time> t = p->factorLifetime.Now();
    closeEvent(*p, !t || !(*t < deadline) ? "expired" : "orphaned");
  }
  p->DropFactor();
  return refuse();
}

Status Broker::SubmitFactor(std::string_view id, std::string_view attempt, FactorMode mode, Secret* factor,
                            const Owner& owner) {
  bool handed = false;
  struct WipeUnlessHanded {
    Secret* f;
    const bool& handed;
    ~WipeUnlessHanded() {
      if (f && !handed) f->Wipe();
    }
  } wipe{factor, handed};
  std::shared_ptr<pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (FactorRefusedLocked() || it == items_.end()) return Fail(ErrPromptUnavailable());
    p = it->second;
    if (!p->factor() || !p->factorAnswer || p->factorSettled || !matches(p->prompt.owner, owner) || !factorLive(*p) ||
        p->prompt.Factor->AttemptID != attempt || p->prompt.Factor->Mode != mode ||
        (factor && (factor->size() == 0 || factor->size() > kMaxFactorSize))) {
      return Fail(ErrPromptUnavailable());
    }
    Event e;
    e.prompt = p->prompt;
    e.Factor = p->prompt.Factor;
    e.Closed = true;
    e.Reason = factor ? "answered" : "cancelled";
    if (!events_.TrySend(e)) return Fail(ErrPromptUnavailable());
    if (history_.size() >= kHistorySize) history_.pop_front();
    history_.push_back(std::move(e));
    advanceFactorLocked();
    p->factorSettled = true;
    if (factor) {
      handed = p->factorAnswer->TrySend(std::move(*factor));
    } else {
      items_.erase(it);
      p->ctx.second();
    }
  }
  return Ok();
}

Result<FactorSnapshot> Broker::SnapshotFactor(std::string_view document, std::uint64_t epoch) {
  std::lock_guard lock(mu_);
  if (factorRevision_ >= kFactorRevisionCeiling && !factorOverflow_ && !closed_) advanceFactorLocked();
  if (FactorRefusedLocked()) return Fail(ErrPromptUnavailable());
  FactorSnapshot out;
  std::vector<std::shared_ptr<pending>> expired;  // out of the table first, as in Disconnect
  for (auto it = items_.begin(); it != items_.end();) {
    std::shared_ptr<pending> p = it->second;
    if (!p->factor()) {
      ++it;
      continue;
    }
    if (!factorLive(*p)) {
      expired.push_back(std::move(p));
      it = items_.erase(it);
      continue;
    }
    const Owner& o = p->prompt.owner;
    if (!p->factorSettled && o.Document == document && o.Epoch == epoch && o.valid()) out.Prompts.push_back(p->prompt);
    ++it;
  }
  for (const std::shared_ptr<pending>& p : expired) {
    closeEvent(*p, "expired");
    p->DropFactor();
    p->ctx.second();
  }
  for (const Event& e : history_) {
    if (e.Factor && e.prompt.owner.Document == document && e.prompt.owner.Epoch == epoch) out.Closed.push_back(e);
  }
  if (factorOverflow_) return Fail(ErrPromptUnavailable());
  std::sort(out.Prompts.begin(), out.Prompts.end(), [](const Prompt& a, const Prompt& b) { return a.ID < b.ID; });
  out.Revision = factorRevision_ == 0 ? 1 : factorRevision_;
  return out;
}

bool PendingCertificateCapture::live() const {
  if (!item_ || !broker_ || !done_) return false;
  if (!(broker_->clock_.Now() < expires_) || done_->Done()) return false;
  for (const std::shared_ptr<const sync::Signal>& s : lifetimes_) {
    if (s && s->Fired()) return false;
  }
  return true;
}

bool PendingCertificateCapture::TryWithPendingCertificate(const std::function<bool()>& fn) const {
  if (!broker_ || !fn) return false;
  std::unique_lock lock(broker_->mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (broker_->closed_) return false;
  auto it = broker_->items_.find(id_);
  if (it == broker_->items_.end() || it->second != item_) return false;
  const Broker::pending& p = *it->second;
  if (!p.certificate() || !p.prompt.owner.SameAs(owner_) || p.prompt.Certificate->AttemptID != attempt_ || !live()) {
    return false;
  }
  return fn();
}

}  // namespace kiv::clients::prompts
