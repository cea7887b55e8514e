// An AI task on a real screen: TigerVNC's Xvnc reached through the RFB proxy's viewer owner, the
// task automation adapter under a real focus arbiter and a document, the run engine under a
// sign-in's task effect, and the model fixture over HTTPS answering with scripted actions, a
// safety check and a judge's verdict. The X server's own window records the key and button
// events the actions become; xdotool reads where the pointer ended; the screenshot the model
// received decodes (Pillow) to the screen.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding/encoding.h"
#include "clients/aitasks/adapter.h"
#include "clients/aitasks/model_fixture_testing.h"
#include "clients/aitasks/run.h"
#include "clients/aitasks/runtime.h"
#include "clients/aitasks/runtime_testing.h"
#include "clients/aitasks/target_testing.h"
#include "clients/identity/permits_testing.h"
#include "clients/identity/tasks.h"
#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/fdconn.h"
#include "clients/rfbproxy/owner.h"
#include "clients/rfbproxy/xvnc_testing.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"
#include "platform/desktop/xvfb_testing.h"

namespace kiv::clients::aitasks {
namespace {

namespace td = taskdiagnostics;
using identity::permits_testing::FakeCoordinator;
using identity::permits_testing::kObject;
using rfbproxy::testing::ViewerProbe;
using rfbproxy::testing::XScreen;
using rfbproxy::testing::Xvnc;
using rfbproxy::testing::XvncConfig;

constexpr char kRunID[] = "0b7c2d4e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
constexpr char kTaskID[] = "1b7c2d4e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";
constexpr char kSessionID[] = "2b7c2d4e-1f2a-4b3c-ad4e-5f6a7b8c9d0e";

// An accepted viewer probe connection on a free loopback port.
int AcceptProbe(std::unique_ptr<ViewerProbe>& probe) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  ::bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&in), &len);
  probe = std::make_unique<ViewerProbe>(KIV_VIEWER_PROBE, ntohs(in.sin_port), "raw");
  pollfd p{listener, POLLIN, 0};
  int fd = ::poll(&p, 1, 30'000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  return fd;
}

// The desktop runtime's answers about the target: current and visible while the flags say so.
class Checks final : public TaskTargetChecks {
 public:
  bool automationTargetCurrentDiagnostic(const Context*, const ownedTarget&) override { return current; }
  bool automationTargetVisibleDiagnostic(const Context*, const ownedTarget&) override { return visible; }
  focus::FocusArbiter* arbiter() override { return &focus; }
  std::atomic<bool> current{true}, visible{true};
  focus::FocusArbiter focus;
};

// The image of the first input_image in a compute request body, decoded from its data URL.
Bytes RequestPNG(const std::string& body) {
  const std::string marker = "data:image/png;base64,";
  auto at = body.find(marker);
  if (at == std::string::npos) return {};
  auto end = body.find('"', at);
  auto decoded = encoding::Base64Decode(body.substr(at + marker.size(), end - at - marker.size()));
  return decoded ? *decoded : Bytes{};
}

