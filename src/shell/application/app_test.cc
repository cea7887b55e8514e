#include "shell/application/app.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/application/fake_platform_testing.h"
#include "shell/application/fake_window_testing.h"
#include "shell/application/menu.h"
#include "shell/application/single_instance_posix.h"
#include "shell/application/system_tray.h"
#include "shell/application/window.h"
#include "shell/application/window_event.h"

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the program's handlers and hooks saw, in order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
  size_t Count(const std::string& line) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

class TestService : public ServiceInstance, public ServiceWithStartup, public ServiceWithShutdown {
 public:
  TestService(Journal& journal, std::string name, std::optional<Error> startup_error = std::nullopt)
      : journal_(journal), name_(std::move(name)), startup_error_(std::move(startup_error)) {}
  Status ServiceStartup(const Context& ctx, const ServiceOptions& options) override {
    journal_.Add("start " + name_ + (ctx.Done() ? " (ended)" : "") + " route=" + options.Route);
    if (startup_error_) return Fail(*startup_error_);
    return Ok();
  }
  Status ServiceShutdown() override {
    journal_.Add("stop " + name_);
    return Ok();
  }

 private:
  Journal& journal_;
  std::string name_;
  std::optional<Error> startup_error_;
};

class NamedOnly : public ServiceInstance, public ServiceWithName {
 public:
  std::string ServiceName() const override { return "from ServiceName"; }
};
class Anonymous : public ServiceInstance {};

Service Named(std::shared_ptr<ServiceInstance> instance, std::string name = {}) { return Service{std::move(instance), ServiceOptions{std::move(name), {}}}; }

// An application on the fake platform, run on a thread of its own that acts as the UI thread.
class AppRun : public ::testing::Test {
 protected:
  AppDeps Deps() {
    AppDeps deps;
    deps.clock = &clock;
    deps.platform = [this](App& app) {
      auto platform = std::make_unique<FakePlatformApp>(app.dispatch());
      platform->Bind();
      fake = platform.get();
      ui_thread = std::this_thread::get_id();
      return platform;
    };
    deps.resources_drained = [this] { return drained.load(); };
    return deps;
  }
  Options BaseOptions() {
    Options options;
    options.Logger = [this](int level, const std::string& line) {
      if (level >= kLevelWarning) journal.Add("log " + std::to_string(level) + " " + line);
    };
    options.ErrorHandler = [this](const Error& err) { journal.Add("error " + err.Text()); };
    options.PanicHandler = [this](const PanicDetails& details) { journal.Add("panic " + details.Error.Text()); };
    return options;
  }
  // Starts Run on its own thread and waits until the loop can take work.
  void Start(App& app) {
    run = std::async(std::launch::async, [&app] { return app.Run(); });
    while (app.dispatch().platform() == nullptr) {
      ASSERT_NE(run.wait_for(1ms), std::future_status::ready) << run.get().error().Text();
    }
    app.dispatch().InvokeSync([] {});
  }
  // Waits (bounded) for Run to return.
  Status Finish() {
    EXPECT_EQ(run.wait_for(30s), std::future_status::ready);
    return run.get();
  }

  FakeClock clock;
  Journal journal;
  std::atomic<bool> drained{true};
  FakePlatformApp* fake = nullptr;
  std::thread::id ui_thread;
  std::future<Status> run;
};

TEST_F(AppRun, NewFillsDefaultsAndASecondNewReturnsTheFirst) {
  App* first = App::New(Options{}, AppDeps{});
  EXPECT_EQ(App::Get(), first);
  Options cfg = first->Config();
  EXPECT_EQ(cfg.Name, "My Dravo Application");
  EXPECT_EQ(cfg.Description, "An application written using Dravo");
  EXPECT_EQ(cfg.Windows.WndClass, "DravoWebviewWindow");
  Options other;
  other.Name = "Other";
  EXPECT_EQ(App::New(other, AppDeps{}), first);
  EXPECT_EQ(first->Config().Name, "My Dravo Application");
  EXPECT_EQ(first->GetPID(), getpid());
  // Nothing to quit, hide or show before a run; none of them blocks.
  first->Quit();
  first->Hide();
  first->Show();
}

TEST_F(AppRun, ServiceNames) {
  EXPECT_EQ(getServiceName(Named(std::make_shared<NamedOnly>(), "Given")), "Given");
  EXPECT_EQ(getServiceName(Named(std::make_shared<NamedOnly>())), "from ServiceName");
  EXPECT_EQ(getServiceName(Named(std::make_shared<Anonymous>())), "kiv::shell::application::(anonymous namespace)::Anonymous");
}

TEST_F(AppRun, ServiceFailingToStartStopsThoseThatStartedAndRefusesLaterRuns) {
  Options options = BaseOptions();
  Error b_error = Error::New("B cannot start");
  options.Services = {Named(std::make_shared<TestService>(journal, "A"), "A"), Named(std::make_shared<TestService>(journal, "B", b_error), "B"),
                      Named(std::make_shared<TestService>(journal, "C"), "C")};
  auto app = App::Make(options, Deps());
  Status st = app->Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "error starting service 'B': B cannot start");
  EXPECT_TRUE(Is(st.error(), b_error));
  EXPECT_THAT(journal.Get(), ElementsAre("start A route=", "start B route=", "stop A"));
  EXPECT_TRUE(app->Context().Done());
  Status again = app->Run();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrAppRunning()));
}

TEST_F(AppRun, RunWithoutAPlatformApplicationIsRefused) {
  Options options = BaseOptions();
  options.Services = {Named(std::make_shared<TestService>(journal, "A"), "A")};
  AppDeps deps = Deps();
  deps.platform = [](App&) { return std::unique_ptr<platformApp>(); };
  auto app = App::Make(options, deps);
  Status st = app->Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrMainThreadDispatchUnavailable()));
  EXPECT_TRUE(journal.Get().empty());  // no service started
  EXPECT_TRUE(app->Context().Done());
  Status again = app->Run();
  EXPECT_TRUE(!again && Is(again.error(), ErrAppRunning()));
}

