// The badge program's run end to end inside this process: the broker's own request cycle serves
// the Session, Status and Stop pipes, the badge is a real window on an Xvfb server of the test's
// own, and the console is scripted to show the owner's session on the Default desktop. The
// session's timers run on a fake clock; its tick is the broker's.
#include "cmd/kiv-host-session/program.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "host/badge/badge_testing.h"
#include "host/badge/hiding_testing.h"
#include "host/broker/requests/cycle_testing.h"
#include "platform/console/login_bus_testing.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/process/process.h"

// Last: Xlib's macros would rename the project's own names; its Status is not needed here.
#include <X11/Xlib.h>
#undef Status

// GTK, its fonts and its bus keep caches for the life of the process, which the leak checker
// would report at exit; leaks of this project's own code are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libdbus-1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libatk\nleak:libX11.so\n";
}

namespace kiv::cmd::session {
namespace {

using namespace std::chrono_literals;
using host::broker::testing::kOwner;
namespace ms = host::machineservice;

// GTK opens one display per process, and ends the process when that display goes: every test
// shares this server.
platform::desktop::testing::Xvfb& Server() {
  static auto* server = new platform::desktop::testing::Xvfb();
  return *server;
}

// The pipe server is this process, run as the broker.
ms::ServerAuth SelfAsBroker() {
  return [](pid_t pid) -> Result<ms::ServerIdentity> {
    ms::ServerIdentity s;
    s.pid = static_cast<uint32_t>(pid);
    s.start = 1;
    s.identity = ms::ConsoleIdentity{"S-1-5-18", "S-1-5-5-0-999", 0, 0x3e7};
    s.elevated = true;
    s.alive = [] { return true; };
    return s;
  };
}

// The owner's own token: not elevated, in the Users group.
platform::TokenFacts OwnerToken() {
  platform::TokenFacts t;
  t.user_sid = kOwner.SID;
  t.owner_sid = kOwner.SID;
  t.session = kOwner.Session;
  t.logon = kOwner.Logon;
  t.groups = {{kOwner.LogonSID, platform::kGroupLogonId | platform::kGroupEnabled},
              {"S-1-5-32-545", platform::kGroupEnabled}};
  return t;
}

class SessionProgramTest : public host::broker::testing::CycleFixture {
 protected:
  void SetUp() override {
    CycleFixture::SetUp();
    char tmpl[] = "/tmp/ksesXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    events_dir_ = tmpl;
    log_.emplace(events_dir_, clock_);
    console_.SetSession(kOwner.Session, platform::ConsoleSessionInfo{}, platform::SessionUser{});
  }
  void TearDown() override {
    if (session_.joinable()) {
      if (!ended_) EndTheRun();
      session_.join();
    }
    if (HasFailure() && host) {
      for (const std::string& r : host->Reports()) std::fprintf(stderr, "broker report: %s\n", r.c_str());
    }
    if (status_pipe_) status_pipe_->Close();
    if (status_server_.joinable()) status_server_.join();
    if (held_) held_->second();
    for (auto& p : held_pipes_) p->Close();
    for (auto& t : held_serving_) t.join();
    CycleFixture::TearDown();
    std::filesystem::remove_all(events_dir_);
  }

