#include "host/linkruntime/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/durable/kill_points_testing.h"
#include "base/durable/test_dir.h"
#include "host/custody/fixture_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "p2p/keyfile/keyfile.h"
#include "host/linkruntime/runtime.h"
#include "platform/registry/registry.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/service.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::linkruntime {
namespace {
namespace fs = std::filesystem;
namespace hm = host::machineservice;

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A native/VNC profile, members given as JSON text fragments replacing the defaults.
std::string NativeProfile(const std::string& targets = R"({"vnc":5900,"rdp":3389})",
                          const std::string& enabled = R"(["rdp"])", const std::string& extra = "") {
  return R"({"servingBaseline":"legacy-m1c","signalUrl":")" + std::string(ServiceSignalURL()) +
         R"(","stunUrls":["stun:stun.example:3478"],"environment":"dev","targets":)" + targets +
         R"(,"enabledTargets":)" + enabled + R"(,"lease":{"issuer":"KIVHostBroker","kid":"k1","pubBase64":")" +
         std::string(kKey) + "\"}" + extra + "}";
}

std::string StreamProfile(const std::string& targets = R"({"stream":3391})", const std::string& extra = "") {
  return R"({"servingBaseline":"legacy-m1c","signalUrl":")" + std::string(ServiceSignalURL()) +
         R"(","environment":"dev","targets":)" + targets +
         R"(,"enabledTargets":["stream"],"lease":{"issuer":"KIVHostBroker","kid":"k1","pubBase64":")" +
         std::string(kKey) + "\"}" + extra + "}";
}

Result<p2p::linkconfig::fileConfig> Decode(const std::string& text) {
  p2p::linkconfig::fileConfig p;
  if (Status s = hm::StrictJSON(AsBytes(text), p, kProfileLimit); !s) return Fail(s.error());
  return p;
}

TEST(ServiceProfile, TargetSelection) {
  struct Case {
    std::string name, profile;
    hm::Mode mode;
    bool ok;
    std::string enabled;  // the enabled target after a selection
  };
  const std::vector<Case> cases = {
      {"native", NativeProfile(), hm::kModeNativeRDP, true, "rdp"},
      {"vnc picks vnc", NativeProfile(), hm::kModeLocalVNC, true, "vnc"},
      {"stream", StreamProfile(), hm::kModeStream, true, "stream"},
      {"native profile for mode 0", NativeProfile(), hm::kModeNone, false, ""},
      {"native profile for mode 4", NativeProfile(), 4, false, ""},
      {"native profile for stream", NativeProfile(), hm::kModeStream, false, ""},
      {"stream profile for native", StreamProfile(), hm::kModeNativeRDP, false, ""},
      {"enabled vnc", NativeProfile(R"({"vnc":5900,"rdp":3389})", R"(["vnc"])"), hm::kModeLocalVNC, false, ""},
      {"both enabled", NativeProfile(R"({"vnc":5900,"rdp":3389})", R"(["rdp","vnc"])"), hm::kModeNativeRDP, false, ""},
      {"third target", NativeProfile(R"({"vnc":5900,"rdp":3389,"ssh":22})"), hm::kModeNativeRDP, false, ""},
      {"rdp port", NativeProfile(R"({"vnc":5900,"rdp":3390})"), hm::kModeNativeRDP, false, ""},
      {"missing vnc is port 0", NativeProfile(R"({"rdp":3389,"x":5900})"), hm::kModeLocalVNC, false, ""},
      {"stream beside rdp", StreamProfile(R"({"stream":3391,"rdp":3389})"), hm::kModeStream, false, ""},
      {"stream port", StreamProfile(R"({"stream":3390})"), hm::kModeStream, false, ""},
      {"state dir set", NativeProfile(R"({"vnc":5900,"rdp":3389})", R"(["rdp"])", R"(,"stateDir":"/x")"),
       hm::kModeNativeRDP, false, ""},
      {"principal", StreamProfile(R"({"stream":3391})", R"(,"principal":"owner")"), hm::kModeStream, false, ""},
      {"auth secret", StreamProfile(R"({"stream":3391})", R"(,"authSecretFile":"/s")"), hm::kModeStream, false, ""},
      {"v3", NativeProfile(R"({"vnc":5900,"rdp":3389})", R"(["rdp"])", R"(,"v3":{})"), hm::kModeNativeRDP, false, ""},
      {"prod", NativeProfile(R"({"vnc":5900,"rdp":3389})", R"(["rdp"])", "").replace(
                   NativeProfile().find("\"dev\""), 5, "\"prod\""),
       hm::kModeNativeRDP, false, ""},
  };
  for (const Case& c : cases) {
    Result<p2p::linkconfig::fileConfig> p = Decode(c.profile);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    Status s = selectServiceTarget(*p, c.mode);
    ASSERT_EQ(s.has_value(), c.ok) << c.name;
    if (c.ok) {
      ASSERT_TRUE(p->EnabledTargets) << c.name;
      EXPECT_EQ(*p->EnabledTargets, std::vector<std::string>{c.enabled}) << c.name;
    } else {
      EXPECT_TRUE(Is(s.error(), hm::ErrAuthorityRefused())) << c.name;
    }
  }
  // Another signalling endpoint.
  Result<p2p::linkconfig::fileConfig> p = Decode(NativeProfile());
  ASSERT_TRUE(p);
  EXPECT_FALSE(selectServiceTarget(*p, hm::kModeNativeRDP, "wss://other.example:443/ws"));
}

class ModeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(std::string(host::custody::kScopeFreshDevNativeRDP)); }
  void Make(const std::string& scope) {
    fixture_ = host::custody::testing::PackageFixture::Make(scope);
    ASSERT_TRUE(fixture_);
    state_ = fixture_->root().path() + "/state-win-slice1";
    ASSERT_TRUE(p2p::keyfile::CreateProtectedDir(state_).status);
    rt_.package_dir = fixture_->dir;
    rt_.package_scope = scope;
    rt_.custody_env = std::make_shared<host::custody::Environment>(fixture_->env);
    rt_.stateDir = state_;
  }
  void Profile(hm::Mode mode, const std::string& text) {
    fixture_->WriteFile(fixture_->dir + "/" + std::string(ProfileFile(mode)), text);
  }
  std::string Written() { return Slurp(state_ + "/" + std::string(kMachinePairConfig)); }
  std::string Oracle(const std::string& profile, hm::Mode mode) {
    const std::string in = fixture_->root().path() + "/oracle-input.json";
    std::ofstream(in, std::ios::binary) << profile;
    const std::string cmd = "python3 " + std::string(KIV_TESTDATA) + "/machine_pair_config_oracle.py '" + in +
                            "' " + std::to_string(mode) + " '" + state_ + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p) return {};
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << "the oracle failed";
    return out;
  }

  std::unique_ptr<host::custody::testing::PackageFixture> fixture_;
  std::string state_;
  machineRuntime rt_;
};

// What a profile with escapes, absent lists and unsorted targets becomes, byte for byte: the
// checked-in file and Python's json writer agree with it.
TEST_F(ModeConfigTest, WritesTheGoldenBytes) {
  const std::string profile =
      R"({"servingBaseline":"legacy-m1c","signalUrl":")" + std::string(ServiceSignalURL()) +
      R"(","environment":"dev","targets":{"vnc":5900,"rdp":3389},"enabledTargets":["rdp"],)"
      R"("lease":{"issuer":"<broker> & \u2028\u2029 \"q\" \\ \u0001\t","kid":"k1","pubBase64":")" +
      std::string(kKey) + R"(","previousKid":"","previousPubBase64":""},"approvalPolicy":"other-device"})";
  Profile(hm::kModeNativeRDP, profile);
  Result<std::string> path = modeConfig(rt_, hm::kModeLocalVNC);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, state_ + "/machine-pair-config.json");
  const std::string written = Written();
  EXPECT_EQ(written, Oracle(profile, hm::kModeLocalVNC));
  std::string golden = Slurp(std::string(KIV_TESTDATA) + "/machine-pair-config.json");
  ASSERT_FALSE(golden.empty());
  for (auto [marker, value] : {std::pair<std::string, std::string>{"@STATE@", state_},
                                {"@SIGNAL@", std::string(ServiceSignalURL())}}) {
    ASSERT_NE(golden.find(marker), std::string::npos);
    golden.replace(golden.find(marker), marker.size(), value);
  }
  EXPECT_EQ(written, golden);
  EXPECT_TRUE(p2p::keyfile::verifyProtectedPath(*path, false));
}

