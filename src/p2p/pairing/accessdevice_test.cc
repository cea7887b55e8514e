#include "p2p/pairing/accessdevice.h"

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/client_testing.h"
#include "p2p/pairing/window_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::pairing {
namespace {

using namespace testing;  // NOLINT

Bytes Sign(const crypto::Ed25519KeyPair& key, ByteView message) {
  auto sig = crypto::Ed25519Sign(key.secret_key, message);
  return Bytes(sig->begin(), sig->end());
}

Bytes Pub(const crypto::Ed25519KeyPair& key) { return Bytes(key.public_key.begin(), key.public_key.end()); }

const std::string kOtherPrincipal = "11111111-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";

TEST(AccessDeviceOffer, CanonicalJSONNamesEveryMemberInOrder) {
  AccessDeviceRequest r;
  r.Capability = "host-access-device-v1";
  r.TransactionID = "txn-0123456789abcdef";
  r.Rendezvous = "7K3M";
  r.ExpiresAt = 1800000600;
  r.ExpectedRevision = 7;
  r.ExpectedHead = Bytes(32, std::byte{0xff});
  r.Principal = std::string(kPrincipal);
  r.ConnectorPub = Bytes(32, std::byte{0x01});
  r.HostID = hostid::deriveHostID(r.ConnectorPub);
  r.DevicePub = Bytes(32, std::byte{0x02});
  r.Label = "Anna's <Laptop>";
  const std::string want =
      R"({"capability":"host-access-device-v1","transactionId":"txn-0123456789abcdef","rendezvous":"7K3M",)"
      R"("expiresAt":1800000600,"expectedRevision":7,)"
      R"("expectedHead":"//////////////////////////////////////////8=",)"
      R"("principal":"01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210",)"
      R"("hostId":"eb6px112rg3zpv89gt8f24rbfqpqxgqq",)"
      R"("connectorPub":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
      R"("devicePub":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","label":"Anna's \u003cLaptop\u003e"})";
  EXPECT_EQ(*EncodeAccessDeviceRequest(r), want);
  auto read = ReadAccessDeviceRequest(want);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, r);
}

TEST(AccessDeviceOffer, ReadingRefusesAnythingButTheCanonicalFormOfAValidRequest) {
  Device d;
  const std::string good = *EncodeAccessDeviceRequest(d.Request());
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    const std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  AccessDeviceRequest long_label = d.Request();
  long_label.Label = std::string(129, 'a');
  struct Case {
    std::string name, document;
    bool ok;
  };
  const Case cases[] = {
      {"canonical", good, true},
      {"a space after a colon", replace(R"("rendezvous":)", R"("rendezvous": )"), false},
      {"white space around the object", " " + good + "\n", false},
      {"a member name in upper case", replace(R"("label")", R"("Label")"), false},
      {"an unknown member", replace(R"(,"label")", R"(,"extra":1,"label")"), false},
      {"a member repeated", replace(R"(,"label")", R"(,"label":"x","label")"), false},
      {"a member left out", replace(R"("expectedRevision":0,)", ""), false},
      {"members out of order",
       replace(R"("capability":"host-access-device-v1","transactionId":"txn-0123456789abcdef")",
               R"("transactionId":"txn-0123456789abcdef","capability":"host-access-device-v1")"),
       false},
      {"a number with an exponent", replace(R"("expectedRevision":0)", R"("expectedRevision":0e0)"), false},
      {"unpadded base64", replace(R"(AAAAAAAAAAA=")", R"(AAAAAAAAAAA")"), false},
      {"canonical but invalid", *EncodeAccessDeviceRequest(long_label), false},
      {"not JSON", "not json", false},
      {"beyond the size bound", replace(R"("label":"Laptop")",
                                        R"("label":")" + std::string(kMaxAccessDeviceOfferBytes, 'a') + "\""),
       false},
  };
  for (const Case& c : cases) {
    auto got = ReadAccessDeviceRequest(c.document);
    EXPECT_EQ(bool(got), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(*got, d.Request()) << c.name;
    } else {
      EXPECT_TRUE(Is(got.error(), ErrPairingFailed())) << c.name;
    }
  }
}

