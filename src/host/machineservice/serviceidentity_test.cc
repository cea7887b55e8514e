#include "host/machineservice/serviceidentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "host/machineservice/admission.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/console/login_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::machineservice {
namespace {

using platform::TokenFacts;

const std::string& RuntimeSID() {
  static const std::string sid = serviceSID("RUZOzar");
  return sid;
}

// The description of a link runtime token as the platform maps a service account's kernel facts.
ServiceTokenDescription GoodRuntime() {
  platform::IdentityConfig config;
  config.machine = {7, 8, 9};
  config.service_accounts = {{990, "RUZOzar"}};
  platform::ProcessFacts f;
  f.pid = 1;
  f.start = 1;
  f.euid = f.ruid = f.suid = 990;
  f.egid = f.rgid = f.sgid = 990;
  f.groups = {990};
  f.cgroup = "/";
  auto token = platform::TokenFromFacts(config, f);
  EXPECT_TRUE(token);
  auto d = describeRuntimeToken(*token);
  EXPECT_TRUE(d) << d.error().Text();
  return *d;
}

const ServiceTokenRefusal* RefusalOf(const Status& st) { return st ? nullptr : As<ServiceTokenRefusal>(st.error()); }

TEST(ServiceSidTest, TheSystemsRuleAndItsForms) {
  EXPECT_EQ(serviceSID("TrustedInstaller"), "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(serviceSID("TRUSTEDINSTALLER"), serviceSID("TrustedInstaller"));
  EXPECT_EQ(serviceSID("KIVHostStreamWorker"), kStreamWorkerServiceSID);
  EXPECT_TRUE(canonicalSID(RuntimeSID(), "S-1-5-80-", 5));

  struct Case {
    const char* sid;
    bool canonical;
  } cases[] = {
      {"S-1-5-80-1-2-3-4-5", true},
      {"S-1-5-80-1-2-3-4", false},
      {"S-1-5-80-1-2-3-4-5-6", false},
      {"S-1-5-80-01-2-3-4-5", false},
      {"S-1-5-80-0-2-3-4-5", true},
      {"S-1-5-80-+1-2-3-4-5", false},
      {"S-1-5-80-4294967296-2-3-4-5", false},
      {"S-1-5-80-1-2--3-4", false},
      {"S-1-5-80-", false},
      {"S-1-5-81-1-2-3-4-5", false},
      {"S-1-5-80-4294967295-2-3-4-5", true},
      {"S-1-5-80-1-2-3-4-5-", false},
      {"s-1-5-80-1-2-3-4-5", false},
      {"S-1-5-80-1000000000-1000000000-1000000000-1000000000-1000000000", true},  // 63 characters
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalSID(c.sid, "S-1-5-80-", 5), c.canonical) << c.sid;
  EXPECT_TRUE(canonicalSID("S-1-5-5-0-99", "S-1-5-5-", 2));
  EXPECT_FALSE(canonicalSID("S-1-5-5-0-99", "S-1-5-5-", 3));
  // At most 84 characters, whatever the count.
  std::string at_limit = "S-1-5-80";
  for (int i = 0; i < 38; ++i) at_limit += "-0";
  const int parts = 38;
  ASSERT_EQ(at_limit.size(), 84u);
  EXPECT_TRUE(canonicalSID(at_limit, "S-1-5-80-", parts));
  EXPECT_FALSE(canonicalSID(at_limit + "-0", "S-1-5-80-", parts + 1));  // 86 characters

  EXPECT_EQ(publicGroupSID("S-1-5-32-544"), "S-1-5-32-544");
  EXPECT_EQ(publicGroupSID("S-1-16-16384"), "S-1-16-16384");
  EXPECT_EQ(publicGroupSID(RuntimeSID()), RuntimeSID());
  EXPECT_EQ(publicGroupSID("S-1-5-80-01-2-3-4-5"), "redacted");
  EXPECT_EQ(publicGroupSID("S-1-5-80-1-2-3-4"), "redacted");
  EXPECT_EQ(publicGroupSID("S-1-5-21-1-2-3-1000"), "redacted");
  EXPECT_EQ(publicGroupSID("S-1-5-5-0-99"), "redacted");
  EXPECT_EQ(publicGroupSID("S-1-16-8192"), "redacted");
}

TEST(ServiceTokenTest, ThePlatformsServiceTokenPasses) {
  ServiceTokenDescription d = GoodRuntime();
  EXPECT_TRUE(ValidateRuntimeToken(d));
  EXPECT_EQ(LegacyRuntimeTokenRefusalMask(d), 0u);
}

TEST(ServiceTokenTest, EachRuleNamesItsPredicate) {
  struct Case {
    const char* name;
    std::function<void(ServiceTokenDescription&)> edit;
    int predicate;  // 0: passes
    const char* rule;
  } cases[] = {
      {"user", [](auto& d) { d.UserSID = "S-1-5-18"; }, 1, ""},
      {"session", [](auto& d) { d.Session = 1; }, 2, ""},
      {"impersonation", [](auto& d) { d.TokenType = 2; }, 3, ""},
      {"split token", [](auto& d) { d.ElevationType = 2; }, 4, ""},
      {"medium integrity", [](auto& d) { d.Integrity = "S-1-16-8192"; }, 5, ""},
      {"high integrity", [](auto& d) { d.Integrity = "S-1-16-12288"; }, 6, "unexpected"},
      {"duplicate", [](auto& d) { d.Groups.push_back({"S-1-5-11", 7}); }, 6, "duplicate"},
      {"attribute bits", [](auto& d) { d.Groups.push_back({"S-1-2-1", 0x107}); }, 6, "attributes"},
      {"deny-only and enabled", [](auto& d) { d.Groups.push_back({"S-1-2-1", 0x14}); }, 6, "attributes"},
      {"deny-only not enabled", [](auto& d) { d.Groups.push_back({"S-1-2-1", 0x10}); }, 0, ""},
      {"unexpected group", [](auto& d) { d.Groups.push_back({"S-1-5-32-544", 0x10}); }, 6, "unexpected"},
      {"no groups", [](auto& d) { d.Groups.clear(); }, 6, "empty-or-limit"},
      {"service logon missing",
       [](auto& d) { std::erase_if(d.Groups, [](auto& g) { return g.SID == "S-1-5-6"; }); }, 6,
       "service-logon-missing"},
      {"service logon deny-only",
       [](auto& d) {
         for (auto& g : d.Groups)
           if (g.SID == "S-1-5-6") g.Attributes = 0x10;
       },
       6, "attributes"},
      {"service sid missing, owner is it",
       [](auto& d) { std::erase_if(d.Groups, [](auto& g) { return g.SID == RuntimeSID(); }); }, 0, ""},
      {"service sid missing, owner other",
       [](auto& d) {
         std::erase_if(d.Groups, [](auto& g) { return g.SID == RuntimeSID(); });
         d.OwnerSID = "S-1-5-18";
       },
       6, "service-identity-missing"},
      {"service sid default and owner only",
       [](auto& d) {
         for (auto& g : d.Groups)
           if (g.SID == RuntimeSID()) g.Attributes = 0xA;
       },
       0, ""},
      {"service sid default only",
       [](auto& d) {
         for (auto& g : d.Groups)
           if (g.SID == RuntimeSID()) g.Attributes = 0x2;
       },
       6, "attributes"},
      {"logon sid not among groups",
       [](auto& d) { std::erase_if(d.Groups, [&](auto& g) { return g.SID == d.LogonSID; }); }, 7, ""},
      {"logon sid not enabled",
       [](auto& d) {
         for (auto& g : d.Groups)
           if (g.SID == d.LogonSID) g.Attributes = 0xC0000003;
       },
       6, "attributes"},
      {"logon id 0", [](auto& d) { d.Logon = 0; }, 7, ""},
      {"integrity attributes",
       [](auto& d) {
         for (auto& g : d.Groups)
           if (g.SID == d.Integrity) g.Attributes = 0x24;
       },
       6, "attributes"},
      {"second privilege", [](auto& d) { d.Privileges.push_back({"unexpected", 0}); }, 8, ""},
      {"privilege disabled", [](auto& d) { d.Privileges[0].Attributes = 0x1; }, 8, ""},
      {"privilege used-for-access", [](auto& d) { d.Privileges[0].Attributes = 0x80000003; }, 0, ""},
      {"privilege removed bit", [](auto& d) { d.Privileges[0].Attributes = 0x6; }, 8, ""},
  };
  for (const Case& c : cases) {
    ServiceTokenDescription d = GoodRuntime();
    c.edit(d);
    Status st = ValidateRuntimeToken(d);
    if (c.predicate == 0) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().Text());
      continue;
    }
    const ServiceTokenRefusal* r = RefusalOf(st);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->predicate, c.predicate) << c.name;
    EXPECT_EQ(r->groupRule, c.rule) << c.name;
    EXPECT_TRUE(Is(st.error(), ErrAuthorityRefused())) << c.name;
    EXPECT_EQ(st.error().Text(), "machine service denied: " + r->Predicate()) << c.name;
  }
}

