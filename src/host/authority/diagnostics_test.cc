// Golden texts of the OFF diagnostics, the lock text and the proof trace, and the policy and
// update rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <stdlib.h>

#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "host/authority/authority.h"
#include "host/authority/fixture_testing.h"
#include "host/authority/update.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/launch.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

using namespace std::chrono_literals;

namespace kiv::host::authority {
namespace {

using machineservice::ErrAuthorityRefused;
using machineservice::IPCError;
using testing::NativePolicy;
using testing::UnattendedPolicy;

TEST(OFFDiagnostic, UnknownPathWithNothingElse) {
  OFFCause c;
  c.Path = "made-up-path";
  EXPECT_EQ(OFFDiagnostic(c), "KIVHost OFF transition: off_path=unknown off_exit=0 ipc_check=off-decision ipc_os=0");
  c.ResumeDecision = "preserved";
  EXPECT_EQ(OFFDiagnostic(c), "KIVHost OFF transition: off_path=unknown off_exit=0 ipc_check=off-decision ipc_os=0");
}

TEST(OFFDiagnostic, KnownPathWithBadgeFailureAndDecision) {
  OFFCause c;
  c.Path = "indicator-report-failed";
  c.Exit = 3;
  c.Err = badgeRefusal("visible-report", "yes", "no");
  c.ResumeDecision = "clear-visibility-failure";
  c.WaitOwner = "someone";
  c.WaitStep = "console-session";
  EXPECT_EQ(OFFDiagnostic(c),
            "KIVHost OFF transition: off_path=indicator-report-failed off_exit=3 ipc_check=off-decision ipc_os=0"
            " badge_predicate=visible-report badge_expected=yes badge_actual=no"
            " wait_owner=unknown wait_step=console-session resume_decision=clear-visibility-failure");
  // An error that already carries its own check keeps it; a system error number is printed.
  c.Err = IPCError("session-visible-authority", platform::WinError("pipe", platform::kErrorBrokenPipe));
  c.WaitOwner.clear();
  c.ResumeDecision.clear();
  EXPECT_EQ(OFFDiagnostic(c),
            "KIVHost OFF transition: off_path=indicator-report-failed off_exit=3 "
            "ipc_check=session-visible-authority ipc_os=109");
}

TEST(OFFDiagnostic, BadgeStartupCaps) {
  OFFCause c;
  c.Path = "badge-startup";
  EXPECT_EQ(OFFDiagnostic(c), "KIVHost badge startup: startup_stage=unknown");
  c.BadgeStartup = BadgeStartupObservation{"desktop-wait", 35, 120000, -5};
  EXPECT_EQ(OFFDiagnostic(c),
            "KIVHost badge startup: startup_stage=desktop-wait startup_attempt=20 startup_remaining_ms=90000 "
            "startup_at_unix_ms=0 ipc_check=unknown ipc_os=0");
  c.BadgeStartup->Stage = "probe";
  c.Err = badgeRefusal("input-desktop", "default", "unavailable");
  EXPECT_EQ(OFFDiagnostic(c),
            "KIVHost badge startup: startup_stage=probe startup_attempt=20 startup_remaining_ms=2000 "
            "startup_at_unix_ms=0 ipc_check=unknown ipc_os=0"
            " badge_predicate=input-desktop badge_expected=default badge_actual=unavailable");
  c.BadgeStartup->Stage = "elsewhere";
  EXPECT_NE(OFFDiagnostic(c).find("startup_stage=unknown startup_attempt=20 startup_remaining_ms=2000"),
            std::string::npos);
}

TEST(OFFDiagnostic, BootDecision) {
  OFFCause c;
  c.Path = "boot-decision";
  c.BootMode = kModeLocalVNC;
  c.BootReason = "disabled";
  EXPECT_EQ(OFFDiagnostic(c),
            "KIVHost boot decision: target=native-rdp boot_reason=disabled ipc_check=off-decision ipc_os=0");
  c.BootMode = kModeStream;
  c.BootReason = "nonsense";
  EXPECT_EQ(OFFDiagnostic(c),
            "KIVHost boot decision: target=unattended-stream boot_reason=unknown ipc_check=off-decision ipc_os=0");
}

TEST(OFFDiagnostic, PhaseObservation) {
  OFFCause c;
  c.Path = "phase-wait";
  c.Phase = "paused-locked";
  c.Awaited = "lease-ack";
  c.Err = ErrAuthorityRefused();
  c.PairCode = "pair:pair-save:os";
  EXPECT_EQ(OFFDiagnostic(c),
            "KIVHost phase observation: phase=unknown awaited=lease-ack last_error=denied "
            "ipc_check=phase-observation ipc_os=0 pair_reason=pair-save worker_class=os");
  c.Phase = "stopping";
  c.Awaited = "made-up";
  c.Err = platform::WinError("x", platform::kErrorAccessDenied);
  c.PairCode = "pair:pair-save";
  EXPECT_EQ(OFFDiagnostic(c),
            "KIVHost phase observation: phase=stopping awaited=unknown last_error=os "
            "ipc_check=phase-observation ipc_os=5");
  c.Err = Error::New("other");
  c.Path = "phase-progress";
  EXPECT_NE(OFFDiagnostic(c).find("last_error=other"), std::string::npos);
}

TEST(LockDiagnostic, GoldenAndHeldValues) {
  EXPECT_EQ(lockDiagnostic(std::nullopt), "KIVHost lock transition: reason=unknown");
  LockObservation l;
  l.Target = kModeStream;
  l.Reason = "session-start-end";
  l.Prior = "ON_VISIBLE";
  l.Next = "ON_VISIBLE";
  l.Desktop = "access-denied";
  l.Drain = "none";
  l.Decision = "preserved";
  l.UTCMS = 1800000000123;
  l.MonotonicMS = -4;
  l.ProofAgeMS = 250;
  l.Session = 1;
  l.Logon = 77;
  l.Revision = 8;
  l.Generation = 3;
  l.Dropped = 2;
  l.NoticeTotal = 4;
  l.NoticeSeen = 3;
  l.Unread = true;
  l.Connections = 5000;
  l.Starts = 300;
  l.Attempts = 129;
  l.Ends = 12;
  l.OptIn = true;
  l.Resume = true;
  l.AdmissionFence = false;
  EXPECT_EQ(lockDiagnostic(l),
            "KIVHost lock transition: reason=session-start-end prior=ON_VISIBLE next=ON_VISIBLE utc_ms=1800000000123 "
            "mono_ms=0 console_session=1 logon_epoch=77 policy_revision=8 target=console opt_in=true "
            "proof_generation=3 proof_age_ms=250 resume=true resume_decision=preserved admission_fence=false "
            "drain=none desktop=unknown notice_total=4 notice_seen=3 unread=true active=1024 starts=128 "
            "connections=128 ends=12 audit_dropped=2");
  l.Reason = "whatever";
  l.Prior = "SOMEWHERE";
  l.Drain = "half";
  l.Decision = "maybe";
  l.Target = 9;
  l.Desktop = "secure-saver";
  std::string text = lockDiagnostic(l);
  EXPECT_NE(text.find("reason=unknown prior=OFF next=ON_VISIBLE"), std::string::npos);
  EXPECT_NE(text.find("target=native-rdp"), std::string::npos);
  EXPECT_NE(text.find("resume_decision=preserved"), std::string::npos);
  EXPECT_NE(text.find("drain=uncertain desktop=secure-saver"), std::string::npos);
}

TEST(ProofTrace, KeepsTheLastSixteenStepsOldestFirst) {
  ProofTrace t;
  const char* stages[] = {"idle", "power", "refused", "rpc-lock", "rpc-read", "accepted", "ui-check"};
  for (int i = 1; i <= 20; ++i) {
    t.Add(i == 20 ? "not-a-step" : stages[i % 7], static_cast<uint64_t>(i), Time::FromUnixMillis(1000 + i));
  }
  ProofObservation p;
  p.Trace = t;
  std::string text = proofFields(p);
  size_t count = 0;
  for (size_t at = text.find(" proof_stage="); at != std::string::npos; at = text.find(" proof_stage=", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 16u);
  EXPECT_NE(text.find(" proof_stage=accepted:1005:5 proof_stage=ui-check:1006:6"), std::string::npos);
  EXPECT_EQ(text.find(":1004:4"), std::string::npos);
  EXPECT_NE(text.find(" proof_stage=unknown:1020:20"), std::string::npos);
  EXPECT_EQ(text.rfind(" proof_stage=unknown:1020:20"), text.size() - std::string(" proof_stage=unknown:1020:20").size());
}

TEST(ProofTrace, FieldsGolden) {
  ProofObservation p;
  p.CurrentIndicator = {200, 2000};
  p.CurrentGeneration = 4;
  p.CurrentWindow = 85;
  p.AtMS = 1800000002000;
  p.AcceptedAtMS = 1800000001000;
  p.AgeMS = 1000;
  p.Indicator = {200, 2000};
  p.Window = 85;
  p.Generation = 4;
  p.Sequence = 9;
  p.Certain = true;
  p.Usable = false;
  p.ConsoleTransitionMS = -1;
  p.Transition = "power";
  p.TransitionMS = 1800000000500;
  p.StreamConsoleRemainingMS = -1;
  p.StreamAgentRemainingMS = 2500;
  p.StreamNotifierRemainingMS = -1;
  p.UnattendedConsent = true;
  p.Trace.Add("poll-rpc-read", 9, Time::FromUnixMillis(1800000001500));
  EXPECT_EQ(proofFields(p),
            " unattended_consent=true stream_console_remaining_ms=-1 stream_agent_remaining_ms=2500 "
            "stream_notifier_remaining_ms=-1 proof_fence_ms=1800000002000 proof_at_ms=1800000001000 proof_age_ms=1000 "
            "proof_pid=200 proof_birth=2000 proof_hwnd=85 proof_generation=4 proof_sequence=9 console_certain=true "
            "console_usable=false console_transition_ms=0 observed_transition=power "
            "observed_transition_ms=1800000000500 current_pid=200 current_birth=2000 current_generation=4 "
            "current_hwnd=85 proof_stage=unknown:1800000001500:9");
  EXPECT_EQ(proofFields(std::nullopt), "");
}

TEST(BadgeFailures, VocabularyAndClassification) {
  // The authority's own "expired" is part of the value vocabulary.
  EXPECT_EQ(badgeFailureFields(badgeRefusal("first-proof-budget", "fresh", "expired")),
            " badge_predicate=first-proof-budget badge_expected=fresh badge_actual=expired");
  EXPECT_EQ(badgeFailureFields(badgeRefusal("made-up", "fresh", "whatever")),
            " badge_predicate=unknown badge_expected=fresh badge_actual=unknown");
  EXPECT_EQ(badgeFailureFields(ErrAuthorityRefused()), "");
  EXPECT_TRUE(Is(badgeRefusal("hwnd", "yes", "no"), ErrAuthorityRefused()));

  // The refusal renders as its fields alone; its cause is kept but never shown.
  const Error pipe = platform::WinError("pipe", platform::kErrorBrokenPipe);
  struct TextCase {
    Error err;
    const char* text;
    std::optional<Error> cause;
  };
  const TextCase texts[] = {
      {badgeRefusal("hwnd", "yes", "no"), " badge_predicate=hwnd badge_expected=yes badge_actual=no",
       ErrAuthorityRefused()},
      {badgeRefusal("input-desktop", "default", "unavailable", pipe),
       " badge_predicate=input-desktop badge_expected=default badge_actual=unavailable", pipe},
      {Error::Wrap("bind: ", badgeRefusal("made-up", "x", "no")),
       "bind:  badge_predicate=unknown badge_expected=unknown badge_actual=no", ErrAuthorityRefused()},
  };
  for (const TextCase& t : texts) {
    EXPECT_EQ(t.err.Text(), t.text);
    EXPECT_TRUE(Is(t.err, *t.cause)) << t.text;
    EXPECT_FALSE(badgeFailureFields(t.err).empty()) << t.text;
  }
  EXPECT_FALSE(Is(badgeRefusal("hwnd", "yes", "no", pipe), ErrAuthorityRefused()))
      << "a given cause replaces the generic refusal";

  Error unavailable = badgeRefusal("input-desktop", "default", "unavailable");
  Error other = badgeRefusal("input-desktop", "default", "other");
  EXPECT_TRUE(InputDesktopUnavailable(unavailable));
  EXPECT_FALSE(InputDesktopUnavailable(other));
  EXPECT_TRUE(RetryableBadgeStartup(other));
  EXPECT_FALSE(RetryableBadgeStartup(badgeRefusal("input-desktop", "yes", "other")));
  struct Case {
    BadgeStartupStage stage;
    Duration remaining;
    std::optional<Error> err;
    bool info;
  };
  using B = BadgeStartupStage;
  const Case cases[] = {{B::kBind, 0s, std::nullopt, true},
                        {B::kDesktopWait, 1ms, unavailable, true},
                        {B::kDesktopWait, 0s, unavailable, false},
                        {B::kDesktopWait, 1ms, other, false},
                        {B::kProbe, 1ms, other, true},
                        {B::kProbe, 0s, other, false},
                        {B::kProof, 1ms, other, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(badgeStartupInformational(c.stage, c.remaining, c.err), c.info) << BadgeStartupStageText(c.stage);
  }
}

TEST(PairingCodes, StepsClassesAndFields) {
  EXPECT_EQ(PairUICode(Error::New("boom")), "pair:pair-manager-worker:failed");
  EXPECT_EQ(PairUICode(IPCError("request-read", Error::New("x"))), "pair:pair-manager-worker:failed")
      << "a check that is not a pairing step is not the step";
  EXPECT_EQ(PairUICode(IPCError("request-read")), "pair:pair-manager-worker:denied");
  EXPECT_EQ(PairUICode(IPCError("pair-save", platform::WinError("w", platform::kErrorAccessDenied))),
            "pair:pair-save:os");
  EXPECT_EQ(PairUICode(pairFailure("pair-cli-wait", ErrPairInvitationExpired())), "pair:pair-cli-wait:timeout");
  EXPECT_EQ(PairUICode(pairFailure("not-a-step", Canceled())), "pair:not-a-step:cancelled");
  EXPECT_EQ(PairUICode(ErrPairingProtocolUnsupported()), "pair:pair-manager-worker:protocol-unsupported");
  EXPECT_EQ(PairUICode(platform::WinError("t", platform::kErrorTimeout)), "pair:pair-manager-worker:timeout");

  // A pairing failure renders as its code alone and keeps its cause for identity checks.
  struct FailureCase {
    Error err;
    Error cause;
    const char* text;
  };
  const Error denied = platform::WinError("w", platform::kErrorAccessDenied);
  const FailureCase failures[] = {
      {pairFailure("pair-cli-wait", ErrPairInvitationExpired()), ErrPairInvitationExpired(),
       "pair:pair-cli-wait:timeout"},
      {pairFailure("pair-save", denied), denied, "pair:pair-save:os"},
      {pairFailure("pair-save", ErrAuthorityRefused()), ErrAuthorityRefused(), "pair:pair-save:denied"},
      {pairFailure("not-a-step", Canceled()), Canceled(), "pair:not-a-step:cancelled"},
  };
  for (const FailureCase& f : failures) {
    EXPECT_EQ(f.err.Text(), f.text);
    EXPECT_EQ(PairUICode(f.err), f.text);
    EXPECT_TRUE(Is(f.err, f.cause)) << f.text;
  }
  EXPECT_EQ(platform::WinErrorOf(failures[1].err), platform::kErrorAccessDenied);

  EXPECT_TRUE(ValidPairUICode("pair:pair-save:os"));
  EXPECT_FALSE(ValidPairUICode("pair:pair-save"));
  EXPECT_FALSE(ValidPairUICode("pair:pair-save:weird"));
  EXPECT_FALSE(ValidPairUICode("pair:not-a-step:os"));
  EXPECT_FALSE(ValidPairUICode("pair:pair-save:os:extra"));

  OFFCause s;
  s.Path = "pair-stream";
  EXPECT_EQ(OFFDiagnostic(s), "KIVHost pairing stream observation: stream=unknown");
  s.Stream = PairStreamObservation{"child", "pending", "receipt-wait", "read", 700000, 10, 602001, 5000};
  s.Err = Error::Join({Canceled(), DeadlineExceeded()});
  EXPECT_EQ(OFFDiagnostic(s),
            "KIVHost pairing stream observation: phase=waiting-for-pairing awaited=pairing stream_side=child "
            "stream_kind=pending stream_stage=receipt-wait stream_io=read elapsed_ms=602000 io_started_ms=10 "
            "io_elapsed_ms=602000 records=4096 worker_class=cancelled ipc_os=995");
  s.Stream->Side = "peer";
  s.Stream->Stage = "somewhere";
  s.Err.reset();
  std::string text = OFFDiagnostic(s);
  EXPECT_NE(text.find("stream_side=unknown"), std::string::npos);
  EXPECT_NE(text.find("stream_stage=unknown"), std::string::npos);
  EXPECT_NE(text.find("worker_class=none ipc_os=0"), std::string::npos);
}

TEST(PrivilegeWaitCause, TakesTheTraceOnlyForAPrivilegeWait) {
  machineservice::PrivilegeTrace trace;
  trace.Hold("session-launch");
  trace.Step("session-resume");
  const Error wait = IPCError("privilege-wait", platform::WinError("w", platform::kErrorTimeout));
  struct Case {
    const char* name;
    std::optional<Error> err;
    bool enriched;
  };
  const Case cases[] = {
      {"the wait itself", wait, true},
      {"wrapped", Error::Wrap("launch: ", wait), true},
      {"joined after another error", Error::Join({Error::New("first"), wait}), true},
      {"another check", IPCError("session-resume"), false},
      {"a later check does not hide the wait", IPCError("session-resume", IPCError("privilege-wait")), true},
      {"only the text", Error::New("privilege-wait"), false},
      {"no error", std::nullopt, false},
  };
  for (const Case& c : cases) {
    OFFCause in;
    in.Path = "broker-link-read";
    in.Exit = 7;
    in.Err = c.err;
    OFFCause out = Cause(trace, in);
    EXPECT_EQ(out.Path, "broker-link-read") << c.name;
    EXPECT_EQ(out.Exit, 7u) << c.name;
    EXPECT_EQ(out.WaitOwner, c.enriched ? "session-launch" : "") << c.name;
    EXPECT_EQ(out.WaitStep, c.enriched ? "session-resume" : "") << c.name;
    EXPECT_EQ(out.Err.has_value(), c.err.has_value()) << c.name;
    if (out.Err) {
      EXPECT_TRUE(out.Err->SameAs(*c.err)) << c.name;
    }
  }

  OFFCause c;
  c.Path = "broker-link-read";
  c.Err = wait;
  EXPECT_EQ(OFFDiagnostic(Cause(trace, c)),
            "KIVHost OFF transition: off_path=broker-link-read off_exit=0 ipc_check=privilege-wait ipc_os=1460"
            " wait_owner=session-launch wait_step=session-resume");
  // Nobody holds the privileges any more: the wait still says so.
  trace.Release();
  OFFCause idle = Cause(trace, c);
  EXPECT_EQ(idle.WaitOwner, "none");
  EXPECT_EQ(idle.WaitStep, "unknown");
  EXPECT_EQ(privilegeWaitFields(idle), " wait_owner=none wait_step=unknown");
  // An owner's fields are kept as the cause had them when nothing waited.
  OFFCause kept = c;
  kept.Err = IPCError("session-resume");
  kept.WaitOwner = "console-query";
  kept.WaitStep = "privilege-operation";
  OFFCause same = Cause(trace, kept);
  EXPECT_EQ(same.WaitOwner, "console-query");
  EXPECT_EQ(same.WaitStep, "privilege-operation");
}

TEST(ConsoleObservationRefusal, IsTheFixedErrorKeepingItsCause) {
  const Error pipe = platform::WinError("pipe", platform::kErrorBrokenPipe);
  Error err = ConsoleObservationRefused("classification-timeout", pipe);
  EXPECT_EQ(err.Text(), "console observation refused");
  EXPECT_TRUE(Is(err, ErrConsoleObservation()));
  EXPECT_TRUE(Is(err, pipe));
  EXPECT_EQ(platform::WinErrorOf(err), platform::kErrorBrokenPipe);
  const ConsoleObservationError* payload = As<ConsoleObservationError>(err);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->Reason, "classification-timeout");
  // The fixed error itself gains neither the cause nor the payload.
  EXPECT_FALSE(Is(ErrConsoleObservation(), pipe));
  EXPECT_EQ(As<ConsoleObservationError>(ErrConsoleObservation()), nullptr);
}

TEST(StopLockReason, Table) {
  struct Case {
    const char* path;
    std::optional<Error> err;
    const char* reason;
  };
  const Case cases[] = {
      {"console-uncertain", ConsoleObservationRefused("desktop-access-denied", ErrAuthorityRefused()),
       "desktop-access-denied"},
      {"console-uncertain", ConsoleObservationRefused("odd", ErrAuthorityRefused()), "classification-uncertain"},
      {"console-uncertain", std::nullopt, "classification-uncertain"},
      {"unlock-badge-timeout", std::nullopt, "badge-failure"},
      {"indicator-first-report-timeout", std::nullopt, "badge-failure"},
      {"desktop-reconcile-timeout", std::nullopt, "classification-timeout"},
      {"lock-helper-reap-uncertain", std::nullopt, "classification-uncertain"},
      {"notification-storage-failed", std::nullopt, "notice-failure"},
      {"authority-stop", std::nullopt, "stop"},
  };
  for (const Case& c : cases) EXPECT_EQ(stopLockReason(c.path, c.err), c.reason) << c.path;
}

// The desktop states a Stream client is told keep their texts byte for byte; no other text names
// one.
TEST(PhaseTexts, DesktopSignalStates) {
  const std::vector<std::pair<DesktopSignalState, std::string_view>> states = {
      {DesktopSignalState::kDefault, "default"},
      {DesktopSignalState::kLocked, "locked"},
      {DesktopSignalState::kLogin, "login"},
      {DesktopSignalState::kSecure, "secure"},
      {DesktopSignalState::kSaver, "saver"},
      {DesktopSignalState::kLockedDefault, "locked-default"},
      {DesktopSignalState::kTransitioning, "transitioning"},
      {DesktopSignalState::kStopped, "stopped"},
      {DesktopSignalState::kUnavailable, "unavailable"},
  };
  for (const auto& [state, text] : states) {
    EXPECT_EQ(DesktopSignalStateText(state), text);
    EXPECT_EQ(DesktopSignalStateOf(text), state) << text;
  }
  for (std::string_view other : {"", "Default", "locked_default", "unavailable "}) {
    EXPECT_EQ(DesktopSignalStateOf(other), std::nullopt) << other;
  }
}

// The update status's phases keep their texts byte for byte, through the record's reader and
// writer too; no other text names one.
TEST(PhaseTexts, UpdateStatusPhases) {
  using P = UpdatePhase;
  const std::vector<std::pair<P, std::string_view>> phases = {
      {P::kChecking, "checking"},
      {P::kEndpointChecked, "endpoint-checked"},
      {P::kUnverifiedOffer, "unverified-offer"},
      {P::kDownloading, "downloading"},
      {P::kStaged, "staged"},
      {P::kFailed, "failed"},
      {P::kWaitingIdle, "waiting-idle"},
      {P::kAwaitingApproval, "awaiting-approval"},
      {P::kNotice, "notice"},
      {P::kUpdating, "updating"},
      {P::kComplete, "complete"},
      {P::kRestored, "restored"},
      {P::kRepairRequired, "repair-required"},
      {P::kFailedOff, "failed-off"},
      {P::kUnavailable, "unavailable"},
  };
  for (const auto& [phase, text] : phases) {
    EXPECT_EQ(UpdatePhaseText(phase), text);
    EXPECT_EQ(UpdatePhaseOf(text), phase) << text;
    UpdateStatus status;
    status.SetPhase(phase);
    EXPECT_EQ(status.Phase, text);
    EXPECT_EQ(status.phase(), phase) << text;
  }
  for (std::string_view other : {"", "Waiting-idle", "waiting_idle", "idle"}) {
    EXPECT_EQ(UpdatePhaseOf(other), std::nullopt) << other;
  }
}

// The phases' and awaited steps' texts are the system's own, and the hello frame's numbers follow
// the phase.
TEST(PhaseTexts, TextsAndHelloNumbers) {
  struct Case {
    Phase phase;
    const char* text;
    uint32_t number;
  } phases[] = {
      {Phase::kOff, "off", 1},
      {Phase::kChecking, "checking", 2},
      {Phase::kNotificationBlocked, "notification-blocked", 3},
      {Phase::kRegistering, "registering", 4},
      {Phase::kReady, "ready", 5},
      {Phase::kConnected, "connected", 6},
      {Phase::kStopping, "stopping", 7},
      {Phase::kWaitingForPairing, "waiting-for-pairing", 9},
      {Phase::kStreamTransition, "stream-transition", 10},
      {Phase::kCleanupUncertain, "cleanup-uncertain", 8},
      {Phase::kPausedLocked, "paused-locked", 8},
      {Phase::kUpdateValidation, "update-validation", 8},
      {Phase::kUpdateSuspended, "update-suspended", 8},
  };
  for (const Case& c : phases) {
    EXPECT_EQ(PhaseText(c.phase), c.text);
    EXPECT_EQ(PhaseNumber(c.phase), c.number) << c.text;
    EXPECT_EQ(PhaseNumber(std::string_view(c.text)), c.number) << c.text;
    EXPECT_EQ(PhaseOf(c.text), c.phase) << c.text;
  }
  EXPECT_EQ(PhaseNumber(std::string_view("made-up")), 8u);
  EXPECT_EQ(PhaseOf("Off"), std::nullopt);

  std::pair<Awaited, const char*> awaited[] = {
      {Awaited::kNone, "none"},
      {Awaited::kPolicyCommit, "policy-commit"},
      {Awaited::kRuntimePoll, "runtime-poll"},
      {Awaited::kRuntimeInstance, "runtime-instance"},
      {Awaited::kConsoleFacts, "console-facts"},
      {Awaited::kIndicatorReport, "indicator-report"},
      {Awaited::kUnattendedOptIn, "unattended-opt-in"},
      {Awaited::kStreamReadiness, "stream-readiness"},
      {Awaited::kLeaseAck, "lease-ack"},
      {Awaited::kLeaseSequence, "lease-sequence"},
      {Awaited::kSignalRegistration, "signal-registration"},
      {Awaited::kPairing, "pairing"},
      {Awaited::kRuntimeDrain, "runtime-drain"},
      {Awaited::kHelperReap, "helper-reap"},
      {Awaited::kOffPolicyCommit, "off-policy-commit"},
      {Awaited::kCleanPolicyCommit, "clean-policy-commit"},
      {Awaited::kCleanupObservation, "cleanup-observation"},
      {Awaited::kRuntimeReport, "runtime-report"},
      {Awaited::kStreamGeneration, "stream-generation"},
      {Awaited::kNativeRDPListener, "native-rdp-listener"},
      {Awaited::kLocalVNCListener, "local-vnc-listener"},
      {Awaited::kNoticeCommit, "notice-commit"},
      {Awaited::kSummaryDisplay, "summary-display"},
  };
  for (const auto& [step, text] : awaited) EXPECT_EQ(AwaitedText(step), text);
}

// The lock states' texts are the bytes the lock transition records carry and their event texts
// print; admissions stay fenced outside the two sharing states.
TEST(LockStateTexts, TextsReachTheEventTextUnchanged) {
  struct Case {
    ScreenLock state;
    const char* text;
    bool fenced;
  } cases[] = {
      {ScreenLock::kOff, "OFF", true},
      {ScreenLock::kWaitBadge, "WAIT_BADGE", true},
      {ScreenLock::kOnVisible, "ON_VISIBLE", false},
      {ScreenLock::kReconciling, "RECONCILING", true},
      {ScreenLock::kOnLockedRDP, "ON_LOCKED_RDP", false},
      {ScreenLock::kPausedLocked, "PAUSED_LOCKED", true},
      {ScreenLock::kWaitConsole, "WAIT_CONSOLE", true},
      {ScreenLock::kStreamTransition, "STREAM_TRANSITION", true},
      {ScreenLock::kOnSecureStream, "ON_SECURE_STREAM", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScreenLockText(c.state), c.text);
    EXPECT_EQ(ScreenLockOf(c.text), c.state) << c.text;
    EXPECT_EQ(LockFencesAdmission(c.state), c.fenced) << c.text;
    LockObservation l;
    l.Reason = "drain";
    l.Prior = c.text;
    l.Next = c.text;
    EXPECT_NE(lockDiagnostic(l).find(std::string("prior=") + c.text + " next=" + c.text + " "), std::string::npos)
        << c.text;
  }
  EXPECT_EQ(ScreenLockOf("off"), std::nullopt);
  EXPECT_EQ(ScreenLockOf("WAIT_BADGE "), std::nullopt);
}

// The moves the table allows only in some states: a second negative proof neither records nor
// moves the reconcile deadline, a proof is accepted as a reproof only while one is due, a lock
// takeover follows its desktop change, and a console already locked under native RDP is not
// reconciled again.
TEST(LockStateTexts, GuardedMovesApplyOnlyWhereTheTableSays) {
  struct Case {
    LockMove move;
    std::set<ScreenLock> from;
    ScreenLock next;
  } cases[] = {
      {LockMove::kNegativeProof,
       {ScreenLock::kOff, ScreenLock::kWaitBadge, ScreenLock::kOnVisible, ScreenLock::kOnLockedRDP,
        ScreenLock::kPausedLocked, ScreenLock::kWaitConsole, ScreenLock::kStreamTransition,
        ScreenLock::kOnSecureStream},
       ScreenLock::kReconciling},
      {LockMove::kReproof, {ScreenLock::kWaitBadge, ScreenLock::kReconciling}, ScreenLock::kOnVisible},
      {LockMove::kTakeoverRetained, {ScreenLock::kReconciling}, ScreenLock::kOnLockedRDP},
      {LockMove::kTakeoverPaused, {ScreenLock::kReconciling}, ScreenLock::kPausedLocked},
      {LockMove::kLockRetained,
       {ScreenLock::kOff, ScreenLock::kWaitBadge, ScreenLock::kOnVisible, ScreenLock::kReconciling,
        ScreenLock::kPausedLocked, ScreenLock::kWaitConsole, ScreenLock::kStreamTransition,
        ScreenLock::kOnSecureStream},
       ScreenLock::kReconciling},
  };
  for (const Case& c : cases) {
    for (int i = 0; i <= static_cast<int>(ScreenLock::kOnSecureStream); ++i) {
      auto prior = static_cast<ScreenLock>(i);
      std::optional<LockStep> step = LockTransition(prior, c.move);
      SCOPED_TRACE(std::string(ScreenLockText(prior)) + " move " + std::to_string(static_cast<int>(c.move)));
      ASSERT_EQ(step.has_value(), c.from.count(prior) > 0);
      if (step) {
        EXPECT_EQ(step->next, c.next);
      }
    }
  }
}

TEST(Policy, Validity) {
  EXPECT_TRUE(Valid(NativePolicy()));
  struct Case {
    const char* what;
    std::function<void(Policy&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"stream under the fresh scope", [](Policy& p) { p.SelectedMode = kModeStream; }, false},
      {"attended scope with stream consent",
       [](Policy& p) {
         p.Scope = std::string(kScopeAttendedStream);
         p.Version = 2;
         p.SelectedMode = kModeStream;
         p.StreamConsentVersion = 1;
         p.StreamEnabled = true;
       },
       true},
      {"stream enabled without consent",
       [](Policy& p) {
         p.Scope = std::string(kScopeAttendedStream);
         p.Version = 2;
         p.StreamEnabled = true;
       },
       false},
      {"zero notice digest", [](Policy& p) { p.NotificationPolicyDigest = {}; }, false},
      {"resume with local VNC",
       [](Policy& p) {
         p.SelectedMode = kModeLocalVNC;
         p.ResumeNativeRDP = true;
       },
       false},
      {"off revision above revision", [](Policy& p) { p.OffRevision = p.Revision + 1; }, false},
      {"revision 0", [](Policy& p) { p.Revision = 0; p.OffRevision = 0; }, false},
      {"zero installation", [](Policy& p) { p.InstallationID = {}; }, false},
      {"no operator group", [](Policy& p) { p.OperatorGroupSID.clear(); }, false},
      {"mode 4", [](Policy& p) { p.SelectedMode = 4; }, false},
      {"mode 0", [](Policy& p) { p.SelectedMode = 0; }, false},
      {"wrong version", [](Policy& p) { p.Version = 2; }, false},
      {"unknown scope", [](Policy& p) { p.Scope = "other"; }, false},
      {"zero state schema", [](Policy& p) { p.MinimumStateSchema = 0; }, false},
  };
  for (const Case& c : cases) {
    Policy p = NativePolicy();
    c.change(p);
    EXPECT_EQ(Valid(p), c.valid) << c.what;
  }
}

TEST(Policy, UnattendedConsentDigest) {
  EXPECT_EQ(UnattendedConsentText().size(), 437u);
  EXPECT_EQ(UnattendedConsentText().find('\n'), UnattendedConsentText().rfind('\n'));
  EXPECT_NE(UnattendedConsentText().back(), '\n');
  Policy p = UnattendedPolicy();
  p.SelectedMode = kModeStream;
  p.UnattendedStream = true;
  p.UnattendedConsentVersion = 1;
  p.NotificationPolicyDigest = UnattendedConsentDigest();
  EXPECT_TRUE(Valid(p));
  std::string changed(UnattendedConsentText());
  changed[10] ^= 1;
  crypto::Sha256Digest d = crypto::Sha256(AsBytes(changed));
  for (size_t i = 0; i < 32; ++i) p.NotificationPolicyDigest[i] = static_cast<uint8_t>(d[i]);
  EXPECT_FALSE(Valid(p));
  Policy low = UnattendedPolicy();
  low.MinimumSecurityRelease = 20261015;
  EXPECT_FALSE(Valid(low));
  Policy native_unattended = UnattendedPolicy();
  EXPECT_TRUE(Valid(native_unattended)) << "the unattended scope without unattended Stream shares natively";
}

UpdateSettings Settings(uint64_t revision) {
  UpdateSettings s = DefaultUpdateSettings(ID16{1});
  s.Revision = revision;
  return s;
}

TEST(UpdateRules, SettingsChange) {
  machineservice::Peer admin;
  admin.roles = {machineservice::Role::Admin, machineservice::Role::Elevated};
  machineservice::Peer system;
  system.roles = {machineservice::Role::System};
  system.Identity.Session = 2;
  EXPECT_TRUE(UpdateSettingsChange(Settings(5), Settings(6), admin).has_value());
  EXPECT_FALSE(UpdateSettingsChange(Settings(5), Settings(7), admin).has_value());
  EXPECT_FALSE(UpdateSettingsChange(Settings(kMaxU64), Settings(0), admin).has_value());
  EXPECT_FALSE(UpdateSettingsChange(Settings(5), Settings(6), system).has_value()) << "SYSTEM outside session 0";
  system.Identity.Session = 0;
  EXPECT_TRUE(UpdateSettingsChange(Settings(5), Settings(6), system).has_value());
  machineservice::Peer agent = admin;
  agent.roles.Set(machineservice::Role::Agent);
  EXPECT_FALSE(UpdateSettingsChange(Settings(5), Settings(6), agent).has_value());

  UpdateSettings stable_auto = Settings(6);
  stable_auto.Channel = "stable";
  stable_auto.Install = "automatic-beta";
  stable_auto.BetaConsentVersion = 1;
  stable_auto.Principal = "S-1-5-21-1";
  EXPECT_FALSE(stable_auto.Valid());
  UpdateSettings ask_consent = Settings(6);
  ask_consent.BetaConsentVersion = 1;
  EXPECT_FALSE(ask_consent.Valid());
}

TEST(UpdateRules, SettingsValidTable) {
  const struct {
    const char* name;
    std::function<void(UpdateSettings&)> edit;
    bool valid;
  } rows[] = {
      {"defaults", [](UpdateSettings&) {}, true},
      {"stable ask", [](UpdateSettings& s) { s.Channel = "stable"; }, true},
      {"any automatic flags", [](UpdateSettings& s) { s.AutoCheck = false; s.AutoDownload = true; }, true},
      {"version 2", [](UpdateSettings& s) { s.Version = 2; }, false},
      {"version 0", [](UpdateSettings& s) { s.Version = 0; }, false},
      {"zero installation", [](UpdateSettings& s) { s.InstallationID = ID16{}; }, false},
      {"revision 0", [](UpdateSettings& s) { s.Revision = 0; }, false},
      {"capitalised channel", [](UpdateSettings& s) { s.Channel = "Beta"; }, false},
      {"unknown channel", [](UpdateSettings& s) { s.Channel = "nightly"; }, false},
      {"ask with consent", [](UpdateSettings& s) { s.BetaConsentVersion = 1; }, false},
      {"capitalised install", [](UpdateSettings& s) { s.Install = "Ask"; }, false},
      {"automatic beta",
       [](UpdateSettings& s) {
         s.Install = "automatic-beta";
         s.BetaConsentVersion = 1;
         s.Principal = "S-1-5-21-1";
       },
       true},
      {"automatic beta without principal",
       [](UpdateSettings& s) {
         s.Install = "automatic-beta";
         s.BetaConsentVersion = 1;
       },
       false},
      {"automatic beta, consent 2",
       [](UpdateSettings& s) {
         s.Install = "automatic-beta";
         s.BetaConsentVersion = 2;
         s.Principal = "S-1-5-21-1";
       },
       false},
      {"automatic beta on stable",
       [](UpdateSettings& s) {
         s.Channel = "stable";
         s.Install = "automatic-beta";
         s.BetaConsentVersion = 1;
         s.Principal = "S-1-5-21-1";
       },
       false},
  };
  for (const auto& row : rows) {
    UpdateSettings s = Settings(3);
    row.edit(s);
    const UpdateSettings& ref = s;
    EXPECT_EQ(ref.Valid(), row.valid) << row.name;
  }
}

TEST(UpdateRules, CandidatesApprovalsAndInstall) {
  std::string good(64, 'a');
  EXPECT_TRUE(updateDigest(good));
  EXPECT_FALSE(updateDigest(std::string(64, 'A')));
  EXPECT_FALSE(updateDigest(std::string(63, 'a')));
  EXPECT_FALSE(updateDigest(std::string(65, 'a')));
  UpdateRequest install{"install", good, std::nullopt};
  EXPECT_TRUE(install.Valid());
  EXPECT_FALSE((UpdateRequest{"status", good, std::nullopt}).Valid());
  EXPECT_FALSE((UpdateRequest{"settings", "", std::nullopt}).Valid());
  EXPECT_TRUE((UpdateRequest{"settings", "", Settings(2)}).Valid());
  EXPECT_FALSE((UpdateRequest{"reboot", "", std::nullopt}).Valid());

  Time now = Time::FromUnixSeconds(1'800'000'000);
  UpdateSettings s = Settings(3);
  UpdateApproval ap{s.InstallationID, good, 3, now + 600s, false};
  EXPECT_TRUE(ap.Allows(good, now, s));
  ap.ExpiresAt = now + 601s;
  EXPECT_FALSE(ap.Allows(good, now, s));
  ap.ExpiresAt = now;
  EXPECT_FALSE(ap.Allows(good, now, s));
  ap.ExpiresAt = now + 60s;
  EXPECT_FALSE(ap.Allows(good, now, Settings(4))) << "another settings revision";

  EXPECT_FALSE(UpdateInstallAllowed(good, ap, true, true, now, s).has_value()) << "install would interrupt";
  UpdateApproval now_ap = ap;
  now_ap.Interrupt = true;
  EXPECT_TRUE(UpdateInstallAllowed(good, now_ap, true, true, now, s).has_value());
  EXPECT_FALSE(UpdateInstallAllowed(good, now_ap, true, false, now, s).has_value()) << "work unknown";
  EXPECT_FALSE(UpdateInstallAllowed(good, std::nullopt, false, true, now, s).has_value()) << "ask needs approval";
  UpdateSettings automatic = s;
  automatic.Install = "automatic-beta";
  automatic.BetaConsentVersion = 1;
  automatic.Principal = "S-1-5-21-1";
  EXPECT_TRUE(UpdateInstallAllowed(good, std::nullopt, false, true, now, automatic).has_value());
  EXPECT_FALSE(UpdateInstallAllowed(good, std::nullopt, true, true, now, automatic).has_value());
}

TEST(StreamFailures, Classification) {
  EXPECT_TRUE(IsStreamSessionDisconnect(platform::WinError("p", 109)));
  EXPECT_TRUE(IsStreamSessionDisconnect(platform::WinError("p", 10054)));
  EXPECT_TRUE(IsStreamSessionDisconnect(Error::Wrap("x: ", ErrStreamSessionRetired())));
  EXPECT_FALSE(IsStreamSessionDisconnect(platform::WinError("p", 5)));
  EXPECT_TRUE(streamSecurityFailure(ErrStreamNativeProtocol()));
  EXPECT_TRUE(streamSecurityFailure(machineservice::BoundaryRefusal()));
  EXPECT_FALSE(streamSecurityFailure(ErrAuthorityRefused()));
  EXPECT_TRUE(streamSecurityFailure(streamNativeReadError(platform::WinError("p", platform::kErrorMoreData))));
  EXPECT_FALSE(streamSecurityFailure(streamNativeReadError(platform::WinError("p", 109))));

  auto exited = [] { return true; };
  Error broken = platform::WinError("p", 109);
  EXPECT_FALSE(classifyStreamSetupFailure(std::nullopt, exited).has_value());
  EXPECT_TRUE(Is(*classifyStreamSetupFailure(broken, exited), ErrStreamRetainedPeerExited()));
  EXPECT_FALSE(Is(*classifyStreamSetupFailure(broken, [] { return false; }), ErrStreamRetainedPeerExited()));
  EXPECT_FALSE(Is(*classifyStreamSetupFailure(IPCError("request-read", broken), exited), ErrStreamRetainedPeerExited()))
      << "a request-read failure is not a retained-peer failure even with a broken pipe";
  EXPECT_TRUE(Is(*classifyStreamSetupFailure(IPCError("process-live", Error::New("gone")), exited),
                 ErrStreamRetainedPeerExited()));
  EXPECT_TRUE(Is(*classifyStreamSetupFailure(IPCError("stream-message-impersonate", platform::WinError("i", 1368)),
                                             exited),
                 ErrStreamRetainedPeerExited()));
}

TEST(StreamFailures, LatchKeepsTheFirst) {
  streamFailureLatch latch;
  int calls = 0;
  latch.record(std::nullopt, [&](const Error&) { ++calls; });
  EXPECT_FALSE(latch.first().has_value());
  Error one = Error::New("one");
  latch.record(one, [&](const Error&) { ++calls; });
  latch.record(Error::New("two"), [&](const Error&) { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(latch.first()->SameAs(one));
}

TEST(StreamFailures, RetireStreamSession) {
  int retires = 0;
  int fences = 0;
  auto retire = [&]() -> Status {
    ++retires;
    return Ok();
  };
  auto confirm = [&](const Context&) -> Status { return Ok(); };
  auto fence = [&] { ++fences; };
  Context ctx = Context::Background();
  EXPECT_TRUE(RetireStreamSession(ctx, ErrStreamSessionRetired(), retire, confirm, fence).has_value());
  EXPECT_EQ(retires, 2);
  EXPECT_EQ(fences, 0);
  EXPECT_FALSE(RetireStreamSession(ctx, Error::New("tampered"), retire, confirm, fence).has_value());
  EXPECT_EQ(fences, 1);
  EXPECT_EQ(retires, 2);
  auto bad_confirm = [&](const Context&) -> Status { return Fail(Error::New("no")); };
  EXPECT_FALSE(RetireStreamSession(ctx, ErrStreamSessionRetired(), retire, bad_confirm, fence).has_value());
  EXPECT_EQ(fences, 2);
  EXPECT_EQ(retires, 3);
}

TEST(PollWaitTest, InTimeReportsNothingAndAStalledFailureReportsTwice) {
  FakeClock clock;
  testing::ManualRunner runner;
  std::vector<OFFCause> reports;
  std::mutex mu;
  auto report = [&](const OFFCause& c) {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back(c);
  };
  auto quick = PollWait::newRequestWait(clock, runner, 1500ms, "broker-link-poll-wait", "broker-link-poll-result",
                                        report);
  clock.Advance(1499ms);
  quick->Finish(Error::New("late"));
  clock.Advance(10s);
  runner.RunAll();
  EXPECT_TRUE(reports.empty());

  auto slow = PollWait::newRequestWait(clock, runner, 1500ms, "broker-link-poll-wait", "broker-link-poll-result",
                                       report);
  slow->Step("request-read");
  clock.Advance(1500ms);
  slow->Finish(Error::New("failed"));
  runner.RunAll();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Path, "broker-link-poll-wait");
  EXPECT_EQ(machineservice::IPCCheckOf(*reports[0].Err), "request-read");
  EXPECT_EQ(reports[1].Path, "broker-link-poll-result");
}

}  // namespace
}  // namespace kiv::host::authority

namespace kiv::host::authority {
namespace {

class EventFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-events-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Read(const std::string& source) {
    std::ifstream in(dir + "/" + source + ".events");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir;
};

TEST_F(EventFolder, Event606LevelsAndSources) {
  FakeClock clock;
  platform::EventLog log(dir, clock);
  OFFCause pause;
  pause.Path = "screen-lock-pause";
  ReportOFF(log, "KIVHostBroker", pause);
  OFFCause lease;
  lease.Path = "lease-expired";
  ReportOFF(log, "KIVHostBroker", lease);
  ReportOFF(log, "KIVHostMaintenance", lease);
  std::string broker = Read("KIVHostBroker");
  EXPECT_NE(broker.find("\"id\":606,\"type\":\"information\",\"text\":\"KIVHost OFF transition: off_path=screen-lock-pause"),
            std::string::npos)
      << broker;
  EXPECT_NE(broker.find("\"type\":\"error\",\"text\":\"KIVHost OFF transition: off_path=lease-expired"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/KIVHostMaintenance.events"));

  testing::ManualRunner runner;
  ReportBadgeStartup(runner, log, "KIVHostSession", BadgeStartupStage::kProbe, 3, 1500ms,
                     badgeRefusal("input-desktop", "default", "other"), Time::FromUnixMillis(1800000000000));
  ReportBadgeStartup(runner, log, "KIVHostSession", BadgeStartupStage::kProof, 1, 1500ms, ErrAuthorityRefused(),
                     Time::FromUnixMillis(1800000000001));
  EXPECT_EQ(Read("KIVHostSession"), "") << "the caller does not wait for the write";
  runner.RunAll();
  std::string session = Read("KIVHostSession");
  EXPECT_NE(session.find("\"type\":\"information\",\"text\":\"KIVHost badge startup: startup_stage=probe "
                         "startup_attempt=3 startup_remaining_ms=1500 startup_at_unix_ms=1800000000000"),
            std::string::npos)
      << session;
  EXPECT_NE(session.find("\"type\":\"error\",\"text\":\"KIVHost badge startup: startup_stage=proof"), std::string::npos);
}

TEST(RenewalTraceTest, StepsCarryTheObservationsSequence) {
  ProofObservation p;
  p.Sequence = 41;
  RenewalTrace trace(p);
  trace.Step("rpc-write", Time::FromUnixMillis(5));
  trace.Step("poll-rpc-read", Time::FromUnixMillis(6));
  ProofObservation out = trace.Proof();
  ASSERT_EQ(out.Trace.Count, 2);
  EXPECT_EQ(out.Trace.Steps[0].Stage, "rpc-write");
  EXPECT_EQ(out.Trace.Steps[0].Sequence, 41u);
  EXPECT_EQ(out.Trace.Steps[1].Stage, "unknown");
}

}  // namespace
}  // namespace kiv::host::authority