// The whole ceremony over a real window and client: the offer sealed, opened, signed by the
// device and checked by the host, the claim accepted, and the four signatures verified.
TEST(AccessDeviceOffer, ASealedOfferOpensSignsAndEndsInAVerifiedAuthorization) {
  Pair p;
  const Time t = kStart + 5s;
  ASSERT_TRUE(p.Exchanged(t));
  EXPECT_EQ(p.win().AccessDevicePrincipal(), kPrincipal);
  const AccessDeviceRequest request = p.Request();
  auto offer = p.win().SealAccessDeviceOffer(t, request);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->Rendezvous, p.opened.code.Rendezvous);
  EXPECT_EQ(offer->From, "b");
  auto opened = p.client->OpenAccessDeviceOffer(*offer);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, request);
  EXPECT_EQ(p.client->Stage(), ClientStage::kSealed);

  const Bytes bytes = AccessDeviceRequestBytes(*opened);
  const Bytes device_sig = Sign(p.device, bytes);
  ASSERT_TRUE(p.win().VerifyAccessDeviceOffer(device_sig, t, request));
  // Asking again gives the same answer and changes nothing.
  ASSERT_TRUE(p.win().VerifyAccessDeviceOffer(device_sig, t + 1s, request));
  EXPECT_EQ(p.win().State(), WindowState::kConfirmed);

  const Bytes claim_sig = p.DeviceSig();
  auto accept = p.win().VerifyClaimOffer(t, request.Rendezvous, request.Principal, p.device.public_key, claim_sig);
  ASSERT_TRUE(accept);
  AccessDeviceAuthorization a;
  a.Request = *opened;
  a.DeviceSignature = device_sig;
  a.HostSignature = Sign(p.host, bytes);
  a.ClaimSignature = claim_sig;
  a.AcceptSignature = Bytes(accept->AcceptSig.begin(), accept->AcceptSig.end());
  EXPECT_TRUE(VerifyAccessDeviceAuthorization(a));
  // Once claimed the window has no principal to offer to.
  EXPECT_EQ(p.win().AccessDevicePrincipal(), "");
}

TEST(AccessDeviceOffer, TheWindowSealsOnlyARequestNamingItself) {
  struct Case {
    const char* name;
    std::function<void(AccessDeviceRequest&)> change;
  };
  const Case cases[] = {
      {"expiry a second early", [](AccessDeviceRequest& r) { r.ExpiresAt -= 1; }},
      {"expiry a second late", [](AccessDeviceRequest& r) { r.ExpiresAt += 1; }},
      {"another rendezvous", [](AccessDeviceRequest& r) { r.Rendezvous = r.Rendezvous == "AAAA" ? "BBBB" : "AAAA"; }},
      {"another principal", [](AccessDeviceRequest& r) { r.Principal = kOtherPrincipal; }},
      {"another device key", [](AccessDeviceRequest& r) { r.DevicePub = Pub(KeyFromSeed(0x44)); }},
      {"another connector key",
       [](AccessDeviceRequest& r) {
         r.ConnectorPub = Pub(KeyFromSeed(0x45));
         r.HostID = hostid::deriveHostID(r.ConnectorPub);
       }},
      {"not valid", [](AccessDeviceRequest& r) { r.Label = std::string(129, 'a'); }},
      {"a label with a TAB", [](AccessDeviceRequest& r) { r.Label = "Lap\ttop"; }},
  };
  const Time t = kStart + 5s;
  for (const Case& c : cases) {
    Pair p;
    ASSERT_TRUE(p.Exchanged(t));
    AccessDeviceRequest r = p.Request();
    c.change(r);
    auto got = p.win().SealAccessDeviceOffer(t, r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrPairingFailed())) << c.name;
    // Nothing changed: the window stays confirmed and still seals the request that names it.
    EXPECT_EQ(p.win().State(), WindowState::kConfirmed) << c.name;
    EXPECT_TRUE(p.win().SealAccessDeviceOffer(t, p.Request())) << c.name;
  }
}

