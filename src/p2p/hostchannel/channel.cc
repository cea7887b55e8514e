#include "p2p/hostchannel/channel.h"

#include <stop_token>

#include "base/encoding/encoding.h"
#include "p2p/ruzozarwirev3/host.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/session/lease_v3.h"

namespace kiv::p2p::hostchannel {

namespace wire = ruzozarwirev3;

// One session-open-v3 the channel accepted. Guarded by the channel's lock except `lifetime`.
struct PendingSession {
  std::shared_ptr<OpenToken> open941;
  std::atomic<Lifetime> lifetime{Lifetime::kSetup};
  std::string open;
  std::vector<std::string> frames;
  bool released = false;
  Context ctx;
  Canceler cancel;
  std::shared_ptr<Timer> timer;
  PendingSession(std::pair<Context, Canceler> child) : ctx(std::move(child.first)), cancel(std::move(child.second)) {}
};

namespace {

const Error& Refused() { return hostadapter::ErrServerAgreementRequired(); }

bool SameContext(const Context& a, const Context& b) { return a.StopToken() == b.StopToken(); }

void StopTimer(const std::shared_ptr<Timer>& t) {
  if (t) t->Stop();
}

// A context that ends with either of two.
struct Joined {
  std::pair<Context, Canceler> child;
  std::stop_callback<std::function<void()>> link;
  Joined(const Context& a, const Context& b)
      : child(WithCancel(a)), link(b.StopToken(), std::function<void()>([this] { child.second(); })) {}
  const Context& ctx() const { return child.first; }
};

}  // namespace

// ---- open token and refusal request ----

void OpenToken::MarkExternal() {
  std::lock_guard l(mu_);
  external_ = true;
}
bool OpenToken::IsExternal() const {
  std::lock_guard l(mu_);
  return external_;
}
bool OpenToken::Captured() const {
  std::lock_guard l(mu_);
  return captured_;
}

void OpenToken::SetBinding(std::function<bool()> current) {
  std::lock_guard l(mu_);
  binding_current_ = std::move(current);
}

std::optional<Lifetime> NextLifetime(Lifetime from, LifetimeEvent event) {
  switch (event) {
    case LifetimeEvent::kCapture: return from == Lifetime::kSetup ? std::optional(Lifetime::kCaptured) : std::nullopt;
    case LifetimeEvent::kRetireSetup:
      return from == Lifetime::kSetup ? std::optional(Lifetime::kDropped) : std::nullopt;
    case LifetimeEvent::kDrop: return Lifetime::kDropped;
  }
  return std::nullopt;
}

RefusalState NextRefusal(RefusalState from, RefusalEvent event) {
  switch (event) {
    case RefusalEvent::kClaim: return from == RefusalState::kQueued ? RefusalState::kClaimed : from;
    case RefusalEvent::kDrop: return from == RefusalState::kQueued ? RefusalState::kDropped : from;
    case RefusalEvent::kFinish: return from == RefusalState::kClaimed ? RefusalState::kFinished : from;
  }
  return from;
}

namespace {
// Applies the event by compare-and-swap; false when it does not apply.
bool Apply(std::atomic<Lifetime>& lifetime, LifetimeEvent event) {
  Lifetime from = lifetime.load();
  for (;;) {
    std::optional<Lifetime> to = NextLifetime(from, event);
    if (!to) return false;
    if (lifetime.compare_exchange_weak(from, *to)) return true;
  }
}
}  // namespace

void RefusalRequest::Drop() {
  std::lock_guard l(mu);
  state = NextRefusal(state, RefusalEvent::kDrop);
}
void RefusalRequest::Finish() {
  std::lock_guard l(mu);
  state = NextRefusal(state, RefusalEvent::kFinish);
}

std::string RefusalRoute(const wire::SessionOpenV3& open, const std::string& host_id) {
  const std::string& jws = open.LeaseJWS;
  auto first = jws.find('.');
  if (first == std::string::npos) return {};
  auto second = jws.find('.', first + 1);
  if (second == std::string::npos || jws.find('.', second + 1) != std::string::npos) return {};
  auto payload = encoding::Base64UrlDecode(std::string_view(jws).substr(first + 1, second - first - 1));
  if (!payload) return {};
  auto claims = session::DecodeLeaseClaimsV3(AsText(*payload));
  if (!claims || claims->Sid != open.SID || claims->HostId != host_id) return {};
  return claims->AuthorizationDigestBase64;
}

// ---- wait groups ----

void Channel::Group::Add(int n) {
  std::lock_guard l(mu);
  count += n;
}
void Channel::Group::Leave() {
  std::lock_guard l(mu);
  if (--count == 0) cv.notify_all();
}
void Channel::Group::Wait() {
  std::unique_lock l(mu);
  cv.wait(l, [&] { return count == 0; });
  ended = true;
}
bool Channel::Group::TryAdd() {
  std::lock_guard l(mu);
  if (ended) return false;
  ++count;
  return true;
}

// ---- creation ----

Channel::Channel(const Context& ctx, std::unique_ptr<outbound::WebSocket> ws, hostadapter::SupervisorConfig c,
                 wire::HostChannelSnapshot host)
    : Channel(WithCancel(ctx), std::move(ws), std::move(c), std::move(host)) {}

Channel::Channel(std::pair<Context, Canceler> child, std::unique_ptr<outbound::WebSocket> ws,
                 hostadapter::SupervisorConfig c, wire::HostChannelSnapshot host)
    : c_(std::move(c)),
      ws_(std::move(ws)),
      host_(std::move(host)),
      ctx_(std::move(child.first)),
      cancel_(std::move(child.second)) {}

Channel::~Channel() = default;

std::shared_ptr<Channel> Channel::New(const Context& ctx, std::unique_ptr<outbound::WebSocket> ws,
                                      hostadapter::SupervisorConfig c, wire::HostChannelSnapshot host) {
  std::shared_ptr<Channel> ch(new Channel(ctx, std::move(ws), std::move(c), std::move(host)));
  ch->Start();
  return ch;
}

void Channel::Start() {
  ws_->SetReadLimit(kChannelReadLimit);
  std::weak_ptr<Channel> weak = weak_from_this();
  admission_ = c_.Admission;
  if (auto* source = dynamic_cast<AdmissionSource*>(admission_.get()); source != nullptr) {
    SendFunc send = [weak](const Context& ctx, std::string_view frame) -> Status {
      auto self = weak.lock();
      if (!self) return Fail(Refused());
      return self->send(ctx, frame);
    };
    auto bound = source->BindHostRegistration(ctx_, std::move(send), {host_, c_.servingInfo, c_.servingStream});
    admission_ = bound ? std::move(bound) : std::make_shared<hostadapter::RefuseAdmission>();
  }
  optional_ = dynamic_cast<ChannelAdmission*>(admission_.get());
  if (optional_ != nullptr) {
    optional_->ConfigureContinuationLifetimeV3(
        [weak](const std::string& sid) -> Result<ChannelAdmission::Lifetime> {
          auto self = weak.lock();
          if (!self) return Fail(Refused());
          return self->captureLifetime(sid);
        },
        [weak] {
          if (auto self = weak.lock()) self->closeNow();
        });
    optional_->InstallRefusalHooks(
        [weak](const Context& ctx, const std::string& sid) -> std::shared_ptr<OpenToken> {
          auto self = weak.lock();
          return self ? self->captureRefusal941(ctx, sid) : nullptr;
        },
        [weak](const std::shared_ptr<OpenToken>& token, const std::string& route) {
          if (auto self = weak.lock()) self->sendRefusal941(token, route);
        });
  }
  workers_->Add(3);
  // Each task lets go of the channel before it counts itself out (or, the waiter, sets done).
  std::thread([self = shared_from_this(), done = done_]() mutable {
    self->WaiterTask();
    self.reset();
    std::lock_guard l(done->mu);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  std::thread([self = shared_from_this(), workers = workers_]() mutable {
    self->WriterTask();
    self.reset();
    workers->Leave();
  }).detach();
  std::thread([self = shared_from_this(), workers = workers_]() mutable {
    self->AdmissionTask();
    self.reset();
    workers->Leave();
  }).detach();
  std::thread([self = shared_from_this(), workers = workers_]() mutable {
    self->ReaderTask();
    self.reset();
    workers->Leave();
  }).detach();
}

// ---- reader and routing ----

void Channel::ReaderTask() {
  for (;;) {
    auto m = ws_->Read(ctx_);
    if (!m || m->type != outbound::MessageType::kText) break;
    if (!Route(m->data.view())) break;
  }
  closeNow();
}

Status Channel::EnqueueAdmission(std::string_view frame) {
  if (ctx_.Done() || !admission_frames_.TrySend(std::string(frame))) return Fail(Refused());
  return Ok();
}

bool Channel::PutInLocked(std::string_view raw) {
  if (closed_) return false;
  return in_.TrySend(sigwire::ExternalV3Inbound{std::string(raw), std::nullopt});
}

void Channel::AbandonLocked(std::map<std::string, std::shared_ptr<PendingSession>>::iterator it) {
  const std::shared_ptr<PendingSession>& s = it->second;
  if (s->open941) s->open941->MarkExternal();
  s->cancel();
  StopTimer(s->timer);
  sessions_.erase(it);
}

std::shared_ptr<Timer> Channel::RetireTimerLocked(const std::string& sid, const std::shared_ptr<PendingSession>& s,
                                                  Duration after) {
  std::weak_ptr<Channel> weak = weak_from_this();
  std::weak_ptr<PendingSession> ws = s;
  return ctx_.clock().AfterFunc(after, [weak, ws, sid, workers = session_workers_] {
    // The clock's timer thread runs every timer of the process: the drop, which takes the
    // channel's lock and calls into the admission, runs on a thread of its own. It counts among
    // the session tasks, or does nothing once the channel stopped waiting for them: a channel
    // seen done is never taken up again, nor its last reference dropped here.
    std::thread([weak, ws, sid, workers] {
      if (!workers->TryAdd()) return;
      {
        auto self = weak.lock();
        auto session = ws.lock();
        if (self && session) self->Drop(sid, session, LifetimeEvent::kRetireSetup);
      }
      workers->Leave();
    }).detach();
  });
}

Result<RoutedFrame> RouteOf(std::string_view frame) {
  auto m = wire::Decode(frame);
  if (!m) return Fail(m.error());
  RoutedFrame r;
  const std::string& kind = m->Kind();
  if (kind == "pake-a" || kind == "pake-b" || kind == "challenge" || kind == "confirm-a" || kind == "confirm-b" ||
      kind == "access-device-proof-v3" || kind == "session-terminal-v3" || kind == "unattended-preflight-open-v3") {
    r.to = Routing::kAdmission;
  } else if (kind == "session-open-v3") {
    r.to = Routing::kOpen;
    r.sid = m->AsSessionOpen().first.Value.SID;
  } else if (kind == "offer-v3" || kind == "candidate-v3") {
    r.to = Routing::kSession;
    r.sid = kind == "offer-v3" ? m->AsOffer().first.Value.SID : m->AsCandidate().first.Value.SID;
  } else if (kind == "lease-renew-ok-v3") {
    r.to = Routing::kRenewal;
  } else if (kind == "host-channel-invalidated-v3") {
    r.to = Routing::kInvalidation;
  } else {
    return Fail(Refused());
  }
  r.message = std::move(*m);
  return r;
}

Status Channel::Route(std::string_view frame) {
  auto routed = RouteOf(frame);
  if (!routed) return Fail(routed.error());
  const std::string& sid = routed->sid;
  switch (routed->to) {
    case Routing::kAdmission:
      return EnqueueAdmission(frame);
    case Routing::kOpen: {
      {
        std::lock_guard l(mu_);
        if (closed_) return Fail(Refused());
        if (sessions_.count(sid) != 0 || sessions_.size() >= kMaxPendingSessions) return Ok();
        auto s = std::make_shared<PendingSession>(WithCancel(ctx_));
        s->open = std::string(frame);
        s->timer = RetireTimerLocked(sid, s, kSetupTime);
        sessions_.emplace(sid, std::move(s));
      }
      return EnqueueAdmission(frame);
    }
    case Routing::kSession: {
      std::shared_ptr<PendingSession> abandoned;
      {
        std::lock_guard l(mu_);
        auto it = sessions_.find(sid);
        if (it == sessions_.end()) return Ok();
        PendingSession& s = *it->second;
        if (s.released) return PutInLocked(frame) ? Ok() : Fail(Refused());
        if (s.frames.size() < kMaxBufferedFrames) {
          s.frames.emplace_back(frame);
          return Ok();
        }
        abandoned = it->second;
        AbandonLocked(it);
      }
      // The admission hears of the abandoned session once the channel's lock is released.
      Retired(sid, abandoned);
      return Ok();
    }
    case Routing::kRenewal:
      if (optional_ == nullptr) return Fail(Refused());
      return optional_->DeliverHostLeaseRenewalV3(frame);
    case Routing::kInvalidation: {
      auto [signed_frame, ok] = routed->message.AsHostChannelInvalidated();
      if (!ok) return Fail(Refused());
      auto exp = wire::NewHostChannelInvalidatedExpectation(host_.input());
      if (!exp) return Fail(exp.error());
      auto now = c_.unix();
      if (!now) return Fail(now.error());
      if (auto s = wire::VerifyHostChannelInvalidated({*now, true}, signed_frame.Body, c_.FramePins, *exp); !s) {
        return Fail(s.error());
      }
      return Fail(Refused());
    }
  }
  return Fail(Refused());
}

// ---- admission worker, opens and release ----

void Channel::AdmissionTask() {
  auto refusing = [](std::string_view) -> Status { return Fail(Refused()); };
  for (;;) {
    auto frame = admission_frames_.Receive(ctx_);
    if (!frame) break;
    auto m = wire::Decode(*frame);
    if (!m) {
      closeNow();
      break;
    }
    const std::string& kind = m->Kind();
    if (kind == "unattended-preflight-open-v3") {
      {
        std::lock_guard l(mu_);
        if (closed_) break;
        if (preflight_slots_.load() >= static_cast<int>(kQueueCapacity)) continue;
        preflight_slots_.fetch_add(1);
        preflight_workers_->Add();
      }
      std::thread([self = shared_from_this(), workers = preflight_workers_, f = std::move(*frame), refusing]() mutable {
        (void)self->admission_->HandleHostFrame(self->ctx_, f, refusing);
        self->preflight_slots_.fetch_sub(1);
        self.reset();
        workers->Leave();
      }).detach();
      continue;
    }
    if (kind == "session-open-v3") {
      const std::string sid = m->AsSessionOpen().first.Value.SID;
      std::shared_ptr<PendingSession> s;
      {
        std::lock_guard l(mu_);
        auto it = sessions_.find(sid);
        if (it != sessions_.end() && !closed_) {
          s = it->second;
          session_workers_->Add();
        }
      }
      if (!s) continue;
      std::thread([self = shared_from_this(), workers = session_workers_, sid, s, f = std::move(*frame)]() mutable {
        {
          std::weak_ptr<Channel> weak = self;
          std::function<Status(std::string_view)> release = [weak, sid, s](std::string_view bytes) -> Status {
            auto ch = weak.lock();
            if (!ch) return Fail(Refused());
            return ch->Release(sid, s, bytes);
          };
          if (!self->admission_->HandleHostFrame(s->ctx, f, release)) self->Drop(sid, s, LifetimeEvent::kDrop);
        }
        self.reset();
        s.reset();
        workers->Leave();
      }).detach();
      continue;
    }
    if (kind == "session-terminal-v3") {
      const std::string sid = m->AsSessionTerminal().first.Body.Value.SID;
      std::shared_ptr<PendingSession> s;
      {
        std::lock_guard l(mu_);
        auto it = sessions_.find(sid);
        if (it != sessions_.end()) s = it->second;
      }
      if (admission_->HandleHostFrame(ctx_, *frame, refusing) && s) Drop(sid, s, LifetimeEvent::kDrop);
      continue;
    }
    (void)admission_->HandleHostFrame(ctx_, *frame, refusing);
  }
}

Status Channel::Release(const std::string& sid, const std::shared_ptr<PendingSession>& s, std::string_view bytes) {
  Duration until = kSetupTime;
  if (optional_ != nullptr) {
    Time d = optional_->SessionDeadline(sid);
    if (d.IsZero()) return Fail(Refused());
    until = d - c_.Now();
  }
  std::lock_guard l(mu_);
  auto it = sessions_.find(sid);
  if (closed_ || it == sessions_.end() || it->second != s || s->ctx.Done() || s->released || s->open != bytes) {
    return Fail(Refused());
  }
  if (in_.Capacity() - in_.Size() < 1 + s->frames.size()) return Fail(Refused());
  if (!PutInLocked(s->open)) return Fail(Refused());
  s->released = true;
  StopTimer(s->timer);
  s->timer = RetireTimerLocked(sid, s, until);
  for (const std::string& f : s->frames) {
    if (!PutInLocked(f)) return Fail(Refused());
  }
  s->frames.clear();
  return Ok();
}

void Channel::Drop(const std::string& sid, const std::shared_ptr<PendingSession>& expected, LifetimeEvent event) {
  std::shared_ptr<PendingSession> s;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end() || (expected && it->second != expected)) return;
    s = it->second;
    if (!Apply(s->lifetime, event)) return;
    if (s->open941) s->open941->MarkExternal();
    sessions_.erase(it);
    s->cancel();
    StopTimer(s->timer);
  }
  Retired(sid, s);
}

void Channel::Retired(const std::string& sid, const std::shared_ptr<PendingSession>& s) {
  if (optional_ == nullptr) return;
  if (s->open941) {
    optional_->RetireOpen(sid, s->open941, true);
  } else {
    optional_->RetireSession(sid);
  }
}

Result<ChannelAdmission::Lifetime> Channel::captureLifetime(const std::string& sid) {
  std::shared_ptr<PendingSession> s;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(sid);
    if (closed_ || it == sessions_.end() || !it->second->released || it->second->ctx.Done()) return Fail(Refused());
    s = it->second;
  }
  std::weak_ptr<Channel> weak = weak_from_this();
  ChannelAdmission::Lifetime lifetime;
  lifetime.commit = [weak, s]() -> Status {
    auto self = weak.lock();
    if (!self) return Fail(Refused());
    if (!Apply(s->lifetime, LifetimeEvent::kCapture)) return Fail(Refused());
    std::lock_guard l(self->mu_);
    StopTimer(s->timer);
    return Ok();
  };
  lifetime.end = [weak, sid, s] {
    if (auto self = weak.lock()) self->Drop(sid, s, LifetimeEvent::kDrop);
  };
  return lifetime;
}

