#include "shell/application/runtime_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/json/json.h"
#include "shell/application/fake_window_testing.h"
#include "shell/application/waiter_testing.h"

namespace kiv::shell::application {
namespace {

using ::testing::HasSubstr;

std::string Text(const std::optional<json::Value>& v) { return v ? json::Encode(*v, {}) : "none"; }

// The answer as the page would see it: the result's JSON, or the error's text.
std::string Answer(MessageProcessor& p, RuntimeRequest r) {
  auto [result, st] = p.HandleRuntimeCallWithIDs(Context::Background(), r);
  if (st) return Text(result);
  return st.error().Text();
}

RuntimeRequest Call(int64_t object, int64_t method, std::string args = "", std::string name = "", uint32_t id = 0) {
  return RuntimeRequest{object, method, Args{std::move(args)}, std::move(name), id, ""};
}

// An application whose debug lines are kept.
struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(Options&)> Adjust(std::function<void(Options&)> more = nullptr) {
    return [this, more](Options& o) {
      o.LogLevel = kLevelDebug;
      o.Logger = [this](int, const std::string& line) {
        std::lock_guard lock(mu);
        lines.push_back(line);
      };
      if (more) more(o);
    };
  }
  std::vector<std::string> Matching(const std::string& part) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

// A page call's context as the window gives it for its document n.
Context InDocument(uint64_t n) { return WithValue(Context::Background(), &kDocumentContextKey, std::make_shared<uint64_t>(n)); }

std::shared_ptr<WebviewWindow> Open(FakeWindowApp& env, const std::string& name) {
  WebviewWindowOptions o;
  o.Name = name;
  auto w = env.app().window_manager().NewWithOptions(o);
  EXPECT_TRUE(env.WaitFor([&] { return env.Impl(w->ID()) != nullptr; }));
  return w;
}

TEST(MessageProcessor, TheTargetWindowAndTheObjectNumber) {
  FakeWindowApp env;
  auto& p = env.app().Processor();
  // No window at all: the objects that need one fail for the window first.
  EXPECT_EQ(Answer(p, Call(1, 0)), "Invalid runtime call: window '' not found");
  EXPECT_EQ(Answer(p, Call(13, 0)), "Invalid runtime call: window '' not found");
  EXPECT_EQ(Answer(p, Call(-1, 0)), "Invalid runtime call: window '' not found");
  EXPECT_EQ(Answer(p, Call(11, 3)), "Invalid runtime call: window '' not found");
  EXPECT_EQ(Answer(p, Call(2, 0)), "{}") << "the application needs no window";
  EXPECT_EQ(Answer(p, Call(6, 0, "", "main")), "Invalid runtime call: window 'main' not found");
  EXPECT_EQ(Answer(p, Call(6, 0, "", "", 42)), "Invalid runtime call: window '42' not found");
  EXPECT_THAT(env.Errors(), ::testing::ElementsAre("Window ID not found: id=42"));

  auto main = Open(env, "main");
  auto twin = Open(env, "main");
  auto other = Open(env, "other");
  struct Case {
    RuntimeRequest request;
    std::string answer;
  } cases[] = {
      {Call(13, 0), "Invalid runtime call: unknown object 13"},
      {Call(-1, 0), "Invalid runtime call: unknown object -1"},
      {Call(11, 0), "Invalid iOS call: iOS methods not available on this platform"},
      {Call(12, 99), "Invalid Android call: Android methods not available on this platform"},
      {Call(6, 18, "", "other", static_cast<uint32_t>(main->ID())), "\"other\""},  // the name wins over the id
      {Call(6, 18, "", "", static_cast<uint32_t>(other->ID())), "\"other\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(p, c.request), c.answer) << c.request.Object << "." << c.request.Method;
  // Windows named alike: the id's window, when it carries the name, is the one meant.
  EXPECT_EQ(p.getTargetWindow(Call(6, 0, "", "main", static_cast<uint32_t>(twin->ID()))).first, twin);
  EXPECT_EQ(p.getTargetWindow(Call(6, 0, "", "main", static_cast<uint32_t>(main->ID()))).first, main);
}

TEST(MessageProcessor, ArgumentGettersAsTheWindowMethodsReadThem) {
  FakeWindowApp env;
  auto& p = env.app().Processor();
  auto w = Open(env, "main");
  FakeWindowImpl* impl = env.Impl(w->ID());
  struct Case {
    int64_t method;
    std::string args;
    std::string answer;
    std::string call;  // what reached the window; empty: nothing of that kind
  } cases[] = {
      {33, R"({"width": 800.7, "height": 600})", "{}", "setSize 800x600"},
      {33, R"({"width": "800", "height": 600})", "Invalid window call: missing or invalid argument 'width'", ""},
      {33, R"({"Width": 800, "height": 600})", "Invalid window call: missing or invalid argument 'width'", ""},  // exact names
      {24, R"({"y": 5})", "Invalid window call: missing or invalid argument 'x'", ""},
      {24, R"({"x": -3.9, "y": 5})", "{}", "setPosition -3,5"},
      {26, R"({"r": 300, "g": 0, "b": 0, "a": 255})", "{}", "setBackgroundColour 44"},
      {26, R"({"r": 1, "g": 0, "b": 0})", "Invalid window call: missing or invalid argument 'a'", ""},
      {28, R"({"enabled": false})", "{}", "setFullscreenButtonState 1"},
      {28, R"({"enabled": 0})", "Invalid window call: missing or invalid argument 'enabled'", ""},
      {34, R"({"title": 12})", "{}", "setTitle 12"},
      {34, R"({"title": 1.5})", "{}", "setTitle 1.5"},
      {34, R"({"title": true})", "{}", "setTitle true"},
      {34, R"({"title": null})", "Invalid window call: missing or invalid argument 'title'", ""},
      {35, R"({"zoom": 2})", "{}", "setZoom"},
      {35, R"({"zoom": true})", "Invalid window call: missing or invalid argument 'zoom'", ""},
      {53, "", "Invalid window call: Unknown method 53", ""},
      {-1, "", "Invalid window call: Unknown method -1", ""},
      {52, R"({"screenID": "9"})", "Invalid window call: screen not found: 9", ""},
      {18, "", "\"main\"", ""},
      {37, "", R"({"width":800,"height":600})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    impl->ClearCalls();
    EXPECT_EQ(Answer(p, Call(6, c.method, c.args, "main")), c.answer);
    std::string prefix = c.call.empty() ? "set" : c.call.substr(0, c.call.find(' '));
    auto calls = impl->CallsOf(prefix);
    if (c.call.empty()) {
      EXPECT_THAT(calls, ::testing::IsEmpty()) << "a refused call changes nothing";
    } else {
      EXPECT_THAT(calls, ::testing::ElementsAre(c.call));
    }
  }
  EXPECT_EQ(impl->With([](FakeWindowState& s) { return s.zoom; }), 2.0);

  // Screens: "index" truncated toward zero, a text refused.
  auto screen = [](std::string id, int64_t x) {
    auto s = std::make_shared<Screen>();
    s->ID = std::move(id);
    s->X = x;
    s->Bounds = {x, 0, 100, 100};
    s->PhysicalBounds = s->Bounds;
    s->Size = {100, 100};
    s->ScaleFactor = 1;
    s->IsPrimary = x == 0;
    return s;
  };
  ASSERT_TRUE(env.app().Screens().LayoutScreens({screen("1", 0), screen("2", 100)}));
  EXPECT_THAT(Answer(p, Call(7, 4, R"({"index": 1.9})", "main")), HasSubstr(R"("ID":"2")"));
  EXPECT_EQ(Answer(p, Call(7, 4, R"({"index": "1"})", "main")), "Invalid screens call: missing or invalid argument 'index'");
  EXPECT_EQ(Answer(p, Call(7, 4, R"({"index": 5})", "main")), "Invalid screens call: screen not found at index: 5");
  EXPECT_EQ(Answer(p, Call(7, 3, R"({"id": 2})", "main")).substr(0, 7), R"({"ID":")");
  EXPECT_EQ(Answer(p, Call(7, 9, "", "main")), "Invalid screens call: Unknown method: 9");
  EXPECT_EQ(Answer(p, Call(7, 2, "", "main")), "null") << "no window is current";
}

TEST(MessageProcessor, EventsClipboardCancelAndBrowser) {
  Logged log;
  FakeWindowApp env(log.Adjust());
  auto& p = env.app().Processor();
  std::vector<std::string> heard;
  std::mutex mu;
  env.app().CustomEvents().On("ping", [&](const std::shared_ptr<CustomEvent>& e) {
    std::lock_guard lock(mu);
    const auto* v = std::any_cast<json::Value>(&e->Data);
    bool none = !e->Data.has_value() || (v != nullptr && v->is_null());
    heard.push_back(e->Name + " from '" + e->Sender + "' data " + (none ? "none" : "set"));
  });
  EXPECT_EQ(Answer(p, Call(3, 0, R"({"name": "ping", "data": null})")), "false");
  EXPECT_TRUE(env.WaitFor([&] {
    std::lock_guard lock(mu);
    return heard.size() == 1;
  }));
  EXPECT_EQ(heard[0], "ping from '' data none");
  EXPECT_THAT(Answer(p, Call(3, 0, R"({"name": "ping"})")), HasSubstr("Invalid events call: error parsing event data"));
  EXPECT_EQ(Answer(p, Call(3, 0, R"({"data": 1})")), "Invalid events call: missing event name");
  EXPECT_THAT(Answer(p, Call(3, 0, "[")), HasSubstr("Invalid events call: error parsing event: "));
  EXPECT_EQ(Answer(p, Call(3, 1)), "Invalid events call: unknown method: 1");

  Open(env, "main");
  EXPECT_EQ(Answer(p, Call(1, 0, "{}")), "Invalid clipboard call: missing argument 'text'");
  EXPECT_EQ(Answer(p, Call(1, 2)), "Invalid clipboard call: unknown method: 2");
  EXPECT_EQ(Answer(p, Call(2, 3)), "Invalid application call: unknown method 3");
  EXPECT_EQ(Answer(p, Call(10, 5, R"({"call-id": "nobody"})")), "{}");
  EXPECT_EQ(Answer(p, Call(10, 0, R"({"call-id": ""})")), "Invalid binding call: missing argument 'call-id'");
  EXPECT_EQ(Answer(p, Call(9, 0, "{}")), "Invalid browser call: missing argument 'url'");
  EXPECT_THAT(Answer(p, Call(9, 0, R"x({"url": "javascript:alert(1)"})x")), HasSubstr("Invalid browser call: invalid URL: "));
  EXPECT_EQ(Answer(p, Call(8, 7)), "Invalid system call: unknown method: 7");
  EXPECT_EQ(Answer(p, Call(8, 0)), "false");

  // The log names the method and gives the arguments' length, never their text.
  Answer(p, Call(6, 34, R"({"title": "s3cret"})", "main"));
  ASSERT_TRUE(env.WaitFor([&] { return !log.Matching("Window.SetTitle").empty(); }));
  EXPECT_THAT(log.Matching("Window.SetTitle")[0], HasSubstr("args=19 bytes"));
  EXPECT_THAT(log.Matching("s3cret"), ::testing::IsEmpty());
  EXPECT_THAT(log.Matching("Binding call cancelled"), ::testing::IsEmpty()) << "an unknown call id cancels nothing";
}

// A message box that records what it was asked to show and presses the button it is told to.
class PressingDialog final : public messageDialogImpl {
 public:
  PressingDialog(std::shared_ptr<std::vector<std::string>> shown, int64_t press) : shown_(std::move(shown)), press_(press) {}
  int64_t show(const MessageDialogOptions& options, uint32_t) override {
    shown_->push_back(options.Title + "/" + options.Message + "/" + std::to_string(options.DialogType));
    return press_;
  }

 private:
  std::shared_ptr<std::vector<std::string>> shown_;
  int64_t press_;
};

TEST(MessageProcessor, MessageDialogsAnswerThePressedButtonsLabel) {
  auto shown = std::make_shared<std::vector<std::string>>();
  auto press = std::make_shared<std::atomic<int64_t>>(6);  // "Yes"
  FakeWindowApp env(nullptr, true, [&](AppDeps& deps) {
    deps.message_dialog = [shown, press] { return std::make_unique<PressingDialog>(shown, press->load()); };
  });
  auto& p = env.app().Processor();
  Open(env, "main");
  EXPECT_EQ(Answer(p, Call(5, 3, R"({"Title":"T","message":"M","Buttons":[{"Label":"No"},{"Label":"Yes"},{"Label":"Yes"}]})")), "\"Yes\"");
  press->store(1);  // "Ok", which no listed button carries
  EXPECT_EQ(Answer(p, Call(5, 0, R"({"Title":"I","Buttons":[{"Label":"OK"}],"Detached":true})")), "\"Ok\"");
  EXPECT_EQ(Answer(p, Call(5, 2, "{}")), "\"Ok\"");
  EXPECT_THAT(*shown, ::testing::ElementsAre("T/M/1", "I//0", "//3"));
  EXPECT_THAT(Answer(p, Call(5, 1, "[")), HasSubstr("Invalid dialog call: error parsing dialog options: "));
  EXPECT_EQ(Answer(p, Call(5, 6)), "Invalid dialog call: unknown method: 6");
  EXPECT_EQ(Answer(p, Call(5, -1)), "Invalid dialog call: unknown method: -1");
  EXPECT_EQ(shown->size(), 3u) << "a refused call shows nothing";
}

// A file dialog that answers the paths it is told to, or an error, and records each request.
class AnsweringFileDialog final : public openFileDialogImpl {
 public:
  struct Script {
    std::mutex mu;
    std::vector<FileDialogRequest> shown;
    Result<std::vector<std::string>> answer = std::vector<std::string>{};
  };
  explicit AnsweringFileDialog(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  Result<std::vector<std::string>> show(const FileDialogRequest& request) override {
    std::lock_guard lock(script_->mu);
    script_->shown.push_back(request);
    return script_->answer;
  }

 private:
  std::shared_ptr<Script> script_;
};

TEST(MessageProcessor, FileDialogsAnswerTheChosenPathsOverTheCallsWindow) {
  auto script = std::make_shared<AnsweringFileDialog::Script>();
  FakeWindowApp env(nullptr, true, [&](AppDeps& deps) { deps.file_dialog = [script] { return std::make_unique<AnsweringFileDialog>(script); }; });
  auto& p = env.app().Processor();
  auto main = Open(env, "main");
  auto answer = [&](Result<std::vector<std::string>> paths, RuntimeRequest call) {
    {
      std::lock_guard lock(script->mu);
      script->answer = std::move(paths);
    }
    return Answer(p, std::move(call));
  };
  auto last = [&] {
    std::lock_guard lock(script->mu);
    return script->shown.back();
  };
  using Paths = std::vector<std::string>;
  // One file, over the call's window, the path normalised.
  EXPECT_EQ(answer(Paths{"/tmp//x/../a.txt"}, Call(5, 4, R"({"Title":"Pick","Directory":"/tmp","Filters":[{"DisplayName":" Text ","Pattern":"*.txt"}]})", "main")),
            R"("/tmp/a.txt")");
  FileDialogRequest open = last();
  EXPECT_FALSE(open.save || open.multiple || open.folders);
  EXPECT_EQ(open.title, "Pick");
  EXPECT_EQ(open.directory, "/tmp");
  ASSERT_EQ(open.filters.size(), 1u);
  EXPECT_EQ(open.filters[0].Pattern, "*.txt");
  EXPECT_EQ(open.owner, main);
  // Several files; with folders asked for, one folder.
  EXPECT_EQ(answer(Paths{"/a", "/b"}, Call(5, 4, R"({"AllowsMultipleSelection":true})", "main")), R"(["/a","/b"])");
  EXPECT_TRUE(last().multiple);
  EXPECT_EQ(answer(Paths{"/d"}, Call(5, 4, R"({"CanChooseDirectories":true,"Detached":true})", "main")), R"("/d")");
  EXPECT_TRUE(last().folders);
  EXPECT_EQ(last().owner, nullptr) << "a detached dialog has no owner";
  // Save: the name, the folder made absolute, the first filter's extension.
  EXPECT_EQ(answer(Paths{"/tmp/out.png"}, Call(5, 5, R"({"Title":"Save","Filename":"out","Directory":"rel","Filters":[{"DisplayName":"Images","Pattern":"*.png;*.jpg"}]})", "main")),
            R"("/tmp/out.png")");
  FileDialogRequest save = last();
  EXPECT_TRUE(save.save);
  EXPECT_EQ(save.title, "Save");
  EXPECT_EQ(save.filename, "out");
  EXPECT_EQ(save.directory, (std::filesystem::current_path() / "rel").string());
  EXPECT_EQ(save.default_extension, ".png");
  EXPECT_EQ(save.owner, main);
  // Errors: each method's own text, the cause kept.
  EXPECT_EQ(answer(Fail(ErrCancelledByUser()), Call(5, 4, "{}", "main")), "Invalid dialog call: Dialog.OpenFile failed, error getting selection: cancelled by user");
  EXPECT_EQ(answer(Fail(ErrCancelledByUser()), Call(5, 4, R"({"AllowsMultipleSelection":true})", "main")),
            "Invalid dialog call: Dialog.OpenFile failed: error getting selection: cancelled by user");
  EXPECT_EQ(answer(Fail(ErrCancelledByUser()), Call(5, 5, "{}", "main")), "Invalid dialog call: Dialog.SaveFile failed: error getting selection: cancelled by user");
  // A chosen name that is not UTF-8 would reach the page as another path: refused instead.
  EXPECT_EQ(answer(Paths{"/tmp/caf\xe9.txt"}, Call(5, 4, "{}", "main")),
            "Invalid dialog call: Dialog.OpenFile failed, error getting selection: the chosen path is not UTF-8 text");
  EXPECT_EQ(answer(Paths{"/a", "/b\xff"}, Call(5, 4, R"({"AllowsMultipleSelection":true})", "main")),
            "Invalid dialog call: Dialog.OpenFile failed: error getting selection: the chosen path is not UTF-8 text");
  EXPECT_EQ(answer(Paths{"/tmp/\xc3("}, Call(5, 5, "{}", "main")),
            "Invalid dialog call: Dialog.SaveFile failed: error getting selection: the chosen path is not UTF-8 text");
  EXPECT_EQ(answer(Paths{"/tmp/caf\xc3\xa9\n.txt"}, Call(5, 5, "{}", "main")), "\"/tmp/caf\xc3\xa9\\n.txt\"");
  const size_t shown = script->shown.size();
  EXPECT_THAT(answer(Paths{}, Call(5, 5, R"({"Filters":7})", "main")), HasSubstr("Invalid dialog call: error parsing dialog options: "));
  EXPECT_EQ(script->shown.size(), shown) << "a refused call shows nothing";

  // A program that gives no file dialog: the calls fail, saying so.
  FakeWindowApp bare;
  Open(bare, "main");
  EXPECT_EQ(Answer(bare.app().Processor(), Call(5, 5, "{}", "main")),
            "Invalid dialog call: Dialog.SaveFile failed: error getting selection: file dialogs are not available on this platform");
}

TEST(MessageProcessor, CancelWindowCallsCancelsOnlyThatWindowsCallsOnce) {
  FakeWindowApp env;
  auto& p = env.app().Processor();
  std::vector<std::string> cancelled;
  using Scope = MessageProcessor::CallScope;
  EXPECT_TRUE(p.BeginCall("a", Scope{1}, [&] { cancelled.push_back("a"); }));
  EXPECT_TRUE(p.BeginCall("b", Scope{1}, [&] { cancelled.push_back("b"); }));
  EXPECT_TRUE(p.BeginCall("c", Scope{2}, [&] { cancelled.push_back("c"); }));
  EXPECT_TRUE(p.BeginCall("d", Scope{}, [&] { cancelled.push_back("d"); }));
  EXPECT_FALSE(p.BeginCall("a", Scope{1}, [&] { cancelled.push_back("a again"); }));
  p.EndCall("b", Scope{1});
  p.CancelWindowCalls(1);
  p.CancelWindowCalls(1);
  p.CancelWindowCalls(7);
  EXPECT_THAT(cancelled, ::testing::ElementsAre("a"));
  EXPECT_EQ(p.runningCalls(), 2u);
  p.EndCall("a", Scope{1});  // already gone: nothing twice
  p.EndCall("c", Scope{2});
  p.EndCall("d", Scope{});
  EXPECT_EQ(p.runningCalls(), 0u);

  // A call cancelled with its window whose id a later call reuses: the first one's end leaves
  // the later registration alone.
  uint64_t first = 0, second = 0;
  ASSERT_TRUE(p.BeginCall("e", Scope{4}, [] {}, &first));
  p.CancelWindowCalls(4);
  ASSERT_TRUE(p.BeginCall("e", Scope{4}, [&] { cancelled.push_back("e"); }, &second));
  p.EndCall("e", Scope{4}, first);
  EXPECT_EQ(p.runningCalls(), 1u);
  p.CancelWindowCalls(4);
  EXPECT_THAT(cancelled, ::testing::ElementsAre("a", "e"));
}

// A call id names one call of one window's document: another window's page cannot cancel it,
// and the window's next document may use the id again while the call still runs.
TEST(MessageProcessor, ACallIdHoldsWithinItsWindowsDocument) {
  auto waiter = std::make_shared<Waiter>();
  FakeWindowApp env([&](Options& o) { o.Services.push_back(Service{waiter, {}}); });
  auto& p = env.app().Processor();
  auto a = Open(env, "a");
  auto b = Open(env, "b");
  auto call = [&](const std::shared_ptr<WebviewWindow>& w, uint64_t doc, const std::string& id) {
    RuntimeRequest r = Call(0, 0, R"({"call-id":")" + id + R"(","methodName":"kiv/test.Waiter.Wait","args":[]})", "",
                            static_cast<uint32_t>(w->ID()));
    return std::async(std::launch::async, [&p, r, ctx = InDocument(doc)] {
      auto [result, st] = p.HandleRuntimeCallWithIDs(ctx, r);
      return st ? Text(result) : st.error().Text();
    });
  };
  auto cancel = [&](const std::shared_ptr<WebviewWindow>& w, uint64_t doc, const std::string& id) {
    auto [result, st] = p.HandleRuntimeCallWithIDs(InDocument(doc), Call(10, 0, R"({"call-id":")" + id + R"("})", "",
                                                                          static_cast<uint32_t>(w->ID())));
    waiter->Poke();
    return st ? Text(result) : st.error().Text();
  };

  std::vector<std::future<std::string>> calls;  // first, next page, other window
  // Whatever fails, the calls still running end with the test.
  struct ReleaseAtEnd {
    Waiter& waiter;
    ~ReleaseAtEnd() { waiter.Release(); }
  } release_at_end{*waiter};
  calls.push_back(call(a, 1, "x"));
  ASSERT_TRUE(waiter->AwaitEntered(1));
  // The same id again in the same window and document is still ambiguous.
  EXPECT_EQ(call(a, 1, "x").get(), "Invalid binding call: ambiguous call id: x");
  calls.push_back(call(a, 2, "x"));
  calls.push_back(call(b, 5, "x"));
  ASSERT_TRUE(waiter->AwaitEntered(3)) << "a call of the next document or of another window was refused";
  // Cancels that name the id from anywhere but the call's own window and document reach nothing.
  EXPECT_EQ(cancel(b, 1, "x"), "{}");
  EXPECT_EQ(cancel(a, 3, "x"), "{}");
  EXPECT_EQ(cancel(b, 2, "x"), "{}");
  EXPECT_EQ(cancel(a, 1, "x"), "{}");
  EXPECT_EQ(calls[0].get(), R"("cancelled")");
  EXPECT_EQ(p.runningCalls(), 2u);
  waiter->Release();
  EXPECT_EQ(calls[1].get(), R"("released")");
  EXPECT_EQ(calls[2].get(), R"("released")");
}

// A call noted as coming (its request left its lane and has not reached the processor yet): a
// cancel that finds it neither running nor waiting still reaches it, and it is refused as it
// begins without its method running; a note forgotten leaves no mark for a later call of that id,
// nor does a cancel from another window or document.
TEST(MessageProcessor, ACancelOfACallOnItsWayFromItsLaneToItsStartReachesIt) {
  auto waiter = std::make_shared<Waiter>();
  FakeWindowApp env([&](Options& o) { o.Services.push_back(Service{waiter, {}}); });
  auto& p = env.app().Processor();
  auto a = Open(env, "a");
  auto b = Open(env, "b");
  waiter->Release();  // a call whose method runs answers "released" at once
  auto run = [&](const std::shared_ptr<WebviewWindow>& w, uint64_t doc, int64_t object, const std::string& args) {
    auto [result, st] = p.HandleRuntimeCallWithIDs(InDocument(doc), Call(object, 0, args, "", static_cast<uint32_t>(w->ID())));
    return st ? Text(result) : st.error().Text();
  };
  auto call = [&](const std::shared_ptr<WebviewWindow>& w, uint64_t doc, const std::string& id) {
    return run(w, doc, 0, R"({"call-id":")" + id + R"(","methodName":"kiv/test.Waiter.Wait","args":[]})");
  };
  auto cancel = [&](const std::shared_ptr<WebviewWindow>& w, uint64_t doc, const std::string& id) {
    return run(w, doc, 10, R"({"call-id":")" + id + R"("})");
  };
  const MessageProcessor::CallScope scope{a->ID(), 1};

  p.NoteComingCall("x", scope);
  EXPECT_EQ(cancel(b, 1, "x"), "{}");
  EXPECT_EQ(cancel(a, 2, "x"), "{}");
  EXPECT_EQ(call(a, 1, "x"), R"("released")") << "a cancel from another window or document reached the call";
  EXPECT_EQ(cancel(a, 1, "x"), "{}");
  EXPECT_EQ(call(a, 1, "x"), "Binding call failed: call cancelled before it began");
  EXPECT_EQ(p.runningCalls(), 0u);
  p.ForgetComingCall("x", scope);
  EXPECT_EQ(p.ComingCalls(), 0u);
  EXPECT_EQ(call(a, 1, "x"), R"("released")") << "a forgotten call's cancel still held";
  // A cancel of a call no longer noted marks nothing.
  EXPECT_EQ(cancel(a, 1, "y"), "{}");
  p.NoteComingCall("y", scope);
  EXPECT_EQ(call(a, 1, "y"), R"("released")");
  p.ForgetComingCall("y", scope);
  EXPECT_EQ(p.ComingCalls(), 0u);

  // A call whose request ended before it began (its window closed while it waited behind
  // others) is refused too.
  auto [ended, end] = WithCancel(InDocument(1));
  end();
  auto [result, st] = p.HandleRuntimeCallWithIDs(
      ended, Call(0, 0, R"({"call-id":"z","methodName":"kiv/test.Waiter.Wait","args":[]})", "", static_cast<uint32_t>(a->ID())));
  EXPECT_EQ(st ? Text(result) : st.error().Text(), "Binding call failed: call cancelled before it began");
}

}  // namespace
}  // namespace kiv::shell::application
