#include "platform/authenticode/authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <memory>
#include <vector>

#include "base/encoding/casefold.h"
#include "platform/authenticode/msidigest.h"
#include "platform/pe/pe.h"

namespace kiv::platform {
namespace {

constexpr size_t kMaxSignature = 65536;
constexpr size_t kMaxContent = size_t{1} << 28;
// An installer package: at most 1 GiB, beginning with the compound file signature.
constexpr size_t kMaxPackage = size_t{1} << 30;
constexpr unsigned char kCompoundFileMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr size_t kMaxTimestampRoots = size_t{4} << 20;
constexpr int kMaxTimestampValue = 1048576;

constexpr const char* kSHA256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kRFC3161Timestamp = "1.3.6.1.4.1.311.3.3.1";
constexpr const char* kPKCS9Countersignature = "1.2.840.113549.1.9.6";
constexpr const char* kNestedSignature = "1.3.6.1.4.1.311.2.4.1";
constexpr const char* kIndirectData = "1.3.6.1.4.1.311.2.1.4";

Status Refuse() {
  ERR_clear_error();
  return Fail(ErrPublisherAuthentication());
}

bool IsHexDigest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The dotted text of an object identifier; empty when it is longer than 255 characters.
std::string OidText(const ASN1_OBJECT* oid) {
  char text[256];
  int n = oid ? OBJ_obj2txt(text, sizeof text, oid, 1) : -1;
  if (n <= 0 || n >= static_cast<int>(sizeof text)) return {};
  return std::string(text, static_cast<size_t>(n));
}

std::string CertSHA256(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

struct CmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct CertStackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct EkuFree {
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};
struct P7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct SeqFree {
  void operator()(ASN1_SEQUENCE_ANY* p) const { sk_ASN1_TYPE_pop_free(p, ASN1_TYPE_free); }
};
struct TstFree {
  void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
};
struct VerifyCtxFree {
  void operator()(TS_VERIFY_CTX* p) const { TS_VERIFY_CTX_free(p); }
};
struct ObjFree {
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};

bool HasEKU(X509* cert, const std::string& oid) {
  std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
  if (!eku) return false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    if (OidText(sk_ASN1_OBJECT_value(eku.get(), i)) == oid) return true;
  }
  return false;
}

bool NamesPublisher(X509* cert, const std::string& publisher) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int count = 0;
  bool match = false;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, i)) >= 0;) {
    ++count;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0) {
      match = std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len)) == publisher;
      OPENSSL_free(utf8);
    }
  }
  return count == 1 && match;
}

// The chain rules: at `when`, the signer chains to the pinned root through the pinned issuing
// and intermediate certificates only, and carries the usage and the publisher.
Status CheckSigner(X509* signer, STACK_OF(X509) * certs, const PublisherProfile& profile, time_t when) {
  std::string want_root = encoding::AsciiFold(profile.root_sha256);
  X509* root = nullptr;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    if (CertSHA256(sk_X509_value(certs, i)) == want_root) root = sk_X509_value(certs, i);
  }
  if (!root) return Refuse();
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), root) != 1) return Refuse();
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, certs) != 1) return Refuse();
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_X509_STRICT);
  X509_STORE_CTX_set_time(ctx.get(), 0, when);
  if (X509_verify_cert(ctx.get()) != 1) return Refuse();
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  if (!chain || sk_X509_num(chain) != 4) return Refuse();
  if (CertSHA256(sk_X509_value(chain, 0)) != CertSHA256(signer) ||
      CertSHA256(sk_X509_value(chain, 1)) != encoding::AsciiFold(profile.issuing_sha256) ||
      CertSHA256(sk_X509_value(chain, 2)) != encoding::AsciiFold(profile.intermediate_sha256) ||
      CertSHA256(sk_X509_value(chain, 3)) != want_root) {
    return Refuse();
  }
  if (!HasEKU(signer, profile.eku_oid) || !NamesPublisher(signer, profile.publisher_id)) return Refuse();
  ERR_clear_error();
  return Ok();
}

// The machine's trusted roots for timestamp authorities.
std::unique_ptr<X509_STORE, StoreFree> TimestampStore(const PublisherProfile& profile, time_t when) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  const std::string& pem = profile.timestamp_roots_pem;
  if (!store || pem.empty() || pem.size() > kMaxTimestampRoots) return nullptr;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  if (added == 0) return nullptr;
  X509_VERIFY_PARAM* param = X509_STORE_get0_param(store.get());
  X509_VERIFY_PARAM_set_time(param, when);
  return store;
}

