#include "platform/authenticode/signing_testing.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kiv::platform::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Sh(const std::string& cmd) { return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()); }

std::string CertificateSHA256(const std::string& dir, const std::string& pem) {
  EXPECT_EQ(Sh("cd " + dir + " && openssl x509 -in " + pem + " -outform DER -out digest.der"), 0);
  std::string der = ReadFile(dir + "/digest.der");
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

namespace {

constexpr const char* kKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

// The certificates above each signer, in the order osslsigncode and openssl cms take them.
std::string ChainFile(const std::string& signer) {
  if (signer == "short") return "chain-short.pem";
  if (signer == "long") return "chain-long.pem";
  return "chain.pem";
}

// A copy of the certificate `from` whose validity runs between the two offsets (seconds from
// now), signed again by `ca`.
bool Redated(const std::string& d, const std::string& from, const std::string& to, const std::string& ca,
             long not_before, long not_after) {
  BIO* in = BIO_new_file((d + "/" + from + ".pem").c_str(), "r");
  BIO* key_in = BIO_new_file((d + "/" + ca + ".key").c_str(), "r");
  X509* cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_in ? PEM_read_bio_PrivateKey(key_in, nullptr, nullptr, nullptr) : nullptr;
  BIO* out = BIO_new_file((d + "/" + to + ".pem").c_str(), "w");
  bool ok = cert && key && out && X509_gmtime_adj(X509_getm_notBefore(cert), not_before) &&
            X509_gmtime_adj(X509_getm_notAfter(cert), not_after) && X509_sign(cert, key, EVP_sha256()) > 0 &&
            PEM_write_bio_X509(out, cert) == 1;
  BIO_free(in);
  BIO_free(key_in);
  BIO_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

std::unique_ptr<SigningPKI> SigningPKI::Make(const std::string& dir) {
  std::unique_ptr<SigningPKI> pki(new SigningPKI(dir));
  const std::string& d = dir;
  std::ofstream(d + "/ca.ext") << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                               << "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
  std::ofstream(d + "/leaf.ext") << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                 << "extendedKeyUsage=codeSigning," << kTestEKU
                                 << "\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
  std::ofstream(d + "/plain.ext") << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                  << "extendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
  std::ofstream(d + "/tsa.ext") << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                << "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
  std::ofstream(d + "/ts.cnf") << "[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\nserial = " << d
                               << "/tsaserial\nsigner_digest = sha256\ndefault_policy = 1.3.6.1.4.1.55555.2.1\n"
                               << "digests = sha1, sha256\naccuracy = secs:1\nordering = no\ntsa_name = no\n"
                               << "ess_cert_id_chain = no\ness_cert_id_alg = sha256\n";
  std::ofstream(d + "/tsaserial") << "01\n";
  auto ok = [&](const std::string& cmd) {
    int rc = Sh("cd " + d + " && " + cmd);
    EXPECT_EQ(rc, 0) << cmd;
    return rc == 0;
  };
  auto self_signed = [&](const std::string& name, const std::string& cn) {
    return ok(std::string("openssl req -x509 ") + kKey + " -keyout " + name + ".key -out " + name + ".pem -days 30 -subj /CN=" +
              cn + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  };
  auto issued = [&](const std::string& name, const std::string& subj, const std::string& ca, const std::string& ext) {
    return ok(std::string("openssl req ") + kKey + " -keyout " + name + ".key -out " + name + ".csr -subj " + subj +
              " && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
              name + ".pem -days 30 -extfile " + ext);
  };
  const std::string unit = std::string("/CN=KIV/OU=") + kTestPublisher;
  bool made = self_signed("root", "KIV-Root") && self_signed("other", "Other-Root") &&
              issued("int", "/CN=KIV-Intermediate", "root", "ca.ext") && issued("issuing", "/CN=KIV-Issuing", "int", "ca.ext") &&
              issued("extra", "/CN=KIV-Extra", "issuing", "ca.ext") && issued("leaf", unit, "issuing", "leaf.ext") &&
              issued("wrongou", "/CN=KIV/OU=SOMEONEELSE00001", "issuing", "leaf.ext") &&
              issued("noeku", unit, "issuing", "plain.ext") && issued("short", unit, "int", "leaf.ext") &&
              issued("long", unit, "extra", "leaf.ext") && self_signed("tsaroot", "KIV-Test-TSA-Root") &&
              issued("tsa", "/CN=KIV-Test-TSA", "tsaroot", "tsa.ext") &&
              ok("openssl req -new -key issuing.key -subj /CN=KIV-Issuing -out issuing2.csr && openssl x509 -req -in "
                 "issuing2.csr -CA int.pem -CAkey int.key -CAcreateserial -out issuing2.pem -days 30 -extfile ca.ext") &&
              Redated(d, "leaf", "future", "issuing", 86400, 2 * 86400) &&
              Redated(d, "leaf", "expired", "issuing", -2 * 86400, -86400) && ok("cp leaf.key future.key && cp leaf.key expired.key");
  EXPECT_TRUE(made);
  if (!made) return nullptr;
  std::string in = ReadFile(d + "/int.pem"), root = ReadFile(d + "/root.pem"), issuing = ReadFile(d + "/issuing.pem");
  std::ofstream(d + "/chain.pem") << issuing << in << root;
  std::ofstream(d + "/chain-short.pem") << in << root;
  std::ofstream(d + "/chain-long.pem") << ReadFile(d + "/extra.pem") << issuing << in << root;
  std::ofstream(d + "/chain-issuing2.pem") << ReadFile(d + "/issuing2.pem") << in << root;
  std::ofstream(d + "/tsachain.pem") << ReadFile(d + "/tsa.pem") << ReadFile(d + "/tsaroot.pem");
  for (const char* s : {"leaf", "wrongou", "noeku", "short", "long", "future", "expired"}) {
    std::ofstream(d + "/" + s + "-full.pem") << ReadFile(d + "/" + s + ".pem") << ReadFile(d + "/" + ChainFile(s));
  }
  return pki;
}

PublisherProfile SigningPKI::Profile() const {
  return {kTestPublisher,
          kTestEKU,
          CertificateSHA256(dir_, "root.pem"),
          CertificateSHA256(dir_, "int.pem"),
          CertificateSHA256(dir_, "issuing.pem"),
          ReadFile(dir_ + "/tsaroot.pem")};
}

std::string SigningPKI::SignDetached(const std::string& content, const Detached& o) const {
  const std::string& d = dir_;
  std::ofstream(d + "/content.bin", std::ios::binary | std::ios::trunc) << content;
  if (Sh("cd " + d + " && openssl cms -sign -binary -md " + o.digest + " -in content.bin -signer " + o.signer +
         ".pem -inkey " + o.signer + ".key -certfile " + (o.chain.empty() ? ChainFile(o.signer) : o.chain) +
         " -outform DER -out sig.der") != 0) {
    ADD_FAILURE() << "openssl cms -sign";
    return {};
  }
  std::string der = ReadFile(d + "/sig.der");
  BIO* in = BIO_new_mem_buf(der.data(), static_cast<int>(der.size()));
  CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
  BIO_free(in);
  if (!cms) {
    ADD_FAILURE() << "the signature does not decode";
    return {};
  }
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  std::ofstream(d + "/sigvalue.bin", std::ios::binary | std::ios::trunc)
      << std::string(reinterpret_cast<const char*>(value->data), static_cast<size_t>(value->length));
  bool ok = true;
  for (int i = 0; i < o.timestamps && ok; ++i) {
    ok = Sh("cd " + d + " && openssl ts -query -data " + (o.timestamp_content ? "content.bin" : "sigvalue.bin") +
            " -sha256 -cert -no_nonce -out q.tsq && "
            "openssl ts -reply -config ts.cnf -queryfile q.tsq -inkey tsa.key -signer tsa.pem -token_out -out token.der") == 0;
    std::string token = ReadFile(d + "/token.der");
    if (ok && o.token_signers > 1) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(token.data());
      PKCS7* t = d2i_PKCS7(nullptr, &p, static_cast<long>(token.size()));
      STACK_OF(PKCS7_SIGNER_INFO)* signers = t ? PKCS7_get_signer_info(t) : nullptr;
      for (int k = 1; signers && k < o.token_signers; ++k) {
        sk_PKCS7_SIGNER_INFO_push(signers, static_cast<PKCS7_SIGNER_INFO*>(ASN1_item_dup(
                                               ASN1_ITEM_rptr(PKCS7_SIGNER_INFO), sk_PKCS7_SIGNER_INFO_value(signers, 0))));
      }
      unsigned char* der = nullptr;
      int n = signers ? i2d_PKCS7(t, &der) : -1;
      ok = n > 0;
      if (ok) token.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
      PKCS7_free(t);
    }
    ok = ok && CMS_unsigned_add1_attr_by_txt(si, "1.3.6.1.4.1.311.3.3.1", V_ASN1_SEQUENCE, token.data(),
                                             static_cast<int>(token.size())) == 1;
  }
  if (ok && o.pkcs9_countersignature) {
    static const unsigned char kEmpty[] = {0x30, 0x00};
    ok = CMS_unsigned_add1_attr_by_txt(si, "1.2.840.113549.1.9.6", V_ASN1_SEQUENCE, kEmpty, sizeof kEmpty) == 1;
  }
  std::string out;
  BIO* mem = BIO_new(BIO_s_mem());
  if (ok && mem && i2d_CMS_bio(mem, cms) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    out.assign(data, static_cast<size_t>(n));
  } else {
    ADD_FAILURE() << "timestamping the signature";
  }
  BIO_free(mem);
  CMS_ContentInfo_free(cms);
  return out;
}

namespace {

// DER: a tag, its definite length and the body.
std::string Tlv(unsigned char tag, const std::string& body) {
  std::string out(1, static_cast<char>(tag));
  size_t n = body.size();
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xff));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + body;
}

std::string OidDer(const char* dotted) {
  ASN1_OBJECT* obj = OBJ_txt2obj(dotted, 1);
  std::string out;
  unsigned char* der = nullptr;
  int n = obj ? i2d_ASN1_OBJECT(obj, &der) : -1;
  if (n > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  ASN1_OBJECT_free(obj);
  return out;
}

void PutLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xff);
}

constexpr const char* kIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";

}  // namespace

