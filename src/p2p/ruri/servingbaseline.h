// Which serving baseline a host may use (the legacy registration "legacy-m1c" or the v3 host
// channel "v3"), and the sorting of every inbound signalling message of a served connection into
// a family and a class with the connection server's decision to dispatch, refuse or drop it.
// Everything here is pure. The decision is fail-closed: any evidence of v3 activation forbids the
// legacy baseline, and v3 needs trustworthy evidence, a release that composes durable activation
// and a complete v3 composition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::p2p::ruri {

// What the host's configuration asks for: 1 nothing named, 2 "legacy-m1c", 3 "v3".
using ServingBaselineRequest = std::uint8_t;
// The activation store's evidence: 1 never activated, 2 pending, 3 activated, 4..9 present but not
// trustworthy, 0 and above 9 unknown.
using ServingActivationObservation = std::uint8_t;
// 1 this release has no durable v3 activation path, 2 durable activation is composed.
using ReleaseComposition = std::uint8_t;

enum class ServingBaseline : std::uint8_t { kUnspecified = 0, kLegacyM1C = 1, kV3 = 2 };
// "legacy-m1c", "v3", "unspecified" for any other value.
std::string_view String(ServingBaseline b);

// A refusal with a stable code: "ruri: serving baseline refused: <code> (<reason>)". It rides as
// the payload of the returned error, so callers match on Code.
struct ServingBaselineRefusal {
  std::string Code;
  std::string Reason;
  std::string Message() const;
  Error AsError() const;  // the message, carrying this record as its payload
};

struct ServingV3Admission {
  std::string hostID;
  bool operator==(const ServingV3Admission&) const = default;
};

Result<ServingBaseline> ResolveServingBaseline(ServingBaselineRequest request, std::string_view host_id,
                                               ReleaseComposition release, ServingActivationObservation activation,
                                               bool v3_composition_complete);
Result<ServingV3Admission> ResolveServingV3Admission(ServingBaselineRequest request, std::string_view host_id,
                                                     ReleaseComposition release,
                                                     ServingActivationObservation activation,
                                                     bool v3_composition_complete);

// Inbound sorting. Family: 0 unknown, 1 legacy (v1 envelope), 2 v3.
using SessionWireFamily = std::uint8_t;
inline constexpr SessionWireFamily kFamilyLegacy = 1;
inline constexpr SessionWireFamily kFamilyV3 = 2;
// Class: 0 unknown, 1 connection message, 2 session open, 3 session message.
enum class InboundClass : std::uint8_t { kUnknown = 0, kConnection = 1, kSessionOpen = 2, kSession = 3 };
enum class DispatchDecision : std::uint8_t { kDrop = 0, kRefuse = 1, kDispatch = 2 };

struct InboundSort {
  SessionWireFamily family = 0;
  InboundClass cls = InboundClass::kUnknown;
  bool operator==(const InboundSort&) const = default;
};

// Peeks the raw bytes strictly; a peek that fails or reads another envelope than the one given
// sorts as (0, 0).
InboundSort classifyHostInboundRaw(std::string_view raw, std::int64_t v, std::string_view type, std::string_view sid);
// `existing` is the family of the session already holding the message's id, or 0.
DispatchDecision decideHostDispatch(SessionWireFamily family, InboundClass cls, std::string_view type,
                                    ServingBaseline baseline, SessionWireFamily existing);

}  // namespace kiv::p2p::ruri