// The one RFC 3161 timestamp among a signer's unsigned attributes, over its signature value:
// returns the time it certifies, or nothing when the timestamp rules fail.
std::optional<time_t> VerifyTimestamp(const std::vector<X509_ATTRIBUTE*>& attributes, ByteView signature_value,
                                      const PublisherProfile& profile) {
  if (attributes.empty() || attributes.size() > 32) return std::nullopt;
  ASN1_TYPE* token_value = nullptr;
  int counted = 0;
  for (X509_ATTRIBUTE* attr : attributes) {
    std::string oid = OidText(X509_ATTRIBUTE_get0_object(attr));
    if (oid == kPKCS9Countersignature) return std::nullopt;
    if (oid != kRFC3161Timestamp) continue;
    if (X509_ATTRIBUTE_count(attr) != 1) return std::nullopt;
    ASN1_TYPE* v = X509_ATTRIBUTE_get0_type(attr, 0);
    if (!v || v->type != V_ASN1_SEQUENCE || v->value.sequence->length < 1 ||
        v->value.sequence->length > kMaxTimestampValue) {
      return std::nullopt;
    }
    token_value = v;
    ++counted;
  }
  if (counted != 1) return std::nullopt;
  const unsigned char* der = token_value->value.sequence->data;
  std::unique_ptr<PKCS7, P7Free> token(d2i_PKCS7(nullptr, &der, token_value->value.sequence->length));
  if (!token || !PKCS7_type_is_signed(token.get()) || !token->d.sign) return std::nullopt;
  if (sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(token.get())) != 1) return std::nullopt;
  if (sk_X509_num(token->d.sign->cert) < 1) return std::nullopt;
  std::unique_ptr<TS_TST_INFO, TstFree> info(PKCS7_to_TS_TST_INFO(token.get()));
  if (!info) return std::nullopt;
  const ASN1_GENERALIZEDTIME* gen = TS_TST_INFO_get_time(info.get());
  struct tm tm {};
  if (!gen || ASN1_TIME_to_tm(gen, &tm) != 1) return std::nullopt;
  time_t when = timegm(&tm);
  // The token's signature, its signer's timestamping chain (at the time it certifies) and its
  // message imprint over the signature value.
  std::unique_ptr<X509_STORE, StoreFree> store = TimestampStore(profile, when);
  std::unique_ptr<TS_VERIFY_CTX, VerifyCtxFree> vctx(TS_VERIFY_CTX_new());
  BIO* data = BIO_new_mem_buf(signature_value.data(), static_cast<int>(signature_value.size()));
  if (!store || !vctx || !data) {
    BIO_free(data);
    return std::nullopt;
  }
  TS_VERIFY_CTX_set_flags(vctx.get(), TS_VFY_SIGNATURE | TS_VFY_DATA | TS_VFY_VERSION);
  TS_VERIFY_CTX_set_data(vctx.get(), data);         // owned by the context from here
  TS_VERIFY_CTX_set_store(vctx.get(), store.release());  // likewise
  if (TS_RESP_verify_token(vctx.get(), token.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return when;
}

std::vector<X509_ATTRIBUTE*> Attributes(STACK_OF(X509_ATTRIBUTE) * stack) {
  std::vector<X509_ATTRIBUTE*> out;
  for (int i = 0; stack && i < sk_X509_ATTRIBUTE_num(stack); ++i) out.push_back(sk_X509_ATTRIBUTE_value(stack, i));
  return out;
}

// One Authenticode signature (the primary or a nested one) over a file whose SHA-256 content
// digest (as its format defines it) is `digest`: the indirect data names SHA-256 and that digest,
// the PKCS#7 signature covers the indirect data, and the signature rules hold.
Status VerifySignedData(PKCS7* p7, ByteView digest, const PublisherProfile& profile) {
  if (!p7 || !PKCS7_type_is_signed(p7) || !p7->d.sign || !p7->d.sign->contents) return Refuse();
  // SpcIndirectDataContent: { data, messageDigest { algorithm, digest } }.
  PKCS7* inner = p7->d.sign->contents;
  if (!inner->type || OidText(inner->type) != kIndirectData) return Refuse();
  ASN1_TYPE* other = inner->d.other;
  if (!other || other->type != V_ASN1_SEQUENCE) return Refuse();
  const unsigned char* seq_der = other->value.sequence->data;
  long seq_len = other->value.sequence->length;
  const unsigned char* p = seq_der;
  std::unique_ptr<ASN1_SEQUENCE_ANY, SeqFree> content(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, seq_len));
  if (!content || sk_ASN1_TYPE_num(content.get()) != 2) return Refuse();
  ASN1_TYPE* md_info = sk_ASN1_TYPE_value(content.get(), 1);
  if (md_info->type != V_ASN1_SEQUENCE) return Refuse();
  const unsigned char* q = md_info->value.sequence->data;
  std::unique_ptr<ASN1_SEQUENCE_ANY, SeqFree> digest_info(d2i_ASN1_SEQUENCE_ANY(nullptr, &q, md_info->value.sequence->length));
  if (!digest_info || sk_ASN1_TYPE_num(digest_info.get()) != 2) return Refuse();
  ASN1_TYPE* alg = sk_ASN1_TYPE_value(digest_info.get(), 0);
  ASN1_TYPE* value = sk_ASN1_TYPE_value(digest_info.get(), 1);
  if (alg->type != V_ASN1_SEQUENCE || value->type != V_ASN1_OCTET_STRING) return Refuse();
  const unsigned char* r = alg->value.sequence->data;
  std::unique_ptr<ASN1_SEQUENCE_ANY, SeqFree> alg_seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &r, alg->value.sequence->length));
  if (!alg_seq || sk_ASN1_TYPE_num(alg_seq.get()) < 1 || sk_ASN1_TYPE_value(alg_seq.get(), 0)->type != V_ASN1_OBJECT) {
    return Refuse();
  }
  // The content is digested with SHA-256, the algorithm the signer must name too.
  if (OidText(sk_ASN1_TYPE_value(alg_seq.get(), 0)->value.object) != kSHA256) return Refuse();
  if (static_cast<size_t>(value->value.octet_string->length) != digest.size() ||
      std::memcmp(digest.data(), value->value.octet_string->data, digest.size()) != 0) {
    return Refuse();
  }
  // The signer: one, with a SHA-256 digest.
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  STACK_OF(X509)* certs = p7->d.sign->cert;
  if (!certs || !infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return Refuse();
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  if (!si->digest_alg || OidText(si->digest_alg->algorithm) != kSHA256 || !si->enc_digest) return Refuse();
  // The SignedData names that one algorithm alone (an algorithm the library cannot digest with
  // would also make its verification fail after allocating what it does not free).
  STACK_OF(X509_ALGOR)* md_algs = p7->d.sign->md_algs;
  if (sk_X509_ALGOR_num(md_algs) != 1 || OidText(sk_X509_ALGOR_value(md_algs, 0)->algorithm) != kSHA256) return Refuse();
  // The signature covers the content of the SpcIndirectDataContent sequence (without its own
  // tag and length), which must run to the sequence's end: with an indefinite length the header
  // alone would leave nothing signed, and the digest checked above would not be covered.
  const unsigned char* body = seq_der;
  long body_len = 0;
  int tag = 0, cls = 0;
  if ((ASN1_get_object(&body, &body_len, &tag, &cls, seq_len) & 0x80) || body_len < 1 ||
      body + body_len != seq_der + seq_len) {
    return Refuse();
  }
  std::unique_ptr<BIO, BioFree> signed_bytes(BIO_new_mem_buf(body, static_cast<int>(body_len)));
  if (!signed_bytes) return Refuse();
  if (PKCS7_verify(p7, certs, nullptr, signed_bytes.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
    return Refuse();
  }
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, certs, 0);
  if (!signers || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    return Refuse();
  }
  X509* signer = sk_X509_value(signers, 0);
  sk_X509_free(signers);
  ByteView signature_value(reinterpret_cast<const std::byte*>(si->enc_digest->data),
                           static_cast<size_t>(si->enc_digest->length));
  std::optional<time_t> when = VerifyTimestamp(Attributes(si->unauth_attr), signature_value, profile);
  if (!when) return Refuse();
  return CheckSigner(signer, certs, profile, *when);
}