TEST(ServiceTokenTest, GroupDiagnosticsRedactAndTruncate) {
  ServiceTokenDescription d = GoodRuntime();
  for (int i = 0; i < 9; ++i) d.Groups.push_back({fmt::format("S-1-5-21-1-2-3-{}", 1000 + i), 7});
  d.Groups.insert(d.Groups.begin(), {"S-1-5-32-544", 0xF});
  Status st = ValidateRuntimeToken(d);
  const ServiceTokenRefusal* r = RefusalOf(st);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->groupCount, 8);
  EXPECT_TRUE(r->groupTruncated);
  EXPECT_EQ(r->GroupDiagnostics(),
            " group_rule=unexpected groups=[S-1-5-32-544:0x0000000f:present,redacted:0x00000007:present,"
            "redacted:0x00000007:present,redacted:0x00000007:present,redacted:0x00000007:present,"
            "redacted:0x00000007:present,redacted:0x00000007:present,redacted:0x00000007:present]"
            " groups_truncated=true");

  ServiceTokenDescription m = GoodRuntime();
  std::erase_if(m.Groups, [](auto& g) { return g.SID == "S-1-5-6"; });
  Status mst = ValidateRuntimeToken(m);
  const ServiceTokenRefusal* missing = RefusalOf(mst);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->GroupDiagnostics(), " group_rule=service-logon-missing groups=[S-1-5-6:0x00000000:missing] groups_truncated=false");
  ServiceTokenRefusal odd = *missing;
  odd.groupRule = "x";
  EXPECT_EQ(odd.GroupDiagnostics(), " group_rule=malformed groups=[S-1-5-6:0x00000000:missing] groups_truncated=false");
  odd.predicate = 5;
  EXPECT_EQ(odd.GroupDiagnostics(), "");
  odd.predicate = 0;
  EXPECT_EQ(odd.Predicate(), "runtime-token-description");
}

