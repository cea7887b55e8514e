#include "host/streamworker/supervision.h"

#include <stop_token>

#include "base/crypto/crypto.h"
#include "host/authority/authority.h"
#include "host/machineservice/refusal.h"
#include "host/streamtypes/recordbytes.h"
#include "host/streamtypes/workerrecords.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamworker {

namespace {

using machineservice::ErrAuthorityRefused;
using machineservice::Frame;

std::pair<Context, Canceler> LifeOn(Clock& clock) { return WithCancel(Context::Background(clock)); }

}  // namespace

StreamWorkerSupervision::StreamWorkerSupervision(Options options)
    : o_(std::move(options)), life_(LifeOn(*o_.clock)), expires_(o_.expires) {}

std::shared_ptr<StreamWorkerSupervision> StreamWorkerSupervision::Start(Options options) {
  std::shared_ptr<StreamWorkerSupervision> s(new StreamWorkerSupervision(std::move(options)));
  s->reader_ = std::thread([raw = s.get()] { raw->Read(); });
  s->watchdog_ = std::thread([raw = s.get()] { raw->Watch(); });
  return s;
}

StreamWorkerSupervision::~StreamWorkerSupervision() { Stop(); }

void StreamWorkerSupervision::Stop() {
  std::call_once(stopped_, [&] {
    Fence();
    if (reader_.joinable()) reader_.join();
    if (watchdog_.joinable()) watchdog_.join();
  });
}

bool StreamWorkerSupervision::Current() const {
  if (closed_.load() || !o_.pipe || !o_.tick || !o_.broker_alive) return false;
  if (o_.tick() >= expires_.load()) return false;
  return o_.broker_alive();
}

void StreamWorkerSupervision::Fence() {
  if (closed_.exchange(true)) return;
  life_.second();
  (void)o_.pipe->Close();
  if (o_.fenced) o_.fenced();
  std::lock_guard lock(pending_mu_);
  pending_cv_.notify_all();
}

void StreamWorkerSupervision::FailSecurity() {
  security_failed_.store(true);
  Fence();
}

bool StreamWorkerSupervision::Accept(const Frame& frame) {
  if (frame.Flags == streamtypes::kStreamFlagWorkerRequest) {
    std::lock_guard lock(pending_mu_);
    if (!pending_ || reply_) return false;
    Frame expect = *pending_;
    expect.Window = frame.Window;
    if (!(frame == expect) || frame.Window > 1) return false;
    reply_ = frame;
    pending_cv_.notify_all();
    return true;
  }
  Frame lease = o_.binding;
  lease.Flags = streamtypes::kStreamFlagSupervision;
  lease.Sequence = 0;
  lease.Window = 0;
  lease.Value = frame.Value;
  if (!(frame == lease)) return false;
  const uint64_t now = o_.tick();
  const uint64_t v = frame.Value;
  if (v <= now || v - now > kLeaseAheadMax || v <= expires_.load()) return false;
  expires_.store(v);
  return true;
}

void StreamWorkerSupervision::Read() {
  std::array<std::byte, machineservice::kFrameSize> buf;
  while (true) {
    Result<platform::PipeMessage> m = o_.pipe->Read(buf, life_.first, kSupervisionReadLimit);
    if (!m) {
      const Error& err = m.error();
      if (!closed_.load() && !platform::IsWinError(err, platform::kErrorTimeout) &&
          !authority::IsStreamSessionDisconnect(err)) {
        security_failed_.store(true);
      }
      break;
    }
    if (!Current()) break;
    Result<Frame> frame = machineservice::Decode(ByteView(buf.data(), m->size));
    if (!frame || !Accept(*frame)) {
      security_failed_.store(true);
      break;
    }
  }
  Fence();
  done_.Fire();
  std::lock_guard lock(pending_mu_);
  pending_cv_.notify_all();
}

void StreamWorkerSupervision::Watch() {
  while (!closed_.load() && life_.first.Sleep(kWatchdogInterval)) {
    if (!Current()) {
      Fence();
      return;
    }
  }
}

Status StreamWorkerSupervision::Connection(const Context& ctx, uint64_t kind, uint32_t value,
                                           const std::array<uint8_t, 16>& id, uint32_t p1, uint32_t p2, uint32_t p3) {
  if (ctx.Done() || kind < 1 || kind > 6 || streamtypes::wire::AllZero(id)) return Fail(ErrAuthorityRefused());
  std::unique_lock rpc(rpc_mu_, std::try_to_lock);
  while (!rpc.owns_lock()) {
    if (!ctx.Sleep(kRequestRetry)) return Fail(ErrAuthorityRefused());
    rpc.try_lock();
  }
  if (ctx.Done() || !Current() || rpc_sequence_ == UINT64_MAX) return Fail(ErrAuthorityRefused());
  Frame request = o_.binding;
  request.Flags = streamtypes::kStreamFlagWorkerRequest;
  request.Window = 0;
  request.Value = kind;
  const Bytes drawn = crypto::RandomBytes(request.RequestID.size());
  if (drawn.size() != request.RequestID.size()) return Fail(ErrAuthorityRefused());
  for (size_t i = 0; i < drawn.size(); ++i) request.RequestID[i] = std::to_integer<uint8_t>(drawn[i]);
  if (streamtypes::wire::AllZero(request.RequestID)) return Fail(ErrAuthorityRefused());
  request.Sequence = ++rpc_sequence_;
  {
    std::lock_guard lock(pending_mu_);
    pending_ = request;
    reply_.reset();
  }
  struct Clear {
    StreamWorkerSupervision* s;
    ~Clear() {
      std::lock_guard lock(s->pending_mu_);
      s->pending_.reset();
      s->reply_.reset();
    }
  } clear{this};
  // The end of the request's context while it is outstanding fences the hand-off.
  std::stop_callback hook(ctx.StopToken(), [this] { Fence(); });

  streamtypes::StreamWorkerRequest body;
  body.target = id;
  body.inputKind = value;
  body.input = {p1, p2, p3};
  const auto frame_bytes = request.Encode();
  const auto record = streamtypes::EncodeStreamWorkerRequest(body);
  if (!o_.pipe->Write(ByteView(frame_bytes), ctx, kRequestWriteLimit) ||
      !o_.pipe->Write(record.View(), ctx, kRequestWriteLimit)) {
    Fence();
    return Fail(ErrAuthorityRefused());
  }
  std::unique_lock lock(pending_mu_);
  Status waited = ctx.Wait(lock, pending_cv_, [&] { return reply_.has_value() || done_.Fired() || closed_.load(); });
  if (!waited) {
    lock.unlock();
    Fence();
    return Fail(ErrAuthorityRefused());
  }
  const bool done = reply_ && reply_->Window == 1;
  lock.unlock();
  if (!done || !Current() || ctx.Done()) return Fail(ErrAuthorityRefused());
  return Ok();
}

}  // namespace kiv::host::streamworker
