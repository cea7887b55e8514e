#include "p2p/pairing/window.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "p2p/pairing/window_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::pairing {
namespace {

using namespace testing;  // NOLINT

TEST(Window, AWholePairingEndsClaimedWithASignatureTheDeviceVerifies) {
  Pair p;
  EXPECT_EQ(p.opened.code.Rendezvous.size(), 4u);
  EXPECT_EQ(p.opened.code.Secret.size(), 8u);
  EXPECT_EQ(p.opened.code.Typed, *FormatDisplayCode(p.opened.code.Rendezvous, p.opened.code.Secret));
  auto qr = DecodeQR(p.opened.code.QR);
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->SignalURL, "");
  EXPECT_EQ(AsText(qr->Secret.View()), p.opened.code.Secret);

  const Time t = kStart + 5s;
  ASSERT_TRUE(p.Confirmed(t));
  EXPECT_EQ(p.win().State(), WindowState::kConfirmed);
  const PinnedKey pinned = p.client->PinnedConnectorKey();
  EXPECT_EQ(pinned.HostID, p.win().HostID());
  EXPECT_EQ(pinned.Pub, Bytes(p.host.public_key.begin(), p.host.public_key.end()));
  auto hp = p.win().SealHostPayload(t);
  ASSERT_TRUE(hp);
  auto info = p.client->OpenHostPayload(hp->Rendezvous, hp->From, hp->Sealed);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->HostID, p.win().HostID());
  EXPECT_EQ(info->HostOS, "linux");
  EXPECT_EQ(info->HostName, "Lab Box");
  EXPECT_EQ(info->Targets, (std::vector<std::string>{"rdp", "vnc"}));
  auto dp = p.client->SealDevicePayload(kAccessDeviceCapability, p.device.public_key, "Laptop");
  ASSERT_TRUE(dp);
  auto offer = p.win().HandleDevicePayload(dp->Rendezvous, dp->From, dp->Sealed, t);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->AccessCapability, kAccessDeviceCapability);
  EXPECT_EQ(offer->DeviceLabel, "Laptop");
  EXPECT_EQ(offer->DevicePub, p.device.public_key);
  auto accept = p.Claim(t);
  ASSERT_TRUE(accept);
  EXPECT_EQ(p.win().State(), WindowState::kClaimed);
  EXPECT_TRUE(VerifyClaim(pinned.Pub, kClaimConnectorDomain, accept->AcceptSig, accept->Rendezvous, kPrincipal,
                          pinned.HostID, pinned.Pub, p.device.public_key));
}

TEST(WindowDeathTest, ADeadlineOutsideTenMinutesStopsTheProcess) {
  const auto host = KeyFromSeed(0x20);
  EXPECT_DEATH(Window::NewWindowUntil(host.secret_key, kStart, kStart, GoodInfo()), "invalid window deadline");
  EXPECT_DEATH(Window::NewWindowUntil(host.secret_key, kStart, kStart + kMaxWindowLifetime + 1ns, GoodInfo()),
               "invalid window deadline");
  auto opened = Window::NewWindowUntil(host.secret_key, kStart, kStart + kMaxWindowLifetime, GoodInfo());
  EXPECT_EQ(opened.window->State(), WindowState::kOpen);
}

TEST(Window, LimitInvitationUntilOnlyShortens) {
  Pair p;
  EXPECT_FALSE(p.win().LimitInvitationUntil(kStart + kMaxWindowLifetime + 1ns));
  EXPECT_FALSE(p.win().LimitInvitationUntil(Time{}));
  ASSERT_TRUE(p.win().LimitInvitationUntil(kStart + 30s));
  EXPECT_FALSE(p.win().LimitInvitationUntil(kStart + 31s));
  EXPECT_EQ(p.win().State(), WindowState::kOpen);
  // A pake-a at the shortened invitation's end closes the window.
  EXPECT_FALSE(p.PakeA(kStart + 30s));
  EXPECT_EQ(p.win().State(), WindowState::kClosed);

  Pair q;
  ASSERT_TRUE(q.PakeA(kStart + 1s));
  EXPECT_FALSE(q.win().LimitInvitationUntil(kStart + 2s));
  EXPECT_EQ(q.win().State(), WindowState::kKeyed);
}

