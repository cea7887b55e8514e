#include "host/linkruntime/brokerloop.h"

#include <algorithm>
#include <utility>

#include "base/sync/select.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"
#include "host/linkruntime/runtime.h"
#include "host/linkpipes/pairdiagnostics.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace {

constexpr uint32_t kBitLease = 0x1;

bool Due(const MonoTime& at, const Clock& clock) { return clock.Monotonic() >= at; }

bool HasTicket(const json::Value& v) { return !v.is_null(); }

// One loop: the handler's task alone runs it and alone uses the client.
class BrokerLoopRun {
 public:
  BrokerLoopRun(machineRuntime& rt, hm::Client& client, const BrokerLoopParts& parts)
      : rt_(rt), client_(client), parts_(parts), clock_(*rt.clock), ctx_(parts.requests ? *parts.requests : Context::Background(*rt.clock)) {}

  // One 250 ms tick; a fatal error ends the loop.
  std::optional<Error> Tick();
  void Fence() { rt_.run.fence(); }

 private:
  std::optional<Error> Fatal(std::string_view check, const Error& cause) {
    Fence();
    return hm::IPCError(check, cause);
  }
  bool NoticeDue() { return Due(rt_.noticeRetryAt, clock_); }
  void SpaceNotice() { rt_.noticeRetryAt = clock_.Monotonic() + kNoticeSpacing; }
  void QueuePrepare(const hm::Frame& reply) {
    SpaceNotice();
    if (parts_.queue_prepare) {
      parts_.queue_prepare(reply);
      return;
    }
    machineRuntime* rt = &rt_;
    queueNotice(rt_, [rt, reply] {
      Status s = prepareNotice(*rt, reply);
      if (s) rt->preparedGeneration.store(reply.Generation);
      return s;
    });
  }
  void QueueAcknowledge(uint64_t seen) {
    SpaceNotice();
    if (parts_.queue_acknowledge) {
      parts_.queue_acknowledge(seen);
      return;
    }
    machineRuntime* rt = &rt_;
    queueNotice(rt_, [rt, seen] {
      std::shared_ptr<History> h = rt->notices.load();
      return h ? h->Acknowledge(seen) : Status(Ok());
    });
  }
  Status LeaseAck(uint64_t sequence) {
    Result<hm::Frame> r = client_.DoContext(ctx_, nullptr, hm::kOpLeaseAck, 0, sequence, 0, 0, 0);
    if (!r) return Fail(r.error());
    return Ok();
  }

  machineRuntime& rt_;
  hm::Client& client_;
  const BrokerLoopParts& parts_;
  Clock& clock_;
  Context ctx_;
};

