// The desktop runtime's answers about a task's target, over a real Runtime and session manager
// whose sessions are scripted engines.
#include "clients/aitasks/readiness.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "clients/currentstate/frontier.h"
#include "clients/engine/engine_testing.h"
#include "clients/providers/providers.h"
#include "clients/sessions/sessions_testing.h"

namespace kiv::clients::aitasks {
namespace {

using desktopstate::ErrDocumentAuthorityRevoked;

class FakeTarget final : public automation::Target {
 public:
  explicit FakeTarget(std::string protocol) : protocol_(std::move(protocol)) {}
  Result<std::shared_ptr<automation::Session>> Open(const Context&, uint64_t) override {
    return Fail(Error::New("not opened here"));
  }
  std::string Protocol() override { return protocol_; }

 private:
  std::string protocol_;
};

class FakePresentation final : public taskPresentationOwner {
 public:
  bool current() override { return isCurrent; }
  void regrant() override {}
  std::shared_ptr<focus::AutomationReservation> reserve() override {
    ++reserves;
    return reservation;
  }
  bool visible() override { return isCurrent && isVisible; }

  bool isCurrent = true;
  bool isVisible = true;
  int reserves = 0;
  std::shared_ptr<focus::AutomationReservation> reservation;
};

class NoTasks final : public desktopstate::TaskRuntime {
 public:
  void Close() override {}
  void CancelDocument(const desktopstate::Document&) override {}
  bool ExecutionsFinished() override { return true; }
};

class ReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime_->Sessions = sessions::Manager::NewManager(32, 0, 0);
    Offer(true);
    runtime_->tasks = std::make_shared<NoTasks>();
    runtime_->targetFor = [this](std::shared_ptr<void>) -> std::pair<std::shared_ptr<void>, bool> {
      return {std::make_shared<FakeTarget>(targetProtocol_), true};
    };
    targets_ = std::make_unique<RuntimeTaskTargets>(
        runtime_.get(), [this](const std::shared_ptr<engine::Handle>&, const std::shared_ptr<desktopstate::Document>&) {
          return ticketed_ ? std::static_pointer_cast<taskPresentationOwner>(presentation_) : nullptr;
        });
  }
  void TearDown() override {
    if (gate_) gate_->Fire();
    // Each engine reports its outcome, so the manager's close observes them all at once.
    std::lock_guard hold(handlesMu_);
    for (auto& h : handles_) h->Finish(std::nullopt);
    runtime_->Sessions->Close();
  }

  void Offer(bool vnc) {
    auto set = providers::NewProviderSet("linux", true, vnc, true);
    ASSERT_TRUE(set) << set.error().Text();
    runtime_->providers = *set;
  }

  // Connects a session of `document` whose record names `provider`; waits for "connected" unless
  // the opens are held.
  std::string Connect(const std::shared_ptr<desktopstate::Document>& document, const std::string& provider,
                      bool ruri = false, bool held = false) {
    if (held) gate_ = std::make_shared<sync::Signal>();
    sessions::Owner owner{document->ID, document->Epoch, [document] { return document->Current(); }};
    auto made = runtime_->Sessions->Connect(Context::Background(),
                                            sessions::ConnectRequest{owner, "op-" + std::to_string(++ops_), Factory()});
    EXPECT_TRUE(made) << made.error().Text();
    if (!made) return "";
    auto meta = std::make_shared<desktopstate::sessionMeta>();
    meta->id = made->ID;
    meta->provider = provider;
    meta->document = document;
    meta->ruri = ruri;
    runtime_->mu.Lock();
    runtime_->records[made->ID] = meta;
    runtime_->mu.Unlock();
    if (!held) {
      EXPECT_TRUE(sessions::Eventually([&] {
        auto s = runtime_->Sessions->Snapshot(made->ID);
        return s && s->State == "connected";
      }));
    }
    return made->ID;
  }
  sessions::Factory Factory() {
    // The open runs on the manager's task: it keeps its own gate and capabilities.
    return [this, gate = gate_,
            automation = automation_](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
      return std::shared_ptr<engine::SessionEngine>(std::make_shared<engine::ScriptedEngine>(
          [this, gate, automation](const Context& ctx) -> Result<std::shared_ptr<engine::Handle>> {
            if (gate) {
              if (Status s = gate->Wait(ctx); !s) return Fail(s.error());
            }
            auto h = std::make_shared<engine::ScriptedHandle>(
                std::string(engine::kSurfaceCanvas), engine::Capabilities{false, true, true, true, automation});
            std::lock_guard hold(handlesMu_);
            handles_.push_back(h);
            return std::shared_ptr<engine::Handle>(h);
          }));
    };
  }

