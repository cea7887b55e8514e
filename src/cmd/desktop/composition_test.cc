#include "cmd/desktop/composition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/sync/signal.h"
#include "clients/desktop/configure.h"
#include "clients/desktopstate/document.h"
#include "clients/ingress/attach_bindings.h"
#include "clients/uiprocessor/document.h"
#include "clients/uiprocessor/processor.h"
#include "cmd/desktop/composition_testing.h"
#include "cmd/desktop/custody.h"
#include "cmd/desktop/data_root_testing.h"
#include "contract/contract.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"
#include "shell/application/bindings.h"
#include "shell/application/fake_window_testing.h"
#include "shell/application/page_request_testing.h"
#include "shell/application/window.h"
#include "shell/application/window_manager.h"

namespace kiv::cmd::desktop {
namespace {

namespace cd = clients::desktop;

constexpr char kPage[] =
    "<!doctype html><html><head><meta name=\"kiv-platform\" content=\"__KIV_PLATFORM__\">"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"connect-src __KIV_TERMINAL_ORIGIN__\"></head>"
    "<body></body></html>";

class DesktopCompositionTest : public testing::DataRootTest {
 protected:
  cd::desktopConnectTarget Target() {
    cd::desktopConnectTarget t = cd::DesktopClientTarget("frontend/dist", root->path() + "/data", "dravo://localhost",
                                                         &controls, nullptr);
    t.Configure = [this](cd::DesktopConfigureArgs& parts) -> Status {
      ++configured;
      outcome = parts.outcome;
      version = parts.processor->Version();
      processor = parts.processor;
      transport_seen = parts.transport != nullptr;
      parts.cleanup.addNamed("native-owners", [this] { steps.push_back("native-owners ran"); });
      return configure_result;
    };
    return t;
  }

  DesktopSystem System() {
    DesktopSystem s = testing::RecordingSystem(root->roots(), custody, AssetFolder::Of({{"host.html", kPage}}), steps);
    s.breadcrumb = [this](std::string_view step, std::string_view reason, std::uint32_t) {
      crumbs.push_back(std::string(step) + ":" + std::string(reason));
    };
    return s;
  }

  // The system whose terminal attach records "<document> <session>" and answers `answer`.
  DesktopSystem AttachingSystem(
      std::vector<std::string>& asked,
      std::function<Result<clients::localattach::Descriptor>(std::string_view session_id)> answer) {
    DesktopSystem s = System();
    s.attach = [&asked, answer = std::move(answer)](const std::shared_ptr<clients::desktopstate::Document>& document,
                                                    std::string_view session_id) {
      asked.push_back(document->ID + " " + std::string(session_id));
      return answer(session_id);
    };
    return s;
  }

  testing::NoControls controls;
  UnsyncedCustody custody;
  int configured = 0;
  cd::desktopLoginCompositionOutcome outcome{"unset", "unset"};
  std::uint64_t version = 0;
  std::shared_ptr<clients::uiprocessor::Processor> processor;
  bool transport_seen = false;
  Status configure_result = Ok();
  std::vector<std::string> steps;
  std::vector<std::string> crumbs;
};

TEST_F(DesktopCompositionTest, BuildsTheSSHClientAndItsCleanUpRunsInOrder) {
  auto composed = desktopConnectOptions(Target(), System());
  ASSERT_TRUE(composed) << composed.error().Text();
  EXPECT_EQ(configured, 1);
  EXPECT_EQ(outcome.State, "ready") << "the product's sign-in namespace builds the sign-in front";
  EXPECT_TRUE(composed->login);
  EXPECT_EQ(version, 3u) << "a sign-in namespace takes the version-3 processor";
  EXPECT_TRUE(transport_seen);
  EXPECT_EQ(composed->options.Name, "Kiv Connect");
  EXPECT_EQ(composed->options.Description, "Shared Tavrin remote access client");
  EXPECT_EQ(composed->options.Services.size(), 3u)
      << "the desktop bindings, the terminal attach binding and the version-3 profile bindings";
  // The shell binds every service at start: no name or id may collide.
  shell::application::Bindings bound(shell::application::defaultMarshalError, {}, nullptr);
  for (const shell::application::Service& service : composed->options.Services) {
    auto* bindable = dynamic_cast<shell::application::BindableService*>(service.Instance());
    ASSERT_NE(bindable, nullptr);
    Status added = bound.Add(bindable, nullptr);
    EXPECT_TRUE(added) << bindable->BindingTypeName() << ": " << added.error().Text();
  }
  ASSERT_EQ(composed->attach_origins.size(), 1u);
  EXPECT_EQ(composed->attach_origins[0].rfind("ws://127.0.0.1:", 0), 0u) << composed->attach_origins[0];
  ASSERT_TRUE(composed->options.ShouldQuit);
  EXPECT_TRUE(composed->options.ShouldQuit());
  EXPECT_EQ(crumbs, std::vector<std::string>{"quit-request:framework-request"});

  // The page is served with its placeholders filled: the platform and the terminal origin.
  shell::application::PageRequest page("dravo://localhost/", {}, "");
  page.method = "GET";
  composed->options.Assets.Handler(page);
  EXPECT_EQ(page.reply.code, 200);
  EXPECT_NE(page.reply.body.find("content=\"windows\""), std::string::npos) << page.reply.body;
  EXPECT_NE(page.reply.body.find("connect-src " + composed->attach_origins[0]), std::string::npos) << page.reply.body;

  {
    Status closed = composed->close();
    ASSERT_TRUE(closed) << closed.error().Text();
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"0 manager-renewal", "1 login", "2 transport", "3 runtime",
                                             "4 registered", "5 terminal-registration", "6 bindings",
                                             "7 workspace-services", "8 native-owners",
                                             "native-owners ran"}));
  // A second close finds nothing left to run.
  steps.clear();
  {
    Status closed = composed->close();
    ASSERT_TRUE(closed) << closed.error().Text();
  }
  EXPECT_TRUE(steps.empty());
}

