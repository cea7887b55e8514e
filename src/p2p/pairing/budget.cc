#include "p2p/pairing/budget.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/durable/durable.h"
#include "base/json/json.h"
#include "p2p/durablereplace/durablereplace.h"

namespace kiv::p2p::pairing {

KIV_DEFINE_SENTINEL(ErrUnattendedPasswordLocked, "p2p/pairing: unattended password locked")
KIV_DEFINE_SENTINEL(ErrConnectFactorBusy, "p2p/pairing: connect factor busy")
KIV_DEFINE_SENTINEL(ErrAttemptStoreUnavailable, "p2p/pairing: unattended attempt store unavailable")

namespace {

tl::unexpected<Error> StoreUnavailable() { return Fail(ErrAttemptStoreUnavailable()); }

Error SysError(std::string_view what, int e) {
  return Error::New(std::string(what) + ": " + std::generic_category().message(e)).WithPayload(durable::OsError{e});
}

// Keeps the lockout starts of the last day, then starts one at now.
void StartLockout(unattendedBudgetRecord& r, std::int64_t now) {
  std::vector<std::int64_t> kept;
  if (r.lockout_starts) {
    for (std::int64_t t : *r.lockout_starts) {
      if (t >= now - kLockoutHistorySeconds) kept.push_back(t);
    }
  }
  kept.push_back(now);
  r.lockout_starts = std::move(kept);
  r.locked_until_unix = now + kAttemptLockoutSeconds;
  r.local_unlock_required = false;
}

// The file's record, or nothing when there is no file.
Result<std::optional<unattendedBudgetRecord>> ReadRecord(const std::string& path) {
  Result<Bytes> bytes = durable::ReadFileBounded(path, kMaxAttemptBudgetBytes);
  if (!bytes) {
    if (durable::IsNotFound(bytes.error())) return std::optional<unattendedBudgetRecord>();
    return StoreUnavailable();
  }
  auto record = DecodeAttemptBudgetRecord(AsText(*bytes));
  if (!record) return Fail(record.error());
  return std::optional<unattendedBudgetRecord>(std::move(*record));
}

}  // namespace

const json::Table<unattendedBudgetRecord>& unattendedBudgetRecord::JsonTable() {
  using R = unattendedBudgetRecord;
  static const json::Table<R> table{{
      json::Required("v", &R::V),
      json::Required("generation", &R::Generation),
      json::Required("consecutiveFailures", &R::consecutive_failures),
      json::Required("pendingDebits", &R::pending_debits),
      json::Required("lastObservedUnix", &R::last_observed_unix),
      json::Required("nextAttemptUnix", &R::next_attempt_unix),
      json::Required("lockedUntilUnix", &R::locked_until_unix),
      json::Required("lockoutStarts", &R::lockout_starts),
      json::Required("localUnlockRequired", &R::local_unlock_required),
  }};
  return table;
}

Result<unattendedBudgetRecord> DecodeAttemptBudgetRecord(std::string_view text) {
  auto record = json::DecodeRecord<unattendedBudgetRecord>(
      text, json::Limits(kMaxAttemptBudgetBytes, 2, {json::DepthRule::Scalars::kDoNotCount,
                                                     json::DepthRule::Root::kLevel0}));
  if (!record) return StoreUnavailable();
  return std::move(*record);
}

std::string EncodeAttemptBudgetRecord(const unattendedBudgetRecord& record) {
  unattendedBudgetRecord out = record;
  out.local_unlock_required = false;
  return json::EncodeRecord(out, json::WriteOptions{});
}

Result<std::unique_ptr<DurableUnattendedAttemptBudget>> OpenDurableUnattendedAttemptBudget(std::string path,
                                                                                           const Clock* clock) {
  if (path.empty() || clock == nullptr) return StoreUnavailable();
  auto read = ReadRecord(path);
  if (!read) return Fail(read.error());
  std::unique_ptr<DurableUnattendedAttemptBudget> budget(new DurableUnattendedAttemptBudget(std::move(path), clock));
  if (*read && (*read)->pending_debits != 0) {
    // A previous process debited attempts and ended before settling them: they failed.
    std::lock_guard lock(budget->mu_);
    unattendedBudgetRecord r = **read;
    auto now = budget->ReadClockLocked(r);
    if (!now) return Fail(now.error());
    r.pending_debits = 0;
    r.last_observed_unix = *now;
    if (r.consecutive_failures >= kAttemptBudgetFailures && *now >= r.locked_until_unix) StartLockout(r, *now);
    if (Status s = budget->WriteLocked(r); !s) return Fail(s.error());
  }
  return budget;
}

Status DurableUnattendedAttemptBudget::Unavailable() { return StoreUnavailable(); }

Result<unattendedBudgetRecord> DurableUnattendedAttemptBudget::loadOrNew(std::uint64_t generation) {
  auto read = ReadRecord(path_);
  if (!read) return StoreUnavailable();
  if (!*read) {
    unattendedBudgetRecord fresh;
    fresh.Generation = generation;
    if (generation == 0) return StoreUnavailable();
    return fresh;
  }
  unattendedBudgetRecord r = std::move(**read);
  if (r.V != 1 || generation == 0) return StoreUnavailable();
  if (r.Generation != generation) {
    unattendedBudgetRecord fresh;
    fresh.Generation = generation;
    fresh.last_observed_unix = r.last_observed_unix;
    return fresh;
  }
  r.local_unlock_required = false;
  if (r.locked_until_unix > 0 && clock_->Now().UnixSeconds() >= r.locked_until_unix) {
    r.locked_until_unix = 0;
    r.consecutive_failures = 0;
    r.pending_debits = 0;
  }
  return r;
}

Result<std::int64_t> DurableUnattendedAttemptBudget::ReadClockLocked(const unattendedBudgetRecord& record) {
  if (bad_) return StoreUnavailable();
  const Time t = clock_->Now();
  if (t.IsZero() || (!last_.IsZero() && t < last_)) {
    bad_ = true;
    return StoreUnavailable();
  }
  const std::int64_t u = t.UnixSeconds();
  if (u < 0 || (record.last_observed_unix != 0 && u < record.last_observed_unix)) {
    bad_ = true;
    return StoreUnavailable();
  }
  last_ = t;
  return u;
}

Result<std::int64_t> DurableUnattendedAttemptBudget::LoadLocked(std::uint64_t generation,
                                                                unattendedBudgetRecord& record) {
  auto loaded = loadOrNew(generation);
  if (!loaded) return Fail(loaded.error());
  record = std::move(*loaded);
  auto now = ReadClockLocked(record);
  if (!now) return now;
  // Settlements owed from reads that failed are applied to every record read until one is written.
  if (owed_failures_ != 0 && owed_generation_ == generation && record.Generation == generation) {
    for (std::uint64_t i = 0; i < owed_failures_ && record.pending_debits > 0; ++i) record.pending_debits -= 1;
    if (record.consecutive_failures >= kAttemptBudgetFailures && *now >= record.locked_until_unix) {
      StartLockout(record, *now);
    }
  }
  return now;
}

Status DurableUnattendedAttemptBudget::check(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  unattendedBudgetRecord r;
  auto now = LoadLocked(generation, r);
  if (!now) return Unavailable();
  if (*now < r.locked_until_unix) return Fail(ErrUnattendedPasswordLocked());
  return Ok();
}

Status DurableUnattendedAttemptBudget::debit(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  unattendedBudgetRecord r;
  auto now = LoadLocked(generation, r);
  if (!now) return Unavailable();
  if (*now < r.locked_until_unix) return Fail(ErrUnattendedPasswordLocked());
  // A second attempt in flight would leave success unable to tell which one it takes back: one
  // at a time, the other is turned away uncounted as it would be within the same second.
  if (*now < r.next_attempt_unix || r.pending_debits != 0) return Fail(ErrConnectFactorBusy());
  if (r.consecutive_failures < kAttemptBudgetFailures) {
    r.V = 1;
    r.Generation = generation;
    r.last_observed_unix = *now;
    r.next_attempt_unix = *now + 1;
    r.consecutive_failures += 1;
    r.pending_debits += 1;
    return WriteLocked(r);
  }
  StartLockout(r, *now);
  if (Status s = WriteLocked(r); !s) return s;
  return Fail(ErrUnattendedPasswordLocked());
}

Status DurableUnattendedAttemptBudget::fail(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  unattendedBudgetRecord r;
  auto now = LoadLocked(generation, r);
  if (!now) {
    // The attempt was counted when it was debited; only its settlement is owed. Kept in memory
    // until a record of this generation can be read again, it never leaves the debit pending
    // (which would hold every later attempt busy until the process restarts).
    if (!bad_ && generation != 0) {
      if (owed_generation_ != generation) owed_failures_ = 0;
      owed_generation_ = generation;
      owed_failures_ += 1;
    }
    return Unavailable();
  }
  r.last_observed_unix = *now;
  if (r.pending_debits > 0) r.pending_debits -= 1;
  if (r.consecutive_failures >= kAttemptBudgetFailures && *now >= r.locked_until_unix) StartLockout(r, *now);
  return WriteLocked(r);
}

Status DurableUnattendedAttemptBudget::success(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  unattendedBudgetRecord r;
  auto now = LoadLocked(generation, r);
  if (!now) return Unavailable();
  if (r.pending_debits != 1 || r.consecutive_failures > kAttemptBudgetFailures || *now < r.locked_until_unix) {
    return Unavailable();
  }
  r.last_observed_unix = *now;
  r.consecutive_failures = 0;
  r.pending_debits = 0;
  return WriteLocked(r);
}

Status DurableUnattendedAttemptBudget::WriteLocked(const unattendedBudgetRecord& record) {
  if (bad_) return Unavailable();
  auto failed = [this](const Error& e) -> Status {
    bad_ = true;
    return Fail(Error::Wrap("", ErrAttemptStoreUnavailable(), ": " + e.Text()).Because(e));
  };
  const std::string text = EncodeAttemptBudgetRecord(record);
  const std::filesystem::path target(path_);
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return failed(SysError("mkdir " + folder, ec.value()));
    if (::chmod(folder.c_str(), 0700) != 0) return failed(SysError("chmod " + folder, errno));
  }
  std::string temp = folder + "/" + std::string(kAttemptBudgetTempPrefix) + "XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return failed(SysError("create " + temp, errno));
  durable::UniqueFd file(fd);
  auto failed_with_temp = [&](const Error& e) -> Status {
    ::unlink(temp.c_str());
    return failed(e);
  };
  if (::fchmod(file.get(), 0600) != 0) return failed_with_temp(SysError("chmod " + temp, errno));
  if (Status s = durable::WriteSyncClose(std::move(file), AsBytes(text), temp); !s) return failed_with_temp(s.error());
  durable::MarkStep("budget-temp-written");
  if (Status s = durablereplace::Replace(temp, path_); !s) {
    // After a rename whose folder sync failed the temporary name is already gone.
    if (!durable::Replaced(s.error())) ::unlink(temp.c_str());
    return failed(s.error());
  }
  owed_failures_ = 0;  // the record written was read with them applied
  return Ok();
}

}  // namespace kiv::p2p::pairing