std::optional<Error> BrokerLoopRun::Tick() {
  // 1.
  if (rt_.pairCommitRefused.load()) return Fatal("runtime-pair-commit", hm::ErrAuthorityRefused());
  // 2-3.
  const hm::Frame remembered = client_.hello();
  Result<hm::Frame> sync = client_.DoContext(ctx_, nullptr, hm::kOpLinkSync, 0, 0, 0, 0, 0);
  if (!sync) return Fatal("runtime-sync", sync.error());
  rt_.run.observeForwarding(*sync);
  // 4.
  if (sync->Generation != remembered.Generation || (sync->Flags & kBitLease) == 0) {
    rt_.registered.store(false);
    rt_.preparedGeneration.store(0);
    Fence();
    rt_.waitingPair.store(false);
  }
  // 5.
  if ((sync->Flags & kBitLease) != 0 && rt_.noticeGeneration.load() != sync->Generation && NoticeDue()) {
    QueuePrepare(*sync);
  }
  // 6-8.
  const uint32_t flags = RuntimeFlags(rt_, client_.hello());
  uint64_t total = 0;
  uint64_t seen = 0;
  hm::NoticeSummary summary;
  if (std::shared_ptr<const machineNoticeSnapshot> cache = rt_.noticeCache.load()) {
    total = cache->total;
    seen = cache->seen;
    summary = cache->summary;
  }
  PollReply poll = Poll(ctx_, client_, flags, total, seen, rt_.connections.load(), rt_.pairCount.load(), summary);
  observeStreamLease(rt_, parts_, "runtime-poll-return");
  const hm::Frame& reply = poll.reply;
  const hm::PublicDetail& detail = poll.detail;
  const bool leased = (reply.Flags & kBitLease) != 0;
  // 9.
  if (leased && reply.Value == kPhaseRegistering && !rt_.registered.load() && parts_.report_phase) {
    parts_.report_phase("registering", "signal-registration", rt_.run.runError());
  }
  // 10.
  if (HasTicket(detail.DeviceRevoke) && parts_.dispatchStreamDeviceRevoke) {
    parts_.dispatchStreamDeviceRevoke(detail.DeviceRevoke);
  }
  // 11-12.
  const bool has_ticket = HasTicket(detail.Ticket);
  if (HasTicket(detail.RetiredTicket)) {
    if (parts_.retireImport) parts_.retireImport(client_, detail.RetiredTicket);
  } else if (!has_ticket && !rt_.pairBusy.load()) {
    if (parts_.close_missing_import) parts_.close_missing_import();
  }
  if (has_ticket && parts_.prepareImport) {
    if (Status prepared = parts_.prepareImport(client_, detail.Ticket); !prepared) {
      if (parts_.report_pair_failure) {
        parts_.report_pair_failure("RUZOzar", prepared.error());
      } else {
        linkpipes::ReportPairFailure("RUZOzar", prepared.error());
      }
      if (parts_.abortManagement) parts_.abortManagement(client_, detail.Ticket);
    }
  }
  // 13.
  if (detail.NoticeSeen > seen && NoticeDue()) QueueAcknowledge(detail.NoticeSeen);
  // 14.
  if (poll.err) {
    if (!rt_.run.refusedLease(reply)) return Fatal("runtime-poll", *poll.err);
    if (leased && rt_.noticeGeneration.load() != reply.Generation && NoticeDue()) QueuePrepare(reply);
    return std::nullopt;
  }
  // 15.
  if (leased) {
    if (reply.Sequence == 0) {
      Fence();
      return std::nullopt;
    }
    const bool pairing = rt_.pairBusy.load();
    if ((has_ticket || pairing) && rt_.waitingPair.load()) {
      if (!LeaseAck(reply.Sequence)) Fence();
      return std::nullopt;
    }
    const bool drained = rt_.run.drained();
    if ((!pairing && drained) || rt_.run.needsStart(reply.Generation)) {
      // The lease is neither renewed nor acknowledged until the old run has drained.
      Fence();
      if (pairing || !rt_.run.drained()) return std::nullopt;
      Status started = parts_.start ? parts_.start(reply) : Status(Fail(hm::ErrAuthorityRefused()));
      if (!started) {
        if (Is(started.error(), ErrWaitingForPairing())) {
          rt_.registered.store(false);
          rt_.waitingPair.store(true);
          if (!LeaseAck(reply.Sequence)) Fence();
          return std::nullopt;
        }
        return Fatal("runtime-start", started.error());
      }
    }
    observeStreamLease(rt_, parts_, "runtime-renew-enter");
    if (Status renewed = rt_.run.renewLease(reply.Generation, clock_.Now()); !renewed) {
      return Fatal("runtime-renew", renewed.error());
    }
    observeStreamLease(rt_, parts_, "runtime-ack-enter");
    if (!LeaseAck(reply.Sequence)) Fence();
    observeStreamLease(rt_, parts_, "runtime-ack-return");
    return std::nullopt;
  }
  // 16.
  Fence();
  if (rt_.pairBusy.load() || !rt_.run.drained()) return std::nullopt;
  if (reply.Value == kPhaseStreamTransition) {
    std::optional<Error> last = rt_.run.runError();
    if (last && !Is(*last, Canceled())) return Fatal("stream-connector-retirement", *last);
  }
  Status acked = rt_.run.acknowledgeDrain(
      [this] { return client_.DoContext(ctx_, nullptr, hm::kOpDrainAck, 0, 0, 0, 0, 0); }, reply);
  if (!acked) return hm::IPCError("runtime-drain-ack", acked.error());
  return std::nullopt;
}

}  // namespace

KIV_DEFINE_SENTINEL(ErrWaitingForPairing, "machine waiting for pairing")

uint32_t RuntimeFlags(machineRuntime& rt, const hm::Frame& broker) {
  uint32_t flags = 0;
  const uint64_t generation = broker.Generation;
  const uint64_t notices = rt.noticeGeneration.load();
  if (rt.notices.load() && notices != 0 && notices == generation) flags |= kRuntimeNoticesCommitted;
  if (rt.preparedGeneration.load() == generation) flags |= kRuntimePrepared;
  if (rt.registered.load()) flags |= kRuntimeRegistered;
  if (rt.waitingPair.load() && flags == kRuntimeNoticesCommitted && (broker.Flags & kBitLease) != 0) {
    flags |= kRuntimeWaitingPair;
  }
  return flags;
}

