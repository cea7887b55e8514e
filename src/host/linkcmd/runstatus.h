// The status record of a `kiv-link run`: "run-status.json" in the run's state folder, rewritten
// (atomically, the owner's alone) whenever what the run reports changes. It holds what the link
// runtime reports to the broker on its poll: whether it is registered with the signalling service
// or waits for its first device, its live connections and its paired devices; with the process
// that wrote it, so that a reader can tell a record whose run has ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::host::linkcmd {

inline constexpr std::string_view kRunStatusFile = "run-status.json";

struct RunStatus {
  int64_t v = 1;
  // The run's process: its id and its start tick (platform::ReadStartTick).
  int64_t pid = 0;
  uint64_t start = 0;
  std::string host_id;
  // Registered with the signalling service (serving).
  bool registered = false;
  // The run enrols its first device before it registers.
  bool waiting_for_pairing = false;
  uint64_t connections = 0;
  uint64_t paired_devices = 0;
  // When it was written, in seconds since 1970.
  int64_t updated_unix = 0;

  bool operator==(const RunStatus&) const = default;
};

// The record's JSON: {"v":1,"pid":..,"start":..,"hostId":..,"registered":..,"waitingForPairing":..,
// "connections":..,"pairedDevices":..,"updated":..}.
std::string EncodeRunStatus(const RunStatus& s);
// A record read strictly: every member present and of its type, none other, "v" 1, a pid above 0
// and at most 1,024 connections (the most a runtime reports). Anything else is refused.
Result<RunStatus> DecodeRunStatus(std::string_view text);

// The phase the broker's authority gives a runtime reporting these facts: "waiting-for-pairing",
// "connected" or "ready" when registered (by the connection count), "registering" otherwise.
std::string_view RunStatusPhase(const RunStatus& s);

// Reads the record of a state folder (a link refused; the file opened once, and its owner read
// from that open file into *owner when given). A missing file, one that cannot be read and one
// that is not a record are errors, each saying which.
Result<RunStatus> ReadRunStatus(const std::string& state_dir, uid_t* owner = nullptr);

// The record of the run that serves from a state folder now: read as ReadRunStatus does, and
// refused when the process it names has ended (its id since given to another one has another
// start tick) or is not of the user who owns the record (a record that someone else wrote, in a
// folder they may write, cannot speak for another user's process).
Result<RunStatus> ReadLiveRunStatus(const std::string& state_dir);

// The paired-device count of a store file, counted again through `count` only when the file's
// bytes are not those last counted (the count depends on nothing else the run changes). A store
// that cannot be read as a whole (none there, say), and a count that failed, are counted again at
// the next call.
class PairedCountKeeper {
 public:
  PairedCountKeeper(std::string store_path, std::function<Result<uint64_t>()> count);
  Result<uint64_t> operator()();
  // How many times `count` was called.
  uint64_t counts() const { return counts_; }

 private:
  std::string path_;
  std::function<Result<uint64_t>()> count_;
  std::optional<std::string> counted_;  // the bytes `kept_` was counted from
  uint64_t kept_ = 0;
  uint64_t counts_ = 0;
};

// The run's side: keeps the facts and writes the record after each change, in order, under one
// lock (changes come from the serving loop's tasks). The paired-device count is asked of
// `count_paired` at each write (a PairedCountKeeper counts only when the store has changed).
// The record speaks for the live run only (a reader refuses one whose process has ended, as after
// a restart of the machine), so a change of the live connections alone replaces it without the
// durable write's syncs, which would otherwise hold up the serving loop at each client's open
// and close; the other changes are written durably as before.
class RunStatusWriter {
 public:
  RunStatusWriter(std::string state_dir, std::string host_id, std::function<Result<uint64_t>()> count_paired,
                  std::function<void(const Error&)> on_write_error);

  // An observation of the serving loop: "registered", "registration-lost", "cohort-denied",
  // "client-open" and "client-closed" change the record; other kinds are left alone.
  void Observe(std::string_view kind);
  void SetWaitingForPairing(bool waiting);
  // Writes the record as it stands (the paired devices counted again).
  void Write();
  RunStatus Current() const;

 private:
  enum class Durability { kDurable, kReplaceOnly };
  void WriteLocked(Durability durability = Durability::kDurable);
  const std::string path_;
  const std::function<Result<uint64_t>()> count_paired_;
  const std::function<void(const Error&)> on_write_error_;
  mutable std::mutex mu_;
  RunStatus status_;
};

}  // namespace kiv::host::linkcmd
