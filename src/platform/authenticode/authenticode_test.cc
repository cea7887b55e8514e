#include "platform/authenticode/authenticode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "platform/authenticode/signing_testing.h"
#include "platform/pe/pe_builder_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::platform {
namespace {

using testing::ReadFile;
using testing::SigningPKI;

// One hierarchy for the suite: making certificates is the slow part.
class Signing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = testing::MakeSigningFolder().release();
    ASSERT_NE(folder_, nullptr);
    pki_ = folder_->pki.get();
    testing::PESpec spec;
    spec.imports = {"kernel32.dll"};
    std::ofstream(folder_->dir() + "/u.exe", std::ios::binary) << testing::BuildPE(spec);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(pki_, nullptr); }

  static PublisherProfile Profile() { return pki_->Profile(); }
  static std::string Dir() { return folder_->dir(); }

  // A chain of signatures over the unsigned image, primary first: each the signer's name.
  static std::string SignedImage(const std::vector<std::string>& signers, const std::string& primary_hash = "sha256",
                                 bool timestamp = true) {
    std::string from = "u.exe";
    for (size_t i = 0; i < signers.size(); ++i) {
      std::string to = "s" + std::to_string(i) + ".exe";
      EXPECT_TRUE(pki_->SignPE(from, to, signers[i], i == 0 ? primary_hash : "sha256", i > 0, timestamp))
          << "signature " << i;
      from = to;
    }
    return ReadFile(Dir() + "/" + from);
  }

  static testing::SigningFolder* folder_;
  static SigningPKI* pki_;
};
testing::SigningFolder* Signing::folder_ = nullptr;
SigningPKI* Signing::pki_ = nullptr;

TEST_F(Signing, DetachedSignatureOfThePinnedPublisherPasses) {
  std::string content = "\x7f" "ELF program bytes";
  Status s = VerifyDetachedCMS(AsBytes(content), AsBytes(pki_->SignDetached(content)), Profile());
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  // The certificates beside the signer's may come in any order: the chain is built, not read.
  SigningPKI::Detached reversed;
  reversed.chain = "chain-reversed.pem";
  std::ofstream(Dir() + "/chain-reversed.pem")
      << ReadFile(Dir() + "/root.pem") << ReadFile(Dir() + "/int.pem") << ReadFile(Dir() + "/issuing.pem");
  s = VerifyDetachedCMS(AsBytes(content), AsBytes(pki_->SignDetached(content, reversed)), Profile());
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
}

TEST_F(Signing, EverythingElseIsRefused) {
  std::string content = "\x7f" "ELF program bytes";
  std::string good = pki_->SignDetached(content);
  auto signed_by = [&](SigningPKI::Detached o) { return pki_->SignDetached(content, o); };
  auto with = [&](auto change) {
    PublisherProfile p = Profile();
    change(p);
    return p;
  };
  const std::string other_root = testing::CertificateSHA256(Dir(), "other.pem");
  // The SignedData's list of digest algorithms (before anything else names SHA-256) naming an
  // algorithm nobody implements.
  std::string unknown_digest = good;
  const std::string sha256_oid("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
  size_t at = unknown_digest.find(sha256_oid);
  ASSERT_NE(at, std::string::npos);
  unknown_digest[at + 10] = '\x7f';
  struct Case {
    const char* name;
    std::string content;
    std::string sig;
    PublisherProfile profile;
  } cases[] = {
      {"changed content", content + "x", good, Profile()},
      {"another root pinned", content, good, with([&](PublisherProfile& p) { p.root_sha256 = other_root; })},
      {"another intermediate pinned", content, good,
       with([&](PublisherProfile& p) { p.intermediate_sha256 = p.issuing_sha256; })},
      {"another issuing certificate pinned", content, good,
       with([&](PublisherProfile& p) { p.issuing_sha256 = p.intermediate_sha256; })},
      {"another publisher pinned", content, good, with([](PublisherProfile& p) { p.publisher_id = "SOMEONEELSE00001"; })},
      {"another usage pinned", content, good, with([](PublisherProfile& p) { p.eku_oid = "1.3.6.1.4.1.55555.1.8"; })},
      {"malformed profile", content, good, with([](PublisherProfile& p) { p.publisher_id = "short"; })},
      {"no issuing certificate pinned", content, good, with([](PublisherProfile& p) { p.issuing_sha256.clear(); })},
      {"the timestamp authority's root not trusted", content, good,
       with([&](PublisherProfile& p) { p.timestamp_roots_pem = ReadFile(Dir() + "/other.pem"); })},
      {"no trusted roots", content, good, with([](PublisherProfile& p) { p.timestamp_roots_pem.clear(); })},
      {"signer of another unit", content, signed_by({"wrongou"}), Profile()},
      {"signer without the usage", content, signed_by({"noeku"}), Profile()},
      {"a chain of three", content, signed_by({"short"}), Profile()},
      {"a chain of five", content, signed_by({"long"}), Profile()},
      {"a SHA-1 digest", content, signed_by({"leaf", "sha1"}), Profile()},
      {"a SHA-384 digest", content, signed_by({"leaf", "sha384"}), Profile()},
      {"no timestamp", content, signed_by({"leaf", "sha256", 0}), Profile()},
      {"two timestamps", content, signed_by({"leaf", "sha256", 2}), Profile()},
      {"an older-form countersignature beside the timestamp", content, signed_by({"leaf", "sha256", 1, true}), Profile()},
      {"a chain through another issuing certificate of the same name and key", content,
       signed_by({"leaf", "sha256", 1, false, "chain-issuing2.pem"}), Profile()},
      {"a signer not yet valid at the timestamp", content, signed_by({"future"}), Profile()},
      {"a signer expired at the timestamp", content, signed_by({"expired"}), Profile()},
      {"a timestamp over the content instead of the signature", content,
       signed_by({"leaf", "sha256", 1, false, "", true}), Profile()},
      {"a timestamp token with two signers", content, signed_by({"leaf", "sha256", 1, false, "", false, 2}), Profile()},
      {"an unknown algorithm in the list of digest algorithms", content, unknown_digest, Profile()},
      {"truncated signature", content, good.substr(0, good.size() / 2), Profile()},
      {"empty signature", content, "", Profile()},
  };
  for (const Case& c : cases) {
    Status s = VerifyDetachedCMS(AsBytes(c.content), AsBytes(c.sig), c.profile);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrPublisherAuthentication())) << c.name;
  }
}