TEST(ServiceTokenTest, LegacyMask) {
  ServiceTokenDescription d = GoodRuntime();
  d.Elevated = true;
  EXPECT_EQ(LegacyRuntimeTokenRefusalMask(d), 1u);
  for (auto& g : d.Groups)
    if (g.SID == RuntimeSID()) g.Attributes = 0x1C;
  EXPECT_EQ(LegacyRuntimeTokenRefusalMask(d), 3u);
}

TokenFacts SystemToken(uint32_t session) {
  TokenFacts t;
  t.user_sid = t.owner_sid = "S-1-5-18";
  t.session = session;
  t.logon = 0x3e7;
  t.integrity = "S-1-16-16384";
  t.groups = {{"S-1-5-5-0-999", 0xC0000007}};
  t.privileges = {{"SeChangeNotifyPrivilege", 3}, {"SeTcbPrivilege", 0}};
  return t;
}

TEST(ServiceTokenTest, BrokerOwnToken) {
  EXPECT_TRUE(VerifyServiceToken(SystemToken(0), true, nullptr));
  TokenFacts enabled = SystemToken(0);
  enabled.privileges[1].attributes = 2;
  TokenFacts session1 = SystemToken(1);
  TokenFacts other = SystemToken(0);
  other.privileges.push_back({"SeDebugPrivilege", 0});
  TokenFacts user = SystemToken(0);
  user.user_sid = "S-1-5-21-1-2-3-4";
  for (const TokenFacts& t : {enabled, session1, other, user}) {
    Status st = VerifyServiceToken(t, true, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrStreamSecurityBoundary()));
    EXPECT_TRUE(Is(st.error(), ErrAuthorityRefused()));
  }
}

