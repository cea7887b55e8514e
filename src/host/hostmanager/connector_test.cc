#include "host/hostmanager/connector.h"

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "base/json/json.h"

namespace kiv::host::hostmanager {
namespace {

constexpr std::chrono::seconds kBound(20);  // for a stuck child on a loaded machine
constexpr uint64_t kGeneration = 5;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the runtime's hooks saw, in order.
struct Seen {
  std::mutex mu;
  std::vector<std::string> calls;
  DeviceCommandHandler devices;
  void Add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

struct Connector {
  durable::testing::TestDir dir;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<PreviewRuntime> runtime = std::make_shared<PreviewRuntime>();
  storage prepared;

  explicit Connector(const std::string& script) {
    std::ofstream(dir / "script") << script;
    prepared.bundle = dir.path();
    prepared.snapshot = dir / "script";
    prepared.executable = KIV_CONNECTOR_FIXTURE;
    prepared.preview = runtime;
    runtime->Generation = kGeneration;
    std::shared_ptr<Seen> s = seen;
    runtime->Phase = [s](std::string_view p) { s->Add("phase:" + std::string(p)); };
    runtime->Facts = [s](std::string_view n, std::string_view v) { s->Add("fact:" + std::string(n) + "=" + std::string(v)); };
    runtime->Event = [s](const PreviewEvent& e) {
      s->Add("event:" + e.Type + (e.Error.empty() ? "" : ":" + e.Error));
      return Ok();
    };
    runtime->DeviceActions = [s](DeviceCommandHandler h) {
      std::lock_guard lock(s->mu);
      s->devices = std::move(h);
    };
  }
  std::string Path(const char* name) const { return dir / name; }
};

std::string Rec(uint64_t seq, const std::string& rest) {
  return R"(emit {"v":1,"generation":{G},"sequence":)" + std::to_string(seq) + "," + rest + "}\n";
}

Exit Outcome(Child& child) {
  auto bounded = WithTimeout(Context::Background(), kBound);
  Result<Exit> e = child.Done().Wait(bounded.first);
  EXPECT_TRUE(e) << "no outcome";
  return e ? *e : Exit{9999, std::nullopt};
}

Status StopWithin(Child& child) {
  auto bounded = WithTimeout(Context::Background(), std::chrono::seconds(3));
  return child.Stop(bounded.first);
}

std::string Code(const Exit& e) { return e.Err ? CheckCode(*e.Err) : std::string(); }

// The serving command line with the preview arguments, the inherited pipe ends at 3 and 4, the
// phase reported before the start, the route as a fact before its event.
TEST(PreviewConnector, ServingCommandLineAndRecords) {
  Connector c("");
  std::ofstream(c.dir / "script") << "argv " + c.Path("argv") + "\nfds " + c.Path("fds") + "\n" +
                                         Rec(1, R"("type":"registered","hostId":"h1")") +
                                         Rec(2, R"("type":"client-open","hostId":"h1","route":"relay")") + "hang\n";
  auto child = startConnector(c.prepared, false, nullptr, nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  // The third record never comes: the connector runs on until it is stopped.
  for (int i = 0; i < 20000 && c.seen->Calls().size() < 4; ++i) ::usleep(1000);
  EXPECT_EQ(c.seen->Calls(),
            (std::vector<std::string>{"phase:registering", "event:registered", "fact:route=relay", "event:client-open"}));
  EXPECT_EQ(Slurp(c.Path("argv")), std::string(KIV_CONNECTOR_FIXTURE) + "\nrun\n--console\n--config\n" +
                                       c.Path("script") +
                                       "\n--preview-event-handle\n3\n--preview-generation\n5\n--access-devices\n"
                                       "--preview-command-handle\n4\n");
  EXPECT_EQ(Slurp(c.Path("fds")), "0\n1\n2\n3\n4\n");
  EXPECT_FALSE((*child)->Done().IsSet());
  EXPECT_TRUE(StopWithin(**child));
  EXPECT_TRUE((*child)->Done().IsSet());
}

TEST(PreviewConnector, PairingCommandLine) {
  Connector c("");
  std::ofstream(c.dir / "script") << "argv " + c.Path("argv") + "\n" + Rec(1, R"("type":"pair-saved")") + "exit 0\n";
  auto child = startConnector(c.prepared, true, nullptr, nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  Exit e = Outcome(**child);
  EXPECT_EQ(e.Code, 0u);
  EXPECT_FALSE(e.Err) << e.Err->Text();
  EXPECT_EQ(Slurp(c.Path("argv")), std::string(KIV_CONNECTOR_FIXTURE) + "\npair\n--config\n" + c.Path("script") +
                                       "\n--label\nKIV Host preview\n--approval-policy\noff\n--preview-event-handle\n3\n"
                                       "--preview-generation\n5\n--access-devices\n--preview-command-handle\n4\n");
  EXPECT_EQ(c.seen->Calls(), std::vector<std::string>{"event:pair-saved"}) << "no phase for a pairing start";
  EXPECT_TRUE(StopWithin(**child));
}

// What one connector's records and exit make of its outcome.
TEST(PreviewConnector, OutcomeTable) {
  struct Case {
    const char* name;
    bool pairing;
    std::string script;
    uint32_t code;
    // The outcome's CheckError code, empty for none; "*" where it depends on which of the exit
    // and the end of the stream is seen first.
    std::string error_code;
    int failure;            // the outcome carries a failure: 1, 0, or -1 where it depends on that order
    std::string seen_last;  // the last hook call, empty for none
  };
  const std::string saved = Rec(1, R"("type":"pair-saved","hostId":"h")");
  const Case cases[] = {
      {"pairing saved, then exit 0", true, saved + "exit 0\n", 0, "", false, "event:pair-saved"},
      {"pairing saved, stream closed, then exit 0", true, saved + "close-events\nexit 0\n", 0, "", false,
       "event:pair-saved"},
      {"pairing without pair-saved exits 0", true, Rec(1, R"("type":"pair-window","code":"ABCD-EFGH","expiry":9)") +
           "exit 0\n", 0, "*", 1, "event:pair-window"},
      {"pairing error record, exit 2", true, Rec(1, R"("type":"error","error":"pairing-failed")") + "exit 2\n", 2, "*",
       -1, "event:error:pairing-failed"},
      {"client-open while pairing", true, Rec(1, R"("type":"client-open")") + "hang\n", 0, "event-invalid", true, ""},
      {"pair-window while serving", false, Rec(1, R"("type":"pair-window","code":"ABCD-EFGH","expiry":9)") + "hang\n",
       0, "event-invalid", true, ""},
      {"pair-saved while serving", false, Rec(1, R"("type":"pair-saved")") + "hang\n", 0, "event-invalid", true, ""},
      {"access-devices while pairing", true,
       Rec(1, R"("type":"access-devices","devices":{"requestId":")" + std::string(32, 'a') +
                  R"(","devices":[],"cursor":"","more":false,"error":""})") + "hang\n",
       0, "event-invalid", true, ""},
      {"serving stream ends", false, Rec(1, R"("type":"registered")") + "close-events\nhang\n", 0, "event-invalid",
       true, "event:registered"},
      {"bad record while serving", false, Rec(2, R"("type":"registered")") + "hang\n", 0, "event-invalid", true, ""},
      {"two unclaimed device results", false,
       Rec(1, R"("type":"access-devices","devices":{"requestId":")" + std::string(32, 'a') +
                  R"(","devices":[],"cursor":"","more":false,"error":""})") +
           Rec(2, R"("type":"access-devices","devices":{"requestId":")" + std::string(32, 'b') +
                  R"(","devices":[],"cursor":"","more":false,"error":""})") + "hang\n",
       0, "event-invalid", true, ""},
  };
  for (const Case& t : cases) {
    Connector c(t.script);
    auto child = startConnector(c.prepared, t.pairing, nullptr, nullptr);
    ASSERT_TRUE(child) << t.name << ": " << child.error().Text();
    Exit e = Outcome(**child);
    EXPECT_EQ(e.Code, t.code) << t.name;
    const std::string why = std::string(t.name) + ": " + (e.Err ? e.Err->Text() : "");
    if (t.failure >= 0) {
      EXPECT_EQ(e.Err.has_value(), t.failure == 1) << why;
    }
    if (t.error_code != "*") {
      EXPECT_EQ(Code(e), t.error_code) << why;
    }
    std::vector<std::string> calls = c.seen->Calls();
    if (!t.pairing && !calls.empty() && calls[0] == "phase:registering") calls.erase(calls.begin());
    EXPECT_EQ(calls.empty() ? "" : calls.back(), t.seen_last) << t.name;
    (void)StopWithin(**child);
  }
}

