#include "host/machineservice/peer.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "host/machineservice/identity.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/console/console.h"
#include "platform/console/login_testing.h"

namespace kiv::host::machineservice {
namespace {

using platform::TokenFacts;
using platform::TokenGroup;

constexpr uint32_t kOn = 0x7;
constexpr uint32_t kLogonAttrs = 0xC0000007;

TokenFacts UserToken(std::string sid, uint32_t session, uint64_t logon) {
  TokenFacts t;
  t.user_sid = sid;
  t.owner_sid = sid;
  t.session = session;
  t.logon = logon;
  t.groups = {{"S-1-1-0", kOn}, {platform::LogonSIDOf(logon), kLogonAttrs}};
  return t;
}

// A child process that waits for commands on a pipe: 'd' drops to uid/gid 54321, 'q' exits.
class Child {
 public:
  Child() {
    int cmd[2], ack[2];
    if (::pipe(cmd) != 0 || ::pipe(ack) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(cmd[1]);
      ::close(ack[0]);
      char c;
      while (::read(cmd[0], &c, 1) == 1) {
        if (c == 'd') {
          gid_t g = 54321;
          if (::setgroups(1, &g) != 0 || ::setresgid(54321, 54321, 54321) != 0 ||
              ::setresuid(54321, 54321, 54321) != 0) {
            ::_exit(3);
          }
        }
        if (c == 'q') ::_exit(0);
        if (::write(ack[1], &c, 1) != 1) ::_exit(4);
      }
      ::_exit(0);
    }
    ::close(cmd[0]);
    ::close(ack[1]);
    cmd_ = cmd[1];
    ack_ = ack[0];
  }
  ~Child() {
    ::close(cmd_);
    ::close(ack_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool Send(char c) {
    char r;
    return ::write(cmd_, &c, 1) == 1 && ::read(ack_, &r, 1) == 1 && r == c;
  }

 private:
  pid_t pid_ = -1;
  int cmd_ = -1, ack_ = -1;
};

// Tokens stated per pid; the process itself is real.
class StatedTokens : public TokenSource {
 public:
  std::map<pid_t, TokenFacts> tokens;
  std::function<void(const platform::Process&)> on_read;
  Result<TokenFacts> ProcessToken(const platform::Process& p) const override {
    if (on_read) on_read(p);
    auto it = tokens.find(p.pid());
    if (it == tokens.end()) return Fail(Error::New("no token"));
    return it->second;
  }
  std::string UserSIDOf(uid_t uid) const override { return uid == 0 ? "S-1-5-18" : fmt::format("S-1-5-21-1-2-3-{}", uid); }
};

TEST(TokenIdentityTest, RefusesEveryInconsistentToken) {
  TokenFacts good = UserToken("S-1-5-21-1-2-3-1000", 2, 77);
  auto ok = TokenIdentity(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->identity, (ConsoleIdentity{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-77", 2, 77}));
  EXPECT_FALSE(ok->elevated);

  struct Case {
    const char* name;
    std::function<void(TokenFacts&)> edit;
    bool ok;
  } cases[] = {
      {"no user", [](TokenFacts& t) { t.user_sid.clear(); }, false},
      {"malformed user", [](TokenFacts& t) { t.user_sid = "S-1-5-x"; }, false},
      {"anonymous impersonation", [](TokenFacts& t) { t.token_type = 2, t.impersonation_level = 0; }, false},
      {"identification impersonation", [](TokenFacts& t) { t.token_type = 2, t.impersonation_level = 1; }, true},
      {"two logon sids", [](TokenFacts& t) { t.groups.push_back({"S-1-5-5-0-78", kLogonAttrs}); }, false},
      {"second logon sid disabled", [](TokenFacts& t) { t.groups.push_back({"S-1-5-5-0-78", 0xC0000000}); }, true},
      {"logon sid not enabled", [](TokenFacts& t) { t.groups[1].attributes = 0xC0000003; }, false},
      {"one logon bit only", [](TokenFacts& t) { t.groups[1].attributes = 0x40000007; }, false},
      {"logon id 0", [](TokenFacts& t) { t.logon = 0; }, false},
      {"elevated", [](TokenFacts& t) { t.elevated = true; }, true},
  };
  for (const Case& c : cases) {
    TokenFacts t = good;
    c.edit(t);
    auto r = TokenIdentity(t);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrAuthorityRefused())) << c.name;
    }
  }
}

TEST(TokenIdentityTest, EnabledSidAndOwner) {
  TokenFacts t = UserToken("S-1-5-21-1-2-3-1000", 2, 77);
  t.groups.push_back({"S-1-5-32-544", 0x10});
  t.groups.push_back({"S-1-5-32-545", 0x3});
  t.groups.push_back({"S-1-5-11", 0x14});
  EXPECT_TRUE(EnabledSID(t, "S-1-1-0"));
  EXPECT_FALSE(EnabledSID(t, "S-1-5-32-544"));  // deny-only
  EXPECT_FALSE(EnabledSID(t, "S-1-5-32-545"));  // not enabled
  EXPECT_FALSE(EnabledSID(t, "S-1-5-11"));      // enabled but deny-only
  EXPECT_FALSE(EnabledSID(t, "S-1-5-18"));
  EXPECT_EQ(*tokenOwnerSID(t), "S-1-5-21-1-2-3-1000");
  for (const char* bad : {"", "S-1-", "S-1-5-", "s-1-5-18", "S-1-5-4294967296", "S-1-281474976710656-1", "S-1-5--1"}) {
    t.owner_sid = bad;
    EXPECT_FALSE(tokenOwnerSID(t)) << bad;
  }
}

TEST(TokenIdentityTest, ValidSIDIsExactlyS1WithinTheWidths) {
  struct Case {
    const char* sid;
    bool valid;
  } cases[] = {
      {"S-1-5-18", true},
      {"S-1-5", true},
      {"S-1-5-018", true},                // leading zeros read by value
      {"S-1-000000000000005-18", true},   // 15 digits
      {"S-1-0000000000000005-18", false},  // 16
      {"S-1-281474976710655-1", true},
      {"S-1-281474976710656-1", false},
      {"S-1-5-4294967295", true},
      {"S-1-5-4294967296", false},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", true},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false},
      {"s-1-5-18", false},  // "S-1-" exactly
      {"S-01-5-18", false},
      {"S-2-5-18", false},
      {"S-1-", false},
      {"S-1-5-", false},
      {"S-1-5--18", false},
      {"S-1-5-+18", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidSID(c.sid), c.valid) << c.sid;
}

TEST(ProcessPeerTest, OpenChecksFollowTheAccessMask) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  StatedTokens tokens;
  struct Case {
    uint32_t pid, extra;
    bool query_only;
    const char* check;
  } cases[] = {
      {0, 0, false, "process-open"},
      {static_cast<uint32_t>(gone), 0, true, "process-open-query"},
      {static_cast<uint32_t>(gone), 0, false, "process-open-sync"},
      {static_cast<uint32_t>(gone), 0x101, false, "process-open-job"},
      {static_cast<uint32_t>(gone), 0x1, false, "process-open"},
      {static_cast<uint32_t>(gone), 0x101, true, "process-open"},
  };
  for (const Case& c : cases) {
    auto r = processPeer(tokens, c.pid, c.extra, c.query_only);
    ASSERT_FALSE(r) << c.check;
    EXPECT_EQ(IPCCheckOf(r.error()), c.check);
  }
}

// A LocalSystem process holds the service SID of the service the service manager records it as
// running (with an unrestricted service SID), and no other: not for a record of another instance
// (its start differs), of a stopped service, of a service without its own SID or of one that
// runs under an account of its own, nor without the records.
TEST(KernelTokenSourceTest, ALocalSystemServiceProcessHoldsItsServiceSID) {
  ASSERT_EQ(::getuid(), 0u) << "this test reads a LocalSystem process's token: run it as root";
  char dir[] = "/tmp/kiv.tokXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  platform::FileServiceManager records(dir);
  auto self = platform::Process::Self();
  ASSERT_TRUE(self);
  const std::string broker_sid = serviceSID("KIVHostBroker");
  struct Case {
    const char* name;
    uint32_t state;
    uint64_t start_offset;
    uint32_t sid_type;
    uint32_t uid;
    bool holds;
  };
  const uint32_t running = static_cast<uint32_t>(platform::ServiceState::kRunning);
  const Case cases[] = {
      {"the running service's process", running, 0, platform::kServiceSidTypeUnrestricted, 0, true},
      {"start pending", static_cast<uint32_t>(platform::ServiceState::kStartPending), 0,
       platform::kServiceSidTypeUnrestricted, 0, true},
      {"another instance of that pid", running, 1, platform::kServiceSidTypeUnrestricted, 0, false},
      {"stopped", static_cast<uint32_t>(platform::ServiceState::kStopped), 0, platform::kServiceSidTypeUnrestricted, 0,
       false},
      {"no service SID", running, 0, 0, 0, false},
      {"an account of its own", running, 0, platform::kServiceSidTypeUnrestricted, 4242, false},
  };
  auto holds = [&](const platform::TokenFacts& t) {
    for (const platform::TokenGroup& g : t.groups) {
      if (g.sid == broker_sid) {
        return (g.attributes & platform::kGroupEnabled) != 0 && (g.attributes & platform::kGroupOwner) != 0;
      }
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ServiceSettings settings;
    settings.sid_type = c.sid_type;
    ASSERT_TRUE(records.Install({"KIVHostBroker", "/x/KIVHostBroker.exe", {}, c.uid, c.uid}, settings));
    platform::ServiceStatus st;
    st.state = c.state;
    st.pid = static_cast<uint32_t>(self->pid());
    st.start = self->start() + c.start_offset;
    ASSERT_TRUE(records.SetStatus("KIVHostBroker", st));
    KernelTokenSource tokens(platform::IdentityConfig{}, &records);
    auto token = tokens.ProcessToken(*self);
    ASSERT_TRUE(token) << token.error().Text();
    EXPECT_EQ(token->user_sid, platform::kSystemSID);
    EXPECT_EQ(holds(*token), c.holds);
  }
  auto without = KernelTokenSource(platform::IdentityConfig{}).ProcessToken(*self);
  ASSERT_TRUE(without);
  EXPECT_FALSE(holds(*without));
  std::filesystem::remove_all(dir);
}

TEST(ProcessPeerTest, RolesFromTheProcessToken) {
  Child child;
  const pid_t pid = child.pid();
  const std::string user = "S-1-5-21-1-2-3-1000";
  TokenFacts limited = UserToken(user, 3, 40);
  limited.elevation_type = 3;
  TokenFacts admin = UserToken(user, 3, 41);
  admin.elevated = true;
  admin.elevation_type = 2;
  admin.groups.push_back({"S-1-5-32-544", 0xF});

  struct Case {
    const char* name;
    TokenFacts token;
    bool admin, elevated, system, agent, linked;
  };
  TokenFacts admin_linked = admin;
  admin_linked.linked = {limited};
  TokenFacts admin_linked_other_session = admin;
  admin_linked_other_session.linked = {UserToken(user, 4, 40)};
  TokenFacts admin_linked_elevated = admin;
  admin_linked_elevated.linked = {admin};
  TokenFacts admin_linked_other_user = admin;
  admin_linked_other_user.linked = {UserToken("S-1-5-21-1-2-3-1001", 3, 40)};
  TokenFacts member_not_elevated = limited;
  member_not_elevated.groups.push_back({"S-1-5-32-544", 0xF});
  TokenFacts elevated_without_admins = admin;
  elevated_without_admins.groups.pop_back();
  elevated_without_admins.linked = {limited};
  TokenFacts system0 = UserToken("S-1-5-18", 0, 0x3e7);
  system0.elevated = true;
  TokenFacts system1 = UserToken("S-1-5-18", 1, 0x3e7);
  Case cases[] = {
      {"elevated admin, limited twin", admin_linked, true, true, false, false, true},
      {"twin in another session", admin_linked_other_session, true, true, false, false, false},
      {"twin elevated", admin_linked_elevated, true, true, false, false, false},
      {"twin of another user", admin_linked_other_user, true, true, false, false, false},
      {"member not elevated", member_not_elevated, false, false, false, false, false},
      {"elevated without Administrators", elevated_without_admins, false, true, false, false, false},
      {"LocalSystem in session 0", system0, false, true, true, false, false},
      {"LocalSystem in session 1", system1, false, false, true, true, false},
  };
  for (const Case& c : cases) {
    StatedTokens tokens;
    tokens.tokens[pid] = c.token;
    auto r = processPeer(tokens, static_cast<uint32_t>(pid), 0, false);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    const Peer& p = r->peer;
    EXPECT_EQ(p.Instance.PID, static_cast<uint32_t>(pid)) << c.name;
    EXPECT_EQ(p.Instance.Start, r->process.start()) << c.name;
    EXPECT_EQ(p.Has(Role::Admin), c.admin) << c.name;
    EXPECT_EQ(p.Has(Role::Elevated), c.elevated) << c.name;
    EXPECT_EQ(p.Has(Role::System), c.system) << c.name;
    EXPECT_EQ(p.Has(Role::Agent), c.agent) << c.name;
    EXPECT_EQ(!p.LinkedConsole.SID.empty(), c.linked) << c.name;
    if (c.linked) {
      EXPECT_EQ(p.LinkedConsole, (ConsoleIdentity{user, "S-1-5-5-0-40", 3, 40})) << c.name;
    }
    EXPECT_FALSE(p.Has(Role::Operator) || p.Has(Role::Runtime) || p.Has(Role::Helper)) << c.name;
  }
}

TEST(ProcessPeerTest, FailingStepsCarryTheirChecks) {
  Child child;
  const pid_t pid = child.pid();
  StatedTokens none;
  auto r = processPeer(none, static_cast<uint32_t>(pid), 0, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(IPCCheckOf(r.error()), "process-token-open");

  StatedTokens bad;
  bad.tokens[pid] = UserToken("S-1-5-21-1-2-3-1000", 3, 0);
  r = processPeer(bad, static_cast<uint32_t>(pid), 0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(IPCCheckOf(r.error()), "process-token-identity");
  EXPECT_TRUE(Is(r.error(), ErrAuthorityRefused()));

  // The process exits between the open and the liveness test.
  StatedTokens dying;
  dying.tokens[pid] = UserToken("S-1-5-21-1-2-3-1000", 3, 5);
  dying.on_read = [](const platform::Process& p) {
    (void)p.Signal(SIGKILL);
    pollfd w{p.pidfd(), POLLIN, 0};
    ::poll(&w, 1, 10'000);
  };
  r = processPeer(dying, static_cast<uint32_t>(pid), 0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(IPCCheckOf(r.error()), "process-live");
}

TEST(ProcessPeerTest, KernelFactsOfARealProcess) {
  platform::IdentityConfig config;
  config.machine = {1, 2, 3};
  KernelTokenSource tokens(config);
  auto r = processPeer(tokens, static_cast<uint32_t>(::getpid()), 0, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->peer.Identity.SID, tokens.UserSIDOf(::geteuid()));
  EXPECT_EQ(r->peer.Has(Role::System), ::geteuid() == 0);
  EXPECT_EQ(r->peer.Has(Role::Admin), ::geteuid() == 0);
}

TEST(InspectPipeMessageTest, TheSenderMustStillBeThePeer) {
  platform::IdentityConfig config;
  config.machine = {1, 2, 3};
  KernelTokenSource tokens(config);
  Child child;
  auto taken = processPeer(tokens, static_cast<uint32_t>(child.pid()), 0, false);
  ASSERT_TRUE(taken) << taken.error().Text();
  const Peer peer = taken->peer;
  ASSERT_EQ(peer.Identity.SID, "S-1-5-18");

  auto ok = InspectPipeMessage(tokens, platform::PeerCredentials{child.pid(), 0, 0}, "", "", nullptr, peer);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->Has(Role::Admin));
  EXPECT_FALSE(ok->Has(Role::Operator));

  EXPECT_FALSE(InspectPipeMessage(tokens, std::nullopt, "", "", nullptr, peer));
  EXPECT_FALSE(InspectPipeMessage(tokens, platform::PeerCredentials{::getpid(), 0, 0}, "", "", nullptr, peer));
  // A message the kernel saw under another uid than the process token's.
  EXPECT_FALSE(InspectPipeMessage(tokens, platform::PeerCredentials{child.pid(), 54321, 54321}, "", "", nullptr, peer));

  // The process changed identity after the peer was taken: its messages are refused.
  ASSERT_TRUE(child.Send('d'));
  auto after = InspectPipeMessage(tokens, platform::PeerCredentials{child.pid(), 54321, 54321}, "", "", nullptr, peer);
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrAuthorityRefused()));
}

TEST(InspectPipeMessageTest, OperatorNeedsOwnershipOrConfirmedMembership) {
  Child child;
  const pid_t pid = child.pid();
  const std::string group = "S-1-5-21-1-2-3-2147484648";
  TokenFacts base = UserToken("S-1-5-18", 1, 9);
  StatedTokens tokens;
  tokens.tokens[pid] = base;
  auto taken = processPeer(tokens, static_cast<uint32_t>(pid), 0, false);
  ASSERT_TRUE(taken);
  const Peer peer = taken->peer;
  const platform::PeerCredentials creds{pid, 0, 0};

  TokenFacts member = base;
  member.groups.push_back({group, kOn});
  TokenFacts deny_member = base;
  deny_member.groups.push_back({group, 0x14});
  auto yes = [](std::string_view) { return true; };
  auto no = [](std::string_view) { return false; };
  struct Case {
    const char* name;
    TokenFacts token;
    std::string owner;
    CurrentOperator cb;
    bool op;
  } cases[] = {
      {"owner without callback", base, "S-1-5-18", nullptr, true},
      {"owner, callback says no", base, "S-1-5-18", no, true},
      {"member without callback", member, "S-1-5-21-9-9-9-1", nullptr, false},
      {"member confirmed", member, "S-1-5-21-9-9-9-1", yes, true},
      {"member not confirmed", member, "S-1-5-21-9-9-9-1", no, false},
      {"deny-only member confirmed", deny_member, "S-1-5-21-9-9-9-1", yes, false},
      {"neither, callback yes", base, "S-1-5-21-9-9-9-1", yes, false},
  };
  for (const Case& c : cases) {
    tokens.tokens[pid] = c.token;
    auto r = InspectPipeMessage(tokens, creds, c.owner, group, c.cb, peer);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Has(Role::Operator), c.op) << c.name;
  }

  struct Bad {
    const char* name;
    std::function<void(TokenFacts&)> edit;
  } bad[] = {
      {"other session", [](TokenFacts& t) { t.session = 2; }},
      {"other logon id", [](TokenFacts& t) { t.logon = 10; t.groups[1].sid = platform::LogonSIDOf(9); }},
      {"other logon sid", [](TokenFacts& t) { t.groups[1].sid = "S-1-5-5-0-10"; }},
      {"now elevated", [](TokenFacts& t) { t.elevated = true; }},
  };
  for (const Bad& b : bad) {
    TokenFacts t = base;
    b.edit(t);
    tokens.tokens[pid] = t;
    auto r = InspectPipeMessage(tokens, creds, "S-1-5-18", group, yes, peer);
    ASSERT_FALSE(r) << b.name;
    EXPECT_TRUE(Is(r.error(), ErrAuthorityRefused())) << b.name;
  }
}

// A request with these arguments; Authorize reads no echo of the hello.
Frame Request(Operation op, uint32_t mode = 0, uint64_t value = 0, uint32_t flags = 0) {
  Frame r;
  r.Operation = op;
  r.Mode = mode;
  r.Value = value;
  r.Flags = flags;
  r.RequestID.fill(0x42);
  return r;
}

// An administrator signed in at the console runs a program elevated (sudo in their own
// session); the broker has started a helper in the same session. The administrator is admitted
// to administration and counts as the console user through the limited twin; the helper, which
// has no login of its own, is LocalSystem in the session and admitted on Status only.
TEST(ElevatedAdministratorTest, AdmittedAsTheAdministratorWhileHelpersStayAgents) {
  const struct passwd* account = ::getpwnam("daemon");
  ASSERT_NE(account, nullptr) << "the daemon account stands for an administrator here";
  const uid_t admin = account->pw_uid;
  const gid_t admin_gid = account->pw_gid;
  platform::IdentityConfig config;
  config.machine = {1, 2, 3};
  config.admin_gids = {admin_gid};
  KernelTokenSource tokens(config);

  platform::HeldChild elevated([admin] { return platform::WriteLoginUid(admin); });
  ASSERT_EQ(elevated.setup_error(), 0);
  auto session = platform::ReadAuditId(elevated.pid(), "sessionid");
  ASSERT_TRUE(session);

  // The console stand-in records the administrator's login: its token is the limited one.
  auto groups = platform::LookupAccount(admin);
  ASSERT_TRUE(groups);
  platform::ScriptedConsole console(config);
  console.SetSession(*session, {0, 0, "daemon", 1}, {admin, admin_gid, groups->groups, "/", admin, *session});
  auto console_token = console.QueryUserToken(*session);
  ASSERT_TRUE(console_token);
  auto console_identity = TokenIdentity(*console_token);
  ASSERT_TRUE(console_identity);
  ASSERT_TRUE(console_identity->identity.Valid());

  auto scope = platform::DelegatedCgroup::Make("elevation", 0, 0);
  ASSERT_TRUE(scope) << scope.error().Text();
  const std::string in_session = scope->path() + fmt::format("/session-{}.scope", *session);
  platform::HeldChild helper([&] {
    if (int e = platform::WriteLoginUid(platform::kUnsetAuditId); e != 0) return e;  // the service's
    return platform::EnterCgroup(in_session.c_str());
  });
  ASSERT_EQ(helper.setup_error(), 0);

  auto admin_peer = processPeer(tokens, static_cast<uint32_t>(elevated.pid()), 0, false);
  ASSERT_TRUE(admin_peer) << admin_peer.error().Text();
  const Peer& a = admin_peer->peer;
  EXPECT_EQ(a.Identity.SID, platform::UserSID(config, admin));
  EXPECT_EQ(a.Identity.Session, *session);
  EXPECT_NE(a.Identity, console_identity->identity);
  EXPECT_EQ(a.LinkedConsole, console_identity->identity);
  EXPECT_TRUE(a.Has(Role::Admin) && a.Has(Role::Elevated));
  EXPECT_FALSE(a.Has(Role::System) || a.Has(Role::Agent));
  // Its messages are written under uid 0, the uid that holds an elevated token.
  auto a_message = InspectPipeMessage(tokens, platform::PeerCredentials{elevated.pid(), 0, 0}, "", "", nullptr, a);
  ASSERT_TRUE(a_message) << a_message.error().Text();
  EXPECT_TRUE(a_message->Has(Role::Admin));
  EXPECT_FALSE(InspectPipeMessage(tokens, platform::PeerCredentials{elevated.pid(), admin, admin_gid}, "", "",
                                  nullptr, a));

  auto helper_peer = processPeer(tokens, static_cast<uint32_t>(helper.pid()), 0, false);
  ASSERT_TRUE(helper_peer) << helper_peer.error().Text();
  const Peer& h = helper_peer->peer;
  EXPECT_EQ(h.Identity.SID, platform::kSystemSID);
  EXPECT_EQ(h.Identity.Session, *session);
  EXPECT_TRUE(h.Has(Role::System) && h.Has(Role::Agent));
  EXPECT_TRUE(h.LinkedConsole.SID.empty());
  ASSERT_TRUE(InspectPipeMessage(tokens, platform::PeerCredentials{helper.pid(), 0, 0}, "", "", nullptr, h));

  const AdmissionConsole at_console{console_identity->identity, true, true};
  struct Row {
    const char* name;
    int endpoint;
    Frame request;
    bool admin, helper;
  } rows[] = {
      {"status query", 1, Request(2), true, true},
      {"administration 49", 4, Request(49), true, false},
      {"administration 50", 4, Request(50), true, false},
      {"operator or administrator: 24", 2, Request(24), true, false},
      {"operator or administrator: 18", 2, Request(18, 1), true, false},
      {"operator or administrator: 22", 2, Request(22), true, false},
      {"managed Stream start", 2, Request(3, 2, 1, 4), true, false},
      {"stop as the console user", 3, Request(4), true, false},
      {"maintenance in session 0 only", 4, Request(51), false, false},
  };
  Frame hello;
  hello.Operation = 1;
  for (const Row& r : rows) {
    EXPECT_EQ(Authorize(r.endpoint, r.request, hello, a.ForAdmission(), at_console).has_value(), r.admin) << r.name;
    EXPECT_EQ(Authorize(r.endpoint, r.request, hello, h.ForAdmission(), at_console).has_value(), r.helper) << r.name;
  }
}

}  // namespace
}  // namespace kiv::host::machineservice
