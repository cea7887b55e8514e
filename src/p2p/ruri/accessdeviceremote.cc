// Remote access-device management: an enrolled device lists the host's devices, revokes itself or
// fetches the proof of its revocation, each by a start, the host's signed challenge, the device's
// proof and the host's signed answer. Everything up to the answer runs under the manager's lock;
// replies and the stopping of sessions happen after it is released.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto/crypto.h"
#include "p2p/pairing/accessmanagement.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/registry/hostjson.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::ruri {

namespace {

bool PhaseSettled(const std::string& phase) { return phase == kPhaseCommitted || phase == kPhaseRecoveredSignal; }

bool KnownOperation(const std::string& op) {
  return op == "list" || op == "self-revoke" || op == "self-revoke-receipt";
}

}  // namespace

Bytes remoteRowBytes(const signal::AccessManagementRow& row) { return pairing::remoteRowBytes(row); }

crypto::Sha256Digest remoteRowsDigest(const std::vector<signal::AccessManagementRow>& rows) {
  return pairing::remoteRowsDigest(rows);
}

Bytes remotePageBytes(const signal::AccessManagementPage& page) { return pairing::remotePageBytes(page); }

Bytes remoteRevocationBytes(const signal::AccessManagementRevocation& revocation) {
  return pairing::remoteRevocationBytes(revocation);
}

std::vector<signal::AccessManagementPage> RemoteListPages(const pairing::AccessManagementRequest& request,
                                                          const std::string& snapshot_id, std::uint64_t revision,
                                                          const Bytes& head,
                                                          const std::vector<signal::AccessManagementRow>& rows) {
  const crypto::Sha256Digest digest = remoteRowsDigest(rows);
  const std::size_t pages = std::max<std::size_t>(1, (rows.size() + kRemotePageRows - 1) / kRemotePageRows);
  std::vector<signal::AccessManagementPage> out;
  for (std::size_t i = 0; i < pages; ++i) {
    signal::AccessManagementPage page;
    page.Request = request;
    page.SnapshotId = snapshot_id;
    page.Revision = revision;
    page.Head = head;
    page.Page = static_cast<std::int64_t>(i);
    page.Pages = static_cast<std::int64_t>(pages);
    page.Total = static_cast<std::int64_t>(rows.size());
    page.Digest = Bytes(digest.begin(), digest.end());
    const std::size_t first = i * kRemotePageRows;
    const std::size_t last = std::min(rows.size(), first + kRemotePageRows);
    page.Rows.assign(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.begin() + static_cast<std::ptrdiff_t>(last));
    out.push_back(std::move(page));
  }
  return out;
}

