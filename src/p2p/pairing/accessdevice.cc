#include "p2p/pairing/accessdevice.h"

#include "base/json/lenient.h"
#include "p2p/pairing/authorization.h"

namespace kiv::p2p::pairing {

const Error& ErrProtocolUnsupported() {
  static const Error e = Error::New("pairing-protocol-unsupported: This device needs an updated KIV Connect.");
  return e;
}

Result<std::string> EncodeAccessDeviceRequest(const AccessDeviceRequest& request) {
  return json::EncodeCanonical(request);
}

Result<AccessDeviceRequest> ReadAccessDeviceRequest(std::string_view document) {
  json::LenientLimits limits;
  limits.max_bytes = kMaxAccessDeviceOfferBytes;
  // The request is one flat object; nothing in it nests.
  limits.max_depth = 2;
  AccessDeviceRequest request;
  if (!json::DecodeLenient(document, request, limits)) return Fail(ErrPairingFailed());
  Result<std::string> again = EncodeAccessDeviceRequest(request);
  if (!again || *again != document || !ValidAccessDeviceRequest(request)) return Fail(ErrPairingFailed());
  return request;
}

}  // namespace kiv::p2p::pairing
