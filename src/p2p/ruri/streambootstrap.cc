#include "p2p/ruri/streambootstrap.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"

namespace kiv::p2p::ruri {

namespace sc = streamcredentialv1;

namespace {

Error CodeErr(sc::Code c) { return sc::CodeError(c); }

constexpr sc::Code kCodes[] = {sc::Code::kUnsupported,     sc::Code::kDenied,      sc::Code::kDeviceRevoked,
                               sc::Code::kNotReady,        sc::Code::kGenerationChanged, sc::Code::kExpired,
                               sc::Code::kProtocol,        sc::Code::kCertMismatch, sc::Code::kCustody,
                               sc::Code::kNLAFailed};

template <size_t N>
bool AllZero(const std::array<std::byte, N>& a) {
  return std::all_of(a.begin(), a.end(), [](std::byte b) { return b == std::byte{0}; });
}

template <size_t N>
std::string B64(const std::array<std::byte, N>& a) {
  return encoding::Base64UrlEncode(ByteView(a.data(), a.size()));
}

// Whether two setups differ only in the four generation fields.
bool SameBeyondGeneration(const sc::Setup& a, const sc::Setup& b) {
  return a.Binding == b.Binding && a.RequestID == b.RequestID && a.HostID == b.HostID && a.SID == b.SID &&
         a.DeviceID == b.DeviceID && a.EnrollmentID == b.EnrollmentID && a.AttemptID == b.AttemptID &&
         a.OfferID == b.OfferID && a.AccessRevision == b.AccessRevision &&
         a.CancellationEpoch == b.CancellationEpoch && a.Deadline == b.Deadline;
}

// A stage: a child context ending at `deadline` (wall time) whose end closes the channel, and
// whether that close ("the timer") has happened.
class Stage {
 public:
  Stage(const Context& parent, Time deadline, StreamDataChannel& channel) {
    Clock& clock = parent.clock();
    const MonoTime at = clock.Monotonic() + (deadline - clock.Now());
    auto [ctx, cancel] = WithDeadline(parent, at);
    ctx_.emplace(ctx);
    cancel_.emplace(std::move(cancel));
    timer_.emplace(ctx_->StopToken(), [this, &channel] {
      fired_.store(true);
      channel.Close();
    });
  }
  // Stops the timer; true when it had not fired.
  bool Stop() {
    timer_.reset();
    return !fired_.load();
  }
  void End() {
    if (cancel_) (*cancel_)();
  }
  const Context& ctx() const { return *ctx_; }

