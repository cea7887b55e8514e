// The client installation store: the one durable record of a user's installed client,
// installation.json under the client install root.
//
// The record names the version in use, the one in use before the last completed update, the
// update feed's durable state for the client stream (floors and metadata records) and at most one
// update transaction in flight with its restart consent. Every change is one locked
// read-modify-write: the lease on installation.json.lock (never waiting), a strict read, the
// change, the record's invariants, a private-file write and a read-back that must give the
// record written. Nothing is kept in memory between operations.
//
// installation.json holds exactly the canonical encoding of its record: compact, members in
// their fixed order, optional members left out when empty, times in UTC ("Z", a fraction of up
// to nine digits without trailing zeros), "<", ">", "&", U+2028 and U+2029 escaped. A record
// that is not byte for byte its own encoding, or breaks an invariant, is refused with
// ErrStateCorrupt and stays untouched on disk; while installation.json.previous stands (a
// replace that did not finish) nothing is read until RepairPrevious has run.
//
// The store is also the update feed verifier's StateStore for "kiv-connect/windows/amd64":
// raising the floors to those of the version being installed is what completes a transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/lenient.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/verifier.h"

namespace kiv::clients::selfupdate {

inline constexpr std::string_view kInstallationFile = "installation.json";
inline constexpr std::string_view kCredentialFile = "read-credential.dpapi";
inline constexpr std::string_view kTransactionsFolder = "transactions";
inline constexpr std::string_view kClientStateKey = "kiv-connect/windows/amd64";
inline constexpr std::string_view kPrimaryProgram = "KivConnect.exe";
inline constexpr int64_t kMaxInstallationBytes = 262144;
inline constexpr int64_t kMaxArtifactBytes = 536870912;
// A prepared transaction is activated within this time of its creation or not at all.
inline constexpr Duration kActivateWindow = std::chrono::seconds(600);

inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseSelected = "selected";
inline constexpr std::string_view kNoticeUpdated = "updated";
inline constexpr std::string_view kNoticeRecovered = "recovered";
inline constexpr std::string_view kNoticeRestartCancelled = "restart-cancelled";

// One installable client version.
struct Selection {
  p2p::updatefeed::Release Release;
  p2p::updatefeed::Artifact Artifact;
  std::string Inventory;  // the inventory digest of the package's files
  bool operator==(const Selection&) const = default;
  // The durable floors this version stands for.
  p2p::updatefeed::Floors Floors() const;
  // Its release encodes to a record the strict release parser accepts, of the client stream,
  // min_updater 0 or 1, digest texts, and an artifact of 1 byte to 512 MiB.
  bool valid(std::string_view publisher_id) const;
};

// A process named by its id and creation time; both must match for two to be the same.
struct ProcessRef {
  uint32_t PID = 0;
  uint64_t Created = 0;
  bool operator==(const ProcessRef&) const = default;
};

struct RestartConsent {
  ProcessRef Parent;
  ProcessRef Helper;
  std::string SID;
  std::string LogonSID;
  uint32_t Session = 0;
  uint64_t Logon = 0;
  uint64_t Tick = 0;
  bool ShutdownClean = false;
  bool operator==(const RestartConsent&) const = default;
};

struct Pending {
  std::string ID;
  Selection Old;
  Selection New;
  p2p::updatefeed::Floors Before;
  std::string Phase;
  Time Created;  // UTC; Time{} is "not set"
  json::Ref<RestartConsent> Native;
  bool operator==(const Pending&) const = default;
};

struct Installation {
  uint64_t Schema = 0;
  std::string DataRoot;
  p2p::updatefeed::State State;
  Selection Active;
  json::Ref<Selection> Previous;
  json::Ref<selfupdate::Pending> Pending;
  std::string Notice;
  bool operator==(const Installation&) const = default;
};

// 32 lower-case hexadecimal characters: a transaction id.
bool HexID(std::string_view text);

// The canonical bytes of a record.
Result<std::string> Encode(const Installation& record);
// Strict canonical decoding: one JSON value of the record's members only, nothing after it, and
// bytes equal to the record's own encoding; else ErrStateCorrupt (the reader's own error for the
// value itself).
Result<Installation> Decode(std::string_view bytes);
// The record's invariants; ErrStateCorrupt when one fails.
Status Validate(const Installation& record, std::string_view publisher_id);

using HealthCheck = std::function<Status(const Context& ctx, const std::string& id, const Selection& selection)>;
using SwitchStep = std::function<Status()>;
using RestoreFunc = std::function<Status(const Context& ctx, const Selection& selection)>;

class Store final : public p2p::updatefeed::StateStore {
 public:
  // `root` is the absolute client install root; `publisher_id` the pinned publisher identifier
  // the releases must carry; `clock` the wall clock of the activation window.
  Store(std::string root, std::string publisher_id, const Clock* clock = &SystemClock())
      : Root(std::move(root)), publisher_id_(std::move(publisher_id)), clock_(clock) {}