  std::unique_ptr<desktopstate::Runtime> runtime_;
  std::unique_ptr<RuntimeTaskTargets> targets_;
  std::shared_ptr<FakePresentation> presentation_ = std::make_shared<FakePresentation>();
  std::shared_ptr<desktopstate::Document> document_ = desktopstate::NewDocument("doc-1", 1, nullptr);
  std::shared_ptr<sync::Signal> gate_;  // while set, opens wait on it
  std::mutex handlesMu_;
  std::vector<std::shared_ptr<engine::ScriptedHandle>> handles_;
  std::string targetProtocol_ = "vnc";
  bool ticketed_ = true;
  bool automation_ = true;
  int ops_ = 0;
};

TEST_F(ReadinessTest, ProtocolsOfferOnlyVNCAndOnlyWhenTheProviderSetDoes) {
  EXPECT_EQ(targets_->AutomationProtocols(), std::vector<std::string>{"vnc"});
  EXPECT_TRUE(targets_->automationProtocolAvailable("vnc"));
  // Even with the native engine admitted, RDP and Stream are not in the list.
  runtime_->rdpEnabled = true;
  runtime_->nativeEngineAdmitted = true;
  EXPECT_FALSE(targets_->automationProtocolAvailable("rdp"));
  EXPECT_FALSE(targets_->automationProtocolAvailable("stream"));
  EXPECT_FALSE(targets_->automationProtocolAvailable("ssh"));
  Offer(false);
  EXPECT_TRUE(targets_->AutomationProtocols().empty());
  EXPECT_FALSE(targets_->automationProtocolAvailable("vnc"));
  runtime_->providers = providers::ProviderSet{};
  EXPECT_TRUE(targets_->AutomationProtocols().empty()) << "an unconfigured set offers nothing";
}

struct ReadinessCase {
  const char* name;
  std::string provider = "vnc";
  bool ruri = false;
  bool held = false;  // still connecting
  bool ticketed = true;
  bool tasks = true;
  bool vncOffered = true;
  bool automation = true;
  std::string targetProtocol = "vnc";
  bool ready = false;
  std::string reason;
  std::string protocol = "vnc";
};

TEST_F(ReadinessTest, TheFirstMatchingRowDecides) {
  const std::vector<ReadinessCase> cases = {
      {.name = "connected vnc with a viewer ticket", .ready = true},
      {.name = "no task runtime", .tasks = false, .reason = "tasksUnavailable"},
      {.name = "no vnc offered and so no task runtime", .tasks = false, .vncOffered = false,
       .reason = "tasksUnavailable"},
      {.name = "no task runtime outranks connecting", .held = true, .tasks = false, .reason = "tasksUnavailable"},
      {.name = "vnc still connecting", .held = true, .reason = "notConnected"},
      {.name = "vnc not offered", .vncOffered = false, .reason = "protocolUnsupported"},
      {.name = "connected rdp", .provider = "rdp", .reason = "protocolUnsupported", .protocol = "rdp"},
      {.name = "connected stream", .provider = "stream", .reason = "protocolUnsupported", .protocol = "rdp"},
      {.name = "vnc over the link", .ruri = true, .reason = "sessionUnavailable"},
      {.name = "viewer without a ticket", .ticketed = false, .reason = "sessionUnavailable"},
      {.name = "engine without automation", .automation = false, .reason = "sessionUnavailable"},
      {.name = "target of another protocol", .targetProtocol = "rdp", .reason = "sessionUnavailable"},
  };
  for (const ReadinessCase& c : cases) {
    SCOPED_TRACE(c.name);
    Offer(c.vncOffered);
    runtime_->tasks = c.tasks ? std::make_shared<NoTasks>() : nullptr;
    ticketed_ = c.ticketed;
    automation_ = c.automation;
    targetProtocol_ = c.targetProtocol;
    gate_.reset();
    const std::string id = Connect(document_, c.provider, c.ruri, c.held);
    ASSERT_FALSE(id.empty());
    Result<AutomationReadiness> got = targets_->Readiness(document_, id);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->SessionID, id);
    EXPECT_EQ(got->Generation, runtime_->Sessions->Snapshot(id)->Generation);
    EXPECT_NE(got->Generation, 0u);
    EXPECT_EQ(got->Protocol, c.protocol);
    EXPECT_EQ(got->Ready, c.ready);
    EXPECT_EQ(got->Reason, c.reason);
    if (gate_) gate_->Fire();
  }
}

