// The composed desktop client's sign-in over a real data folder, the real sign-in identity and
// sign-in provider, and the OpenID Connect provider fixture on loopback TLS: the page's account
// commands go through the sign-in front's transport to the login ingress of the document's
// registration, a sign-in runs the provider's interactive flow, the processor's sign-in union
// projects the signed-in account, and a reload gets ingresses of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/diag/sink.h"
#include "base/json/json.h"
#include "clients/contract/desktopconnectaiv3/catalog.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "clients/desktop/configure.h"
#include "clients/identity/owner.h"
#include "clients/ingress/task_services.h"
#include "clients/nativeconnect/document_hook.h"
#include "clients/nativeconnect/native_window_testing.h"
#include "clients/nativeconnect/origins.h"
#include "clients/signin/oidc_testing.h"
#include "clients/signin/oidcclient.h"
#include "clients/uiprocessor/document.h"
#include "cmd/desktop/composition.h"
#include "clients/accountcomposition/sync_owner_runtime.h"
#include "clients/aitasks/runtime.h"
#include "cmd/desktop/data_root_testing.h"
#include "shell/application/bindings.h"
#include "cmd/desktop/composition_testing.h"
#include "cmd/desktop/custody.h"
#include "cmd/desktop/task_local.h"
#include "cmd/desktop/task_runtime.h"
#include "contract/contract.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace cd = clients::desktop;
namespace nc = clients::nativeconnect;
namespace ui = clients::uiprocessor;
namespace dc3 = clients::contract::desktopconnectv3;
namespace dcai = clients::contract::desktopconnectaiv3;

constexpr std::string_view kAliceOID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kURL = "dravo://localhost/";

// The main window as the transport sees it: the scripts it is asked to run are the page's
// replies.
class PageWindow final : public nc::QuietNativeWindow {
 public:
  PageWindow() : QuietNativeWindow(7, "kiv-connect") {}
  void ExecJS(const std::string& script) override {
    std::lock_guard lock(mu);
    scripts.push_back(script);
  }
  std::string Last() {
    std::lock_guard lock(mu);
    return scripts.empty() ? std::string() : scripts.back();
  }
  std::mutex mu;
  std::vector<std::string> scripts;
};

class NoRuntimeCalls final : public nc::RuntimeCallProcessor {
 public:
  std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(const Context&,
                                                                          const nc::RuntimeRequest&) override {
    return {std::nullopt, Fail(Error::New("not a product call"))};
  }
};

// The window shell's bound methods as the page's runtime calls reach them: the call's method id
// names the method among the composition's shell services, and the call's context carries the
// calling window. The last refusal a method answered is kept, since the page sees only the
// transport's fixed text.
class BoundCalls final : public nc::RuntimeCallProcessor {
 public:
  BoundCalls() : bound_(shell::application::defaultMarshalError, {}, nullptr) {}
  Status Bind(const std::vector<shell::application::Service>& services) {
    for (const shell::application::Service& service : services) {
      auto* bindable = dynamic_cast<shell::application::BindableService*>(service.Instance());
      if (bindable == nullptr) return Fail(Error::New("not a bindable service"));
      if (Status added = bound_.Add(bindable, nullptr); !added) return added;
    }
    return Ok();
  }
  std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(const Context& ctx,
                                                                          const nc::RuntimeRequest& request) override {
    auto args = json::DecodeStrict(request.Args, json::Limits(request.Args.size() + 1, 16, {}));
    const json::Value* id = args ? args->Find("methodID") : nullptr;
    const json::Value* list = args ? args->Find("args") : nullptr;
    Result<std::uint64_t> number = id ? id->ToUint64() : Result<std::uint64_t>(Fail(Error::New("no id")));
    if (!number || !list || !list->if_array()) return {std::nullopt, Fail(Error::New("no bound call"))};
    const shell::application::BoundMethod* method = bound_.GetByID(static_cast<std::uint32_t>(*number));
    if (method == nullptr) return {std::nullopt, Fail(Error::New("unknown bound method"))};
    std::vector<std::string> raw;
    for (const json::Value& a : *list->if_array()) raw.push_back(json::Encode(a, {}));
    auto window = std::make_shared<testing::MainWindow>();
    if (window->ID() != request.WebviewWindowID || window->Name() != request.WebviewWindowName) {
      return {std::nullopt, Fail(Error::New("another window"))};
    }
    auto answer = method->Call(ui::WithCallingWindow(ctx, window), raw, nullptr);
    if (!answer.second) {
      std::lock_guard lock(mu_);
      refusal_ = answer.second.error().Text();
    }
    return answer;
  }
  std::string LastRefusal() {
    std::lock_guard lock(mu_);
    return std::exchange(refusal_, std::string());
  }

 private:
  shell::application::Bindings bound_;
  std::mutex mu_;
  std::string refusal_;
};

class RefusingSync final : public clients::ingress::SyncV3Owner {
 public:
  using Call = clients::ingress::SyncV3CallContext;
  static Error No() { return Error::New("no sync here"); }
  Result<clients::ingress::SyncV3DeletionStatus> AccountDeletionStatus(const Context&, Call) override { return Fail(No()); }
  Result<clients::ingress::SyncV3LocalSecretOutcome> RequestLocalSecret(const Context&, Call, std::string_view) override {
    return Fail(No());
  }
  Result<clients::ingress::SyncV3Status> SyncNow(const Context&, Call) override { return Fail(No()); }
  Result<clients::ingress::SyncV3Page> SyncPage(const Context&, Call, clients::ingress::SyncV3PageRequest) override {
    return Fail(No());
  }
  Result<clients::ingress::SyncV3PreparedIntent> SyncPrepare(const Context&, Call,
                                                             clients::ingress::SyncV3PrepareRequest) override {
    return Fail(No());
  }
  Result<clients::ingress::SyncV3SettleOutcome> SyncSettle(const Context&, Call,
                                                           clients::ingress::SyncV3SettleRequest) override {
    return Fail(No());
  }
  Result<clients::ingress::SyncV3Status> SyncStatus(const Context&, Call) override { return Fail(No()); }
};