// Every sealing takes the lock of the user key it seals with, and a lock held by any other process
// of the user fails it: the close's epoch retirement then answers "identity purge pending". The
// sign-in identity of these tests seals with the key under the test's own root, shared with no
// other process.
TEST_F(DesktopCompositionTest, TheSignInIdentitySealsWithTheKeyUnderTheTestsOwnRoot) {
  Result<std::string> own_key = platform::DataProtection(root->roots()).KeyPath(platform::DataProtectionScope::kUser);
  ASSERT_TRUE(own_key) << own_key.error().Text();
  ASSERT_FALSE(std::filesystem::exists(*own_key));
  auto composed = desktopConnectOptions(Target(), System());
  ASSERT_TRUE(composed) << composed.error().Text();
  EXPECT_TRUE(std::filesystem::exists(*own_key)) << *own_key;
  Status closed = composed->close();
  EXPECT_TRUE(closed) << closed.error().Text();
}

TEST_F(DesktopCompositionTest, AFailingHookRunsTheCleanUpAndAnswersItsError) {
  configure_result = Fail(Error::New("hook refused"));
  auto composed = desktopConnectOptions(Target(), System());
  ASSERT_FALSE(composed);
  EXPECT_EQ(composed.error().Text(), "hook refused");
  EXPECT_EQ(steps, (std::vector<std::string>{"0 manager-renewal", "1 login", "2 transport", "3 runtime",
                                             "4 registered", "5 terminal-registration", "6 bindings",
                                             "7 workspace-services", "8 native-owners",
                                             "native-owners ran"}));
}

// A workspace chrome owner whose renewal ends when the test fires `done`.
class FakeChromeOwner final : public clients::desktopstate::WorkspaceChromeOwner {
 public:
  std::shared_ptr<sync::Signal> stopManagerRenewal() override {
    ++stops;
    return done;
  }
  std::shared_ptr<sync::Signal> done = std::make_shared<sync::Signal>();
  std::atomic<int> stops{0};
};

