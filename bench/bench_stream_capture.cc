// Capture and publication of 1920 × 1080 frames with changing content, in two parts.
//
// 1. Against a bare XShmGetImage loop in the same run: the same process, thread, display and
//    unit of work (one frame after one change of the screen), rounds interleaved in every order
//    in turn. The bare loop reads what changed, as the agent does, with all its requests asked
//    for at once over XCB (one round trip, as the agent's): for the moving window the 400 × 300
//    box it entered and the parts of the one it left outside that (the two boxes overlap, and
//    reading the overlap twice would be work the agent does not do), for the whole screen all of
//    it. A third side has the server draw the same boxes into a section-sized memory file at their
//    place (RENDER, as the agent's capture has it draw into the section), one round trip after
//    them: the floor of any capture that lands the boxes in place and opaque. Each side's round
//    begins with one untimed frame (the agent's would take all that was drawn while the other
//    sides ran). Only the capture calls are timed (the change of the screen before each is not),
//    so the ratio is of the work itself. Prints each side in frames a second and in ms a frame
//    beside the ratios, and the pixels the bare side and the agent read a frame. With --copy the
//    agent copies its boxes into the section, as where the server cannot draw there.
// 2. Through the shadow server to xfreerdp: the agent's capture step runs at the serving
//    loop's cadence (a tick 16,666 µs after the last while new frames come) with one change of
//    the screen a tick, publishing into a memory-file section that the server reads; xfreerdp
//    (freerdp2-x11) on a display of its own is served over NLA through a loopback relay that
//    presents the preface. Prints frames published, frames the server sent and frames xfreerdp
//    acknowledged, per round and in all, and acknowledged per published.
//
// Port 3391 is the server's own: the bench runs in a network namespace of its own (root).
//
// The ratios and their aims: in part 1, the agent's rate over the bare XShmGetImage loop's (the
// bare side's time a frame over the agent's; 1.0 = capture and publication as fast as the bare
// reads), aim at least 0.8 for each content; the agent's rate over the server drawing's alone is
// printed without an aim. In part 2, frames acknowledged by xfreerdp over frames published, aim
// at least 0.5 for each content. The verdict lines at the end judge the median of each part's
// rounds against those aims. What bounds the moving window is the capture's own method before any
// of the agent's work: the server's drawing of the boxes into the section (the floor of a capture
// that lands them in place) is slower than XShmGetImage's reads, which would land the boxes in a
// buffer of their own to be copied into the section after.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "bench_timing.h"
#include "host/shadow/client_testing.h"
#include "host/shadow/server.h"
#include "native/streamagent/capture.h"
#include "native/streamagent/capturestep.h"
#include "native/streamagent/frame.h"
#include "native/streamagent/grants.h"
#include "native/streamagent/publish.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/streamhost/provider_testing.h"
#include "platform/capture/capture.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xlib.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/framesection/framesection.h"

#include <X11/Xlib-xcb.h>
#include <xcb/shm.h>

