// One AI task step against the parts it is made of, on TigerVNC's Xvnc through the RFB proxy and
// the model fixture over HTTPS, in one process and one run. The step is the task automation
// adapter's screenshot (the proxy's framebuffer read and PNG encode), the model client's compute
// call with that image (the request encoded, posted, the reply parsed) and one pointer move
// dispatched through the adapter's admission (run currentness, the document's commit, the input
// lease, the sign-in effect) and fenced. The base is the same three parts without the task layer:
// the proxy's automation session's own capture, one HTTPS POST of the same body to the fixture,
// and the same move sent through the proxy's session directly. Each round times a batch of each
// side, the sides interleaved; the ratio is the step's time over the base's (1.0 = the task
// layer costs nothing). Everything the run starts is stopped before it returns: the viewer probe,
// the proxy's owner, the model fixture and Xvnc. The aim: a ratio of at most 1.3; the verdict
// line at the end judges the run's median against it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "bench_timing.h"
#include "clients/aitasks/adapter.h"
#include "clients/aitasks/client.h"
#include "clients/aitasks/model_fixture_testing.h"
#include "clients/aitasks/target_testing.h"
#include "clients/aitasks/taskwire.h"
#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/fdconn.h"
#include "clients/rfbproxy/owner.h"
#include "clients/rfbproxy/xvnc_testing.h"

namespace {

using namespace kiv;
using namespace kiv::clients;
using kiv::bench::Figure;
using kiv::bench::Interleave;
using kiv::bench::PrintPaired;
using kiv::bench::Seconds;

constexpr int kSteps = 20;
constexpr char kSession[] = "2b7c2d4e-1f2a-4b3c-ad4e-5f6a7b8c9d0e";

class Effect final : public aitasks::RunEffect {
 public:
  Status Current() const override { return Ok(); }
  Status WithIDToken(const Context* ctx, const std::function<Status(const Context&, const std::string&)>& fn) const override {
    return fn(*ctx, "token");
  }
  Status Admit(const std::function<Status()>& fn) const override { return fn(); }
  bool Binds(const identity::TaskBinding&) const override { return true; }
  identity::Epoch SignInEpoch() const override { return {}; }
};

class Checks final : public aitasks::TaskTargetChecks {
 public:
  bool automationTargetCurrentDiagnostic(const Context*, const aitasks::ownedTarget&) override { return true; }
  bool automationTargetVisibleDiagnostic(const Context*, const aitasks::ownedTarget&) override { return true; }
  focus::FocusArbiter* arbiter() override { return &focus; }
  focus::FocusArbiter focus;
};

int AcceptProbe(std::unique_ptr<rfbproxy::testing::ViewerProbe>& probe) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  ::bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&in), &len);
  probe = std::make_unique<rfbproxy::testing::ViewerProbe>(KIV_VIEWER_PROBE, ntohs(in.sin_port), "raw");
  pollfd p{listener, POLLIN, 0};
  int fd = ::poll(&p, 1, 30'000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  return fd;
}

}  // namespace