 private:
  std::optional<Context> ctx_;
  std::optional<Canceler> cancel_;
  std::atomic<bool> fired_{false};
  std::optional<std::stop_callback<std::function<void()>>> timer_;
};

}  // namespace

Result<sc::Setup> HostStreamCredentials::Prepare(const Context&, const sc::Setup&) {
  return Fail(CodeErr(sc::Code::kUnsupported));
}
Status HostStreamCredentials::Publish(const Context&, const sc::Setup&, const std::shared_ptr<sc::Reservation>&, bool,
                                      const std::function<Status()>&) {
  return Fail(CodeErr(sc::Code::kUnsupported));
}
Result<std::shared_ptr<sc::Reservation>> HostStreamCredentials::Reserve(const Context&, const sc::Setup&) {
  return Fail(CodeErr(sc::Code::kUnsupported));
}
Result<durable::UniqueFd> HostStreamCredentials::TakeSocket(const Context&, const sc::Setup&,
                                                           const std::shared_ptr<sc::Reservation>&) {
  return Fail(CodeErr(sc::Code::kUnsupported));
}

Error StreamCodeOf(const Error& err) {
  for (sc::Code c : kCodes) {
    if (Is(err, sc::CodeError(c))) return sc::CodeError(c);
  }
  return CodeErr(sc::Code::kNotReady);
}

bool streamEchoMatches(const sc::Info& info, const sc::Setup& setup) {
  return info.Binding == B64(setup.Binding) && info.RequestID == B64(setup.RequestID) &&
         info.Offer.BootID == B64(setup.BootID) && info.Offer.WorkerID == B64(setup.WorkerID) &&
         info.Offer.OfferID == B64(setup.OfferID);
}

// The record's writer runs on the calling thread once the publication has returned: the send
// function only fills a one-place slot, so nothing is written under the locks the publication
// may hold, and no record is written after a refusal. A thread of its own for each record cost
// its start before the record could go out (several milliseconds on a loaded machine, most of a
// connection's setup).
Status writeHostStreamRecord(const Context& ctx, StreamDataChannel& channel, sc::Record record,
                             const std::function<Status(const std::function<Status()>& send)>& publication) {
  struct Slot {
    std::mutex mu;
    std::optional<sc::Record> record;
    bool handed = false;
    bool closed = false;
  } slot;
  const std::function<Status()> send = [&]() -> Status {
    if (ctx.Done()) return Fail(CodeErr(sc::Code::kExpired));
    std::lock_guard lock(slot.mu);
    if (slot.handed || slot.record || slot.closed) return Fail(CodeErr(sc::Code::kProtocol));
    slot.record = record;
    slot.handed = true;
    return Ok();
  };
  Status published = publication ? publication(send) : Fail(CodeErr(sc::Code::kDenied));
  // From here on a late call of send is refused.
  std::optional<sc::Record> taken;
  bool handed;
  {
    std::lock_guard lock(slot.mu);
    slot.closed = true;
    taken = std::move(slot.record);
    slot.record.reset();
    handed = slot.handed;
  }
  if (!published || !handed) {
    // A record handed to a publication that then failed may have been meant to go out: the
    // controller sees the channel close instead.
    if (handed) channel.Close();
    if (taken) taken->Close();
    record.Close();
    return published ? Fail(CodeErr(sc::Code::kDenied)) : published;
  }
  if (ctx.Done()) {
    taken->Close();
    return Fail(CodeErr(sc::Code::kExpired));
  }
  Status s;
  {
    // The context's end closes the channel, which ends a write that cannot go on.
    std::stop_callback close_on_end(ctx.StopToken(), [&channel] { channel.Close(); });
    s = sc::WriteRecord(ctx, channel, *taken);
  }
  taken->Close();
  if (!s && ctx.Done()) return Fail(CodeErr(sc::Code::kExpired));
  return s;
}

Result<HostStreamPreludeResult> hostStreamPrelude(const Context& ctx, StreamDataChannel* channel,
                                                  HostStreamCredentials* delivery, const StreamPublish& publish,
                                                  const StreamOnReservation& onReservation,
                                                  const StreamOnSocket& onSocket, const sc::VerifiedBindingInput& binding,
                                                  sc::Setup setup) {
  if (!channel || !delivery || !publish || !onReservation || !onSocket) {
    return Fail(CodeErr(sc::Code::kUnsupported));
  }
  std::shared_ptr<sc::Reservation> reservation;
  durable::UniqueFd socket;
  Clock& clock = ctx.clock();

  auto run = [&]() -> Status {
    // Binding.
    Result<sc::ID32> bound = sc::Binding(binding);
    if (!bound || setup.HostID != binding.HostID || setup.SID != binding.SID || setup.DeviceID != binding.DeviceID ||
        setup.EnrollmentID != binding.EnrollmentID || setup.AttemptID != binding.AttemptID || setup.Deadline.IsZero() ||
        !(clock.Now() < setup.Deadline)) {
      return Fail(CodeErr(sc::Code::kDenied));
    }
    setup.Binding = *bound;

    // Request.
    sc::Info request;
    {
      Stage stage(ctx, std::min(clock.Now() + kStreamStageLimit, setup.Deadline), *channel);
      Result<sc::Record> read = sc::ReadRecord(stage.ctx(), *channel);
      const bool in_time = stage.Stop();
      stage.End();
      if (!read) return Fail(read.error());
      request = read->Info();
      read->Close();
      if (!in_time) return Fail(CodeErr(sc::Code::kProtocol));
    }
    if (request.Kind != sc::kKindRequest || request.Binding != B64(setup.Binding)) {
      return Fail(CodeErr(sc::Code::kProtocol));
    }
    {
      Result<Bytes> id = encoding::Base64UrlDecode(request.RequestID);
      const bool ok = id && id->size() == setup.RequestID.size() &&
                      std::any_of(id->begin(), id->end(), [](std::byte b) { return b != std::byte{0}; });
      if (ok) std::copy(id->begin(), id->end(), setup.RequestID.begin());
      if (id) std::fill(id->begin(), id->end(), std::byte{0});
      if (!ok) return Fail(CodeErr(sc::Code::kProtocol));
    }

    // Generation.
    setup.Deadline = std::min(clock.Now() + kStreamStageLimit, setup.Deadline);
    {
      Bytes offer_id = crypto::RandomBytes(setup.OfferID.size());
      if (offer_id.size() != setup.OfferID.size()) return Fail(CodeErr(sc::Code::kCustody));
      std::copy(offer_id.begin(), offer_id.end(), setup.OfferID.begin());
    }
    Result<sc::Setup> prepared = delivery->Prepare(ctx, setup);
    if (!prepared) return Fail(prepared.error());
    if (!SameBeyondGeneration(*prepared, setup) || AllZero(prepared->BootID) || AllZero(prepared->WorkerID) ||
        prepared->PolicyRevision == 0 || prepared->DesktopEpoch == 0) {
      return Fail(CodeErr(sc::Code::kCustody));
    }
    setup = *prepared;

    // Exchange.
    Stage stage(ctx, setup.Deadline, *channel);
    const Context& sctx = stage.ctx();
    Result<std::shared_ptr<sc::Reservation>> reserved = delivery->Reserve(ctx, setup);
    if (!reserved) return Fail(reserved.error());
    reservation = *reserved;
    if (Status s = onReservation(reservation); !s) return s;
    Result<sc::Record> offer = reservation->Offer(sctx);
    if (!offer) return Fail(offer.error());
    if (offer->Kind() != sc::kKindOffer || !streamEchoMatches(offer->Info(), setup)) {
      offer->Close();
      return Fail(CodeErr(sc::Code::kProtocol));
    }
    auto publication = [&](bool committed) {
      return [&, committed](const std::function<Status()>& send) -> Status {
        return publish(
            committed,
            [&, committed, send]() { return delivery->Publish(sctx, setup, reservation, committed, send); }, setup);
      };
    };
    if (Status s = writeHostStreamRecord(sctx, *channel, *offer, publication(false)); !s) return s;
    {
      Result<sc::Record> accept = sc::ReadRecord(sctx, *channel);
      if (!accept) return Fail(accept.error());
      const sc::Info info = accept->Info();
      const std::string kind = accept->Kind();
      accept->Close();
      if (kind != sc::kKindAccept || !streamEchoMatches(info, setup)) return Fail(CodeErr(sc::Code::kGenerationChanged));
    }
    if (Status s = reservation->Commit(sctx, setup); !s) return s;
    Result<durable::UniqueFd> taken = delivery->TakeSocket(sctx, setup, reservation);
    if (!taken || !taken->valid()) {
      if (taken) socket = std::move(*taken);
      return Fail(CodeErr(sc::Code::kNotReady));
    }
    socket = std::move(*taken);
    if (Status s = onSocket(socket.get()); !s) return s;
    Result<sc::Record> ready = sc::NewEcho(sc::kKindReady, setup);
    if (!ready) return Fail(ready.error());
    if (Status s = writeHostStreamRecord(sctx, *channel, *ready, publication(true)); !s) return s;
    const bool in_time = stage.Stop();
    if (!in_time || sctx.Done()) return Fail(CodeErr(sc::Code::kExpired));
    return Ok();
  };

  Status outcome = run();
  if (outcome) return HostStreamPreludeResult{std::move(reservation), std::move(socket), setup};
  Error err = StreamCodeOf(outcome.error());
  channel->Close();
  socket.Reset();
  if (reservation) {
    if (Status retired = reservation->Retire(Context::Background(clock)); !retired) err = CodeErr(sc::Code::kCustody);
  }
  return Fail(err);
}

}  // namespace kiv::p2p::ruri
