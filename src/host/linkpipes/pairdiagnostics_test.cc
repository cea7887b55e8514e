#include "host/linkpipes/pairdiagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/streamtarget/secretpolicy.h"
#include "host/linkpipes/pairwire.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::linkpipes {
namespace {

namespace fs = std::filesystem;
namespace hm = host::machineservice;
using namespace std::chrono_literals;

std::vector<std::string> Lines(const platform::EventLog& log, std::string_view source) {
  std::ifstream f(log.PathOf(source));
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kpdXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    log_ = std::make_shared<platform::EventLog>(root_, clock_);
  }
  void TearDown() override { fs::remove_all(root_); }
  FakeClock clock_;
  std::string root_;
  std::shared_ptr<platform::EventLog> log_;
};

TEST(PairError, StepRules) {
  Error first = PairError("pair-save", Error::New("disk full"));
  EXPECT_EQ(PairError("pair-config", first).Text(), first.Text()) << "the first step tagged wins";
  EXPECT_EQ(first.Text(), "pair:pair-save:failed");

  Error intake = hm::IPCError("pair-import-action", hm::ErrAuthorityRefused());
  EXPECT_EQ(PairError("pair-import-ticket", intake).Text(), "pair:pair-import-action:denied");

  Error none = PairError("no-such-step", std::nullopt);
  EXPECT_EQ(none.Text(), "pair:pair-manager-worker:denied");
  EXPECT_TRUE(Is(none, hm::ErrAuthorityRefused()));

  EXPECT_EQ(PairError("pair-cli-wait", DeadlineExceeded()).Text(), "pair:pair-cli-wait:timeout");
  EXPECT_EQ(PairError("pair-cli-wait", platform::WinError("read", platform::kErrorBrokenPipe)).Text(),
            "pair:pair-cli-wait:os");
}

TEST_F(LogTest, FailureReportsAreBoundedPerSourceAndCode) {
  PairDiagnostics d(clock_, log_, false);
  Error err = PairError("pair-save", Error::New("disk full"));
  d.ReportPairFailure("RUZOzar", err);
  d.ReportPairFailure("RUZOzar", err);  // within 2 s: dropped
  ASSERT_EQ(Lines(*log_, "RUZOzar").size(), 1u);
  EXPECT_NE(Lines(*log_, "RUZOzar")[0].find("pair_reason=pair-save worker_class=failed"), std::string::npos)
      << Lines(*log_, "RUZOzar")[0];
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(2s);
    d.ReportPairFailure("RUZOzar", err);
  }
  EXPECT_EQ(Lines(*log_, "RUZOzar").size(), 8u) << "eight reports per source and code in a process's life";
  d.ReportPairFailure("KIVHostPreview", err);
  EXPECT_EQ(Lines(*log_, "KIVHostPreview").size(), 1u);
  d.ReportPairFailure("KIVHostBroker", err);
  EXPECT_FALSE(fs::exists(log_->PathOf("KIVHostBroker")));
}

TEST_F(LogTest, PipeStagesOnlyWithTheDebugSwitch) {
  host::authority::MigrationTicket t;
  t.ID.fill(0x11);
  t.Action = 1;
  t.Mode = 2;
  t.PolicyRevision = 7;
  t.Generation = 3;
  {
    PairDiagnostics off(clock_, log_, false);
    off.ReportPairPipeStage("hello-begin", std::nullopt, t);
    off.Flush();
  }
  EXPECT_FALSE(fs::exists(log_->PathOf("RUZOzar")));
  PairDiagnostics on(clock_, log_, true);
  on.ReportPairPipeStage("hello-begin", std::nullopt, t);
  on.ReportPairPipeStage("not-a-stage", std::nullopt, t);
  on.ReportPairPipeStage("source-refused", hm::IPCError("pair-import-source", hm::ErrAuthorityRefused()), t);
  on.Flush();
  std::vector<std::string> lines = Lines(*log_, "RUZOzar");
  ASSERT_EQ(lines.size(), 2u);
  // SHA-256 of sixteen 0x11 bytes begins b8f12ea8c9a95d4b.
  std::string want = "KIVHost pairing pipe: attempt=b8f12ea8c9a95d4b stage=hello-begin result=ok at_ms=" +
                     std::to_string(clock_.Now().UnixMillis()) +
                     " action=1 mode=2 policy_revision=7 generation=3 ipc_check=unknown ipc_os=0";
  EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("stage=source-refused result=failed"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("ipc_check=pair-import-source"), std::string::npos) << lines[1];
}

struct Seen {
  std::mutex mu;
  std::vector<host::authority::PairStreamObservation> obs;
  std::vector<bool> errs;
  PairStreamTrace::Report Fn() {
    return [this](const OFFCause& c) {
      std::lock_guard l(mu);
      obs.push_back(*c.Stream);
      errs.push_back(c.Err.has_value());
    };
  }
};