TEST_F(Signing, ProfileForm) {
  EXPECT_TRUE(ValidateProfile(Profile()));
  auto with = [&](auto change) {
    PublisherProfile p = Profile();
    change(p);
    return p;
  };
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::string long_oid = "1.3.6.1.4.1";
  while (long_oid.size() < 257) long_oid += ".1";
  struct Case {
    const char* name;
    PublisherProfile profile;
  } cases[] = {
      {"an upper-case root digest", with([&](PublisherProfile& p) { p.root_sha256 = upper(p.root_sha256); })},
      {"an upper-case intermediate digest",
       with([&](PublisherProfile& p) { p.intermediate_sha256 = upper(p.intermediate_sha256); })},
      {"a root digest of 63 digits", with([](PublisherProfile& p) { p.root_sha256.pop_back(); })},
      {"the root pinned as the intermediate", with([](PublisherProfile& p) { p.intermediate_sha256 = p.root_sha256; })},
      {"a usage of more than 256 characters", with([&](PublisherProfile& p) { p.eku_oid = long_oid; })},
      {"a usage with a trailing dot", with([](PublisherProfile& p) { p.eku_oid += "."; })},
      {"a usage with a leading zero", with([](PublisherProfile& p) { p.eku_oid = "1.3.6.1.4.1.55555.1.07"; })},
      {"a usage by name", with([](PublisherProfile& p) { p.eku_oid = "codeSigning"; })},
      {"no usage", with([](PublisherProfile& p) { p.eku_oid.clear(); })},
  };
  for (const Case& c : cases) {
    Status s = ValidateProfile(c.profile);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrPublisherAuthentication())) << c.name;
  }
  // A well-formed signature does not pass under a malformed profile.
  std::string content = "\x7f" "ELF program bytes";
  EXPECT_FALSE(VerifyDetachedCMS(AsBytes(content), AsBytes(pki_->SignDetached(content)), cases[0].profile));
}

// A PE image written by the test, signed with osslsigncode.
TEST_F(Signing, EmbeddedPESignature) {
  std::string signed_pe = SignedImage({"leaf"});
  ASSERT_GT(signed_pe.size(), ReadFile(Dir() + "/u.exe").size());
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
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(ReadFile(Dir() + "/u.exe")), Profile())) << "unsigned";
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(signed_pe + "x"), Profile())) << "bytes after the certificate table";
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(signed_pe), other_id)) << "another publisher pinned";
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(SignedImage({"wrongou"})), Profile())) << "a signer of another unit";
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(SignedImage({"leaf"}, "sha256", false)), Profile())) << "no timestamp";
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(SignedImage({"short"})), Profile())) << "a chain of three";
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(SignedImage({"long"})), Profile())) << "a chain of five";
}

