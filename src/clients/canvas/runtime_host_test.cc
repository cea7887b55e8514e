#include "clients/canvas/runtime_host.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/document.h"
#include "clients/engine/diagnostic.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::canvas {
namespace {

struct InlineBackend final : canvasBackend {
  Result<std::shared_ptr<canvasSurface>> Attach(uintptr_t, const std::shared_ptr<CanvasSessionHandle>&, int32_t, int32_t) override {
    return Fail(Error::New("none"));
  }
  Status Dispatch(std::function<Status()> fn) override { return fn(); }
  Result<canvasGeometry> Geometry(uintptr_t) override { return Fail(Error::New("none")); }
  Result<std::function<void()>> Observe(uintptr_t, std::function<void()>) override { return std::function<void()>(); }
};

struct ClosingSurface final : canvasSurface {
  int closes = 0;
  Status Close() override {
    ++closes;
    return Ok();
  }
  Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
};

std::unique_ptr<desktopstate::Runtime> OpenRuntime() {
  auto runtime = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
  return runtime;
}

TEST(CanvasRuntimeHost, NotMadeWhileNoNativeEngineIsEligible) {
  FakeClock clock;
  auto runtime = OpenRuntime();
  ASSERT_FALSE(runtime->nativeEngineEligible());
  EXPECT_EQ(InstallCanvasCoordinator(*runtime, std::make_shared<InlineBackend>(), clock), nullptr);
  EXPECT_EQ(runtime->RDPState().canvas, nullptr);
  runtime->Close();
}

TEST(CanvasRuntimeHost, InstalledWhenEligibleAndRevokedThroughTheRuntime) {
  FakeClock clock;
  auto runtime = OpenRuntime();
  runtime->SetNativeEngineEligibleForTesting(true);
  std::shared_ptr<canvasCoordinator> coordinator = InstallCanvasCoordinator(*runtime, std::make_shared<InlineBackend>(), clock);
  ASSERT_NE(coordinator, nullptr);
  EXPECT_EQ(runtime->RDPState().canvas, coordinator);

  auto document = desktopstate::NewDocument("d", 1, nullptr);
  ASSERT_TRUE(runtime->admit(document));
  RuntimeCanvasSessions sessions(*runtime);
  EXPECT_TRUE(sessions.DocumentCurrent({"d", 1}));
  EXPECT_FALSE(sessions.DocumentCurrent({"d", 2}));
  EXPECT_FALSE(sessions.rdpCanvasGenerationCurrent({"d", 1}, "no-such-session", 1));

  auto entry = std::make_shared<canvasEntry>();
  entry->sessionID = "s";
  entry->generation = 1;
  auto surface = std::make_shared<ClosingSurface>();
  entry->surface = surface;
  ASSERT_TRUE(coordinator->enrollCanvas({"d", 1}, entry, kRoleCandidate));
  coordinator->InstallEntry(entry);
  runtime->Revoke(document);
  EXPECT_EQ(surface->closes, 1);
  EXPECT_EQ(coordinator->held().entries, 0u);
  runtime->Close();
}

struct EventTasks final : desktopstate::TaskRuntime {
  std::vector<std::string> events;
  void Close() override {}
  void CancelDocument(const desktopstate::Document&) override {}
  bool ExecutionsFinished() override { return true; }
  void sessionDiagnostic(const sessions::Event& event) override { events.push_back(event.Snapshot.ID); }
};

// The coordinator's admission is the Runtime's (a suspended Runtime refuses), and its session
// events reach the Runtime's task runtime.
TEST(CanvasRuntimeHost, AdmissionAndTaskEventsAreTheRuntimes) {
  auto runtime = OpenRuntime();
  auto document = desktopstate::NewDocument("d", 1, nullptr);
  ASSERT_TRUE(runtime->admit(document));
  RuntimeCanvasSessions sessions(*runtime);
  EXPECT_TRUE(sessions.Admit({"d", 1}));
  Status other = sessions.Admit({"d", 2});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  runtime->mu.Lock();
  runtime->suspended = true;
  runtime->mu.Unlock();
  Status suspended = sessions.Admit({"d", 1});
  ASSERT_FALSE(suspended);
  EXPECT_EQ(suspended.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  runtime->mu.Lock();
  runtime->suspended = false;
  runtime->mu.Unlock();

  sessions.TaskSessionEvent({});  // no task runtime: nothing to hand it to
  auto tasks = std::make_shared<EventTasks>();
  runtime->tasks = tasks;
  sessions::Event event;
  event.Snapshot.ID = "s";
  sessions.TaskSessionEvent(event);
  EXPECT_EQ(tasks->events, (std::vector<std::string>{"s"}));
  runtime->Close();
}

// A canvas effect runs only for a current document (directly, without a presentation binding)
// and answers the effect's own error; once the document is revoked it does not run.
TEST(CanvasRuntimeHost, CanvasEffectsRunOnlyForACurrentDocument) {
  auto runtime = OpenRuntime();
  auto document = desktopstate::NewDocument("d", 1, nullptr);
  ASSERT_TRUE(runtime->admit(document));
  RuntimeCanvasSessions sessions(*runtime);
  int ran = 0;
  auto effect = [&]() -> Status {
    ++ran;
    return Fail(Error::New("effect failed"));
  };
  Status s = sessions.ExecuteCanvasEffect({"d", 1}, effect);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "effect failed");
  EXPECT_EQ(ran, 1);
  for (CanvasDocument d : {CanvasDocument{"d", 2}, CanvasDocument{"other", 1}}) {
    Status refused = sessions.ExecuteCanvasEffect(d, effect);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  }
  document->Revoke();
  Status revoked = sessions.ExecuteCanvasEffect({"d", 1}, effect);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(ran, 1);
  runtime->Close();
}

// Each answer of the canvas eligibility writes its line: refused on authority, refused on the
// Runtime's ownership of the session, or decided by the session manager's snapshot.
TEST(CanvasRuntimeHost, EligibilityLines) {
  std::mutex mu;
  std::vector<std::string> lines;
  engine::ProcessSessionTraces().SetLogger([&](std::string_view format, std::span<const engine::DiagnosticValue> values) {
    std::lock_guard g(mu);
    lines.push_back(engine::FormatDiagnostic(format, values));
  });
  auto last = [&] {
    EXPECT_TRUE(engine::ProcessSessionTraces().Writer().Flush(std::chrono::seconds(10)));
    std::lock_guard g(mu);
    return lines.empty() ? std::string() : lines.back();
  };
  auto runtime = OpenRuntime();
  auto document = desktopstate::NewDocument("d", 1, nullptr);
  ASSERT_TRUE(runtime->admit(document));
  RuntimeCanvasSessions sessions(*runtime);

  EXPECT_FALSE(sessions.rdpCanvasGenerationCurrent({"d", 2}, "s", 1));
  std::string line = last();
  EXPECT_EQ(line.rfind("coordinator.eligible result=0 runtime=0x", 0), 0u) << line;
  EXPECT_NE(line.find("document=0x0 session-set=true generation=1 current=false reason=authority"), std::string::npos) << line;

  EXPECT_FALSE(sessions.rdpCanvasGenerationCurrent({"d", 1}, "s", 1));
  EXPECT_EQ(last(), "coordinator.eligible result=0 session-set=true generation=1 record=0x0 provider= reason=runtime-ownership");

  auto record = std::make_shared<desktopstate::sessionMeta>();
  record->id = "s";
  record->provider = "vnc";
  record->document = document;
  runtime->records["s"] = record;
  EXPECT_FALSE(sessions.rdpCanvasGenerationCurrent({"d", 1}, "s", 1));
  line = last();
  EXPECT_NE(line.find("provider=vnc reason=runtime-ownership"), std::string::npos) << line;

  record->provider = "rdp";
  EXPECT_FALSE(sessions.rdpCanvasGenerationCurrent({"d", 1}, "s", 1));
  EXPECT_EQ(last(),
            "coordinator.eligible result=false session-set=true requested-generation=1 snapshot-ok=false snapshot-generation=0 state= "
            "surface= canvas=false input=false");
  engine::ProcessSessionTraces().SetLogger(nullptr);
  runtime->records.clear();
  runtime->Close();
}

}  // namespace
}  // namespace kiv::clients::canvas
