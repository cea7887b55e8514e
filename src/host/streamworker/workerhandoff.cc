#include "host/streamworker/workerhandoff.h"

#include <utility>

#include "base/secret/secret.h"
#include "host/authority/authority.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/streamreads.h"
#include "host/streamtypes/recordbytes.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamworker {

namespace {

using machineservice::ErrAuthorityRefused;
using machineservice::Frame;

Status WriteFrame(platform::PipeHandle& pipe, const Frame& frame) {
  const auto bytes = frame.Encode();
  return pipe.Write(ByteView(bytes), Context::Background(), kIngressWriteLimit);
}

}  // namespace

Result<std::shared_ptr<StreamWorkerHandoff>> StreamWorkerHandoff::Open(const Context& life,
                                                                       TakenStreamWorkerBootstrap taken,
                                                                       WorkerHandoffOptions options) {
  auto close_all = [&] {
    if (taken.supervision) (void)taken.supervision->Close();
  };
  auto refuse = [&](const Error& err) -> Result<std::shared_ptr<StreamWorkerHandoff>> {
    close_all();
    return Fail(err);
  };
  if (life.Done() || !options.broker_alive || !options.tick || !options.worker_token || !options.authenticate ||
      options.clock == nullptr || !taken.supervision || !taken.ingress.valid() || !taken.section.valid()) {
    return refuse(ErrAuthorityRefused());
  }
  const streamtypes::StreamWorkerBootstrap& record = taken.record;
  // The connector the bootstrap names.
  if (record.link.PID == 0 || record.link.Start == 0) return refuse(ErrAuthorityRefused());
  Result<std::unique_ptr<platform::PipeHandle>> adopted = platform::AdoptPipeConnection(std::move(taken.ingress));
  if (!adopted) return refuse(ErrAuthorityRefused());
  std::unique_ptr<platform::PipeHandle> ingress = std::move(*adopted);
  auto refuse_both = [&](const Error& err) -> Result<std::shared_ptr<StreamWorkerHandoff>> {
    (void)ingress->Close();
    return refuse(err);
  };

  // The setup expiry, judged again now: ahead, and at most 5 s ahead.
  const uint64_t expiry = record.deadline;
  const uint64_t now = options.tick();
  if (now >= expiry || expiry - now > kSetupAheadMax) return refuse_both(ErrAuthorityRefused());
  const MonoTime deadline = options.clock->Monotonic() + std::chrono::milliseconds(expiry - now);

  Frame opening_expected = record.binding;
  opening_expected.Flags = kIngressFlagOpening;
  Result<Frame> opening = machineservice::readBootstrapFrame(*ingress, life, deadline);
  if (!opening || !(*opening == opening_expected) || options.tick() >= expiry) {
    return refuse_both(ErrAuthorityRefused());
  }
  Result<std::unique_ptr<StreamConnector>> connector = options.authenticate(*ingress, record.link);
  if (!connector) return refuse_both(connector.error());
  if (!*connector || !(*connector)->claim() || life.Done()) return refuse_both(ErrAuthorityRefused());

  std::shared_ptr<StreamWorkerHandoff> h(new StreamWorkerHandoff());
  h->o_ = std::move(options);
  h->binding_ = record.binding;
  h->connector_ = record.link;
  h->pixel_binding_ = record.pixels;
  h->section_ = std::move(taken.section);
  h->ingress_ = std::move(ingress);
  h->setup_expires_ = expiry;
  h->setup_deadline_ = deadline;

  StreamWorkerSupervision::Options so;
  so.pipe = std::move(taken.supervision);
  so.binding = record.binding;
  so.expires = expiry;
  so.broker_alive = h->o_.broker_alive;
  so.tick = h->o_.tick;
  so.clock = h->o_.clock;
  platform::PipeHandle* raw_ingress = h->ingress_.get();
  std::atomic<bool>* closed = &h->closed_;
  // The supervision's own end (a lapsed lease, a silent broker, a frame out of rule) fences the
  // whole hand-off.
  so.fenced = [raw_ingress, closed] {
    closed->store(true);
    (void)raw_ingress->Close();
  };
  h->supervision_ = StreamWorkerSupervision::Start(std::move(so));
  StreamWorkerHandoff* raw = h.get();
  h->stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      life.StopToken(), std::function<void()>([raw] { raw->fence(); }));
  return h;
}

StreamWorkerHandoff::~StreamWorkerHandoff() {
  stop_.reset();
  fence();
  if (supervision_) supervision_->Stop();
}

void StreamWorkerHandoff::fence() {
  if (supervision_) supervision_->Fence();  // closes the worker pipe and, through its hook, the ingress
  closed_.store(true);
  if (ingress_) (void)ingress_->Close();
}

void StreamWorkerHandoff::FailSecurity() {
  security_failed_.store(true);
  fence();
}

bool StreamWorkerHandoff::SecurityFailed() const {
  return security_failed_.load() || (supervision_ && supervision_->SecurityFailed());
}

bool StreamWorkerHandoff::Current() const {
  std::lock_guard lock(mu_);
  return !closed_.load() && supervision_ && supervision_->Current();
}

