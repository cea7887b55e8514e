#include "clients/desktop/window_close.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "clients/currentstate/frontier.h"
#include "clients/sessions/sessions_testing.h"
#include "clients/uiprocessor/processor_testing.h"

namespace kiv::clients::desktop {
namespace {

using sessions::Eventually;

class WindowCloseTest : public ::testing::Test {
 public:
  WindowCloseTest() : runtime(currentstate::NewFrontier(), currentstate::NewFrontier()) {
    runtime.Prompts = prompts::Broker::New(nullptr);
    runtime.Sessions = sessions::Manager::NewManager(0, 0, 0, clock);
    host = std::make_unique<DomainHost>(
        runtime, [](const std::shared_ptr<Document>&) -> Result<ProjectionSnapshot> { return ProjectionSnapshot{}; },
        clock);
  }
  ~WindowCloseTest() override {
    host.reset();
    runtime.Sessions.reset();
  }

  // A current Document of a UI document in `window`.
  std::shared_ptr<Document> Open(const std::shared_ptr<uiprocessor::testing::FakeWindow>& window) {
    auto native = uiprocessor::testing::Rig::NewDocument(window);
    natives.push_back(native);
    auto document = host->document(native);
    return document ? *document : nullptr;
  }

  static sessions::Owner OwnerOf(const std::shared_ptr<Document>& document) {
    return sessions::Owner{document->ID, document->Epoch, [] { return true; }};
  }

  std::string State(const std::string& id) {
    auto s = runtime.Sessions->Snapshot(id);
    return s ? s->State : "";
  }

  // A connected session of the Document with its record in the Runtime.
  std::string Connect(const std::shared_ptr<Document>& document, std::string provider = "ssh") {
    auto r = runtime.Sessions->Connect(Context::Background(), sessions::ConnectRequest{
                                                                  OwnerOf(document), "op-" + std::to_string(++ops),
                                                                  handles.Get()});
    if (!r || !Eventually([&] { return State(r->ID) == "connected"; })) return "";
    auto record = std::make_shared<desktopstate::sessionMeta>();
    record->id = r->ID;
    record->provider = std::move(provider);
    record->document = document;
    std::lock_guard lock(runtime.mu);
    runtime.records[r->ID] = record;
    return r->ID;
  }

  // The orderly disconnect, through the session manager, remembering what it was asked.
  OrdinaryDisconnect Disconnect() {
    return [this](const Context& ctx, const std::shared_ptr<Document>& document, const std::string& id,
                  std::uint64_t generation) -> Status {
      {
        std::lock_guard lock(mu);
        asked.push_back(id);
      }
      return runtime.Sessions->Disconnect(ctx, OwnerOf(document), id, generation);
    };
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu);
    return asked;
  }