// Whoever saw Stop return may tear down at once what the child refers to (the runtime's hooks,
// the clock), so by then neither its reader nor its outcome task still holds it.
TEST(PreviewConnector, AStoppedChildIsNoLongerHeldByItsTasks) {
  for (int round = 0; round < 20; ++round) {
    Connector c(Rec(1, R"("type":"pair-saved","hostId":"h")") + "exit 0\n");
    auto child = startConnector(c.prepared, true, nullptr, nullptr);
    ASSERT_TRUE(child) << child.error().Text();
    // Stopped as soon as the outcome is there, while its task may still be on its way out.
    while (!(*child)->Done().IsSet()) std::this_thread::yield();
    ASSERT_TRUE(StopWithin(**child));
    const long held = child->use_count();
    ASSERT_EQ(held, 1) << "round " << round;
  }
}

// A child's last record can still be on its way to the hooks when its exit is seen: here the
// event hook holds the reader until the exit has been reaped, so the exit is known first. The
// outcome still comes only after the record has been delivered, for the serving and the pairing
// form alike.
TEST(PreviewConnector, OutcomeWaitsForTheRecordsBeforeTheExit) {
  struct Case {
    const char* name;
    bool pairing;
    std::string record;
    std::string seen;
  };
  const Case cases[] = {
      {"pairing error record, exit 2", true, R"("type":"error","error":"pairing-failed")", "event:error:pairing-failed"},
      {"serving error record, exit 2", false, R"("type":"error","error":"pair-recovery-required")",
       "event:error:pair-recovery-required"},
  };
  for (const Case& t : cases) {
    FakeClock clock;
    Connector c(Rec(1, t.record) + "exit 2\n");
    c.prepared.clock = &clock;
    struct Held {
      std::mutex mu;
      std::condition_variable cv;
      std::weak_ptr<Child> child;  // weak: the hook is the child's own runtime's
    };
    auto held = std::make_shared<Held>();
    std::shared_ptr<Seen> s = c.seen;
    c.runtime->Event = [s, held, &clock](const PreviewEvent& e) {
      std::shared_ptr<Child> child;
      {
        std::unique_lock lock(held->mu);
        held->cv.wait_for(lock, kBound, [&] { return !held->child.expired(); });
        child = held->child.lock();
      }
      if (auto preview = std::dynamic_pointer_cast<previewChild>(child)) {
        auto bounded = WithTimeout(Context::Background(), kBound);
        (void)preview->native().Done().Wait(bounded.first);
        // Either the outcome task now waits for the stream's end (its bounded wait is armed on
        // the connector's clock) or it has already sent the outcome without this record.
        const auto limit = std::chrono::steady_clock::now() + kBound;
        while (!child->Done().IsSet() && !clock.WaitForTimerDueIn(kPairingExitWait, std::chrono::milliseconds(1)) &&
               std::chrono::steady_clock::now() < limit) {
        }
      }
      // A record delivered after the outcome was sent is marked.
      s->Add(std::string(child && child->Done().IsSet() ? "late " : "") + "event:" + e.Type +
             (e.Error.empty() ? "" : ":" + e.Error));
      return Ok();
    };
    auto child = startConnector(c.prepared, t.pairing, nullptr, nullptr);
    ASSERT_TRUE(child) << t.name << ": " << child.error().Text();
    {
      std::lock_guard lock(held->mu);
      held->child = *child;
    }
    held->cv.notify_all();
    Exit e = Outcome(**child);
    std::vector<std::string> calls = c.seen->Calls();
    EXPECT_EQ(e.Code, 2u) << t.name << ": " << (e.Err ? e.Err->Text() : "");
    EXPECT_FALSE(e.Err) << t.name << ": " << e.Err->Text();
    EXPECT_EQ(calls.empty() ? "" : calls.back(), t.seen) << t.name << ": the outcome came before the child's record";
    EXPECT_TRUE(StopWithin(**child)) << t.name;
  }
}

