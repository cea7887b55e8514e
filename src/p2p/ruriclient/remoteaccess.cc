#include "p2p/ruriclient/remoteaccess.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/crypto/crypto.h"
#include "p2p/pairing/accessmanagement.h"
#include "p2p/registry/hostjson.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/receipts.h"
#include "p2p/ruriclient/binding.h"
#include "p2p/signal/proofs.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::ruriclient {

const Error& ErrAccessManagementUnavailable() {
  static const Error e = Error::New("Host access device management unavailable");
  return e;
}

const Error& ErrAccessManagementBusy() {
  static const Error e = Error::New("End remote sessions, then manage devices on the Host.");
  return e;
}

namespace {

constexpr std::chrono::seconds kCatchUpWindow{2};

tl::unexpected<Error> Unavailable() { return Fail(ErrAccessManagementUnavailable()); }
tl::unexpected<Error> Invalid() { return Fail(registry::ErrInvalidAuthority()); }

bool SameRequest(const pairing::AccessManagementRequest& a, const pairing::AccessManagementRequest& b) {
  return pairing::AccessManagementRequestBytes(a) == pairing::AccessManagementRequestBytes(b);
}

bool Equal(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

bool RevokeOperation(const std::string& op) { return op == "self-revoke" || op == "self-revoke-receipt"; }

// One management exchange: dial, start, the host's challenge and the device's proof; `answer`
// decides on every later message (nullopt: keep reading).
template <class T>
Result<T> Exchange(const Context& ctx, const RemoteAccessConfig& config, bool revoke,
                   const std::function<std::optional<Result<T>>(const signal::AccessManagement&, bool proof_sent)>& answer) {
  const pairing::AccessManagementRequest& own = config.Request;
  const bool operation = revoke ? RevokeOperation(own.Operation) : own.Operation == "list";
  if (!config.Sign || !operation || !pairing::ValidAccessManagementRequest(own) ||
      registry::DeviceID(config.DevicePub) != own.DeviceID) {
    return Unavailable();
  }
  Clock& clock = ctx.clock();
  const Duration left = Time::FromUnixSeconds(own.ExpiresAt) - clock.Now();
  auto [dctx, cancel] = WithDeadline(ctx, clock.Monotonic() + left);
  Result<sigwire::Dialed> dialed = sigwire::Dial(dctx, config.SignalURL, config.Token, config.OutboundPolicy);
  if (!dialed) return Unavailable();
  std::unique_ptr<sigwire::Wire> wire = std::move(dialed->wire);
  struct Closer {
    Canceler& cancel;
    sigwire::Wire& wire;
    ~Closer() {
      cancel();
      wire.CloseAndWait();
    }
  } closer{cancel, *wire};

  signal::AccessManagement start;
  start.V = 1;
  start.Type = std::string(signal::kTypeAccessManagementStart);
  start.Request = own;
  if (!wire->Send(dctx, start)) return Unavailable();

  bool proof_sent = false;
  for (;;) {
    Result<sigwire::Msg> got = wire->Incoming().Receive(dctx);
    if (!got || got->Err || got->Env.V != 1) return Unavailable();
    signal::AccessManagement msg;
    if (!registry::DecodeHostAccessJSON(got->Data.view(), msg, kRemoteMessageLimit)) return Invalid();
    if (!SameRequest(msg.Request, own)) return Invalid();
    if (msg.Type == signal::kTypeAccessManagementChallenge) {
      if (proof_sent || !msg.Challenge || msg.Page || !msg.Proof.empty() || !msg.Error.empty() ||
          (revoke && msg.Revocation) || !SameRequest(msg.Challenge->Request, own) ||
          !pairing::VerifyAccessManagementChallenge(own.ConnectorPub, *msg.Challenge)) {
        return Invalid();
      }
      Result<Bytes> sig = config.Sign(dctx, pairing::AccessManagementProofBytes(*msg.Challenge));
      if (!sig || dctx.Done()) return Unavailable();
      signal::AccessManagement proof;
      proof.V = 1;
      proof.Type = std::string(signal::kTypeAccessManagementProof);
      proof.Request = own;
      proof.Challenge = msg.Challenge;
      proof.Proof = std::move(*sig);
      if (!wire->Send(dctx, proof)) return Unavailable();
      proof_sent = true;
      continue;
    }
    if (std::optional<Result<T>> decided = answer(msg, proof_sent)) return std::move(*decided);
  }
}

}  // namespace

Result<RemoteAccessList> ValidateRemoteAccessPages(const std::vector<signal::AccessManagementPage>& pages,
                                                   const pairing::AccessManagementRequest& request, Time now) {
  if (!pairing::ValidAccessManagementRequest(request) || request.Operation != "list" ||
      !(now.UnixSeconds() < request.ExpiresAt)) {
    return Invalid();
  }
  const auto count = static_cast<std::int64_t>(pages.size());
  if (count < 1 || count > kRemoteMaxPages) return Invalid();
  const signal::AccessManagementPage& first = pages.front();
  RemoteAccessList out;
  for (std::int64_t i = 0; i < count; ++i) {
    const signal::AccessManagementPage& page = pages[static_cast<std::size_t>(i)];
    const auto rows = static_cast<std::int64_t>(page.Rows.size());
    const bool last = i == count - 1;
    if (!SameRequest(page.Request, request) || page.Page != i || page.Pages != count || page.Total != first.Total ||
        page.Total < 1 || page.Total > kRemoteMaxTotal || page.Pages != (page.Total + kRemotePageRows - 1) / kRemotePageRows ||
        page.SnapshotId != first.SnapshotId || page.SnapshotId.size() < 16 || page.Revision != first.Revision ||
        page.Head != first.Head || page.Digest != first.Digest || rows < 1 || rows > kRemotePageRows ||
        (!last && rows != kRemotePageRows) ||
        !crypto::Ed25519Verify(request.ConnectorPub, pairing::remotePageBytes(page), page.Signature)) {
      return Invalid();
    }
  }
  std::set<std::string> devices;
  std::vector<registry::HostAccessEvent> events;
  for (const signal::AccessManagementPage& page : pages) {
    for (const signal::AccessManagementRow& row : page.Rows) {
      const registry::HostDeviceGrant& grant = row.Grant;
      if (!devices.insert(grant.DeviceID).second) return Invalid();
      if (row.RevokeEvent &&
          (row.RevokeEvent->DeviceID != grant.DeviceID || row.RevokeEvent->EnrollmentID != grant.EnrollmentID)) {
        return Invalid();
      }
      if (!registry::ValidAccessLabel(row.Label) ||
          !registry::VerifyHostGrant(request.Principal, request.HostID, request.ConnectorPub, grant) ||
          !registry::VerifyHostEvent(request.Principal, request.HostID, request.ConnectorPub, row.EnrollEvent) ||
          !row.EnrollEvent.Grant || registry::HostGrantHash(*row.EnrollEvent.Grant) != registry::HostGrantHash(grant)) {
        return Invalid();
      }
      const bool known = row.State == "active" || row.State == "pending" || row.State == "revoked";
      if (!known || (row.State == "revoked") != static_cast<bool>(row.RevokeEvent)) return Invalid();
      events.push_back(row.EnrollEvent);
      if (row.RevokeEvent) events.push_back(*row.RevokeEvent);
      out.Rows.push_back(row);
    }
  }
  const crypto::Sha256Digest digest = pairing::remoteRowsDigest(out.Rows);
  if (static_cast<std::int64_t>(out.Rows.size()) != first.Total || !Equal(ByteView(digest.data(), digest.size()), first.Digest)) {
    return Invalid();
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const registry::HostAccessEvent& a, const registry::HostAccessEvent& b) { return a.Revision < b.Revision; });
  Result<registry::HostAccessState> state =
      registry::FoldHostAccess(request.Principal, request.HostID, request.ConnectorPub, events);
  if (!state || state->Revision != first.Revision || state->HeadHash != first.Head ||
      state->Devices.size() != out.Rows.size()) {
    return Invalid();
  }
  out.State = std::move(*state);
  return out;
}

