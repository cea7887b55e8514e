#include "clients/streamsecretpolicy/policy.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::streamsecretpolicy {
namespace {

using platform::Hive;
using platform::RegistryValue;
using platform::RegistryView;

constexpr std::string_view kSid = "S-1-5-21-1-2-3-1000";
constexpr std::string_view kProgram = "C:\\Program Files\\KIV\\KivClient.exe";
constexpr std::string_view kExcluded = "Software\\Microsoft\\Windows\\Windows Error Reporting\\ExcludedApplications";
constexpr std::string_view kLocalDumps = "Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps";
constexpr std::string_view kAeDebug = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug";
constexpr std::string_view kIfeo = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
constexpr std::string_view kSilent = "Software\\Microsoft\\Windows NT\\CurrentVersion\\SilentProcessExit";

std::vector<std::string> Texts(const std::vector<Reason>& rs) {
  std::vector<std::string> out;
  for (const Reason& r : rs) out.push_back(r.Scalar());
  return out;
}

bool IsCustody(const Status& s) {
  return !s && s.error().Text() ==
                   p2p::streamcredentialv1::CodeText(p2p::streamcredentialv1::Code::kCustody);
}

// Clears KIV_TRACEBACK for the test and restores nothing: no test here depends on a value set
// outside it.
class TracebackGuard {
 public:
  TracebackGuard() { ::unsetenv(std::string(kTracebackVariable).c_str()); }
  ~TracebackGuard() { ::unsetenv(std::string(kTracebackVariable).c_str()); }
  void Set(const char* v) { ::setenv(std::string(kTracebackVariable).c_str(), v, 1); }
};

TEST(StreamSecretReason, OutsideTheVocabularyIsUnreadable) {
  EXPECT_EQ(Reason("wlog-env").Scalar(), "wlog-env");
  EXPECT_EQ(Reason("WLOG-ENV").Scalar(), "unreadable");
  EXPECT_EQ(Reason("").Scalar(), "unreadable");
  EXPECT_EQ(BoundedReason("core-dump").Scalar(), "unreadable");
  EXPECT_EQ(Reason().Scalar(), "none");
  std::vector<std::string> warnings;
  for (std::string_view r :
       {"none", "traceback-config", "native-unavailable", "native-logging", "wlog-env", "qualification-wlog-file",
        "tls-keylog-env", "unsupported-platform", "retired", "unreadable", "ifeo", "silent-process-exit",
        "aedebug-collector", "wer-localdumps", "wer-registration", "wer-exclusion-missing",
        "wer-exclusion-invalid", "core-dump-policy"}) {
    EXPECT_EQ(Reason(r).Scalar(), r);
    if (Reason(r).IsWarning()) warnings.emplace_back(r);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"unreadable", "ifeo", "silent-process-exit", "aedebug-collector",
                                                "wer-localdumps", "wer-registration", "wer-exclusion-missing",
                                                "wer-exclusion-invalid", "core-dump-policy"}));
}

TEST(StreamSecretReason, WarningSetKeepsWarningsOnceSorted) {
  std::vector<Reason> in = {Reason("wer-localdumps"), Reason("none"), Reason("ifeo"), Reason("wlog-env"),
                            Reason("wer-localdumps"), Reason("aedebug-collector"), Reason("bogus")};
  EXPECT_EQ(Texts(WarningSet(in)), (std::vector<std::string>{"aedebug-collector", "ifeo", "unreadable", "wer-localdumps"}));
  PlatformResult r = DumpWarnings(in);
  EXPECT_TRUE(r.refusal.IsNone());
  EXPECT_EQ(r.warnings.size(), 4u);
}

TEST(StreamSecretRuntime, TracebackLevels) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "none"},
                                         {"", "none"},
                                         {"none", "none"},
                                         {"single", "none"},
                                         {"all", "none"},
                                         {"system", "none"},
                                         {"Single", "traceback-config"},
                                         {"ALL", "traceback-config"},
                                         {"crash", "traceback-config"},
                                         {"2", "traceback-config"},
                                         {" single", "traceback-config"}}) {
    EXPECT_EQ(TracebackReason(c.value).Scalar(), c.want) << c.value.value_or("<unset>");
  }
}