TEST(AccessDeviceOffer, TheWindowSealsOnceAfterTheDevicePayloadAndBeforeExpiry) {
  const Time t = kStart + 5s;
  {
    Pair p;
    ASSERT_TRUE(p.Confirmed(t));
    EXPECT_FALSE(p.win().SealAccessDeviceOffer(t, p.Request())) << "before the device payload";
    EXPECT_EQ(p.win().State(), WindowState::kConfirmed);
  }
  {
    Pair p;
    ASSERT_TRUE(p.Exchanged(t));
    ASSERT_TRUE(p.win().SealAccessDeviceOffer(t, p.Request()));
    EXPECT_FALSE(p.win().SealAccessDeviceOffer(t, p.Request())) << "a second time, the same request";
    EXPECT_EQ(p.win().State(), WindowState::kConfirmed);
  }
  {
    Pair p(kStart, 30s);
    ASSERT_TRUE(p.Exchanged(t));
    EXPECT_FALSE(p.win().SealAccessDeviceOffer(kStart + 30s, p.Request())) << "at the expiry";
    EXPECT_TRUE(p.win().SealAccessDeviceOffer(kStart + 30s - 1ns, p.Request())) << "just before it";
  }
}

TEST(AccessDeviceOffer, VerifyRefusesARequestOtherThanTheSealedOneInAnyMember) {
  using Change = std::function<void(AccessDeviceRequest&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"capability", [](AccessDeviceRequest& r) { r.Capability = "host-access-device-v2"; }},
      {"transaction id", [](AccessDeviceRequest& r) { r.TransactionID = "txn-fedcba9876543210"; }},
      {"rendezvous", [](AccessDeviceRequest& r) { r.Rendezvous = "ZZZZ"; }},
      {"expiry", [](AccessDeviceRequest& r) { r.ExpiresAt += 1; }},
      {"expected revision", [](AccessDeviceRequest& r) { r.ExpectedRevision += 1; }},
      {"expected head", [](AccessDeviceRequest& r) { r.ExpectedHead[31] ^= std::byte{1}; }},
      {"principal", [](AccessDeviceRequest& r) { r.Principal = kOtherPrincipal; }},
      {"host id", [](AccessDeviceRequest& r) { r.HostID = "0123456789abcdefghjkmnpqrstvwxyz"; }},
      {"connector key", [](AccessDeviceRequest& r) { r.ConnectorPub = Pub(KeyFromSeed(0x45)); }},
      {"label", [](AccessDeviceRequest& r) { r.Label = "Laptop2"; }},
  };
  const Time t = kStart + 5s;
  Pair p;
  ASSERT_TRUE(p.Exchanged(t));
  const AccessDeviceRequest sealed = p.Request();
  ASSERT_TRUE(p.win().SealAccessDeviceOffer(t, sealed));
  for (const auto& [name, change] : changes) {
    AccessDeviceRequest r = sealed;
    change(r);
    // The device signed the changed request: the signature holds, the request is not the sealed one.
    auto got = p.win().VerifyAccessDeviceOffer(Sign(p.device, AccessDeviceRequestBytes(r)), t, r);
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(Is(got.error(), ErrPairingFailed())) << name;
  }
  {
    // Another device key, signed by that key.
    const auto other = KeyFromSeed(0x44);
    AccessDeviceRequest r = sealed;
    r.DevicePub = Pub(other);
    EXPECT_FALSE(p.win().VerifyAccessDeviceOffer(Sign(other, AccessDeviceRequestBytes(r)), t, r));
  }
  const Bytes bytes = AccessDeviceRequestBytes(sealed);
  EXPECT_FALSE(p.win().VerifyAccessDeviceOffer(Sign(p.host, bytes), t, sealed)) << "signed by the host";
  EXPECT_FALSE(p.win().VerifyAccessDeviceOffer(Bytes(), t, sealed)) << "no signature";
  EXPECT_FALSE(p.win().VerifyAccessDeviceOffer(Sign(p.device, bytes), p.expires_at, sealed)) << "at expiry";
  EXPECT_TRUE(p.win().VerifyAccessDeviceOffer(Sign(p.device, bytes), t, sealed));
  EXPECT_EQ(p.win().State(), WindowState::kConfirmed);

  Pair unsealed;
  ASSERT_TRUE(unsealed.Exchanged(t));
  const AccessDeviceRequest r = unsealed.Request();
  EXPECT_FALSE(unsealed.win().VerifyAccessDeviceOffer(Sign(unsealed.device, AccessDeviceRequestBytes(r)), t, r))
      << "nothing sealed";
}

