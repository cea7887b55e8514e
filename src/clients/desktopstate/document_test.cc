#include "clients/desktopstate/document.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "clients/uiprocessor/processor_testing.h"

namespace kiv::clients::desktopstate {
namespace {

template <class Pred>
bool Eventually(Pred pred) {
  auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::yield();
  }
  return true;
}

// A flag a test thread waits on for at most a short while: used only to give a faulty early
// return the chance to show; a correct run never depends on how long it waits.
struct Flag {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void Set() {
    std::lock_guard lock(mu);
    set = true;
    cv.notify_all();
  }
  bool WaitBriefly() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return set; });
  }
  bool Get() {
    std::lock_guard lock(mu);
    return set;
  }
};

TEST(DocumentTest, NewDocumentWithoutIdentityIsNeverCurrent) {
  struct Row {
    std::string id;
    std::uint64_t epoch;
    bool current;
  } rows[] = {{"", 1, false}, {"session-a", 0, false}, {"", 0, false}, {"session-a", 1, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id + "/" + std::to_string(row.epoch));
    auto document = NewDocument(row.id, row.epoch, nullptr);
    EXPECT_EQ(document->Current(), row.current);
    bool ran = false;
    Status result = document->Commit([&] {
      ran = true;
      return Ok();
    });
    EXPECT_EQ(ran, row.current);
    EXPECT_EQ(result.has_value(), row.current);
    if (!row.current) {
      EXPECT_TRUE(Is(result.error(), ErrDocumentAuthorityRevoked()));
    }
  }
}

TEST(DocumentTest, RevokeRetiresOnceAndFiresEachLiveRetirer) {
  auto document = NewDocument("d", 1, nullptr);
  int first = 0, detached = 0;
  auto detach_first = document->OnRetired([&] { ++first; });
  auto detach_second = document->OnRetired([&] { ++detached; });
  ASSERT_TRUE(detach_first && detach_second);
  detach_second();
  detach_second();  // a second call changes nothing
  EXPECT_EQ(document->OnRetired(nullptr), nullptr);

  document->Revoke();
  document->Revoke();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(detached, 0);
  EXPECT_FALSE(document->Current());
  EXPECT_TRUE(document->Context().Done());
  Status result = document->Commit([] { return Ok(); });
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrDocumentAuthorityRevoked()));
  detach_first();  // harmless after firing

  // On a retired document the callback runs at once; its detach does nothing harmful later.
  int late = 0;
  auto detach_late = document->OnRetired([&] { ++late; });
  EXPECT_EQ(late, 1);
  ASSERT_TRUE(detach_late);
  detach_late();
  detach_late();
  EXPECT_EQ(late, 1);
}

TEST(DocumentTest, ConcurrentRevokesReturnOnlyAfterEveryCallbackHasFired) {
  auto document = NewDocument("d", 1, nullptr);
  std::atomic<int> fired{0};
  Flag callback_done;
  std::atomic<int> returned_early{0};
  auto before = document->CurrentnessStamp();
  ASSERT_TRUE(before);
  document->OnRetired([&] {
    ++fired;
    // Both revokers have taken the document's lock (each Lock moves its frontier) before this
    // callback ends.
    EXPECT_TRUE(Eventually([&] {
      auto now = document->CurrentnessStamp();
      return now && now->revision >= before->revision + 3;
    }));
    callback_done.WaitBriefly();
    callback_done.Set();
  });
  auto revoker = [&] {
    document->Revoke();
    if (!callback_done.Get()) ++returned_early;
  };
  std::thread a(revoker), b(revoker);
  a.join();
  b.join();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(returned_early.load(), 0);
}

TEST(DocumentTest, RunningCommitFinishesBeforeRevokeReturns) {
  auto document = NewDocument("d", 1, nullptr);
  Flag revoke_returned;
  std::atomic<bool> commit_done{false};
  std::thread revoker;
  Status result = document->Commit([&] {
    revoker = std::thread([&] {
      document->Revoke();
      revoke_returned.Set();
    });
    // The revoker's change is open (it waits for this commit as a writer): no stamp now.
    EXPECT_TRUE(Eventually([&] { return !document->CurrentnessStamp().has_value(); }));
    EXPECT_FALSE(revoke_returned.WaitBriefly());
    EXPECT_TRUE(document->Current()) << "the running commit still sees its document current";
    commit_done = true;
    return Ok();
  });
  EXPECT_TRUE(result);
  revoker.join();
  EXPECT_TRUE(commit_done.load());
  EXPECT_FALSE(document->Current());
  EXPECT_TRUE(document->CurrentnessStamp());
}

class NativeDocumentTest : public ::testing::Test {
 protected:
  std::shared_ptr<uiprocessor::NativeDocument> NewNative(std::uint64_t window) {
    return uiprocessor::testing::Rig::NewDocument(
        std::make_shared<uiprocessor::testing::FakeWindow>(window, "main"));
  }
};

TEST_F(NativeDocumentTest, FollowsItsNativeDocument) {
  auto native = NewNative(1);
  auto document = DocumentForNative(native);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->ID, native->ContextID);
  EXPECT_EQ(document->Epoch, native->ContextGeneration);
  EXPECT_EQ(document->Window, native->NativeWindow);
  EXPECT_TRUE(document->Current());
  EXPECT_TRUE(document->Commit([] { return Ok(); }));

  int fired = 0;
  document->OnRetired([&] { ++fired; });
  native->Revoke();
  EXPECT_FALSE(document->Current()) << "not current once its native document is not";
  EXPECT_TRUE(document->Context().Done()) << "its context derives from the native document's";
  Status result = document->Commit([] { return Ok(); });
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), uiprocessor::ErrNativeDocumentAuthorityRevoked()));
  EXPECT_EQ(fired, 0) << "retirement callbacks fire on Revoke of the Document itself";
  document->Revoke();
  EXPECT_EQ(fired, 1);
}

TEST_F(NativeDocumentTest, StageReadersRefusedForAnotherNativeDocumentAndWhileAWriterWaits) {
  auto native = NewNative(1);
  auto other = NewNative(2);
  auto document = DocumentForNative(native);
  EXPECT_EQ(tryNativeStageDocumentReaders(document, other), nullptr);
  EXPECT_EQ(tryNativeStageDocumentReaders(nullptr, native), nullptr);

  auto readers = tryNativeStageDocumentReaders(document, native);
  ASSERT_TRUE(readers);
  readers->release();
  readers->release();  // only the first acts

  std::thread revoker;
  Status result = document->Commit([&] {
    revoker = std::thread([&] { document->Revoke(); });
    // Once the revoker waits as a writer, the stage's reader hold is refused without waiting.
    EXPECT_TRUE(Eventually([&] {
      auto held = tryNativeStageDocumentReaders(document, native);
      if (!held) return true;
      held->release();
      return false;
    }));
    return Ok();
  });
  EXPECT_TRUE(result);
  revoker.join();
  EXPECT_EQ(tryNativeStageDocumentReaders(document, native), nullptr) << "a revoked document gives none";
  // Every hold was released: the native document still takes a writer (its own Revoke).
  native->Revoke();
  EXPECT_FALSE(native->Current());
}

}  // namespace
}  // namespace kiv::clients::desktopstate
