#include "clients/streamcredential/attempt.h"

#include <mutex>
#include <set>
#include <stop_token>
#include <utility>

namespace kiv::clients::streamcredential {
namespace {

namespace ssp = streamsecretpolicy;
using p2p::ruriclient::VerifiedClientStream;

tl::unexpected<Error> Refuse(sc::Code c) { return Fail(sc::CodeError(c)); }

// The retirement callback running on this thread. The link stream and the custody policy call
// their callbacks under their own locks and empty their tables right after; an attempt whose last
// reference goes inside such a callback must not unregister from the table that is calling it.
enum class RetireSource { kNone, kLinkStream, kCustody };
struct Retiring {
  const ClientAttempt* attempt = nullptr;
  RetireSource source = RetireSource::kNone;
};
thread_local Retiring t_retiring;

// The link client's data channel as the exchange's stream: each read and write runs under a
// context of its own that Close ends, so Close fails the call waiting in the channel and every
// later one while the channel itself stays open.
class ChannelStream final : public Stream {
 public:
  explicit ChannelStream(sc::ByteStream& channel) : channel_(channel) {}
  ChannelStream(const ChannelStream&) = delete;
  ChannelStream& operator=(const ChannelStream&) = delete;

  kiv::Status ReadFull(const Context& ctx, std::span<std::byte> out) override {
    return Call(ctx, [&](const Context& call) { return channel_.ReadFull(call, out); });
  }
  kiv::Status WriteAll(const Context& ctx, ByteView data) override {
    return Call(ctx, [&](const Context& call) { return channel_.WriteAll(call, data); });
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (const Canceler* cancel : calls_) (*cancel)();
  }

 private:
  static const Error& ErrClosed() {
    static const Error err = Error::New("stream: closed");
    return err;
  }
  template <class F>
  kiv::Status Call(const Context& ctx, const F& f) {
    auto [call, cancel] = WithCancel(ctx);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return Fail(ErrClosed());
      calls_.insert(&cancel);
    }
    kiv::Status s = f(call);
    std::lock_guard<std::mutex> lock(mu_);
    calls_.erase(&cancel);
    if (!s && closed_) return Fail(ErrClosed());
    return s;
  }

  sc::ByteStream& channel_;
  std::mutex mu_;
  bool closed_ = false;
  std::set<const Canceler*> calls_;
};

}  // namespace

p2p::ruriclient::ClientStreamPrelude PreludeOf(const std::shared_ptr<ClientAttempt>& attempt) {
  std::weak_ptr<ClientAttempt> weak = attempt;
  return [weak](const Context& ctx, sc::ByteStream& channel, const VerifiedClientStream& verified) -> kiv::Status {
    std::shared_ptr<ClientAttempt> self = weak.lock();
    if (!self) return Refuse(sc::Code::kCustody);
    ChannelStream stream(channel);
    return self->Prelude(ctx, stream, verified);
  };
}

Error LocalCustodyRefusal::AsError() const {
  return Error::WithCause(std::string(Text()), Unwrap()).WithPayload(*this);
}

const LocalCustodyRefusal* FindLocalCustodyRefusal(const Error& err) { return As<LocalCustodyRefusal>(err); }

ClientAttempt::ClientAttempt(Context ctx, Canceler cancel, OuterCommit outer, ssp::Policy* custody,
                             CertificatePolicy policy)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      outer_(std::move(outer)),
      policy_(std::move(policy)),
      custody_(custody),
      peer_supports_(true) {}

ClientAttempt::~ClientAttempt() { Close(); }

Result<std::shared_ptr<ClientAttempt>> ClientAttempt::New(const Context* ctx, OuterCommit outer, ssp::Policy* custody,
                                                          bool supported, CertificatePolicy policy) {
  if (ctx == nullptr || ctx->Done() || !outer || custody == nullptr) return Refuse(sc::Code::kCustody);
  if (!supported) return Refuse(sc::Code::kUnsupported);
  auto [derived, cancel] = WithCancel(*ctx);
  return std::shared_ptr<ClientAttempt>(
      new ClientAttempt(std::move(derived), std::move(cancel), std::move(outer), custody, std::move(policy)));
}