// Each window state and which access-device operations it takes; a refused one changes nothing.
TEST(AccessDeviceOffer, WindowStateByOperationTable) {
  enum class At { kOpen, kKeyed, kConfirmed, kExchanged, kOffered, kClaimed, kClosed };
  struct Row {
    At at;
    WindowState state;
    bool principal, seal, verify;
  };
  const Row rows[] = {
      {At::kOpen, WindowState::kOpen, false, false, false},
      {At::kKeyed, WindowState::kKeyed, false, false, false},
      {At::kConfirmed, WindowState::kConfirmed, true, false, false},
      {At::kExchanged, WindowState::kConfirmed, true, true, false},
      {At::kOffered, WindowState::kConfirmed, true, false, true},
      {At::kClaimed, WindowState::kClaimed, false, false, false},
      {At::kClosed, WindowState::kClosed, false, false, false},
  };
  const Time t = kStart + 1s;
  for (const Row& row : rows) {
    const int n = static_cast<int>(row.at);
    Pair p;
    switch (row.at) {
      case At::kOpen:
        break;
      case At::kKeyed:
        ASSERT_TRUE(p.Keyed(t));
        break;
      case At::kConfirmed:
        ASSERT_TRUE(p.Confirmed(t));
        break;
      case At::kExchanged:
        ASSERT_TRUE(p.Exchanged(t));
        break;
      case At::kOffered:
        ASSERT_TRUE(p.Exchanged(t));
        ASSERT_TRUE(p.win().SealAccessDeviceOffer(t, p.Request()));
        break;
      case At::kClaimed:
        ASSERT_TRUE(p.Exchanged(t));
        ASSERT_TRUE(p.win().SealAccessDeviceOffer(t, p.Request()));
        ASSERT_TRUE(p.Claim(t));
        break;
      case At::kClosed:
        ASSERT_TRUE(p.Exchanged(t));
        ASSERT_TRUE(p.win().SealAccessDeviceOffer(t, p.Request()));
        p.win().Invalidate();
        break;
    }
    ASSERT_EQ(p.win().State(), row.state) << n;
    EXPECT_EQ(p.win().AccessDevicePrincipal(), row.principal ? std::string(kPrincipal) : std::string()) << n;
    const AccessDeviceRequest r = p.Request();
    EXPECT_EQ(bool(p.win().VerifyAccessDeviceOffer(Sign(p.device, AccessDeviceRequestBytes(r)), t, r)), row.verify)
        << n;
    EXPECT_EQ(bool(p.win().SealAccessDeviceOffer(t, r)), row.seal) << n;
    EXPECT_EQ(p.win().State(), row.state) << n;
  }
}

// A window and a device written from the exchange's pieces, past the device payload and the
// sealed offer, so that the window can be sent refusals a Client would never seal.
struct OfferedToManualDevice {
  crypto::Ed25519KeyPair host = KeyFromSeed(0x20);
  crypto::Ed25519KeyPair device = KeyFromSeed(0x81);
  Window::Opened opened = Window::NewWindowUntil(host.secret_key, kStart, kStart + 600s, GoodInfo());
  ManualDevice manual{opened.code.Rendezvous, opened.code.Secret};

  Window& win() { return *opened.window; }
  Status Offer(Time t) {
    const PakeAMembers a = manual.MessageA();
    auto b = win().HandlePakeA(a.Rendezvous, a.Principal, a.PA, t);
    if (!b) return Fail(b.error());
    auto cb = win().HandleConfirmA(a.Rendezvous, "a", manual.ConsumeB(*b), t);
    if (!cb) return Fail(cb.error());
    if (auto hp = win().SealHostPayload(t); !hp) return Fail(hp.error());
    const std::string payload = R"({"accessCapability":"host-access-device-v1","v":1,"devicePub":")" +
                                B64(device.public_key) + R"(","deviceLabel":"Laptop"})";
    auto dp = win().HandleDevicePayload(a.Rendezvous, "a", manual.Seal(payload), t);
    if (!dp) return Fail(dp.error());
    const AccessDeviceRequest r =
        RequestFor(opened.code.Rendezvous, kStart + 600s, kPrincipal, host.public_key, device.public_key);
    auto offer = win().SealAccessDeviceOffer(t, r);
    if (!offer) return Fail(offer.error());
    return Ok();
  }
};

