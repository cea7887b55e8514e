#include "clients/desktopstate/runtime.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/sync/ranked_mutex.h"
#include "clients/currentstate/frontier.h"
#include "clients/engine/engine.h"
#include "clients/localattach/broker.h"
#include "clients/localattach/terminal/server.h"
#include "clients/localattach/vnc/server.h"
#include "clients/prompts/prompts.h"
#include "clients/providers/providers.h"

namespace kiv::clients::desktopstate {
namespace {

std::unique_ptr<Runtime> OpenRuntime() {
  auto runtime = std::make_unique<Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
  return runtime;
}

TEST(RuntimeAdmissionTest, AtMostEightCurrentDocumentsAndStaleOnesMakeRoom) {
  auto runtime = OpenRuntime();
  std::vector<std::shared_ptr<Document>> admitted;
  for (int i = 0; i < 8; ++i) {
    admitted.push_back(NewDocument("d" + std::to_string(i), 1, nullptr));
    ASSERT_TRUE(runtime->admit(admitted.back())) << i;
  }
  auto ninth = NewDocument("d8", 1, nullptr);
  Status refused = runtime->admit(ninth);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrDocumentAuthorityRevoked()));
  EXPECT_TRUE(runtime->admit(admitted[3])) << "an admitted current document is admitted again with 8 present";

  admitted[5]->Revoke();
  EXPECT_TRUE(runtime->admit(ninth)) << "a document that stopped being current is removed first";
  EXPECT_EQ(runtime->documents.size(), 8u);
  EXPECT_FALSE(runtime->documents.contains(admitted[5]));
  // Admission captured the document's retirement access from this Runtime's manager.
  EXPECT_TRUE(ninth->RetirementAccess());
  EXPECT_EQ(ninth->retirementManager, runtime->Sessions.get());
}

TEST(RuntimeAdmissionTest, RefusesWhileSuspendedClosedOrForAnotherManager) {
  auto revoked_document = NewDocument("gone", 1, nullptr);
  revoked_document->Revoke();
  struct Row {
    const char* name;
    std::function<void(Runtime&, std::shared_ptr<Document>&)> arrange;
  } rows[] = {
      {"suspended", [](Runtime& r, std::shared_ptr<Document>&) { r.suspended = true; }},
      {"closed", [](Runtime& r, std::shared_ptr<Document>&) { r.Close(); }},
      {"not current", [&](Runtime&, std::shared_ptr<Document>& d) { d = revoked_document; }},
      {"absent", [](Runtime&, std::shared_ptr<Document>& d) { d = nullptr; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto runtime = OpenRuntime();
    auto document = NewDocument("d", 1, nullptr);
    row.arrange(*runtime, document);
    Status result = runtime->admit(document);
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), ErrDocumentAuthorityRevoked()));
    EXPECT_TRUE(runtime->documents.empty());
  }

  // A document admitted by one Runtime's manager is refused by another's.
  auto first = OpenRuntime();
  auto second = OpenRuntime();
  auto document = NewDocument("d", 1, nullptr);
  ASSERT_TRUE(first->admit(document));
  Status foreign = second->admit(document);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), ErrDocumentAuthorityRevoked()));
}

// Fakes of the neighbours Close ends, each writing its step into one log.
struct CloseLog {
  std::vector<std::string> steps;
  // When set, what the canvas close and the link vault lock see of the other components.
  std::function<std::string()> state;
  std::vector<std::string> states;
  void See(const std::string& step) {
    if (state) states.push_back(step + " " + state());
  }
};

struct FakeVaultAuto final : VaultAutoRuntime {
  explicit FakeVaultAuto(CloseLog& log) : log(log) {}
  std::shared_ptr<sync::Signal> Retire() override {
    log.steps.push_back("vault-auto");
    auto done = std::make_shared<sync::Signal>();
    done->Fire();
    return done;
  }
  CloseLog& log;
};

struct FakeExposure final : RuzOzarPairingExposure {
  explicit FakeExposure(CloseLog& log) : log(log) {}
  void Close() override { log.steps.push_back("exposure"); }
  void Retire() override { log.steps.push_back("exposure-retired"); }
  std::optional<std::string> CurrentPairingState() override { return std::nullopt; }
  CloseLog& log;
};