// Runs `body` in a forked child (the environment is changed there only); the child's exit code
// is the number of failed checks.
int InChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(StreamSecretRuntime, ScrubRemovesLoggingVariables) {
  int failed = InChild([] {
    ::unsetenv("KIV_TRACEBACK");
    ::setenv("wlog_level", "TRACE", 1);
    ::setenv("WLOG_APPENDER", "file", 1);
    ::setenv("XWLOG_LEVEL", "keep", 1);
    ::setenv("SslKeyLogFile", "/tmp/keys", 1);
    ::setenv("SSLKEYLOGFILE_X", "keep", 1);
    int bad = 0;
    if (!ScrubEnvironment().IsNone()) ++bad;
    for (const char* gone : {"wlog_level", "WLOG_APPENDER", "SslKeyLogFile"}) bad += std::getenv(gone) != nullptr;
    for (const char* kept : {"XWLOG_LEVEL", "SSLKEYLOGFILE_X"}) bad += std::getenv(kept) == nullptr;
    return bad;
  });
  EXPECT_EQ(failed, 0);
}

TEST(StreamSecretRuntime, BadTracebackLeavesTheEnvironment) {
  int failed = InChild([] {
    ::setenv("KIV_TRACEBACK", "Single", 1);
    ::setenv("WLOG_LEVEL", "TRACE", 1);
    int bad = 0;
    if (ScrubEnvironment().Scalar() != "traceback-config") ++bad;
    if (std::getenv("WLOG_LEVEL") == nullptr) ++bad;
    return bad;
  });
  EXPECT_EQ(failed, 0);
}

TEST(StreamSecretRuntime, PolicyChecksOnlyReadTheEnvironment) {
  int failed = InChild([] {
    ::unsetenv("KIV_TRACEBACK");
    ::setenv("WLOG_LEVEL", "TRACE", 1);
    Policy::Established e = EstablishWithProbes([] { return std::string("none"); }, nullptr, nullptr, nullptr);
    int bad = e.policy ? 0 : 1;
    bad += Policy::RecheckWithReason(e.policy.get()).IsNone() ? 0 : 1;
    bad += std::getenv("WLOG_LEVEL") == nullptr;
    return bad;
  });
  EXPECT_EQ(failed, 0);
}

TEST(StreamSecretProgram, ExecutableName) {
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> want;
  };
  std::string long_ok = std::string(255, 'a') + ".exe";   // 259 bytes
  std::string too_long = std::string(256, 'a') + ".exe";  // 260 bytes
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                         {"C:\\KIV\\KivClient.EXE", "KivClient.EXE"},
                                         {"/usr/lib/kiv/kiv-client", std::nullopt},
                                         {"/opt/a.exe", "a.exe"},
                                         {"/opt/.exe", std::nullopt},
                                         {"/opt/" + long_ok, long_ok},
                                         {"/opt/" + too_long, std::nullopt},
                                         {"C:\\KIV\\", std::nullopt}}) {
    EXPECT_EQ(ExecutableName(c.path), c.want) << c.path.value_or("<unread>");
  }
  // This program's own file: its name has no ".exe", so it is never usable here.
  std::optional<std::string> self = ReadProgramPath();
  ASSERT_TRUE(self);
  EXPECT_EQ(ExecutableName(self), std::nullopt);
}

class StreamSecretMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    registry_.emplace(root_->roots().RegistryStore());
    sd_ = *platform::ParseSDDL("O:SYD:P(A;;GA;;;SY)");
    machine_.registry = &*registry_;
    machine_.user_sid = std::string(kSid);
    machine_.program_path = [this] { return path_; };
  }
  platform::RegistryKey Lm(const std::string& path, RegistryView view = RegistryView::k64) {
    Result<platform::RegistryKey> k =
        registry_->Create(Hive::LocalMachine(), platform::RegistryViewPath(path, view), sd_);
    EXPECT_TRUE(k) << path;
    return *k;
  }
  platform::RegistryKey Cu(const std::string& path) {
    Result<platform::RegistryKey> k = registry_->Create(Hive::User(std::string(kSid)), path, sd_);
    EXPECT_TRUE(k) << path;
    return *k;
  }
  void Exclude(const RegistryValue& v) { ASSERT_TRUE(Cu(std::string(kExcluded)).Set("KivClient.exe", v)); }
  std::vector<std::string> Check() {
    PlatformResult r = CheckPlatform(machine_);
    EXPECT_TRUE(r.refusal.IsNone());
    return Texts(r.warnings);
  }

  std::optional<platform::TempRoot> root_;
  std::optional<platform::Registry> registry_;
  platform::SecurityDescriptor sd_;
  Machine machine_;
  std::optional<std::string> path_ = std::string(kProgram);
};

