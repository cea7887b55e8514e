#include "clients/localattach/broker.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"

namespace kiv::clients::localattach {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHost = "127.0.0.1:49731";
constexpr std::string_view kOrigin = "http://127.0.0.1:5173";

// An owner the test can make stale, and end.
struct TestOwner {
  std::shared_ptr<std::atomic<bool>> current = std::make_shared<std::atomic<bool>>(true);
  std::pair<Context, Canceler> lifetime = WithCancel(Context::Background());
  Owner owner;

  explicit TestOwner(std::string document = "doc-1", std::string session = "sess-1", std::uint64_t epoch = 3,
                     std::uint64_t generation = 7) {
    owner.Document = std::move(document);
    owner.Session = std::move(session);
    owner.Epoch = epoch;
    owner.Generation = generation;
    owner.Current = [c = current] { return c->load(); };
    owner.Lifetime = lifetime.first;
  }
};

struct Fixture {
  FakeClock clock;
  std::unique_ptr<Broker> broker;
  explicit Fixture(RandomSource random = nullptr) {
    auto b = New(kHost, kOrigin, clock, std::move(random));
    EXPECT_TRUE(b);
    if (b) broker = std::move(*b);
  }
  Result<Attachment> Redeem(const Descriptor& d, std::string_view path = kTerminalPath) {
    return broker->ConsumePath(d.Token, kHost, kOrigin, path);
  }
};

std::string Encode(std::size_t n, int fill) { return encoding::Base64UrlEncode(Bytes(n, std::byte(fill))); }

// A ticket waits for its path from the mint until it is redeemed, expires or its owner goes
// stale; asking changes nothing.
TEST(BrokerTest, PendingTicketOfAPath) {
  Fixture f;
  TestOwner terminal("doc-1", "sess-1");
  TestOwner vnc("doc-1", "sess-2");
  EXPECT_FALSE(f.broker->HasPendingTicket(kTerminalPath));
  auto t = f.broker->Mint(terminal.owner);
  auto v = f.broker->MintVNC(vnc.owner);
  ASSERT_TRUE(t && v);
  const std::string vnc_path = v->WSURL.substr(v->WSURL.find("/vnc/"));
  EXPECT_TRUE(f.broker->HasPendingTicket(kTerminalPath));
  EXPECT_TRUE(f.broker->HasPendingTicket(vnc_path));
  EXPECT_FALSE(f.broker->HasPendingTicket("/vnc/" + std::string(22, 'A')));
  EXPECT_TRUE(f.Redeem(*t));  // asking left the ticket as it was
  EXPECT_FALSE(f.broker->HasPendingTicket(kTerminalPath));
  vnc.current->store(false);
  EXPECT_FALSE(f.broker->HasPendingTicket(vnc_path));
  vnc.current->store(true);
  f.clock.Advance(kTicketLifetime);
  EXPECT_FALSE(f.broker->HasPendingTicket(vnc_path));
  TestOwner other("doc-1", "sess-3");
  ASSERT_TRUE(f.broker->Mint(other.owner));
  EXPECT_TRUE(f.broker->HasPendingTicket(kTerminalPath));
  f.broker->Close();
  EXPECT_FALSE(f.broker->HasPendingTicket(kTerminalPath));
}

TEST(BrokerTest, BuildingNeedsALoopbackHostPortAndAnExactOrigin) {
  struct Case {
    std::string host, origin;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:49731", "http://127.0.0.1:5173", true},
      {"127.1.2.3:1", "dravo://localhost", true},
      {"[::1]:65535", "https://app.example", true},
      {"10.0.0.1:80", "http://x", false},
      {"localhost:80", "http://x", false},
      {"127.0.0.1:0", "http://x", false},
      {"127.0.0.1:65536", "http://x", false},
      {"127.0.0.1", "http://x", false},
      {"127.0.0.1:+80", "http://x", false},
      {"::1:80", "http://x", false},
      {"127.0.0.1:80", "ftp://x", false},
      {"127.0.0.1:80", "http://x/", false},
      {"127.0.0.1:80", "http://u@x", false},
      {"127.0.0.1:80", "http://x?q", false},
      {"127.0.0.1:80", "http://x#f", false},
      {"127.0.0.1:80", "HTTP://x", false},
      {"127.0.0.1:80", "http://", false},
      {"127.0.0.1:80", "null", false},
      {"127.0.0.1:80", "", false},
  };
  FakeClock clock;
  for (const Case& c : cases) {
    auto b = New(c.host, c.origin, clock);
    EXPECT_EQ(static_cast<bool>(b), c.ok) << c.host << " " << c.origin;
    if (!b) {
      EXPECT_TRUE(Is(b.error(), ErrUnavailable()));
    }
  }
  EXPECT_FALSE(NewWithPolicy(kHost, "null", AdmissionPolicy::AdmissionHostAttestedVNC, clock));
  EXPECT_FALSE(NewWithPolicy(kHost, kOrigin, static_cast<AdmissionPolicy>(7), clock));
}

TEST(BrokerTest, ATicketRedeemsOnceForItsOwnerOnItsOwnHostOriginAndPath) {
  Fixture fx;
  TestOwner o;
  auto d = fx.broker->Mint(o.owner);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->WSURL, "ws://127.0.0.1:49731/terminal");
  EXPECT_TRUE(ValidSecret(d->Token));
  EXPECT_EQ(d->ToJSON(), "{\"wsUrl\":\"ws://127.0.0.1:49731/terminal\",\"token\":\"" + d->Token +
                             "\",\"generation\":7}");

