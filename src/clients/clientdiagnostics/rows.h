// Connection trace rows: one user operation (a connection admission, a profile deletion, a
// sign-in restore ...) gets a trace number that travels in its contexts, and the components on
// its path record bounded, range-checked rows about what they saw. Rows are numbers and flags
// only, never a profile id, host or user name. One writer task writes them as JSON lines to a
// private file (created new, exclusively, mode 0600), at most 8,192 a process; after the 8,192nd
// the file ends with "client.boundary exhausted=true" and the sink closes for good. A producer
// never blocks: a full queue (128 rows) costs one count, carried by every later row.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/sync/queue.h"
#include "base/sync/worker_group.h"

namespace kiv::clients::clientdiagnostics {

inline constexpr size_t kRowQueueCapacity = 128;
inline constexpr uint64_t kMaxRows = 8192;
inline constexpr uint64_t kMaxExact = 9007199254740991;  // 2^53 - 1
inline constexpr std::string_view kPathVariable = "KIV_CLIENT_BOUNDARY_DIAGNOSTIC_FILE";

// Trace kinds: 1 profile deletion, 2 task listing, 3 connection admission, 4 sign-in restore,
// 5 account custody retirement or revocation.
struct Trace {
  uint64_t attempt = 0;
  uint8_t operation = 0;
};

// One boundary row. Record fills UTCMS, OmittedTotal, Attempt, ObservedMS and Operation.
struct Row {
  int64_t UTCMS = 0;
  uint64_t OmittedTotal = 0;
  uint8_t Expiry = 0;  // 0..5
  bool EpochChanged = false;
  bool CorrelationKnown = false;
  bool PrincipalEqual = false;
  bool PinEqual = false;
  uint8_t Presence = 0;  // 0..2
  uint64_t RelatedAttempt = 0;  // left out when 0
  uint64_t CapturedEpoch = 0;   // left out when 0
  uint64_t CurrentEpoch = 0;    // left out when 0
  bool VaultUnlocked = false;
  uint64_t Attempt = 0;
  uint64_t ObservedMS = 0;
  uint8_t Operation = 0;
  uint8_t Stage = 0;   // 1..31
  uint8_t Cause = 0;   // 0..29
  uint8_t Error = 0;   // 0..14
  uint64_t Expected = 0;  // at most 2^53 - 1
  uint64_t Current = 0;   // at most 2^53 - 1
  bool CommitKnown = false;
  bool Tombstoned = false;
  uint8_t PinState = 0;  // 0..4
  uint8_t Cleanup = 0;   // 0..4
};

// The row's compact JSON, members in their fixed order.
std::string EncodeRow(const Row& row);

// The row state of one process: trace numbers, the queue, the drop count and the sink.
class BoundaryRows {
 public:
  struct Options {
    std::string path;  // the sink file; empty: the variable, else the temporary directory's default
    std::function<void(std::string_view)> stderr_write;  // defaults to standard error
  };
  explicit BoundaryRows(Options options, Clock& clock = SystemClock());
  BoundaryRows(const BoundaryRows&) = delete;
  BoundaryRows& operator=(const BoundaryRows&) = delete;
  ~BoundaryRows();

  // ctx itself when it carries a trace; else a child carrying a new trace of `operation`.
  Context With(const Context* ctx, uint8_t operation);
  void Record(const Context* ctx, Row row);
  uint64_t Dropped() const { return dropped_.load(); }
  bool SinkClosed() const { return closed_.load(); }

 private:
  void Run(const Context& ctx);
  void Unavailable();

  Options options_;
  Clock& clock_;
  const MonoTime start_;
  std::atomic<uint64_t> traces_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
  sync::BoundedQueue<Row> queue_{kRowQueueCapacity};
  sync::WorkerGroup task_;  // last: joined first
};

// The default sink path: the variable when set and not empty, else
// "<temporary directory>/kiv-connect-client-boundary-<pid>.log".
std::string DefaultPath();

// Carry: dst with src's trace added (dst unchanged when src is absent or carries none).
Context Carry(const Context& dst, const Context* src);
// The carried trace number, 0 when none.
uint64_t Attempt(const Context* ctx);
// 1 without a deadline (the zero time), 2 when expired, 3 under 60 s, 4 under 300 s, else 5.
uint8_t ExpiryBucket(Time now, Time deadline);

// The process's rows (the writer task starts on first use).
BoundaryRows& ProcessRows();
inline Context With(const Context* ctx, uint8_t operation) { return ProcessRows().With(ctx, operation); }
inline void Record(const Context* ctx, const Row& row) { ProcessRows().Record(ctx, row); }

}  // namespace kiv::clients::clientdiagnostics
