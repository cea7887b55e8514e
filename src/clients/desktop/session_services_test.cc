#include "clients/desktop/session_services.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clients/credentials/credentials_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/focus/arbiter.h"
#include "clients/prompts/prompts.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::desktop {
namespace {

struct Exposure final : desktopstate::RuzOzarPairingExposure {
  void Close() override {}
  void Retire() override {}
  std::optional<std::string> CurrentPairingState() override { return state; }
  std::optional<std::string> state;
};
struct Tasks final : desktopstate::TaskRuntime {
  void Close() override {}
  void CancelDocument(const Document&) override {}
  bool ExecutionsFinished() override { return finished; }
  bool finished = true;
};

class SessionServicesTest : public credentials::testing::UnlockedVaultTest {
 protected:
  void SetUp() override {
    UnlockedVaultTest::SetUp();
    if (HasFatalFailure()) return;
    runtime = std::make_unique<Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime->Vault = std::move(service_);
    runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
    runtime->Prompts = prompts::Broker::New(nullptr);
    runtime->Focus = std::make_unique<focus::FocusArbiter>();
    control = std::make_unique<SessionControl>(*runtime);
    services = std::make_unique<SessionServices>(*control);
    doc = desktopstate::NewDocument("doc-1", 1, nullptr);
    other = desktopstate::NewDocument("doc-2", 1, nullptr);
    ASSERT_TRUE(runtime->admit(doc));
    ASSERT_TRUE(runtime->admit(other));
  }
  void TearDown() override {
    if (runtime) runtime->Close();
  }
  std::shared_ptr<desktopstate::sessionMeta> Record(const std::string& id, const std::string& provider,
                                                    const std::shared_ptr<Document>& owner) {
    auto record = std::make_shared<desktopstate::sessionMeta>();
    record->id = id;
    record->provider = provider;
    record->document = owner;
    record->diagnostic.Ordinal = id.size();
    std::lock_guard source(runtime->mu);
    runtime->records[id] = record;
    return record;
  }

  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<SessionControl> control;
  std::unique_ptr<SessionServices> services;
  std::shared_ptr<Document> doc, other;
};

TEST_F(SessionServicesTest, UpdateIdleFailsOnEachPieceOfUpdateSensitiveWork) {
  auto exposure = std::make_shared<Exposure>();
  auto tasks = std::make_shared<Tasks>();
  runtime->ruzOzarExposures.insert(exposure);
  runtime->tasks = tasks;
  EXPECT_TRUE(services->UpdateIdle());
  struct Row {
    const char* name;
    std::function<void()> make, undo;
    bool idle;
  };
  const Row rows[] = {
      {"a native interaction", [&] { runtime->interacting = true; }, [&] { runtime->interacting = false; }, false},
      {"update-sensitive work", [&] { runtime->updateWork = 1; }, [&] { runtime->updateWork = 0; }, false},
      {"a profile deletion", [&] { runtime->deleting["p"] = true; }, [&] { runtime->deleting.clear(); }, false},
      {"a link reconnect attempt", [&] { Record("s-1", "rdp", doc)->ruriWork = std::make_shared<int>(1); },
       [&] { runtime->records.clear(); }, false},
      {"a pairing in progress", [&] { exposure->state = "awaitingApproval"; }, [&] { exposure->state.reset(); }, false},
      {"a pairing that ended paired", [&] { exposure->state = "paired"; }, [&] { exposure->state.reset(); }, true},
      {"a pairing waiting for recovery", [&] { exposure->state = "pendingRecovery"; }, [&] { exposure->state.reset(); },
       true},
      {"a running task execution", [&] { tasks->finished = false; }, [&] { tasks->finished = true; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.make();
    EXPECT_EQ(services->UpdateIdle(), row.idle);
    row.undo();
    EXPECT_TRUE(services->UpdateIdle());
  }
  runtime->Close();
  EXPECT_FALSE(services->UpdateIdle()) << "a closed Runtime";
}

TEST_F(SessionServicesTest, AudioIsSwitchedOnlyForTheDocumentsCanvasSessions) {
  Record("ssh-1", "ssh", doc);
  Record("vnc-1", "vnc", doc);
  Record("rdp-other", "rdp", other);
  for (const char* id : {"ssh-1", "vnc-1", "rdp-other", "missing"}) {
    Status r = services->SetSessionAudio(doc, id, 1, false);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Text(), "DOCUMENT_AUTHORITY_REVOKED") << id;
  }
  // A canvas session of the document that the manager does not know: the manager's refusal.
  auto rdp = Record("rdp-1", "rdp", doc);
  Status r = services->SetSessionAudio(doc, "rdp-1", 1, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_FALSE(rdp->audioMuted.load());
  EXPECT_EQ(setAudioEnabled(nullptr, true).error().Text(), "automation unavailable");
  EXPECT_EQ(audioState(nullptr), std::make_pair(false, false));
}

TEST_F(SessionServicesTest, DiagnosticIdentityAndCanvasMark) {
  auto a = Record("a", "rdp", doc);
  auto bb = Record("bb", "stream", doc);
  auto theirs = Record("ccc", "rdp", other);
  EXPECT_EQ(services->sessionDiagnostic(doc, "bb").Ordinal, 2u);
  EXPECT_EQ(services->sessionDiagnostic(doc, "ccc").Ordinal, 0u) << "another document's session";
  services->selectDiagnosticCanvas(other, "ccc", true);
  services->selectDiagnosticCanvas(doc, "a", true);
  EXPECT_TRUE(a->diagnosticSelected);
  EXPECT_FALSE(bb->diagnosticSelected);
  services->selectDiagnosticCanvas(doc, "bb", true);
  EXPECT_FALSE(a->diagnosticSelected);
  EXPECT_TRUE(bb->diagnosticSelected);
  services->selectDiagnosticCanvas(doc, "bb", false);
  EXPECT_FALSE(a->diagnosticSelected);
  EXPECT_FALSE(bb->diagnosticSelected);
  EXPECT_TRUE(theirs->diagnosticSelected) << "another document's mark stays";
}

}  // namespace
}  // namespace kiv::clients::desktop
