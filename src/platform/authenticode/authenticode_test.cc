#include "platform/authenticode/authenticode.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "platform/pe/pe_builder_test_util.h"
#include "platform/roots/temp_root.h"

namespace kiv::platform {
namespace {

constexpr const char* kEKU = "1.3.6.1.4.1.55555.1.7";
constexpr const char* kPublisher = "KIVPUBLISHER0001";

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

// Certificates made with the openssl command line: a root, an intermediate, and leaves signed
// by the intermediate.
class Signing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<TempRoot> root = TempRoot::Make(false);
    ASSERT_TRUE(root);
    dir_ = new TempRoot(std::move(*root));
    std::string d = dir_->path();
    std::ofstream(d + "/ca.ext") << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                                 << "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
    std::ofstream(d + "/leaf.ext") << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                   << "extendedKeyUsage=" << kEKU << "\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
    std::ofstream(d + "/plain.ext") << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                    << "extendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
    ASSERT_EQ(Sh("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key -out root.pem "
                 "-days 30 -subj /CN=KIV-Root -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"), 0);
    ASSERT_EQ(Sh("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.pem "
                 "-days 30 -subj /CN=Other-Root -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"), 0);
    ASSERT_EQ(Sh("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout int.key -out int.csr -subj /CN=KIV-Intermediate && "
                 "openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -CAcreateserial -out int.pem -days 30 -extfile ca.ext"), 0);
    auto leaf = [&](const std::string& name, const std::string& subj, const std::string& ext) {
      ASSERT_EQ(Sh("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
                   ".csr -subj " + subj + " && openssl x509 -req -in " + name + ".csr -CA int.pem -CAkey int.key -CAcreateserial -out " +
                   name + ".pem -days 30 -extfile " + ext),
                0);
    };
    leaf("leaf", std::string("/CN=KIV/OU=") + kPublisher, "leaf.ext");
    leaf("wrongou", "/CN=KIV/OU=SOMEONEELSE00001", "leaf.ext");
    leaf("noeku", std::string("/CN=KIV/OU=") + kPublisher, "plain.ext");
    std::ofstream(d + "/chain.pem") << Read(d + "/int.pem") << Read(d + "/root.pem");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Digest(const std::string& pem) {
    std::string d = dir_->path();
    EXPECT_EQ(Sh("cd " + d + " && openssl x509 -in " + pem + " -outform DER -out digest.der"), 0);
    std::string der = Read(d + "/digest.der");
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

  // Signs content with a leaf, detached, embedding the given chain file.
  static std::string Sign(const std::string& content, const std::string& leaf, const std::string& chain = "chain.pem") {
    std::string d = dir_->path();
    std::ofstream(d + "/content.bin", std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(Sh("cd " + d + " && openssl cms -sign -binary -in content.bin -signer " + leaf + ".pem -inkey " + leaf +
                 ".key -certfile " + chain + " -outform DER -out sig.der"),
              0);
    return Read(d + "/sig.der");
  }

  PublisherProfile Profile() { return {kPublisher, kEKU, Digest("root.pem"), Digest("int.pem")}; }

  static TempRoot* dir_;
};
TempRoot* Signing::dir_ = nullptr;

TEST_F(Signing, DetachedSignatureOfThePinnedPublisherPasses) {
  std::string content = "\x7f" "ELF program bytes";
  std::string sig = Sign(content, "leaf");
  EXPECT_TRUE(VerifyDetachedCMS(AsBytes(content), AsBytes(sig), Profile()));
}

TEST_F(Signing, EverythingElseIsRefused) {
  std::string content = "\x7f" "ELF program bytes";
  std::string good = Sign(content, "leaf");
  PublisherProfile other_root = Profile();
  other_root.root_sha256 = Digest("other.pem");
  PublisherProfile other_int = Profile();
  other_int.intermediate_sha256 = Digest("root.pem");
  PublisherProfile other_id = Profile();
  other_id.publisher_id = "SOMEONEELSE00001";
  PublisherProfile other_eku = Profile();
  other_eku.eku_oid = "1.3.6.1.4.1.55555.1.8";
  PublisherProfile bad_profile = Profile();
  bad_profile.publisher_id = "short";
  struct Case {
    const char* name;
    std::string content;
    std::string sig;
    PublisherProfile profile;
  } cases[] = {
      {"changed content", content + "x", good, Profile()},
      {"another root pinned", content, good, other_root},
      {"another intermediate pinned", content, good, other_int},
      {"another publisher pinned", content, good, other_id},
      {"another usage pinned", content, good, other_eku},
      {"malformed profile", content, good, bad_profile},
      {"signer of another unit", content, Sign(content, "wrongou"), Profile()},
      {"signer without the usage", content, Sign(content, "noeku"), Profile()},
      {"chain without the intermediate", content, Sign(content, "leaf", "root.pem"), Profile()},
      {"truncated signature", content, good.substr(0, good.size() / 2), Profile()},
      {"empty signature", content, "", Profile()},
  };
  for (const Case& c : cases) {
    Status s = VerifyDetachedCMS(AsBytes(c.content), AsBytes(c.sig), c.profile);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrPublisherAuthentication())) << c.name;
  }
}

// A PE image written by the test, signed with osslsigncode.
TEST_F(Signing, EmbeddedPESignature) {
  std::string d = dir_->path();
  testing::PESpec spec;
  spec.imports = {"kernel32.dll"};
  std::ofstream(d + "/u.exe", std::ios::binary) << testing::BuildPE(spec);
  std::ofstream(d + "/signchain.pem") << Read(d + "/leaf.pem") << Read(d + "/int.pem") << Read(d + "/root.pem");
  ASSERT_EQ(Sh("cd " + d + " && rm -f s.exe && osslsigncode sign -certs signchain.pem -key leaf.key -h sha256 -in u.exe -out s.exe"), 0);
  std::string signed_pe = Read(d + "/s.exe");
  ASSERT_GT(signed_pe.size(), Read(d + "/u.exe").size());
  Status ok = VerifyAuthenticode(AsBytes(signed_pe), Profile());
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Text());