TEST(ServiceTokenTest, RuntimeTokenVerificationWritesItsEvent) {
  auto root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root);
  platform::EventLog log(root->roots().EventLogStore());
  platform::IdentityConfig config;
  config.service_accounts = {{990, "RUZOzar"}};
  platform::ProcessFacts f;
  f.euid = 990;
  f.egid = 990;
  f.groups = {990};
  f.cgroup = "/";
  TokenFacts token = *platform::TokenFromFacts(config, f);
  ASSERT_TRUE(VerifyServiceToken(token, false, &log));
  std::ifstream in(log.PathOf("RUZOzar"));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("\"id\":603"), std::string::npos) << line;
  EXPECT_NE(line.find("RUZOzar service token accepted: legacy_refusal_mask=0 elevation=false service_sid_attributes=15"),
            std::string::npos)
      << line;

  token.session = 4;
  Status st = VerifyServiceToken(token, false, &log);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrStreamSecurityBoundary()));
  EXPECT_TRUE(Is(st.error(), ErrAuthorityRefused()));
  ASSERT_NE(As<ServiceTokenRefusal>(st.error()), nullptr);
  EXPECT_EQ(st.error().Text(), "Stream security boundary violation\nmachine service denied: runtime-session");
  EXPECT_FALSE(std::getline(in, line));
}

TEST(ServiceTokenTest, ServiceSidProof) {
  const std::string worker = serviceSID("KIVHostStreamWorker");
  const std::string other = serviceSID("TermService");
  auto token = [](std::string user, std::vector<platform::TokenGroup> groups) {
    TokenFacts t;
    t.user_sid = t.owner_sid = user;
    t.groups = std::move(groups);
    return t;
  };
  struct Case {
    const char* name;
    TokenFacts t;
    std::string sid;
    bool ok;
  } cases[] = {
      {"enabled group", token("S-1-5-18", {{other, 7}}), other, true},
      {"default and owner", token("S-1-5-18", {{other, 0xA}}), other, true},
      {"deny-only", token("S-1-5-18", {{other, 0x1C}}), other, false},
      {"default only", token("S-1-5-18", {{other, 0x2}}), other, false},
      {"runtime by user and owner", token(RuntimeSID(), {}), RuntimeSID(), true},
      {"worker by user and owner", token(worker, {}), worker, true},
      {"other service by user", token(other, {}), other, false},
      {"runtime, another user", token("S-1-5-18", {}), RuntimeSID(), false},
  };
  for (const Case& c : cases) {
    Status st = serviceTokenSIDProof(c.t, c.sid);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrStreamSecurityBoundary())) << c.name;
    }
  }
  TokenFacts owner_other = token(RuntimeSID(), {});
  owner_other.owner_sid = "S-1-5-18";
  EXPECT_FALSE(serviceTokenSIDProof(owner_other, RuntimeSID()));
}

// The service manager proof against services the supervisor really runs.
class ScmPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    ASSERT_EQ(::chmod(root_->path().c_str(), 0755), 0);
    package_ = root_->path() + "/pkg";
    std::filesystem::create_directories(package_);
    std::filesystem::create_directories(root_->path() + "/svc");
    std::filesystem::copy_file(KIV_FAKE_SERVICE, package_ + "/kiv-ruri.exe");
    std::filesystem::copy_file(KIV_FAKE_SERVICE, root_->path() + "/kiv-ruri.exe");
    manager_.emplace(root_->path() + "/svc");
    auto sup = platform::Supervisor::New(*manager_, root_->path() + "/notify");
    ASSERT_TRUE(sup);
    supervisor_ = std::move(*sup);
    platform::IdentityConfig config;
    config.machine = {1, 2, 3};
    config.service_accounts = {{54322, "RUZOzar"}};
    tokens_.emplace(config);
  }
  void TearDown() override {
    if (supervisor_) {
      for (const char* name : {"RUZOzar", "KIVHostBroker"}) (void)supervisor_->Stop(Context::Background(), name);
      supervisor_.reset();
    }
  }
  uint32_t Run(std::string image, uint32_t uid) {
    EXPECT_TRUE(manager_->Install({"RUZOzar", image, {}, uid, uid}));
    Status st = supervisor_->Start(Context::Background(), "RUZOzar");
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    return manager_->QueryStatus("RUZOzar")->pid;
  }
  // The proof's outcome, "ok" or the failing step's check (and " boundary" for a boundary
  // refusal), as a caller sees it: this process (root), or with `as_user` a child that drops to
  // an unused uid, to which the kernel shows no other account's executable.
  std::string Prove(const TokenSource& tokens, std::string_view service, uint32_t pid, bool as_user) {
    auto outcome = [&] {
      auto r = scmPeer(&*manager_, tokens, package_, service, pid, 0, true);
      if (r) return std::string("ok");
      return IPCCheckOf(r.error()) + (Is(r.error(), ErrStreamSecurityBoundary()) ? " boundary" : "");
    };
    if (!as_user) return outcome();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      const std::string said = platform::BecomeUser(kCallerUid, kCallerUid) == 0 ? outcome() : "no user";
      ::_exit(::write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    ::close(out[1]);
    std::string said;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return "the caller's child failed: " + said;
    }
    return said;
  }
  static constexpr uid_t kCallerUid = 54331;  // no account, no service
  std::optional<platform::TempRoot> root_;
  std::string package_;
  std::optional<platform::FileServiceManager> manager_;
  std::unique_ptr<platform::Supervisor> supervisor_;
  std::optional<KernelTokenSource> tokens_;
};