std::string EditPESignature(const std::string& image, const std::function<bool(PKCS7*)>& edit) {
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(image[at + static_cast<size_t>(i)]);
    return v;
  };
  if (image.size() < 0x40) {
    ADD_FAILURE() << "not an image";
    return {};
  }
  size_t security = size_t{le32(0x3C)} + 24 + 112 + 8 * 4;
  size_t address = security + 8 <= image.size() ? le32(security) : 0;
  if (address == 0 || address + 8 > image.size()) {
    ADD_FAILURE() << "no certificate table";
    return {};
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(image.data()) + address + 8;
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(image.size() - address - 8));
  unsigned char* der = nullptr;
  int n = p7 && edit(p7) ? i2d_PKCS7(p7, &der) : -1;
  PKCS7_free(p7);
  if (n <= 0) {
    OPENSSL_free(der);
    ADD_FAILURE() << "editing the signature";
    return {};
  }
  std::string table = image.substr(address, 8) + std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  PutLe32(table, 0, static_cast<uint32_t>(table.size()));
  while (table.size() % 8 != 0) table += '\0';
  std::string out = image.substr(0, address);
  PutLe32(out, security + 4, static_cast<uint32_t>(table.size()));
  return out + table;
}

std::string SigningPKI::CraftPE(const std::string& in, const Crafted& o) const {
  const std::string& d = dir_;
  std::string image = ReadFile(d + "/" + in);
  while (image.size() % 8 != 0) image += '\0';
  if (image.size() < 0x40) {
    ADD_FAILURE() << "not an image";
    return {};
  }
  uint32_t lfanew = static_cast<uint32_t>(static_cast<unsigned char>(image[0x3C])) |
                    static_cast<uint32_t>(static_cast<unsigned char>(image[0x3D])) << 8;
  size_t checksum = size_t{lfanew} + 24 + 64;
  size_t security = size_t{lfanew} + 24 + 112 + 8 * 4;
  // The image digest, over everything but the checksum and the certificate-table entry.
  const EVP_MD* md = EVP_get_digestbyname(o.indirect_digest.c_str());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_MD_CTX* h = EVP_MD_CTX_new();
  bool ok = md && h && EVP_DigestInit_ex(h, md, nullptr) == 1 && EVP_DigestUpdate(h, image.data(), checksum) == 1 &&
            EVP_DigestUpdate(h, image.data() + checksum + 4, security - checksum - 4) == 1 &&
            EVP_DigestUpdate(h, image.data() + security + 8, image.size() - security - 8) == 1 &&
            EVP_DigestFinal_ex(h, digest, &digest_len) == 1;
  EVP_MD_CTX_free(h);
  if (!ok) {
    ADD_FAILURE() << "image digest";
    return {};
  }
  char md_oid[128];
  if (OBJ_obj2txt(md_oid, sizeof md_oid, OBJ_nid2obj(EVP_MD_get_type(md)), 1) <= 0) {
    ADD_FAILURE() << "digest identifier";
    return {};
  }
  // SpcIndirectDataContent { SpcAttributeTypeAndOptionalValue (PE image data), DigestInfo }.
  std::string pe_data = Tlv(0x30, OidDer("1.3.6.1.4.1.311.2.1.15") +
                                      Tlv(0x30, std::string("\x03\x01\x00", 3) + Tlv(0xA0, Tlv(0xA2, Tlv(0x80, "")))));
  std::string digest_info =
      Tlv(0x30, Tlv(0x30, OidDer(md_oid) + std::string("\x05\x00", 2)) +
                    Tlv(0x04, std::string(reinterpret_cast<char*>(digest), digest_len)));
  std::string body = pe_data + digest_info;
  std::string indirect = o.indefinite ? std::string("\x30\x80", 2) + body + std::string(2, '\0') : Tlv(0x30, body);
  std::string signed_bytes = o.indefinite ? std::string() : body;

  // The signature over the content, made with a data content first and the indirect data put
  // in its place afterwards.
  BIO* cert_bio = BIO_new_file((d + "/" + o.signer + ".pem").c_str(), "r");
  BIO* key_bio = BIO_new_file((d + "/" + o.signer + ".key").c_str(), "r");
  BIO* chain_bio = BIO_new_file((d + "/" + o.signer + "-full.pem").c_str(), "r");
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  PKCS7* p7 = PKCS7_new();
  PKCS7_SIGNER_INFO* si = nullptr;
  ok = cert && key && p7 && PKCS7_set_type(p7, NID_pkcs7_signed) == 1 &&
       (si = PKCS7_add_signature(p7, cert, key, EVP_sha256())) != nullptr &&
       PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_txt2obj(kIndirectDataOid, 1)) == 1;
  while (ok && chain_bio) {
    X509* c = PEM_read_bio_X509(chain_bio, nullptr, nullptr, nullptr);
    if (!c) break;
    ok = PKCS7_add_certificate(p7, c) == 1;
    X509_free(c);
  }
  ok = ok && PKCS7_content_new(p7, NID_pkcs7_data) == 1;
  BIO* sign_bio = ok ? PKCS7_dataInit(p7, nullptr) : nullptr;
  ok = sign_bio && (signed_bytes.empty() || BIO_write(sign_bio, signed_bytes.data(), static_cast<int>(signed_bytes.size())) ==
                                                static_cast<int>(signed_bytes.size())) &&
       PKCS7_dataFinal(p7, sign_bio) == 1;
  BIO_free_all(sign_bio);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  BIO_free(chain_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  PKCS7* inner = ok ? PKCS7_new() : nullptr;
  ASN1_STRING* seq = ok ? ASN1_STRING_new() : nullptr;
  ok = inner && seq && ASN1_STRING_set(seq, indirect.data(), static_cast<int>(indirect.size())) == 1 &&
       (inner->type = OBJ_txt2obj(kIndirectDataOid, 1)) != nullptr && (inner->d.other = ASN1_TYPE_new()) != nullptr;
  if (ok) {
    ASN1_TYPE_set(inner->d.other, V_ASN1_SEQUENCE, seq);
    seq = nullptr;
    ok = PKCS7_set_content(p7, inner) == 1;
    if (ok) inner = nullptr;
  }
  ASN1_STRING_free(seq);
  PKCS7_free(inner);

  // The timestamp over the signature value.
  if (ok) {
    std::ofstream(d + "/sigvalue.bin", std::ios::binary | std::ios::trunc)
        << std::string(reinterpret_cast<const char*>(si->enc_digest->data), static_cast<size_t>(si->enc_digest->length));
    ok = Sh("cd " + d + " && openssl ts -query -data sigvalue.bin -sha256 -cert -no_nonce -out q.tsq && "
            "openssl ts -reply -config ts.cnf -queryfile q.tsq -inkey tsa.key -signer tsa.pem -token_out -out token.der") == 0;
  }
  std::string token = ok ? ReadFile(d + "/token.der") : std::string();
  X509_ATTRIBUTE* attr = ok ? X509_ATTRIBUTE_create_by_txt(nullptr, "1.3.6.1.4.1.311.3.3.1", V_ASN1_SEQUENCE,
                                                           reinterpret_cast<const unsigned char*>(token.data()),
                                                           static_cast<int>(token.size()))
                            : nullptr;
  ok = attr && (si->unauth_attr || (si->unauth_attr = sk_X509_ATTRIBUTE_new_null()) != nullptr) &&
       sk_X509_ATTRIBUTE_push(si->unauth_attr, attr) > 0;
  if (!ok) X509_ATTRIBUTE_free(attr);
  unsigned char* der = nullptr;
  int der_len = ok ? i2d_PKCS7(p7, &der) : -1;
  PKCS7_free(p7);
  if (der_len <= 0) {
    OPENSSL_free(der);
    ADD_FAILURE() << "crafting the signature";
    return {};
  }
  // WIN_CERTIFICATE { length, revision 2.0, PKCS#7 }, padded to eight bytes, as the last thing
  // in the file.
  std::string table(8, '\0');
  table += std::string(reinterpret_cast<char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);
  PutLe32(table, 0, static_cast<uint32_t>(table.size()));
  table[4] = '\x00';
  table[5] = '\x02';
  table[6] = '\x02';
  table[7] = '\x00';
  while (table.size() % 8 != 0) table += '\0';
  PutLe32(image, security, static_cast<uint32_t>(image.size()));
  PutLe32(image, security + 4, static_cast<uint32_t>(table.size()));
  return image + table;
}

