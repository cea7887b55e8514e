#include "clients/clipboard/broker.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::clients::clipboard {
namespace {

using namespace std::chrono_literals;

// The local clipboard: its text and the owner it was written under.
class FakeNative final : public Native {
 public:
  bool ClearIfOwned(std::string_view owner) override {
    ++clear_calls;
    if (owner != this->owner) return false;
    text.clear();
    this->owner.clear();
    return true;
  }
  Status WriteText(ByteView t, std::string_view o) override {
    if (fail_writes) return Fail(Error::New("clipboard busy"));
    text.assign(t.begin(), t.end());
    owner = std::string(o);
    return Ok();
  }
  Bytes text;
  std::string owner;
  int clear_calls = 0;
  bool fail_writes = false;
};

const Authority kAuth{"sess-1", 2, 9};
constexpr Policy kBoth{true, true};

Bytes Text(std::string_view s) { return Bytes(AsBytes(s).begin(), AsBytes(s).end()); }

struct Fixture {
  FakeClock clock;
  FakeNative native;
  bool random_fails = false;
  Broker broker{&native, clock, kAuth, kBoth, [this](std::span<std::byte> out) {
                  if (random_fails) return false;
                  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::byte(++counter);
                  return true;
                }};
  unsigned char counter = 0;
};

TEST(ClipboardBrokerTest, TextCrossesEachWayOnceUnderAGrantAndEveryDecisionIsRecorded) {
  Fixture fx;
  auto up = fx.broker.Grant(kAuth, Direction::kToRemote);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->size(), 32U);
  ASSERT_TRUE(fx.broker.StageLocal(kAuth, Text("hello")));
  EXPECT_EQ(fx.broker.Inspect().StagedBytes, 5U);
  auto sent = fx.broker.ConsumeLocal(*up, kAuth);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, Text("hello"));
  EXPECT_EQ(fx.broker.Inspect().StagedBytes, 0U);

  auto down = fx.broker.Grant(kAuth, Direction::kToLocal);
  ASSERT_TRUE(down);
  ASSERT_TRUE(fx.broker.ConsumeRemote(*down, kAuth, Text("caf\xc3\xa9")));
  EXPECT_EQ(fx.native.text, Text("caf\xc3\xa9"));
  EXPECT_EQ(fx.native.owner.size(), 32U);
  EXPECT_EQ(fx.broker.LastEvent(), R"({"direction":"toLocal","size":5,"disposition":"written"})");
  EXPECT_EQ(fx.broker.Audit(),
            "{\"direction\":\"toRemote\",\"size\":0,\"disposition\":\"granted\"}\n"
            "{\"direction\":\"toRemote\",\"size\":5,\"disposition\":\"staged\"}\n"
            "{\"direction\":\"toRemote\",\"size\":5,\"disposition\":\"submitted\"}\n"
            "{\"direction\":\"toLocal\",\"size\":0,\"disposition\":\"granted\"}\n"
            "{\"direction\":\"toLocal\",\"size\":5,\"disposition\":\"written\"}\n");

  // A spent token was removed from both sets: it was never issued, as far as the broker knows.
  auto twice = fx.broker.ConsumeLocal(*up, kAuth);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), ErrConsentRequired()));
  EXPECT_TRUE(Is(fx.broker.CheckGrant("never issued", kAuth, Direction::kToLocal).error(), ErrConsentRequired()));
}

TEST(ClipboardBrokerTest, ValidTextIsOneTo65536BytesOfUtf8WithoutAZero) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(65536, 'a'), true},
      {std::string(65535, 'a') + "\xc3", false},
      {std::string(65537, 'a'), false},
      {"", false},
      {std::string("a\0b", 3), false},
      {"\xff", false},
      {"\xe2\x82", false},
      {"\xf0\x9f\x98\x80", true},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(ValidText(AsBytes(text)), ok) << text.size();
    Fixture fx;
    Status s = fx.broker.StageLocal(kAuth, AsBytes(text));
    EXPECT_EQ(static_cast<bool>(s), ok) << text.size();
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrInvalidText()));
      EXPECT_NE(fx.broker.LastEvent().find("\"invalid\""), std::string::npos);
    }
  }
}

