#include "clients/ruri/outcome.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/credentials/errors.h"
#include "clients/engine/engine.h"
#include "clients/ruri/errors.h"
#include "clients/signin/errors.h"
#include "clients/vault/store/store.h"
#include "p2p/outbound/policy.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::ruri {
namespace {

namespace o = p2p::outbound;

TEST(RuriErrorsTest, FixedTextsAndTheWrappedProtectionError) {
  EXPECT_EQ(ErrUnavailable().Text(), "ruri unavailable");
  EXPECT_EQ(ErrHostFenceBusy().Text(), "end pending or live sessions before managing access devices");
  EXPECT_EQ(ErrDeviceProtectionUnavailable().Text(), "RUZOZAR_DEVICE_PROTECTION_UNAVAILABLE: ruri unavailable");
  EXPECT_TRUE(Is(ErrDeviceProtectionUnavailable(), ErrUnavailable()));
  EXPECT_FALSE(Is(ErrUnavailable(), ErrDeviceProtectionUnavailable()));
  EXPECT_FALSE(Is(Error::New("ruri unavailable"), ErrUnavailable()));
}

// NetworkOutcome: the rule order, each code from its error, wrapped or not.
TEST(RuriNetworkOutcomeTest, RulesInOrder) {
  struct Case {
    const char* name;
    std::optional<Error> err;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, ""},
      {"unrelated", Error::New("disk on fire"), ""},
      {"reconnect failure", Error::Wrap("session: ", NewReconnectFailure("KIV_RURI_HOST_OFFLINE")), "KIV_RURI_HOST_OFFLINE"},
      {"reconnect failure before revoked", NewReconnectFailure("KIV_RURI_TRANSPORT_LOST").Because(ErrAccessRevoked()),
       "KIV_RURI_TRANSPORT_LOST"},
      {"revoked", Error::Wrap("pin: ", ErrAccessRevoked()), "KIV_RURI_ACCESS_REVOKED"},
      {"no longer shared", ErrTargetNoLongerShared(), "KIV_RURI_SHARING_STOPPED"},
      {"stale", ErrPairingStale(), "KIV_RURI_PIN_SUPERSEDED"},
      {"stale wrapping vault locked", ErrPairingStale().Because(vault::ErrLocked()), "KIV_RURI_PIN_SUPERSEDED"},
      {"vault locked wrapping stale", vault::ErrLocked().Because(ErrPairingStale()), "KIV_RURI_PIN_SUPERSEDED"},
      {"vault locked", Error::Wrap("read: ", vault::ErrLocked()), "KIV_RURI_VAULT_LOCKED"},
      {"sign in again", signin::ErrSignInAgain(), "KIV_RURI_SIGN_IN_REQUIRED"},
      {"session lapsed", signin::ErrSessionLapsed(), "KIV_RURI_SIGN_IN_REQUIRED"},
      {"token provider", signin::ErrTokenProviderUnavailable(), "KIV_RURI_SIGN_IN_REQUIRED"},
      {"credential", credentials::ErrInvalidCredential(), "authenticationFailed"},
      {"credential text alone", Error::New("invalid or unavailable credential"), ""},
      {"proxy auth", Error::Wrap("dial: ", o::ErrProxyAuthRequired()), "KIV_RURI_PROXY_AUTH_REQUIRED"},
      {"proxy auth unsupported", o::ErrProxyAuthUnsupported(), "KIV_RURI_PROXY_AUTH_UNSUPPORTED"},
      {"proxy blocked", o::ErrProxyUnavailable(), "KIV_RURI_PROXY_BLOCKED"},
      {"proxy tls", o::ErrProxyTLSUntrusted(), "KIV_RURI_PROXY_TLS_UNTRUSTED"},
      {"service tls", o::ErrServiceTLSRejected(), "KIV_RURI_SERVICE_TLS_REJECTED"},
      {"relay", o::ErrTURNS443Unavailable(), "KIV_RURI_RELAY_UNAVAILABLE"},
      {"strict conflict", o::ErrStrictPolicyConflict(), "KIV_RURI_PROXY_POLICY_CONFLICT"},
      {"invalid config", o::ErrInvalidProxyConfiguration(), "KIV_RURI_PROXY_CONFIGURATION_INVALID"},
      {"unsupported scheme", o::ErrUnsupportedProxyScheme(), "KIV_RURI_PROXY_CONFIGURATION_INVALID"},
      {"row 1 before row 3", o::ErrProxyUnavailable().Because(o::ErrProxyAuthRequired()), "KIV_RURI_PROXY_AUTH_REQUIRED"},
      {"fallback exhausted", o::ErrRelayFallbackExhausted(), ""},
      {"service unavailable", o::ErrServiceUnavailable(), ""},
      {"unavailable", ErrUnavailable(), ""},
      {"retired", ErrAuthorityRetired(), ""},
      {"non-serving", ErrEnrollmentNonServing(), ""},
      {"unsupported target", ErrUnsupportedTarget(), ""},
      {"protection", ErrDeviceProtectionUnavailable(), ""},
      {"fence busy", ErrHostFenceBusy(), ""},
      {"stream code", p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kNotReady), "STREAM_NOT_READY"},
  };
  for (const Case& c : cases) {
    const engine::Outcome out = NetworkOutcome(c.err);
    EXPECT_EQ(out.Code, c.code) << c.name;
    EXPECT_EQ(out.RDP, engine::RDPFailureDiagnostic{}) << c.name;
  }
}

