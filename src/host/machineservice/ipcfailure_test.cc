#include "host/machineservice/ipcfailure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/machineservice/ipcchecks.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/roles.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machineservice {
namespace {

namespace fs = std::filesystem;

TEST(IPCChecksTest, VocabularyIsSortedAndUnique) {
  for (size_t i = 1; i < kIPCChecks.size(); ++i) {
    EXPECT_LT(kIPCChecks[i - 1], kIPCChecks[i]) << i;
  }
  for (std::string_view name : kIPCChecks) EXPECT_TRUE(IsIPCCheck(name)) << name;
  EXPECT_FALSE(IsIPCCheck("unknown"));
  EXPECT_FALSE(IsIPCCheck("Request-nonce"));
  EXPECT_FALSE(IsIPCCheck("request-"));
  EXPECT_FALSE(IsIPCCheck("pipe"));
  EXPECT_FALSE(IsIPCCheck(""));
}

TEST(IPCErrorTest, Rules) {
  // A name outside the vocabulary is "unknown".
  Error unknown = IPCError("no-such-check");
  EXPECT_EQ(IPCCheckOf(unknown), "unknown");
  EXPECT_EQ(IPCCheckOf(IPCError("Request-Nonce")), "unknown");

  // No cause: the refusal error is the cause.
  Error nonce = IPCError("request-nonce");
  EXPECT_EQ(IPCCheckOf(nonce), "request-nonce");
  EXPECT_TRUE(Is(nonce, ErrAuthorityRefused()));
  EXPECT_EQ(nonce.Text(), "machine sharing authority refused");

  // First check wins.
  Error inner = IPCError("server-pid", platform::WinError("pipe pid", platform::kErrorInvalidHandle));
  Error outer = IPCError("pipe-open", inner);
  EXPECT_TRUE(outer.SameAs(inner));
  EXPECT_EQ(IPCCheckOf(outer), "server-pid");
  // Also when the inner failure sits deeper in a chain.
  Error wrapped = Error::Wrap("open: ", inner);
  EXPECT_EQ(IPCCheckOf(IPCError("pipe-open", wrapped)), "server-pid");

  // An ordinary cause is kept in the chain.
  Error os = platform::WinError("read", platform::kErrorMoreData);
  Error f = IPCError("request-read", os);
  EXPECT_TRUE(Is(f, os));
  EXPECT_FALSE(Is(f, ErrAuthorityRefused()));
  EXPECT_EQ(IPCDiagnostic(f), "ipc_check=request-read ipc_os=234");
}

TEST(IPCDiagnosticTest, Texts) {
  EXPECT_EQ(IPCDiagnostic(Error::New("plain")), "ipc_check=unknown ipc_os=0");
  EXPECT_EQ(IPCDiagnostic(IPCError("hello-read", platform::ErrnoError("recv", ETIMEDOUT))),
            "ipc_check=hello-read ipc_os=1460");
  EXPECT_EQ(IPCDiagnostic(IPCError("request-nonce")), "ipc_check=request-nonce ipc_os=0");
}

TEST(IPCErrorTest, PinKindIsNamedByTheFirstNonPinCheck) {
  PinFinalPathFailure pin;
  pin.cause = platform::WinError("final path", platform::kErrorAccessDenied);
  pin.length = 44;
  pin.index = 2;
  pin.namespace_index = -1;
  pin.directory = false;
  pin.immutable = true;
  Error pinned = PinFinalPathError(pin);
  EXPECT_EQ(pinned.Text().substr(0, 30), "machine pin final-path refused");
  EXPECT_EQ(IPCDiagnostic(pinned),
            "ipc_check=unknown ipc_os=5 pin_length=44 pin_index=2 pin_namespace=-1 pin_kind=direct "
            "pin_directory=false pin_immutable=true");

  Error step = IPCError("pin-final-path", pinned);
  Error unknown = IPCError("not-a-check", step);  // "unknown" never names a kind
  Error member = IPCError("package-payload-file", unknown);
  Error later = IPCError("package-manifest", member);
  EXPECT_EQ(IPCCheckOf(later), "pin-final-path");
  EXPECT_EQ(IPCDiagnostic(later),
            "ipc_check=pin-final-path ipc_os=5 pin_length=44 pin_index=2 pin_namespace=-1 "
            "pin_kind=package-payload-file pin_directory=false pin_immutable=true");
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivevXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = std::make_shared<platform::EventLog>(dir_, clock_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Lines(const std::string& source) {
    std::vector<std::string> out;
    std::ifstream in(log_->PathOf(source));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  FakeClock clock_;
  std::string dir_;
  std::shared_ptr<platform::EventLog> log_;
};

TEST_F(ReporterTest, OncePerSecondPerSourceEndpointAndCheck) {
  IPCFailureReporter reporter(clock_, log_);
  Error nonce = IPCError("request-nonce");
  reporter.Report("KIVHostBroker", 5, nonce);
  clock_.Advance(std::chrono::milliseconds(500));
  reporter.Report("KIVHostBroker", 5, nonce);        // within the second: dropped
  reporter.Report("KIVHostBroker", 2, nonce);        // another endpoint: its own event
  reporter.Report("KIVHostBroker", 5, IPCError("request-stale-epoch"));  // another check
  reporter.Report("RUZOzar", 5, nonce);              // another source
  clock_.Advance(std::chrono::milliseconds(600));    // 1.1 s after the first
  reporter.Report("KIVHostBroker", 5, nonce);
  clock_.Advance(std::chrono::milliseconds(999));    // 0.999 s after that: dropped
  reporter.Report("KIVHostBroker", 5, nonce);

  std::vector<std::string> broker = Lines("KIVHostBroker");
  ASSERT_EQ(broker.size(), 4u);
  const std::string t0 = std::to_string(Time::FromUnixSeconds(1'700'000'000).UnixNanos());
  EXPECT_EQ(broker[0], "{\"time_unix_ns\":" + t0 +
                           ",\"source\":\"KIVHostBroker\",\"id\":604,\"type\":\"error\",\"text\":\"KIVHost IPC "
                           "refused: endpoint=5 ipc_check=request-nonce ipc_os=0\"}");
  EXPECT_NE(broker[1].find("endpoint=2 ipc_check=request-nonce"), std::string::npos);
  EXPECT_NE(broker[2].find("endpoint=5 ipc_check=request-stale-epoch"), std::string::npos);
  EXPECT_NE(broker[3].find("endpoint=5 ipc_check=request-nonce"), std::string::npos);
  EXPECT_EQ(Lines("RUZOzar").size(), 1u);
}

TEST_F(ReporterTest, SourcesAndEndpoints) {
  IPCFailureReporter reporter(clock_, log_);
  Error e = IPCError("hello-write");
  reporter.Report("KIVHostSession", 6, e);  // a registered source that does not report
  reporter.Report("KIVHostPreview", 6, e);
  reporter.Report("Other", 6, e);
  reporter.Report("KIVHostStreamWorker", 9, e);
  reporter.Report("KIVHostStreamWorker", 0, e);   // same key as endpoint 9: dropped
  reporter.Report("KIVHostStreamWorker", -1, e);  // same key again
  EXPECT_FALSE(fs::exists(log_->PathOf("KIVHostSession")));
  EXPECT_FALSE(fs::exists(log_->PathOf("KIVHostPreview")));
  auto lines = Lines("KIVHostStreamWorker");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("endpoint=0 ipc_check=hello-write"), std::string::npos);
}

TEST_F(ReporterTest, FailedWriteStillHoldsTheKey) {
  auto missing = std::make_shared<platform::EventLog>(dir_ + "/missing", clock_);
  IPCFailureReporter reporter(clock_, missing);
  Error e = IPCError("response-write");
  reporter.Report("KIVHostBroker", 1, e);  // the write fails: nothing, no error to the caller
  reporter.SetLog(log_);
  reporter.Report("KIVHostBroker", 1, e);  // the key is held for a second
  EXPECT_TRUE(Lines("KIVHostBroker").empty());
  clock_.Advance(std::chrono::seconds(1));
  reporter.Report("KIVHostBroker", 1, e);
  EXPECT_EQ(Lines("KIVHostBroker").size(), 1u);
}

TEST_F(ReporterTest, ConcurrentReportsWriteOneEventPerKey) {
  IPCFailureReporter reporter(clock_, log_);
  const char* checks[] = {"request-nonce", "request-read", "hello-read", "pipe-open"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) reporter.Report("KIVHostBroker", 1 + (t % 2), IPCError(checks[i % 4]));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Lines("KIVHostBroker").size(), 8u);  // 2 endpoints x 4 checks
}

TEST_F(ReporterTest, ProcessWideReporterWritesOnlyOnceALogIsInstalled) {
  Error e = IPCError("client-token");
  ReportIPCFailure("KIVHostBroker", 3, e);  // no log yet: nothing written, key held
  auto log = std::make_shared<platform::EventLog>(dir_);  // on the system clock
  InstallIPCFailureLog(log);
  ReportIPCFailure("KIVHostBroker", 4, e);
  ReportIPCFailure("KIVHostBroker", 4, e);  // within the second
  InstallIPCFailureLog(nullptr);
  ReportIPCFailure("KIVHostBroker", 5, e);
  std::vector<std::string> lines;
  std::ifstream in(log->PathOf("KIVHostBroker"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("KIVHost IPC refused: endpoint=4 ipc_check=client-token ipc_os=0"), std::string::npos);
}


TEST(SharedRecordChecks, ConsoleIdentityValid) {
  const ConsoleIdentity good{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-77", 2, 77};
  const struct {
    const char* name;
    std::function<void(ConsoleIdentity&)> edit;
    bool valid;
  } rows[] = {
      {"complete", [](ConsoleIdentity&) {}, true},
      {"no user SID", [](ConsoleIdentity& i) { i.SID.clear(); }, false},
      {"no logon SID", [](ConsoleIdentity& i) { i.LogonSID.clear(); }, false},
      {"services session", [](ConsoleIdentity& i) { i.Session = 0; }, false},
      {"no session", [](ConsoleIdentity& i) { i.Session = 0xFFFFFFFFu; }, false},
      {"last real session", [](ConsoleIdentity& i) { i.Session = 0xFFFFFFFEu; }, true},
      {"no logon id", [](ConsoleIdentity& i) { i.Logon = 0; }, false},
  };
  for (const auto& row : rows) {
    ConsoleIdentity id = good;
    row.edit(id);
    const ConsoleIdentity& ref = id;
    EXPECT_EQ(id.Valid(), row.valid) << row.name;
    EXPECT_EQ(ref.Valid(), row.valid) << row.name;
  }
}

TEST(SharedRecordChecks, IPCFailureCheckIsItsMember) {
  Error err = IPCError("session-client");
  const IPCFailure* failure = As<IPCFailure>(err);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Check(), "session-client");
  EXPECT_EQ(IPCFailure{"anything"}.Check(), "anything");
}

}  // namespace
}  // namespace kiv::host::machineservice
