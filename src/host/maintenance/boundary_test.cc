#include "host/maintenance/boundary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "host/maintenance/boundary_testing.h"
#include "host/maintenance/errors.h"

namespace kiv::host::maintenance {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;
using testing::Harness;
using testing::ProofFor;
using testing::RecordingExecutor;

const std::string kRoot(testing::kRoot);

TEST(BoundaryConstruction, LifetimeAndCapacityLimits) {
  struct Case {
    Duration ttl;
    int64_t max;
    bool ok;
    std::string text;
  } cases[] = {
      {0s, 8, true, ""},
      {1s, 8, true, ""},
      {120s, 8, true, ""},
      {999ms, 8, false, "invalid host core request: challenge TTL"},
      {121s, 8, false, "invalid host core request: challenge TTL"},
      {-1s, 8, false, "invalid host core request: challenge TTL"},
      {10s, 0, true, ""},
      {10s, 65536, true, ""},
      {10s, 65537, false, "invalid host core request: challenge capacity"},
      {10s, -1, false, "invalid host core request: challenge capacity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::kRoot);
    Harness h(c.ttl, c.max);
    auto boundary = NewBoundary(h.Config());
    ASSERT_EQ(boundary.has_value(), c.ok) << c.ttl.count() << " " << c.max;
    if (!c.ok) {
      EXPECT_EQ(boundary.error().Text(), c.text);
      EXPECT_TRUE(Is(boundary.error(), InvalidHostCoreRequest()));
    }
  }
  // A ttl of 0 gives challenges that live 30 s.
  Harness h(0s, 8);
  auto boundary = h.Make();
  auto session = std::make_shared<FakeSession>();
  auto challenge = boundary->Challenge(h.ctx, session, "repair", "current-installation");
  ASSERT_TRUE(challenge) << challenge.error().Text();
  EXPECT_EQ(challenge->ExpiresAt - h.clock.Now(), Duration(30s));
}

TEST(BoundaryInvoke, RunsTheFrozenMutationOnceAndRefusesAReplay) {
  Harness h;
  auto boundary = h.Make();
  auto session = std::make_shared<FakeSession>();
  auto challenge = boundary->Challenge(h.ctx, session, "apply-update", "stable");
  ASSERT_TRUE(challenge) << challenge.error().Text();
  EXPECT_EQ(challenge->ExpiresAt, h.clock.Now() + 10s);
  EXPECT_EQ(challenge->Digest, mutationDigest({"apply-update", "stable", kRoot + "/maintenance/pending/active"}));
  EXPECT_EQ(boundary->RecordState(challenge->Nonce), "challenged");

  RecordingExecutor executor;
  auto done = boundary->Invoke(h.ctx, session, "apply-update", "stable", *challenge, ProofFor(*challenge), &executor);
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_EQ(executor.ran.size(), 1u);
  EXPECT_EQ(executor.ran[0], (Mutation{"apply-update", "stable", kRoot + "/maintenance/pending/active"}));
  EXPECT_EQ(boundary->RecordState(challenge->Nonce), "consumed");

  auto seen = session->LastAuthorization();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Mode, "local");
  EXPECT_EQ(seen->State, "authorizing");
  EXPECT_EQ(seen->challenge, *challenge);
  EXPECT_EQ(seen->peer, testing::TestPeer());
  EXPECT_EQ(seen->ConnectionID, localConnectionID(challenge->Nonce, testing::TestPeer().Binding()));
  EXPECT_NE(seen->AttemptID, Id32{});
  EXPECT_NE(seen->AttemptID, challenge->Nonce);

  auto replay = boundary->Invoke(h.ctx, session, "apply-update", "stable", *challenge, ProofFor(*challenge), &executor);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().Text(), "authorization challenge consumed");
  Challenge unknown = *challenge;
  unknown.Nonce[5] = std::byte{0xee};
  auto stranger = boundary->Invoke(h.ctx, session, "apply-update", "stable", unknown, ProofFor(unknown), &executor);
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(Is(stranger.error(), ChallengeConsumed()));
  EXPECT_EQ(executor.ran.size(), 1u);
  EXPECT_EQ(h.Reasons(), (std::vector<std::string>{"replay", "replay"}));
  EXPECT_EQ(h.audits[0].endpoint, "admin");
  EXPECT_EQ(h.audits[0].operation, "apply-update");
  EXPECT_EQ(h.audits[0].At, h.clock.Now());
}

