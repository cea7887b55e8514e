// The access-device manager: its configuration from the paired store, its binding to a running
// configuration, session reservations, and the exclusion rule between serving and management.
#include "p2p/ruri/accessdevice.h"

#include <algorithm>
#include <stop_token>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/hostid/hostid.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruri/accessdevice_internal.h"

namespace kiv::p2p::ruri {

KIV_DEFINE_SENTINEL(ErrManagementBlocked, "End remote sessions, then manage devices on the Host.")
KIV_DEFINE_SENTINEL(ErrReconcilePending, "ruri: reconcile pending Host access before opening another device code")
KIV_DEFINE_SENTINEL(ErrUnfinishedExpiredChain, "ruri: unfinished expired chain requires local reconciliation")
KIV_DEFINE_SENTINEL(ErrExpiredChainBudget, "ruri: expired recovery chain exceeds ceremony budget")
KIV_DEFINE_SENTINEL(ErrReissueInvitation, "ruri: reissue single-use invitation")
KIV_DEFINE_SENTINEL(ErrEnrollmentSignalingLost, "ruri: enrollment signaling lost; durable outbox retained")
KIV_DEFINE_SENTINEL(ErrWindowRefused, "ruri: access-device upgrade required or window refused")

namespace {

bool UsesAccessDevices(std::string_view baseline) { return baseline == kBaselineLegacy || baseline == kBaselineV3; }

// Bytes 32 to 63 of the 64-byte host key, or empty.
Bytes ConnectorKeyOf(const std::shared_ptr<const Secret>& host_priv) {
  if (!host_priv || host_priv->size() != 64) return {};
  ByteView v = host_priv->View();
  return Bytes(v.begin() + 32, v.end());
}

}  // namespace

Clock& AccessDeviceConfig::TheClock() const { return clock != nullptr ? *clock : SystemClock(); }
Time AccessDeviceConfig::Now() const { return TheClock().Now(); }

void AccessSession::SetAccessRetired() {
  std::lock_guard lock(mu_);
  access_retired_ = true;
}

bool AccessSession::AccessRetired() const {
  std::lock_guard lock(mu_);
  return access_retired_;
}

AccessVerdict AccessGate(AccessPhase phase, AccessAsk ask) {
  switch (phase) {
    case AccessPhase::kDetached:
      return ask == AccessAsk::kAttach ? AccessVerdict::kAccept : AccessVerdict::kDisabled;
    case AccessPhase::kIdle:
      return ask == AccessAsk::kAttach ? AccessVerdict::kDisabled : AccessVerdict::kAccept;
    case AccessPhase::kServing:
      switch (ask) {
        case AccessAsk::kReserve:
        case AccessAsk::kManageLive:
          return AccessVerdict::kAccept;
        case AccessAsk::kManage:
          return AccessVerdict::kBlocked;
        case AccessAsk::kAttach:
          return AccessVerdict::kDisabled;
      }
      break;
    case AccessPhase::kManaging:
      return ask == AccessAsk::kAttach ? AccessVerdict::kDisabled : AccessVerdict::kBlocked;
  }
  return AccessVerdict::kDisabled;
}

AccessDeviceManager::AccessDeviceManager(HostAccessStore store, pairing::HostInfo info)
    : enabled_(true), info_(std::move(info)), store_(std::move(store)) {}

AccessPhase AccessDeviceManager::PhaseLocked() const {
  if (!enabled_ || !store_.Enable || !attached_) return AccessPhase::kDetached;
  if (managing_) return AccessPhase::kManaging;
  if (!sessions_.empty()) return AccessPhase::kServing;
  return AccessPhase::kIdle;
}

AccessPhase AccessDeviceManager::Phase() const {
  std::lock_guard lock(mu_);
  return PhaseLocked();
}

std::string AccessDeviceManager::HostIDLocked() const { return hostid::deriveHostID(store_.ConnectorPub); }

Time AccessDeviceManager::NowLocked() const { return cfg_.Now(); }

Status AccessDeviceManager::BeginManagingLocked(AccessAsk ask) {
  switch (AccessGate(PhaseLocked(), ask)) {
    case AccessVerdict::kAccept:
      managing_ = true;
      return Ok();
    case AccessVerdict::kDisabled:
      return Fail(ErrStorageDisabled());
    case AccessVerdict::kBlocked:
      return Fail(ErrManagementBlocked());
  }
  return Fail(ErrStorageDisabled());
}

void AccessDeviceManager::EndManaging() {
  std::lock_guard lock(mu_);
  managing_ = false;
  enrollmentMutationFence_ = nullptr;
}

std::size_t AccessDeviceManager::ReservedForTest() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t AccessDeviceManager::AuthoritiesForTest() const {
  std::lock_guard lock(mu_);
  return authorities_.size();
}

std::size_t AccessDeviceManager::StreamIndexForTest(const std::string& device_id,
                                                    const std::string& enrollment_id) const {
  std::lock_guard lock(mu_);
  auto it = streamEnrollmentIndex_.find(device_id + std::string(1, '\0') + enrollment_id);
  return it == streamEnrollmentIndex_.end() ? 0 : it->second.size();
}

std::size_t AccessDeviceManager::RemoteChallengesForTest() const {
  std::lock_guard lock(mu_);
  return remoteChallenges_.size();
}

Status ConfigureHostAccessDevices(AccessDeviceConfig& cfg, const pairing::HostInfo& info) {
  if (cfg.DisableAccessDevices || cfg.AccessDevices) return Ok();
  if (cfg.LegacyDevMode || !UsesAccessDevices(cfg.ServingBaseline)) return Fail(ErrStorageDisabled());
  Bytes connector = ConnectorKeyOf(cfg.HostPriv);
  if (connector.empty()) return Fail(registry::ErrInvalidAuthority());
  HostAccessStore store{cfg.PairedPath, true, connector};
  std::vector<MigrationFence> fence;
  if (cfg.AccessDeviceMutationFence) {
    AccessMutationFence f = cfg.AccessDeviceMutationFence;
    fence.emplace_back([f](const std::function<Status()>& write) { return f(write); });
  }
  Result<PairedStore> migrated = store.MigrateV1(*cfg.HostPriv, fence);
  if (!migrated) return Fail(migrated.error());
  cfg.Paired = std::move(*migrated);
  std::shared_ptr<AccessDeviceManager> manager(new AccessDeviceManager(store, info));
  if (cfg.ServingBaseline == kBaselineV3) {
    if (!cfg.ConfigureAccessDevicesV3) return Fail(ErrAdmissionRefused());
    Status configured = cfg.ConfigureAccessDevicesV3(*manager);
    if (!configured) return Fail(ErrAdmissionRefused());
  }
  cfg.AccessDevices = std::move(manager);
  cfg.AccessDeviceSetup = [](const Context& ctx, AccessDeviceManager& m) -> Status {
    Status reconciled = m.ReconcileAccessDevices(ctx);
    if (!reconciled) {
      std::function<void(std::string_view)> log;
      {
        std::lock_guard lock(m.mu_);
        log = m.cfg_.log;
      }
      if (log) log(kSyncPendingServing);
    }
    return Ok();
  };
  return Ok();
}

Status AccessDeviceManager::attach(const AccessDeviceConfig& cfg) {
  std::lock_guard lock(mu_);
  AccessPhase phase = attached_ ? AccessPhase::kIdle : AccessPhase::kDetached;
  if (!enabled_ || !store_.Enable || AccessGate(phase, AccessAsk::kAttach) != AccessVerdict::kAccept ||
      !UsesAccessDevices(cfg.ServingBaseline) || store_.Path != cfg.PairedPath || store_.ConnectorPub.size() != 32 ||
      store_.ConnectorPub != ConnectorKeyOf(cfg.HostPriv)) {
    return Fail(ErrStorageDisabled());
  }
  if (managing_ || !sessions_.empty()) return Fail(ErrManagementBlocked());
  Context root = cfg.Root ? *cfg.Root : Context::Background(cfg.TheClock());
  auto [life, stop] = WithCancel(root);
  life_ = std::move(life);
  stop_.emplace(std::move(stop));
  cfg_ = cfg;
  cfg_.AccessDevices = nullptr;  // the manager does not hold itself
  attached_ = true;
  return Ok();
}

void AccessDeviceManager::detach() {
  std::optional<Canceler> stop;
  std::vector<std::shared_ptr<AccessDeviceAdmissionV3>> pending;
  {
    std::lock_guard lock(mu_);
    attached_ = false;
    for (auto& [sid, admission] : v3Admissions_) {
      admission->MarkClosedLocked();
      pending.push_back(admission);
    }
    stop = std::move(stop_);
    stop_.reset();
  }
  if (stop) (*stop)();
  // Closing takes the lock itself.
  for (const auto& admission : pending) admission->Close();
}

void AccessDeviceManager::UnbindLocked(const std::string& sid) {
  sessions_.erase(sid);
  for (auto it = streamEnrollmentIndex_.begin(); it != streamEnrollmentIndex_.end();) {
    it->second.erase(sid);
    it = it->second.empty() ? streamEnrollmentIndex_.erase(it) : std::next(it);
  }
  authorities_.erase(sid);
}

SessionReservation AccessDeviceManager::reserveSession(const std::string& sid) {
  std::lock_guard lock(mu_);
  if (AccessGate(PhaseLocked(), AccessAsk::kReserve) != AccessVerdict::kAccept || sessions_.count(sid) != 0) {
    return {};
  }
  sessions_.insert(sid);
  auto once = std::make_shared<std::once_flag>();
  return SessionReservation{true, [this, sid, once] {
                              std::call_once(*once, [&] {
                                std::lock_guard release_lock(mu_);
                                UnbindLocked(sid);
                              });
                            }};
}

SessionReservation reserveSession(AccessDeviceManager* manager, const std::string& sid) {
  if (manager == nullptr) return SessionReservation{true, [] {}};
  return manager->reserveSession(sid);
}

Status sessionAuthority(AccessDeviceManager* manager, const std::shared_ptr<AccessSession>& session,
                        const std::function<Status()>& op) {
  if (manager == nullptr) return op ? op() : Ok();
  return manager->sessionAuthority(session, op);
}

bool bindSession(AccessDeviceManager* manager, const std::shared_ptr<AccessSession>& session) {
  return manager == nullptr || manager->bindSession(session);
}

Status WithStoppedAccessDeviceManager(const std::optional<Context>& ctx,
                                      const std::function<Status(AccessDeviceManager&)>& fn,
                                      const AccessDeviceConfig& cfg, const pairing::HostInfo& info) {
  if (!ctx || ctx->Done() || !fn) return Fail(ErrStorageDisabled());
  AccessDeviceConfig copy = cfg;
  copy.AccessDevices = nullptr;
  Status configured = ConfigureHostAccessDevices(copy, info);
  if (!configured) return configured;
  if (!copy.AccessDevices) return Fail(ErrStorageDisabled());
  std::shared_ptr<AccessDeviceManager> manager = copy.AccessDevices;
  Status attached = manager->attach(copy);
  if (!attached) return attached;
  Status result = fn(*manager);
  manager->detach();
  return result;
}

std::string RandomTransactionID() {
  Bytes id = crypto::RandomBytes(16);
  return encoding::HexEncode(id);
}

}  // namespace kiv::p2p::ruri
