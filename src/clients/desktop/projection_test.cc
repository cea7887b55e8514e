#include "clients/desktop/projection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "base/sync/signal.h"
#include "clients/accountcomposition/vault_auto.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/domain_failure.h"
#include "clients/nativeconnect/companion.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/prompts/prompts.h"
#include "clients/providers/providers.h"
#include "clients/sessions/sessions_testing.h"
#include "clients/uiprocessor/processor_testing.h"

namespace kiv::clients::desktop {
namespace {

namespace v2 = contract::desktopconnectv2;

// The stored form of an SSH profile with a direct target, using `credential`.
std::string SSHProfileText(const std::string& id, const std::string& credential,
                           const std::string& host = "127.0.0.1") {
  return R"({"id":")" + id + R"(","schemaVersion":1,"provider":"ssh","name":"S )" + id +
         R"(","folderId":null,"tags":[],"target":{"kind":"direct","host":")" + host +
         R"(","port":2222},"promptPolicy":"ifMissing","templateId":null,
         "settings":{"ssh":{"agent":{"use":false},"sftp":{"enabled":false}}},
         "session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
         "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":")" +
         credential + R"("}})";
}

profile::ConnectionProfile SSHProfile(const std::string& id, const std::string& credential,
                                      const std::string& host = "127.0.0.1") {
  profile::ConnectionProfile out;
  Status read = json::DecodeLenient(SSHProfileText(id, credential, host), out);
  EXPECT_TRUE(read) << (read ? "" : read.error().Text());
  return out;
}

// A stream profile with a link target: its summary reads the profile's link recovery under the
// source lock.
profile::ConnectionProfile StreamProfile() {
  profile::ConnectionProfile out;
  Status read = json::DecodeLenient(
      R"({"id":"p-st","schemaVersion":2,"provider":"stream","name":"ST","tags":[],
      "target":{"kind":"ruri","deviceId":"dev-3","tag":"stream"},"promptPolicy":"ifMissing",
      "settings":{},"session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
      "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential_source":"kiv-link-ephemeral-v1"})",
      out);
  EXPECT_TRUE(read && out.Stream) << (read ? "" : read.error().Text());
  return out;
}

struct Canvas final : desktopstate::CanvasHost {
  void Close() override {}
  Status CloseError() override { return Ok(); }
  void Revoke(const std::string&, std::uint64_t) override {}
};

std::string ID(const v2::DesktopProfileSummary& s) { return s.Ssh ? s.Ssh->ID : std::string("?"); }

class ProjectionTest : public credentials::testing::UnlockedVaultTest {
 protected:
  void SetUp() override {
    UnlockedVaultTest::SetUp();
    if (HasFatalFailure()) return;
    runtime = std::make_unique<Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime->Prompts = prompts::Broker::New(nullptr);
    runtime->providers = *providers::NewProviderSet("windows", false, false, true);
    runtime->vaultPath = path_;
    runtime->Vault = std::move(service_);
    host = std::make_unique<DomainHost>(
        *runtime, [this](const std::shared_ptr<Document>& d) { return projection->Parts(d); }, clock);
    projection = std::make_unique<Projection>(
        *host, [this](const std::shared_ptr<Document>&) { return library; }, clock);
    int next = 0;
    projection->SetSnapshotIDSourceForTesting([next]() mutable -> Result<std::string> {
      return "snap-" + std::to_string(++next);
    });
    ASSERT_TRUE(StoreCredential("cred-ssh", "alice"));
    native = uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(1, "main"));
    Result<std::shared_ptr<Document>> made = host->document(native);
    ASSERT_TRUE(made) << made.error().Text();
    doc = *made;
  }
  void TearDown() override {
    host.reset();
    if (runtime && runtime->Vault) (void)runtime->Vault->Lock();
  }

  Status StoreCredential(const std::string& id, const std::string& user, const std::string& expires = "") {
    credentials::Record r = credentials::testing::PasswordRecord(id, "pw");
    if (!user.empty()) r.Metadata.Username = json::Field<std::string>(user);
    if (!expires.empty()) r.Metadata.ExpiresAt = json::Field<std::string>(expires);
    const std::uint64_t epoch = runtime->Vault->State().Epoch;
    return runtime->Vault->Update(epoch, [&](vault::Tx& tx) { return credentials::Put(&tx, r); });
  }
  void Profiles(int n) {
    library.Value.Profiles.clear();
    for (int i = 0; i < n; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "p-%03d", i);
      library.Value.Profiles.push_back(SSHProfile(id, "cred-ssh"));
    }
  }
  v2::DesktopLibraryPage LibraryOf(const v2::DesktopReplyResult& reply) {
    EXPECT_TRUE(reply.Library);
    Result<v2::DesktopLibraryPage> page = v2::DecodeDesktopLibraryPage(json::Encode(*reply.Library, {}));
    EXPECT_TRUE(page) << (page ? "" : page.error().Text());
    return page ? *page : v2::DesktopLibraryPage{};
  }
  std::string ErrorOf(const Result<v2::DesktopReplyResult>& r) { return r ? "ok" : r.error().Text(); }
  // Whether the source frontier comes to answer a revision past `before` (a snapshot took and
  // released the source lock since it was captured).
  bool SourceMovesPast(const currentstate::Stamp& before) {
    return sessions::Eventually([&] {
      const std::optional<currentstate::Stamp> now = runtime->mu.Frontier()->Capture();
      return now && now->revision > before.revision;
    });
  }
  // A library read that, once armed, says it is reading and waits until it is let go.
  struct PausedRead {
    std::atomic<bool> armed{false};
    sync::Signal reading;
    sync::Signal held;
  };
  auto PausingReader(PausedRead& pause) {
    return [this, &pause](const std::shared_ptr<Document>&) {
      if (pause.armed.exchange(false)) {
        pause.reading.Fire();
        (void)pause.held.Wait(Context::Background());
      }
      return library;
    };
  }

  FakeClock clock;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<DomainHost> host;
  std::unique_ptr<Projection> projection;
  LibraryRead library;
  std::shared_ptr<uiprocessor::NativeDocument> native;
  std::shared_ptr<Document> doc;
};

