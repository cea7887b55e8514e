// Message and file dialogs: the records, the message box's style and its answer read back as a
// button label (running the callbacks of the buttons with that label), the open dialog's
// options and filters, and the process-wide dialog ids. The boxes themselves are platform
// halves (messageDialogImpl), shown on the UI thread while the caller waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "shell/application/dispatch.h"

namespace kiv::shell::application {

using DialogType = int64_t;
inline constexpr DialogType kInfoDialog = 0, kQuestionDialog = 1, kWarningDialog = 2, kErrorDialog = 3;

struct Button {
  std::string Label;
  bool IsCancel = false;
  bool IsDefault = false;
  std::function<void()> Callback;

  Button& OnClick(std::function<void()> callback) {
    Callback = std::move(callback);
    return *this;
  }
  Button& SetAsDefault() {
    IsDefault = true;
    return *this;
  }
  Button& SetAsCancel() {
    IsCancel = true;
    return *this;
  }
};

struct MessageDialogOptions {
  kiv::shell::application::DialogType DialogType = kInfoDialog;
  std::string Title;
  std::string Message;
  std::vector<std::shared_ptr<Button>> Buttons;
  std::vector<uint8_t> Icon;
};

// The box's style flags (the Win32 values, which the platform halves read): the kind's icon, or
// Yes/No for a question, with No preselected when a button labelled "no" is the default; with
// the program's icon, the icon bits give way to the user-icon flag. Always system-modal.
uint32_t MessageBoxFlags(const MessageDialogOptions& options, bool with_program_icon);
// The label of the button the box reports by id ("Ok", "Yes", ...; "" for 0, 8 and 9;
// "Error" above 11).
std::string ButtonLabelForId(int64_t id);

class messageDialogImpl {
 public:
  virtual ~messageDialogImpl() = default;
  // Shows the box modally on the UI thread; the id of the button that closed it.
  virtual int64_t show(const MessageDialogOptions& options, uint32_t flags) = 0;
};

class MessageDialog {
 public:
  using ImplFactory = std::function<std::unique_ptr<messageDialogImpl>()>;
  MessageDialog(DialogType type, MainThreadDispatch& dispatch, ImplFactory make_impl);

  MessageDialog& SetTitle(std::string title);
  MessageDialog& SetMessage(std::string message);
  MessageDialog& SetIcon(std::vector<uint8_t> icon);
  std::shared_ptr<Button> AddButton(std::string label);
  MessageDialog& AddButtons(std::vector<std::shared_ptr<Button>> buttons);
  MessageDialog& SetDefaultButton(const std::shared_ptr<Button>& button);
  MessageDialog& SetCancelButton(const std::shared_ptr<Button>& button);
  // Shows the box on the UI thread and returns once it closed and the callbacks of every
  // button labelled exactly as the pressed one have run there; answers the pressed button's
  // label (empty when no box could be shown).
  std::string Show();
  const MessageDialogOptions& options() const { return options_; }

 private:
  MessageDialogOptions options_;
  MainThreadDispatch& dispatch_;
  ImplFactory make_impl_;
  std::unique_ptr<messageDialogImpl> impl_;  // made on the first Show, on the UI thread
};

struct FileFilter {
  std::string DisplayName;
  std::string Pattern;
};

struct OpenFileDialogOptions {
  bool CanChooseDirectories = false, CanChooseFiles = false, CanCreateDirectories = false, ShowHiddenFiles = false, ResolvesAliases = false,
       AllowsMultipleSelection = false, HideExtension = false, CanSelectHiddenExtension = false, TreatsFilePackagesAsDirectories = false,
       AllowsOtherFileTypes = false;
  std::vector<FileFilter> Filters;
  std::string Title, Message, ButtonText, Directory;
};

struct OpenFileDialogStruct {
  uint64_t id = 0;
  bool canChooseDirectories = false, canChooseFiles = true, canCreateDirectories = true, showHiddenFiles = false, resolvesAliases = false,
       allowsMultipleSelection = false, hideExtension = false, canSelectHiddenExtension = false, treatsFilePackagesAsDirectories = false,
       allowsOtherFileTypes = false;
  std::vector<FileFilter> filters;
  std::string title, message, buttonText, directory;

  // A fresh id, files chosen, folders may be made.
  static OpenFileDialogStruct New();
  // Copies the options; with neither files nor folders to choose, files are chosen.
  void SetOptions(const OpenFileDialogOptions& options);
  // Appends a filter, white space around both texts trimmed.
  OpenFileDialogStruct& AddFilter(std::string_view display_name, std::string_view pattern);
};

// What a file dialog is asked to show: the folder is absolute (or empty), and the filters are
// never empty ("All Files (*.*)" when none were given).
struct FileDialogRequest {
  bool save = false;
  bool multiple = false;
  bool folders = false;  // pick folders instead of files
  std::string title, directory, filename, default_extension;
  std::vector<FileFilter> filters;
};

// "cancelled by user": a file dialog closed without a choice.
const Error& ErrCancelledByUser();

// The platform's file dialog, shown modally on the UI thread: the chosen paths, or an error (a
// missing folder, ErrCancelledByUser()).
class openFileDialogImpl {
 public:
  virtual ~openFileDialogImpl() = default;
  virtual Result<std::vector<std::string>> show(const FileDialogRequest& request) = 0;
};

// The open dialog's request: the folder made absolute against the working directory, the
// filters, the selection mode.
Result<FileDialogRequest> OpenRequest(const OpenFileDialogStruct& dialog, bool multiple);
// The save dialog's request, with the default extension of its filters.
Result<FileDialogRequest> SaveRequest(const std::string& title, const std::string& directory, const std::string& filename,
                                      const std::vector<FileFilter>& filters);
// Shows the request on the UI thread and waits: the first path (empty when none came back), or
// every path.
Result<std::string> PromptForSingleSelection(MainThreadDispatch& dispatch, openFileDialogImpl& impl, const FileDialogRequest& request);
Result<std::vector<std::string>> PromptForMultipleSelection(MainThreadDispatch& dispatch, openFileDialogImpl& impl,
                                                           const FileDialogRequest& request);

// The smallest dialog id not used yet in this process (0, 1, 2, ...).
uint64_t NextDialogID();
// The save dialog's default extension: the first ";"-piece of the first filter's pattern with
// one leading "*" removed; empty without filters.
std::string DefaultExtension(const std::vector<FileFilter>& filters);

}  // namespace kiv::shell::application
