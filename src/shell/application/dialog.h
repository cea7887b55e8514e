// Message and file dialogs: the records, the message box's style and its answer read back as a
// button label (running the callbacks of the buttons with that label), the open and save
// dialogs' options, filters and requests, and the process-wide dialog ids. The boxes and file
// choosers themselves are platform halves (messageDialogImpl, openFileDialogImpl), shown on the
// UI thread while the caller waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

class Window;

// What a file dialog is asked to show: the folder is absolute (or empty), and the filters are
// never empty ("All Files (*.*)" when none were given). The owner, when set, is the window the
// dialog stands over.
struct FileDialogRequest {
  bool save = false;
  bool multiple = false;
  bool folders = false;  // pick folders instead of files
  std::string title, directory, filename, default_extension;
  std::vector<FileFilter> filters;
  std::shared_ptr<Window> owner;
};

// "cancelled by user": a file dialog closed without a choice.
const Error& ErrCancelledByUser();
// "file dialogs are not available on this platform": the program gave no file dialog.
const Error& ErrFileDialogsUnavailable();

// The platform's file dialog, shown modally on the UI thread: the chosen paths, or an error (a
// missing folder, ErrCancelledByUser()). One chooser opens and saves, as the request says.
class openFileDialogImpl {
 public:
  virtual ~openFileDialogImpl() = default;
  virtual Result<std::vector<std::string>> show(const FileDialogRequest& request) = 0;
};
using saveFileDialogImpl = openFileDialogImpl;
// Makes the platform half of a file dialog, on the UI thread.
using FileDialogFactory = std::function<std::unique_ptr<openFileDialogImpl>()>;

// A file dialog's platform half and the UI thread it is shown on: the half is made at the first
// show and kept. Shows may come from any thread; each waits for the UI thread.
class FileDialogHalf {
 public:
  FileDialogHalf(MainThreadDispatch& dispatch, FileDialogFactory make) : dispatch_(dispatch), make_(std::move(make)) {}
  // The chosen paths, each normalised lexically; ErrFileDialogsUnavailable() without a half.
  Result<std::vector<std::string>> Show(const FileDialogRequest& request);

 private:
  MainThreadDispatch& dispatch_;
  FileDialogFactory make_;
  std::unique_ptr<openFileDialogImpl> impl_;  // UI thread only
};

struct OpenFileDialogOptions {
  bool CanChooseDirectories = false, CanChooseFiles = false, CanCreateDirectories = false, ShowHiddenFiles = false, ResolvesAliases = false,
       AllowsMultipleSelection = false, HideExtension = false, CanSelectHiddenExtension = false, TreatsFilePackagesAsDirectories = false,
       AllowsOtherFileTypes = false;
  std::vector<FileFilter> Filters;
  std::shared_ptr<application::Window> Window;
  std::string Title, Message, ButtonText, Directory;
};

struct OpenFileDialogStruct {
  uint64_t id = 0;
  bool canChooseDirectories = false, canChooseFiles = true, canCreateDirectories = true, showHiddenFiles = false, resolvesAliases = false,
       allowsMultipleSelection = false, hideExtension = false, canSelectHiddenExtension = false, treatsFilePackagesAsDirectories = false,
       allowsOtherFileTypes = false;
  std::vector<FileFilter> filters;
  std::string title, message, buttonText, directory;
  std::shared_ptr<application::Window> window;
  // Shared by the dialog's copies; none: the dialog fails as unavailable when shown.
  std::shared_ptr<FileDialogHalf> impl;

  // A fresh id, files chosen, folders may be made.
  static OpenFileDialogStruct New();
  // Copies the options; with neither files nor folders to choose, files are chosen.
  void SetOptions(const OpenFileDialogOptions& options);
  OpenFileDialogStruct& CanChooseFiles(bool b) { return Set(canChooseFiles, b); }
  OpenFileDialogStruct& CanChooseDirectories(bool b) { return Set(canChooseDirectories, b); }
  OpenFileDialogStruct& CanCreateDirectories(bool b) { return Set(canCreateDirectories, b); }
  OpenFileDialogStruct& AllowsOtherFileTypes(bool b) { return Set(allowsOtherFileTypes, b); }
  OpenFileDialogStruct& ShowHiddenFiles(bool b) { return Set(showHiddenFiles, b); }
  OpenFileDialogStruct& HideExtension(bool b) { return Set(hideExtension, b); }
  OpenFileDialogStruct& TreatsFilePackagesAsDirectories(bool b) { return Set(treatsFilePackagesAsDirectories, b); }
  OpenFileDialogStruct& ResolvesAliases(bool b) { return Set(resolvesAliases, b); }
  OpenFileDialogStruct& CanSelectHiddenExtension(bool b) { return Set(canSelectHiddenExtension, b); }
  OpenFileDialogStruct& AttachToWindow(std::shared_ptr<application::Window> owner) {
    window = std::move(owner);
    return *this;
  }
  OpenFileDialogStruct& SetTitle(std::string text) { return Set(title, std::move(text)); }
  OpenFileDialogStruct& SetMessage(std::string text) { return Set(message, std::move(text)); }
  OpenFileDialogStruct& SetButtonText(std::string text) { return Set(buttonText, std::move(text)); }
  OpenFileDialogStruct& SetDirectory(std::string text) { return Set(directory, std::move(text)); }
  // Appends a filter, white space around both texts trimmed.
  OpenFileDialogStruct& AddFilter(std::string_view display_name, std::string_view pattern);
  // Shows the dialog for one file (or folder) and waits: its path, empty when none came back.
  Result<std::string> PromptForSingleSelection();
  // Shows the dialog for several files and waits: their paths (one folder when folders are
  // chosen).
  Result<std::vector<std::string>> PromptForMultipleSelection();

