#include "host/linkpipes/streamingress.h"

#include <array>

#include "base/encoding/encoding.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/streamreads.h"
#include "host/streamtypes/workerrecords.h"

namespace kiv::host::linkpipes {

namespace ms = host::machineservice;

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kFlagBinding = 4;
constexpr uint32_t kFlagBoundAck = 5;
constexpr uint32_t kFlagPrimed = 1;
constexpr uint32_t kFlagCommit = 2;
constexpr uint32_t kFlagCommitted = 3;
constexpr uint32_t kFlagRefresh = 6;
constexpr uint32_t kFlagFence = 9;
constexpr uint64_t kMaxLeaseMillis = 5000;

Error Refusal() { return ms::ErrAuthorityRefused(); }

Status WriteFrame(platform::PipeHandle& pipe, const Context& ctx, const ms::Frame& frame) {
  const std::array<std::byte, ms::kFrameSize> bytes = frame.Encode();
  return pipe.Write(ByteView(bytes.data(), bytes.size()), ctx, kIngressFrameWrite);
}

// One frame within `limit`, the plain read of a reply.
Result<ms::Frame> ReadFrame(platform::PipeHandle& pipe, const Context& ctx, Duration limit) {
  std::array<std::byte, ms::kFrameSize + 1> buf{};
  Result<platform::PipeMessage> m = pipe.Read(buf, ctx, limit);
  if (!m) return Fail(m.error());
  return ms::Decode(ByteView(buf.data(), m->size));
}

bool SameProcess(const ms::Peer& a, const ms::Peer& b) {
  return a.Instance == b.Instance && a.Identity == b.Identity;
}

}  // namespace

Result<streamBootstrap> newStreamBootstrap(MonoTime start, const ms::Frame& request) {
  if (start == MonoTime() || !host::streamtypes::IsStreamLinkRequest(request)) return Fail(Refusal());
  streamBootstrap b;
  b.request = request;
  b.started = start;
  b.next = kFlagBinding;
  return b;
}

Status streamBootstrap::bind(MonoTime now, const ms::Frame& got, const ms::Nonce& got_instance) {
  const bool ok = !failed && next == kFlagBinding && !ms::IsZero(got_instance) &&
                  host::streamtypes::streamBindingMatches(request, got) && now >= started &&
                  now < started + std::chrono::milliseconds(got.Window);
  if (!ok) {
    failed = true;
    return Fail(Refusal());
  }
  binding = got;
  instance = got_instance;
  deadline = started + std::chrono::milliseconds(got.Window);
  next = kFlagBoundAck;
  return Ok();
}

Status streamBootstrap::step(uint32_t flags, MonoTime now, const ms::Frame& frame) {
  ms::Frame expected = binding;
  expected.Flags = flags;
  if (flags != kFlagBoundAck) expected.Sequence = expected.Value = expected.Window = 0;
  uint32_t after = 0;
  switch (flags) {
    case kFlagBoundAck: after = kFlagPrimed; break;
    case kFlagPrimed: after = kFlagCommit; break;
    case kFlagCommit: after = kFlagCommitted; break;
    case kFlagCommitted: after = 0; break;
    default: failed = true; return Fail(Refusal());
  }
  if (failed || flags != next || frame != expected || now < started || now >= deadline) {
    failed = true;
    return Fail(Refusal());
  }
  next = after;
  return Ok();
}

std::string StreamIngressPipeName(const ms::Nonce& instance) {
  return std::string(kStreamIngressPipePrefix) + encoding::HexEncode(ByteView(
                                                    reinterpret_cast<const std::byte*>(instance.data()), instance.size()));
}

StreamIngress::StreamIngress(std::shared_ptr<StreamIngressPackage> pkg)
    : pkg_(std::move(pkg)), tasks_(Context::Background()) {
  auto [tasks, stop] = WithCancel(Context::Background(pkg_->clock()));
  tasks_ = tasks;
  stop_tasks_.emplace(std::move(stop));
}

StreamIngress::~StreamIngress() {
  Close();
  if (monitor_.joinable()) monitor_.join();
  if (expire_.joinable()) expire_.join();
}