TEST_F(ReadinessTest, SessionsTheDocumentDoesNotOwnAreRefused) {
  auto other = desktopstate::NewDocument("doc-2", 1, nullptr);
  const std::string theirs = Connect(other, "vnc");
  const std::string terminal = Connect(document_, "ssh");
  const std::string mine = Connect(document_, "vnc");
  ASSERT_TRUE(targets_->Readiness(document_, mine));
  for (const std::string& id : {theirs, terminal, std::string("unknown"), std::string()}) {
    SCOPED_TRACE(id);
    Result<AutomationReadiness> got = targets_->Readiness(document_, id);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameAs(ErrDocumentAuthorityRevoked()));
  }
  EXPECT_FALSE(targets_->Readiness(nullptr, mine));
  document_->Revoke();
  Result<AutomationReadiness> revoked = targets_->Readiness(document_, mine);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().SameAs(ErrDocumentAuthorityRevoked()));
}

TEST_F(ReadinessTest, TheReplyOmitsAnEmptyReason) {
  AutomationReadiness ready{"s-1", 3, "vnc", true, ""};
  EXPECT_EQ(json::Encode(AutomationReadinessJSON(ready), {}),
            R"({"sessionId":"s-1","generation":3,"protocol":"vnc","ready":true})");
  AutomationReadiness refused{"s-1", 3, "rdp", false, "protocolUnsupported"};
  EXPECT_EQ(json::Encode(AutomationReadinessJSON(refused), {}),
            R"({"sessionId":"s-1","generation":3,"protocol":"rdp","ready":false,"reason":"protocolUnsupported"})");
}

TEST_F(ReadinessTest, AnOwnedTargetStaysCurrentUntilItsSessionOrViewerChanges) {
  const std::string id = Connect(document_, "vnc");
  const uint64_t generation = runtime_->Sessions->Snapshot(id)->Generation;
  Result<ownedTarget> target = targets_->OwnedAutomationTarget(document_, id, generation);
  ASSERT_TRUE(target) << target.error().Text();
  EXPECT_EQ(target->provider, "vnc");
  EXPECT_EQ(target->session, id);
  EXPECT_EQ(target->generation, generation);
  EXPECT_FALSE(target->ruri);
  ASSERT_TRUE(target->retirement.Done);
  EXPECT_EQ(target->presentation, presentation_);
  EXPECT_TRUE(targets_->automationTargetCurrentDiagnostic(nullptr, *target));
  EXPECT_TRUE(targets_->automationTargetVisibleDiagnostic(nullptr, *target));

  // A generation the session does not have is no target at all.
  Result<ownedTarget> stale = targets_->OwnedAutomationTarget(document_, id, generation + 1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameAs(ErrDocumentAuthorityRevoked()));

  // The reservation goes through the viewer only while the target is current.
  EXPECT_EQ(targets_->reserveTaskInput(*target), nullptr);
  EXPECT_EQ(presentation_->reserves, 1);
  presentation_->isVisible = false;
  EXPECT_TRUE(targets_->automationTargetCurrentDiagnostic(nullptr, *target));
  EXPECT_FALSE(targets_->automationTargetVisibleDiagnostic(nullptr, *target));
  presentation_->isCurrent = false;
  EXPECT_FALSE(targets_->automationTargetCurrentDiagnostic(nullptr, *target));
  EXPECT_EQ(targets_->reserveTaskInput(*target), nullptr);
  EXPECT_EQ(presentation_->reserves, 1) << "a target that is not current reserves nothing";
  presentation_->isCurrent = true;

  // A changed record (another provider, a link session) is no longer this target.
  ownedTarget changed = *target;
  changed.provider = "rdp";
  EXPECT_FALSE(targets_->automationTargetCurrentDiagnostic(nullptr, changed));
  changed = *target;
  changed.generation = generation + 1;
  EXPECT_FALSE(targets_->automationTargetCurrentDiagnostic(nullptr, changed)) << "a reconnected session";

  // The session ending makes it stale.
  sessions::Owner owner{document_->ID, document_->Epoch, [d = document_] { return d->Current(); }};
  ASSERT_TRUE(runtime_->Sessions->Disconnect(Context::Background(), owner, id, generation));
  EXPECT_FALSE(targets_->automationTargetCurrentDiagnostic(nullptr, *target));
}

