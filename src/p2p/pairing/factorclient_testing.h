// Unattended factor clients for tests that run many exchanges under one password: the password's
// scalar (its scrypt) is derived once and every client is built from it, as the device would
// build it from the typed password.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/factor.h"
#include "p2p/pairing/spake2.h"

namespace kiv::p2p::pairing {

struct ConnectFactorClientTesting {
  // The scalar NewUnattendedFactorClient derives from the password for this host, generation and
  // salt (base64url of 16 bytes).
  static Result<Secret> UnattendedScalar(ByteView password, std::string_view host_id, std::uint64_t generation,
                                         std::string_view kdf_salt) {
    auto salt = encoding::Base64UrlDecode(kdf_salt);
    if (!salt) return Fail(ErrPairingFailed());
    return DeriveUnattendedW(password, host_id, generation, *salt);
  }
  // What NewUnattendedFactorClient builds, from that scalar.
  static Result<std::unique_ptr<ConnectFactorClient>> Unattended(const Secret& w,
                                                                 const ruzozarwirev3::ConnectFactorChallenge& challenge,
                                                                 const ConnectFactorBinding& binding,
                                                                 std::uint64_t generation, std::string_view kdf_salt,
                                                                 ByteView pinned_host_key, Time now) {
    if (!challenge.Context.Unattended || challenge.Context.Required) return Fail(ErrPairingFailed());
    return ConnectFactorClient::Construct(Secret(w.View()), challenge, binding, pinned_host_key, generation, kdf_salt,
                                          now);
  }
};

}  // namespace kiv::p2p::pairing