std::optional<MonoTime> StreamIngress::leaseExpires() const {
  const int64_t ns = leaseExpires_.load();
  if (ns == 0) return std::nullopt;
  return MonoTime::FromNanos(ns);
}

bool StreamIngress::lapsed(MonoTime now) const {
  std::optional<MonoTime> end = leaseExpires();
  return end && now >= *end;
}

Status StreamIngress::refresh() {
  std::lock_guard rpc(rpcMu_);
  if (closed_.load()) return Fail(Refusal());
  const MonoTime noted = pkg_->clock().Monotonic();
  if (lapsed(noted)) return Fail(Refusal());
  for (const StreamServerProcess* recorded : {&broker_, &worker_}) {
    const std::string_view service = recorded == &broker_ ? kBrokerServiceName : kStreamWorkerServiceName;
    Result<StreamServerProcess> fresh = pkg_->ServicePeer(service, recorded->peer.Instance.PID);
    if (!fresh) return Fail(Refusal());
    if (fresh->close) (void)fresh->close();
    if (!SameProcess(fresh->peer, recorded->peer)) return Fail(Refusal());
  }
  Result<ms::Nonce> nonce = pkg_->Random();
  if (!nonce || ms::IsZero(*nonce)) return Fail(Refusal());
  ms::Frame frame = bootstrap_.request;
  frame.Flags = kFlagRefresh;
  frame.Challenge = bootstrap_.binding.Challenge;
  frame.RequestID = *nonce;
  const Context io = Context::Background(pkg_->clock());
  if (!control_ || !WriteFrame(*control_, io, frame)) return Fail(Refusal());
  Result<ms::Frame> reply = ReadFrame(*control_, io, kIngressFrameWrite);
  if (!reply) return Fail(Refusal());
  ms::Frame expected = bootstrap_.binding;
  expected.RequestID = *nonce;
  expected.Window = reply->Window;
  if (*reply != expected || closed_.load() || reply->Window < 1 || reply->Window > kMaxLeaseMillis) {
    return Fail(Refusal());
  }
  const MonoTime end = noted + std::chrono::milliseconds(reply->Window);
  const MonoTime now = pkg_->clock().Monotonic();
  if (end <= now || lapsed(now)) return Fail(Refusal());
  leaseExpires_.store(end.Nanos());
  return Ok();
}

void StreamIngress::monitor() {
  while (!closed_.load()) {
    if (!tasks_.Sleep(kIngressRefreshEvery)) break;
    if (closed_.load() || !refresh()) break;
  }
  Close();
  done_->Fire();
}

void StreamIngress::expire() {
  while (!closed_.load()) {
    if (!tasks_.Sleep(kIngressExpiryEvery)) break;
    if (!leaseExpires() || lapsed(pkg_->clock().Monotonic())) {
      Close();
      break;
    }
  }
}

Status StreamIngress::Commit(const Context& ctx) {
  if (ctx.Done() || !CheckBootstrap()) return Fail(Refusal());
  std::lock_guard lock(mu_);
  if (closed_.load() || !Pipe_) return Fail(Refusal());
  platform::PipeHandle* pipe = Pipe_.get();
  std::stop_callback close_on_end(ctx.StopToken(), [pipe] { (void)pipe->Close(); });
  ms::Frame commit = bootstrap_.binding;
  commit.Flags = kFlagCommit;
  commit.Sequence = commit.Value = commit.Window = 0;
  if (!bootstrap_.step(kFlagCommit, pkg_->clock().Monotonic(), commit)) return Fail(Refusal());
  if (!WriteFrame(*pipe, ctx, commit)) return Fail(Refusal());
  Result<ms::Frame> committed = ms::readBootstrapFrame(*pipe, ctx, bootstrap_.deadline);
  if (!committed || !bootstrap_.step(kFlagCommitted, pkg_->clock().Monotonic(), *committed) || ctx.Done()) {
    return Fail(Refusal());
  }
  return Ok();
}

