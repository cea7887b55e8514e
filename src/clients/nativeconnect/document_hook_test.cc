#include "clients/nativeconnect/document_hook.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace kiv::clients::nativeconnect {
namespace {

const std::vector<Method> kRows{{0xC3020001, "Bootstrap", "desktop.bootstrap", "ipc.desktop-connect-v2.bootstrap"}};

class HookWindow final : public NativeWindow {
 public:
  HookWindow(std::uint64_t id, std::string name) : id_(id), name_(std::move(name)) {}
  std::uint64_t ID() const override { return id_; }
  std::string Name() const override { return name_; }
  void ExecJS(const std::string& script) override { scripts.push_back(script); }
  void HandleMessage(const std::string& message) override { handled.push_back(message); }
  void Fullscreen() override {}
  void UnFullscreen() override {}
  bool IsFullscreen() override { return false; }
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowClosing(std::function<void()> handler) override {
    closing.push_back(std::move(handler));
    return [this, at = closing.size() - 1] { closing[at] = nullptr; };
  }
  std::size_t LiveClosingHandlers() const {
    std::size_t n = 0;
    for (const auto& h : closing) n += h ? 1 : 0;
    return n;
  }
  std::vector<std::string> scripts, handled;
  std::vector<std::function<void()>> closing;

 private:
  std::uint64_t id_;
  std::string name_;
};

ProductOrigin Row(const char* target) { return *ProductOriginForTarget(target); }

TEST(ProductNavigationPolicy, StaysOnItsOneDocument) {
  for (const char* target : {"windows", "linux"}) {
    const std::string doc = Row(target).DocumentURL;
    struct Step {
      std::string url;
      bool redirected;
      std::uint64_t id;
      bool want;
    };
    struct Case {
      const char* name;
      std::vector<Step> steps;
    };
    const Case cases[] = {
        {"its own navigation, then a fragment of it", {{doc, false, 5, true}, {doc + "#part", false, 5, true}}},
        {"a reload is refused and revokes", {{doc, false, 5, true}, {doc, false, 5, false}, {doc + "#x", false, 5, false}}},
        {"a new navigation id", {{doc, false, 5, true}, {doc + "#x", false, 6, false}, {doc + "#x", false, 5, false}}},
        {"a redirect at once", {{doc, true, 5, false}, {doc, false, 5, false}}},
        {"a redirect later", {{doc, false, 5, true}, {doc + "#x", true, 5, false}}},
        {"another address first", {{"https://example.invalid/", false, 1, false}, {doc, false, 2, false}}},
        {"a fragment before the document", {{doc + "#x", false, 1, false}, {doc, false, 1, false}}},
        {"a query on the document", {{doc, false, 5, true}, {doc + "?q=1", false, 5, false}}},
    };
    for (const Case& c : cases) {
      productNavigationPolicy policy(Row(target));
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        EXPECT_EQ(policy.allow(s.url, s.redirected, s.id), s.want) << target << ": " << c.name << " step " << i;
      }
    }
  }
}

struct HookRig {
  std::shared_ptr<DravoTransport> transport;
  std::deque<std::function<void()>> tasks;
  std::shared_ptr<HookWindow> window = std::make_shared<HookWindow>(21, "product");
  int revokes = 0;
  std::vector<std::string> revoked;
  DocumentSource source;

  explicit HookRig(const char* target) {
    auto ok = [](std::string_view, std::string_view, ByteView, const NativeDocumentIdentity&) { return Ok(); };
    transport = std::move(*NewCatalogDravoTransport(std::move(*NewNativeCatalog(2, "e/command", kRows)), "e/reply", ok, ok));
    transport->SetTaskRunner([this](std::function<void()> t) { tasks.push_back(std::move(t)); });
    EXPECT_TRUE(transport->SetDocumentLifecycle([](const NativeDocumentIdentity&) { return Ok(); },
                                                [this](const NativeDocumentIdentity& id) { revoked.push_back(id.ContextID); }));
    source = DocumentSource{"ctx-h", 1, 2, 3, Row(target).DocumentURL, "/* bootstrap */",
                            [](const NativeReplyFields&, ByteView) -> Result<std::string> { return std::string("c"); },
                            [this] { ++revokes; }, nullptr};
  }
  PreNavigationHook Hook(const char* target) {
    return PreNavigationSourceHookForOrigin(Row(target), transport,
                                            [this](const std::shared_ptr<NativeWindow>&) -> Result<DocumentSource> {
                                              return source;
                                            });
  }
  void RunTasks() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }
};

TEST(PreNavigationHook, RegistersTheDocumentAndItsMessageEntry) {
  for (const char* target : {"windows", "linux"}) {
    HookRig rig(target);
    const std::size_t records = NativeIngressRecords();
    auto hook = rig.Hook(target)(rig.window);
    ASSERT_TRUE(hook) << hook.error().Text();
    EXPECT_EQ(hook->Source, "/* bootstrap */");
    EXPECT_EQ(rig.transport->Documents(), 1u);
    EXPECT_EQ(NativeIngressRecords(), records + 1);
    EXPECT_TRUE(hook->Navigate(Row(target).DocumentURL, false, 3));
    // The message entry routes with the document URL as the web view reports it, from the top.
    hook->Message("dravo:runtime:ready", Row(target).DocumentURL);
    hook->Message("dravo:runtime:ready", "https://example.invalid/");
    rig.RunTasks();
    EXPECT_EQ(rig.window->handled, (std::vector<std::string>{"dravo:runtime:ready"})) << target;
    // Closing the window revokes the document, running OnRevoke as its teardown.
    ASSERT_EQ(rig.window->closing.size(), 1u);
    rig.window->closing[0]();
    EXPECT_EQ(rig.transport->Documents(), 0u);
    EXPECT_EQ(NativeIngressRecords(), records);
    EXPECT_EQ(rig.revokes, 1);
    EXPECT_EQ(rig.revoked, (std::vector<std::string>{"ctx-h"}));
    hook->Invalidate();  // already revoked: nothing more
    EXPECT_EQ(rig.revokes, 1);
    hook->Message("dravo:runtime:ready", Row(target).DocumentURL);
    rig.RunTasks();
    EXPECT_EQ(rig.window->handled.size(), 1u);
  }
  HookRig rig("windows");
  auto hook = rig.Hook("windows")(rig.window);
  ASSERT_TRUE(hook);
  hook->Invalidate();
  EXPECT_EQ(rig.transport->Documents(), 0u);
  EXPECT_EQ(rig.revokes, 1);
}