// Xvnc with the X window recording input over its left half and random pixels on its right,
// reached through the RFB proxy's viewer owner with the viewer probe attached.
struct ProxiedScreen {
  void Start() {
    server = std::make_unique<Xvnc>(XvncConfig{"None", "", "", "", 320, 240});
    ASSERT_TRUE(server->ok());
    screen = std::make_unique<XScreen>(server->display());
    ASSERT_TRUE(screen->ok());
    screen->Record(160, 240);
    screen->PaintRandom(5, 160, 0, 160, 240);
    auto conn = rfbproxy::DialNumeric(Context::Background(), {"127.0.0.1", server->port()});
    ASSERT_TRUE(conn);
    rfbproxy::Options o;
    o.Policy = "none";
    auto remote = rfbproxy::Connect(Context::Background(), std::move(*conn), std::move(o));
    ASSERT_TRUE(remote) << remote.error().Text();
    auto made = rfbproxy::NewViewerOwner(*remote, Context::Background());
    ASSERT_TRUE(made) << made.error().Text();
    owner = *made;
    rfbproxy::ViewerAuthority authority;
    authority.Current = [] { return true; };
    authority.AuthorizeInput = [](const std::function<bool()>& step) { return step(); };
    auto reserved = owner->Reserve(authority);
    ASSERT_TRUE(reserved);
    attachment = *reserved;
    int fd = AcceptProbe(probe);
    ASSERT_GE(fd, 0);
    serving = std::thread([this, local = std::shared_ptr<rfbproxy::Conn>(rfbproxy::NewFdConn(fd))] {
      (void)attachment->Serve(Context::Background(), local);
    });
    ASSERT_TRUE(probe->WaitFor("connected")) << probe->Output();
    for (int i = 0; i < 3000 && !attachment->Ready(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(attachment->Ready());
  }
  ~ProxiedScreen() {
    probe.reset();
    if (serving.joinable()) serving.join();
    if (owner) {
      EXPECT_TRUE(owner->Close());
    }
  }
  std::unique_ptr<Xvnc> server;
  std::unique_ptr<XScreen> screen;
  std::shared_ptr<rfbproxy::ViewerOwner> owner;
  std::shared_ptr<rfbproxy::ViewerAttachment> attachment;
  std::unique_ptr<ViewerProbe> probe;
  std::thread serving;
};

// One action of the batch the model proposes: its JSON, the X events it makes, and the action
// that finishes it when only `seen` of those events reached the screen.
struct Step {
  std::string json;
  std::size_t events;
  std::function<std::string(std::size_t seen)> rest;
};

const std::vector<Step> kBatch = {
    {R"({"type":"click","x":40,"y":50,"button":"left"})", 2, nullptr},
    {R"({"type":"type","text":"ab"})", 4,
     [](std::size_t seen) { return R"({"type":"type","text":")" + std::string("ab").substr(seen / 2) + "\"}"; }},
    {R"({"type":"keypress","keys":["ENTER"]})", 2, nullptr},
    {R"({"type":"scroll","x":60,"y":70,"scroll_x":0,"scroll_y":-121})", 4,
     [](std::size_t seen) {
       return R"({"type":"scroll","x":60,"y":70,"scroll_x":0,"scroll_y":-)" + std::to_string((4 - seen) / 2 * 120) + "}";
     }},
    {R"({"type":"screenshot"})", 0, nullptr}};

// What the model knows of the run: the input the screen received and the run's own action count.
// `released` counts the actions the run stopped at a retired frame that still reached the screen
// whole: the press went out, and the release of the session's input let go of it.
struct Progress {
  std::function<std::vector<std::string>()> seen;
  std::function<std::size_t()> counted;
  std::mutex mu;
  std::size_t whole = 0, counted_then = 0, released = 0;
};

// The model: the batch behind a safety check, then a closing message the judge confirms. A fresh
// turn after the first (the screen changed before the batch ran, or the run stopped the batch at a
// retired frame) is answered as a model looking at the screen would: with what the batch still
// has to do.
testing::ModelFixture::Script Scripted(std::atomic<int>& computes, Progress& progress) {
  return [&computes, &progress](const testing::RecordedRequest& r) {
    if (r.head.find("/aivision/responses-mini") != std::string::npos) {
      return testing::JSONReply(
          R"({"id":"j","status":"completed","output":[{"type":"output_text","text":"{\"verdict\":\"complete\",\"reason\":\"typed\"}"}]})");
    }
    const int turn = computes++;
    const std::string id = std::to_string(turn + 1);
    std::string actions;
    if (r.body.find("\"previous_response_id\"") == std::string::npos) {
      std::size_t seen = turn == 0 ? 0 : progress.seen().size();
      std::size_t counted = turn == 0 ? 0 : progress.counted();
      std::size_t whole = 0;
      while (whole < kBatch.size() && kBatch[whole].events != 0 && kBatch[whole].events <= seen) {
        seen -= kBatch[whole++].events;
      }
      {
        std::lock_guard hold(progress.mu);
        progress.released += (whole - progress.whole) - (counted - progress.counted_then);
        progress.whole = whole;
        progress.counted_then = counted;
      }
      for (std::size_t i = whole; i < kBatch.size(); ++i) {
        if (!actions.empty()) actions += ",";
        actions += i == whole && seen != 0 ? kBatch[i].rest(seen) : kBatch[i].json;
      }
    }
    if (actions.empty()) {
      return testing::JSONReply(R"({"id":"resp_)" + id + R"(","status":"completed","output":[{"type":"message",)"
                                R"("role":"assistant","content":[{"type":"output_text","text":"The text is typed."}]}]})");
    }
    const std::string checks =
        turn == 0 ? R"("pending_safety_checks":[{"id":"sc_1","code":"confirm","message":"Typing into a window"}],)" : "";
    return testing::JSONReply(R"({"id":"resp_)" + id + R"(","status":"completed","output":[{"type":"computer_call",)"
                              R"("call_id":"call_)" + id + R"(",)" + checks + R"("actions":[)" + actions + "]}]}");
  };
}

