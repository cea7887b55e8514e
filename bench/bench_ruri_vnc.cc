// The desktop client's VNC connect over the link against a bare loopback TCP connect to the
// same x11vnc on a 1920 × 1080 Xvfb: kiv-link paired by the legacy ceremony and serving it, the
// test signalling service, coturn for the relayed path. Each side of a round runs the same unit
// of work with the same RFB client and frame reader: connect (bare: dial and the RFB handshake;
// link: Resolve, Open and the RFB handshake through the owned endpoint) up to the first decoded
// full-screen framebuffer, then full-screen non-incremental Raw updates decoded one after the
// other. The three sides (bare TCP, the link direct, the link through coturn) run in
// interleaved rounds, the order rotating from round to round; the ratios are the link's figure
// over bare TCP's of the same round. Beside the rates, the processor time per MiB of the updates:
// bare TCP's is this process's (the client); the link's is this process's and kiv-link's (both
// ends of the link); the VNC server's, the same work on every side, is in neither. The load is
// printed with the figures; bench/under-load runs this beside stress-ng at fixed loads.
// The ratios, per path (direct, relayed): the link's update rate over bare TCP's (1.0 = as fast as
// bare TCP), its connect time over bare TCP's (1.0 = as fast) and its processor time per MiB over
// bare TCP's (the link's counting both its ends). No aim is stated for any of them as a ratio (the
// link's aim of 100 MB/s in the updates' bodies is an absolute figure, printed with the updates'
// split, and not judged here): the verdict lines at the end print each ratio without a verdict.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench_timing.h"
#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/fdconn.h"
#include "clients/ruri/e2e/e2e_testing.h"
#include "clients/ruri/e2e/vnc_fixture_testing.h"