using Want = std::vector<std::string>;

TEST_F(StreamSecretMachine, ExclusionValues) {
  EXPECT_EQ(Check(), (Want{"wer-exclusion-missing"}));  // no key
  Cu(std::string(kExcluded));
  EXPECT_EQ(Check(), (Want{"wer-exclusion-missing"}));  // key, no value
  struct Case {
    RegistryValue value;
    Want want;
  };
  for (const Case& c : std::vector<Case>{{RegistryValue::Dword(0), {"wer-exclusion-invalid"}},
                                         {RegistryValue::Qword(1), {"wer-exclusion-invalid"}},
                                         {RegistryValue::String("1"), {"wer-exclusion-invalid"}},
                                         {RegistryValue::Dword(1), {}},
                                         {RegistryValue::Dword(0x80000000u), {}}}) {
    Exclude(c.value);
    EXPECT_EQ(Check(), c.want) << c.value.type;
  }
}

TEST_F(StreamSecretMachine, DumpSettingsAreWarnings) {
  Exclude(RegistryValue::Dword(1));
  EXPECT_EQ(Check(), Want{});
  Lm(std::string(kIfeo) + "\\KivClient.exe");
  EXPECT_EQ(Check(), (Want{"ifeo"}));
  Lm(std::string(kSilent) + "\\KivClient.exe");
  Lm(std::string(kIfeo) + "\\Other.exe");
  EXPECT_EQ(Check(), (Want{"ifeo", "silent-process-exit"}));
  Lm(std::string(kLocalDumps) + "\\KivClient.exe");
  EXPECT_EQ(Check(), (Want{"ifeo", "silent-process-exit", "wer-localdumps"}));
}

TEST_F(StreamSecretMachine, GlobalLocalDumpsAndTheOtherView) {
  Exclude(RegistryValue::Dword(1));
  Lm(std::string(kLocalDumps), RegistryView::k32);
  EXPECT_EQ(Check(), (Want{"wer-localdumps"}));
  // Found in both views: listed once.
  Lm(std::string(kLocalDumps), RegistryView::k64);
  Lm(std::string(kIfeo) + "\\KivClient.exe", RegistryView::k64);
  Lm(std::string(kIfeo) + "\\KivClient.exe", RegistryView::k32);
  EXPECT_EQ(Check(), (Want{"ifeo", "wer-localdumps"}));
}

TEST_F(StreamSecretMachine, PostmortemDebugger) {
  Exclude(RegistryValue::Dword(1));
  platform::RegistryKey ae = Lm(std::string(kAeDebug));
  EXPECT_EQ(Check(), Want{});  // key without values: disabled
  struct Case {
    RegistryValue autov;
    Want want;
  };
  for (const Case& c : std::vector<Case>{{RegistryValue::String("0"), {}},
                                         {RegistryValue::String("1"), {"aedebug-collector"}},
                                         {RegistryValue::String(""), {"aedebug-collector"}},
                                         {RegistryValue::String("00"), {"aedebug-collector"}},
                                         {RegistryValue::Dword(0), {"unreadable"}}}) {
    ASSERT_TRUE(ae.Set("Auto", c.autov));
    EXPECT_EQ(Check(), c.want) << c.autov.type;
  }
  ASSERT_TRUE(ae.Set("Auto", RegistryValue::String("0")));
  ASSERT_TRUE(ae.Set("Debugger", {platform::kRegBinary, {}}));
  EXPECT_EQ(Check(), (Want{"aedebug-collector"}));
}

TEST_F(StreamSecretMachine, UnusableProgramNameIsOnlyUnreadable) {
  Lm(std::string(kIfeo) + "\\KivClient.exe");
  for (std::optional<std::string> p : {std::optional<std::string>(std::nullopt),
                                       std::optional<std::string>("/usr/bin/kiv-client"),
                                       std::optional<std::string>("/opt/" + std::string(256, 'k') + ".exe")}) {
    path_ = p;
    EXPECT_EQ(Check(), (Want{"unreadable"}));
    EXPECT_EQ(Texts(EstablishPlatform(machine_).warnings), (Want{"unreadable"}));
  }
}

