// The composition's workspace wiring over a real Runtime, domain host and command execution: no
// host and no route without an eligible native engine, the Runtime's placement host and its route
// with one.
#include "cmd/desktop/workspace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/projection.h"
#include "clients/prompts/prompts.h"
#include "clients/providers/providers.h"
#include "clients/uiprocessor/processor_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace cd = clients::desktop;
namespace dc2 = clients::contract::desktopconnectv2;

struct Rig {
  FakeClock clock;
  std::unique_ptr<cd::Runtime> runtime = std::make_unique<cd::Runtime>(clients::currentstate::NewFrontier(), clients::currentstate::NewFrontier());
  std::unique_ptr<cd::DomainHost> host;
  std::unique_ptr<cd::Projection> projection;
  cd::LibraryRead library{{}, 0, Error::New("library unavailable")};
  std::shared_ptr<clients::uiprocessor::NativeDocument> native =
      clients::uiprocessor::testing::Rig::NewDocument(std::make_shared<clients::uiprocessor::testing::FakeWindow>(7, "main"));

  explicit Rig(bool eligible) {
    runtime->Prompts = clients::prompts::Broker::New(nullptr, nullptr, clock);
    runtime->providers = *clients::providers::NewProviderSet("windows", false, false, true);
    runtime->vaultPath = "/nonexistent/vault";
    runtime->SetNativeEngineEligibleForTesting(eligible);
    host = std::make_unique<cd::DomainHost>(*runtime, [this](const std::shared_ptr<cd::Document>& d) { return projection->Parts(d); }, clock);
    projection = std::make_unique<cd::Projection>(*host, [this](const std::shared_ptr<cd::Document>&) { return library; }, clock);
    std::lock_guard lock(runtime->domainHostMu);
    runtime->placement = host.get();
  }
  ~Rig() { host.reset(); }

  dc2::DesktopConnectCommand Ack() const {
    Result<dc2::DesktopConnectCommand> c = dc2::DecodeDesktopConnectCommand(
        R"({"v":3,"messageType":"command","opId":"op-2","command":"workspace.ack","request":{"contextGeneration":)" +
        std::to_string(native->ContextGeneration) +
        R"(,"requestNonce":"n-ack","ack":{"kind":"offer","offerId":"offer-9","appliedSequence":1,"rendererIntent":1,"outcome":"accepted"}}})");
    EXPECT_TRUE(c) << c.error().Text();
    return c.value_or(dc2::DesktopConnectCommand{});
  }
};

std::string Member(const std::optional<json::Value>& reply, const char* name) {
  if (!reply) return "(no member)";
  const json::Value* v = reply->Find(name);
  return v && v->if_string() ? *v->if_string() : "(none)";
}

TEST(DesktopWorkspace, WithoutAnEligibleEngineNothingIsMadeAndWorkspaceCommandsAreRefused) {
  Rig rig(false);
  cd::CommandOperations operations;
  EXPECT_EQ(InstallDesktopWorkspace(*rig.runtime, *rig.host, operations), nullptr);
  EXPECT_FALSE(operations.Workspace);
  cd::CommandExecutor executor(*rig.host, *rig.projection, operations);
  // An engine that becomes eligible later finds no route: the composition decided at its start.
  rig.runtime->SetNativeEngineEligibleForTesting(true);
  Result<dc2::DesktopReplyResult> refused = executor.Execute(Context::Background(), rig.native, rig.Ack());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "WORKSPACE_DISABLED");
}

TEST(DesktopWorkspace, AnEligibleEngineGetsTheRuntimesPlacementHostAndItsRoute) {
  Rig rig(true);
  cd::CommandOperations operations;
  std::shared_ptr<clients::workspace::PlacementHost> placement = InstallDesktopWorkspace(*rig.runtime, *rig.host, operations);
  ASSERT_NE(placement, nullptr);
  ASSERT_TRUE(operations.Workspace);
  EXPECT_TRUE(placement->WorkspaceEnabled());
  placement->SetControlSource([&rig](const Context&, const std::shared_ptr<clients::uiprocessor::NativeDocument>& n, std::string_view) {
    return std::pair<uint64_t, bool>{5, n == rig.native};
  });
  cd::CommandExecutor executor(*rig.host, *rig.projection, operations);
  // The page's ack reaches that host's ledger: no record holds the offer, so "stale" at the
  // control generation the host's source grants.
  Result<dc2::DesktopReplyResult> acked = executor.Execute(Context::Background(), rig.native, rig.Ack());
  ASSERT_TRUE(acked) << acked.error().Text();
  EXPECT_EQ(Member(acked->WorkspaceControl, "outcome"), "stale");
  EXPECT_EQ(Member(acked->WorkspaceControl, "requestNonce"), "n-ack");
  ASSERT_TRUE(acked->WorkspaceControl);
  const json::Value* generation = acked->WorkspaceControl->Find("controlGeneration");
  ASSERT_NE(generation, nullptr);
  EXPECT_EQ(json::Encode(*generation, {}), "5");
  // The engine gone: the same route is refused before the ledger.
  rig.runtime->SetNativeEngineEligibleForTesting(false);
  Result<dc2::DesktopReplyResult> off = executor.Execute(Context::Background(), rig.native, rig.Ack());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Text(), "WORKSPACE_DISABLED");
}

}  // namespace
}  // namespace kiv::cmd::desktop