TEST_F(ScmPeerTest, TheRunningServiceFromThePackageIsTheRuntime) {
  // A service is in session 0 also when the supervisor runs under a login's uid.
  platform::ExpectPassesUnderLogin(54329);
  uint32_t pid = Run(package_ + "/kiv-ruri.exe", 54322);
  auto r = scmPeer(&*manager_, *tokens_, package_, "RUZOzar", pid, 0, true);
  ASSERT_TRUE(r) << r.error().Text() << " " << IPCCheckOf(r.error());
  EXPECT_TRUE(r->peer.Has(Role::Runtime));
  EXPECT_EQ(r->peer.Identity.SID, RuntimeSID());
  EXPECT_EQ(r->peer.Identity.Session, 0u);

  struct Case {
    const char* name;
    const platform::ServiceManager* manager;
    std::string package, service;
    uint32_t pid;
    const char* check;
  } cases[] = {
      {"unknown service", &*manager_, package_, "TermService", pid, "scm-name"},
      {"no package", &*manager_, "", "RUZOzar", pid, "scm-name"},
      {"no manager", nullptr, package_, "RUZOzar", pid, "scm-manager-open"},
      {"not installed", &*manager_, package_, "KIVHostStreamWorker", pid, "scm-service-open"},
      {"other pid", &*manager_, package_, "RUZOzar", static_cast<uint32_t>(::getpid()), "scm-service-pid"},
      {"other package", &*manager_, root_->path() + "/elsewhere", "RUZOzar", pid, "process-image-pin"},
  };
  for (const Case& c : cases) {
    auto bad = scmPeer(c.manager, *tokens_, c.package, c.service, c.pid, 0, true);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(IPCCheckOf(bad.error()), c.check) << c.name;
  }
}