TEST(AccessDeviceOffer, OnlyAValidRefusalClosesTheWindow) {
  const Time t = kStart + 5s;
  struct Case {
    std::string name;
    std::string from;
    bool other_rendezvous;
    std::string plaintext;
    std::uint8_t direction;
    std::uint64_t counter;
    Time at;
  };
  const std::string refusal(kProtocolRefusal);
  const Case cases[] = {
      {"another plaintext", "a", false, "pairing-protocol-unsupporte", kDirectionDeviceToHost, 1, t},
      {"the plaintext and more", "a", false, refusal + "!", kDirectionDeviceToHost, 1, t},
      {"sealed under counter 0", "a", false, refusal, kDirectionDeviceToHost, 0, t},
      {"sealed host to device", "a", false, refusal, kDirectionHostToDevice, 1, t},
      {"sent as the host", "b", false, refusal, kDirectionDeviceToHost, 1, t},
      {"for another rendezvous", "a", true, refusal, kDirectionDeviceToHost, 1, t},
      {"at the window's expiry", "a", false, refusal, kDirectionDeviceToHost, 1, kStart + 600s},
  };
  for (const Case& c : cases) {
    OfferedToManualDevice h;
    ASSERT_TRUE(h.Offer(t)) << c.name;
    PayloadMembers refusal_payload{h.opened.code.Rendezvous, c.from, h.manual.Seal(c.plaintext, c.direction, c.counter)};
    if (c.other_rendezvous) refusal_payload.Rendezvous[0] = refusal_payload.Rendezvous[0] == '0' ? '1' : '0';
    const Error got = h.win().HandleProtocolRefusal(refusal_payload, c.at);
    EXPECT_TRUE(Is(got, ErrPairingFailed())) << c.name;
    EXPECT_EQ(h.win().State(), WindowState::kConfirmed) << c.name;
    // The window still takes the valid refusal afterwards.
    const Error valid = h.win().HandleProtocolRefusal(
        {h.opened.code.Rendezvous, "a", h.manual.Seal(refusal, kDirectionDeviceToHost, 1)}, t);
    EXPECT_TRUE(Is(valid, ErrProtocolUnsupported())) << c.name;
    EXPECT_EQ(h.win().State(), WindowState::kClosed) << c.name;
    EXPECT_FALSE(h.win().HoldsSecretsForTest()) << c.name;
  }
  {
    OfferedToManualDevice h;
    ASSERT_TRUE(h.Offer(t));
    EXPECT_TRUE(Is(h.win().HandleProtocolRefusal({h.opened.code.Rendezvous, "a", "not base64url!"}, t),
                   ErrPairingFailed()));
    EXPECT_EQ(h.win().State(), WindowState::kConfirmed);
  }
  {
    // No offer sealed: nothing to refuse.
    Pair p;
    ASSERT_TRUE(p.Exchanged(t));
    EXPECT_TRUE(Is(p.win().HandleProtocolRefusal({p.opened.code.Rendezvous, "a", B64(Bytes(44))}, t),
                   ErrPairingFailed()));
    EXPECT_EQ(p.win().State(), WindowState::kConfirmed);
  }
}