TEST_F(AppRun, ServicesStopInReverseOrderAndLateRegistrationsAreRefused) {
  Options options = BaseOptions();
  options.Services = {Named(std::make_shared<TestService>(journal, "A"), "A"), Named(std::make_shared<Anonymous>(), "silent"),
                      Named(std::make_shared<TestService>(journal, "C"), "C")};
  auto app = App::Make(options, Deps());
  Start(*app);
  app->RegisterService(Named(std::make_shared<TestService>(journal, "late"), "late"));
  Status second = app->Run();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrAppRunning()));
  app->Quit();
  ASSERT_TRUE(Finish());
  EXPECT_THAT(journal.Get(), ElementsAre("start A route=", "start C route=",
                                         "error services must be registered before running the application. Service 'late' will not be registered.",
                                         "stop C", "stop A"));
}

TEST_F(AppRun, ShutdownTasksRunInOrderOnTheUiThreadThenTheFinalStep) {
  Options options = BaseOptions();
  options.OnShutdown = [this] { journal.Add(std::string("options task on ui=") + (std::this_thread::get_id() == ui_thread ? "yes" : "no")); };
  options.PostShutdown = [this] { journal.Add("post shutdown"); };
  options.Services = {Named(std::make_shared<TestService>(journal, "S"), "S")};
  auto app = App::Make(options, Deps());
  app->OnShutdown(nullptr);
  App* raw = app.get();
  // The native origins stop as the shutdown is marked, before its tasks.
  app->OnShutdown([this, raw] { journal.Add(std::string("program task, origins stopped=") + (raw->NativeOriginsStopped() ? "yes" : "no")); });
  Start(*app);
  EXPECT_FALSE(app->NativeOriginsStopped());
  app->Quit();
  ASSERT_TRUE(Finish());
  EXPECT_THAT(journal.Get(), ElementsAre("start S route=", "options task on ui=yes", "program task, origins stopped=yes", "stop S", "post shutdown"));
  EXPECT_TRUE(app->dispatch().LoopEnded());
}

TEST_F(AppRun, WindowResourceAcquisitionClosesFirstAndAgainForWindowsAddedDuringTheShutdown) {
  Options options = BaseOptions();
  std::shared_ptr<WebviewWindow> first, late;
  options.OnShutdown = [&] { journal.Add(std::string("options task, first closed=") + (first->ResourceAcquisitionClosed() ? "yes" : "no")); };
  options.PostShutdown = [&] { journal.Add(std::string("post shutdown, late closed=") + (late->ResourceAcquisitionClosed() ? "yes" : "no")); };
  auto app = App::Make(options, Deps());
  first = WebviewWindow::newWindowWithApp(app.get(), {});
  app->window_manager().Add(first);
  App* raw = app.get();
  // A program task adds a window after the first closing pass.
  app->OnShutdown([&, raw] {
    late = WebviewWindow::newWindowWithApp(raw, {});
    raw->window_manager().Add(late);
  });
  Start(*app);
  EXPECT_FALSE(first->ResourceAcquisitionClosed());
  app->Quit();
  ASSERT_TRUE(Finish());
  EXPECT_THAT(journal.Get(), ElementsAre("options task, first closed=yes", "post shutdown, late closed=yes"));
}

// A transport that writes its calls to the journal; Start fails with `start_error`.
class JournalTransport final : public Transport {
 public:
  JournalTransport(Journal& journal, std::optional<Error> start_error = std::nullopt, std::optional<Error> stop_error = std::nullopt)
      : journal_(journal), start_error_(std::move(start_error)), stop_error_(std::move(stop_error)) {}
  Status Start(const Context& ctx, MessageProcessor& processor) override {
    processor_ = &processor;
    journal_.Add(std::string("transport start") + (ctx.Done() ? " (ended)" : ""));
    if (start_error_) return Fail(*start_error_);
    return Ok();
  }
  Status Stop() override {
    journal_.Add("transport stop");
    if (stop_error_) return Fail(*stop_error_);
    return Ok();
  }
  std::string JSClient() const override { return "client"; }
  MessageProcessor* processor_ = nullptr;

 private:
  Journal& journal_;
  std::optional<Error> start_error_, stop_error_;
};

TEST_F(AppRun, TheTransportStartsWithTheAppsProcessorAndStopsAmongTheShutdownTasks) {
  for (bool stop_fails : {false, true}) {
    {
      std::lock_guard lock(journal.mu);
      journal.lines.clear();
    }
    Options options = BaseOptions();
    options.ErrorHandler = [this](const Error& e) { journal.Add("error " + e.Text()); };
    options.Services = {Named(std::make_shared<TestService>(journal, "S"), "S")};
    auto transport = std::make_shared<JournalTransport>(journal, std::nullopt,
                                                        stop_fails ? std::optional<Error>(Error::New("still draining")) : std::nullopt);
    options.Transport = transport;
    auto app = App::Make(options, Deps());
    EXPECT_EQ(transport->processor_, &app->Processor());
    Start(*app);
    app->Quit();
    ASSERT_TRUE(Finish());
    std::vector<std::string> want{"transport start", "start S route=", "transport stop"};
    if (stop_fails) want.push_back("error failed to stop custom transport: still draining");
    want.push_back("stop S");
    EXPECT_EQ(journal.Get(), want) << stop_fails;
  }
}

// What a page request's answer was written as.
class RecordedResponse final : public webview::ResponseWriter {
 public:
  int Code() const override { return code; }
  Status Finish() override { return Ok(); }
  webview::HeaderMap& Header() override { return headers; }
  Result<size_t> Write(std::span<const std::byte> bytes) override {
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return bytes.size();
  }
  void WriteHeader(int c) override { code = c; }
  int code = 0;
  std::string body;
  webview::HeaderMap headers;
};