TEST_F(ScmPeerTest, ACopyOutsideThePackageIsRefusedEvenWithTheRightAccount) {
  uint32_t pid = Run(root_->path() + "/kiv-ruri.exe", 54322);
  auto r = scmPeer(&*manager_, *tokens_, package_, "RUZOzar", pid, 0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(IPCCheckOf(r.error()), "process-image-pin");
  EXPECT_TRUE(Is(r.error(), ErrStreamSecurityBoundary()));
}

TEST_F(ScmPeerTest, TheWrongAccountIsRefused) {
  uint32_t pid = Run(package_ + "/kiv-ruri.exe", 0);
  auto r = scmPeer(&*manager_, *tokens_, package_, "RUZOzar", pid, 0, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(IPCCheckOf(r.error()), "process-account");
  EXPECT_TRUE(Is(r.error(), ErrStreamSecurityBoundary()));
}

TEST_F(ScmPeerTest, StatesAcceptedPerServiceAndMode) {
  uint32_t pid = Run(package_ + "/kiv-ruri.exe", 54322);
  auto status = *manager_->QueryStatus("RUZOzar");
  status.state = static_cast<uint32_t>(platform::ServiceState::kStopPending);
  ASSERT_TRUE(manager_->SetStatus("RUZOzar", status));
  for (bool query_only : {true, false}) {
    auto r = scmPeer(&*manager_, *tokens_, package_, "RUZOzar", pid, 0, query_only);
    ASSERT_FALSE(r);
    EXPECT_EQ(IPCCheckOf(r.error()), "scm-service-state");
  }
  status.state = static_cast<uint32_t>(platform::ServiceState::kStartPending);
  ASSERT_TRUE(manager_->SetStatus("RUZOzar", status));
  EXPECT_TRUE(scmPeer(&*manager_, *tokens_, package_, "RUZOzar", pid, 0, false));
  // A record naming an earlier instance under the same pid is not this process.
  status.start += 1;
  ASSERT_TRUE(manager_->SetStatus("RUZOzar", status));
  auto reused = scmPeer(&*manager_, *tokens_, package_, "RUZOzar", pid, 0, false);
  ASSERT_FALSE(reused);
  EXPECT_EQ(IPCCheckOf(reused.error()), "scm-service-pid");

  // The broker: stop-pending passes only in query-only mode (here the test process stands in).
  std::filesystem::copy_file("/proc/self/exe", package_ + "/KIVHostBroker.exe");
  ASSERT_TRUE(manager_->Install({"KIVHostBroker", package_ + "/KIVHostBroker.exe", {}, 0, 0}));
  platform::ServiceStatus broker{static_cast<uint32_t>(platform::ServiceState::kStopPending),
                                 static_cast<uint32_t>(::getpid()), 0, "", 0};
  ASSERT_TRUE(manager_->SetStatus("KIVHostBroker", broker));
  auto q = scmPeer(&*manager_, *tokens_, package_, "KIVHostBroker", broker.pid, 0, true);
  ASSERT_FALSE(q);  // the running image is the test binary, not the package's copy
  EXPECT_EQ(IPCCheckOf(q.error()), "process-image-pin");
  auto nq = scmPeer(&*manager_, *tokens_, package_, "KIVHostBroker", broker.pid, 0, false);
  ASSERT_FALSE(nq);
  EXPECT_EQ(IPCCheckOf(nq.error()), "scm-service-state");
}

// Every user may prove the link runtime: the image comes from the service manager's record of
// this very run where the kernel hides it, and each refusal of the proof is the same for such a
// caller as for root (a record that does not name the instance, or holds no image, is no proof of
// the image for a caller who cannot read the process's own).
TEST_F(ScmPeerTest, EveryUserSeesTheProofAndEachOfItsRefusals) {
  struct Case {
    const char* name;
    std::string image;
    uint32_t uid;
    std::function<void(platform::ServiceStatus&)> record;  // changes the record after the start
    const char* root;
    const char* user;
  } cases[] = {
      {"from the package", package_ + "/kiv-ruri.exe", 54322, nullptr, "ok", "ok"},
      {"a copy outside the package", root_->path() + "/kiv-ruri.exe", 54322, nullptr, "process-image-pin boundary",
       "process-image-pin boundary"},
      {"the wrong account", package_ + "/kiv-ruri.exe", 0, nullptr, "process-account boundary",
       "process-account boundary"},
      {"a record of an earlier instance of the pid", package_ + "/kiv-ruri.exe", 54322,
       [](platform::ServiceStatus& s) { s.start += 1; }, "scm-service-pid", "scm-service-pid"},
      {"a record of a stopped run", package_ + "/kiv-ruri.exe", 54322,
       [](platform::ServiceStatus& s) { s.state = static_cast<uint32_t>(platform::ServiceState::kStopped); },
       "scm-service-state", "scm-service-state"},
      {"a record without the start tick", package_ + "/kiv-ruri.exe", 54322,
       [](platform::ServiceStatus& s) { s.start = 0; }, "ok", "process-image-query"},
      {"a record without the image", package_ + "/kiv-ruri.exe", 54322,
       [](platform::ServiceStatus& s) { s.image.clear(); }, "ok", "process-image-query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)supervisor_->Stop(Context::Background(), "RUZOzar");
    const uint32_t pid = Run(c.image, c.uid);
    platform::ServiceStatus status = *manager_->QueryStatus("RUZOzar");
    EXPECT_EQ(status.image, c.image) << "the record names what its process runs";
    if (c.record) {
      c.record(status);
      ASSERT_TRUE(manager_->SetStatus("RUZOzar", status));
    }
    EXPECT_EQ(Prove(*tokens_, "RUZOzar", pid, false), c.root);
    EXPECT_EQ(Prove(*tokens_, "RUZOzar", pid, true), c.user);
  }
  ASSERT_TRUE(supervisor_->Stop(Context::Background(), "RUZOzar"));
  EXPECT_EQ(manager_->QueryStatus("RUZOzar")->image, "") << "a stopped service runs nothing";
}

// The broker, a LocalSystem service, is proved to a user as to root (the status program's and
// the link runtime's check of the broker they talk to).
TEST_F(ScmPeerTest, EveryUserProvesTheBroker) {
  std::filesystem::copy_file(KIV_FAKE_SERVICE, package_ + "/KIVHostBroker.exe");
  platform::ServiceSettings settings;
  settings.sid_type = platform::kServiceSidTypeUnrestricted;
  ASSERT_TRUE(manager_->Install({"KIVHostBroker", package_ + "/KIVHostBroker.exe", {}, 0, 0}, settings));
  ASSERT_TRUE(supervisor_->Start(Context::Background(), "KIVHostBroker"));
  const uint32_t pid = manager_->QueryStatus("KIVHostBroker")->pid;
  KernelTokenSource tokens(tokens_->config(), &*manager_);
  EXPECT_EQ(Prove(tokens, "KIVHostBroker", pid, false), "ok");
  EXPECT_EQ(Prove(tokens, "KIVHostBroker", pid, true), "ok");
  EXPECT_EQ(Prove(tokens, "RUZOzar", pid, true), "scm-service-open") << "not the runtime";
  ASSERT_TRUE(supervisor_->Stop(Context::Background(), "KIVHostBroker"));
}

// The pipe client's proof of a server that must be one service of the package (the Import pipe's
// RUZOzar): the running runtime passes, the broker's proof refuses it, and no package refuses.
TEST_F(ScmPeerTest, ServiceProcessAuthProvesOnlyTheNamedService) {
  const uint32_t pid = Run(package_ + "/kiv-ruri.exe", 54322);
  auto package = [this] { return std::optional<std::string>(package_); };
  Result<ServerIdentity> runtime = ServiceProcessAuth(&*manager_, *tokens_, package, kRuntimeServiceName)(pid);
  ASSERT_TRUE(runtime) << runtime.error().Text();
  EXPECT_EQ(runtime->pid, pid);
  EXPECT_EQ(runtime->identity.SID, RuntimeSID());
  ASSERT_TRUE(runtime->alive);
  EXPECT_TRUE(runtime->alive());
  Result<ServerIdentity> as_broker = BrokerServiceAuth(&*manager_, *tokens_, package)(pid);
  ASSERT_FALSE(as_broker);
  EXPECT_EQ(IPCCheckOf(as_broker.error()), "scm-service-open");
  auto none = [] { return std::optional<std::string>(); };
  Result<ServerIdentity> no_package = ServiceProcessAuth(&*manager_, *tokens_, none, kRuntimeServiceName)(pid);
  ASSERT_FALSE(no_package);
  EXPECT_TRUE(Is(no_package.error(), ErrAuthorityRefused()));
  ASSERT_TRUE(supervisor_->Stop(Context::Background(), "RUZOzar"));
  EXPECT_FALSE(ServiceProcessAuth(&*manager_, *tokens_, package, kRuntimeServiceName)(pid)) << "a stopped service";
}

TEST(KillJobTest, MembershipThroughTheJob) {
  auto job = NewKillJob();
  ASSERT_TRUE(job);
  auto self = platform::Process::Self();
  ASSERT_TRUE(self);
  auto in = CheckInJob(*self, *job);
  ASSERT_TRUE(in);
  EXPECT_FALSE(*in);
  ASSERT_TRUE(job->Close());
  auto closed = CheckInJob(*self, *job);
  ASSERT_FALSE(closed);
  EXPECT_EQ(IPCCheckOf(closed.error()), "runtime-job-query");
}

}  // namespace
}  // namespace kiv::host::machineservice
