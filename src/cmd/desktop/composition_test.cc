#include "cmd/desktop/composition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/desktop/configure.h"
#include "clients/uiprocessor/processor.h"
#include "cmd/desktop/custody.h"
#include "platform/roots/temp_root_testing.h"
#include "shell/application/page_request_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace cd = clients::desktop;

struct NoControls final : platform::secureinput::SecureControls {
  Result<platform::secureinput::SecureResult> Request(const Context&, const platform::secureinput::SecureRequest&) override {
    return Fail(Error::New("none"));
  }
};

constexpr char kPage[] =
    "<!doctype html><html><head><meta name=\"kiv-platform\" content=\"__KIV_PLATFORM__\">"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"connect-src __KIV_TERMINAL_ORIGIN__\"></head>"
    "<body></body></html>";

class DesktopCompositionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempRoot::Make();
    ASSERT_TRUE(made);
    root.emplace(std::move(*made));
  }

  cd::desktopConnectTarget Target() {
    cd::desktopConnectTarget t = cd::DesktopClientTarget("frontend/dist", root->path() + "/data", "dravo://localhost",
                                                         &controls, nullptr);
    t.Configure = [this](cd::DesktopConfigureArgs& parts) -> Status {
      ++configured;
      outcome = parts.outcome;
      version = parts.processor->Version();
      transport_seen = parts.transport != nullptr;
      parts.cleanup.addNamed("native-owners", [this] { steps.push_back("native-owners ran"); });
      return configure_result;
    };
    return t;
  }

  DesktopSystem System() {
    DesktopSystem s;
    s.roots = &root->roots();
    s.custody = &custody;
    s.assets = AssetFolder::Of({{"host.html", kPage}});
    s.breadcrumb = [this](std::string_view step, std::string_view reason, std::uint32_t) {
      crumbs.push_back(std::string(step) + ":" + std::string(reason));
    };
    s.begin_step = [this](std::string step, std::int64_t index) -> CleanupEnd {
      steps.push_back(std::to_string(index) + " " + step);
      return [](const Status&) {};
    };
    return s;
  }

  std::optional<platform::TempRoot> root;
  NoControls controls;
  UnsyncedCustody custody;
  int configured = 0;
  cd::desktopLoginCompositionOutcome outcome{"unset", "unset"};
  std::uint64_t version = 0;
  bool transport_seen = false;
  Status configure_result = Ok();
  std::vector<std::string> steps;
  std::vector<std::string> crumbs;
};

TEST_F(DesktopCompositionTest, BuildsTheSSHClientAndItsCleanUpRunsInOrder) {
  auto composed = desktopConnectOptions(Target(), System());
  ASSERT_TRUE(composed) << composed.error().Text();
  EXPECT_EQ(configured, 1);
  EXPECT_EQ(outcome.State, "disabled");
  EXPECT_EQ(version, 3u) << "a sign-in namespace takes the version-3 processor";
  EXPECT_TRUE(transport_seen);
  EXPECT_EQ(composed->options.Name, "Kiv Connect");
  EXPECT_EQ(composed->options.Description, "Shared Tavrin remote access client");
  EXPECT_EQ(composed->options.Services.size(), 2u) << "the desktop bindings and the version-3 profile bindings";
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

  ASSERT_TRUE(composed->close());
  EXPECT_EQ(steps, (std::vector<std::string>{"0 transport", "1 runtime", "2 registered", "3 bindings",
                                             "4 native-owners", "native-owners ran"}));
  // A second close finds nothing left to run.
  steps.clear();
  ASSERT_TRUE(composed->close());
  EXPECT_TRUE(steps.empty());
}

TEST_F(DesktopCompositionTest, AFailingHookRunsTheCleanUpAndAnswersItsError) {
  configure_result = Fail(Error::New("hook refused"));
  auto composed = desktopConnectOptions(Target(), System());
  ASSERT_FALSE(composed);
  EXPECT_EQ(composed.error().Text(), "hook refused");
  EXPECT_EQ(steps, (std::vector<std::string>{"0 transport", "1 runtime", "2 registered", "3 bindings",
                                             "4 native-owners", "native-owners ran"}));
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

}  // namespace
}  // namespace kiv::cmd::desktop