TEST(PairStreamTrace, PendingAfterOneAndAHalfSecondsUnlessFinished) {
  FakeClock clock;
  Seen quick, slow;
  auto a = PairStreamTrace::New("child", quick.Fn(), clock);
  clock.Advance(1499ms);
  a->Finish(ErrEndOfStream());
  clock.Advance(10ms);
  ASSERT_EQ(quick.obs.size(), 1u);
  EXPECT_EQ(quick.obs[0].Kind, "terminal");
  EXPECT_FALSE(quick.errs[0]) << "end of stream counts as no error";
  EXPECT_EQ(quick.obs[0].IO, "write");
  EXPECT_EQ(quick.obs[0].IOElapsedMS, 1499u);

  auto b = PairStreamTrace::New("service", slow.Fn(), clock);
  clock.Advance(1500ms);
  ASSERT_EQ(slow.obs.size(), 1u);
  EXPECT_EQ(slow.obs[0].Kind, "pending");
  EXPECT_EQ(slow.obs[0].Stage, "request-validated");
  EXPECT_EQ(slow.obs[0].ElapsedMS, 1500u);
  clock.Advance(700s);
  b->Stage("preview-write");
  clock.Advance(250ms);
  b->Finish(Error::New("broken"));
  ASSERT_EQ(slow.obs.size(), 3u);
  EXPECT_EQ(slow.obs[1].ElapsedMS, 602'000u) << "capped at 602 s";
  EXPECT_EQ(slow.obs[2].Kind, "terminal");
  EXPECT_TRUE(slow.errs[2]);
  EXPECT_EQ(slow.obs[2].IOElapsedMS, 250u);
  EXPECT_EQ(slow.obs[2].IOStartedMS, 602'000u);
}

TEST(PairStreamTrace, StagesAreHeldToTheVocabularyAndBounded) {
  FakeClock clock;
  Seen seen;
  auto t = PairStreamTrace::New("service", seen.Fn(), clock);
  t->Stage("made-up");
  ASSERT_EQ(seen.obs.size(), 1u);
  EXPECT_EQ(seen.obs[0].Stage, "unknown");
  for (int i = 0; i < 40; ++i) t->Stage("host-prompt");
  EXPECT_EQ(seen.obs.size(), 32u) << "at most 32 stage reports";
  t->Finish(std::nullopt);
  t->Stage("host-answer");
  t->Finish(Error::New("again"));
  EXPECT_EQ(seen.obs.size(), 33u);
  EXPECT_EQ(seen.obs.back().Stage, "host-prompt") << "a stage after the finish changes nothing";

  Seen child;
  auto c = PairStreamTrace::New("other", child.Fn(), clock);
  c->Stage("host-prompt");
  EXPECT_TRUE(child.obs.empty()) << "only the service side reports its stages";
  c->Finish(std::nullopt);
  ASSERT_EQ(child.obs.size(), 1u);
  EXPECT_EQ(child.obs[0].Side, "unknown");
}

TEST_F(LogTest, StreamReportsGoOutAsErrorEvents) {
  PairDiagnostics d(clock_, log_, false);
  auto t = PairStreamTrace::New("service", [&](const OFFCause& c) { d.ReportPairStream(c); }, clock_);
  t->Stage("host-prompt");
  OFFCause other;
  other.Path = "phase-wait";
  d.ReportPairStream(other);
  d.Flush();
  std::vector<std::string> lines = Lines(*log_, "RUZOzar");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("KIVHost pairing stream observation: phase=waiting-for-pairing awaited=pairing"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"error\""), std::string::npos) << lines[0];
}

// The process's diagnostics take the debug switch as the process started with it: the service's
// scrub has removed it from the environment by the time they are installed, and a value set
// later changes nothing.
TEST_F(LogTest, TheInstalledDiagnosticsReadTheDebugSwitchOnceAsTheProcessStarted) {
  ASSERT_EQ(::setenv("KIV_HOST_PROOF_DEBUG", "1", 1), 0);
  ASSERT_TRUE(host::streamtarget::CheckServiceSecretPolicy([](std::string_view) {}));
  ASSERT_EQ(std::getenv("KIV_HOST_PROOF_DEBUG"), nullptr) << "the scrub removes the switch";
  InstallPairDiagnostics(log_);
  ASSERT_EQ(::setenv("KIV_HOST_PROOF_DEBUG", "0", 1), 0);
  host::authority::MigrationTicket t;
  t.ID.fill(0x22);
  ReportPairPipeStage("hello-begin", std::nullopt, t);
  bool written = false;
  for (int i = 0; i < 2000 && !written; ++i) {
    written = fs::exists(log_->PathOf("RUZOzar")) && !Lines(*log_, "RUZOzar").empty();
    if (!written) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(written) << "the pipe stage went out with the switch the process started with";
  EXPECT_NE(Lines(*log_, "RUZOzar")[0].find("stage=hello-begin result=ok"), std::string::npos);
  ::unsetenv("KIV_HOST_PROOF_DEBUG");
}

}  // namespace
}  // namespace kiv::host::linkpipes