void AccessDeviceManager::remoteAccessManagement(const Context& ctx, sigwire::Wire& wire, std::string_view raw) {
  signal::AccessManagement msg;
  if (!registry::DecodeHostAccessJSON(raw, msg, kRemoteMessageLimit)) return;

  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<AccessSession>> to_stop;
  auto stop_sessions = [&] {
    for (const auto& s : to_stop) {
      if (s->stop) s->stop();
    }
  };
  auto refuse = [&](const pairing::AccessManagementRequest& request, const char* word) {
    lock.unlock();
    stop_sessions();
    signal::AccessManagement out;
    out.V = 1;
    out.Type = std::string(signal::kTypeAccessManagementRefused);
    out.Request = request;
    out.Error = word;
    (void)wire.Send(ctx, out);
  };

  const std::int64_t now = NowLocked().UnixSeconds();
  const std::string host_id = HostIDLocked();
  const pairing::AccessManagementRequest& asked = msg.Request;
  if (!pairing::ValidAccessManagementRequest(asked) || !KnownOperation(asked.Operation) || asked.HostID != host_id ||
      asked.ConnectorPub != store_.ConnectorPub || ctx.Done() || !(now < asked.ExpiresAt) ||
      asked.ExpiresAt - now > kRemoteRequestWindowSeconds) {
    return refuse(asked, "refused");
  }
  const bool start = msg.Type == signal::kTypeAccessManagementStart;
  pairing::AccessManagementRequest request = asked;
  std::optional<pairing::AccessManagementChallenge> stored;
  if (!start) {
    auto it = remoteChallenges_.find(asked.RequestID);
    if (it != remoteChallenges_.end()) {
      stored = it->second;
      remoteChallenges_.erase(it);
    }
    if (msg.Type != signal::kTypeAccessManagementProof || !stored ||
        pairing::AccessManagementRequestBytes(stored->Request) != pairing::AccessManagementRequestBytes(asked) ||
        !msg.Challenge ||
        pairing::AccessManagementChallengeBytes(*msg.Challenge) != pairing::AccessManagementChallengeBytes(*stored) ||
        msg.Challenge->Signature != stored->Signature) {
      return refuse(stored ? stored->Request : asked, "refused");
    }
    request = stored->Request;
  }
  const std::string& op = request.Operation;
  if (!enabled_ || !attached_ || managing_ || (op == "list" && !sessions_.empty())) return refuse(request, "busy");

  Result<PairedStore> paired = LoadPairedStore(store_.Path);
  if (!paired) return refuse(request, "unavailable");
  std::optional<registry::DeviceEnrollment> record =
      paired->LookupActiveDevice(request.Principal, host_id, request.DeviceID);
  if (!record && op != "list") {
    std::optional<UserHostBinding> binding = paired->LookupBinding(request.Principal, host_id);
    if (binding) {
      auto dev = binding->Access.Devices.find(request.DeviceID);
      if (dev != binding->Access.Devices.end() && dev->second.Revocation &&
          dev->second.Grant.EnrollmentID == request.EnrollmentID) {
        record = dev->second;
      }
    }
  }
  if (!record || record->Grant.EnrollmentID != request.EnrollmentID ||
      (op == "self-revoke-receipt" && !record->Revocation)) {
    return refuse(request, "refused");
  }
  for (auto it = remoteChallenges_.begin(); it != remoteChallenges_.end();) {
    it = now >= it->second.Request.ExpiresAt ? remoteChallenges_.erase(it) : std::next(it);
  }
  if (!cfg_.HostPriv) return refuse(request, "unavailable");

  if (start) {
    if (msg.Challenge || !msg.Proof.empty() || msg.Page || msg.Revocation || !msg.Error.empty() ||
        remoteChallenges_.size() >= kMaxRemoteChallenges) {
      return refuse(request, "refused");
    }
    const bool outstanding = std::any_of(remoteChallenges_.begin(), remoteChallenges_.end(), [&](const auto& entry) {
      return entry.second.Request.Principal == request.Principal && entry.second.Request.DeviceID == request.DeviceID;
    });
    if (outstanding) return refuse(request, "busy");
    pairing::AccessManagementChallenge challenge;
    challenge.Request = request;
    challenge.Nonce = crypto::RandomBytes(32);
    Result<crypto::Ed25519Signature> sig =
        crypto::Ed25519Sign(*cfg_.HostPriv, pairing::AccessManagementChallengeBytes(challenge));
    if (!sig) return refuse(request, "unavailable");
    challenge.Signature = Bytes(sig->begin(), sig->end());
    remoteChallenges_[request.RequestID] = challenge;
    lock.unlock();
    signal::AccessManagement out;
    out.V = 1;
    out.Type = std::string(signal::kTypeAccessManagementChallenge);
    out.Request = request;
    out.Challenge.emplace(challenge);
    (void)wire.Send(ctx, out);
    return;
  }

  if (!crypto::Ed25519Verify(record->Grant.DevicePub, pairing::AccessManagementProofBytes(*stored), msg.Proof)) {
    return refuse(request, "refused");
  }
  if (op == "self-revoke" || op == "self-revoke-receipt") {
    registry::HostAccessEvent event;
    if (op == "self-revoke") {
      EnforcedRevocation enforced =
          enforceDeviceRevocationLocked(request.Principal, record->Grant.DeviceID, record->Grant.EnrollmentID);
      to_stop = std::move(enforced.stop);
      if (!enforced.status || !enforced.event) return refuse(request, "refused");
      event = *enforced.event;
    } else {
      event = *record->Revocation;
    }
    signal::AccessManagementRevocation revocation;
    revocation.Request = request;
    revocation.Event = event;
    revocation.PendingSync = true;
    if (Result<PairedStore> now_store = LoadPairedStore(store_.Path)) {
      std::optional<HostOutboxItem> item = now_store->HostAccessOutbox(event.TransactionID);
      if (item && PhaseSettled(item->Phase)) revocation.PendingSync = false;
    }
    Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(*cfg_.HostPriv, remoteRevocationBytes(revocation));
    if (!sig) return refuse(request, "unavailable");
    revocation.Signature = Bytes(sig->begin(), sig->end());
    lock.unlock();
    stop_sessions();
    signal::AccessManagement out;
    out.V = 1;
    out.Type = std::string(signal::kTypeAccessManagementRevoked);
    out.Request = request;
    out.Revocation.emplace(std::move(revocation));
    (void)wire.Send(ctx, out);
    return;
  }

  // "list"
  std::optional<UserHostBinding> binding = paired->LookupBinding(request.Principal, request.HostID);
  if (!binding) return refuse(request, "refused");
  std::vector<signal::AccessManagementRow> rows;
  for (const auto& [id, enrollment] : binding->Access.Devices) {
    const std::string device_id = id;
    signal::AccessManagementRow row;
    row.Grant = enrollment.Grant;
    row.Label = enrollment.Label;
    row.RevokeEvent = enrollment.Revocation;
    for (const registry::HostAccessEvent& e : binding->Access.Events) {
      if (e.Operation == "enroll" && e.DeviceID == device_id) {
        row.EnrollEvent = e;
        break;
      }
    }
    auto committed = binding->Committed.find(device_id);
    row.State = enrollment.Revocation                                        ? "revoked"
                : committed != binding->Committed.end() && committed->second ? "active"
                                                                             : "pending";
    row.PendingSync = std::any_of(paired->access->Outbox.begin(), paired->access->Outbox.end(),
                                  [&](const HostOutboxItem& item) {
                                    return item.Event.DeviceID == device_id && !PhaseSettled(item.Phase);
                                  });
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const signal::AccessManagementRow& a, const signal::AccessManagementRow& b) {
    return a.Grant.DeviceID < b.Grant.DeviceID;
  });
  std::vector<signal::AccessManagement> messages;
  for (signal::AccessManagementPage& page :
       RemoteListPages(request, RandomTransactionID(), binding->Access.Revision, binding->Access.HeadHash, rows)) {
    Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(*cfg_.HostPriv, remotePageBytes(page));
    if (!sig) return refuse(request, "unavailable");
    page.Signature = Bytes(sig->begin(), sig->end());
    signal::AccessManagement out;
    out.V = 1;
    out.Type = std::string(signal::kTypeAccessManagementPage);
    out.Request = request;
    out.Page.emplace(std::move(page));
    Result<std::string> encoded = signal::Marshal(out);
    if (!encoded || encoded->size() > kRemoteMessageLimit) return refuse(request, "unavailable");
    messages.push_back(std::move(out));
  }
  Clock& clock = cfg_.TheClock();
  lock.unlock();
  for (const signal::AccessManagement& out : messages) {
    if (ctx.Done() || clock.Now().UnixSeconds() >= request.ExpiresAt) return;
    if (!wire.Send(ctx, out)) return;
  }
}

}  // namespace kiv::p2p::ruri