Status VerifyRemoteRevocation(const pairing::AccessManagementRequest& request,
                              const signal::AccessManagementRevocation& revocation, Time now) {
  const registry::HostAccessEvent& event = revocation.Event;
  if (!RevokeOperation(request.Operation) || !pairing::ValidAccessManagementRequest(request) ||
      !(now.UnixSeconds() < request.ExpiresAt) || !SameRequest(revocation.Request, request) ||
      event.Operation != "revoke" || event.DeviceID != request.DeviceID || event.EnrollmentID != request.EnrollmentID ||
      !registry::VerifyHostEvent(request.Principal, request.HostID, request.ConnectorPub, event) ||
      !crypto::Ed25519Verify(request.ConnectorPub, pairing::remoteRevocationBytes(revocation), revocation.Signature)) {
    return Invalid();
  }
  return Ok();
}

Result<RemoteAccessList> ListRemoteAccessDevices(const Context& ctx, const RemoteAccessConfig& config) {
  std::vector<signal::AccessManagementPage> pages;
  Clock& clock = ctx.clock();
  return Exchange<RemoteAccessList>(
      ctx, config, false,
      [&](const signal::AccessManagement& msg, bool proof_sent) -> std::optional<Result<RemoteAccessList>> {
        if (msg.Type == signal::kTypeAccessManagementPage) {
          if (!proof_sent || !msg.Page || msg.Challenge || !msg.Proof.empty() || !msg.Error.empty() ||
              msg.Page->Page != static_cast<std::int64_t>(pages.size()) || msg.Page->Pages < 1 ||
              msg.Page->Pages > kRemoteMaxPages) {
            return Result<RemoteAccessList>(Invalid());
          }
          pages.push_back(*msg.Page);
          if (static_cast<std::int64_t>(pages.size()) < msg.Page->Pages) return std::nullopt;
          return ValidateRemoteAccessPages(pages, config.Request, clock.Now());
        }
        if (msg.Type == signal::kTypeAccessManagementRefused && msg.Error == "busy") {
          return Result<RemoteAccessList>(Fail(ErrAccessManagementBusy()));
        }
        return Result<RemoteAccessList>(Unavailable());
      });
}