// The nested signatures a signature carries: the values of its signer's unauthenticated
// attribute 1.3.6.1.4.1.311.2.4.1, each a whole SignedData, across every occurrence of the
// attribute. The values of one attribute form a DER SET, whose order is the encodings' and not
// the order of signing, so a bound cannot pick "the first" ones: more than `limit` values, or a
// value that does not decode, fail the whole list.
Result<std::vector<std::unique_ptr<PKCS7, P7Free>>> NestedSignatures(PKCS7* p7, size_t limit) {
  std::vector<std::unique_ptr<PKCS7, P7Free>> out;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return Fail(ErrPublisherAuthentication());
  for (X509_ATTRIBUTE* attr : Attributes(sk_PKCS7_SIGNER_INFO_value(infos, 0)->unauth_attr)) {
    if (OidText(X509_ATTRIBUTE_get0_object(attr)) != kNestedSignature) continue;
    for (int i = 0; i < X509_ATTRIBUTE_count(attr); ++i) {
      if (out.size() == limit) return Fail(ErrPublisherAuthentication());
      ASN1_TYPE* v = X509_ATTRIBUTE_get0_type(attr, i);
      if (!v || v->type != V_ASN1_SEQUENCE) return Fail(ErrPublisherAuthentication());
      const unsigned char* der = v->value.sequence->data;
      std::unique_ptr<PKCS7, P7Free> nested(d2i_PKCS7(nullptr, &der, v->value.sequence->length));
      if (!nested) return Fail(ErrPublisherAuthentication());
      out.push_back(std::move(nested));
    }
  }
  return out;
}