int main() {
  rfbproxy::testing::Xvnc server(rfbproxy::testing::XvncConfig{"None", "", "", "", 640, 480});
  if (!server.ok()) return 1;
  rfbproxy::testing::XScreen screen(server.display());
  screen.PaintRandom(3, 0, 0, 640, 480);
  auto conn = rfbproxy::DialNumeric(Context::Background(), {"127.0.0.1", server.port()});
  if (!conn) return 1;
  rfbproxy::Options o;
  o.Policy = "none";
  auto remote = rfbproxy::Connect(Context::Background(), std::move(*conn), std::move(o));
  if (!remote) return 1;
  auto owner = rfbproxy::NewViewerOwner(*remote, Context::Background());
  if (!owner) return 1;
  rfbproxy::ViewerAuthority authority;
  authority.Current = [] { return true; };
  authority.AuthorizeInput = [](const std::function<bool()>& step) { return step(); };
  auto attachment = (*owner)->Reserve(authority);
  if (!attachment) return 1;
  std::unique_ptr<rfbproxy::testing::ViewerProbe> probe;
  int fd = AcceptProbe(probe);
  if (fd < 0) return 1;
  std::thread serving([&, local = std::shared_ptr<rfbproxy::Conn>(rfbproxy::NewFdConn(fd))] {
    (void)(*attachment)->Serve(Context::Background(), local);
  });
  // The run, in a function of its own so that however it ends (a failed step, a part that does
  // not start) the serving thread is joined and what was started is stopped below: leaving
  // main with the thread still joinable would end the process before Xvnc's shutdown.
  const int status = [&]() -> int {
    if (!probe->WaitFor("connected")) return 1;
    for (int i = 0; i < 3000 && !(*attachment)->Ready(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!(*attachment)->Ready()) return 1;

    aitasks::testing::ModelFixture fixture;
    if (!fixture.ok()) return 1;
    fixture.SetScript([](const aitasks::testing::RecordedRequest&) {
      return aitasks::testing::JSONReply(
          R"({"id":"r","status":"completed","output":[{"type":"computer_call","call_id":"c",)"
          R"("actions":[{"type":"move","x":30,"y":40}]}]})");
    });
    auto wire = aitasks::taskwire::NewClient(fixture.Origin(), fixture.Transport());
    auto model = std::make_shared<aitasks::ClientModel>(std::make_shared<const aitasks::model::Client>(wire));
    auto effect = std::make_shared<Effect>();

    auto checks = std::make_shared<Checks>();
    auto document = desktopstate::NewDocument("doc-1", 1, nullptr);
    aitasks::ownedTarget target = aitasks::testing::TestTarget((*attachment)->AutomationTarget(), document, kSession);
    auto reservation = checks->focus.ReserveAutomationOwned(aitasks::testing::TestInputScope(target));
    if (!reservation || !reservation->JoinManual(Context::Background())) return 1;
    const Context ctx = Context::Background();
    bool failed = false;

    // The one request both sides send for a captured frame.
    auto move_request = [](const auto& frame) {
      aitasks::model::ComputeRequest request;
      request.Instruction = "move the pointer";
      request.TargetOS = "linux";
      request.Image = {frame.PNG, frame.Width, frame.Height};
      return request;
    };

    // The task layer's steps, on an adapter opened for the round.
    auto step = [&] {
      auto adapter = std::make_shared<aitasks::taskAutomation>(ctx, target, 1, checks, document, kSession, effect,
                                                              [] { return true; });
      if (!adapter->open(ctx)) {
        failed = true;
        return 0.0;
      }
      double t = Seconds([&] {
        for (int i = 0; i < kSteps && !failed; ++i) {
          auto frame = adapter->Screenshot(ctx, 0);
          if (!frame) {
            failed = true;
            break;
          }
          aitasks::model::ComputeRequest request = move_request(*frame);
          auto response = model->Compute(ctx, *effect, request);
          if (!response || response->Actions.empty()) {
            failed = true;
            break;
          }
          const auto& a = response->Actions[0];
          if (!adapter->Move(ctx, int32_t(a.X), int32_t(a.Y), frame->generation()) || !adapter->Fence(ctx)) failed = true;
        }
      });
      adapter->drain();
      return t / kSteps;
    };

    // The same three parts straight on the proxy's automation session and the HTTPS client.
    auto base = [&] {
      auto opened = target.target->Open(ctx, 1);
      if (!opened) {
        failed = true;
        return 0.0;
      }
      auto session = *opened;
      session->SetAdmission([](const std::function<Status()>& enqueue) { return enqueue(); });
      double t = Seconds([&] {
        for (int i = 0; i < kSteps && !failed; ++i) {
          auto frame = session->Capture(ctx, 0);
          if (!frame) {
            failed = true;
            break;
          }
          aitasks::model::ComputeRequest request = move_request(*frame);
          auto body = aitasks::model::EncodeCompute(request);
          if (!body) {
            failed = true;
            break;
          }
          auto reply = aitasks::taskwire::Post(&ctx, wire.get(), aitasks::taskwire::kComputePath, "token", *body,
                                               aitasks::taskwire::kComputeTimeout, aitasks::taskwire::kResponseLimit);
          if (reply.error || reply.status != 200) {
            failed = true;
            break;
          }
          if (!session->Move(ctx, 30, 40, frame->Generation) || !session->Fence(ctx)) failed = true;
        }
      });
      session->Revoke();
      (void)session->Release(ctx);
      return t / kSteps;
    };

    auto paired = Interleave(1, 9, base, step);
    if (failed) std::fprintf(stderr, "a step failed\n");
    if (!failed) {
      PrintPaired("AI task step (640x480 screenshot, model call, pointer move)", "task step", "proxy capture + POST + move",
                  paired, Figure::kSeconds, "the task layer costs nothing");
      kiv::bench::PrintLoad();
      kiv::bench::PrintVerdict("task step / its parts", kiv::bench::AtMost(1.3), paired, Figure::kSeconds, "task step",
                               "parts");
    }
    std::fflush(stdout);
    // The input lease goes with the run.
    (void)reservation->ReleaseJoined(ctx);
    return failed ? 1 : 0;
  }();
  // Everything the run started is stopped, however it ended: the viewer probe (its connection's
  // end ends the serving thread), the owner, and then, by their destructors, Xvnc (the model
  // fixture went with the run).
  probe.reset();
  (*attachment)->BeginDetach();
  (void)(*owner)->Close();
  serving.join();
  return status;
}