// ---- writer and sending ----

void Channel::WriterTask() {
  for (;;) {
    auto r = out_.Receive(ctx_);
    if (!r) break;
    WriteRequest& req = *r;
    if (req.refusal && !refusalWritable941(*req.refusal, true)) {
      req.done->TrySend(Ok());
      continue;
    }
    // A request whose sender's context has ended is answered unwritten: its failure is the
    // sender's, never the channel's. Every write runs under the channel's context.
    if (!req.refusal && req.ctx.Done()) {
      req.done->TrySend(Status(Fail(*req.ctx.Err())));
      continue;
    }
    Status w = ws_->Write(ctx_, outbound::MessageType::kText, req.raw);
    // A write cut by the channel's own close fails as the closed channel does.
    if (!w && ctx_.Done()) w = Fail(Refused());
    if (req.refusal) req.refusal->Finish();
    req.done->TrySend(w);
    if (!w) break;
  }
  closeNow();
}

Status Channel::send(const Context& ctx, std::string_view frame) {
  auto done = std::make_shared<sync::BoundedQueue<Status>>(1);
  Joined both(ctx, ctx_);
  auto why = [&]() -> Status {
    if (ctx_.Done()) return Fail(Refused());
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(Refused());
  };
  if (!out_.Send(both.ctx(), WriteRequest{ctx, std::string(frame), done, nullptr})) return why();
  auto result = done->Receive(both.ctx());
  if (!result) return why();
  return std::move(*result);
}