uint32_t Le32(ByteView b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint32_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

uint16_t Le16(ByteView b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint16_t>(b[at]) | static_cast<uint16_t>(b[at + 1]) << 8);
}

// The size of the one definite-length DER object at the start of `der` (tag, length and
// content), or 0 when there is none within it.
size_t DerObjectSize(ByteView der) {
  const unsigned char* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  long content = 0;
  int tag = 0, cls = 0;
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return 0;
  int got = ASN1_get_object(&p, &content, &tag, &cls, static_cast<long>(der.size()));
  ERR_clear_error();
  // 0x80: an error; 0x21: constructed with an indefinite length.
  if ((got & 0x80) || got == 0x21 || content < 0) return 0;
  size_t header = static_cast<size_t>(p - start);
  if (static_cast<size_t>(content) > der.size() - header) return 0;
  return header + static_cast<size_t>(content);
}

// Where the record's DER object ends in the table, when the certificate table holds its one
// record and nothing else: a WIN_CERTIFICATE of revision 2.0 and type PKCS#7 SignedData whose
// length ends where its DER object ends, followed by zero bytes up to the next 8-byte boundary
// (inside or outside the stated length), which ends the table. None otherwise. Only that record
// is verified, so a second one would carry bytes no signature covers (further signatures go
// nested inside the first).
std::optional<size_t> StrictRecordEnd(ByteView table) {
  if (table.size() < 8) return std::nullopt;
  const size_t length = Le32(table, 0);
  if (length < 9 || length > table.size() || Le16(table, 4) != 0x0200 || Le16(table, 6) != 0x0002) {
    return std::nullopt;
  }
  const size_t der_end = 8 + DerObjectSize(table.subspan(8, length - 8));
  if (der_end == 8) return std::nullopt;
  const size_t padded = (der_end + 7) / 8 * 8;
  // The stated length reaches at least the DER's end and at most its padding.
  if (length > padded || padded != table.size()) return std::nullopt;
  for (size_t i = der_end; i < padded; ++i) {
    if (table[i] != std::byte{0}) return std::nullopt;
  }
  return der_end;
}

}  // namespace

const Error& ErrPublisherAuthentication() {
  static const Error e = Error::New("updatefeed: publisher or metadata authentication failed");
  return e;
}

Status ValidateProfile(const PublisherProfile& p) {
  if (p.publisher_id.size() != 16 || !IsHexDigest(p.root_sha256) || !IsHexDigest(p.intermediate_sha256) ||
      !IsHexDigest(p.issuing_sha256) || p.root_sha256 == p.intermediate_sha256) {
    return Refuse();
  }
  // The usage is dotted text of at most 256 characters, in the form it reads back as.
  if (p.eku_oid.empty() || p.eku_oid.size() > 256) return Refuse();
  std::unique_ptr<ASN1_OBJECT, ObjFree> oid(OBJ_txt2obj(p.eku_oid.c_str(), 1));
  char text[512];
  int n = oid ? OBJ_obj2txt(text, sizeof text, oid.get(), 1) : -1;
  if (n <= 0 || n >= static_cast<int>(sizeof text) || p.eku_oid != std::string_view(text, static_cast<size_t>(n))) {
    return Refuse();
  }
  return Ok();
}

