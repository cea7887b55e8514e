#include <atomic>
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

}  // namespace
}  // namespace kiv::clients::desktop