Status Channel::SendSessionV3(const Context& ctx, std::string_view frame) {
  auto m = wire::Decode(frame);
  if (!m) return Fail(m.error());
  const std::string& kind = m->Kind();
  if (kind != "answer-v3" && kind != "candidate-v3" && kind != "session-cancel-v3") return Fail(Refused());
  return send(ctx, frame);
}

// ---- refusals ----

std::shared_ptr<OpenToken> Channel::captureRefusal941(const Context& ctx, const std::string& sid) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(sid);
  if (closed_ || it == sessions_.end()) return nullptr;
  const std::shared_ptr<PendingSession>& s = it->second;
  if (!SameContext(ctx, s->ctx) || s->open941 || s->released || s->lifetime.load() != Lifetime::kSetup) return nullptr;
  auto token = std::make_shared<OpenToken>(ctx, sid);
  token->pending_ = s;
  token->captured_ = true;
  s->open941 = token;
  return token;
}

// With mu_ and the token's lock held.
bool Channel::RefusalAllowedLocked(const OpenToken& t) const {
  if (closed_) return false;
  auto s = t.pending_.lock();
  if (!s) return false;
  auto it = sessions_.find(t.sid_);
  if (it == sessions_.end() || it->second != s) return false;
  if (!SameContext(s->ctx, t.original_) || s->released || s->lifetime.load() != Lifetime::kSetup) return false;
  return t.binding_current_ && t.binding_current_();
}

