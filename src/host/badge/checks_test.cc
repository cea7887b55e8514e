#include "host/badge/checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/badge/badge_testing.h"
#include "host/badge/summary.h"
#include "host/machineservice/ipcfailure.h"

namespace kiv::host::badge {
namespace {

using machineservice::ConsoleIdentity;
using machineservice::Frame;
using machineservice::IPCCheckOf;
using machineservice::PublicDetail;
using namespace testing;  // NOLINT

const std::string kPipe = "\\\\.\\pipe\\KIVHost.Service.Session.0123abcd";

TEST(SessionArguments, ExactlyTheFlagAndASessionPipe) {
  const struct {
    std::vector<std::string> args;
    bool ok;
  } rows[] = {
      {{"--session-pipe", kPipe}, true},
      {{"--session-pipe", "\\\\.\\pipe\\KIVHost.Service.Session."}, true},  // the prefix alone: 33 characters
      {{}, false},
      {{"--session-pipe"}, false},
      {{"--session-pipe", kPipe, "extra"}, false},
      {{"--Session-Pipe", kPipe}, false},
      {{"--session-pipe=" + kPipe}, false},
      {{"--session-pipe", "\\\\.\\pipe\\KIVHost.Service.Session"}, false},
      {{"--session-pipe", "\\\\.\\pipe\\kivhost.service.session.1"}, false},
      {{"--session-pipe", "\\\\.\\pipe\\KIVHost.Service.Status.v1"}, false},
      {{kPipe, "--session-pipe"}, false},
  };
  for (const auto& row : rows) {
    auto r = CheckSessionArguments(row.args);
    std::string shown = row.args.empty() ? "(none)" : row.args[0];
    ASSERT_EQ(r.has_value(), row.ok) << shown << " / " << row.args.size();
    if (row.ok) {
      EXPECT_EQ(*r, row.args[1]);
    } else {
      EXPECT_EQ(IPCCheckOf(r.error()), "session-arguments");
    }
  }
  EXPECT_EQ(kSessionPipePrefix.size(), 33u);
}

TEST(OwnToken, RefusesElevatedAdministratorsAndInvalidIdentities) {
  const struct {
    const char* name;
    std::function<void(platform::TokenFacts&)> edit;
    bool ok;
  } rows[] = {
      {"plain user", [](platform::TokenFacts&) {}, true},
      {"filtered administrator (deny-only group)",
       [](platform::TokenFacts& t) {
         t.groups.push_back({"S-1-5-32-544", platform::kGroupDenyOnly});
         t.elevation_type = 3;
       },
       true},
      {"Administrators enabled", [](platform::TokenFacts& t) { t.groups.push_back({"S-1-5-32-544", platform::kGroupEnabled}); },
       false},
      {"elevated", [](platform::TokenFacts& t) { t.elevated = true; }, false},
      {"services session", [](platform::TokenFacts& t) { t.session = 0; }, false},
      {"no session", [](platform::TokenFacts& t) { t.session = 0xFFFFFFFFu; }, false},
      {"no logon SID", [](platform::TokenFacts& t) { t.groups.erase(t.groups.begin()); }, false},
      {"no user SID", [](platform::TokenFacts& t) { t.user_sid.clear(); }, false},
      {"logon id 0", [](platform::TokenFacts& t) { t.logon = 0; }, false},
  };
  for (const auto& row : rows) {
    platform::TokenFacts t = UserToken();
    row.edit(t);
    auto r = OwnConsoleIdentity(t);
    ASSERT_EQ(r.has_value(), row.ok) << row.name;
    if (row.ok) {
      EXPECT_EQ(*r, kOwn) << row.name;
    } else {
      EXPECT_EQ(IPCCheckOf(r.error()), "session-token-identity") << row.name;
    }
  }
}

TEST(ConsoleRecheck, ModeIdentityUsableAndReadinessWindow) {
  constexpr uint64_t kNow = 5'000'000;
  Frame hello;
  hello.Mode = machineservice::kModeStream;
  ConsoleIdentity other_logon = kOwn;
  other_logon.Logon = 78;
  ConsoleIdentity other_session = kOwn;
  other_session.Session = 3;
  const struct {
    const char* name;
    uint32_t mode;
    PublicDetail detail;
    bool ok;
  } rows[] = {
      {"stream, 90,000 ms", 2, SessionDetail(kNow + 90'000), true},
      {"native RDP, 1 ms", 1, SessionDetail(kNow + 1), true},
      {"local VNC", 3, SessionDetail(kNow + 10'000), true},
      {"usable but not certain", 2, SessionDetail(kNow + 10'000, kOwn, true, false), true},
      {"90,001 ms away", 2, SessionDetail(kNow + 90'001), false},
      {"deadline now", 2, SessionDetail(kNow), false},
      {"deadline passed", 2, SessionDetail(kNow - 1), false},
      {"no deadline", 2, SessionDetail(0), false},
      {"mode 0", 0, SessionDetail(kNow + 10'000), false},
      {"mode 4", 4, SessionDetail(kNow + 10'000), false},
      {"logon id differs", 2, SessionDetail(kNow + 10'000, other_logon), false},
      {"session differs", 2, SessionDetail(kNow + 10'000, other_session), false},
      {"not usable", 2, SessionDetail(kNow + 10'000, kOwn, false, true), false},
      {"no console member", 2, [] {
         PublicDetail d;
         d.ReadinessDeadline = kNow + 10'000;
         return d;
       }(), false},
  };
  for (const auto& row : rows) {
    hello.Mode = row.mode;
    Status s = ConsoleRecheck(hello, row.detail, kOwn, kNow);
    ASSERT_EQ(s.has_value(), row.ok) << row.name;
    if (!row.ok) {
      EXPECT_EQ(IPCCheckOf(s.error()), "session-console-recheck") << row.name;
    }
  }
}

TEST(ConsoleOfDetail, RefusesMalformedMembers) {
  PublicDetail d = SessionDetail(1);
  auto good = ConsoleOfDetail(d);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->Identity, kOwn);
  EXPECT_TRUE(good->Usable);
  EXPECT_TRUE(good->Certain);
  const std::function<void(json::Value&)> edits[] = {
      [](json::Value& v) { *v.Find("Usable") = json::Value("yes"); },
      [](json::Value& v) { *v.Find("Identity")->Find("Session") = json::Value(uint64_t{1} << 32); },
      [](json::Value& v) { *v.Find("Identity")->Find("Logon") = json::Value(-1); },
      [](json::Value& v) { *v.Find("Identity")->Find("SID") = json::Value(7); },
      [](json::Value& v) { *v.Find("Identity") = json::Value(); },
      [](json::Value& v) { v = json::Value("console"); },
  };
  for (size_t i = 0; i < std::size(edits); ++i) {
    PublicDetail bad = d;
    edits[i](bad.Console);
    EXPECT_FALSE(ConsoleOfDetail(bad).has_value()) << i;
  }
}

TEST(CurrentStatus, EpochModeGenerationAuthorityAndCertainConsole) {
  Frame hello;
  hello.Epoch.fill(0xE1);
  hello.Mode = 2;
  hello.Generation = 9;
  Frame good = hello;
  good.Flags = 1;
  const struct {
    const char* name;
    std::function<void(Frame&)> edit;
    PublicDetail body;
    bool ok;
  } rows[] = {
      {"current", [](Frame&) {}, SessionDetail(0), true},
      {"other epoch", [](Frame& f) { f.Epoch[3] ^= 1; }, SessionDetail(0), false},
      {"other mode", [](Frame& f) { f.Mode = 1; }, SessionDetail(0), false},
      {"other generation", [](Frame& f) { f.Generation = 10; }, SessionDetail(0), false},
      {"authority denied", [](Frame& f) { f.Flags = 0x80; }, SessionDetail(0), false},
      {"console not certain", [](Frame&) {}, SessionDetail(0, kOwn, true, false), false},
      {"console not usable", [](Frame&) {}, SessionDetail(0, kOwn, false, true), false},
      {"another user", [](Frame&) {}, SessionDetail(0, ConsoleIdentity{"S-1-5-21-1-2-3-1001", kOwn.LogonSID, 2, 77}),
       false},
  };
  for (const auto& row : rows) {
    Frame reply = good;
    row.edit(reply);
    EXPECT_EQ(CurrentStatus(reply, row.body, hello, kOwn).has_value(), row.ok) << row.name;
  }
}

TEST(BadgeText, SummaryForms) {
  machineservice::NoticeSummary none;
  machineservice::NoticeSummary counted{3, 4, 5, 0, false};
  machineservice::NoticeSummary truncated{3, 4, 5, 0, true};
  const struct {
    uint64_t mode, total, seen;
    machineservice::NoticeSummary summary;
    uint64_t active;
    bool resumed;
    const char* want;
  } rows[] = {
      {2, 4, 4, none, 2, false, "KIV Host \u2014 sharing enabled / Stream\n2 active; Stop sharing"},
      {3, 0, 0, none, 0, false, "KIV Host \u2014 sharing enabled / local VNC\n0 active; Stop sharing"},
      {1, 3, 5, none, 1, false, "KIV Host \u2014 sharing enabled / native RDP\n1 active; Stop sharing"},
      {0, 0, 0, none, 0, false, "KIV Host \u2014 sharing enabled / native RDP\n0 active; Stop sharing"},
      {7, 0, 0, none, 0, true,
       "KIV Host \u2014 sharing enabled / native RDP\n0 active; Stop sharing\nSharing resumed after screen lock"},
      {2, 5, 4, counted, 12, false,
       "KIV Host \u2014 sharing enabled / Stream\nSince last notice: 3 starts, 4 connection attempts, 5 ends\n12 "
       "active; Stop sharing"},
      {2, 5, 4, truncated, 1, true,
       "KIV Host \u2014 sharing enabled / Stream\nSince last notice: 3 starts, 4 connection attempts, 5 ends\n1 "
       "active; Stop sharing (bounded history)\nSharing resumed after screen lock"},
      // Counters of a summary whose notices were all seen are not shown.
      {2, 5, 5, truncated, 1, false, "KIV Host \u2014 sharing enabled / Stream\n1 active; Stop sharing"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SummaryText(row.mode, row.total, row.seen, row.summary, row.active, row.resumed), row.want)
        << row.mode << " " << row.total << " " << row.seen;
  }
  EXPECT_EQ(kInitialBadgeText, "KIV Host \xE2\x80\x94 sharing enabled\nSharing started\nStop sharing");
}

}  // namespace
}  // namespace kiv::host::badge