TEST(BoundaryChallenge, CapacityOfEightIsFreedTwentySecondsAfterTheOldest) {
  Harness h(10s, 8);
  auto boundary = h.Make();
  auto session = std::make_shared<FakeSession>();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(boundary->Challenge(h.ctx, session, "repair", "current-installation")) << i;
    h.clock.Advance(1s);
  }
  h.clock.Advance(20s - 8s - 1ns);  // 20 s after the first, less a nanosecond
  auto ninth = boundary->Challenge(h.ctx, session, "repair", "current-installation");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().Text(), "authorization challenge capacity reached");
  EXPECT_EQ(h.Reasons(), std::vector<std::string>{"capacity"});
  h.clock.Advance(1ns);
  EXPECT_TRUE(boundary->Challenge(h.ctx, session, "repair", "current-installation"));
  // Only the oldest was pruned: the table is full again.
  auto tenth = boundary->Challenge(h.ctx, session, "repair", "current-installation");
  ASSERT_FALSE(tenth);
  EXPECT_TRUE(Is(tenth.error(), ChallengeCapacityReached()));
}

TEST(BoundaryInvoke, ExpiryAtTheDeadlineAndAnAlteredExpiry) {
  Harness h;
  auto boundary = h.Make();
  auto session = std::make_shared<FakeSession>();
  RecordingExecutor executor;
  auto challenge = boundary->Challenge(h.ctx, session, "rollback", "current-installation");
  ASSERT_TRUE(challenge);
  h.clock.Advance(10s);
  auto late = boundary->Invoke(h.ctx, session, "rollback", "current-installation", *challenge, ProofFor(*challenge),
                               &executor);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "authorization challenge expired");
  EXPECT_EQ(boundary->RecordState(challenge->Nonce), "expired");
  // The ended record stays until pruned and refuses as a replay.
  auto again = boundary->Invoke(h.ctx, session, "rollback", "current-installation", *challenge, ProofFor(*challenge),
                                &executor);
  EXPECT_TRUE(!again && Is(again.error(), ChallengeConsumed()));

  auto fresh = boundary->Challenge(h.ctx, session, "rollback", "current-installation");
  ASSERT_TRUE(fresh);
  Challenge stretched = *fresh;
  stretched.ExpiresAt = stretched.ExpiresAt + 1h;
  auto altered = boundary->Invoke(h.ctx, session, "rollback", "current-installation", stretched, ProofFor(stretched),
                                  &executor);
  ASSERT_FALSE(altered);
  EXPECT_TRUE(Is(altered.error(), ChallengeExpired()));
  EXPECT_EQ(boundary->RecordState(fresh->Nonce), "expired");
  EXPECT_TRUE(executor.ran.empty());
  EXPECT_EQ(h.Reasons(), (std::vector<std::string>{"expired", "replay", "expired"}));
}

