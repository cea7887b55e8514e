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

}  // namespace kiv::clients::desktop
