// The processor time the session badge takes per second of its life on a 1280 x 800 screen: the
// real GTK window on an Xvfb server this program starts, its check run every 750 ms on the UI
// thread from a timer of the system clock (as the renewal ticker does), the GLib loop running
// between checks, for kSeconds. The figure is this process's user and system time (every thread:
// the UI thread, the badge's watch with its screen samples between checks, the clock's timer
// thread) per second of real time, with the X server's own beside it (the samples' reads are
// served there). Each run is a round; the median round is printed.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "bench_timing.h"
#include "cmd/kiv-host-session/badgecheck.h"
#include "cmd/kiv-host-session/uiloop.h"
#include "native/badgewindow/badgewindow.h"
#include "platform/desktop/xvfb_testing.h"

namespace {

using namespace kiv;

constexpr int kRounds = 3;
constexpr auto kSeconds = std::chrono::seconds(10);
constexpr auto kRenewal = std::chrono::milliseconds(750);

double ProcessSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// A process's user and system time from /proc, in seconds.
double OtherSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "bench_badge_cpu: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  platform::desktop::testing::XvfbOptions options;
  options.width = 1280;
  options.height = 800;
  platform::desktop::testing::Xvfb server(options);
  if (!server.ok()) return Fail("Xvfb did not start: " + server.failure());
  auto badge = native::badgewindow::BadgeWindow::Create(server.display(), "KIV Host \u2014 sharing enabled", 1);
  if (!badge) return Fail("badge: " + badge.error().Text());

  std::vector<double> own, xserver;
  int failed = 0, checks = 0;
  for (int round = 0; round < kRounds; ++round) {
    cmd::session::UiLoop loop;
    std::atomic<bool> over{false};
    std::shared_ptr<Timer> tick;
    std::function<void()> arm = [&] {
      tick = SystemClock().AfterFunc(kRenewal, [&] {
        loop.Dispatch([&] {
          ++checks;
          if (cmd::session::CheckBadge(SystemClock(), **badge)) ++failed;
          if (!over.load()) arm();
        });
      });
    };
    auto end = SystemClock().AfterFunc(kSeconds, [&] {
      over.store(true);
      loop.Quit();
    });
    const double own_before = ProcessSeconds(), x_before = OtherSeconds(server.pid());
    const auto start = std::chrono::steady_clock::now();
    arm();
    loop.Run();
    tick->Stop();
    const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    own.push_back((ProcessSeconds() - own_before) / real);
    xserver.push_back((OtherSeconds(server.pid()) - x_before) / real);
    loop.Close();
    // A tick that fired as the round ended dispatches into the closed loop, before it goes.
    std::this_thread::sleep_for(kRenewal + std::chrono::milliseconds(100));
  }
  badge->reset();
  if (failed > 0) return Fail(std::to_string(failed) + " of " + std::to_string(checks) + " checks failed");
  std::printf("badge on a 1280 x 800 screen, checked every 750 ms (%d checks, all passed): %.2f ms of processor "
              "time per second (median of %d rounds of %lld s), X server %.2f ms per second\n",
              checks, bench::Median(own) * 1e3, kRounds, static_cast<long long>(kSeconds.count()),
              bench::Median(xserver) * 1e3);
  return 0;
}