  std::string Root;

  std::string InstallationPath() const;
  std::string TransactionFolder(std::string_view id) const;

  // The record and whether it keeps every rule. A failed read hands back what was decoded (for
  // diagnostics only). A backup left beside the record, a missing or unreadable file: the error
  // matches ErrStateCorrupt (and the private-file layer's failure, not-found included).
  struct ReadResult {
    Installation record;
    Status status;
  };
  ReadResult Read() const;
  // Reading without the record: its status alone.
  Result<Installation> ReadValid() const;

  // The verifier's durable state: the key must be kClientStateKey. The edit's result must be a
  // forward step of the state; raising the floors completes a selected transaction to its "New"
  // and is refused otherwise. The record is rewritten even when nothing changed.
  Status Update(const Context& ctx, const std::string& key, const p2p::updatefeed::StateEdit& edit) override;

  // The first record, from the authenticated installed package: its primary KivConnect.exe and
  // its artifact digest the given one (else ErrPackageMismatch); no record and no backup yet.
  Status Bootstrap(const Context& ctx, const std::string& data_root,
                   const p2p::updatefeed::AuthenticatedInstallation* installed, const std::string& artifact_path,
                   int64_t artifact_size, const std::string& artifact_sha256);

  // A new transaction for a downloaded candidate above the floors; its id.
  Result<std::string> Prepare(const Context& ctx, const p2p::updatefeed::Candidate* candidate, Time now);
  // The restart consent of a prepared transaction.
  Status BindRestart(const Context& ctx, const std::string& id, const RestartConsent& consent);
  Status BindHelper(const Context& ctx, const std::string& id, uint32_t pid, uint64_t created);
  Status ShutdownComplete(const Context& ctx, const std::string& id, uint32_t pid, uint64_t created);
  // Ends a prepared transaction back on its old version ("restart-cancelled"); nothing to do
  // without one. The transaction's credential copy is removed once the change is written (a
  // failure to remove it ignored).
  Status CancelPrepared(const Context& ctx, const std::string& id);
  // Downloads the offer again, runs the one switch step, selects the new version, runs the
  // health check and commits the floors through the verifier, which completes the transaction.
  // After the commit the transaction's credential copy is removed (a failure ignored).
  Status Activate(const Context& ctx, const std::string& id, const p2p::updatefeed::Verifier* verifier,
                  const p2p::updatefeed::UnverifiedOffer* offer, const HealthCheck& health,
                  const std::vector<SwitchStep>& switch_steps);
  // Ends any pending transaction on the version the floors name, after `restore` put it back.
  // First removes the credential copies of transactions no longer pending.
  Status Recover(const Context& ctx, const RestoreFunc& restore);
  // The way back from a backup left by an interrupted replace: both records intact, of the data
  // root, the current one no step behind the backup; the current one always wins.
  Status RepairPrevious(const Context& ctx, const std::string& data_root, const RestoreFunc& restore);

  // The pure changes the locked operations apply, for the restart path's own edits.
  using Change = std::function<Status(Installation& record)>;
  Status Edit(const Context& ctx, const Change& change);
  static Status BindRestartChange(Installation& record, const std::string& id, const RestartConsent& consent);
  static Status CancelPreparedChange(Installation& record, const std::string& id);

 private:
  Status Write(const Installation& record) const;
  void RemoveCredential(std::string_view id) const;
  // Removes the credential copy of every transaction folder but the pending one's (failures
  // ignored).
  void RemoveStaleCredentials(std::string_view pending_id) const;

  std::string publisher_id_;
  const Clock* clock_;
};

// The artifact digests of the versions the record names: the active one, the previous one and a
// pending transaction's old and new ones.
std::set<std::string> NamedVersions(const Installation& record);

// The selection of a downloaded candidate: its release, artifact and inventory digest;
// ErrPackageMismatch unless valid.
Result<Selection> SelectionOf(const p2p::updatefeed::Candidate& candidate, std::string_view publisher_id);

}  // namespace kiv::clients::selfupdate
