// Capture and publication of 1920 × 1080 frames with changing content, against a bare
// XShmGetImage loop in the same run: the same process, thread, display and unit of work (one
// frame after one change of the screen), rounds interleaved. Prints both figures in frames a
// second beside their ratio.
#include <chrono>
#include <cstdio>
#include <vector>

#include "native/streamagent/capture.h"
#include "native/streamagent/capturestep.h"
#include "native/streamagent/frame.h"
#include "native/streamagent/grants.h"
#include "native/streamagent/publish.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/desktop/xlib.h"

namespace {

using namespace kiv;
using namespace kiv::native::streamagent;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kFrames = 120, kRounds = 5;

// Moves a 400 × 300 window of another client across the screen: one change a frame.
struct Mover {
  explicit Mover(Display* d) : d(d) {
    XSetWindowAttributes a{};
    a.override_redirect = 1;
    a.background_pixel = 0x3366cc;
    w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, CopyFromParent, InputOutput, nullptr,
                      CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, w);
    XSync(d, 0);
  }
  void Step() {
    n = (n + 37) % (kWidth - 400);
    XMoveWindow(d, w, n, (n * 3) % (kHeight - 300));
    XSync(d, 0);
  }
  Display* d;
  Window w;
  int n = 0;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  platform::desktop::testing::Xvfb server({.width = kWidth, .height = kHeight});
  if (!server.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  auto agent = platform::desktop::ConnectLocal(server.display());
  auto bare = platform::desktop::ConnectLocal(server.display());
  auto other = platform::desktop::ConnectLocal(server.display());
  if (!agent || !bare || !other) return 1;
  Mover mover(other->get());

  // The bare loop: one shared-memory image of the screen, read with XShmGetImage.
  Display* bd = bare->get();
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(bd, DefaultVisual(bd, 0), static_cast<unsigned>(DefaultDepth(bd, 0)), ZPixmap, nullptr,
                                  &info, kWidth, kHeight);
  info.shmid = ::shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(::shmat(info.shmid, nullptr, 0));
  ::shmctl(info.shmid, IPC_RMID, nullptr);
  XShmAttach(bd, &info);
  XSync(bd, 0);

  // The agent: capture session, grant table with one viewer, publication into a section.
  AgentRecord bootstrap;
  bootstrap.nonce.fill(1);
  bootstrap.boot.fill(2);
  bootstrap.agent.fill(3);
  bootstrap.revision = bootstrap.console = bootstrap.desktop_epoch = 1;
  bootstrap.desktop = 1;
  bootstrap.installation.fill(4);
  bootstrap.runtime_pid = 1;
  bootstrap.runtime_start = 1;
  GrantTable table(bootstrap);
  AgentRecord grant = bootstrap;
  grant.operation = kOpGrant;
  grant.sequence = 1;
  grant.flags = kGrantDefault;
  grant.connection.fill(5);
  grant.local.fill(6);
  grant.enrollment.fill(7);
  if (table.ApplyRecord(grant, 0) != Apply::kAccepted) return 1;
  std::vector<uint8_t> section(kSectionSize), buffer(kCaptureBufferSize);
  FramePublisher publisher(section, bootstrap);
  CaptureSession session(agent->get(), SystemClock(), false);
  CaptureStep step(session, publisher, table, buffer, SystemClock(), {[] { return true; }, [] { return true; }});
  if (!step.Run() || step.published() != 1 || !session.fast()) {
    std::fprintf(stderr, "capture did not start on the shared-memory source\n");
    return 1;
  }

  double bare_s = 0, agent_s = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      mover.Step();
      XShmGetImage(bd, DefaultRootWindow(bd), image, 0, 0, AllPlanes);
    }
    auto t1 = std::chrono::steady_clock::now();
    uint64_t before = step.published();
    for (int i = 0; i < kFrames; ++i) {
      mover.Step();
      if (!step.Run()) return 1;
    }
    auto t2 = std::chrono::steady_clock::now();
    if (step.published() - before != kFrames) {
      std::fprintf(stderr, "round %d published %llu of %d frames\n", round,
                   static_cast<unsigned long long>(step.published() - before), kFrames);
      return 1;
    }
    bare_s += Seconds(t1 - t0);
    agent_s += Seconds(t2 - t1);
  }
  double frames = double{kFrames} * kRounds;
  std::printf("bench_stream_capture %dx%d, %d rounds of %d frames, each after one screen change\n", kWidth, kHeight,
              kRounds, kFrames);
  std::printf("  bare XShmGetImage      %8.1f frames/s\n", frames / bare_s);
  std::printf("  capture and publish    %8.1f frames/s\n", frames / agent_s);
  std::printf("  ratio                  %8.2f (aim >= 0.8)\n", bare_s / agent_s);
  XShmDetach(bd, &info);
  image->data = nullptr;
  XDestroyImage(image);
  ::shmdt(info.shmaddr);
  return 0;
}
