// The file provider observing while the store writes: every observation sees one whole record
// (never a torn, unreadable or rolled-back one), and what each observer sees only moves forward.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "p2p/ruri/policystore_testing.h"
#include "p2p/ruri/admission_testing.h"

namespace kiv::p2p::ruri {
namespace {

using testing::PolicyStoreFixture;

TEST(FilePolicyConcurrency, ObservationsDuringWritesSeeWholeRecordsInOrder) {
  PolicyStoreFixture f("concurrency");
  auto store = f.OpenOk();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(1)));
  auto owner = testing::NewOwner();
  ASSERT_TRUE(store->SetAdmissionAuthorityOwner(owner));
  constexpr std::uint64_t kLast = 25;
  std::atomic<bool> done{false};
  std::vector<std::string> failures[3];
  std::vector<std::thread> observers;
  for (int i = 0; i < 2; ++i) {
    observers.emplace_back([&, i] {
      auto p = store->NewFilePolicyProvider(&f.clock);
      EXPECT_TRUE(p->SetAdmissionAuthorityOwner(owner));
      std::uint64_t revision = 0, generation = 0;
      while (true) {
        const bool last = done.load();
        PolicyAvailability a = p->Observe();
        if (a.Status != PolicyStatus::kReadyRequired) {
          failures[i].push_back("status " + std::string(PolicyStatusWord(a.Status)) + " " + a.Reason);
        } else {
          if (a.Snapshot->Value.PolicyRevision < revision) failures[i].push_back("revision went back");
          revision = a.Snapshot->Value.PolicyRevision;
        }
        if (a.ProcessObservationGeneration < generation) failures[i].push_back("generation went back");
        generation = a.ProcessObservationGeneration;
        if (last) break;
      }
      if (revision != kLast) failures[i].push_back("last revision seen " + std::to_string(revision));
    });
  }
  // The store's own readers and the owner's attempts run meanwhile.
  observers.emplace_back([&] {
    while (!done.load()) {
      PolicyAvailability a = store->Availability();
      if (a.Status != PolicyStatus::kReadyRequired) failures[2].push_back("store " + a.Reason);
      // Each install retires the owner's authority, so a ticket taken just before one is stale by
      // the time it is used: refused then, and only then.
      const AdmissionPublicationTicket ticket = owner->Ticket();
      if (!owner->PublishWithTicket(testing::RequiredAuthority(), ticket)) {
        if (owner->Ticket() == ticket) failures[2].push_back("current ticket refused");
      }
      owner->EndAttempt(owner->BeginAttempt([] {}));
    }
  });
  for (std::uint64_t rev = 2; rev <= kLast; ++rev) ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(rev)));
  done = true;
  for (std::thread& t : observers) t.join();
  for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();
}

// A confirmed OFF read from several tasks at once: each validation runs its two signature tasks
// beside the caller's, while the store answers its own readers and repeated confirmations.
TEST(FilePolicyConcurrency, ConfirmedOffValidatesFromManyTasksAtOnce) {
  PolicyStoreFixture f("confirmed");
  auto store = f.OpenOk();
  ASSERT_TRUE(store);
  PolicyStoreFixture::OffRun run = f.ToEffectiveOff(*store);
  const OffConfirmationEvidence evidence = f.Evidence(run.ack);
  ASSERT_TRUE(store->ConfirmEffectiveOff(evidence));
  std::atomic<int> bad{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.emplace_back([&] {
      auto p = store->NewFilePolicyProvider(&f.clock);
      for (int k = 0; k < 15; ++k) {
        if (p->Observe().Status != PolicyStatus::kReadyOff) ++bad;
        if (store->Availability().Status != PolicyStatus::kReadyOff) ++bad;
        if (!store->ConfirmedOffDigest()) ++bad;
      }
    });
  }
  tasks.emplace_back([&] {
    for (int k = 0; k < 15; ++k) {
      if (!store->ConfirmEffectiveOff(evidence)) ++bad;
    }
  });
  for (std::thread& t : tasks) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kiv::p2p::ruri