  // Refusals that do not find the ticket leave it redeemable.
  const std::vector<std::pair<std::string, std::string>> wrong = {
      {"127.0.0.1:49732", std::string(kOrigin)},  {"127.0.0.1:49731 ", std::string(kOrigin)},
      {std::string(kHost), "http://127.0.0.1:5173/"}, {std::string(kHost), "HTTP://127.0.0.1:5173"},
      {std::string(kHost), "http://127.0.0.1:5174"},  {std::string(kHost), ""},
  };
  for (const auto& [host, origin] : wrong) {
    EXPECT_FALSE(fx.broker->Consume(d->Token, host, origin)) << host << " " << origin;
  }
  EXPECT_FALSE(fx.Redeem(*d, "/vnc/AAAAAAAAAAAAAAAAAAAAAA"));

  auto a = fx.Redeem(*d);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->owner.Session, "sess-1");
  EXPECT_EQ(a->owner.Generation, 7U);
  EXPECT_FALSE(a->owner.Lifetime->Done());
  auto again = fx.Redeem(*d);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrUnavailable()));
  EXPECT_EQ(again.error().Text(), "TERMINAL_ATTACHMENT_UNAVAILABLE");

  // One live attachment per owner: a mint waits for the release.
  EXPECT_FALSE(fx.broker->Mint(o.owner));
  a->release();
  EXPECT_TRUE(a->owner.Lifetime->Done());
  a->release();
  EXPECT_TRUE(fx.broker->Mint(o.owner));
}

TEST(BrokerTest, ANewTicketReplacesTheOwnersEarlierOne) {
  Fixture fx;
  TestOwner o;
  auto first = fx.broker->Mint(o.owner);
  auto second = fx.broker->Mint(o.owner);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(fx.Redeem(*first));
  EXPECT_TRUE(fx.Redeem(*second));
}

TEST(BrokerTest, ExpiryAndAStaleOwnerSpendTheTicket) {
  {
    Fixture fx;
    TestOwner o;
    auto d = fx.broker->Mint(o.owner);
    ASSERT_TRUE(d);
    fx.clock.Advance(15s);
    EXPECT_FALSE(fx.Redeem(*d));
    fx.clock.SetWallTime(fx.clock.Now() - 10s);  // back inside the lifetime: still spent
    EXPECT_FALSE(fx.Redeem(*d));
  }
  {
    Fixture fx;
    TestOwner o;
    auto d = fx.broker->Mint(o.owner);
    ASSERT_TRUE(d);
    fx.clock.Advance(15s - 1ns);
    *o.current = false;
    EXPECT_FALSE(fx.Redeem(*d));
    *o.current = true;
    EXPECT_FALSE(fx.Redeem(*d));
  }
  {
    Fixture fx;
    TestOwner o;
    auto d = fx.broker->Mint(o.owner);
    ASSERT_TRUE(d);
    fx.clock.Advance(15s - 1ns);
    EXPECT_TRUE(fx.Redeem(*d));
  }
}

