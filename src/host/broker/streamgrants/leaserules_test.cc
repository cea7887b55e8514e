#include "host/broker/streamgrants/leaserules.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/streamgrants/streamgrants_testing.h"

namespace kiv::host::broker {

using streamtypes::AgentRecord;

namespace {

namespace st = streamtypes;
using testing::Base;
using testing::BindingOf;
using testing::ID;
using testing::Request;

TEST(StreamLeaseRules, GrantRecords) {
  struct Case {
    uint32_t desktop;
    bool control;
    uint32_t flags;
    uint64_t control_epoch;
  };
  const Case cases[] = {
      {st::kAgentDesktopDefault, true, 5, 1},
      {st::kAgentDesktopDefault, false, 9, 0},
      {st::kAgentDesktopSecure, true, 6, 1},
      {st::kAgentDesktopSecure, false, 10, 0},
  };
  for (const Case& c : cases) {
    AgentRecord base = Base(c.desktop);
    machineservice::StreamGrantRequest req = c.control ? Request(3) : machineservice::StreamGrantRequest{};
    AgentRecord m = GrantRecord(base, c.control, ID(3), req);
    AgentRecord want = base;
    want.operation = 3;
    want.flags = c.flags;
    want.args = {};
    want.connection = ID(3);
    want.controlEpoch = c.control_epoch;
    want.local = req.Local;
    want.enrollment = req.Enrollment;
    EXPECT_EQ(m, want) << c.flags;
    EXPECT_TRUE(GrantShapeValid(m, base)) << c.flags;
    EXPECT_TRUE(GrantLeaseRulesHold(m, {})) << c.flags;
  }
}

TEST(StreamLeaseRules, GrantShape) {
  const AgentRecord base = Base();
  const AgentRecord good = GrantRecord(base, true, ID(1), Request(1));
  struct Case {
    const char* name;
    std::function<void(AgentRecord&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"as built", [](AgentRecord&) {}, true},
      {"view-only flags", [](AgentRecord& m) { m.flags = 9; }, true},
      {"desktop bit alone", [](AgentRecord& m) { m.flags = 1; }, true},
      {"another connection", [](AgentRecord& m) { m.connection = ID(2); }, true},
      {"another control epoch", [](AgentRecord& m) { m.controlEpoch = 5; }, true},
      {"operation 9", [](AgentRecord& m) { m.operation = 9; }, false},
      {"secure desktop bit on the default desktop", [](AgentRecord& m) { m.flags = 6; }, false},
      {"control and view-only", [](AgentRecord& m) { m.flags = 13; }, false},
      {"both desktop bits", [](AgentRecord& m) { m.flags = 3; }, false},
      {"zero connection", [](AgentRecord& m) { m.connection = {}; }, false},
      {"an expiry", [](AgentRecord& m) { m.expires = 1; }, false},
      {"an argument", [](AgentRecord& m) { m.args[5] = 1; }, false},
      {"another nonce", [](AgentRecord& m) { m.nonce[0] ^= 1; }, false},
      {"another boot", [](AgentRecord& m) { m.boot[0] ^= 1; }, false},
      {"another agent", [](AgentRecord& m) { m.agent[0] ^= 1; }, false},
      {"another revision", [](AgentRecord& m) { ++m.revision; }, false},
      {"another console", [](AgentRecord& m) { ++m.console; }, false},
      {"another desktop epoch", [](AgentRecord& m) { ++m.desktopEpoch; }, false},
      {"a sequence", [](AgentRecord& m) { m.sequence = 1; }, false},
      {"another desktop", [](AgentRecord& m) { m.desktop = 2; }, false},
      {"a kind", [](AgentRecord& m) { m.kind = 1; }, false},
      {"another installation", [](AgentRecord& m) { m.installation[0] ^= 1; }, false},
      {"another runtime", [](AgentRecord& m) { ++m.runtime.Start; }, false},
  };
  for (const Case& c : cases) {
    AgentRecord m = good;
    c.change(m);
    EXPECT_EQ(GrantShapeValid(m, base), c.valid) << c.name;
  }
  AgentRecord secure = Base(st::kAgentDesktopSecure);
  AgentRecord m = GrantRecord(secure, false, ID(1), {});
  m.flags = 9;
  EXPECT_FALSE(GrantShapeValid(m, secure)) << "default desktop bit on the secure desktop";
}

TEST(StreamLeaseRules, LeaseTable) {
  const AgentRecord base = Base();
  const AgentRecord control = GrantRecord(base, true, ID(1), Request(1));
  const AgentRecord view = GrantRecord(base, false, ID(2), {});
  struct Case {
    const char* name;
    AgentRecord m;
    LeaseTableView table;
    bool holds;
  };
  auto with = [](AgentRecord m, const std::function<void(AgentRecord&)>& f) {
    f(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"control", control, {}, true},
      {"view-only", view, {}, true},
      {"zero installation", with(control, [](AgentRecord& m) { m.installation = {}; }), {}, false},
      {"zero runtime PID", with(control, [](AgentRecord& m) { m.runtime.PID = 0; }), {}, false},
      {"zero runtime start", with(control, [](AgentRecord& m) { m.runtime.Start = 0; }), {}, false},
      {"view-only with a local id", with(view, [](AgentRecord& m) { m.local[0] = 1; }), {}, false},
      {"view-only with a digest", with(view, [](AgentRecord& m) { m.enrollment[31] = 1; }), {}, false},
      {"control without a local id", with(control, [](AgentRecord& m) { m.local = {}; }), {}, false},
      {"control without a digest", with(control, [](AgentRecord& m) { m.enrollment = {}; }), {}, false},
      {"control without a control epoch", with(control, [](AgentRecord& m) { m.controlEpoch = 0; }), {}, false},
      {"view-only with a control epoch", with(view, [](AgentRecord& m) { m.controlEpoch = 1; }), {}, false},
      {"held", control, {.held = true}, false},
      {"held, view-only", view, {.held = true}, false},
      {"retired", control, {.retired = true}, false},
      {"leased", control, {.leased = true}, false},
      {"63 in use", control, {.leases = 40, .retired_ids = 23}, true},
      {"64 in use", control, {.leases = 40, .retired_ids = 24}, false},
      {"64 leases", view, {.leases = 64}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(GrantLeaseRulesHold(c.m, c.table), c.holds) << c.name;
}

TEST(StreamLeaseRules, GrantAcknowledgment) {
  const AgentRecord base = Base();
  AgentRecord grant = GrantRecord(base, true, ID(1), Request(1));
  grant.sequence = 5;
  const AgentRecord expected = st::AgentEcho(grant, st::kAgentOpGrantAcknowledged);
  auto ack = [&](uint32_t w, uint32_t h, const std::function<void(AgentRecord&)>& f = {}) {
    AgentRecord r = expected;
    r.args[0] = w;
    r.args[1] = h;
    if (f) f(r);
    return r;
  };
  struct Case {
    const char* name;
    AgentRecord reply;
    uint32_t ready_w, ready_h;
    std::optional<st::AgentGeometry> want;
  };
  const std::vector<Case> cases = {
      {"first geometry", ack(1920, 1080), 0, 0, st::AgentGeometry{1920, 1080}},
      {"no geometry yet", ack(0, 0), 0, 0, st::AgentGeometry{0, 0}},
      {"width without height", ack(0, 720), 0, 0, std::nullopt},
      {"height without width", ack(1280, 0), 0, 0, std::nullopt},
      {"largest", ack(4096, 2160), 0, 0, st::AgentGeometry{4096, 2160}},
      {"too wide", ack(4097, 2160), 0, 0, std::nullopt},
      {"too tall", ack(4096, 2161), 0, 0, std::nullopt},
      {"the known geometry", ack(1920, 1080), 1920, 1080, st::AgentGeometry{1920, 1080}},
      {"another size once known", ack(1280, 720), 1920, 1080, std::nullopt},
      {"no geometry once known", ack(0, 0), 1920, 1080, std::nullopt},
      {"another sequence", ack(1920, 1080, [](AgentRecord& r) { r.sequence = 6; }), 0, 0, std::nullopt},
      {"a third argument", ack(1920, 1080, [](AgentRecord& r) { r.args[2] = 1; }), 0, 0, std::nullopt},
      {"operation 3", ack(1920, 1080, [](AgentRecord& r) { r.operation = 3; }), 0, 0, std::nullopt},
      {"another connection", ack(1920, 1080, [](AgentRecord& r) { r.connection = ID(2); }), 0, 0, std::nullopt},
      {"another control epoch", ack(1920, 1080, [](AgentRecord& r) { r.controlEpoch = 2; }), 0, 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(GrantAcknowledgmentGeometry(c.reply, expected, c.ready_w, c.ready_h), c.want)
      << c.name;
}

TEST(StreamLeaseRules, CaptureRecovery) {
  const AgentRecord base = Base();
  AgentRecord grant = GrantRecord(base, false, ID(1), {});
  grant.sequence = 3;
  AgentRecord asks = st::AgentEcho(grant, st::kAgentOpCaptureRecoveryNeeded);
  EXPECT_TRUE(CaptureRecoveryRequestValid(asks, grant));
  asks.sequence = 4;
  EXPECT_FALSE(CaptureRecoveryRequestValid(asks, grant));
  AgentRecord r = CaptureRecoveryRecord(base, ID(1));
  AgentRecord want = base;
  want.operation = 17;
  want.args = {};
  want.connection = ID(1);
  EXPECT_EQ(r, want);
}

TEST(StreamLeaseRules, CommandRecords) {
  const AgentRecord base = Base();
  AgentRecord lease = GrantRecord(base, true, ID(4), Request(4));
  lease.controlEpoch = 3;

  AgentRecord input = base;
  input.operation = 4;
  input.flags = 0;
  input.connection = ID(4);
  input.kind = 3;
  input.args = {100, 200, 7, 0, 0, 0};
  input.controlEpoch = 3;
  input.local = Request(4).Local;
  input.enrollment = Request(4).Enrollment;
  EXPECT_EQ(InputRecord(base, lease, 3, {100, 200, 7}), input);

  AgentRecord retire = base;
  retire.operation = 5;
  retire.args = {};
  retire.connection = ID(4);
  EXPECT_EQ(RetireRecord(base, ID(4)), retire);

  AgentRecord sas = base;
  sas.operation = 18;
  sas.args = {};
  sas.connection = ID(4);
  sas.controlEpoch = 3;
  sas.local = Request(4).Local;
  sas.enrollment = Request(4).Enrollment;
  EXPECT_EQ(SASRecord(base, lease), sas);

  AgentRecord hold = base;
  hold.operation = 11;
  hold.args = {};
  hold.controlEpoch = 8;
  EXPECT_EQ(ControlRecord(base, 11, {}, 8), hold);
}

TEST(StreamLeaseRules, Bindings) {
  const AgentRecord base = Base();
  const machineservice::Frame good = BindingOf(base);
  const AgentBindingView ready{false, 1920, 1080};
  struct Case {
    const char* name;
    std::function<void(machineservice::Frame&, AgentBindingView&)> change;
    bool grant_matches, matches;
  };
  const std::vector<Case> cases = {
      {"as bound", [](auto&, auto&) {}, true, true},
      {"another epoch", [](machineservice::Frame& f, auto&) { f.Epoch[3] ^= 1; }, false, false},
      {"another revision", [](machineservice::Frame& f, auto&) { ++f.Revision; }, false, false},
      {"another generation", [](machineservice::Frame& f, auto&) { ++f.Generation; }, false, false},
      {"another challenge", [](machineservice::Frame& f, auto&) { f.Challenge[0] ^= 1; }, true, true},
      {"stopped", [](auto&, AgentBindingView& a) { a.stopped = true; }, true, false},
      {"no geometry", [](auto&, AgentBindingView& a) { a.ready_width = a.ready_height = 0; }, true, false},
      {"no height", [](auto&, AgentBindingView& a) { a.ready_height = 0; }, true, false},
  };
  for (const Case& c : cases) {
    machineservice::Frame f = good;
    AgentBindingView a = ready;
    c.change(f, a);
    EXPECT_EQ(GrantBindingMatches(f, base), c.grant_matches) << c.name;
    EXPECT_EQ(BindingMatchesAgent(f, base, a), c.matches) << c.name;
  }
}

TEST(StreamLeaseRules, PixelBinding) {
  struct Case {
    const char* name;
    std::function<void(AgentRecord&)> change;
    uint32_t w, h;
    bool given;
  };
  const std::vector<Case> cases = {
      {"ready", [](AgentRecord&) {}, 1920, 1080, true},
      {"largest", [](AgentRecord&) {}, 4096, 2160, true},
      {"smallest", [](AgentRecord&) {}, 1, 1, true},
      {"secure desktop", [](AgentRecord& b) { b.desktop = 2; }, 1024, 768, true},
      {"no width", [](AgentRecord&) {}, 0, 1080, false},
      {"no height", [](AgentRecord&) {}, 1920, 0, false},
      {"too wide", [](AgentRecord&) {}, 4097, 1080, false},
      {"too tall", [](AgentRecord&) {}, 1920, 2161, false},
      {"zero agent id", [](AgentRecord& b) { b.agent = {}; }, 1920, 1080, false},
      {"zero console", [](AgentRecord& b) { b.console = 0; }, 1920, 1080, false},
      {"desktop 3", [](AgentRecord& b) { b.desktop = 3; }, 1920, 1080, false},
      {"desktop 0", [](AgentRecord& b) { b.desktop = 0; }, 1920, 1080, false},
  };
  for (const Case& c : cases) {
    AgentRecord base = Base();
    c.change(base);
    std::optional<st::StreamPixelBinding> p = PixelBindingOf(base, c.w, c.h);
    ASSERT_EQ(p.has_value(), c.given) << c.name;
    if (p) {
      EXPECT_EQ(*p, (st::StreamPixelBinding{base.agent, base.console, base.desktop, c.w, c.h})) << c.name;
    }
  }
}

TEST(StreamLeaseRules, SASDesktopEffect) {
  st::StreamConsoleSnapshot selection;
  selection.generation = 3;
  selection.desktop = st::kDesktopDefault;
  selection.facts.session = 2;
  selection.facts.state = st::kConsoleStateUnlocked;
  selection.facts.logon = 99;
  selection.facts.userTag.fill(0x7A);
  st::StreamConsoleSnapshot moved = selection;
  moved.generation = 4;
  moved.desktop = st::kDesktopSecure;
  struct Case {
    const char* name;
    std::function<void(st::StreamConsoleSnapshot& sel, st::StreamConsoleSnapshot& now)> change;
    bool effect;
  };
  const std::vector<Case> cases = {
      {"to the secure desktop", [](auto&, auto&) {}, true},
      {"locked", [](auto&, st::StreamConsoleSnapshot& n) { n.facts.state = st::kConsoleStateLocked; }, true},
      {"sign-in", [](auto&, st::StreamConsoleSnapshot& n) { n.facts.state = st::kConsoleStateSignIn; }, true},
      {"still the default desktop", [](auto&, st::StreamConsoleSnapshot& n) { n.desktop = st::kDesktopDefault; },
       false},
      {"secure screen saver", [](auto&, st::StreamConsoleSnapshot& n) { n.desktop = st::kDesktopSecureSaver; },
       false},
      {"selected on the secure desktop", [](st::StreamConsoleSnapshot& s, auto&) { s.desktop = st::kDesktopSecure; },
       false},
      {"another session",
       [](auto&, st::StreamConsoleSnapshot& n) { n.facts.session = 3; }, false},
      {"another logon", [](auto&, st::StreamConsoleSnapshot& n) { n.facts.logon = 100; }, false},
      {"another user", [](auto&, st::StreamConsoleSnapshot& n) { n.facts.userTag[31] ^= 1; }, false},
      {"session 0", [](st::StreamConsoleSnapshot& s, st::StreamConsoleSnapshot& n) { s.facts.session = n.facts.session = 0; },
       false},
      {"no session",
       [](st::StreamConsoleSnapshot& s, st::StreamConsoleSnapshot& n) { s.facts.session = n.facts.session = 0xFFFFFFFF; },
       false},
      {"no console state", [](auto&, st::StreamConsoleSnapshot& n) { n.facts.state = st::kConsoleStateNoSession; },
       false},
  };
  for (const Case& c : cases) {
    st::StreamConsoleSnapshot s = selection, n = moved;
    c.change(s, n);
    EXPECT_EQ(SASDesktopEffectOf(s, n), c.effect) << c.name;
  }
}

}  // namespace
}  // namespace kiv::host::broker
