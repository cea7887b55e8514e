#include "p2p/relayplan/relayplan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::p2p::relayplan {
namespace {

using sigwire::ICEServer;

outbound::Policy MakePolicy(outbound::PolicyOptions options) {
  auto p = outbound::Policy::New(options);
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  return p ? *p : outbound::Policy();
}

ICEServer Server(std::vector<std::string> urls, std::string user = "", std::string credential = "") {
  return ICEServer{std::move(urls), std::move(user), std::move(credential)};
}

// The plan's servers as "url|user|credential", one per record.
std::vector<std::string> Flat(const std::vector<ICEServer>& servers) {
  std::vector<std::string> out;
  for (const ICEServer& s : servers) {
    std::string line;
    for (const std::string& u : s.URLs) line += (line.empty() ? "" : ",") + u;
    out.push_back(line + "|" + s.Username + "|" + s.Credential);
  }
  return out;
}

TEST(ICEURLParse, Forms) {
  struct Case {
    std::string url;
    ICEURL want;
    std::string endpoint;  // empty: refused
  } cases[] = {
      {"stun:stun.example.com", {"stun", "stun.example.com", 3478, ""}, "stun.example.com:3478"},
      {"STUN:stun.example.com:19302", {"stun", "stun.example.com", 19302, ""}, "stun.example.com:19302"},
      {"stuns:stun.example.com", {"stuns", "stun.example.com", 5349, ""}, "stun.example.com:5349"},
      {"turn:relay.example.com", {"turn", "relay.example.com", 3478, "udp"}, "relay.example.com:3478"},
      {"turn:relay.example.com:3478?transport=tcp", {"turn", "relay.example.com", 3478, "tcp"},
       "relay.example.com:3478"},
      {"turns:relay.example.com:443", {"turns", "relay.example.com", 443, "tcp"}, "relay.example.com:443"},
      {"turns:relay.example.com?transport=udp", {"turns", "relay.example.com", 5349, "udp"}, "relay.example.com:5349"},
      {"turns:[2001:db8::1]:443?transport=tcp", {"turns", "2001:db8::1", 443, "tcp"}, "[2001:db8::1]:443"},
      {"turn:[::1]", {"turn", "::1", 3478, "udp"}, "[::1]:3478"},
      {"turn:10.0.0.1:65535", {"turn", "10.0.0.1", 65535, "udp"}, "10.0.0.1:65535"},
  };
  for (const Case& c : cases) {
    auto r = ParseICEURL(c.url);
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(*r, c.want) << c.url;
    EXPECT_EQ(Endpoint(*r), c.endpoint) << c.url;
  }
  for (std::string bad : {"", "relay.example.com", "http://relay.example.com", "turn:", "turn::443",
                          "turn:relay.example.com:", "turn:relay.example.com:65536", "turn:relay.example.com:4x",
                          "stun:stun.example.com?transport=udp", "turn:relay.example.com?transport=sctp",
                          "turn:relay.example.com?foo=bar", "turn:2001:db8::1:443", "turn:[2001:db8::1",
                          "turn:[relay]:443", "turn:[::1]x", "turn://relay.example.com", "turn:user@relay.example.com",
                          "turn:relay example.com"}) {
    auto r = ParseICEURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), outbound::ErrInvalidProxyConfiguration())) << bad;
  }
}

TEST(RelayPlan, TURNS443Detection) {
  struct Case {
    std::vector<ICEServer> servers;
    bool want;
    bool ok = true;
  } cases[] = {
      {{}, false},
      {{Server({"stun:stun.example.com", "turn:relay.example.com"})}, false},
      {{Server({"turns:relay.example.com:5349"})}, false},
      {{Server({"turns:relay.example.com:443?transport=udp"})}, false},
      {{Server({"turn:relay.example.com:443?transport=tcp"})}, false},
      {{Server({"stun:stun.example.com"}), Server({"turns:relay.example.com:443"})}, true},
      {{Server({"turns:relay.example.com:443", "bogus"})}, false, false},
  };
  for (const Case& c : cases) {
    auto r = hasTURNS443(c.servers);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << Flat(c.servers).size();
    if (r) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_TRUE(Is(r.error(), outbound::ErrInvalidProxyConfiguration()));
    }
  }
}

