// Settling the paired store's outbox with the signalling service: expired enrolments are aborted,
// every other item is sent, its receipt verified, acknowledged locally and the acknowledgment
// proven held by the service; unsettled revocations are retried while serving.
#include <stop_token>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/sync/select.h"
#include "p2p/hostid/hostid.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/hostjson.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/receipts.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_internal.h"
#include "p2p/signal/proofs.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::ruri {

LinkedContext::LinkedContext(const Context& parent, const std::optional<Context>& other) {
  auto [ctx, cancel] = WithCancel(parent);
  context.emplace(std::move(ctx));
  canceler = std::make_shared<Canceler>(std::move(cancel));
  if (other) {
    std::shared_ptr<Canceler> c = canceler;
    link = std::make_unique<std::stop_callback<std::function<void()>>>(other->StopToken(),
                                                                        std::function<void()>([c] { (*c)(); }));
  }
}

LinkedContext::~LinkedContext() {
  link.reset();
  (*canceler)();
}

bool SameEventHash(const registry::HostAccessEvent& a, const registry::HostAccessEvent& b) {
  return registry::HostEventHash(a) == registry::HostEventHash(b);
}

Result<std::vector<registry::ExpiredAccessAbort>> expiredAborts(const PairedStore& paired) {
  std::vector<registry::ExpiredAccessAbort> out;
  if (!paired.access) return out;
  for (const HostOutboxItem& item : paired.access->Outbox) {
    if (item.Phase != kPhaseAbortedSignal) continue;
    std::optional<UserHostBinding> binding = paired.LookupBinding(item.Event.Principal, item.Event.HostID);
    if (!binding || !item.Authorization) return Fail(ErrUnfinishedExpiredChain());
    auto dev = binding->Access.Devices.find(item.Event.DeviceID);
    if (dev == binding->Access.Devices.end() || !dev->second.Revocation ||
        !registry::ValidExpiredAccessAbort(item.Event, *dev->second.Revocation)) {
      return Fail(ErrUnfinishedExpiredChain());
    }
    out.push_back(registry::ExpiredAccessAbort{item.Event, *item.Authorization, *dev->second.Revocation});
  }
  return out;
}

Status AccessDeviceManager::ReconcileAccessDevices(const Context& ctx) {
  std::optional<Context> life;
  {
    std::lock_guard lock(mu_);
    Status begun = BeginManagingLocked(AccessAsk::kManage);
    if (!begun) return begun;
    life = life_;
  }
  struct ManagingGuard {
    AccessDeviceManager* m;
    ~ManagingGuard() { m->EndManaging(); }
  } end{this};
  LinkedContext linked(ctx, life);
  const Context& run = *linked.context;

  Result<PairedStore> paired = LoadPairedStore(store_.Path);
  if (!paired) return Fail(paired.error());
  if (!paired->access) return Fail(ErrStorageDisabled());
  const std::vector<HostOutboxItem> first = paired->access->Outbox;
  for (const HostOutboxItem& item : first) {
    if ((item.Phase != kPhasePendingSignal && item.Phase != kPhaseAbortedSignal) || item.Event.Operation != "enroll" ||
        !item.Authorization) {
      continue;
    }
    Time now;
    {
      std::lock_guard lock(mu_);
      now = NowLocked();
    }
    if (now.UnixSeconds() < item.Authorization->Request.ExpiresAt) continue;
    std::optional<UserHostBinding> binding = paired->LookupBinding(item.Event.Principal, item.Event.HostID);
    bool revoked = false;
    if (binding) {
      auto dev = binding->Access.Devices.find(item.Event.DeviceID);
      revoked = dev != binding->Access.Devices.end() && dev->second.Revocation;
    }
    if (revoked) continue;
    {
      std::lock_guard lock(mu_);
      RevocationResult aborted =
          abortExpiredLocked(*paired, item.Event.Principal, item.Event.DeviceID, item.Event.EnrollmentID);
      if (!aborted.status) return aborted.status;
    }
    paired = LoadPairedStore(store_.Path);
    if (!paired) return Fail(paired.error());
    if (!paired->access) return Fail(ErrStorageDisabled());
  }
  const std::vector<HostOutboxItem> settle = paired->access->Outbox;
  for (const HostOutboxItem& item : settle) {
    if (item.Phase == kPhaseAbortedSignal || item.Phase == kPhaseRecoveredSignal) continue;
    auto [limited, cancel] = WithTimeout(run, std::chrono::seconds(30));
    Status settled = reconcileItem(limited, item);
    cancel();
    if (!settled) return settled;
  }
  return Ok();
}

Result<signal::AccessDeviceBundle> AccessDeviceManager::AwaitReceipt(const Context& ctx, sigwire::Wire& wire,
                                                                     const registry::HostAccessEvent& event,
                                                                     ByteView lease_pub) {
  Result<sigwire::Msg> msg = wire.Incoming().Receive(ctx);
  if (!msg) {
    if (ctx.Done()) return Fail(*ctx.Err());
    return Fail(registry::ErrInvalidAuthority());
  }
  if (msg->Err || msg->Env.Type != signal::kTypeAccessDeviceReceipt) return Fail(registry::ErrInvalidAuthority());
  signal::AccessDeviceReceipt receipt;
  if (!registry::DecodeHostAccessJSON(msg->Data.view(), receipt, registry::kSignallingDocumentLimit)) {
    return Fail(registry::ErrInvalidAuthority());
  }
  if (!SameEventHash(receipt.Bundle.Event, event) ||
      !registry::VerifyHostReceipt(lease_pub, receipt.Bundle.Receipt, event)) {
    return Fail(registry::ErrInvalidAuthority());
  }
  return receipt.Bundle;
}

