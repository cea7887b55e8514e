#include "shell/application/managers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "shell/application/app.h"
#include "shell/application/fake_platform_testing.h"
#include "shell/application/menu.h"

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

// An application on the fake platform whose desktop opener is a script that records its one
// argument (written whole, then renamed, so a reader never sees half of it).
class Managers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/managers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string script = dir + "/open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > " << dir << "/tmp && mv " << dir << "/tmp " << dir << "/opened\n";
    ::chmod(script.c_str(), 0700);
    AppDeps deps;
    deps.clock = &clock;
    deps.opener = script;
    deps.platform = [this](App& a) {
      auto platform = std::make_unique<FakePlatformApp>(a.dispatch());
      platform->Bind();
      fake = platform.get();
      return platform;
    };
    deps.message_dialog = [this] { return std::make_unique<Box>(this); };
    Options options;
    options.Name = "Kiv";
    options.Description = "Remote desktop";
    options.Logger = [this](int, const std::string& line) {
      std::lock_guard lock(mu);
      log.push_back(line);
    };
    options.WarningHandler = [this](const std::string& line) {
      std::lock_guard lock(mu);
      log.push_back(line);
    };
    app = App::Make(options, std::move(deps));
  }
  void TearDown() override {
    if (run.valid()) {
      app->Quit();
      EXPECT_EQ(run.wait_for(30s), std::future_status::ready);
    }
    app.reset();
    std::filesystem::remove_all(dir);
  }
  void Start() {
    run = std::async(std::launch::async, [this] { return app->Run(); });
    while (app->dispatch().platform() == nullptr) ASSERT_NE(run.wait_for(1ms), std::future_status::ready);
    app->dispatch().InvokeSync([] {});
  }
  // What the opener was started with; waits (bounded) for it to have run.
  std::string Opened() {
    for (int i = 0; i < 10000 && !std::filesystem::exists(dir + "/opened"); ++i) std::this_thread::sleep_for(1ms);
    std::ifstream in(dir + "/opened");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A message box that reports the "Yes" button and records its title and kind.
  struct Box : messageDialogImpl {
    explicit Box(Managers* t) : test(t) {}
    int64_t show(const MessageDialogOptions& options, uint32_t) override {
      std::lock_guard lock(test->mu);
      test->shown.push_back(std::to_string(options.DialogType) + " " + options.Title + ": " + options.Message);
      return options.DialogType == kQuestionDialog ? 6 : 1;
    }
    Managers* test;
  };

  FakeClock clock;
  std::string dir;
  std::unique_ptr<App> app;
  FakePlatformApp* fake = nullptr;
  std::future<Status> run;
  std::mutex mu;
  std::vector<std::string> shown, log;
};

TEST_F(Managers, TheBrowserHandsTheTextUnchangedToTheDesktopOpener) {
  ASSERT_TRUE(app->Browser().OpenURL("https://example.test/a b?c=$(id)"));
  EXPECT_EQ(Opened(), "https://example.test/a b?c=$(id)");
  std::filesystem::remove(dir + "/opened");
  ASSERT_TRUE(app->Browser().OpenFile(dir + "/my file.txt"));
  EXPECT_EQ(Opened(), dir + "/my file.txt");
  EXPECT_FALSE(app->Browser().OpenURL("--version"));
}

TEST_F(Managers, TheEnvironmentBeforeTheRun) {
  EXPECT_EQ(app->Env().GetAccentColor(), "rgb(0,122,255)");
  EXPECT_FALSE(app->Env().IsDarkMode());
  EXPECT_FALSE(app->Env().HasFocusFollowsMouse());
  EnvironmentInfo info = app->Env().Info();
  EXPECT_EQ(info.OS, "linux");
  EXPECT_FALSE(info.Arch.empty());
  const json::Value* name = info.OSInfo.Find("Name");
  ASSERT_TRUE(name != nullptr && name->is_string());
  EXPECT_FALSE(name->if_string()->empty());
  json::Value as_json = info.ToJSON();
  ASSERT_NE(as_json.Find("OS"), nullptr);
  EXPECT_EQ(*as_json.Find("OS")->if_string(), "linux");
}

