#include "platform/authenticode/signing_test_util.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/sha.h>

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
              issued("tsa", "/CN=KIV-Test-TSA", "tsaroot", "tsa.ext");
  if (!made) return nullptr;
  std::string in = ReadFile(d + "/int.pem"), root = ReadFile(d + "/root.pem"), issuing = ReadFile(d + "/issuing.pem");
  std::ofstream(d + "/chain.pem") << issuing << in << root;
  std::ofstream(d + "/chain-short.pem") << in << root;
  std::ofstream(d + "/chain-long.pem") << ReadFile(d + "/extra.pem") << issuing << in << root;
  std::ofstream(d + "/tsachain.pem") << ReadFile(d + "/tsa.pem") << ReadFile(d + "/tsaroot.pem");
  for (const char* s : {"leaf", "wrongou", "noeku", "short", "long"}) {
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
         ".pem -inkey " + o.signer + ".key -certfile " + ChainFile(o.signer) + " -outform DER -out sig.der") != 0) {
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
    ok = Sh("cd " + d + " && openssl ts -query -data sigvalue.bin -sha256 -cert -no_nonce -out q.tsq && "
            "openssl ts -reply -config ts.cnf -queryfile q.tsq -inkey tsa.key -signer tsa.pem -token_out -out token.der") == 0;
    std::string token = ReadFile(d + "/token.der");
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

bool SigningPKI::SignPE(const std::string& in, const std::string& out, const std::string& signer,
                        const std::string& hash, bool nest, bool timestamp) const {
  std::string cmd = "cd " + dir_ + " && rm -f " + out + " && osslsigncode sign " + (nest ? "-nest " : "") + "-certs " +
                    signer + "-full.pem -key " + signer + ".key -h " + hash;
  if (timestamp) cmd += " -TSA-certs tsachain.pem -TSA-key tsa.key";
  return Sh(cmd + " -in " + in + " -out " + out) == 0;
}

}  // namespace kiv::platform::testing