struct FakeTasks final : TaskRuntime {
  explicit FakeTasks(CloseLog& log) : log(log) {}
  void Close() override { log.steps.push_back("tasks"); }
  void CancelDocument(const Document& document) override { log.steps.push_back("cancel-task " + document.ID); }
  bool ExecutionsFinished() override { return true; }
  CloseLog& log;
};

struct FakeCanvas final : CanvasHost {
  explicit FakeCanvas(CloseLog& log) : log(log) {}
  void Close() override {
    log.steps.push_back("canvas");
    log.See("canvas");
  }
  Status CloseError() override { return Fail(Error::New("canvas close failed")); }
  void Revoke(const std::string& document, std::uint64_t) override { log.steps.push_back("canvas-revoke " + document); }
  CloseLog& log;
};

struct FakeMetadata final : SyncAccountCustody {
  explicit FakeMetadata(CloseLog& log) : log(log) {}
  void closeDeviceMetadata() override { log.steps.push_back("device-metadata"); }
  CloseLog& log;
};

struct FakeAuthority final : DeviceAuthority {
  explicit FakeAuthority(CloseLog& log) : log(log) {}
  void retire() override { log.steps.push_back("device-authority"); }
  CloseLog& log;
};

struct FakePurge final : DevicePurgeWorker {
  explicit FakePurge(CloseLog& log) : log(log) {}
  void cancel() override { log.steps.push_back("purge-cancel"); }
  std::shared_ptr<sync::Signal> done() override { return done_; }
  void kick() override {}
  CloseLog& log;
  std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
};

struct FakeLinkVault final : CustodyServices {
  explicit FakeLinkVault(CloseLog& log) : log(log) {}
  Result<std::shared_ptr<VaultAutoRuntime>> NewVaultAuto(Runtime&, std::shared_ptr<void>) override { return nullptr; }
  Result<std::shared_ptr<LocalVaultCustody>> newLocalVaultCustody(const std::string&, std::shared_ptr<void>) override {
    return nullptr;
  }
  std::shared_ptr<DeviceMetadataSecrets> DeviceMetadataSecretsFor(const std::string&) override { return nullptr; }
  Result<std::shared_ptr<DeviceAuthority>> newDeviceAuthority(const std::string&,
                                                              std::shared_ptr<DeviceMetadataSecrets>) override {
    return nullptr;
  }
  Result<std::shared_ptr<SyncAccountCustody>> newSharedSyncAccountCustody(
      const std::string&, std::shared_ptr<DeviceAuthority>, std::shared_ptr<DeviceMetadataSecrets>) override {
    return nullptr;
  }
  std::shared_ptr<DevicePurgeWorker> newDevicePurgeWorker(Runtime&) override { return nullptr; }
  Result<std::shared_ptr<LibraryScopes>> NewLibraryScopes(std::shared_ptr<SyncAccountCustody>,
                                                          std::shared_ptr<DeviceAuthority>) override {
    return nullptr;
  }
  Status lockRuzOzarVault(Runtime&) override {
    log.steps.push_back("link-vault");
    log.See("link-vault");
    return Fail(Error::New("link vault lock failed"));
  }
  CloseLog& log;
};

TEST(RuntimeCloseTest, ClosesInItsOrderOnceAndJoinsTheErrors) {
  CloseLog log;
  FakeLinkVault custody(log);
  auto runtime = OpenRuntime();
  runtime->custody = &custody;
  runtime->vaultAuto = std::make_shared<FakeVaultAuto>(log);
  runtime->ruzOzarExposures.insert(std::make_shared<FakeExposure>(log));
  runtime->tasks = std::make_shared<FakeTasks>(log);
  runtime->Canvas = std::make_shared<FakeCanvas>(log);
  runtime->permissionsMetadata = std::make_shared<FakeMetadata>(log);
  runtime->device = std::make_shared<FakeAuthority>(log);
  runtime->devicePurge = std::make_shared<FakePurge>(log);
  runtime->retireLoginWrites = [&] { log.steps.push_back("login-writes"); };
  auto document = NewDocument("d", 1, nullptr);
  ASSERT_TRUE(runtime->admit(document));
  document->OnRetired([&] { log.steps.push_back("document"); });

  EXPECT_TRUE(runtime->CloseError()) << "no close error before closing";
  runtime->Close();
  std::vector<std::string> want = {"vault-auto", "vault-auto", "purge-cancel", "login-writes", "document",
                                   "exposure",   "tasks",      "canvas",       "link-vault",   "vault-auto",
                                   "device-metadata", "device-authority"};
  EXPECT_EQ(log.steps, want);
  EXPECT_FALSE(document->Current());

  Status joined = runtime->CloseError();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().Text(), "canvas close failed\nlink vault lock failed");

  log.steps.clear();
  runtime->Close();
  EXPECT_EQ(log.steps, std::vector<std::string>{"vault-auto"})
      << "a second Close only repeats the non-waiting unlock stop";
  EXPECT_EQ(runtime->CloseError().error().Text(), "canvas close failed\nlink vault lock failed");
}