const std::vector<std::string> kWantEvents = {"button+ 1",   "button- 1",   "key+ a",    "key- a",
                                              "key+ b",      "key- b",      "key+ Return", "key- Return",
                                              "button+ 4",   "button- 4",   "button+ 4", "button- 4"};

TEST(AITaskScreen, ARunDrivesTheXServerThroughTheProxy) {
  ProxiedScreen desk;
  desk.Start();
  ASSERT_FALSE(HasFatalFailure());
  Xvnc& server = *desk.server;
  XScreen& screen = *desk.screen;
  auto* attachment = &desk.attachment;

  testing::ModelFixture fixture;
  ASSERT_TRUE(fixture.ok());
  std::atomic<int> computes{0};
  auto client = std::make_shared<const model::Client>(taskwire::NewClient(fixture.Origin(), fixture.Transport()));

  // The sign-in the run belongs to, and the run's trace.
  auto signin = std::make_shared<FakeCoordinator>();
  signin->SignIn(kObject, std::chrono::hours(1));
  uint64_t epoch = 0;
  signin->Locked([&](auto& s) { epoch = s.epoch.Generation; });
  std::mutex rows_mu;
  std::vector<td::Row> rows;
  const Context trace = td::NewContext(Context::Background(), [&](const td::Row& row) {
    std::lock_guard hold(rows_mu);
    rows.push_back(row);
  });

  auto checks = std::make_shared<Checks>();
  auto document = desktopstate::NewDocument("doc-1", 1, nullptr);
  ASSERT_TRUE(document->Current());
  ownedTarget target = testing::TestTarget((*attachment)->AutomationTarget(), document, kSessionID);

  // The session's input reserved for the task and handed over from the user, as at admission.
  auto reservation = checks->focus.ReserveAutomationOwned(testing::TestInputScope(target));
  ASSERT_TRUE(reservation);
  ASSERT_TRUE(reservation->JoinManual(Context::Background()));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::shared_ptr<aitasks::Run> run;
  Progress progress;
  progress.seen = [&screen] { return screen.Seen(); };
  progress.counted = [&] {
    std::lock_guard hold(mu);
    return events.empty() ? std::size_t{0} : std::size_t(events.back().ActionCount);
  };
  fixture.SetScript(Scripted(computes, progress));
  std::shared_ptr<taskAutomation> port;
  Status opened = Fail(ErrExecutionUnavailable());
  bool finished = false;
  std::atomic<int> resumes{0};
  std::thread body([&] {
    Status dispatched = identity::DispatchTask(signin, trace, epoch, [&](const Context& ctx, const identity::TaskEffect& effect) {
      auto run_effect = std::make_shared<SignInRunEffect>(effect);
      auto adapter = std::make_shared<taskAutomation>(trace, target, 1, checks, document, kSessionID, run_effect,
                                                      [&ctx] { return !ctx.Done(); });
      opened = adapter->open(ctx);
      if (!opened) return opened;
      RunSpec spec;
      spec.RunID = kRunID;
      spec.TaskID = kTaskID;
      spec.TaskRevision = 1;
      spec.Instruction = "type ab into the window";
      spec.TargetOS = "linux";
      spec.DocumentID = document->ID;
      spec.DocumentGeneration = document->Epoch;
      spec.SessionID = kSessionID;
      spec.ConnectionGeneration = 1;
      spec.Binding = effect.Binding();
      Ports ports;
      ports.Effect = run_effect;
      ports.Screen = adapter;
      ports.Input = adapter;
      ports.Model = std::make_shared<ClientModel>(client);
      ports.Judge = std::make_shared<Judge>(client);
      ports.Current = [&ctx] { return !ctx.Done(); };
      ports.Publish = [&](const Event& e) {
        std::lock_guard hold(mu);
        events.push_back(e);
        cv.notify_all();
      };
      ports.Pause = [adapter](const Context& c) { return adapter->pause(c); };
      ports.Resume = [adapter, &resumes](const Context& c) {
        ++resumes;
        return adapter->resume(c);
      };
      ports.Now = [] { return SystemClock().Now(); };
      ports.Sleep = [](const Context& c, Duration d) { return c.Sleep(d); };
      auto started = Executor::Start(&ctx, spec, ports);
      if (!started) return Status(Fail(started.error()));
      {
        std::lock_guard hold(mu);
        run = *started;
        port = adapter;
        cv.notify_all();
      }
      (void)(*started)->Joined().Receive(Context::Background());
      adapter->drain();
      return Ok();
    });
    EXPECT_TRUE(dispatched) << dispatched.error().Text();
    std::lock_guard hold(mu);
    finished = true;
    cv.notify_all();
  });

  // The safety prompt: while it is shown the session's input is given up; approved, the run
  // takes it back and acts.
  Event prompted;
  {
    std::unique_lock hold(mu);
    ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(60), [&] {
      for (const auto& e : events) {
        if (e.Prompt) {
          prompted = e;
          return true;
        }
      }
      return finished;
    })) << "no prompt";
  }
  if (!prompted.Prompt) {
    body.join();
    std::lock_guard hold(rows_mu);
    for (const auto& r : rows) ADD_FAILURE() << "row " << r.event << " " << td::FormatFields(r.fields);
    FAIL() << "the run ended without a prompt: " << (opened ? "" : opened.error().Text());
  }
  EXPECT_EQ(prompted.Prompt->Kind, "safety");
  EXPECT_TRUE(port->protectedNow());
  EXPECT_TRUE(checks->focus.ProtectedUIActive());
  Context bg = Context::Background();
  ASSERT_TRUE(run->Respond(&bg, kRunID, prompted.Prompt->ID, prompted.Prompt->Token, "approve", ""));

  auto result = run->Done().Receive(Context::Background());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->State, "done") << result->Reason;
  body.join();
  EXPECT_FALSE(checks->focus.ProtectedUIActive());
  EXPECT_TRUE(reservation->ReleaseJoined(Context::Background()));

  // What the X window received, in order.
  auto seen = screen.Events(kWantEvents.size());
  EXPECT_EQ(seen, kWantEvents);
  auto located = platform::desktop::testing::RunTool({"xdotool", "getmouselocation"}, server.display());
  ASSERT_EQ(located.status, 0) << located.out;
  EXPECT_EQ(located.out.substr(0, located.out.find(" screen")), "x:60 y:70") << located.out;

  // The screenshot the model received first is the screen, decoded by Pillow.
  auto requests = fixture.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_NE(requests[0].head.find("Bearer "), std::string::npos);
  std::string rgba = rfbproxy::testing::DecodePNG(RequestPNG(requests[0].body));
  auto truth = screen.Read();
  ASSERT_EQ(rgba.size(), std::size_t(truth.width) * truth.height * 4);
  std::size_t differing = 0;
  for (std::size_t p = 0; p < std::size_t(truth.width) * truth.height; ++p) {
    for (int c = 0; c < 3; ++c) {
      if (uint8_t(rgba[p * 4 + c]) != truth.rgbx[p * 4 + c]) ++differing;
    }
  }
  EXPECT_EQ(differing, 0u);

  // The opening reached its last stage each time: at the start and at every resume (after the
  // prompt, and after a batch stopped at a retired frame); both ends of the drain were recorded.
  std::lock_guard hold(rows_mu);
  int opened_rows = 0, drains = 0;
  for (const auto& r : rows) {
    if (r.event == 35 && r.fields.Stage == 6) ++opened_rows;
    if (r.event == 44) ++drains;
  }
  EXPECT_GE(resumes.load(), 1);
  EXPECT_EQ(opened_rows, 1 + resumes.load());
  EXPECT_EQ(drains, 1);

}

