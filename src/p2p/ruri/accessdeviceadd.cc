// Adding an access device: the pairing ceremony over one signalling connection per invitation,
// the owner's approval, the signed grant recorded durably, the service's receipt and the host's
// acknowledgment.
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/sync/select.h"
#include "base/timefmt/timefmt.h"
#include "p2p/hostid/hostid.h"
#include "p2p/pairing/accessdevice.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/payload.h"
#include "p2p/registry/hostjson.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/receipts.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_internal.h"
#include "p2p/signal/proofs.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::ruri {

namespace {

constexpr Duration kCeremonyLimit = std::chrono::seconds(600);
constexpr Duration kInvitationLifetime = std::chrono::seconds(300);
constexpr Duration kCommitWindow = std::chrono::seconds(15);
constexpr Duration kReissuePause = std::chrono::seconds(1);

Time TruncateToSecond(Time t) { return Time::FromUnixSeconds(t.UnixSeconds()); }

// A wall-clock deadline as the context's monotonic one.
MonoTime MonoDeadline(const Clock& clock, Time deadline) { return clock.Monotonic() + (deadline - clock.Now()); }

Error Reissue(const Error& cause) { return Error::Join({ErrReissueInvitation(), cause}); }

template <class R>
bool DecodeStrict(std::string_view text, R& out) {
  return static_cast<bool>(registry::DecodeHostAccessJSON(text, out, registry::kSignallingDocumentLimit));
}

}  // namespace

Result<Time> armEnrollmentInvitation(pairing::Window& window, Time now, Time deadline) {
  const Time expiry = TruncateToSecond(now + kInvitationLifetime + std::chrono::nanoseconds(999'999'999));
  if (expiry > deadline) return Fail(DeadlineExceeded());
  Status limited = window.LimitInvitationUntil(expiry);
  if (!limited) return Fail(limited.error());
  return expiry;
}

Status EnrollAccessDevice(const Context& ctx, const AccessDeviceConfig& cfg, const pairing::HostInfo& info,
                          const DisplayFn& display, const ApprovalFn& approval) {
  return WithStoppedAccessDeviceManager(
      ctx,
      [&](AccessDeviceManager& m) -> Status {
        if (cfg.ObserveEnrollmentStage) cfg.ObserveEnrollmentStage("receipt-reconciliation");
        auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(15));
        Status reconciled = m.ReconcileAccessDevices(limited);
        cancel();
        if (!reconciled && cfg.log) cfg.log(kSyncPendingEnrollment);
        return m.AddAccessDevice(ctx, display, approval);
      },
      cfg, info);
}