// A page request for one URL that keeps what was written to it.
class RecordedRequest final : public webview::Request {
 public:
  explicit RecordedRequest(std::string url) : url_(std::move(url)) {}
  Result<std::shared_ptr<webview::BodyReader>> Body() override { return std::shared_ptr<webview::BodyReader>(); }
  Status Close() override {
    ++closes;
    return Ok();
  }
  Result<webview::HeaderMap> Header() override { return webview::HeaderMap{}; }
  Result<std::string> Method() override { return std::string("GET"); }
  webview::ResponseWriter& Response() override { return response; }
  Result<std::string> URL() override { return url_; }
  void DeleteHeader(std::string_view) override {}
  RecordedResponse response;
  int closes = 0;

 private:
  std::string url_;
};

TEST(AppAssets, TheShellsOwnPathsAreAnsweredAndTheRestGoToTheHandler) {
  struct Case {
    std::string url;
    int code;
    std::string body;
    std::string handled;  // the path the handler saw, or empty
  } cases[] = {
      {"dravo://localhost/dravo/transport.js", 200, "client", ""},
      {"dravo://localhost/dravo/transport.js?v=2", 200, "client", ""},
      {"dravo://localhost/dravo/custom.js", 404, "404 page not found\n", ""},
      {"dravo://localhost/index.html", 201, "page", "dravo://localhost/index.html"},
      {"dravo://localhost/dravo/transport.json", 201, "page", "dravo://localhost/dravo/transport.json"},
      // Another origin of the scheme is not the application's.
      {"dravo://localhost.example/index.html", 404, "", ""},
      {"dravo://other/dravo/transport.js", 404, "", ""},
  };
  Journal journal;
  Options options;
  options.Transport = std::make_shared<JournalTransport>(journal);
  std::string handled;
  options.Assets.Handler = [&](webview::Request& r) {
    handled = r.URL().value_or("");
    r.Response().WriteHeader(201);
    (void)r.Response().Write(std::as_bytes(std::span(std::string_view("page"))));
  };
  auto app = App::Make(options, AppDeps{});
  for (const auto& c : cases) {
    handled.clear();
    RecordedRequest request(c.url);
    app->ServeAsset(request);
    EXPECT_EQ(request.response.code, c.code) << c.url;
    EXPECT_EQ(request.response.body, c.body) << c.url;
    EXPECT_EQ(handled, c.handled) << c.url;
    EXPECT_EQ(request.closes, 1) << c.url;
  }
  // Without a handler, the application has nothing else to serve.
  auto bare = App::Make(Options{}, AppDeps{});
  RecordedRequest page("dravo://localhost/");
  bare->ServeAsset(page);
  EXPECT_EQ(page.response.code, 404);
  EXPECT_EQ(page.closes, 1);
}

TEST(AppTransportDeathTest, ATransportThatCannotStartEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Journal journal;
        Options options;
        options.Logger = [](int, const std::string& line) { fprintf(stderr, "%s", line.c_str()); };
        options.Transport = std::make_shared<JournalTransport>(journal, Error::New("port taken"));
        (void)App::Make(options, AppDeps{});
      },
      ::testing::ExitedWithCode(1), "failed to start custom transport: port taken");
}

TEST_F(AppRun, ShouldQuitVetoesTheQuit) {
  Options options = BaseOptions();
  std::atomic<bool> allow{false};
  options.ShouldQuit = [&] { return allow.load(); };
  options.PostShutdown = [this] { journal.Add("post shutdown"); };
  auto app = App::Make(options, Deps());
  Start(*app);
  app->Quit();
  EXPECT_FALSE(app->Context().Done());
  EXPECT_FALSE(app->NativeOriginsStopped());
  EXPECT_EQ(app->dispatch().InvokeSyncWithResult<int>([] { return 3; }), 3);
  allow = true;
  app->Quit();
  ASSERT_TRUE(Finish());
  EXPECT_THAT(journal.Get(), ElementsAre("post shutdown"));
}

TEST_F(AppRun, PendingSettlementIsReportedOnceAndRetriedEvery50ms) {
  Options options = BaseOptions();
  std::atomic<int> tries{0};
  std::vector<MonoTime> try_times;  // UI thread only
  options.ShutdownSettlement = [&]() -> Status {
    try_times.push_back(clock.Monotonic());
    if (tries.fetch_add(1) < 3) return Fail(Error::New("product still settling"));
    return Ok();
  };
  options.PostShutdown = [this] { journal.Add("post shutdown"); };
  options.Services = {Named(std::make_shared<TestService>(journal, "S"), "S")};
  auto app = App::Make(options, Deps());
  Start(*app);
  MonoTime start = clock.Monotonic();
  app->Quit();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_THAT(journal.Get(), ::testing::Not(::testing::Contains("post shutdown")));
    clock.Advance(50ms);
  }
  ASSERT_TRUE(Finish());
  EXPECT_EQ(journal.Count("error product shutdown settlement pending"), 1u);
  ASSERT_EQ(try_times.size(), 4u);
  EXPECT_EQ(try_times.back() - start, 150ms);
  // Services stop only once the settlement is done, then the final step runs.
  EXPECT_THAT(journal.Get(), ElementsAre("start S route=", "error product shutdown settlement pending", "stop S", "post shutdown"));
}

TEST_F(AppRun, ShutdownTaskAddedDuringTheShutdownRunsOnTheUiThread) {
  Options options = BaseOptions();
  App* app_ptr = nullptr;
  std::atomic<int> tries{0};
  options.ShutdownSettlement = [&]() -> Status {
    if (tries.fetch_add(1) == 0) {
      app_ptr->OnShutdown([this] { journal.Add(std::string("late task on ui=") + (std::this_thread::get_id() == ui_thread ? "yes" : "no")); });
      return Fail(Error::New("not yet"));
    }
    return Ok();
  };
  auto app = App::Make(options, Deps());
  app_ptr = app.get();
  Start(*app);
  app->Quit();
  ASSERT_TRUE(clock.WaitForTimers(1));
  app->dispatch().InvokeSync([] {});
  EXPECT_EQ(journal.Count("late task on ui=yes"), 1u);
  clock.Advance(50ms);
  ASSERT_TRUE(Finish());
}