Result<signal::AccessManagementRevocation> RevokeRemoteThisDevice(const Context& ctx, const RemoteAccessConfig& config) {
  using R = Result<signal::AccessManagementRevocation>;
  Clock& clock = ctx.clock();
  return Exchange<signal::AccessManagementRevocation>(
      ctx, config, true, [&](const signal::AccessManagement& msg, bool proof_sent) -> std::optional<R> {
        if (msg.Type != signal::kTypeAccessManagementRevoked) return R(Unavailable());
        if (!proof_sent || !msg.Revocation || msg.Page || msg.Challenge || !msg.Error.empty() || !msg.Proof.empty() ||
            !VerifyRemoteRevocation(config.Request, *msg.Revocation, clock.Now())) {
          return R(Invalid());
        }
        return R(*msg.Revocation);
      });
}

Status CatchUpAccessDevices(const Context& ctx, ByteView signal_pub, std::uint64_t cursor,
                            const std::function<Status(const signal::AccessDeviceBundle&)>& on_bundle,
                            const RemoteAccessConfig& config) {
  if (!config.Sign || !on_bundle || signal_pub.size() != crypto::kEd25519PublicKeySize || cursor > kMaxCatchUpCursor) {
    return Unavailable();
  }
  const pairing::AccessManagementRequest& r = config.Request;
  auto [dctx, cancel] = WithTimeout(ctx, kCatchUpWindow);
  Result<sigwire::Dialed> dialed = sigwire::Dial(dctx, config.SignalURL, config.Token, config.OutboundPolicy);
  if (!dialed) return Unavailable();
  std::unique_ptr<sigwire::Wire> wire = std::move(dialed->wire);
  struct Closer {
    Canceler& cancel;
    sigwire::Wire& wire;
    ~Closer() {
      cancel();
      wire.CloseAndWait();
    }
  } closer{cancel, *wire};

  Result<Bytes> sig = config.Sign(
      dctx, signal::AccessDeviceWatchProofBytes(dialed->nonce, r.Principal, r.HostID, r.DeviceID, r.EnrollmentID, cursor));
  if (!sig) return Fail(sig.error());
  signal::AccessDeviceWatch watch;
  watch.V = 1;
  watch.Type = std::string(signal::kTypeAccessDeviceWatch);
  watch.HostId = r.HostID;
  watch.DeviceId = r.DeviceID;
  watch.EnrollmentId = r.EnrollmentID;
  watch.AfterRevision = cursor;
  watch.Proof = std::move(*sig);
  if (Status sent = wire->Send(dctx, watch); !sent) return sent;

  std::set<std::string> seen;
  for (int n = 0; n < kMaxCatchUpNotices; ++n) {
    Result<sigwire::Msg> got = wire->Incoming().Receive(dctx);
    // The read task runs under the window too: when the window ends it may queue its own failed
    // read before this wait sees the end, and that is the same end of the window.
    if (!got || got->Err) {
      if (ctx.Done()) return Fail(*ctx.Err());
      if (dctx.Done()) return Ok();
      return Unavailable();
    }
    signal::AccessDeviceAdded added;
    if (got->Env.V != 1 || got->Env.Type != signal::kTypeAccessDeviceAdded ||
        !registry::DecodeHostAccessJSON(got->Data.view(), added, kRemoteMessageLimit)) {
      return Invalid();
    }
    const registry::HostAccessEvent& event = added.Bundle.Event;
    if (event.Revision <= cursor || !event.Grant) return Invalid();
    const AccessDeviceBundleCheck check{added.Bundle, event.Grant->DevicePub, Bytes(signal_pub.begin(), signal_pub.end())};
    if (!ValidateAccessDeviceBundle(r.Principal, r.HostID, r.ConnectorPub, event.TransactionID, check) ||
        !seen.insert(event.TransactionID).second) {
      return Invalid();
    }
    if (Status s = on_bundle(added.Bundle); !s) return s;
  }
  return Ok();
}

}  // namespace kiv::p2p::ruriclient
