// SHA-256 of large inputs (artifacts as they arrive, package files read back) through OpenSSL's
// digest, which uses the processor's SHA instructions where it has them: a file is hashed about
// as fast as it can be read. Any failure of the digest leaves no digest, and the caller then
// refuses what it was hashing.
#pragma once

#include <openssl/evp.h>

#include <optional>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"

namespace kiv::p2p::updatefeed {

class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(ByteView bytes) {
    if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
  }
  // The digest of everything given; none when the digest failed. The stream is spent afterwards.
  std::optional<crypto::Sha256Digest> Final() {
    crypto::Sha256Digest digest{};
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(digest.data()), &n) != 1 ||
        n != digest.size()) {
      return std::nullopt;
    }
    ok_ = false;
    return digest;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

}  // namespace kiv::p2p::updatefeed