Status AccessDeviceManager::AddAccessDevice(const std::optional<Context>& ctx, const DisplayFn& display,
                                            const ApprovalFn& approval, const std::vector<EnrollmentOptions>& options) {
  if (!ctx || ctx->Done() || !display || !approval || options.size() > 1) return Fail(ErrStorageDisabled());
  if (options.size() == 1) {
    const EnrollmentOptions& o = options[0];
    if (o.CeremonyDeadline.IsZero() || !o.CommitFence || !o.MutationFence) return Fail(ErrStorageDisabled());
    if (o.ObserveStage) o.ObserveStage("serializer-wait");
  }
  AccessDeviceConfig cfg;
  Time deadline;
  std::optional<Context> life;
  {
    std::lock_guard lock(mu_);
    switch (AccessGate(PhaseLocked(), AccessAsk::kManage)) {
      case AccessVerdict::kAccept:
        break;
      case AccessVerdict::kDisabled:
        return Fail(ErrStorageDisabled());
      case AccessVerdict::kBlocked:
        return Fail(ErrManagementBlocked());
    }
    Result<PairedStore> paired = LoadPairedStore(store_.Path);
    if (!paired) return Fail(paired.error());
    for (const HostOutboxItem& item : paired->PendingHostAccess()) {
      if (item.Event.Operation != "revoke") return Fail(ErrReconcilePending());
    }
    Result<std::vector<registry::ExpiredAccessAbort>> chains = expiredAborts(*paired);
    if (!chains) return Fail(chains.error());
    if (chains->size() > kMaxExpiredChains) return Fail(ErrExpiredChainBudget());
    managing_ = true;
    cfg = cfg_;
    if (options.size() == 1) {
      cfg.EnrollmentDeadline = options[0].CeremonyDeadline;
      cfg.EnrollmentCommitFence = options[0].CommitFence;
      cfg.ObserveEnrollmentStage = options[0].ObserveStage;
      enrollmentMutationFence_ = options[0].MutationFence;
    }
    const Time now = NowLocked();
    if (!cfg.EnrollmentDeadline.IsZero()) {
      deadline = TruncateToSecond(cfg.EnrollmentDeadline);
      if (deadline <= now || deadline > now + kCeremonyLimit) {
        managing_ = false;
        enrollmentMutationFence_ = nullptr;
        return Fail(pairing::ErrPairingFailed());
      }
    } else {
      deadline = TruncateToSecond(now + kCeremonyLimit);
    }
    life = life_;
  }
  struct ManagingGuard {
    AccessDeviceManager* m;
    ~ManagingGuard() { m->EndManaging(); }
  } end{this};
  auto observe = [&](std::string_view stage) {
    if (cfg.ObserveEnrollmentStage) cfg.ObserveEnrollmentStage(stage);
  };

  Clock& clock = cfg.TheClock();
  auto [bounded, cancel_bounded] = WithDeadline(*ctx, MonoDeadline(clock, deadline));
  LinkedContext ceremony(bounded, life);
  const Context& cctx = *ceremony.context;
  for (;;) {
    std::string rendezvous;
    Status invited = drive(cctx, deadline, display, approval, rendezvous, cfg);
    if (!invited && Is(invited.error(), ErrReissueInvitation()) && !cctx.Done() && clock.Now() < deadline) {
      Status paused = cctx.Sleep(kReissuePause);
      if (!paused) return paused;
      if (clock.Now() >= deadline) return Fail(DeadlineExceeded());
      continue;
    }
    if (!invited && !cctx.Done()) {
      Result<PairedStore> paired = LoadPairedStore(store_.Path);
      if (paired) {
        for (const HostOutboxItem& item : paired->PendingHostAccess()) {
          if (!item.Authorization || item.Authorization->Request.Rendezvous != rendezvous ||
              item.Authorization->Request.ExpiresAt <= clock.Now().UnixSeconds()) {
            continue;
          }
          observe("receipt-reconciliation");
          auto [limited, cancel] = WithTimeout(cctx, std::chrono::seconds(15));
          Status settled = reconcileItem(limited, item);
          cancel();
          if (settled) {
            observe("receipt-reconciled");
            return Ok();
          }
        }
      }
    }
    return invited;
  }
}

// One invitation's state as the wait loop sees it.
struct AccessDeviceManager::Invitation {
  std::unique_ptr<sigwire::Wire> wire;
  Bytes nonce;
  std::unique_ptr<pairing::Window> window;
  pairing::DisplayCode code;
  std::string host_id;
  Bytes host_pub;
  bool registered = false;
  bool offer_sent = false;
  bool reconciled = false;
  std::optional<signal::AccessDeviceCommit> commit;
  pairing::AccessDeviceRequest request;
  std::optional<MonoTime> invitation_timer;
  std::optional<MonoTime> pake_timer;
  // The current wait context: the ceremony's, then the commit's, then the reconciliation's.
  std::optional<std::pair<Context, Canceler>> commit_ctx;
  std::optional<std::pair<Context, Canceler>> reconcile_ctx;
};