TEST_F(ProjectionTest, EmptyLibraryIsAvailableWithEmptyListsAndNoCursor) {
  Result<v2::DesktopSnapshot> s = projection->Snapshot(doc);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Library.Status, "available");
  EXPECT_TRUE(s->Library.Profiles.empty());
  EXPECT_FALSE(s->Library.NextCursor);
  EXPECT_EQ(s->Capabilities.Revision, 1);
  EXPECT_EQ(s->Capabilities.RemoteSessionProviders, std::vector<std::string>{"ssh"});
  EXPECT_FALSE(s->Capabilities.TerminalAttach) << "no terminal attach server";
  EXPECT_FALSE(s->Capabilities.RdpCanvas);
  EXPECT_EQ(s->Vault.State, "unlocked");
  EXPECT_TRUE(s->Prompts.empty());
  Result<ProjectionSnapshot> parts = projection->Parts(doc);
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->Sessions.is_object());
}

TEST_F(ProjectionTest, ThirtyThreeProfilesPageToThirtyTwoAndAStableCursor) {
  Profiles(33);
  Result<v2::DesktopSnapshot> first = projection->Snapshot(doc);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->Library.Profiles.size(), 32u);
  EXPECT_EQ(ID(first->Library.Profiles.front()), "p-000");
  EXPECT_EQ(ID(first->Library.Profiles.back()), "p-031");
  ASSERT_TRUE(first->Library.NextCursor);

  Result<v2::DesktopSnapshot> again = projection->Snapshot(doc);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Library.NextCursor, first->Library.NextCursor) << "nothing changed: the same cursor";
  EXPECT_EQ(again->Library.SnapshotId, first->Library.SnapshotId);
  {
    auto lock = host->LockProjection();
    EXPECT_EQ(host->CursorCountLocked(), 1u);
  }

  Result<v2::DesktopSnapshot> full = projection->snapshot(doc, true);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Library.Profiles.size(), 33u);
  EXPECT_FALSE(full->Library.NextCursor);
}

