#include "host/devinstall/signer.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"

namespace kiv::host::devinstall {

namespace {

constexpr const char* kRFC3161Timestamp = "1.3.6.1.4.1.311.3.3.1";
constexpr const char* kCodeSigning = "1.3.6.1.5.5.7.3.3";
constexpr size_t kFileLimit = size_t{1} << 20;

template <auto F>
struct Free {
  template <typename T>
  void operator()(T* p) const {
    F(p);
  }
};
using CertPtr = std::unique_ptr<X509, Free<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;

void FreeCerts(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertsPtr = std::unique_ptr<STACK_OF(X509), Free<FreeCerts>>;

Error OpenSSLError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error::New("development signing: " + what + ": " + text);
}

Result<Bytes> ReadBytes(const std::string& path) {
  Result<Bytes> bytes = durable::ReadFileBounded(path, kFileLimit);
  if (!bytes) return Fail(Error::Wrap("development signing: read " + path + ": ", bytes.error()));
  return bytes;
}

Result<std::string> ReadText(const std::string& path) {
  Result<Bytes> bytes = ReadBytes(path);
  if (!bytes) return Fail(bytes.error());
  return ToString(*bytes);
}

BioPtr MemoryOf(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Result<CertsPtr> ReadCerts(const std::string& path) {
  Result<std::string> text = ReadText(path);
  if (!text) return Fail(text.error());
  BioPtr in = MemoryOf(*text);
  CertsPtr certs(sk_X509_new_null());
  while (in && certs) {
    X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (!c) break;
    sk_X509_push(certs.get(), c);
  }
  ERR_clear_error();
  if (!certs || sk_X509_num(certs.get()) == 0) return Fail(Error::New("development signing: no certificate in " + path));
  return certs;
}

Result<CertPtr> ReadCert(const std::string& path) {
  Result<CertsPtr> certs = ReadCerts(path);
  if (!certs) return Fail(certs.error());
  return CertPtr(X509_dup(sk_X509_value(certs->get(), 0)));
}

// The key is parsed from the very bytes the file was read into, which are wiped before they are
// released: no copy of a private key's text outlives the parse.
Result<KeyPtr> ReadKey(const std::string& path) {
  Result<Bytes> text = ReadBytes(path);
  if (!text) return Fail(text.error());
  KeyPtr key;
  {
    BioPtr in(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    key.reset(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  }
  Wipe(*text);
  if (!key) return Fail(OpenSSLError("read key " + path));
  return key;
}

std::string DigestOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  return encoding::HexEncode(ByteView(reinterpret_cast<const std::byte*>(md), len));
}

// The signer's own usage: its extended key usage other than code signing.
std::string SignerUsage(X509* signer) {
  std::unique_ptr<EXTENDED_KEY_USAGE, Free<EXTENDED_KEY_USAGE_free>> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(signer, NID_ext_key_usage, nullptr, nullptr)));
  std::string usage;
  for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    char text[512];
    int n = OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(eku.get(), i), 1);
    if (n > 0 && n < static_cast<int>(sizeof text) && std::string_view(text, static_cast<size_t>(n)) != kCodeSigning) {
      usage.assign(text, static_cast<size_t>(n));
    }
  }
  return usage;
}

// A random serial number for each timestamp token.
ASN1_INTEGER* RandomSerial(TS_RESP_CTX*, void*) {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return nullptr;
  bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  ASN1_INTEGER* out = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  return out;
}

}  // namespace

struct DevSigner::Keys {
  CertPtr signer;
  std::string usage;
  KeyPtr signer_key;
  CertsPtr chain;
  CertPtr tsa;
  KeyPtr tsa_key;
};

DevSigner::DevSigner(std::unique_ptr<Keys> keys, std::string tsa_root_pem)
    : keys_(std::move(keys)), tsa_root_pem_(std::move(tsa_root_pem)) {}

DevSigner::~DevSigner() = default;

Result<std::unique_ptr<DevSigner>> DevSigner::Load(const std::string& folder) {
  auto keys = std::make_unique<Keys>();
  Result<CertPtr> signer = ReadCert(folder + "/signer.pem");
  if (!signer) return Fail(signer.error());
  keys->signer = std::move(*signer);
  keys->usage = SignerUsage(keys->signer.get());
  if (keys->usage.empty()) return Fail(Error::New("development signing: the signer carries no usage of its own"));
  Result<KeyPtr> signer_key = ReadKey(folder + "/signer.key");
  if (!signer_key) return Fail(signer_key.error());
  keys->signer_key = std::move(*signer_key);
  Result<CertsPtr> chain = ReadCerts(folder + "/chain.pem");
  if (!chain) return Fail(chain.error());
  if (sk_X509_num(chain->get()) != 3) return Fail(Error::New("development signing: chain.pem holds issuing, intermediate and root"));
  keys->chain = std::move(*chain);
  Result<CertPtr> tsa = ReadCert(folder + "/tsa.pem");
  if (!tsa) return Fail(tsa.error());
  keys->tsa = std::move(*tsa);
  Result<KeyPtr> tsa_key = ReadKey(folder + "/tsa.key");
  if (!tsa_key) return Fail(tsa_key.error());
  keys->tsa_key = std::move(*tsa_key);
  Result<std::string> tsa_root = ReadText(folder + "/tsa-root.pem");
  if (!tsa_root) return Fail(tsa_root.error());
  return std::unique_ptr<DevSigner>(new DevSigner(std::move(keys), std::move(*tsa_root)));
}

