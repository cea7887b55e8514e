#include "p2p/pairing/client.h"

#include <gtest/gtest.h>

#include "p2p/pairing/client_testing.h"
#include "p2p/pairing/payload.h"

namespace kiv::p2p::pairing {
namespace {

using namespace testing;  // NOLINT

TEST(Client, ACodeTypedInLowerCaseWithHyphensMakesTheSameKeys) {
  Device d;
  d.client = *Client::NewClient(kPrincipal, "7k-3m", "q8zp-4xwd");
  EXPECT_EQ(d.client->MessageA().Rendezvous, "7K3M");
  ASSERT_TRUE(d.Confirmed());  // the host's MACs, made from the canonical code, verify
  auto bad = Client::NewClient(kPrincipal, "7K3M", "Q8ZP4XWU");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrPairingFailed()));
  EXPECT_FALSE(Client::NewClient(kPrincipal, "", "Q8ZP4XWD"));
}

TEST(Client, MessageAGivesTheSameValuesEveryTime) {
  Device d;
  const PakeAMembers a = d.client->MessageA();
  const PakeAMembers again = d.client->MessageA();
  EXPECT_EQ(a.PA, again.PA);
  EXPECT_EQ(a.Principal, kPrincipal);
  EXPECT_EQ(encoding::Base64UrlDecode(a.PA)->size(), 32u);
}

TEST(Client, PakeBRefusalsCloseTheClientAndUseUpX) {
  struct Case {
    std::string name;
    void (*change)(PakeBMembers&);
  };
  const Case cases[] = {
      {"another rendezvous", [](PakeBMembers& b) { b.Rendezvous = "7K3N"; }},
      {"31-byte host key", [](PakeBMembers& b) { b.Pub = B64(ByteView(*encoding::Base64UrlDecode(b.Pub)).first(31)); }},
      {"non-canonical Y",
       [](PakeBMembers& b) {
         b.PB = B64(*encoding::HexDecode("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
       }},
      {"Y not base64url", [](PakeBMembers& b) { b.PB += "*"; }},
      {"Y of w times N", [](PakeBMembers& b) {
         b.PB = B64(*crypto::Ed25519ScalarMult(*DeriveW(kRendezvous, kSecret), SpakeN()));
       }},
  };
  for (const Case& c : cases) {
    Device d;
    PakeBMembers b = d.B();
    c.change(b);
    EXPECT_FALSE(d.client->ConsumeB(b.Rendezvous, b.PB, b.Pub)) << c.name;
    EXPECT_EQ(d.client->Stage(), ClientStage::kClosed) << c.name;
    EXPECT_FALSE(d.client->HoldsSecretsForTest()) << c.name;
    // No retry: the good pake-b is refused too.
    const PakeBMembers good = d.B();
    EXPECT_FALSE(d.client->ConsumeB(good.Rendezvous, good.PB, good.Pub)) << c.name;
  }
}

TEST(Client, ASecondPakeBFailsAndTheClientStaysKeyed) {
  Device d;
  ASSERT_TRUE(d.Keyed());
  const PakeBMembers b = d.B();
  EXPECT_FALSE(d.client->ConsumeB(b.Rendezvous, b.PB, b.Pub));
  EXPECT_EQ(d.client->Stage(), ClientStage::kKeyed);
}

TEST(Client, ConfirmBRefusalsCloseTheClient) {
  struct Case {
    std::string name;
    std::string rendezvous;
    std::string from;
    bool use_a_mac;
    bool shorten;
  };
  const Case cases[] = {
      {"from a", "7K3M", "a", false, false},
      {"another rendezvous", "7K3N", "b", false, false},
      {"KcA's MAC", "7K3M", "b", true, false},
      {"MAC of 31 bytes", "7K3M", "b", false, true},
  };
  for (const Case& c : cases) {
    Device d;
    ASSERT_TRUE(d.Keyed());
    std::string mac = c.use_a_mac ? d.host.ConfirmA() : d.host.ConfirmB();
    if (c.shorten) mac = B64(ByteView(*encoding::Base64UrlDecode(mac)).first(31));
    EXPECT_FALSE(d.client->VerifyConfirmB(c.rendezvous, c.from, mac)) << c.name;
    EXPECT_EQ(d.client->Stage(), ClientStage::kClosed) << c.name;
    EXPECT_TRUE(d.client->PinnedConnectorKey().Pub.empty()) << c.name;
  }
}

TEST(Client, PinsTheHostKeyOnlyOnceConfirmed) {
  Device d;
  ASSERT_TRUE(d.Keyed());
  EXPECT_TRUE(d.client->PinnedConnectorKey().HostID.empty());
  EXPECT_TRUE(d.client->PinnedConnectorKey().Pub.empty());
  ASSERT_TRUE(d.client->VerifyConfirmB(kRendezvous, "b", d.host.ConfirmB()));
  const PinnedKey pinned = d.client->PinnedConnectorKey();
  EXPECT_EQ(pinned.HostID, d.host.HostID());
  EXPECT_EQ(pinned.Pub, Bytes(d.host_key.public_key.begin(), d.host_key.public_key.end()));
  d.client->Destroy();
  EXPECT_TRUE(d.client->PinnedConnectorKey().Pub.empty());
}

TEST(Client, HostPayloadStrictReadingTable) {
  const std::string id = Device().host.HostID();
  const std::string good = R"({"v":2,"hostId":")" + id +
                           R"(","connectorVersion":"1.4.0","hostOs":"linux","hostName":"Lab Box","targets":["rdp","vnc"]})";
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string plaintext;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as written", good, true},
      {"white space around members and values",
       R"( { "v" : 2 , "hostId" : ")" + id +
           R"(" , "connectorVersion":"1.4.0", "hostOs":"linux","hostName":"Lab Box","targets":[ "rdp" , "vnc" ] } )",
       true},
      {"extra member", with(R"("v":2,)", R"("v":2,"x":1,)"), false},
      {"repeated member", with(R"("v":2,)", R"("v":2,"v":2,)"), false},
      {"hostId in another letter case", with(R"("hostId")", R"("hostID")"), false},
      {"v as a string", with(R"("v":2)", R"("v":"2")"), false},
      {"v as 2.0", with(R"("v":2)", R"("v":2.0)"), false},
      {"v as 2e0", with(R"("v":2)", R"("v":2e0)"), false},
      {"v as 1", with(R"("v":2)", R"("v":1)"), false},
      {"targets nested in an array", with(R"(["rdp","vnc"])", R"([["rdp"],"vnc"])"), false},
      {"an object in the targets", with(R"(["rdp","vnc"])", R"(["rdp",{}])"), false},
      {"lone high surrogate in the name", with("Lab Box", "Lab\\ud800Box"), false},
      {"lone low surrogate in the name", with("Lab Box", "Lab\\udc00Box"), false},
      {"escaped pair in the name", with("Lab Box", "Lab\\ud83d\\ude00Box"), true},
      {"hostId of another key", with(id, std::string(32, '0')), false},
      {"unknown OS", with(R"("linux")", R"("beos")"), false},
      {"bytes after the object", good + "{}", false},
      {"not an object", "[" + good + "]", false},
      {"4,097 bytes", with("Lab Box", std::string(4097 - good.size() + 7, 'a')), false},
  };
  for (const Case& c : cases) {
    Device d;
    ASSERT_TRUE(d.Confirmed());
    auto got = d.Open(c.plaintext);
    EXPECT_EQ(bool(got), c.ok) << c.name;
    EXPECT_EQ(d.client->Stage(), c.ok ? ClientStage::kOpened : ClientStage::kClosed) << c.name;
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrPairingFailed())) << c.name;
    }
  }
}

