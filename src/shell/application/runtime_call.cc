#include "shell/application/runtime_call.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "shell/application/app.h"
#include "shell/application/bindings.h"
#include "shell/application/dialog.h"
#include "shell/application/events.h"
#include "shell/application/url.h"
#include "shell/application/window.h"

namespace kiv::shell::application {

Error RuntimeCallError(const std::string& kind, const std::string& message, const std::optional<Error>& cause) {
  std::string text = kind + ": " + message;
  Error err = cause ? Error::Wrap(text + ": ", *cause) : Error::New(text);
  return err.WithPayload(RuntimeCallFault{kind, message});
}

namespace {

// One JSON value of a lenient document as a value of its own.
json::Value ToValue(const json::LenientValue& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return json::Value();
    case json::Kind::kBool:
      return json::Value(v.Bool());
    case json::Kind::kNumber:
      return json::Value::CheckedNumberText(v.NumberText());
    case json::Kind::kString:
      return json::Value(v.Text());
    case json::Kind::kArray: {
      json::Array a;
      if (v.has_first()) {
        for (json::LenientValue e = v.First();; e = e.Next()) {
          a.push_back(ToValue(e));
          if (!e.has_next()) break;
        }
      }
      return json::Value(std::move(a));
    }
    case json::Kind::kObject: {
      json::Object o;
      if (v.has_first()) {
        for (json::LenientValue e = v.First();; e = e.Next()) {
          o.push_back(json::Member{e.Name(), ToValue(e)});
          if (!e.has_next()) break;
        }
      }
      return json::Value(std::move(o));
    }
  }
  return json::Value();
}

std::optional<double> NumberOf(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  Result<double> d = v->ToDouble();
  if (!d || std::isnan(*d)) return std::nullopt;
  return *d;
}

std::optional<int64_t> Truncated(double d) {
  double t = std::trunc(d);
  // Inside the signed 64-bit range: the largest double below 2^63, and -2^63 itself.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(t);
}

json::Value EmptyRecord() { return json::Value(json::Object{}); }

CallResult Answer(json::Value v) { return {std::move(v), Ok()}; }
CallResult Refuse(const std::string& kind, const std::string& message, const std::optional<Error>& cause = std::nullopt) {
  return {std::nullopt, Fail(RuntimeCallError(kind, message, cause))};
}

json::Value RectValue(const Rect& r) {
  return json::Value(json::Object{{"X", r.X}, {"Y", r.Y}, {"Width", r.Width}, {"Height", r.Height}});
}

json::Value FloatValue(double d) {
  Result<json::Value> v = json::Value::FromDouble(d);
  return v ? std::move(*v) : json::Value();
}

}  // namespace

json::Value ScreenValue(const Screen& s) {
  return json::Value(json::Object{
      {"ID", s.ID},
      {"Name", s.Name},
      {"ScaleFactor", FloatValue(s.ScaleFactor)},
      {"X", s.X},
      {"Y", s.Y},
      {"Size", json::Value(json::Object{{"Width", s.Size.Width}, {"Height", s.Size.Height}})},
      {"Bounds", RectValue(s.Bounds)},
      {"PhysicalBounds", RectValue(s.PhysicalBounds)},
      {"WorkArea", RectValue(s.WorkArea)},
      {"PhysicalWorkArea", RectValue(s.PhysicalWorkArea)},
      {"IsPrimary", s.IsPrimary},
      {"Rotation", FloatValue(s.Rotation)},
  });
}

MapArgs Args::AsMap() const {
  if (rawData.empty()) return MapArgs();
  Result<json::LenientDocument> doc = json::LenientDocument::Parse(rawData, RuntimeArgsLimits());
  if (!doc || doc->root().kind() != json::Kind::kObject) return MapArgs();
  std::map<std::string, json::Value> data;
  json::LenientValue root = doc->root();
  if (root.has_first()) {
    for (json::LenientValue e = root.First();; e = e.Next()) {
      data[e.Name()] = ToValue(e);  // of members named alike, the last wins
      if (!e.has_next()) break;
    }
  }
  return MapArgs(std::move(data));
}