TEST_F(ProjectionTest, PagingAHundredProfilesByLimit64ServesEachCursorOnce) {
  Profiles(100);
  for (std::int64_t bad : {0, 65}) {
    Result<v2::DesktopReplyResult> r = projection->page(doc, "library.snapshot", std::nullopt, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(domainFailure(r.error()).Code, "INVALID_SSH_PROFILE") << bad;
  }
  Result<v2::DesktopReplyResult> first = projection->page(doc, "library.snapshot", std::nullopt, 64);
  ASSERT_TRUE(first) << first.error().Text();
  v2::DesktopLibraryPage one = LibraryOf(*first);
  ASSERT_EQ(one.Profiles.size(), 64u);
  EXPECT_EQ(ID(one.Profiles.back()), "p-063");
  ASSERT_TRUE(one.NextCursor);

  Result<v2::DesktopReplyResult> second = projection->page(doc, "library.snapshot", one.NextCursor, 64);
  ASSERT_TRUE(second) << second.error().Text();
  v2::DesktopLibraryPage two = LibraryOf(*second);
  ASSERT_EQ(two.Profiles.size(), 36u);
  EXPECT_EQ(ID(two.Profiles.front()), "p-064");
  EXPECT_EQ(ID(two.Profiles.back()), "p-099");
  EXPECT_FALSE(two.NextCursor);
  EXPECT_EQ(two.SnapshotId, one.SnapshotId);

  EXPECT_EQ(ErrorOf(projection->page(doc, "library.snapshot", one.NextCursor, 64)), "SNAPSHOT_CURSOR_EXPIRED")
      << "a cursor serves one page";
}

TEST_F(ProjectionTest, CursorRefusedAfterRevisionChangeAndRemovedAfterVaultLock) {
  Profiles(40);
  library.Revision = 3;
  v2::DesktopLibraryPage one = LibraryOf(*projection->page(doc, "library.snapshot", std::nullopt, 10));
  ASSERT_TRUE(one.NextCursor);
  library.Revision = 4;
  EXPECT_EQ(ErrorOf(projection->page(doc, "library.snapshot", one.NextCursor, 10)), "SNAPSHOT_CURSOR_EXPIRED");

  v2::DesktopLibraryPage fresh = LibraryOf(*projection->page(doc, "library.snapshot", std::nullopt, 10));
  ASSERT_TRUE(fresh.NextCursor);
  ASSERT_TRUE(runtime->Vault->Lock());
  EXPECT_EQ(ErrorOf(projection->page(doc, "library.snapshot", fresh.NextCursor, 10)), "SNAPSHOT_CURSOR_EXPIRED");
  auto lock = host->LockProjection();
  EXPECT_EQ(host->FindCursorLocked(*fresh.NextCursor), nullptr) << "the locked vault removes the cursor";
}

// A web-view window whose invalidation snapshot answers "retired" for the next `retired` reads
// made on the thread `reader`, and a live window otherwise.
class FlickeringWindow final : public nativeconnect::PresentationWindow {
 public:
  std::uint64_t ID() const override { return 9; }
  std::string Name() const override { return "main"; }
  void* NativeHandle() override { return this; }
  bool IsVisible() override { return true; }
  bool IsFocused() override { return true; }
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowEventWithDispatchReceipt(nativeconnect::PresentationWindowEvent,
                                                         std::function<void()>) override {
    return [] {};
  }
  std::optional<nativeconnect::NativeWindowObservation> NativeWindowInvalidationSnapshot() override {
    nativeconnect::NativeWindowObservation seen;
    if (std::this_thread::get_id() == reader.load() && retired.load() > 0) {
      retired.fetch_sub(1);
      seen.Retired = true;
    }
    return seen;
  }
  std::atomic<std::thread::id> reader{};
  std::atomic<int> retired{0};
};

class OneWindowApp final : public nativeconnect::PresentationApp {
 public:
  explicit OneWindowApp(nativeconnect::PresentationWindow& window) : window_(window) {}
  bool HasManagers() const override { return true; }
  nativeconnect::PresentationWindow* GetByID(std::uint64_t id) override {
    return id == window_.ID() ? &window_ : nullptr;
  }
  std::optional<nativeconnect::NativeActivityObservation> NativeActivitySnapshot() override {
    return nativeconnect::NativeActivityObservation{4, 2, 1, true, true, false, false};
  }
  bool CaptureNativeCurrentness() override { return false; }
  std::optional<nativeconnect::NativeInputLifetimeStamp> CaptureNativeInputLifetime() override {
    return std::nullopt;
  }
  std::unique_ptr<nativeconnect::NativeInputLifetimeHold> TryHold(
      const nativeconnect::NativeInputLifetimeStamp&) override {
    return nullptr;
  }

 private:
  nativeconnect::PresentationWindow& window_;
};

// A Document found not current by the sweep of stale states while its own snapshot runs keeps
// its state: the snapshot reads and writes through it after the sweep (AddressSanitizer reports
// the freed state otherwise). Here the Document's window reads as retired once, on the snapshot's
// thread, after the snapshot's admission (the snapshot waits for the RDP lock meanwhile, its
// library read failed so that nothing before the lock reads the RDP state); the
// sweep passes over the snapshot's own Document, so the next admission reads the retired window
// and refuses, and the following snapshot finds the state (the same snapshot id) unchanged.
TEST_F(ProjectionTest, TheSweepKeepsTheStateOfTheDocumentBeingSnapshotted) {
  Profiles(40);
  FlickeringWindow window;
  OneWindowApp app(window);
  auto sources = std::make_shared<nativeconnect::PresentationSources>();
  ASSERT_TRUE(sources->InstallApp(&app));
  Result<std::shared_ptr<nativeconnect::PresentationBinding>> bound =
      sources->BindWindow(&window, 0,
                          nativeconnect::NativeDocumentIdentity{9, "main", "dravo://localhost/", "ctx-f", 1, 2, 1});
  ASSERT_TRUE(bound) << bound.error().Text();
  std::shared_ptr<Document> flickering = desktopstate::NewDocument("doc-flicker", 1, nullptr);
  flickering->presentationBinding = *bound;
  ASSERT_TRUE(flickering->Current());

  std::atomic<bool> armed{false};
  sync::Signal reading;
  sync::Signal held;
  Projection watched(
      *host,
      [&](const std::shared_ptr<Document>&) {
        if (armed.exchange(false)) {
          reading.Fire();
          (void)held.Wait(Context::Background());
          // A failed read: nothing is summarised before the lock, so the first read of the
          // RDP state is the snapshot's own, after its admission.
          return LibraryRead{{}, 0, Error::New("library read failed")};
        }
        return library;
      },
      clock);
  int next = 0;
  watched.SetSnapshotIDSourceForTesting(
      [&next]() -> Result<std::string> { return "watched-" + std::to_string(++next); });
  Result<v2::DesktopSnapshot> first = watched.Snapshot(flickering);
  ASSERT_TRUE(first) << first.error().Text();

  armed = true;
  std::future<Result<v2::DesktopSnapshot>> during = std::async(std::launch::async, [&] {
    window.reader = std::this_thread::get_id();
    return watched.Snapshot(flickering);
  });
  auto [limit, stop] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(reading.Wait(limit)) << "the library is read before the projection lock";
  const std::optional<currentstate::Stamp> before = runtime->mu.Frontier()->Capture();
  ASSERT_TRUE(before);
  // The snapshot takes the projection lock, is admitted, and then waits here for the RDP lock;
  // its admission took and released the source lock once the frontier answers a later revision.
  runtime->rdpMu.Lock();
  held.Fire();
  ASSERT_TRUE(SourceMovesPast(*before)) << "the snapshot was never admitted";
  window.retired = 1;
  runtime->rdpMu.Unlock();
  Result<v2::DesktopSnapshot> answered = during.get();
  EXPECT_EQ(window.retired.load(), 0) << "the window was read after the admission";
  ASSERT_FALSE(answered) << "the admission after the sweep reads the retired window";
  EXPECT_EQ(answered.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");

  Result<v2::DesktopSnapshot> after = watched.Snapshot(flickering);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->Library.SnapshotId, first->Library.SnapshotId) << "the Document's state was kept";
  EXPECT_EQ(after->Library.Profiles.size(), 32u);
  bound.value()->Close();
}

// A snapshot lists the vault and builds its summaries before it takes the projection lock; a
// vault that reopened meanwhile (another epoch) is listed again under the lock, so the page never
// carries the credentials of another vault lifetime than its status.
TEST_F(ProjectionTest, CredentialsListedBeforeTheLockAreListedAgainWhenTheVaultReopened) {
  Profiles(3);
  // The stream profile's summary reads its link recovery under the source lock, after the
  // listing: the source frontier's revision moves once the snapshot has listed the vault.
  library.Value.Profiles.push_back(StreamProfile());
  PausedRead pause;
  std::atomic<bool>& armed = pause.armed;
  sync::Signal& reading = pause.reading;
  sync::Signal& held = pause.held;
  Projection watched(*host, PausingReader(pause), clock);
  ASSERT_TRUE(watched.Snapshot(doc));

  armed = true;
  std::future<Result<v2::DesktopSnapshot>> during =
      std::async(std::launch::async, [&] { return watched.snapshot(doc, true); });
  auto [limit, stop] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(reading.Wait(limit));
  const std::optional<currentstate::Stamp> before = runtime->mu.Frontier()->Capture();
  ASSERT_TRUE(before);
  std::uint64_t reopened = 0;
  {
    // The snapshot lists the vault, builds its summaries and then waits here for the lock.
    auto lock = host->LockProjection();
    held.Fire();
    ASSERT_TRUE(SourceMovesPast(*before)) << "the snapshot never summarised the stream profile";
    ASSERT_TRUE(runtime->Vault->Lock());
    ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), false, AsBytes(credentials::testing::kPassphrase)));
    reopened = runtime->Vault->State().Epoch;
    ASSERT_TRUE(StoreCredential("cred-later", "bob"));
  }
  Result<v2::DesktopSnapshot> answered = during.get();
  ASSERT_TRUE(answered) << answered.error().Text();
  ASSERT_TRUE(answered->Vault.Epoch);
  EXPECT_EQ(static_cast<std::uint64_t>(*answered->Vault.Epoch), reopened);
  std::vector<std::string> ids;
  for (const auto& c : answered->Credentials.Credentials) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"cred-later", "cred-ssh"}));
  // The library was read in the vault's earlier lifetime: it counts as failed, so the summaries
  // built before the lock are not shown either.
  EXPECT_EQ(answered->Library.UnavailableCode, "LIBRARY_UNAVAILABLE");
  EXPECT_TRUE(answered->Library.Profiles.empty());

  Result<v2::DesktopSnapshot> next = watched.snapshot(doc, true);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Library.Status, "available");
  ASSERT_EQ(next->Library.Profiles.size(), 4u);
  ASSERT_TRUE(next->Library.Profiles[0].Ssh);
  EXPECT_EQ(next->Library.Profiles[0].Ssh->Username, "alice") << "the summaries use the credentials listed";
  EXPECT_TRUE(next->Library.Profiles[3].Stream);
}