Fence ClientAttempt::SlotFence(const VerifiedClientStream& verified) const {
  return [outer = outer_, verified, custody = custody_](const Context& ctx, const sc::Setup& setup,
                                                         const std::function<kiv::Status()>& step) -> kiv::Status {
    return outer(ctx, [&]() -> kiv::Status {
      return verified.Commit(ctx, setup, [&] { return ssp::Policy::Commit(custody, &ctx, step); });
    });
  };
}

void ClientAttempt::Finish(std::optional<Error> outcome) {
  {
    std::lock_guard<sync::RankedMutex> lock(mu_);
    if (recorded_) return;
    recorded_ = true;
    result_ = std::move(outcome);
  }
  std::lock_guard<std::mutex> lock(complete_mu_);
  complete_ = true;
  complete_cv_.notify_all();
}

kiv::Status ClientAttempt::Prelude(const Context& ctx, Stream& stream, const VerifiedClientStream& verified) {
  ssp::Reason reason = ssp::Reason::None();
  auto fail = [&](kiv::Status s) -> kiv::Status {
    sc::Code code = Closed(s.error());
    if (code == sc::Code::kCustody && !reason.IsNone()) {
      Finish(LocalCustodyRefusal(reason).AsError());
    } else {
      Finish(sc::CodeError(code));
    }
    Retire();
    return s;
  };
  {
    std::unique_lock<sync::RankedMutex> lock(mu_);
    if (started_ || retired_ || ctx_.Done()) {
      lock.unlock();
      return fail(Refuse(sc::Code::kDenied));
    }
    started_ = true;
    verified_ = verified;
  }
  reason = ssp::Policy::RecheckWithReason(custody_);
  if (!reason.IsNone()) return fail(Refuse(sc::Code::kCustody));

  Result<std::shared_ptr<Slot>> made = Slot::New(ctx_, SlotFence(verified), policy_);
  if (!made) return fail(Fail(made.error()));
  std::shared_ptr<Slot> slot = *made;
  {
    std::unique_lock<sync::RankedMutex> lock(mu_);
    if (retired_) {
      lock.unlock();
      slot->Retire();
      return fail(Refuse(sc::Code::kDenied));
    }
    slot_ = slot;
  }

  std::weak_ptr<ClientAttempt> weak = weak_from_this();
  auto retire_from = [weak](RetireSource source) {
    return [weak, source] {
      std::shared_ptr<ClientAttempt> self = weak.lock();
      if (!self) return;
      const Retiring outer = t_retiring;
      t_retiring = {self.get(), source};
      self->Retire();
      self.reset();  // perhaps the last reference: its Close runs here, still marked
      t_retiring = outer;
    };
  };
  Result<std::function<void()>> un_ruri = verified.OnRetired(retire_from(RetireSource::kLinkStream));
  if (!un_ruri) return fail(Fail(un_ruri.error()));
  Result<std::function<void()>> un_policy = ssp::Policy::Track(custody_, retire_from(RetireSource::kCustody));
  if (!un_policy) {
    (*un_ruri)();
    return fail(Fail(un_policy.error()));
  }
  {
    std::unique_lock<sync::RankedMutex> lock(mu_);
    if (retired_) {
      lock.unlock();
      (*un_ruri)();
      (*un_policy)();
      return fail(Refuse(sc::Code::kDenied));
    }
    un_ruri_ = std::move(*un_ruri);
    un_policy_ = std::move(*un_policy);
  }

  Bootstrapped b = Bootstrap(&ctx, &stream, slot.get(), peer_supports_, true, verified.Binding(), verified.Setup());
  if (!b.Result) return fail(Fail(b.Result.error()));
  {
    std::unique_lock<sync::RankedMutex> lock(mu_);
    if (retired_ || ctx_.Done()) {
      lock.unlock();
      b.Lease->Retire();
      return fail(Refuse(sc::Code::kDenied));
    }
    lease_ = b.Lease;
    setup_ = b.Setup;
    Clock& clock = ctx_.clock();
    timer_ = clock.AfterFunc(setup_.Deadline - clock.Now(), [weak] {
      if (std::shared_ptr<ClientAttempt> self = weak.lock()) self->LeaseEnded();
    });
  }
  Finish(std::nullopt);
  return Ok();
}

void ClientAttempt::LeaseEnded() {
  {
    std::lock_guard<sync::RankedMutex> lock(mu_);
    if (established_) return;
  }
  Retire();
}

std::optional<Error> ClientAttempt::PreludeFailure() const {
  {
    std::lock_guard<std::mutex> lock(complete_mu_);
    if (!complete_) return std::nullopt;
  }
  std::lock_guard<sync::RankedMutex> lock(mu_);
  return result_;
}

