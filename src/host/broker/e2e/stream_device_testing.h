// The paired device's side of a Stream session in the broker's end-to-end runs: the credential
// exchange a native client runs on the stream's data channel before any desktop byte, and the
// certificate fingerprint in the form xfreerdp takes.
#pragma once

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/ruriclient/session.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::host::broker::testing {

// What the device's side of the credential exchange was offered: the NLA password and the
// fingerprint of the worker's certificate.
struct OfferedCredential {
  std::mutex mu;
  std::string password, cert_sha256;
  std::string worker_id;  // the offered generation's worker id (base64url)
  std::optional<std::string> failure;  // why the exchange ended, when it did not finish
  bool done = false;
};

// Keeps what the host's offer seals for the native client.
class offeredCredentialSlot final : public p2p::streamcredentialv1::OfferSlot {
 public:
  explicit offeredCredentialSlot(std::shared_ptr<OfferedCredential> out) : out_(std::move(out)) {}
  Result<std::shared_ptr<p2p::streamcredentialv1::CredentialLease>> ReserveSealed(
      const p2p::streamcredentialv1::Setup&, const p2p::streamcredentialv1::OfferMetadata& meta,
      ByteView password) override {
    std::lock_guard lock(out_->mu);
    out_->password.assign(reinterpret_cast<const char*>(password.data()), password.size());
    out_->cert_sha256 = meta.CertificateSHA256;
    return std::shared_ptr<p2p::streamcredentialv1::CredentialLease>(std::make_shared<heldLease>());
  }

 private:
  class heldLease final : public p2p::streamcredentialv1::CredentialLease {
   public:
    Status AuthorizeCertificate(const Context&, const p2p::streamcredentialv1::Setup&, ByteView) override { return Ok(); }
    Status ConfirmReady(const Context&, const p2p::streamcredentialv1::Setup&) override { return Ok(); }
    Status ConsumeNLA(const Context&, const p2p::streamcredentialv1::Setup&,
                      const std::function<Status(ByteView, ByteView, ByteView)>&) override {
      return Ok();
    }
    void Retire() override {}
  };
  std::shared_ptr<OfferedCredential> out_;
};

// The steps of the exchange a run may act between: before the request, after the host's offer,
// after the host's ready record.
enum class ExchangeStep { kBeforeRequest, kOffered, kReady };

// The device's side of the exchange on the stream's data channel, as a native client runs it:
// the request bound to the verified link stream, the host's offer, the accept naming the offered
// generation, and the host's ready record. `at`, when given, runs as each step is reached.
inline Status DeviceExchange(const Context& ctx, p2p::streamcredentialv1::ByteStream& channel,
                             const p2p::ruriclient::VerifiedClientStream& verified,
                             const std::shared_ptr<OfferedCredential>& out,
                             const std::function<void(ExchangeStep)>& at = nullptr) {
  namespace sc = p2p::streamcredentialv1;
  auto failed = [&](const std::string& why) -> Status {
    std::lock_guard lock(out->mu);
    out->failure = why;
    return Fail(sc::CodeError(sc::Code::kProtocol));
  };
  auto reached = [&](ExchangeStep step) {
    if (at) at(step);
  };
  sc::Setup setup = verified.Setup();
  crypto::RandomFill(std::span<std::byte>(setup.RequestID.data(), setup.RequestID.size()));
  reached(ExchangeStep::kBeforeRequest);
  if (Status s = sc::WriteRecord(ctx, channel, sc::NewRequest(setup)); !s) return failed("request: " + s.error().Text());
  Result<sc::Record> offer = sc::ReadRecord(ctx, channel);
  if (!offer) return failed("offer: " + offer.error().Text());
  const sc::Info offered = offer->Info();
  if (offered.Kind != sc::kKindOffer) return failed("offer: " + offered.Kind + " " + offered.Code);
  for (auto [text, field] : {std::pair{&offered.Offer.BootID, &setup.BootID},
                             std::pair{&offered.Offer.WorkerID, &setup.WorkerID},
                             std::pair{&offered.Offer.OfferID, &setup.OfferID}}) {
    Result<Bytes> id = encoding::Base64UrlDecode(*text);
    if (!id || id->size() != field->size()) return failed("offer: an id of the generation is malformed");
    std::copy(id->begin(), id->end(), field->begin());
  }
  offeredCredentialSlot slot(out);
  Result<std::shared_ptr<sc::CredentialLease>> sealed = offer->SealOffer(&slot, setup);
  offer->Close();
  if (!sealed) return failed("seal: " + sealed.error().Text());
  {
    std::lock_guard lock(out->mu);
    out->worker_id = offered.Offer.WorkerID;
  }
  reached(ExchangeStep::kOffered);
  Result<sc::Record> accept = sc::NewEcho(sc::kKindAccept, setup);
  if (!accept) return failed("accept: " + accept.error().Text());
  if (Status s = sc::WriteRecord(ctx, channel, *accept); !s) return failed("accept: " + s.error().Text());
  Result<sc::Record> ready = sc::ReadRecord(ctx, channel);
  if (!ready) return failed("ready: " + ready.error().Text());
  const sc::Info info = ready->Info();
  ready->Close();
  if (info.Kind != sc::kKindReady || info.Offer.WorkerID != offered.Offer.WorkerID) {
    return failed("ready: " + info.Kind + " " + info.Code);
  }
  reached(ExchangeStep::kReady);
  std::lock_guard lock(out->mu);
  out->done = true;
  return Ok();
}

// A SHA-256 fingerprint as xfreerdp's /cert:fingerprint takes it (upper-case pairs joined by
// colons) from its hex digits.
inline std::string ColonFingerprint(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

}  // namespace kiv::host::broker::testing