// One plan per recorded server list and policy: the one attempt, or the error.
TEST(RelayPlan, ChoosesExactlyOneAttempt) {
  const outbound::Policy none;
  const outbound::Policy proxy = MakePolicy({.HTTPSProxy = "http://proxy.example:3128"});
  const outbound::Policy strict = MakePolicy({.HTTPSProxy = "http://proxy.example:3128", .StrictProxyOnly = true});
  const outbound::Policy bypass = MakePolicy({.HTTPSProxy = "http://proxy.example:3128", .NoProxy = "relay.example.com"});
  const outbound::Policy roots = MakePolicy({.TrustRoots = outbound::RootSet{"-----BEGIN CERTIFICATE-----"}});
  const outbound::Policy adapter =
      MakePolicy({.TURNSSocketAdapter = [](const Context&, std::string_view, std::string_view) -> Result<int> {
        return Fail(Error::New("unused"));
      }});
  const ICEServer stun = Server({"stun:stun1.example.com", "stun:stun2.example.com:19302"});
  const ICEServer turn_udp = Server({"turn:relay.example.com:3478?transport=udp"}, "u1", "c1");
  const ICEServer turn_udp2 = Server({"turn:relay2.example.com"}, "u2", "c2");
  const ICEServer turn_tcp = Server({"turn:relay.example.com:3478?transport=tcp"}, "u3", "c3");
  const ICEServer turns443 = Server({"turns:relay.example.com:443?transport=tcp"}, "u4", "c4");
  const ICEServer turns5349 = Server({"turns:relay.example.com:5349"}, "u5", "c5");
  const ICEServer turns_v6 = Server({"turns:[2001:db8::1]:443"}, "u6", "c6");
  const ICEServer turns_loopback = Server({"turns:127.0.0.1:443"}, "u7", "c7");
  const ICEServer block = Server({"turn:relay.example.com?transport=udp", "turns:relay.example.com:443?transport=tcp"},
                                 "u8", "c8");

  struct Want {
    std::vector<std::string> servers;
    std::string endpoint;
    bool stream = false;
    bool proxied = false;
    bool has_policy = false;
  };
  struct Case {
    std::string name;
    RelayPlanInput in;
    Want want;
    const Error* err = nullptr;
  };
  const std::vector<std::string> stuns = {"stun:stun1.example.com||", "stun:stun2.example.com:19302||"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"only STUN, policy active: one empty attempt of the STUN servers, one URL each",
       {proxy, false, {stun}}, {stuns, "", false, false, false}},
      {"TURNS 443 wins over a UDP relay", {proxy, false, {stun, turn_udp, turns443}},
       {with(stuns, {"turns:relay.example.com:443?transport=tcp|u4|c4"}), "relay.example.com:443", true, true, true}},
      {"a server's URLs split, TURNS of the same block chosen", {proxy, false, {block}},
       {{"turns:relay.example.com:443?transport=tcp|u8|c8"}, "relay.example.com:443", true, true, true}},
      {"two UDP relays: only the first, after the STUN servers", {proxy, false, {turn_udp, stun, turn_udp2}},
       {with(stuns, {"turn:relay.example.com:3478?transport=udp|u1|c1"}), "", false, false, false}},
      {"TURN over TCP gives no attempt", {proxy, false, {stun, turn_tcp}}, {stuns, "", false, false, false}},
      {"no policy, TURNS 443 direct: dialled by the stack", {none, false, {turns443}},
       {{"turns:relay.example.com:443?transport=tcp|u4|c4"}, "relay.example.com:443", false, false, true}},
      {"bypassed relay, no roots: not a stream attempt", {bypass, false, {turns443}},
       {{"turns:relay.example.com:443?transport=tcp|u4|c4"}, "relay.example.com:443", false, false, true}},
      {"own trust roots make a stream attempt", {roots, false, {turns443}},
       {{"turns:relay.example.com:443?transport=tcp|u4|c4"}, "relay.example.com:443", true, false, true}},
      {"a socket adapter makes a stream attempt", {adapter, false, {turns443}},
       {{"turns:relay.example.com:443?transport=tcp|u4|c4"}, "relay.example.com:443", true, false, true}},
      {"IPv6 relay endpoint in brackets", {proxy, false, {turns_v6}},
       {{"turns:[2001:db8::1]:443|u6|c6"}, "[2001:db8::1]:443", true, true, true}},
      {"strict: STUN dropped, only the proxied relay", {strict, false, {stun, turn_udp, turns443}},
       {{"turns:relay.example.com:443?transport=tcp|u4|c4"}, "relay.example.com:443", true, true, true}},
      {"strict by the flag over a non-strict policy", {proxy, true, {stun, turns443}},
       {{"turns:relay.example.com:443?transport=tcp|u4|c4"}, "relay.example.com:443", true, true, true}},
      {"no servers", {proxy, false, {}}, {{}, "", false, false, false}},
      {"strict, UDP relay only", {strict, false, {stun, turn_udp}}, {}, &outbound::ErrTURNS443Unavailable()},
      {"strict, TURNS on 5349 is a relay but no attempt", {strict, false, {turns5349}}, {},
       &outbound::ErrTURNS443Unavailable()},
      {"strict, no relay at all", {strict, false, {stun}}, {}, &outbound::ErrRelayNotEntitled()},
      {"strict, relay not behind the proxy", {proxy, true, {turns_loopback}}, {},
       &outbound::ErrStrictPolicyConflict()},
      {"strict, relay the proxy list bypasses", {bypass, true, {turns443}}, {}, &outbound::ErrStrictPolicyConflict()},
      {"secure STUN", {proxy, false, {Server({"stuns:stun.example.com"})}}, {},
       &outbound::ErrInvalidProxyConfiguration()},
      {"unparsable URL", {proxy, false, {stun, Server({"turn:relay.example.com:99999"})}}, {},
       &outbound::ErrInvalidProxyConfiguration()},
      {"STUN on the stream relay's endpoint", {proxy, false, {Server({"stun:relay.example.com:443"}), turns443}}, {},
       &outbound::ErrInvalidProxyConfiguration()},
      {"STUN on the endpoint of a relay the stack dials is allowed",
       {none, false, {Server({"stun:relay.example.com:443"}), turns443}},
       {{"stun:relay.example.com:443||", "turns:relay.example.com:443?transport=tcp|u4|c4"}, "relay.example.com:443",
        false, false, true}},
  };
  for (const Case& c : cases) {
    auto plan = relayAttempts(Context::Background(), c.in);
    if (c.err != nullptr) {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_TRUE(Is(plan.error(), *c.err)) << c.name << ": " << plan.error().Text();
      continue;
    }
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().Text();
    ASSERT_EQ(plan->size(), 1u) << c.name;
    const relayAttempt& a = plan->front();
    EXPECT_EQ(Flat(a.servers), c.want.servers) << c.name;
    EXPECT_EQ(a.endpoint, c.want.endpoint) << c.name;
    EXPECT_EQ(a.stream, c.want.stream) << c.name;
    EXPECT_EQ(a.proxied, c.want.proxied) << c.name;
    EXPECT_EQ(static_cast<bool>(a.policy), c.want.has_policy) << c.name;
  }
}