class ComposedSignInTest : public testing::DataRootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kiv::contract::InitializeContracts());
    DataRootTest::SetUp();
    if (HasFatalFailure()) return;
    data_dir = DataRoot();
    idp = clients::signin::testing::OIDCFixture::Provider({{"alice", std::string(kAliceOID)}});
    ASSERT_TRUE(idp->started()) << "the identity provider fixture must run";
  }
  void TearDown() override {
    if (composed) {
      EXPECT_TRUE(composed->close());
    }
    DataRootTest::TearDown();
  }

  // With `bound`, the page's calls the sign-in front leaves go to the composition's bound methods.
  void Compose(LoginSystem login = {}, std::shared_ptr<BoundCalls> bound = nullptr) {
    clients::signin::SignInSettings settings{idp->Settings(), std::string(clients::signin::testing::kTestBackendID),
                                             platform::DataProtection(root->roots()),
                                             std::make_unique<clients::signin::testing::TestBrowser>(idp->ca_pem(), "alice"),
                                             &failures};
    auto provider = clients::signin::NewSignInProvider(std::move(settings));
    ASSERT_TRUE(provider) << provider.error().Text();
    cd::desktopConnectTarget t = cd::DesktopClientTarget("frontend/dist", data_dir, "dravo://localhost", &controls,
                                                         std::shared_ptr<clients::signin::AuthProvider>(std::move(*provider)));
    t.EnableVNC = enable_vnc;
    t.Configure = [this](cd::DesktopConfigureArgs& parts) -> Status {
      runtime = &parts.runtime;
      processor = parts.processor;
      transport = parts.transport;
      outcome = parts.outcome;
      return Ok();
    };
    // The identity of the product, its accounts of the fixture's tenant.
    login.identity_factory =
        testing::IdentityUnder(root->roots(), std::string(clients::signin::testing::kTestTenantID));
    login.sync_failure_log = [this](std::string line) { sync_lines.push_back(std::move(line)); };
    login.events = [this](std::string line) {
      std::lock_guard lock(events_mu);
      events.push_back(std::move(line));
    };
    DesktopSystem s;
    s.roots = &root->roots();
    s.custody = &custody;
    s.login = std::move(login);
    s.begin_step = begin_step;
    auto c = desktopConnectOptions(std::move(t), std::move(s));
    ASSERT_TRUE(c) << c.error().Text();
    composed.emplace(std::move(*c));
    ASSERT_TRUE(processor && transport && composed->login);
    transport->SetTaskRunner([](std::function<void()> task) { task(); });
    std::shared_ptr<nc::RuntimeCallProcessor> calls = std::make_shared<NoRuntimeCalls>();
    if (bound) {
      Status bound_all = bound->Bind(composed->options.Services);
      ASSERT_TRUE(bound_all) << bound_all.error().Text();
      calls = bound;
    }
    ASSERT_TRUE(transport->Start(Context::Background(), calls));
    hook = nc::PreNavigationSourceHookForOrigin(
        *nc::ProductOriginForTarget("linux"), transport, [this](const std::shared_ptr<nc::NativeWindow>&) {
          ui::NativeDocumentOptions o;
          o.ContextID = "kiv-connect-login";
          o.ProcessGeneration = 1;
          o.ContextGeneration = ++generation;
          o.SubscriptionGeneration = 1;
          o.DocumentURL = std::string(kURL);
          return processor->NewRegisteredLoginDocumentSource(std::make_shared<testing::MainWindow>(),
                                                             composed->login->DocumentTarget(), o);
        });
  }

  // One page call of the command through the transport: the reply's JSON, or the refusal text.
  Result<json::Value> Call(const std::string& command, const std::string& nonce, const std::string& intent = "") {
    std::string members = intent.empty() ? std::string() : R"("intentId":")" + intent + "\"";
    return CallWith(command, nonce, members);
  }
  // The same with more members of the request (`members`: JSON object members, comma-separated).
  Result<json::Value> CallWith(const std::string& command, const std::string& nonce, const std::string& members) {
    std::string request = R"({"contextGeneration":)" + std::to_string(generation) + R"(,"requestNonce":")" + nonce + "\"";
    if (!members.empty()) request += "," + members;
    const std::string wire =
        R"({"v":3,"messageType":"command","opId":"op-)" + nonce + R"(","command":")" + command + R"(","request":)" +
        request + "}}";
    const std::string id = "c-" + nonce;
    // The method ids of the page's contract: the AI form's own when the front resolved it.
    std::uint32_t method_id = 0;
    if (composed->login->assembly().Tasks) {
      if (auto ai = dcai::MethodForCommand(command)) method_id = ai->ID;
    } else if (auto plain = dc3::MethodForCommand(command)) {
      method_id = plain->ID;
    }
    transport->HandleNativeMessage(window, {std::string(kURL), true, false},
                                   R"({"object":0,"method":0,"args":{"call-id":")" + id + R"(","methodID":)" +
                                       std::to_string(method_id) + R"(,"args":[")" +
                                       encoding::Base64Encode(AsBytes(wire)) + R"("]}})");
    const std::string script = window->Last();
    if (script.find(id) == std::string::npos) return Fail(Error::New("no settlement: " + script));
    // The settlement: {"id", "ok", "value" (the signed carrier as text) or "error"}.
    const std::size_t open = script.find('('), close = script.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return Fail(Error::New(script));
    auto settled = Decode(script.substr(open + 1, close - open - 1));
    if (!settled) return Fail(settled.error());
    if (const json::Value* err = settled->Find("error"); err && err->if_string()) return Fail(Error::New(*err->if_string()));
    const json::Value* value = settled->Find("value");
    if (!value || !value->if_string()) return Fail(Error::New(script));
    auto carrier = Decode(*value->if_string());
    if (!carrier) return Fail(carrier.error());
    const json::Value* encoded = carrier->Find("payloadBase64");
    if (!encoded || !encoded->if_string()) return Fail(Error::New(script));
    auto payload = encoding::Base64Decode(*encoded->if_string());
    if (!payload) return Fail(payload.error());
    return Decode(std::string(AsText(*payload)));
  }
  // The page's "desktop.intent.prepare" of `command` with its action object.
  Result<json::Value> Prepare(const std::string& nonce, const std::string& command, const std::string& action) {
    return CallWith("desktop.intent.prepare", nonce, R"("requestedCommand":")" + command + R"(","action":)" + action);
  }
  // A reference the task dispatch draws: the prefix and 32 lower-case hexadecimal characters.
  static void ExpectReference(const std::string& ref, std::string_view prefix) {
    EXPECT_EQ(ref.rfind(prefix, 0), 0u) << ref;
    EXPECT_EQ(ref.size(), prefix.size() + 32u) << ref;
    EXPECT_EQ(ref.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << ref;
  }
  static Result<json::Value> Decode(const std::string& text) {
    return json::DecodeStrict(text, json::Limits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                              json::DepthRule::Root::kLevel1}));
  }
  static std::string Member(const json::Value& reply, std::string_view name) {
    const json::Value* result = reply.Find("result");
    const json::Value* member = result ? result->Find(name) : nullptr;
    if (member == nullptr) return "(none)";
    if (member->if_string()) return *member->if_string();
    return json::Encode(*member, {});
  }

  std::string data_dir;
  std::unique_ptr<clients::signin::testing::OIDCFixture> idp;
  diag::RecordingSink failures;
  testing::NoControls controls;
  UnsyncedCustody custody;
  // Before the composition: its close still writes event lines.
  std::mutex events_mu;
  std::vector<std::string> events;  // guarded by events_mu
  bool enable_vnc = false;                              // the target offers VNC
  std::function<CleanupEnd(std::string, std::int64_t)> begin_step;  // the clean-up's step watch
  std::optional<DesktopComposed> composed;
  clients::desktopstate::Runtime* runtime = nullptr;
  std::shared_ptr<ui::Processor> processor;
  std::shared_ptr<nc::DravoTransport> transport;
  cd::desktopLoginCompositionOutcome outcome{"unset", "unset"};
  nc::PreNavigationHook hook;
  std::shared_ptr<PageWindow> window = std::make_shared<PageWindow>();
  std::uint64_t generation = 0;
  std::vector<std::string> sync_lines;
};

