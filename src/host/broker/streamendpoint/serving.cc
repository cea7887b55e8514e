// The conversation an endpoint holds on its three pipes: the set-up, the worker's requests, the
// lease renewals and the control loop.
#include <chrono>
#include <limits>
#include <stop_token>

#include "base/durable/durable.h"
#include "host/broker/streamendpoint/endpoint.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/streamtypes/recordbytes.h"
#include "platform/pipe/handles.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {

using machineservice::ErrAuthorityRefused;
using machineservice::ErrStreamSecurityBoundary;
using namespace std::chrono_literals;
namespace st = streamtypes;

namespace {

constexpr Duration kIO = 2s;

bool Zero(const Nonce& n) {
  return std::all_of(n.begin(), n.end(), [](uint8_t b) { return b == 0; });
}

// A frame read that the peer caused by what it sent: the refusal (a frame that does not
// decode) or a message longer than a frame. Those fence; time-outs and disconnects do not.
bool FencingRead(const Error& err) {
  return Is(err, ErrAuthorityRefused()) || Is(err, ErrStreamSecurityBoundary()) ||
         platform::IsWinError(err, platform::kErrorMoreData);
}

uint64_t WholeMillis(Duration d) { return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// Closes a descriptor of ours once it has been handed on.
struct ownedFd {
  int fd = -1;
  ~ownedFd() { durable::UniqueFd closing(fd); }
};

}  // namespace

Status StreamEndpoint::transferIngress(MonoTime deadline, int& ingress_fd) {
  std::lock_guard cancel(ingress_cancel_);
  if (!ingress_ || ingress_->Closed() || fenced_.load() || !(clock_->Monotonic() < deadline)) {
    return Fail(ErrAuthorityRefused());
  }
  Result<int> copy = ingress_->DuplicateClient();
  if (!copy) return Fail(ErrAuthorityRefused());
  ownedFd held{*copy};
  // From here only the worker holds the ingress server end; what kiv-link already wrote to it
  // (its bound acknowledgement) is read by the worker.
  const Status closed = ingress_->CloseConfirmed();
  if (!closed || fenced_.load() || !(clock_->Monotonic() < deadline)) return Fail(ErrAuthorityRefused());
  ingress_fd = held.fd;
  held.fd = -1;
  return Ok();
}

void StreamEndpoint::serve(Context ctx) {
  std::unique_ptr<StreamConnector> control_peer;
  std::unique_ptr<StreamConnector> ingress_peer;
  std::thread requests, renewals;
  std::unique_ptr<std::stop_callback<std::function<void()>>> deadline_watch;
  std::optional<Canceler> deadline_cancel;
  Frame request, binding;

  // Runs the set-up; false when the task ends.
  const auto setup = [&]() -> bool {
    setCheck("stream-supervision-accept");
    if (!accept(ctx, supervision_.get())) return false;
    setCheck("stream-supervision-read");
    Result<Frame> hello = supervision_->ReadFrame(ctx, kIO);
    if (!hello) {
      if (FencingRead(hello.error())) Fence();
      return false;
    }
    Frame expect_hello;
    expect_hello.Operation = st::kStreamFrameOperation;
    expect_hello.RequestID = hello->RequestID;
    expect_hello.Flags = st::kStreamFlagSupervision;
    if (!(*hello == expect_hello) || Zero(hello->RequestID)) {
      Fence();
      return false;
    }
    setCheck("stream-supervision-auth");
    if (Status auth = authenticateStreamWorkerMessage(*machine_.peers, supervision_.get(), worker_.get()); !auth) {
      if (machine_.reportOFF) machine_.reportOFF(auth.error());
      fenceSetupAuthentication(auth.error());
      return false;
    }

    setCheck("stream-control-accept");
    if (!accept(ctx, control_.get())) return false;
    setCheck("stream-control-read");
    Result<Frame> link = control_->ReadFrame(ctx, kIO);
    if (!link) {
      if (FencingRead(link.error())) Fence();
      return false;
    }
    if (!st::IsStreamLinkRequest(*link) || link->Epoch != base_.Epoch || link->Revision != base_.Revision ||
        link->Generation != base_.Generation) {
      Fence();
      return false;
    }
    request = *link;
    setCheck("stream-control-auth");
    Result<std::unique_ptr<StreamConnector>> peer =
        authenticateBrokerStreamConnector(*machine_.peers, control_.get(), Instance{});
    if (!peer) {
      fenceSetupAuthentication(peer.error());
      return false;
    }
    control_peer = std::move(*peer);
    if (Status c = control_peer->claim(); !c) {
      fenceSetupAuthentication(c.error());
      return false;
    }

    const MonoTime t = clock_->Monotonic();
    Status bound = current([&](Duration d) -> Status {
      binding = base_;
      binding.RequestID = request.RequestID;
      binding.Window = WholeMillis(d);
      if (!st::streamBindingMatches(request, binding)) return Fail(ErrAuthorityRefused());
      if (Status w = control_->WriteFrame(ctx, binding, kIO); !w) return w;
      auto record = st::EncodeStreamEndpointRecord(instance_);
      return control_->WriteMessageWithDescriptors(ctx, record.View(), {}, kIO);
    });
    if (!bound) return false;

    // The set-up deadline: the binding's window from the moment it was made; when it ends the
    // ingress pipe closes, which ends every wait on it.
    const MonoTime deadline = t + std::chrono::milliseconds(binding.Window);
    auto [dctx, dcancel] = WithDeadline(ctx, deadline);
    deadline_cancel.emplace(std::move(dcancel));
    deadline_watch = std::make_unique<std::stop_callback<std::function<void()>>>(
        dctx.StopToken(), std::function<void()>([this] {
          std::lock_guard cancel(ingress_cancel_);
          if (ingress_) ingress_->Close();
        }));

    if (!accept(dctx, ingress_.get())) return false;
    const Duration left = deadline - clock_->Monotonic();
    if (left <= Duration::zero()) return false;
    Result<Frame> again = ingress_->ReadFrame(dctx, left);
    if (!(clock_->Monotonic() < deadline)) return false;
    if (!again) {
      if (FencingRead(again.error())) Fence();
      return false;
    }
    if (!(*again == request)) {
      Fence();
      return false;
    }
    Result<std::unique_ptr<StreamConnector>> second =
        authenticateBrokerStreamConnector(*machine_.peers, ingress_.get(), control_peer->peer().Instance);
    if (!second) {
      fenceSetupAuthentication(second.error());
      return false;
    }
    ingress_peer = std::move(*second);
    if (Status c = ingress_peer->claim(); !c) {
      fenceSetupAuthentication(c.error());
      return false;
    }

    const Nonce hello_id = hello->RequestID;
    Status handed = current([&](Duration d) -> Status {
      const MonoTime now = clock_->Monotonic();
      if (!(now < deadline) || d < deadline - now) return Fail(ErrAuthorityRefused());
      if (Status w = ingress_->WriteFrame(ctx, binding, kIO); !w) return w;
      Result<streamWorkerPixels> pixels = agent_->workerPixels(*worker_, binding);
      if (!pixels) return Fail(pixels.error());
      ownedFd section{pixels->section};
      return worker_->WithLocked([&](StreamWorker::locked& w) -> Status {
        if (w.closed || w.process == nullptr || w.job == nullptr) return Fail(ErrAuthorityRefused());
        Result<bool> in = machineservice::CheckInJob(*w.process, *w.job);
        if (!in || !*in) return Fail(ErrAuthorityRefused());
        ownedFd ingress;
        if (Status t = transferIngress(deadline, ingress.fd); !t) return t;
        const Duration until = deadline - clock_->Monotonic();
        if (until <= Duration::zero() || section.fd < 0) return Fail(ErrAuthorityRefused());
        st::StreamWorkerBootstrap record;
        record.binding = binding;
        record.link = control_peer->peer().Instance;
        // The two handles travel as the message's attachments, named by position
        // (platform/pipe/handles.h): the ingress end first, then the section.
        record.ingress = platform::AttachedHandle(0);
        record.hello = hello_id;
        record.deadline = machine_.tick() + WholeMillis(until);
        record.section = platform::AttachedHandle(1);
        record.pixels = pixels->pixels;
        auto bytes = st::encodeStreamWorkerBootstrap(record);
        const int fds[2] = {ingress.fd, section.fd};
        std::lock_guard write(supervisor_write_);
        return supervision_->WriteMessageWithDescriptors(ctx, bytes.View(), fds, kIO);
      });
    });
    if (!handed) return false;
    deadline_watch.reset();
    return true;
  };

  const bool ready = setup();
  bool companions = false;
  if (ready) {
    companions = true;
    requests = std::thread([this, ctx, binding] { workerRequests(ctx, binding); });
    renewals = std::thread([this, ctx, binding] { leaseRenewals(ctx, binding); });
    // The control loop.
    for (;;) {
      setCheck("stream-control-read");
      Result<Frame> f = control_->ReadFrame(ctx, platform::kWaitForever);
      if (!f) {
        if (FencingRead(f.error())) {
          setCheck("stream-endpoint-binding");
          Fence();
          break;
        }
        if (!SessionEnded() && !connectorEnded(ctx, f.error())) closeConnectionScope();
        break;
      }
      setCheck("stream-endpoint-binding");
      Frame expect = request;
      expect.Flags = f->Flags;
      expect.Challenge = binding.Challenge;
      expect.RequestID = f->RequestID;
      if (!(*f == expect) || Zero(f->RequestID) || f->RequestID == request.RequestID) {
        Fence();
        break;
      }
      setCheck("stream-control-auth");
      if (f->Flags != st::kStreamFlagRefresh && f->Flags != st::kStreamFlagRelease) {
        Fence();
        break;
      }
      Result<std::unique_ptr<StreamConnector>> again =
          authenticateBrokerStreamConnector(*machine_.peers, control_.get(), control_peer->peer().Instance);
      Status claimed = again ? (*again)->claim() : Status(Fail(again.error()));
      if (again) (*again)->Close();
      if (!claimed || f->Flags == st::kStreamFlagRelease) {
        Fence();
        break;
      }
      setCheck("stream-endpoint-binding");
      const Nonce refresh_id = f->RequestID;
      Status replied = current([&](Duration d) -> Status {
        Frame reply = binding;
        reply.RequestID = refresh_id;
        reply.Window = WholeMillis(d);
        return control_->WriteFrame(ctx, reply, kIO);
      });
      if (!replied) {
        if (!connectorEnded(ctx, replied.error())) {
          refuse("stream-endpoint-binding", replied.error());
          closeConnectionScope();
        }
        break;
      }
    }
  }

  // Unwinding, whichever way the task ended.
  if (companions) {
    if (SessionEnded()) {
      closeChannels();
    } else {
      if (!ctx.Done()) refuse(check(), std::nullopt);
      closeConnectionScope();
    }
    requests.join();
    renewals.join();
  }
  if (ingress_peer) ingress_peer->Close();
  deadline_watch.reset();
  if (deadline_cancel) (*deadline_cancel)();
  if (control_peer) control_peer->Close();
  if (!ctx.Done() && !SessionEnded()) {
    refuse(check(), std::nullopt);
    if (machine_.reportOFF) {
      std::optional<Error> first = failure_.first();
      machine_.reportOFF(first ? *first : machineservice::IPCError(check(), ErrAuthorityRefused()));
    }
  }
  if (SessionEnded()) {
    closeChannels();
  } else {
    if (!ctx.Done()) refuse(check(), std::nullopt);
    closeConnectionScope();
  }
  (void)worker_->HardKill();
  markDone();
}

void StreamEndpoint::workerRequests(const Context& ctx, const Frame& binding) {
  completion_.bind(binding);
  uint64_t last = 0;
  std::string_view check = "stream-supervision-read";
  const auto reply = [&](Frame frame, bool ok) -> Status {
    frame.Window = ok ? 1 : 0;
    std::lock_guard write(supervisor_write_);
    return supervision_->WriteFrame(ctx, frame, kIO);
  };
  const Context& fence = *fence_ctx_;
  bool ended = false;
  while (!fenced_.load() && !ended) {
    check = "stream-supervision-read";
    Result<Frame> f = supervision_->ReadFrame(ctx, platform::kWaitForever);
    if (!f) {
      if (FencingRead(f.error())) {
        Fence();
        break;
      }
      if (authority::IsStreamSessionDisconnect(f.error()) && finishSession(ctx, binding, f.error())) break;
      refuse(check, f.error());
      closeConnectionScope();
      break;
    }
    check = "stream-message-validation";
    Frame expect = binding;
    expect.Flags = st::kStreamFlagWorkerRequest;
    expect.Window = 0;
    expect.RequestID = f->RequestID;
    expect.Sequence = f->Sequence;
    expect.Value = f->Value;
    if (!(*f == expect) || Zero(f->RequestID) || last == std::numeric_limits<uint64_t>::max() ||
        f->Sequence != last + 1 || f->Value < st::kWorkerRequestView || f->Value > st::kWorkerRequestConfirm) {
      Fence();
      break;
    }
    check = "stream-supervision-auth";
    Result<Bytes> message = supervision_->ReadMessage(ctx, st::kStreamWorkerRequestSize, kIO);
    if (!message ||
        !authenticateStreamWorkerMessage(*machine_.peers, supervision_.get(), worker_.get())) {
      if (message) st::WipeBytes(*message);
      Fence();
      break;
    }
    check = "stream-message-validation";
    Result<st::StreamWorkerRequest> record = st::DecodeStreamWorkerRequest(*message);
    st::WipeBytes(*message);
    const uint64_t kind = f->Value;
    if (!record || !st::CheckStreamWorkerRequest(*record, kind, binding.Challenge) ||
        kind == st::kWorkerRequestFailClosed) {
      Fence();
      break;
    }
    last = f->Sequence;

    if (kind <= st::kWorkerRequestDrain) {
      const Nonce target = record->target;
      if (kind == st::kWorkerRequestInput && machine_.trace) {
        machine_.trace("endpoint-arrival", binding.Generation, record->inputKind, true, target);
      }
      Status done = Ok();
      if (kind == st::kWorkerRequestView) {
        done = currentWithAgentScope(
            [&] { return agent_->viewConnectionWithBindingObservation(base_, target); }, true,
            [](Duration) { return Ok(); });
      } else {
        done = current([&](Duration) -> Status {
          auto [limited, cancel] = WithTimeout(fence, 1s);
          if (kind == st::kWorkerRequestInput) {
            Status in = agent_->InputConnection(limited, target, record->inputKind, record->input);
            if (machine_.trace) {
              machine_.trace("endpoint-forward", binding.Generation, record->inputKind, bool(in), target);
            }
            return in;
          }
          return agent_->RetireConnection(limited, target);
        });
        if (kind == st::kWorkerRequestInput && machine_.trace) {
          machine_.trace("endpoint-result", binding.Generation, record->inputKind, bool(done), target);
        }
      }
      if (!done) refuse("stream-agent-view", done.error());
      if (!reply(*f, bool(done))) break;
      continue;
    }
    if (kind == st::kWorkerRequestPrepare) {
      auto [limited, cancel] = WithTimeout(fence, 3s);
      if (Status p = prepareSession(limited, binding); !p) {
        refuse(check, p.error());
        fenceRetirementFailure();
        break;
      }
    } else if (!completion_.confirm(binding)) {  // confirm
      refuse(check, std::nullopt);
      Fence();
      break;
    }
    if (Status w = reply(*f, true); !w) {
      refuse(check, w.error());
      fenceRetirementFailure();
      break;
    }
  }
  if (!ctx.Done() && !fenced_.load()) refuse(check, std::nullopt);
  if (!SessionEnded()) closeConnectionScope();
}

void StreamEndpoint::leaseRenewals(const Context& ctx, const Frame& binding) {
  const Context& fence = *fence_ctx_;
  for (;;) {
    if (!fence.Sleep(1s) || ctx.Done() || fenced_.load()) break;
    std::optional<Error> disconnect;
    Status renewed = currentWithAgentScope(
        [&] { return agent_->checkWorkerPixelsObservation(base_); }, false, [&](Duration d) -> Status {
          Frame renewal = binding;
          renewal.Flags = st::kStreamFlagSupervision;
          renewal.Sequence = 0;
          renewal.Window = 0;
          renewal.Value = machine_.tick() + WholeMillis(d);
          std::lock_guard write(supervisor_write_);
          Status w = supervision_->WriteFrame(ctx, renewal, kIO);
          if (!w && authority::IsStreamSessionDisconnect(w.error())) {
            disconnect = w.error();
            return Ok();
          }
          return w;
        });
    if (!renewed) break;
    if (disconnect) {
      // The worker went away: the request task reads the same end of the pipe and judges how
      // the worker ended (a clean finish after the confirm, or a failed session). Give it that
      // judgement for up to 3 s (the session then ends one way or the other, which closes the
      // pipes) before this task closes the connection scope, which would count any end as a
      // clean one.
      // The judgement fences the endpoint, which stops the fence context.
      auto [limited, cancel] = WithTimeout(ctx, 3s);
      std::stop_callback on_fence(fence.StopToken(), [&stop = cancel] { stop(); });
      if (!fenced_.load()) (void)limited.Sleep(3s);
      break;
    }
  }
  if (!SessionEnded()) closeConnectionScope();
}

}  // namespace kiv::host::broker