// The desktop runtime's answers for the proxied screen: one document owning one VNC session whose
// target is the viewer attachment's.
class ScreenEnvironment final : public TaskEnvironment {
 public:
  ScreenEnvironment(NativeRef native, std::shared_ptr<desktopstate::Document> document,
                    std::shared_ptr<automation::Target> target)
      : native_(std::move(native)), document_(std::move(document)), target_(std::move(target)) {}
  std::vector<std::string> AutomationProtocols() override { return {"vnc"}; }
  Status EnableUUIDSessionIDs() override { return Ok(); }
  Result<std::shared_ptr<desktopstate::Document>> document(const NativeRef& native) override {
    if (native != native_) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    return document_;
  }
  bool nativeCurrent(const NativeRef& native) override { return native == native_; }
  bool VaultOpen() override { return true; }
  Result<ownedTarget> OwnedAutomationTarget(const std::shared_ptr<desktopstate::Document>& d, const std::string& session,
                                            uint64_t generation) override {
    if (d != document_ || session != kSessionID || generation != 1) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    ownedTarget t;
    t.target = target_;
    t.provider = "vnc";
    t.document = d;
    t.session = session;
    t.generation = generation;
    t.retirement.Done = done_;
    t.retirement.Terminate = [done = done_] {
      done->Fire();
      return Ok();
    };
    return t;
  }
  std::shared_ptr<focus::AutomationReservation> reserveTaskInput(const ownedTarget& t) override {
    focus::InputOwner scope;
    scope.Document = t.document->ID;
    scope.DocumentEpoch = t.document->Epoch;
    scope.Session = t.session;
    scope.Generation = t.generation;
    scope.Visible = [] { return true; };
    scope.InputTerminal = t.retirement.Done;
    return focus_.ReserveAutomationOwned(scope);
  }
  Status BindTaskStart(const Context&, const std::string&, std::function<void()>, std::function<Event()>) override {
    return Ok();
  }
  bool taskResponseSurfaceCurrent(const std::string&, const aiv3::TaskRequest&) override { return true; }
  void InstallTaskRuntime(const std::shared_ptr<desktopstate::TaskRuntime>&) override {}
  void clearTaskRuntime(const desktopstate::TaskRuntime*) override {}
  bool automationTargetCurrentDiagnostic(const Context*, const ownedTarget&) override { return true; }
  bool automationTargetVisibleDiagnostic(const Context*, const ownedTarget&) override { return true; }
  focus::FocusArbiter* arbiter() override { return &focus_; }