// A machine pairing whose invitation expired exits with 75 as its event stream ends: whichever
// of the two is seen first, the outcome keeps the 75.
TEST(PreviewConnector, PairingExitCodeSurvivesTheEndOfItsStream) {
  for (int round = 0; round < 5; ++round) {
    Connector c("close-events\nexit 75\n");
    auto child = startPreviewConnector(c.prepared, {"machine-pair", "windows-rdp"}, true);
    ASSERT_TRUE(child) << child.error().Text();
    Exit e = Outcome(**child);
    EXPECT_EQ(e.Code, 75u) << (e.Err ? e.Err->Text() : "");
    EXPECT_TRUE(StopWithin(**child));
  }
}

// A pairing stream that ends without its child exiting: after 1 s on the connector's clock the
// outcome is sent without a code, and the child still runs until it is stopped.
TEST(PreviewConnector, PairingStreamEndWaitsOneSecondForTheExit) {
  FakeClock clock;
  Connector c("close-events\nhang\n");
  c.prepared.clock = &clock;
  auto child = startPreviewConnector(c.prepared, {"machine-pair", "vnc"}, true);
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE(clock.WaitForTimerDueIn(kPairingExitWait));
  EXPECT_FALSE((*child)->Done().IsSet());
  clock.Advance(kPairingExitWait);
  Exit e = Outcome(**child);
  EXPECT_EQ(e.Code, 0u);
  ASSERT_TRUE(e.Err);
  EXPECT_EQ(CheckCode(*e.Err), "event-invalid");
  EXPECT_TRUE(Is(*e.Err, preview::ErrEndOfStream())) << e.Err->Text();
  EXPECT_TRUE(StopWithin(**child));
}

