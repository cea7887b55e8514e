#include "platform/cng/cng.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

namespace kiv::platform {

KIV_DEFINE_SENTINEL(ErrMd4Unavailable, "MD4 unavailable")

Result<Md4Digest> Md4(ByteView data) {
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  if (lib == nullptr) return Fail(ErrMd4Unavailable());
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib, "legacy");
  EVP_MD* md = legacy != nullptr ? EVP_MD_fetch(lib, "MD4", nullptr) : nullptr;
  EVP_MD_CTX* ctx = md != nullptr ? EVP_MD_CTX_new() : nullptr;
  Md4Digest out{};
  unsigned int len = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
  OSSL_LIB_CTX_free(lib);
  if (!ok) return Fail(ErrMd4Unavailable());
  return out;
}

}  // namespace kiv::platform
