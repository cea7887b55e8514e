#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/crypto/crypto_testing.h"

namespace kiv::crypto {
namespace {

using testing::Hex;
using testing::Range;
using testing::SecretHex;
using testing::ToHex;

using SealFn = Result<Bytes> (*)(const Secret&, ByteView, ByteView, ByteView);
using OpenFn = Result<Secret> (*)(const Secret&, ByteView, ByteView, ByteView);

struct Aead {
  const char* name;
  SealFn seal;
  OpenFn open;
  std::size_t nonce_size;
};
const Aead kAeads[] = {
    {"ChaCha20-Poly1305", ChaCha20Poly1305Seal, ChaCha20Poly1305Open, 12},
    {"XChaCha20-Poly1305", XChaCha20Poly1305Seal, XChaCha20Poly1305Open, 24},
    {"AES-256-GCM", Aes256GcmSeal, Aes256GcmOpen, 12},
};

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
const std::string kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
    "b16aedf5aa0de657ba637b391aafd255";
const std::string kGcmKey = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";

struct Vector {
  const char* name;
  const Aead* aead;
  std::string key, nonce, plaintext, aad, ciphertext, tag;
} const kVectors[] = {
    // RFC 8439 section 2.8.2.
    {"RFC 8439 2.8.2", &kAeads[0], ToHex(Range(0x80, 0x9f)), "070000004041424344454647",
     ToHex(AsBytes(kSunscreen)), "50515253c0c1c2c3c4c5c6c7",
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
     "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
     "3ff4def08e4b7a9de576d26586cec64b6116",
     "1ae10b594f09e26a7e902ecbd0600691"},
    // The XChaCha20-Poly1305 construction's published example (draft-irtf-cfrg-xchacha A.3.1).
    {"XChaCha A.3.1", &kAeads[1], ToHex(Range(0x80, 0x9f)), ToHex(Range(0x40, 0x57)),
     ToHex(AsBytes(kSunscreen)), "50515253c0c1c2c3c4c5c6c7",
     "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
     "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
     "21f9664c97637da9768812f615c68b13b52e",
     "c0875924c1c7987947deafd8780acf49"},
    // The GCM specification's test cases 13-16 (256-bit keys, 96-bit IVs).
    {"GCM 13", &kAeads[2], std::string(64, '0'), std::string(24, '0'), "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"GCM 14", &kAeads[2], std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"GCM 15", &kAeads[2], kGcmKey, "cafebabefacedbaddecaf888", kGcmPlain, "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
     "c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"GCM 16", &kAeads[2], kGcmKey, "cafebabefacedbaddecaf888", kGcmPlain.substr(0, 120),
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
     "c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AeadTest, PublishedVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const Secret key = SecretHex(v.key);
    auto sealed = v.aead->seal(key, Hex(v.nonce), Hex(v.plaintext), Hex(v.aad));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(ToHex(*sealed), v.ciphertext + v.tag);
    auto opened = v.aead->open(key, Hex(v.nonce), Hex(v.ciphertext + v.tag), Hex(v.aad));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(ToHex(opened->View()), v.plaintext);
  }
}

Bytes Flip(Bytes b, std::size_t i) {
  b[i] ^= std::byte{0x01};
  return b;
}

TEST(AeadTest, RefusesAnythingTampered) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const Secret key = SecretHex(v.key);
    const Bytes nonce = Hex(v.nonce), aad = Hex(v.aad);
    const Bytes sealed = Hex(v.ciphertext + v.tag);
    const std::size_t tag_at = sealed.size() - kAeadTagSize;
    Bytes longer_aad = aad;
    longer_aad.push_back(std::byte{0});
    Bytes appended = sealed;
    appended.push_back(std::byte{0});

    struct Case {
      std::string what;
      Bytes nonce, sealed, aad;
    };
    std::vector<Case> cases = {
        {"tag first byte", nonce, Flip(sealed, tag_at), aad},
        {"tag last byte", nonce, Flip(sealed, sealed.size() - 1), aad},
        {"nonce", Flip(nonce, nonce.size() - 1), sealed, aad},
        {"associated data added to", nonce, sealed, longer_aad},
        {"tag cut", nonce, Bytes(sealed.begin(), sealed.end() - 1), aad},
        {"byte appended", nonce, appended, aad},
        {"shorter than a tag", nonce, Bytes(sealed.end() - 15, sealed.end()), aad},
        {"empty", nonce, Bytes{}, aad},
    };
    if (tag_at > 0) {
      cases.push_back({"ciphertext first byte", nonce, Flip(sealed, 0), aad});
      cases.push_back({"ciphertext last byte", nonce, Flip(sealed, tag_at - 1), aad});
    }
    if (!aad.empty()) {
      cases.push_back({"associated data changed", nonce, sealed, Flip(aad, 0)});
      cases.push_back({"associated data dropped", nonce, sealed, Bytes{}});
    }
    for (const auto& c : cases) {
      auto r = v.aead->open(key, c.nonce, c.sealed, c.aad);
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_TRUE(Is(r.error(), ErrAuthenticationFailed())) << c.what;
    }
    auto wrong_key = v.aead->open(Secret::Random(32), nonce, sealed, aad);
    ASSERT_FALSE(wrong_key.has_value());
    EXPECT_TRUE(Is(wrong_key.error(), ErrAuthenticationFailed()));
  }
}