// machine-pair gets no "--access-devices".
TEST(PreviewConnector, MachinePairArguments) {
  Connector c("");
  std::ofstream(c.dir / "script") << "argv " + c.Path("argv") + "\nexit 0\n";
  auto child = startPreviewConnector(c.prepared, {"machine-pair", "console"}, true);
  ASSERT_TRUE(child) << child.error().Text();
  (void)Outcome(**child);
  EXPECT_EQ(Slurp(c.Path("argv")), std::string(KIV_CONNECTOR_FIXTURE) +
                                       "\nmachine-pair\nconsole\n--preview-event-handle\n3\n--preview-generation\n5\n"
                                       "--preview-command-handle\n4\n");
  EXPECT_TRUE(StopWithin(**child));
}

preview::EnrollmentApproval Approval(int64_t expires) {
  return {"00112233445566778899aabbccddeeff", std::string(64, 'a'), "host-1", "txn-0123456789abcdef", "owner",
          "Laptop", std::string(64, 'b'), expires};
}

std::string ApprovalRecord(uint64_t seq, const preview::EnrollmentApproval& a) {
  return Rec(seq, R"("type":"pair-approval","approval":)" + json::EncodeRecord(a, json::WriteOptions{}) +
                      R"(,"hostId":"host-1")");
}