void Channel::sendRefusal941(const std::shared_ptr<OpenToken>& token, const std::string& route) {
  if (!token || route.empty()) return;
  {
    std::lock_guard l(mu_);
    std::lock_guard t(token->mu_);
    if (token->external_ || token->claimed_ || !RefusalAllowedLocked(*token)) return;
    token->claimed_ = true;
  }
  auto frame = wire::NewSessionCancel({token->sid_, route, "local-unavailable"});
  if (!frame) return;
  auto raw = wire::Encode(*frame);
  if (!raw) return;
  auto request = std::make_shared<RefusalRequest>();
  request->expires_at = ctx_.clock().Monotonic() + kRefusalWindow;
  request->token = token;
  auto done = std::make_shared<sync::BoundedQueue<Status>>(1);
  if (ctx_.Done() || !out_.TrySend(WriteRequest{ctx_, std::move(*raw), done, request})) {
    request->Drop();
    return;
  }
  auto [until, cancel] = WithDeadline(ctx_, request->expires_at);
  if (!done->Receive(until)) request->Drop();
}

bool Channel::refusalWritable941(RefusalRequest& r, bool claim) {
  std::lock_guard l(mu_);
  std::lock_guard t(r.token->mu_);
  std::lock_guard q(r.mu);
  const bool writable = r.state == RefusalState::kQueued && ctx_.clock().Monotonic() < r.expires_at &&
                        !r.token->external_ && RefusalAllowedLocked(*r.token);
  if (!writable) {
    r.state = NextRefusal(r.state, RefusalEvent::kDrop);
    return false;
  }
  if (claim) r.state = NextRefusal(r.state, RefusalEvent::kClaim);
  return true;
}

