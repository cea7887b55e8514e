// Start-up recovery: under a confirmed OFF policy with a completed activation, the activation is
// checked against a fresh read and the confirmed-off policy, storing nothing beyond what the read
// lets the mirror record; in every other case the driver finishes a stored transaction, without a
// lease and not as operator.
#include "p2p/hostadapter/activation.h"

namespace kiv::p2p::hostadapter {

namespace {

using Outcome = std::pair<ActivationResult, Status>;

bool LatchedOrQuarantined(const LocalSnapshot& p) {
  return p.Repair.has_value() || (p.Server && p.Server->HighWater.Status == "quarantined");
}

Outcome RefuseOver(const SupervisorConfig& c, const LocalSnapshot& q) {
  auto [result, err] = repair(repairPendingReason(c, q), c, q);
  return {std::move(result), Fail(std::move(err))};
}

}  // namespace

Outcome Recover(const Context& ctx, const SupervisorConfig& input) {
  auto normalized = normalize(input);
  if (!normalized) return {ActivationResult{}, Fail(normalized.error())};
  const SupervisorConfig& c = *normalized;
  auto p = c.Activation->Snapshot();
  if (!p) return {ActivationResult{}, Fail(p.error())};
  const ruri::PolicyAvailability availability = c.Policy->Availability();
  if (availability.Status != ruri::PolicyStatus::kReadyOff || !completedActivation(*p)) {
    return rollForward(ctx, nullptr, false, c);
  }
  const std::optional<std::string> d = c.Policy->ConfirmedOffDigest();
  if (!d || *d != availability.StateDigest) return rollForward(ctx, nullptr, false, c);

  SentReceipt read = freshRead(ctx, c);
  if (!read.status) {
    if (auto p2 = c.Activation->Snapshot(); p2 && LatchedOrQuarantined(*p2)) return RefuseOver(c, *p2);
    return {status("retrying", "server-agreement-required", c, *p), read.status};
  }
  auto p3 = c.Activation->Snapshot();
  if (!p3) return {ActivationResult{}, Fail(p3.error())};
  if (LatchedOrQuarantined(*p3)) return RefuseOver(c, *p3);
  auto u = c.unix();
  if (!u) return {ActivationResult{}, Fail(u.error())};
  auto v = validatedCompletedServingRead(*u, c, *p3, read.receipt);
  if (!v) return {status("retrying", "server-agreement-required", c, *p3), Fail(v.error())};

  auto p4 = c.Activation->Snapshot();
  if (p4 && LatchedOrQuarantined(*p4)) return RefuseOver(c, *p4);
  auto u2 = c.unix();
  Result<RequiredTuple> g = p4 ? servingPolicyTuple(c, *p4) : Result<RequiredTuple>(Fail(p4.error()));
  const std::optional<std::string> d2 = c.Policy->ConfirmedOffDigest();
  // Nothing may have been stored between the read and this decision, the read must still be
  // valid, and the OFF policy must still be the confirmed-off one the activation serves under.
  const bool accepted = p4 && u2 && g && !ctx.Done() && *u2 < read.receipt.ExpiresAt && p4->HighWater == p3->HighWater &&
                        p4->Server && p3->Server && p4->Server->HighWater == p3->Server->HighWater && *g == *v &&
                        d2 && *d2 == *d && v->PolicyStateDigestBase64 == *d;
  if (accepted) return {status("activated", "", c, *p4), Ok()};
  return {status("retrying", "server-agreement-required", c, p4 ? *p4 : LocalSnapshot{}),
          Fail(ErrServerAgreementRequired())};
}

}  // namespace kiv::p2p::hostadapter