uint32_t Le32At(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

void PutLe32(std::string& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}

// Where the certificate table's directory entry sits in a PE32 or PE32+ image.
size_t SecurityEntryOffset(const std::string& image) {
  const size_t opt = Le32At(image, 0x3C) + 24;
  const bool plus = static_cast<unsigned char>(image[opt]) == 0x0b && image[opt + 1] == 0x02;
  return opt + (plus ? 112 : 96) + 8 * 4;
}

// The signed image with `extra` bytes put into its certificate table: after the signature inside
// its record (the record's length grown), or after the record (the table alone grown).
std::string GrowCertificateTable(std::string image, const std::string& extra, bool inside_record) {
  const size_t entry = SecurityEntryOffset(image);
  const uint32_t address = Le32At(image, entry);
  const uint32_t size = Le32At(image, entry + 4);
  EXPECT_EQ(size_t{address} + size, image.size());
  const uint32_t length = Le32At(image, address);
  if (inside_record) {
    image.insert(address + length, extra);
    PutLe32(image, address, length + static_cast<uint32_t>(extra.size()));
  } else {
    image += extra;
  }
  PutLe32(image, entry + 4, size + static_cast<uint32_t>(extra.size()));
  return image;
}

// One more WIN_CERTIFICATE record (revision 2.0, PKCS#7) holding der, padded to eight bytes.
std::string RecordOf(const std::string& der) {
  std::string record(8, '\0');
  record += der;
  PutLe32(record, 0, static_cast<uint32_t>(record.size()));
  record[5] = '\x02';
  record[6] = '\x02';
  while (record.size() % 8 != 0) record += '\0';
  return record;
}

// Bytes that are neither a record's DER nor the zero padding to the next 8-byte boundary make
// the table refused, wherever in it they sit; at the end of the file, outside the table, too.
TEST_F(Signing, CertificateTableHoldsOnlyItsRecords) {
  std::string signed_pe = SignedImage({"leaf"});
  ASSERT_TRUE(VerifyAuthenticode(AsBytes(signed_pe), Profile()));
  const size_t entry = SecurityEntryOffset(signed_pe);
  const uint32_t address = Le32At(signed_pe, entry);
  ASSERT_GT(address, 0u);
  ASSERT_EQ(size_t{address} + Le32At(signed_pe, entry + 4), signed_pe.size()) << "the fixture's table ends the file";
  const std::string zeros(4096, '\0');
  const std::string qs(4096, 'Q');
  struct Case {
    const char* name;
    std::string image;
  } cases[] = {
      {"4,096 zero bytes after the signature inside its record", GrowCertificateTable(signed_pe, zeros, true)},
      {"4,096 \"Q\" bytes after the signature inside its record", GrowCertificateTable(signed_pe, qs, true)},
      {"4,096 zero bytes after the record", GrowCertificateTable(signed_pe, zeros, false)},
      {"4,096 \"Q\" bytes after the record", GrowCertificateTable(signed_pe, qs, false)},
      {"8 zero bytes after the record", GrowCertificateTable(signed_pe, std::string(8, '\0'), false)},
      // Only the first record is ever verified: a second one would carry bytes no one checked.
      {"a second record holding 4,096 \"Q\" bytes in its DER",
       GrowCertificateTable(signed_pe, RecordOf(std::string("\x04\x82\x10\x00", 4) + qs), false)},
      {"a second record holding the signature again", GrowCertificateTable(signed_pe, signed_pe.substr(address), false)},
      {"4,096 zero bytes at the end of the file", signed_pe + zeros},
      {"4,096 \"Q\" bytes at the end of the file", signed_pe + qs},
  };
  for (const Case& c : cases) {
    Status s = VerifyAuthenticode(AsBytes(c.image), Profile());
    EXPECT_FALSE(s) << c.name;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrPublisherAuthentication())) << c.name;
    }
  }
  // A record whose stated length stops short of its signature's end.
  std::string short_record = signed_pe;
  PutLe32(short_record, address, Le32At(signed_pe, address) - 8);
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(short_record), Profile())) << "a record shorter than its signature";
  std::string exact = GrowCertificateTable(signed_pe, "", true);
  EXPECT_TRUE(VerifyAuthenticode(AsBytes(exact), Profile())) << "the table rewritten unchanged";
}