TEST(AccessDeviceOffer, TheClientsRefusalClosesBothSidesWithTheRefusalText) {
  const Time t = kStart + 5s;
  Pair p;
  ASSERT_TRUE(p.Exchanged(t));
  auto offer = p.win().SealAccessDeviceOffer(t, p.Request());
  ASSERT_TRUE(offer);
  ASSERT_TRUE(p.client->OpenAccessDeviceOffer(*offer));
  auto refusal = p.client->SealProtocolRefusal();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->From, "a");
  EXPECT_EQ(refusal->Rendezvous, p.opened.code.Rendezvous);
  EXPECT_EQ(p.client->Stage(), ClientStage::kClosed);
  EXPECT_FALSE(p.client->HoldsSecretsForTest());
  EXPECT_FALSE(p.client->SealProtocolRefusal()) << "a closed client seals nothing";
  const Error got = p.win().HandleProtocolRefusal(*refusal, t);
  EXPECT_TRUE(Is(got, ErrProtocolUnsupported()));
  EXPECT_EQ(got.Text(), "pairing-protocol-unsupported: This device needs an updated KIV Connect.");
  EXPECT_EQ(p.win().State(), WindowState::kClosed);
  EXPECT_FALSE(p.win().HoldsSecretsForTest());
}

// The client opens an offer only from a host it pinned, for itself, in canonical form; a refused
// offer leaves the client as it was, so the genuine offer still opens after it.
TEST(AccessDeviceOffer, TheClientOpensOnlyTheOfferMadeForIt) {
  Device base;
  const std::string good = *EncodeAccessDeviceRequest(base.Request());
  const auto with = [&](const std::function<void(AccessDeviceRequest&)>& change) {
    AccessDeviceRequest r = base.Request();
    change(r);
    return *EncodeAccessDeviceRequest(r);
  };
  struct Case {
    std::string name;
    std::string plaintext;
    std::string from = "b";
    std::string rendezvous = std::string(kRendezvous);
    std::uint8_t direction = kDirectionHostToDevice;
    std::uint64_t counter = kAccessDeviceCounter;
    const Error* error = &ErrPairingFailed();
  };
  const Case cases[] = {
      {"sent as the device", good, "a"},
      {"for another rendezvous", good, "b", "7K3N"},
      {"a space in the JSON", std::string(good).insert(1, " ")},
      {"an unknown member", std::string(good).insert(1, R"("x":1,)")},
      {"another principal", with([](AccessDeviceRequest& r) { r.Principal = kOtherPrincipal; })},
      {"another host key", with([](AccessDeviceRequest& r) {
         r.ConnectorPub = Pub(KeyFromSeed(0x45));
         r.HostID = hostid::deriveHostID(r.ConnectorPub);
       })},
      {"another rendezvous inside", with([](AccessDeviceRequest& r) { r.Rendezvous = "7K3N"; })},
      {"a label of 129 bytes", with([](AccessDeviceRequest& r) { r.Label = std::string(129, 'a'); })},
      {"sealed under counter 0", good, "b", std::string(kRendezvous), kDirectionHostToDevice, 0},
      {"sealed device to host", good, "b", std::string(kRendezvous), kDirectionDeviceToHost},
  };
  for (const Case& c : cases) {
    Device d;
    ASSERT_TRUE(d.Sealed()) << c.name;
    auto got = d.client->OpenAccessDeviceOffer({c.rendezvous, c.from, d.host.Seal(c.plaintext, c.direction, c.counter)});
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), *c.error)) << c.name;
    EXPECT_EQ(d.client->Stage(), ClientStage::kSealed) << c.name;
    auto genuine = d.client->OpenAccessDeviceOffer({std::string(kRendezvous), "b", d.host.Seal(good, kDirectionHostToDevice, 1)});
    ASSERT_TRUE(genuine) << c.name;
    EXPECT_EQ(*genuine, d.Request()) << c.name;
  }
  {
    // A text that is not base64url gives the decoder's own error.
    Device d;
    ASSERT_TRUE(d.Sealed());
    auto got = d.client->OpenAccessDeviceOffer({std::string(kRendezvous), "b", "not base64url!"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), encoding::ErrInvalidBase64Url()));
    EXPECT_EQ(d.client->Stage(), ClientStage::kSealed);
  }
}

// A text longer than any sealed offer can be is refused before it is decoded: its length is 1 mod
// 4, which the decoder would refuse with its own error.
TEST(AccessDeviceOffer, AnOversizedOfferIsRefusedBeforeDecoding) {
  Device d;
  ASSERT_TRUE(d.Sealed());
  std::string huge((kMaxAccessDeviceOfferBytes + 16) * 4 / 3 + 8, 'A');
  while (huge.size() % 4 != 1) huge += 'A';
  auto got = d.client->OpenAccessDeviceOffer({std::string(kRendezvous), "b", huge});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrPairingFailed()));
  EXPECT_EQ(d.client->Stage(), ClientStage::kSealed);
}