Status AccessDeviceManager::drive(const Context& ceremony, Time deadline, const DisplayFn& display,
                                  const ApprovalFn& approval, std::string& rendezvous, const AccessDeviceConfig& cfg) {
  auto observe = [&](std::string_view stage) {
    if (cfg.ObserveEnrollmentStage) cfg.ObserveEnrollmentStage(stage);
  };
  Clock& clock = cfg.TheClock();
  if (!cfg.HostPriv || cfg.HostPriv->size() != 64) return Fail(registry::ErrInvalidAuthority());
  auto [conn, cancel_conn] = WithCancel(ceremony);
  observe("signal-dial");
  Result<sigwire::Dialed> dialed = sigwire::DialChallengeOnly(conn, cfg.SignalURL, cfg.OutboundPolicy);
  if (!dialed) return Fail(dialed.error());
  Invitation inv;
  inv.wire = std::move(dialed->wire);
  inv.nonce = dialed->nonce;
  struct Cleanup {
    Invitation* inv;
    Canceler* cancel;
    ~Cleanup() {
      if (inv->window) inv->window->Invalidate();
      (*cancel)();
      inv->wire->CloseAndWait();
    }
  } cleanup{&inv, &cancel_conn};

  const Time start = clock.Now();
  if (!(start < deadline) || deadline - start > kCeremonyLimit) return Fail(DeadlineExceeded());
  pairing::Window::Opened opened = pairing::Window::NewWindowUntil(*cfg.HostPriv, start, deadline, info_);
  inv.window = std::move(opened.window);
  inv.code = std::move(opened.code);
  rendezvous = inv.code.Rendezvous;
  ByteView key = cfg.HostPriv->View();
  inv.host_pub = Bytes(key.begin() + 32, key.end());
  inv.host_id = hostid::deriveHostID(inv.host_pub);
  const auto exp = static_cast<std::uint64_t>(deadline.UnixSeconds());

  Result<crypto::Ed25519Signature> proof = crypto::Ed25519Sign(
      *cfg.HostPriv, signal::AccessDeviceWindowProofBytes(inv.nonce, inv.host_id, rendezvous, exp));
  if (!proof) return Fail(proof.error());
  signal::RegisterPairingWindow reg;
  static_cast<signal::Envelope&>(reg) = sigwire::RegisterPairingWindowEnv();
  reg.AccessCapability = std::string(signal::kAccessDeviceCapability);
  reg.HostId = inv.host_id;
  reg.Pub = inv.host_pub;
  reg.Rendezvous = rendezvous;
  reg.Exp = static_cast<std::int64_t>(exp);
  reg.Proof = Bytes(proof->begin(), proof->end());
  Status sent = inv.wire->Send(ceremony, reg);
  if (!sent) return sent;
  observe("register-sent-await-register-ok");

  auto wait_ctx = [&]() -> const Context& {
    if (inv.reconcile_ctx) return inv.reconcile_ctx->first;
    if (inv.commit_ctx) return inv.commit_ctx->first;
    return ceremony;
  };
  auto leg = [&](const Context& ctx, std::string_view type, const auto& payload) -> Status {
    Result<std::string> body = json::EncodeCanonical(payload);
    if (!body) return Fail(body.error());
    signal::PakeLeg l;
    static_cast<signal::Envelope&>(l) = sigwire::PakeLegEnv(type);
    l.Rendezvous = rendezvous;
    l.Payload.bytes = std::move(*body);
    return inv.wire->Send(ctx, l);
  };

  // The handlers give nothing to wait on, or the invitation's end.
  using Step = std::optional<Status>;
  auto on_register_ok = [&](std::string_view data) -> Step {
    signal::RegisterOK ok = sigwire::UnmarshalOr<signal::RegisterOK>(data);
    if (inv.registered || ok.HostId != inv.host_id || ok.AccessCapability != signal::kAccessDeviceCapability ||
        !crypto::Ed25519Verify(cfg.Lease.Pub, signal::AccessDeviceSignalProofBytes(inv.nonce, inv.host_id, rendezvous, exp),
                               ok.AccessProof)) {
      return Fail(pairing::ErrPairingFailed());
    }
    observe("register-ok");
    const Time now = clock.Now();
    Result<Time> expiry = armEnrollmentInvitation(*inv.window, now, deadline);
    if (!expiry) return Fail(expiry.error());
    inv.invitation_timer = clock.Monotonic() + (*expiry - now);
    Status shown = display(inv.code, *expiry);
    if (!shown) return shown;
    inv.registered = true;
    return std::nullopt;
  };
  auto on_pake_a = [&](std::string_view body) -> Step {
    pairing::PakeA a;
    if (!json::DecodeLenient(body, a)) return Fail(ErrReissueInvitation());
    inv.pake_timer = clock.Monotonic() + pairing::kPakeLifetime;
    Result<pairing::PakeBMembers> b = inv.window->HandlePakeA(a.Rendezvous, a.Principal, a.PA, clock.Now());
    if (!b) return Fail(Reissue(b.error()));
    inv.invitation_timer.reset();
    Status s = leg(wait_ctx(), signal::kTypePakeB, pairing::PakeB{b->Rendezvous, b->PB, b->Pub});
    if (!s) return s;
    return std::nullopt;
  };
  auto on_pake_confirm = [&](std::string_view body) -> Step {
    pairing::PakeConfirm c;
    if (!json::DecodeLenient(body, c)) return Fail(ErrReissueInvitation());
    Result<pairing::ConfirmMembers> mine = inv.window->HandleConfirmA(c.Rendezvous, c.From, c.Mac, clock.Now());
    if (!mine) return Fail(Reissue(mine.error()));
    Status s = leg(wait_ctx(), signal::kTypePakeConfirm, pairing::PakeConfirm{mine->Rendezvous, mine->From, mine->Mac});
    if (!s) return s;
    Result<pairing::PayloadMembers> payload = inv.window->SealHostPayload(clock.Now());
    if (!payload) return Fail(Reissue(payload.error()));
    s = leg(wait_ctx(), signal::kTypePakePayload, pairing::PakePayload{payload->Rendezvous, payload->From, payload->Sealed});
    if (!s) return s;
    return std::nullopt;
  };
  auto on_pake_payload = [&](std::string_view body) -> Step {
    pairing::PakePayload p;
    if (!json::DecodeLenient(body, p)) return Fail(pairing::ErrPairingFailed());
    if (inv.offer_sent) {
      return Fail(inv.window->HandleProtocolRefusal(pairing::PayloadMembers{p.Rendezvous, p.From, p.Sealed}, clock.Now()));
    }
    Result<pairing::DeviceOffer> device = inv.window->HandleDevicePayload(p.Rendezvous, p.From, p.Sealed, clock.Now());
    if (!device) return Fail(device.error());
    observe("device-authenticated");
    inv.pake_timer.reset();
    if (!registry::ValidAccessLabel(device->DeviceLabel)) return Fail(pairing::ErrPairingFailed());
    const std::string principal = inv.window->AccessDevicePrincipal();
    Result<PairedStore> paired = LoadPairedStore(store_.Path);
    if (!paired) return Fail(paired.error());
    std::optional<UserHostBinding> binding = paired->LookupBinding(principal, inv.host_id);
    const Bytes device_pub(device->DevicePub.begin(), device->DevicePub.end());
    pairing::AccessDeviceRequest& r = inv.request;
    r.Capability = std::string(signal::kAccessDeviceCapability);
    r.TransactionID = RandomTransactionID();
    if (binding) {
      std::optional<registry::DeviceEnrollment> active =
          paired->LookupActiveDevice(principal, inv.host_id, registry::DeviceID(device_pub));
      if (active) r.TransactionID = active->Grant.EnrollmentID;
    }
    r.Rendezvous = rendezvous;
    r.ExpiresAt = deadline.UnixSeconds();
    r.ExpectedRevision = binding ? binding->Access.Revision : 0;
    r.ExpectedHead = binding ? binding->Access.HeadHash : Bytes(32);
    r.Principal = principal;
    r.HostID = inv.host_id;
    r.ConnectorPub = inv.host_pub;
    r.DevicePub = device_pub;
    r.Label = device->DeviceLabel;
    Result<pairing::PayloadMembers> offer = inv.window->SealAccessDeviceOffer(clock.Now(), r);
    if (!offer) return Fail(offer.error());
    Status s = leg(wait_ctx(), signal::kTypeAccessDeviceOffer,
                   pairing::PakePayload{offer->Rendezvous, offer->From, offer->Sealed});
    if (!s) return s;
    observe("access-offer-sent");
    if (device->AccessCapability == "legacy-pin-only-v1") return Fail(pairing::ErrProtocolUnsupported());
    inv.offer_sent = true;
    return std::nullopt;
  };
  auto on_claim = [&](std::string_view data) -> Step {
    signal::PairClaim claim;
    if (!DecodeStrict(data, claim) || claim.Rendezvous != rendezvous || inv.commit) {
      return Fail(pairing::ErrPairingFailed());
    }
    const Time now = clock.Now();
    if (!claim.Access) {
      Result<pairing::ClaimAccept> legacy =
          inv.window->VerifyClaimOffer(now, claim.Rendezvous, claim.Principal, claim.DevicePub, claim.ClaimSig);
      if (!legacy) return Fail(legacy.error());
      return Fail(pairing::ErrProtocolUnsupported());
    }
    pairing::AccessDeviceAuthorization authorization = *claim.Access;
    if (!inv.window->VerifyAccessDeviceOffer(authorization.DeviceSignature, now, authorization.Request)) {
      return Fail(pairing::ErrPairingFailed());
    }
    Result<pairing::ClaimAccept> accept =
        inv.window->VerifyClaimOffer(now, claim.Rendezvous, claim.Principal, claim.DevicePub, claim.ClaimSig);
    if (!accept) return Fail(accept.error());
    observe("claim-authorized");
    observe("host-prompt");
    Status approved = approval(wait_ctx(), authorization.Request);
    if (!approved) return approved;
    observe("host-answer");
    inv.commit_ctx.emplace(WithTimeout(wait_ctx(), kCommitWindow));
    const Context& commit_ctx = inv.commit_ctx->first;

    std::optional<registry::HostAccessEvent> event;
    Status committed = Ok();
    {
      std::lock_guard lock(mu_);
      if (!enabled_ || !attached_ || !managing_ || !sessions_.empty() || !(clock.Now() < deadline) ||
          commit_ctx.Done()) {
        return Fail(pairing::ErrPairingFailed());
      }
      authorization.ClaimSignature = claim.ClaimSig;
      authorization.AcceptSignature = Bytes(accept->AcceptSig.begin(), accept->AcceptSig.end());
      Result<crypto::Ed25519Signature> host_sig =
          crypto::Ed25519Sign(*cfg.HostPriv, pairing::AccessDeviceRequestBytes(authorization.Request));
      if (!host_sig) return Fail(host_sig.error());
      authorization.HostSignature = Bytes(host_sig->begin(), host_sig->end());
      auto step = [&]() -> Status {
        Result<registry::HostAccessEvent> e = commitEnrollment(authorization.Request, authorization);
        if (!e) return Fail(e.error());
        event = *e;
        return Ok();
      };
      committed = cfg.EnrollmentCommitFence ? cfg.EnrollmentCommitFence(commit_ctx, authorization.Request, step) : step();
    }
    if (!committed) return committed;
    if (!event) return Fail(pairing::ErrPairingFailed());
    observe("grant-persisted");
    Result<PairedStore> paired = LoadPairedStore(store_.Path);
    if (!paired) return Fail(paired.error());
    Result<std::vector<registry::ExpiredAccessAbort>> aborts = expiredAborts(*paired);
    if (!aborts) return Fail(aborts.error());
    inv.commit.emplace(signal::AccessDeviceCommit{authorization, *event, *aborts});
    observe("grant-send");
    signal::PairClaimAccept out;
    static_cast<signal::Envelope&>(out) = sigwire::PairClaimAcceptEnv();
    out.Access.emplace(*inv.commit);
    out.Rendezvous = authorization.Request.Rendezvous;
    out.AcceptSig = authorization.AcceptSignature;
    Status s = inv.wire->Send(commit_ctx, out);
    if (!s) return s;
    observe("receipt-wait");
    return std::nullopt;
  };
  auto on_receipt = [&](std::string_view data) -> Step {
    signal::AccessDeviceReceipt receipt;
    if (!DecodeStrict(data, receipt) || !inv.commit || receipt.Rendezvous != rendezvous) {
      return Fail(pairing::ErrPairingFailed());
    }
    observe("receipt");
    Result<registry::HostAccessAcknowledgment> ack =
        commitReceipt(wait_ctx(), deadline, inv.commit->Event, receipt.Bundle);
    if (!ack) return Fail(ack.error());
    observe("acknowledgment");
    signal::AccessDeviceCommitted done;
    done.V = 1;
    done.Type = std::string(signal::kTypeAccessDeviceCommitted);
    done.Rendezvous = rendezvous;
    done.Acknowledgment = *ack;
    Status s = inv.wire->Send(wait_ctx(), done);
    if (!s) return s;
    return std::nullopt;
  };
  auto on_pair_ok = [&](std::string_view data) -> Step {
    signal::PairOK ok;
    if (!DecodeStrict(data, ok) || !inv.commit || ok.Rendezvous != rendezvous || ok.HostId != inv.host_id ||
        !ok.Access || !ok.Access->Acknowledgment || !SameEventHash(ok.Access->Event, inv.commit->Event) ||
        !registry::VerifyHostReceipt(cfg.Lease.Pub, ok.Access->Receipt, inv.commit->Event) ||
        !registry::VerifyHostAcknowledgment(inv.commit->Event.Principal, inv.host_id, inv.host_pub,
                                            *ok.Access->Acknowledgment, inv.commit->Event, ok.Access->Receipt)) {
      return Fail(pairing::ErrPairingFailed());
    }
    observe("final-pair-ok");
    return Ok();
  };
  auto on_wait_ended = [&]() -> Step {
    const Context& w = wait_ctx();
    if (!inv.commit || inv.reconciled) return Fail(*w.Err());
    if (ceremony.Done()) return Fail(*w.Err());
    inv.reconcile_ctx.emplace(WithTimeout(ceremony, std::chrono::seconds(15)));
    const Context& rctx = inv.reconcile_ctx->first;
    observe("receipt-reconciliation");
    Result<PairedStore> paired = LoadPairedStore(store_.Path);
    if (!paired) return Fail(paired.error());
    std::optional<HostOutboxItem> item = paired->HostAccessOutbox(inv.commit->Event.TransactionID);
    if (!item || !SameEventHash(item->Event, inv.commit->Event)) return Fail(pairing::ErrPairingFailed());
    Status settled = reconcileItem(rctx, *item);
    if (!settled) return settled;
    paired = LoadPairedStore(store_.Path);
    if (!paired) return Fail(paired.error());
    item = paired->HostAccessOutbox(inv.commit->Event.TransactionID);
    if (!item || item->Phase != kPhaseCommitted || !item->Acknowledgment) return Fail(pairing::ErrPairingFailed());
    signal::AccessDeviceCommitted done;
    done.V = 1;
    done.Type = std::string(signal::kTypeAccessDeviceCommitted);
    done.Rendezvous = rendezvous;
    done.Acknowledgment = *item->Acknowledgment;
    Status s = inv.wire->Send(rctx, done);
    if (!s) return s;
    observe("receipt-reconciled");
    inv.reconciled = true;
    return std::nullopt;
  };

  const Context tick = Context::Background(clock);
  for (;;) {
    std::vector<sync::Case> cases;
    cases.emplace_back(inv.wire->Incoming());
    cases.push_back(sync::Case::Done(wait_ctx()));
    const MonoTime mono = clock.Monotonic();
    const int pake_index = inv.pake_timer ? static_cast<int>(cases.size()) : -1;
    if (inv.pake_timer) cases.push_back(sync::Case::After(*inv.pake_timer - mono));
    const int invitation_index = inv.invitation_timer ? static_cast<int>(cases.size()) : -1;
    if (inv.invitation_timer) cases.push_back(sync::Case::After(*inv.invitation_timer - mono));
    Result<size_t> which = sync::Select(tick, std::span<const sync::Case>(cases.data(), cases.size()));
    if (!which) return Fail(which.error());
    Step step;
    if (*which == 0) {
      std::optional<sigwire::Msg> msg = inv.wire->Incoming().TryReceive();
      if (!msg) continue;
      if (msg->Err) {
        // A connection that ended because the wait did (its context closes the connection) ends
        // as the wait's end, not as lost signalling: both are ready, and the connection's comes
        // first among the cases.
        if (wait_ctx().Done()) {
          step = on_wait_ended();
          if (step) return *step;
          continue;
        }
        return Fail(ErrEnrollmentSignalingLost());
      }
      const std::string& type = msg->Env.Type;
      std::string_view data = msg->Data.view();
      if (type == signal::kTypeRegisterOK) {
        step = on_register_ok(data);
      } else if (type == signal::kTypeRegisterErr) {
        return Fail(ErrWindowRefused());
      } else if (type == signal::kTypePakeA || type == signal::kTypePakeConfirm || type == signal::kTypePakePayload) {
        signal::PakeLeg l = sigwire::UnmarshalOr<signal::PakeLeg>(data);
        if (!inv.registered || l.Rendezvous != rendezvous) return Fail(pairing::ErrPairingFailed());
        if (type == signal::kTypePakeA) {
          step = on_pake_a(l.Payload.bytes);
        } else if (type == signal::kTypePakeConfirm) {
          step = on_pake_confirm(l.Payload.bytes);
        } else {
          step = on_pake_payload(l.Payload.bytes);
        }
      } else if (type == signal::kTypePairClaim || type == "pair-claim-offer") {
        step = on_claim(data);
      } else if (type == signal::kTypeAccessDeviceReceipt) {
        step = on_receipt(data);
      } else if (type == signal::kTypePairOK) {
        step = on_pair_ok(data);
      }
    } else if (*which == 1) {
      step = on_wait_ended();
    } else if (static_cast<int>(*which) == pake_index) {
      return Fail(inv.offer_sent ? pairing::ErrPairingFailed() : ErrReissueInvitation());
    } else if (static_cast<int>(*which) == invitation_index) {
      return Fail(DeadlineExceeded());
    }
    if (step) return *step;
  }
}