TEST(RuriNetworkOutcomeTest, AStreamOutcomeKeepsItsTripleAndComesFirst) {
  const engine::Outcome stream{"STREAM_NLA_FAILED", {0xC000006D, 4, 2}};
  const Error err = engine::NewOpenError(stream).Because(ErrAccessRevoked());
  EXPECT_EQ(NetworkOutcome(err), stream);
}

TEST(RuriNetworkOutcomeTest, NetworkFailureCodeLooksAtTheCodeAlone) {
  struct Case {
    std::string code;
    bool network;
  };
  const std::vector<Case> cases = {
      {"KIV_RURI_SHARING_STOPPED", true},        {"STREAM_NOT_READY", true},
      {"STREAM_CREDENTIAL_UNSUPPORTED", true},   {"STREAM_CREDENTIAL_CUSTODY_IFEO", true},
      {"KIV_RURI_PROXY_AUTH_REQUIRED", true},    {"KIV_RURI_PROXY_CONFIGURATION_INVALID", true},
      {"KIV_RURI_RELAY_UNAVAILABLE", true},      {"KIV_RURI_ACCESS_REVOKED", false},
      {"KIV_RURI_TRANSPORT_LOST", false},        {"KIV_RURI_HOST_OFFLINE", false},
      {"KIV_RURI_ADMISSION_UNAVAILABLE", false}, {"KIV_RURI_RECONNECTING", false},
      {"", false},                               {"stream_not_ready", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NetworkFailureCode(engine::Outcome{c.code, {}}), c.network ? c.code : "") << c.code;
  }
}