// The snapshot of a strict-by-flag plan is strict and pinned to its endpoint; the caller's policy
// stays as it was.
TEST(RelayPlan, StrictSnapshotLeavesTheCallersPolicy) {
  const outbound::Policy proxy = MakePolicy({.HTTPSProxy = "http://proxy.example:3128"});
  auto plan = relayAttempts(Context::Background(),
                            {proxy, true, {Server({"turns:relay.example.com:443?transport=tcp"}, "u", "c")}});
  ASSERT_TRUE(plan) << plan.error().Text();
  const relayAttempt& a = plan->front();
  EXPECT_TRUE(a.policy.StrictProxyOnly());
  EXPECT_FALSE(proxy.StrictProxyOnly());
  EXPECT_FALSE(a.policy.SameAs(proxy));
  auto pinned = a.policy.Resolve(Context::Background(), "https://relay.example.com:443");
  ASSERT_TRUE(pinned) << pinned.error().Text();
  ASSERT_TRUE(pinned->has_value());
  EXPECT_EQ((*pinned)->host, "proxy.example");
  auto elsewhere = a.policy.Resolve(Context::Background(), "https://other.example.com:443");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(Is(elsewhere.error(), outbound::ErrInvalidProxyConfiguration()));
}

// A cancelled context reaches the proxy lookup of the snapshot.
TEST(RelayPlan, CancelledLookup) {
  struct Blocking final : outbound::Resolver {
    Result<std::optional<outbound::ProxyURL>> Resolve(const Context& ctx, std::string_view) const override {
      if (Status s = ctx.Check(); !s) return Fail(s.error());
      return std::optional<outbound::ProxyURL>();
    }
  };
  const outbound::Policy p = MakePolicy({.Resolver = std::make_shared<Blocking>()});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto plan = relayAttempts(ctx, {p, false, {Server({"turns:relay.example.com:443"})}});
  ASSERT_FALSE(plan);
  EXPECT_TRUE(IsContextError(plan.error())) << plan.error().Text();
}

}  // namespace
}  // namespace kiv::p2p::relayplan