  std::string changed = signed_pe;
  changed[0x200 + 30] ^= 1;  // a byte of the section's data
  std::string checksum_only = signed_pe;
  checksum_only[0x44 + 20 + 64] ^= 1;  // the checksum is not covered
  PublisherProfile other_id = Profile();
  other_id.publisher_id = "SOMEONEELSE00001";
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(changed), Profile())) << "changed image bytes";
  EXPECT_TRUE(VerifyAuthenticode(AsBytes(checksum_only), Profile())) << "the checksum is outside the digest";
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(Read(d + "/u.exe")), Profile())) << "unsigned";
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(signed_pe + "x"), Profile())) << "bytes after the certificate table";
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(signed_pe), other_id)) << "another publisher pinned";

  ASSERT_EQ(Sh("cd " + d + " && rm -f w.exe && osslsigncode sign -certs signchain.pem -key leaf.key -h sha256 -in u.exe -out w.exe"), 0);
  std::ofstream(d + "/wrongchain.pem") << Read(d + "/wrongou.pem") << Read(d + "/int.pem") << Read(d + "/root.pem");
  ASSERT_EQ(Sh("cd " + d + " && rm -f w.exe && osslsigncode sign -certs wrongchain.pem -key wrongou.key -h sha256 -in u.exe -out w.exe"), 0);
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(Read(d + "/w.exe")), Profile())) << "a signer of another unit";
}