TEST_F(ComposedSignInTest, ThePageSignsInAndOutThroughTheLoginIngressOfItsRegistration) {
  Compose();
  EXPECT_EQ(outcome.State, "ready");
  auto installed = hook(window);
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(composed->login->Documents(), 1u) << "the registration opened its login document";

  auto status = Call("account.status", "n-1");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(Member(*status, "state"), "signedOut");
  EXPECT_EQ(status->Find("reply")->if_string() ? *status->Find("reply")->if_string() : "", "account.status.reply");

  // A sign-in without an intent id is refused at the transport; the page sees its fixed text.
  auto no_intent = Call("account.signIn", "n-2");
  ASSERT_FALSE(no_intent);
  EXPECT_EQ(no_intent.error().Text(), "runtime call rejected");

  // The sync commands reach the sync landing ingress over the account composition's sync owner,
  // which the sign-in front built for the sign-in provider.
  ASSERT_NE(composed->login->ownedSync(), nullptr);
  auto sync = Call("sync.status", "n-s1");
  ASSERT_TRUE(sync) << sync.error().Text();
  EXPECT_EQ(Member(*sync, "state"), "signedOut");
  EXPECT_EQ(Member(*sync, "snapshotGeneration"), "1");
  // The page has not subscribed, so the status is not published; the line says so and no more.
  EXPECT_EQ(sync_lines, std::vector<std::string>{"KIV_CONNECT_SYNC_FAILURE operation=sync.status stage=publication "
                                                 "category=unavailable code=SYNC_STATUS_PUBLICATION_FAILED\n"});

  auto signed_in = Call("account.signIn", "n-3", "i-1");
  ASSERT_TRUE(signed_in) << signed_in.error().Text() << " " << idp->Output();
  EXPECT_EQ(Member(*signed_in, "state"), "signedIn");
  EXPECT_EQ(Member(*signed_in, "displayLabel"), "alice");
  // The processor's sign-in union projects the same account.
  auto projected = composed->login->snapshot();
  ASSERT_TRUE(projected) << projected.error().Text();
  EXPECT_EQ(projected->State, "signedIn");
  EXPECT_EQ(projected->DisplayLabel, "alice");

  // Each request nonce and intent once per registration.
  auto again = Call("account.status", "n-1");
  ASSERT_FALSE(again) << "a request nonce is accepted once";
  EXPECT_EQ(again.error().Text(), "runtime call rejected");
  auto same_intent = Call("account.signOut", "n-4", "i-1");
  ASSERT_FALSE(same_intent) << "an intent id is consumed once";
  EXPECT_EQ(composed->login->snapshot()->State, "signedIn") << "the refused sign-out did not run";

  auto signed_out = Call("account.signOut", "n-5", "i-2");
  ASSERT_TRUE(signed_out) << signed_out.error().Text();
  EXPECT_EQ(Member(*signed_out, "state"), "signedOut");

  // A reload: the first registration's ingress goes with it, the new one has its own nonces.
  installed->Invalidate();
  // The first document's retirement ends before another document is taken.
  while (composed->login->retirementPending()) std::this_thread::yield();
  auto reloaded = hook(window);
  ASSERT_TRUE(reloaded) << reloaded.error().Text();
  EXPECT_EQ(composed->login->Documents(), 1u);
  auto fresh = Call("account.status", "n-1");
  ASSERT_TRUE(fresh) << "the new registration's ingress has not seen the nonce: " << fresh.error().Text();
  EXPECT_EQ(Member(*fresh, "state"), "signedOut");
}

