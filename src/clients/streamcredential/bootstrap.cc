#include "clients/streamcredential/bootstrap.h"

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"

namespace kiv::clients::streamcredential {
namespace {

kiv::Status Refuse(sc::Code c) { return Fail(sc::CodeError(c)); }

// Closes the stream when a context ending at `deadline` ends, so an exchange that overruns its
// deadline fails the read or write it waits in.
class CloseAtDeadline {
 public:
  CloseAtDeadline(const Context& parent, Time deadline, Stream& stream) {
    Clock& clock = parent.clock();
    auto derived = WithDeadline(parent, clock.Monotonic() + (deadline - clock.Now()));
    ctx_.emplace(std::move(derived.first));
    cancel_.emplace(std::move(derived.second));
    callback_.emplace(ctx_->StopToken(), Fire{&ran_, &stream});
  }
  CloseAtDeadline(const CloseAtDeadline&) = delete;
  CloseAtDeadline& operator=(const CloseAtDeadline&) = delete;
  ~CloseAtDeadline() { Unregister(); }

  // Takes the callback back (waiting for it when it runs now); true when it had run.
  bool Unregister() {
    callback_.reset();
    return ran_.load();
  }
  void End() { (*cancel_)(); }
  const Context& ctx() const { return *ctx_; }

 private:
  struct Fire {
    std::atomic<bool>* ran;
    Stream* stream;
    void operator()() const {
      ran->store(true);
      stream->Close();
    }
  };
  std::optional<Context> ctx_;
  std::optional<Canceler> cancel_;
  std::atomic<bool> ran_{false};
  std::optional<std::stop_callback<Fire>> callback_;
};

// Wipes a record read or built, whatever way the exchange leaves.
class WipedRecord {
 public:
  explicit WipedRecord(sc::Record r) : record_(std::move(r)) {}
  WipedRecord(const WipedRecord&) = delete;
  WipedRecord& operator=(const WipedRecord&) = delete;
  ~WipedRecord() { record_.Close(); }
  const sc::Record& get() const { return record_; }