// ---- closing ----

void Channel::closeNow() {
  std::call_once(once_, [this] {
    std::vector<std::pair<std::string, std::shared_ptr<OpenToken>>> setup;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      for (auto& [sid, s] : sessions_) {
        if (s->open941) {
          s->open941->MarkExternal();
          if (!s->released) setup.emplace_back(sid, s->open941);
        }
        s->cancel();
        StopTimer(s->timer);
        Apply(s->lifetime, LifetimeEvent::kDrop);
      }
      sessions_.clear();
      in_.Close();
    }
    // Ends the socket's read and write in progress, which cuts the connection.
    cancel_();
    // An open still in setup leaves its token to the channel, which retires it when it drops the
    // session: the sessions dropped here are retired as a drop would, or an open that had already
    // run its exit steps would leave its token recorded. Released sessions retire with the
    // admission's binding.
    if (optional_ != nullptr) {
      for (const auto& [sid, token] : setup) optional_->RetireOpen(sid, token, true);
    }
  });
}

void Channel::WaiterTask() {
  workers_->Wait();
  ws_.reset();  // every call on it has returned; this cuts it if the close did not
  preflight_workers_->Wait();
  session_workers_->Wait();
  if (optional_ != nullptr) optional_->WaitDone();
}

void Channel::Close() {
  closeNow();
  WaitDone();
}

bool Channel::Done() const {
  std::lock_guard l(done_->mu);
  return done_->done;
}

void Channel::WaitDone() const {
  std::unique_lock l(done_->mu);
  done_->cv.wait(l, [&] { return done_->done; });
}

std::size_t Channel::PendingSessions() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

}  // namespace kiv::p2p::hostchannel