  FakeClock clock;
  Runtime runtime;
  std::unique_ptr<DomainHost> host;
  sessions::HandleFactory handles;
  std::vector<std::shared_ptr<uiprocessor::NativeDocument>> natives;
  int ops = 0;
  std::mutex mu;
  std::vector<std::string> asked;
};

TEST_F(WindowCloseTest, AWindowWithoutOpenSessionsClosesAtOnce) {
  auto window = std::make_shared<uiprocessor::testing::FakeWindow>(1, "main");
  auto document = Open(window);
  ASSERT_TRUE(document);
  EXPECT_FALSE(PrepareNativeDisconnectWindow(*host, window->NativeWindow(), Disconnect())) << "no session at all";

  const std::string id = Connect(document);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(runtime.Sessions->Disconnect(Context::Background(), OwnerOf(document), id, 1));
  ASSERT_TRUE(Eventually([&] { return State(id) == "closed"; }));
  EXPECT_FALSE(PrepareNativeDisconnectWindow(*host, window->NativeWindow(), Disconnect())) << "only a closed session";
  EXPECT_TRUE(Asked().empty());
}

TEST_F(WindowCloseTest, TheWindowsDocumentsSessionsAreDisconnectedByTheCompletionOnly) {
  auto window = std::make_shared<uiprocessor::testing::FakeWindow>(1, "main");
  auto other_window = std::make_shared<uiprocessor::testing::FakeWindow>(2, "other");
  auto first = Open(window);
  auto second = Open(window);
  auto elsewhere = Open(other_window);
  ASSERT_TRUE(first && second && elsewhere);
  const std::string a = Connect(first);
  const std::string b = Connect(second);
  const std::string c = Connect(elsewhere);
  ASSERT_FALSE(a.empty() || b.empty() || c.empty());

  auto completion = PrepareNativeDisconnectWindow(*host, window->NativeWindow(), Disconnect());
  ASSERT_TRUE(completion);
  EXPECT_TRUE(Asked().empty()) << "preparing disconnects nothing";
  EXPECT_EQ(State(a), "connected");

  Status done = (*completion)(Context::Background());
  ASSERT_TRUE(done) << done.error().Text();
  std::vector<std::string> got = Asked();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(Eventually([&] { return State(a) == "closed" && State(b) == "closed"; }));
  EXPECT_EQ(State(c), "connected") << "another window's session stays";
}

TEST_F(WindowCloseTest, ASessionThatMovedOnIsLeftAloneAndReported) {
  struct Row {
    const char* name;
    std::string provider;
    // Changes the session after the preparation.
    std::function<void(WindowCloseTest&, const std::shared_ptr<Document>&, const std::string&)> move;
    bool disconnected;
  } rows[] = {
      {"new generation", "ssh",
       [](WindowCloseTest& t, const std::shared_ptr<Document>&, const std::string& id) {
         ASSERT_TRUE(t.runtime.Sessions->Retry(Context::Background(), id, 1, "retry-1"));
         ASSERT_TRUE(Eventually([&] { return t.State(id) == "connected"; }));
       },
       false},
      {"new generation of a stream session", "stream",
       [](WindowCloseTest& t, const std::shared_ptr<Document>&, const std::string& id) {
         ASSERT_TRUE(t.runtime.Sessions->Retry(Context::Background(), id, 1, "retry-1"));
         ASSERT_TRUE(Eventually([&] { return t.State(id) == "connected"; }));
       },
       true},
      {"new record", "ssh",
       [](WindowCloseTest& t, const std::shared_ptr<Document>& d, const std::string& id) {
         auto replaced = std::make_shared<desktopstate::sessionMeta>();
         replaced->document = d;
         std::lock_guard lock(t.runtime.mu);
         t.runtime.records[id] = replaced;
       },
       false},
      {"record of another document", "ssh",
       [](WindowCloseTest& t, const std::shared_ptr<Document>&, const std::string& id) {
         std::lock_guard lock(t.runtime.mu);
         t.runtime.records[id]->document = desktopstate::NewDocument("other", 1, nullptr);
       },
       false},
      {"document no longer current", "ssh",
       [](WindowCloseTest&, const std::shared_ptr<Document>& d, const std::string&) { d->Revoke(); }, false},
  };
  std::uint64_t next_window = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu);
      asked.clear();
    }
    auto window = std::make_shared<uiprocessor::testing::FakeWindow>(++next_window, "main");
    auto document = Open(window);
    ASSERT_TRUE(document);
    const std::string id = Connect(document, row.provider);
    ASSERT_FALSE(id.empty());
    auto completion = PrepareNativeDisconnectWindow(*host, window->NativeWindow(), Disconnect());
    ASSERT_TRUE(completion);
    row.move(*this, document, id);

    Status done = (*completion)(Context::Background());
    if (row.disconnected) {
      // The disconnect is asked at the generation taken; what it answers is passed on.
      EXPECT_EQ(Asked(), std::vector<std::string>{id});
      if (!done) {
        EXPECT_FALSE(Is(done.error(), desktopstate::ErrDocumentAuthorityRevoked())) << done.error().Text();
      }
    } else {
      ASSERT_FALSE(done);
      EXPECT_TRUE(Is(done.error(), desktopstate::ErrDocumentAuthorityRevoked())) << done.error().Text();
      EXPECT_TRUE(Asked().empty());
    }
  }
}

TEST_F(WindowCloseTest, NoDocumentHasWorkspaceRecoveryControls) {
  auto window = std::make_shared<uiprocessor::testing::FakeWindow>(1, "main");
  auto document = Open(window);
  ASSERT_TRUE(document);
  EXPECT_FALSE(requestWorkspaceRecovery(document, "", 0));
  EXPECT_FALSE(requestWorkspaceRecovery(nullptr, "s", 1));
}

}  // namespace
}  // namespace kiv::clients::desktop