TEST_F(ModeConfigTest, SizeLimitsAndRefusals) {
  // Exactly 16,384 bytes decode; one more is refused.
  std::string base = NativeProfile();
  base.pop_back();
  std::string fit = base + R"(,"approvalPolicy":"off")";
  const size_t pad = kProfileLimit - fit.size() - 1;
  std::string exact = base + R"(,"approvalPolicy":"off")" + std::string(pad, ' ') + "}";
  ASSERT_EQ(exact.size(), kProfileLimit);
  Profile(hm::kModeNativeRDP, exact);
  Result<std::string> ok = modeConfig(rt_, hm::kModeNativeRDP);
  ASSERT_TRUE(ok) << ok.error().Text();
  const std::string first = Written();

  Profile(hm::kModeNativeRDP, exact.substr(0, exact.size() - 1) + " }");
  Result<std::string> big = modeConfig(rt_, hm::kModeNativeRDP);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), hm::ErrAuthorityRefused()));
  EXPECT_EQ(Written(), first) << "a refusal before the write leaves the earlier file";

  // No servingBaseline: refused by the loader's answer.
  std::string no_baseline = NativeProfile();
  no_baseline.replace(no_baseline.find(R"("servingBaseline":"legacy-m1c",)"), 31, "");
  Profile(hm::kModeNativeRDP, no_baseline);
  EXPECT_FALSE(modeConfig(rt_, hm::kModeNativeRDP));

  // A Stream mode in a native package is refused before the file is read (there is none).
  Result<std::string> stream = modeConfig(rt_, hm::kModeStream);
  ASSERT_FALSE(stream);
  EXPECT_TRUE(Is(stream.error(), hm::ErrAuthorityRefused()));
  EXPECT_FALSE(modeConfig(rt_, hm::kModeNone));

  // A profile others may write is not pinned.
  Profile(hm::kModeNativeRDP, NativeProfile());
  ASSERT_EQ(::chmod((fixture_->dir + "/ruzozar-service.json").c_str(), 0666), 0);
  EXPECT_FALSE(modeConfig(rt_, hm::kModeNativeRDP));
  ASSERT_EQ(::chmod((fixture_->dir + "/ruzozar-service.json").c_str(), 0644), 0);
  ASSERT_TRUE(modeConfig(rt_, hm::kModeNativeRDP));

  // An unprotected state folder, or an unprotected earlier file, is refused.
  ASSERT_EQ(::chmod(state_.c_str(), 0755), 0);
  Result<std::string> open_dir = modeConfig(rt_, hm::kModeNativeRDP);
  ASSERT_FALSE(open_dir);
  EXPECT_TRUE(Is(open_dir.error(), hm::ErrAuthorityRefused()));
  ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((state_ + "/machine-pair-config.json").c_str(), 0644), 0);
  EXPECT_FALSE(modeConfig(rt_, hm::kModeNativeRDP));

  // A state folder whose custody fails: a store without a key.
  ASSERT_EQ(::unlink((state_ + "/machine-pair-config.json").c_str()), 0);
  std::ofstream(state_ + "/paired.pre-v2.backup") << "{}";
  EXPECT_FALSE(modeConfig(rt_, hm::kModeNativeRDP));
  EXPECT_FALSE(fs::exists(state_ + "/machine-pair-config.json"));
}

TEST(ModeConfigStream, StreamScopePicksTheStreamProfile) {
  auto fixture = host::custody::testing::PackageFixture::Make(std::string(host::custody::kScopeAttendedStream));
  ASSERT_TRUE(fixture);
  const std::string state = fixture->root().path() + "/state-win-slice1";
  ASSERT_TRUE(p2p::keyfile::CreateProtectedDir(state).status);
  machineRuntime rt;
  rt.package_dir = fixture->dir;
  rt.package_scope = std::string(host::custody::kScopeAttendedStream);
  rt.custody_env = std::make_shared<host::custody::Environment>(fixture->env);
  rt.stateDir = state;
  fixture->WriteFile(fixture->dir + "/ruzozar-service-stream.json", StreamProfile());
  Result<std::string> path = modeConfig(rt, hm::kModeStream);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_NE(Slurp(*path).find(R"("targets":{"stream":3391},"enabledTargets":["stream"])"), std::string::npos);
}