TEST(RuriReconnectEventTest, ClassifyTable) {
  struct Case {
    std::string kind, detail, code;
  };
  const std::vector<Case> cases = {
      {"STREAM_NOT_READY", "STREAM_NOT_READY", "STREAM_NOT_READY"},
      {"STREAM_NOT_READY", "other", "KIV_RURI_HOST_UNAVAILABLE"},
      {"STREAM_CREDENTIAL_CUSTODY_WLOG_ENV", "STREAM_CREDENTIAL_CUSTODY_WLOG_ENV", "STREAM_CREDENTIAL_CUSTODY_WLOG_ENV"},
      {"ice", "", "KIV_RURI_TRANSPORT_LOST"},
      {"timeout", "x", "KIV_RURI_TRANSPORT_LOST"},
      {"revoked", "", "KIV_RURI_ACCESS_REVOKED"},
      {"identity", "", "KIV_RURI_IDENTITY_UNVERIFIED"},
      {"connect-err", "native-console-resume-not-permitted", "KIV_RURI_NATIVE_CONSOLE_RESUME_NOT_PERMITTED"},
      {"connect-err", "offline", "KIV_RURI_HOST_OFFLINE"},
      {"connect-err", "Offline", "KIV_RURI_HOST_UNAVAILABLE"},
      {"connect-err", "", "KIV_RURI_HOST_UNAVAILABLE"},
      {"native-console-resume-not-permitted", "", "KIV_RURI_NATIVE_CONSOLE_RESUME_NOT_PERMITTED"},
      {"lease-tick-skipped", "anything", ""},
      {"signaling", "", "KIV_RURI_HOST_UNAVAILABLE"},
      {"approval-denied", "", "KIV_RURI_HOST_UNAVAILABLE"},
      {"ICE", "", "KIV_RURI_HOST_UNAVAILABLE"},
      {"ice", "ice", "KIV_RURI_TRANSPORT_LOST"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyReconnectEvent(c.kind, c.detail), c.code) << c.kind << "/" << c.detail;
}

TEST(RuriRecoveryTest, RecoveryForEveryCode) {
  struct Case {
    std::string code;
    Recovery recovery;
  };
  const Recovery def{"blocked", "unavailable"};
  const std::vector<Case> cases = {
      {"KIV_RURI_ACCESS_REVOKED", {"blocked", "accessRevoked"}},
      {"KIV_RURI_SHARING_STOPPED", def},
      {"KIV_RURI_PIN_SUPERSEDED", {"stopped", "pinSuperseded"}},
      {"KIV_RURI_VAULT_LOCKED", {"blocked", "vaultLocked"}},
      {"KIV_RURI_SIGN_IN_REQUIRED", {"blocked", "signInRequired"}},
      {"authenticationFailed", {"blocked", "credentialRequired"}},
      {"KIV_RURI_TRANSPORT_LOST", {"offline", "transportLost"}},
      {"KIV_RURI_IDENTITY_UNVERIFIED", {"blocked", "identityUnverified"}},
      {"KIV_RURI_HOST_OFFLINE", {"offline", "hostUnavailable"}},
      {"KIV_RURI_NATIVE_CONSOLE_RESUME_NOT_PERMITTED", def},
      {"KIV_RURI_HOST_UNAVAILABLE", def},
      {"KIV_RURI_PROXY_AUTH_REQUIRED", def},
      {"KIV_RURI_PROXY_TLS_UNTRUSTED", {"blocked", "trustRequired"}},
      {"KIV_RURI_SERVICE_TLS_REJECTED", {"blocked", "trustRequired"}},
      {"KIV_RURI_RELAY_UNAVAILABLE", def},
      {"STREAM_NOT_READY", {"offline", "hostUnavailable"}},
      {"STREAM_CREDENTIAL_EXPIRED", {"offline", "hostUnavailable"}},
      {"STREAM_DEVICE_REVOKED", {"blocked", "accessRevoked"}},
      {"STREAM_NLA_FAILED", def},
      {"STREAM_CREDENTIAL_CUSTODY_IFEO", def},
      {"closed", {"stopped", "none"}},
      {"cancelled", {"stopped", "none"}},
      {"certificateInvalid", {"blocked", "trustRequired"}},
      {"KIV_RURI_RECONNECTING", def},
      {"", def},
      {"Closed", def},
  };
  for (const Case& c : cases) EXPECT_EQ(RecoveryFor(engine::Outcome{c.code, {}}), c.recovery) << c.code;
}

TEST(RuriRecoveryTest, DiagnosticReasons) {
  EXPECT_EQ(ruriDiagnosticReason(std::nullopt), "none");
  EXPECT_EQ(ruriDiagnosticReason(Error::Wrap("x: ", ErrAccessRevoked())), "access-revoked");
  EXPECT_EQ(ruriDiagnosticReason(ErrAuthorityRetired()), "retired");
  EXPECT_EQ(ruriDiagnosticReason(ErrPairingStale()), "stale");
  EXPECT_EQ(ruriDiagnosticReason(ErrUnavailable()), "unavailable");
  EXPECT_EQ(ruriDiagnosticReason(Error::New("other")), "unavailable");
}

std::string Code(const std::optional<Error>& err) {
  if (!err) return "<none>";
  if (const ReconnectFailure* f = As<ReconnectFailure>(*err)) return "reconnect:" + f->code;
  return err->Text();
}

// Sequences of status calls and what NetworkError and the status outcome then say.
TEST(RuriNetworkStatusTest, Sequences) {
  struct Case {
    const char* name;
    std::function<void(networkStatus&)> feed;
    std::string error;
    std::string optional_code;
  };
  const std::vector<Case> cases = {
      {"nothing", [](networkStatus&) {}, "<none>", ""},
      {"offline then revoked",
       [](networkStatus& s) {
         s.fail("connect-err", "offline");
         s.fail("revoked", "");
       },
       "reconnect:KIV_RURI_ACCESS_REVOKED", ""},
      {"revoked then offline",
       [](networkStatus& s) {
         s.fail("revoked", "");
         s.fail("connect-err", "offline");
       },
       "reconnect:KIV_RURI_ACCESS_REVOKED", ""},
      {"transport lost then identity",
       [](networkStatus& s) {
         s.fail("ice", "");
         s.fail("identity", "");
       },
       "reconnect:KIV_RURI_IDENTITY_UNVERIFIED", ""},
      {"identity then transport lost",
       [](networkStatus& s) {
         s.fail("identity", "");
         s.fail("ice", "");
       },
       "reconnect:KIV_RURI_IDENTITY_UNVERIFIED", ""},
      {"ice before any connection after a proxy auth error",
       [](networkStatus& s) {
         s.optional(Error::Wrap("dial proxy 10.0.0.1: ", o::ErrProxyAuthRequired()));
         s.fail("ice", "");
       },
       "outbound: proxy authentication required", "KIV_RURI_PROXY_AUTH_REQUIRED"},
      {"ice after connected-relay",
       [](networkStatus& s) {
         s.optional(o::ErrProxyAuthRequired());
         s.state("connected-relay");
         s.fail("ice", "");
       },
       "reconnect:KIV_RURI_TRANSPORT_LOST", "KIV_RURI_PROXY_AUTH_REQUIRED"},
      {"closed with nothing recorded", [](networkStatus& s) { s.state("closed"); }, "reconnect:KIV_RURI_TRANSPORT_LOST", ""},
      {"closed after the consumer closed its connection",
       [](networkStatus& s) {
         s.state("connected-relay");
         s.BridgeClosed("local-socket", "read", "eof");
         s.state("closed");
       },
       "<none>", ""},
      {"closed after the host ended the stream",
       [](networkStatus& s) {
         s.BridgeClosed("ruri-peer", "fin", "eof");
         s.state("closed");
       },
       "<none>", ""},
      {"closed after the owner ended the session",
       [](networkStatus& s) {
         s.OwnerEnded();
         s.state("closed");
       },
       "<none>", ""},
      {"closed after the link failed under the bridge",
       [](networkStatus& s) {
         s.BridgeClosed("ruri-peer", "read", "io-error");
         s.state("closed");
       },
       "reconnect:KIV_RURI_TRANSPORT_LOST", ""},
      {"closed after the link's channel ended without the host's end",
       [](networkStatus& s) {
         s.BridgeClosed("ruri-peer", "read", "eof");
         s.state("closed");
       },
       "reconnect:KIV_RURI_TRANSPORT_LOST", ""},
      {"closed after the local connection broke",
       [](networkStatus& s) {
         s.BridgeClosed("local-socket", "read", "reset");
         s.state("closed");
       },
       "reconnect:KIV_RURI_TRANSPORT_LOST", ""},
      {"an orderly end does not undo a classified failure",
       [](networkStatus& s) {
         s.fail("ice", "");
         s.OwnerEnded();
         s.state("closed");
       },
       "reconnect:KIV_RURI_TRANSPORT_LOST", ""},
      {"closed after a terminal error",
       [](networkStatus& s) {
         s.terminalErr(o::ErrServiceTLSRejected());
         s.state("closed");
       },
       "outbound: service TLS rejected", ""},
      {"terminal wins over later events",
       [](networkStatus& s) {
         s.terminalErr(o::ErrProxyUnavailable());
         s.terminalErr(o::ErrProxyAuthRequired());
         s.fail("revoked", "");
       },
       "outbound: proxy blocked or unavailable", ""},
      {"fallback exhausted is ignored",
       [](networkStatus& s) {
         s.terminalErr(o::ErrRelayFallbackExhausted());
         s.optional(o::ErrRelayFallbackExhausted());
       },
       "<none>", ""},
      {"relay unavailable yields to proxy blocked",
       [](networkStatus& s) {
         s.optional(o::ErrTURNS443Unavailable());
         s.optional(o::ErrProxyUnavailable());
       },
       "<none>", "KIV_RURI_PROXY_BLOCKED"},
      {"proxy blocked stays before relay unavailable",
       [](networkStatus& s) {
         s.optional(o::ErrProxyUnavailable());
         s.optional(o::ErrTURNS443Unavailable());
       },
       "<none>", "KIV_RURI_PROXY_BLOCKED"},
      {"the first coded optional error stays",
       [](networkStatus& s) {
         s.optional(o::ErrProxyTLSUntrusted());
         s.optional(o::ErrProxyUnavailable());
       },
       "<none>", "KIV_RURI_PROXY_TLS_UNTRUSTED"},
      {"ignored event",
       [](networkStatus& s) { s.fail("lease-tick-skipped", ""); },
       "<none>", ""},
      {"stream code event",
       [](networkStatus& s) {
         s.fail("connect-err", "offline");
         s.fail("STREAM_NOT_READY", "STREAM_NOT_READY");
       },
       "reconnect:STREAM_NOT_READY", ""},
  };
  for (const Case& c : cases) {
    networkStatus s;
    c.feed(s);
    EXPECT_EQ(Code(s.NetworkError()), c.error) << c.name;
    EXPECT_EQ(s.OptionalOutcome().Code, c.optional_code) << c.name;
  }
}

TEST(RuriNetworkStatusTest, OutboundDetailIsNeverKept) {
  networkStatus s;
  s.optional(Error::Wrap("proxy user:secret@10.1.2.3: ", o::ErrProxyAuthRequired()));
  s.fail("ice", "");
  std::optional<Error> err = s.NetworkError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "outbound: proxy authentication required");
  EXPECT_TRUE(err->SameAs(o::ErrProxyAuthRequired()));
}

TEST(RuriNetworkStatusTest, SelectedFollowsTheLastConnectedState) {
  networkStatus s;
  EXPECT_EQ(s.Selected(), "");
  s.state("connected-relay");
  EXPECT_EQ(s.Selected(), "ruri-relay");
  s.state("connected-direct");
  EXPECT_EQ(s.Selected(), "ruri-direct");
  s.state("closed");
  EXPECT_EQ(s.Selected(), "ruri-direct");
}

}  // namespace
}  // namespace kiv::clients::ruri
