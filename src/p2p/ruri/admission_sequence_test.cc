// Random sequences of publications, withdrawals, registrations, steps, expiries, revocations,
// preparations and retirements against one owner, checked after every operation against what an
// attempt may be in.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruri/admission.h"
#include "p2p/ruri/admission_attempt_testing.h"

namespace kiv::p2p::ruri {
namespace {

using testing::AttemptRig;
using testing::MadeSession;

struct Tracked {
  MadeSession made;
  std::shared_ptr<AdmissionAttempt> attempt;
  std::shared_ptr<PreparedAuthorizedSession> prepared;
  BridgeActivationGate gate;
  AdmissionPublicationTicket registered;  // the ticket it was registered under
  bool hook = false;
  int closes = 0;
  int highest = 0;      // the highest state it reached
  bool consumed = false;  // its Commit spent the factor
  bool reserved = false;  // it was seen holding its factor's reservation
};

TEST(AdmissionSequence, RandomOperationsKeepTheAttemptsInvariants) {
  unsigned seed = std::random_device{}();
  if (const char* fixed = std::getenv("KIV_ADMISSION_SEED")) seed = static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  AttemptRig rig;
  const AdmissionAuthoritySnapshot base = rig.Registration(false);
  AdmissionAuthoritySnapshot other = base;
  other.PolicyRevision = 10;
  // Sessions are costly to prove: a handful, made up front, registered as the sequence goes.
  constexpr int kSessions = 7;
  std::vector<std::unique_ptr<Tracked>> all;
  for (int i = 0; i < kSessions; ++i) {
    auto t = std::make_unique<Tracked>();
    t->made = rig.Make(i % 2 == 0 ? "vnc" : "rdp");
    ASSERT_TRUE(t->made.evidence);
    all.push_back(std::move(t));
  }
  std::size_t unused = 0;
  const Time now = rig.Now();
  const Time expired = rig.Deadline();

  auto check = [&](int step, const char* op) {
    const AdmissionPublicationTicket current = rig.owner->Ticket();
    const std::optional<AdmissionAuthoritySnapshot> published = rig.owner->Current();
    for (const auto& t : all) {
      if (!t->attempt) continue;
      const int state = static_cast<int>(t->attempt->State());
      SCOPED_TRACE(t->made.binding.SID + " seed " + std::to_string(seed) + " step " + std::to_string(step) + " " + op +
                   " state " + std::to_string(state));
      ASSERT_TRUE(state >= t->highest || state == 10) << "a state went back";
      if (t->highest == 10) {
        ASSERT_EQ(state, 10) << "left the final state";
      }
      if (state != 10) {
        ASSERT_EQ(t->registered, current) << "an attempt stayed live across an epoch change";
        ASSERT_TRUE(published && SameAdmissionAuthority(*published, t->made.binding.Authority));
      }
      if (t->attempt->BytesAuthorized()) {
        ASSERT_EQ(state, 9) << "bytes outside the active state";
        ASSERT_TRUE(published && SameAdmissionAuthority(*published, t->made.binding.Authority));
      }
      ASSERT_LE(t->closes, 1) << "the socket was closed twice";
      // An abort leaves the hook for the invalidation; a change of epoch since the registration
      // retired the attempt, which runs it.
      if (t->hook && t->registered != current) {
        ASSERT_EQ(t->closes, 1) << "a retirement left a socket open";
      }
      const pairing::FactorAttemptStage stage = t->made.result->Stage();
      if (t->reserved && state == 10) {
        ASSERT_EQ(stage, pairing::FactorAttemptStage::kSpent) << "an ended attempt left its factor reserved";
      }
      if (state >= 2 && state < 8) {
        ASSERT_EQ(stage, pairing::FactorAttemptStage::kReserved);
      }
      if (state >= 8 && state < 10) {
        ASSERT_TRUE(t->consumed) << "committed without consuming";
      }
      if (std::getenv("KIV_ADMISSION_TRACE")) {
        std::printf("%d %s %s state %d stage %d\n", step, op, t->made.binding.SID.c_str(), state,
                    static_cast<int>(stage));
      }
      t->highest = std::max(t->highest, state);
      if (state >= 2 && state < 10) t->reserved = true;
    }
  };

  // Operations by weight: steps most often, so that attempts get far before an authority changes.
  const int weights[] = {2, 1, 1, 1, 3, 0, 40, 0, 0, 2, 2, 1};
  int total = 0;
  for (int w : weights) total += w;
  auto choose = [&] {
    int r = pick(total);
    for (int i = 0;; ++i) {
      if (r < weights[i]) return i;
      r -= weights[i];
    }
  };
  constexpr int kSteps = 300;
  for (int step = 0; step < kSteps; ++step) {
    const int op = choose();
    const char* name = "";
    // Mostly a live attempt, when there is one.
    std::vector<Tracked*> live;
    for (const auto& a : all) {
      if (a->attempt && a->attempt->Valid()) live.push_back(a.get());
    }
    Tracked* t = !live.empty() && pick(4) != 0 ? live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))]
                                               : all[static_cast<std::size_t>(pick(kSessions))].get();
    switch (op) {
      case 0: {
        name = "publish the same authority elsewhere";
        AdmissionAuthoritySnapshot moved = rig.owner->Current().value_or(base);
        moved.Endpoint = "127.0.0.1:" + std::to_string(5900 + pick(3));
        (void)rig.owner->PublishWithTicket(moved, rig.owner->Ticket());
        break;
      }
      case 1:
        name = "publish another authority";
        (void)rig.owner->PublishWithTicket(rig.owner->Current() == base ? other : base, rig.owner->Ticket());
        break;
      case 2:
        name = "withdraw";
        if (pick(2) == 0) {
          rig.owner->Invalidate();
        } else {
          for (auto& effect : rig.owner->MarkRetired()) effect();
        }
        break;
      case 3:
        name = "revoke the unattended secret";
        ASSERT_TRUE(rig.owner->RevokeUnattendedSecret(rig.host.host_id, 1, "clear"));
        break;
      case 4:
      case 5: {
        name = "register";
        if (unused >= all.size()) break;
        Tracked& n = *all[unused];
        const AdmissionPublicationTicket ticket = rig.owner->Ticket();
        auto a = NewAdmissionAttemptWithTicket(rig.owner, ticket, n.made.evidence, n.made.binding);
        const std::optional<AdmissionAuthoritySnapshot> published = rig.owner->Current();
        ASSERT_EQ(static_cast<bool>(a), published && SameAdmissionAuthority(*published, n.made.binding.Authority))
            << "seed " << seed;
        if (!a) break;
        n.attempt = *a;
        n.registered = ticket;
        ++unused;
        if (pick(2) == 0) {
          n.hook = true;
          n.attempt->SetSocketClose([&n] { ++n.closes; });
        }
        break;
      }
      case 6:
      case 7:
      case 8: {
        name = "step";
        if (!t->attempt) break;
        const Time at = pick(16) == 0 ? expired : now;
        switch (t->attempt->State()) {
          case admissionState::kNew: (void)t->attempt->Reserve(at); break;
          case admissionState::kReserved: (void)t->attempt->AuthorizeAnswer(at); break;
          case admissionState::kAnswerAuthorized: (void)t->attempt->TransportVerified(at); break;
          case admissionState::kTransportVerified: (void)t->attempt->BeginDial(at); break;
          case admissionState::kDialing: (void)t->attempt->SocketReady(at); break;
          case admissionState::kSocketReady: {
            auto g = t->attempt->Commit(at);
            if (g) {
              t->gate = *g;
              t->consumed = true;
            }
            break;
          }
          case admissionState::kCommitted: (void)t->gate.Activate([at] { return at; }); break;
          default: (void)t->attempt->AuthorizeAnswer(at); break;  // a step out of order
        }
        break;
      }
      case 9:
        name = "set the socket hook";
        if (!t->attempt || t->hook) break;
        t->hook = true;
        t->attempt->SetSocketClose([t] { ++t->closes; });
        if (t->attempt->MustCloseSocket() || t->attempt->State() == admissionState::kAborted) {
          ASSERT_EQ(t->closes, 1) << "a hook set after the end did not run at once; seed " << seed;
        }
        break;
      case 10: {
        name = "prepare";
        if (!t->attempt || t->prepared) break;
        if (t->made.binding.Target == "rdp" && !t->attempt->Device()) break;
        auto p = NewPreparedAuthorizedSession(t->attempt, now, {}, t->made.lease);
        ASSERT_TRUE(p) << "seed " << seed;
        t->prepared = *p;
        ASSERT_TRUE(t->prepared->matches(t->made.binding.SID, rig.host.host_id));
        const bool live = t->attempt->Valid();
        EXPECT_EQ(static_cast<bool>(t->prepared->WithLiveContinuation([] { return Ok(); })),
                  live && rig.owner->Current().has_value())
            << "seed " << seed;
        break;
      }
      case 11:
        name = "retire";
        if (!t->attempt) break;
        t->attempt->Invalidate();
        ASSERT_EQ(t->attempt->State(), admissionState::kAborted);
        if (t->hook) {
          ASSERT_EQ(t->closes, 1) << "an invalidation left the socket open; seed " << seed;
        }
        break;
    }
    check(step, name);
    if (::testing::Test::HasFatalFailure()) return;
  }

  // Retirement leaves nothing: every attempt ended, every hook run once, every factor spent or
  // never reserved, and the owner's registry empty.
  for (const auto& t : all) {
    if (!t->attempt) continue;
    t->prepared.reset();
    t->gate = BridgeActivationGate();
    t->attempt->Invalidate();
    EXPECT_EQ(t->attempt->State(), admissionState::kAborted);
    if (t->hook) {
      EXPECT_EQ(t->closes, 1) << "seed " << seed;
    }
    EXPECT_NE(t->made.result->Stage(), pairing::FactorAttemptStage::kReserved) << "seed " << seed;
  }
  EXPECT_TRUE(rig.owner->MarkRetired().empty()) << "an attempt stayed registered; seed " << seed;
}

}  // namespace
}  // namespace kiv::p2p::ruri