TEST_F(Managers, TheFileManagerShowsAFolderOrTheFolderOfTheFileToSelect) {
  Start();
  std::filesystem::create_directory(dir + "/sub");
  std::ofstream(dir + "/sub/file.txt") << "x";
  Status missing = app->Env().OpenFileManager(dir + "/absent", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("failed to access the specified path: ", 0), 0u) << missing.error().Text();
  EXPECT_FALSE(std::filesystem::exists(dir + "/opened"));

  ASSERT_TRUE(app->Env().OpenFileManager(dir + "/sub/./file.txt", true));
  EXPECT_EQ(Opened(), dir + "/sub");
  std::filesystem::remove(dir + "/opened");
  ASSERT_TRUE(app->Env().OpenFileManager(dir + "/sub/../sub", true));
  EXPECT_EQ(Opened(), dir + "/sub");
}

TEST_F(Managers, DialogsOfEachKindAndTheOpenDialogsOptions) {
  Start();
  bool yes = false, no = false;
  MessageDialog question = app->Dialog().Question();
  question.SetTitle("Consent").SetMessage("Allow?");
  question.AddButton("Yes")->OnClick([&] { yes = true; });
  question.AddButton("No")->OnClick([&] { no = true; });
  EXPECT_EQ(question.Show(), "Yes");
  EXPECT_TRUE(yes);
  EXPECT_FALSE(no);
  app->Dialog().Info().SetTitle("i").Show();
  app->Dialog().Warning().SetTitle("w").Show();
  app->Dialog().Error().SetTitle("e").Show();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(shown, (std::vector<std::string>{"1 Consent: Allow?", "0 i: ", "2 w: ", "3 e: "}));
  }

  OpenFileDialogStruct plain = app->Dialog().OpenFile();
  EXPECT_TRUE(plain.canChooseFiles);
  EXPECT_TRUE(plain.canCreateDirectories);
  OpenFileDialogOptions options;
  options.Title = "Pick";
  options.AllowsMultipleSelection = true;
  OpenFileDialogStruct picked = app->Dialog().OpenFileWithOptions(options);
  EXPECT_EQ(picked.id, plain.id + 1);
  EXPECT_TRUE(picked.canChooseFiles);  // neither files nor folders asked: files
  EXPECT_FALSE(picked.canCreateDirectories);
  EXPECT_TRUE(picked.allowsMultipleSelection);
  EXPECT_EQ(picked.title, "Pick");
}

TEST_F(Managers, TheApplicationMenuIsStoredAndHandedToThePlatformOnceItRuns) {
  auto before = app->Menu().New();
  before->Add("Early");
  app->Menu().Set(before);
  EXPECT_EQ(app->Menu().GetApplicationMenu(), before);

  Start();
  auto mine = app->Menu().New();
  app->Menu().SetApplicationMenu(mine);
  EXPECT_EQ(app->Menu().GetApplicationMenu(), mine);
  app->Menu().Set(nullptr);  // the default menu stands in
  std::shared_ptr<Menu> standing = app->Menu().GetApplicationMenu();
  ASSERT_NE(standing, nullptr);
  ASSERT_EQ(standing->items().size(), 5u);
  EXPECT_EQ(fake->menus(), (std::vector<std::shared_ptr<Menu>>{mine, standing}));

  app->Menu().ShowAbout();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(shown, (std::vector<std::string>{"0 Kiv: Remote desktop"}));
  }
}

TEST_F(Managers, AClickOnAnUnknownItemWarns) {
  auto menu = app->Menu().New();
  bool clicked = false;
  auto item = menu->Add("Known");
  item->OnClick([&](const ClickContext&) { clicked = true; });
  app->Menu().handleMenuItemClicked(item->id() + 1000000);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "MenuItem #" + std::to_string(item->id() + 1000000) + " not found");
  }
  EXPECT_FALSE(clicked);
}

}  // namespace
}  // namespace kiv::shell::application