Result<Bytes> DevSigner::SignDetached(ByteView content) const {
  BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!data || content.size() > static_cast<size_t>(INT32_MAX)) return Fail(OpenSSLError("content"));
  const int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo_free>> cms(
      CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms) return Fail(OpenSSLError("sign"));
  CMS_SignerInfo* si = CMS_add1_signer(cms.get(), keys_->signer.get(), keys_->signer_key.get(), EVP_sha256(), flags);
  if (!si) return Fail(OpenSSLError("add signer"));
  for (int i = 0; i < sk_X509_num(keys_->chain.get()); ++i) {
    if (CMS_add1_cert(cms.get(), sk_X509_value(keys_->chain.get(), i)) != 1) return Fail(OpenSSLError("add chain"));
  }
  if (CMS_final(cms.get(), data.get(), nullptr, flags) != 1) return Fail(OpenSSLError("final"));

  // The timestamp over the signature value.
  ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  unsigned char imprint[EVP_MAX_MD_SIZE];
  unsigned int imprint_len = 0;
  if (!value || EVP_Digest(value->data, static_cast<size_t>(value->length), imprint, &imprint_len, EVP_sha256(),
                           nullptr) != 1) {
    return Fail(OpenSSLError("signature digest"));
  }
  std::unique_ptr<TS_REQ, Free<TS_REQ_free>> req(TS_REQ_new());
  std::unique_ptr<TS_MSG_IMPRINT, Free<TS_MSG_IMPRINT_free>> msg(TS_MSG_IMPRINT_new());
  std::unique_ptr<X509_ALGOR, Free<X509_ALGOR_free>> algo(X509_ALGOR_new());
  if (!req || !msg || !algo || X509_ALGOR_set0(algo.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1 ||
      TS_MSG_IMPRINT_set_algo(msg.get(), algo.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(msg.get(), imprint, static_cast<int>(imprint_len)) != 1 ||
      TS_REQ_set_version(req.get(), 1) != 1 || TS_REQ_set_msg_imprint(req.get(), msg.get()) != 1 ||
      TS_REQ_set_cert_req(req.get(), 1) != 1) {
    return Fail(OpenSSLError("timestamp request"));
  }
  BioPtr req_bio(BIO_new(BIO_s_mem()));
  if (!req_bio || i2d_TS_REQ_bio(req_bio.get(), req.get()) != 1) return Fail(OpenSSLError("timestamp request"));
  std::unique_ptr<TS_RESP_CTX, Free<TS_RESP_CTX_free>> tsa(TS_RESP_CTX_new());
  // The authority's policy is named under the hierarchy's own arc, the signer usage's.
  std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT_free>> policy(OBJ_txt2obj((keys_->usage + ".1").c_str(), 1));
  if (!tsa || !policy || TS_RESP_CTX_set_signer_cert(tsa.get(), keys_->tsa.get()) != 1 ||
      TS_RESP_CTX_set_signer_key(tsa.get(), keys_->tsa_key.get()) != 1 ||
      TS_RESP_CTX_set_signer_digest(tsa.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_ess_cert_id_digest(tsa.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_def_policy(tsa.get(), policy.get()) != 1 || TS_RESP_CTX_add_md(tsa.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_accuracy(tsa.get(), 1, 0, 0) != 1) {
    return Fail(OpenSSLError("timestamp authority"));
  }
  TS_RESP_CTX_set_serial_cb(tsa.get(), RandomSerial, nullptr);
  std::unique_ptr<TS_RESP, Free<TS_RESP_free>> resp(TS_RESP_create_response(tsa.get(), req_bio.get()));
  TS_STATUS_INFO* status = resp ? TS_RESP_get_status_info(resp.get()) : nullptr;
  PKCS7* token = resp ? TS_RESP_get_token(resp.get()) : nullptr;
  if (!status || ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(status)) != TS_STATUS_GRANTED || !token) {
    return Fail(OpenSSLError("timestamp response"));
  }
  unsigned char* token_der = nullptr;
  int token_len = i2d_PKCS7(token, &token_der);
  if (token_len <= 0) return Fail(OpenSSLError("timestamp token"));
  int added = CMS_unsigned_add1_attr_by_txt(si, kRFC3161Timestamp, V_ASN1_SEQUENCE, token_der, token_len);
  OPENSSL_free(token_der);
  if (added != 1) return Fail(OpenSSLError("timestamp attribute"));

  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) return Fail(OpenSSLError("encode"));
  char* bytes = nullptr;
  long n = BIO_get_mem_data(out.get(), &bytes);
  if (n <= 0) return Fail(OpenSSLError("encode"));
  return Bytes(reinterpret_cast<const std::byte*>(bytes), reinterpret_cast<const std::byte*>(bytes) + n);
}

Result<platform::PublisherProfile> DevSigner::Profile() const {
  platform::PublisherProfile p;
  X509_NAME* subject = X509_get_subject_name(keys_->signer.get());
  int at = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (at < 0) return Fail(Error::New("development signing: the signer names no organizational unit"));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (len < 0) return Fail(OpenSSLError("organizational unit"));
  p.publisher_id.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  p.eku_oid = keys_->usage;
  p.issuing_sha256 = DigestOf(sk_X509_value(keys_->chain.get(), 0));
  p.intermediate_sha256 = DigestOf(sk_X509_value(keys_->chain.get(), 1));
  p.root_sha256 = DigestOf(sk_X509_value(keys_->chain.get(), 2));
  p.timestamp_roots_pem = tsa_root_pem_;
  return p;
}

}  // namespace kiv::host::devinstall