Status StreamIngress::check(bool committed) {
  std::lock_guard lock(mu_);
  if (closed_.load()) return Fail(Refusal());
  const MonoTime now = pkg_->clock().Monotonic();
  const uint32_t next = bootstrap_.next;
  if (committed) {
    if (next != 0) return Fail(Refusal());
  } else if (next != 0 && !((next == kFlagCommit || next == kFlagCommitted) && now < bootstrap_.deadline)) {
    return Fail(Refusal());
  }
  if (!broker_.running || !broker_.running()) return Fail(Refusal());
  if (!worker_.running || !worker_.running()) return Fail(Refusal());
  if (!leaseExpires() || lapsed(now)) return Fail(Refusal());
  return Ok();
}

void StreamIngress::Fence() {
  {
    std::lock_guard rpc(rpcMu_);
    if (!closed_.load() && control_) {
      ms::Frame fence = bootstrap_.request;
      fence.Flags = kFlagFence;
      fence.Challenge = bootstrap_.binding.Challenge;
      fence.RequestID = bootstrap_.request.RequestID;
      fence.RequestID[0] ^= 0x01;
      if (ms::IsZero(fence.RequestID)) fence.RequestID[1] = 1;
      (void)WriteFrame(*control_, Context::Background(pkg_->clock()), fence);
    }
  }
  Close();
}

void StreamIngress::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    lost_.Fire();
    if (stop_tasks_) (*stop_tasks_)();
    if (Pipe_) (void)Pipe_->Close();
    if (control_) (void)control_->Close();
    std::lock_guard lock(mu_);
    cancel_.reset();
    for (StreamServerProcess* p : {&broker_, &worker_}) {
      if (p->close) {
        if (!p->close()) cleanupErr_ = Refusal();
        p->close = nullptr;
      }
      p->running = nullptr;
    }
  });
}

Status StreamIngress::CloseConfirmed(const Context& ctx) {
  Close();
  if (done_ && !done_->Wait(ctx)) return Fail(Refusal());
  std::lock_guard lock(mu_);
  if (cleanupErr_) return Fail(Refusal());
  if (!control_ || !control_->Close()) return Fail(Refusal());
  if (Pipe_ && !Pipe_->Close()) return Fail(Refusal());
  return Ok();
}

