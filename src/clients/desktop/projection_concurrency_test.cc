#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/json/lenient.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/projection.h"
#include "clients/prompts/prompts.h"
#include "clients/providers/providers.h"
#include "clients/uiprocessor/processor_testing.h"

namespace kiv::clients::desktop {
namespace {

namespace v2 = contract::desktopconnectv2;

profile::ConnectionProfile SSHProfile(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "p-%03d", n);
  const std::string text = std::string(R"({"id":")") + id +
                           R"(","schemaVersion":1,"provider":"ssh","name":"S","folderId":null,"tags":[],
         "target":{"kind":"direct","host":"127.0.0.1","port":22},"promptPolicy":"ifMissing","templateId":null,
         "settings":{"ssh":{}},"session":{"reconnect":"off","onClose":"keep"},
         "automotive":{"exposed":false,"allowedActions":[]},"connectCount":0,
         "updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":"cred"}})";
  profile::ConnectionProfile out;
  EXPECT_TRUE(json::DecodeLenient(text, out));
  return out;
}

class ProjectionConcurrencyTest : public credentials::testing::UnlockedVaultTest {};

// The projection tasks of several Documents, page commands walking cursors, library changes and
// Document retirements race; every answer is a page within its limit or a cursor refusal, and the
// cursor table never exceeds its bound.
TEST_F(ProjectionConcurrencyTest, PagesSnapshotsAndRetirementsRaceTheProjectionTasks) {
  FakeClock clock;
  Runtime runtime(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime.Prompts = prompts::Broker::New(nullptr);
  runtime.providers = *providers::NewProviderSet("windows", false, false, true);
  runtime.vaultPath = path_;
  runtime.Vault = std::move(service_);

  std::mutex library_mu;
  LibraryRead library;
  for (int i = 0; i < 80; ++i) library.Value.Profiles.push_back(SSHProfile(i));
  Projection* projection = nullptr;
  // The host's projection tasks call into the projection: the host ends first.
  std::unique_ptr<Projection> owned;
  auto host_owner = std::make_unique<DomainHost>(
      runtime, [&](const std::shared_ptr<Document>& d) { return projection->Parts(d); }, clock);
  DomainHost& host = *host_owner;
  owned = std::make_unique<Projection>(
      host,
      [&](const std::shared_ptr<Document>&) {
        std::lock_guard lock(library_mu);
        return library;
      },
      clock);
  projection = owned.get();
  host.SetPublisher([](const std::shared_ptr<uiprocessor::NativeDocument>&, const uiprocessor::Publication&) {
    return Ok();
  });

  std::vector<std::shared_ptr<uiprocessor::NativeDocument>> natives;
  std::vector<std::shared_ptr<Document>> docs;
  for (std::uint64_t w = 1; w <= 4; ++w) {
    natives.push_back(
        uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(w, "main")));
    Result<std::shared_ptr<Document>> d = host.document(natives.back());
    ASSERT_TRUE(d);
    docs.push_back(*d);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::atomic<int> pages{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) {
      clock.Advance(kProjectionTick);
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const std::shared_ptr<Document> doc = docs[static_cast<std::size_t>(t)];
      for (int round = 0; round < 15; ++round) {
        std::optional<std::string> cursor;
        for (int step = 0; step < 4; ++step) {
          Result<v2::DesktopReplyResult> r = owned->page(doc, "library.snapshot", cursor, 25);
          if (!r) {
            const std::string text = r.error().Text();
            if (text != "SNAPSHOT_CURSOR_EXPIRED" && text != "DOCUMENT_AUTHORITY_REVOKED") ++unexpected;
            break;
          }
          ++pages;
          Result<v2::DesktopLibraryPage> page = v2::DecodeDesktopLibraryPage(json::Encode(*r->Library, {}));
          if (!page || page->Profiles.size() > 25) ++unexpected;
          if (!page || !page->NextCursor) break;
          cursor = page->NextCursor;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      std::lock_guard lock(library_mu);
      library.Revision = static_cast<std::uint64_t>(i);
      if (i % 2 == 0) library.Value.Profiles.pop_back();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 30; ++i) {
      Result<v2::DesktopSnapshot> s = owned->Snapshot(docs[3]);
      if (!s && s.error().Text() != "DOCUMENT_AUTHORITY_REVOKED") ++unexpected;
      if (i == 15) docs[3]->Revoke();
    }
  });
  for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads[0].join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(pages.load(), 0);
  auto lock = host.LockProjection();
  EXPECT_LE(host.CursorCountLocked(), kMaxCursors);
  lock.unlock();
  host_owner.reset();
  (void)runtime.Vault->Lock();
}


// A Document's snapshots take turns from their reads to their state: a second snapshot of the
// same Document does not read while the first is still reading, and another Document's snapshot
// goes on meanwhile.
TEST_F(ProjectionConcurrencyTest, OneDocumentsSnapshotsTakeTurnsWhileAnothersGoesOn) {
  FakeClock clock;
  Runtime runtime(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime.Prompts = prompts::Broker::New(nullptr);
  runtime.providers = *providers::NewProviderSet("windows", false, false, true);
  runtime.vaultPath = path_;
  runtime.Vault = std::move(service_);

  std::mutex mu;
  std::condition_variable changed;
  bool hold = true, held = false;
  std::map<const Document*, int> reads;
  LibraryRead library;
  for (int i = 0; i < 40; ++i) library.Value.Profiles.push_back(SSHProfile(i));
  std::vector<std::shared_ptr<Document>> docs;
  Projection* projection = nullptr;
  auto host = std::make_unique<DomainHost>(
      runtime, [&](const std::shared_ptr<Document>& d) { return projection->Parts(d); }, clock);
  Projection owned(
      *host,
      [&](const std::shared_ptr<Document>& d) {
        std::unique_lock lock(mu);
        ++reads[d.get()];
        if (d == docs[0] && hold) {
          held = true;
          changed.notify_all();
          changed.wait(lock, [&] { return !hold; });
        }
        return library;
      },
      clock);
  projection = &owned;
  std::vector<std::shared_ptr<uiprocessor::NativeDocument>> natives;
  for (std::uint64_t w = 1; w <= 2; ++w) {
    natives.push_back(
        uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(w, "main")));
    Result<std::shared_ptr<Document>> d = host->document(natives.back());
    ASSERT_TRUE(d);
    docs.push_back(*d);
  }

  Result<v2::DesktopSnapshot> first = Fail(Error::New("not run")), second = Fail(Error::New("not run"));
  std::atomic<bool> second_done{false};
  std::thread first_thread([&] { first = owned.Snapshot(docs[0]); });
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return held; });
  }
  std::thread second_thread([&] {
    second = owned.Snapshot(docs[0]);
    second_done = true;
  });
  Result<v2::DesktopSnapshot> other = owned.Snapshot(docs[1]);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(other->Library.Profiles.size(), kPageSize);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reads[docs[0].get()], 1) << "the second snapshot read while the first was reading";
    EXPECT_FALSE(second_done.load());
    hold = false;
  }
  changed.notify_all();
  first_thread.join();
  second_thread.join();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(reads[docs[0].get()], 2);
  EXPECT_EQ(second->Library.SnapshotId, first->Library.SnapshotId) << "the second built on the first's state";
  EXPECT_EQ(second->Library.NextCursor, first->Library.NextCursor);
  host.reset();
  (void)runtime.Vault->Lock();
}

}  // namespace
}  // namespace kiv::clients::desktop