// The summaries built before the projection lock are used under it only while the RDP state they
// were built from holds: a canvas host installed in between makes the snapshot summarise again,
// so an RDP profile's availability follows the RDP state the snapshot reads under the lock.
TEST_F(ProjectionTest, SummariesBuiltBeforeTheLockAreBuiltAgainWhenTheRDPStateMoved) {
  runtime->rdpMu.Lock();
  runtime->rdpEnabled = true;
  runtime->nativeEngineAdmitted = true;
  runtime->rdpMu.Unlock();
  runtime->router = runtime->router.WithProviderSet(*providers::NewProviderSet("windows", true, false, true));
  profile::ConnectionProfile rdp;
  ASSERT_TRUE(json::DecodeLenient(
      R"({"id":"p-rdp","schemaVersion":1,"provider":"rdp","name":"R","tags":[],
      "target":{"kind":"direct","host":"10.0.0.5","port":3389},"promptPolicy":"ifMissing","settings":{},
      "session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
      "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":"cred-ssh"}})",
      rdp));
  ASSERT_TRUE(rdp.RDP);
  // The stream profile's summary moves the source frontier after the RDP state was read.
  library.Value.Profiles = {rdp, StreamProfile()};
  PausedRead pause;
  std::atomic<bool>& armed = pause.armed;
  sync::Signal& reading = pause.reading;
  sync::Signal& held = pause.held;
  Projection watched(*host, PausingReader(pause), clock);
  const auto rdp_summary = [](const v2::DesktopSnapshot& s) -> std::optional<v2::DesktopRdpProfileSummary> {
    for (const v2::DesktopProfileSummary& p : s.Library.Profiles) {
      if (p.Rdp) return *p.Rdp;
    }
    return std::nullopt;
  };
  Result<v2::DesktopSnapshot> first = watched.snapshot(doc, true);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(rdp_summary(*first));
  EXPECT_FALSE(rdp_summary(*first)->Available) << "no canvas host yet";

  armed = true;
  std::future<Result<v2::DesktopSnapshot>> during =
      std::async(std::launch::async, [&] { return watched.snapshot(doc, true); });
  auto [limit, stop] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(reading.Wait(limit));
  const std::optional<currentstate::Stamp> before = runtime->mu.Frontier()->Capture();
  ASSERT_TRUE(before);
  {
    auto lock = host->LockProjection();
    held.Fire();
    ASSERT_TRUE(SourceMovesPast(*before)) << "the snapshot never summarised the stream profile";
    runtime->SetRDPCanvas(std::make_shared<Canvas>());
  }
  Result<v2::DesktopSnapshot> answered = during.get();
  ASSERT_TRUE(answered) << answered.error().Text();
  ASSERT_TRUE(rdp_summary(*answered));
  EXPECT_TRUE(rdp_summary(*answered)->Available) << "the summary was built from the RDP state before the lock";
  EXPECT_EQ(rdp_summary(*answered)->UnavailableCode, "");
}