Result<std::unique_ptr<StreamIngress>> OpenStreamIngressClient(const Context& ctx,
                                                               std::shared_ptr<StreamIngressPackage> pkg,
                                                               const ms::Frame& request) {
  std::unique_ptr<StreamIngress> in;
  auto fail = [&](std::string_view stage, std::optional<Error> cause = std::nullopt) -> Error {
    if (in) in->Close();
    return ms::IPCError(stage, cause ? std::optional<Error>(Refusal().Because(*cause)) : std::nullopt);
  };
  if (!pkg || ctx.Done() || !pkg->VerifyServiceToken()) return Fail(fail("stream-ingress-arguments"));
  Clock& clock = pkg->clock();
  Result<streamBootstrap> boot = newStreamBootstrap(clock.Monotonic(), request);
  if (!boot) return Fail(fail("stream-ingress-request"));

  // The control pipe and its broker.
  Result<std::unique_ptr<platform::PipeHandle>> control = pkg->OpenClient(ctx, kStreamEndpointPipe);
  if (!control || !(*control)->Peer()) return Fail(fail("stream-ingress-control-open"));
  Result<StreamServerProcess> broker =
      pkg->ServicePeer(kBrokerServiceName, static_cast<uint32_t>((*control)->Peer()->pid));
  if (!broker) {
    (void)(*control)->Close();
    return Fail(fail("stream-ingress-control-open"));
  }
  in.reset(new StreamIngress(pkg));
  in->control_ = std::move(*control);
  in->broker_ = std::move(*broker);
  in->bootstrap_ = *boot;
  streamBootstrap& b = in->bootstrap_;

  if (!in->broker_.peer.Has(ms::Role::Broker) || !pkg->VerifyPipeSecurity(kStreamEndpointPipe) ||
      !WriteFrame(*in->control_, ctx, request)) {
    return Fail(fail("stream-ingress-control-proof"));
  }
  Result<ms::Frame> binding = ms::readBootstrapFrame(*in->control_, ctx, b.started + kIngressBindingWait);
  if (!binding) return Fail(fail("stream-ingress-control-binding"));
  const MonoTime window_end = b.started + std::chrono::milliseconds(binding->Window);
  Result<Bytes> record = [&]() -> Result<Bytes> {
    auto [bounded, cancel] = WithDeadline(ctx, window_end);
    return ms::readStreamMessage(*in->control_, bounded, host::streamtypes::kStreamEndpointRecordSize,
                                 kIngressBindingWait);
  }();
  if (!record) return Fail(fail("stream-ingress-instance-read"));
  Result<std::array<uint8_t, 16>> instance = host::streamtypes::DecodeStreamEndpointRecord(*record);
  if (!instance || !b.bind(clock.Monotonic(), *binding, *instance)) return Fail(fail("stream-ingress-instance-binding"));

  // The worker the broker named.
  Result<StreamServerProcess> worker =
      pkg->ServicePeer(kStreamWorkerServiceName, static_cast<uint32_t>(b.binding.Sequence));
  if (!worker) return Fail(fail("stream-ingress-worker-proof"));
  in->worker_ = std::move(*worker);
  if (!in->worker_.peer.Has(ms::Role::Worker) || in->worker_.peer.Instance.Start != b.binding.Value) {
    return Fail(fail("stream-ingress-worker-proof"));
  }

  // The ingress pipe, served by the same broker.
  const std::string ingress_name = StreamIngressPipeName(b.instance);
  Result<std::unique_ptr<platform::PipeHandle>> ingress = pkg->OpenClient(ctx, ingress_name);
  if (!ingress || !(*ingress)->Peer()) return Fail(fail("stream-ingress-pipe-open"));
  in->Pipe_ = std::move(*ingress);
  Result<StreamServerProcess> server =
      pkg->ServicePeer(kBrokerServiceName, static_cast<uint32_t>(in->Pipe_->Peer()->pid));
  if (!server) return Fail(fail("stream-ingress-pipe-open"));
  if (server->close) (void)server->close();
  if (!SameProcess(server->peer, in->broker_.peer) || !server->peer.Has(ms::Role::Broker) ||
      !pkg->VerifyPipeSecurity(ingress_name)) {
    return Fail(fail("stream-ingress-pipe-proof"));
  }
  // From here the bootstrap's deadline bounds every read; its end closes the ingress pipe.
  auto [bounded, cancel_bounded] = WithDeadline(ctx, b.deadline);
  platform::PipeHandle* pipe = in->Pipe_.get();
  std::stop_callback close_at_deadline(bounded.StopToken(), [pipe] { (void)pipe->Close(); });
  if (!WriteFrame(*pipe, bounded, request)) return Fail(fail("stream-ingress-request-write"));
  Result<ms::Frame> again = ms::readBootstrapFrame(*pipe, bounded, b.deadline);
  if (!again || *again != b.binding) return Fail(fail("stream-ingress-binding-read"));
  ms::Frame ack = b.binding;
  ack.Flags = kFlagBoundAck;
  if (!b.step(kFlagBoundAck, clock.Monotonic(), ack) || !WriteFrame(*pipe, bounded, ack)) {
    return Fail(fail("stream-ingress-bound-ack"));
  }
  Result<ms::Frame> primed = ms::readBootstrapFrame(*pipe, bounded, b.deadline);
  if (!primed || !b.step(kFlagPrimed, clock.Monotonic(), *primed)) return Fail(fail("stream-ingress-primed"));
  if (!in->refresh() || ctx.Done()) return Fail(fail("stream-ingress-first-refresh"));

  StreamIngress* raw = in.get();
  auto hook = std::make_unique<std::stop_callback<std::function<void()>>>(ctx.StopToken(),
                                                                           std::function<void()>([raw] { raw->Close(); }));
  {
    std::lock_guard lock(in->mu_);
    if (!in->closed_.load()) in->cancel_ = std::move(hook);
  }
  in->done_ = std::make_shared<sync::Signal>();
  in->monitor_ = std::thread([raw] { raw->monitor(); });
  in->expire_ = std::thread([raw] { raw->expire(); });
  return in;
}

}  // namespace kiv::host::linkpipes