  // A test that stopped early leaves the program running: the broker's pipes go, so that its next
  // renewal (or start-up step) fails, and the clock moves a renewal at a time until the run has
  // ended. A program still running after that cannot be joined: the test process ends at once,
  // with the broker's reports, instead of waiting for its time-out.
  void EndTheRun() {
    if (held_) held_->second();
    for (auto& p : held_pipes_) p->Close();
    if (status_pipe_) status_pipe_->Close();
    for (auto end = std::chrono::steady_clock::now() + 30s; !ended_ && std::chrono::steady_clock::now() < end;) {
      clock_.Advance(750ms);
      std::this_thread::sleep_for(20ms);
    }
    if (ended_) return;
    std::fprintf(stderr, "the program did not end within 30 s of its broker going away\n%s\n", Events().c_str());
    if (host) {
      for (const std::string& r : host->Reports()) std::fprintf(stderr, "broker report: %s\n", r.c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }

  // The broker serving native RDP for the owner, the badge bound and awaited at its desktop.
  void StartBroker() {
    Make();
    AsOwner();
    auto self = platform::Process::Self();
    ASSERT_TRUE(self.has_value());
    const ms::Instance me{static_cast<uint32_t>(::getpid()), self->start()};
    host->badge = me;
    host::authority::Authority& a = host->authority();
    ASSERT_NO_FATAL_FAILURE(StartNativeForOwner(ms::Instance{4242, 4242}));
    ASSERT_TRUE(a.bindIndicator(me, kOwner, a.GetSnapshot().Generation, /*await_desktop=*/true).has_value());
    // The broker's waits run on its own clock, which the test holds still: the test decides
    // when requests come (each renewal, each probe), not the broker's 2 s request limit on a
    // loaded machine. The program's side of the pipes keeps the real clock.
    client_pipes_ = env;
    env.clock = &host->fake_clock;
    held_ = std::make_unique<std::pair<Context, Canceler>>(WithCancel(Context::Background(host->fake_clock)));
    ServeHeld(host::broker::testing::kSession, ms::Endpoint::Session);
    if (scripted_status_) {
      ServeScriptedStatus();
    } else {
      ServeHeld(kStatusPipe, ms::Endpoint::Status);
    }
    ServeHeld(kStopPipe, ms::Endpoint::Stop);
  }

  // The Status pipe answered by the test instead of the broker: the broker's own hello, and to
  // each request a reply the badge takes as current (the broker's epoch, mode and generation,
  // sharing not denied). As the broker's, the console-user status (36) carries the owner's
  // console, certain and usable, and the update status (46, whose request has a body) only
  // status_update_; status_served_ counts the update status replies, the last exchange of a poll,
  // each once the client has closed that connection (it has read the reply).
  void ServeScriptedStatus() {
    auto made = ms::NewServerPipes(env, kStatusPipe, {"S-1-5-11"}, "S-1-5-18", 1);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    status_pipe_ = std::move((*made)[0]);
    status_server_ = std::thread([this] {
      while (!status_pipe_->Closed()) {
        if (!status_pipe_->Accept()) continue;
        ms::Frame hello = cycle->hello();
        if (status_pipe_->WriteFrame(hello, 2s)) {
          auto req = status_pipe_->ReadFrame(2s);
          const bool update = req && req->Operation == ms::kOpUpdateStatus;
          if (req && (!update || status_pipe_->ReadPublic())) {
            ms::Frame reply = hello;
            reply.Operation = req->Operation;
            reply.RequestID = req->RequestID;
            reply.Challenge[0] ^= 0x5a;
            reply.Flags |= ms::kFlagServing;
            ms::PublicDetail body;
            if (update) {
              std::lock_guard lock(status_mu_);
              body.UpdateStatus = status_update_;
            } else {
              body.Console = host::badge::testing::ConsoleValue(kOwner, true, true);
            }
            if (status_pipe_->WriteFrame(reply, 2s) && status_pipe_->WritePublic(body) && update) {
              while (status_pipe_->ReadFrame(2s)) {
              }
              status_served_++;
            }
          }
        }
        status_pipe_->Disconnect();
      }
    });
  }
  // Serves one instance of the pipe with the broker's request cycle under the held clock.
  void ServeHeld(std::string_view name, ms::Endpoint endpoint) {
    auto made = ms::NewServerPipes(env, name, {"S-1-5-11"}, "S-1-5-18", 1);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    ms::ServerPipe* raw = (*made)[0].get();
    held_pipes_.push_back(std::move((*made)[0]));
    held_serving_.emplace_back([this, raw, endpoint] { cycle->serve(held_->first, *raw, endpoint, false); });
  }
  void SetUpdate(const std::string& candidate) {
    std::lock_guard lock(status_mu_);
    status_update_ = json::Value(json::Object{{"Verified", json::Value(true)},
                                              {"LiveSessions", json::Value(true)},
                                              {"CandidateID", json::Value(candidate)}});
  }

  void StartSession(const std::string& display) {
    StartSession([display] { return Result<std::string>(display); });
  }
  // Renewals first to last, one step of the clock each, every one accepted, sharing on.
  void ExpectRenewalsPass(int first, int last) {
    for (int sequence = first; sequence <= last; ++sequence) {
      clock_.Advance(750ms);
      ASSERT_TRUE(Until([&] { return EventHas("proof_sequence=" + std::to_string(sequence)) || ended_; }))
          << sequence << "\n" << Events();
      ASSERT_FALSE(ended_) << Events();
    }
    EXPECT_FALSE(EventHas("badge_predicate=")) << Events();
    EXPECT_TRUE(host->authority().GetSnapshot().Serving);
  }
  // The broker started and the program run on display, its badge shown and proven (sequence 1).
  void StartProven(const std::string& display) {
    ASSERT_NO_FATAL_FAILURE(StartBroker());
    StartSession(display);
    ASSERT_TRUE(Until([&] { return EventHas("startup_stage=proof startup_attempt=1") || ended_; })) << Events();
    ASSERT_FALSE(ended_) << Events();
  }
  void StartSession(std::function<Result<std::string>()> display) {
    machine_.clock = &clock_;
    // The time windows spend over the badge is counted on a clock of its own that stays still:
    // on clock_, a window opening over the badge (an update prompt) covers it for a round trip,
    // which a 750 ms step of clock_ taken before the badge's watch saw the badge raised again
    // would count as 750 ms. The covers themselves are still counted (more than ten between two
    // checks fail the next one); the badge window's own tests judge their time.
    machine_.cover_clock = real_cover_clock_ ? &SystemClock() : &cover_clock_;
    machine_.now_ms = [this] { return static_cast<uint64_t>(host->fake_clock.Monotonic().Nanos() / 1'000'000); };
    machine_.open_package = [] { return Ok(); };
    machine_.close_package = [] {};
    machine_.own_token = [] { return Result<platform::TokenFacts>(OwnerToken()); };
    machine_.pipes = client_pipes_;
    machine_.auth = SelfAsBroker();
    machine_.console = &console_;
    machine_.display = std::move(display);
    machine_.log = &*log_;
    machine_.proof_debug = true;
    session_ = std::thread([this] {
      const std::vector<std::string> args = {"--session-pipe", std::string(host::broker::testing::kSession)};
      exit_code_ = RunSession(args, machine_);
      ended_ = true;
    });
  }

  std::string Events() {
    std::ifstream in(log_->PathOf(kEventSource));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool EventHas(const std::string& text) { return Events().find(text) != std::string::npos; }

  // Waits (on the real clock, bounded) until pred holds, leaving the session's clock alone.
  static bool Within(const std::function<bool()>& pred, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  // Waits (on the real clock, bounded for a loaded machine) until pred holds. Once nothing has
  // happened for 3 s, the session's clock is moved on by 10 ms every 20 ms, so that a retry pause
  // of the visibility check (only an unreadable state makes one) is served; a slow step of a
  // loaded machine does not eat the 1 s of a renewal or the first-proof budget.
  bool Until(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
    const auto start = std::chrono::steady_clock::now();
    for (auto end = start + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
      if (!pred() && std::chrono::steady_clock::now() - start > 3s) clock_.Advance(10ms);
    }
    return pred();
  }

  // The badge as another client of the display sees it: the mapped 360 × 100 override-redirect
  // window at (20, 20).
  static Window FindBadge(Display* d) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) == 0) return 0;
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, children[i], &a) == 0) continue;
      if (a.override_redirect && a.map_state == IsViewable && a.x == 20 && a.y == 20 && a.width == 360 &&
          a.height == 100)
        found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  FakeClock clock_;
  FakeClock cover_clock_;
  std::string events_dir_;
  std::optional<platform::EventLog> log_;
  platform::ScriptedConsole console_{platform::IdentityConfig{}};
  SessionMachine machine_;
  ms::PipeEnvironment client_pipes_;
  bool scripted_status_ = false;
  bool real_cover_clock_ = false;  // the badge's unseen time counted on the real clock
  std::unique_ptr<std::pair<Context, Canceler>> held_;
  std::vector<std::unique_ptr<ms::ServerPipe>> held_pipes_;
  std::vector<std::thread> held_serving_;
  std::unique_ptr<ms::ServerPipe> status_pipe_;
  std::thread status_server_;
  std::mutex status_mu_;
  json::Value status_update_;
  std::atomic<int> status_served_{0};
  std::thread session_;
  std::atomic<int> exit_code_{-1};
  std::atomic<bool> ended_{false};
};

// After the desktop-ready reply the badge is shown and proven (sequence 1); each 750 ms of the
// clock brings one renewal with the next sequence number, accepted while sharing goes on. A
// badge another client unmaps is reported not visible by the next renewal, the broker stops
// sharing, and the program ends with exit code 0.
TEST_F(SessionProgramTest, ProofsFollowTheBadgeAndAnUnmappedBadgeEndsSharing) {
  platform::desktop::testing::Xvfb& server = Server();
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_NO_FATAL_FAILURE(StartProven(server.display()));

  EXPECT_TRUE(host->authority().GetSnapshot().Serving);
  ASSERT_NO_FATAL_FAILURE(ExpectRenewalsPass(2, 4));

  auto other = platform::desktop::ConnectLocal(server.display());
  ASSERT_TRUE(other.has_value());
  const Window badge = FindBadge(other->get());
  ASSERT_NE(badge, 0u) << "the badge is not on the screen";
  XUnmapWindow(other->get(), badge);
  XSync(other->get(), False);

  clock_.Advance(750ms);
  ASSERT_TRUE(Until([&] { return ended_.load(); })) << Events();
  EXPECT_EQ(exit_code_, 0);
  const std::string events = Events();
  EXPECT_NE(events.find("\"type\":\"error\",\"text\":\"KIVHost proof renewal:"), std::string::npos) << events;
  EXPECT_NE(events.find("proof_sequence=5"), std::string::npos) << events;
  EXPECT_NE(events.find("badge_predicate=visible badge_expected=yes badge_actual=no"), std::string::npos) << events;
  EXPECT_NE(events.find("off_path=session-exit off_exit=0"), std::string::npos) << events;
  host->runner.RunAll();
  EXPECT_FALSE(host->authority().GetSnapshot().Serving);
}

// Another client's window over the badge that goes back over everything 3 ms after each restack
// of another window, on a connection and thread of its own, until destroyed.
class ReRaisingCover {
 public:
  explicit ReRaisingCover(const std::string& display) {
    auto c = platform::desktop::ConnectLocal(display);
    if (!c) return;
    connection_ = std::move(*c);
    Display* d = connection_.get();
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x00ff00;
    window_ = XCreateWindow(d, DefaultRootWindow(d), 10, 10, 200, 60, 0, CopyFromParent, InputOutput, nullptr,
                            CWOverrideRedirect | CWBackPixel, &a);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XMapRaised(d, window_);
    XSync(d, False);
    thread_ = std::thread([this] {
      while (!stop_) {
        bool restacked = false;
        while (XPending(connection_.get()) > 0) {
          XEvent ev{};
          XNextEvent(connection_.get(), &ev);
          restacked = restacked || (ev.type == ConfigureNotify && ev.xconfigure.window != window_);
        }
        if (restacked) {
          std::this_thread::sleep_for(3ms);  // the cover's own delay
          XRaiseWindow(connection_.get(), window_);
          XSync(connection_.get(), False);
          ++raises_;
          continue;
        }
        pollfd p{ConnectionNumber(connection_.get()), POLLIN, 0};
        (void)::poll(&p, 1, 20);
      }
    });
  }
  ~ReRaisingCover() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (window_ != 0) {
      XDestroyWindow(connection_.get(), window_);
      XSync(connection_.get(), False);
    }
  }
  bool ok() const { return window_ != 0; }
  int raises() const { return raises_.load(); }

