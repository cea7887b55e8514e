#include "p2p/ruri/enabledtargets.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/context/context.h"
#include "p2p/quote.h"

namespace kiv::p2p::ruri {

namespace {

constexpr std::string_view kTargetOrder[] = {"rdp", "vnc", "stream"};

}  // namespace

std::optional<std::string> EnabledTargetSnapshot::Endpoint(std::string_view target) const {
  auto it = endpoints_by_name_.find(target);
  if (it == endpoints_by_name_.end()) return std::nullopt;
  return it->second;
}

Result<EnabledTargetSnapshot> NewEnabledTargetSnapshot(std::string_view version,
                                                       const std::vector<std::string>& enabled,
                                                       const std::map<std::string, std::string>& endpoints) {
  if (version.empty()) return Fail(Error::New("enabled targets: version is required"));
  std::vector<std::string_view> seen;
  for (const std::string& name : enabled) {
    if (std::find(std::begin(kTargetOrder), std::end(kTargetOrder), name) == std::end(kTargetOrder)) {
      return Fail(Error::New("enabledTargets: unknown target " + QuoteText(name) + " (must be rdp|vnc|stream)"));
    }
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return Fail(Error::New("enabledTargets: duplicate target " + QuoteText(name)));
    }
    seen.push_back(name);
  }
  EnabledTargetSnapshot s;
  s.version_ = std::string(version);
  for (std::string_view t : kTargetOrder) {
    if (std::find(seen.begin(), seen.end(), t) == seen.end()) continue;
    auto it = endpoints.find(std::string(t));
    if (it == endpoints.end() || it->second.empty()) continue;
    s.targets_.emplace_back(t);
    s.endpoints_.emplace(std::string(t), it->second);
    s.endpoints_by_name_.emplace(std::string(t), it->second);
  }
  return s;
}

Result<std::shared_ptr<MutableEnabledTargetProvider>> MutableEnabledTargetProvider::New(
    std::string epoch, const std::vector<std::string>& enabled, const std::map<std::string, std::string>& endpoints) {
  if (epoch.empty()) return Fail(Error::New("enabled targets: process epoch is required"));
  std::shared_ptr<MutableEnabledTargetProvider> p(new MutableEnabledTargetProvider(std::move(epoch)));
  Status first = p->Replace(enabled, endpoints);
  if (!first) return Fail(first.error());
  return p;
}

MutableEnabledTargetProvider::Acquired MutableEnabledTargetProvider::AcquireSnapshot() {
  (void)mu_.LockShared(Context::Background());
  EnabledTargetSnapshot copy = snapshot_;
  auto released = std::make_shared<std::atomic<bool>>(false);
  return {std::move(copy), [this, released] {
            if (!released->exchange(true)) mu_.UnlockShared();
          }};
}

EnabledTargetSnapshot MutableEnabledTargetProvider::Snapshot() {
  (void)mu_.LockShared(Context::Background());
  EnabledTargetSnapshot copy = snapshot_;
  mu_.UnlockShared();
  return copy;
}

Status MutableEnabledTargetProvider::Replace(const std::vector<std::string>& enabled,
                                             const std::map<std::string, std::string>& endpoints) {
  (void)mu_.Lock(Context::Background());
  auto next = NewEnabledTargetSnapshot(epoch_ + ":" + std::to_string(gen_ + 1), enabled, endpoints);
  if (!next) {
    mu_.Unlock();
    return Fail(next.error());
  }
  gen_++;
  snapshot_ = std::move(*next);
  std::shared_ptr<AdmissionAuthorityOwner> owner = admission_;
  mu_.Unlock();
  if (owner) owner->Invalidate();
  return Ok();
}

Status MutableEnabledTargetProvider::SetAdmissionAuthorityOwner(std::shared_ptr<AdmissionAuthorityOwner> owner) {
  if (!owner) return Fail(ErrAdmissionRefused());
  (void)mu_.Lock(Context::Background());
  bool refused = admission_ && admission_ != owner;
  if (!refused) admission_ = std::move(owner);
  mu_.Unlock();
  if (refused) return Fail(ErrAdmissionRefused());
  return Ok();
}

Status SetAdmissionAuthorityOwner(MutableEnabledTargetProvider* provider,
                                  std::shared_ptr<AdmissionAuthorityOwner> owner) {
  if (provider == nullptr) return Fail(ErrAdmissionRefused());
  return provider->SetAdmissionAuthorityOwner(std::move(owner));
}

}  // namespace kiv::p2p::ruri