Result<registry::HostAccessEvent> AccessDeviceManager::commitEnrollment(
    const pairing::AccessDeviceRequest& request, const pairing::AccessDeviceAuthorization& authorization) {
  Result<PairedStore> paired = LoadPairedStore(store_.Path);
  if (!paired) return Fail(paired.error());
  const std::string device_id = registry::DeviceID(request.DevicePub);
  std::optional<UserHostBinding> binding = paired->LookupBinding(request.Principal, request.HostID);
  if (binding) {
    std::optional<registry::DeviceEnrollment> active =
        paired->LookupActiveDevice(request.Principal, request.HostID, device_id);
    if (active) {
      std::optional<HostOutboxItem> item = paired->HostAccessOutbox(request.TransactionID);
      if (active->Grant.DevicePub == request.DevicePub && active->Grant.EnrollmentID == request.TransactionID && item &&
          item->Phase == kPhaseCommitted) {
        return item->Event;
      }
      return Fail(registry::ErrInvalidAuthority());
    }
  }
  const std::string policy = binding ? binding->ApprovalPolicy : (cfg_.ApprovalPolicy.empty() ? "off" : cfg_.ApprovalPolicy);
  const std::string at = timefmt::FormatSeconds(NowLocked());
  registry::HostDeviceGrant grant;
  grant.Principal = request.Principal;
  grant.HostID = request.HostID;
  grant.ConnectorPub = request.ConnectorPub;
  grant.DeviceID = device_id;
  grant.DevicePub = request.DevicePub;
  grant.EnrollmentID = request.TransactionID;
  grant.EnrolledAt.emplace(at);
  grant.Revision = request.ExpectedRevision + 1;
  grant.Rights = "connect";
  if (!cfg_.HostPriv) return Fail(registry::ErrInvalidAuthority());
  Result<registry::HostDeviceGrant> signed_grant = registry::SignHostGrant(*cfg_.HostPriv, grant);
  if (!signed_grant) return Fail(signed_grant.error());
  registry::HostAccessEvent e;
  e.Principal = request.Principal;
  e.HostID = request.HostID;
  e.ConnectorPub = request.ConnectorPub;
  e.Revision = request.ExpectedRevision + 1;
  e.PreviousHead = request.ExpectedHead;
  e.Operation = "enroll";
  e.TransactionID = request.TransactionID;
  e.DeviceID = device_id;
  e.EnrollmentID = request.TransactionID;
  e.At.emplace(at);
  e.Grant.emplace(*signed_grant);
  Result<registry::HostAccessEvent> event = registry::SignHostEvent(*cfg_.HostPriv, e);
  if (!event) return Fail(event.error());
  Result<PairedStore> recorded =
      store_.CommitEnrollment(request.ExpectedRevision, request.Label, *event, policy, {authorization});
  if (!recorded) return Fail(recorded.error());
  return *event;
}