WorkerBootstrapState StreamWorkerHandoff::state() const { return static_cast<WorkerBootstrapState>(state_.load()); }

bool StreamWorkerHandoff::InSetup(WorkerBootstrapState want) const {
  return Current() && o_.tick() < setup_expires_ && state() == want;
}

Frame StreamWorkerHandoff::SetupFrame(uint32_t flags) const {
  Frame f = binding_;
  f.Flags = flags;
  f.Sequence = 0;
  f.Value = 0;
  f.Window = 0;
  return f;
}

Status StreamWorkerHandoff::WriteSetup(uint32_t flags, WorkerBootstrapState from, WorkerBootstrapState to) {
  std::lock_guard lock(ingress_read_mu_);
  if (!InSetup(from)) return Fail(ErrAuthorityRefused());
  if (!WriteFrame(*ingress_, SetupFrame(flags))) {
    fence();
    return Fail(ErrAuthorityRefused());
  }
  state_.store(static_cast<uint32_t>(to));
  return Ok();
}

Status StreamWorkerHandoff::Prime() {
  return WriteSetup(kIngressFlagPrime, WorkerBootstrapState::kHandedOver, WorkerBootstrapState::kPrimed);
}

Status StreamWorkerHandoff::Ready() {
  return WriteSetup(kIngressFlagReady, WorkerBootstrapState::kCommitted, WorkerBootstrapState::kReady);
}

Status StreamWorkerHandoff::Commit(const Context& ctx) {
  std::lock_guard lock(ingress_read_mu_);
  if (!InSetup(WorkerBootstrapState::kPrimed)) return Fail(ErrAuthorityRefused());
  Result<Frame> commit = machineservice::readBootstrapFrame(*ingress_, ctx, setup_deadline_);
  if (!commit || !(*commit == SetupFrame(kIngressFlagCommit)) || !Current()) {
    fence();
    return Fail(ErrAuthorityRefused());
  }
  if (o_.tick() >= setup_expires_) {
    fence();
    return Fail(ErrAuthorityRefused());
  }
  Result<std::unique_ptr<StreamConnector>> connector = o_.authenticate(*ingress_, connector_);
  if (!connector) return Fail(connector.error());
  if (!*connector || !(*connector)->claim()) return Fail(ErrAuthorityRefused());
  state_.store(static_cast<uint32_t>(WorkerBootstrapState::kCommitted));
  return Ok();
}

Status StreamWorkerHandoff::ConnectorMessage(size_t maximum,
                                             const std::function<Status(StreamConnector&, ByteView)>& handler) {
  std::lock_guard lock(ingress_read_mu_);
  if (!Current() || state() != WorkerBootstrapState::kReady || maximum < 1 || maximum > kMaxConnectorMessage ||
      !handler) {
    return Fail(authority::ErrStreamSessionRetired());
  }
  Secret buf = Secret::Zeroed(maximum);
  Result<platform::PipeMessage> m = ingress_->Read(buf.Mutable(), Context::Background(*o_.clock), platform::kWaitForever);
  if (!m) {
    const Error& err = m.error();
    if (!closed_.load() && !authority::IsStreamSessionDisconnect(err) &&
        !platform::IsWinError(err, platform::kErrorTimeout)) {
      FailSecurity();
    }
    return Fail(err);
  }
  if (!Current()) return Fail(authority::ErrStreamSessionRetired());
  Result<std::unique_ptr<StreamConnector>> connector = o_.authenticate(*ingress_, connector_);
  if (!connector || !*connector) {
    FailSecurity();
    return Fail(connector ? ErrAuthorityRefused() : connector.error());
  }
  Status handled = handler(**connector, buf.View().first(m->size));
  buf.Wipe();
  return handled;
}

Status StreamWorkerHandoff::Report(ByteView bytes) {
  if (!Current() || bytes.size() > kMaxConnectorMessage) return Fail(ErrAuthorityRefused());
  if (!ingress_->Write(bytes, Context::Background(*o_.clock), kIngressWriteLimit)) return Fail(ErrAuthorityRefused());
  return Ok();
}

Result<WorkerPixels> StreamWorkerHandoff::Pixels() {
  if (!Current() || !o_.worker_token()) return Fail(ErrAuthorityRefused());
  return WorkerPixels{section_.get(), pixel_binding_};
}

Status StreamWorkerHandoff::Connection(const Context& ctx, uint64_t kind, uint32_t value,
                                       const std::array<uint8_t, 16>& id, uint32_t p1, uint32_t p2, uint32_t p3) {
  if (!Current()) return Fail(ErrAuthorityRefused());
  return supervision_->Connection(ctx, kind, value, id, p1, p2, p3);
}

Status StreamWorkerHandoff::Close(const Context& ctx) {
  stop_.reset();
  fence();
  // Both pipes are closed, so the supervision's reader ends at once; Stop joins it and the
  // watchdog.
  supervision_->Stop();
  if (ctx.Done()) return Fail(ErrAuthorityRefused());
  std::lock_guard lock(mu_);
  section_.Reset();
  if (!ingress_->Close()) return Fail(ErrAuthorityRefused());
  return Ok();
}

}  // namespace kiv::host::streamworker
