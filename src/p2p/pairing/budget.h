// The durable count of unattended-password attempts. A remote user can guess at the unattended
// password, so every attempt is counted in the file "unattended-attempt-budget.v1" before the
// password is proven, and five failures in a row lock the password out for 900 s. The count
// belongs to one password generation: a new password starts clean. An attempt that was debited
// and never settled (the process ended in between) is recovered as a failure at the next open.
//
// Each operation reads the file afresh and writes it through a temporary file moved over it in
// one step, so a crash leaves the old count or the new one. A clock that runs backwards (against
// the last reading or the time in the file) or a failed write puts the budget in its failed
// state, where every operation refuses until a new budget is opened.
//
// One lock guards each operation from load to write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/json/record.h"

namespace kiv::p2p::pairing {

inline constexpr std::string_view kAttemptBudgetFileName = "unattended-attempt-budget.v1";
inline constexpr std::string_view kAttemptBudgetTempPrefix = ".unattended-attempts-";
inline constexpr std::uint64_t kAttemptBudgetFailures = 5;
inline constexpr std::int64_t kAttemptLockoutSeconds = 900;
inline constexpr std::int64_t kLockoutHistorySeconds = 86'400;
// The file holds a few numbers and at most one lockout start per 900 s of a day.
inline constexpr std::size_t kMaxAttemptBudgetBytes = 64 * 1024;

const Error& ErrUnattendedPasswordLocked();   // "p2p/pairing: unattended password locked"
const Error& ErrConnectFactorBusy();          // "p2p/pairing: connect factor busy"
const Error& ErrAttemptStoreUnavailable();    // "p2p/pairing: unattended attempt store unavailable"

// The file's one object, written compact in this member order.
struct unattendedBudgetRecord {
  std::int64_t V = 1;
  std::uint64_t Generation = 0;
  std::uint64_t consecutive_failures = 0;
  std::uint64_t pending_debits = 0;
  std::int64_t last_observed_unix = 0;
  std::int64_t next_attempt_unix = 0;
  std::int64_t locked_until_unix = 0;
  std::optional<std::vector<std::int64_t>> lockout_starts;  // null until a lockout starts
  bool local_unlock_required = false;  // always written false; read and ignored

  bool operator==(const unattendedBudgetRecord&) const = default;
  static const json::Table<unattendedBudgetRecord>& JsonTable();
};

// Exactly one object with exactly these members and nothing after it; anything else is
// ErrAttemptStoreUnavailable.
Result<unattendedBudgetRecord> DecodeAttemptBudgetRecord(std::string_view text);
std::string EncodeAttemptBudgetRecord(const unattendedBudgetRecord& record);

class DurableUnattendedAttemptBudget {
 public:
  DurableUnattendedAttemptBudget(const DurableUnattendedAttemptBudget&) = delete;
  DurableUnattendedAttemptBudget& operator=(const DurableUnattendedAttemptBudget&) = delete;

  // Whether an unattended start may go on: ErrUnattendedPasswordLocked during a lockout. Writes
  // nothing.
  Status check(std::uint64_t generation);
  // Counts one attempt as failed before the password is proven. ErrUnattendedPasswordLocked
  // during a lockout, or when five failures stand (which starts the lockout);
  // ErrConnectFactorBusy within the second after the previous debit, and while another debited
  // attempt is unsettled (the one success may take back is then unclear). Neither refusal counts.
  Status debit(std::uint64_t generation);
  // Settles a debited attempt as failed; the fifth failure starts the lockout. When the record
  // cannot be read, the settlement is kept and applied with the next record read.
  Status fail(std::uint64_t generation);
  // Settles the one debited attempt as proven and clears the count; refused (store unavailable)
  // unless exactly one attempt is pending and no lockout runs.
  Status success(std::uint64_t generation);

  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<DurableUnattendedAttemptBudget>> OpenDurableUnattendedAttemptBudget(
      std::string path, const Clock* clock);
  DurableUnattendedAttemptBudget(std::string path, const Clock* clock) : path_(std::move(path)), clock_(clock) {}

  // The file's record, for this generation, with an ended lockout cleared.
  Result<unattendedBudgetRecord> loadOrNew(std::uint64_t generation);
  // The clock in whole Unix seconds, checked against the last reading and the record.
  Result<std::int64_t> ReadClockLocked(const unattendedBudgetRecord& record);
  Result<std::int64_t> LoadLocked(std::uint64_t generation, unattendedBudgetRecord& record);
  Status WriteLocked(const unattendedBudgetRecord& record);
  Status Unavailable();

  std::mutex mu_;
  const std::string path_;
  const Clock* const clock_;
  Time last_;
  bool bad_ = false;
  // Failures settled while the record could not be read, for this generation.
  std::uint64_t owed_failures_ = 0;
  std::uint64_t owed_generation_ = 0;
};

// Opens the budget on `path` (the link state folder's kAttemptBudgetFileName) and recovers the
// attempts a previous process left unsettled. An empty path, no clock, an unreadable or corrupt
// file, or a failed recovery is ErrAttemptStoreUnavailable (a recovery's write error appended).
Result<std::unique_ptr<DurableUnattendedAttemptBudget>> OpenDurableUnattendedAttemptBudget(std::string path,
                                                                                           const Clock* clock);

}  // namespace kiv::p2p::pairing