TEST(BoundaryInvoke, MismatchesEndTheChallengeDenied) {
  struct Case {
    std::string name;
    std::string operation;
    std::string argument;
    std::function<void(Challenge&)> alter;
    bool other_session;
    std::optional<Peer> later_peer;
    std::string text;
    std::string reason;
  };
  Peer other_process = testing::TestPeer(4243);
  Peer other_start = testing::TestPeer();
  other_start.ProcessStart += 1;
  const std::vector<Case> cases = {
      {"other valid argument", "write-configuration", "disabled", {}, false, {},
       "authorization request digest mismatch", "digest-mismatch"},
      {"argument case", "write-configuration", "Enabled", {}, false, {}, "invalid host core request",
       "invalid-request"},
      {"other operation", "repair", "current-installation", {}, false, {}, "authorization request digest mismatch",
       "digest-mismatch"},
      {"altered digest", "write-configuration", "enabled", [](Challenge& c) { c.Digest[0] ^= std::byte{1}; }, false,
       {}, "authorization request digest mismatch", "digest-mismatch"},
      {"another session object", "write-configuration", "enabled", {}, true, {}, "authorization peer mismatch",
       "wrong-peer"},
      {"another process", "write-configuration", "enabled", {}, false, other_process, "authorization peer mismatch",
       "wrong-peer"},
      {"a restarted process", "write-configuration", "enabled", {}, false, other_start,
       "authorization peer mismatch", "wrong-peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto boundary = h.Make();
    auto session = std::make_shared<FakeSession>();
    auto challenge = boundary->Challenge(h.ctx, session, "write-configuration", "enabled");
    ASSERT_TRUE(challenge);
    Challenge presented = *challenge;
    if (c.alter) c.alter(presented);
    std::shared_ptr<FakeSession> caller = session;
    if (c.other_session) caller = std::make_shared<FakeSession>();
    if (c.later_peer) caller->SetPeer(*c.later_peer);
    RecordingExecutor executor;
    auto result = boundary->Invoke(h.ctx, caller, c.operation, c.argument, presented, ProofFor(presented), &executor);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.text);
    EXPECT_EQ(boundary->RecordState(challenge->Nonce), "denied");
    EXPECT_EQ(h.Reasons(), std::vector<std::string>{c.reason});
    EXPECT_TRUE(executor.ran.empty());
    EXPECT_EQ(session->AuthorizeCalls() + (c.other_session ? caller->AuthorizeCalls() : 0), 0);
  }
}

TEST(BoundaryInvoke, ApprovalFailureIsDeniedWithItsCause) {
  Harness h;
  auto boundary = h.Make();
  auto session = std::make_shared<FakeSession>();
  auto challenge = boundary->Challenge(h.ctx, session, "uninstall", "current-installation");
  ASSERT_TRUE(challenge);
  RecordingExecutor executor;
  Bytes wrong_proof = ProofFor(*challenge);
  wrong_proof.pop_back();
  auto result =
      boundary->Invoke(h.ctx, session, "uninstall", "current-installation", *challenge, wrong_proof, &executor);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "host core authorization denied: proof refused");
  EXPECT_TRUE(Is(result.error(), HostCoreAuthorizationDenied()));
  EXPECT_EQ(boundary->RecordState(challenge->Nonce), "denied");
  EXPECT_EQ(h.Reasons(), std::vector<std::string>{"os-denied"});
  EXPECT_TRUE(executor.ran.empty());
}

TEST(BoundaryInvoke, ASlowApprovalEndsAtTheExpiryWithoutWaitingForIt) {
  Harness h;
  auto boundary = h.Make();
  auto session = std::make_shared<FakeSession>();
  std::atomic<bool> release{false};
  // Ignores its context until released, as a stuck approver would.
  session->SetAuthorize([&](const Context&, const Authorization&, ByteView) -> Status {
    while (!release) std::this_thread::sleep_for(1ms);
    return Ok();
  });
  auto challenge = boundary->Challenge(h.ctx, session, "repair", "current-installation");
  ASSERT_TRUE(challenge);
  h.clock.Advance(4s);
  RecordingExecutor executor;
  Status result;
  std::thread invoke([&] {
    result = boundary->Invoke(h.ctx, session, "repair", "current-installation", *challenge, ProofFor(*challenge),
                              &executor);
  });
  ASSERT_TRUE(h.clock.WaitForTimers(1));
  h.clock.Advance(6s);
  invoke.join();
  release = true;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "authorization challenge expired");
  EXPECT_EQ(boundary->RecordState(challenge->Nonce), "expired");
  EXPECT_TRUE(executor.ran.empty());
  EXPECT_EQ(h.Reasons(), std::vector<std::string>{"expired"});
}

