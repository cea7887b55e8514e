#include "clients/clientdiagnostics/rows.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>

using namespace std::chrono_literals;

namespace kiv::clients::clientdiagnostics {

namespace {

const int kTraceKey = 0;

std::shared_ptr<const Trace> TraceOf(const Context* ctx) {
  if (ctx == nullptr) return nullptr;
  return std::static_pointer_cast<const Trace>(ctx->Value(&kTraceKey));
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool InBounds(const Trace& t, const Row& r) {
  return t.operation >= 1 && t.operation <= 5 && r.Stage >= 1 && r.Stage <= 31 && r.Cause <= 29 && r.Error <= 14 &&
         r.Expiry <= 5 && r.Presence <= 2 && r.PinState <= 4 && r.Cleanup <= 4 && r.Expected <= kMaxExact &&
         r.Current <= kMaxExact;
}

}  // namespace

std::string EncodeRow(const Row& r) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out = fmt::format(
      "{{\"utc_ms\":{},\"omitted_total\":{},\"expiry_bucket\":{},\"epoch_changed\":{},\"correlation_known\":{},"
      "\"principal_equal\":{},\"pin_equal\":{},\"presence\":{}",
      r.UTCMS, r.OmittedTotal, r.Expiry, b(r.EpochChanged), b(r.CorrelationKnown), b(r.PrincipalEqual), b(r.PinEqual),
      r.Presence);
  if (r.RelatedAttempt != 0) out += fmt::format(",\"related_attempt\":{}", r.RelatedAttempt);
  if (r.CapturedEpoch != 0) out += fmt::format(",\"captured_epoch\":{}", r.CapturedEpoch);
  if (r.CurrentEpoch != 0) out += fmt::format(",\"current_epoch\":{}", r.CurrentEpoch);
  out += fmt::format(
      ",\"vault_unlocked\":{},\"attempt\":{},\"observed_ms\":{},\"operation\":{},\"stage\":{},\"cause\":{},"
      "\"error\":{},\"expected\":{},\"current\":{},\"commit_known\":{},\"tombstoned\":{},\"pin_state\":{},"
      "\"cleanup\":{}}}",
      b(r.VaultUnlocked), r.Attempt, r.ObservedMS, r.Operation, r.Stage, r.Cause, r.Error, r.Expected, r.Current,
      b(r.CommitKnown), b(r.Tombstoned), r.PinState, r.Cleanup);
  return out;
}

std::string DefaultPath() {
  const char* set = std::getenv(std::string(kPathVariable).c_str());
  if (set != nullptr && *set != '\0') return set;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return fmt::format("{}/kiv-connect-client-boundary-{}.log", dir, ::getpid());
}

BoundaryRows::BoundaryRows(Options options, Clock& clock)
    : options_(std::move(options)), clock_(clock), start_(clock.Monotonic()), task_(Context::Background(clock)) {
  if (!options_.stderr_write) {
    options_.stderr_write = [](std::string_view text) { (void)WriteAll(STDERR_FILENO, text); };
  }
  task_.Go([this](Context ctx) { Run(ctx); });
}

BoundaryRows::~BoundaryRows() { task_.Close(); }

Context BoundaryRows::With(const Context* ctx, uint8_t operation) {
  Context base = ctx != nullptr ? *ctx : Context::Background(clock_);
  if (TraceOf(&base)) return base;
  uint64_t current = traces_.load();
  do {
    // Trace numbers are never reused: once they have run out, new operations go untraced.
    if (current == std::numeric_limits<uint64_t>::max()) return base;
  } while (!traces_.compare_exchange_weak(current, current + 1));
  return WithValue(base, &kTraceKey, std::make_shared<Trace>(Trace{current + 1, operation}));
}

void BoundaryRows::Record(const Context* ctx, Row row) {
  if (ctx == nullptr || closed_.load()) return;
  std::shared_ptr<const Trace> trace = TraceOf(ctx);
  if (!trace || !InBounds(*trace, row)) return;
  row.UTCMS = clock_.Now().UnixMillis();
  row.OmittedTotal = dropped_.load();
  row.Attempt = trace->attempt;
  row.Operation = trace->operation;
  row.ObservedMS = static_cast<uint64_t>((clock_.Monotonic() - start_).count() / 1'000'000);
  if (!queue_.TrySend(row)) dropped_.fetch_add(1);
}

void BoundaryRows::Unavailable() { options_.stderr_write("client.boundary sink_unavailable=true\n"); }

void BoundaryRows::Run(const Context& ctx) {
  int fd = -1;
  uint64_t seq = 0;
  for (;;) {
    Result<Row> row = queue_.Receive(ctx);
    if (!row) break;
    if (fd < 0) {
      const std::string path = options_.path.empty() ? DefaultPath() : options_.path;
      // New and exclusive, owner-only: an existing file (or a link planted in its place) is
      // never written through.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        Unavailable();
        break;
      }
    }
    ++seq;
    if (!WriteAll(fd, fmt::format("client.boundary seq={} row={}\n", seq, EncodeRow(*row)))) {
      Unavailable();
      break;
    }
    if (seq == kMaxRows) {
      (void)WriteAll(fd, "client.boundary exhausted=true\n");
      break;
    }
  }
  closed_.store(true);
  if (fd >= 0) ::close(fd);
}

Context Carry(const Context& dst, const Context* src) {
  std::shared_ptr<const Trace> trace = TraceOf(src);
  if (!trace) return dst;
  return WithValue(dst, &kTraceKey, std::const_pointer_cast<Trace>(trace));
}

uint64_t Attempt(const Context* ctx) {
  std::shared_ptr<const Trace> trace = TraceOf(ctx);
  return trace ? trace->attempt : 0;
}

uint8_t ExpiryBucket(Time now, Time deadline) {
  if (deadline.IsZero()) return 1;
  const Duration left = deadline - now;
  if (left <= Duration::zero()) return 2;
  if (left < 60s) return 3;
  if (left < 300s) return 4;
  return 5;
}

BoundaryRows& ProcessRows() {
  static BoundaryRows* rows = new BoundaryRows(BoundaryRows::Options{});  // lives for the whole process
  return *rows;
}

}  // namespace kiv::clients::clientdiagnostics