// Dual-signed images: the primary signature or one of at most eight nested ones must pass.
TEST_F(Signing, NestedSignatures) {
  std::string d = dir_->path();
  testing::PESpec spec;
  spec.imports = {"kernel32.dll"};
  std::ofstream(d + "/n.exe", std::ios::binary) << testing::BuildPE(spec);
  std::ofstream(d + "/goodchain.pem") << Read(d + "/leaf.pem") << Read(d + "/int.pem") << Read(d + "/root.pem");
  std::ofstream(d + "/badchain.pem") << Read(d + "/wrongou.pem") << Read(d + "/int.pem") << Read(d + "/root.pem");
  // Signs (or, with nest, adds a nested signature to) the image `from` into `to`.
  auto sign = [&](const std::string& from, const std::string& to, bool good, const std::string& hash, bool nest) {
    std::string who = good ? "-certs goodchain.pem -key leaf.key" : "-certs badchain.pem -key wrongou.key";
    return Sh("cd " + d + " && rm -f " + to + " && osslsigncode sign " + (nest ? "-nest " : "") + who + " -h " + hash +
              " -in " + from + " -out " + to) == 0;
  };
  // A chain of signatures, primary first: true for a signer of the pinned publisher.
  auto image = [&](const std::vector<bool>& signers, const std::string& primary_hash = "sha256") {
    std::string from = "n.exe";
    for (size_t i = 0; i < signers.size(); ++i) {
      std::string to = "n" + std::to_string(i) + ".exe";
      EXPECT_TRUE(sign(from, to, signers[i], i == 0 ? primary_hash : "sha256", i > 0)) << "signature " << i;
      from = to;
    }
    return Read(d + "/" + from);
  };
  struct Case {
    const char* name;
    std::string image;
    bool accepted;
  } cases[] = {
      {"another publisher's primary, the pinned publisher nested", image({false, true}), true},
      {"the pinned publisher's primary, another nested", image({true, false}), true},
      {"a SHA-1 primary of the pinned publisher, a SHA-256 one nested", image({true, true}, "sha1"), true},
      {"a SHA-1 primary of the pinned publisher alone", image({true}, "sha1"), false},
      {"no signature of the pinned publisher", image({false, false, false}), false},
      {"the pinned publisher as the eighth nested signature",
       image({false, false, false, false, false, false, false, false, true}), true},
      {"nine nested signatures, one of the pinned publisher",
       image({false, false, false, false, false, false, false, false, false, true}), false},
      {"nine nested signatures beside a good primary",
       image({true, false, false, false, false, false, false, false, false, false}), false},
  };
  for (const Case& c : cases) {
    Status s = VerifyAuthenticode(AsBytes(c.image), Profile());
    EXPECT_EQ(bool(s), c.accepted) << c.name;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrPublisherAuthentication())) << c.name;
    }
  }
  // A nested signature is checked against the image too: changing a byte the digest covers
  // refuses an image whose only good signature is nested.
  std::string changed = image({false, true});
  changed[0x200 + 30] ^= 1;
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(changed), Profile()));
}

TEST_F(Signing, FileCheckReadsThroughTheHeldHandles) {
  std::string d = dir_->path();
  std::string content = "\x7f" "ELF the program";
  std::ofstream(d + "/prog", std::ios::binary) << content;
  std::ofstream(d + "/prog.p7s", std::ios::binary) << Sign(content, "leaf");
  Result<PinnedHandle> file = PinnedHandle::Open(d + "/prog", false);
  Result<PinnedHandle> sig = PinnedHandle::Open(d + "/prog.p7s", false);
  ASSERT_TRUE(file && sig);
  EXPECT_TRUE(VerifyPublisherFile(Context::Background(), *file, &*sig, Profile()));
  EXPECT_FALSE(VerifyPublisherFile(Context::Background(), *file, nullptr, Profile())) << "no signature";
  std::ofstream(d + "/pe", std::ios::binary) << "MZ unsigned image";
  Result<PinnedHandle> pe = PinnedHandle::Open(d + "/pe", false);
  ASSERT_TRUE(pe);
  EXPECT_FALSE(VerifyPublisherFile(Context::Background(), *pe, &*sig, Profile()));
}

}  // namespace
}  // namespace kiv::platform