 private:
  NativeRef native_;
  std::shared_ptr<desktopstate::Document> document_;
  std::shared_ptr<automation::Target> target_;
  std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
  focus::FocusArbiter focus_;
};

// The same road carried by the task runtime: admission with the input reservation, the hand-over,
// the dispatch under the sign-in, the adapter on the viewer's target, the prompt answered through
// RespondTask, the run's publications and its history row.
TEST(AITaskScreen, TheTaskRuntimeCarriesARun) {
  ProxiedScreen desk;
  desk.Start();
  ASSERT_FALSE(HasFatalFailure());
  testing::ModelFixture fixture;
  ASSERT_TRUE(fixture.ok());
  std::atomic<int> computes{0};

  auto signin = std::make_shared<FakeCoordinator>();
  signin->SignIn(kObject, std::chrono::hours(1));
  ForegroundSlot slot;
  auto router = std::make_shared<testing::Router>();
  router->store->tasks = {3, {accountgraph::AITask{kTaskID, 3, "Type", "type ab into the window", "linux", false}}};
  auto product = std::make_shared<TaskLocalProduct>(std::make_shared<testing::Authorizer>(signin), router,
                                                    SystemClock(), slot);
  const Context ctx = Context::Background();
  auto permit = product->PrepareTaskLocal(ctx);
  ASSERT_TRUE(permit) << permit.error().Text();
  NativeRef native = std::make_shared<int>(1);
  auto document = desktopstate::NewDocument("doc-1", 1, nullptr);
  auto env = std::make_shared<ScreenEnvironment>(native, document, desk.attachment->AutomationTarget());
  TaskRuntimePorts ports;
  ports.transport = fixture.Transport();
  auto made = TaskRuntime::NewTaskRuntime(std::make_shared<testing::SignIn>(signin), env, fixture.Origin(),
                                          SystemClock(), ports, slot);
  ASSERT_TRUE(made) << made.error().Text();
  auto runtime = *made;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> published;
  ASSERT_TRUE(runtime->Bind([&](const NativeRef& n, const TaskPublication& p) {
    EXPECT_EQ(n, native);
    std::lock_guard hold(mu);
    published.push_back(p.Data);
    cv.notify_all();
    return Ok();
  }));
  Progress progress;
  progress.seen = [&desk] { return desk.screen->Seen(); };
  // The action count of the run's latest publication.
  progress.counted = [&] {
    std::lock_guard hold(mu);
    const std::string key = "\"actionCount\":";
    for (auto it = published.rbegin(); it != published.rend(); ++it) {
      if (auto at = it->find(key); at != std::string::npos) return std::size_t(std::stoul(it->substr(at + key.size())));
    }
    return std::size_t{0};
  };
  fixture.SetScript(Scripted(computes, progress));
  auto published_with = [&](const std::string& text) {
    std::unique_lock hold(mu);
    return cv.wait_for(hold, std::chrono::seconds(60), [&] {
      return std::any_of(published.begin(), published.end(),
                         [&](const std::string& d) { return d.find(text) != std::string::npos; });
    });
  };

  aiv3::TaskRequest request;
  request.TaskID = kTaskID;
  request.TaskRevision = 3;
  request.SessionID = kSessionID;
  request.ConnectionGeneration = 1;
  auto reply = runtime->ExecuteTask(ctx, native, *permit, request);
  ASSERT_TRUE(reply) << reply.error().Text();
  const std::string run = *reply->Find("runId")->if_string();

  ASSERT_TRUE(published_with("\"kind\":\"safety\""));
  auto prompted = runtime->TaskRun(native);
  ASSERT_TRUE(prompted && prompted->Prompt);
  aiv3::TaskRequest answer;
  answer.RunID = run;
  answer.PromptID = prompted->Prompt->ID;
  answer.AckToken = prompted->Prompt->Token;
  answer.Decision = "approve";
  auto accepted = runtime->RespondTask(ctx, native, answer);
  ASSERT_TRUE(accepted) << accepted.error().Text();

  ASSERT_TRUE(published_with("\"slotReleased\":true"));
  auto ended = runtime->TaskRun(native);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->State, "done") << ended->Reason;
  EXPECT_TRUE(ended->InputReleased);
  EXPECT_EQ(desk.screen->Events(kWantEvents.size()), kWantEvents);
  auto located = platform::desktop::testing::RunTool({"xdotool", "getmouselocation"}, desk.server->display());
  EXPECT_EQ(located.out.substr(0, located.out.find(" screen")), "x:60 y:70") << located.out;
  {
    std::lock_guard hold(router->store->mu);
    ASSERT_EQ(router->store->history.Rows.size(), 1u);
    const auto& row = router->store->history.Rows[0];
    EXPECT_EQ(row.RunID, run);
    EXPECT_EQ(row.Outcome, "done");
    // Every action of the batch, less those the run counted as stopped although they landed.
    std::lock_guard counted(progress.mu);
    EXPECT_EQ(row.ActionCount, kBatch.size() - progress.released);
    EXPECT_EQ(row.ActionCount, ended->ActionCount);
  }
  EXPECT_FALSE(env->arbiter()->ProtectedUIActive());
  runtime->Close();
}

}  // namespace
}  // namespace kiv::clients::aitasks
