// The RFB client's fixed error values, its negotiation refusal and its diagnostic callback.
//
// The VNC session engine maps these values to session outcome codes, so each is a fixed
// identity that survives wrapping: compare with kiv::Is, never by text.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error/error.h"

namespace kiv::clients::rfbproxy {

const Error& ErrInvalidProtocol();           // "vnc invalid protocol"
const Error& ErrInvalidEncryptionPolicy();   // "vnc invalid encryption policy"
const Error& ErrEncryptionUnavailable();     // "vnc encryption unavailable"
const Error& ErrNestedTLSRefused();          // "vnc nested TLS refused"
const Error& ErrAuthenticationUnsupported(); // "vnc authentication unsupported"
const Error& ErrAuthenticationFailed();      // "vnc authentication failed"
const Error& ErrPlaintextConsentRequired();  // "vnc plaintext consent required"
const Error& ErrCertificateInvalid();        // "vnc certificate invalid"
const Error& ErrHandshakeExpired();          // "vnc handshake expired"
const Error& ErrFramebufferBudgetExhausted(); // "VNC framebuffer budget exhausted"

// A refusal by the server or by the encryption policy, as opposed to a broken or cancelled
// connection. Its text is the reason's text and the reason stays in its chain, so Is(refusal,
// reason) holds.
Error NegotiationRefusal(const Error& reason);
// True when the error, or anything it wraps, is a negotiation refusal.
bool IsNegotiationRefusal(const Error& err);

// The optional event callback of an RFB connection: an event name, whether the step went well,
// and a value (a size or a count).
using Diagnostic = std::function<void(std::string_view event, bool ok, uint64_t value)>;

}  // namespace kiv::clients::rfbproxy