 private:
  platform::desktop::XConnection connection_;
  Window window_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> raises_{0};
};

// A window that keeps coming back over the badge right after each of its raises hides it though
// every raise puts the badge on top: the next renewal reports the badge not visible ("topmost",
// "yes", "no"), the broker stops sharing, and the program ends with exit code 0.
TEST_F(SessionProgramTest, AWindowThatKeepsComingBackOverTheBadgeEndsSharingAtTheNextRenewal) {
  platform::desktop::testing::Xvfb& server = Server();
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_NO_FATAL_FAILURE(StartProven(server.display()));
  clock_.Advance(750ms);
  ASSERT_TRUE(Until([&] { return EventHas("proof_sequence=2") || ended_; })) << Events();
  ASSERT_FALSE(ended_) << Events();
  EXPECT_TRUE(host->authority().GetSnapshot().Serving);

  ReRaisingCover cover(server.display());
  ASSERT_TRUE(cover.ok());
  // The cover and the badge trade places until the next renewal.
  ASSERT_TRUE(Until([&] { return cover.raises() > 20; }, 10s)) << "the cover did not fight the badge";
  clock_.Advance(750ms);
  ASSERT_TRUE(Until([&] { return ended_.load(); })) << Events();
  EXPECT_EQ(exit_code_, 0);
  const std::string events = Events();
  EXPECT_NE(events.find("proof_sequence=3"), std::string::npos) << events;
  EXPECT_NE(events.find("badge_predicate=topmost badge_expected=yes badge_actual=no"), std::string::npos) << events;
  host->runner.RunAll();
  EXPECT_FALSE(host->authority().GetSnapshot().Serving);
}

// Another client hides the badge between renewals, timed by the repaints each renewal's check
// makes, and gives it back before the next one: moved off the screen and back to its corner,
// unmapped and mapped again, or a 400 x 140 pointer warped over it and away. The badge's unseen
// time is counted on the real clock here. The renewal after the first hiding reports the badge
// not visible, by what hid it; the broker stops sharing, and the program ends with exit code 0.
class SessionProgramHiddenBadgeTest : public SessionProgramTest,
                                      public ::testing::WithParamInterface<
                                          platform::desktop::testing::RepaintTimedHider::Mode> {};

TEST_P(SessionProgramHiddenBadgeTest, ABadgeHiddenBetweenRenewalsEndsSharingAtTheNextRenewal) {
  using Hider = platform::desktop::testing::RepaintTimedHider;
  platform::desktop::testing::Xvfb& server = Server();
  ASSERT_TRUE(server.ok()) << server.failure();
  real_cover_clock_ = true;
  ASSERT_NO_FATAL_FAILURE(StartProven(server.display()));
  auto other = platform::desktop::ConnectLocal(server.display());
  ASSERT_TRUE(other.has_value());
  const Window badge = FindBadge(other->get());
  ASSERT_NE(badge, 0u) << "the badge is not on the screen";

  Hider hider(server.display(), badge, GetParam());
  ASSERT_TRUE(hider.ok());
  // Renewal 2 starts the hiding (or a status repaint before it did); renewal 3 at the latest
  // comes after one hiding given back.
  for (int sequence = 2; sequence <= 3 && !ended_; ++sequence) {
    const int given = hider.given_back();
    clock_.Advance(750ms);
    ASSERT_TRUE(Until([&] { return EventHas("proof_sequence=" + std::to_string(sequence)) || ended_; }))
        << sequence << "\n" << Events();
    if (!ended_) {
      ASSERT_TRUE(hider.WaitGivenBack(given + 1)) << "no hiding after renewal " << sequence;
    }
  }
  ASSERT_TRUE(Until([&] { return ended_.load(); }, 10s)) << "sharing went on\n" << Events();
  EXPECT_EQ(exit_code_, 0);
  const std::string events = Events();
  EXPECT_TRUE(host::badge::testing::ReportsHiding(events, GetParam()))
      << host::badge::testing::HidingWords(GetParam()) << "\n" << events;
  host->runner.RunAll();
  EXPECT_FALSE(host->authority().GetSnapshot().Serving);
}

INSTANTIATE_TEST_SUITE_P(Hidings, SessionProgramHiddenBadgeTest,
                         ::testing::ValuesIn(platform::desktop::testing::RepaintTimedHider::kModes),
                         platform::desktop::testing::RepaintTimedHider::ParamName());

// Once a client that set the root cursor has gone (xsetroot sets it and ends), renewal after
// renewal still reads the pointer and passes: sharing goes on.
TEST_F(SessionProgramTest, RenewalsPassAfterAClientThatSetTheRootCursorHasGone) {
  platform::desktop::testing::Xvfb& server = Server();
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_NO_FATAL_FAILURE(StartProven(server.display()));
  ASSERT_EQ(platform::desktop::testing::RunTool({"xsetroot", "-cursor_name", "left_ptr"}, server.display()).status, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectRenewalsPass(2, 4));
}

// With the screen read over the badge between renewals on the real clock, and nothing hiding it
// (the standard pointer left over it), every renewal passes, each a real renewal period after
// the last: the samples find the badge's own frames, and the status repaints between renewals
// are its own.
TEST_F(SessionProgramTest, WithTheScreenSampledBetweenRenewalsEveryRenewalOfAnUnhiddenBadgePasses) {
  platform::desktop::testing::Xvfb& server = Server();
  ASSERT_TRUE(server.ok()) << server.failure();
  real_cover_clock_ = true;
  ASSERT_NO_FATAL_FAILURE(StartProven(server.display()));
  ASSERT_EQ(platform::desktop::testing::RunTool({"xdotool", "mousemove", "100", "60"}, server.display()).status, 0);
  for (int sequence = 2; sequence <= 9; ++sequence) {
    std::this_thread::sleep_for(750ms);
    ASSERT_NO_FATAL_FAILURE(ExpectRenewalsPass(sequence, sequence));
  }
}

// A click on the badge asks the broker on the Stop pipe to stop sharing (operation 4), once
// however often it is clicked; the program writes "session-user-stop", closes the badge and
// ends with exit code 0.
TEST_F(SessionProgramTest, AClickOnTheBadgeStopsSharing) {
  platform::desktop::testing::Xvfb& server = Server();
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_NO_FATAL_FAILURE(StartProven(server.display()));

  auto click = platform::desktop::testing::RunTool(
      {"xdotool", "mousemove", "100", "60", "click", "--repeat", "3", "--delay", "1", "1"}, server.display());
  ASSERT_EQ(click.status, 0) << click.out;
  ASSERT_TRUE(Until([&] { return ended_.load(); })) << Events();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_TRUE(EventHas("off_path=session-user-stop")) << Events();
  // The broker's local stop ran once, for the Stop pipe's request.
  EXPECT_EQ(host->stops, 1);
}

// A verified update waiting for the live sessions is offered once per candidate: the prompt
// shows after the poll that reports it, later polls with the same candidate show no second one,
// and a new candidate is offered again. Renewals go on while the prompts are open.
TEST_F(SessionProgramTest, AVerifiedUpdateIsPromptedOncePerCandidate) {
  platform::desktop::testing::Xvfb& server = Server();
  ASSERT_TRUE(server.ok()) << server.failure();
  scripted_status_ = true;
  SetUpdate(std::string(64, 'a'));
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  std::mutex installs_mu;
  std::vector<std::string> installs;
  machine_.install_now = [&](const Context& ctx, const std::string& candidate) {
    std::lock_guard lock(installs_mu);
    installs.push_back(candidate + (ctx.Deadline() ? " bounded" : " unbounded"));
  };
  StartSession(server.display());
  ASSERT_TRUE(Until([&] { return EventHas("startup_stage=proof startup_attempt=1") || ended_; })) << Events();
  ASSERT_FALSE(ended_) << Events();
  auto prompts = [&] {
    auto found = platform::desktop::testing::RunTool({"xdotool", "search", "--name", std::string(kPromptTitle)},
                                                     server.display());
    size_t n = 0;
    for (char c : found.out) n += c == '\n';
    return n;
  };
  // Renewals every 750 ms; a poll every 2 s, two exchanges each on a connection of its own to
  // the Status pipe's one instance. The clock moves only while no poll is under way: a step taken
  // during one could run out its 1 s budget after the answer was written, or bring the next
  // renewal's check to the UI thread before the prompt the poll dispatches there. After a step
  // that wakes the poll, the test waits until the poll has read its answer and sleeps again:
  // then only the renewal ticker and the poll's 2 s pause are armed (a poll or a renewal under
  // way holds its budget as well), the pause due 2 s or more after the poll woke (the budget of
  // the poll is due 1 s after its start, which is no later than now).
  int sequence = 1;
  MonoTime poll_due;
  // Waits until the poll that woke at `woke`, its answer number `answered` read, sleeps again.
  // Its second connection may find the instance still held by the first: the 10 ms pause it then
  // takes is served.
  auto poll_sleeps = [&](int answered, MonoTime woke) {
    auto pause = [&]() -> std::optional<MonoTime> {
      if (status_served_ < answered || clock_.PendingTimers() != 2) return std::nullopt;
      const MonoTime now = clock_.Monotonic();
      for (Duration d = std::max<Duration>(woke + kPollInterval - now, 1ms); d <= kPollInterval; d += 1ms) {
        if (clock_.WaitForTimerDueIn(d, 0ms)) return now + d;
      }
      return std::nullopt;
    };
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end && !ended_;) {
      if (std::optional<MonoTime> due = pause()) {
        poll_due = *due;
        return true;
      }
      if (clock_.WaitForTimerDueIn(10ms, 0ms)) clock_.Advance(10ms);
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  ASSERT_TRUE(poll_sleeps(0, clock_.Monotonic())) << Events();
  // One renewal; when the poll fell due on the way, until it sleeps again.
  auto step = [&] {
    const int answered = status_served_;
    clock_.Advance(750ms);
    ++sequence;
    const std::string renewed = "proof_sequence=" + std::to_string(sequence);
    if (!Until([&] { return EventHas(renewed) || ended_; }) || ended_) return false;
    return clock_.Monotonic() < poll_due || poll_sleeps(answered + 1, poll_due);
  };
  // Steps until the polls-th answer has been read, then once more: that renewal's check runs on
  // the UI thread after anything the poll dispatched there.
  auto renew_past_poll = [&](int polls) {
    while (status_served_ < polls) {
      if (!step()) return false;
    }
    return step();
  };
  ASSERT_TRUE(renew_past_poll(1)) << Events();
  EXPECT_EQ(prompts(), 1u);
  // "Install now" (the button after the default "Later") starts the install of that candidate.
  auto keys = platform::desktop::testing::RunTool(
      {"xdotool", "search", "--name", std::string(kPromptTitle), "windowfocus", "--sync", "key", "Tab", "Return"},
      server.display());
  ASSERT_EQ(keys.status, 0) << keys.out;
  ASSERT_TRUE(Within(
      [&] {
        std::lock_guard lock(installs_mu);
        return !installs.empty();
      },
      30s));
  {
    std::lock_guard lock(installs_mu);
    EXPECT_EQ(installs, std::vector<std::string>{std::string(64, 'a') + " bounded"});
  }
  // The answer's handler starts the install before it destroys the prompt.
  EXPECT_TRUE(Within([&] { return prompts() == 0; }, 10s)) << "the answered prompt is gone";
  ASSERT_TRUE(renew_past_poll(3)) << Events();
  EXPECT_EQ(prompts(), 0u) << "the candidate was offered already";
  // No poll is under way: the next answer is the first to carry the new candidate.
  SetUpdate(std::string(64, 'b'));
  ASSERT_TRUE(renew_past_poll(status_served_ + 1)) << Events();
  EXPECT_EQ(prompts(), 1u);

  // The prompts may lie over the badge now; a close request any client sends stops sharing too.
  auto other = platform::desktop::ConnectLocal(server.display());
  ASSERT_TRUE(other.has_value());
  Display* d = other->get();
  const Window badge = FindBadge(d);
  ASSERT_NE(badge, 0u);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = badge;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, badge, False, NoEventMask, &ev);
  XSync(d, False);
  ASSERT_TRUE(Until([&] { return ended_.load(); })) << Events();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(host->stops, 1) << Events();
}

// The login manager's shutdown query (PrepareForShutdown(true)) is the session's end: operation 35
// goes to the broker once, accepted (the broker ends that generation), "session-ending-pending"
// is written once and the run ends; PrepareForShutdown(false) is no query. The program stays
// until the session ends; a click then finds the Stop pipe's broker on another generation, sends
// no stop request and ends the program ("request-stale-generation").
TEST_F(SessionProgramTest, AShutdownQueryReportsTheSessionEndingOnce) {
  platform::desktop::testing::Xvfb& server = Server();
  ASSERT_TRUE(server.ok()) << server.failure();
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  platform::LoginBus bus(events_dir_, events_dir_ + "/bus");
  ASSERT_TRUE(bus.ready()) << "the login manager's bus did not start";
  machine_.login_bus_address = bus.address();
  const uint64_t generation = host->authority().GetSnapshot().Generation;
  StartSession(server.display());
  ASSERT_TRUE(Until([&] { return EventHas("startup_stage=proof startup_attempt=1") || ended_; })) << Events();
  ASSERT_FALSE(ended_) << Events();

  ASSERT_TRUE(bus.Tell("shutdown 0"));
  ASSERT_TRUE(bus.Tell("shutdown 1"));
  ASSERT_TRUE(bus.Tell("shutdown 1"));
  ASSERT_TRUE(Until([&] { return EventHas("off_path=session-ending-pending"); })) << Events();
  EXPECT_FALSE(ended_);
  EXPECT_NE(host->authority().GetSnapshot().Generation, generation);

  auto click = platform::desktop::testing::RunTool({"xdotool", "mousemove", "100", "60", "click", "1"},
                                                   server.display());
  ASSERT_EQ(click.status, 0) << click.out;
  ASSERT_TRUE(Until([&] { return ended_.load(); })) << Events();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(host->stops, 0);
  const std::string events = Events();
  const std::string pending = "off_path=session-ending-pending off_exit=0 ipc_check=off-decision ipc_os=0";
  const size_t first = events.find(pending);
  ASSERT_NE(first, std::string::npos) << events;
  EXPECT_EQ(events.find("session-ending-pending", first + pending.size()), std::string::npos) << events;
  EXPECT_NE(events.find("off_path=session-exit off_exit=0 ipc_check=request-stale-generation"), std::string::npos)
      << events;
  EXPECT_EQ(events.find("off_path=session-user-stop"), std::string::npos) << events;
}

// A badge that cannot be made is no failure worth waiting for: while the run is still live the
// badge is reported gone (operation 8, not visible), which ends sharing at once, the failure is
// written under "session-badge-create", and the program ends with 0 after its loop ran.
TEST_F(SessionProgramTest, ABadgeThatCannotBeMadeIsReportedGoneWhileTheRunIsLive) {
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  StartSession([] { return Result<std::string>(Fail(Error::New("no display recorded"))); });
  ASSERT_TRUE(Until([&] { return ended_.load(); })) << Events();
  EXPECT_EQ(exit_code_, 0);
  const std::string events = Events();
  EXPECT_NE(events.find("off_path=session-badge-create off_exit=0 ipc_check=badge-create-window"), std::string::npos)
      << events;
  EXPECT_NE(events.find("off_path=session-exit off_exit=0 ipc_check=off-decision"), std::string::npos) << events;
  host->runner.RunAll();
  EXPECT_FALSE(host->authority().GetSnapshot().Serving);
}

// The console showing another desktop than Default: the desktop wait passes, the badge probes
// retry every 100 ms and the first-proof deadline ends the start-up. After that timer fired
// nothing goes to the broker, whose own time-outs then end sharing.
TEST_F(SessionProgramTest, AnotherInputDesktopUntilTheFirstProofDeadline) {
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  console_.SetDesktop(std::string("Winlogon"));
  StartSession(Server().display());
  // The clock moves 100 ms once each probe has reported and paused (both deadline timers and
  // the retry's pending), until the deadline ends the start-up.
  auto wait = [&](const std::function<bool()>& pred) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (ended_ || pred()) return !ended_;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  for (int attempt = 1; attempt <= 25; ++attempt) {
    const std::string probe = "startup_stage=probe startup_attempt=" + std::to_string(attempt) + " ";
    if (!wait([&] { return EventHas(probe); }) || !wait([&] { return clock_.PendingTimers() >= 3; })) break;
    clock_.Advance(100ms);
  }
  ASSERT_TRUE(Until([&] { return ended_.load(); })) << Events();
  EXPECT_EQ(exit_code_, 0);
  const std::string events = Events();
  // One probe every 100 ms within the 1,975 ms left: attempts 1 to 20.
  EXPECT_NE(events.find("startup_stage=probe startup_attempt=20 "), std::string::npos) << events;
  EXPECT_EQ(events.find("startup_stage=probe startup_attempt=21 "), std::string::npos) << events;
  EXPECT_NE(events.find("badge_predicate=input-desktop badge_expected=default badge_actual=other"), std::string::npos)
      << events;
  EXPECT_NE(events.find("off_path=session-badge-create"), std::string::npos) << events;
  host->runner.RunAll();
  EXPECT_TRUE(host->authority().GetSnapshot().Serving);
}

// An input desktop that cannot be opened is waited for, a probe every 100 ms, each one reported
// at information level; the first probe that finds Default ends the wait, and the badge is
// then shown and proven.
TEST_F(SessionProgramTest, AnUnavailableInputDesktopIsWaitedFor) {
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  console_.SetDesktop(Result<std::string>(Fail(Error::New("input desktop closed"))));
  StartSession(Server().display());
  auto wait = [&](const std::function<bool()>& pred) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (ended_ || pred()) return !ended_;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  // Each wait's pause: the readiness timer, its context's and the retry's.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::string probe = "startup_stage=desktop-wait startup_attempt=" + std::to_string(attempt) + " ";
    ASSERT_TRUE(wait([&] { return EventHas(probe); })) << attempt << "\n" << Events();
    ASSERT_TRUE(wait([&] { return clock_.PendingTimers() >= 3; })) << attempt;
    if (attempt == 3) console_.SetDesktop(std::string("Default"));
    clock_.Advance(100ms);
  }
  ASSERT_TRUE(Until([&] { return EventHas("startup_stage=proof startup_attempt=1") || ended_; })) << Events();
  ASSERT_FALSE(ended_) << Events();
  const std::string events = Events();
  size_t unavailable = 0;
  for (size_t at = events.find("badge_actual=unavailable"); at != std::string::npos;
       at = events.find("badge_actual=unavailable", at + 1))
    ++unavailable;
  EXPECT_EQ(unavailable, 3u) << events;
  EXPECT_NE(events.find("startup_stage=desktop-wait startup_attempt=4 "), std::string::npos) << events;
  EXPECT_EQ(events.find("\"type\":\"error\",\"text\":\"KIVHost badge startup"), std::string::npos) << events;