// A connected session's handle whose close writes its step into the log.
class LoggedHandle final : public engine::Handle {
 public:
  explicit LoggedHandle(CloseLog& log) : log_(log) {}
  engine::Capabilities Capabilities() override { return {}; }
  Status Close() override {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      log_.steps.push_back("session");
      log_.See("session");
    }
    done_->Close();  // the engine's end: a closed session reports no outcome
    return Ok();
  }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done_; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceTerminal); }

 private:
  CloseLog& log_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<engine::OutcomeQueue> done_ = std::make_shared<engine::OutcomeQueue>(1);
};

class LoggedEngine final : public engine::SessionEngine {
 public:
  explicit LoggedEngine(CloseLog& log) : log_(log) {}
  Result<std::shared_ptr<engine::Handle>> Open(const Context&) override {
    return std::shared_ptr<engine::Handle>(std::make_shared<LoggedHandle>(log_));
  }

 private:
  CloseLog& log_;
};


// The session's state once it is connected, or its last state after 20 s ("" when it has none).
std::string ConnectedState(sessions::Manager& manager, const std::string& id) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<sessions::Snapshot> snap;
  while ((!(snap = manager.Snapshot(id)) || snap->State != sessions::kConnected) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return snap ? snap->State : "";
}

// An attach owner of session "s" of document "d" (epoch 1, generation 1), always current.
localattach::Owner AttachOwner() {
  localattach::Owner owner;
  owner.Document = "d";
  owner.Session = "s";
  owner.Epoch = 1;
  owner.Generation = 1;
  owner.Current = [] { return true; };
  owner.Lifetime = Context::Background();
  return owner;
}
// Steps 8 to 12 with the real components: the prompts broker closes after the canvas host and
// before the sessions; the sessions close while both attach servers still mint tickets; both
// servers are closed before the link vault is locked.
TEST(RuntimeCloseTest, ClosesThePromptsThenTheSessionsThenTheAttachServers) {
  CloseLog log;
  FakeLinkVault custody(log);
  auto runtime = OpenRuntime();
  runtime->custody = &custody;
  runtime->Canvas = std::make_shared<FakeCanvas>(log);
  runtime->Prompts = prompts::Broker::New(nullptr);
  constexpr std::string_view kOrigin = "https://app.kiv.test";
  auto terminal = localattach::terminal::Listen(
      kOrigin, [](const localattach::Owner&) -> Result<std::shared_ptr<engine::Streamable>> {
        return Fail(Error::New("no terminal here"));
      });
  ASSERT_TRUE(terminal) << terminal.error().Text();
  runtime->Terminal = std::move(*terminal);
  auto vnc = localattach::vnc::Listen(
      kOrigin, [](const localattach::Owner&) -> Result<localattach::vnc::LookupResult> {
        return Fail(Error::New("no viewer here"));
      });
  ASSERT_TRUE(vnc) << vnc.error().Text();
  runtime->VNC = std::move(*vnc);

  auto document = NewDocument("d", 1, nullptr);
  ASSERT_TRUE(runtime->admit(document));
  sessions::ConnectRequest request;
  request.Owner = sessions::Owner{document->ID, document->Epoch, [document] { return document->Current(); }};
  request.OpID = "op-1";
  request.NewEngine = [&log](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
    return std::shared_ptr<engine::SessionEngine>(std::make_shared<LoggedEngine>(log));
  };
  Result<sessions::ConnectResult> started = runtime->Sessions->Connect(document->Context(), request);
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_EQ(ConnectedState(*runtime->Sessions, started->ID), sessions::kConnected);

  const localattach::Owner owner = AttachOwner();
  Runtime* rt = runtime.get();
  log.state = [rt, owner] {
    // With no prompt pending, the broker answers idle until it is closed.
    return std::string("prompts=") + (rt->Prompts->UpdateIdle() ? "open" : "closed") +
           " terminal=" + (rt->Terminal->Broker().Mint(owner) ? "open" : "closed") +
           " vnc=" + (rt->VNC->Broker().MintVNC(owner) ? "open" : "closed");
  };
  ASSERT_EQ(log.state(), "prompts=open terminal=open vnc=open");

  runtime->Close();
  EXPECT_EQ(log.steps, (std::vector<std::string>{"canvas", "session", "link-vault"}));
  EXPECT_EQ(log.states, (std::vector<std::string>{
                            "canvas prompts=open terminal=open vnc=open",
                            "session prompts=closed terminal=open vnc=open",
                            "link-vault prompts=closed terminal=closed vnc=closed",
                        }));
}

