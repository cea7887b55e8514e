#include "host/machineservice/streamreads.h"

#include "host/machineservice/refusal.h"

namespace kiv::host::machineservice {

namespace {

bool DeadlinePassed(const Context& ctx) {
  auto deadline = ctx.Deadline();
  return deadline && ctx.clock().Monotonic() >= *deadline;
}

Result<Bytes> ReadOnce(platform::PipeHandle& pipe, const Context& ctx, size_t max_length, Duration max_wait) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto deadline = ctx.Deadline();
  if (!deadline || max_length < 1 || max_length > kMaxStreamMessage || pipe.Closed()) {
    return Fail(ErrAuthorityRefused());
  }
  const MonoTime now = ctx.clock().Monotonic();
  if (*deadline - now > max_wait) return Fail(ErrAuthorityRefused());
  if (now >= *deadline) return Fail(DeadlineExceeded());
  Bytes buf(max_length);
  auto m = pipe.Read(buf, ctx, *deadline - now);
  if (auto err = ctx.Err()) return Fail(*err);
  if (DeadlinePassed(ctx)) return Fail(DeadlineExceeded());
  if (!m) return Fail(m.error());
  if (m->size == 0 || m->size > max_length) return Fail(ErrAuthorityRefused());
  buf.resize(m->size);
  return buf;
}

}  // namespace

Result<Bytes> readStreamMessage(platform::PipeHandle& pipe, const Context& ctx, size_t max_length, Duration max_wait) {
  Result<Bytes> r = ReadOnce(pipe, ctx, max_length, max_wait);
  if (!r) (void)pipe.Close();
  return r;
}

Result<Frame> readBootstrapFrame(platform::PipeHandle& pipe, const Context& ctx, MonoTime deadline) {
  auto [bounded, cancel] = WithDeadline(ctx, deadline);
  auto bytes = readStreamMessage(pipe, bounded, kFrameSize, std::chrono::seconds(5));
  if (!bytes) return Fail(bytes.error());
  return Decode(*bytes);
}

}  // namespace kiv::host::machineservice
