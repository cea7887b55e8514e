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

bool Owner::valid() const {
  return !Document.empty() && !Session.empty() && Epoch > 0 && Generation > 0 && Current && Current();
}

bool matches(const Owner& a, const Owner& b) { return a.sameAs(b) && a.valid() && b.valid(); }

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
  bool certificate() const { return prompt.Certificate != nullptr; }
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

void Broker::closeEvent(const pending& p, std::string_view reason) {
  Event e;
  e.prompt = p.prompt;
  e.Certificate = p.prompt.Certificate;
  e.Closed = true;
  e.Reason = std::string(reason);
  if (history_.size() >= kHistorySize) history_.pop_front();
  history_.push_back(e);
  events_.TrySend(std::move(e));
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
      if (!p.certificate() || !p.certificateAnswer || p.answer || p.prompt.Certificate->Protocol != protocol ||
          p.prompt.Certificate->AttemptID != attempt) {
        return Fail(ErrPromptUnavailable());
      }
      const std::vector<certtrust::Decision>& allowed = p.prompt.Certificate->AllowedDecisions;
      if (std::find(allowed.begin(), allowed.end(), decision) == allowed.end()) return Fail(ErrPromptUnavailable());
      answer = p.certificateAnswer;
    } else {
      if (p.certificate() || !p.answer || p.certificateAnswer) return Fail(ErrPromptUnavailable());
      answer = p.answer;
    }
    if (!matches(p.prompt.owner, owner) || p.ctx.first.Done()) return Fail(ErrPromptUnavailable());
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
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second->prompt.owner.sameAs(owner)) {
      std::shared_ptr<pending> p = it->second;
      it = items_.erase(it);
      closeEvent(*p, "disconnected");
      p->ctx.second();
    } else {
      ++it;
    }
  }
}

void Broker::Revoke(std::string_view document, std::uint64_t epoch) {
  std::lock_guard lock(mu_);
  for (auto& [id, p] : items_) {
    if (p->prompt.owner.Document == document && p->prompt.owner.Epoch == epoch) p->ctx.second();
  }
}

std::vector<Prompt> Broker::Snapshot(std::string_view document, std::uint64_t epoch) {
  std::vector<Prompt> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, p] : items_) {
    const Owner& o = p->prompt.owner;
    if (o.Document == document && o.Epoch == epoch && !p->ctx.first.Done() && o.valid()) out.push_back(p->prompt);
  }
  return out;
}

std::string Broker::ClosedReason(std::string_view id, const Owner& owner) {
  std::lock_guard lock(mu_);
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (it->prompt.ID == id && it->prompt.owner.sameAs(owner)) return it->Reason;
  }
  return {};
}

void Broker::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, p] : items_) {
      p->ctx.second();
      closeEvent(*p, "shutdown");
    }
    items_.clear();
  }
  events_.Close();
}

bool Broker::UpdateIdle() {
  std::lock_guard lock(mu_);
  for (const auto& [id, p] : items_) {
    if (!p->ctx.first.Done()) return false;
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
    if (!p.certificate() || !p.prompt.owner.sameAs(owner) || p.prompt.Certificate->AttemptID != attempt ||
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
  if (!p.certificate() || !p.prompt.owner.sameAs(owner_) || p.prompt.Certificate->AttemptID != attempt_ || !live()) {
    return false;
  }
  return fn();
}

}  // namespace kiv::clients::prompts