TEST(BoundaryInvoke, ChecksAgainAfterApprovalAndAfterTheGuard) {
  struct Case {
    std::string name;
    bool in_guard;  // the change happens while the guard is taken, else during the approval
    std::function<void(Harness&, FakeSession&)> change;
    std::string text;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"another process after approval", false, [](Harness&, FakeSession& s) { s.SetPeer(testing::TestPeer(7)); },
       "authorization peer mismatch", "denied"},
      {"peer gone after approval", false, [](Harness&, FakeSession& s) { s.SetPeer(Fail(Error::New("exited"))); },
       "host core authorization denied", "denied"},
      {"expiry passed during approval", false, [](Harness& h, FakeSession&) { h.clock.SetWallTime(h.clock.Now() + 10s); },
       "authorization challenge expired", "expired"},
      {"another process while guarded", true, [](Harness&, FakeSession& s) { s.SetPeer(testing::TestPeer(7)); },
       "authorization peer mismatch", "denied"},
      {"peer gone while guarded", true, [](Harness&, FakeSession& s) { s.SetPeer(Fail(Error::New("exited"))); },
       "authorization peer mismatch", "denied"},
      {"expiry passed while guarded", true, [](Harness& h, FakeSession&) { h.clock.SetWallTime(h.clock.Now() + 10s); },
       "authorization challenge expired", "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto session = std::make_shared<FakeSession>();
    int closed = 0;
    auto config = h.Config();
    config.guardMutation = [&](const Mutation&) -> Result<MutationCloser> {
      if (c.in_guard) c.change(h, *session);
      return MutationCloser([&] { ++closed; });
    };
    auto boundary = NewBoundary(std::move(config));
    ASSERT_TRUE(boundary);
    if (!c.in_guard) {
      session->SetAuthorize([&](const Context&, const Authorization&, ByteView) -> Status {
        c.change(h, *session);
        return Ok();
      });
    }
    auto challenge = (*boundary)->Challenge(h.ctx, session, "repair", "current-installation");
    ASSERT_TRUE(challenge);
    RecordingExecutor executor;
    auto result = (*boundary)->Invoke(h.ctx, session, "repair", "current-installation", *challenge,
                                      ProofFor(*challenge), &executor);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.text);
    EXPECT_EQ((*boundary)->RecordState(challenge->Nonce), c.state);
    EXPECT_TRUE(executor.ran.empty());
    EXPECT_EQ(closed, c.in_guard ? 1 : 0);
  }
}

TEST(BoundaryInvoke, ExecutorErrorsPassUnchangedAndTheGuardClosesAfterIt) {
  Harness h;
  std::vector<std::string> order;
  auto config = h.Config();
  config.guardMutation = [&](const Mutation& m) -> Result<MutationCloser> {
    order.push_back("guard " + m.Target);
    return MutationCloser([&] { order.push_back("close"); });
  };
  auto boundary = NewBoundary(std::move(config));
  ASSERT_TRUE(boundary);
  auto session = std::make_shared<FakeSession>();
  auto challenge = (*boundary)->Challenge(h.ctx, session, "repair", "current-installation");
  ASSERT_TRUE(challenge);
  const Error failure = Error::New("repair of the services failed");
  RecordingExecutor executor;
  executor.body = [&](const Context&, const Mutation&) -> Status {
    order.push_back("execute");
    return Fail(failure);
  };
  auto result = (*boundary)->Invoke(h.ctx, session, "repair", "current-installation", *challenge,
                                    ProofFor(*challenge), &executor);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().SameAs(failure));
  EXPECT_EQ(order, (std::vector<std::string>{"guard " + kRoot, "execute", "close"}));
  EXPECT_EQ((*boundary)->RecordState(challenge->Nonce), "consumed");
  EXPECT_EQ(h.Reasons(), std::vector<std::string>{"execution-failed"});
}

TEST(BoundaryInvoke, AGuardRefusalIsAnUnprotectedPath) {
  Harness h;
  auto config = h.Config();
  config.guardMutation = [](const Mutation&) -> Result<MutationCloser> { return Fail(Error::New("target busy")); };
  auto boundary = NewBoundary(std::move(config));
  ASSERT_TRUE(boundary);
  auto session = std::make_shared<FakeSession>();
  auto challenge = (*boundary)->Challenge(h.ctx, session, "repair", "current-installation");
  ASSERT_TRUE(challenge);
  RecordingExecutor executor;
  auto result = (*boundary)->Invoke(h.ctx, session, "repair", "current-installation", *challenge,
                                    ProofFor(*challenge), &executor);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "host core path is not protected: target busy");
  EXPECT_EQ((*boundary)->RecordState(challenge->Nonce), "denied");
  EXPECT_EQ(h.Reasons(), std::vector<std::string>{"unprotected-path"});
  EXPECT_TRUE(executor.ran.empty());
}