// The desktop client's SSH variant has an AI form; with the sign-in provider the front builds the
// sync owner whose router reaches the open account's task-local store, so the page gets the AI
// form and the processor's AI union reaches the account's task records through the sign-in.
TEST_F(ComposedSignInTest, TheAIFormIsResolvedOverTheAccountsTaskLocalProduct) {
  Compose();
  ASSERT_NE(composed->login->taskLocal(), nullptr);
  EXPECT_EQ(composed->login->assembly().Variant, "desktop-ssh-ai-v3");
  EXPECT_TRUE(composed->login->assembly().Tasks);
  EXPECT_TRUE(processor->AIUnion());
  {
    std::lock_guard lock(events_mu);
    for (const std::string& line : events) EXPECT_EQ(line.find("KIV_CONNECT_TASKS"), std::string::npos) << line;
  }
  auto installed = hook(window);
  ASSERT_TRUE(installed) << installed.error().Text();
  auto owner = NewTaskLocalOwner(composed->login->taskLocal());
  ASSERT_TRUE(owner);
  const Context ctx = Context::Background();
  EXPECT_FALSE(owner->PrepareTaskLocal(ctx)) << "no account, no task records";

  auto signed_in = Call("account.signIn", "t-2", "i-1");
  ASSERT_TRUE(signed_in) << signed_in.error().Text() << " " << idp->Output();
  ASSERT_EQ(Member(*signed_in, "state"), "signedIn");
  // The sign-in authorises task-local writes, but this fixture's custody opens no sync account,
  // so the sync owner's router has no task-local store to hand out and the listing is refused.
  auto permit = owner->PrepareTaskLocal(ctx);
  ASSERT_TRUE(permit) << permit.error().Text();
  auto listed = (*permit)->List(ctx);
  ASSERT_FALSE(listed) << json::Encode(*listed, {});
  EXPECT_EQ(listed.error().Text(), "sync landing runtime unavailable");

  auto gone = Call("account.signOut", "t-4", "i-2");
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_FALSE((*permit)->Current(ctx)) << "the permit ends with its sign-in";
  EXPECT_FALSE(owner->PrepareTaskLocal(ctx));
}

// A sync owner from outside offers no task-local stores: the front says so on its event line and
// the page keeps the plain form, with the processor's AI union off.
TEST_F(ComposedSignInTest, AnOutsideSyncOwnerKeepsThePlainFormAndSaysWhy) {
  LoginSystem login;
  login.sync_owner = std::make_shared<RefusingSync>();
  Compose(std::move(login));
  EXPECT_EQ(composed->login->taskLocal(), nullptr);
  EXPECT_EQ(composed->login->assembly().Variant, "desktop-ssh-v3");
  EXPECT_FALSE(composed->login->assembly().Tasks);
  EXPECT_FALSE(processor->AIUnion());
  std::lock_guard lock(events_mu);
  EXPECT_EQ(events, std::vector<std::string>{"KIV_CONNECT_TASKS state=unavailable reason=taskLocalUnavailable"});
}

}  // namespace
}  // namespace kiv::cmd::desktop

namespace kiv::cmd::desktop {
namespace {

// The "tasks.*" commands of the AI form go past the sign-in front to the composition's bound task
// methods and the processor's AI union. Without an account, and again once it signs out, the task
// library is refused with the failure result and no intent is prepared; a cancel finds no task
// runtime; an intent is spent once, and a registration's intents go with it.
TEST_F(ComposedSignInTest, TaskCommandsAreAnsweredThroughThePageUntilTheSignInOrTheDocumentEnds) {
  auto bound = std::make_shared<BoundCalls>();
  Compose({}, bound);
  ASSERT_EQ(composed->login->assembly().Variant, "desktop-ssh-ai-v3");
  auto installed = hook(window);
  ASSERT_TRUE(installed) << installed.error().Text();

  const std::string unavailable = R"({"class":"authorization","code":"TASKS_UNAVAILABLE","retryable":false})";
  auto listed = Call("tasks.list", "l-1");
  ASSERT_TRUE(listed) << listed.error().Text() << " " << bound->LastRefusal();
  // The reply envelope of the AI form, as the page's signed carrier holds it.
  EXPECT_EQ(testing::Show(*listed),
            R"({"command":"tasks.list","messageType":"reply","method":"TasksList","ok":false,"reply":"tasks.list.reply",)"
            R"("requestNonce":"l-1","result":)" + unavailable + R"(,"v":3})");

  const std::string save_action = R"({"expectedRevision":0,"instruction":"Open the terminal","name":"Terminal",)"
                                  R"("targetOS":"linux"})";
  const std::string save_members = save_action.substr(1, save_action.size() - 2);
  auto no_account = Prepare("p-0", "tasks.save", save_action);
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error().Text(), "runtime call rejected");
  EXPECT_EQ(bound->LastRefusal(), "AI local authority unavailable");