TEST(ClipboardBrokerTest, AGrantExpiresAtThirtySecondsAndTheFailedCheckRevokesTheOtherToo) {
  Fixture fx;
  auto up = fx.broker.Grant(kAuth, Direction::kToRemote);
  auto down = fx.broker.Grant(kAuth, Direction::kToLocal);
  ASSERT_TRUE(up && down);
  ASSERT_TRUE(fx.broker.StageLocal(kAuth, Text("x")));
  fx.clock.Advance(30s - 1ns);
  EXPECT_TRUE(fx.broker.CheckGrant(*up, kAuth, Direction::kToRemote));
  fx.clock.Advance(1ns);
  auto expired = fx.broker.ConsumeLocal(*up, kAuth);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(Is(expired.error(), ErrGrantExpired()));
  EXPECT_EQ(fx.broker.LastEvent(), R"({"direction":"toRemote","size":0,"disposition":"rejected"})");
  EXPECT_TRUE(Is(fx.broker.CheckGrant(*down, kAuth, Direction::kToLocal).error(), ErrStaleAuthority()));
  EXPECT_EQ(fx.broker.Inspect().StagedBytes, 0U);
}

TEST(ClipboardBrokerTest, ExpireRevokesOnlyOnceAGrantHasLapsed) {
  Fixture fx;
  auto up = fx.broker.Grant(kAuth, Direction::kToRemote);
  ASSERT_TRUE(up);
  ASSERT_TRUE(fx.broker.StageLocal(kAuth, Text("x")));
  fx.clock.Advance(29s);
  fx.broker.Expire();
  EXPECT_EQ(fx.broker.Inspect().Grants, 1U);
  EXPECT_EQ(fx.broker.Inspect().StagedBytes, 1U);
  fx.clock.Advance(1s);
  fx.broker.Expire();
  EXPECT_EQ(fx.broker.Inspect().Grants, 0U);
  EXPECT_EQ(fx.broker.Inspect().StagedBytes, 0U);
  EXPECT_TRUE(Is(fx.broker.CheckGrant(*up, kAuth, Direction::kToRemote).error(), ErrStaleAuthority()));
}

TEST(ClipboardBrokerTest, TheNewestGrantOfADirectionIsTheOnlyOne) {
  Fixture fx;
  auto first = fx.broker.Grant(kAuth, Direction::kToRemote);
  auto other = fx.broker.Grant(kAuth, Direction::kToLocal);
  auto second = fx.broker.Grant(kAuth, Direction::kToRemote);
  ASSERT_TRUE(first && other && second);
  EXPECT_TRUE(Is(fx.broker.CheckGrant(*first, kAuth, Direction::kToRemote).error(), ErrStaleAuthority()));
  EXPECT_TRUE(fx.broker.CheckGrant(*second, kAuth, Direction::kToRemote));
  EXPECT_TRUE(fx.broker.CheckGrant(*other, kAuth, Direction::kToLocal));
  // A grant is for its own direction and authority only.
  EXPECT_TRUE(Is(fx.broker.CheckGrant(*other, kAuth, Direction::kToRemote).error(), ErrStaleAuthority()));
  EXPECT_EQ(fx.broker.Inspect().Grants, 2U);
}

TEST(ClipboardBrokerTest, ARejectedAttemptStillSpendsItsToken) {
  Fixture fx;
  auto up = fx.broker.Grant(kAuth, Direction::kToRemote);
  ASSERT_TRUE(up);
  ASSERT_TRUE(fx.broker.StageLocal(kAuth, Text("x")));
  Authority other = kAuth;
  other.Focus = 10;
  auto wrong = fx.broker.ConsumeLocal(*up, other);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrStaleAuthority()));
  auto again = fx.broker.ConsumeLocal(*up, kAuth);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrConsentRequired()));

  // With nothing staged the send is denied and not recorded.
  auto fresh = fx.broker.Grant(kAuth, Direction::kToRemote);
  ASSERT_TRUE(fresh);
  fx.broker.DiscardLocal(kAuth);
  const std::string before = fx.broker.Audit();
  auto empty = fx.broker.ConsumeLocal(*fresh, kAuth);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrDirectionDenied()));
  EXPECT_EQ(fx.broker.Audit(), before);
}