TEST(BoundaryInvoke, ACommittedMutationOutlivesItsCaller) {
  Harness h;
  auto boundary = h.Make();
  auto session = std::make_shared<FakeSession>();
  auto [caller, cancel] = WithCancel(h.ctx);
  auto challenge = boundary->Challenge(caller, session, "repair", "current-installation");
  ASSERT_TRUE(challenge);
  RecordingExecutor executor;
  bool done_inside = true;
  executor.body = [&](const Context& ctx, const Mutation&) -> Status {
    cancel();  // the caller gives up while the mutation runs
    done_inside = ctx.Done();
    return Ok();
  };
  EXPECT_TRUE(boundary->Invoke(caller, session, "repair", "current-installation", *challenge, ProofFor(*challenge),
                               &executor));
  EXPECT_FALSE(done_inside);
}

TEST(BoundaryRefusals, EachRefusalHasItsReason) {
  struct Case {
    std::string name;
    std::function<Status(Harness&, Boundary&, std::shared_ptr<FakeSession>&)> run;
    std::string text;
    std::string reason;
  };
  auto invoke_with = [](Harness& h, Boundary& b, std::shared_ptr<FakeSession>& s, RecordingExecutor* executor) {
    auto challenge = b.Challenge(h.ctx, s, "repair", "current-installation");
    if (!challenge) return Status(Fail(challenge.error()));
    return b.Invoke(h.ctx, s, "repair", "current-installation", *challenge, ProofFor(*challenge), executor);
  };
  const std::vector<Case> cases = {
      {"user endpoint at challenge",
       [](Harness& h, Boundary& b, std::shared_ptr<FakeSession>& s) -> Status {
         s->SetEndpoint("user");
         auto c = b.Challenge(h.ctx, s, "repair", "current-installation");
         EXPECT_EQ(s->PeerCalls(), 0);
         return c ? Ok() : Status(Fail(c.error()));
       },
       "invalid host core endpoint", "invalid-endpoint"},
      {"no session",
       [](Harness& h, Boundary& b, std::shared_ptr<FakeSession>&) -> Status {
         auto c = b.Challenge(h.ctx, nullptr, "repair", "current-installation");
         return c ? Ok() : Status(Fail(c.error()));
       },
       "invalid host core endpoint", "invalid-endpoint"},
      {"user endpoint at invoke",
       [](Harness& h, Boundary& b, std::shared_ptr<FakeSession>& s) -> Status {
         auto c = b.Challenge(h.ctx, s, "repair", "current-installation");
         s->SetEndpoint("user");
         const int asked = s->PeerCalls();
         RecordingExecutor e;
         auto r = b.Invoke(h.ctx, s, "repair", "current-installation", *c, ProofFor(*c), &e);
         EXPECT_EQ(s->PeerCalls(), asked);
         return r;
       },
       "invalid host core endpoint", "invalid-endpoint"},
      {"missing executor",
       [&](Harness& h, Boundary& b, std::shared_ptr<FakeSession>& s) { return invoke_with(h, b, s, nullptr); },
       "invalid host core request", "invalid-request"},
      {"unknown operation",
       [](Harness& h, Boundary& b, std::shared_ptr<FakeSession>& s) -> Status {
         auto c = b.Challenge(h.ctx, s, "format-disk", "current-installation");
         return c ? Ok() : Status(Fail(c.error()));
       },
       "invalid host core request", "invalid-request"},
      {"beta channel",
       [](Harness& h, Boundary& b, std::shared_ptr<FakeSession>& s) -> Status {
         auto c = b.Challenge(h.ctx, s, "apply-update", "beta");
         return c ? Ok() : Status(Fail(c.error()));
       },
       "invalid host core request", "invalid-request"},
      {"peer unknown",
       [](Harness& h, Boundary& b, std::shared_ptr<FakeSession>& s) -> Status {
         s->SetPeer(Fail(Error::New("no such process")));
         auto c = b.Challenge(h.ctx, s, "repair", "current-installation");
         return c ? Ok() : Status(Fail(c.error()));
       },
       "host core authorization denied", "os-denied"},
      {"peer without credential",
       [](Harness& h, Boundary& b, std::shared_ptr<FakeSession>& s) -> Status {
         Peer p = testing::TestPeer();
         p.Credential = {};
         s->SetPeer(p);
         auto c = b.Challenge(h.ctx, s, "repair", "current-installation");
         return c ? Ok() : Status(Fail(c.error()));
       },
       "host core authorization denied", "os-denied"},
      {"peer lost before invoke",
       [](Harness& h, Boundary& b, std::shared_ptr<FakeSession>& s) -> Status {
         auto c = b.Challenge(h.ctx, s, "repair", "current-installation");
         s->SetPeer(Fail(Error::New("gone")));
         RecordingExecutor e;
         auto r = b.Invoke(h.ctx, s, "repair", "current-installation", *c, ProofFor(*c), &e);
         EXPECT_EQ(b.RecordState(c->Nonce), "challenged");  // only an authorizing record is ended
         return r;
       },
       "host core authorization denied", "os-denied"},
      {"paths no longer protected",
       [&](Harness& h, Boundary& b, std::shared_ptr<FakeSession>& s) -> Status {
         h.paths_protected = false;
         RecordingExecutor e;
         return invoke_with(h, b, s, &e);
       },
       "host core path is not protected: root is writable by users", "unprotected-path"},
      {"caller already cancelled",
       [](Harness& h, Boundary& b, std::shared_ptr<FakeSession>& s) -> Status {
         auto [ctx, cancel] = WithCancel(h.ctx);
         cancel();
         auto c = b.Challenge(ctx, s, "repair", "current-installation");
         return c ? Ok() : Status(Fail(c.error()));
       },
       "context canceled", "cancelled"},
      {"caller cancelled before reservation",
       [](Harness& h, Boundary& b, std::shared_ptr<FakeSession>& s) -> Status {
         auto c = b.Challenge(h.ctx, s, "repair", "current-installation");
         auto [ctx, cancel] = WithCancel(h.ctx);
         cancel();
         RecordingExecutor e;
         auto r = b.Invoke(ctx, s, "repair", "current-installation", *c, ProofFor(*c), &e);
         EXPECT_EQ(b.RecordState(c->Nonce), "cancelled");
         return r;
       },
       "context canceled", "cancelled"},
      {"caller past its deadline",
       [](Harness& h, Boundary& b, std::shared_ptr<FakeSession>& s) -> Status {
         auto c = b.Challenge(h.ctx, s, "repair", "current-installation");
         auto [ctx, cancel] = WithTimeout(h.ctx, 1s);
         h.clock.Advance(1s);
         RecordingExecutor e;
         return b.Invoke(ctx, s, "repair", "current-installation", *c, ProofFor(*c), &e);
       },
       "context deadline exceeded", "deadline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto boundary = h.Make();
    auto session = std::make_shared<FakeSession>();
    Status result = c.run(h, *boundary, session);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.text);
    EXPECT_EQ(h.Reasons(), std::vector<std::string>{c.reason});
  }
}