  auto signed_in = Call("account.signIn", "a-1", "i-1");
  ASSERT_TRUE(signed_in) << signed_in.error().Text() << " " << idp->Output();
  ASSERT_EQ(Member(*signed_in, "state"), "signedIn");

  // A cancel without a start reference is the task runtime's, and there is none.
  auto cancel_intent = Prepare("p-1", "tasks.cancel", "{}");
  ASSERT_TRUE(cancel_intent) << cancel_intent.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(testing::Text(cancel_intent->Find("method")), "DesktopPrepareIntent");
  EXPECT_EQ(Member(*cancel_intent, "requestedCommand"), "tasks.cancel");
  const std::string cancel_ref = Member(*cancel_intent, "intentRef");
  ExpectReference(cancel_ref, "intent-");
  auto cancelled = Call("tasks.cancel", "c-1", cancel_ref);
  ASSERT_TRUE(cancelled) << cancelled.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(testing::Text(cancelled->Find("method")), "TasksCancel");
  EXPECT_EQ(testing::Text(cancelled->Find("reply")), "tasks.cancel.reply");
  EXPECT_EQ(testing::Show(*cancelled->Find("ok")), "false");
  EXPECT_EQ(testing::Show(*cancelled->Find("result")),
            R"({"class":"unavailable","code":"TASKS_EXECUTION_UNAVAILABLE","retryable":false})");
  auto spent = Call("tasks.cancel", "c-2", cancel_ref);
  ASSERT_FALSE(spent) << "an intent is spent by its first command";
  EXPECT_EQ(bound->LastRefusal(), "AI intent rejected");

  // A save prepared while signed in, sent after the sign-out: the intent's permit has ended.
  auto save_intent = Prepare("p-2", "tasks.save", save_action);
  ASSERT_TRUE(save_intent) << save_intent.error().Text() << " " << bound->LastRefusal();
  auto signed_out = Call("account.signOut", "a-2", "i-2");
  ASSERT_TRUE(signed_out) << signed_out.error().Text();
  ASSERT_EQ(Member(*signed_out, "state"), "signedOut");
  auto late = CallWith("tasks.save", "s-1", R"("intentId":")" + Member(*save_intent, "intentRef") + "\"," + save_members);
  ASSERT_TRUE(late) << late.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(testing::Text(late->Find("method")), "TasksSave");
  EXPECT_EQ(testing::Show(*late->Find("result")), unavailable);
  auto after = Call("tasks.list", "l-2");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(testing::Show(*after->Find("result")), unavailable);
  EXPECT_FALSE(Prepare("p-3", "tasks.cancel", "{}"));
  EXPECT_EQ(bound->LastRefusal(), "AI local authority unavailable");

  // The registration's end: its page is no longer served, and its intents mean nothing to the
  // next registration, whose nonces are its own.
  auto signed_again = Call("account.signIn", "a-3", "i-3");
  ASSERT_TRUE(signed_again) << signed_again.error().Text() << " " << idp->Output();
  auto old = Prepare("p-4", "tasks.cancel", "{}");
  ASSERT_TRUE(old) << old.error().Text() << " " << bound->LastRefusal();
  installed->Invalidate();
  while (composed->login->retirementPending()) std::this_thread::yield();
  std::optional<shell::application::MethodBinding> list;
  for (const shell::application::Service& service : composed->options.Services) {
    auto* bindable = dynamic_cast<shell::application::BindableService*>(service.Instance());
    if (bindable == nullptr || bindable->BindingTypeName() != "clients/ingress.TasksBindings") continue;
    for (shell::application::MethodBinding& m : bindable->BindingMethods()) {
      if (m.name == "TasksList") list = std::move(m);
    }
  }
  ASSERT_TRUE(list) << "the task methods are a service of the shell";
  const std::string old_wire = R"({"v":3,"messageType":"command","opId":"op-r","command":"tasks.list",)"
                               R"("request":{"contextGeneration":1,"requestNonce":"r-1"}})";
  auto retired = list->invoke(ui::WithCallingWindow(Context::Background(), std::make_shared<testing::MainWindow>()),
                              {"\"" + encoding::Base64Encode(AsBytes(old_wire)) + "\""});
  ASSERT_EQ(retired.errors.size(), 1u) << retired.values.size();
  EXPECT_EQ(retired.errors[0].Text(), "native document authority unavailable");

