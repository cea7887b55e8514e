#include "clients/contract/clientconnectv3/signing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding/encoding.h"
#include "clients/contract/desktopconnectv2/goldens_testing.h"

namespace kiv::clients::contract::clientconnectv3 {
namespace {

const std::string& kPayload = desktopconnectv2::testing::kGoldenPayload;

DeliveryFields Reply() { return desktopconnectv2::testing::GoldenReply(); }

TEST(ClientConnectV3SigningTest, MessageAndSignatureEqualTheIndependentGoldens) {
  auto goldens = desktopconnectv2::testing::LoadGoldens();
  ASSERT_FALSE(goldens.empty()) << "the golden generator did not run (/usr/bin/python3, python3-cryptography)";
  auto pair = crypto::Ed25519FromSeed(Secret(encoding::HexDecode(goldens["seed"]).value()));
  ASSERT_TRUE(pair);
  ASSERT_EQ(goldens["v3-reply-signature"].substr(0, 2), "00");  // a signature with a leading zero byte
  DeliveryFields f = Reply();
  f.DeliveryID = goldens["v3-reply-delivery-id"];
  auto message = clientconnectv3::EncodeSigningMessage(AsBytes(kPayload), f);
  ASSERT_TRUE(message) << message.error().Text();
  EXPECT_EQ(encoding::HexEncode(*message), goldens["v3-reply-message"]);
  // The digest handed to the carrier is the one the message signs, the payload's own.
  std::string digest;
  auto with_digest = clientconnectv3::EncodeSigningMessage(AsBytes(kPayload), f, &digest);
  ASSERT_TRUE(with_digest);
  EXPECT_EQ(*with_digest, *message);
  EXPECT_EQ(digest, encoding::HexEncode(crypto::Sha256(AsBytes(kPayload))));
  EXPECT_NE(AsText(*message).find(digest), std::string_view::npos);
  auto signature = Sign(pair->secret_key, AsBytes(kPayload), f);
  ASSERT_TRUE(signature) << signature.error().Text();
  EXPECT_EQ(encoding::HexEncode(*signature), goldens["v3-reply-signature"]);
  EXPECT_TRUE(crypto::Ed25519Verify(pair->public_key, *message, *signature));
  // The same fields and payload under the version 2 framing differ.
  auto v2 = desktopconnectv2::EncodeSigningMessage(AsBytes(kPayload), f);
  ASSERT_TRUE(v2);
  EXPECT_EQ(encoding::HexEncode(*v2), goldens["v3-reply-as-version-2"]);
  EXPECT_NE(*v2, *message);
}

TEST(ClientConnectV3SigningTest, PreconditionsAndKeyLength) {
  using Mutate = std::function<void(DeliveryFields&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    std::string payload;
    const Error* want;
  };
  const Case cases[] = {
      {"reply", [](auto&) {}, kPayload, nullptr},
      {"reply of 262,144 bytes", [](auto&) {}, std::string(262144, 'a'), nullptr},
      {"reply of 262,145 bytes", [](auto&) {}, std::string(262145, 'a'), &ErrInvalidV3SignedDelivery()},
      {"event of 65,537 bytes: no route or event bound here", [](auto& f) { f.Direction = "host-to-web-event"; },
       std::string(65537, 'a'), nullptr},
      {"any route", [](auto& f) { f.Command = "x"; f.Method = "y"; f.Topic = "t"; }, kPayload, nullptr},
      {"invalid UTF-8", [](auto&) {}, "\xc3(", &ErrInvalidV3SignedDelivery()},
      {"no context", [](auto& f) { f.ContextID.clear(); }, kPayload, &ErrInvalidV3SignedDelivery()},
      {"no endpoint", [](auto& f) { f.Endpoint.clear(); }, kPayload, &ErrInvalidV3SignedDelivery()},
      {"no delivery id", [](auto& f) { f.DeliveryID.clear(); }, kPayload, &ErrInvalidV3SignedDelivery()},
      {"no read nonce", [](auto& f) { f.ReadNonce.clear(); }, kPayload, &ErrInvalidV3SignedDelivery()},
      {"process 0", [](auto& f) { f.ProcessGeneration = 0; }, kPayload, &ErrInvalidV3SignedDelivery()},
      {"context 0", [](auto& f) { f.ContextGeneration = 0; }, kPayload, &ErrInvalidV3SignedDelivery()},
      {"subscription 0", [](auto& f) { f.SubscriptionGeneration = 0; }, kPayload, &ErrInvalidV3SignedDelivery()},
      {"field not UTF-8", [](auto& f) { f.Method = "\xff"; }, kPayload, &ErrInvalidV3SignedField()},
  };
  const crypto::Ed25519KeyPair pair = crypto::Ed25519Generate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFields f = Reply();
    c.mutate(f);
    auto signature = Sign(pair.secret_key, AsBytes(c.payload), f);
    if (c.want == nullptr) {
      ASSERT_TRUE(signature) << signature.error().Text();
      EXPECT_TRUE(crypto::Ed25519Verify(pair.public_key, clientconnectv3::EncodeSigningMessage(AsBytes(c.payload), f).value(), *signature));
    } else {
      ASSERT_FALSE(signature);
      EXPECT_TRUE(Is(signature.error(), *c.want)) << signature.error().Text();
    }
  }
  // A key of any length but 64 is refused before the fields are looked at.
  DeliveryFields broken = Reply();
  broken.ContextID.clear();
  auto seed = crypto::Ed25519SeedOf(pair.secret_key);
  ASSERT_TRUE(seed);
  for (std::size_t size : {std::size_t{32}, std::size_t{63}, std::size_t{65}, std::size_t{0}}) {
    Secret key(Bytes(size, std::byte{1}));
    if (size == 32) key = Secret(seed->View());
    auto signature = Sign(key, AsBytes(kPayload), broken);
    ASSERT_FALSE(signature) << size;
    EXPECT_TRUE(Is(signature.error(), ErrInvalidPrivateKey())) << size;
  }
}

}  // namespace
}  // namespace kiv::clients::contract::clientconnectv3