// Signatures made by the test itself, in forms osslsigncode does not write.
TEST_F(Signing, CraftedPESignatures) {
  using Crafted = SigningPKI::Crafted;
  std::string plain = pki_->CraftPE("u.exe", Crafted{});
  Status ok = VerifyAuthenticode(AsBytes(plain), Profile());
  ASSERT_TRUE(ok) << (ok ? "" : ok.error().Text());
  struct Case {
    const char* name;
    Crafted options;
  } cases[] = {
      {"the pinned publisher's signature, the indirect data digested with SHA-384", {"leaf", "sha384"}},
      {"the pinned publisher's signature, the indirect data digested with SHA-512", {"leaf", "sha512"}},
      {"the pinned publisher's signature, the indirect data digested with SHA-1", {"leaf", "sha1"}},
      {"indirect data of indefinite length, the signature over no content", {"leaf", "sha256", true}},
  };
  for (const Case& c : cases) {
    std::string image = pki_->CraftPE("u.exe", c.options);
    ASSERT_FALSE(image.empty()) << c.name;
    Status s = VerifyAuthenticode(AsBytes(image), Profile());
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrPublisherAuthentication())) << c.name;
  }
}

// The SignedData's list of digest algorithms lies outside what the signer signs: it must name
// SHA-256 alone.
TEST_F(Signing, DigestAlgorithmList) {
  std::string signed_pe = SignedImage({"leaf"});
  auto adding = [](const char* oid) {
    return [oid](PKCS7* p7) {
      X509_ALGOR* alg = X509_ALGOR_new();
      return alg && X509_ALGOR_set0(alg, OBJ_txt2obj(oid, 1), V_ASN1_NULL, nullptr) == 1 &&
             sk_X509_ALGOR_push(p7->d.sign->md_algs, alg) > 0;
    };
  };
  std::string unchanged = testing::EditPESignature(signed_pe, [](PKCS7*) { return true; });
  ASSERT_TRUE(VerifyAuthenticode(AsBytes(unchanged), Profile())) << "the image rewritten unchanged";
  struct Case {
    const char* name;
    std::string image;
  } cases[] = {
      {"SHA-384 beside SHA-256", testing::EditPESignature(signed_pe, adding("2.16.840.1.101.3.4.2.2"))},
      {"an unknown algorithm beside SHA-256", testing::EditPESignature(signed_pe, adding("1.3.6.1.4.1.55555.9.9"))},
      {"no algorithm", testing::EditPESignature(signed_pe,
                                                [](PKCS7* p7) {
                                                  while (sk_X509_ALGOR_num(p7->d.sign->md_algs) > 0) {
                                                    X509_ALGOR_free(sk_X509_ALGOR_pop(p7->d.sign->md_algs));
                                                  }
                                                  return true;
                                                })},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.image.empty()) << c.name;
    Status s = VerifyAuthenticode(AsBytes(c.image), Profile());
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrPublisherAuthentication())) << c.name;
  }
}

// Dual-signed images: the primary signature or one of at most eight nested ones must pass.
TEST_F(Signing, NestedSignatures) {
  const std::vector<std::string> eight_bad(8, "wrongou");
  auto then = [](std::vector<std::string> v, const std::string& last) {
    v.push_back(last);
    return v;
  };
  std::vector<std::string> nine_after_good = then(eight_bad, "wrongou");
  nine_after_good.insert(nine_after_good.begin(), "leaf");
  struct Case {
    const char* name;
    std::string image;
    bool accepted;
  } cases[] = {
      {"another publisher's primary, the pinned publisher nested", SignedImage({"wrongou", "leaf"}), true},
      {"the pinned publisher's primary, another nested", SignedImage({"leaf", "wrongou"}), true},
      {"another publisher's primary and first nested, the pinned publisher second nested",
       SignedImage({"wrongou", "wrongou", "leaf"}), true},
      {"a SHA-1 primary of the pinned publisher, a SHA-256 one nested", SignedImage({"leaf", "leaf"}, "sha1"), true},
      {"a SHA-1 primary of the pinned publisher alone", SignedImage({"leaf"}, "sha1"), false},
      {"no signature of the pinned publisher", SignedImage({"wrongou", "wrongou", "short"}), false},
      {"the pinned publisher as the eighth nested signature", SignedImage(then(eight_bad, "leaf")), true},
      {"nine nested signatures, one of the pinned publisher", SignedImage(then(then(eight_bad, "wrongou"), "leaf")),
       false},
      {"nine nested signatures beside a good primary", SignedImage(nine_after_good), false},
  };
  for (const Case& c : cases) {
    Status s = VerifyAuthenticode(AsBytes(c.image), Profile());
    EXPECT_EQ(bool(s), c.accepted) << c.name;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrPublisherAuthentication())) << c.name;
    }
  }
  // An ended context gives its own error, whether the primary passed or a nested one would.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  for (const std::string& image : {SignedImage({"leaf"}), SignedImage({"wrongou", "leaf"})}) {
    Status s = VerifyAuthenticode(AsBytes(image), Profile(), ended);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), Canceled()));
    EXPECT_FALSE(Is(s.error(), ErrPublisherAuthentication()));
  }

  // A nested signature is checked against the image too: changing a byte the digest covers
  // refuses an image whose only good signature is nested.
  std::string changed = SignedImage({"wrongou", "leaf"});
  changed[0x200 + 30] ^= 1;
  EXPECT_FALSE(VerifyAuthenticode(AsBytes(changed), Profile()));
}