TEST(PreNavigationHook, ReplacedDocumentsLeaveNoClosingHandlersBehind) {
  HookRig rig("linux");
  std::optional<WindowsDocumentHook> current;
  for (int i = 0; i < 5; ++i) {
    // The shell invalidates the document it replaces before the next one's hook runs.
    if (current) current->Invalidate();
    auto hook = rig.Hook("linux")(rig.window);
    ASSERT_TRUE(hook) << hook.error().Text();
    current = std::move(*hook);
    EXPECT_EQ(rig.window->LiveClosingHandlers(), 1u) << i;
  }
  EXPECT_EQ(rig.window->closing.size(), 5u);
  EXPECT_EQ(rig.revokes, 4);
  // The one handler left is the current document's: closing the window revokes it.
  for (const auto& h : rig.window->closing) {
    if (h) h();
  }
  EXPECT_EQ(rig.transport->Documents(), 0u);
  EXPECT_EQ(rig.revokes, 5);
  current->Invalidate();  // twice over: nothing more
  current->Invalidate();
  EXPECT_EQ(rig.revokes, 5);
  EXPECT_EQ(rig.window->LiveClosingHandlers(), 0u);
}

TEST(PreNavigationHook, AFailedHookLeavesNothingAndRanOnRevokeOnce) {
  struct Case {
    const char* name;
    std::function<void(HookRig&)> setup;
    const char* want;
    int revokes;
  };
  const Case cases[] = {
      {"another document root", [](HookRig& r) { r.source.DocumentURL = "dravo://localhost/"; },
       "invalid Windows document root", 1},
      {"an empty script", [](HookRig& r) { r.source.Source.clear(); }, "native bootstrap size", 1},
      {"a script of 65,537 bytes", [](HookRig& r) { r.source.Source.assign(kMaxBootstrapBytes + 1, ' '); },
       "native bootstrap size", 1},
      {"a context generation of 0", [](HookRig& r) { r.source.ContextGeneration = 0; },
       "incomplete native product identity", 1},
      {"the window already registered",
       [](HookRig& r) {
         ASSERT_TRUE(r.transport->RegisterNativeSignedDocument({21, "product", "http://dravo.invalid/", "x", 1, 1, 1},
                                                               r.source.Signer));
       },
       "native document already registered", 1},
  };
  for (const Case& c : cases) {
    HookRig rig("windows");
    c.setup(rig);
    const std::size_t documents = rig.transport->Documents();
    const std::size_t records = NativeIngressRecords();
    auto hook = rig.Hook("windows")(rig.window);
    EXPECT_EQ(hook ? "ok" : hook.error().Text(), c.want) << c.name;
    EXPECT_EQ(rig.revokes, c.revokes) << c.name;
    EXPECT_EQ(rig.transport->Documents(), documents) << c.name;
    EXPECT_EQ(NativeIngressRecords(), records) << c.name;
    EXPECT_TRUE(rig.window->closing.empty()) << c.name;
  }
  // The source's own error is returned as it is, before anything is registered.
  HookRig rig("windows");
  auto failing = PreNavigationSourceHookForOrigin(
      Row("windows"), rig.transport,
      [](const std::shared_ptr<NativeWindow>&) -> Result<DocumentSource> { return Fail(Error::New("no source")); });
  EXPECT_EQ(failing(rig.window).error().Text(), "no source");
  EXPECT_EQ(rig.revokes, 0);
  EXPECT_EQ(PreNavigationSourceHookForOrigin(Row("windows"), nullptr, nullptr)(rig.window).error().Text(),
            "missing Windows product document hook");

  // With the process's ingress table full the entry cannot be attached: the registration goes
  // again and OnRevoke has run once.
  // The fillers are another transport's, so this one still has room for the document.
  HookRig other("windows");
  std::vector<std::shared_ptr<HookWindow>> fillers;
  std::vector<std::uint64_t> ids;
  auto signer = rig.source.Signer;
  for (std::size_t i = NativeIngressRecords(); i < kMaxNativeIngressRecords; ++i) {
    const std::uint64_t wid = 1000 + i;
    fillers.push_back(std::make_shared<HookWindow>(wid, "filler"));
    NativeWindow* const w[] = {fillers.back().get()};
    auto reg = other.transport->registerNativeDocumentRecord(signer, w, {wid, "filler", "http://dravo.invalid/", "f", 1, 1, 1});
    ASSERT_TRUE(reg);
    ids.push_back(registerNativeIngressForRegistration(other.transport, fillers.back(), *reg));
    ASSERT_NE(ids.back(), 0u);
  }
  const std::size_t documents = rig.transport->Documents();
  auto full = rig.Hook("windows")(rig.window);
  EXPECT_EQ(full ? "ok" : full.error().Text(), "native document handle unavailable");
  EXPECT_EQ(rig.revokes, 1);
  EXPECT_EQ(rig.transport->Documents(), documents);
  for (std::uint64_t id : ids) unregisterNativeIngress(id);
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