TEST_F(AppRun, FailedDrainKeepsTheProcessRunningUntilALaterQuitDrains) {
  Options options = BaseOptions();
  options.PostShutdown = [this] { journal.Add("post shutdown"); };
  sync::Signal drain_error;
  options.ErrorHandler = [&](const Error& err) {
    journal.Add("error " + err.Text());
    if (Is(err, ErrOriginalResourceDrainUnresolved())) drain_error.Fire();
  };
  drained = false;
  auto app = App::Make(options, Deps());
  Start(*app);
  app->Quit();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4995ms);
  EXPECT_EQ(journal.Count("error dravo: original resource drain unresolved"), 0u);
  clock.Advance(5ms);
  ASSERT_TRUE(drain_error.Wait(Context::Background()));
  EXPECT_EQ(journal.Count("error dravo: original resource drain unresolved"), 1u);
  // The loop goes on with the application shutting down; the final step did not run.
  EXPECT_EQ(app->dispatch().InvokeSyncWithResult<int>([] { return 9; }), 9);
  EXPECT_EQ(journal.Count("post shutdown"), 0u);
  EXPECT_EQ(run.wait_for(0ms), std::future_status::timeout);
  // Once the resources drain, a later quit takes up the wait and ends the run.
  drained = true;
  app->Quit();
  ASSERT_TRUE(Finish());
  EXPECT_EQ(journal.Count("post shutdown"), 1u);
  EXPECT_EQ(journal.Count("error dravo: original resource drain unresolved"), 1u);
}

// ---- single instance

class AppSingleInstance : public AppRun {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/app-single-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  Options WithSingleInstance(SingleInstanceOptions single) {
    Options options = BaseOptions();
    options.SingleInstance = std::make_shared<SingleInstanceOptions>(std::move(single));
    return options;
  }
  AppDeps SecondDeps() {
    AppDeps deps = Deps();
    deps.single_instance_dir = dir;
    deps.exit = [this](int code) { exit_codes.push_back(code); };
    return deps;
  }
  static std::vector<std::string> OwnCommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }
  std::string dir;
  std::vector<int> exit_codes;
};

TEST_F(AppSingleInstance, ASecondStartHandsItsStartToTheFirstAndEndsWithItsExitCode) {
  SingleInstanceKey key{};
  key[0] = 1;
  SingleInstanceKey other = key;
  other[31] = 2;
  struct Case {
    const char* name;
    SingleInstanceKey first, wrong;
  } cases[] = {{"plain", SingleInstanceKey{}, key}, {"sealed", key, other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exit_codes.clear();
    std::mutex mu;
    std::vector<SecondInstanceData> got;
    sync::Signal arrived;
    SingleInstanceOptions first{.UniqueID = std::string("id-") + c.name, .EncryptionKey = c.first};
    first.OnSecondInstanceLaunch = [&](const SecondInstanceData& data) {
      std::lock_guard lock(mu);
      got.push_back(data);
      arrived.Fire();
    };
    auto holder = App::Make(WithSingleInstance(first), SecondDeps());
    ASSERT_TRUE(exit_codes.empty());
    // A start sealing under another key is dropped by the first.
    SingleInstanceOptions wrong{.UniqueID = first.UniqueID, .AdditionalData = {{"from", "wrong"}}, .ExitCode = 4, .EncryptionKey = c.wrong};
    (void)App::Make(WithSingleInstance(wrong), SecondDeps());
    SingleInstanceOptions second{.UniqueID = first.UniqueID, .AdditionalData = {{"from", "second"}}, .ExitCode = 7, .EncryptionKey = c.first};
    (void)App::Make(WithSingleInstance(second), SecondDeps());
    EXPECT_THAT(exit_codes, ElementsAre(4, 7));
    ASSERT_TRUE(arrived.Wait(Context::Background()));
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Args, OwnCommandLine());
    EXPECT_EQ(got[0].WorkingDir, std::filesystem::current_path().string());
    EXPECT_EQ(got[0].AdditionalData, (std::map<std::string, std::string>{{"from", "second"}}));
  }
}

TEST_F(AppSingleInstance, AHandOverThatCannotBeMadeIsLoggedAndTheStartStillEnds) {
  // A holder of the lock with nobody listening.
  int fd = ::open((dir + "/dravo-app-mute-sim").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  (void)App::Make(WithSingleInstance({.UniqueID = "mute", .ExitCode = 3}), SecondDeps());
  ::close(fd);
  EXPECT_THAT(exit_codes, ElementsAre(3));
  EXPECT_EQ(journal.Count("error failed to notify first instance: unable to notify other instance"), 1u);
}

TEST_F(AppSingleInstance, TheLockIsHeldUntilTheShutdownEnds) {
  auto app = App::Make(WithSingleInstance({.UniqueID = "held"}), SecondDeps());
  Start(*app);
  auto meanwhile = SingleInstanceLock::Acquire(dir, "held", nullptr);
  ASSERT_FALSE(meanwhile);
  EXPECT_EQ(meanwhile.error().Text(), "application is already running");
  app->Quit();
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(SingleInstanceLock::Acquire(dir, "held", nullptr)) << "the shutdown kept the lock";
  EXPECT_TRUE(exit_codes.empty());
}

TEST(AppSingleInstanceDeathTest, ALockThatCannotBeTakenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Options options;
        options.Logger = [](int, const std::string& line) { fprintf(stderr, "%s", line.c_str()); };
        options.SingleInstance = std::make_shared<SingleInstanceOptions>();
        AppDeps deps;
        deps.single_instance_dir = "/tmp";
        (void)App::Make(options, deps);
      },
      ::testing::ExitedWithCode(1), "failed to initialize single instance manager: UniqueID is required for single instance lock");
}