 private:
  template <class T, class V>
  OpenFileDialogStruct& Set(T& field, V value) {
    field = std::move(value);
    return *this;
  }
};

struct SaveFileDialogOptions {
  bool CanCreateDirectories = false, ShowHiddenFiles = false, CanSelectHiddenExtension = false, AllowOtherFileTypes = false,
       HideExtension = false, TreatsFilePackagesAsDirectories = false;
  std::string Title, Message, Directory, Filename, ButtonText;
  std::vector<FileFilter> Filters;
  std::shared_ptr<application::Window> Window;
};

struct SaveFileDialogStruct {
  uint64_t id = 0;
  bool canCreateDirectories = true, showHiddenFiles = false, canSelectHiddenExtension = false, allowOtherFileTypes = false,
       hideExtension = false, treatsFilePackagesAsDirectories = false;
  std::string message, directory, filename, buttonText;
  std::vector<FileFilter> filters;
  std::shared_ptr<application::Window> window;
  // Shared by the dialog's copies; none: the dialog fails as unavailable when shown.
  std::shared_ptr<FileDialogHalf> impl;
  std::string title;

  // A fresh id; folders may be made.
  static SaveFileDialogStruct New();
  // Copies every option, the title included.
  void SetOptions(const SaveFileDialogOptions& options);
  SaveFileDialogStruct& CanCreateDirectories(bool b) { return Set(canCreateDirectories, b); }
  SaveFileDialogStruct& CanSelectHiddenExtension(bool b) { return Set(canSelectHiddenExtension, b); }
  SaveFileDialogStruct& ShowHiddenFiles(bool b) { return Set(showHiddenFiles, b); }
  SaveFileDialogStruct& AllowsOtherFileTypes(bool b) { return Set(allowOtherFileTypes, b); }
  SaveFileDialogStruct& HideExtension(bool b) { return Set(hideExtension, b); }
  SaveFileDialogStruct& TreatsFilePackagesAsDirectories(bool b) { return Set(treatsFilePackagesAsDirectories, b); }
  SaveFileDialogStruct& AttachToWindow(std::shared_ptr<application::Window> owner) {
    window = std::move(owner);
    return *this;
  }
  SaveFileDialogStruct& SetMessage(std::string text) { return Set(message, std::move(text)); }
  SaveFileDialogStruct& SetDirectory(std::string text) { return Set(directory, std::move(text)); }
  SaveFileDialogStruct& SetButtonText(std::string text) { return Set(buttonText, std::move(text)); }
  SaveFileDialogStruct& SetFilename(std::string text) { return Set(filename, std::move(text)); }
  // Appends a filter, white space around both texts trimmed.
  SaveFileDialogStruct& AddFilter(std::string_view display_name, std::string_view pattern);
  // Shows the dialog and waits: the chosen path (the first filter's extension added to a name
  // typed without one).
  Result<std::string> PromptForSingleSelection();

 private:
  template <class T, class V>
  SaveFileDialogStruct& Set(T& field, V value) {
    field = std::move(value);
    return *this;
  }
};

// The open dialog's request: the folder made absolute against the working directory, the
// filters, the selection mode, the owner.
Result<FileDialogRequest> OpenRequest(const OpenFileDialogStruct& dialog, bool multiple);
// The save dialog's request, with the default extension of its filters.
Result<FileDialogRequest> SaveRequest(const SaveFileDialogStruct& dialog);
// The smallest dialog id not used yet in this process (0, 1, 2, ...).
uint64_t NextDialogID();
// The save dialog's default extension: the first ";"-piece of the first filter's pattern with
// one leading "*" removed; empty without filters.
std::string DefaultExtension(const std::vector<FileFilter>& filters);
// A saved path with the default extension given to a chosen name that has none ("notes" with
// ".txt": "notes.txt"). Only an extension that can end a file name is given: one with a wildcard,
// a separator or another character no file name holds (a pattern such as "*.*", or a path) leaves
// the path as chosen.
std::string WithDefaultExtension(std::string path, std::string_view extension);

}  // namespace kiv::shell::application