TEST_F(StreamSecretMachine, CoreDumpProbe) {
  Exclude(RegistryValue::Dword(1));
  bool allowed = true;
  machine_.core_dump_allowed = [&allowed] { return allowed; };
  EXPECT_EQ(Check(), (Want{"core-dump-policy"}));
  allowed = false;
  EXPECT_EQ(Check(), Want{});
}

TEST_F(StreamSecretMachine, EstablishmentRegistersTheExclusion) {
  EXPECT_EQ(Check(), (Want{"wer-exclusion-missing"}));
  PlatformResult r = EstablishPlatform(machine_);
  EXPECT_TRUE(r.refusal.IsNone());
  EXPECT_EQ(Texts(r.warnings), Want{});
  EXPECT_EQ(Check(), Want{});
  Result<platform::RegistryKey> k = registry_->Open(Hive::User(std::string(kSid)), kExcluded);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->QueryDword("KivClient.exe").value_or(0), 1u);
}

TEST_F(StreamSecretMachine, EstablishObservedOverTheMachine) {
  TracebackGuard tb;
  Lm(std::string(kAeDebug)).Set("Debugger", RegistryValue::String("x"));
  std::vector<Snapshot> seen;
  Policy::Established e =
      EstablishObserved([] { return std::string("none"); }, [&seen](const Snapshot& s) { seen.push_back(s); }, machine_);
  ASSERT_TRUE(e.policy);
  EXPECT_TRUE(e.status);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].Ready);
  EXPECT_EQ(Texts(seen[0].Warnings), (Want{"aedebug-collector"}));
  // The unavailable native check of a client without a native engine refuses.
  Policy::Established none = EstablishObserved(UnavailableNativeCheck(), nullptr, machine_);
  EXPECT_FALSE(none.policy);
  EXPECT_EQ(none.reason.Scalar(), "native-unavailable");
  EXPECT_TRUE(IsCustody(none.status));
}

// A policy over scripted probes.
struct Scripted {
  std::atomic<int> native_calls{0};
  std::mutex mu;
  std::string native = "none";
  std::string refusal = "none";
  std::vector<Reason> startup;
  std::vector<Reason> recurring;
  std::vector<Snapshot> seen;

  Policy::Established Establish() {
    return EstablishWithProbes(
        [this] {
          ++native_calls;
          std::lock_guard<std::mutex> l(mu);
          return native;
        },
        [this](const Snapshot& s) {
          std::lock_guard<std::mutex> l(mu);
          seen.push_back(s);
        },
        [this] {
          std::lock_guard<std::mutex> l(mu);
          return PlatformResult{Reason::None(), startup};
        },
        [this] {
          std::lock_guard<std::mutex> l(mu);
          return PlatformResult{Reason(refusal), recurring};
        });
  }
  void SetNative(std::string n) {
    std::lock_guard<std::mutex> l(mu);
    native = std::move(n);
  }
  size_t Seen() {
    std::lock_guard<std::mutex> l(mu);
    return seen.size();
  }
};

TEST(StreamSecretPolicy, EstablishmentRefusals) {
  TracebackGuard tb;
  EXPECT_FALSE(EstablishWithProbes(nullptr, nullptr, nullptr, nullptr).policy);
  EXPECT_EQ(EstablishWithProbes(nullptr, nullptr, nullptr, nullptr).reason.Scalar(), "native-unavailable");
  struct Case {
    std::string native;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"wlog-env", "wlog-env"},
                                         {"tls-keylog-env", "tls-keylog-env"},
                                         {"unsupported-platform", "unsupported-platform"},
                                         {"made-up", "unreadable"},
                                         {"", "unreadable"}}) {
    Scripted s;
    s.native = c.native;
    Policy::Established e = s.Establish();
    EXPECT_FALSE(e.policy) << c.native;
    EXPECT_EQ(e.reason.Scalar(), c.want);
    EXPECT_TRUE(IsCustody(e.status));
    EXPECT_EQ(s.Seen(), 0u) << "refused before the policy exists";
  }
  // The traceback rule refuses before the native check runs.
  tb.Set("system2");
  Scripted s;
  Policy::Established e = s.Establish();
  EXPECT_FALSE(e.policy);
  EXPECT_EQ(e.reason.Scalar(), "traceback-config");
  EXPECT_EQ(s.native_calls.load(), 0);
  // A refusal of the recurring probe at the first recheck: the observer still hears it.
  tb.Set("single");
  Scripted r;
  r.refusal = "not-a-reason";
  Policy::Established re = r.Establish();
  EXPECT_FALSE(re.policy);
  EXPECT_EQ(re.reason.Scalar(), "unreadable");
  ASSERT_EQ(r.Seen(), 1u);
  EXPECT_TRUE(r.seen[0].Retired);
}