// FreeRDP 2's server keeps parts of each connection's TLS and NLA state after the peer is freed;
// those are its own. OpenSSL is built without frame pointers: only the slow unwinder reaches
// FreeRDP's frames. (Sanitized builds only.)
extern "C" const char* __lsan_default_suppressions() { return "leak:tls_accept\nleak:libfreerdp2.so\nleak:libwinpr2.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace kiv;
using namespace kiv::native::streamagent;
namespace fs = std::filesystem;
using host::shadow::testing::Material;
using host::shadow::testing::Relay;
using p2p::streamhost::testing::EnterOwnNetworkNamespace;

constexpr int kWidth = 1920, kHeight = 1080;
// Part 1: short rounds, many of them, so that a change of the machine's load meets both sides.
constexpr int kFrames = 30, kRounds = 40;
// Part 2: rounds of this many ticks of the agent.
constexpr int kTickRounds = 5, kTicks = 180;
constexpr auto kTick = std::chrono::microseconds(16'666);
// The aims: the capture rate at least 0.8 of the bare reads', and at least half the published frames
// acknowledged through the shadow server.
constexpr kiv::bench::Aim kCaptureAim = kiv::bench::AtLeast(0.8), kDeliveryAim = kiv::bench::AtLeast(0.5);
kiv::bench::Verdicts verdicts;

// The changing content, one change a frame, drawn by another client: a 400 × 300 window moving
// across the screen (only the boxes it leaves and enters change), or, with whole set, the same
// with a screen-sized window under it that takes another colour every frame (all of it changes).
struct Mover {
  explicit Mover(Display* d) : d(d) {
    XSetWindowAttributes a{};
    a.override_redirect = 1;
    a.background_pixel = 0x202020;
    full = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput, nullptr,
                         CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, full);
    a.background_pixel = 0x3366cc;
    w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, CopyFromParent, InputOutput, nullptr,
                      CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, w);
    XSync(d, 0);
  }
  void Step() {
    left = {x, y};
    n = (n + 37) % (kWidth - 400);
    x = n;
    y = (n * 3) % (kHeight - 300);
    XMoveWindow(d, w, x, y);
    if (whole) {
      colour = (colour + 0x030507) & 0xffffff;
      XSetWindowBackground(d, full, colour);
      XClearWindow(d, full);
    }
    XSync(d, 0);
  }
  Display* d;
  Window full, w;
  int n = 0;
  int x = 0, y = 0;  // where the window is now
  struct {
    int x, y;
  } left{0, 0};  // where it was before the last step
  unsigned long colour = 0x202020;
  bool whole = false;
};

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

struct Rect {
  int x, y, width, height;
};

// What a move of a w × h box from a to b changed: the box at b and the parts of the one at a
// outside it (a band above or below, a strip beside it), as rectangles that do not overlap.
std::vector<Rect> Changed(int ax, int ay, int bx, int by, int w, int h) {
  std::vector<Rect> out{{bx, by, w, h}};
  const int x0 = std::max(ax, bx), x1 = std::min(ax, bx) + w, y0 = std::max(ay, by), y1 = std::min(ay, by) + h;
  if (x0 >= x1 || y0 >= y1) {
    out.push_back({ax, ay, w, h});
    return out;
  }
  if (ay < y0) out.push_back({ax, ay, w, y0 - ay});                // above the overlap
  if (ay + h > y1) out.push_back({ax, y1, w, ay + h - y1});        // below it
  if (ax < x0) out.push_back({ax, y0, x0 - ax, y1 - y0});          // left of it
  if (ax + w > x1) out.push_back({x1, y0, ax + w - x1, y1 - y0});  // right of it
  return out;
}

// Waits on the clock until its monotonic time reaches t.
void WaitUntil(Clock& clock, MonoTime t) {
  const Duration left = t - clock.Monotonic();
  if (left <= Duration::zero()) return;
  std::promise<void> due;
  auto timer = clock.AfterFunc(left, [&due] { due.set_value(); });
  due.get_future().wait();
}

// The worker's side of the server's callbacks: one socket admitted by its ticket, every view
// and input allowed.
constexpr char kTicketMagic[] = "KIVSI001";
const std::string kTicket(32, '\x07');
uintptr_t OnBegin(uintptr_t) { return 1; }
uintptr_t OnEnd(uintptr_t) { return 0; }
uintptr_t OnConsume(uintptr_t, uintptr_t preface, uintptr_t out) {
  const char* p = reinterpret_cast<const char*>(preface);
  if (std::memcmp(p, kTicketMagic, 8) != 0 || std::memcmp(p + 8, kTicket.data(), 32) != 0) return 0;
  std::memset(reinterpret_cast<void*>(out), 0x5a, 16);
  return 1;
}
uintptr_t OnAuthenticated(uintptr_t, uintptr_t) { return 1; }
uintptr_t OnClosed(uintptr_t, uintptr_t) { return 0; }
uintptr_t OnView(uintptr_t) { return 1; }
uintptr_t OnInput(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return 1; }
uintptr_t OnCurrent() { return 1; }

