#include "clients/rfbproxy/errors.h"

#include <utility>

#include <gtest/gtest.h>

namespace kiv::clients::rfbproxy {
namespace {

TEST(RFBErrors, TextsAndRefusals) {
  const std::pair<const Error*, const char*> texts[] = {
      {&ErrInvalidProtocol(), "vnc invalid protocol"},
      {&ErrInvalidEncryptionPolicy(), "vnc invalid encryption policy"},
      {&ErrEncryptionUnavailable(), "vnc encryption unavailable"},
      {&ErrNestedTLSRefused(), "vnc nested TLS refused"},
      {&ErrAuthenticationUnsupported(), "vnc authentication unsupported"},
      {&ErrAuthenticationFailed(), "vnc authentication failed"},
      {&ErrPlaintextConsentRequired(), "vnc plaintext consent required"},
      {&ErrCertificateInvalid(), "vnc certificate invalid"},
      {&ErrHandshakeExpired(), "vnc handshake expired"},
      {&ErrFramebufferBudgetExhausted(), "VNC framebuffer budget exhausted"},
  };
  for (const auto& [err, text] : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(err->Text(), text);
    EXPECT_FALSE(IsNegotiationRefusal(*err));
    Error refusal = NegotiationRefusal(*err);
    EXPECT_EQ(refusal.Text(), text);
    EXPECT_TRUE(Is(refusal, *err));
    EXPECT_TRUE(IsNegotiationRefusal(refusal));
    EXPECT_TRUE(IsNegotiationRefusal(Error::Wrap("handshake: ", refusal)));
    EXPECT_FALSE(IsNegotiationRefusal(Error::Describe("handshake: ", refusal)));
  }
}

}  // namespace
}  // namespace kiv::clients::rfbproxy