Status AccessDeviceManager::reconcileItem(const Context& ctx, const HostOutboxItem& original) {
  const HostOutboxItem item = original;
  AccessDeviceConfig cfg;
  {
    std::lock_guard lock(mu_);
    cfg = cfg_;
  }
  Result<sigwire::Dialed> dialed = sigwire::DialChallengeOnly(ctx, cfg.SignalURL, cfg.OutboundPolicy);
  if (!dialed) return Fail(dialed.error());
  struct CloseWire {
    sigwire::Wire* w;
    ~CloseWire() { w->CloseAndWait(); }
  } close{dialed->wire.get()};
  sigwire::Wire& wire = *dialed->wire;
  if (!cfg.HostPriv) return Fail(registry::ErrInvalidAuthority());

  Result<crypto::Ed25519Signature> proof =
      crypto::Ed25519Sign(*cfg.HostPriv, signal::AccessDeviceSyncProofBytes(dialed->nonce, item.Event));
  if (!proof) return Fail(proof.error());
  signal::AccessDeviceSync sync;
  sync.V = 1;
  sync.Type = std::string(signal::kTypeAccessDeviceSync);
  sync.Proof = Bytes(proof->begin(), proof->end());
  sync.Acknowledgment = item.Acknowledgment;
  if (item.Event.Operation == "revoke") {
    Result<PairedStore> paired = LoadPairedStore(store_.Path);
    if (!paired) return Fail(paired.error());
    std::optional<HostOutboxItem> enroll = paired->HostAccessOutbox(item.Event.EnrollmentID);
    if (enroll && (enroll->Phase == kPhaseAbortedSignal || enroll->Phase == kPhaseRecoveredSignal) &&
        enroll->Authorization) {
      sync.RecoveryEvent.emplace(item.Event);
      sync.Commit.Authorization = *enroll->Authorization;
      sync.Commit.Event = enroll->Event;
    } else {
      sync.RevokeEvent.emplace(item.Event);
    }
  } else if (item.Authorization) {
    sync.Commit.Authorization = *item.Authorization;
    sync.Commit.Event = item.Event;
  } else {
    sync.MigrationEvent.emplace(item.Event);
  }
  Status sent = wire.Send(ctx, sync);
  if (!sent) return sent;
  Result<signal::AccessDeviceBundle> first = AwaitReceipt(ctx, wire, item.Event, cfg.Lease.Pub);
  if (!first) return Fail(first.error());

  registry::HostAccessAcknowledgment ack;
  if (item.Acknowledgment) {
    ack = *item.Acknowledgment;
  } else {
    std::lock_guard lock(mu_);
    const bool allowed_kind = item.Event.Operation == "revoke" || item.Phase == kPhaseLegacyPendingSignal ||
                              (managing_ && sessions_.empty());
    const bool unexpired = !item.Authorization || NowLocked().UnixSeconds() < item.Authorization->Request.ExpiresAt;
    if (ctx.Done() || !attached_ || !allowed_kind || !unexpired) return Fail(registry::ErrInvalidAuthority());
    Result<registry::HostAccessAcknowledgment> signed_ack =
        registry::SignHostAcknowledgment(*cfg.HostPriv, item.Event, first->Receipt);
    if (!signed_ack) return Fail(signed_ack.error());
    ack = *signed_ack;
    Status recorded = accessMutation([&]() -> Status {
      Result<PairedStore> r = store_.Acknowledge(cfg.Lease.Pub, first->Receipt, ack);
      if (!r) return Fail(r.error());
      return Ok();
    });
    if (!recorded) return recorded;
  }
  if (!registry::VerifyHostAcknowledgment(item.Event.Principal, item.Event.HostID, store_.ConnectorPub, ack, item.Event,
                                          first->Receipt)) {
    return Fail(registry::ErrInvalidAuthority());
  }
  sync.Acknowledgment.emplace(ack);
  sent = wire.Send(ctx, sync);
  if (!sent) return sent;
  Result<signal::AccessDeviceBundle> second = AwaitReceipt(ctx, wire, item.Event, cfg.Lease.Pub);
  if (!second) return Fail(second.error());
  if (!second->Acknowledgment ||
      !registry::VerifyHostAcknowledgment(item.Event.Principal, item.Event.HostID, store_.ConnectorPub,
                                          *second->Acknowledgment, item.Event, second->Receipt)) {
    return Fail(registry::ErrInvalidAuthority());
  }
  return Ok();
}

void AccessDeviceManager::repairRevocations(const Context& ctx) {
  for (;;) {
    Result<PairedStore> paired = LoadPairedStore(store_.Path);
    if (paired && paired->access) {
      for (const HostOutboxItem& item : paired->access->Outbox) {
        if (item.Event.Operation != "revoke" || item.Phase == kPhaseCommitted) continue;
        std::optional<HostOutboxItem> enroll = paired->HostAccessOutbox(item.Event.EnrollmentID);
        if (enroll && enroll->Phase == kPhaseLegacyPendingSignal) {
          auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
          Status settled = reconcileItem(limited, *enroll);
          cancel();
          if (!settled) break;
        }
        auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
        Status settled = reconcileItem(limited, item);
        cancel();
        if (!settled) break;
      }
    }
    if (!ctx.Sleep(kRevocationRepairEvery)) return;
  }
}

}  // namespace kiv::p2p::ruri
