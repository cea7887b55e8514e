#include "shell/application/dialog.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "shell/application/diagnostics.h"

namespace kiv::shell::application {

namespace {

constexpr uint32_t kYesNo = 0x4, kDefButton2 = 0x100, kIconInformation = 0x40, kIconWarning = 0x30, kIconError = 0x10, kIconBits = 0xF0,
                   kUserIcon = 0x80, kSystemModal = 0x1000;

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

uint32_t MessageBoxFlags(const MessageDialogOptions& options, bool with_program_icon) {
  uint32_t flags = 0;
  switch (options.DialogType) {
    case kInfoDialog: flags = kIconInformation; break;
    case kQuestionDialog:
      flags = kYesNo;
      for (const auto& b : options.Buttons) {
        if (b && b->IsDefault && Lower(Trim(b->Label)) == "no") flags |= kDefButton2;
      }
      break;
    case kWarningDialog: flags = kIconWarning; break;
    case kErrorDialog: flags = kIconError; break;
    default: flags = 0;
  }
  if (with_program_icon) return (flags & ~kIconBits) | kUserIcon | kSystemModal;
  return flags | kSystemModal;
}

std::string ButtonLabelForId(int64_t id) {
  switch (id) {
    case 1: return "Ok";
    case 2: return "Cancel";
    case 3: return "Abort";
    case 4: return "Retry";
    case 5: return "Ignore";
    case 6: return "Yes";
    case 7: return "No";
    case 10: return "Try Again";
    case 11: return "Continue";
    default: return id > 11 ? "Error" : "";
  }
}

MessageDialog::MessageDialog(DialogType type, MainThreadDispatch& dispatch, ImplFactory make_impl) : dispatch_(dispatch), make_impl_(std::move(make_impl)) {
  options_.DialogType = type;
}

MessageDialog& MessageDialog::SetTitle(std::string title) {
  options_.Title = std::move(title);
  return *this;
}

MessageDialog& MessageDialog::SetMessage(std::string message) {
  options_.Message = std::move(message);
  return *this;
}

MessageDialog& MessageDialog::SetIcon(std::vector<uint8_t> icon) {
  options_.Icon = std::move(icon);
  return *this;
}

std::shared_ptr<Button> MessageDialog::AddButton(std::string label) {
  auto button = std::make_shared<Button>();
  button->Label = std::move(label);
  options_.Buttons.push_back(button);
  return button;
}

MessageDialog& MessageDialog::AddButtons(std::vector<std::shared_ptr<Button>> buttons) {
  options_.Buttons = std::move(buttons);
  return *this;
}

MessageDialog& MessageDialog::SetDefaultButton(const std::shared_ptr<Button>& button) {
  for (const auto& b : options_.Buttons) {
    if (b) b->IsDefault = false;
  }
  if (button) button->IsDefault = true;
  return *this;
}

MessageDialog& MessageDialog::SetCancelButton(const std::shared_ptr<Button>& button) {
  for (const auto& b : options_.Buttons) {
    if (b) b->IsCancel = false;
  }
  if (button) button->IsCancel = true;
  return *this;
}

std::string MessageDialog::Show() {
  std::string pressed;
  dispatch_.InvokeSync([this, &pressed] {
    if (!impl_ && make_impl_) impl_ = make_impl_();
    if (!impl_) return;
    bool program_icon = !options_.Icon.empty();
    std::string label = ButtonLabelForId(impl_->show(options_, MessageBoxFlags(options_, program_icon)));
    for (const auto& b : options_.Buttons) {
      if (b && b->Label == label && b->Callback) b->Callback();
    }
    pressed = label;
  });
  return pressed;
}

namespace {

// A filter as added by AddFilter: white space around both texts trimmed.
FileFilter TrimmedFilter(std::string_view display_name, std::string_view pattern) {
  return {std::string(Trim(display_name)), std::string(Trim(pattern))};
}

Result<std::vector<std::string>> ShowOn(const std::shared_ptr<FileDialogHalf>& impl, const Result<FileDialogRequest>& request) {
  if (!request) return Fail(request.error());
  if (!impl) return Fail(ErrFileDialogsUnavailable());
  return impl->Show(*request);
}

// The first path shown back, empty when none came back.
Result<std::string> FirstPath(const Result<std::vector<std::string>>& paths) {
  if (!paths) return Fail(paths.error());
  return paths->empty() ? std::string() : paths->front();
}

}  // namespace

OpenFileDialogStruct OpenFileDialogStruct::New() {
  OpenFileDialogStruct d;
  d.id = NextDialogID();
  return d;
}

void OpenFileDialogStruct::SetOptions(const OpenFileDialogOptions& o) {
  title = o.Title;
  message = o.Message;
  buttonText = o.ButtonText;
  directory = o.Directory;
  canChooseDirectories = o.CanChooseDirectories;
  canChooseFiles = o.CanChooseFiles || !o.CanChooseDirectories;
  canCreateDirectories = o.CanCreateDirectories;
  showHiddenFiles = o.ShowHiddenFiles;
  resolvesAliases = o.ResolvesAliases;
  allowsMultipleSelection = o.AllowsMultipleSelection;
  hideExtension = o.HideExtension;
  canSelectHiddenExtension = o.CanSelectHiddenExtension;
  treatsFilePackagesAsDirectories = o.TreatsFilePackagesAsDirectories;
  allowsOtherFileTypes = o.AllowsOtherFileTypes;
  filters = o.Filters;
  window = o.Window;
}

OpenFileDialogStruct& OpenFileDialogStruct::AddFilter(std::string_view display_name, std::string_view pattern) {
  filters.push_back(TrimmedFilter(display_name, pattern));
  return *this;
}

Result<std::string> OpenFileDialogStruct::PromptForSingleSelection() {
  allowsMultipleSelection = false;
  return FirstPath(ShowOn(impl, OpenRequest(*this, false)));
}

Result<std::vector<std::string>> OpenFileDialogStruct::PromptForMultipleSelection() {
  allowsMultipleSelection = true;
  return ShowOn(impl, OpenRequest(*this, true));
}

SaveFileDialogStruct SaveFileDialogStruct::New() {
  SaveFileDialogStruct d;
  d.id = NextDialogID();
  return d;
}

void SaveFileDialogStruct::SetOptions(const SaveFileDialogOptions& o) {
  title = o.Title;
  canCreateDirectories = o.CanCreateDirectories;
  showHiddenFiles = o.ShowHiddenFiles;
  canSelectHiddenExtension = o.CanSelectHiddenExtension;
  allowOtherFileTypes = o.AllowOtherFileTypes;
  hideExtension = o.HideExtension;
  treatsFilePackagesAsDirectories = o.TreatsFilePackagesAsDirectories;
  message = o.Message;
  directory = o.Directory;
  filename = o.Filename;
  buttonText = o.ButtonText;
  filters = o.Filters;
  window = o.Window;
}

SaveFileDialogStruct& SaveFileDialogStruct::AddFilter(std::string_view display_name, std::string_view pattern) {
  filters.push_back(TrimmedFilter(display_name, pattern));
  return *this;
}

Result<std::string> SaveFileDialogStruct::PromptForSingleSelection() {
  return FirstPath(ShowOn(impl, SaveRequest(*this)));
}

Result<std::vector<std::string>> FileDialogHalf::Show(const FileDialogRequest& request) {
  auto [paths, st] = dispatch_.InvokeSyncWithResultAndError<std::vector<std::string>>([&]() -> std::pair<std::vector<std::string>, Status> {
    if (!impl_ && make_) impl_ = make_();
    if (!impl_) return {{}, Fail(ErrFileDialogsUnavailable())};
    auto shown = impl_->show(request);
    if (!shown) return {{}, Fail(shown.error())};
    return {*shown, Ok()};
  });
  if (!st) return Fail(st.error());
  for (auto& path : paths) path = std::filesystem::path(path).lexically_normal().string();
  return paths;
}

uint64_t NextDialogID() {
  static std::mutex mu;
  static auto* used = new std::set<uint64_t>();  // guarded by mu; never destroyed
  std::lock_guard lock(mu);
  uint64_t id = 0;
  for (uint64_t taken : *used) {
    if (taken != id) break;
    ++id;
  }
  used->insert(id);
  return id;
}

const Error& ErrCancelledByUser() {
  static const Error err = Error::New("cancelled by user");
  return err;
}

const Error& ErrFileDialogsUnavailable() {
  static const Error err = Error::New("file dialogs are not available on this platform");
  return err;
}

namespace {

Result<std::string> AbsoluteFolder(const std::string& directory) {
  if (directory.empty()) return std::string();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(directory, ec);
  if (ec) return Fail(Error::New(ec.message()));
  return absolute.string();
}

std::vector<FileFilter> FiltersOrAll(const std::vector<FileFilter>& filters) {
  if (filters.empty()) return {FileFilter{"All Files (*.*)", "*.*"}};
  return filters;
}

}  // namespace

Result<FileDialogRequest> OpenRequest(const OpenFileDialogStruct& dialog, bool multiple) {
  auto folder = AbsoluteFolder(dialog.directory);
  if (!folder) return Fail(folder.error());
  FileDialogRequest r;
  r.multiple = multiple;
  r.folders = dialog.canChooseDirectories && !dialog.canChooseFiles;
  r.title = dialog.title;
  r.directory = *folder;
  r.filters = FiltersOrAll(dialog.filters);
  r.owner = dialog.window;
  return r;
}

Result<FileDialogRequest> SaveRequest(const SaveFileDialogStruct& dialog) {
  auto folder = AbsoluteFolder(dialog.directory);
  if (!folder) return Fail(folder.error());
  FileDialogRequest r;
  r.save = true;
  r.title = dialog.title;
  r.directory = *folder;
  r.filename = dialog.filename;
  r.default_extension = DefaultExtension(dialog.filters);
  r.filters = FiltersOrAll(dialog.filters);
  r.owner = dialog.window;
  return r;
}

std::string DefaultExtension(const std::vector<FileFilter>& filters) {
  if (filters.empty()) return "";
  std::string_view pattern = filters.front().Pattern;
  std::string_view first = pattern.substr(0, pattern.find(';'));
  if (!first.empty() && first.front() == '*') first.remove_prefix(1);
  return std::string(first);
}

std::string WithDefaultExtension(std::string path, std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  if (extension.empty()) return path;
  for (char c : extension) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\/:*?\"<>|[]").find(c) != std::string_view::npos) {
      return path;
    }
  }
  if (path.substr(path.find_last_of('/') + 1).find('.') != std::string::npos) return path;
  path += '.';
  path += extension;
  return path;
}

}  // namespace kiv::shell::application