TEST(AccessDeviceOffer, ClientStageByOperationTable) {
  enum class At { kReady, kKeyed, kConfirmed, kOpened, kSealed, kSealedOffered, kConfirmedOffered, kClosed };
  struct Row {
    At at;
    ClientStage stage;
    bool open, refuse;
  };
  const Row rows[] = {
      {At::kReady, ClientStage::kReady, false, false},
      {At::kKeyed, ClientStage::kKeyed, false, false},
      {At::kConfirmed, ClientStage::kConfirmed, true, false},
      {At::kOpened, ClientStage::kOpened, true, false},
      {At::kSealed, ClientStage::kSealed, true, false},
      // An offer opened already: no second one; a refusal only once the device payload is sealed.
      {At::kConfirmedOffered, ClientStage::kConfirmed, false, false},
      {At::kSealedOffered, ClientStage::kSealed, false, true},
      {At::kClosed, ClientStage::kClosed, false, false},
  };
  for (const Row& row : rows) {
    const int n = static_cast<int>(row.at);
    Device d;
    const std::string good = *EncodeAccessDeviceRequest(d.Request());
    const auto offer = [&] {
      return d.client->OpenAccessDeviceOffer({std::string(kRendezvous), "b", d.host.Seal(good, kDirectionHostToDevice, 1)});
    };
    switch (row.at) {
      case At::kReady:
        break;
      case At::kKeyed:
        ASSERT_TRUE(d.Keyed());
        break;
      case At::kConfirmed:
        ASSERT_TRUE(d.Confirmed());
        break;
      case At::kOpened:
        ASSERT_TRUE(d.Confirmed());
        ASSERT_TRUE(d.Open(d.host.Payload(d.host.HostID())));
        break;
      case At::kSealed:
        ASSERT_TRUE(d.Sealed());
        break;
      case At::kConfirmedOffered:
        ASSERT_TRUE(d.Confirmed());
        ASSERT_TRUE(offer());
        break;
      case At::kSealedOffered:
        ASSERT_TRUE(d.Sealed());
        ASSERT_TRUE(offer());
        break;
      case At::kClosed:
        ASSERT_TRUE(d.Sealed());
        ASSERT_TRUE(offer());
        d.client->Destroy();
        break;
    }
    ASSERT_EQ(d.client->Stage(), row.stage) << n;
    if (!row.refuse) {
      EXPECT_FALSE(d.client->SealProtocolRefusal()) << n;
      EXPECT_EQ(d.client->Stage(), row.stage) << n;
    }
    EXPECT_EQ(bool(offer()), row.open) << n;
    EXPECT_EQ(d.client->Stage(), row.stage) << n;
    if (row.refuse) {
      auto refusal = d.client->SealProtocolRefusal();
      ASSERT_TRUE(refusal) << n;
      EXPECT_EQ(d.host.Open(refusal->Sealed, kDirectionDeviceToHost, 1), kProtocolRefusal) << n;
      EXPECT_EQ(d.host.Open(refusal->Sealed, kDirectionDeviceToHost, 0), "<does not open>") << n;
      EXPECT_EQ(d.client->Stage(), ClientStage::kClosed) << n;
    }
  }
}

