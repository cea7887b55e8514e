#include "clients/rfbproxy/errors.h"

namespace kiv::clients::rfbproxy {

#define KIV_RFB_ERROR(name, text)             \
  const Error& name() {                       \
    static const Error e = Error::New(text);  \
    return e;                                 \
  }
KIV_RFB_ERROR(ErrInvalidProtocol, "vnc invalid protocol")
KIV_RFB_ERROR(ErrInvalidEncryptionPolicy, "vnc invalid encryption policy")
KIV_RFB_ERROR(ErrEncryptionUnavailable, "vnc encryption unavailable")
KIV_RFB_ERROR(ErrNestedTLSRefused, "vnc nested TLS refused")
KIV_RFB_ERROR(ErrAuthenticationUnsupported, "vnc authentication unsupported")
KIV_RFB_ERROR(ErrAuthenticationFailed, "vnc authentication failed")
KIV_RFB_ERROR(ErrPlaintextConsentRequired, "vnc plaintext consent required")
KIV_RFB_ERROR(ErrCertificateInvalid, "vnc certificate invalid")
KIV_RFB_ERROR(ErrHandshakeExpired, "vnc handshake expired")
#undef KIV_RFB_ERROR

namespace {
// The payload that marks a refusal; found through any wrapping that keeps the chain.
struct RefusalMark {};
}  // namespace

Error NegotiationRefusal(const Error& reason) {
  return Error::WithCause(reason.Text(), reason).WithPayload(RefusalMark{});
}

bool IsNegotiationRefusal(const Error& err) { return As<RefusalMark>(err) != nullptr; }

}  // namespace kiv::clients::rfbproxy
