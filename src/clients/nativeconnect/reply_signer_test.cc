#include "clients/nativeconnect/reply_signer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/contract/clientconnectv3/signing.h"
#include "clients/contract/desktopconnectv2/goldens_testing.h"
#include "clients/nativeconnect/bootstrap.h"
#include "clients/nativeconnect/catalog.h"
#include "clients/nativeconnect/transport.h"

namespace kiv::clients::nativeconnect {
namespace {

namespace goldens = contract::desktopconnectv2::testing;

std::string Member(const json::Value& carrier, std::string_view name) {
  const json::Value* v = carrier.Find(name);
  if (v == nullptr) return "<absent>";
  if (const std::string* s = v->if_string()) return *s;
  return json::Encode(*v, {});
}

// The 64-byte private key of a 32-byte seed.
Secret SecretKeyOf(const std::string& seed_hex) {
  return crypto::Ed25519FromSeed(Secret(encoding::HexDecode(seed_hex).value())).value().secret_key;
}

std::string HexOfBase64(const std::string& text) {
  auto bytes = encoding::Base64Decode(text);
  return bytes ? encoding::HexEncode(*bytes) : "<not base64>";
}

// The carrier of the generator's reply, signed with its key under each framing version, against
// the independent generator's signature.
TEST(PreparedReplySignerTest, CarriersHoldTheGoldenSignatureAndTheFields) {
  auto g = goldens::LoadGoldens();
  ASSERT_FALSE(g.empty()) << "the golden generator did not run (/usr/bin/python3, python3-cryptography)";
  const Secret key = SecretKeyOf(g["seed"]);
  struct Case {
    std::uint16_t version;
    std::string delivery, signature;
  } const cases[] = {{2, g["reply-delivery-id"], g["reply-signature"]},
                     {3, g["v3-reply-delivery-id"], g["v3-reply-signature"]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto signer = PreparedReplySigner::New(key, c.version);
    ASSERT_TRUE(signer) << signer.error().Text();
    EXPECT_EQ(encoding::HexEncode((*signer)->PublicKey()), g["public-key"]);
    NativeReplyFields fields = goldens::GoldenReply();
    fields.DeliveryID = c.delivery;
    auto carrier = (*signer)->Sign(fields, AsBytes(goldens::kGoldenPayload));
    ASSERT_TRUE(carrier) << carrier.error().Text();
    auto parsed = json::DecodeStrict(
        *carrier, json::Limits(1 << 20, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
    ASSERT_TRUE(parsed) << *carrier;
    EXPECT_EQ(HexOfBase64(Member(*parsed, "signatureBase64")), c.signature);
    EXPECT_EQ(HexOfBase64(Member(*parsed, "payloadBase64")), g["payload"]);
    const crypto::Sha256Digest digest = crypto::Sha256(AsBytes(goldens::kGoldenPayload));
    EXPECT_EQ(Member(*parsed, "payloadSha256"), encoding::HexEncode(ByteView(digest.data(), digest.size())));
    EXPECT_EQ(Member(*parsed, "payloadLength"), std::to_string(goldens::kGoldenPayload.size()));
    const std::pair<const char*, std::string> want[] = {
        {"direction", "host-to-web-reply"}, {"contextId", "ctx-1"},           {"processGeneration", "7"},
        {"contextGeneration", "3"},         {"subscriptionGeneration", "1"},  {"endpoint", "reply"},
        {"topic", ""},                      {"topicSequence", "0"},           {"deliveryId", c.delivery},
        {"command", "sessions.connect"},    {"method", "ConnectSession"},     {"requestNonce", "nonce-9"},
        {"readNonce", "nonce-9"}};
    for (const auto& [name, value] : want) EXPECT_EQ(Member(*parsed, name), value) << name;
    EXPECT_EQ(parsed->if_object()->size(), 17u) << *carrier;
  }
  EXPECT_FALSE(PreparedReplySigner::New(key, 1));
}

// Only a 64-byte private key whose halves agree is taken, and the key is refused before the
// version is looked at.
TEST(PreparedReplySignerTest, OnlyAWholePrivateKeyIsTaken) {
  auto g = goldens::LoadGoldens();
  ASSERT_FALSE(g.empty()) << "the golden generator did not run (/usr/bin/python3, python3-cryptography)";
  const Secret key = SecretKeyOf(g["seed"]);
  Bytes foreign(key.data(), key.data() + key.size());
  foreign.back() ^= std::byte{1};
  struct Case {
    const char* name;
    Secret key;
    std::uint16_t version;
  } const cases[] = {
      {"32-byte seed", Secret(encoding::HexDecode(g["seed"]).value()), 2},
      {"32-byte seed, bad version", Secret(encoding::HexDecode(g["seed"]).value()), 1},
      {"63 bytes", Secret(Bytes(key.data(), key.data() + 63)), 3},
      {"65 bytes", Secret(encoding::HexDecode(g["seed"] + g["public-key"] + "00").value()), 3},
      {"another public half", Secret(std::move(foreign)), 3},
      {"empty", Secret(), 2},
  };
  for (const Case& c : cases) {
    auto signer = PreparedReplySigner::New(c.key, c.version);
    ASSERT_FALSE(signer) << c.name;
    EXPECT_TRUE(Is(signer.error(), contract::clientconnectv3::ErrInvalidPrivateKey())) << c.name << ": " << signer.error().Text();
  }
}

// The signer holds the reply's own bounds whoever calls it: the signed identity, the reply route,
// the reply payload limit and UTF-8.
TEST(PreparedReplySignerTest, RepliesOutsideTheDeliveryBoundsAreNotSigned) {
  auto g = goldens::LoadGoldens();
  ASSERT_FALSE(g.empty()) << "the golden generator did not run (/usr/bin/python3, python3-cryptography)";
  auto signer = PreparedReplySigner::New(SecretKeyOf(g["seed"]), 3);
  ASSERT_TRUE(signer);
  auto with = [](auto change) {
    NativeReplyFields f = goldens::GoldenReply();
    change(f);
    return f;
  };
  const NativeReplyFields reply = goldens::GoldenReply();
  struct Case {
    const char* name;
    NativeReplyFields fields;
    std::string payload;
    bool signs;
  } const cases[] = {
      {"262,144 bytes", reply, std::string(262144, 'p'), true},
      {"262,145 bytes", reply, std::string(262145, 'p'), false},
      {"not UTF-8", reply, "\xC3(", false},
      {"empty read nonce", with([](NativeReplyFields& f) { f.ReadNonce.clear(); }), "{}", false},
      {"empty nonces", with([](NativeReplyFields& f) { f.ReadNonce.clear(), f.RequestNonce.clear(); }), "{}", false},
      {"nonces differ", with([](NativeReplyFields& f) { f.ReadNonce = "nonce-8"; }), "{}", false},
      {"an event", with([](NativeReplyFields& f) { f.Direction = "host-to-web-event"; }), "{}", false},
      {"a topic", with([](NativeReplyFields& f) { f.Topic = "desktop.sessions"; }), "{}", false},
      {"no context", with([](NativeReplyFields& f) { f.ContextID.clear(); }), "{}", false},
      {"no delivery id", with([](NativeReplyFields& f) { f.DeliveryID.clear(); }), "{}", false},
      {"generation 0", with([](NativeReplyFields& f) { f.SubscriptionGeneration = 0; }), "{}", false},
  };
  for (const Case& c : cases) {
    auto carrier = (*signer)->Sign(c.fields, AsBytes(c.payload));
    EXPECT_EQ(static_cast<bool>(carrier), c.signs) << c.name;
  }
}

TEST(PreparedReplySignerTest, AWipedSignerSignsNothing) {
  auto signer = PreparedReplySigner::New(crypto::Ed25519Generate().secret_key, 2);
  ASSERT_TRUE(signer);
  NativeReplySigner document = PreparedReplySigner::ForDocument(*signer);
  ASSERT_TRUE(document(goldens::GoldenReply(), AsBytes(goldens::kGoldenPayload)));
  (*signer)->Wipe();
  EXPECT_FALSE(document(goldens::GoldenReply(), AsBytes(goldens::kGoldenPayload)));
  EXPECT_FALSE((*signer)->Sign(goldens::GoldenReply(), AsBytes(goldens::kGoldenPayload)));
  EXPECT_FALSE((*signer)->KeyCheckSignature());
}

// The bootstrap's key check is the key's signature of the check message at the signer's version
// only, and it is not the start of any signing message.
TEST(PreparedReplySignerTest, KeyCheckSignatureIsOfTheVersionsCheckMessage) {
  const crypto::Ed25519KeyPair key = crypto::Ed25519Generate();
  const ByteView pub(key.public_key.data(), key.public_key.size());
  for (std::uint16_t version : {2, 3}) {
    auto signer = PreparedReplySigner::New(key.secret_key, version);
    ASSERT_TRUE(signer);
    auto check = (*signer)->KeyCheckSignature();
    ASSERT_TRUE(check);
    auto signature = encoding::Base64Decode(*check);
    ASSERT_TRUE(signature);
    EXPECT_EQ(encoding::Base64Encode(*signature), *check);
    EXPECT_TRUE(crypto::Ed25519Verify(pub, KeyCheckMessage(version), *signature));
    EXPECT_FALSE(crypto::Ed25519Verify(pub, KeyCheckMessage(version == 2 ? 3 : 2), *signature));
  }
  const Bytes message = KeyCheckMessage(3);
  EXPECT_EQ(encoding::HexEncode(message), encoding::HexEncode(AsBytes("KIV-C3-KEY-CHECK")) + "000003");
  EXPECT_NE(AsText(message).substr(0, 13), "KIV-C3-SIGNED");
}

// The transport lets a document's signer (and with it the key) go when it lets the document go.
TEST(PreparedReplySignerTest, TheTransportReleasesTheSignerWithItsDocument) {
  const char* ways[] = {"revoke", "stop"};
  for (const char* way : ways) {
    SCOPED_TRACE(way);
    std::vector<Method> rows{{0xC3020002, "Snapshot", "desktop.snapshot", "ipc.desktop-connect-v2.snapshot"}};
    auto catalog = NewNativeCatalog(2, "entries/desktop-connect/v2/command", rows);
    ASSERT_TRUE(catalog);
    auto ok = [](std::string_view, std::string_view, ByteView, const NativeDocumentIdentity&) { return Ok(); };
    auto transport = NewCatalogDravoTransport(std::move(*catalog), "entries/desktop-connect/v2/reply", ok, ok);
    ASSERT_TRUE(transport);
    std::weak_ptr<PreparedReplySigner> held;
    {
      auto signer = PreparedReplySigner::New(crypto::Ed25519Generate().secret_key, 2);
      ASSERT_TRUE(signer);
      held = *signer;
      ASSERT_TRUE((*transport)->RegisterNativeSignedDocument({7, "main", "dravo://localhost/", "ctx-1", 1, 2, 3},
                                                             PreparedReplySigner::ForDocument(*signer)));
    }
    EXPECT_FALSE(held.expired());
    if (std::string_view(way) == "revoke") {
      (*transport)->RevokeNativeDocument(7);
    } else {
      ASSERT_TRUE((*transport)->Stop());
    }
    EXPECT_TRUE(held.expired());
  }
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