Result<registry::HostAccessAcknowledgment> AccessDeviceManager::commitReceipt(
    const Context& ctx, Time deadline, const registry::HostAccessEvent& committed,
    const signal::AccessDeviceBundle& bundle) {
  std::lock_guard lock(mu_);
  if (!enabled_ || !attached_ || !managing_ || !sessions_.empty() || !(NowLocked() < deadline) || ctx.Done() ||
      !SameEventHash(bundle.Event, committed) || !registry::VerifyHostReceipt(cfg_.Lease.Pub, bundle.Receipt, committed)) {
    return Fail(pairing::ErrPairingFailed());
  }
  if (!cfg_.HostPriv) return Fail(registry::ErrInvalidAuthority());
  Result<registry::HostAccessAcknowledgment> ack =
      registry::SignHostAcknowledgment(*cfg_.HostPriv, committed, bundle.Receipt);
  if (!ack) return Fail(ack.error());
  Status recorded = accessMutation([&]() -> Status {
    Result<PairedStore> r = store_.Acknowledge(cfg_.Lease.Pub, bundle.Receipt, *ack);
    if (!r) return Fail(r.error());
    return Ok();
  });
  if (!recorded) return Fail(recorded.error());
  return *ack;
}

std::optional<PairedEntry> resolveSessionDevice(const AccessDeviceConfig& cfg, const signal::SessionOpen& open) {
  const PairedStore& paired = cfg.Paired;
  if (open.AccessCapability.empty() && open.DeviceId.empty() && open.EnrollmentId.empty()) {
    return paired.Lookup(open.Principal);
  }
  if (open.AccessCapability != signal::kAccessDeviceCapability || !paired.access || !cfg.HostPriv ||
      cfg.HostPriv->size() != 64) {
    return std::nullopt;
  }
  ByteView key = cfg.HostPriv->View();
  const Bytes host_pub(key.begin() + 32, key.end());
  const std::string host_id = hostid::deriveHostID(host_pub);
  std::optional<UserHostBinding> binding = paired.LookupBinding(open.Principal, host_id);
  if (!binding) return std::nullopt;
  std::optional<registry::DeviceEnrollment> active = paired.LookupActiveDevice(open.Principal, host_id, open.DeviceId);
  if (!active || active->Grant.EnrollmentID != open.EnrollmentId ||
      !registry::VerifyHostGrant(open.Principal, host_id, host_pub, active->Grant)) {
    return std::nullopt;
  }
  return PairedEntry{open.Principal, active->Grant.DevicePub, active->Label, 0, binding->ApprovalPolicy};
}

}  // namespace kiv::p2p::ruri