TEST(ClipboardBrokerTest, RemoteTextWithTheDirectionOffIsDeniedAndLeavesTheGrant) {
  FakeClock clock;
  FakeNative native;
  Broker broker(&native, clock, kAuth, Policy{true, false});
  auto up = broker.Grant(kAuth, Direction::kToRemote);
  ASSERT_TRUE(up);
  EXPECT_TRUE(Is(broker.Grant(kAuth, Direction::kToLocal).error(), ErrDirectionDenied()));
  Status s = broker.ConsumeRemote(*up, kAuth, Text("abc"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDirectionDenied()));
  EXPECT_EQ(broker.LastEvent(), R"({"direction":"toLocal","size":3,"disposition":"denied"})");
  EXPECT_EQ(broker.Inspect().Grants, 1U);
  EXPECT_TRUE(broker.CheckGrant(*up, kAuth, Direction::kToRemote));

  Broker no_remote(&native, clock, kAuth, Policy{false, true});
  Status staged = no_remote.StageLocal(kAuth, Text("abc"));
  ASSERT_FALSE(staged);
  EXPECT_TRUE(Is(staged.error(), ErrDirectionDenied()));
  EXPECT_EQ(no_remote.LastEvent(), R"({"direction":"toRemote","size":3,"disposition":"denied"})");
}

TEST(ClipboardBrokerTest, TheBrokersOwnWriteIsNeverSentBack) {
  Fixture fx;
  auto down = fx.broker.Grant(kAuth, Direction::kToLocal);
  ASSERT_TRUE(down);
  ASSERT_TRUE(fx.broker.ConsumeRemote(*down, kAuth, Text("from remote")));
  Status s = fx.broker.StageLocalObserved(kAuth, fx.native.text, fx.native.owner);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDirectionDenied()));
  EXPECT_EQ(fx.broker.LastEvent(), R"({"direction":"toRemote","size":11,"disposition":"loopDiscarded"})");
  EXPECT_EQ(fx.broker.Inspect().StagedBytes, 0U);
  // Text the user copied since (another owner) stages.
  EXPECT_TRUE(fx.broker.StageLocalObserved(kAuth, Text("typed"), "someone-else"));
}

TEST(ClipboardBrokerTest, FocusAndConfigureRevokeEverythingAndClearTheOwnWrite) {
  for (bool configure : {false, true}) {
    Fixture fx;
    auto down = fx.broker.Grant(kAuth, Direction::kToLocal);
    ASSERT_TRUE(down);
    ASSERT_TRUE(fx.broker.ConsumeRemote(*down, kAuth, Text("secret")));
    auto up = fx.broker.Grant(kAuth, Direction::kToRemote);
    ASSERT_TRUE(up);
    ASSERT_TRUE(fx.broker.StageLocal(kAuth, Text("x")));
    if (configure) fx.broker.Configure(kAuth, kBoth);
    else fx.broker.Focus(kAuth);  // the same authority still resets
    EXPECT_TRUE(fx.native.text.empty()) << configure;
    EXPECT_EQ(fx.broker.Inspect().Grants, 0U) << configure;
    EXPECT_EQ(fx.broker.Inspect().StagedBytes, 0U) << configure;
    EXPECT_TRUE(Is(fx.broker.CheckGrant(*up, kAuth, Direction::kToRemote).error(), ErrStaleAuthority()));
  }
  // The local clipboard is cleared only while it still holds the broker's write.
  Fixture fx;
  auto down = fx.broker.Grant(kAuth, Direction::kToLocal);
  ASSERT_TRUE(fx.broker.ConsumeRemote(*down, kAuth, Text("secret")));
  fx.native.text = Text("the user's own copy");
  fx.native.owner = "user";
  fx.broker.Focus(kAuth);
  EXPECT_EQ(fx.native.text, Text("the user's own copy"));
  EXPECT_EQ(fx.native.clear_calls, 1);
}

