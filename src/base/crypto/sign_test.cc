#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/crypto/crypto_testing.h"

namespace kiv::crypto {
namespace {

using testing::Hex;
using testing::SecretHex;
using testing::ToHex;

// RFC 8032 section 7.1: tests 1-3 and the SHA(abc) test.
struct Ed25519Case {
  const char* name;
  std::string seed, public_key, message, signature;
} const kEd25519Cases[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
    {"SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e030"
     "3dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519Test, Rfc8032Vectors) {
  for (const auto& c : kEd25519Cases) {
    SCOPED_TRACE(c.name);
    const Bytes message = Hex(c.message);
    auto pair = Ed25519FromSeed(SecretHex(c.seed));
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(ToHex(pair->public_key), c.public_key);
    EXPECT_EQ(ToHex(pair->secret_key.View()), c.seed + c.public_key);

    auto from_seed = Ed25519Sign(SecretHex(c.seed), message);
    ASSERT_TRUE(from_seed.has_value());
    EXPECT_EQ(ToHex(*from_seed), c.signature);
    auto from_secret_key = Ed25519Sign(pair->secret_key, message);
    ASSERT_TRUE(from_secret_key.has_value());
    EXPECT_EQ(ToHex(*from_secret_key), c.signature);

    EXPECT_TRUE(Ed25519Verify(Hex(c.public_key), message, Hex(c.signature)).has_value());
  }
}

TEST(Ed25519Test, KeysFromEitherForm) {
  for (const auto& c : kEd25519Cases) {
    SCOPED_TRACE(c.name);
    const Secret seed = SecretHex(c.seed);
    const Secret secret_key = SecretHex(c.seed + c.public_key);
    for (const Secret* key : {&seed, &secret_key}) {
      auto pub = Ed25519PublicKeyOf(*key);
      ASSERT_TRUE(pub.has_value());
      EXPECT_EQ(ToHex(*pub), c.public_key);
      auto s = Ed25519SeedOf(*key);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(ToHex(s->View()), c.seed);
    }
    auto pair = Ed25519FromSecretKey(secret_key);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(ToHex(pair->public_key), c.public_key);
    EXPECT_TRUE(pair->secret_key == secret_key);
  }
}

TEST(Ed25519Test, RefusesASecretKeyWhoseHalvesDisagree) {
  // The seed of test 1 with the public key of test 2: signing with it would expose the scalar.
  const Secret mixed =
      SecretHex(kEd25519Cases[0].seed + kEd25519Cases[1].public_key);
  auto sig = Ed25519Sign(mixed, ToBytes("m"));
  ASSERT_FALSE(sig.has_value());
  EXPECT_TRUE(Is(sig.error(), ErrInvalidKey()));
  auto pub = Ed25519PublicKeyOf(mixed);
  ASSERT_FALSE(pub.has_value());
  EXPECT_TRUE(Is(pub.error(), ErrInvalidKey()));
  auto pair = Ed25519FromSecretKey(mixed);
  ASSERT_FALSE(pair.has_value());
  EXPECT_TRUE(Is(pair.error(), ErrInvalidKey()));
}

TEST(Ed25519Test, RefusesKeysOfTheWrongLength) {
  for (std::size_t size : {0u, 31u, 33u, 63u, 65u}) {
    const Secret key = Secret::Random(size);
    auto sig = Ed25519Sign(key, ToBytes("m"));
    ASSERT_FALSE(sig.has_value()) << size;
    EXPECT_TRUE(Is(sig.error(), ErrBadKeyLength())) << size;
    auto pub = Ed25519PublicKeyOf(key);
    ASSERT_FALSE(pub.has_value()) << size;
    EXPECT_TRUE(Is(pub.error(), ErrBadKeyLength())) << size;
  }
  EXPECT_TRUE(Is(Ed25519FromSeed(Secret::Random(64)).error(), ErrBadKeyLength()));
  EXPECT_TRUE(Is(Ed25519FromSecretKey(Secret::Random(32)).error(), ErrBadKeyLength()));
  const auto& c = kEd25519Cases[0];
  auto short_pub = Ed25519Verify(Hex(c.public_key.substr(0, 62)), {}, Hex(c.signature));
  ASSERT_FALSE(short_pub.has_value());
  EXPECT_TRUE(Is(short_pub.error(), ErrBadKeyLength()));
}

TEST(Ed25519Test, APreparedSignerSignsAsTheOneShotCallAndForgetsItsKeyWhenWiped) {
  for (const auto& c : kEd25519Cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& key : {c.seed, c.seed + c.public_key}) {
      auto signer = Ed25519Signer::New(SecretHex(key));
      ASSERT_TRUE(signer.has_value()) << key.size();
      EXPECT_EQ(ToHex(signer->PublicKey()), c.public_key);
      for (int round = 0; round < 2; ++round) {
        auto sig = signer->Sign(Hex(c.message));
        ASSERT_TRUE(sig.has_value());
        EXPECT_EQ(ToHex(*sig), c.signature);
      }
      signer->Wipe();
      EXPECT_TRUE(signer->Empty());
      auto wiped = signer->Sign(Hex(c.message));
      ASSERT_FALSE(wiped.has_value());
      EXPECT_TRUE(Is(wiped.error(), ErrInvalidKey()));
    }
  }
  struct Refused {
    std::string key;
    const Error& error;
  } const refused[] = {
      {kEd25519Cases[0].seed + kEd25519Cases[1].public_key, ErrInvalidKey()},
      {kEd25519Cases[0].seed.substr(2), ErrBadKeyLength()},
      {kEd25519Cases[0].seed + kEd25519Cases[0].public_key + "00", ErrBadKeyLength()},
      {"", ErrBadKeyLength()},
  };
  for (const Refused& r : refused) {
    auto signer = Ed25519Signer::New(SecretHex(r.key));
    ASSERT_FALSE(signer.has_value()) << r.key;
    EXPECT_TRUE(Is(signer.error(), r.error)) << r.key;
  }
  EXPECT_FALSE(Ed25519Signer().Sign(ToBytes("m")).has_value());
}

// Adds the group order L to the scalar half of a signature (a second encoding of the same S).
Bytes AddGroupOrderToS(Bytes sig) {
  const Bytes order = Hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = std::to_integer<unsigned>(sig[32 + i]) + std::to_integer<unsigned>(order[i]) + carry;
    sig[32 + i] = static_cast<std::byte>(sum & 0xff);
    carry = sum >> 8;
  }
  return sig;
}

TEST(Ed25519Test, RefusesTamperedSignaturesAndMessages) {
  const auto& c = kEd25519Cases[2];
  const Bytes pub = Hex(c.public_key);
  const Bytes message = Hex(c.message);
  const Bytes sig = Hex(c.signature);
  ASSERT_TRUE(Ed25519Verify(pub, message, sig).has_value());

  struct Tamper {
    const char* name;
    Bytes pub, message, sig;
  };
  auto flip = [](Bytes b, std::size_t i, unsigned bit) {
    b[i] ^= static_cast<std::byte>(1u << bit);
    return b;
  };
  Bytes longer = message;
  longer.push_back(std::byte{0});
  Bytes sig_long = sig;
  sig_long.push_back(std::byte{0});
  const Tamper cases[] = {
      {"R first bit", pub, message, flip(sig, 0, 0)},
      {"R last bit", pub, message, flip(sig, 31, 7)},
      {"S first bit", pub, message, flip(sig, 32, 0)},
      {"S top bit", pub, message, flip(sig, 63, 7)},
      {"S plus L", pub, message, AddGroupOrderToS(sig)},
      {"message bit", pub, flip(message, 1, 3), sig},
      {"message extended", pub, longer, sig},
      {"message empty", pub, {}, sig},
      {"other key", Hex(kEd25519Cases[0].public_key), message, sig},
      {"key bit", flip(pub, 5, 2), message, sig},
      {"signature short", pub, message, Bytes(sig.begin(), sig.end() - 1)},
      {"signature long", pub, message, sig_long},
      {"signature zeros", pub, message, Bytes(64)},
  };
  for (const auto& t : cases) {
    auto r = Ed25519Verify(t.pub, t.message, t.sig);
    ASSERT_FALSE(r.has_value()) << t.name;
    EXPECT_TRUE(Is(r.error(), ErrInvalidSignature())) << t.name;
  }
}

TEST(Ed25519Test, GeneratedPairsSignAndVerify) {
  Ed25519KeyPair a = Ed25519Generate();
  Ed25519KeyPair b = Ed25519Generate();
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(a.secret_key.size(), kEd25519SecretKeySize);
  EXPECT_EQ(*Ed25519PublicKeyOf(a.secret_key), a.public_key);
  const Bytes message = ToBytes("signed content");
  auto sig = Ed25519Sign(a.secret_key, message);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(Ed25519Verify(a.public_key, message, *sig).has_value());
  EXPECT_FALSE(Ed25519Verify(b.public_key, message, *sig).has_value());
}

// RFC 7748 section 5.2 and 6.1.
TEST(X25519Test, Rfc7748ScalarMultiplication) {
  struct Case {
    std::string scalar, u, out;
  } const cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto out = X25519(SecretHex(c.scalar), Hex(c.u));
    ASSERT_TRUE(out.has_value()) << c.scalar;
    EXPECT_EQ(ToHex(out->View()), c.out);
  }
}