Status VerifyDetachedCMS(ByteView content, ByteView signature, const PublisherProfile& profile) {
  if (Status s = ValidateProfile(profile); !s) return s;
  if (signature.empty() || signature.size() > kMaxSignature) return Refuse();
  std::unique_ptr<BIO, BioFree> sig_bio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
  if (!sig_bio) return Refuse();
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_bio(sig_bio.get(), nullptr));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || !CMS_is_detached(cms.get())) return Refuse();
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (!infos || sk_CMS_SignerInfo_num(infos) != 1) return Refuse();
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
  X509_ALGOR* digest_alg = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest_alg, nullptr);
  if (!digest_alg || OidText(digest_alg->algorithm) != kSHA256) return Refuse();
  std::unique_ptr<STACK_OF(X509), CertStackFree> certs(CMS_get1_certs(cms.get()));
  if (!certs) return Refuse();

  // The signature over the content, with the signer found among the embedded certificates;
  // the chain is verified below against the pinned root only.
  // The content is read through a pass-through filter: given a memory buffer directly, the
  // library copies it into a buffer of its own, which it does not free when the signature names
  // a digest algorithm it cannot use.
  std::unique_ptr<BIO, BioFree> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!data) return Refuse();
  BIO* through = BIO_new(BIO_f_null());
  if (!through) return Refuse();
  BIO_push(through, data.get());
  int verified = CMS_verify(cms.get(), certs.get(), nullptr, through, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
  BIO_pop(through);
  BIO_free(through);
  if (verified != 1) return Refuse();
  // The stack is the caller's; the certificates in it stay the message's.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  if (!signers || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    return Refuse();
  }
  X509* signer = sk_X509_value(signers, 0);
  sk_X509_free(signers);

  std::vector<X509_ATTRIBUTE*> attributes;
  for (int i = 0; i < CMS_unsigned_get_attr_count(si); ++i) attributes.push_back(CMS_unsigned_get_attr(si, i));
  ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  if (!value) return Refuse();
  std::optional<time_t> when = VerifyTimestamp(
      attributes, ByteView(reinterpret_cast<const std::byte*>(value->data), static_cast<size_t>(value->length)), profile);
  if (!when) return Refuse();
  return CheckSigner(signer, certs.get(), profile, *when);
}

namespace {

// The primary signature, else one of the nested ones, over the content digest; a file carrying
// more nested signatures than the bound is refused whatever they hold.
Status VerifyPrimaryOrNested(PKCS7* p7, ByteView digest, const PublisherProfile& profile, const Context& ctx) {
  if (!p7 || !PKCS7_type_is_signed(p7) || !p7->d.sign) return Refuse();
  auto nested = NestedSignatures(p7, kMaxNestedSignatures);
  if (!nested) return Refuse();
  auto passed = [&ctx]() -> Status {
    if (std::optional<Error> e = ctx.Err()) return Fail(*e);
    return Ok();
  };
  if (VerifySignedData(p7, digest, profile)) return passed();
  for (const auto& signature : *nested) {
    if (std::optional<Error> e = ctx.Err()) return Fail(*e);
    if (VerifySignedData(signature.get(), digest, profile)) return passed();
  }
  return Refuse();
}

}  // namespace

