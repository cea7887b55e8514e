#include "p2p/streamhost/provider.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/sync/queue.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/worker_group.h"

namespace kiv::p2p::streamhost {

namespace sc = streamcredentialv1;
using sc::CodeError;

struct providerState {
  sync::RankedMutex mu{kRankProvider, "stream provider"};
  Generation generation;
  std::shared_ptr<Authority> authority;
  std::shared_ptr<Worker> worker;
  std::shared_ptr<class custody> held_custody;  // absent once released
  Secret secret;
  bool retired = false;
  std::map<std::string, std::shared_ptr<reservationState>> reservations;
  Clock* clock = nullptr;
};

struct reservationState {
  std::weak_ptr<providerState> provider_ref;
  providerState* provider = nullptr;
  Setup setup;
  ID16 connection{};
  bool offered = false;
  bool committed = false;
  bool authenticated = false;
  bool retired = false;
  bool authPending = false;
  bool socketTaken = false;
  bool offerPublished = false;
  bool readyPublished = false;
  // Commit is asking the worker to reserve the connection: a retirement meanwhile leaves the
  // drain to Commit, as the worker may not hold the connection yet.
  bool reserving = false;
  Context life = Context::Background();
  std::shared_ptr<Canceler> cancel;
  std::shared_ptr<Timer> timer;
  std::optional<Error> retireErr;
  std::string key;
};

namespace {

tl::unexpected<Error> FailCode(Code c) { return Fail(CodeError(c)); }

constexpr Code kPassThrough[] = {
    Code::kDenied,  Code::kDeviceRevoked, Code::kNotReady, Code::kGenerationChanged,
    Code::kExpired, Code::kProtocol,      Code::kCustody,  Code::kNLAFailed,
};

Status NormaliseStatus(const Status& s) {
  if (s) return s;
  return Fail(Normalise(s.error()));
}

bool AllZero(std::span<const std::byte> b) {
  return std::all_of(b.begin(), b.end(), [](std::byte x) { return x == std::byte{0}; });
}

bool InRevision(uint64_t v) { return v >= 1 && v <= kMaxStreamRevision; }

bool SameGeneration(const Setup& s, const Generation& g) {
  return s.BootID == g.BootID && s.WorkerID == g.WorkerID && s.PolicyRevision == g.PolicyRevision &&
         s.DesktopEpoch == g.DesktopEpoch;
}

bool SameSetup(const Setup& a, const Setup& b) {
  return a.Binding == b.Binding && a.RequestID == b.RequestID && a.HostID == b.HostID && a.SID == b.SID &&
         a.DeviceID == b.DeviceID && a.EnrollmentID == b.EnrollmentID && a.AttemptID == b.AttemptID &&
         a.BootID == b.BootID && a.WorkerID == b.WorkerID && a.OfferID == b.OfferID &&
         a.PolicyRevision == b.PolicyRevision && a.AccessRevision == b.AccessRevision &&
         a.DesktopEpoch == b.DesktopEpoch && a.CancellationEpoch == b.CancellationEpoch && a.Deadline == b.Deadline;
}

bool LowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool Base32Password(ByteView p) {
  return p.size() == kPasswordSize && std::all_of(p.begin(), p.end(), [](std::byte b) {
           const char c = static_cast<char>(b);
           return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
         });
}

// The currency check, with mu held.
Status current(providerState& p, const Context& ctx, const Setup& s) {
  if (ctx.Done()) return FailCode(Code::kNotReady);
  if (p.retired || !SameGeneration(s, p.generation)) return FailCode(Code::kGenerationChanged);
  if (AllZero(s.Binding) || AllZero(s.RequestID)) return FailCode(Code::kDenied);
  if (AllZero(s.OfferID)) return FailCode(Code::kDenied);
  if (!InRevision(s.AccessRevision) || !InRevision(s.CancellationEpoch) || s.HostID.empty() || s.SID.empty() ||
      s.DeviceID.empty() || s.EnrollmentID.empty()) {
    return FailCode(Code::kDenied);
  }
  if (s.Deadline == Time() || !(s.Deadline > p.clock->Now())) return FailCode(Code::kExpired);
  return p.worker->Check(ctx, s);
}

// A context on the caller's clock that its cancellation does not reach, ending after d.
std::pair<Context, Canceler> Detached(const Context& ctx, Duration d) {
  return WithTimeout(Context::Background(ctx.clock()), d);
}

// The tasks the reservations' timers start: a timer callback must not block, and a retirement
// may drain for up to 3 s.
sync::WorkerGroup& TimerTasks() {
  static sync::WorkerGroup& group = []() -> sync::WorkerGroup& {
    // What the tasks use is made first, so it outlives the group, which joins them at exit.
    (void)Canceled();
    (void)DeadlineExceeded();
    (void)SystemClock();
    static sync::WorkerGroup tasks;
    return tasks;
  }();
  return group;
}

// Ends a context's link once the caller's call is over.
class Link {
 public:
  Link(const Context& caller, std::shared_ptr<Canceler> cancel)
      : callback_(caller.StopToken(), [cancel] { (*cancel)(); }) {}

