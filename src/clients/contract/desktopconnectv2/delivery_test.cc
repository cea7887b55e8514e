#include "clients/contract/desktopconnectv2/delivery.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "clients/contract/desktopconnectv2/catalog.h"
#include "clients/contract/desktopconnectv2/goldens_testing.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

const std::string& kPayload = testing::kGoldenPayload;

DesktopDeliveryFields Reply() { return testing::GoldenReply(); }

DesktopDeliveryFields Event() {
  DesktopDeliveryFields f;
  f.Direction = "host-to-web-event";
  f.ContextID = "ctx-1";
  f.ProcessGeneration = 7;
  f.ContextGeneration = 3;
  f.SubscriptionGeneration = 18446744073709551615u;
  f.Endpoint = "desktopHostKeyPrompt";
  f.Topic = "desktop.prompts";
  f.TopicSequence = 42;
  f.DeliveryID = "event-1";
  f.ReadNonce = "read-2";
  return f;
}

std::string Hex(const Bytes& b) { return encoding::HexEncode(b); }

TEST(DesktopDeliveryTest, MessagesAndSignaturesEqualTheIndependentGoldens) {
  auto goldens = testing::LoadGoldens();
  ASSERT_FALSE(goldens.empty()) << "the golden generator did not run (/usr/bin/python3, python3-cryptography)";
  ASSERT_EQ(Hex(ToBytes(kPayload)), goldens["payload"]);
  Secret seed(encoding::HexDecode(goldens["seed"]).value());
  auto pair = crypto::Ed25519FromSeed(seed);
  ASSERT_TRUE(pair);
  // The generator chose a key and a reply signature that begin with a zero byte.
  EXPECT_EQ(encoding::HexEncode(pair->public_key), goldens["public-key"]);
  ASSERT_EQ(goldens["public-key"].substr(0, 2), "00");
  ASSERT_EQ(goldens["reply-signature"].substr(0, 2), "00");

  DesktopDeliveryFields reply = Reply();
  reply.DeliveryID = goldens["reply-delivery-id"];
  struct Case {
    const char* name;
    DesktopDeliveryFields fields;
  };
  for (const Case& c : {Case{"reply", reply}, Case{"event", Event()}}) {
    SCOPED_TRACE(c.name);
    auto message = EncodeSigningMessage(AsBytes(kPayload), c.fields);
    ASSERT_TRUE(message) << message.error().Text();
    EXPECT_EQ(Hex(*message), goldens[std::string(c.name) + "-message"]);
    auto signature = crypto::Ed25519Sign(pair->secret_key, *message);
    ASSERT_TRUE(signature);
    EXPECT_EQ(encoding::HexEncode(*signature), goldens[std::string(c.name) + "-signature"]);
    auto golden_signature = encoding::HexDecode(goldens[std::string(c.name) + "-signature"]).value();
    EXPECT_TRUE(crypto::Ed25519Verify(pair->public_key, *message, golden_signature));
  }
}

TEST(DesktopDeliveryTest, ZeroSequenceIsWrittenAsOneDigit) {
  auto message = EncodeSigningMessage(AsBytes(kPayload), Reply());
  ASSERT_TRUE(message);
  // After the label, zero byte, version and the first seven fields comes the sequence field.
  std::string text = ToString(*message);
  EXPECT_NE(text.find(std::string("\0\0\0\x01" "0", 5)), std::string::npos);
  EXPECT_EQ(text.substr(0, 16), std::string("KIV-C3-SIGNED\0\0\x02", 16));
}

