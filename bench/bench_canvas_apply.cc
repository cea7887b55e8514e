// Canvas moves per second on a real GTK surface (Xvfb of the benchmark's own), through the canvas
// coordinator's Apply, against the same surface's SetFrame called directly.
//   measured: Apply of one document's canvas request, the same session and generation each
//             time with a rising layout generation, alternating between two rectangles: the
//             authority and eligibility checks, the geometry read, the placement arithmetic, the
//             owned frame with its ledger entries, the commit and the resize queueing, on the UI
//             thread through the backend's Dispatch.
//   base:     SetFrame of the same attached surface with the frames those two rectangles place,
//             alternating the same way, handed to the UI thread the same way.
// Both are driven by this one thread, call by call, with the same number of moves a round; the
// rounds are interleaved, the window's loop runs on its own UI thread for both. What bounds both:
// one hand-over to the UI thread and back per move and the widget's placement change; what the
// coordinator adds per move is its own bookkeeping.
// The ratios are Apply's time over SetFrame's (1.0 = Apply costs what a direct SetFrame of the
// same surface costs), from a worker thread and on the UI thread. The aim: at most 3 on the UI
// thread, where no hand-over hides the coordinator's own work; none is stated for the worker
// thread's line. The verdict lines at the end judge the UI thread's ratio against its aim.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "bench_timing.h"
#include "clients/canvas/coordinator.h"
#include "clients/canvas/gtk_backend.h"
#include "clients/canvas/gtk_testing.h"
#include "clients/currentstate/frontier.h"

namespace {

using namespace kiv::clients::canvas;
constexpr int kMoves = 200;
constexpr int kWarmup = 1;
constexpr int kRounds = 9;

// The machine's load averages, as /proc/loadavg gives them (1, 5 and 15 minutes).
std::string LoadAverages() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "unknown";
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!read) return "unknown";
  double one = 0, five = 0, fifteen = 0;
  if (std::sscanf(line, "%lf %lf %lf", &one, &five, &fifteen) != 3) return "unknown";
  char out[64];
  std::snprintf(out, sizeof out, "%.2f %.2f %.2f", one, five, fifteen);
  return out;
}

// The benchmark; its objects (the window, its display) end before it returns.
int Run() {
  testing::GtkCanvasWindow window;
  if (std::string failed = window.Start(800, 600, "<!doctype html><html><body>page</body></html>"); !failed.empty()) {
    std::fprintf(stderr, "bench_canvas_apply: %s\n", failed.c_str());
    return 1;
  }
  kiv::FakeClock clock;
  auto runtime = std::make_shared<testing::EligibleRuntime>(window.backend->window());
  runtime->Allow("s1", 1);
  canvasCoordinator coordinator(kiv::clients::currentstate::NewFrontier(), window.backend, runtime, &clock);
  const CanvasDocument doc{"doc", 1};
  const CanvasRect rects[2] = {{10, 20, 300, 200}, {40, 60, 320, 220}};
  int64_t layout = 0;
  auto request = [&](const CanvasRect& rect) {
    CanvasRectRequest r;
    r.ContextGeneration = 1;
    r.SessionID = "s1";
    r.Generation = 1;
    r.LayoutGeneration = ++layout;
    r.Visible = true;
    r.Rect = rect;
    r.DevicePixelRatio = 1;
    return r;
  };
  kiv::Result<DesktopCanvasRectResult> first = coordinator.Apply(kiv::Context::Background(), doc, request(rects[0]));
  auto entry = coordinator.EntryFor(doc);
  if (!first || !first->Applied || !entry || !entry->surface) {
    std::fprintf(stderr, "bench_canvas_apply: the canvas was not attached\n");
    return 1;
  }
  std::shared_ptr<canvasSurface> surface = entry->surface;
  kiv::Result<canvasGeometry> geometry = window.backend->Geometry(window.backend->window());
  if (!geometry) return 1;
  CanvasFrame frames[2] = {canvasPlacement(*geometry, rects[0], 1), canvasPlacement(*geometry, rects[1], 1)};
  bool complete = true;
  std::printf("load average before: %s\n", LoadAverages().c_str());
  auto paired = kiv::bench::Interleave(
      kWarmup, kRounds,
      [&] {
        double seconds = kiv::bench::Seconds([&] {
          for (int i = 0; i < kMoves; ++i) {
            const CanvasFrame& f = frames[(i + 1) % 2];
            complete &= surface->SetFrame(f.x, f.y, f.width, f.height, geometry->backingScale, true, geometry->focused).has_value();
          }
        });
        return seconds / kMoves;
      },
      [&] {
        double seconds = kiv::bench::Seconds([&] {
          for (int i = 0; i < kMoves; ++i) {
            kiv::Result<DesktopCanvasRectResult> r = coordinator.Apply(kiv::Context::Background(), doc, request(rects[(i + 1) % 2]));
            complete &= r && r->Applied;
          }
        });
        return seconds / kMoves;
      });
  if (!complete || coordinator.EntryFor(doc)->surface != surface) {
    std::fprintf(stderr, "bench_canvas_apply: a move was not applied to the same surface\n");
    return 1;
  }
  // Each round's figure is the time of one move; the ratio is Apply's over SetFrame's.
  kiv::bench::PrintPaired("canvas move from a worker thread", "coordinator Apply (same session, rising layout)", "surface SetFrame", paired,
                          kiv::bench::Figure::kSeconds, "Apply costs what a direct SetFrame of the same surface costs");
  // The same on the UI thread itself, where both run inline: no hand-over hides the
  // coordinator's own work.
  auto inline_paired = kiv::bench::Interleave(
      kWarmup, kRounds,
      [&] {
        double seconds = 0;
        window.Run([&] {
          seconds = kiv::bench::Seconds([&] {
            for (int i = 0; i < kMoves; ++i) {
              const CanvasFrame& f = frames[(i + 1) % 2];
              complete &= surface->SetFrame(f.x, f.y, f.width, f.height, geometry->backingScale, true, geometry->focused).has_value();
            }
          });
        });
        return seconds / kMoves;
      },
      [&] {
        double seconds = 0;
        window.Run([&] {
          seconds = kiv::bench::Seconds([&] {
            for (int i = 0; i < kMoves; ++i) {
              kiv::Result<DesktopCanvasRectResult> r = coordinator.Apply(kiv::Context::Background(), doc, request(rects[(i + 1) % 2]));
              complete &= r && r->Applied;
            }
          });
        });
        return seconds / kMoves;
      });
  if (!complete) {
    std::fprintf(stderr, "bench_canvas_apply: a move on the UI thread was not applied\n");
    return 1;
  }
  kiv::bench::PrintPaired("canvas move on the UI thread", "coordinator Apply (same session, rising layout)", "surface SetFrame", inline_paired,
                          kiv::bench::Figure::kSeconds, "Apply costs what a direct SetFrame of the same surface costs");
  std::printf("load average after: %s\n", LoadAverages().c_str());
  kiv::bench::PrintVerdict("Apply / SetFrame, from a worker thread", kiv::bench::NoAim(), paired,
                           kiv::bench::Figure::kSeconds, "Apply", "SetFrame");
  kiv::bench::PrintVerdict("Apply / SetFrame, on the UI thread", kiv::bench::AtMost(3), inline_paired,
                           kiv::bench::Figure::kSeconds, "Apply", "SetFrame");
  coordinator.Close();
  return 0;
}

}  // namespace

int main() {
  int rc = Run();
  // WebKit's process-wide objects are ended by exit handlers, which must run on the thread that
  // started them: the window's UI thread, which has ended by then. The program ends without them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