TEST(BrokerTest, SixtyFourPendingTicketsAtMostAndTheSweepRunsFirst) {
  Fixture fx;
  std::vector<std::unique_ptr<TestOwner>> owners;
  for (int i = 0; i < 65; ++i) owners.push_back(std::make_unique<TestOwner>("doc", "sess-" + std::to_string(i)));
  ASSERT_TRUE(fx.broker->Mint(owners[0]->owner));
  fx.clock.Advance(5s);
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(fx.broker->Mint(owners[i]->owner)) << i;
  EXPECT_FALSE(fx.broker->Mint(owners[64]->owner));
  fx.clock.Advance(10s);  // the first ticket expires
  EXPECT_TRUE(fx.broker->Mint(owners[64]->owner));
  // A stale owner's ticket is swept too.
  *owners[1]->current = false;
  TestOwner late("doc", "sess-late");
  EXPECT_TRUE(fx.broker->Mint(late.owner));
  TestOwner later("doc", "sess-later");
  EXPECT_FALSE(fx.broker->Mint(later.owner));
}

TEST(BrokerTest, AnOwnerMustBeCompleteCurrentAndAlive) {
  struct Case {
    const char* name;
    std::function<void(TestOwner&)> spoil;
  };
  const std::vector<Case> cases = {
      {"no document", [](TestOwner& o) { o.owner.Document.clear(); }},
      {"no session", [](TestOwner& o) { o.owner.Session.clear(); }},
      {"epoch 0", [](TestOwner& o) { o.owner.Epoch = 0; }},
      {"generation 0", [](TestOwner& o) { o.owner.Generation = 0; }},
      {"no current check", [](TestOwner& o) { o.owner.Current = nullptr; }},
      {"not current", [](TestOwner& o) { *o.current = false; }},
      {"no lifetime", [](TestOwner& o) { o.owner.Lifetime.reset(); }},
      {"lifetime ended", [](TestOwner& o) { o.lifetime.second(); }},
  };
  for (const Case& c : cases) {
    Fixture fx;
    TestOwner o;
    c.spoil(o);
    EXPECT_FALSE(fx.broker->Mint(o.owner)) << c.name;
    EXPECT_FALSE(fx.broker->MintVNC(o.owner)) << c.name;
  }
}

TEST(BrokerTest, TerminalAndVNCTicketsRedeemOnlyOnTheirOwnPaths) {
  Fixture fx;
  TestOwner term("doc", "term");
  TestOwner vnc("doc", "vnc");
  auto t = fx.broker->Mint(term.owner);
  auto v = fx.broker->MintVNC(vnc.owner);
  ASSERT_TRUE(t && v);
  const std::string vnc_path = v->WSURL.substr(std::string("ws://").size() + kHost.size());
  EXPECT_TRUE(ValidVNCPath(vnc_path)) << vnc_path;
  EXPECT_FALSE(fx.Redeem(*t, vnc_path));
  EXPECT_FALSE(fx.Redeem(*v, kTerminalPath));
  EXPECT_FALSE(fx.Redeem(*v, std::string(kVNCPathPrefix) + Encode(16, 0)));
  EXPECT_TRUE(fx.Redeem(*t));
  EXPECT_TRUE(fx.Redeem(*v, vnc_path));
}

TEST(BrokerTest, RevokeEndsOneDocumentEpochOnly) {
  Fixture fx;
  TestOwner old_epoch("doc", "s1", 3);
  TestOwner new_epoch("doc", "s2", 4);
  TestOwner pending_old("doc", "s3", 3);
  auto a = fx.Redeem(*fx.broker->Mint(old_epoch.owner));
  auto b = fx.Redeem(*fx.broker->Mint(new_epoch.owner));
  ASSERT_TRUE(a && b);
  auto p = fx.broker->Mint(pending_old.owner);
  ASSERT_TRUE(p);

  fx.broker->Revoke("doc", 3);
  EXPECT_TRUE(a->owner.Lifetime->Done());
  EXPECT_FALSE(b->owner.Lifetime->Done());
  EXPECT_FALSE(fx.Redeem(*p));
  // The revoked entry stays until its release runs.
  EXPECT_FALSE(fx.broker->Mint(old_epoch.owner));
  a->release();
  EXPECT_TRUE(fx.broker->Mint(old_epoch.owner));
}