TEST(Client, AnOversizedSealedPayloadIsRefusedBeforeDecoding) {
  Device d;
  ASSERT_TRUE(d.Confirmed());
  const std::string huge(8u << 20, 'A');
  EXPECT_FALSE(d.client->OpenHostPayload(kRendezvous, "b", huge));
  EXPECT_EQ(d.client->Stage(), ClientStage::kClosed);
}

TEST(Client, HostPayloadFromTheDeviceDirectionOrFromAOtherSenderCloses) {
  for (int variant = 0; variant < 2; ++variant) {
    Device d;
    ASSERT_TRUE(d.Confirmed());
    const std::string payload = d.host.Payload(d.host.HostID());
    auto got = variant == 0 ? d.client->OpenHostPayload(kRendezvous, "b", d.host.Seal(payload, kDirectionDeviceToHost))
                            : d.client->OpenHostPayload(kRendezvous, "a", d.host.Seal(payload));
    EXPECT_FALSE(got) << variant;
    EXPECT_EQ(d.client->Stage(), ClientStage::kClosed);
  }
}

TEST(Client, DevicePayloadIsSealedOnlyAfterTheHostPayload) {
  Device d;
  ASSERT_TRUE(d.Confirmed());
  EXPECT_FALSE(d.client->SealDevicePayload("", d.device_key.public_key, "Laptop"));
  EXPECT_EQ(d.client->Stage(), ClientStage::kConfirmed);
  ASSERT_TRUE(d.Open(d.host.Payload(d.host.HostID())));
  auto sealed = d.client->SealDevicePayload("", d.device_key.public_key, "Laptop");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(d.client->Stage(), ClientStage::kSealed);
  EXPECT_EQ(d.host.Open(sealed->Sealed),
            R"({"v":1,"devicePub":")" + B64(d.device_key.public_key) + R"(","deviceLabel":"Laptop"})");
  Device e;
  ASSERT_TRUE(e.Confirmed());
  ASSERT_TRUE(e.Open(e.host.Payload(e.host.HostID())));
  auto with_capability = e.client->SealDevicePayload(kAccessDeviceCapability, e.device_key.public_key, "Laptop");
  EXPECT_EQ(e.host.Open(with_capability->Sealed), R"({"accessCapability":"host-access-device-v1","v":1,"devicePub":")" +
                                                      B64(e.device_key.public_key) + R"(","deviceLabel":"Laptop"})");
}