 private:
  std::stop_callback<std::function<void()>> callback_;
};

Status retireLocked(providerState& p, const Context& ctx) {
  p.retired = true;
  p.secret.Wipe();
  p.secret = Secret();
  for (auto& [key, r] : p.reservations) {
    r->retired = true;
    if (r->cancel) (*r->cancel)();
    if (r->timer) r->timer->Stop();
  }
  if (!p.worker->KillAndWait(ctx)) return FailCode(Code::kCustody);
  if (p.held_custody) {
    if (!p.held_custody->release()) return FailCode(Code::kCustody);
    p.held_custody.reset();
  }
  return Ok();
}

void ArmRemoval(const std::shared_ptr<reservationState>& r, const std::shared_ptr<providerState>& p) {
  const Duration left = r->setup.Deadline - p->clock->Now();
  std::weak_ptr<reservationState> weak_r = r;
  std::weak_ptr<providerState> weak_p = p;
  p->clock->AfterFunc(left, [weak_r, weak_p] {
    auto remove = [weak_r, weak_p] {
      auto p = weak_p.lock();
      auto r = weak_r.lock();
      if (!p || !r) return;
      std::lock_guard lock(p->mu);
      auto it = p->reservations.find(r->key);
      if (it != p->reservations.end() && it->second == r) p->reservations.erase(it);
    };
    auto p = weak_p.lock();
    if (!p) return;
    if (p->mu.try_lock()) {
      p->mu.unlock();
      remove();
    } else {
      TimerTasks().Go([remove](const Context&) { remove(); });
    }
  });
}

// Drains the reservation's connection under 3 s that the caller's cancellation does not
// shorten; a connection that cannot be drained retires the whole provider. With mu held.
Status DrainLocked(providerState& p, reservationState& r, const Context& caller) {
  auto [bounded, cancel] = Detached(caller, kDrainBound);
  if (p.worker->Drain(bounded, r.connection)) return Ok();
  Status forced = retireLocked(p, bounded);
  if (!forced) r.retireErr = forced.error();
  return forced;
}

Status RetireReservation(const std::shared_ptr<reservationState>& r, const Context& caller) {
  auto p = r->provider_ref.lock();
  if (!p) return Ok();
  std::lock_guard lock(p->mu);
  if (r->retired) {
    if (p->retired && p->held_custody) {
      auto [bounded, cancel] = Detached(caller, kDrainBound);
      return retireLocked(*p, bounded);
    }
    if (r->retireErr) return Fail(*r->retireErr);
    return Ok();
  }
  r->retired = true;
  if (r->cancel) (*r->cancel)();
  if (r->timer) r->timer->Stop();
  if (!AllZero(r->connection) && !r->reserving) {
    if (Status drained = DrainLocked(*p, *r, caller); !drained) return drained;
  }
  ArmRemoval(r, p);
  return Ok();
}

// A refusal while the authority's targets are only paused (the broker holds the lease back for
// a moment, e.g. until a notice the host raised has been shown) waits for their renewal, in 5 ms
// sleeps on `waiting`: true once they are no longer paused, for the caller to check again. False
// at once when nothing is paused, and as soon as `ended` says so, `waiting` ends or the setup's
// deadline passes. Once waiting there is no second look at the pause before a sleep: its end is a
// renewal to check again after.
bool AwaitRenewal(providerState& p, const Context& waiting, const Setup& setup, const std::function<bool()>& ended) {
  if (!p.authority->Paused()) return false;
  for (;;) {
    if (ended() || waiting.Done() || p.clock->Now() >= setup.Deadline) return false;
    if (!waiting.Sleep(kPausePoll)) return false;
    if (!p.authority->Paused()) return true;
  }
}

// The wait of a reservation's step: it also ends when the reservation is retired or its life or
// the caller ends.
bool AwaitResumed(providerState& p, reservationState& r, const Context& ctx, const Setup& setup) {
  if (!p.authority->Paused()) return false;
  Context life = Context::Background();
  {
    std::lock_guard lock(p.mu);
    life = r.life;
  }
  // The caller's end wakes the wait without ending the reservation's life.
  std::pair<Context, Canceler> waiting_ctx = WithCancel(life);
  Canceler& stop = waiting_ctx.second;
  std::stop_callback<std::function<void()>> woken(ctx.StopToken(), std::function<void()>([&stop] { stop(); }));
  return AwaitRenewal(p, waiting_ctx.first, setup, [&] {
    std::lock_guard lock(p.mu);
    return r.retired || ctx.Done() || life.Done();
  });
}

// The wait before there is a reservation (Prepare, Reserve): it also ends when the provider is
// retired.
bool AwaitProviderResumed(providerState& p, const Context& ctx, const Setup& setup) {
  return AwaitRenewal(p, ctx, setup, [&] {
    std::lock_guard lock(p.mu);
    return p.retired;
  });
}

// The frame of Offer, Commit, Authenticated and TakeSocket. A refusal while the targets are only
// paused is checked again once they are not (a failed step changed nothing).
Status withCurrent(const std::shared_ptr<reservationState>& r, const Context* ctx, const Setup& setup,
                   const std::function<Status(reservationState&)>& step) {
  if (!r || ctx == nullptr) return FailCode(Code::kCustody);
  auto p = r->provider_ref.lock();
  if (!p) return FailCode(Code::kCustody);
  for (;;) {
    Status s = p->authority->WithCurrent(*ctx, setup, [&]() -> Status {
      std::lock_guard lock(p->mu);
      if (r->retired || !SameSetup(setup, r->setup)) return FailCode(Code::kGenerationChanged);
      if (Status c = current(*p, *ctx, setup); !c) return c;
      return step(*r);
    });
    if (s || !AwaitResumed(*p, *r, *ctx, setup)) return NormaliseStatus(s);
  }
}

}  // namespace

Error retirementError::AsError() const {
  return Error::WithCause(Text(), cause).WithPayload(*this);
}

const retirementError* AsRetirementError(const Error& err) { return As<retirementError>(err); }

Error Normalise(const Error& err) {
  for (Code c : kPassThrough) {
    if (Is(err, CodeError(c))) return CodeError(c);
  }
  return CodeError(Code::kDenied);
}

Status drainStreamConnection(const Context& ctx, std::function<Status(const Context&)> first,
                             std::function<Status(const Context&)> second) {
  auto [bounded, cancel] = Detached(ctx, kDrainBound);
  struct Results {
    std::mutex mu;
    std::condition_variable_any cv;
    std::vector<std::optional<Error>> got;
  };
  auto results = std::make_shared<Results>();
  std::vector<std::jthread> tasks;
  for (auto* fn : {&first, &second}) {
    auto step = std::move(*fn);
    tasks.emplace_back([results, step, bounded = bounded] {
      Status s = step(bounded);
      std::lock_guard lock(results->mu);
      results->got.push_back(s ? std::nullopt : std::optional<Error>(s.error()));
      results->cv.notify_all();
    });
  }
  std::vector<Error> errors;
  std::optional<Error> timed_out;
  {
    std::unique_lock lock(results->mu);
    Status w = bounded.Wait(lock, results->cv, [&] { return results->got.size() == 2; });
    for (const auto& e : results->got) {
      if (e) errors.push_back(*e);
    }
    if (!w) timed_out = w.error();
  }
  // A step still running keeps only shared state; it is not waited for.
  for (auto& t : tasks) t.detach();
  if (timed_out) errors.push_back(*timed_out);
  cancel();
  if (errors.empty()) return Ok();
  return Fail(Error::Join(std::move(errors)));
}

Result<Secret> newPassword() {
  Secret random = Secret::Random(32);
  if (random.size() != 32) return FailCode(Code::kCustody);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  Secret out = Secret::Zeroed(kPasswordSize);
  auto dst = out.Mutable();
  size_t n = 0;
  uint32_t buffer = 0;
  int bits = 0;
  for (std::byte b : random.View()) {
    buffer = (buffer << 8) | static_cast<uint8_t>(b);
    bits += 8;
    while (bits >= 5) {
      dst[n++] = std::byte(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) dst[n++] = std::byte(kAlphabet[(buffer << (5 - bits)) & 31]);
  buffer = 0;
  random.Wipe();
  if (n != kPasswordSize) return FailCode(Code::kCustody);
  return out;
}

Result<Provider> newProvider(std::shared_ptr<Authority> authority, std::shared_ptr<Worker> worker,
                             std::shared_ptr<custody> custody, Secret secret, const Generation& generation,
                             Clock& clock) {
  if (AllZero(generation.BootID) || AllZero(generation.WorkerID)) return FailCode(Code::kCustody);
  if (!InRevision(generation.PolicyRevision) || !InRevision(generation.DesktopEpoch)) return FailCode(Code::kCustody);
  if (!authority || !worker || !custody || secret.size() != kPasswordSize) return FailCode(Code::kCustody);
  // The offer builder's own rules, then a probe offer.
  if (!LowerHex64(generation.CertificateSHA256) || !Base32Password(secret.View())) return FailCode(Code::kCustody);
  {
    auto probe = sc::NewOffer(Setup{}, generation.CertificateSHA256, secret, 1);
    if (!probe) return FailCode(Code::kCustody);
    probe->Close();
  }
  auto state = std::make_shared<providerState>();
  state->generation = generation;
  state->authority = std::move(authority);
  state->worker = std::move(worker);
  state->held_custody = std::move(custody);
  state->secret = std::move(secret);
  state->clock = &clock;
  return Provider(std::move(state));
}

Generation Provider::generation() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->generation;
}

std::shared_ptr<Worker> Provider::worker() const { return state_ ? state_->worker : nullptr; }

Result<Setup> Provider::Prepare(const Context& ctx, const Setup& setup) const {
  if (!state_) return FailCode(Code::kCustody);
  auto& p = *state_;
  if (!dynamic_cast<PinnedSocketWorker*>(p.worker.get()) || !dynamic_cast<PublicationAuthority*>(p.authority.get())) {
    return FailCode(Code::kUnsupported);
  }
  for (;;) {
    Generation g;
    {
      std::lock_guard lock(p.mu);
      g = p.generation;
    }
    Setup stamped = setup;
    stamped.BootID = g.BootID;
    stamped.WorkerID = g.WorkerID;
    stamped.PolicyRevision = g.PolicyRevision;
    stamped.DesktopEpoch = g.DesktopEpoch;
    Status s = p.authority->WithCurrent(ctx, stamped, [&]() -> Status {
      std::lock_guard lock(p.mu);
      return current(p, ctx, stamped);
    });
    if (s) return stamped;
    // Refused while the targets were only paused: stamped and checked again once they are not.
    if (!AwaitProviderResumed(p, ctx, setup)) return Fail(Normalise(s.error()));
  }
}

Result<std::shared_ptr<reservation>> Provider::Reserve(const Context& ctx, const Setup& setup) const {
  if (!state_) return FailCode(Code::kCustody);
  auto& p = *state_;
  std::shared_ptr<reservationState> made;
  auto attempt = [&]() -> Status {
    std::lock_guard lock(p.mu);
    if (Status c = current(p, ctx, setup); !c) return c;
    std::string key = setup.SID + ":" + setup.AttemptID;
    if (p.reservations.count(key) != 0 || p.reservations.size() >= kMaxReservations) return FailCode(Code::kDenied);
    if (setup.Deadline - p.clock->Now() > kMaxReservationAhead) return FailCode(Code::kExpired);
    auto r = std::make_shared<reservationState>();
    r->provider_ref = state_;
    r->provider = state_.get();
    r->setup = setup;
    r->key = key;
    auto [life, cancel] = WithCancel(ctx);
    r->life = life;
    r->cancel = std::make_shared<Canceler>(std::move(cancel));
    p.reservations.emplace(std::move(key), r);
    made = std::move(r);
    return Ok();
  };
  // A refusal while the targets are only paused is checked again once they are not (a refused
  // attempt inserted nothing).
  Status s = p.authority->WithCurrent(ctx, setup, attempt);
  while (!s && AwaitProviderResumed(p, ctx, setup)) s = p.authority->WithCurrent(ctx, setup, attempt);
  if (!s) return Fail(Normalise(s.error()));
  auto handle = std::make_shared<reservation>(made);
  {
    std::lock_guard lock(p.mu);
    std::weak_ptr<reservationState> weak = made;
    made->timer = p.clock->AfterFunc(made->setup.Deadline - p.clock->Now(), [weak] {
      TimerTasks().Go([weak](const Context&) {
        auto r = weak.lock();
        if (!r) return;
        auto prov = r->provider_ref.lock();
        if (!prov) return;
        {
          std::lock_guard lock(prov->mu);
          if (r->authenticated) return;
        }
        (void)RetireReservation(r, Context::Background(*prov->clock));
      });
    });
  }
  return handle;
}

Status Provider::Publish(const Context& ctx, const Setup& setup, const std::shared_ptr<reservation>& r, bool ready,
                         const Step& publish) const {
  if (!state_ || !r || !r->state_ || r->state_->provider != state_.get() || !publish) return FailCode(Code::kCustody);
  auto& p = *state_;
  auto* publication = dynamic_cast<PublicationAuthority*>(p.authority.get());
  if (publication == nullptr) return FailCode(Code::kUnsupported);
  auto& rs = *r->state_;
  bool written = false;  // the publish function ran
  auto attempt = [&]() -> Status {
    std::lock_guard lock(p.mu);
    if (rs.retired || !SameSetup(setup, rs.setup)) return FailCode(Code::kGenerationChanged);
    if (Status c = current(p, ctx, setup); !c) return c;
    const bool allowed = ready ? (rs.offered && rs.committed && rs.socketTaken && rs.offerPublished && !rs.readyPublished)
                               : (rs.offered && !rs.offerPublished);
    if (!allowed) return FailCode(Code::kProtocol);
    written = true;
    if (Status done = publish(); !done) return done;
    (ready ? rs.readyPublished : rs.offerPublished) = true;
    return Ok();
  };
  // A refusal while the targets are only paused is checked again once they are not, as for the
  // reservation's other steps; a publish function that already ran, whatever it answered, is not
  // run again.
  Status s = publication->WithPublication(ctx, setup, attempt);
  while (!s && !written && AwaitResumed(p, rs, ctx, setup)) s = publication->WithPublication(ctx, setup, attempt);
  return NormaliseStatus(s);
}

Result<durable::UniqueFd> Provider::TakeSocket(const Context& ctx, const Setup& setup,
                                               const std::shared_ptr<reservation>& r) const {
  if (!state_ || !r || !r->state_ || r->state_->provider != state_.get()) return FailCode(Code::kCustody);
  auto& p = *state_;
  durable::UniqueFd socket;
  Status s = withCurrent(r->state_, &ctx, setup, [&](reservationState& rs) -> Status {
    auto* pinned = dynamic_cast<PinnedSocketWorker*>(p.worker.get());
    if (pinned == nullptr || !rs.committed || rs.socketTaken) return FailCode(Code::kNotReady);
    auto got = pinned->TakeSocket(ctx, rs.connection);
    if (!got || !got->valid()) return FailCode(Code::kNotReady);
    socket = std::move(*got);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(socket.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0 || len != sizeof(peer) ||
        peer.sin_family != AF_INET || ntohl(peer.sin_addr.s_addr) != INADDR_LOOPBACK || ntohs(peer.sin_port) != 3391) {
      return FailCode(Code::kDenied);
    }
    rs.socketTaken = true;
    return Ok();
  });
  if (!s) {
    socket.Reset();
    return Fail(s.error());
  }
  return socket;
}

Status Provider::Retire(const Context& ctx) const {
  if (!state_) return Ok();
  std::lock_guard lock(state_->mu);
  return retireLocked(*state_, ctx);
}

Result<std::string> Provider::MarshalJSON() const { return FailCode(Code::kCustody); }
Result<Bytes> Provider::GobEncode() const { return FailCode(Code::kCustody); }
Result<std::string> reservation::MarshalJSON() const { return FailCode(Code::kCustody); }
Result<Bytes> reservation::GobEncode() const { return FailCode(Code::kCustody); }

Result<sc::Record> reservation::Offer(const Context& ctx) {
  if (!state_) return FailCode(Code::kCustody);
  auto p = state_->provider_ref.lock();
  if (!p) return FailCode(Code::kCustody);
  std::optional<sc::Record> built;
  const Setup setup = [&] {
    std::lock_guard lock(p->mu);
    return state_->setup;
  }();
  Status s = withCurrent(state_, &ctx, setup, [&](reservationState& rs) -> Status {
    if (rs.offered) return FailCode(Code::kProtocol);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(rs.setup.Deadline - p->clock->Now()).count();
    if (left <= 0 || left > 30'000) return FailCode(Code::kExpired);
    auto rec = sc::NewOffer(rs.setup, p->generation.CertificateSHA256, p->secret, static_cast<uint64_t>(left));
    if (!rec) return Fail(rec.error());
    built = std::move(*rec);
    rs.offered = true;
    return Ok();
  });
  if (!s) {
    if (built) built->Close();
    return Fail(s.error());
  }
  return std::move(*built);
}

Status reservation::Commit(const Context& ctx, const Setup& setup) {
  if (!state_) return FailCode(Code::kCustody);
  auto r = state_;
  Secret ticket = Secret::Zeroed(32);  // wiped when Commit returns
  auto fail = [&](const Error& err) -> Status {
    (void)Retire(ctx);
    return Fail(Normalise(err));
  };
  Status s = withCurrent(r, &ctx, setup, [&](reservationState& rs) -> Status {
    if (!rs.offered || rs.committed || !AllZero(rs.connection)) return FailCode(Code::kProtocol);
    Secret random = Secret::Random(16 + 32);
    if (random.size() != 48) return FailCode(Code::kCustody);
    std::copy_n(random.data(), 16, rs.connection.begin());
    std::copy_n(random.data() + 16, 32, ticket.Mutable().begin());
    rs.reserving = true;
    return Ok();
  });
  if (!s) return fail(s.error());
  auto p = r->provider_ref.lock();
  if (!p) return fail(CodeError(Code::kCustody));
  ID16 connection;
  Context life = Context::Background();
  {
    std::lock_guard lock(p->mu);
    connection = r->connection;
    life = r->life;
  }
  Status reserved;
  {
    Link link(ctx, r->cancel);
    reserved = p->worker->Reserve(life, setup, connection, ticket.View(), setup.Deadline - p->clock->Now());
  }
  ticket.Wipe();
  {
    std::lock_guard lock(p->mu);
    r->reserving = false;
    // Retired while the worker reserved: the drain that retirement left is done here, now that
    // whatever the worker holds of the connection is there to retire.
    if (r->retired && !p->retired) (void)DrainLocked(*p, *r, ctx);
  }
  if (!reserved) return fail(CodeError(Code::kNotReady));
  s = withCurrent(r, &ctx, setup, [&](reservationState& rs) -> Status {
    if (rs.life.Done()) return FailCode(Code::kExpired);
    rs.committed = true;
    return Ok();
  });
  if (!s) return fail(s.error());
  return Ok();
}

Status reservation::Authenticated(const Context& ctx, const Setup& setup) {
  if (!state_) return FailCode(Code::kCustody);
  auto r = state_;
  auto fail = [&](const Error& err) -> Status {
    (void)Retire(ctx);
    return Fail(Normalise(err));
  };
  Status s = withCurrent(r, &ctx, setup, [&](reservationState& rs) -> Status {
    if (!rs.committed || rs.authenticated || rs.authPending) return FailCode(Code::kProtocol);
    rs.authPending = true;
    return Ok();
  });
  if (!s) return fail(s.error());
  auto p = r->provider_ref.lock();
  if (!p) return fail(CodeError(Code::kCustody));
  ID16 connection;
  Context life = Context::Background();
  {
    std::lock_guard lock(p->mu);
    connection = r->connection;
    life = r->life;
  }
  Status authenticated;
  {
    Link link(ctx, r->cancel);
    authenticated = p->worker->Authenticated(life, connection);
  }
  if (!authenticated) return fail(CodeError(Code::kNLAFailed));
  s = withCurrent(r, &ctx, setup, [&](reservationState& rs) -> Status {
    if (rs.life.Done()) return FailCode(Code::kExpired);
    rs.authenticated = true;
    if (rs.timer) rs.timer->Stop();
    return Ok();
  });
  if (!s) return fail(s.error());
  return Ok();
}

Status reservation::Retire(const Context& ctx) {
  if (!state_) return Ok();
  return RetireReservation(state_, ctx);
}

std::ostream& operator<<(std::ostream& os, const Provider&) { return os << "[Stream provider]"; }
std::ostream& operator<<(std::ostream& os, const reservation&) { return os << "[Stream reservation]"; }

}  // namespace kiv::p2p::streamhost