TEST(ClipboardBrokerTest, AuthorityMustMatchAndDestroyHoldsUntilConfigure) {
  Fixture fx;
  const std::vector<Authority> stale = {
      {"", 2, 9}, {"sess-2", 2, 9}, {"sess-1", 3, 9}, {"sess-1", 2, 8}};
  for (const Authority& a : stale) {
    EXPECT_TRUE(Is(fx.broker.Grant(a, Direction::kToRemote).error(), ErrStaleAuthority())) << a.Session;
    EXPECT_TRUE(Is(fx.broker.StageLocal(a, Text("x")).error(), ErrStaleAuthority())) << a.Session;
    fx.broker.Destroy(a);
    EXPECT_FALSE(fx.broker.Inspect().Destroyed);
  }
  EXPECT_EQ(fx.broker.Audit(), "");  // stale attempts record nothing

  Fixture empty_session;
  empty_session.broker.Configure(Authority{"", 2, 9}, kBoth);
  EXPECT_TRUE(Is(empty_session.broker.Grant(Authority{"", 2, 9}, Direction::kToRemote).error(), ErrStaleAuthority()));

  auto up = fx.broker.Grant(kAuth, Direction::kToRemote);
  ASSERT_TRUE(fx.broker.StageLocal(kAuth, Text("x")));
  fx.broker.Destroy(kAuth);
  EXPECT_TRUE(fx.broker.Inspect().Destroyed);
  EXPECT_TRUE(Is(fx.broker.CheckGrant(*up, kAuth, Direction::kToRemote).error(), ErrStaleAuthority()));
  EXPECT_TRUE(Is(fx.broker.Grant(kAuth, Direction::kToRemote).error(), ErrStaleAuthority()));
  EXPECT_TRUE(Is(fx.broker.StageLocal(kAuth, Text("x")).error(), ErrStaleAuthority()));
  fx.broker.Focus(kAuth);
  EXPECT_TRUE(fx.broker.Inspect().Destroyed);
  fx.broker.Configure(kAuth, kBoth);
  EXPECT_FALSE(fx.broker.Inspect().Destroyed);
  EXPECT_TRUE(fx.broker.Grant(kAuth, Direction::kToRemote));
}

TEST(ClipboardBrokerTest, DiscardNeedsTheMatchingAuthority) {
  Fixture fx;
  ASSERT_TRUE(fx.broker.StageLocal(kAuth, Text("abc")));
  fx.broker.DiscardLocal(Authority{"sess-1", 2, 8});
  EXPECT_EQ(fx.broker.Inspect().StagedBytes, 3U);
  fx.broker.DiscardLocal(kAuth);
  EXPECT_EQ(fx.broker.Inspect().StagedBytes, 0U);
}

TEST(ClipboardBrokerTest, RemoteWritesThatCannotHappenAreRecorded) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    Bytes text;
    const Error* want;
    const char* disposition;
  };
  const std::vector<Case> cases = {
      {"invalid text", [](Fixture&) {}, Text(std::string("a\0", 2)), &ErrInvalidText(), "invalid"},
      {"write fails", [](Fixture& f) { f.native.fail_writes = true; }, Text("abc"), &ErrDirectionDenied(), "failed"},
      {"no owner token", [](Fixture& f) { f.random_fails = true; }, Text("abc"), &ErrDirectionDenied(), "failed"},
  };
  for (const Case& c : cases) {
    Fixture fx;
    auto down = fx.broker.Grant(kAuth, Direction::kToLocal);
    ASSERT_TRUE(down) << c.name;
    c.arrange(fx);
    Status s = fx.broker.ConsumeRemote(*down, kAuth, c.text);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), *c.want)) << c.name;
    EXPECT_NE(fx.broker.LastEvent().find(std::string("\"") + c.disposition + "\""), std::string::npos) << c.name;
    EXPECT_TRUE(fx.native.owner.empty()) << c.name;
  }
  FakeClock clock;
  Broker no_native(nullptr, clock, kAuth, kBoth);
  auto down = no_native.Grant(kAuth, Direction::kToLocal);
  ASSERT_TRUE(down);
  EXPECT_TRUE(Is(no_native.ConsumeRemote(*down, kAuth, Text("abc")).error(), ErrInvalidText()));

  Fixture fx;
  fx.random_fails = true;
  EXPECT_TRUE(Is(fx.broker.Grant(kAuth, Direction::kToRemote).error(), ErrDirectionDenied()));
}