// Polls cond for up to limit of real time on the clock.
bool WaitFor(Clock& clock, const std::function<bool()>& cond, Duration limit) {
  const MonoTime until = clock.Monotonic() + limit;
  while (!cond()) {
    if (clock.Monotonic() >= until) return false;
    WaitUntil(clock, clock.Monotonic() + std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // --copy: the agent's boxes copied into the section, as where the server cannot draw there.
  const bool copy = argc > 1 && std::string(argv[1]) == "--copy";
  // Before any thread: the server's fixed port in a namespace of the bench's own.
  if (!EnterOwnNetworkNamespace()) {
    std::fprintf(stderr, "no network namespace of its own (the bench needs root)\n");
    return 1;
  }
  Clock& clock = SystemClock();
  platform::desktop::testing::Xvfb server({.width = kWidth, .height = kHeight});
  platform::desktop::testing::Xvfb viewer({.width = kWidth, .height = kHeight});
  if (!server.ok() || !viewer.ok()) {
    std::fprintf(stderr, "Xvfb did not start: %s%s\n", server.failure().c_str(), viewer.failure().c_str());
    return 1;
  }
  auto agent = platform::desktop::ConnectLocal(server.display());
  auto bare = platform::desktop::ConnectLocal(server.display());
  auto other = platform::desktop::ConnectLocal(server.display());
  if (!agent || !bare || !other) return 1;
  Mover mover(other->get());

  // The bare loop: one shared-memory segment of a screen's size, the boxes that changed read
  // into it packed one after another with XCB's ShmGetImage (XShmGetImage's request), all asked
  // for before the first reply is taken.
  Display* bd = bare->get();
  xcb_connection_t* bc = XGetXCBConnection(bd);
  XShmSegmentInfo info{};
  info.shmid = ::shmget(IPC_PRIVATE, size_t{kWidth} * kHeight * 4, IPC_CREAT | 0600);
  info.shmaddr = static_cast<char*>(::shmat(info.shmid, nullptr, 0));
  ::shmctl(info.shmid, IPC_RMID, nullptr);
  XShmAttach(bd, &info);
  XSync(bd, 0);
  const auto root = static_cast<xcb_window_t>(DefaultRootWindow(bd));
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  uint64_t bare_pixels = 0;
  auto bare_read = [&](const std::vector<Rect>& rects) {
    cookies.clear();
    uint32_t offset = 0;
    for (const Rect& r : rects) {
      cookies.push_back(xcb_shm_get_image(bc, root, static_cast<int16_t>(r.x), static_cast<int16_t>(r.y),
                                          static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height), ~0u,
                                          XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_shm_seg_t>(info.shmseg), offset));
      offset += static_cast<uint32_t>(r.width * r.height * 4);
      bare_pixels += static_cast<uint64_t>(r.width) * static_cast<uint64_t>(r.height);
    }
    xcb_flush(bc);
    bool ok = true;
    for (auto cookie : cookies) {
      xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(bc, cookie, nullptr);
      ok = ok && reply != nullptr;
      std::free(reply);
    }
    return ok;
  };

  // The section as the broker makes it: a sealed memory file the agent maps writable and the
  // server reads through a read-only descriptor.
  auto section = platform::FrameSection::Create(kSectionSize);
  if (!section) return 1;
  auto mapping = section->MapWritable();
  if (!mapping) return 1;
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(mapping->data()), mapping->size());

  // The agent: capture session, grant table with one viewer, publication into the section.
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
  std::vector<uint8_t> buffer(kCaptureBufferSize);
  FramePublisher publisher(bytes, bootstrap);
  CaptureSession session(agent->get(), clock, false);
  CaptureStep step(session, publisher, table, buffer, clock, {[] { return true; }, [] { return true; }});
  if (!step.Run() || step.published() != 1 || !session.fast()) {
    std::fprintf(stderr, "capture did not start on the shared-memory source\n");
    return 1;
  }
  // As the agent does before it answers ready, and then the broker seals the section.
  const bool drawn = !copy && session.DrawIntoSection(section->fd(), static_cast<uint32_t>(kPixelsOffset),
                                                      bytes.subspan(kPixelsOffset));
  if (!section->SealForReaders()) return 1;
  auto reader = section->ReadOnlyDescriptor();
  if (!reader) return 1;
  std::printf("bench_stream_capture: the server draws captured boxes into the section: %s\n",
              drawn ? "yes" : copy ? "no, --copy (they are copied there)" : "no (they are copied there)");

  // The server's drawing alone: the same boxes as the bare loop, drawn by the server into a
  // memory file of the section's size at the pixels' place (as the agent's capture has it draw
  // into the section), one round trip after them. No capture does less than this and still
  // lands each box at its place with the fourth byte opaque.
  auto drawing_section = platform::FrameSection::Create(kSectionSize);
  if (!drawing_section) return 1;
  auto drawing_mapping = drawing_section->MapWritable();
  if (!drawing_mapping) return 1;
  platform::capture::ServerTarget drawing;
  const bool floor = drawing
                         .Attach(bd, drawing_section->fd(), static_cast<uint32_t>(kPixelsOffset), kWidth, kHeight,
                                 drawing_mapping->bytes().subspan(kPixelsOffset))
                         .has_value();
  if (!floor) std::printf("bench_stream_capture: the server cannot draw into a section here\n");
  auto bare_draw = [&](const std::vector<Rect>& rects) {
    for (const Rect& r : rects) (void)drawing.Draw(r.x, r.y, {r.x, r.y, r.width, r.height});
    xcb_generic_error_t* error = nullptr;
    std::free(xcb_get_input_focus_reply(bc, xcb_get_input_focus(bc), &error));
    const bool ok = error == nullptr;
    std::free(error);
    return ok;
  };

  // Part 1. Each side starts its round with one frame after one change, untimed: the agent's
  // then takes what was drawn while the other sides ran (a capture every tick would have taken
  // it as it came), and the others' are the same for fairness.
  auto changed = [&] {
    return mover.whole ? std::vector<Rect>{{0, 0, kWidth, kHeight}}
                       : Changed(mover.left.x, mover.left.y, mover.x, mover.y, 400, 300);
  };
  Duration bare_t{}, drawing_t{}, agent_t{}, change_t{};
  Duration bare_round{}, drawing_round{}, agent_round{};
  uint64_t agent_pixels = 0;
  auto run_bare = [&](bool draw) {
    Duration& round = draw ? drawing_round : bare_round;
    round = {};
    const uint64_t counted = bare_pixels;
    mover.Step();
    if (!(draw ? bare_draw(changed()) : bare_read(changed()))) return false;
    bare_pixels = counted;
    for (int i = 0; i < kFrames; ++i) {
      MonoTime t0 = clock.Monotonic();
      mover.Step();
      MonoTime t1 = clock.Monotonic();
      const bool read = draw ? bare_draw(changed()) : bare_read(changed());
      round += clock.Monotonic() - t1;
      if (!read) {
        std::fprintf(stderr, "a bare %s failed\n", draw ? "drawing" : "read");
        return false;
      }
      change_t += t1 - t0;
    }
    if (draw) bare_pixels = counted;  // the bare read's count, once
    (draw ? drawing_t : bare_t) += round;
    return true;
  };
  auto run_agent = [&] {
    agent_round = {};
    mover.Step();
    if (!step.Run()) return false;
    const uint64_t before = step.published(), pixels = session.pixels_read();
    for (int i = 0; i < kFrames; ++i) {
      MonoTime t0 = clock.Monotonic();
      mover.Step();
      MonoTime t1 = clock.Monotonic();
      if (!step.Run()) return false;
      agent_round += clock.Monotonic() - t1;
      change_t += t1 - t0;
    }
    agent_t += agent_round;
    agent_pixels += session.pixels_read() - pixels;
    if (step.published() - before != kFrames) {
      std::fprintf(stderr, "published %llu of %d frames\n", static_cast<unsigned long long>(step.published() - before),
                   kFrames);
      return false;
    }
    return true;
  };
  auto part1 = [&](const char* content) {
    bare_t = drawing_t = agent_t = change_t = {};
    bare_pixels = agent_pixels = 0;
    std::vector<double> ratios, floor_ratios;
    // The three sides in every order in turn.
    std::array<int, 3> order{0, 1, 2};
    for (int round = 0; round < kRounds; ++round) {
      for (int side : order) {
        const bool ok = side == 0 ? run_bare(false) : side == 1 ? (!floor || run_bare(true)) : run_agent();
        if (!ok) return false;
      }
      std::next_permutation(order.begin(), order.end());
      ratios.push_back(Seconds(bare_round) / Seconds(agent_round));
      if (floor) floor_ratios.push_back(Seconds(drawing_round) / Seconds(agent_round));
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(floor_ratios.begin(), floor_ratios.end());
    const double frames = double{kFrames} * kRounds;
    std::printf("bench_stream_capture %dx%d, %s: %d rounds of %d frames each side, each after one change\n", kWidth,
                kHeight, content, kRounds, kFrames);
    std::printf("  bare XShmGetImage      %8.1f frames/s  (%.3f ms a frame), of %s (%.0f pixels a frame)\n",
                frames / Seconds(bare_t), 1e3 * Seconds(bare_t) / frames,
                mover.whole ? "the whole screen" : "what the window's move changed",
                static_cast<double>(bare_pixels) / frames);
    if (floor) {
      std::printf("  bare server drawing    %8.1f frames/s  (%.3f ms a frame), of the same boxes into a section\n",
                  frames / Seconds(drawing_t), 1e3 * Seconds(drawing_t) / frames);
    }
    std::printf("  capture and publish    %8.1f frames/s  (%.3f ms a frame), %.0f pixels a frame read\n",
                frames / Seconds(agent_t), 1e3 * Seconds(agent_t) / frames, static_cast<double>(agent_pixels) / frames);
    std::printf("  ratio                  %8.2f (of the totals); per round: lowest %.2f, median %.2f, highest %.2f\n",
                Seconds(bare_t) / Seconds(agent_t), ratios.front(), ratios[ratios.size() / 2], ratios.back());
    if (floor) {
      std::printf("  of the drawing alone   %8.2f (bare drawing / capture and publish); per round: median %.2f\n",
                  Seconds(drawing_t) / Seconds(agent_t), floor_ratios[floor_ratios.size() / 2]);
      std::printf("  drawing / XShmGetImage %8.2f (the ratio with nothing of the agent's own)\n",
                  Seconds(bare_t) / Seconds(drawing_t));
    }
    std::printf("  (the screen change before each frame, not timed above: %.3f ms)\n",
                1e3 * Seconds(change_t) / ((floor ? 3 : 2) * frames));
    kiv::bench::PrintLoad();
    char agent_figure[64], bare_figure[64];
    std::snprintf(agent_figure, sizeof agent_figure, "agent %.3f ms a frame", 1e3 * Seconds(agent_t) / frames);
    std::snprintf(bare_figure, sizeof bare_figure, "XShmGetImage %.3f ms a frame", 1e3 * Seconds(bare_t) / frames);
    verdicts.Add(std::string("capture rate / XShmGetImage's, ") + content, kCaptureAim, ratios, agent_figure,
                 bare_figure);
    if (floor) {
      std::snprintf(bare_figure, sizeof bare_figure, "server drawing %.3f ms a frame", 1e3 * Seconds(drawing_t) / frames);
      verdicts.Add(std::string("capture rate / the server drawing's alone, ") + content, kiv::bench::NoAim(),
                   floor_ratios, agent_figure, bare_figure);
    }
    std::fflush(stdout);
    return true;
  };
  mover.whole = false;
  if (!part1("a moving window")) return 1;
  mover.whole = true;
  if (!part1("the whole screen")) return 1;
  XShmDetach(bd, &info);
  XSync(bd, 0);
  ::shmdt(info.shmaddr);

  // Part 2.
  char tmpl[] = "/tmp/kivbench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  const std::string password = "Correct-Horse-7";
  auto material = Material::Make(dir, password);
  if (!material) {
    std::fprintf(stderr, "openssl did not make the server's material\n");
    return 1;
  }
  host::shadow::Prepared prepared;
  prepared.width = kWidth;
  prepared.height = kHeight;
  prepared.section = static_cast<uint64_t>(reader->get());
  prepared.callbacks = {OnBegin, OnEnd, OnConsume, OnAuthenticated, OnClosed, OnView, OnInput, OnCurrent};
  host::shadow::Server shadow(prepared);
  if (!shadow.Start(dir, material->sam, material->cert, material->key)) {
    std::fprintf(stderr, "the shadow server did not start\n");
    return 1;
  }
  // The agent publishes at its cadence while the client connects; the first frame sent means
  // the session is active.
  std::string viewer_display = viewer.display();
  if (!viewer_display.empty() && viewer_display[0] == ':') viewer_display.erase(0, 1);
  Relay relay(std::string(kTicketMagic) + kTicket, host::shadow::kShadowPort);
  p2p::outbound::testing::Process client(
      {"env", "DISPLAY=:" + viewer_display, "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/client", "xfreerdp",
       "/v:127.0.0.1:" + std::to_string(relay.port()), "/sec:nla", "/u:kivshadow", "/p:" + password,
       "/cert:fingerprint:sha256:" + material->fingerprint, "/size:1920x1080", "/bpp:32"});
  if (!client.started()) return 1;
  bool active = WaitFor(
      clock,
      [&] {
        step.Run();
        return shadow.frames_sent() > 0;
      },
      std::chrono::seconds(30));
  if (!active) {
    std::fprintf(stderr, "xfreerdp was sent no frame:\n%s\n", client.Output().c_str());
    return 1;
  }
  // Settled: every frame sent so far acknowledged, or a second passed.
  auto settle = [&] {
    WaitFor(clock, [&] { return shadow.frames_acknowledged() >= shadow.frames_sent(); }, std::chrono::seconds(1));
  };
  settle();
  auto part2 = [&](const char* content) {
  std::printf("bench_stream_capture through the shadow server to xfreerdp, %s: %d rounds of %d ticks of %.3f ms\n",
              content, kTickRounds, kTicks, 1e-3 * static_cast<double>(kTick.count()));
  uint64_t all_published = 0, all_sent = 0, all_acked = 0;
  Duration all_t{};
  std::vector<double> acked_ratios;
  for (int round = 0; round < kTickRounds; ++round) {
    const uint64_t published0 = step.published(), sent0 = shadow.frames_sent(), acked0 = shadow.frames_acknowledged();
    const MonoTime t0 = clock.Monotonic();
    MonoTime tick = t0;
    for (int i = 0; i < kTicks; ++i) {
      mover.Step();
      if (!step.Run()) return false;
      tick = tick + kTick;
      WaitUntil(clock, tick);
    }
    const Duration took = clock.Monotonic() - t0;
    settle();
    const uint64_t published = step.published() - published0, sent = shadow.frames_sent() - sent0,
                   acked = shadow.frames_acknowledged() - acked0;
    std::printf("  round %d: published %4llu (%.1f/s), sent %4llu, acknowledged %4llu\n", round,
                static_cast<unsigned long long>(published), static_cast<double>(published) / Seconds(took),
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(acked));
    acked_ratios.push_back(published > 0 ? static_cast<double>(acked) / static_cast<double>(published) : 0);
    all_published += published;
    all_sent += sent;
    all_acked += acked;
    all_t += took;
  }
  std::printf("  in all: published %llu (%.1f frames/s), sent %llu, acknowledged %llu\n",
              static_cast<unsigned long long>(all_published), static_cast<double>(all_published) / Seconds(all_t),
              static_cast<unsigned long long>(all_sent), static_cast<unsigned long long>(all_acked));
  std::printf("  sent per published          %6.2f\n", static_cast<double>(all_sent) / static_cast<double>(all_published));
  std::printf("  acknowledged per published  %6.2f\n",
              static_cast<double>(all_acked) / static_cast<double>(all_published));
  verdicts.Add(std::string("frames acknowledged / published, ") + content, kDeliveryAim, acked_ratios,
               "acknowledged " + std::to_string(all_acked), "published " + std::to_string(all_published) + " frames");
  std::fflush(stdout);
  return true;
  };
  mover.whole = false;
  if (!part2("a moving window")) return 1;
  mover.whole = true;
  if (!part2("the whole screen")) return 1;
  shadow.Fence();
  while (!shadow.Destroy()) WaitUntil(clock, clock.Monotonic() + std::chrono::milliseconds(20));
  kiv::bench::PrintLoad();
  verdicts.Print();
  return 0;
}
