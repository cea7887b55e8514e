#include "p2p/pairingdiagnostics/trace.h"

#include <fmt/format.h>

#include "base/timefmt/timefmt.h"

namespace kiv::p2p::pairingdiagnostics {
namespace {

// The key under which a context carries the trace.
const char kTraceKey = 0;

std::int64_t WholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();  // toward zero
}

}  // namespace

std::string_view ModeText(Mode m) {
  switch (m) {
    case Mode::kLegacy: return "legacy";
    case Mode::kAccessDevice: return "access-device";
  }
  return "unknown";
}

Trace::Trace(Clock& clock, std::uint64_t attempt, std::uint64_t generation, Sink* sink)
    : start_(clock.Now()),
      start_mono_(clock.Monotonic()),
      attempt_(attempt),
      generation_(generation),
      clock_(&clock),
      sink_(sink) {}

Context With(const Context& ctx, std::shared_ptr<Trace> trace) {
  return WithValue(ctx, &kTraceKey, std::move(trace));
}

std::shared_ptr<Trace> From(const Context& ctx) {
  return std::static_pointer_cast<Trace>(ctx.Value(&kTraceKey));
}

void SetMode(const Trace* t, Mode m) {
  if (t == nullptr || static_cast<std::uint32_t>(m) > 2) return;
  t->mode_.store(static_cast<std::uint32_t>(m));
}

void Step(const Trace* t, Stage s) {
  if (t == nullptr) return;
  t->pending_.store(static_cast<std::uint32_t>(s));
  Row row;
  row.Stage = s;
  row.Result = Result::kBegun;
  Record(t, row);
}

void End(const Trace* t, Stage s, Result r, Code c) {
  if (t == nullptr) return;
  Row row;
  row.Stage = s;
  row.Result = r;
  row.Code = c;
  Record(t, row);
}

void Timer(const Trace* t, TimerSource source, Result r, Time deadline) {
  if (t == nullptr) return;
  Row row;
  row.Stage = Stage::kTimerEvent;
  row.Timer = source;
  row.Result = r;
  row.DeadlineUTC = deadline;
  row.RemainingMS = WholeMillis(deadline - t->clock_->Now());
  Record(t, row);
}

void Record(const Trace* t, Row row) {
  if (t == nullptr) return;
  row.UTC = t->clock_->Now();
  row.ElapsedMS = WholeMillis(t->clock_->Monotonic() - t->start_mono_);
  row.Attempt = t->attempt_;
  row.Generation = t->generation_;
  row.Pending = static_cast<Stage>(t->pending_.load());
  row.Mode = static_cast<Mode>(t->mode_.load());
  if (t->sink_ != nullptr) t->sink_->Write(row);
}

std::uint64_t NextReceive(const Trace* t) {
  if (t == nullptr) return 0;
  return t->receive_.fetch_add(1) + 1;
}

std::uint64_t ReceiveSequence(const Trace* t) {
  if (t == nullptr) return 0;
  return t->receive_.load();
}

Frame FrameOf(std::string_view type) {
  if (type == "challenge") return Frame::kChallenge;
  if (type == "pake-b") return Frame::kPakeB;
  if (type == "pake-confirm") return Frame::kPakeConfirm;
  if (type == "pake-payload") return Frame::kPakePayload;
  if (type == "pair-claim-accept") return Frame::kPairClaimAccept;
  if (type == "pair-ok") return Frame::kPairOK;
  if (type == "connect-err") return Frame::kConnectErr;
  return Frame::kOther;
}

std::string RowJSON(const Row& r) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  auto n = [](auto e) { return static_cast<std::uint64_t>(e); };
  std::string out = fmt::format(
      "{{\"mode\":{},\"renderer\":{},\"ui_generation\":{},\"frame\":{},\"backend_code\":{},"
      "\"utc\":\"{}\",\"elapsed_ms\":{},\"attempt\":{},\"generation\":{},\"stage\":{},"
      "\"pending\":{},\"result\":{},\"code\":{},\"timer\":{}",
      n(r.Mode), b(r.Renderer), r.UIGeneration, n(r.Frame), n(r.BackendCode),
      timefmt::Format(r.UTC), r.ElapsedMS, r.Attempt, r.Generation, n(r.Stage), n(r.Pending),
      n(r.Result), n(r.Code), n(r.Timer));
  if (!r.DeadlineUTC.IsZero()) out += fmt::format(",\"deadline_utc\":\"{}\"", timefmt::Format(r.DeadlineUTC));
  out += fmt::format(
      ",\"remaining_ms\":{},\"sequence\":{},\"bytes\":{},\"rendezvous_match\":{},"
      "\"host_match\":{},\"accepted\":{},\"current\":{},\"operation_match\":{},"
      "\"generation_match\":{}}}",
      r.RemainingMS, r.Sequence, r.Bytes, b(r.RendezvousMatch), b(r.HostMatch), b(r.Accepted),
      b(r.Current), b(r.OperationMatch), b(r.GenerationMatch));
  return out;
}

}  // namespace kiv::p2p::pairingdiagnostics