// Seeded random sequences of access-device steps from a window past the device payload: a failed
// step never moves the window, one offer at most is sealed, the device's signature is taken only
// for a sealed offer, only the device's sealed refusal closes the window, and a closed window holds
// no secrets.
TEST(AccessDeviceOffer, RandomSequencesKeepTheCeremony) {
  enum Op { kOfferGood, kOfferOtherExpiry, kOpen, kVerifyGood, kVerifyOtherLabel, kRefuse, kRefuseGarbled, kClaim,
            kAskPrincipal, kInvalidate, kOps };
  int offered_runs = 0, refused_runs = 0, verified_runs = 0;
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 rng(seed);
    Pair p(kStart, std::chrono::seconds(30 + rng() % 90));
    Time now = kStart + 1s;
    ASSERT_TRUE(p.Exchanged(now));
    int offers = 0;
    bool opened = false, refused = false, verified = false;
    std::optional<PayloadMembers> offer;
    for (int step = 0; step < 30; ++step) {
      now = now + std::chrono::milliseconds(rng() % 6000);
      const WindowState before = p.win().State();
      Op op = static_cast<Op>(rng() % kOps);
      // The steps that end the ceremony come one time in four they are drawn.
      if ((op == kClaim || op == kInvalidate) && rng() % 4 != 0) op = kAskPrincipal;
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + " op " +
                                std::to_string(static_cast<int>(op));
      bool ok = false;
      switch (op) {
        case kOfferGood:
        case kOfferOtherExpiry: {
          AccessDeviceRequest r = p.Request();
          if (op == kOfferOtherExpiry) r.ExpiresAt += 1;
          auto got = p.win().SealAccessDeviceOffer(now, r);
          ok = bool(got);
          if (got) {
            ++offers;
            offer = *got;
          }
          EXPECT_FALSE(ok && op == kOfferOtherExpiry) << where;
          break;
        }
        case kOpen:
          if (offer) opened = bool(p.client->OpenAccessDeviceOffer(*offer)) || opened;
          break;
        case kVerifyGood:
        case kVerifyOtherLabel: {
          AccessDeviceRequest r = p.Request();
          if (op == kVerifyOtherLabel) r.Label = "Other";
          ok = bool(p.win().VerifyAccessDeviceOffer(Sign(p.device, AccessDeviceRequestBytes(r)), now, r));
          EXPECT_FALSE(ok && (offers == 0 || op == kVerifyOtherLabel)) << where;
          verified = verified || ok;
          break;
        }
        case kRefuse:
          if (auto refusal = p.client->SealProtocolRefusal()) {
            const Error e = p.win().HandleProtocolRefusal(*refusal, now);
            ok = Is(e, ErrProtocolUnsupported());
            EXPECT_TRUE(ok || Is(e, ErrPairingFailed())) << where;
            EXPECT_EQ(p.client->Stage(), ClientStage::kClosed) << where;
            refused = refused || ok;
          }
          break;
        case kRefuseGarbled:
          EXPECT_TRUE(Is(p.win().HandleProtocolRefusal({p.opened.code.Rendezvous, "a", B64(Bytes(44))}, now),
                         ErrPairingFailed()))
              << where;
          break;
        case kClaim:
          ok = bool(p.Claim(now));
          break;
        case kAskPrincipal:
          EXPECT_EQ(p.win().AccessDevicePrincipal().empty(), before != WindowState::kConfirmed) << where;
          break;
        case kInvalidate:
          p.win().Invalidate();
          break;
        default:
          break;
      }
      const WindowState after = p.win().State();
      EXPECT_LE(offers, 1) << where;
      if (ok && (op == kOfferGood || op == kVerifyGood)) {
        EXPECT_EQ(before, WindowState::kConfirmed) << where;
        EXPECT_EQ(after, WindowState::kConfirmed) << where;
        EXPECT_LT(now, p.expires_at) << where;
      }
      if (ok && op == kRefuse) {
        EXPECT_EQ(before, WindowState::kConfirmed) << where;
        EXPECT_EQ(after, WindowState::kClosed) << where;
        EXPECT_TRUE(opened) << where;
      }
      if (!ok && op != kInvalidate && op != kClaim) {
        EXPECT_EQ(after, before) << where;
      }
      if (after == WindowState::kClosed) {
        EXPECT_FALSE(p.win().HoldsSecretsForTest()) << where;
      }
    }
    offered_runs += offers;
    refused_runs += refused ? 1 : 0;
    verified_runs += verified ? 1 : 0;
  }
  // The seeds reach every outcome the invariants speak of.
  EXPECT_GT(offered_runs, 0);
  EXPECT_GT(verified_runs, 0);
  EXPECT_GT(refused_runs, 0);
}

}  // namespace
}  // namespace kiv::p2p::pairing