TEST(BoundaryRefusals, ExecutorErrorsAreAuditedByWhatTheyWrap) {
  const std::pair<Error, std::string> cases[] = {
      {InvalidHostCoreEndpoint(), "invalid-endpoint"},
      {InvalidHostCoreRequest(), "invalid-request"},
      {ChallengeExpired(), "expired"},
      {ChallengeConsumed(), "replay"},
      {Error::Wrap("journal: ", PeerMismatch()), "wrong-peer"},
      {RequestDigestMismatch(), "digest-mismatch"},
      {CompletionMismatch(), "authorization-mismatch"},
      {PathNotProtected(), "unprotected-path"},
      {ChallengeCapacityReached(), "capacity"},
      {RemoteLocked(), "remote-locked"},
      {RemotePolicyDenied(), "remote-policy"},
      {Error::Wrap("store: ", RemoteStateUnavailable()), "remote-state"},
      {Canceled(), "cancelled"},
      {DeadlineExceeded(), "deadline"},
      {HostCoreAuthorizationDenied(), "os-denied"},
      {Error::Describe("shown only: ", PeerMismatch()), "execution-failed"},
      {Error::New("disk full"), "execution-failed"},
  };
  for (const auto& [failure, reason] : cases) {
    SCOPED_TRACE(failure.Text());
    Harness h;
    auto boundary = h.Make();
    auto session = std::make_shared<FakeSession>();
    auto challenge = boundary->Challenge(h.ctx, session, "repair", "current-installation");
    ASSERT_TRUE(challenge);
    RecordingExecutor executor;
    executor.body = [&](const Context&, const Mutation&) -> Status { return Fail(failure); };
    auto result = boundary->Invoke(h.ctx, session, "repair", "current-installation", *challenge,
                                   ProofFor(*challenge), &executor);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().SameAs(failure));
    EXPECT_EQ(h.Reasons(), std::vector<std::string>{reason});
  }
}