TEST(BrokerTest, CloseEndsEverythingAndReleasesStillRun) {
  Fixture fx;
  TestOwner o;
  TestOwner p("doc", "other");
  auto a = fx.Redeem(*fx.broker->Mint(o.owner));
  ASSERT_TRUE(a);
  auto d = fx.broker->Mint(p.owner);
  ASSERT_TRUE(d);
  fx.broker->Close();
  EXPECT_TRUE(a->owner.Lifetime->Done());
  EXPECT_FALSE(fx.Redeem(*d));
  TestOwner q("doc", "third");
  EXPECT_FALSE(fx.broker->Mint(q.owner));
  a->release();
  fx.broker.reset();
  a->release();
}

TEST(ParseAuthenticationTest, OnlyTheExactThreeMembersWithACanonicalToken) {
  const std::string token = Encode(32, 0xAB);
  // A 43-character text whose last character carries spare bits.
  // 0xAB's last four bits and two zero bits are 's'; 't' sets a spare bit.
  ASSERT_EQ(token.back(), 's');
  std::string uncanonical = token;
  uncanonical.back() = 't';
  ASSERT_FALSE(ValidSecret(uncanonical));
  struct Case {
    std::string message;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"type":"auth","token":")" + token + "\"}", true},
      {" {\n \"token\" : \"" + token + "\" ,\"v\": 1 ,\t\"type\":\"auth\"} \n", true},
      {R"({"\u0076":1,"type":"\u0061uth","token":")" + token + "\"}", true},
      {R"({"v":1,"type":"auth","token":")" + token + R"(","v":1})", false},
      {R"({"v":1,"type":"auth","token":")" + token + R"(","x":1})", false},
      {R"({"v":1,"v":1,"type":"auth"})", false},
      {R"({"v":1.0,"type":"auth","token":")" + token + "\"}", false},
      {R"({"v":1e0,"type":"auth","token":")" + token + "\"}", false},
      {R"({"v":"1","type":"auth","token":")" + token + "\"}", false},
      {R"({"v":2,"type":"auth","token":")" + token + "\"}", false},
      {R"({"v":1,"type":"Auth","token":")" + token + "\"}", false},
      {R"({"v":1,"type":"auth","token":")" + token + "\"}x", false},
      {R"({"v":1,"type":"auth","token":")" + token + "\"}{}", false},
      {R"({"v":1,"type":"auth"})", false},
      {R"({"v":1,"type":"auth","token":")" + token.substr(1) + "\"}", false},
      {R"({"v":1,"type":"auth","token":")" + token + "A\"}", false},
      {R"({"v":1,"type":"auth","token":")" + uncanonical + "\"}", false},
      {R"({"v":1,"type":"auth","token":1})", false},
      {R"([{"v":1,"type":"auth","token":")" + token + "\"}]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto t = ParseAuthentication(AsBytes(c.message), 4096);
    EXPECT_EQ(static_cast<bool>(t), c.ok) << c.message;
    if (t) {
      EXPECT_EQ(*t, token);
    } else {
      EXPECT_TRUE(Is(t.error(), ErrUnavailable()));
    }
  }
  const std::string exact = R"({"v":1,"type":"auth","token":")" + token + "\"}";
  EXPECT_TRUE(ParseAuthentication(AsBytes(exact), exact.size()));
  EXPECT_FALSE(ParseAuthentication(AsBytes(exact), exact.size() - 1));
  EXPECT_FALSE(ParseAuthentication(AsBytes(exact), 0));
  EXPECT_FALSE(ParseAuthentication(AsBytes(exact), 4097));
  const std::string padded = exact + std::string(4096 - exact.size(), ' ');
  EXPECT_TRUE(ParseAuthentication(AsBytes(padded), 4096));
  EXPECT_FALSE(ParseAuthentication(AsBytes(padded + " "), 4096));
}