TEST(StreamSecretPolicy, FirstRecheckNotifiesAndWarningsMerge) {
  TracebackGuard tb;
  Scripted s;
  s.startup = {Reason("wer-registration")};
  s.recurring = {Reason("ifeo"), Reason("wer-registration"), Reason("wlog-env")};
  Policy::Established e = s.Establish();
  ASSERT_TRUE(e.policy);
  Policy* p = e.policy.get();
  ASSERT_EQ(s.Seen(), 1u);
  EXPECT_TRUE(s.seen[0].Ready);
  EXPECT_EQ(Texts(s.seen[0].Warnings), (Want{"ifeo", "wer-registration"}));
  // The same warnings again: no call.
  EXPECT_TRUE(Policy::Recheck(p));
  EXPECT_EQ(s.Seen(), 1u);
  {
    std::lock_guard<std::mutex> l(s.mu);
    s.recurring = {Reason("core-dump-policy")};
  }
  EXPECT_TRUE(Policy::Recheck(p));
  ASSERT_EQ(s.Seen(), 2u);
  EXPECT_EQ(Texts(s.seen[1].Warnings), (Want{"core-dump-policy", "wer-registration"}));
  EXPECT_EQ(Texts(Policy::SnapshotOf(p).Warnings), (Want{"core-dump-policy", "wer-registration"}));

  // Empty warnings still notify at the first recheck.
  Scripted empty;
  ASSERT_TRUE(empty.Establish().policy);
  ASSERT_EQ(empty.Seen(), 1u);
  EXPECT_TRUE(empty.seen[0].Warnings.empty());
}

TEST(StreamSecretPolicy, RetirementIsFinalAndTellsHolders) {
  TracebackGuard tb;
  Scripted s;
  Policy::Established e = s.Establish();
  ASSERT_TRUE(e.policy);
  Policy* p = e.policy.get();
  EXPECT_TRUE(Policy::Ready(p));
  int dropped_a = 0;
  int dropped_b = 0;
  int dropped_c = 0;
  Result<std::function<void()>> a = Policy::Track(p, [&] { ++dropped_a; });
  Result<std::function<void()>> b = Policy::Track(p, [&] { ++dropped_b; });
  Result<std::function<void()>> c = Policy::Track(p, [&] { ++dropped_c; });
  ASSERT_TRUE(a && b && c);
  (*c)();  // untracked: not told
  Context ctx = Context::Background();
  EXPECT_EQ(Policy::Commit(p, &ctx, [] { return Status(Fail(Error::New("step failed"))); }).error().Text(), "step failed");
  EXPECT_TRUE(Policy::Commit(p, &ctx, [] { return Ok(); }));

  s.SetNative("native-logging");
  EXPECT_EQ(Policy::RecheckWithReason(p).Scalar(), "native-logging");
  EXPECT_EQ(dropped_a, 1);
  EXPECT_EQ(dropped_b, 1);
  EXPECT_EQ(dropped_c, 0);
  EXPECT_EQ(s.Seen(), 1u) << "retiring with unchanged warnings tells the holders, not the observer";
  Snapshot snap = Policy::SnapshotOf(p);
  EXPECT_FALSE(snap.Ready);
  EXPECT_TRUE(snap.Retired);
  EXPECT_EQ(snap.Refusal.Scalar(), "native-logging");

  s.SetNative("none");
  EXPECT_EQ(Policy::RecheckWithReason(p).Scalar(), "retired");
  EXPECT_TRUE(IsCustody(Policy::Recheck(p)));
  EXPECT_FALSE(Policy::Ready(p));
  bool ran = false;
  EXPECT_TRUE(IsCustody(Policy::Commit(p, &ctx, [&ran] {
    ran = true;
    return Ok();
  })));
  EXPECT_FALSE(ran);
  int late = 0;
  EXPECT_TRUE(IsCustody(Policy::Track(p, [&late] { ++late; }).transform([](auto&&) {})));
  EXPECT_EQ(late, 1) << "a retired policy calls the callback before refusing";
  (*a)();  // harmless after retirement
  EXPECT_EQ(dropped_a, 1);
}

