// Whether a stored activation is complete, and under which policy tuple its head serves.
#include "p2p/hostadapter/activation.h"

namespace kiv::p2p::hostadapter {

namespace av = ruzozaractivationv1;

namespace {

auto Unagreed() { return Fail(ErrServerAgreementRequired()); }

bool ActivatedWithAck(const record& r) { return r.State == "activated" && r.HostAckDigestBase64.has_value(); }

}  // namespace

bool completedActivation(const LocalSnapshot& p) {
  if (p.Repair || !p.Server || p.Server->HighWater.Status != "current") return false;
  const record head = view(p.LastRecord);
  const record server = view(p.Server->Record);
  return head.State == "activated" && ActivatedWithAck(server) && server.Revision == head.ServerRevision &&
         head.ServerRecordDigestBase64 == p.Server->HighWater.Digest && tuple(head) == tuple(server);
}

Result<av::ValidatedActivation> projectionFromRead(const av::Value& receipt, std::uint64_t now, const LocalSnapshot& p,
                                                   const ServerCheckpoint& server, const av::ReceiptSnapshot& evidence,
                                                   std::optional<av::Value>& ack_request) {
  auto a = archived(p.Exchange);
  if (!a) return Fail(a.error());
  av::ValidatedActivation v;
  v.ServerHighWater = server.HighWater;
  v.ServerAnchor = server.Anchor;
  v.ServerHead = server.Head;
  v.ServerRecords = {server.Record};
  v.LocalHighWater = p.HighWater;
  v.LocalAnchor = p.Anchor;
  v.LocalHead = p.Head;
  v.LocalRecords = p.History;
  v.ReadReceipt = receipt;
  v.ReadSnapshot = &evidence;
  v.Now = now;
  ack_request.reset();
  if (a->Operation == "ack" && a->Request) {
    ack_request = std::move(a->Request);
    v.AckRequest = &*ack_request;
  }
  return v;
}

Result<RequiredTuple> servingPolicyTuple(const SupervisorConfig& config, const LocalSnapshot& p) {
  if (!config.Policy) return Unagreed();
  const record head = view(p.LastRecord);
  const ruri::PolicyAvailability a = config.Policy->Availability();
  if (a.Status == ruri::PolicyStatus::kReadyOff) {
    if (!completedActivation(p)) return Unagreed();
    const ruri::PolicyResolution resolved = config.Policy->Resolve(a);
    if (!resolved.Ready || !resolved.Err) return Unagreed();
    if (!a.Snapshot || a.Snapshot->Value.HostID != config.HostID) return Unagreed();
    const ruri::PolicyStateSnapshot& s = a.Snapshot->Value;
    if (s.AssociationGeneration != head.AssociationGeneration || head.PolicyRevision >= s.PolicyRevision ||
        a.StateDigest.empty()) {
      return Unagreed();
    }
    return RequiredTuple{s.AssociationGeneration, s.PolicyRevision, a.StateDigest};
  }
  auto current = policyTuple(config);
  if (!current || *current != tuple(head)) return Unagreed();
  return *current;
}

Result<RequiredTuple> validatedCompletedServingRead(std::uint64_t now, const SupervisorConfig& config,
                                                    const LocalSnapshot& p, const verifiedReceipt& read) {
  if (now >= read.ExpiresAt || !completedActivation(p) || !read.Server) return Unagreed();
  if (!(p.Server->HighWater == read.Server->HighWater)) return Unagreed();
  std::optional<av::Value> ack;
  auto projection = projectionFromRead(read.Receipt, now, p, *read.Server, read.Evidence, ack);
  if (!projection || av::ProjectValidatedActivation(*projection) != "ActivatedConsistent") return Unagreed();
  auto serving = servingPolicyTuple(config, p);
  if (!serving) return Unagreed();
  const record x = view(read.Server->Record);
  const record head = view(p.LastRecord);
  if (!ActivatedWithAck(x) || head.State != "activated" || head.ServerRevision != x.Revision ||
      head.ServerRecordDigestBase64 != read.Server->HighWater.Digest || tuple(head) != tuple(x)) {
    return Unagreed();
  }
  return *serving;
}

}  // namespace kiv::p2p::hostadapter
