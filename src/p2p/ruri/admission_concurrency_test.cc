// The owner and its attempts under concurrent publications, withdrawals, steps, invalidations and
// reads: no lock is taken out of order, every socket is closed once, and nothing stays registered.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruri/admission.h"
#include "p2p/ruri/admission_attempt_testing.h"

namespace kiv::p2p::ruri {
namespace {

using testing::AttemptRig;
using testing::MadeSession;

TEST(AdmissionConcurrency, StepsPublicationsWithdrawalsAndInvalidationsAtOnce) {
  AttemptRig rig;
  const AdmissionAuthoritySnapshot base = rig.Registration(false);
  AdmissionAuthoritySnapshot moved = base;
  moved.Endpoint = "127.0.0.1:5901";
  constexpr int kSessions = 6;
  std::vector<MadeSession> made;
  for (int i = 0; i < kSessions; ++i) made.push_back(rig.Make());
  std::vector<std::shared_ptr<AdmissionAttempt>> attempts;
  std::vector<std::unique_ptr<std::atomic<int>>> closes;
  for (auto& m : made) {
    ASSERT_TRUE(m.evidence);
    attempts.push_back(rig.MustAttempt(m));
    ASSERT_TRUE(attempts.back());
    closes.push_back(std::make_unique<std::atomic<int>>(0));
  }
  const Time now = rig.Now();
  std::atomic<bool> go{false};
  std::atomic<int> drivers_done{0};
  auto wait = [&] {
    while (!go.load()) std::this_thread::yield();
  };

  std::vector<std::thread> threads;
  // Each session's own task drives its steps, registering the socket while dialing.
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      wait();
      AdmissionAttempt& a = *attempts[static_cast<std::size_t>(i)];
      std::atomic<int>& c = *closes[static_cast<std::size_t>(i)];
      if (a.Reserve(now) && a.AuthorizeAnswer(now) && a.TransportVerified(now) && a.BeginDial(now)) {
        a.SetSocketClose([&c] { c.fetch_add(1); });
        if (a.SocketReady(now)) {
          auto gate = a.Commit(now);
          if (gate) (void)gate->Activate([now] { return now; });
        }
      } else {
        a.SetSocketClose([&c] { c.fetch_add(1); });
      }
      for (int k = 0; k < 50; ++k) (void)a.BytesAuthorized();
      drivers_done.fetch_add(1);
    });
  }
  // The owner's other callers: publications of the same and of another authority, withdrawals,
  // revocations and watchers.
  threads.emplace_back([&] {
    wait();
    AdmissionAuthoritySnapshot other = base;
    other.PolicyRevision = 10;
    for (int k = 0; drivers_done.load() < kSessions || k < 50; ++k) {
      switch (k % 5) {
        case 0: (void)rig.owner->PublishWithTicket(moved, rig.owner->Ticket()); break;
        case 1: (void)rig.owner->PublishWithTicket(base, rig.owner->Ticket()); break;
        case 2: (void)rig.owner->RevokeUnattendedSecret(rig.host.host_id, 1, "rotate"); break;
        case 3:
          if (k % 15 == 3) rig.owner->Invalidate();
          break;
        case 4:
          if (k % 20 == 4) (void)rig.owner->PublishWithTicket(other, rig.owner->Ticket());
          rig.owner->EndAttempt(rig.owner->BeginAttempt([] {}));
          break;
      }
      std::this_thread::yield();
    }
  });
  // Session endings and the continuation's reads from other tasks.
  threads.emplace_back([&] {
    wait();
    for (int k = 0; k < 200; ++k) {
      AdmissionAttempt& a = *attempts[static_cast<std::size_t>(k % kSessions)];
      (void)a.MustCloseSocket();
      (void)a.liveTransportForSID(a.Binding().SID);
      (void)a.withAuthority([] { return Ok(); });
      if (k == 150) attempts[0]->Invalidate();
    }
  });
  go = true;
  for (auto& t : threads) t.join();

  for (int i = 0; i < kSessions; ++i) {
    attempts[static_cast<std::size_t>(i)]->Invalidate();
    EXPECT_EQ(closes[static_cast<std::size_t>(i)]->load(), 1) << "session " << i;
    EXPECT_EQ(attempts[static_cast<std::size_t>(i)]->State(), admissionState::kAborted);
  }
  attempts.clear();
  EXPECT_TRUE(rig.owner->MarkRetired().empty()) << "an attempt stayed registered";
}

}  // namespace
}  // namespace kiv::p2p::ruri