  auto reloaded = hook(window);
  ASSERT_TRUE(reloaded) << reloaded.error().Text();
  auto foreign = Call("tasks.cancel", "c-3", Member(*old, "intentRef"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(bound->LastRefusal(), "AI intent rejected");
  auto relisted = Call("tasks.list", "l-1");
  ASSERT_TRUE(relisted) << relisted.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(testing::Text(relisted->Find("requestNonce")), "l-1");

  // The clean-up takes the task and readiness method ids back.
  namespace app = shell::application;
  ASSERT_TRUE(app::getRegisteredBindingMethodID(app::MethodIdentity(&clients::ingress::TasksBindings::TasksList)));
  Status closed = composed->close();
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_FALSE(app::getRegisteredBindingMethodID(app::MethodIdentity(&clients::ingress::TasksBindings::TasksList)));
  EXPECT_FALSE(app::getRegisteredBindingMethodID(app::MethodIdentity(&clients::ingress::TasksBindings::TasksRespond)));
  EXPECT_FALSE(app::getRegisteredBindingMethodID(
      app::MethodIdentity(&clients::ingress::AutomationReadinessBindings::AutomationReadiness)));
}

// A task start through the page, with the sign-in's sync account open (the custody serves the
// fixture's tenant), so the account's task library answers: the execute preparation names its
// start record, a listing with that reference shows it prepared, and a cancel with it releases the
// start before any command consumed it, taking the execute intent with it. A save lands in the
// account's library and the next listing holds it.
TEST_F(ComposedSignInTest, AnExecuteIntentsStartIsFollowedAndCancelledThroughThePage) {
  auto bound = std::make_shared<BoundCalls>();
  LoginSystem login;
  auto options = std::make_shared<clients::accountcomposition::SyncOwnerOptions>();
  options->custody.tenant_id = std::string(clients::signin::testing::kTestTenantID);
  options->baseURL = "https://127.0.0.1:1/";  // nothing listens: a sync run fails on the network at once
  login.sync_options = options;
  Compose(std::move(login), bound);
  ASSERT_EQ(composed->login->assembly().Variant, "desktop-ssh-ai-v3");
  auto installed = hook(window);
  ASSERT_TRUE(installed) << installed.error().Text();
  auto signed_in = Call("account.signIn", "a-1", "i-1");
  ASSERT_TRUE(signed_in) << signed_in.error().Text() << " " << idp->Output();
  ASSERT_EQ(Member(*signed_in, "state"), "signedIn");
  // The page asks the sync status once signed in, which opens the account.
  auto sync = Call("sync.status", "y-1");
  ASSERT_TRUE(sync) << sync.error().Text();
  ASSERT_EQ(Member(*sync, "state"), "disabled") << testing::Show(*sync);

  const std::string execute_members = R"("connectionGeneration":1,"sessionId":"7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f",)"
                                      R"("taskId":"0b6f5c1e-8d2a-4c3b-9e4f-1a2b3c4d5e6f","taskRevision":1)";
  auto execute_intent = Prepare("p-1", "tasks.execute", "{" + execute_members + "}");
  ASSERT_TRUE(execute_intent) << execute_intent.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(testing::Text(execute_intent->Find("method")), "DesktopPrepareIntent");
  EXPECT_EQ(Member(*execute_intent, "requestedCommand"), "tasks.execute");
  const std::string start = Member(*execute_intent, "startRef");
  ExpectReference(start, "start-");
  // Only an execute preparation has a start.
  auto save_intent = Prepare("p-2", "tasks.save", R"({"expectedRevision":0,"instruction":"Open the terminal",)"
                                                  R"("name":"Terminal","targetOS":"linux"})");
  ASSERT_TRUE(save_intent) << save_intent.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(Member(*save_intent, "startRef"), "(none)");

  auto listed = CallWith("tasks.list", "l-1", R"("startRef":")" + start + "\"");
  ASSERT_TRUE(listed) << listed.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(testing::Show(*listed->Find("ok")), "true") << testing::Show(*listed);
  EXPECT_EQ(Member(*listed, "start"), R"({"phase":"prepared","startRef":")" + start + "\"}");
  EXPECT_EQ(Member(*listed, "revision"), "0");
  EXPECT_EQ(Member(*listed, "tasks"), "[]");

  // The cancel of the start needs an intent of its own, for that start.
  const std::string cancel_members = R"("startRef":")" + start + "\"";
  auto cancel_intent = Prepare("p-3", "tasks.cancel", "{" + cancel_members + "}");
  ASSERT_TRUE(cancel_intent) << cancel_intent.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(Member(*cancel_intent, "startRef"), "(none)");
  auto cancelled = CallWith("tasks.cancel", "c-1",
                            R"("intentId":")" + Member(*cancel_intent, "intentRef") + "\"," + cancel_members);
  ASSERT_TRUE(cancelled) << cancelled.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(testing::Text(cancelled->Find("method")), "TasksCancel");
  EXPECT_EQ(testing::Show(*cancelled->Find("ok")), "true") << testing::Show(*cancelled);
  EXPECT_EQ(testing::Show(*cancelled->Find("result")),
            R"({"outcome":"cancelledBeforeConsumption","phase":"released","startRef":")" + start + "\"}");

  // The cancel took the execute intent with it: the start can no longer be consumed.
  auto consumed = CallWith("tasks.execute", "e-1",
                           R"("intentId":")" + Member(*execute_intent, "intentRef") + "\"," + execute_members);
  ASSERT_FALSE(consumed) << testing::Show(*consumed);
  EXPECT_EQ(bound->LastRefusal(), "AI intent rejected");
  auto relisted = CallWith("tasks.list", "l-2", R"("startRef":")" + start + "\"");
  ASSERT_TRUE(relisted) << relisted.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(Member(*relisted, "start"),
            R"({"outcome":"cancelledBeforeConsumption","phase":"released","startRef":")" + start + "\"}");

  // The save prepared earlier lands in the account's library.
  auto saved = CallWith("tasks.save", "s-1",
                        R"("intentId":")" + Member(*save_intent, "intentRef") +
                            R"(","expectedRevision":0,"instruction":"Open the terminal","name":"Terminal",)"
                            R"("targetOS":"linux")");
  ASSERT_TRUE(saved) << saved.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(testing::Show(*saved->Find("ok")), "true") << testing::Show(*saved);
  EXPECT_EQ(Member(*saved, "revision"), "1");
  auto after = Call("tasks.list", "l-3");
  ASSERT_TRUE(after) << after.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(Member(*after, "revision"), "1") << testing::Show(*after);
  const json::Value* tasks = after->Find("result") ? after->Find("result")->Find("tasks") : nullptr;
  ASSERT_TRUE(tasks && tasks->if_array() && tasks->if_array()->size() == 1u) << testing::Show(*after);
  const json::Value& task = (*tasks->if_array())[0];
  EXPECT_EQ(testing::Text(task.Find("name")), "Terminal");
  EXPECT_EQ(testing::Text(task.Find("instruction")), "Open the terminal");
  EXPECT_EQ(testing::Text(task.Find("targetOS")), "linux");
  EXPECT_EQ(testing::Show(*task.Find("revision")), "1");
  const json::Value* saved_task = saved->Find("result") ? saved->Find("result")->Find("task") : nullptr;
  ASSERT_NE(saved_task, nullptr) << testing::Show(*saved);
  EXPECT_EQ(testing::Show(*saved_task), testing::Show(task));
}