TEST_F(DesktopCompositionTest, TheManagerRenewalStepWaitsForAChromeOwnerAndPausesTheCleanUpAtItsDeadline) {
  FakeClock clock;
  auto owner = std::make_shared<FakeChromeOwner>();
  std::shared_ptr<clients::desktopstate::Document> document;
  cd::desktopConnectTarget t = Target();
  t.Configure = [&](cd::DesktopConfigureArgs& parts) -> Status {
    document = clients::desktopstate::NewDocument("chrome-document", 1, nullptr);
    document->chrome = owner;
    return parts.runtime.admit(document);
  };
  DesktopSystem s = System();
  s.clock = &clock;
  std::atomic<int> settlement_waits{0};
  s.settlement_wait = [&](const Context& ctx, sync::Signal& done) {
    ++settlement_waits;
    return done.Wait(ctx);
  };
  auto composed = desktopConnectOptions(std::move(t), std::move(s));
  ASSERT_TRUE(composed) << composed.error().Text();

  // The owner does not end within 4 s: the clean-up stops at its first step, nothing else runs.
  std::thread shutdown([&] { composed->options.OnShutdown(); });
  ASSERT_TRUE(clock.WaitForTimerDueIn(std::chrono::seconds(4)));
  clock.Advance(std::chrono::seconds(4));
  shutdown.join();
  EXPECT_EQ(steps, std::vector<std::string>{"0 manager-renewal"});
  EXPECT_EQ(owner->stops.load(), 1);
  EXPECT_EQ(settlement_waits.load(), 1) << "the wait is the shell's settlement wait";
  // The shell's settlement runs the paused step again, and it pauses again.
  Status settled = Ok();
  std::thread settle([&] { settled = composed->options.ShutdownSettlement(); });
  ASSERT_TRUE(clock.WaitForTimerDueIn(std::chrono::seconds(4)));
  clock.Advance(std::chrono::seconds(4));
  settle.join();
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().Text(), "product shutdown settlement pending");
  EXPECT_EQ(steps, (std::vector<std::string>{"0 manager-renewal", "0 manager-renewal"}));
  EXPECT_EQ(owner->stops.load(), 2);
  EXPECT_TRUE(document->Current()) << "the Runtime has not closed";

  // Once the owner has ended, the same step runs again and the rest follows; each stop of the
  // transport asks the Runtime again through its shutdown fence.
  owner->done->Fire();
  steps.clear();
  Status closed = composed->close();
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(steps, (std::vector<std::string>{"0 manager-renewal", "1 login", "2 transport", "3 runtime", "4 registered",
                                             "5 terminal-registration", "6 bindings", "7 workspace-services"}));
  EXPECT_EQ(owner->stops.load(), 5)
      << "the step three times, and the fence of each stop of the transport (the sign-in front's and the step's)";
  EXPECT_FALSE(document->Current());
  EXPECT_TRUE(composed->options.ShutdownSettlement());
}

// The sign-in front needs a permit for every library write, which the processor asks the
// composition for when the write's intent is prepared; without an account library (this test's
// custody has no library scope selector) there is none, so the intent is refused and nothing runs.
// The same save is answered over the account composition's services (composition_library_test).
TEST_F(DesktopCompositionTest, WithoutAnAccountLibraryASignedInFrontsLibraryWriteIsRefusedAtItsIntent) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  cd::desktopConnectTarget t = Target();
  const std::string url = t.DocumentURL;
  auto composed = desktopConnectOptions(std::move(t), System());
  ASSERT_TRUE(composed) << composed.error().Text();
  testing::Page page;
  Status opened = page.Open(processor, url);
  ASSERT_TRUE(opened) << opened.error().Text();
  Result<json::Value> saved = page.Mutate(
      "library.sshProfile.save",
      R"({"mode":"create","expectedLibraryRevision":0,"draft":{"name":"Build box","host":"build.example","port":22,)"
      R"("credentialId":"01HV4Z2K8N3M5P7Q9R1S3T5V7W","hostKeyPolicy":"prompt","knownHostsScope":"app"}})");
  ASSERT_FALSE(saved) << "the intent is refused, so no command reply exists";
  EXPECT_EQ(saved.error().Text(), "desktop command rejected");
  EXPECT_TRUE(composed->close());
}

