// The local targets a host offers ("rdp", "vnc", "stream") and the endpoint of each, as one
// versioned immutable snapshot. The provider holds the current snapshot of one process, hands out
// copies, lets an admission pin it while it decides, and replaces it as a whole, retiring every
// admission made under the old one through the attached admission authority owner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/rwlock.h"
#include "p2p/ruri/admission.h"

namespace kiv::p2p::ruri {

class EnabledTargetSnapshot {
 public:
  EnabledTargetSnapshot() = default;  // the empty snapshot: no version, no targets
  const std::string& Version() const { return version_; }
  std::vector<std::string> EffectiveTargets() const { return targets_; }
  // The endpoint of an effective target; none for any other name.
  std::optional<std::string> Endpoint(std::string_view target) const;
  bool StillCurrent(const EnabledTargetSnapshot& other) const {
    return !version_.empty() && version_ == other.version_;
  }
  const std::map<std::string, std::string>& Endpoints() const { return endpoints_; }
  bool Empty() const { return targets_.empty(); }

 private:
  friend Result<EnabledTargetSnapshot> NewEnabledTargetSnapshot(std::string_view version,
                                                                const std::vector<std::string>& enabled,
                                                                const std::map<std::string, std::string>& endpoints);
  std::string version_;
  std::vector<std::string> targets_;  // in the order rdp, vnc, stream
  std::map<std::string, std::string, std::less<>> endpoints_by_name_;
  std::map<std::string, std::string> endpoints_;
};

// Refuses an empty version, a name other than "rdp", "vnc", "stream" and a name given twice; a
// target is effective when enabled with a non-empty endpoint.
Result<EnabledTargetSnapshot> NewEnabledTargetSnapshot(std::string_view version,
                                                       const std::vector<std::string>& enabled,
                                                       const std::map<std::string, std::string>& endpoints);

// How serving reads targets.
class EnabledTargetSnapshotProvider {
 public:
  virtual ~EnabledTargetSnapshotProvider() = default;
  // A copy, pinned until the release function runs (it releases once, however often called).
  struct Acquired {
    EnabledTargetSnapshot snapshot;
    std::function<void()> release;
  };
  virtual Acquired AcquireSnapshot() = 0;
  virtual EnabledTargetSnapshot Snapshot() = 0;
  // True while the targets are withheld only until the serving lease is renewed (a gate in front
  // of them, neither fenced nor lapsed); a step that needs them may wait for that.
  virtual bool Paused() { return false; }
};

class MutableEnabledTargetProvider final : public EnabledTargetSnapshotProvider, public AdmissionAuthorityOwnerBinding {
 public:
  // The first snapshot's version is "<epoch>:1".
  static Result<std::shared_ptr<MutableEnabledTargetProvider>> New(std::string epoch,
                                                                   const std::vector<std::string>& enabled,
                                                                   const std::map<std::string, std::string>& endpoints);
  Acquired AcquireSnapshot() override;
  EnabledTargetSnapshot Snapshot() override;
  // Makes "<epoch>:<gen + 1>" current; a refusal leaves the snapshot and generation as they were.
  // The attached owner is invalidated after the lock is released.
  Status Replace(const std::vector<std::string>& enabled, const std::map<std::string, std::string>& endpoints);
  // Attaches the owner once; the same owner again succeeds, another is refused.
  Status SetAdmissionAuthorityOwner(std::shared_ptr<AdmissionAuthorityOwner> owner) override;

 private:
  explicit MutableEnabledTargetProvider(std::string epoch) : epoch_(std::move(epoch)) {}
  sync::RwLock mu_;
  const std::string epoch_;
  std::uint64_t gen_ = 0;
  EnabledTargetSnapshot snapshot_;
  std::shared_ptr<AdmissionAuthorityOwner> admission_;
};

// SetAdmissionAuthorityOwner on a possibly missing provider.
Status SetAdmissionAuthorityOwner(MutableEnabledTargetProvider* provider,
                                  std::shared_ptr<AdmissionAuthorityOwner> owner);

}  // namespace kiv::p2p::ruri