TEST_F(AppRun, PendingRunnablesStartWithTheRunAndAPanicIsCaught) {
  Options options = BaseOptions();
  auto app = App::Make(options, Deps());
  std::promise<std::thread::id> first_on;
  app->runOrDeferToAppRun([] { throw std::runtime_error("runnable failed"); });
  app->runOrDeferToAppRun([&] { first_on.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(journal.Get().size(), 0u);
  Start(*app);
  auto on = first_on.get_future();
  ASSERT_EQ(on.wait_for(30s), std::future_status::ready);
  EXPECT_NE(on.get(), ui_thread);
  // Once running, a runnable runs at once in the caller's task.
  std::thread::id now_on;
  app->runOrDeferToAppRun([&] { now_on = std::this_thread::get_id(); });
  EXPECT_EQ(now_on, std::this_thread::get_id());
  for (int i = 0; i < 30000 && journal.Count("panic runnable failed") == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(journal.Count("panic runnable failed"), 1u);
  app->Hide();
  app->Show();
  app->Show();
  EXPECT_EQ(fake->hides(), 1);
  EXPECT_EQ(fake->shows(), 2);
  app->Quit();
  ASSERT_TRUE(Finish());
}

TEST_F(AppRun, TheRunAnnouncesItsStartAndTheCommonEventsFollowThePlatforms) {
  Options options = BaseOptions();
  auto app = App::Make(options, Deps());
  sync::Signal platform_started, started, dark;
  app->Event().OnApplicationEvent(events::kPlatformApplicationStarted, [&](const auto&) {
    journal.Add("platform start");
    platform_started.Fire();
  });
  app->Event().OnApplicationEvent(events::kApplicationStarted, [&](const auto&) {
    journal.Add("common start");
    started.Fire();
  });
  auto theme = app->Event().OnApplicationEventWithDispatchReceipt(events::kThemeChanged, [&](const auto& e) {
    journal.Add(std::string("theme dark=") + (e->Context()->IsDarkMode() ? "1" : "0"));
    dark.Fire();
  });
  Start(*app);
  ASSERT_TRUE(started.Wait(Context::Background()));
  auto event = app->Event().newApplicationEvent(events::kPlatformSystemThemeChanged);
  event->Context()->data["isDarkMode"] = true;
  ASSERT_TRUE(app->PostApplicationEvent(Context::Background(clock), event));
  ASSERT_TRUE(dark.Wait(Context::Background()));
  // Each listener runs on a task of its own: the platform's may end after the common one's.
  ASSERT_TRUE(platform_started.Wait(Context::Background()));
  EXPECT_EQ(journal.Count("platform start"), 1u);
  EXPECT_EQ(journal.Count("common start"), 1u);
  EXPECT_EQ(journal.Count("theme dark=1"), 1u);
  EXPECT_EQ(theme.second().acquired, 1u);
  app->Quit();
  ASSERT_TRUE(Finish());
}

TEST_F(AppRun, TheClipboardRunsOnTheUiThreadOfTheRun) {
  // Holds one text; records the thread of each call.
  struct Board final : PlatformClipboard {
    std::string text;
    std::thread::id* on;
    explicit Board(std::thread::id* on) : on(on) {}
    bool SetText(const std::string& t) override {
      *on = std::this_thread::get_id();
      text = t;
      return true;
    }
    std::optional<std::string> Text() override {
      *on = std::this_thread::get_id();
      return text;
    }
  };
  std::thread::id called_on;
  AppDeps deps = Deps();
  deps.clipboard = [&] { return std::make_unique<Board>(&called_on); };
  auto app = App::Make(BaseOptions(), deps);
  Start(*app);
  EXPECT_TRUE(app->Clipboard().SetText("copied"));
  EXPECT_EQ(called_on, ui_thread);
  EXPECT_EQ(app->Clipboard().Text(), (std::pair<std::string, bool>{"copied", true}));
  app->Quit();
  ASSERT_TRUE(Finish());
}

TEST_F(AppRun, MenuClicksQueuedBeforeOrDuringTheRunReachTheirItems) {
  Options options = BaseOptions();
  sync::Signal warned;
  options.WarningHandler = [&](const std::string& text) {
    journal.Add("warning " + text);
    warned.Fire();
  };
  auto app = App::Make(options, Deps());
  auto menu = Menu::NewMenu();
  auto box = menu->AddCheckbox("Box", false);
  sync::Signal clicked;
  box->OnClick([&](const ClickContext& ctx) {
    journal.Add(std::string("clicked checked=") + (ctx.menu_item_is_checked.value_or(false) ? "1" : "0"));
    clicked.Fire();
  });
  auto ctx = Context::Background(clock);
  // Queued before the run: the reader starts with the run and takes it then.
  ASSERT_TRUE(app->PostMenuClick(ctx, box->id()));
  Start(*app);
  ASSERT_TRUE(clicked.Wait(Context::Background()));
  uint64_t missing = box->id() + 1000;
  ASSERT_TRUE(app->PostMenuClick(ctx, missing));
  ASSERT_TRUE(warned.Wait(Context::Background()));
  EXPECT_TRUE(box->Checked());
  EXPECT_EQ(journal.Count("clicked checked=1"), 1u);
  EXPECT_EQ(journal.Count("warning MenuItem #" + std::to_string(missing) + " not found"), 1u);
  app->Quit();
  ASSERT_TRUE(Finish());
}

TEST(AppQueues, AFullMenuClickQueueHoldsItsProducer) {
  FakeClock clock;
  AppDeps deps;
  deps.clock = &clock;
  auto app = App::Make(Options{}, deps);  // never run: nothing reads the queue
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 1s);
  for (size_t i = 0; i < kMenuClickQueueCapacity; ++i) ASSERT_TRUE(app->PostMenuClick(ctx, i));
  auto blocked = std::async(std::launch::async, [&, c = ctx] { return app->PostMenuClick(c, 99); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1s);
  Status st = blocked.get();
  EXPECT_TRUE(!st && Is(st.error(), DeadlineExceeded()));
}

TEST(AppDiagnostics, WarningsAndErrorsGoToTheHandlersElseTheLog) {
  FakeClock clock;
  std::vector<std::string> logged, warned, errors;
  Options with;
  with.Logger = [&](int level, const std::string& line) { logged.push_back(std::to_string(level) + " " + line); };
  with.WarningHandler = [&](const std::string& text) { warned.push_back(text); };
  with.ErrorHandler = [&](const Error& err) { errors.push_back(err.Text()); };
  Options without;
  without.Logger = with.Logger;
  AppDeps deps;
  deps.clock = &clock;
  auto a = App::Make(with, deps);
  a->handleWarning("careful");
  a->handleError(Error::New("broken"));
  EXPECT_THAT(warned, ElementsAre("careful"));
  EXPECT_THAT(errors, ElementsAre("broken"));
  EXPECT_TRUE(logged.empty());
  auto b = App::Make(without, deps);
  b->handleWarning("careful");
  b->handleError(Error::New("broken"));
  EXPECT_THAT(logged, ElementsAre("4 careful", "8 broken"));
}

TEST(AppDiagnostics, QueuedLinesFromManyThreadsArriveInOrderByShutdown) {
  FakeClock clock;
  std::mutex mu;
  std::map<int, std::vector<int>> seen;  // by writer thread
  Options options;
  options.Logger = [&](int, const std::string& line) {
    int thread = 0, n = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &thread, &n), 2);
    std::lock_guard lock(mu);
    seen[thread].push_back(n);
  };
  AppDeps deps;
  deps.clock = &clock;
  auto app = App::Make(options, deps);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) app->debug(std::to_string(t) + " " + std::to_string(n));
    });
  }
  for (auto& w : writers) w.join();
  app.reset();  // stops the writer, which writes what is still queued first
  ASSERT_EQ(seen.size(), size_t{kThreads});
  for (auto& [t, lines] : seen) {
    ASSERT_EQ(lines.size(), size_t{kLines}) << t;
    for (int n = 0; n < kLines; ++n) ASSERT_EQ(lines[n], n) << t;
  }
}

