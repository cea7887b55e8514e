#include "p2p/hostchannel/factor_exchange.h"

#include <algorithm>
#include <stop_token>
#include <utility>

#include "p2p/ruri/admission.h"
#include "p2p/ruzozarwirev3/host.h"
#include "p2p/ruzozarwirev3/message.h"

namespace kiv::p2p::hostchannel {
namespace {

// Keeps the starts of the last 60 s. A start dated after now (the wall clock was set back) is
// re-dated to now: it still counts for a whole window, never for the size of the step.
void Prune(std::vector<Time>& starts, Time now) {
  for (Time& t : starts) t = std::min(t, now);
  std::erase_if(starts, [&](Time t) { return now - t >= kRequiredRateWindow; });
}

// Removes the newest start recorded at `at`.
void Remove(std::vector<Time>& starts, Time at) {
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    if (*it == at) {
      starts.erase(std::next(it).base());
      return;
    }
  }
}

// Sends one built frame under the open's context.
Status SendBuilt(const Context& ctx, const FactorExchangeDeps& deps, Result<ruzozarwirev3::Message> built) {
  if (!built) return Fail(built.error());
  auto raw = ruzozarwirev3::Encode(*built);
  if (!raw) return Fail(raw.error());
  return deps.Send(ctx, *raw);
}

// The next factor frame: the open's context ending gives its error, the channel's ending
// "ruri: admission refused".
Result<ruzozarwirev3::Message> Receive(const Context& open_ctx, const Context& channel, FactorSession& session) {
  std::pair<Context, Canceler> waiting = WithCancel(open_ctx);
  const Canceler& cancel = waiting.second;
  std::stop_callback on_channel_end(channel.StopToken(), [&cancel] { cancel(); });
  auto frame = session.frames.Receive(waiting.first);
  if (!frame) {
    if (open_ctx.Done()) return Fail(*open_ctx.Err());
    return Fail(ruri::ErrAdmissionRefused());
  }
  auto m = ruzozarwirev3::Decode(*frame);
  if (!m) return Fail(ruri::ErrAdmissionRefused());
  return std::move(*m);
}

}  // namespace

bool RequiredFactorRate::allowed(const std::string& principal, Time now) {
  std::lock_guard<std::mutex> guard(mu_);
  // Every list is pruned at every call, so a start is re-dated at the same reading in all of them;
  // principals whose starts have all aged out are forgotten.
  Prune(host_, now);
  for (auto it = principal_.begin(); it != principal_.end();) {
    Prune(it->second, now);
    it = it->second.empty() ? principal_.erase(it) : std::next(it);
  }
  auto mine = principal_.find(principal);
  const std::size_t own = mine == principal_.end() ? 0 : mine->second.size();
  if (host_.size() >= kRequiredStartsPerWindow || own >= kRequiredStartsPerWindow) return false;
  host_.push_back(now);
  principal_[principal].push_back(now);
  return true;
}

void RequiredFactorRate::forget(const std::string& principal, Time at) {
  std::lock_guard<std::mutex> guard(mu_);
  Remove(host_, at);
  auto it = principal_.find(principal);
  if (it == principal_.end()) return;
  Remove(it->second, at);
  if (it->second.empty()) principal_.erase(it);
}

FactorStep NextFactorStep(FactorStep from, FactorEvent event) {
  if (from == FactorStep::kDone || from == FactorStep::kEnded) return from;
  const auto expect = [&](FactorStep at, FactorStep to) { return from == at ? to : FactorStep::kEnded; };
  switch (event) {
    case FactorEvent::kBegin:
      return expect(FactorStep::kStart, FactorStep::kBegun);
    case FactorEvent::kSendChallenge:
      return expect(FactorStep::kBegun, FactorStep::kChallengeSent);
    case FactorEvent::kPakeA:
      return expect(FactorStep::kChallengeSent, FactorStep::kPakeBSent);
    case FactorEvent::kConfirmA:
      return expect(FactorStep::kPakeBSent, FactorStep::kConfirmed);
    case FactorEvent::kTake:
      return expect(FactorStep::kConfirmed, FactorStep::kTaken);
    case FactorEvent::kSendConfirmB:
      return expect(FactorStep::kTaken, FactorStep::kDone);
    case FactorEvent::kFail:
      return FactorStep::kEnded;
  }
  return FactorStep::kEnded;
}

