// A document's reply signer over one Ed25519 key: the key is checked once and kept in locked
// memory for the document's life, and each reply becomes its signed carrier (the signing message
// of the delivery fields and the reply, its signature, and the JSON carrier the page verifies).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "clients/nativeconnect/settlement.h"

namespace kiv::clients::nativeconnect {

class PreparedReplySigner {
 public:
  // `secret_key` is the 64-byte Ed25519 private key (seed, then public key); anything else fails
  // with "invalid private key". `version` is the signing message's: 2 for the desktop-connect v2
  // page, 3 for v3.
  static Result<std::shared_ptr<PreparedReplySigner>> New(const Secret& secret_key, std::uint16_t version);

  // The carrier text of one reply; fails once wiped.
  Result<std::string> Sign(const NativeReplyFields& fields, ByteView reply) const;
  const crypto::Ed25519PublicKey& PublicKey() const { return public_key_; }
  // The document bootstrap's key check: canonical Base64 of the key's signature of
  // KeyCheckMessage (bootstrap.h) at this signer's version; fails once wiped.
  Result<std::string> KeyCheckSignature() const;

  // The transport's form of this signer. It holds the signer until the transport lets the
  // document go (revocation, Stop) and the last reply in flight is settled; the key is wiped
  // when the signer goes.
  static NativeReplySigner ForDocument(std::shared_ptr<const PreparedReplySigner> signer);

  // Wipes the key now, for an owner that gives the document up before the transport does; every
  // later Sign fails.
  void Wipe();

  PreparedReplySigner(crypto::Ed25519Signer key, std::uint16_t version);

 private:
  mutable std::shared_mutex mu_;  // Sign shares it, Wipe takes it alone
  crypto::Ed25519Signer key_;
  const crypto::Ed25519PublicKey public_key_;
  const std::uint16_t version_;
};

}  // namespace kiv::clients::nativeconnect
