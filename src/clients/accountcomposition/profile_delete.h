// What every profile delete shares, whichever store holds the profile: the refusal wrapper with
// its stage, the error classes and the diagnostic rows, the per-credential locks and the per-profile
// "deleting" marks of the Runtime, the closing of a profile's sessions, the lookup of a profile's
// credential in a library and the presence test of a local credential.
//
// Stages number every step of a delete (kStage* below); an error a delete returns always reads
// "profile delete refused", carries the stage as a desktopstate::profileDeleteRefusal payload and
// keeps its cause in the chain, so identity tests on the cause still succeed through it.
//
// The Runtime's source lock `mu` guards `deleting`, the credential locks and `records`; these
// operations hold it only for map work, never while waiting on a credential lock, a session or a
// store. A caller takes the deleting mark, then closes sessions, then takes one credential's lock,
// then touches a store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/accountcomposition/safe_integer.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/runtime.h"
#include "clients/library/library.h"
#include "clients/profile/library.h"

namespace kiv::clients::accountcomposition {

const Error& ErrProfileSessionCloseFailed();  // "profile session close failed"
const Error& ErrInvalidProfileDelete();       // "invalid profile delete"
const Error& ErrProfileDeleteRefused();       // "profile delete refused"


// The stages of a delete.
inline constexpr std::uint8_t kStageRequest = 1;
inline constexpr std::uint8_t kStagePermit = 4;
inline constexpr std::uint8_t kStageLibrary = 5;
inline constexpr std::uint8_t kStageProfileBinding = 6;
inline constexpr std::uint8_t kStageCredentialBinding = 7;
inline constexpr std::uint8_t kStageDeviceRead = 8;
inline constexpr std::uint8_t kStageDeviceCheck = 9;
inline constexpr std::uint8_t kStageCustody = 10;
inline constexpr std::uint8_t kStagePin = 11;
inline constexpr std::uint8_t kStageForgetStaging = 12;
inline constexpr std::uint8_t kStagePurgeIntent = 18;
inline constexpr std::uint8_t kStageDeviceDelete = 19;
inline constexpr std::uint8_t kStageForgetFinish = 20;
inline constexpr std::uint8_t kStageCommit = 21;

// The refusal: "profile delete refused" with the cause in its chain and the stage as payload. An
// error that already is one is returned unchanged.
Error RefuseProfileDelete(std::uint8_t stage, const Error& cause);
bool IsProfileDeleteRefusal(const Error& err);
// The stage of a refusal, 0 for any other error.
std::int64_t RefusalStage(const Error& err);

// The error class of a delete's error (0 for none); the first matching class wins, an error
// matching when it is, or wraps, an error of the class's texts.
std::uint8_t deleteErrorEnum(const std::optional<Error>& err);
inline std::uint8_t deleteErrorEnum(const Status& s) {
  return s ? 0 : deleteErrorEnum(std::optional<Error>(s.error()));
}

// One diagnostic row of a delete; `fields` holds the members some steps add ("cause",
// "pin_state", "captured_epoch", "current_epoch", "vault_unlocked", "cleanup").
struct DeleteDiagnosticRow {
  std::uint64_t stage = 0;
  std::uint64_t error = 0;
  std::uint64_t expected = 0;
  std::uint64_t current = 0;
  bool commit_known = false;
  bool tombstoned = false;
  std::map<std::string, std::uint64_t> fields;
  bool operator==(const DeleteDiagnosticRow&) const = default;
};

// The rows of one delete (operation 1, profile delete). A row whose stage is 0 or above 31, whose
// error class is above 14, or whose "expected" or "current" is above 2^53 - 1 is dropped. Made
// with the delete's context, each row kept is also a client-boundary row of the context's trace
// (a new trace of operation 1 when the context carries none).
class DeleteTrace {
 public:
  DeleteTrace() = default;
  explicit DeleteTrace(const Context& ctx);
  void record(DeleteDiagnosticRow row);
  std::vector<DeleteDiagnosticRow> rows() const;

 private:
  std::optional<Context> trace_;  // set once, at construction
  mutable std::mutex mu_;
  std::vector<DeleteDiagnosticRow> rows_;  // guarded by mu_
};

// The client-boundary row of a delete's row: its stage, error class, revisions and flags, and the
// members some steps add.
clientdiagnostics::Row BoundaryRowOf(const DeleteDiagnosticRow& row);

// Records the row of a step: its stage, its error's class, the expected and current revisions.
void deleteDiagnostic(DeleteTrace* trace, std::uint8_t stage, const std::optional<Error>& err, std::uint64_t expected,
                      std::uint64_t current, bool commit_known, bool tombstoned,
                      std::map<std::string, std::uint64_t> fields = {});

// The result of a delete.
struct deleteRuntimeResult {
  library::DeleteProfileResult DeleteProfileResult;
  // Set by the device path from the purge worker's answer, which may name another text (or none);
  // empty: the DeleteProfileResult's disposition stands.
  std::optional<std::string> device_disposition;
  std::int64_t DisconnectedSessions = 0;
};
// A result as a delete starts it.
deleteRuntimeResult NewDeleteResult(const std::string& profile_id, std::uint64_t revision);
// The disposition text the reply carries.
std::string DispositionText(const deleteRuntimeResult& result);

// ---- the Runtime's marks and locks --------------------------------------------------------------

// Blocks until the credential's lock is held (the empty id has a lock of its own); the returned
// function releases it, once.
std::function<void()> lockCredential(desktopstate::Runtime& runtime, const std::string& credential_id);

// Marks the profile as being deleted and returns its session records; "profile session close
// failed" when the Runtime is closed or the profile is already marked.
Result<std::vector<std::shared_ptr<desktopstate::sessionMeta>>> beginProfileDelete(desktopstate::Runtime& runtime,
                                                                                  const std::string& profile_id);
// Removes the mark; nothing when it is not set.
void endProfileDelete(desktopstate::Runtime& runtime, const std::string& profile_id);
bool ProfileDeleting(desktopstate::Runtime& runtime, const std::string& profile_id);

// Closes the sessions: each live one's prompts, a connected one's engine handle, then its
// disconnect for its owner. On the first failure the count so far and "profile session close
// failed", every record kept; otherwise every given record is removed and the count returned.
struct SessionCloseResult {
  std::int64_t closed = 0;
  Status status;
};
SessionCloseResult closeProfileSessions(desktopstate::Runtime& runtime,
                                        const std::vector<std::shared_ptr<desktopstate::sessionMeta>>& sessions);

// ---- lookups --------------------------------------------------------------------------------------

// The profile with this id among those whose metadata forms, and its credential: the credential
// reference of its common fields when present and not null, else empty (always for a current
// stream profile).
struct ProfileCredentialLookup {
  std::string credential_id;
  bool found = false;
};
ProfileCredentialLookup profileCredential(const std::string& profile_id, const profile::LibrarySnapshot& library);

// Whether the local vault holds the credential, at the vault's current epoch: an empty id is not
// present; "vault record missing" is not present without an error; any other error is returned.
Result<bool> credentialPresent(vault::Service* vault, const std::string& credential_id);

}  // namespace kiv::clients::accountcomposition