TEST_F(DesktopCompositionTest, RefusalsBuildNothing) {
  struct Row {
    const char* name;
    std::function<void(cd::desktopConnectTarget&, DesktopSystem&)> change;
    std::string error;
  } rows[] = {
      {"no hook", [](auto& t, auto&) { t.Configure = nullptr; }, "desktop target configuration unavailable"},
      {"no custody", [](auto&, auto& s) { s.custody = nullptr; }, "desktop target configuration unavailable"},
      {"foreign namespace", [](auto& t, auto&) { t.IdentityNamespace = "com.example"; },
       "desktop login composition unavailable"},
      {"origin mismatch", [](auto& t, auto&) { t.Origin = "dravo://elsewhere"; }, "desktop native origin mismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = Target();
    auto s = System();
    row.change(t, s);
    auto composed = desktopConnectOptions(std::move(t), std::move(s));
    ASSERT_FALSE(composed);
    EXPECT_EQ(composed.error().Text(), row.error);
    EXPECT_EQ(configured, 0);
    EXPECT_TRUE(steps.empty());
  }
}

using testing::MainWindow;

using testing::RegisterMainDocument;

// The bound method of `type` among the composed services.
std::optional<shell::application::BoundMethod> BoundMethodOf(const DesktopComposed& composed, std::string_view type) {
  for (const shell::application::Service& service : composed.options.Services) {
    auto* bindable = dynamic_cast<shell::application::BindableService*>(service.Instance());
    if (bindable == nullptr || bindable->BindingTypeName() != type) continue;
    auto methods = shell::application::getMethods(bindable);
    if (!methods || methods->size() != 1) return std::nullopt;
    return methods->front();
  }
  return std::nullopt;
}

TEST_F(DesktopCompositionTest, TerminalAttachReachesTheCallingDocumentsSessionAndLeavesWithTheCleanUp) {
  using clients::localattach::Descriptor;
  const Descriptor ticket{"ws://127.0.0.1:4567/terminal", std::string(43, 'A'), "", 1};
  std::vector<std::string> asked;
  DesktopSystem s = AttachingSystem(asked, [&](std::string_view session_id) -> Result<Descriptor> {
    if (session_id == "refused") return Fail(Error::New("owner detail /home/user/.ssh"));
    if (session_id == "foreign") return Descriptor{"ws://10.0.0.8:4567/terminal", std::string(43, 'A'), "", 1};
    return ticket;
  });
  cd::desktopConnectTarget t = Target();
  const std::string document_url = t.DocumentURL;
  auto composed = desktopConnectOptions(std::move(t), std::move(s));
  ASSERT_TRUE(composed) << composed.error().Text();
  ASSERT_TRUE(processor);

  auto method = BoundMethodOf(*composed, "clients/ingress.TerminalBindings");
  ASSERT_TRUE(method) << "the terminal attach binding is a shell service";
  EXPECT_EQ(method->ID, 0xC3030101u);
  EXPECT_FALSE(BoundMethodOf(*composed, "clients/ingress.VncBindings")) << "no VNC in the desktop client";

  auto window = std::make_shared<MainWindow>();
  const Context outside = Context::Background();
  EXPECT_EQ(method->Call(outside, {"\"s1\""}, nullptr).second.error().Text(), "TERMINAL_ATTACHMENT_UNAVAILABLE")
      << "a call from no registered document";
  EXPECT_TRUE(asked.empty());

  Result<Context> registered = RegisterMainDocument(*processor, window, document_url);
  ASSERT_TRUE(registered) << registered.error().Text();
  const Context ctx = *registered;

  auto [value, status] = method->Call(ctx, {"\"s1\""}, nullptr);
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_TRUE(value);
  const json::Value* url = value->Find("wsUrl");
  const json::Value* token = value->Find("token");
  ASSERT_TRUE(url && url->if_string() && token && token->if_string());
  EXPECT_EQ(*url->if_string(), ticket.WSURL);
  EXPECT_EQ(*token->if_string(), ticket.Token);
  EXPECT_EQ(asked, std::vector<std::string>{"kiv-connect-login s1"});

  for (const char* refused : {"refused", "foreign"}) {
    SCOPED_TRACE(refused);
    auto [none, err] = method->Call(ctx, {"\"" + std::string(refused) + "\""}, nullptr);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), "TERMINAL_ATTACHMENT_UNAVAILABLE") << "no owner's text reaches the page";
  }

  {
    Status closed = composed->close();
    ASSERT_TRUE(closed) << closed.error().Text();
  }
  EXPECT_FALSE(shell::application::getRegisteredBindingMethodID(
      shell::application::MethodIdentity(&clients::ingress::TerminalBindings::TerminalAttach)))
      << "the terminal-registration step removes the method id";
}

TEST_F(DesktopCompositionTest, WithVNCTheVNCAttachMethodIsBoundAndItsOriginServed) {
  using clients::localattach::Descriptor;
  std::vector<std::string> asked;
  DesktopSystem s = System();
  s.attach_vnc = [&](const std::shared_ptr<clients::desktopstate::Document>& document,
                     std::string_view session_id) -> Result<Descriptor> {
    asked.push_back(document->ID + " " + std::string(session_id));
    return Fail(Error::New("no viewer"));
  };
  cd::desktopConnectTarget t = Target();
  t.EnableVNC = true;
  auto composed = desktopConnectOptions(std::move(t), std::move(s));
  ASSERT_TRUE(composed) << composed.error().Text();
  ASSERT_EQ(composed->attach_origins.size(), 2u) << "the terminal attach server's origin, then the VNC one's";
  EXPECT_NE(composed->attach_origins[0], composed->attach_origins[1]);

  auto method = BoundMethodOf(*composed, "clients/ingress.VncBindings");
  ASSERT_TRUE(method) << "the VNC attach binding is a shell service";
  EXPECT_EQ(method->ID, 0xC3030102u);
  Result<Context> ctx = RegisterMainDocument(*processor, std::make_shared<MainWindow>(), "dravo://localhost/");
  ASSERT_TRUE(ctx) << ctx.error().Text();
  auto [value, status] = method->Call(*ctx, {"\"v1\""}, nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "TERMINAL_ATTACHMENT_UNAVAILABLE");
  EXPECT_EQ(asked, std::vector<std::string>{"kiv-connect-login v1"}) << "the VNC attach reaches its own owner";

  {
    Status closed = composed->close();
    ASSERT_TRUE(closed) << closed.error().Text();
  }
  EXPECT_FALSE(shell::application::getRegisteredBindingMethodID(
      shell::application::MethodIdentity(&clients::ingress::VncBindings::VncAttach)))
      << "the registered step removes the VNC method id";
}