// A logger that falls behind holds a bounded queue: the lines over it are dropped and their
// number logged once it catches up.
TEST(AppDiagnostics, LinesOverTheQueueBoundAreDroppedAndCounted) {
  FakeClock clock;
  std::mutex mu;
  std::vector<std::pair<int, std::string>> logged;
  std::promise<void> in_logger, resume;
  std::shared_future<void> resumed = resume.get_future().share();
  Options options;
  options.Logger = [&](int level, const std::string& line) {
    if (line == "first") {
      in_logger.set_value();
      resumed.wait();
    }
    std::lock_guard lock(mu);
    logged.emplace_back(level, line);
  };
  AppDeps deps;
  deps.clock = &clock;
  auto app = App::Make(options, deps);
  app->debug("first");
  ASSERT_EQ(in_logger.get_future().wait_for(10s), std::future_status::ready);
  constexpr size_t kExtra = 10;
  for (size_t n = 0; n < kMaxQueuedLogLines + kExtra; ++n) app->debug(std::to_string(n));
  resume.set_value();
  // The line being written still counts against the bound.
  const size_t kept = kMaxQueuedLogLines - 1;
  auto count = [&] {
    std::lock_guard lock(mu);
    return logged.size();
  };
  for (auto until = std::chrono::steady_clock::now() + 10s; count() < 1 + kept + 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  // Once caught up, lines are taken again.
  app->debug("again");
  app.reset();  // the writer writes what is queued before it ends
  ASSERT_EQ(logged.size(), 1 + kept + 2);
  EXPECT_EQ(logged.back().second, "again");
  logged.pop_back();
  EXPECT_EQ(logged.front().second, "first");
  for (size_t n = 0; n < kept; ++n) ASSERT_EQ(logged[1 + n].second, std::to_string(n));
  EXPECT_EQ(logged.back(), std::make_pair(kLevelWarning, std::to_string(kExtra + 1) + " log lines dropped: the logger fell behind"));
}

TEST(AppDiagnostics, PanicValuesBecomeErrors) {
  struct Row {
    std::function<void()> thrower;
    std::string text;
  };
  Error own = Error::New("own error");
  Row rows[] = {{[] { throw 42; }, "42"},
                {[] { throw std::string("text"); }, "text"},
                {[] { throw std::runtime_error("what"); }, "what"},
                {[&] { throw own; }, "own error"},
                {[] { throw std::vector<int>{}; }, "unknown panic"}};
  for (const Row& row : rows) {
    std::exception_ptr e;
    try {
      row.thrower();
    } catch (...) {
      e = std::current_exception();
    }
    EXPECT_EQ(PanicError(e).Text(), row.text);
  }
  try {
    throw own;
  } catch (...) {
    EXPECT_TRUE(PanicError(std::current_exception()).SameAs(own));
  }
}

TEST(AppDiagnostics, LogStampForm) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LogStamp(Time::FromUnixMillis(1'709'629'651'042)), "Mar  5 09:07:31.042");
}

TEST(AppDiagnosticsDeathTest, PanicWithoutHandlerEndsTheProcessWithTheBanner) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeClock clock;
        Options options;
        options.Logger = [](int, const std::string& line) { fprintf(stderr, "%s", line.c_str()); };
        AppDeps deps;
        deps.clock = &clock;
        deps.platform = [](App& app) {
          auto p = std::make_unique<FakePlatformApp>(app.dispatch());
          p->Bind();
          return p;
        };
        auto app = App::Make(options, deps);
        std::thread ui([&] { (void)app->Run(); });
        while (app->dispatch().platform() == nullptr) std::this_thread::yield();
        app->dispatch().InvokeSync([] { throw 7; });
        ui.join();
      },
      ::testing::ExitedWithCode(1), "FATAL(.|\n)*catastrophic failure(.|\n)*panic error: 7\n");
}

}  // namespace
}  // namespace kiv::shell::application