// A writer killed at every step of its write leaves the earlier file or the new one, never a
// torn or missing one.
TEST_F(ModeConfigTest, KilledAtEveryStepLeavesOldOrNew) {
  Profile(hm::kModeNativeRDP, NativeProfile());
  ASSERT_TRUE(modeConfig(rt_, hm::kModeNativeRDP));
  const std::string old_bytes = Written();
  Result<std::string> vnc = modeConfig(rt_, hm::kModeLocalVNC);
  ASSERT_TRUE(vnc);
  const std::string new_bytes = Written();
  ASSERT_NE(old_bytes, new_bytes);
  int olds = 0, news = 0;
  for (int kill_at = 1; kill_at < 40; ++kill_at) {
    ASSERT_TRUE(modeConfig(rt_, hm::kModeNativeRDP));
    std::optional<std::string> killed =
        durable::testing::RunKilledAt(kill_at, [&] { return modeConfig(rt_, hm::kModeLocalVNC).has_value(); });
    const std::string now = Written();
    ASSERT_TRUE(now == old_bytes || now == new_bytes) << "killed at " << (killed ? *killed : "the end");
    (now == old_bytes ? olds : news)++;
    // The next run after a kill writes the file whole.
    ASSERT_TRUE(modeConfig(rt_, hm::kModeLocalVNC)) << (killed ? *killed : "the end");
    EXPECT_EQ(Written(), new_bytes);
    if (!killed) break;
  }
  EXPECT_GT(olds, 1);
  EXPECT_GT(news, 0);
}


class StatedServices final : public platform::ServiceManager {
 public:
  std::optional<platform::ServiceState> term;
  Result<platform::ServiceStatus> QueryStatus(std::string_view name) const override {
    if (name != "TermService" || !term) return Fail(platform::WinError("query service", platform::kErrorServiceDoesNotExist));
    platform::ServiceStatus s;
    s.state = static_cast<uint32_t>(*term);
    return s;
  }
  Result<platform::ServiceConfig> QueryConfig(std::string_view) const override {
    return Fail(platform::WinError("query service", platform::kErrorServiceDoesNotExist));
  }
};

TEST(NativeRDPReady, EachCheckUnderItsName) {
  struct Case {
    std::string name;
    std::optional<std::string> edition;
    std::optional<uint32_t> deny, nla;
    std::optional<platform::ServiceState> term;
    std::string check;  // empty: ready
    bool refusal = true;
  };
  using S = platform::ServiceState;
  const std::vector<Case> cases = {
      {"ready", "Professional", 0, 1, S::kRunning, ""},
      {"unreadable edition counts as supported", std::nullopt, 0, 1, S::kRunning, ""},
      {"home edition, padded", " Core ", 0, 1, S::kRunning, "rdp-unsupported-edition"},
      {"connections denied", "Professional", 1, 1, S::kRunning, "runtime-start-rdp-enable"},
      {"deny value missing", "Professional", std::nullopt, 1, S::kRunning, "runtime-start-rdp-enable", false},
      {"no network level authentication", "Professional", 0, 0, S::kRunning, "runtime-start-rdp-nla"},
      {"nla value missing", "Professional", 0, std::nullopt, S::kRunning, "runtime-start-rdp-nla", false},
      {"service stopped", "Professional", 0, 1, S::kStopped, "runtime-start-rdp-service"},
      {"no service", "Professional", 0, 1, std::nullopt, "runtime-start-rdp-service", false},
  };
  auto sd = platform::ParseSDDL("O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)");
  ASSERT_TRUE(sd);
  for (const Case& c : cases) {
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    platform::Registry registry(root->roots().RegistryStore());
    auto key = [&](std::string_view path) {
      auto k = registry.Create(platform::Hive::LocalMachine(), path, *sd);
      EXPECT_TRUE(k) << k.error().Text();
      return std::move(*k);
    };
    platform::RegistryKey version = key("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    if (c.edition) {
      ASSERT_TRUE(version.Set("EditionID", platform::RegistryValue::String(*c.edition)));
    }
    platform::RegistryKey ts = key("SYSTEM\\CurrentControlSet\\Control\\Terminal Server");
    if (c.deny) {
      ASSERT_TRUE(ts.Set("fDenyTSConnections", platform::RegistryValue::Dword(*c.deny)));
    }
    platform::RegistryKey tcp = key("SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp");
    if (c.nla) {
      ASSERT_TRUE(tcp.Set("UserAuthentication", platform::RegistryValue::Dword(*c.nla)));
    }
    StatedServices services;
    services.term = c.term;
    Status s = nativeRDPReady(registry, services);
    if (c.check.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(hm::IPCCheckOf(s.error()), c.check) << c.name;
    EXPECT_EQ(Is(s.error(), hm::ErrAuthorityRefused()), c.refusal) << c.name << ": " << s.error().Text();
  }
}

}  // namespace
}  // namespace kiv::host::linkruntime