// Two snapshots of one Document list the vault before either takes the projection lock and take
// it in the other order: the one that listed first is the older, and it lists again under the
// lock instead of going back to its listing (and to the summaries built over it).
TEST_F(ProjectionTest, AListingOlderThanTheOnePublishedIsListedAgainUnderTheLock) {
  library.Value.Profiles = {SSHProfile("p-1", "cred-later")};
  PausedRead pause;
  Projection watched(*host, [this](const std::shared_ptr<Document>&) { return library; }, clock);
  watched.SetAfterPrebuildForTesting([&pause] {
    if (pause.armed.exchange(false)) {
      pause.reading.Fire();
      (void)pause.held.Wait(Context::Background());
    }
  });
  Result<v2::DesktopSnapshot> first = watched.snapshot(doc, true);
  ASSERT_TRUE(first) << first.error().Text();

  pause.armed = true;
  std::future<Result<v2::DesktopSnapshot>> older =
      std::async(std::launch::async, [&] { return watched.snapshot(doc, true); });
  auto [limit, stop] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(pause.reading.Wait(limit)) << "the snapshot never listed the vault";
  // The first snapshot has listed the vault without the credential stored now; the second lists
  // it with the credential and publishes first.
  ASSERT_TRUE(StoreCredential("cred-later", "bob"));
  Result<v2::DesktopSnapshot> newer = watched.snapshot(doc, true);
  pause.held.Fire();
  Result<v2::DesktopSnapshot> late = older.get();
  ASSERT_TRUE(newer) << newer.error().Text();
  ASSERT_TRUE(late) << late.error().Text();

  const auto ids = [](const v2::DesktopSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& c : s.Credentials.Credentials) out.push_back(c.ID);
    return out;
  };
  const std::vector<std::string> both = {"cred-later", "cred-ssh"};
  ASSERT_EQ(ids(*newer), both);
  EXPECT_EQ(ids(*late), both) << "the later snapshot went back to its older listing";
  EXPECT_EQ(late->Credentials.DeviceRevision, newer->Credentials.DeviceRevision);
  EXPECT_EQ(late->Credentials.Revision, newer->Credentials.Revision) << "the page moved without a change";
  ASSERT_EQ(late->Library.Profiles.size(), 1u);
  ASSERT_TRUE(late->Library.Profiles[0].Ssh);
  EXPECT_EQ(late->Library.Profiles[0].Ssh->Username, "bob") << "the summary was built over the older listing";
  EXPECT_EQ(late->Library.SnapshotId, newer->Library.SnapshotId);
}