std::optional<Error> ClientAttempt::CertificateFailure() const {
  std::lock_guard<sync::RankedMutex> lock(mu_);
  if (!slot_) return std::nullopt;
  return slot_->CertificateFailure();
}

Result<ReadyLease> ClientAttempt::Ready(const Context* ctx) {
  if (ctx == nullptr) return Refuse(sc::Code::kDenied);
  bool complete = false;
  {
    std::unique_lock<std::mutex> lock(complete_mu_);
    auto wake = [this] {
      std::lock_guard<std::mutex> inner(complete_mu_);
      complete_cv_.notify_all();
    };
    // Registered with the lock released by the wait: a callback that runs at once (a context
    // already ended) must be able to take it.
    lock.unlock();
    std::stop_callback<std::function<void()>> on_attempt(ctx_.StopToken(), wake);
    std::stop_callback<std::function<void()>> on_caller(ctx->StopToken(), wake);
    lock.lock();
    complete_cv_.wait(lock, [&] { return complete_ || ctx_.Done() || ctx->Done(); });
    complete = complete_;
    // Released before the callbacks are taken back: one running now waits for this lock.
    lock.unlock();
  }
  std::lock_guard<sync::RankedMutex> lock(mu_);
  if (complete) {
    if (result_) return Fail(*result_);
    if (retired_ || !lease_ || !(ctx_.clock().Now() < setup_.Deadline)) return Refuse(sc::Code::kExpired);
    return ReadyLease{lease_, setup_};
  }
  if (ctx_.Done()) {
    if (result_) return Fail(*result_);
    return Refuse(sc::Code::kDenied);
  }
  return Refuse(sc::Code::kDenied);
}

kiv::Status ClientAttempt::NativeEffect(const std::function<kiv::Status()>& effect) {
  sc::Setup setup;
  VerifiedClientStream verified;
  {
    std::lock_guard<sync::RankedMutex> lock(mu_);
    setup = setup_;
    verified = verified_;
  }
  const Context& ctx = ctx_;
  return outer_(ctx, [&]() -> kiv::Status {
    return verified.Commit(ctx, setup, [&] { return ssp::Policy::Commit(custody_, &ctx, effect); });
  });
}

kiv::Status ClientAttempt::AdoptNativeStop(NativeStop stop) {
  if (!stop) return Refuse(sc::Code::kCustody);
  return NativeEffect([&]() -> kiv::Status {
    std::lock_guard<sync::RankedMutex> lock(mu_);
    if (retired_ || stop_ || !lease_) return Refuse(sc::Code::kDenied);
    stop_ = std::move(stop);
    return Ok();
  });
}

kiv::Status ClientAttempt::Established() {
  return NativeEffect([&]() -> kiv::Status {
    std::lock_guard<sync::RankedMutex> lock(mu_);
    if (retired_ || !slot_) return Refuse(sc::Code::kDenied);
    SlotStatus st = slot_->Status();
    if (!st.Consumed || st.Sealed || st.Retired) return Refuse(sc::Code::kDenied);
    established_ = true;
    if (timer_) {
      timer_->Stop();
      timer_.reset();
    }
    return Ok();
  });
}

void ClientAttempt::Retire() {
  std::lock_guard<sync::RankedMutex> lock(mu_);
  if (retired_) return;
  retired_ = true;
  cancel_();
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
  if (slot_) slot_->Retire();
  if (stop_) (void)stop_();
}

void ClientAttempt::Close() {
  Retire();
  std::function<void()> un_ruri, un_policy;
  {
    std::lock_guard<sync::RankedMutex> lock(mu_);
    un_ruri = std::move(un_ruri_);
    un_policy = std::move(un_policy_);
    un_ruri_ = nullptr;
    un_policy_ = nullptr;
  }
  if (t_retiring.attempt == this) {
    // The calling table is emptied right after. Inside the custody policy's callback the link
    // stream's registration stays too: its lock is taken before the policy's (a slot step holds
    // both), and its table lives no longer than the stream.
    un_ruri = nullptr;
    if (t_retiring.source == RetireSource::kCustody) un_policy = nullptr;
  }
  if (un_ruri) un_ruri();
  if (un_policy) un_policy();
}

}  // namespace kiv::clients::streamcredential