TEST(Window, AMalformedPakeADelaysTheNextBySecondAndKeepsTheWindow) {
  Pair p;
  const PakeAMembers a = p.client->MessageA();
  const std::string non_canonical = B64(*encoding::HexDecode(
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
  for (std::string_view bad : {std::string_view("not base64url!"), std::string_view(non_canonical)}) {
    Pair q;
    const Time t = kStart + 10s;
    EXPECT_FALSE(q.win().HandlePakeA(a.Rendezvous, a.Principal, bad, t));
    EXPECT_EQ(q.win().State(), WindowState::kOpen);
    EXPECT_FALSE(q.PakeA(t + 500ms));
    EXPECT_EQ(q.win().State(), WindowState::kOpen);
    EXPECT_FALSE(q.PakeA(t + 1s - 1ns));
    EXPECT_TRUE(q.PakeA(t + 1s));
    EXPECT_EQ(q.win().State(), WindowState::kKeyed);
  }
}

TEST(Window, AHugeOrGarbledLegCostsOnlyItsOwnSize) {
  Pair p;
  const std::string huge(4u << 20, 'A');
  EXPECT_FALSE(p.win().HandlePakeA(p.opened.code.Rendezvous, huge, huge, kStart + 1s));
  EXPECT_EQ(p.win().State(), WindowState::kOpen);
  ASSERT_TRUE(p.Confirmed(kStart + 2s));
  EXPECT_FALSE(p.win().HandleDevicePayload(p.opened.code.Rendezvous, "a", huge, kStart + 2s));
  EXPECT_EQ(p.win().State(), WindowState::kClosed);
}

TEST(Window, APakeAOfWTimesMClosesTheWindow) {
  Pair p;
  // X = w * M, so X - w * M is the identity and so is K.
  const Secret w = *DeriveW(p.opened.code.Rendezvous, p.opened.code.Secret);
  const Point x = *crypto::Ed25519ScalarMult(w, SpakeM());
  EXPECT_FALSE(p.win().HandlePakeA(p.opened.code.Rendezvous, kPrincipal, B64(x), kStart + 1s));
  EXPECT_EQ(p.win().State(), WindowState::kClosed);
}

TEST(Window, ASecondPakeAFailsAndTheWindowStaysKeyed) {
  Pair p;
  ASSERT_TRUE(p.PakeA(kStart + 1s));
  EXPECT_FALSE(p.PakeA(kStart + 2s));
  EXPECT_EQ(p.win().State(), WindowState::kKeyed);
}

TEST(Window, ConfirmAIsTakenUpToSixtySecondsAfterPakeA) {
  struct Case {
    Duration after;
    bool ok;
  };
  for (const Case c : {Case{60s, true}, Case{60s + 1ns, false}}) {
    Pair p;
    auto ca = p.Keyed(kStart + 1s);
    ASSERT_TRUE(ca);
    auto cb = p.win().HandleConfirmA(ca->Rendezvous, ca->From, ca->Mac, kStart + 1s + c.after);
    EXPECT_EQ(bool(cb), c.ok) << c.after.count();
    EXPECT_EQ(p.win().State(), c.ok ? WindowState::kConfirmed : WindowState::kClosed);
  }
}

TEST(Window, EveryStepAfterPakeAEndsWithTheWindow) {
  // A window of 30 s: the confirmation inside the 60 s pake deadline still needs the window open.
  Pair p(kStart, 30s);
  auto ca = p.Keyed(kStart + 29s);
  ASSERT_TRUE(ca);
  EXPECT_FALSE(p.win().HandleConfirmA(ca->Rendezvous, ca->From, ca->Mac, kStart + 30s));
  EXPECT_EQ(p.win().State(), WindowState::kClosed);
}

TEST(Window, ConfirmAFailuresCloseTheWindow) {
  struct Case {
    std::string name;
    std::string from;
    bool wrong_code;
    bool bad_base64;
  };
  const Case cases[] = {{"from b", "b", false, false}, {"wrong code", "a", true, false}, {"not base64url", "a", false, true}};
  for (const Case& c : cases) {
    Pair p;
    Client* device = p.client.get();
    std::unique_ptr<Client> other;
    if (c.wrong_code) {
      // A device that typed the secret one symbol off.
      std::string secret = p.opened.code.Secret;
      secret[7] = secret[7] == 'Z' ? 'Y' : 'Z';
      other = *Client::NewClient(kPrincipal, p.opened.code.Rendezvous, secret);
      device = other.get();
    }
    const PakeAMembers a = device->MessageA();
    auto b = p.win().HandlePakeA(a.Rendezvous, a.Principal, a.PA, kStart + 1s);
    ASSERT_TRUE(b);
    std::string mac = device->ConsumeB(b->Rendezvous, b->PB, b->Pub)->Mac;
    if (c.bad_base64) mac += "!";
    EXPECT_FALSE(p.win().HandleConfirmA(p.opened.code.Rendezvous, c.from, mac, kStart + 2s)) << c.name;
    EXPECT_EQ(p.win().State(), WindowState::kClosed) << c.name;
  }
}

TEST(Window, HostPayloadIsSealedOnceAndBadMetadataKeepsTheWindow) {
  Pair p;
  ASSERT_TRUE(p.Confirmed(kStart + 1s));
  ASSERT_TRUE(p.win().SealHostPayload(kStart + 2s));
  EXPECT_FALSE(p.win().SealHostPayload(kStart + 3s));
  EXPECT_EQ(p.win().State(), WindowState::kConfirmed);

  const auto host = KeyFromSeed(0x20);
  HostInfo bad = GoodInfo();
  bad.HostOS = "win";
  auto opened = Window::NewWindowUntil(host.secret_key, kStart, kStart + 600s, bad);
  auto client = *Client::NewClient(kPrincipal, opened.code.Rendezvous, opened.code.Secret);
  const PakeAMembers a = client->MessageA();
  auto b = opened.window->HandlePakeA(a.Rendezvous, a.Principal, a.PA, kStart + 1s);
  auto ca = client->ConsumeB(b->Rendezvous, b->PB, b->Pub);
  ASSERT_TRUE(opened.window->HandleConfirmA(ca->Rendezvous, ca->From, ca->Mac, kStart + 1s));
  EXPECT_FALSE(opened.window->SealHostPayload(kStart + 2s));
  EXPECT_EQ(opened.window->State(), WindowState::kConfirmed);
}

TEST(Window, DevicePayloadTable) {
  const auto device = KeyFromSeed(0x81);
  struct Case {
    std::string name;
    std::string plaintext;  // {pub} stands for the device key's base64url
    bool ok;
  };
  const Case cases[] = {
      {"plain", R"({"v":1,"devicePub":"{pub}","deviceLabel":"Laptop"})", true},
      {"extra members and other letter case", R"({"V":1,"DEVICEPUB":"{pub}","deviceLabel":"Laptop","x":[1]})", true},
      {"repeated member keeps the last", R"({"v":2,"devicePub":"{pub}","v":1})", true},
      {"v 2", R"({"v":2,"devicePub":"{pub}","deviceLabel":"Laptop"})", false},
      {"v as text", R"({"v":"1","devicePub":"{pub}"})", false},
      {"31-byte key", R"({"v":1,"devicePub":"{pub31}"})", false},
      {"no key", R"({"v":1})", false},
      {"not JSON", R"({"v":1,)", false},
      {"label of 128 bytes", R"({"v":1,"devicePub":"{pub}","deviceLabel":"{label128}"})", true},
      {"label of 129 bytes", R"({"v":1,"devicePub":"{pub}","deviceLabel":"{label129}"})", false},
      {"label with a control character", R"({"v":1,"devicePub":"{pub}","deviceLabel":"a\u0007b"})", false},
      {"label with a format character", R"({"v":1,"devicePub":"{pub}","deviceLabel":"a\u200bb"})", false},
  };
  for (const Case& c : cases) {
    const auto host = KeyFromSeed(0x20);
    auto opened = Window::NewWindowUntil(host.secret_key, kStart, kStart + 600s, GoodInfo());
    Window& win = *opened.window;
    ManualDevice d(opened.code.Rendezvous, opened.code.Secret);
    const PakeAMembers a = d.MessageA();
    auto b = win.HandlePakeA(a.Rendezvous, a.Principal, a.PA, kStart + 1s);
    ASSERT_TRUE(b);
    ASSERT_TRUE(win.HandleConfirmA(a.Rendezvous, "a", d.ConsumeB(*b), kStart + 1s));
    std::string text = c.plaintext;
    auto put = [&](std::string_view key, const std::string& value) {
      if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
    };
    put("{pub}", B64(device.public_key));
    put("{pub31}", B64(ByteView(device.public_key).first(31)));
    put("{label128}", std::string(128, 'l'));
    put("{label129}", std::string(129, 'l'));
    auto got = win.HandleDevicePayload(a.Rendezvous, "a", d.Seal(text), kStart + 2s);
    EXPECT_EQ(bool(got), c.ok) << c.name;
    EXPECT_EQ(win.State(), c.ok ? WindowState::kConfirmed : WindowState::kClosed) << c.name;
    if (got) {
      EXPECT_EQ(got->DevicePub, device.public_key);
      // A second device payload is refused and leaves the window as it was.
      EXPECT_FALSE(win.HandleDevicePayload(a.Rendezvous, "a", d.Seal(text), kStart + 3s));
      EXPECT_EQ(win.State(), WindowState::kConfirmed);
    }
  }
}

TEST(Window, DevicePayloadForAnotherRendezvousOrFromTheHostClosesTheWindow) {
  for (auto [rendezvous_changed, from] : {std::pair<bool, std::string_view>{true, "a"}, {false, "b"}}) {
    Pair p;
    ASSERT_TRUE(p.Confirmed(kStart + 1s));
    auto hp = p.win().SealHostPayload(kStart + 1s);
    ASSERT_TRUE(p.client->OpenHostPayload(hp->Rendezvous, hp->From, hp->Sealed));
    auto dp = p.client->SealDevicePayload("", p.device.public_key, "Laptop");
    std::string rendezvous = dp->Rendezvous;
    if (rendezvous_changed) rendezvous[0] = rendezvous[0] == '0' ? '1' : '0';
    EXPECT_FALSE(p.win().HandleDevicePayload(rendezvous, from, dp->Sealed, kStart + 2s));
    EXPECT_EQ(p.win().State(), WindowState::kClosed);
  }
}

TEST(Window, ClaimRefusalsCloseTheWindow) {
  struct Case {
    std::string name;
    bool skip_device_payload;
    std::string principal;
    bool other_key;
    std::string domain;
  };
  const std::string other_principal = "11111111-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
  const Case cases[] = {
      {"before the device payload", true, std::string(kPrincipal), false, std::string(kClaimClientDomain)},
      {"another principal", false, other_principal, false, std::string(kClaimClientDomain)},
      {"another device key", false, std::string(kPrincipal), true, std::string(kClaimClientDomain)},
      {"signed under the host's domain", false, std::string(kPrincipal), false, std::string(kClaimConnectorDomain)},
  };
  for (const Case& c : cases) {
    Pair p;
    if (c.skip_device_payload) {
      ASSERT_TRUE(p.Confirmed(kStart + 1s));
    } else {
      ASSERT_TRUE(p.Exchanged(kStart + 1s)) << c.name;
    }
    Bytes pub(p.device.public_key.begin(), p.device.public_key.end());
    if (c.other_key) {
      const auto other = KeyFromSeed(0x44);
      pub = Bytes(other.public_key.begin(), other.public_key.end());
    }
    auto got = p.win().VerifyClaimOffer(kStart + 2s, p.opened.code.Rendezvous, c.principal, pub,
                                        p.DeviceSig(c.domain, c.principal));
    EXPECT_FALSE(got) << c.name;
    EXPECT_EQ(p.win().State(), WindowState::kClosed) << c.name;
  }
}

// Every operation a state does not accept fails there and changes nothing.
TEST(Window, StateByOperationTable) {
  enum Op { kLimit, kPakeA, kConfirmA, kSeal, kDevice, kClaim, kOps };
  struct Row {
    WindowState state;
    std::vector<Op> accepted;
  };
  const Row rows[] = {
      {WindowState::kOpen, {kLimit, kPakeA}},
      {WindowState::kKeyed, {kConfirmA}},
      {WindowState::kConfirmed, {kSeal, kDevice, kClaim}},
      {WindowState::kClaimed, {}},
      {WindowState::kClosed, {}},
  };
  const Time t = kStart + 1s;
  for (const Row& row : rows) {
    for (int op = 0; op < kOps; ++op) {
      if (std::find(row.accepted.begin(), row.accepted.end(), op) != row.accepted.end()) continue;
      Pair p;
      std::string device_sealed;
      switch (row.state) {
        case WindowState::kOpen:
          break;
        case WindowState::kKeyed:
          ASSERT_TRUE(p.Keyed(t));
          break;
        case WindowState::kConfirmed:
          ASSERT_TRUE(p.Confirmed(t));
          break;
        case WindowState::kClaimed:
          ASSERT_TRUE(p.Exchanged(t));
          ASSERT_TRUE(p.Claim(t));
          break;
        default:
          p.win().Invalidate();
          break;
      }
      ASSERT_EQ(p.win().State(), row.state);
      const std::string& r = p.opened.code.Rendezvous;
      bool ok = true;
      switch (op) {
        case kLimit:
          ok = bool(p.win().LimitInvitationUntil(kStart + 2s));
          break;
        case kPakeA:
          ok = bool(p.PakeA(t));
          break;
        case kConfirmA:
          ok = bool(p.win().HandleConfirmA(r, "a", B64(Bytes(32)), t));
          break;
        case kSeal:
          ok = bool(p.win().SealHostPayload(t));
          break;
        case kDevice:
          ok = bool(p.win().HandleDevicePayload(r, "a", B64(Bytes(40)), t));
          break;
        default:
          ok = bool(p.Claim(t));
          break;
      }
      EXPECT_FALSE(ok) << static_cast<int>(row.state) << " op " << op;
      EXPECT_EQ(p.win().State(), row.state) << static_cast<int>(row.state) << " op " << op;
    }
  }
}

TEST(Window, InvalidateClosesAndWipesTheCodeAndKeys) {
  for (int stage = 0; stage < 3; ++stage) {
    Pair p;
    if (stage == 1) {
      ASSERT_TRUE(p.Keyed(kStart + 1s));
    }
    if (stage == 2) {
      ASSERT_TRUE(p.Confirmed(kStart + 1s));
    }
    ASSERT_TRUE(p.win().HoldsSecretsForTest()) << stage;
    p.win().Invalidate();
    EXPECT_EQ(p.win().State(), WindowState::kClosed);
    EXPECT_FALSE(p.win().HoldsSecretsForTest()) << stage;
    EXPECT_FALSE(p.PakeA(kStart + 2s));
    EXPECT_FALSE(p.win().SealHostPayload(kStart + 2s));
  }
}

TEST(Window, ClosingOnAFailedStepWipesToo) {
  Pair p;
  ASSERT_TRUE(p.Keyed(kStart + 1s));
  ASSERT_TRUE(p.win().HoldsSecretsForTest());
  EXPECT_FALSE(p.win().HandleConfirmA(p.opened.code.Rendezvous, "b", "", kStart + 1s));
  EXPECT_FALSE(p.win().HoldsSecretsForTest());
}

// Random sequences of steps, good and bad, at random times, against the window's rules: closed
// and claimed are final, every success moves along the allowed edges, a closed window holds no
// secret, and the window never answers after its deadline.
TEST(Window, RandomSequencesKeepTheStateMachine) {
  enum Op { kPakeAGood, kPakeABad, kConfirmGood, kConfirmBad, kSeal, kDevice, kClaim, kLimit, kInvalidate, kOps };
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    Pair p(kStart, std::chrono::seconds(60 + rng() % 540));
    const Time end = kStart + std::chrono::seconds(600);
    Time now = kStart;
    std::optional<PakeBMembers> b;
    std::optional<ConfirmMembers> ca;
    std::optional<PayloadMembers> dp;
    for (int step = 0; step < 40; ++step) {
      now = now + std::chrono::milliseconds(rng() % 20000);
      const WindowState before = p.win().State();
      const Op op = static_cast<Op>(rng() % kOps);
      bool ok = false;
      switch (op) {
        case kPakeAGood: {
          auto r = p.PakeA(now);
          ok = bool(r);
          if (r) {
            b = *r;
            auto c = p.client->ConsumeB(r->Rendezvous, r->PB, r->Pub);
            if (c) ca = *c;
          }
          break;
        }
        case kPakeABad:
          ok = bool(p.win().HandlePakeA("x", kPrincipal, "AAAA", now));
          EXPECT_FALSE(ok);
          break;
        case kConfirmGood:
          if (ca) {
            auto r = p.win().HandleConfirmA(ca->Rendezvous, ca->From, ca->Mac, now);
            ok = bool(r);
            if (r) {
              EXPECT_TRUE(p.client->VerifyConfirmB(r->Rendezvous, r->From, r->Mac));
              auto hp = p.win().SealHostPayload(now);
              if (hp && p.client->OpenHostPayload(hp->Rendezvous, hp->From, hp->Sealed)) {
                auto s = p.client->SealDevicePayload("", p.device.public_key, "Laptop");
                if (s) dp = *s;
              }
            }
          }
          break;
        case kConfirmBad:
          ok = bool(p.win().HandleConfirmA(p.opened.code.Rendezvous, "a", B64(Bytes(32)), now));
          EXPECT_FALSE(ok);
          break;
        case kSeal:
          ok = bool(p.win().SealHostPayload(now));
          break;
        case kDevice:
          if (dp) ok = bool(p.win().HandleDevicePayload(dp->Rendezvous, dp->From, dp->Sealed, now));
          break;
        case kClaim:
          ok = bool(p.Claim(now));
          break;
        case kLimit:
          ok = bool(p.win().LimitInvitationUntil(now + std::chrono::seconds(rng() % 120)));
          break;
        case kInvalidate:
          p.win().Invalidate();
          break;
        default:
          break;
      }
      const WindowState after = p.win().State();
      const std::string where = fmt::format("seed {} step {} op {}", seed, step, static_cast<int>(op));
      if (before == WindowState::kClosed || before == WindowState::kClaimed) {
        EXPECT_EQ(after, before) << where;
        EXPECT_FALSE(ok && op != kInvalidate) << where;
      }
      if (ok) {
        EXPECT_LT(now, end) << where;
        switch (op) {
          case kPakeAGood:
            EXPECT_EQ(before, WindowState::kOpen) << where;
            EXPECT_EQ(after, WindowState::kKeyed) << where;
            break;
          case kConfirmGood:
            EXPECT_EQ(before, WindowState::kKeyed) << where;
            break;
          case kSeal:
          case kDevice:
            EXPECT_EQ(before, WindowState::kConfirmed) << where;
            EXPECT_EQ(after, WindowState::kConfirmed) << where;
            break;
          case kClaim:
            EXPECT_EQ(after, WindowState::kClaimed) << where;
            break;
          case kLimit:
            EXPECT_EQ(before, WindowState::kOpen) << where;
            EXPECT_EQ(after, WindowState::kOpen) << where;
            break;
          default:
            break;
        }
      } else if (before != after && after != WindowState::kClosed) {
        ADD_FAILURE() << where << ": a failed step moved the window to " << static_cast<int>(after);
      }
      if (after == WindowState::kClosed) {
        EXPECT_FALSE(p.win().HoldsSecretsForTest()) << where;
      }
      if (op == kInvalidate) {
        EXPECT_EQ(after, WindowState::kClosed) << where;
      }
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::pairing