TEST(PreviewConnector, ApprovedEnrollmentIsAnsweredOnTheCommandPipe) {
  const preview::EnrollmentApproval a = Approval(4'000'000'000);
  Connector c("");
  std::ofstream(c.dir / "script") << ApprovalRecord(1, a) + "command " + c.Path("answer") + "\n" +
                                         Rec(2, R"("type":"pair-saved")") + "exit 0\n";
  std::shared_ptr<Seen> s = c.seen;
  c.runtime->ApproveEnrollment = [s](const Context& ctx, const preview::EnrollmentApproval& shown) -> Status {
    s->Add("approve:" + shown.TransactionId + (ctx.Done() ? ":ended" : ""));
    return Ok();
  };
  auto child = startConnector(c.prepared, true, nullptr, nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  Exit e = Outcome(**child);
  EXPECT_EQ(e.Code, 0u);
  EXPECT_FALSE(e.Err) << e.Err->Text();
  EXPECT_EQ(Slurp(c.Path("answer")),
            R"({"approvalId":"00112233445566778899aabbccddeeff","requestDigest":")" + std::string(64, 'a') +
                R"(","hostId":"host-1","transactionId":"txn-0123456789abcdef","fingerprint":")" + std::string(64, 'b') +
                R"(","approve":true})" "\n");
  EXPECT_EQ(c.seen->Calls(), (std::vector<std::string>{"approve:txn-0123456789abcdef", "event:pair-saved"}));
  EXPECT_TRUE(StopWithin(**child));
}

// A refused approval is answered with "approve" false on the command pipe, so that kiv-link ends
// the enrollment (telling the device) instead of waiting; what it reports then (its failed
// pairing, its exit) reaches the controller.
TEST(PreviewConnector, RefusedApprovalIsAnsweredWithADecline) {
  const preview::EnrollmentApproval a = Approval(4'000'000'000);
  Connector c("");
  std::ofstream(c.dir / "script") << ApprovalRecord(1, a) + "command " + c.Path("answer") + "\n" +
                                         Rec(2, R"("type":"error","error":"pairing-failed")") + "exit 2\n";
  std::shared_ptr<Seen> s = c.seen;
  c.runtime->ApproveEnrollment = [s](const Context&, const preview::EnrollmentApproval&) -> Status {
    s->Add("refused");
    return Fail(Error::New("the owner refused"));
  };
  auto child = startConnector(c.prepared, true, nullptr, nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  Exit e = Outcome(**child);
  EXPECT_EQ(e.Code, 2u);
  EXPECT_EQ(Slurp(c.Path("answer")),
            R"({"approvalId":"00112233445566778899aabbccddeeff","requestDigest":")" + std::string(64, 'a') +
                R"(","hostId":"host-1","transactionId":"txn-0123456789abcdef","fingerprint":")" + std::string(64, 'b') +
                R"(","approve":false})" "\n");
  EXPECT_EQ(c.seen->Calls(), (std::vector<std::string>{"refused", "event:error:pairing-failed"}));
  EXPECT_TRUE(StopWithin(**child));
}