Result<FactorOutcome> pake(const Context& open_ctx, FactorSession& session, const FactorExchangeDeps& deps,
                           const FactorExchangeBegin& begin) {
  const session::SessionAuthorization& a = begin.Authorization;
  if (deps.HostPriv == nullptr || !deps.Display || !deps.Now || !deps.Send || deps.rate == nullptr) {
    return Fail(ruri::ErrAdmissionRefused());
  }
  pairing::ConnectFactorManager manager(*deps.HostPriv, deps.Secrets, deps.Budget);
  struct CancelOnReturn {
    pairing::ConnectFactorManager& m;
    const std::string& sid;
    const std::string& attempt;
    ~CancelOnReturn() { m.Cancel(sid, attempt); }
  } cancel_on_return{manager, a.Sid, a.AttemptIdBase64};

  pairing::ConnectFactorBinding binding{a.Sid,
                                        a.AttemptIdBase64,
                                        begin.HostID,
                                        a.Principal,
                                        a.Target,
                                        begin.LeaseAuthorizationDigest,
                                        begin.TargetSnapshotVersion,
                                        begin.HostSessionGeneration,
                                        begin.Deadline};
  FactorStep step = FactorStep::kStart;
  const auto advance = [&](FactorEvent e) { step = NextFactorStep(step, e); };

  ruzozarwirev3::ConnectFactorChallenge challenge;
  if (a.TwoFactorRequired) {
    const Time now = deps.Now();
    if (!deps.rate->allowed(a.Principal, now)) return Fail(pairing::ErrConnectFactorBusy());
    auto begun = manager.Begin(now, binding);
    if (!begun) {
      deps.rate->forget(a.Principal, now);  // nothing began: not counted
      return Fail(begun.error());
    }
    if (Status shown = deps.Display->ShowConnectCode(a.Sid, begun->Code); !shown) return Fail(shown.error());
    challenge = std::move(begun->Challenge);
  } else {
    pairing::UnattendedFactorBinding unattended;
    static_cast<pairing::ConnectFactorBinding&>(unattended) = binding;
    unattended.PasswordGeneration = begin.PasswordGeneration;
    unattended.KdfSaltBase64 = begin.KDFSaltBase64;
    auto begun = manager.BeginUnattended(deps.Now(), unattended);
    if (!begun) return Fail(begun.error());
    challenge = std::move(*begun);
  }
  advance(FactorEvent::kBegin);

  if (Status s = SendBuilt(open_ctx, deps, ruzozarwirev3::NewFactorChallenge(challenge)); !s) return Fail(s.error());
  advance(FactorEvent::kSendChallenge);

  auto first = Receive(open_ctx, deps.Channel, session);
  if (!first) return Fail(first.error());
  auto [pake_a, is_pake_a] = first->AsFactorPakeA();
  if (!is_pake_a) return Fail(ruri::ErrAdmissionRefused());
  auto pake_b = manager.HandlePakeA(deps.Now(), pake_a.Value);
  if (!pake_b) return Fail(pake_b.error());
  if (Status s = SendBuilt(open_ctx, deps, ruzozarwirev3::NewFactorPakeB(*pake_b)); !s) return Fail(s.error());
  advance(FactorEvent::kPakeA);

  auto second = Receive(open_ctx, deps.Channel, session);
  if (!second) return Fail(second.error());
  auto [confirm_a, is_confirm_a] = second->AsFactorConfirmA();
  if (!is_confirm_a) return Fail(ruri::ErrAdmissionRefused());
  auto confirm_b = manager.HandleConfirmA(deps.Now(), confirm_a.Value);
  if (!confirm_b) return Fail(confirm_b.error());
  advance(FactorEvent::kConfirmA);

  auto taken = manager.TakeVerified(a.Sid, a.AttemptIdBase64, deps.Now());
  if (!taken) return Fail(taken.error());
  advance(FactorEvent::kTake);

  if (Status s = SendBuilt(open_ctx, deps, ruzozarwirev3::NewFactorConfirmB(*confirm_b)); !s) return Fail(s.error());
  advance(FactorEvent::kSendConfirmB);
  if (step != FactorStep::kDone) return Fail(ruri::ErrAdmissionRefused());

  FactorOutcome out;
  out.Result = std::move(*taken);
  out.Required = challenge.Context.Required;
  out.Unattended = challenge.Context.Unattended;
  return out;
}

}  // namespace kiv::p2p::hostchannel
