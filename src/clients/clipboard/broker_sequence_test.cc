// Seeded random operation sequences against the broker, checked against what must hold after any
// sequence: one live grant per direction at most, a token works for one attempt only, nothing
// crosses without the newest unexpired grant, a destroyed broker refuses everything until it is
// configured again, and from any state a fresh configuration lets text cross both ways.
#include "clients/clipboard/broker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

namespace kiv::clients::clipboard {
namespace {

using namespace std::chrono_literals;

class FakeNative final : public Native {
 public:
  bool ClearIfOwned(std::string_view owner) override {
    if (owner != this->owner) return false;
    text.clear();
    this->owner.clear();
    return true;
  }
  Status WriteText(ByteView t, std::string_view o) override {
    text.assign(t.begin(), t.end());
    owner = std::string(o);
    return Ok();
  }
  Bytes text;
  std::string owner;
};

Bytes Text(std::string_view s) { return Bytes(AsBytes(s).begin(), AsBytes(s).end()); }

struct Rig {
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
  Rig rig;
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