const json::Value* MapArgs::Find(const std::string& key) const {
  auto it = data_.find(key);
  if (it == data_.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

std::optional<std::string> MapArgs::String(const std::string& key) const {
  const json::Value* v = Find(key);
  if (v == nullptr) return std::nullopt;
  if (const std::string* s = v->if_string()) return *s;
  if (const bool* b = v->if_bool()) return *b ? "true" : "false";
  if (auto d = NumberOf(v)) return fmt::format("{}", *d);
  return json::Encode(*v, {});
}

std::optional<int64_t> MapArgs::Int(const std::string& key) const {
  auto d = NumberOf(Find(key));
  if (!d) return std::nullopt;
  return Truncated(*d);
}

std::optional<uint8_t> MapArgs::UInt8(const std::string& key) const {
  auto i = Int(key);
  if (!i) return std::nullopt;
  return static_cast<uint8_t>(static_cast<uint64_t>(*i) & 0xFF);
}

std::optional<uint64_t> MapArgs::UInt(const std::string& key) const {
  auto d = NumberOf(Find(key));
  if (!d) return std::nullopt;
  double t = std::trunc(*d);
  if (!(t >= 0 && t < 18446744073709551616.0)) return std::nullopt;
  return static_cast<uint64_t>(t);
}

std::optional<double> MapArgs::Float64(const std::string& key) const { return NumberOf(Find(key)); }

std::optional<bool> MapArgs::Bool(const std::string& key) const {
  const json::Value* v = Find(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return *v->if_bool();
}

const char kDocumentContextKey = 0;
const char kCallCancelledContextKey = 0;

namespace {

const char* const kObjectNames[] = {"Call", "Clipboard", "Application", "Events", "ContextMenu", "Dialog", "Window",
                                    "Screens", "System", "Browser", "CancelCall", "iOS", "Android"};

std::string MethodOf(int64_t object, int64_t method) {
  auto pick = [&](std::initializer_list<const char*> names) -> std::string {
    if (method < 0 || static_cast<size_t>(method) >= names.size()) return "";
    return *(names.begin() + method);
  };
  switch (object) {
    case 1: return pick({"SetText", "Text"});
    case 2: return pick({"Hide", "Show", "Quit"});
    case 3: return pick({"Emit"});
    case 4: return pick({"Open"});
    case 5: return pick({"Info", "Warning", "Error", "Question", "OpenFile", "SaveFile"});
    case 6: return WindowCallMethodName(method);
    case 7: return pick({"GetAll", "GetPrimary", "GetCurrent", "GetByID", "GetByIndex"});
    case 8: return pick({"IsDarkMode", "Environment", "Capabilities", "Flags"});
    case 9: return pick({"OpenURL"});
    case 10: return "Cancel";
    default: return "";
  }
}

}  // namespace

std::string RuntimeCallMethodName(int64_t object, int64_t method) {
  std::string name = object >= 0 && object <= 12 ? kObjectNames[object] : "";
  return name + "." + MethodOf(object, method);
}

std::pair<std::shared_ptr<Window>, std::string> MessageProcessor::getTargetWindow(const RuntimeRequest& request) {
  WindowManager& windows = app_.window_manager();
  if (!request.WebviewWindowName.empty()) {
    // Names need not be unique: when the window of the call's id carries that name, it is the
    // one meant.
    if (request.WebviewWindowID != 0) {
      auto [by_id, found] = windows.GetByID(request.WebviewWindowID);
      if (found && by_id && by_id->Name() == request.WebviewWindowName) return {by_id, request.WebviewWindowName};
    }
    auto [w, found] = windows.GetByName(request.WebviewWindowName);
    return {found ? w : nullptr, request.WebviewWindowName};
  }
  if (request.WebviewWindowID != 0) {
    auto [w, found] = windows.GetByID(request.WebviewWindowID);
    if (!found) app_.handleError(Error::New(fmt::format("Window ID not found: id={}", request.WebviewWindowID)));
    return {found ? w : nullptr, std::to_string(request.WebviewWindowID)};
  }
  return {windows.Any(), ""};
}

void MessageProcessor::logRuntimeCall(const RuntimeRequest& request) {
  if (request.Object == 0 || !debug_logged_) return;
  // The arguments may carry what the page keeps secret: their length only.
  app_.debug(fmt::format("Runtime call: method={} args={} bytes", RuntimeCallMethodName(request.Object, request.Method),
                         request.Args.String().size()));
}

CallResult MessageProcessor::HandleRuntimeCallWithIDs(const kiv::Context& ctx, const RuntimeRequest& request) {
  auto [window, name] = getTargetWindow(request);
  bool windowless = request.Object == 0 || request.Object == 2 || request.Object == 3 || request.Object == 8;
  if (!window && !windowless) return Refuse(kInvalidRuntimeCall, fmt::format("window '{}' not found", name));
  try {
    logRuntimeCall(request);
    return Dispatch(ctx, request, window);
  } catch (...) {
    app_.handlePanic(std::current_exception());
    return Refuse(kInvalidRuntimeCall, "runtime panic detected!");
  }
}

CallResult MessageProcessor::Dispatch(const kiv::Context& ctx, const RuntimeRequest& request, const std::shared_ptr<Window>& window) {
  switch (request.Object) {
    case 0: return processCallMethod(ctx, request, window);
    case 1: return processClipboardMethod(request);
    case 2: return processApplicationMethod(request);
    case 3: return processEventsMethod(request, window);
    case 4: return processContextMenuMethod(request, window);
    case 5: return processDialogMethod(request, window);
    case 6: return processWindowMethod(request, window);
    case 7: return processScreensMethod(request);
    case 8: return processSystemMethod(request);
    case 9: return processBrowserMethod(request);
    case 10: return processCallCancelMethod(ctx, request, window);
    case 11: return Refuse(kInvalidIOSCall, "iOS methods not available on this platform");
    case 12: return Refuse(kInvalidAndroidCall, "Android methods not available on this platform");
    default: return Refuse(kInvalidRuntimeCall, fmt::format("unknown object {}", request.Object));
  }
}

CallResult MessageProcessor::processClipboardMethod(const RuntimeRequest& request) {
  MapArgs args = request.Args.AsMap();
  switch (request.Method) {
    case 0: {
      auto text = args.String("text");
      if (!text) return Refuse(kInvalidClipboardCall, "missing argument 'text'");
      (void)app_.Clipboard().SetText(*text);
      return Answer(EmptyRecord());
    }
    case 1:
      return Answer(json::Value(app_.Clipboard().Text().first));
    default:
      return Refuse(kInvalidClipboardCall, fmt::format("unknown method: {}", request.Method));
  }
}

CallResult MessageProcessor::processApplicationMethod(const RuntimeRequest& request) {
  platformApp* platform = app_.dispatch().platform();
  switch (request.Method) {
    case 0:
      if (platform != nullptr) platform->hide();
      return Answer(EmptyRecord());
    case 1:
      if (platform != nullptr) platform->show();
      return Answer(EmptyRecord());
    case 2:
      if (platform != nullptr) app_.dispatch().InvokeSync([this] { app_.destroy(); });
      return Answer(EmptyRecord());
    default:
      return Refuse(kInvalidApplicationCall, fmt::format("unknown method {}", request.Method));
  }
}

namespace {

struct EmitArgs {
  json::Ref<std::string> name;
  json::Raw data;
  static const json::LenientMembers<EmitArgs>& Members() {
    static const json::LenientMembers<EmitArgs> table{json::Plain<&EmitArgs::name>("name"), json::Plain<&EmitArgs::data>("data")};
    return table;
  }
};

}  // namespace

CallResult MessageProcessor::processEventsMethod(const RuntimeRequest& request, const std::shared_ptr<Window>& window) {
  if (request.Method != 0) return Refuse(kInvalidEventsCall, fmt::format("unknown method: {}", request.Method));
  EmitArgs args;
  if (Status st = request.Args.ToStruct(args); !st) return Refuse(kInvalidEventsCall, "error parsing event", st.error());
  if (!args.name) return Refuse(kInvalidEventsCall, "missing event name");
  Result<std::any> data = decodeEventData(*args.name, args.data.bytes);
  if (!data) return Refuse(kInvalidEventsCall, "error parsing event data", data.error());
  auto event = std::make_shared<CustomEvent>();
  event->Name = *args.name;
  event->Data = std::move(*data);
  if (window) event->Sender = window->Name();
  return Answer(json::Value(app_.EmitEvent(event)));
}

namespace {

struct ContextMenuArgs {
  std::string id;
  int64_t x = 0;
  int64_t y = 0;
  std::string data;
  static const json::LenientMembers<ContextMenuArgs>& Members() {
    static const json::LenientMembers<ContextMenuArgs> table{
        json::Plain<&ContextMenuArgs::id>("id"), json::Plain<&ContextMenuArgs::x>("x"), json::Plain<&ContextMenuArgs::y>("y"),
        json::Plain<&ContextMenuArgs::data>("data")};
    return table;
  }
};

}  // namespace

CallResult MessageProcessor::processContextMenuMethod(const RuntimeRequest& request, const std::shared_ptr<Window>& window) {
  if (request.Method != 0) return Refuse(kInvalidContextMenuCall, fmt::format("unknown method: {}", request.Method));
  ContextMenuArgs args;
  if (Status st = request.Args.ToStruct(args); !st) return Refuse(kInvalidContextMenuCall, "error parsing parameters", st.error());
  window->OpenContextMenu(ContextMenuData{args.id, args.x, args.y, args.data});
  return Answer(EmptyRecord());
}

namespace {

struct DialogButtonArgs {
  std::string Label;
  bool IsCancel = false;
  bool IsDefault = false;
  static const json::LenientMembers<DialogButtonArgs>& Members() {
    static const json::LenientMembers<DialogButtonArgs> table{json::Plain<&DialogButtonArgs::Label>("Label"),
                                                              json::Plain<&DialogButtonArgs::IsCancel>("IsCancel"),
                                                              json::Plain<&DialogButtonArgs::IsDefault>("IsDefault")};
    return table;
  }
};

struct MessageDialogArgs {
  std::string Title;
  std::string Message;
  std::vector<DialogButtonArgs> Buttons;
  static const json::LenientMembers<MessageDialogArgs>& Members() {
    static const json::LenientMembers<MessageDialogArgs> table{json::Plain<&MessageDialogArgs::Title>("Title"),
                                                               json::Plain<&MessageDialogArgs::Message>("Message"),
                                                               json::Plain<&MessageDialogArgs::Buttons>("Buttons")};
    return table;
  }
};

// A chosen path the page can be answered with: JSON text holds UTF-8 only, and a name in
// another encoding would reach the page as another path (each stray byte as U+FFFD).
template <class Paths>
Result<Paths> Answerable(Result<Paths> chosen) {
  if (!chosen) return chosen;
  auto text = [](const std::string& p) { return encoding::IsValidUtf8(p); };
  bool all = true;
  if constexpr (std::is_same_v<Paths, std::string>) {
    all = text(*chosen);
  } else {
    all = std::all_of(chosen->begin(), chosen->end(), text);
  }
  if (!all) return Fail(Error::New("the chosen path is not UTF-8 text"));
  return chosen;
}

struct FileFilterArgs {
  std::string DisplayName;
  std::string Pattern;
  static const json::LenientMembers<FileFilterArgs>& Members() {
    static const json::LenientMembers<FileFilterArgs> table{json::Plain<&FileFilterArgs::DisplayName>("DisplayName"),
                                                            json::Plain<&FileFilterArgs::Pattern>("Pattern")};
    return table;
  }
};

// A page's filters, bounded before the toolkit sees them: the toolkit takes each filter in time
// that grows with those it holds, on the UI thread.
constexpr size_t kMaxFileFilters = 256;
constexpr size_t kMaxFileFilterBytes = 1024;

Result<std::vector<FileFilter>> FiltersOf(const std::vector<FileFilterArgs>& args) {
  if (args.size() > kMaxFileFilters) return Fail(Error::New("too many file filters"));
  std::vector<FileFilter> filters;
  for (const auto& f : args) {
    if (f.DisplayName.size() > kMaxFileFilterBytes || f.Pattern.size() > kMaxFileFilterBytes) {
      return Fail(Error::New("file filter too long"));
    }
    filters.push_back({f.DisplayName, f.Pattern});
  }
  return filters;
}

// The file dialogs' options as a page gives them, by their field names (the owner is the call's
// window).
struct OpenFileArgs : OpenFileDialogOptions {
  std::vector<FileFilterArgs> filter_args;
  static const json::LenientMembers<OpenFileArgs>& Members() {
    using O = OpenFileDialogOptions;
    using R = OpenFileArgs;
    static const json::LenientMembers<OpenFileArgs> table{
        json::Plain<&O::CanChooseDirectories, R>("CanChooseDirectories"),
        json::Plain<&O::CanChooseFiles, R>("CanChooseFiles"),
        json::Plain<&O::CanCreateDirectories, R>("CanCreateDirectories"),
        json::Plain<&O::ShowHiddenFiles, R>("ShowHiddenFiles"),
        json::Plain<&O::ResolvesAliases, R>("ResolvesAliases"),
        json::Plain<&O::AllowsMultipleSelection, R>("AllowsMultipleSelection"),
        json::Plain<&O::HideExtension, R>("HideExtension"),
        json::Plain<&O::CanSelectHiddenExtension, R>("CanSelectHiddenExtension"),
        json::Plain<&O::TreatsFilePackagesAsDirectories, R>("TreatsFilePackagesAsDirectories"),
        json::Plain<&O::AllowsOtherFileTypes, R>("AllowsOtherFileTypes"),
        json::Plain<&R::filter_args>("Filters"),
        json::Plain<&O::Title, R>("Title"),
        json::Plain<&O::Message, R>("Message"),
        json::Plain<&O::ButtonText, R>("ButtonText"),
        json::Plain<&O::Directory, R>("Directory")};
    return table;
  }
};

struct SaveFileArgs : SaveFileDialogOptions {
  std::vector<FileFilterArgs> filter_args;
  static const json::LenientMembers<SaveFileArgs>& Members() {
    using O = SaveFileDialogOptions;
    using R = SaveFileArgs;
    static const json::LenientMembers<SaveFileArgs> table{
        json::Plain<&O::CanCreateDirectories, R>("CanCreateDirectories"),
        json::Plain<&O::ShowHiddenFiles, R>("ShowHiddenFiles"),
        json::Plain<&O::CanSelectHiddenExtension, R>("CanSelectHiddenExtension"),
        json::Plain<&O::AllowOtherFileTypes, R>("AllowOtherFileTypes"),
        json::Plain<&O::HideExtension, R>("HideExtension"),
        json::Plain<&O::TreatsFilePackagesAsDirectories, R>("TreatsFilePackagesAsDirectories"),
        json::Plain<&O::Title, R>("Title"),
        json::Plain<&O::Message, R>("Message"),
        json::Plain<&O::Directory, R>("Directory"),
        json::Plain<&O::Filename, R>("Filename"),
        json::Plain<&O::ButtonText, R>("ButtonText"),
        json::Plain<&R::filter_args>("Filters")};
    return table;
  }
};

}  // namespace

CallResult MessageProcessor::processDialogMethod(const RuntimeRequest& request, const std::shared_ptr<Window>& window) {
  // Message boxes of this shell have no owner window; a file dialog stands over the call's
  // window unless the call says "Detached".
  const bool detached = request.Args.AsMap().Bool("Detached").value_or(false);
  std::shared_ptr<Window> owner = detached ? nullptr : window;
  uint64_t method = static_cast<uint64_t>(request.Method);
  if (method <= 3) {
    MessageDialogArgs args;
    if (Status st = request.Args.ToStruct(args); !st) return Refuse(kInvalidDialogCall, "error parsing dialog options", st.error());
    static constexpr DialogType kTypes[] = {kInfoDialog, kWarningDialog, kErrorDialog, kQuestionDialog};
    MessageDialog dialog = app_.NewMessageDialog(kTypes[method]);
    dialog.SetTitle(args.Title).SetMessage(args.Message);
    // The first listed button whose label matches the pressed one answers.
    auto answer = std::make_shared<std::optional<std::string>>();
    for (const auto& b : args.Buttons) {
      auto button = dialog.AddButton(b.Label);
      button->IsCancel = b.IsCancel;
      button->IsDefault = b.IsDefault;
      button->OnClick([answer, label = b.Label] {
        if (!*answer) *answer = label;
      });
    }
    std::string pressed = dialog.Show();
    // A pressed button that matches none listed answers its own label.
    return Answer(json::Value(*answer ? **answer : pressed));
  }
  if (method == 4) {
    OpenFileArgs args;
    if (Status st = request.Args.ToStruct(args); !st) return Refuse(kInvalidDialogCall, "error parsing dialog options", st.error());
    auto filters = FiltersOf(args.filter_args);
    if (!filters) return Refuse(kInvalidDialogCall, filters.error().Text());
    args.Filters = std::move(*filters);
    args.Window = owner;
    OpenFileDialogStruct dialog = app_.Dialog().OpenFileWithOptions(args);
    if (args.AllowsMultipleSelection) {
      auto paths = Answerable(dialog.PromptForMultipleSelection());
      if (!paths) return Refuse(kInvalidDialogCall, "Dialog.OpenFile failed: error getting selection", paths.error());
      json::Array list;
      for (auto& p : *paths) list.push_back(json::Value(std::move(p)));
      return Answer(json::Value(std::move(list)));
    }
    auto path = Answerable(dialog.PromptForSingleSelection());
    if (!path) return Refuse(kInvalidDialogCall, "Dialog.OpenFile failed, error getting selection", path.error());
    return Answer(json::Value(std::move(*path)));
  }
  if (method == 5) {
    SaveFileArgs args;
    if (Status st = request.Args.ToStruct(args); !st) return Refuse(kInvalidDialogCall, "error parsing dialog options", st.error());
    auto filters = FiltersOf(args.filter_args);
    if (!filters) return Refuse(kInvalidDialogCall, filters.error().Text());
    args.Filters = std::move(*filters);
    args.Window = owner;
    SaveFileDialogStruct dialog = app_.Dialog().SaveFileWithOptions(args);
    auto path = Answerable(dialog.PromptForSingleSelection());
    if (!path) return Refuse(kInvalidDialogCall, "Dialog.SaveFile failed: error getting selection", path.error());
    return Answer(json::Value(std::move(*path)));
  }
  return Refuse(kInvalidDialogCall, fmt::format("unknown method: {}", request.Method));
}

CallResult MessageProcessor::processScreensMethod(const RuntimeRequest& request) {
  ScreenManager& screens = app_.Screens();
  MapArgs args = request.Args.AsMap();
  switch (request.Method) {
    case 0: {
      json::Array list;
      for (const auto& s : *screens.GetAll()) list.push_back(ScreenValue(*s));
      return Answer(json::Value(std::move(list)));
    }
    case 1: {
      auto primary = screens.GetPrimary();
      return Answer(primary ? ScreenValue(*primary) : json::Value());
    }
    case 2: {
      // Without a current window there is no screen to name: null.
      auto current = app_.window_manager().Current();
      if (!current) return Answer(json::Value());
      auto [screen, st] = current->GetScreen();
      if (!st) return Refuse(kInvalidScreensCall, "Window.GetScreen failed", st.error());
      return Answer(screen ? ScreenValue(*screen) : json::Value());
    }
    case 3: {
      auto id = args.String("id");
      if (!id) return Refuse(kInvalidScreensCall, "missing or invalid argument 'id'");
      auto s = screens.GetByID(*id);
      if (!s) return Refuse(kInvalidScreensCall, fmt::format("screen not found: {}", *id));
      return Answer(ScreenValue(*s));
    }
    case 4: {
      auto index = args.Int("index");
      if (!index) return Refuse(kInvalidScreensCall, "missing or invalid argument 'index'");
      auto s = screens.GetByIndex(*index);
      if (!s) return Refuse(kInvalidScreensCall, fmt::format("screen not found at index: {}", *index));
      return Answer(ScreenValue(*s));
    }
    default:
      return Refuse(kInvalidScreensCall, fmt::format("Unknown method: {}", request.Method));
  }
}

CallResult MessageProcessor::processSystemMethod(const RuntimeRequest& request) {
  platformApp* platform = app_.dispatch().platform();
  switch (request.Method) {
    case 0:
      return Answer(json::Value(app_.Env().IsDarkMode()));
    case 1:
      return Answer(app_.Env().Info().ToJSON());
    case 2:
      return Answer(json::Value(json::Object{{"HasNativeDrag", false}, {"GTKVersion", ""}, {"WebKitVersion", ""}}));
    case 3:
      return Answer(platform != nullptr ? platform->GetFlags() : json::Value(json::Object{}));
    default:
      return Refuse(kInvalidSystemCall, fmt::format("unknown method: {}", request.Method));
  }
}

CallResult MessageProcessor::processBrowserMethod(const RuntimeRequest& request) {
  if (request.Method != 0) return Refuse(kInvalidBrowserCall, fmt::format("unknown method: {}", request.Method));
  auto url = request.Args.AsMap().String("url");
  if (!url) return Refuse(kInvalidBrowserCall, "missing argument 'url'");
  Result<std::string> sanitised = ValidateAndSanitizeURL(*url);
  if (!sanitised) return Refuse(kInvalidBrowserCall, "invalid URL", sanitised.error());
  if (Status opened = app_.Browser().OpenURL(*sanitised); !opened) {
    app_.handleError(Error::New(fmt::format("OpenURL: invalid URL - {} {}", *sanitised, opened.error().Text())));
    return Refuse(kInvalidBrowserCall, "OpenURL failed", opened.error());
  }
  return Answer(EmptyRecord());
}

CallResult MessageProcessor::processCallCancelMethod(const kiv::Context& ctx, const RuntimeRequest& request, const std::shared_ptr<Window>& window) {
  auto id = request.Args.AsMap().String("call-id");
  if (!id || id->empty()) return Refuse(kInvalidBindingCall, "missing argument 'call-id'");
  std::function<void()> cancel;
  bool cancelled = false;
  bool marked = false;
  // Only a call of the cancelling page's own window and document.
  const CallScope scope = ScopeOf(ctx, window);
  {
    CallShard& shard = ShardOf(*id);
    std::lock_guard lock(shard.mu);
    const CallKey key = KeyOf(*id, scope);
    auto it = shard.running_calls.find(key);
    if (it != shard.running_calls.end()) {
      cancel = it->second.cancel;
    } else if (auto coming = shard.coming_calls.find(key); coming != shard.coming_calls.end()) {
      // Not begun: refused as it begins, should it have left its lane already.
      coming->second.cancelled = true;
      marked = true;
    }
  }
  if (cancel) {
    cancel();
    cancelled = true;
  } else if (scope.window) {
    // Not begun yet: a call still waiting behind others for a place is taken out and refused.
    cancelled = app_.CancelQueuedCall(*scope.window, scope.document, *id) || marked;
  }
  if (cancelled && debug_logged_) app_.debug(fmt::format("Binding call cancelled: id={}", *id));
  return Answer(EmptyRecord());
}

namespace {

struct CallOptions {
  std::string MethodName;
  std::vector<json::Raw> args;
  uint32_t MethodID = 0;
  static const json::LenientMembers<CallOptions>& Members() {
    static const json::LenientMembers<CallOptions> table{json::Plain<&CallOptions::MethodName>("methodName"),
                                                         json::Plain<&CallOptions::args>("args"),
                                                         json::Plain<&CallOptions::MethodID>("methodID")};
    return table;
  }
};

}  // namespace

CallResult MessageProcessor::processCallMethod(const kiv::Context& ctx, const RuntimeRequest& request, const std::shared_ptr<Window>& window) {
  // One reading of the arguments serves the call id (by its exact name) and the options.
  CallOptions options;
  std::optional<std::string> call_id;
  Status decoded = Ok();
  if (Result<json::LenientDocument> doc = json::LenientDocument::Parse(request.Args.String(), RuntimeArgsLimits())) {
    json::LenientValue root = doc->root();
    if (root.kind() == json::Kind::kObject && root.has_first()) {
      std::map<std::string, json::Value> id;
      for (json::LenientValue e = root.First();; e = e.Next()) {
        if (e.Name() == "call-id") id["call-id"] = ToValue(e);
        if (!e.has_next()) break;
      }
      call_id = MapArgs(std::move(id)).String("call-id");
    }
    decoded = json::ReadLenient(root, options);
  } else {
    decoded = Fail(doc.error());
  }
  if (!call_id || call_id->empty()) return Refuse(kInvalidBindingCall, "missing argument 'call-id'");
  if (request.Method != 0) return Refuse(kInvalidBindingCall, fmt::format("unknown method: {}", request.Method));
  if (!decoded) return Refuse(kInvalidBindingCall, "error parsing call options", decoded.error());
  // Cancelled while it waited, or its request ended first (its window closed, which cancels the
  // window's calls only once they began): its method never runs.
  if (ctx.Value(&kCallCancelledContextKey) || ctx.Done()) return Refuse(kBindingCallFailed, "call cancelled before it began");
  if (debug_logged_) {
    app_.debug(fmt::format("Binding call started: id={} method={}", *call_id,
                           options.MethodName.empty() ? std::to_string(options.MethodID) : options.MethodName));
  }
  // The call's own context: it ends with its own cancellation, not the request's.
  auto [call_ctx, cancel] = WithCancel(Context::Background(ctx.clock()));
  auto cancel_shared = std::make_shared<Canceler>(std::move(cancel));
  const CallScope scope = ScopeOf(ctx, window);
  uint64_t token = 0;
  bool cancelled_before = false;
  if (!BeginCall(*call_id, scope, [cancel_shared] { (*cancel_shared)(); }, &token, &cancelled_before)) {
    (*cancel_shared)();
    if (cancelled_before) return Refuse(kBindingCallFailed, "call cancelled before it began");
    return Refuse(kInvalidBindingCall, fmt::format("ambiguous call id: {}", *call_id));
  }
  struct EndOfCall {
    MessageProcessor& p;
    std::string id;
    CallScope scope;
    uint64_t token;
    std::shared_ptr<Canceler> cancel;
    ~EndOfCall() {
      p.EndCall(id, scope, token);
      (*cancel)();
    }
  } end{*this, *call_id, scope, token, cancel_shared};

  const BoundMethod* method = nullptr;
  if (!options.MethodName.empty()) {
    method = app_.bindings().Get(options.MethodName);
    if (method == nullptr) return Refuse(kBindingCallFailed, fmt::format("unknown bound method name '{}'", options.MethodName));
  } else {
    method = app_.bindings().GetByID(options.MethodID);
    if (method == nullptr) return Refuse(kBindingCallFailed, fmt::format("unknown bound method id {}", options.MethodID));
  }
  std::vector<std::string> args;
  size_t arg_bytes = 0;
  for (auto& a : options.args) {
    arg_bytes += a.bytes.size();
    args.push_back(std::move(a.bytes));
  }
  kiv::Context bound_ctx = call_ctx;
  if (window) bound_ctx = WithValue(call_ctx, &kWindowContextKey, std::static_pointer_cast<void>(window));
  auto [result, st] = method->Call(bound_ctx, args, &app_);
  // Arguments and results may carry secrets: the log gives their lengths only.
  if (debug_logged_) {
    size_t result_bytes = result ? json::Encode(*result, {}).size() : 4;
    app_.debug(fmt::format("Binding call complete: id={} method={} args={} bytes result={} bytes", *call_id, method->FQN, arg_bytes, result_bytes));
  }
  if (!st) {
    const CallError* call = As<CallError>(st.error());
    if (call != nullptr && call->Kind == kRuntimeError) return Refuse(kBindingCallFailed, "Bound method returned an error", st.error());
    return Refuse(kBindingCallFailed, "failed to call binding", st.error());
  }
  return {std::move(result), Ok()};
}

MessageProcessor::MessageProcessor(App& app) : app_(app), debug_logged_(app.logs(kLevelDebug)) {}

MessageProcessor::CallShard& MessageProcessor::ShardOf(const std::string& call_id) {
  return shards_[std::hash<std::string>{}(call_id) % kCallShards];
}

MessageProcessor::CallScope MessageProcessor::ScopeOf(const kiv::Context& ctx, const std::shared_ptr<Window>& window) {
  CallScope scope;
  if (window) scope.window = window->ID();
  if (auto document = std::static_pointer_cast<uint64_t>(ctx.Value(&kDocumentContextKey))) scope.document = *document;
  return scope;
}

bool MessageProcessor::BeginCall(const std::string& call_id, CallScope scope, std::function<void()> cancel, uint64_t* token,
                                 bool* cancelled_before) {
  CallShard& shard = ShardOf(call_id);
  std::lock_guard lock(shard.mu);
  const CallKey key = KeyOf(call_id, scope);
  if (auto coming = shard.coming_calls.find(key); coming != shard.coming_calls.end() && coming->second.cancelled) {
    if (cancelled_before != nullptr) *cancelled_before = true;
    return false;
  }
  if (shard.running_calls.count(key) != 0) return false;
  uint64_t own = ++shard.next_token;
  if (token != nullptr) *token = own;
  shard.running_calls[key] = Running{std::move(cancel), scope.window, own};
  if (scope.window) shard.window_calls[*scope.window].insert(key);
  return true;
}

void MessageProcessor::NoteComingCall(const std::string& call_id, CallScope scope) {
  CallShard& shard = ShardOf(call_id);
  std::lock_guard lock(shard.mu);
  ++shard.coming_calls[KeyOf(call_id, scope)].noted;
}

void MessageProcessor::ForgetComingCall(const std::string& call_id, CallScope scope) {
  CallShard& shard = ShardOf(call_id);
  std::lock_guard lock(shard.mu);
  auto coming = shard.coming_calls.find(KeyOf(call_id, scope));
  if (coming != shard.coming_calls.end() && --coming->second.noted == 0) shard.coming_calls.erase(coming);
}

size_t MessageProcessor::ComingCalls() const {
  size_t n = 0;
  for (const CallShard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.coming_calls.size();
  }
  return n;
}

void MessageProcessor::EndCall(const std::string& call_id, CallScope scope, uint64_t token) {
  CallShard& shard = ShardOf(call_id);
  std::lock_guard lock(shard.mu);
  const CallKey key = KeyOf(call_id, scope);
  auto it = shard.running_calls.find(key);
  if (it == shard.running_calls.end() || (token != 0 && it->second.token != token)) return;
  if (it->second.window) {
    auto set = shard.window_calls.find(*it->second.window);
    if (set != shard.window_calls.end()) {
      set->second.erase(key);
      if (set->second.empty()) shard.window_calls.erase(set);
    }
  }
  shard.running_calls.erase(it);
}

void MessageProcessor::CancelWindowCalls(uint64_t window_id) {
  std::array<std::unique_lock<std::mutex>, kCallShards> locks;
  for (size_t i = 0; i < kCallShards; ++i) locks[i] = std::unique_lock(shards_[i].mu);
  for (CallShard& shard : shards_) {
    auto set = shard.window_calls.find(window_id);
    if (set == shard.window_calls.end()) continue;
    for (const auto& id : set->second) {
      auto it = shard.running_calls.find(id);
      if (it == shard.running_calls.end()) continue;
      if (it->second.cancel) it->second.cancel();
      shard.running_calls.erase(it);
    }
    shard.window_calls.erase(set);
  }
}

size_t MessageProcessor::runningCalls() const {
  size_t n = 0;
  for (const CallShard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.running_calls.size();
  }
  return n;
}

}  // namespace kiv::shell::application