Status VerifyAuthenticode(ByteView image, const PublisherProfile& profile, const Context& ctx) {
  if (Status s = ValidateProfile(profile); !s) return s;
  Result<PEImage> pe = ParsePE(image);
  if (!pe || pe->directories.size() <= static_cast<size_t>(kDirSecurity)) return Refuse();
  uint32_t lfanew = Le32(image, 0x3C);
  size_t opt = size_t{lfanew} + 24;
  // The image digest covers everything but the checksum, the certificate table's directory
  // entry and the table itself (the last thing in the file).
  const size_t checksum = opt + 64;
  const size_t security_entry = opt + 112 + 8 * kDirSecurity;
  const PEDirectory& table = pe->directories[kDirSecurity];
  if (table.address == 0 || table.size < 8 || uint64_t{table.address} + table.size != image.size() ||
      table.address <= security_entry + 8) {
    return Refuse();
  }
  ByteView cert = image.subspan(table.address, table.size);
  const std::optional<size_t> record_end = StrictRecordEnd(cert);
  if (!record_end) return Refuse();
  uint32_t length = Le32(cert, 0);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> h(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!h || EVP_DigestInit_ex(h.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(h.get(), image.data(), checksum) != 1 ||
      EVP_DigestUpdate(h.get(), image.data() + checksum + 4, security_entry - checksum - 4) != 1 ||
      EVP_DigestUpdate(h.get(), image.data() + security_entry + 8, table.address - security_entry - 8) != 1 ||
      EVP_DigestFinal_ex(h.get(), digest, &digest_len) != 1) {
    return Refuse();
  }
  const unsigned char* der = reinterpret_cast<const unsigned char*>(cert.data()) + 8;
  std::unique_ptr<PKCS7, P7Free> p7(d2i_PKCS7(nullptr, &der, static_cast<long>(length - 8)));
  // The SignedData is the whole of the record's DER object, which the table walk measured.
  if (!p7 || der != reinterpret_cast<const unsigned char*>(cert.data()) + *record_end) return Refuse();
  return VerifyPrimaryOrNested(p7.get(), ByteView(reinterpret_cast<const std::byte*>(digest), digest_len), profile, ctx);
}

Status VerifyMSIAuthenticode(ByteView package, const PublisherProfile& profile, const Context& ctx) {
  if (Status s = ValidateProfile(profile); !s) return s;
  Result<MSISignedContent> content = ReadMSISignedContent(package);
  if (!content) return Refuse();
  if (std::optional<Error> e = ctx.Err()) return Fail(*e);
  const unsigned char* der = reinterpret_cast<const unsigned char*>(content->signature.data());
  std::unique_ptr<PKCS7, P7Free> p7(d2i_PKCS7(nullptr, &der, static_cast<long>(content->signature.size())));
  // The signature stream holds the SignedData alone.
  if (!p7 || der != reinterpret_cast<const unsigned char*>(content->signature.data()) + content->signature.size()) {
    return Refuse();
  }
  return VerifyPrimaryOrNested(p7.get(), content->digest, profile, ctx);
}

Result<PinnedHandle> OpenRetained(const std::string& path) {
  // An absolute local path: not one of the implementation-defined "//" names, and without a
  // colon (the stream separator where the check also runs).
  if (path.empty() || path[0] != '/' || path.compare(0, 2, "//") == 0 || path.find(':') != std::string::npos) {
    return Fail(ErrPublisherAuthentication());
  }
  Result<PinnedHandle> file = PinnedHandle::Open(path, false);
  if (!file) return Fail(ErrPublisherAuthentication());
  Result<PinnedInfo> info = file->Info();
  if (!info || !info->regular || info->links != 1) return Fail(ErrPublisherAuthentication());
  Result<std::string> final_path = file->FinalPath();
  if (!final_path || final_path->empty() || final_path->size() > 32767 || CleanPath(*final_path) != CleanPath(path)) {
    return Fail(ErrPublisherAuthentication());
  }
  return file;
}

Status VerifyPublisherFile(const Context& ctx, const PinnedHandle& held, const PinnedHandle* signature,
                           const PublisherProfile& profile) {
  if (!held.valid()) return Refuse();
  if (Status s = ValidateProfile(profile); !s) return s;
  if (std::optional<Error> e = ctx.Err()) return Fail(*e);
  // The file the caller holds, opened again by its name: both must be the same object, and what
  // is checked is read through the new handle.
  Result<PinnedHandle> again = OpenRetained(held.path());
  if (!again || !SameObject(again->opened(), held.opened())) {
    return Refuse();
  }
  const PinnedHandle& file = *again;
  Result<Bytes> head = file.ReadPrefix(sizeof kCompoundFileMagic);
  if (!head) return Refuse();
  if (head->size() == sizeof kCompoundFileMagic &&
      std::memcmp(head->data(), kCompoundFileMagic, sizeof kCompoundFileMagic) == 0) {
    Result<Bytes> package = file.ReadPrefix(kMaxPackage + 1);
    if (!package || package->size() > kMaxPackage) return Refuse();
    if (std::optional<Error> e = ctx.Err()) return Fail(*e);
    return VerifyMSIAuthenticode(*package, profile, ctx);
  }
  bool pe = StartsLikePE(*head);
  if (pe) {
    Result<Bytes> image = file.ReadPrefix(kMaxContent + 1);
    if (!image || image->size() > kMaxContent) return Refuse();
    if (std::optional<Error> e = ctx.Err()) return Fail(*e);
    return VerifyAuthenticode(*image, profile, ctx);
  }
  if (!signature) return Refuse();
  if (Status s = signature->Recheck(); !s) return Refuse();
  Result<Bytes> content = file.ReadPrefix(kMaxContent + 1);
  Result<Bytes> sig = signature->ReadPrefix(kMaxSignature + 1);
  if (!content || !sig || content->size() > kMaxContent) return Refuse();
  if (std::optional<Error> e = ctx.Err()) return Fail(*e);
  return VerifyDetachedCMS(*content, *sig, profile);
}

}  // namespace kiv::platform