 private:
  sc::Record record_;
};

bool Matches(const sc::Info& info, const sc::Setup& setup) {
  return info.Binding == encoding::Base64UrlEncode(setup.Binding) &&
         info.RequestID == encoding::Base64UrlEncode(setup.RequestID);
}

// The code a host's error record carries.
kiv::Status HostCode(const std::string& text) {
  for (sc::Code c : {sc::Code::kUnsupported, sc::Code::kDenied, sc::Code::kDeviceRevoked, sc::Code::kNotReady,
                     sc::Code::kGenerationChanged, sc::Code::kExpired, sc::Code::kProtocol, sc::Code::kCertMismatch,
                     sc::Code::kCustody, sc::Code::kNLAFailed}) {
    if (text == sc::CodeText(c)) return Refuse(c);
  }
  return Refuse(sc::Code::kProtocol);
}

kiv::Status FinishOffer(const Context& ctx, Stream& stream, Slot& slot, const sc::Record& offer, const sc::Info& offered,
                        sc::Setup& setup, std::shared_ptr<sc::CredentialLease>& lease, bool& done) {
  CloseAtDeadline closer(ctx, setup.Deadline, stream);
  if (closer.ctx().Done() || !(ctx.clock().Now() < setup.Deadline)) return Refuse(sc::Code::kExpired);
  for (auto [text, field] : {std::pair{&offered.Offer.BootID, &setup.BootID},
                             std::pair{&offered.Offer.WorkerID, &setup.WorkerID},
                             std::pair{&offered.Offer.OfferID, &setup.OfferID}}) {
    kiv::Result<sc::ID16> id = Generation(*text);
    if (!id) return Refuse(sc::Code::kProtocol);
    *field = *id;
  }
  kiv::Result<std::shared_ptr<sc::CredentialLease>> sealed = offer.SealOffer(&slot, setup);
  offer.Close();
  if (!sealed) return Refuse(Closed(sealed.error()));

  kiv::Result<sc::Record> accept = sc::NewEcho(sc::kKindAccept, setup);
  if (!accept) return Refuse(sc::Code::kProtocol);
  kiv::Status written = sc::WriteRecord(ctx, stream, *accept);
  accept->Close();
  if (!written) return Refuse(Closed(written.error()));

  kiv::Result<sc::Record> read = sc::ReadRecord(ctx, stream);
  if (!read) return Refuse(Closed(read.error()));
  WipedRecord ready(std::move(*read));
  sc::Info info = ready.get().Info();
  if (!Matches(info, setup)) return Refuse(sc::Code::kProtocol);
  if (info.Kind == sc::kKindError) return HostCode(info.Code);
  if (info.Kind != sc::kKindReady || info.Offer.BootID != offered.Offer.BootID ||
      info.Offer.WorkerID != offered.Offer.WorkerID || info.Offer.OfferID != offered.Offer.OfferID) {
    return Refuse(sc::Code::kGenerationChanged);
  }
  if (kiv::Status c = (*sealed)->ConfirmReady(closer.ctx(), setup); !c) return Refuse(Closed(c.error()));
  if (closer.Unregister() || closer.ctx().Done()) return Refuse(sc::Code::kExpired);
  lease = std::move(*sealed);
  done = true;
  return Ok();
}

kiv::Status Run(const Context& ctx, Stream& stream, Slot& slot, bool supported, bool custody_ready,
                const sc::VerifiedBindingInput& input, const RandomSource& random, sc::Setup& setup,
                std::shared_ptr<sc::CredentialLease>& lease, bool& done) {
  if (!supported) return Refuse(sc::Code::kUnsupported);
  if (!custody_ready) return Refuse(sc::Code::kCustody);
  kiv::Result<sc::ID32> binding = sc::Binding(input);
  if (!binding) return Refuse(sc::Code::kProtocol);
  Clock& clock = ctx.clock();
  if (setup.HostID != input.HostID || setup.SID != input.SID || setup.DeviceID != input.DeviceID ||
      setup.EnrollmentID != input.EnrollmentID || setup.AttemptID != input.AttemptID || setup.Deadline.IsZero() ||
      !(clock.Now() < setup.Deadline)) {
    return Refuse(sc::Code::kDenied);
  }
  setup.Binding = *binding;
  if (!random || !random(setup.RequestID)) return Refuse(sc::Code::kCustody);
  const Time t0 = clock.Now();
  if (t0 + kRequestCap < setup.Deadline) setup.Deadline = t0 + kRequestCap;

  std::optional<WipedRecord> offer;
  sc::Info offered;
  {
    CloseAtDeadline closer(ctx, setup.Deadline, stream);
    {
      WipedRecord request(sc::NewRequest(setup));
      kiv::Status written = sc::WriteRecord(ctx, stream, request.get());
      if (!written) return Refuse(Closed(written.error()));
    }
    kiv::Result<sc::Record> read = sc::ReadRecord(ctx, stream);
    if (!read) return Refuse(Closed(read.error()));
    offer.emplace(std::move(*read));
    offered = offer->get().Info();
    if (!Matches(offered, setup)) return Refuse(sc::Code::kProtocol);
    if (offered.Kind == sc::kKindError) return HostCode(offered.Code);
    if (offered.Kind != sc::kKindOffer) return Refuse(sc::Code::kProtocol);
    // The offer's lifetime counts from the moment before the request was written.
    const Time expires = t0 + std::chrono::milliseconds(offered.Offer.TTLMillis);
    if (expires < setup.Deadline) setup.Deadline = expires;
    if (closer.Unregister()) return Refuse(sc::Code::kExpired);
    closer.End();
  }
  return FinishOffer(ctx, stream, slot, offer->get(), offered, setup, lease, done);
}

}  // namespace

RandomSource SystemRandom() {
  return [](std::span<std::byte> out) -> kiv::Status {
    crypto::RandomFill(out);
    return Ok();
  };
}

Bootstrapped Bootstrap(const Context* ctx, Stream* stream, Slot* slot, bool supported, bool custody_ready,
                       const sc::VerifiedBindingInput& input, sc::Setup setup, const RandomSource& random) {
  Bootstrapped out;
  out.Setup = std::move(setup);
  if (ctx == nullptr || stream == nullptr || slot == nullptr) {
    out.Result = Refuse(sc::Code::kCustody);
    return out;
  }
  bool done = false;
  std::shared_ptr<sc::CredentialLease> lease;
  kiv::Status r = Run(*ctx, *stream, *slot, supported, custody_ready, input, random, out.Setup, lease, done);
  if (!r || !done) {
    slot->Retire();
    stream->Close();
    out.Result = r ? Refuse(sc::Code::kCustody) : Fail(r.error());
    return out;
  }
  out.Lease = std::move(lease);
  out.Result = Ok();
  return out;
}

}  // namespace kiv::clients::streamcredential