// The assembly's task environment, recording the UI documents the task runtime looked up and
// what it found.
class RecordingTaskEnvironment final : public clients::aitasks::TaskEnvironment {
 public:
  explicit RecordingTaskEnvironment(std::shared_ptr<clients::aitasks::TaskEnvironment> inner) : inner_(std::move(inner)) {}
  std::vector<std::string> AutomationProtocols() override { return inner_->AutomationProtocols(); }
  Status EnableUUIDSessionIDs() override { return inner_->EnableUUIDSessionIDs(); }
  Result<std::shared_ptr<clients::desktopstate::Document>> document(const clients::aitasks::NativeRef& native) override {
    auto found = inner_->document(native);
    std::lock_guard lock(mu);
    looked_up.push_back(found ? "document" : found.error().Text());
    return found;
  }
  bool nativeCurrent(const clients::aitasks::NativeRef& native) override { return inner_->nativeCurrent(native); }
  bool VaultOpen() override {
    const bool open = inner_->VaultOpen();
    std::lock_guard lock(mu);
    looked_up.push_back(open ? "vault open" : "vault locked");
    return open;
  }
  Result<clients::aitasks::ownedTarget> OwnedAutomationTarget(const std::shared_ptr<clients::desktopstate::Document>& d,
                                                              const std::string& session, uint64_t generation) override {
    return inner_->OwnedAutomationTarget(d, session, generation);
  }
  std::shared_ptr<clients::focus::AutomationReservation> reserveTaskInput(
      const clients::aitasks::ownedTarget& target) override {
    return inner_->reserveTaskInput(target);
  }
  Status BindTaskStart(const Context& ctx, const std::string& run_id, std::function<void()> cancel,
                       std::function<clients::aitasks::Event()> snapshot) override {
    return inner_->BindTaskStart(ctx, run_id, std::move(cancel), std::move(snapshot));
  }
  bool taskResponseSurfaceCurrent(const std::string& run_id,
                                  const clients::contract::desktopconnectaiv3::TaskRequest& request) override {
    return inner_->taskResponseSurfaceCurrent(run_id, request);
  }
  void InstallTaskRuntime(const std::shared_ptr<clients::desktopstate::TaskRuntime>& tasks) override {
    inner_->InstallTaskRuntime(tasks);
  }
  void clearTaskRuntime(const clients::desktopstate::TaskRuntime* tasks) override { inner_->clearTaskRuntime(tasks); }
  bool automationTargetCurrentDiagnostic(const Context* ctx, const clients::aitasks::ownedTarget& target) override {
    return inner_->automationTargetCurrentDiagnostic(ctx, target);
  }
  bool automationTargetVisibleDiagnostic(const Context* ctx, const clients::aitasks::ownedTarget& target) override {
    return inner_->automationTargetVisibleDiagnostic(ctx, target);
  }
  clients::focus::FocusArbiter* arbiter() override { return inner_->arbiter(); }

  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return looked_up;
  }

 private:
  const std::shared_ptr<clients::aitasks::TaskEnvironment> inner_;
  std::mutex mu;
  std::vector<std::string> looked_up;  // guarded by mu
};

// Which task pieces the front builds: the task runtime only while the Runtime offers an automation
// protocol (VNC) and its environment can be made; the account's task library either way, and the
// line saying why there is no runner.
TEST_F(ComposedSignInTest, TheTaskRuntimeIsMadeOnlyWithAnAutomationProtocol) {
  struct Row {
    std::string name;
    bool vnc;
    bool environment;
    std::string variant;
    bool runner;
    std::string line;  // the "KIV_CONNECT_TASKS" line, empty for none
  };
  const std::vector<Row> rows = {
      {"ssh only", false, true, "desktop-ssh-ai-v3", false, ""},
      {"vnc", true, true, "desktop-vnc-ai-v3", true, ""},
      {"vnc, no environment", true, false, "desktop-vnc-ai-v3", false,
       "KIV_CONNECT_TASKS state=unavailable reason=taskRuntimeUnavailable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    enable_vnc = row.vnc;
    LoginSystem login;
    if (!row.environment) {
      login.task_environment = [](clients::desktopstate::Runtime&) -> std::shared_ptr<clients::aitasks::TaskEnvironment> {
        return nullptr;
      };
    }
    {
      std::lock_guard lock(events_mu);
      events.clear();
    }
    Compose(std::move(login));
    EXPECT_EQ(composed->login->assembly().Variant, row.variant);
    EXPECT_NE(composed->login->taskLocal(), nullptr) << "the task library stays without a runner";
    EXPECT_EQ(composed->login->tasks() != nullptr, row.runner);
    {
      std::lock_guard lock(runtime->mu);
      EXPECT_EQ(runtime->tasks.get(), static_cast<clients::desktopstate::TaskRuntime*>(composed->login->tasks().get()))
          << "the runner is the Runtime's task runtime";
    }
    if (row.runner) {
      EXPECT_FALSE(composed->login->tasks()->Bind([](const clients::aitasks::NativeRef&,
                                                     const clients::aitasks::TaskPublication&) { return Ok(); }))
          << "the composition bound it to its processor already";
    }
    std::vector<std::string> lines;
    {
      std::lock_guard lock(events_mu);
      for (const std::string& line : events) {
        if (line.find("KIV_CONNECT_TASKS") != std::string::npos) lines.push_back(line);
      }
    }
    EXPECT_EQ(lines, row.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.line});
    Status closed = composed->close();
    ASSERT_TRUE(closed) << closed.error().Text();
    {
      std::lock_guard lock(runtime->mu);
      EXPECT_EQ(runtime->tasks, nullptr) << "the closed runner left the Runtime";
    }
    composed.reset();
    runtime = nullptr;
  }
}