TEST(BoundaryRandom, ReadErrorsAndAllZeroDraws) {
  Harness h;
  auto config = h.Config();
  int calls = 0;
  config.random = [&](std::span<std::byte> out) -> Status {
    ++calls;
    std::fill(out.begin(), out.end(), std::byte{0});
    return Ok();
  };
  auto zeros = NewBoundary(config);
  ASSERT_TRUE(zeros);
  auto session = std::make_shared<FakeSession>();
  auto refused = (*zeros)->Challenge(h.ctx, session, "repair", "current-installation");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "authorization challenge capacity reached");
  EXPECT_EQ(calls, 4);

  config.random = [](std::span<std::byte>) -> Status { return Fail(Error::New("entropy source closed")); };
  auto broken = NewBoundary(config);
  ASSERT_TRUE(broken);
  auto failed = (*broken)->Challenge(h.ctx, session, "repair", "current-installation");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "authorization random ID: entropy source closed");
  EXPECT_EQ(h.Reasons(), (std::vector<std::string>{"capacity", "execution-failed"}));
}

TEST(BoundaryChallenge, CollidingNoncesAreDrawnAgain) {
  Harness h;
  auto config = h.Config();
  int calls = 0;
  // The same identifier four times, then a fresh one.
  config.random = [&](std::span<std::byte> out) -> Status {
    ++calls;
    std::fill(out.begin(), out.end(), std::byte{static_cast<unsigned char>(calls <= 5 ? 7 : 9)});
    return Ok();
  };
  auto boundary = NewBoundary(config);
  ASSERT_TRUE(boundary);
  auto session = std::make_shared<FakeSession>();
  ASSERT_TRUE((*boundary)->Challenge(h.ctx, session, "repair", "current-installation"));  // draw 1
  auto collided = (*boundary)->Challenge(h.ctx, session, "repair", "current-installation");  // draws 2-5
  ASSERT_FALSE(collided);
  EXPECT_TRUE(Is(collided.error(), ChallengeCapacityReached()));
  auto next = (*boundary)->Challenge(h.ctx, session, "repair", "current-installation");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Nonce[0], std::byte{9});
}

class BoundSession : public FakeSession, public ConnectionBoundSession, public LocalAuthorityBoundSession {
 public:
  Id32 ConnectionID() override { return connection; }
  Result<LocalAuthorityBinding> BindLocalAuthority() override { return binding; }
  Id32 connection{};
  Result<LocalAuthorityBinding> binding;
};

class CountingGuard : public LocalAuthorityReferenceGuard {
 public:
  bool CommitAllowed(const LocalAuthorityGeneration& g) override {
    ++commits;
    return allow_commit && g == generation;
  }
  void ReleaseAttempt(const LocalAuthorityGeneration&) override { ++releases; }
  bool RetainAttempt(const LocalAuthorityGeneration&) override {
    ++retains;
    return allow_retain;
  }
  LocalAuthorityGeneration generation;
  bool allow_commit = true;
  bool allow_retain = true;
  int commits = 0, releases = 0, retains = 0;
};

