#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/domain_host.h"
#include "clients/uiprocessor/processor_testing.h"

namespace kiv::clients::desktop {
namespace {

struct Ended final : desktopstate::TaskRuntime {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void Close() override {}
  bool ExecutionsFinished() override { return true; }
  void CancelDocument(const Document&) override {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
  }
};

// Commits, retirement callbacks and revocations of several Documents race their projection
// tasks, the Runtime's admission and each other; every kept callback fires once, nothing commits
// after its Document retired, and every projection task ends through the Runtime.
TEST(DomainHostConcurrencyTest, RevokeCommitAndOnRetiredAgainstTheProjectionTasks) {
  FakeClock clock;
  auto ended = std::make_shared<Ended>();
  Runtime runtime(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime.Sessions = sessions::Manager::NewManager(0, 0, 0);
  runtime.Prompts = prompts::Broker::New(nullptr);
  runtime.tasks = ended;
  std::atomic<int> snapshots{0};
  DomainHost host(
      runtime,
      [&](const std::shared_ptr<Document>& document) -> Result<ProjectionSnapshot> {
        ++snapshots;
        // A pass commits under the document's authority too, as a projection that records its
        // state would.
        (void)document->Commit([] { return Ok(); });
        ProjectionSnapshot s;
        s.Library = json::Value(std::to_string(snapshots.load()));
        return s;
      },
      clock);
  std::atomic<int> published{0};
  host.SetPublisher([&](const std::shared_ptr<uiprocessor::NativeDocument>&, const uiprocessor::Publication&) {
    ++published;
    return Ok();
  });

  constexpr int kDocuments = 6;
  std::vector<std::shared_ptr<uiprocessor::NativeDocument>> natives;
  std::vector<std::shared_ptr<Document>> documents;
  for (int i = 0; i < kDocuments; ++i) {
    natives.push_back(
        uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(10 + i, "w")));
    auto made = host.document(natives.back());
    ASSERT_TRUE(made);
    documents.push_back(*made);
  }

  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) {
      clock.Advance(kProjectionTick);
      std::this_thread::yield();
    }
  });

  // One counter per registration: a kept callback fires exactly once, a detached one at most once
  // (it fires at once when registered on a retired Document).
  struct Registration {
    std::atomic<int> fired{0};
    bool kept = false;
  };
  // The projection tasks have run once before anything retires: on a loaded machine the revocations
  // below could otherwise come before any pass, and the race would not be raced.
  for (int i = 0; i < 30'000 && snapshots.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (snapshots.load() == 0) {
    stop = true;
    ticker.join();
    FAIL() << "no projection pass ran";
  }
  std::vector<std::vector<std::shared_ptr<Registration>>> registrations(kDocuments);
  std::atomic<int> late_commits{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kDocuments; ++i) {
    workers.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) {
        auto registration = std::make_shared<Registration>();
        registration->kept = round % 2 == 1;
        registrations[i].push_back(registration);
        auto detach = documents[i]->OnRetired([registration] { ++registration->fired; });
        if (!registration->kept) detach();
        (void)runtime.admit(documents[i]);
        Status st = documents[i]->Commit([&] {
          if (!documents[i]->Current()) ++late_commits;
          return Ok();
        });
        (void)st;
      }
    });
    workers.emplace_back([&, i] {
      documents[i]->Revoke();
      documents[i]->Revoke();
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_TRUE(ended->WaitFor(kDocuments)) << "every projection task ended through the Runtime";
  stop = true;
  ticker.join();

  for (int i = 0; i < kDocuments; ++i) {
    for (const auto& registration : registrations[i]) {
      if (registration->kept) {
        EXPECT_EQ(registration->fired.load(), 1) << "document " << i;
      } else {
        EXPECT_LE(registration->fired.load(), 1) << "document " << i;
      }
    }
    EXPECT_FALSE(documents[i]->Commit([] { return Ok(); }));
  }
  EXPECT_EQ(late_commits.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_TRUE(runtime.documents.size() <= 8u);
  runtime.Close();
}

}  // namespace
}  // namespace kiv::clients::desktop