TEST(StreamSecretPolicy, RefusalsWithoutAPolicy) {
  EXPECT_EQ(Policy::RecheckWithReason(nullptr).Scalar(), "native-unavailable");
  EXPECT_TRUE(IsCustody(Policy::Recheck(nullptr)));
  EXPECT_FALSE(Policy::Ready(nullptr));
  Snapshot snap = Policy::SnapshotOf(nullptr);
  EXPECT_FALSE(snap.Ready);
  EXPECT_FALSE(snap.Retired);
  EXPECT_EQ(snap.Refusal.Scalar(), "native-unavailable");
  Context ctx = Context::Background();
  EXPECT_TRUE(IsCustody(Policy::Commit(nullptr, &ctx, [] { return Ok(); })));
  EXPECT_TRUE(IsCustody(Policy::Track(nullptr, [] {}).transform([](auto&&) {})));

  TracebackGuard tb;
  Scripted s;
  Policy::Established e = s.Establish();
  ASSERT_TRUE(e.policy);
  EXPECT_TRUE(IsCustody(Policy::Track(e.policy.get(), nullptr).transform([](auto&&) {})));
  EXPECT_TRUE(IsCustody(Policy::Commit(e.policy.get(), nullptr, [] { return Ok(); })));
  EXPECT_TRUE(IsCustody(Policy::Commit(e.policy.get(), &ctx, nullptr)));
  auto [ended, cancel] = WithCancel(ctx);
  cancel();
  bool ran = false;
  EXPECT_TRUE(IsCustody(Policy::Commit(e.policy.get(), &ended, [&ran] {
    ran = true;
    return Ok();
  })));
  EXPECT_FALSE(ran);
  // A traceback setting changed after establishment retires the policy at the next recheck.
  tb.Set("verbose");
  EXPECT_EQ(Policy::RecheckWithReason(e.policy.get()).Scalar(), "traceback-config");
  EXPECT_TRUE(Policy::SnapshotOf(e.policy.get()).Retired);
}

TEST(StreamSecretPolicy, MonitorTicksEverySecondUntilARefusal) {
  TracebackGuard tb;
  FakeClock clock;
  Scripted s;
  Policy::Established e = s.Establish();
  ASSERT_TRUE(e.policy);
  Policy* p = e.policy.get();
  int base = s.native_calls.load();
  std::atomic<bool> done{false};
  std::thread monitor([&] {
    Policy::Monitor(p, Context::Background(clock));
    done = true;
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(s.native_calls.load(), base) << "no check before the first tick";
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(s.native_calls.load(), base);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(s.native_calls.load(), base + 1);
  EXPECT_FALSE(done.load());
  s.SetNative("wlog-env");
  clock.Advance(std::chrono::seconds(1));
  monitor.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(Policy::SnapshotOf(p).Retired);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(StreamSecretPolicy, MonitorEndsWithItsContext) {
  TracebackGuard tb;
  FakeClock clock;
  Scripted s;
  Policy::Established e = s.Establish();
  ASSERT_TRUE(e.policy);
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::thread monitor([&, c = ctx] { Policy::Monitor(e.policy.get(), c); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  monitor.join();
  EXPECT_TRUE(Policy::Ready(e.policy.get()));
}

TEST(StreamSecretPolicy, RetirementNeverOverlapsACommit) {
  TracebackGuard tb;
  Scripted s;
  Policy::Established e = s.Establish();
  ASSERT_TRUE(e.policy);
  Policy* p = e.policy.get();
  std::atomic<bool> dropped{false};
  std::atomic<int> committed_after_drop{0};
  std::atomic<bool> stop{false};
  ASSERT_TRUE(Policy::Track(p, [&dropped] { dropped = true; }));
  Context ctx = Context::Background();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        (void)Policy::Commit(p, &ctx, [&] {
          if (dropped.load()) ++committed_after_drop;
          return Ok();
        });
        auto untrack = Policy::Track(p, [] {});
        if (untrack) (*untrack)();
        (void)Policy::SnapshotOf(p);
      }
    });
  }
  for (int i = 0; i < 50; ++i) (void)Policy::Recheck(p);
  s.SetNative("native-logging");
  (void)Policy::Recheck(p);
  for (int i = 0; i < 50; ++i) (void)Policy::Recheck(p);
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(dropped.load());
  EXPECT_EQ(committed_after_drop.load(), 0);
}

}  // namespace
}  // namespace kiv::clients::streamsecretpolicy