// With VNC the page's run commands reach the task runtime: an execute consumes its start and the
// runtime refuses it for a session the document does not own, so the start is released as
// refused; a cancel naming no run is the runtime's own refusal. The "login" clean-up step
// closes the runtime, before the "runtime" step.
TEST_F(ComposedSignInTest, WithVNCThePagesRunCommandsReachTheTaskRuntimeAndTheLoginStepClosesIt) {
  enable_vnc = true;
  // Whether the Runtime still had a task runtime when the "runtime" step began (held by the watch,
  // which the fixture's tear-down may still run).
  auto at_runtime_step = std::make_shared<std::vector<std::string>>();
  begin_step = [this, at_runtime_step](std::string name, std::int64_t) -> CleanupEnd {
    if (name == "runtime") {
      std::lock_guard lock(runtime->mu);
      at_runtime_step->push_back(runtime->tasks ? "tasks" : "none");
    }
    return nullptr;
  };
  auto bound = std::make_shared<BoundCalls>();
  LoginSystem login;
  auto options = std::make_shared<clients::accountcomposition::SyncOwnerOptions>();
  options->custody.tenant_id = std::string(clients::signin::testing::kTestTenantID);
  options->baseURL = "https://127.0.0.1:1/";  // nothing listens: a sync run fails on the network at once
  login.sync_options = options;
  // The assembly's own environment, its DomainHost read from the Runtime's placement.
  std::shared_ptr<RecordingTaskEnvironment> environment;
  login.task_environment = [&environment](clients::desktopstate::Runtime& rt) {
    environment = std::make_shared<RecordingTaskEnvironment>(NewDesktopTaskEnvironment(rt, [&rt] {
      std::lock_guard lock(rt.domainHostMu);
      return rt.placement;
    }));
    return std::static_pointer_cast<clients::aitasks::TaskEnvironment>(environment);
  };
  Compose(std::move(login), bound);
  ASSERT_EQ(composed->login->assembly().Variant, "desktop-vnc-ai-v3");
  ASSERT_TRUE(environment);
  ASSERT_TRUE(composed->login->tasks());
  auto installed = hook(window);
  ASSERT_TRUE(installed) << installed.error().Text();
  auto signed_in = Call("account.signIn", "a-1", "i-1");
  ASSERT_TRUE(signed_in) << signed_in.error().Text() << " " << idp->Output();
  auto sync = Call("sync.status", "y-1");
  ASSERT_TRUE(sync) << sync.error().Text();

  const std::string execute_members = R"("connectionGeneration":1,"sessionId":"7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f",)"
                                      R"("taskId":"0b6f5c1e-8d2a-4c3b-9e4f-1a2b3c4d5e6f","taskRevision":1)";
  auto execute_intent = Prepare("p-1", "tasks.execute", "{" + execute_members + "}");
  ASSERT_TRUE(execute_intent) << execute_intent.error().Text() << " " << bound->LastRefusal();
  const std::string start = Member(*execute_intent, "startRef");
  auto executed = CallWith("tasks.execute", "e-1",
                           R"("intentId":")" + Member(*execute_intent, "intentRef") + "\"," + execute_members);
  ASSERT_TRUE(executed) << executed.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(testing::Show(*executed->Find("ok")), "false") << testing::Show(*executed);
  const std::string refusal = testing::Show(*executed->Find("result"));
  EXPECT_EQ(refusal.find("TASKS_EXECUTION_UNAVAILABLE"), std::string::npos) << "the runtime answered: " << refusal;
  // The runtime found the page's Document through the DomainHost and refused at the locked vault.
  EXPECT_EQ(environment->Seen(), (std::vector<std::string>{"document", "vault locked"}));
  auto listed = CallWith("tasks.list", "l-1", R"("startRef":")" + start + "\"");
  ASSERT_TRUE(listed) << listed.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(Member(*listed, "start"), R"({"outcome":"refused","phase":"released","startRef":")" + start + "\"}");
  EXPECT_EQ(Member(*listed, "run"), "(none)") << "the document has no run";

  auto cancel_intent = Prepare("p-2", "tasks.cancel", "{}");
  ASSERT_TRUE(cancel_intent) << cancel_intent.error().Text() << " " << bound->LastRefusal();
  auto cancelled = Call("tasks.cancel", "c-1", Member(*cancel_intent, "intentRef"));
  ASSERT_TRUE(cancelled) << cancelled.error().Text() << " " << bound->LastRefusal();
  EXPECT_EQ(testing::Show(*cancelled->Find("ok")), "false") << testing::Show(*cancelled);
  EXPECT_EQ(testing::Show(*cancelled->Find("result")), refusal) << "the runtime's one refusal";
  EXPECT_EQ(environment->Seen().size(), 2u) << "a cancel naming no run looks nothing up";

  Status closed = composed->close();
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(*at_runtime_step, std::vector<std::string>{"none"});
}

}  // namespace
}  // namespace kiv::cmd::desktop
