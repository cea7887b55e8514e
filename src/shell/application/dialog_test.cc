#include "shell/application/dialog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "shell/application/fake_platform_testing.h"

namespace kiv::shell::application {
namespace {

// A box that answers with a chosen button id and records how it was asked, on which thread.
struct ScriptedBox : messageDialogImpl {
  int64_t answer = 0;
  std::vector<uint32_t>* flags_seen;
  std::vector<std::thread::id>* threads;
  ScriptedBox(int64_t a, std::vector<uint32_t>* f, std::vector<std::thread::id>* t) : answer(a), flags_seen(f), threads(t) {}
  int64_t show(const MessageDialogOptions&, uint32_t flags) override {
    flags_seen->push_back(flags);
    threads->push_back(std::this_thread::get_id());
    return answer;
  }
};

TEST(MessageDialogs, ButtonLabelsCallbacksAndStyles) {
  FakeClock clock;
  MainThreadDispatch dispatch(clock, nullptr);
  FakeUiThread ui(dispatch);
  struct Row {
    const char* name;
    DialogType type;
    std::vector<std::string> buttons;
    std::string default_button;
    bool icon;
    int64_t answer;
    uint32_t flags;
    std::vector<std::string> fired;
  };
  Row rows[] = {
      {"question, No preselected, Yes pressed", kQuestionDialog, {"Yes", "No"}, "No", false, 6, 0x1104, {"Yes"}},
      {"question, default Yes", kQuestionDialog, {"Yes", " no "}, "Yes", false, 7, 0x1004, {}},
      {"OK in capitals never fires", kInfoDialog, {"OK", "Ok"}, "", false, 1, 0x1040, {"Ok"}},
      {"same label twice", kWarningDialog, {"Ok", "Ok"}, "", false, 1, 0x1030, {"Ok", "Ok"}},
      {"no buttons", kErrorDialog, {}, "", false, 1, 0x1010, {}},
      {"program icon", kInfoDialog, {"Ok"}, "", true, 1, 0x1080, {"Ok"}},
      {"unknown kind", 9, {"Error"}, "", false, 12, 0x1000, {"Error"}},
      {"no answer", kInfoDialog, {""}, "", false, 0, 0x1040, {""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint32_t> flags;
    std::vector<std::thread::id> threads;
    MessageDialog dialog(row.type, dispatch, [&] { return std::make_unique<ScriptedBox>(row.answer, &flags, &threads); });
    std::vector<std::string> fired;
    for (const auto& label : row.buttons) {
      auto b = dialog.AddButton(label);
      b->OnClick([&fired, label] { fired.push_back(label); });
      if (label == row.default_button) dialog.SetDefaultButton(b);
    }
    if (row.icon) dialog.SetIcon({1, 2, 3});
    dialog.SetTitle("Title").SetMessage("Message").Show();
    EXPECT_EQ(flags, std::vector<uint32_t>{row.flags});
    EXPECT_EQ(threads, std::vector<std::thread::id>{ui.id()});
    EXPECT_EQ(fired, row.fired);
  }
  std::pair<int64_t, std::string> labels[] = {{2, "Cancel"}, {3, "Abort"}, {4, "Retry"}, {5, "Ignore"}, {8, ""}, {9, ""}, {10, "Try Again"}, {11, "Continue"}, {-1, ""}};
  for (const auto& [id, label] : labels) EXPECT_EQ(ButtonLabelForId(id), label) << id;
}

TEST(FileDialogs, OptionsFiltersIdsAndPaths) {
  OpenFileDialogOptions neither;
  neither.Title = "Pick";
  auto open = OpenFileDialogStruct::New();
  EXPECT_TRUE(open.canChooseFiles);
  EXPECT_TRUE(open.canCreateDirectories);
  uint64_t id = open.id;
  open.SetOptions(neither);
  EXPECT_TRUE(open.canChooseFiles);
  EXPECT_FALSE(open.canCreateDirectories);
  EXPECT_EQ(open.title, "Pick");
  EXPECT_EQ(open.id, id);
  OpenFileDialogOptions folders;
  folders.CanChooseDirectories = true;
  open.SetOptions(folders);
  EXPECT_FALSE(open.canChooseFiles);
  EXPECT_TRUE(open.canChooseDirectories);
  EXPECT_EQ(OpenFileDialogStruct::New().id, id + 1);
  EXPECT_EQ(NextDialogID(), id + 2);

  open.AddFilter("  Images ", " *.png;*.jpg ");
  ASSERT_EQ(open.filters.size(), 1u);
  EXPECT_EQ(open.filters[0].DisplayName, "Images");
  EXPECT_EQ(open.filters[0].Pattern, "*.png;*.jpg");
  EXPECT_EQ(DefaultExtension(open.filters), ".png");
  EXPECT_EQ(DefaultExtension({{"Raw", "png"}}), "png");
  EXPECT_EQ(DefaultExtension({}), "");
}

// The default extension ends a chosen name that has none; what cannot end a file name (the
// page's wildcard or path) leaves the chosen path alone.
TEST(FileDialogs, TheDefaultExtensionEndsOnlyANameWithoutOne) {
  struct Case {
    std::string path, extension, saved;
  };
  const Case cases[] = {
      {"/d/notes", ".txt", "/d/notes.txt"},
      {"/d/notes", "txt", "/d/notes.txt"},
      {"/d/notes.md", ".txt", "/d/notes.md"},
      {"/d.x/notes", ".txt", "/d.x/notes.txt"},
      {"/d/notes", ".tar.gz", "/d/notes.tar.gz"},
      {"/d/notes", "", "/d/notes"},
      {"/d/notes", ".", "/d/notes"},
      {"/d/notes", ".*", "/d/notes"},
      {"/d/notes", ".t?t", "/d/notes"},
      {"/d/notes", ".[ch]", "/d/notes"},
      {"/d/notes", "/../../escaped", "/d/notes"},
      {"/d/notes", ".x/../../y", "/d/notes"},
      {"/d/notes", ".a\\b", "/d/notes"},
      {"/d/notes", std::string(".a\nb"), "/d/notes"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithDefaultExtension(c.path, c.extension), c.saved) << c.path << " " << c.extension;
}


// A file dialog that answers what it is given to answer and keeps the request it was shown.
class FakeFileDialog final : public openFileDialogImpl {
 public:
  Result<std::vector<std::string>> show(const FileDialogRequest& request) override {
    shown = request;
    on_ui = std::this_thread::get_id();
    return answer;
  }
  Result<std::vector<std::string>> answer = std::vector<std::string>{};
  FileDialogRequest shown;
  std::thread::id on_ui;
};

// The platform half a dialog makes, standing for the test's one.
class Forwarding final : public openFileDialogImpl {
 public:
  explicit Forwarding(std::shared_ptr<FakeFileDialog> to) : to_(std::move(to)) {}
  Result<std::vector<std::string>> show(const FileDialogRequest& request) override { return to_->show(request); }

 private:
  std::shared_ptr<FakeFileDialog> to_;
};

TEST(FileDialogs, RequestsResolveTheFolderAndFiltersAndAnswersComeBackFromTheUiThread) {
  auto open = OpenFileDialogStruct::New();
  open.directory = "relative/dir";
  open.title = "Pick";
  auto request = OpenRequest(open, true);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->directory, (std::filesystem::current_path() / "relative/dir").string());
  ASSERT_EQ(request->filters.size(), 1u);
  EXPECT_EQ(request->filters[0].DisplayName, "All Files (*.*)");
  EXPECT_EQ(request->filters[0].Pattern, "*.*");
  EXPECT_TRUE(request->multiple);
  EXPECT_FALSE(request->folders);
  open.canChooseDirectories = true;
  open.canChooseFiles = false;
  EXPECT_TRUE(OpenRequest(open, false)->folders);

  auto saving = SaveFileDialogStruct::New();
  EXPECT_TRUE(saving.canCreateDirectories);
  SaveFileDialogOptions save_options;
  save_options.Title = "Save";
  save_options.Filename = "out";
  save_options.Filters = {{"Images", "*.png;*.jpg"}};
  saving.SetOptions(save_options);
  EXPECT_FALSE(saving.canCreateDirectories) << "every option is copied";
  auto save = SaveRequest(saving);
  ASSERT_TRUE(save);
  EXPECT_TRUE(save->save);
  EXPECT_EQ(save->title, "Save");
  EXPECT_EQ(save->filename, "out");
  EXPECT_EQ(save->directory, "");
  EXPECT_EQ(save->default_extension, ".png");
  EXPECT_EQ(save->filters.size(), 1u);

  FakeClock clock;
  MainThreadDispatch dispatch(clock, [](std::exception_ptr) {});
  FakeUiThread ui(dispatch);
  auto fake = std::make_shared<FakeFileDialog>();
  int made = 0;
  auto half = std::make_shared<FileDialogHalf>(dispatch, [&] {
    ++made;
    return std::make_unique<Forwarding>(fake);
  });
  open.impl = half;
  open.canChooseDirectories = false;
  open.canChooseFiles = true;
  fake->answer = std::vector<std::string>{"/a", "/b/./c"};
  auto many = open.PromptForMultipleSelection();
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, (std::vector<std::string>{"/a", "/b/c"}));
  EXPECT_EQ(fake->on_ui, ui.id());
  EXPECT_TRUE(fake->shown.multiple);
  auto one = open.PromptForSingleSelection();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "/a");
  EXPECT_FALSE(fake->shown.multiple) << "a single selection asks for one";
  EXPECT_FALSE(open.allowsMultipleSelection);
  fake->answer = std::vector<std::string>{};
  EXPECT_EQ(*open.PromptForSingleSelection(), "");
  fake->answer = Fail(ErrCancelledByUser());
  saving.impl = half;
  auto cancelled = saving.PromptForSingleSelection();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "cancelled by user");
  EXPECT_TRUE(fake->shown.save);
  EXPECT_EQ(made, 1) << "the platform half is made once, at the first show";
  // A dialog without a platform half fails, saying so.
  saving.impl = nullptr;
  EXPECT_EQ(saving.PromptForSingleSelection().error().Text(), "file dialogs are not available on this platform");
}

TEST(FileDialogs, SettersChainAndSaveIdsFollowOpenIds) {
  auto open = OpenFileDialogStruct::New();
  open.CanChooseFiles(false).CanChooseDirectories(true).ShowHiddenFiles(true).SetTitle("T").SetDirectory("/d").SetButtonText("Go").AddFilter(" A ", " *.a ");
  EXPECT_FALSE(open.canChooseFiles);
  EXPECT_TRUE(open.canChooseDirectories);
  EXPECT_TRUE(open.showHiddenFiles);
  EXPECT_EQ(open.title, "T");
  EXPECT_EQ(open.directory, "/d");
  EXPECT_EQ(open.buttonText, "Go");
  ASSERT_EQ(open.filters.size(), 1u);
  EXPECT_EQ(open.filters[0].DisplayName, "A");
  auto save = SaveFileDialogStruct::New();
  EXPECT_EQ(save.id, open.id + 1) << "open and save dialogs draw from one set of ids";
  save.AllowsOtherFileTypes(true).SetFilename("name").SetMessage("m").AddFilter("Raw", "png");
  EXPECT_TRUE(save.allowOtherFileTypes);
  EXPECT_EQ(save.filename, "name");
  EXPECT_EQ(save.message, "m");
  EXPECT_EQ(SaveRequest(save)->default_extension, "png");
}

}  // namespace
}  // namespace kiv::shell::application