// An approval already expired ends the reading with the deadline as the cause of
// "event-invalid", and no answer is written.
TEST(PreviewConnector, ExpiredApprovalWritesNoAnswer) {
  Connector c("");
  std::ofstream(c.dir / "script") << ApprovalRecord(1, Approval(1)) + "command " + c.Path("answer") + "\n";
  c.runtime->ApproveEnrollment = [](const Context&, const preview::EnrollmentApproval&) -> Status { return Ok(); };
  auto child = startConnector(c.prepared, true, nullptr, nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  Exit e = Outcome(**child);
  ASSERT_TRUE(e.Err);
  EXPECT_EQ(CheckCode(*e.Err), "event-invalid");
  EXPECT_TRUE(Is(*e.Err, DeadlineExceeded())) << e.Err->Text();
  EXPECT_TRUE(StopWithin(**child));
  EXPECT_EQ(Slurp(c.Path("answer")), "");
}

// An open approval prompt ends when the child ends (its reap, or the outcome it gives): nobody
// is left to answer.
TEST(PreviewConnector, ApprovalPromptEndsWithTheChild) {
  Connector c("");
  std::ofstream(c.dir / "script") << ApprovalRecord(1, Approval(4'000'000'000)) + "exit 3\n";
  std::shared_ptr<Seen> s = c.seen;
  c.runtime->ApproveEnrollment = [s](const Context& ctx, const preview::EnrollmentApproval&) -> Status {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    Status ended = ctx.Wait(lock, cv, [] { return false; });
    s->Add("prompt ended: " + ended.error().Text());
    return Ok();
  };
  auto child = startConnector(c.prepared, true, nullptr, nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(Outcome(**child).Code, 3u);
  for (int i = 0; i < 20000 && c.seen->Calls().empty(); ++i) ::usleep(1000);
  EXPECT_EQ(c.seen->Calls(), std::vector<std::string>{"prompt ended: context canceled"});
  EXPECT_TRUE(StopWithin(**child));
}

// A device command is written in its exact form with a fresh request id and the generation, and
// answered by the result that echoes it; a foreign answer fails with "event-invalid" and stops
// the connector.
TEST(PreviewConnector, DeviceCommands) {
  Connector c("");
  std::ofstream(c.dir / "script") << Rec(1, R"("type":"registered")") + "answer 2\nanswer 3 other\nhang\n";
  auto child = startConnector(c.prepared, false, nullptr, nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  DeviceCommandHandler run;
  {
    std::lock_guard lock(c.seen->mu);
    run = c.seen->devices;
  }
  ASSERT_TRUE(run) << "the serving connector hands over its executor";
  preview::DeviceCommand list;
  list.Action = "list";
  Result<preview::DeviceResult> first = run(Context::Background(), list);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->RequestId.size(), 32u);
  EXPECT_TRUE(preview::LowerHex(first->RequestId, 16));
  preview::DeviceCommand bad = list;
  bad.Cursor = "not-hex";
  Result<preview::DeviceResult> refused = run(Context::Background(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "device command fields");
  EXPECT_FALSE((*child)->Done().IsSet()) << "a command refused before writing leaves the connector running";
  Result<preview::DeviceResult> foreign = run(Context::Background(), list);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(CheckCode(foreign.error()), "event-invalid");
  Exit e = Outcome(**child);
  EXPECT_TRUE(e.Code == 1 || Code(e) == "event-invalid") << "stopped: " << e.Code;
  // After the stop the executor fails at once.
  EXPECT_FALSE(run(Context::Background(), list));
  EXPECT_TRUE(StopWithin(**child));
}

// A command that gets no answer ends at the caller's deadline and stops the connector.
TEST(PreviewConnector, UnansweredDeviceCommandStopsTheConnector) {
  Connector c("");
  std::ofstream(c.dir / "script") << "command " + c.Path("command") + "\nhang\n";
  auto child = startConnector(c.prepared, false, nullptr, nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  DeviceCommandHandler run;
  {
    std::lock_guard lock(c.seen->mu);
    run = c.seen->devices;
  }
  ASSERT_TRUE(run);
  auto caller = WithCancel(Context::Background());
  std::thread cancel_later([&] {
    // The command is on the pipe once the fixture wrote it down.
    for (int i = 0; i < 20000 && Slurp(c.Path("command")).empty(); ++i) ::usleep(1000);
    caller.second();
  });
  preview::DeviceCommand list;
  list.Action = "list";
  Result<preview::DeviceResult> r = run(caller.first, list);
  cancel_later.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Canceled())) << r.error().Text();
  // The exact compact form: the generation, a fresh lower-case request id, the action.
  std::string line = Slurp(c.Path("command"));
  ASSERT_FALSE(line.empty());
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  Result<preview::DeviceCommand> written = json::DecodeRecord<preview::DeviceCommand>(
      line, json::Limits(4096, 4, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
  ASSERT_TRUE(written) << line;
  EXPECT_EQ(written->Generation, kGeneration);
  EXPECT_TRUE(preview::LowerHex(written->RequestId, 16)) << line;
  EXPECT_EQ(line, R"({"generation":5,"requestId":")" + written->RequestId + R"(","action":"list"})");
  Exit e = Outcome(**child);
  EXPECT_TRUE(e.Code == 1 || Code(e) == "event-invalid") << e.Code;
  EXPECT_TRUE(StopWithin(**child));
}

// Stop within a deadline shorter than the time the outcome needs: the context's failure.
TEST(PreviewConnector, StopPastItsDeadline) {
  Connector c("hang\n");
  auto child = startConnector(c.prepared, false, nullptr, nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  auto ended = WithCancel(Context::Background());
  ended.second();
  Status s = (*child)->Stop(ended.first);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), Canceled())) << s.error().Text();
  (void)Outcome(**child);  // an outcome still comes
}

}  // namespace
}  // namespace kiv::host::hostmanager
