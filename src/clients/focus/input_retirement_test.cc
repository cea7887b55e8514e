// Input owners fed from the session manager's input retirement: a lease's release is proved once
// the manager has observed the session handle's outcome, and a reservation retires an unsettled
// owner by ending that handle.
#include <gtest/gtest.h>

#include "clients/focus/arbiter.h"
#include "clients/focus/arbiter_testing.h"

namespace kiv::clients::focus {

using sessions::CompletionState;
using sessions::Eventually;
using sessions::ResourceIdentity;

namespace {

using engine::Outcome;
using sessions::HandleFactory;
using sessions::TestOwner;

class FocusInputRetirement : public ::testing::Test {
 protected:
  void SetUp() override {
    m = sessions::Manager::NewManager(0, 0, 0, clock);
    auto r = m->Connect(ctx, sessions::ConnectRequest{document.Get(), "op", handles.Get()});
    ASSERT_TRUE(r);
    id = r->ID;
    ASSERT_TRUE(Eventually([&] { return m->Snapshot(id)->State == "connected"; }));
    handle = handles.At(0);
    auto captured = m->CaptureInputRetirement(document.document, document.epoch, document.Get().Valid, id, 1);
    ASSERT_TRUE(captured);
    retirement = *captured;
  }
  // The session pane's input owner, as the composition builds it: with the release of held input
  // given by `script`, or without one.
  InputOwner PaneOwner(std::shared_ptr<ScriptedRelease> script = nullptr) const {
    InputOwner o = script ? ScriptedOwner(document.document, document.epoch, id, 1, script)
                          : VisibleOwner(document.document, document.epoch, id, 1);
    o.InputTerminal = retirement.Done;
    o.TerminateInput = [r = retirement] { return r.Terminate(); };
    return o;
  }
  bool Unsettled(const ResourceIdentity& identity) {
    for (const CleanupOutcome& c : arbiter.CustodySnapshot().Unsettled) {
      if (c.Identity == identity) return true;
    }
    return false;
  }

  FakeClock clock;
  Context ctx = Context::Background(clock);
  TestOwner document{"doc-a"};
  HandleFactory handles;
  std::unique_ptr<sessions::Manager> m;
  FocusArbiter arbiter{clock};
  std::string id;
  std::shared_ptr<engine::ScriptedHandle> handle;
  sessions::InputRetirement retirement;
};

TEST_F(FocusInputRetirement, ReleaseIsProvedWhenTheHandlesOutcomeIsObserved) {
  std::optional<InputLease> lease = arbiter.Grant(PaneOwner());
  ASSERT_TRUE(lease);
  const ResourceIdentity identity = lease->Identity();
  ReleaseReport report = lease->RevokeCompleted(ctx);
  // Nothing proves the release while the session's input path may still act.
  EXPECT_EQ(report.Outcome.InputReleased.State, CompletionState::kUnsupported);
  EXPECT_TRUE(Unsettled(identity));
  // The session fails: its handle is retired and closed, but its outcome is not in yet.
  ASSERT_TRUE(m->Fail(ctx, document.Get(), id, 1, Outcome{"KIV_RURI_TRANSPORT_LOST", {}}));
  EXPECT_EQ(handle->Closes(), 1);
  EXPECT_FALSE(retirement.Done->Fired());
  EXPECT_TRUE(Unsettled(identity));
  handle->Finish(Outcome{"closed", {}});
  ASSERT_TRUE(Eventually([&] { return !Unsettled(identity); }));
  EXPECT_TRUE(retirement.Done->Fired());
}

TEST_F(FocusInputRetirement, RetireUnsettledEndsTheSessionsHandle) {
  // The pane's release of held input fails.
  auto failing = std::make_shared<ScriptedRelease>();
  failing->fail = true;
  ASSERT_TRUE(arbiter.Grant(PaneOwner(failing)));
  // The automation reservation takes input from the pane; the release stays unproved.
  auto reservation = arbiter.ReserveAutomationOwned(VisibleOwner(document.document, document.epoch, id, 1));
  ASSERT_NE(reservation, nullptr);
  ASSERT_TRUE(Eventually([&] { return failing->calls.load() == 1 && arbiter.ReleasesInFlightForTesting() == 0; }));
  ASSERT_EQ(arbiter.CustodySnapshot().Unsettled.size(), 1u);
  auto terminals = reservation->RetireUnsettled();
  ASSERT_TRUE(terminals);
  ASSERT_EQ(terminals->size(), 1u);
  EXPECT_EQ((*terminals)[0], retirement.Done);
  // The termination closed the manager's handle; its engine then reports the end.
  ASSERT_TRUE(Eventually([&] { return handle->Closes() == 1; }));
  EXPECT_EQ(m->Snapshot(id)->State, "connected");
  handle->Finish(Outcome{"closed", {}});
  ASSERT_TRUE((*terminals)[0]->Wait(ctx));
  EXPECT_EQ(m->Snapshot(id)->State, "closed");
  ASSERT_TRUE(Eventually([&] { return arbiter.CustodySnapshot().Unsettled.empty(); }));
  EXPECT_TRUE(reservation->ReleaseJoined(ctx));
}

}  // namespace
}  // namespace kiv::clients::focus
