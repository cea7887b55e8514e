#include "p2p/ruriclient/admissionv3.h"

#include <algorithm>
#include <cstddef>

#include "p2p/hostid/hostid.h"
#include "p2p/ruri/streamcontrol.h"

namespace kiv::p2p::ruriclient {

Status CheckAdmissionExpectationV3(const session::AuthorizationExpectation& expect, ByteView connector_key) {
  const Error& refused = ruri::ErrAdmissionRefused();
  if (!expect.SID.empty() || !expect.AttemptIDBase64.empty() || expect.Principal.empty() || expect.HostID.empty()) {
    return Fail(refused);
  }
  if (expect.Target != "rdp" && expect.Target != "vnc" && expect.Target != "stream") return Fail(refused);
  if (expect.AssociationGeneration == 0 || expect.PolicyRevision == 0) return Fail(refused);
  if (connector_key.size() != 32 ||
      std::all_of(connector_key.begin(), connector_key.end(), [](std::byte b) { return b == std::byte{0}; })) {
    return Fail(refused);
  }
  if (hostid::deriveHostID(connector_key) != expect.HostID) return Fail(refused);
  const bool host_code = expect.SecondFactor == "host-code" && expect.PasswordGeneration == 0 && expect.KDFSaltBase64.empty();
  const bool unattended = expect.SecondFactor == "unattended-password" && expect.PasswordGeneration != 0 &&
                          !expect.KDFSaltBase64.empty();
  if (expect.TwoFactorRequired ? !host_code : !unattended) return Fail(refused);
  return Ok();
}

}  // namespace kiv::p2p::ruriclient