TEST_F(ReadinessTest, ARevokedDocumentOrAClosedRuntimeEndsTheTarget) {
  const std::string id = Connect(document_, "vnc");
  const uint64_t generation = runtime_->Sessions->Snapshot(id)->Generation;
  Result<ownedTarget> target = targets_->OwnedAutomationTarget(document_, id, generation);
  ASSERT_TRUE(target) << target.error().Text();
  runtime_->mu.Lock();
  runtime_->closed = true;
  runtime_->mu.Unlock();
  EXPECT_FALSE(targets_->automationTargetCurrentDiagnostic(nullptr, *target));
  EXPECT_FALSE(targets_->OwnedAutomationTarget(document_, id, generation));
  runtime_->mu.Lock();
  runtime_->closed = false;
  runtime_->mu.Unlock();
  EXPECT_TRUE(targets_->automationTargetCurrentDiagnostic(nullptr, *target));
  document_->Revoke();
  EXPECT_FALSE(targets_->automationTargetCurrentDiagnostic(nullptr, *target));
}

TEST_F(ReadinessTest, TheEnvironmentKeepsOnlyItsOwnTaskRuntimeAndRefusesWithoutHooks) {
  RuntimeTaskEnvironment env(runtime_.get(), nullptr, {});
  auto mine = std::make_shared<NoTasks>();
  auto other = std::make_shared<NoTasks>();
  env.InstallTaskRuntime(mine);
  EXPECT_EQ(runtime_->tasks, mine);
  env.clearTaskRuntime(other.get());
  EXPECT_EQ(runtime_->tasks, mine) << "another runtime's close leaves this one";
  env.clearTaskRuntime(mine.get());
  EXPECT_EQ(runtime_->tasks, nullptr);

  EXPECT_EQ(env.AutomationProtocols(), std::vector<std::string>{"vnc"});
  EXPECT_TRUE(env.EnableUUIDSessionIDs());
  NativeRef native = std::make_shared<int>(1);
  Result<std::shared_ptr<desktopstate::Document>> found = env.document(native);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().SameAs(ErrDocumentAuthorityRevoked()));
  EXPECT_FALSE(env.nativeCurrent(native));
  EXPECT_FALSE(env.VaultOpen());
  EXPECT_FALSE(env.BindTaskStart(Context::Background(), "run", [] {}, [] { return Event{}; }));
  EXPECT_FALSE(env.taskResponseSurfaceCurrent("run", aiv3::TaskRequest{}));

  // Once a session has been issued an id, the manager keeps its id form.
  Connect(document_, "vnc");
  EXPECT_FALSE(env.EnableUUIDSessionIDs());
  {
    std::lock_guard hold(handlesMu_);
    for (auto& h : handles_) h->Finish(std::nullopt);
    handles_.clear();
  }
  runtime_->Sessions->Close();
  runtime_->Sessions.reset();
  EXPECT_TRUE(env.AutomationProtocols().empty()) << "no session manager, no protocols";
  EXPECT_FALSE(env.EnableUUIDSessionIDs());
  runtime_->Sessions = sessions::Manager::NewManager(32, 0, 0);
}

}  // namespace
}  // namespace kiv::clients::aitasks