TEST(BoundaryCapabilities, ConnectionAndLocalAuthorityAreHonoured) {
  Harness h;
  auto boundary = h.Make();
  auto guard = std::make_shared<CountingGuard>();
  guard->generation.key[0] = std::byte{3};
  auto session = std::make_shared<BoundSession>();
  session->connection[1] = std::byte{0x44};
  session->binding = LocalAuthorityBinding{guard, guard->generation};
  auto challenge = boundary->Challenge(h.ctx, session, "uninstall", "current-installation");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(guard->retains, 1);
  RecordingExecutor executor;
  ASSERT_TRUE(boundary->Invoke(h.ctx, session, "uninstall", "current-installation", *challenge,
                               ProofFor(*challenge), &executor));
  EXPECT_EQ(session->LastAuthorization()->ConnectionID, session->connection);
  EXPECT_EQ(guard->commits, 1);
  EXPECT_EQ(guard->releases, 1);

  // A guard that refuses the commit ends the challenge denied and releases its attempt.
  guard->allow_commit = false;
  auto second = boundary->Challenge(h.ctx, session, "uninstall", "current-installation");
  ASSERT_TRUE(second);
  auto refused = boundary->Invoke(h.ctx, session, "uninstall", "current-installation", *second, ProofFor(*second),
                                  &executor);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "host core authorization denied");
  EXPECT_EQ(boundary->RecordState(second->Nonce), "denied");
  EXPECT_EQ(guard->releases, 2);
  EXPECT_EQ(executor.ran.size(), 1u);

  // Refusals while binding: no retained attempt, a zero generation, a zero connection.
  guard->allow_retain = false;
  EXPECT_FALSE(boundary->Challenge(h.ctx, session, "uninstall", "current-installation"));
  guard->allow_retain = true;
  session->binding = LocalAuthorityBinding{guard, LocalAuthorityGeneration{}};
  EXPECT_FALSE(boundary->Challenge(h.ctx, session, "uninstall", "current-installation"));
  session->binding = LocalAuthorityBinding{guard, guard->generation};
  session->connection = {};
  EXPECT_FALSE(boundary->Challenge(h.ctx, session, "uninstall", "current-installation"));
  EXPECT_EQ(h.Reasons(), (std::vector<std::string>{"os-denied", "os-denied", "os-denied", "os-denied"}));
  // Pruning releases what a record still holds.
  session->connection[0] = std::byte{1};
  auto held = boundary->Challenge(h.ctx, session, "uninstall", "current-installation");
  ASSERT_TRUE(held);
  const int before = guard->releases;
  h.clock.Advance(20s);
  ASSERT_TRUE(boundary->Challenge(h.ctx, session, "uninstall", "current-installation"));
  EXPECT_EQ(guard->releases, before + 1);
}

TEST(BoundaryAudit, DefaultAuditWritesOneStampedLineOnStandardError) {
  Harness h;
  auto config = h.Config();
  config.audit = nullptr;
  auto boundary = NewBoundary(config);
  ASSERT_TRUE(boundary);
  auto session = std::make_shared<FakeSession>();
  session->SetEndpoint("user");
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  std::fflush(stderr);
  const int saved = dup(fileno(stderr));
  dup2(fileno(capture), fileno(stderr));
  auto refused = (*boundary)->Challenge(h.ctx, session, "repair", "current-installation");
  std::fflush(stderr);
  dup2(saved, fileno(stderr));
  close(saved);
  ASSERT_FALSE(refused);
  std::rewind(capture);
  char buffer[512] = {};
  const size_t read = std::fread(buffer, 1, sizeof buffer - 1, capture);
  std::fclose(capture);
  const std::string line(buffer, read);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d kiv-host authorization denied )"
                                                R"(endpoint=user operation=repair reason=invalid-endpoint\n)")))
      << line;
}

}  // namespace
}  // namespace kiv::host::maintenance