  auto click = platform::desktop::testing::RunTool({"xdotool", "mousemove", "100", "60", "click", "1"},
                                                   Server().display());
  ASSERT_EQ(click.status, 0) << click.out;
  ASSERT_TRUE(Until([&] { return ended_.load(); })) << Events();
  EXPECT_EQ(exit_code_, 0);
}

// Arguments the broker never gives are refused before anything else runs: exit code 2 and the
// "session-exit" event naming the check.
TEST_F(SessionProgramTest, OtherArgumentsExitWithTwo) {
  machine_.clock = &clock_;
  machine_.log = &*log_;
  bool opened = false;
  machine_.open_package = [&] {
    opened = true;
    return Ok();
  };
  const std::vector<std::vector<std::string>> cases = {
      {"--session-pipe"},
      {"--Session-pipe", std::string(host::broker::testing::kSession)},
      {"--session-pipe=" + std::string(host::broker::testing::kSession)},
      {"--session-pipe", std::string(host::broker::testing::kSession), "extra"},
  };
  for (const auto& args : cases) EXPECT_EQ(RunSession(args, machine_), 2) << args[0];
  EXPECT_FALSE(opened);
  const std::string events = Events();
  size_t exits = 0;
  for (size_t at = events.find("off_path=session-exit off_exit=2"); at != std::string::npos;
       at = events.find("off_path=session-exit off_exit=2", at + 1))
    ++exits;
  EXPECT_EQ(exits, cases.size()) << events;
  EXPECT_NE(events.find("session-arguments"), std::string::npos) << events;
}

}  // namespace
}  // namespace kiv::cmd::session
