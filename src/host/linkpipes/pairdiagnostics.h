// Pairing diagnostics: the pairing step a failure happened at (its text the pairing UI code),
// rate-limited failure events, an opt-in trace of the Import pipe's stages, and the progress trace
// of one pairing stream. Every event is 606 in the Application log; callers never wait for the
// log, and a full queue drops what does not fit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "host/authority/authority.h"
#include "host/authority/offcause.h"
#include "platform/eventlog/eventlog.h"

namespace kiv::host::linkpipes {

using host::authority::OFFCause;

// Tags the cause with a pairing step: the first step tagged wins; a step outside the vocabulary
// is "pair-manager-worker", and an IPC failure whose check is itself a pairing step names the
// step; no cause is the machine sharing refusal.
Error PairError(std::string_view step, const std::optional<Error>& cause);
// True for the 37 words of the pairing step vocabulary.
bool PairStep(std::string_view step);

inline constexpr size_t kPairFailureReports = 8;
inline constexpr size_t kPairStageQueue = 32;
inline constexpr size_t kPairStreamQueue = 16;

// The process's pairing event reports: the failure table, the stage queue and the stream report
// queue, each queue with one writer task started on first use.
class PairDiagnostics {
 public:
  // debug: the start-up value of KIV_HOST_PROOF_DEBUG is exactly "1".
  PairDiagnostics(Clock& clock, std::shared_ptr<const platform::EventLog> log, bool debug);
  ~PairDiagnostics();
  PairDiagnostics(const PairDiagnostics&) = delete;
  PairDiagnostics& operator=(const PairDiagnostics&) = delete;

  // Sources "RUZOzar" and "KIVHostPreview" only; at most 8 times per source and code, never
  // twice within 2 s.
  void ReportPairFailure(std::string_view source, const Error& err);
  void ReportPairPipeStage(std::string_view stage, const std::optional<Error>& err,
                           const host::authority::MigrationTicket& ticket);
  void ReportPairStream(const OFFCause& cause);

  // Test hook: returns once both queues are empty and their writers idle.
  void Flush();

 private:
  struct Queue;
  void Offer(Queue& q, std::function<void()> write, size_t limit);

  Clock* clock_;
  std::shared_ptr<const platform::EventLog> log_;
  bool debug_;
  std::mutex table_mu_;
  struct Entry {
    std::optional<MonoTime> last;
    size_t count = 0;
  };
  std::map<std::string, Entry> table_;
  std::unique_ptr<Queue> stages_;
  std::unique_ptr<Queue> streams_;
};

// The pipe stage vocabulary (27 words).
bool PairPipeStage(std::string_view stage);
// The stage line; attempt from the first 8 bytes of SHA-256 of the ticket id.
std::string PairPipeStageLine(std::string_view stage, const std::optional<Error>& err,
                              const host::authority::MigrationTicket& ticket, Time now);

// The process-wide reports: installed once at start-up with the event log (KIV_HOST_PROOF_DEBUG
// read then, from the process's start-up environment); before that, nothing is written.
void InstallPairDiagnostics(std::shared_ptr<const platform::EventLog> log);
void ReportPairFailure(std::string_view source, const Error& err);
void ReportPairPipeStage(std::string_view stage, const std::optional<Error>& err,
                         const host::authority::MigrationTicket& ticket);
void ReportPairStream(const OFFCause& cause);

// The progress trace of one pairing stream: "pending" 1.5 s after it began (unless finished),
// "pending" on each of the first 32 stage changes on the service side, and "terminal" once.
class PairStreamTrace : public std::enable_shared_from_this<PairStreamTrace> {
 public:
  using Report = std::function<void(const OFFCause&)>;
  static std::shared_ptr<PairStreamTrace> New(std::string_view side, Report report, Clock& clock = SystemClock());
  ~PairStreamTrace();

  void Stage(std::string_view stage);
  // An end-of-stream error counts as none.
  void Finish(const std::optional<Error>& err);

  // The stage callback other code is handed.
  std::function<void(std::string_view)> StageCallback();

 private:
  PairStreamTrace(std::string_view side, Report report, Clock& clock);
  void Emit(std::string_view kind, const std::optional<Error>& err);  // under mu_

  std::mutex mu_;
  Clock* clock_;
  MonoTime started_;
  std::optional<MonoTime> io_started_;
  std::string side_;
  std::string stage_;
  std::string operation_;
  uint64_t records_ = 0;
  bool done_ = false;
  bool wrote_ = false;
  uint32_t progress_ = 0;
  std::shared_ptr<Timer> timer_;
  Report report_;
};

// The trace's words: 33 stages; any other is "unknown".
std::string_view PairTraceStage(std::string_view stage);

}  // namespace kiv::host::linkpipes