bool StreamLeaseStage(std::string_view stage) {
  static const std::initializer_list<std::string_view> kStages = {
      "composition",          "local-admission",        "device-authority",          "runtime-ack-enter",
      "transport-binding",    "credential-prelude",     "runtime-ack-return",        "runtime-poll-return",
      "runtime-renew-enter",  "admission-rpc-refused",  "admission-tuple-refused",   "admission-history-refused",
      "admission-selection-refused",
  };
  return std::find(kStages.begin(), kStages.end(), stage) != kStages.end();
}

void WriteStreamStage(machineRuntime& rt, const EventWrite& write, std::string_view stage) {
  if (rt.leaseObservations.fetch_add(1) + 1 > kMaxLeaseObservations) return;
  if (!StreamLeaseStage(stage)) return;
  if (write) {
    // A source that cannot be written is skipped.
    (void)write(kEventRuntimeExit, "KIVHost Stream Ruri observation: kind=stage stage=" + std::string(stage));
  }
}

void observeStreamLease(machineRuntime& rt, const BrokerLoopParts& parts, std::string_view stage) {
  if (rt.connections.load() == 0) return;
  WriteStreamStage(rt, parts.write_info_event, stage);
}

ServiceExit RunBrokerLoop(machineRuntime& rt, hm::Client& client, ServiceControls& controls,
                          const HandlerStatusSink& status, std::optional<Error>& exit_error,
                          const BrokerLoopParts& parts) {
  Clock& clock = *rt.clock;
  const Context bg = Context::Background(clock);
  BrokerLoopRun loop(rt, client, parts);
  auto report = [&](const HandlerStatus& s) {
    if (status) status(s);
  };
  const HandlerStatus running{platform::ServiceState::kRunning, platform::kAcceptStop | platform::kAcceptShutdown, 0,
                              0};

  auto drain = [&]() -> ServiceExit {
    loop.Fence();
    const MonoTime deadline = clock.Monotonic() + kStopDrain;
    for (;;) {
      const MonoTime now = clock.Monotonic();
      if (now >= deadline) {
        loop.Fence();
        exit_error = hm::IPCError("runtime-drain-timeout", hm::ErrAuthorityRefused());
        return ServiceExit{true, kServiceExitFatal};
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      report(HandlerStatus{platform::ServiceState::kStopPending, 0, static_cast<uint32_t>(left.count()),
                           static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kStopDrain).count())});
      if (!rt.pairBusy.load() && rt.run.drained()) return ServiceExit{false, 0};
      (void)bg.Sleep(kStopDrainPoll);
    }
  };

  MonoTime next_expire = clock.Monotonic() + kExpireInterval;
  MonoTime next_sync = clock.Monotonic() + kSyncInterval;
  for (;;) {
    const MonoTime now = clock.Monotonic();
    const Duration wait = std::max(Duration::zero(), std::min(next_expire, next_sync) - now);
    std::vector<sync::Case> cases;
    const bool controls_open = !controls.Closed();
    if (controls_open) cases.emplace_back(controls);
    cases.push_back(sync::Case::After(wait));
    Result<size_t> which = sync::Select(bg, cases);
    if (which && controls_open && *which == 0) {
      if (std::optional<uint32_t> control = controls.TryReceive()) {
        if (*control == platform::kServiceControlInterrogate) report(running);
        if (*control == platform::kServiceControlStop || *control == platform::kServiceControlShutdown) {
          return drain();
        }
      }
      continue;
    }
    if (Due(next_expire, clock)) {
      rt.run.expireLease();
      next_expire = std::max(next_expire + kExpireInterval, clock.Monotonic());
    }
    if (Due(next_sync, clock)) {
      next_sync = std::max(next_sync + kSyncInterval, clock.Monotonic());
      if (std::optional<Error> fatal = loop.Tick()) {
        exit_error = *fatal;
        return ServiceExit{true, kServiceExitFatal};
      }
    }
  }
}

BrokerLoopFn BrokerLoop(BrokerLoopParts parts) {
  return [parts = std::move(parts)](machineRuntime& rt, hm::Client& client, ServiceControls& controls,
                                    const HandlerStatusSink& status, std::optional<Error>& exit_error) {
    return RunBrokerLoop(rt, client, controls, status, exit_error, parts);
  };
}

}  // namespace kiv::host::linkruntime