TEST(DesktopDeliveryTest, IdentityAndRouteRefusals) {
  using Mutate = std::function<void(DesktopDeliveryFields&)>;
  struct Case {
    const char* name;
    DesktopDeliveryFields base;
    Mutate mutate;
    const Error* want;  // null: accepted
  };
  const Case cases[] = {
      {"reply", Reply(), [](auto&) {}, nullptr},
      {"event", Event(), [](auto&) {}, nullptr},
      {"secure attention reply", Reply(), [](auto& f) { f.Command = "sessions.secureAttention"; f.Method = "RequestStreamSAS"; }, nullptr},
      {"no context", Reply(), [](auto& f) { f.ContextID.clear(); }, &ErrMissingSignedIdentity()},
      {"process 0", Reply(), [](auto& f) { f.ProcessGeneration = 0; }, &ErrMissingSignedIdentity()},
      {"context 0", Reply(), [](auto& f) { f.ContextGeneration = 0; }, &ErrMissingSignedIdentity()},
      {"subscription 0", Event(), [](auto& f) { f.SubscriptionGeneration = 0; }, &ErrMissingSignedIdentity()},
      {"no endpoint", Reply(), [](auto& f) { f.Endpoint.clear(); }, &ErrMissingSignedIdentity()},
      {"no delivery id", Reply(), [](auto& f) { f.DeliveryID.clear(); }, &ErrMissingSignedIdentity()},
      {"no read nonce", Event(), [](auto& f) { f.ReadNonce.clear(); }, &ErrMissingSignedIdentity()},
      {"reply sequence 1", Reply(), [](auto& f) { f.TopicSequence = 1; }, &ErrInvalidReplyRoute()},
      {"reply with topic", Reply(), [](auto& f) { f.Topic = "desktop.sessions"; }, &ErrInvalidReplyRoute()},
      {"nonces differ", Reply(), [](auto& f) { f.ReadNonce = "other"; }, &ErrInvalidReplyRoute()},
      {"no request nonce", Reply(), [](auto& f) { f.RequestNonce.clear(); }, &ErrInvalidReplyRoute()},
      {"wrong method name", Reply(), [](auto& f) { f.Method = "GetSession"; }, &ErrInvalidReplyRoute()},
      {"v3-only command", Reply(), [](auto& f) { f.Command = "sessions.key"; f.Method = "SendSessionKey"; }, &ErrInvalidReplyRoute()},
      {"reply endpoint not reply", Reply(), [](auto& f) { f.Endpoint = "desktopSessions"; }, &ErrInvalidReplyRoute()},
      {"event topic of another endpoint", Event(), [](auto& f) { f.Endpoint = "desktopVault"; f.Topic = "desktop.library"; }, &ErrInvalidEventRoute()},
      {"event endpoint unknown", Event(), [](auto& f) { f.Endpoint = "desktopOther"; }, &ErrInvalidEventRoute()},
      {"event endpoint reply", Event(), [](auto& f) { f.Endpoint = "reply"; }, &ErrInvalidEventRoute()},
      {"event sequence 0", Event(), [](auto& f) { f.TopicSequence = 0; }, &ErrInvalidEventRoute()},
      {"event without topic", Event(), [](auto& f) { f.Topic.clear(); }, &ErrInvalidEventRoute()},
      {"event with command", Event(), [](auto& f) { f.Command = "sessions.connect"; }, &ErrInvalidEventRoute()},
      {"event with method", Event(), [](auto& f) { f.Method = "ConnectSession"; }, &ErrInvalidEventRoute()},
      {"event with request nonce", Event(), [](auto& f) { f.RequestNonce = "read-2"; }, &ErrInvalidEventRoute()},
      {"other direction", Reply(), [](auto& f) { f.Direction = "web-to-host"; }, &ErrInvalidDirection()},
      {"signed field not UTF-8", Reply(), [](auto& f) { f.DeliveryID = "d\xff"; }, &ErrInvalidSignedField()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopDeliveryFields f = c.base;
    c.mutate(f);
    auto message = EncodeSigningMessage(AsBytes(kPayload), f);
    if (c.want == nullptr) {
      EXPECT_TRUE(message) << message.error().Text();
    } else {
      ASSERT_FALSE(message);
      EXPECT_TRUE(Is(message.error(), *c.want)) << message.error().Text();
    }
  }
}

TEST(DesktopDeliveryTest, PayloadLimitsByDirectionAndRouteFirst) {
  struct Case {
    const char* name;
    DesktopDeliveryFields fields;
    std::string payload;
    const Error* want;
  };
  DesktopDeliveryFields bad_route = Reply();
  bad_route.TopicSequence = 1;
  const Case cases[] = {
      {"reply at limit", Reply(), std::string(262144, 'a'), nullptr},
      {"reply over limit", Reply(), std::string(262145, 'a'), &ErrInvalidPayload()},
      {"event at limit", Event(), std::string(65536, 'a'), nullptr},
      {"event over limit", Event(), std::string(65537, 'a'), &ErrInvalidPayload()},
      {"invalid UTF-8", Reply(), "{\"a\":\"\xc3\x28\"}", &ErrInvalidPayload()},
      {"surrogate in UTF-8", Reply(), "\xed\xa0\x80", &ErrInvalidPayload()},
      {"bad route before oversized payload", bad_route, std::string(262145, 'a'), &ErrInvalidReplyRoute()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = EncodeSigningMessage(AsBytes(c.payload), c.fields);
    if (c.want == nullptr) {
      ASSERT_TRUE(message) << message.error().Text();
      // The payload closes the message, after its 64-bit length.
      EXPECT_EQ(ToString(*message).substr(message->size() - c.payload.size()), c.payload);
    } else {
      ASSERT_FALSE(message);
      EXPECT_TRUE(Is(message.error(), *c.want)) << message.error().Text();
    }
  }
}

TEST(DesktopDeliveryTest, CatalogRouteCheck) {
  const std::vector<Method> good{{0xC3030001, "DesktopBootstrap", "desktop.bootstrap", "op"},
                                 {0xC303000E, "ConnectSession", "sessions.connect", "op"}};
  struct Case {
    const char* name;
    std::vector<Method> catalog;
    DesktopDeliveryFields fields;
    bool accepted;
  };
  std::vector<Method> twice = good;
  twice.push_back({0xC3030099, "ConnectSession", "sessions.connect", "op"});
  const Case cases[] = {
      {"found once", good, Reply(), true},
      {"command twice", twice, Reply(), false},
      {"id 0", {{0, "ConnectSession", "sessions.connect", "op"}}, Reply(), false},
      {"empty name", {{5, "", "sessions.connect", "op"}}, [] { auto f = Reply(); f.Method.clear(); return f; }(), false},
      {"other name", good, [] { auto f = Reply(); f.Method = "Connect"; return f; }(), false},
      {"absent", good, [] { auto f = Reply(); f.Command = "sessions.get"; return f; }(), false},
      {"event", good, Event(), false},
      {"nonces differ", good, [] { auto f = Reply(); f.ReadNonce = "x"; return f; }(), false},
      {"v3-only command in its catalogue", {{0xC3030019, "SendSessionKey", "sessions.key", "op"}},
       [] { auto f = Reply(); f.Command = "sessions.key"; f.Method = "SendSessionKey"; return f; }(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = EncodeReplySigningMessageForCatalog(AsBytes(kPayload), c.catalog, c.fields);
    EXPECT_EQ(message.has_value(), c.accepted);
    if (!c.accepted && !message) {
      EXPECT_TRUE(Is(message.error(), ErrInvalidReplyRoute())) << message.error().Text();
    }
  }
}

DesktopSignedDelivery Carrier(const DesktopDeliveryFields& fields, const std::string& payload) {
  DesktopSignedDelivery d;
  static_cast<DesktopDeliveryFields&>(d) = fields;
  d.PayloadLength = static_cast<std::int64_t>(payload.size());
  d.PayloadSHA256 = encoding::HexEncode(crypto::Sha256(AsBytes(payload)));
  d.PayloadBase64 = encoding::Base64Encode(AsBytes(payload));
  d.SignatureBase64 = encoding::Base64Encode(Bytes(64, std::byte{7}));
  return d;
}

TEST(DesktopDeliveryTest, CarrierCheck) {
  using Mutate = std::function<void(DesktopSignedDelivery&)>;
  struct Case {
    const char* name;
    DesktopSignedDelivery base;
    Mutate mutate;
    const Error* want;
  };
  const std::string upper_digest = [] {
    std::string s = encoding::HexEncode(crypto::Sha256(AsBytes(kPayload)));
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  const Case cases[] = {
      {"reply", Carrier(Reply(), kPayload), [](auto&) {}, nullptr},
      {"event", Carrier(Event(), kPayload), [](auto&) {}, nullptr},
      {"reply at limit", Carrier(Reply(), std::string(262144, 'a')), [](auto&) {}, nullptr},
      {"event over limit", Carrier(Event(), std::string(65537, 'a')), [](auto&) {}, &ErrInvalidPayloadCarrier()},
      {"bad route first", Carrier(Reply(), kPayload), [](auto& d) { d.TopicSequence = 2; d.PayloadBase64 = "!"; }, &ErrInvalidReplyRoute()},
      {"unpadded", Carrier(Reply(), "ab"), [](auto& d) { d.PayloadBase64 = "YWI"; }, &ErrInvalidPayloadCarrier()},
      {"spare bits set", Carrier(Reply(), "ab"), [](auto& d) { d.PayloadBase64 = "YWJ="; }, &ErrInvalidPayloadCarrier()},
      {"white space", Carrier(Reply(), "ab"), [](auto& d) { d.PayloadBase64 = "YW I="; }, &ErrInvalidPayloadCarrier()},
      {"length differs", Carrier(Reply(), kPayload), [](auto& d) { d.PayloadLength += 1; }, &ErrInvalidPayloadCarrier()},
      {"negative length", Carrier(Reply(), kPayload), [](auto& d) { d.PayloadLength = -1; }, &ErrInvalidPayloadCarrier()},
      {"digest of other bytes", Carrier(Reply(), kPayload), [](auto& d) { d.PayloadSHA256 = encoding::HexEncode(crypto::Sha256(AsBytes("x"))); }, &ErrPayloadDigestMismatch()},
      {"digest upper case", Carrier(Reply(), kPayload), [&](auto& d) { d.PayloadSHA256 = upper_digest; }, &ErrPayloadDigestMismatch()},
      {"63-byte signature", Carrier(Reply(), kPayload), [](auto& d) { d.SignatureBase64 = encoding::Base64Encode(Bytes(63, std::byte{7})); }, &ErrInvalidSignatureCarrier()},
      {"65-byte signature", Carrier(Reply(), kPayload), [](auto& d) { d.SignatureBase64 = encoding::Base64Encode(Bytes(65, std::byte{7})); }, &ErrInvalidSignatureCarrier()},
      {"signature unpadded", Carrier(Reply(), kPayload), [](auto& d) { d.SignatureBase64.resize(86); }, &ErrInvalidSignatureCarrier()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopSignedDelivery d = c.base;
    c.mutate(d);
    auto checked = validateCarrier(d);
    if (c.want == nullptr) {
      EXPECT_TRUE(checked) << checked.error().Text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_TRUE(Is(checked.error(), *c.want)) << checked.error().Text();
    }
  }
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv2
