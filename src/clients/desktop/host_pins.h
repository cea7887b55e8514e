// The trust answers the composition gives session engines for one connect attempt: the SSH
// host-key pin store over the Runtime's vault (one record per host and port, written only at the
// vault epoch captured when the attempt began and only under the owning Document's authority)
// and the certificate pin store bound to an attempt's vault epoch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "clients/desktopstate/document.h"
#include "clients/focus/arbiter.h"
#include "clients/prompts/prompts.h"
#include "clients/sshtrust/sshtrust.h"
#include "clients/vault/certtrust/certtrust.h"
#include "clients/vault/pinstore/pinstore.h"
#include "clients/vault/service/service.h"

namespace kiv::clients::desktop {

inline constexpr std::string_view kHostPinPrefix = "ssh/host-pin/v1/";
inline constexpr std::size_t kMaxPinRecordBytes = 16384;

// "ssh/host-pin/v1/" and the lower-case hex SHA-256 of "host:port" (host lower-cased; a host
// holding ":" is written in square brackets).
std::string pinKey(std::string_view host, int port);

// The authorized-keys line and fingerprint of a stored pin record; "SSH host key verification
// failed" for a record over 16,384 bytes, not JSON, not exactly one authorized-keys line, or
// whose fingerprint is not that of its key.
Result<sshtrust::TrustPin> decodePin(ByteView record);
// The record of a pin: {"AuthorizedKey": base64 of the line, "Fingerprint": ...}.
std::string EncodePin(const sshtrust::TrustPin& pin);

class vaultPins final : public sshtrust::PinStore {
 public:
  vaultPins(vault::Service* service, std::uint64_t epoch, std::shared_ptr<desktopstate::Document> document)
      : service(service), epoch(epoch), document(std::move(document)) {}

  Result<Found> Lookup(const sshtrust::Identity& id) override;
  // A compare-and-swap: the new pin is stored only when the stored pin's fingerprint (empty
  // when none) is `expected`, else "SSH host key trust state changed".
  Status Commit(const sshtrust::Identity& id, const sshtrust::TrustPin& pin, std::string_view expected,
                const sshtrust::StillCurrent& still_current) override;

 private:
  vault::Service* const service;
  const std::uint64_t epoch;
  const std::shared_ptr<desktopstate::Document> document;
};

// The vault's certificate pins at one epoch.
class certificatePinStore final : public vault::certtrust::PinStore {
 public:
  certificatePinStore(vault::Service* vault, std::uint64_t epoch) : vault(vault), epoch(epoch) {}
  Result<Found> Lookup(const vault::certtrust::PinScope& scope) override;
  Status Commit(const vault::certtrust::PinScope& scope, const std::string& leaf_sha256,
                const std::string& previous_sha256, const vault::certtrust::CurrentFunction& current) override;

 private:
  vault::Service* const vault;
  const std::uint64_t epoch;
};

// The certificate verifier of one connect attempt: the platform's verification and the stored
// pin decide; when they do not, the session's owner is asked through the certificate prompt
// (with protected UI raised for its time), and an answer "pin" stores the leaf through `pins`.
class attemptCertificateVerifier final : public vault::certtrust::Verifier {
 public:
  attemptCertificateVerifier(std::shared_ptr<vault::certtrust::Verifier> base, vault::certtrust::Input input,
                             std::shared_ptr<vault::certtrust::PinStore> pins, prompts::Broker* broker,
                             prompts::Owner owner, std::function<bool()> current, focus::FocusArbiter* focus)
      : base(std::move(base)),
        input(std::move(input)),
        pins(std::move(pins)),
        broker(broker),
        owner(std::move(owner)),
        current(std::move(current)),
        focus(focus) {}

  // The attempt's own peer, protocol and attempt id stand; host, port and chain are the
  // request's. Any failure is an untrusted result with the error.
  Result<vault::certtrust::VerificationResult> Verify(const Context& ctx,
                                                      const vault::certtrust::VerificationRequest& request) override;

 private:
  std::shared_ptr<vault::certtrust::Verifier> base;
  vault::certtrust::Input input;
  std::shared_ptr<vault::certtrust::PinStore> pins;
  prompts::Broker* broker;
  prompts::Owner owner;
  std::function<bool()> current;
  focus::FocusArbiter* focus;
};

}  // namespace kiv::clients::desktop
