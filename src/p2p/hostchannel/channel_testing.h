// Shared pieces of the host channel tests: a registered channel on the scripted v3 service, an
// admission whose every optional operation is offered and scripted by the test, and v3 leases
// whose claims name a session (their signature is never checked by the channel).
#pragma once

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "contract/contract.h"
#include "p2p/hostadapter/config_testing.h"
#include "p2p/hostchannel/channel.h"
#include "p2p/hostchannel/registration.h"
#include "p2p/hostchannel/v3service_testing.h"
#include "p2p/ruri/accesspolicy_testing.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"
#include "p2p/session/lease_testing.h"
#include "p2p/session/lease_v3.h"

namespace kiv::p2p::hostchannel::testing {

inline constexpr uint64_t kNow = 1'800'000'000;
inline const std::string kPrincipal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";

inline std::string SidOf(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// Host-code lease claims of sid and host for "rdp" under association generation 3 and policy
// revision 9, issued at kNow for 120 s, with their authorization's digest.
inline session::LeaseClaimsV3 LeaseClaimsFor(const std::string& sid, const std::string& host) {
  return session::testing::HostCodeLeaseClaimsV3(sid, host, kPrincipal, kNow);
}

// A lease text (unsigned) of those claims; the route is its digest.
inline std::string LeaseFor(const std::string& sid, const std::string& host, std::string* route = nullptr) {
  const session::LeaseClaimsV3 c = LeaseClaimsFor(sid, host);
  if (route) *route = c.AuthorizationDigestBase64;
  return "eyJhbGciOiJFZERTQSJ9." + encoding::Base64UrlEncode(AsBytes(*json::EncodeCanonical(c))) + ".c2ln";
}

// An admission channel stand-in: it records every frame, and the test decides what an open does.
class ScriptedAdmission final : public ChannelAdmission {
 public:
  using OpenScript = std::function<Status(const Context& ctx, const std::string& sid, const std::string& frame,
                                          const std::function<Status(std::string_view)>& release)>;
  OpenScript on_open = [](const Context&, const std::string&, const std::string&,
                          const std::function<Status(std::string_view)>&) { return Status(Ok()); };
  std::function<Status(std::string_view)> on_other = [](std::string_view) { return Status(Ok()); };
  std::function<Status(std::string_view)> on_renewal = [](std::string_view) { return Status(Ok()); };
  std::atomic<int64_t> deadline_seconds{-1};  // -1: now + 60 s
  std::function<Time()> now;

  LifetimeHook lifetime;
  FatalHook fatal;
  CaptureHook capture;
  SendRefusalHook refuse;

  std::mutex mu;
  std::vector<std::string> others, retired_sessions, retired_opens;
  std::atomic<bool> binding_current{true};

  Status HandleHostFrame(const Context& ctx, std::string_view frame,
                         const std::function<Status(std::string_view)>& forward) override {
    auto m = ruzozarwirev3::Decode(frame);
    if (m && m->Kind() == "session-open-v3") {
      return on_open(ctx, m->AsSessionOpen().first.Value.SID, std::string(frame), forward);
    }
    {
      std::lock_guard l(mu);
      others.emplace_back(frame);
    }
    return on_other(frame);
  }
  void ConfigureContinuationLifetimeV3(LifetimeHook l, FatalHook f) override {
    lifetime = std::move(l);
    fatal = std::move(f);
  }
  Status DeliverHostLeaseRenewalV3(std::string_view frame) override { return on_renewal(frame); }
  Time SessionDeadline(const std::string&) override {
    int64_t d = deadline_seconds.load();
    if (d == 0) return Time();
    return now() + std::chrono::seconds(d < 0 ? 60 : d);
  }
  std::function<void()> on_retire = [] {};  // runs before a retirement is recorded
  void RetireSession(const std::string& sid) override {
    on_retire();
    std::lock_guard l(mu);
    retired_sessions.push_back(sid);
  }
  void WaitDone() override {}
  void InstallRefusalHooks(CaptureHook c, SendRefusalHook s) override {
    capture = std::move(c);
    refuse = std::move(s);
  }
  void RetireOpen(const std::string& sid, const std::shared_ptr<OpenToken>&, bool) override {
    std::lock_guard l(mu);
    retired_opens.push_back(sid);
  }
  // What the admission channel's beginOpen does with the host channel's token.
  std::shared_ptr<OpenToken> Begin(const Context& ctx, const std::string& sid) {
    auto token = capture(ctx, sid);
    if (token) token->SetBinding([this] { return binding_current.load(); });
    return token;
  }
  std::vector<std::string> Others() {
    std::lock_guard l(mu);
    return others;
  }
};

// A channel registered with the service at the clock's time, with the service's end of it.
struct OpenedChannel {
  std::shared_ptr<Channel> channel;
  std::shared_ptr<signal::fixture::Session> peer;
  hostadapter::SupervisorConfig settings;
  ruzozarwirev3::HostChannelInput info;
};
inline Result<OpenedChannel> OpenChannel(Clock& clock, V3Service& service, const Tuple& tuple,
                                         std::shared_ptr<hostadapter::Admission> admission) {
  auto c = hostadapter::testing::Settings(clock, service.URL(), std::make_shared<hostadapter::testing::UnusedStore>(),
                                          std::make_shared<ruri::testing::FakePolicyStore>(), service.Trusting());
  c.FramePins = service.Pins();
  c.Admission = std::move(admission);
  auto normal = hostadapter::normalize(c);
  if (!normal) return Fail(normal.error());
  OpenedChannel out;
  out.settings = *normal;
  auto served = std::async(std::launch::async, [&] {
    return service.ServeRegistration(static_cast<uint64_t>(clock.Now().UnixSeconds()), tuple);
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(10));
  auto r = Register(ctx, tuple.generation, tuple.revision, tuple.digest, out.settings);
  auto seen = served.get();
  if (!r) return Fail(r.error());
  if (!seen.error.empty()) return Fail(Error::New("service: " + seen.error));
  out.peer = seen.session;
  auto per_channel = out.settings;
  per_channel.servingInfo = r->registration.info;
  per_channel.servingStream = r->registration.streamSupport;
  out.info = r->registration.info;
  out.channel = Channel::New(Context::Background(clock), std::move(r->ws), per_channel, r->registration.snapshot);
  return out;
}

class ChannelFixture : public ::testing::Test {
 public:
  FakeClock clock{Time::FromUnixSeconds(static_cast<int64_t>(kNow))};
  V3Service service{std::string(ruzozaractivationv1::testing::kIssuer),
                    std::string(ruzozaractivationv1::testing::kEnvironment)};
  Tuple tuple{3, 9, encoding::Base64UrlEncode(Bytes(32, std::byte{4}))};
  std::shared_ptr<ScriptedAdmission> admission = std::make_shared<ScriptedAdmission>();
  std::shared_ptr<signal::fixture::Session> peer;
  std::shared_ptr<Channel> channel;
  hostadapter::SupervisorConfig settings;
  ruzozarwirev3::HostChannelInput info;  // the registration's

  // Registers and builds the channel; the admission may be replaced first.
  void Open(std::shared_ptr<hostadapter::Admission> use = nullptr) {
    auto opened = OpenChannel(clock, service, tuple, use ? use : admission);
    ASSERT_TRUE(opened) << opened.error().Text();
    settings = opened->settings;
    admission->now = settings.Now;
    peer = opened->peer;
    info = opened->info;
    channel = opened->channel;
  }
  void TearDown() override {
    if (filler.joinable()) {
      filler_stop = true;
      if (peer) peer->PauseReading(false);
    }
    if (channel) channel->Close();
    if (filler.joinable()) filler.join();
  }
  // Holds the channel's writer on a full connection: the service stops reading and filler frames
  // (Filler(0), Filler(1), ...) are sent until one is left waiting for 250 ms. Unstall lets it go.
  static std::string Filler(int i) { return "filler " + std::to_string(i) + " " + std::string(64000, 'f'); }
  bool StallWriter() {
    peer->PauseReading(true);
    filler = std::thread([this] {
      for (int i = 0; i < 4000 && !filler_stop; ++i) {
        if (!channel->send(Context::Background(), Filler(i))) return;
        filler_sent.fetch_add(1);
      }
    });
    int seen = -1;
    auto since = std::chrono::steady_clock::now();
    for (const auto until = since + std::chrono::seconds(60); std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (const int now = filler_sent.load(); now != seen) {
        seen = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(250)) {
        filler_stop = true;
        return true;
      }
    }
    return false;
  }
  // Reads again; gives how many filler frames the service then received, in order, before
  // `marker` (sent by the test once the writer is free), and every other frame seen before it.
  struct Unstalled {
    int fillers = 0;
    std::vector<std::string> others;
  };
  Unstalled Unstall(const std::string& marker) {
    peer->PauseReading(false);
    filler.join();
    Unstalled out;
    if (!channel->send(Context::Background(), marker)) return out;
    while (auto m = peer->Next(std::chrono::seconds(5))) {
      if (*m == marker) break;
      if (*m == Filler(out.fillers)) {
        ++out.fillers;
      } else {
        out.others.push_back(*m);
      }
    }
    return out;
  }
  std::thread filler;
  std::atomic<bool> filler_stop{false};
  std::atomic<int> filler_sent{0};
  const std::string& Host() const { return settings.HostID; }
  // The next frame the serving loop gets, within a real-time bound.
  std::optional<std::string> NextInbound(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    auto item = channel->Inbound().Receive(ctx);
    if (!item) return std::nullopt;
    return item->Raw;
  }
  bool ClosesWithin(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return signal::fixture::Within(limit, [c = channel] { c->WaitDone(); });
  }
  // Every frame the service sent before has been routed once the admission sees this marker (the
  // reader routes in arrival order, and the admission worker takes factor frames in order).
  void Sync() {
    Bytes attempt(16, std::byte{0});
    const uint32_t n = static_cast<uint32_t>(++marker);
    for (int i = 0; i < 4; ++i) attempt[static_cast<std::size_t>(i)] = std::byte(static_cast<uint8_t>(n >> (8 * i)));
    const std::string m = R"({"v":1,"purpose":"kiv-connect-factor-v1","sid":")" + SidOf(5000) +
                          R"(","attemptIdBase64":")" + encoding::Base64UrlEncode(attempt) +
                          R"(","type":"pake-a","pA":")" + encoding::Base64UrlEncode(Bytes(32, std::byte{5})) + "\"}";
    peer->Send(m);
    auto seen = [&] {
      auto others = admission->Others();
      return std::find(others.begin(), others.end(), m) != others.end();
    };
    for (int i = 0; i < 5000 && !seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(seen()) << "the marker was not routed";
  }
  int marker = 0;
  // Waits until the channel holds n pending sessions.
  bool PendingBecomes(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (channel->PendingSessions() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The channel drops a session from its table before it tells the admission: the sessions the
  // admission was told of, once they are `want` (the last seen after 5 s).
  std::vector<std::string> RetiredSessionsBecome(const std::vector<std::string>& want) {
    std::vector<std::string> seen;
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(admission->mu);
        seen = admission->retired_sessions;
      }
      if (seen == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }
};

}  // namespace kiv::p2p::hostchannel::testing
