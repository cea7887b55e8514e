#include "p2p/ruri/servingbaseline.h"

#include <utility>

#include "p2p/signal/envelope.h"

namespace kiv::p2p::ruri {

std::string_view String(ServingBaseline b) {
  switch (b) {
    case ServingBaseline::kLegacyM1C:
      return "legacy-m1c";
    case ServingBaseline::kV3:
      return "v3";
    default:
      return "unspecified";
  }
}

std::string ServingBaselineRefusal::Message() const {
  return "ruri: serving baseline refused: " + Code + " (" + Reason + ")";
}

Error ServingBaselineRefusal::AsError() const { return Error::New(Message()).WithPayload(*this); }

namespace {

Error Refuse(std::string code, std::string reason) {
  return ServingBaselineRefusal{std::move(code), std::move(reason)}.AsError();
}

}  // namespace

Result<ServingBaseline> ResolveServingBaseline(ServingBaselineRequest request, std::string_view host_id,
                                               ReleaseComposition release, ServingActivationObservation activation,
                                               bool v3_composition_complete) {
  if (request < 1 || request > 3) return Fail(Refuse("baseline-config-invalid", "malformed or unknown servingBaseline"));
  if (activation >= 4 && activation <= 9) {
    return Fail(Refuse("activation-evidence-invalid", "activation evidence is not trustworthy"));
  }
  if (activation == 0 || activation > 9) return Fail(Refuse("activation-evidence-invalid", "activation evidence is unknown"));
  if (host_id.empty()) return Fail(Refuse("activation-evidence-invalid", "host identity is absent"));
  if (release != 1 && release != 2) return Fail(Refuse("baseline-config-invalid", "unknown release composition"));
  if (request == 1 || request == 2) {
    if (activation == 1) return ServingBaseline::kLegacyM1C;
    return Fail(Refuse("baseline-downgrade-forbidden", "v3 activation evidence forbids legacy serving"));
  }
  if (release == 1) return Fail(Refuse("v3-activation-unavailable", "this release has no durable v3 activation path"));
  if (activation != 3) {
    return Fail(Refuse("v3-activation-transaction-required", "durable activation must complete before v3 serving"));
  }
  if (v3_composition_complete) return ServingBaseline::kV3;
  return Fail(Refuse("v3-composition-incomplete", "v3 dependencies are incomplete"));
}

Result<ServingV3Admission> ResolveServingV3Admission(ServingBaselineRequest request, std::string_view host_id,
                                                     ReleaseComposition release,
                                                     ServingActivationObservation activation,
                                                     bool v3_composition_complete) {
  auto b = ResolveServingBaseline(request, host_id, release, activation, v3_composition_complete);
  if (!b) return Fail(b.error());
  if (*b != ServingBaseline::kV3) return Fail(Refuse("v3-activation-unavailable", "resolution did not select v3"));
  return ServingV3Admission{std::string(host_id)};
}

InboundSort classifyHostInboundRaw(std::string_view raw, std::int64_t v, std::string_view type, std::string_view sid) {
  auto env = signal::Peek(raw);
  if (!env || env->V != v || env->Type != type || env->SID != sid) return {};
  if (v == 1) {
    for (std::string_view t : {"lease", "offer", "candidate", "approval-response", "session-terminate"}) {
      if (type == t) return {kFamilyLegacy, InboundClass::kSession};
    }
    for (std::string_view t : {"connect-err", "register-ok", "register-err", "access-device-management-proof",
                               "access-device-management-start"}) {
      if (type == t) return {kFamilyLegacy, InboundClass::kConnection};
    }
    if (type == "session-open") return {kFamilyLegacy, InboundClass::kSessionOpen};
  } else if (v == 3) {
    if (type == "offer-v3" || type == "candidate-v3") return {kFamilyV3, InboundClass::kSession};
    if (type == "session-open-v3") return {kFamilyV3, InboundClass::kSessionOpen};
  }
  return {};
}

DispatchDecision decideHostDispatch(SessionWireFamily family, InboundClass cls, std::string_view type,
                                    ServingBaseline baseline, SessionWireFamily existing) {
  if (cls == InboundClass::kUnknown) return DispatchDecision::kDrop;
  SessionWireFamily expected = 0;
  if (baseline == ServingBaseline::kLegacyM1C) expected = kFamilyLegacy;
  if (baseline == ServingBaseline::kV3) expected = kFamilyV3;
  if (expected == 0) return DispatchDecision::kDrop;
  switch (cls) {
    case InboundClass::kConnection:
      return family == kFamilyLegacy && expected == kFamilyLegacy ? DispatchDecision::kDispatch
                                                                  : DispatchDecision::kDrop;
    case InboundClass::kSessionOpen:
      if (existing != 0) return DispatchDecision::kDrop;
      return family == expected ? DispatchDecision::kDispatch : DispatchDecision::kRefuse;
    case InboundClass::kSession:
      if (family == expected &&
          (family == existing || (family == kFamilyLegacy && type == "session-terminate"))) {
        return DispatchDecision::kDispatch;
      }
      return DispatchDecision::kDrop;
    default:
      return DispatchDecision::kDrop;
  }
}

}  // namespace kiv::p2p::ruri