TEST_F(Signing, FileCheckReadsThroughTheHeldHandles) {
  std::string d = Dir();
  std::string content = "\x7f" "ELF the program";
  std::ofstream(d + "/prog", std::ios::binary) << content;
  std::ofstream(d + "/prog.p7s", std::ios::binary) << pki_->SignDetached(content);
  Result<PinnedHandle> file = PinnedHandle::Open(d + "/prog", false);
  Result<PinnedHandle> sig = PinnedHandle::Open(d + "/prog.p7s", false);
  ASSERT_TRUE(file && sig);
  EXPECT_TRUE(VerifyPublisherFile(Context::Background(), *file, &*sig, Profile()));
  EXPECT_FALSE(VerifyPublisherFile(Context::Background(), *file, nullptr, Profile())) << "no signature";
  std::ofstream(d + "/pe", std::ios::binary) << "MZ unsigned image";
  Result<PinnedHandle> pe = PinnedHandle::Open(d + "/pe", false);
  ASSERT_TRUE(pe);
  EXPECT_FALSE(VerifyPublisherFile(Context::Background(), *pe, &*sig, Profile()));
  // The file is opened again by its name: a second link, or a name that now leads elsewhere,
  // is refused.
  ASSERT_EQ(::link((d + "/prog").c_str(), (d + "/prog-second").c_str()), 0);
  EXPECT_FALSE(VerifyPublisherFile(Context::Background(), *file, &*sig, Profile())) << "two links";
  ASSERT_EQ(::unlink((d + "/prog-second").c_str()), 0);
  EXPECT_TRUE(VerifyPublisherFile(Context::Background(), *file, &*sig, Profile()));
  ASSERT_EQ(::rename((d + "/prog").c_str(), (d + "/prog-moved").c_str()), 0);
  std::ofstream(d + "/prog", std::ios::binary) << content;
  EXPECT_FALSE(VerifyPublisherFile(Context::Background(), *file, &*sig, Profile())) << "another file by that name";
  Result<PinnedHandle> replacement = PinnedHandle::Open(d + "/prog", false);
  ASSERT_TRUE(replacement);
  EXPECT_TRUE(VerifyPublisherFile(Context::Background(), *replacement, &*sig, Profile()));
  EXPECT_FALSE(OpenRetained("prog")) << "a relative path";
  EXPECT_FALSE(OpenRetained(d)) << "a folder";
  // Names that exist and would open: a colon in the name, a path beginning with two
  // separators, a folder link on the way and a link to the file.
  std::ofstream(d + "/prog:stream", std::ios::binary) << content;
  ASSERT_EQ(::mkdir((d + "/real").c_str(), 0755), 0);
  std::ofstream(d + "/real/prog", std::ios::binary) << content;
  ASSERT_EQ(::symlink((d + "/real").c_str(), (d + "/junction").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/real/prog").c_str(), (d + "/prog-link").c_str()), 0);
  ASSERT_TRUE(OpenRetained(d + "/real/prog"));
  for (const std::string& name : {d + "/prog:stream", "/" + d + "/prog", d + "/junction/prog", d + "/prog-link"}) {
    Result<PinnedHandle> opened = OpenRetained(name);
    ASSERT_FALSE(opened) << name;
    EXPECT_TRUE(Is(opened.error(), ErrPublisherAuthentication())) << name;
  }

  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  Status s = VerifyPublisherFile(cancelled, *file, &*sig, Profile());
  ASSERT_FALSE(s);
  EXPECT_FALSE(Is(s.error(), ErrPublisherAuthentication())) << "a cancelled context passes unchanged";
  // A missing file is the publisher failure even when the context has ended.
  s = VerifyPublisherFile(cancelled, PinnedHandle(), &*sig, Profile());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrPublisherAuthentication())) << "no file";
}

}  // namespace
}  // namespace kiv::platform
