#include <argon2.h>
#include <openssl/evp.h>

#include <cstdint>
#include <limits>

#include "base/crypto/crypto.h"
#include "base/crypto/internal.h"

namespace kiv::crypto {

using internal::In;
using internal::Out;

Result<Secret> Scrypt(ByteView password, ByteView salt, const ScryptParams& params) {
  const std::uint64_t n = params.n, r = params.r, p = params.p;
  // RFC 7914: N a power of two above 1, N < 2^(128 r / 8), p <= (2^32 - 1) * 32 / (128 r), and a
  // non-empty output; OpenSSL bounds r * p below 2^30.
  if (n < 2 || (n & (n - 1)) != 0 || r == 0 || p == 0 || params.length == 0) {
    return Fail(ErrInvalidParameters());
  }
  if (p > ((std::uint64_t{1} << 30) - 1) / r || (16 * r < 64 && n >= (std::uint64_t{1} << (16 * r)))) {
    return Fail(ErrInvalidParameters());
  }
  Secret out = Secret::Zeroed(params.length);
  // The memory bound is the caller's choice of costs; OpenSSL's own default cap (32 MiB) is lifted.
  if (EVP_PBE_scrypt(reinterpret_cast<const char*>(In(password)), password.size(), In(salt),
                     salt.size(), n, r, p, std::numeric_limits<std::uint64_t>::max(),
                     Out(out.Mutable().data()), out.size()) != 1) {
    return Fail(ErrCryptoFailure());
  }
  return out;
}

Result<Secret> Argon2id(ByteView password, ByteView salt, const Argon2idParams& params,
                        ByteView secret, ByteView associated_data) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (password.size() > kMax || salt.size() > kMax || secret.size() > kMax ||
      associated_data.size() > kMax || params.length > kMax || params.length < ARGON2_MIN_OUTLEN ||
      params.time_cost < 1 || params.lanes < 1 || params.lanes > ARGON2_MAX_LANES ||
      params.memory_kib < 8 * std::uint64_t{params.lanes}) {
    return Fail(ErrInvalidParameters());
  }
  Secret out = Secret::Zeroed(params.length);
  argon2_context ctx{};
  ctx.out = Out(out.Mutable().data());
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 takes non-const pointers; without the clear flags it only reads them.
  ctx.pwd = const_cast<std::uint8_t*>(In(password));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(In(salt));
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : const_cast<std::uint8_t*>(In(secret));
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = associated_data.empty() ? nullptr : const_cast<std::uint8_t*>(In(associated_data));
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = params.time_cost;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_OK) return out;
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL) {
    return Fail(ErrCryptoFailure());
  }
  // Everything else libargon2 reports is a refused input (salt too short, costs out of range).
  return Fail(ErrInvalidParameters());
}

}  // namespace kiv::crypto
