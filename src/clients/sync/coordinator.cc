#include "clients/sync/coordinator.h"

#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/json/json.h"

namespace kiv::clients::sync {

KIV_DEFINE_SENTINEL(ErrConflictSourceUnavailable, "native conflict source unavailable")

namespace {

const std::vector<std::string> kActions = {"repairConflict", "abandonConflict"};

bool validConflictRecordID(const std::string& id) {
  if (id.empty() || id.size() > 512 || !encoding::IsValidUtf8(id)) return false;
  return id.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

json::Value CandidateJSON(const Candidate& c) {
  return json::Value(json::Object{
      {"Revision", json::Value(json::Object{{"wallTime", json::Value(c.Revision.WallTime)},
                                            {"counter", json::Value(c.Revision.Counter)},
                                            {"actorId", json::Value(c.Revision.ActorID)}})},
      {"Deleted", json::Value(c.Deleted)},
      {"Incarnation", json::Value(c.Incarnation)},
      {"Document", c.Document ? json::Value(encoding::Base64Encode(AsBytes(*c.Document))) : json::Value()}});
}

}  // namespace

NativeCoordinator::NativeCoordinator(std::shared_ptr<SyncCycle> cycle, std::function<Time()> now,
                                     std::shared_ptr<const ConflictSummaryValidator> validator)
    : cycle_(std::move(cycle)), now_(std::move(now)), validator_(std::move(validator)) {}

Error NativeCoordinator::AfterFailure(const Error& inner) {
  Status observed = observeServiceFailure(inner);
  if (!observed) return Error::Join({inner, observed.error()});
  return inner;
}

Status NativeCoordinator::Push(const Context& ctx) {
  if (!cycle_) return Fail(ErrConflictSourceUnavailable());
  Status s = cycle_->Push(ctx);
  if (!s) return Fail(AfterFailure(s.error()));
  return admitEmptySnapshot();
}

Result<bool> NativeCoordinator::RefreshAndPull(const Context& ctx) {
  if (!cycle_) return Fail(ErrConflictSourceUnavailable());
  auto ready = cycle_->RefreshAndPull(ctx);
  if (!ready) return Fail(AfterFailure(ready.error()));
  if (Status s = admitEmptySnapshot(); !s) return Fail(s.error());
  return *ready;
}

Status NativeCoordinator::observeServiceFailure(const Error& err) {
  auto id = ValidatedMergeConflictID(err);
  if (!id) return Ok();
  ConflictSummaryV3 summary;
  summary.ID = *id;
  summary.Kind = "graph";
  summary.AllowedActions = kActions;
  summary.CreatedAt = FormatTimestamp(now_());
  return storeConflict(std::move(summary), std::nullopt);
}

Status NativeCoordinator::admitEmptySnapshot() {
  std::lock_guard lock(mu_);
  if (initialized_) return Ok();
  if (generation_ >= kMaxSafeInteger) return Fail(ErrConflictSourceUnavailable());
  ++generation_;
  initialized_ = true;
  return Ok();
}

Result<std::string> NativeCoordinator::conflictID(const ConflictRecord& record, const Candidate& left,
                                                  const Candidate& right) {
  if (!validConflictRecordID(record.ID)) return Fail(ErrConflictSourceUnavailable());
  json::Value doc(json::Object{
      {"record", json::Value(json::Object{{"ID", json::Value(record.ID)},
                                          {"RecordType", json::Value(record.RecordType)},
                                          {"DisplayName", json::Value(record.DisplayName)}})},
      {"left", CandidateJSON(left)},
      {"right", CandidateJSON(right)}});
  json::WriteOptions options;
  options.escape_html = true;
  options.escape_line_separators = true;
  const std::string text = json::Encode(doc, options);
  const auto digest = crypto::Sha256(AsBytes(text));
  return encoding::Base64UrlEncode(ByteView(digest.data(), 16));
}

Result<RebaseResult> NativeCoordinator::Reconcile(const ConflictRecord& record, const Candidate& left,
                                                  const Candidate& right) {
  if (!now_) return Fail(ErrConflictSourceUnavailable());
  auto rebased = Rebase(left, right);
  if (!rebased) return Fail(rebased.error());
  if (!rebased->loser) return rebased;
  auto id = conflictID(record, left, right);
  if (!id) return Fail(id.error());
  ConflictSummaryV3 summary;
  summary.ID = *id;
  summary.Kind = "concurrent";
  summary.RecordType = record.RecordType;
  if (!record.DisplayName.empty()) summary.DisplayName = record.DisplayName;
  summary.AllowedActions = kActions;
  summary.CreatedAt = FormatTimestamp(now_());
  if (Status s = storeConflict(std::move(summary), rebased->loser); !s) return Fail(s.error());
  return rebased;
}

Status NativeCoordinator::storeConflict(ConflictSummaryV3 summary, std::optional<Candidate> loser) {
  if (!validator_ || !validator_->Validate(summary)) return Fail(ErrConflictSourceUnavailable());
  std::lock_guard lock(mu_);
  auto it = conflicts_.find(summary.ID);
  if (it != conflicts_.end()) {
    if (it->second.summary.Kind == summary.Kind) return Ok();
    return Fail(ErrConflictSourceUnavailable());
  }
  if (generation_ >= kMaxSafeInteger) return Fail(ErrConflictSourceUnavailable());
  ++generation_;
  initialized_ = true;
  std::string id = summary.ID;
  conflicts_.emplace(std::move(id), nativeConflict{std::move(summary), std::move(loser)});
  return Ok();
}

Status NativeCoordinator::ResolveConflict(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = conflicts_.find(id);
  if (!initialized_ || it == conflicts_.end() || generation_ >= kMaxSafeInteger) {
    return Fail(ErrConflictSourceUnavailable());
  }
  conflicts_.erase(it);
  ++generation_;
  return Ok();
}

Result<ConflictSnapshot> NativeCoordinator::Snapshot() {
  std::lock_guard lock(mu_);
  if (!initialized_ || generation_ == 0) return Fail(ErrConflictSourceUnavailable());
  ConflictSnapshot out;
  out.Generation = generation_;
  for (const auto& [id, c] : conflicts_) out.Conflicts.push_back(c.summary);  // the map keeps id order
  return out;
}

Status AdmitDevicePull(const Context& ctx, devicelibrary::DeviceRepository* repository, const std::string& principal,
                       const std::string& scope_key, const std::string& actor_id, uint64_t credential_epoch,
                       const std::shared_ptr<VerifiedPullResponse>& response, bool install_option) {
  auto pulled = ConsumePullResponse(response);
  if (!pulled || pulled->AccountID != principal || pulled->ActorID != actor_id ||
      pulled->CredentialEpoch != credential_epoch || pulled->snapshot.NotModified) {
    return Fail(ErrAuthenticationRequired());
  }
  if (!repository) return Fail(ErrConflictSourceUnavailable());
  devicelibrary::BaselineInstall baseline{pulled->snapshot.ETag, pulled->snapshot.Generation, pulled->snapshot.ConfigEpoch,
                           pulled->snapshot.Empty, std::move(pulled->snapshot.Blob)};
  return repository->InstallDeviceHead(ctx, principal, scope_key, install_option, baseline);
}

}  // namespace kiv::clients::sync