// A connected session whose close fails: its end is reported only once the manager holds the
// close's error, so the manager's Close, which waits for the end, has recorded it when it returns.
class FailingCloseHandle final : public engine::Handle {
 public:
  explicit FailingCloseHandle(sessions::Manager& manager) : manager_(manager) {}
  ~FailingCloseHandle() override {
    if (ender_.joinable()) ender_.join();
  }
  engine::Capabilities Capabilities() override { return {}; }
  Status Close() override {
    std::lock_guard lock(mu_);
    if (!ender_.joinable()) {
      ender_ = std::thread([this] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (manager_.CloseError() && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done_->Close();
      });
    }
    return Fail(Error::New("session close failed"));
  }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done_; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceTerminal); }

 private:
  sessions::Manager& manager_;
  std::mutex mu_;
  std::thread ender_;  // guarded by mu_
  std::shared_ptr<engine::OutcomeQueue> done_ = std::make_shared<engine::OutcomeQueue>(1);
};

// Steps 10 and 11 with the real components, each close failing: the session manager's error,
// then the terminal server's, then the VNC server's, one per line; each server is closed all the
// same. Without a VNC server its step adds nothing.
TEST(RuntimeCloseTest, JoinsTheSessionsThenTheTerminalThenTheVNCServersCloseErrors) {
  struct Row {
    const char* name;
    bool vnc;
    std::string want;
  } rows[] = {
      {"both servers", true, "session close failed\nterminal close failed\nvnc close failed"},
      {"no VNC server", false, "session close failed\nterminal close failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto runtime = OpenRuntime();
    constexpr std::string_view kOrigin = "https://app.kiv.test";
    auto terminal = localattach::terminal::Listen(
        kOrigin, [](const localattach::Owner&) -> Result<std::shared_ptr<engine::Streamable>> {
          return Fail(Error::New("no terminal here"));
        });
    ASSERT_TRUE(terminal) << terminal.error().Text();
    (*terminal)->FailCloseForTesting(Error::New("terminal close failed"));
    runtime->Terminal = std::move(*terminal);
    if (row.vnc) {
      auto vnc = localattach::vnc::Listen(
          kOrigin, [](const localattach::Owner&) -> Result<localattach::vnc::LookupResult> {
            return Fail(Error::New("no viewer here"));
          });
      ASSERT_TRUE(vnc) << vnc.error().Text();
      (*vnc)->FailCloseForTesting(Error::New("vnc close failed"));
      runtime->VNC = std::move(*vnc);
    }

    auto document = NewDocument("d", 1, nullptr);
    ASSERT_TRUE(runtime->admit(document));
    sessions::Manager& manager = *runtime->Sessions;
    struct OneHandle final : engine::SessionEngine {
      explicit OneHandle(std::shared_ptr<FailingCloseHandle> h) : h(std::move(h)) {}
      Result<std::shared_ptr<engine::Handle>> Open(const Context&) override {
        return std::shared_ptr<engine::Handle>(h);
      }
      std::shared_ptr<FailingCloseHandle> h;
    };
    auto handle = std::make_shared<FailingCloseHandle>(manager);
    sessions::ConnectRequest request;
    request.Owner = sessions::Owner{document->ID, document->Epoch, [document] { return document->Current(); }};
    request.OpID = "op-1";
    request.NewEngine = [handle](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
      return std::shared_ptr<engine::SessionEngine>(std::make_shared<OneHandle>(handle));
    };
    Result<sessions::ConnectResult> started = manager.Connect(document->Context(), request);
    ASSERT_TRUE(started) << started.error().Text();
    ASSERT_EQ(ConnectedState(manager, started->ID), sessions::kConnected);

    const localattach::Owner owner = AttachOwner();
    ASSERT_TRUE(runtime->Terminal->Broker().Mint(owner));

    runtime->Close();
    Status joined = runtime->CloseError();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().Text(), row.want);
    EXPECT_FALSE(runtime->Terminal->Broker().Mint(owner)) << "the terminal server was left open";
    if (row.vnc) {
      EXPECT_FALSE(runtime->VNC->Broker().MintVNC(owner)) << "the VNC server was left open";
    }
  }
}