TEST_F(ProjectionTest, FullCursorTableFailsTheSnapshot) {
  Profiles(33);
  {
    auto lock = host->LockProjection();
    for (int i = 0; i < 32; ++i) {
      pageCursor record;
      record.kind = "library";
      record.revision = 1000 + i;
      ASSERT_TRUE(host->cursorLocked(doc, std::nullopt, record));
    }
  }
  Result<v2::DesktopSnapshot> s = projection->Snapshot(doc);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "SNAPSHOT_CURSOR_EXPIRED");
}

TEST_F(ProjectionTest, SnapshotIDStaysWhileNothingChangesAndMovesWithTheSummaries) {
  library.Revision = 7;
  library.Value.Profiles = {SSHProfile("p-1", "cred-exp")};
  // The clock starts at 2023-11-14T22:13:20Z.
  ASSERT_TRUE(StoreCredential("cred-exp", "bob", "2023-11-14T23:00:00Z"));
  Result<v2::DesktopSnapshot> a = projection->Snapshot(doc);
  Result<v2::DesktopSnapshot> b = projection->Snapshot(doc);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->Library.Profiles.size(), 1u);
  EXPECT_TRUE(a->Library.Profiles[0].Ssh->Available);
  EXPECT_EQ(b->Library.SnapshotId, a->Library.SnapshotId);
  EXPECT_EQ(b->Library.Revision, 7);
  EXPECT_EQ(b->Credentials.Revision, a->Credentials.Revision);
  EXPECT_EQ(b->Vault.Revision, a->Vault.Revision);

  clock.Advance(std::chrono::hours(24));  // the credential expires
  Result<v2::DesktopSnapshot> c = projection->Snapshot(doc);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Library.Profiles[0].Ssh->Available);
  EXPECT_EQ(c->Library.Profiles[0].Ssh->UnavailableCode, "CREDENTIAL_UNAVAILABLE");
  EXPECT_NE(c->Library.SnapshotId, a->Library.SnapshotId);
  EXPECT_EQ(c->Library.Revision, 7) << "the revision stays";
}

// Profiles sharing, missing and mixing credentials each get their own credential's facts, and
// the facts follow the vault from one snapshot to the next.
TEST_F(ProjectionTest, EachSSHSummaryTakesItsOwnCredentialsFacts) {
  // The clock starts at 2023-11-14T22:13:20Z.
  ASSERT_TRUE(StoreCredential("cred-b", "b\tob"));  // shown with a blank, not usable
  ASSERT_TRUE(StoreCredential("cred-c", "carol", "2023-11-14T22:00:00Z"));  // expired
  library.Value.Profiles = {SSHProfile("p-1", "cred-ssh"), SSHProfile("p-2", "cred-new"),
                            SSHProfile("p-3", "cred-b"),   SSHProfile("p-4", "cred-ssh"),
                            SSHProfile("p-5", "cred-c"),   SSHProfile("p-6", "cred-new")};
  struct Want {
    const char* username;
    bool available;
  };
  auto check = [&](const std::vector<Want>& want) {
    Result<v2::DesktopSnapshot> s = projection->Snapshot(doc);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_EQ(s->Library.Profiles.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto& ssh = *s->Library.Profiles[i].Ssh;
      SCOPED_TRACE(ssh.ID);
      EXPECT_EQ(ssh.Username, want[i].username);
      EXPECT_EQ(ssh.Available, want[i].available);
      EXPECT_EQ(ssh.UnavailableCode, want[i].available ? "" : "CREDENTIAL_UNAVAILABLE");
    }
  };
  check({{"alice", true}, {"", false}, {"b ob", false}, {"alice", true}, {"carol", false}, {"", false}});
  ASSERT_TRUE(StoreCredential("cred-new", "nina"));
  ASSERT_TRUE(StoreCredential("cred-ssh", "al\x7f"));  // no longer usable
  check({{"al\xef\xbf\xbd", false}, {"nina", true}, {"b ob", false}, {"al\xef\xbf\xbd", false}, {"carol", false},
         {"nina", true}});
}