// Opening into a caller's buffer: the plaintext on success; on any failure to authenticate the
// buffer holds zeros, not the unauthenticated plaintext the cipher wrote into it first.
TEST(AeadTest, GcmOpensIntoABufferOfExactlyThePlaintextsSize) {
  for (const auto& v : kVectors) {
    if (v.aead != &kAeads[2]) continue;
    SCOPED_TRACE(v.name);
    const Secret key = SecretHex(v.key);
    const Bytes nonce = Hex(v.nonce), aad = Hex(v.aad), plain = Hex(v.plaintext);
    const Bytes sealed = Hex(v.ciphertext + v.tag);
    Bytes out(plain.size());
    auto fill = [&] { std::fill(out.begin(), out.end(), std::byte{0xaa}); };
    fill();
    ASSERT_TRUE(Aes256GcmOpenInto(key, nonce, sealed, aad, out).has_value());
    EXPECT_EQ(ToHex(out), v.plaintext);

    struct Case {
      std::string what;
      Bytes sealed, aad;
    };
    std::vector<Case> cases = {{"tag", Flip(sealed, sealed.size() - 1), aad},
                               {"associated data", sealed, aad.empty() ? Bytes{std::byte{1}} : Flip(aad, 0)}};
    if (!plain.empty()) cases.push_back({"ciphertext", Flip(sealed, 0), aad});
    for (const auto& c : cases) {
      fill();
      Status s = Aes256GcmOpenInto(key, nonce, c.sealed, c.aad, out);
      ASSERT_FALSE(s.has_value()) << c.what;
      EXPECT_TRUE(Is(s.error(), ErrAuthenticationFailed())) << c.what;
      EXPECT_EQ(out, Bytes(plain.size())) << c.what;
    }
    for (std::size_t size : {plain.size() + 1, plain.size() == 0 ? std::size_t{2} : plain.size() - 1}) {
      Bytes wrong(size);
      Status s = Aes256GcmOpenInto(key, nonce, sealed, aad, wrong);
      ASSERT_FALSE(s.has_value()) << size;
      EXPECT_TRUE(Is(s.error(), ErrCryptoFailure())) << size;
    }
  }
}

TEST(AeadTest, RoundTripsAtBlockBoundaries) {
  for (const auto& a : kAeads) {
    SCOPED_TRACE(a.name);
    const Secret key = Secret::Random(32);
    const Bytes nonce = RandomBytes(a.nonce_size);
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u}) {
      const Bytes plain = RandomBytes(size);
      const Bytes aad = RandomBytes(size % 7);
      auto sealed = a.seal(key, nonce, plain, aad);
      ASSERT_TRUE(sealed.has_value()) << size;
      ASSERT_EQ(sealed->size(), size + kAeadTagSize);
      auto opened = a.open(key, nonce, *sealed, aad);
      ASSERT_TRUE(opened.has_value()) << size;
      EXPECT_TRUE(opened->Equals(plain)) << size;
    }
  }
}

TEST(AeadTest, RefusesBadKeyAndNonceLengths) {
  for (const auto& a : kAeads) {
    SCOPED_TRACE(a.name);
    const Bytes nonce(a.nonce_size);
    for (std::size_t key_size : {0u, 16u, 31u, 33u}) {
      auto s = a.seal(Secret::Random(key_size), nonce, ToBytes("x"), {});
      ASSERT_FALSE(s.has_value()) << key_size;
      EXPECT_TRUE(Is(s.error(), ErrBadKeyLength()));
      auto o = a.open(Secret::Random(key_size), nonce, Bytes(32), {});
      ASSERT_FALSE(o.has_value()) << key_size;
      EXPECT_TRUE(Is(o.error(), ErrBadKeyLength()));
    }
    for (std::size_t nonce_size : {std::size_t{0}, a.nonce_size - 1, a.nonce_size + 1}) {
      const Secret key = Secret::Random(32);
      auto s = a.seal(key, Bytes(nonce_size), ToBytes("x"), {});
      ASSERT_FALSE(s.has_value()) << nonce_size;
      EXPECT_TRUE(Is(s.error(), ErrBadNonceLength()));
      auto o = a.open(key, Bytes(nonce_size), Bytes(32), {});
      ASSERT_FALSE(o.has_value()) << nonce_size;
      EXPECT_TRUE(Is(o.error(), ErrBadNonceLength()));
    }
  }
}

}  // namespace
}  // namespace kiv::crypto
