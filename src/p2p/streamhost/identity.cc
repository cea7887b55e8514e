#include "p2p/streamhost/identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::streamhost {

namespace sc = streamcredentialv1;

namespace {

tl::unexpected<Error> Custody() { return Fail(sc::CodeError(sc::Code::kCustody)); }

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The DER bytes of the one PEM block of `type` in text, with no headers and only white space
// after it; the caller wipes them.
bool OneBlock(ByteView text, const char* type, Bytes& der) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return false;
  const bool ok = std::strcmp(name, type) == 0 && header[0] == '\0' && len > 0;
  if (ok) der.assign(reinterpret_cast<std::byte*>(data), reinterpret_cast<std::byte*>(data) + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  if (!ok) return false;
  char c;
  while (BIO_read(bio.get(), &c, 1) == 1) {
    if (!std::isspace(static_cast<unsigned char>(c))) {
      Wipe(der);
      return false;
    }
  }
  return true;
}

BnPtr Param(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return BnPtr(bn);
}

Bytes NameDER(const X509_NAME* name) {
  unsigned char* out = nullptr;
  int n = i2d_X509_NAME(name, &out);
  if (n <= 0) return {};
  Bytes b(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + n);
  OPENSSL_free(out);
  return b;
}

// The key's own consistency: two primes above 1 whose product is the modulus, and a private
// exponent that inverts the public one modulo each prime less one.
bool KeyConsistent(const EVP_PKEY* key) {
  auto n = Param(key, OSSL_PKEY_PARAM_RSA_N), e = Param(key, OSSL_PKEY_PARAM_RSA_E);
  auto d = Param(key, OSSL_PKEY_PARAM_RSA_D);
  auto p = Param(key, OSSL_PKEY_PARAM_RSA_FACTOR1), q = Param(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>> ctx(BN_CTX_new());
  if (!n || !e || !d || !p || !q || !ctx || BN_cmp(p.get(), BN_value_one()) <= 0 || BN_cmp(q.get(), BN_value_one()) <= 0) {
    return false;
  }
  BnPtr product(BN_new()), de(BN_new()), minus_one(BN_new()), rem(BN_new());
  if (!product || !de || !minus_one || !rem || BN_mul(product.get(), p.get(), q.get(), ctx.get()) != 1 ||
      BN_cmp(product.get(), n.get()) != 0 || BN_mul(de.get(), d.get(), e.get(), ctx.get()) != 1) {
    BN_clear(de.get());
    return false;
  }
  bool ok = true;
  for (const BIGNUM* prime : {p.get(), q.get()}) {
    ok = ok && BN_sub(minus_one.get(), prime, BN_value_one()) == 1 &&
         BN_mod(rem.get(), de.get(), minus_one.get(), ctx.get()) == 1 && BN_is_one(rem.get());
  }
  BN_clear(de.get());
  BN_clear(rem.get());
  BN_clear(d.get());
  BN_clear(p.get());
  BN_clear(q.get());
  return ok;
}

bool CheckIdentity(X509* cert, EVP_PKEY* key, Time now) {
  if (!KeyConsistent(key)) return false;
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA || EVP_PKEY_get_bits(pub) < 2048) return false;
  auto n1 = Param(pub, OSSL_PKEY_PARAM_RSA_N), e1 = Param(pub, OSSL_PKEY_PARAM_RSA_E);
  auto n2 = Param(key, OSSL_PKEY_PARAM_RSA_N), e2 = Param(key, OSSL_PKEY_PARAM_RSA_E);
  if (!n1 || !e1 || !n2 || !e2 || BN_cmp(n1.get(), n2.get()) != 0 || BN_cmp(e1.get(), e2.get()) != 0) return false;
  const time_t t = static_cast<time_t>(now.UnixSeconds());
  time_t at = t;
  if (X509_cmp_time(X509_get0_notBefore(cert), &at) > 0) return false;  // starts after now
  at = t;
  if (X509_cmp_time(X509_get0_notAfter(cert), &at) <= 0) return false;  // ended at or before now
  if (X509_check_host(cert, "localhost", 9, 0, nullptr) != 1) return false;
  const uint32_t flags = X509_get_extension_flags(cert);
  if ((flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) return false;
  if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(cert) & XKU_SSL_SERVER) == 0) return false;
  Bytes issuer = NameDER(X509_get_issuer_name(cert));
  if (issuer.empty() || issuer != NameDER(X509_get_subject_name(cert))) return false;
  return X509_verify(cert, pub) == 1;
}

}  // namespace

Result<std::string> retainedIdentity(ByteView certificate_pem, ByteView key_pem, Time now) {
  Bytes cert_der, key_der;
  if (!OneBlock(certificate_pem, "CERTIFICATE", cert_der)) return Custody();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(cert_der.data()) + cert_der.size()) return Custody();
  if (!OneBlock(key_pem, "RSA PRIVATE KEY", key_der)) return Custody();
  const unsigned char* k = reinterpret_cast<const unsigned char*>(key_der.data());
  PkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &k, static_cast<long>(key_der.size())));
  const bool whole_key = key && k == reinterpret_cast<const unsigned char*>(key_der.data()) + key_der.size();
  Wipe(key_der);
  if (!whole_key || !CheckIdentity(cert.get(), key.get(), now)) return Custody();
  return encoding::HexEncode(crypto::Sha256(cert_der));
}

Result<RetainedTLSIdentity> newRetainedTLSIdentity(Time now) {
  PkeyPtr key(EVP_RSA_gen(3072));
  if (!key) return Custody();
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) return Custody();
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr));
  if (!serial || BN_is_zero(serial.get())) return Custody();
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return Custody();
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  if (sn == nullptr) return Custody();
  time_t start = static_cast<time_t>(now.UnixSeconds() - 300);
  struct tm end_tm{};
  const time_t now_t = static_cast<time_t>(now.UnixSeconds());
  gmtime_r(&now_t, &end_tm);
  end_tm.tm_year += 10;
  time_t end = timegm(&end_tm);
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &start) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 0, &end) == nullptr) {
    return Custody();
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KIV Stream"), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return Custody();
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    const bool added = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!added) return Custody();
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Custody();
  BioPtr cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_secmem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Custody();
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(cert_bio.get(), &data);
  RetainedTLSIdentity out;
  out.certificate_pem.assign(reinterpret_cast<std::byte*>(data), reinterpret_cast<std::byte*>(data) + n);
  n = BIO_get_mem_data(key_bio.get(), &data);
  out.key_pem = Secret(ByteView(reinterpret_cast<const std::byte*>(data), static_cast<size_t>(n)));
  if (!retainedIdentity(out.certificate_pem, out.key_pem.View(), now)) {
    out.key_pem.Wipe();
    return Custody();
  }
  return out;
}

}  // namespace kiv::p2p::streamhost