TEST(X25519Test, Rfc7748Iterations) {
  // k = u = 9; each round: (k, u) <- (X25519(k, u), k).
  Bytes k = Hex("0900000000000000000000000000000000000000000000000000000000000000");
  Bytes u = k;
  for (int i = 1; i <= 1000; ++i) {
    auto next = X25519(Secret(k), u);
    ASSERT_TRUE(next.has_value()) << i;
    u = k;
    k = Bytes(next->View().begin(), next->View().end());
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519Test, Rfc7748DiffieHellman) {
  auto alice = X25519FromPrivateKey(SecretHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = X25519FromPrivateKey(SecretHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice.has_value());
  ASSERT_TRUE(bob.has_value());
  EXPECT_EQ(ToHex(alice->public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bob->public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = X25519(alice->private_key, bob->public_key);
  auto ba = X25519(bob->private_key, alice->public_key);
  ASSERT_TRUE(ab.has_value());
  ASSERT_TRUE(ba.has_value());
  EXPECT_EQ(ToHex(ab->View()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_TRUE(*ab == *ba);
}

TEST(X25519Test, GeneratedPairsAgree) {
  X25519KeyPair a = X25519Generate(), b = X25519Generate();
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(X25519FromPrivateKey(a.private_key)->public_key, a.public_key);
  auto ab = X25519(a.private_key, b.public_key);
  auto ba = X25519(b.private_key, a.public_key);
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_TRUE(*ab == *ba);
}

TEST(X25519Test, RefusesAllZeroSharedSecrets) {
  // Points of small order (u = 0, u = 1, and the order-8 point) give zero for every scalar.
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  X25519KeyPair mine = X25519Generate();
  for (const char* u : small_order) {
    auto r = X25519(mine.private_key, Hex(u));
    ASSERT_FALSE(r.has_value()) << u;
    EXPECT_TRUE(Is(r.error(), ErrWeakSharedSecret())) << u;
  }
}

TEST(X25519Test, RefusesKeysOfTheWrongLength) {
  X25519KeyPair mine = X25519Generate();
  EXPECT_TRUE(Is(X25519(mine.private_key, Bytes(31, std::byte{9})).error(), ErrBadKeyLength()));
  EXPECT_TRUE(Is(X25519(mine.private_key, Bytes(33, std::byte{9})).error(), ErrBadKeyLength()));
  EXPECT_TRUE(Is(X25519(Secret::Random(31), mine.public_key).error(), ErrBadKeyLength()));
  EXPECT_TRUE(Is(X25519FromPrivateKey(Secret::Random(16)).error(), ErrBadKeyLength()));
}

}  // namespace
}  // namespace kiv::crypto