TEST(ClipboardBrokerTest, RevokedTokensAreForgottenOnceMoreThanThirtyPileUp) {
  Fixture fx;
  auto first = fx.broker.Grant(kAuth, Direction::kToRemote);
  ASSERT_TRUE(first);
  fx.broker.Focus(kAuth);  // revoked: 1 token
  for (int i = 2; i <= 31; ++i) {
    ASSERT_TRUE(fx.broker.Grant(kAuth, Direction::kToRemote));
    fx.broker.Focus(kAuth);  // revoked: i tokens
  }
  EXPECT_TRUE(Is(fx.broker.CheckGrant(*first, kAuth, Direction::kToRemote).error(), ErrStaleAuthority()));
  ASSERT_TRUE(fx.broker.Grant(kAuth, Direction::kToRemote));
  fx.broker.Focus(kAuth);  // 31 revoked before it: the set is emptied first
  EXPECT_TRUE(Is(fx.broker.CheckGrant(*first, kAuth, Direction::kToRemote).error(), ErrConsentRequired()));
}

TEST(ClipboardBrokerTest, TheAuditKeepsTheNewest1024Lines) {
  Fixture fx;
  for (int size = 1; size <= 1030; ++size) {
    ASSERT_TRUE(fx.broker.StageLocal(kAuth, Bytes(size, std::byte{'a'})));
  }
  const std::string audit = fx.broker.Audit();
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 1024);
  EXPECT_TRUE(audit.starts_with(R"({"direction":"toRemote","size":7,"disposition":"staged"})" "\n"));
  EXPECT_TRUE(audit.ends_with(R"({"direction":"toRemote","size":1030,"disposition":"staged"})" "\n"));
}

// Seeded random operation sequences against the broker, checked against what must hold after any
// sequence: one live grant per direction at most, a token works for one attempt only, nothing
// crosses without the newest unexpired grant, a destroyed broker refuses everything until it is
// configured again, and from any state a fresh configuration lets text cross both ways.
struct SequenceRig {
  FakeClock clock;
  FakeNative native;
  uint64_t counter = 0;
  Broker broker{&native, clock, Authority{"s", 1, 1}, Policy{true, true}, [this](std::span<std::byte> out) {
                  // Distinct tokens for every grant of the run.
                  ++counter;
                  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::byte((counter >> (8 * (i % 8))) & 0xff);
                  return true;
                }};
};

struct LiveGrant {
  std::string token;
  Authority authority;
  Time expires;
};