namespace kiv::clients::ruri {
namespace {

using bench::Figure;
using bench::PrintPaired;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kWarmup = 1, kRounds = 7;
constexpr int kUpdatesPerRound = 10;

// One side's figures of one round.
struct Round {
  double connect = 0;      // seconds from the connect's start to the first decoded framebuffer
  double first_frame = 0;  // of which: the frame reader's start, the request and the first update
  double rate = 0;         // full-screen updates a second after it
  double wait = 0;         // of an update (median): its request written to the reply's first byte
  double body = 0;         // of an update (median): the reply's first byte to its last decoded
  double cpu_per_mib = 0;  // processor seconds per MiB of the updates (this process, and kiv-link's)
  e2e::ConnectPhases phases;
};

// Processor seconds this process has used, over all its threads.
double OwnCPU() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Processor seconds process `pid` has used (user and system, all its threads), 0 when unreadable.
double ProcessCPU(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class RuriVncBench : public e2e::RuriVncRelayEndToEnd {
 protected:
  RuriVncBench() : RuriVncRelayEndToEnd(kWidth, kHeight) {}

  // The first framebuffer and then the updates of one round, through a connected remote.
  // `link_pid`: kiv-link's, whose processor time counts with this process's; -1 for bare TCP.
  static bool Frames(const Context& session, rfbproxy::Remote& remote, Round& round,
                     std::chrono::steady_clock::time_point started, int link_pid) {
    e2e::FrameReader reader(remote);
    const auto frame_from = std::chrono::steady_clock::now();
    if (Status s = reader.Start(session); !s) return Failed("start", s);
    if (Status s = reader.Request(session, false); !s) return Failed("request", s);
    if (Status s = reader.NextUpdate(session); !s) return Failed("first update", s);
    const auto now = std::chrono::steady_clock::now();
    round.first_frame = std::chrono::duration<double>(now - frame_from).count();
    round.connect = std::chrono::duration<double>(now - started).count();
    bool ok = true;
    std::vector<double> waits, bodies;
    const double cpu_from = OwnCPU() + (link_pid > 0 ? ProcessCPU(link_pid) : 0);
    const double seconds = bench::Seconds([&] {
      for (int i = 0; i < kUpdatesPerRound && ok; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        Status s = reader.Request(session, false);
        auto first = asked;
        if (s) s = reader.NextUpdate(session, std::chrono::seconds(30), &first);
        if (!s) {
          ok = Failed("update", s);
          break;
        }
        const auto last = std::chrono::steady_clock::now();
        waits.push_back(std::chrono::duration<double>(first - asked).count());
        bodies.push_back(std::chrono::duration<double>(last - first).count());
      }
    });
    round.rate = kUpdatesPerRound / seconds;
    const double cpu = OwnCPU() + (link_pid > 0 ? ProcessCPU(link_pid) : 0) - cpu_from;
    round.cpu_per_mib = cpu / (double(kWidth) * kHeight * 4 * kUpdatesPerRound / (1 << 20));
    if (ok) {
      round.wait = bench::Median(waits);
      round.body = bench::Median(bodies);
    }
    return ok;
  }
  static bool Failed(const char* what, const Status& s) {
    ADD_FAILURE() << what << ": " << s.error().Text();
    return false;
  }

  // Bare loopback TCP: the dial and the RFB handshake straight to x11vnc.
  bool Bare(Round& round) {
    std::pair<Context, Canceler> session = WithCancel(Context::Background());
    const auto started = std::chrono::steady_clock::now();
    auto dialled = rfbproxy::DialNumeric(session.first, {"127.0.0.1", vnc_.port()});
    if (!dialled) {
      ADD_FAILURE() << "dial: " << dialled.error().Text();
      return false;
    }
    const auto handshake_from = std::chrono::steady_clock::now();
    auto remote = rfbproxy::Connect(session.first, std::move(*dialled), VncOptions(rfbproxy::kPolicyNone));
    if (!remote) {
      ADD_FAILURE() << "connect: " << remote.error().Text();
      return false;
    }
    round.phases.open = std::chrono::duration<double>(handshake_from - started).count();
    round.phases.rfb = std::chrono::duration<double>(std::chrono::steady_clock::now() - handshake_from).count();
    const bool ok = Frames(session.first, **remote, round, started, -1);
    (*remote)->Close();
    session.second();
    return ok;
  }

  // The link: Resolve, Open and the RFB handshake through the owned endpoint.
  bool Link(const std::shared_ptr<Gate>& gate, const std::string& ruri_ref, const std::string& transport,
            Round& round, int link_pid) {
    std::pair<Context, Canceler> session = WithCancel(Context::Background());
    const auto started = std::chrono::steady_clock::now();
    Result<Connected> c = Connect(session.first, gate, ruri_ref, &round.phases);
    if (!c) {
      ADD_FAILURE() << transport << " connect: " << c.error().Text();
      return false;
    }
    EXPECT_EQ(c->endpoint->NetworkStatus().transport, transport);
    const bool ok = Frames(session.first, *c->remote, round, started, link_pid);
    c->remote->Close();
    c->endpoint->Close();
    session.second();
    // The next connect waits for this one's endpoint to finish and the host to be free.
    EXPECT_TRUE(testing::Eventually([&] { return !HostBusy(fences_, c->host_id) && !gate->HasLive(e2e::kPrincipal, c->host_id); }));
    return ok;
  }
};

void PrintPhases(const char* side, const std::vector<Round>& rounds) {
  std::vector<double> resolve, open, rfb, first;
  for (const Round& r : rounds) {
    resolve.push_back(r.phases.resolve);
    open.push_back(r.phases.open);
    rfb.push_back(r.phases.rfb);
    first.push_back(r.first_frame);
  }
  std::printf("  %-18s resolve %s, open/dial %s, RFB handshake %s, first full-screen update %s (medians)\n", side,
              bench::Format(bench::Median(resolve), Figure::kSeconds).c_str(),
              bench::Format(bench::Median(open), Figure::kSeconds).c_str(),
              bench::Format(bench::Median(rfb), Figure::kSeconds).c_str(),
              bench::Format(bench::Median(first), Figure::kSeconds).c_str());
}

// Where an update's time goes: the wait from its request to the reply's first byte, and the
// reply's body, with the rate the body moves at.
void PrintUpdateSplit(const char* side, const std::vector<Round>& rounds) {
  std::vector<double> wait, body;
  for (const Round& r : rounds) {
    wait.push_back(r.wait);
    body.push_back(r.body);
  }
  const double body_s = bench::Median(body);
  const double bytes = double(kWidth) * kHeight * 4;
  std::printf("  %-18s request to first byte %s, body %s (%.1f MB/s), medians of the rounds' medians\n", side,
              bench::Format(bench::Median(wait), Figure::kSeconds).c_str(),
              bench::Format(body_s, Figure::kSeconds).c_str(), body_s > 0 ? bytes / body_s / 1e6 : 0.0);
}

TEST_F(RuriVncBench, ConnectAndFullScreenUpdates) {
  std::optional<PairOutcome> paired = PairLegacy();
  ASSERT_TRUE(paired);
  std::unique_ptr<e2e::LinkProcess> run = Serve(false);
  ASSERT_TRUE(run);
  env_.ICETransportPolicy = kICEAll;
  std::shared_ptr<Gate> direct = NewGate();
  env_.ICETransportPolicy = kICERelayOnly;
  std::shared_ptr<Gate> relayed = NewGate();
  ASSERT_TRUE(direct && relayed);
  screen_.PaintRandom(7, 0, 0, kWidth, kHeight);

  // A failed side ends the run (the failure is the test's); the rounds that completed before it
  // are still printed.
  std::vector<Round> bare, link_direct, link_relayed;
  bool ok = true;
  for (int round = 0; round < kWarmup + kRounds && ok; ++round) {
    Round b, d, r;
    for (int side = 0; side < 3 && ok; ++side) {
      switch ((side + round) % 3) {
        case 0: ok = Bare(b); break;
        case 1: ok = Link(direct, paired->RuriRef, "ruri-direct", d, run->pid()); break;
        default: ok = Link(relayed, paired->RuriRef, "ruri-relay-forced", r, run->pid()); break;
      }
      if (!ok) std::printf("round %d failed; the figures below are of the %zu rounds before it\n", round, bare.size());
    }
    if (round < kWarmup || !ok) continue;
    bare.push_back(b);
    link_direct.push_back(d);
    link_relayed.push_back(r);
  }
  auto pick = [](const std::vector<Round>& rounds, double Round::*figure) {
    std::vector<double> out;
    for (const Round& r : rounds) out.push_back(r.*figure);
    return out;
  };
  std::printf("x11vnc on Xvfb %dx%d, Raw in the relay pixel format, %d full-screen updates a round, %d rounds after "
              "%d warm-up, the three sides interleaved\n",
              kWidth, kHeight, kUpdatesPerRound, kRounds, kWarmup);
  const std::vector<double> bare_connect = pick(bare, &Round::connect), bare_rate = pick(bare, &Round::rate);
  bench::Verdicts verdicts;  // no aim stated for any ratio here
  for (const auto* side : {&link_direct, &link_relayed}) {
    const char* name = side == &link_direct ? "link direct" : "link relayed (coturn)";
    const bench::Paired connect = bench::PairRounds(bare_connect, pick(*side, &Round::connect));
    const bench::Paired rate = bench::PairRounds(bare_rate, pick(*side, &Round::rate));
    PrintPaired(std::string("connect to first framebuffer, ") + name, name, "bare TCP", connect, Figure::kSeconds,
                "as fast as bare TCP");
    std::vector<double> extra;
    for (std::size_t i = 0; i < connect.base.size(); ++i) extra.push_back(connect.measured[i] - connect.base[i]);
    std::printf("  the link's connect takes %s more than bare TCP's (median of the rounds' differences)\n",
                bench::Format(bench::Median(extra), Figure::kSeconds).c_str());
    PrintPaired(std::string("full-screen updates, ") + name, name, "bare TCP", rate, Figure::kPerSecond,
                "bare TCP's update rate");
    const bench::Paired cpu = bench::PairRounds(pick(bare, &Round::cpu_per_mib), pick(*side, &Round::cpu_per_mib));
    std::printf("  processor time per MiB of the updates: %s %.2f ms (this process and kiv-link), bare TCP %.2f ms "
                "(this process); ratio %s\n",
                name, cpu.measured_median() * 1e3, cpu.base_median() * 1e3, bench::FormatRatio(cpu.ratio_median()).c_str());
    std::printf("  summary, %s: CPU %.2f ms/MiB, updates %s of bare TCP's, connect +%.0f ms over bare TCP's\n", name,
                cpu.measured_median() * 1e3, bench::FormatRatio(rate.ratio_median()).c_str(), bench::Median(extra) * 1e3);
    verdicts.Add(std::string("updates, ") + name + " / bare TCP", bench::NoAim(), rate, Figure::kPerSecond, name,
                 "bare TCP");
    verdicts.Add(std::string("connect, ") + name + " / bare TCP", bench::NoAim(), connect, Figure::kSeconds, name,
                 "bare TCP");
    char link_cpu[64], bare_cpu[64];
    std::snprintf(link_cpu, sizeof link_cpu, "%s %.2f ms CPU/MiB", name, cpu.measured_median() * 1e3);
    std::snprintf(bare_cpu, sizeof bare_cpu, "bare TCP %.2f ms CPU/MiB", cpu.base_median() * 1e3);
    verdicts.Add(std::string("CPU per MiB, ") + name + " / bare TCP", bench::NoAim(), cpu.ratios, link_cpu, bare_cpu);
  }
  std::printf("phases of the connect:\n");
  PrintPhases("bare TCP", bare);
  PrintPhases("link direct", link_direct);
  PrintPhases("link relayed", link_relayed);
  std::printf("each full-screen update:\n");
  PrintUpdateSplit("bare TCP", bare);
  PrintUpdateSplit("link direct", link_direct);
  PrintUpdateSplit("link relayed", link_relayed);
  bench::PrintLoad();
  verdicts.Print();
}

}  // namespace
}  // namespace kiv::clients::ruri