// The vault status shows the automatic-unlock status while the Runtime has automatic-unlock state,
// and a change of it alone moves the status's revision.
TEST_F(ProjectionTest, TheVaultStatusCarriesTheAutomaticUnlockStatus) {
  Result<v2::DesktopSnapshot> without = projection->Snapshot(doc);
  ASSERT_TRUE(without) << without.error().Text();
  EXPECT_FALSE(without->Vault.AutoUnlock) << "no automatic-unlock state";
  EXPECT_FALSE(without->Vault.AccessDeviceProtection) << "no link runtime";

  auto automatic = std::make_shared<accountcomposition::vaultAutoRuntime>(*runtime->Vault, nullptr, clock);
  runtime->vaultAuto = automatic;
  struct Row {
    const char* state;
    const char* reason;
    const char* mechanism;  // of the protection's report
    const char* shown_reason;
  } rows[] = {
      {"manual", "none", "", "none"},
      {"enabled", "none", "windows-dpapi", "tpm-retained-dpapi"},
      {"failed", "recovery-required", "", "recovery-required"},
  };
  std::int64_t revision = without->Vault.Revision;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    vault::autounlock::ProtectionInfo info;
    info.Mechanism = row.mechanism;
    automatic->setVaultAutoStatus(row.state, row.reason, info);
    Result<v2::DesktopSnapshot> s = projection->Snapshot(doc);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(s->Vault.AutoUnlock);
    EXPECT_EQ(s->Vault.AutoUnlock->State, row.state);
    EXPECT_EQ(s->Vault.AutoUnlock->Reason, row.shown_reason);
    EXPECT_EQ(s->Vault.AutoUnlock->Mechanism, automatic->status().Mechanism);
    EXPECT_GT(s->Vault.Revision, revision);
    revision = s->Vault.Revision;
  }
  Result<v2::DesktopSnapshot> again = projection->Snapshot(doc);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Vault.Revision, revision) << "nothing changed";
  runtime->vaultAuto.reset();
}

// Any member of a summary that changes without a new library revision draws a new snapshot id;
// the same summaries keep it.
TEST_F(ProjectionTest, EachSummaryMemberThatChangesDrawsANewSnapshotID) {
  ASSERT_TRUE(StoreCredential("cred-two", "alice"));
  const std::string base = SSHProfileText("p-1", "cred-ssh");
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    profile::ConnectionProfile out;
    EXPECT_TRUE(json::DecodeLenient(text, out)) << text;
    return out;
  };
  struct Row {
    const char* name;
    std::function<void()> change;
    bool moves;
  };
  const std::vector<Row> rows = {
      {"nothing", [&] {}, false},
      {"name", [&] { library.Value.Profiles = {with(R"("name":"S p-1")", R"("name":"T p-1")")}; }, true},
      {"host", [&] { library.Value.Profiles = {with("127.0.0.1", "127.0.0.2")}; }, true},
      {"port", [&] { library.Value.Profiles = {with(R"("port":2222)", R"("port":2223)")}; }, true},
      {"credential", [&] { library.Value.Profiles = {with(R"("cred-ssh")", R"("cred-two")")}; }, true},
      {"host key policy",
       [&] { library.Value.Profiles = {with(R"("agent":)", R"("hostKeyPolicy":"strict","agent":)")}; }, true},
      {"known hosts scope",
       [&] { library.Value.Profiles = {with(R"("agent":)", R"("knownHostsScope":"openssh","agent":)")}; }, true},
      {"available", [&] { library.Value.Profiles = {with(R"("enabled":false)", R"("enabled":true)")}; }, true},
      {"user name", [&] { ASSERT_TRUE(StoreCredential("cred-ssh", "carol")); }, true},
  };
  library.Revision = 3;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    library.Value.Profiles = {SSHProfile("p-1", "cred-ssh")};
    ASSERT_TRUE(StoreCredential("cred-ssh", "alice"));
    Result<v2::DesktopSnapshot> before = projection->Snapshot(doc);
    ASSERT_TRUE(before) << before.error().Text();
    row.change();
    Result<v2::DesktopSnapshot> after = projection->Snapshot(doc);
    ASSERT_TRUE(after) << after.error().Text();
    ASSERT_EQ(after->Library.Profiles.size(), 1u);
    EXPECT_EQ(after->Library.Revision, 3);
    EXPECT_EQ(after->Library.SnapshotId != before->Library.SnapshotId, row.moves);
  }
}

