// The policy values of the control contract's generator documents (ruzozarcontrolv1's
// testdata/golden.py): its pending OFF state, the host's acknowledgement of it, the effective OFF
// value that acknowledgement makes, and a REQUIRED value of the same host.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/json/record.h"
#include "p2p/ruri/policystate.h"
#include "p2p/ruzozarcontrolv1/contract_testing.h"

namespace kiv::p2p::ruri::testing {

namespace golden = ruzozarcontrolv1::testing;

inline json::Value GoldenTree(std::string_view text) {
  return *json::DecodeStrict(text, json::Limits(1 << 16, 32, {json::DepthRule::Scalars::kDoNotCount,
                                                              json::DepthRule::Root::kLevel0}));
}

inline SignedPolicyStateSnapshot GoldenSignedPending() {
  return *json::FromValue<SignedPolicyStateSnapshot>(*GoldenTree(golden::Golden("state").json).Find("body"));
}
inline PolicyStateSnapshot GoldenPending() { return GoldenSignedPending().Value; }
inline HostPolicyAck GoldenAck() {
  return *json::FromValue<HostPolicyAck>(*GoldenTree(golden::Golden("ack").json).Find("body"));
}

inline PolicyStateSnapshot GoldenRequired() {
  PolicyStateSnapshot v{std::string(golden::kHostID), 3, 9};
  v.V = 1;
  v.State = "required";
  v.TwoFactorRequired = true;
  v.SecondFactor = "host-code";
  return v;
}

inline PolicyStateSnapshot GoldenEffective() {
  PolicyStateSnapshot v = GoldenPending();
  v.State = "effective-off";
  v.TwoFactorRequired = false;
  v.SecondFactor = "unattended-password";
  v.HostAckDigest = *HostPolicyAckDigest(GoldenAck());
  return v;
}

}  // namespace kiv::p2p::ruri::testing