namespace kiv::shell::application {
namespace {

// Hot keys that write their calls to the journal; "f25" cannot be had.
class JournalShortcuts final : public GlobalShortcutPlatform {
 public:
  explicit JournalShortcuts(Journal& journal) : journal_(journal) {}
  Status Register(int64_t id, const accelerator& parsed) override {
    if (parsed.Key == "f25") return Fail(ErrKeyNotSupported(parsed.Key));
    journal_.Add("register " + std::to_string(id) + " " + parsed.String());
    return Ok();
  }
  Status Unregister(int64_t id) override {
    journal_.Add("unregister " + std::to_string(id));
    return Ok();
  }
  Status unregisterAll() override {
    journal_.Add("unregister all");
    return Ok();
  }

 private:
  Journal& journal_;
};

TEST_F(AppRun, ShortcutsAddedBeforeTheRunAreRegisteredByItAndAllGoAtShutdown) {
  Options options = BaseOptions();
  options.Services = {Named(std::make_shared<TestService>(journal, "S"), "S")};
  AppDeps deps = Deps();
  deps.global_shortcuts = [this](GlobalShortcutManager&) { return std::make_unique<JournalShortcuts>(journal); };
  auto app = App::Make(options, deps);
  ASSERT_TRUE(app->GlobalShortcut().Register("shift+ctrl+k", [] {}));
  ASSERT_TRUE(app->GlobalShortcut().Register("Ctrl+F25", [] {}));
  EXPECT_TRUE(journal.Get().empty());
  Start(*app);
  ASSERT_TRUE(app->GlobalShortcut().Register("Alt+Q", [] {}));
  app->Quit();
  ASSERT_TRUE(Finish());
  EXPECT_THAT(journal.Get(),
              ElementsAre("start S route=", "register 0 Ctrl+Shift+K",
                          "error failed to register global shortcut \"Ctrl+F25\": key \"f25\" is not supported as a global shortcut on Windows",
                          "register 2 Alt+Q", "unregister all", "stop S"));
}

// A notification-area icon whose end goes to the journal with what `seen` tells at that moment.
class JournalIcon final : public systemTrayImpl {
 public:
  JournalIcon(Journal& journal, std::function<std::string()> seen) : journal_(journal), seen_(std::move(seen)) {}
  void Hide() override {}
  void Show() override {}
  Result<Rect> bounds() override { return Fail(Error::New("no rectangle")); }
  void destroy() override { journal_.Add("tray destroy" + seen_()); }
  Result<Screen> getScreen() override { return Fail(Error::New("no screen")); }
  void openMenu() override {}
  Status positionWindow(Window&, int) override { return Ok(); }
  void run() override { journal_.Add("tray run"); }
  void setDarkModeIcon(const std::vector<uint8_t>&) override {}
  void setIcon(const std::vector<uint8_t>&) override {}
  void setIconPosition(int) override {}
  void setLabel(const std::string&) override {}
  void setMenu(const std::shared_ptr<Menu>&) override {}
  void setTemplateIcon(const std::vector<uint8_t>&) override {}
  void setTooltip(const std::string&) override {}