// The shell's runtime call names the calling window under its own key: a bound method finds the
// document of that window as the processor registered it.
TEST_F(DesktopCompositionTest, ABoundCallFindsTheDocumentOfTheShellWindowItCameFrom) {
  using clients::localattach::Descriptor;
  const Descriptor ticket{"ws://127.0.0.1:4567/terminal", std::string(43, 'A'), "", 1};
  std::vector<std::string> asked;
  DesktopSystem s = AttachingSystem(asked, [&](std::string_view) -> Result<Descriptor> { return ticket; });
  auto composed = desktopConnectOptions(Target(), std::move(s));
  ASSERT_TRUE(composed) << composed.error().Text();
  auto method = BoundMethodOf(*composed, "clients/ingress.TerminalBindings");
  ASSERT_TRUE(method);

  shell::application::FakeWindowApp env;
  shell::application::WebviewWindowOptions o;
  o.Name = "kiv-connect";
  std::shared_ptr<shell::application::WebviewWindow> web = env.app().window_manager().NewWithOptions(o);
  ASSERT_TRUE(env.WaitFor([&] { return env.Impl(web->ID()) != nullptr; }));
  // The document the program registers for that window (as its document source does).
  class Seen final : public clients::uiprocessor::DocumentWindow {
   public:
    explicit Seen(shell::application::WebviewWindow& w) : id_(w.ID()), name_(w.Name()), native_(w.NativeWindow()) {}
    std::uint64_t ID() const override { return id_; }
    std::string Name() const override { return name_; }
    void* NativeWindow() const override { return native_; }

   private:
    std::uint64_t id_;
    std::string name_;
    void* native_;
  };
  clients::uiprocessor::NativeDocumentOptions d;
  d.ContextID = "kiv-connect-login";
  d.ProcessGeneration = 1;
  d.ContextGeneration = 1;
  d.SubscriptionGeneration = 1;
  d.DocumentURL = "dravo://localhost/";
  auto document = clients::uiprocessor::newNativeDocumentForTarget(std::make_shared<Seen>(*web), "", d);
  ASSERT_TRUE(document) << document.error().Text();
  ASSERT_TRUE(processor->RegisterDocument(*document));

  auto shell_call = [&](std::shared_ptr<shell::application::Window> window) {
    return method->Call(WithValue(Context::Background(), &shell::application::kWindowContextKey,
                                  std::static_pointer_cast<void>(std::move(window))),
                        {"\"s1\""}, nullptr);
  };
  auto [value, status] = shell_call(web);
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_TRUE(value);
  EXPECT_EQ(asked, std::vector<std::string>{"kiv-connect-login s1"});

  // Another shell window has no document of its own.
  o.Name = "other";
  auto other = env.app().window_manager().NewWithOptions(o);
  ASSERT_TRUE(env.WaitFor([&] { return env.Impl(other->ID()) != nullptr; }));
  auto [none, refused] = shell_call(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "TERMINAL_ATTACHMENT_UNAVAILABLE");
  EXPECT_EQ(asked.size(), 1u);
  {
    Status closed = composed->close();
    ASSERT_TRUE(closed) << closed.error().Text();
  }
}

TEST_F(DesktopCompositionTest, TerminalAttachWithoutASessionOwnerIsRefused) {
  auto composed = desktopConnectOptions(Target(), System());
  ASSERT_TRUE(composed) << composed.error().Text();
  auto method = BoundMethodOf(*composed, "clients/ingress.TerminalBindings");
  ASSERT_TRUE(method);
  Result<Context> ctx = RegisterMainDocument(*processor, std::make_shared<MainWindow>(), "dravo://localhost/");
  ASSERT_TRUE(ctx) << ctx.error().Text();
  auto [value, status] = method->Call(*ctx, {"\"s1\""}, nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "TERMINAL_ATTACHMENT_UNAVAILABLE");
  {
    Status closed = composed->close();
    ASSERT_TRUE(closed) << closed.error().Text();
  }
}

}  // namespace
}  // namespace kiv::cmd::desktop