TEST(ValidVNCPathTest, TwentyTwoStrictCharactersOfSixteenBytes) {
  const std::string id = Encode(16, 0x5A);
  ASSERT_EQ(id.size(), 22U);
  std::string spare = id;
  spare.back() = 'B';  // the last of 22 characters carries four spare bits
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/vnc/" + id, true},
      {"/vnc/" + id.substr(1), false},
      {"/vnc/" + id + "A", false},
      {"/vnc/" + spare, false},
      {"/vnc/" + id.substr(0, 21) + "=", false},
      {"/VNC/" + id, false},
      {"/vnc" + id + "A", false},
      {"/terminal", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(ValidVNCPath(path), ok) << path;
}

HostProfile Profile() { return HostProfile{"page-7", "null", "", "", "dravo://localhost/", ""}; }

TEST(HostProfileTest, RulesAndDigest) {
  EXPECT_TRUE(Profile().Valid());
  // From the layout by an independent tool (Python's hashlib).
  EXPECT_EQ(encoding::HexEncode(Profile().digest()), "a2b7ab3fb7e4ec5b90553996468aee337e75ff1ec6853687f02dd4474776ed4d");
  HostProfile with_attributes = Profile();
  with_attributes.Attribute1 = std::string(512, 'a');
  with_attributes.Attribute3 = "x";
  EXPECT_TRUE(with_attributes.Valid());
  EXPECT_EQ(with_attributes.digest(), Profile().digest());

  struct Case {
    const char* name;
    std::function<void(HostProfile&)> spoil;
  };
  const std::vector<Case> cases = {
      {"empty identity", [](HostProfile& p) { p.Identity.clear(); }},
      {"identity of 129", [](HostProfile& p) { p.Identity = std::string(129, 'i'); }},
      {"identity with a zero byte", [](HostProfile& p) { p.Identity = std::string("a\0b", 3); }},
      {"other origin", [](HostProfile& p) { p.Origin = "dravo://localhost/"; }},
      {"attribute of 513", [](HostProfile& p) { p.Attribute2 = std::string(513, 'a'); }},
      {"attribute with a zero byte", [](HostProfile& p) { p.Attribute3 = std::string(1, '\0'); }},
      {"other document", [](HostProfile& p) { p.DocumentURL = "dravo://localhost"; }},
  };
  FakeClock clock;
  for (const Case& c : cases) {
    HostProfile p = Profile();
    c.spoil(p);
    EXPECT_FALSE(p.Valid()) << c.name;
    EXPECT_FALSE(NewHostAttestedVNC(kHost, p, clock)) << c.name;
  }
}

struct Attested {
  FakeClock clock;
  std::unique_ptr<Broker> broker;
  explicit Attested(RandomSource random = nullptr) {
    auto b = NewHostAttestedVNC(kHost, Profile(), clock, std::move(random));
    EXPECT_TRUE(b);
    if (b) broker = std::move(*b);
  }
  static std::string PathOf(const Descriptor& d) {
    return d.WSURL.substr(std::string("ws://").size() + kHost.size());
  }
  Result<VNCAdmissionReceipt> Reserve(const Descriptor& d) {
    return broker->ReserveHostAttestedVNC(d.HostCapability, kHost, "null", PathOf(d));
  }
};

TEST(HostAttestedTest, ReserveOnceThenRedeemWithThatReceiptAndTheToken) {
  Attested at;
  TestOwner o;
  EXPECT_EQ(at.broker->Policy(), AdmissionPolicy::AdmissionHostAttestedVNC);
  EXPECT_TRUE(at.broker->HostAttestedOriginAllowed("null"));
  EXPECT_FALSE(at.broker->Allowed(kHost, "null"));
  auto d = at.broker->MintVNC(o.owner);
  ASSERT_TRUE(d);
  EXPECT_TRUE(ValidSecret(d->HostCapability));
  EXPECT_NE(d->ToJSON().find("\"hostCapability\":\"" + d->HostCapability + "\""), std::string::npos);
  // The origin policy's redemption is not this broker's.
  EXPECT_FALSE(at.broker->ConsumePath(d->Token, kHost, "null", Attested::PathOf(*d)));

  const std::string path = Attested::PathOf(*d);
  EXPECT_FALSE(at.broker->ReserveHostAttestedVNC(d->HostCapability, kHost, "dravo://localhost", path));
  EXPECT_FALSE(at.broker->ReserveHostAttestedVNC(d->HostCapability, "127.0.0.1:1", "null", path));
  EXPECT_FALSE(at.broker->ReserveHostAttestedVNC(d->HostCapability, kHost, "null", "/vnc/" + Encode(16, 1)));
  EXPECT_FALSE(at.broker->ReserveHostAttestedVNC(d->Token, kHost, "null", path));

  auto receipt = at.Reserve(*d);
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(at.broker->HostAttestedVNCReservationCurrent(*receipt));
  EXPECT_FALSE(at.Reserve(*d));  // a capability reserves once

  EXPECT_FALSE(at.broker->ConsumeHostAttestedVNC(d->HostCapability, path, *receipt));
  EXPECT_FALSE(at.broker->ConsumeHostAttestedVNC(d->Token, "/vnc/" + Encode(16, 1), *receipt));
  auto a = at.broker->ConsumeHostAttestedVNC(d->Token, path, *receipt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->owner.Session, "sess-1");
  EXPECT_FALSE(at.broker->HostAttestedVNCReservationCurrent(*receipt));
  EXPECT_FALSE(at.broker->ConsumeHostAttestedVNC(d->Token, path, *receipt));
  a->release();
}

TEST(HostAttestedTest, AForeignReceiptSpendsNothingAndAnAbandonedOneEndsTheTicket) {
  Attested at;
  Attested other;
  TestOwner o1("doc", "s1"), o2("doc", "s2");
  auto d1 = at.broker->MintVNC(o1.owner);
  auto d2 = at.broker->MintVNC(o2.owner);
  ASSERT_TRUE(d1 && d2);
  auto r1 = at.Reserve(*d1);
  auto r2 = at.Reserve(*d2);
  ASSERT_TRUE(r1 && r2);

  // Another reservation's receipt, or another broker's, leaves the ticket redeemable.
  EXPECT_FALSE(at.broker->ConsumeHostAttestedVNC(d1->Token, Attested::PathOf(*d1), *r2));
  VNCAdmissionReceipt foreign{other.broker.get(), r1->id};
  EXPECT_FALSE(at.broker->ConsumeHostAttestedVNC(d1->Token, Attested::PathOf(*d1), foreign));
  EXPECT_FALSE(other.broker->HostAttestedVNCReservationCurrent(*r1));
  other.broker->AbandonHostAttestedVNC(*r1);
  EXPECT_TRUE(at.broker->HostAttestedVNCReservationCurrent(*r1));
  EXPECT_TRUE(at.broker->ConsumeHostAttestedVNC(d1->Token, Attested::PathOf(*d1), *r1));

  at.broker->AbandonHostAttestedVNC(*r2);
  EXPECT_FALSE(at.broker->HostAttestedVNCReservationCurrent(*r2));
  EXPECT_FALSE(at.broker->ConsumeHostAttestedVNC(d2->Token, Attested::PathOf(*d2), *r2));
  EXPECT_FALSE(at.broker->HostAttestedVNCReservationCurrent(VNCAdmissionReceipt{at.broker.get(), {}}));
}

TEST(HostAttestedTest, AReservationLapsesWithItsTicketAndAfterClose) {
  Attested at;
  TestOwner o;
  auto d = at.broker->MintVNC(o.owner);
  ASSERT_TRUE(d);
  auto r = at.Reserve(*d);
  ASSERT_TRUE(r);
  at.clock.Advance(15s);
  EXPECT_FALSE(at.broker->HostAttestedVNCReservationCurrent(*r));
  EXPECT_FALSE(at.broker->ConsumeHostAttestedVNC(d->Token, Attested::PathOf(*d), *r));

  TestOwner p("doc", "p");
  auto e = at.broker->MintVNC(p.owner);
  ASSERT_TRUE(e);
  auto s = at.Reserve(*e);
  ASSERT_TRUE(s);
  at.broker->Close();
  EXPECT_FALSE(at.broker->HostAttestedVNCReservationCurrent(*s));
  EXPECT_FALSE(at.broker->ConsumeHostAttestedVNC(e->Token, Attested::PathOf(*e), *s));
}

TEST(HostAttestedTest, AFailingRandomSourceRefusesAndLosesTheTicketWhileDrawingAReceipt) {
  // Calls: MintVNC's id, the token, the capability, then the receipt.
  int calls = 0;
  int fail_at = 0;
  RandomSource random = [&](std::span<std::byte> out) {
    ++calls;
    if (calls == fail_at) return false;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::byte(calls * 31 + i);
    return true;
  };
  for (int at_call = 1; at_call <= 3; ++at_call) {
    calls = 0;
    fail_at = at_call;
    Attested at(random);
    TestOwner o;
    EXPECT_FALSE(at.broker->MintVNC(o.owner)) << at_call;
  }
  calls = 0;
  fail_at = 4;
  Attested at(random);
  TestOwner o;
  auto d = at.broker->MintVNC(o.owner);
  ASSERT_TRUE(d);
  EXPECT_FALSE(at.Reserve(*d));
  fail_at = 0;
  EXPECT_FALSE(at.Reserve(*d));  // the ticket went with the failed draw
}

}  // namespace
}  // namespace kiv::clients::localattach