void RunSequence(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  SequenceRig rig;
  const Authority auths[3] = {{"s", 1, 1}, {"s", 1, 2}, {"t", 2, 1}};
  Authority current = auths[0];
  bool destroyed = false;
  Policy policy{true, true};
  // The newest grant of each direction the broker handed out and has not seen spent.
  std::map<Direction, LiveGrant> newest;
  std::set<std::string> spent;      // tokens already tried once
  std::vector<std::string> issued;  // every token handed out
  std::optional<Bytes> staged;      // the text a successful stage left, if still there

  auto revoke_all = [&] {
    newest.clear();
    staged.reset();
  };

  for (int step = 0; step < 400; ++step) {
    const Direction dir = pick(2) == 0 ? Direction::kToRemote : Direction::kToLocal;
    const Authority& who = pick(4) == 0 ? auths[pick(3)] : current;
    switch (pick(10)) {
      case 0: {
        current = auths[pick(3)];
        policy = Policy{pick(4) != 0, pick(4) != 0};
        rig.broker.Configure(current, policy);
        destroyed = false;
        revoke_all();
        break;
      }
      case 1: {
        Authority moved = current;
        moved.Focus = 1 + static_cast<uint64_t>(pick(3));
        rig.broker.Focus(moved);
        current = moved;
        revoke_all();
        break;
      }
      case 2:
      case 3: {
        auto g = rig.broker.Grant(who, dir);
        const bool may = !destroyed && who == current &&
                         (dir == Direction::kToRemote ? policy.ToRemote : policy.ToLocal);
        ASSERT_EQ(static_cast<bool>(g), may);
        if (g) {
          ASSERT_EQ(std::count(issued.begin(), issued.end(), *g), 0);
          issued.push_back(*g);
          newest[dir] = LiveGrant{*g, who, rig.clock.Now() + kGrantLifetime};
        }
        break;
      }
      case 4: {
        const std::string text = "t" + std::to_string(step);
        Status s = rig.broker.StageLocal(who, Text(text));
        const bool may = !destroyed && who == current && policy.ToRemote;
        ASSERT_EQ(static_cast<bool>(s), may);
        if (s) staged = Text(text);
        break;
      }
      case 5:
      case 6: {
        // Any token handed out so far, or a made-up one.
        const std::string token =
            issued.empty() || pick(5) == 0 ? std::string(43, 'A') : issued[static_cast<size_t>(pick(static_cast<int>(issued.size())))];
        // With the direction off nothing is looked at, and the token stays as it was.
        if (dir == Direction::kToLocal && !policy.ToLocal) {
          ASSERT_FALSE(rig.broker.ConsumeRemote(token, who, Text("x")));
          break;
        }
        std::optional<Direction> owner_dir;
        for (const auto& [d, g] : newest) {
          if (g.token == token) owner_dir = d;
        }
        const bool matches = owner_dir && *owner_dir == dir && !destroyed && who == current &&
                             newest[*owner_dir].authority == who && spent.count(token) == 0;
        const bool expired = matches && !(rig.clock.Now() < newest[*owner_dir].expires);
        const bool may_pass = matches && !expired;
        if (dir == Direction::kToRemote) {
          auto got = rig.broker.ConsumeLocal(token, who);
          ASSERT_EQ(static_cast<bool>(got), may_pass && staged.has_value())
              << (got ? std::string("passed") : got.error().Text());
          if (got) {
            EXPECT_EQ(*got, *staged);
            staged.reset();
          }
        } else {
          const std::string text = "r" + std::to_string(step);
          Status st = rig.broker.ConsumeRemote(token, who, Text(text));
          ASSERT_EQ(static_cast<bool>(st), may_pass) << (st ? std::string("passed") : st.error().Text());
          if (st) {
            EXPECT_EQ(rig.native.text, Text(text));
          }
        }
        // Whatever the answer, a tried token is spent; an expired one revokes everything.
        spent.insert(token);
        if (owner_dir) newest.erase(*owner_dir);
        if (expired) revoke_all();
        break;
      }
      case 7:
        rig.clock.Advance(std::chrono::seconds(pick(20)));
        break;
      case 8:
        rig.broker.Expire();
        if (std::any_of(newest.begin(), newest.end(),
                        [&](const auto& g) { return !(rig.clock.Now() < g.second.expires); })) {
          revoke_all();
        }
        break;
      case 9:
        if (pick(3) == 0) {
          rig.broker.Destroy(who);
          if (who == current) {
            destroyed = true;
            revoke_all();
          }
        } else {
          rig.broker.DiscardLocal(who);
          if (who == current) staged.reset();
        }
        break;
    }
    const Inspection in = rig.broker.Inspect();
    ASSERT_LE(in.Grants, 2U);
    ASSERT_EQ(in.Destroyed, destroyed);
    if (destroyed) {
      ASSERT_EQ(in.Grants, 0U);
    }
  }

  // Nothing is stuck: a fresh configuration lets text cross both ways.
  rig.broker.Configure(auths[0], Policy{true, true});
  auto up = rig.broker.Grant(auths[0], Direction::kToRemote);
  ASSERT_TRUE(up);
  ASSERT_TRUE(rig.broker.StageLocal(auths[0], Text("end")));
  auto sent = rig.broker.ConsumeLocal(*up, auths[0]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, Text("end"));
  auto down = rig.broker.Grant(auths[0], Direction::kToLocal);
  ASSERT_TRUE(down);
  EXPECT_TRUE(rig.broker.ConsumeRemote(*down, auths[0], Text("back")));
  EXPECT_EQ(rig.native.text, Text("back"));
  const std::string audit = rig.broker.Audit();
  EXPECT_LE(std::count(audit.begin(), audit.end(), '\n'), 1024);
}

TEST(ClipboardBrokerSequenceTest, RandomSequencesKeepTheGrantRulesAndNeverStick) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    RunSequence(seed);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
  }
}

}  // namespace
}  // namespace kiv::clients::clipboard