TEST(RuntimeCloseTest, CleanCloseLeavesNoError) {
  auto runtime = OpenRuntime();
  runtime->Close();
  EXPECT_TRUE(runtime->CloseError());
  EXPECT_TRUE(runtime->closed);
}

// A chrome owner whose stop answers `done` (none: no signal) and counts the stops.
class FakeChromeOwner final : public WorkspaceChromeOwner {
 public:
  std::shared_ptr<sync::Signal> stopManagerRenewal() override {
    ++stops;
    return done;
  }
  std::shared_ptr<sync::Signal> done = std::make_shared<sync::Signal>();
  int stops = 0;
};

TEST(RuntimeManagerRenewalTest, WithoutAChromeOwnerItAnswersAtOnce) {
  auto runtime = OpenRuntime();
  ASSERT_TRUE(runtime->admit(NewDocument("d", 1, nullptr)));
  int waits = 0;
  Status stopped = runtime->StopManagerRenewals(Context::Background(), [&](const Context&, sync::Signal&) {
    ++waits;
    return Fail(Error::New("waited"));
  });
  EXPECT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(waits, 0);
}

TEST(RuntimeManagerRenewalTest, StopsEveryOwnerFirstThenWaitsForEachAndAnswersTheFirstError) {
  auto runtime = OpenRuntime();
  std::vector<std::shared_ptr<FakeChromeOwner>> owners;
  for (int i = 0; i < 3; ++i) {
    auto document = NewDocument("d" + std::to_string(i), 1, nullptr);
    if (i != 1) {
      owners.push_back(std::make_shared<FakeChromeOwner>());
      document->chrome = owners.back();
    }
    ASSERT_TRUE(runtime->admit(document));
  }
  std::vector<sync::Signal*> waited;
  int stops_at_first_wait = -1;
  Status stopped = runtime->StopManagerRenewals(Context::Background(), [&](const Context&, sync::Signal& done) {
    if (waited.empty()) stops_at_first_wait = owners[0]->stops + owners[1]->stops;
    waited.push_back(&done);
    return Fail(Error::New("wait " + std::to_string(waited.size())));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "wait 1") << "the first wait's error is answered";
  EXPECT_EQ(stops_at_first_wait, 2) << "every owner is stopped before the first wait";
  ASSERT_EQ(waited.size(), 2u) << "each owner's signal is waited for, also after a failed wait";
  std::set<sync::Signal*> signals(waited.begin(), waited.end());
  EXPECT_EQ(signals, (std::set<sync::Signal*>{owners[0]->done.get(), owners[1]->done.get()}));

  // Fired signals with a plain wait: no error.
  for (auto& owner : owners) owner->done->Fire();
  EXPECT_TRUE(runtime->StopManagerRenewals(Context::Background(), nullptr));
}

TEST(RuntimeManagerRenewalTest, AnOwnerThatNeverEndsRunsIntoTheDeadline) {
  FakeClock clock;
  auto runtime = OpenRuntime();
  auto document = NewDocument("d", 1, nullptr);
  auto owner = std::make_shared<FakeChromeOwner>();
  document->chrome = owner;
  ASSERT_TRUE(runtime->admit(document));
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(4));
  Status stopped = Ok();
  std::thread stopper([&] { stopped = runtime->StopManagerRenewals(ctx, nullptr); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(4));
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), DeadlineExceeded())) << stopped.error().Text();
  EXPECT_EQ(owner->stops, 1);
}

TEST(RuntimeRevokeTest, EndsWhatTheRuntimeHoldsForTheDocument) {
  CloseLog log;
  auto runtime = OpenRuntime();
  runtime->tasks = std::make_shared<FakeTasks>(log);
  runtime->Canvas = std::make_shared<FakeCanvas>(log);
  auto document = NewDocument("d", 1, nullptr);
  document->OnRetired([&] { log.steps.push_back("document"); });
  runtime->Revoke(document);
  EXPECT_EQ(log.steps, (std::vector<std::string>{"document", "cancel-task d", "canvas-revoke d"}));
  EXPECT_FALSE(document->Current());
}