bool SigningPKI::SignPE(const std::string& in, const std::string& out, const std::string& signer,
                        const std::string& hash, bool nest, bool timestamp, const std::string& extra) const {
  std::string cmd = "cd " + dir_ + " && rm -f " + out + " && osslsigncode sign " + (nest ? "-nest " : "") + "-certs " +
                    signer + "-full.pem -key " + signer + ".key -h " + hash;
  if (timestamp) cmd += " -TSA-certs tsachain.pem -TSA-key tsa.key";
  if (!extra.empty()) cmd += " " + extra;
  return Sh(cmd + " -in " + in + " -out " + out) == 0;
}

std::string WixPackageSource(const std::string& package_attributes, const std::string& extra) {
  return R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="KIV Stage Test" Language="1033" Version="1.0.0" Manufacturer="KIV"
           UpgradeCode="12345678-1234-1234-1234-123456789012">
    <Package InstallerVersion="200" Compressed="yes" )" +
         package_attributes + R"( />
    <Media Id="1" Cabinet="stage.cab" EmbedCab="yes" />
    )" + extra + R"(
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="KIV">
          <Component Id="Main" Guid="12345678-1234-1234-1234-123456789013">
            <File Id="payload" Source="payload.txt" />
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Staged" Level="1"><ComponentRef Id="Main" /></Feature>
  </Product>
</Wix>
)";
}

std::unique_ptr<SigningFolder> MakeSigningFolder() {
  Result<TempRoot> root = TempRoot::Make(false);
  EXPECT_TRUE(root);
  if (!root) return nullptr;
  std::unique_ptr<SigningPKI> pki = SigningPKI::Make(root->path());
  if (!pki) return nullptr;
  return std::make_unique<SigningFolder>(SigningFolder{std::move(*root), std::move(pki)});
}

}  // namespace kiv::platform::testing
