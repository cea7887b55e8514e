#include "host/linkpair/machine.h"

#include <atomic>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/durable/test_dir.h"
#include "host/linkpair/console_testing.h"
#include "host/linkpair/pair.h"
#include "host/linkpreview/preview.h"
#include "host/machineservice/refusal.h"
#include "p2p/hostid/hostid.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/authorization_testing.h"

namespace kiv::host::linkpair {
namespace {

using namespace std::chrono_literals;
namespace hm = host::machineservice;

const std::string kPrincipal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";

struct Machine {
  FakeClock clock;
  host::authority::MigrationTicket ticket;
  hm::Peer peer;
  linkpipes::ID16 stream{};
  linkruntime::machineEnrollmentTransport transport;
  std::vector<linkpipes::PairRequest> requests;
  std::vector<std::string> calls;
  std::mutex mu;

  Machine() {
    ticket.Version = 2;
    ticket.Action = 1;
    ticket.Mode = 1;
    ticket.Source = hm::ConsoleIdentity{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-77", 2, 77};
    ticket.SourceProcess = hm::Instance{4242, 99};
    ticket.Deadline = clock.Now() + 300s;
    peer.Instance = ticket.SourceProcess;
    peer.Identity = ticket.Source;
    stream.fill(0x5a);
    transport.Check = [] { return Ok(); };
    transport.Request = [this](const linkpipes::PairRequest& r) {
      std::lock_guard l(mu);
      requests.push_back(r);
      calls.push_back("request");
      return Ok();
    };
    transport.Authorize = [this](const host::authority::PairAuthorization&) {
      std::lock_guard l(mu);
      calls.push_back("authorize");
      return Ok();
    };
    transport.ValidateCustody = [](const std::string&) { return Ok(); };
    transport.DurableAttempt = [this] {
      std::lock_guard l(mu);
      calls.push_back("durable");
    };
  }
  Result<MachinePairing> Options(const Context& ctx) {
    return machineEnrollmentOptions(ctx, transport, ticket, stream, peer, clock);
  }
  Result<MachinePairing> Options() { return Options(Context::Background(clock)); }
};

p2p::pairing::AccessDeviceRequest DeviceRequest(Time expires) {
  static const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  static const crypto::Ed25519KeyPair host = crypto::Ed25519Generate();
  return p2p::pairing::testing::RequestFor("abcd", expires, kPrincipal, host.public_key, device.public_key);
}

TEST(MachineEnrollmentOptions, AdmissionTable) {
  struct Case {
    std::string name;
    std::function<void(Machine&)> change;
    bool admitted;
  };
  const Case cases[] = {
      {"as given", [](Machine&) {}, true},
      {"deadline 600 s away", [](Machine& m) { m.ticket.Deadline = m.clock.Now() + 600s; }, true},
      {"deadline 601 s away", [](Machine& m) { m.ticket.Deadline = m.clock.Now() + 601s; }, false},
      {"deadline now", [](Machine& m) { m.ticket.Deadline = m.clock.Now(); }, false},
      {"ticket version 1", [](Machine& m) { m.ticket.Version = 1; }, false},
      {"ticket action 2", [](Machine& m) { m.ticket.Action = 2; }, false},
      {"no source SID", [](Machine& m) { m.ticket.Source.SID.clear(); m.peer.Identity.SID.clear(); }, false},
      {"no source logon SID",
       [](Machine& m) {
         m.ticket.Source.LogonSID.clear();
         m.peer.Identity.LogonSID.clear();
       },
       false},
      {"source process 0", [](Machine& m) { m.ticket.SourceProcess.PID = 0; m.peer.Instance.PID = 0; }, false},
      {"source start 0", [](Machine& m) { m.ticket.SourceProcess.Start = 0; m.peer.Instance.Start = 0; }, false},
      {"peer with the pid but another start time", [](Machine& m) { m.peer.Instance.Start = 100; }, false},
      {"peer of another process", [](Machine& m) { m.peer.Instance.PID = 4243; }, false},
      {"peer of another session", [](Machine& m) { m.peer.Identity.Session = 3; }, false},
      {"peer of another logon", [](Machine& m) { m.peer.Identity.Logon = 78; }, false},
      {"peer of another user", [](Machine& m) { m.peer.Identity.SID = "S-1-5-21-1-2-3-1001"; }, false},
      {"peer of another logon SID", [](Machine& m) { m.peer.Identity.LogonSID = "S-1-5-5-0-78"; }, false},
      {"SYSTEM with matching ids", [](Machine& m) { m.peer.roles.Set(hm::Role::System); }, false},
      {"zero stream id", [](Machine& m) { m.stream.fill(0); }, false},
      {"no Check", [](Machine& m) { m.transport.Check = nullptr; }, false},
      {"no Request", [](Machine& m) { m.transport.Request = nullptr; }, false},
      {"no Authorize", [](Machine& m) { m.transport.Authorize = nullptr; }, false},
      {"no ValidateCustody", [](Machine& m) { m.transport.ValidateCustody = nullptr; }, false},
      {"no DurableAttempt", [](Machine& m) { m.transport.DurableAttempt = nullptr; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.change(m);
    Result<MachinePairing> made = m.Options();
    if (c.admitted) {
      ASSERT_TRUE(made) << made.error().Text();
      EXPECT_TRUE(made->options.machine);
      EXPECT_EQ(made->options.deadline, m.ticket.Deadline);
      EXPECT_TRUE(MachineOptionsComplete(made->options));
      EXPECT_EQ(made->fence->state(), "window");
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().Text(), "machine sharing authority refused");
    }
  }
  // A context already done.
  Machine m;
  std::pair<Context, Canceler> done = WithCancel(Context::Background(m.clock));
  done.second();
  EXPECT_FALSE(m.Options(done.first));
}

TEST(MachineEnrollmentOptions, ApproveWaitsForTheUsersAnswerAndCommitIsAuthorizedFirst) {
  Machine m;
  MachinePairing made = m.Options().value();
  const p2p::pairing::AccessDeviceRequest request = DeviceRequest(m.clock.Now() + 120s);
  testing::BesideTask<Status> approved(Context::Background(m.clock),
                                        [&](const Context& ctx) { return made.options.approve(ctx, request); });
  linkpipes::PairRequest sent;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    std::lock_guard l(m.mu);
    if (!m.requests.empty()) {
      sent = m.requests[0];
      break;
    }
  }
  ASSERT_EQ(sent.Transaction_id, request.TransactionID);
  EXPECT_EQ(sent.Approval_id.size(), 32u);
  EXPECT_EQ(sent.Request_digest.size(), 64u);
  EXPECT_EQ(approved.wait_for(100ms), std::future_status::timeout) << "approve returned before the answer";
  linkpipes::PairAnswer answer{sent.Approval_id, sent.Request_digest, sent.Transaction_id, sent.Fingerprint,
                                    "approve"};
  ASSERT_TRUE(made.fence->Answer(Context::Background(m.clock), m.peer, answer));
  ASSERT_EQ(approved.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(approved.get());

  bool persisted = false;
  Status committed = made.options.commit(Context::Background(m.clock), request, [&] {
    std::lock_guard l(m.mu);
    m.calls.push_back("persist");
    persisted = true;
    return Ok();
  });
  EXPECT_TRUE(committed) << committed.error().Text();
  EXPECT_TRUE(persisted);
  EXPECT_EQ(m.calls, (std::vector<std::string>{"request", "authorize", "durable", "persist"}));
  EXPECT_EQ(made.fence->state(), "durable");
}

TEST(MachineEnrollmentOptions, RefusalsCancelTheFence) {
  struct Case {
    std::string name;
    std::function<void(Machine&)> change;
    std::function<Status(MachinePairing&, Machine&)> act;
  };
  const Case cases[] = {
      {"request fails",
       [](Machine& m) { m.transport.Request = [](const linkpipes::PairRequest&) { return Fail(Error::New("pipe gone")); }; },
       [](MachinePairing& e, Machine& m) {
         return e.options.approve(Context::Background(m.clock), DeviceRequest(m.clock.Now() + 120s));
       }},
      {"request expiring after the ticket", [](Machine&) {},
       [](MachinePairing& e, Machine& m) {
         return e.options.approve(Context::Background(m.clock), DeviceRequest(m.ticket.Deadline + 1s));
       }},
      {"commit before any approval", [](Machine&) {},
       [](MachinePairing& e, Machine& m) {
         return e.options.commit(Context::Background(m.clock), DeviceRequest(m.clock.Now() + 120s), [] { return Ok(); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.change(m);
    MachinePairing made = m.Options().value();
    EXPECT_FALSE(c.act(made, m));
    EXPECT_EQ(made.fence->state(), "cancelled");
    EXPECT_TRUE(std::find(m.calls.begin(), m.calls.end(), "durable") == m.calls.end());
  }
}

TEST(MachineEnrollmentOptions, MutationFenceRunsOnlyWhileTheTicketIsCurrent) {
  Machine m;
  bool live = true;
  m.transport.Check = [&live]() -> Status { return live ? Ok() : Fail(Error::New("ticket retired")); };
  MachinePairing made = m.Options().value();
  int runs = 0;
  auto mutation = [&] {
    ++runs;
    return Ok();
  };
  EXPECT_TRUE(made.options.mutationFence(mutation));
  live = false;
  EXPECT_FALSE(made.options.mutationFence(mutation));
  live = true;
  m.clock.Advance(300s);  // the ticket's deadline
  EXPECT_FALSE(made.options.mutationFence(mutation));
  EXPECT_EQ(runs, 1);
}

// The machine service's ceremony hook runs the pair command with the fence's options: its stages
// reach the service's observer in order, and a pairing it refuses names its last stage.
TEST(MachinePairCeremony, StagesReachTheServiceAndTheSingleDeviceFormIsRefused) {
  Machine m;
  durable::testing::TestDir dir;
  const std::string config = dir / "ruzozar.json";
  std::ofstream(config) << R"({"servingBaseline":"legacy-m1c","signalUrl":"wss://127.0.0.1:1/signal","stateDir":")"
                        << (dir / "state")
                        << R"(","targets":{"rdp":3389},"enabledTargets":["rdp"],"lease":{"issuer":"broker","kid":"k1",)"
                        << R"("pubBase64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})";
  std::pair<Context, Canceler> ctx = WithTimeout(Context::Background(m.clock), 300s);
  linkruntime::MachineEnrollment enrollment;
  enrollment.fence = m.Options(ctx.first).value().fence;
  enrollment.transport = m.transport;
  std::vector<std::string> stages;
  enrollment.stage = [&](std::string_view s) { stages.emplace_back(s); };
  enrollment.publish = [](host::preview::Record) { return Ok(); };
  Status s = PairMachineCeremony(ctx.first,
                                 {"--config", config, "--label", "KIV Host machine service", "--approval-policy", "off",
                                  "--access-devices=false"},
                                 enrollment);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "pair:pair-targets:failed");
  EXPECT_EQ(stages, (std::vector<std::string>{"pair-cli-arguments", "pair-config", "pair-state", "pair-runtime-lease",
                                              "pair-host-key", "pair-target-authority", "pair-targets"}));
  EXPECT_FALSE(linkpreview::CurrentPublisher()) << "the pairing's publisher is gone with it";
  // The host key was made under the fence, in the state folder.
  EXPECT_EQ(::access((dir / "state/host.key").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kiv::host::linkpair
