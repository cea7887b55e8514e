#include "clients/rfbproxy/errors.h"

namespace kiv::clients::rfbproxy {

KIV_DEFINE_SENTINEL(ErrInvalidProtocol, "vnc invalid protocol")
KIV_DEFINE_SENTINEL(ErrInvalidEncryptionPolicy, "vnc invalid encryption policy")
KIV_DEFINE_SENTINEL(ErrEncryptionUnavailable, "vnc encryption unavailable")
KIV_DEFINE_SENTINEL(ErrNestedTLSRefused, "vnc nested TLS refused")
KIV_DEFINE_SENTINEL(ErrAuthenticationUnsupported, "vnc authentication unsupported")
KIV_DEFINE_SENTINEL(ErrAuthenticationFailed, "vnc authentication failed")
KIV_DEFINE_SENTINEL(ErrPlaintextConsentRequired, "vnc plaintext consent required")
KIV_DEFINE_SENTINEL(ErrCertificateInvalid, "vnc certificate invalid")
KIV_DEFINE_SENTINEL(ErrHandshakeExpired, "vnc handshake expired")
KIV_DEFINE_SENTINEL(ErrFramebufferBudgetExhausted, "VNC framebuffer budget exhausted")

namespace {
// The payload that marks a refusal; found through any wrapping that keeps the chain.
struct RefusalMark {};
}  // namespace

Error NegotiationRefusal(const Error& reason) {
  return Error::WithCause(reason.Text(), reason).WithPayload(RefusalMark{});
}

bool IsNegotiationRefusal(const Error& err) { return As<RefusalMark>(err) != nullptr; }

}  // namespace kiv::clients::rfbproxy