TEST_F(ProjectionTest, PasswordWithoutUserNameIsAVncCredentialAndLeavesSSHUnavailable) {
  ASSERT_TRUE(StoreCredential("cred-vnc", ""));
  library.Value.Profiles = {SSHProfile("p-1", "cred-vnc", std::string(300, 'h'))};
  Result<v2::DesktopSnapshot> s = projection->Snapshot(doc);
  ASSERT_TRUE(s) << s.error().Text();
  auto vnc = std::find_if(s->Credentials.Credentials.begin(), s->Credentials.Credentials.end(),
                          [](const auto& c) { return c.ID == "cred-vnc"; });
  ASSERT_NE(vnc, s->Credentials.Credentials.end());
  EXPECT_EQ(vnc->Usage, "vnc");
  EXPECT_EQ(vnc->Kind, "password");
  EXPECT_EQ(std::count(vnc->EligibleProviders.begin(), vnc->EligibleProviders.end(), "ssh"), 0);
  ASSERT_EQ(s->Library.Profiles.size(), 1u);
  const auto& ssh = *s->Library.Profiles[0].Ssh;
  EXPECT_FALSE(ssh.Available);
  EXPECT_EQ(ssh.UnavailableCode, "CREDENTIAL_UNAVAILABLE");
  EXPECT_EQ(ssh.Host, std::string(252, 'h') + "\u2026");
}

TEST_F(ProjectionTest, LockedVaultWithoutFileIsMissingAndTheLibraryHasNoCode) {
  ASSERT_TRUE(runtime->Vault->Lock());
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  library.Err = Error::New("library read failed");
  Result<v2::DesktopSnapshot> s = projection->Snapshot(doc);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Vault.State, "missing");
  EXPECT_EQ(s->Library.Status, "unavailable");
  EXPECT_EQ(s->Library.UnavailableCode, "");
  EXPECT_TRUE(s->Credentials.Credentials.empty());
}

TEST_F(ProjectionTest, UnlockedVaultWithFailedReadReportsLibraryUnavailable) {
  library.Err = Error::New("library read failed: /secret/path");
  Result<v2::DesktopSnapshot> s = projection->Snapshot(doc);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Library.Status, "unavailable");
  EXPECT_EQ(s->Library.UnavailableCode, "LIBRARY_UNAVAILABLE");
}

TEST(CredentialRules, UsabilityAndUserNames) {
  const Time now = Time::FromUnixSeconds(1'800'000'000);  // 2027-01-15
  struct Row {
    std::string kind, user, domain, expires;
    bool usable;
  } rows[] = {
      {"password", "alice", "", "", true},
      {"password", "", "", "", false},
      {"password", "al\tice", "", "", false},
      {"password", "al\u200Bice", "", "", false},
      {"ssh-key", "", "", "", true},
      {"ssh-key", "b\u2028", "", "", false},
      {"password", "alice", "CORP", "", false},
      {"password", "alice", "", "not a time", false},
      {"password", "alice", "", "2020-01-01T00:00:00Z", false},
      {"password", "alice", "", "2030-01-01T00:00:00.5Z", true},
      {"certificate", "alice", "", "", false},
  };
  for (const Row& r : rows) {
    profile::CredentialMetadata m;
    m.ID = "c";
    m.Kind = r.kind;
    if (!r.user.empty() || r.kind == "password") m.Username = json::Field<std::string>(r.user);
    if (!r.domain.empty()) m.Domain = json::Field<std::string>(r.domain);
    if (!r.expires.empty()) m.ExpiresAt = json::Field<std::string>(r.expires);
    EXPECT_EQ(usableCredential(now, m), r.usable) << r.kind << " '" << r.user << "' " << r.domain << " " << r.expires;
  }
  EXPECT_TRUE(projectableCredentialUsername(std::string(256, 'u')));
  EXPECT_FALSE(projectableCredentialUsername(std::string(257, 'u')));
  EXPECT_FALSE(projectableCredentialUsername("bad\xff"));
  EXPECT_EQ(timestamp(Time::FromUnixMillis(1709622489123)), "2024-03-05T07:08:09.123Z");
  // Always three digits: trailing zeros kept, a whole second written ".000", finer parts cut.
  EXPECT_EQ(timestamp(Time::FromUnixMillis(1709622489120)), "2024-03-05T07:08:09.120Z");
  EXPECT_EQ(timestamp(Time::FromUnixMillis(1709622489000)), "2024-03-05T07:08:09.000Z");
  EXPECT_EQ(timestamp(Time::FromUnixNanos(1709622489123456789)), "2024-03-05T07:08:09.123Z");
}

}  // namespace
}  // namespace kiv::clients::desktop
