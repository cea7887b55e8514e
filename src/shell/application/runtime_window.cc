// The window's runtime methods: object 6 of the runtime calls. Each method maps onto one
// operation of the target window, which moves to the UI thread itself.
#include <fmt/format.h>

#include <array>

#include "shell/application/app.h"
#include "shell/application/runtime_call.h"
#include "shell/application/window.h"

namespace kiv::shell::application {

namespace {

constexpr std::array<const char*, 53> kWindowMethods = {
    "Position",  "Center",        "Close",          "DisableSizeConstraints",
    "EnableSizeConstraints",      "Focus",          "ForceReload",
    "Fullscreen",                 "GetScreen",      "GetZoom",
    "Height",    "Hide",          "IsFocused",      "IsFullscreen",
    "IsMaximised",                "IsMinimised",    "Maximise",
    "Minimise",  "Name",          "OpenDevTools",   "RelativePosition",
    "Reload",    "Resizable",     "Restore",        "SetPosition",
    "SetAlwaysOnTop",             "SetBackgroundColour",
    "SetFrameless",               "SetFullscreenButtonEnabled",
    "SetMaxSize",                 "SetMinSize",     "SetRelativePosition",
    "SetResizable",               "SetSize",        "SetTitle",
    "SetZoom",   "Show",          "Size",           "ToggleFullscreen",
    "ToggleMaximise",             "ToggleFrameless",
    "UnFullscreen",               "UnMaximise",     "UnMinimise",
    "Width",     "Zoom",          "ZoomIn",         "ZoomOut",
    "ZoomReset", "SnapAssist",    "FilesDropped",   "Print",
    "SetScreen",
};

json::Value Empty() { return json::Value(json::Object{}); }
CallResult Done() { return {Empty(), Ok()}; }
CallResult Value(json::Value v) { return {std::move(v), Ok()}; }
CallResult Missing(const std::string& name) {
  return {std::nullopt, Fail(RuntimeCallError(kInvalidWindowCall, "missing or invalid argument '" + name + "'"))};
}
json::Value Pair(const char* a, int64_t x, const char* b, int64_t y) { return json::Value(json::Object{{a, x}, {b, y}}); }
json::Value Float(double d) {
  Result<json::Value> v = json::Value::FromDouble(d);
  return v ? std::move(*v) : json::Value();
}

struct ElementDetailsPayload {
  std::string id;
  std::vector<std::string> ClassList;
  std::map<std::string, std::string> attributes;
  static const json::LenientMembers<ElementDetailsPayload>& Members() {
    static const json::LenientMembers<ElementDetailsPayload> table{json::Plain<&ElementDetailsPayload::id>("id"),
                                                                   json::Plain<&ElementDetailsPayload::ClassList>("classList"),
                                                                   json::Plain<&ElementDetailsPayload::attributes>("attributes")};
    return table;
  }
};

struct fileDropPayload {
  std::vector<std::string> filenames;
  int64_t x = 0;
  int64_t y = 0;
  json::Ref<ElementDetailsPayload> ElementDetails;
  static const json::LenientMembers<fileDropPayload>& Members() {
    static const json::LenientMembers<fileDropPayload> table{
        json::Plain<&fileDropPayload::filenames>("filenames"), json::Plain<&fileDropPayload::x>("x"), json::Plain<&fileDropPayload::y>("y"),
        json::Plain<&fileDropPayload::ElementDetails>("elementDetails")};
    return table;
  }
};

}  // namespace

json::Value ScreenValue(const Screen& s);

std::string WindowCallMethodName(int64_t method) {
  if (method < 0 || static_cast<size_t>(method) >= kWindowMethods.size()) return "";
  return kWindowMethods[static_cast<size_t>(method)];
}

CallResult MessageProcessor::processWindowMethod(const RuntimeRequest& request, const std::shared_ptr<Window>& w) {
  MapArgs args = request.Args.AsMap();
  switch (request.Method) {
    case 0: {
      auto [x, y] = w->Position();
      return Value(Pair("x", x, "y", y));
    }
    case 1: w->Center(); return Done();
    case 2: w->Close(); return Done();
    case 3: w->DisableSizeConstraints(); return Done();
    case 4: w->EnableSizeConstraints(); return Done();
    case 5: w->Focus(); return Done();
    case 6: w->ForceReload(); return Done();
    case 7: w->Fullscreen(); return Done();
    case 8: {
      auto [screen, st] = w->GetScreen();
      if (!st) return {std::nullopt, Fail(Error::Wrap("Window.GetScreen failed: ", st.error()))};
      return Value(screen ? ScreenValue(*screen) : json::Value());
    }
    case 9: return Value(Float(w->GetZoom()));
    case 10: return Value(json::Value(w->Height()));
    case 11: w->Hide(); return Done();
    case 12: return Value(json::Value(w->IsFocused()));
    case 13: return Value(json::Value(w->IsFullscreen()));
    case 14: return Value(json::Value(w->IsMaximised()));
    case 15: return Value(json::Value(w->IsMinimised()));
    case 16: w->Maximise(); return Done();
    case 17: w->Minimise(); return Done();
    case 18: return Value(json::Value(w->Name()));
    case 19: w->OpenDevTools(); return Done();
    case 20: {
      auto [x, y] = w->RelativePosition();
      return Value(Pair("x", x, "y", y));
    }
    case 21: w->Reload(); return Done();
    case 22: return Value(json::Value(w->Resizable()));
    case 23: w->Restore(); return Done();
    case 24:
    case 31: {
      auto x = args.Int("x");
      if (!x) return Missing("x");
      auto y = args.Int("y");
      if (!y) return Missing("y");
      if (request.Method == 24) {
        w->SetPosition(*x, *y);
      } else {
        w->SetRelativePosition(*x, *y);
      }
      return Done();
    }
    case 25: {
      auto on = args.Bool("alwaysOnTop");
      if (!on) return Missing("alwaysOnTop");
      w->SetAlwaysOnTop(*on);
      return Done();
    }
    case 26: {
      RGBA colour;
      const char* names[] = {"r", "g", "b", "a"};
      uint8_t* parts[] = {&colour.Red, &colour.Green, &colour.Blue, &colour.Alpha};
      for (int i = 0; i < 4; ++i) {
        auto v = args.UInt8(names[i]);
        if (!v) return Missing(names[i]);
        *parts[i] = *v;
      }
      w->SetBackgroundColour(colour);
      return Done();
    }
    case 27: {
      auto on = args.Bool("frameless");
      if (!on) return Missing("frameless");
      w->SetFrameless(*on);
      return Done();
    }
    case 28: {
      auto on = args.Bool("enabled");
      if (!on) return Missing("enabled");
      w->SetFullscreenButtonState(*on ? 0 : 1);
      return Done();
    }
    case 29:
    case 30:
    case 33: {
      auto width = args.Int("width");
      if (!width) return Missing("width");
      auto height = args.Int("height");
      if (!height) return Missing("height");
      if (request.Method == 29) {
        w->SetMaxSize(*width, *height);
      } else if (request.Method == 30) {
        w->SetMinSize(*width, *height);
      } else {
        w->SetSize(*width, *height);
      }
      return Done();
    }
    case 32: {
      auto on = args.Bool("resizable");
      if (!on) return Missing("resizable");
      w->SetResizable(*on);
      return Done();
    }
    case 34: {
      auto title = args.String("title");
      if (!title) return Missing("title");
      w->SetTitle(*title);
      return Done();
    }
    case 35: {
      auto zoom = args.Float64("zoom");
      if (!zoom) return Missing("zoom");
      w->SetZoom(*zoom);
      return Done();
    }
    case 36: w->Show(); return Done();
    case 37: {
      auto [width, height] = w->Size();
      return Value(Pair("width", width, "height", height));
    }
    case 38: w->ToggleFullscreen(); return Done();
    case 39: w->ToggleMaximise(); return Done();
    case 40: w->ToggleFrameless(); return Done();
    case 41: w->UnFullscreen(); return Done();
    case 42: w->UnMaximise(); return Done();
    case 43: w->UnMinimise(); return Done();
    case 44: return Value(json::Value(w->Width()));
    case 45: w->Zoom(); return Done();
    case 46: w->ZoomIn(); return Done();
    case 47: w->ZoomOut(); return Done();
    case 48: w->ZoomReset(); return Done();
    case 49: w->SnapAssist(); return Done();
    case 50: {
      fileDropPayload payload;
      if (Status st = request.Args.ToStruct(payload); !st) {
        return {std::nullopt, Fail(RuntimeCallError(kInvalidWindowCall, "error decoding file drop payload", st.error()))};
      }
      app_.debug(fmt::format("[DragDropDebug] processWindowMethod: Decoded payload from 'args': payload={{Filenames:{} files X:{} Y:{}}}",
                             payload.filenames.size(), payload.x, payload.y));
      DropTargetDetails target;
      target.X = payload.x;
      target.Y = payload.y;
      if (payload.ElementDetails) {
        target.ElementID = payload.ElementDetails->id;
        target.ClassList = payload.ElementDetails->ClassList;
        target.Attributes = payload.ElementDetails->attributes;
      }
      if (!std::dynamic_pointer_cast<WebviewWindow>(w)) {
        return {std::nullopt, Fail(RuntimeCallError(kInvalidWindowCall, "target window is not a WebviewWindow"))};
      }
      dragAndDropMessage message;
      message.windowId = w->ID();
      message.filenames = std::move(payload.filenames);
      message.DropTarget = std::move(target);
      (void)app_.PostDragAndDrop(app_.Context(), std::move(message));
      return Done();
    }
    case 51: {
      Status st = w->Print();
      if (!st) return {std::nullopt, Fail(Error::Wrap("Window.Print failed: ", st.error()))};
      return Done();
    }
    case 52: {
      auto id = args.String("screenID");
      if (!id) return Missing("screenID");
      auto screen = app_.Screens().GetByID(*id);
      if (!screen) return {std::nullopt, Fail(RuntimeCallError(kInvalidWindowCall, fmt::format("screen not found: {}", *id)))};
      w->SetScreen(*screen);
      return Done();
    }
    default:
      return {std::nullopt, Fail(RuntimeCallError(kInvalidWindowCall, fmt::format("Unknown method {}", request.Method)))};
  }
}

}  // namespace kiv::shell::application
