#include "shell/application/native_document.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace kiv::shell::application {
namespace {

using nativepublication::Frontier;

TEST(NativeDocument, InstallationIsRefusedAndAbsentObjectsDoNothing) {
  auto begun = BeginSingleDocumentInstallation();
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().Text(), "dravo: original native document installation unavailable");
  EXPECT_TRUE(Is(begun.error(), ErrNativeDocumentInstallationUnavailable()));
  EXPECT_EQ(NativeHandle(nullptr), 0u);
  Status finished = Finish(nullptr);
  ASSERT_FALSE(finished);
  EXPECT_TRUE(Is(finished.error(), ErrNativeDocumentInstallationUnavailable()));
  Abort(nullptr);
  Close(nullptr);
  EXPECT_EQ(Snapshot(nullptr), NativeDocumentSnapshot{});
}

// A native side that holds its cleanup until released, counting the notifications.
class HeldCleanup : public NativeDocumentBinding {
 public:
  void CleanupNotification(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    ++calls_;
    limit_ = limit;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int WaitCalls(int at_least) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= at_least; });
    return calls_;
  }
  std::chrono::milliseconds limit() {
    std::lock_guard lock(mu_);
    return limit_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
  std::chrono::milliseconds limit_{0};
};

// An installation as the native side enters it, against a document owner of a live frontier.
struct Installed {
  std::shared_ptr<Frontier> frontier = Frontier::New();
  std::shared_ptr<nativepublication::DocumentOwner> owner = nativepublication::NewDocumentOwner(nativepublication::NewWindowOwner(frontier));
  std::shared_ptr<HeldCleanup> binding = std::make_shared<HeldCleanup>();
  NativeDocumentInstallation it = EnterNativeDocumentInstallation(owner, binding, 42);
  std::shared_ptr<nativeDocumentHandle> handle() { return it.installer->record; }
  void Set(bool busy, bool completed, bool success) {
    UpdateNativeDocumentHandle(handle(), [&](nativeDocumentHandle& h) {
      h.busy = busy;
      h.completed = completed;
      h.success = success;
    });
  }
};

TEST(NativeDocument, FinishTakesOnlyACompletedInstallationOnce) {
  struct Row {
    const char* name;
    bool busy, completed, success;
    const char* error;  // nullptr: success
    bool installed, closed, unknown, entry_kept;
  } rows[] = {
      {"busy", true, false, false, "dravo: original native document operation in progress", false, false, false, true},
      {"not completed", false, false, false, "dravo: original native document installation unavailable", false, false, false, true},
      {"completed, failed", false, true, false, "dravo: original native document installation unavailable", false, true, true, false},
      {"completed, succeeded", false, true, true, nullptr, true, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Installed d;
    size_t before = NativeDocumentHandleCount();
    uint64_t serial = d.it.installer->serial;
    EXPECT_EQ(NativeHandle(d.it.installer), serial);
    EXPECT_EQ(lookupNativeDocumentHandle(serial, true), d.handle());
    EXPECT_EQ(lookupNativeDocumentHandle(serial, false), nullptr);
    d.Set(row.busy, row.completed, row.success);
    Status finished = Finish(d.it.installer);
    if (row.error == nullptr) {
      EXPECT_TRUE(finished);
    } else {
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().Text(), row.error);
    }
    NativeDocumentSnapshot s = Snapshot(d.it.observation);
    EXPECT_EQ(s.SourceGeneration, 42u);
    EXPECT_EQ(s.Installed, row.installed);
    EXPECT_EQ(s.AcquisitionClosed, row.closed);
    EXPECT_EQ(d.handle()->document->unknown, row.unknown);
    EXPECT_EQ(NativeDocumentHandleCount(), row.entry_kept ? before : before - 1);
    EXPECT_EQ(NativeHandle(d.it.installer), row.entry_kept ? serial : 0u);
    // A taken installation is gone from the table: a second Finish is refused.
    if (!row.entry_kept) {
      Status again = Finish(d.it.installer);
      ASSERT_FALSE(again);
      EXPECT_TRUE(Is(again.error(), ErrNativeDocumentInstallationUnavailable()));
    }
    d.binding->Release();
  }
}

TEST(NativeDocument, AbortWhileBusyKeepsTheEntryUntilTheNativeSideEnds) {
  Installed d;
  size_t before = NativeDocumentHandleCount();
  d.Set(true, false, false);
  Abort(d.it.installer);
  EXPECT_EQ(NativeHandle(d.it.installer), 0u);  // aborted
  EXPECT_TRUE(d.handle()->document->closed);
  EXPECT_TRUE(d.handle()->document->unknown);
  EXPECT_EQ(NativeDocumentHandleCount(), before);  // still in the table while busy
  EXPECT_EQ(d.owner->AcquireAdmission(), nullptr);  // the document owner is closed
  Status finished = Finish(d.it.installer);
  ASSERT_FALSE(finished);
  EXPECT_TRUE(Is(finished.error(), ErrNativeDocumentInstallationUnavailable()));
  d.Set(false, true, true);  // the native side ends: the entry goes
  EXPECT_EQ(NativeDocumentHandleCount(), before - 1);
  d.binding->Release();

  Installed idle;
  size_t with_idle = NativeDocumentHandleCount();
  Abort(idle.it.installer);
  EXPECT_EQ(NativeDocumentHandleCount(), with_idle - 1);
  idle.binding->Release();
}

TEST(NativeDocument, ClosingTwiceStartsOneCleanupWhileTheFirstIsPending) {
  Installed d;
  Close(d.it.observation);
  EXPECT_EQ(d.binding->WaitCalls(1), 1);
  EXPECT_EQ(d.binding->limit(), std::chrono::milliseconds(5000));
  EXPECT_TRUE(NativeDocumentCleanupPending(*d.it.observation->record));
  Close(d.it.observation);  // the first cleanup still runs: no second one
  NativeDocumentSnapshot s = Snapshot(d.it.observation);
  EXPECT_TRUE(s.AcquisitionClosed);
  EXPECT_FALSE(s.Known);
  EXPECT_FALSE(s.Supported);
  EXPECT_FALSE(s.FrameworkReferencesSettled);  // references not released
  d.binding->Release();
  while (NativeDocumentCleanupPending(*d.it.observation->record)) std::this_thread::yield();
  EXPECT_EQ(d.binding->WaitCalls(1), 1);
  EXPECT_EQ(d.owner->AcquireAdmission(), nullptr);
}

}  // namespace
}  // namespace kiv::shell::application