// Every step a stage does not accept fails there and changes nothing; the pinned key shows only
// from confirmation on.
TEST(Client, StageByOperationTable) {
  enum Op { kConsumeB, kConfirmB, kOpen, kSeal, kOps };
  struct Row {
    ClientStage stage;
    int accepted;  // the one step the stage takes, or -1
    bool pinned;
  };
  const Row rows[] = {{ClientStage::kReady, kConsumeB, false},   {ClientStage::kKeyed, kConfirmB, false},
                      {ClientStage::kConfirmed, kOpen, true},    {ClientStage::kOpened, kSeal, true},
                      {ClientStage::kSealed, -1, true},          {ClientStage::kClosed, -1, false}};
  for (const Row& row : rows) {
    for (int op = 0; op < kOps; ++op) {
      if (op == row.accepted) continue;
      Device d;
      if (row.stage != ClientStage::kReady && row.stage != ClientStage::kClosed) {
        ASSERT_TRUE(d.Keyed());
      }
      if (row.stage == ClientStage::kConfirmed || row.stage == ClientStage::kOpened ||
          row.stage == ClientStage::kSealed) {
        ASSERT_TRUE(d.client->VerifyConfirmB(kRendezvous, "b", d.host.ConfirmB()));
      }
      if (row.stage == ClientStage::kOpened || row.stage == ClientStage::kSealed) {
        ASSERT_TRUE(d.Open(d.host.Payload(d.host.HostID())));
      }
      if (row.stage == ClientStage::kSealed) {
        ASSERT_TRUE(d.client->SealDevicePayload("", d.device_key.public_key, "x"));
      }
      if (row.stage == ClientStage::kClosed) d.client->Destroy();
      ASSERT_EQ(d.client->Stage(), row.stage);
      EXPECT_EQ(d.client->PinnedConnectorKey().Pub.empty(), !row.pinned) << static_cast<int>(row.stage);
      bool ok = true;
      switch (op) {
        case kConsumeB: {
          const PakeBMembers b = d.B();
          ok = bool(d.client->ConsumeB(b.Rendezvous, b.PB, b.Pub));
          break;
        }
        case kConfirmB:
          ok = bool(d.client->VerifyConfirmB(kRendezvous, "b", d.host.ConfirmB()));
          break;
        case kOpen:
          ok = bool(d.Open(d.host.Payload(d.host.HostID())));
          break;
        default:
          ok = bool(d.client->SealDevicePayload("", d.device_key.public_key, "x"));
          break;
      }
      EXPECT_FALSE(ok) << static_cast<int>(row.stage) << " op " << op;
      EXPECT_EQ(d.client->Stage(), row.stage) << static_cast<int>(row.stage) << " op " << op;
    }
  }
}

TEST(Client, DestroyWipesAndEndsEveryStep) {
  Device d;
  ASSERT_TRUE(d.Confirmed());
  ASSERT_TRUE(d.client->HoldsSecretsForTest());
  d.client->Destroy();
  d.client->Destroy();
  Destroy(nullptr);
  EXPECT_EQ(d.client->Stage(), ClientStage::kClosed);
  EXPECT_FALSE(d.client->HoldsSecretsForTest());
  EXPECT_TRUE(d.client->PinnedConnectorKey().Pub.empty());
  EXPECT_FALSE(d.Open(d.host.Payload(d.host.HostID())));
  EXPECT_TRUE(d.client->MessageA().PA.empty());
}

}  // namespace
}  // namespace kiv::p2p::pairing