 private:
  Journal& journal_;
  std::function<std::string()> seen_;
};

// The last step of a shutdown, on an application whose windows get fake platform halves, whose
// tray icons write their end to the journal and which holds a single-instance lock.
class AppFinalStep : public AppSingleInstance {
 protected:
  std::unique_ptr<App> MakeApp(Options options) {
    AppDeps deps = SecondDeps();
    deps.window = [this](WebviewWindow&) {
      ++window_halves_;
      return std::make_unique<FakeWindowImpl>();
    };
    deps.system_tray = [this](SystemTray&) { return std::make_unique<JournalIcon>(journal, [this] { return Seen(); }); };
    options.SingleInstance = std::make_shared<SingleInstanceOptions>(SingleInstanceOptions{.UniqueID = "final"});
    options.PostShutdown = [this] { journal.Add("post shutdown" + Seen()); };
    auto app = App::Make(std::move(options), deps);
    app_ = app.get();
    return app;
  }
  // The state the steps leave behind: the windows still in the table and whether the lock is free.
  std::string Seen() {
    bool free = static_cast<bool>(SingleInstanceLock::Acquire(dir, "final", nullptr));
    return fmt::format(", windows={}, lock free={}", app_->window_manager().GetAll().size(), free ? "yes" : "no");
  }
  // A window whose closing hook writes "closing <name>" to the journal.
  std::shared_ptr<WebviewWindow> NewWindow(App& app, const std::string& name) {
    auto w = app.window_manager().NewWithOptions({});
    w->RegisterHook(events::kWindowClosing, [this, name](WindowEvent&) { journal.Add("closing " + name); });
    return w;
  }
  // Polls (at most 5 s) for the asynchronous close of the windows to reach their hooks.
  bool WaitForCount(const std::string& line, size_t n) {
    for (int i = 0; i < 5000; ++i) {
      if (journal.Count(line) >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Waits (at most 5 s) until the windows and tray icons made before the run have been run, so
  // that the final step reaches them: their runs are tasks of their own.
  bool WaitForRunParts(int windows, size_t trays) {
    for (int i = 0; i < 5000 && (window_halves_.load() < windows || journal.Count("tray run") < trays); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    if (window_halves_.load() < windows || journal.Count("tray run") < trays) return false;
    // The half is made inside the same UI-thread step that marks the window running.
    app_->dispatch().InvokeSync([] {});
    return true;
  }
  size_t TrayEnds() {
    auto lines = journal.Get();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("tray destroy", 0) == 0; }));
  }
  App* app_ = nullptr;
  std::atomic<int> window_halves_{0};
};

// A window the program still holds when its application is gone (as an entry holding its main
// window beside the application does): its platform half is ended once, on the UI thread, before
// the loop is marked ended, and letting the window go after the application reaches nothing of it.
TEST_F(AppRun, AWindowHeldPastItsApplicationHasItsHalfEndedWithTheLoop) {
  AppDeps deps = Deps();
  App* raw = nullptr;
  std::atomic<int> halves{0};
  deps.window = [&](WebviewWindow&) {
    auto impl = std::make_unique<FakeWindowImpl>();
    impl->on_end = [&] {
      journal.Add(fmt::format("end on the UI thread={} loop ended={}", std::this_thread::get_id() == ui_thread, raw->dispatch().LoopEnded()));
    };
    impl->on_release = [&] { journal.Add("release"); };
    ++halves;
    return impl;
  };
  auto app = App::Make(BaseOptions(), deps);
  raw = app.get();
  std::vector<std::shared_ptr<WebviewWindow>> held;
  for (int i = 0; i < 2; ++i) held.push_back(app->window_manager().NewWithOptions({}));
  Start(*app);
  for (int i = 0; i < 5000 && halves.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(halves.load(), 2);
  app->Quit();
  ASSERT_TRUE(Finish());
  EXPECT_THAT(journal.Get(), ElementsAre("end on the UI thread=true loop ended=false", "end on the UI thread=true loop ended=false"));
  app.reset();
  held.clear();
  EXPECT_THAT(journal.Get(), ElementsAre("end on the UI thread=true loop ended=false", "end on the UI thread=true loop ended=false",
                                         "release", "release"));
}

TEST_F(AppFinalStep, WindowsCloseAndGoThenTraysEndThenTheLockIsReleasedBeforePostShutdown) {
  auto app = MakeApp(BaseOptions());
  auto first = NewWindow(*app, "first");
  auto tray = app->SystemTrays().New();
  // A window made while the shutdown runs is closed by the same step.
  std::shared_ptr<WebviewWindow> late;
  App* raw = app.get();
  app->OnShutdown([&, raw] { late = NewWindow(*raw, "late"); });
  Start(*app);
  ASSERT_TRUE(WaitForRunParts(1, 1));
  auto second = NewWindow(*app, "second");
  app->dispatch().InvokeSync([] {});
  EXPECT_EQ(app->window_manager().GetAll().size(), 2u);
  app->Quit();
  ASSERT_TRUE(Finish());
  EXPECT_THAT(journal.Get(), ::testing::IsSupersetOf({"tray run", "tray destroy, windows=0, lock free=no",
                                                      "post shutdown, windows=0, lock free=yes"}));
  for (const char* name : {"first", "second", "late"}) {
    EXPECT_TRUE(WaitForCount(std::string("closing ") + name, 1)) << name;
  }
  std::vector<std::string> lines = journal.Get();
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_LT(at("tray destroy, windows=0, lock free=no"), at("post shutdown, windows=0, lock free=yes"));
  EXPECT_EQ(journal.Count("tray destroy, windows=0, lock free=no"), 1u);
  EXPECT_FALSE(app->SystemTrays().Get(tray->ID())) << "the tray table was not emptied";
  EXPECT_TRUE(app->window_manager().GetAll().empty());
}

TEST_F(AppFinalStep, WindowsCloseOnlyOnceThePendingSettlementPassesAndASecondQuitRunsNothingAgain) {
  Options options = BaseOptions();
  std::atomic<int> tries{0};
  options.ShutdownSettlement = [&]() -> Status {
    if (tries.fetch_add(1) < 2) return Fail(Error::New("product still settling"));
    return Ok();
  };
  options.OnShutdown = [this] { journal.Add("options task"); };
  auto app = MakeApp(options);
  auto window = NewWindow(*app, "window");
  (void)app->SystemTrays().New();
  Start(*app);
  ASSERT_TRUE(WaitForRunParts(1, 1));
  app->Quit();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    // A quit asked again while the settlement is pending starts nothing of its own.
    app->Quit();
    app->dispatch().InvokeSync([] {});
    EXPECT_EQ(app->window_manager().GetAll().size(), 1u) << "try " << i;
    EXPECT_EQ(journal.Count("closing window"), 0u) << "try " << i;
    EXPECT_EQ(TrayEnds(), 0u) << "try " << i;
    clock.Advance(50ms);
  }
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(WaitForCount("closing window", 1));
  // After the run, a quit is a no-op too.
  app->Quit();
  EXPECT_EQ(tries.load(), 3);
  EXPECT_EQ(journal.Count("options task"), 1u);
  EXPECT_EQ(journal.Count("error product shutdown settlement pending"), 1u);
  EXPECT_EQ(TrayEnds(), 1u);
  EXPECT_EQ(journal.Count("tray destroy, windows=0, lock free=no"), 1u);
  EXPECT_EQ(journal.Count("post shutdown, windows=0, lock free=yes"), 1u);
  EXPECT_EQ(journal.Count("closing window"), 1u);
}

TEST_F(AppFinalStep, EveryWindowsClosingHookRunsAndTheWindowIsDestroyedBeforeRunReturnsUnlessAHookVetoes) {
  auto app = MakeApp(BaseOptions());
  Start(*app);
  // More windows than the window-event queue holds places; made while running, each runs at once.
  std::vector<std::shared_ptr<WebviewWindow>> windows;
  for (int i = 0; i < 7; ++i) windows.push_back(NewWindow(*app, fmt::format("w{}", i)));
  auto vetoing = NewWindow(*app, "vetoing");
  vetoing->RegisterHook(events::kWindowClosing, [](WindowEvent& e) { e.Cancel(); });
  ASSERT_EQ(window_halves_.load(), 8);
  app->Quit();
  ASSERT_TRUE(Finish());
  // No waiting: each close is over once the run has returned.
  for (size_t i = 0; i < windows.size(); ++i) {
    EXPECT_EQ(journal.Count(fmt::format("closing w{}", i)), 1u) << i;
    EXPECT_TRUE(windows[i]->isDestroyed()) << i;
  }
  EXPECT_EQ(journal.Count("closing vetoing"), 1u);
  EXPECT_FALSE(vetoing->isDestroyed()) << "a vetoed close destroyed the window";
  EXPECT_TRUE(app->window_manager().GetAll().empty());
  EXPECT_EQ(journal.Count("post shutdown, windows=0, lock free=yes"), 1u);
}

}  // namespace
}  // namespace kiv::shell::application