#if KIV_DEBUG_CHECKS
// The Runtime's outermost locks are ranked: the orders the code takes them in pass the debug
// lock-order check, and each inversion aborts naming both locks.
TEST(RuntimeLockOrderTest, TheOutermostLocksKeepTheirOrderAndAnInversionAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto runtime = OpenRuntime();
  sync::RankedMutex client(sessions::kEffectLockRank, "sessions.effect");
  {
    std::lock_guard install(runtime->deviceInstallMu);
    runtime->mu.Lock();
    std::lock_guard inner(client);
    runtime->mu.Unlock();
  }
  {
    std::lock_guard vault(runtime->ruzOzarVaultMu);
    runtime->mu.ReadLock();
    runtime->mu.ReadUnlock();
  }

  struct Case {
    const char* name;
    std::function<void(Runtime&)> inverted;
    const char* pattern;
  };
  const Case cases[] = {
      {"the device install lock under the source lock",
       [](Runtime& r) {
         r.mu.Lock();
         r.deviceInstallMu.lock();
       },
       "taking \"desktop.device-install\" \\(rank 10\\) while holding \"desktop.source\" \\(rank 30\\)"},
      {"the link vault lock under the source lock's reading side",
       [](Runtime& r) {
         r.mu.ReadLock();
         r.ruzOzarVaultMu.lock();
       },
       "taking \"desktop.link-vault\" \\(rank 20\\) while holding \"desktop.source\" \\(rank 30\\)"},
      {"the link vault lock under a source lock taken without waiting",
       [](Runtime& r) {
         if (r.mu.TryReadLock()) r.ruzOzarVaultMu.lock();
       },
       "taking \"desktop.link-vault\" \\(rank 20\\) while holding \"desktop.source\""},
      {"the source lock under a lock of the client",
       [&client](Runtime& r) {
         std::lock_guard held(client);
         r.mu.Lock();
       },
       "taking \"desktop.source\" \\(rank 30\\) while holding \"sessions.effect\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.inverted(*runtime), c.pattern);
  }
}
#endif

TEST(RuntimeRDPTest, DisableRDPRemovesTheCanvasAndNamesWhyFirst) {
  CloseLog log;
  auto runtime = OpenRuntime();
  runtime->providers = *providers::NewProviderSet("windows", true, true, true);
  runtime->sessionUnavailable["vnc"] = "VNC unavailable: native attachment could not initialize";
  runtime->sessionUnavailable["stream"] = "KIV Stream unavailable: Ruri is not configured";
  EXPECT_EQ(runtime->SessionUnavailableMessages(),
            std::vector<std::string>{"VNC unavailable: native attachment could not initialize"})
      << "no RDP text and no admission required: Stream's text is left out";

  runtime->SetRDPCanvas(std::make_shared<FakeCanvas>(log));
  runtime->rdpEnabled = true;
  runtime->nativeEngineAdmitted = true;
  EXPECT_TRUE(runtime->RDPState().usable);
  EXPECT_TRUE(runtime->RDPState().canvas);
  runtime->ruzOzarExposures.insert(std::make_shared<FakeExposure>(log));
  auto record = std::make_shared<sessionMeta>();
  record->id = "unknown-to-the-manager";
  record->provider = "rdp";
  record->document = NewDocument("d", 1, nullptr);
  runtime->records[record->id] = record;

  runtime->DisableRDP("RDP unavailable: native canvas could not initialize");
  EXPECT_FALSE(runtime->RDPState().usable);
  EXPECT_FALSE(runtime->RDPState().canvas);
  EXPECT_EQ(log.steps, (std::vector<std::string>{"exposure-retired", "canvas"}));
  EXPECT_EQ(runtime->SessionUnavailableMessages(),
            (std::vector<std::string>{"RDP unavailable: native canvas could not initialize",
                                      "VNC unavailable: native attachment could not initialize",
                                      "KIV Stream unavailable: native engine is missing"}));
  EXPECT_FALSE(runtime->nativeEngineEligible());
  runtime->SetNativeEngineEligibleForTesting(true);
  EXPECT_TRUE(runtime->nativeEngineEligible());
}

}  // namespace
}  // namespace kiv::clients::desktopstate
