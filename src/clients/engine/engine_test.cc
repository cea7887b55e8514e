#include "clients/engine/engine.h"

#include <string>

#include <gtest/gtest.h>

#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::engine {
namespace {

namespace sc = p2p::streamcredentialv1;

struct CodeCase {
  std::string code;
  bool credential;
  bool custody;
  bool sanitized;  // with a zero triple
  bool failed;
};

TEST(EngineOutcome, VocabularyTable) {
  const CodeCase cases[] = {
      {"STREAM_NOT_READY", true, false, true, true},
      {"STREAM_CREDENTIAL_UNSUPPORTED", true, false, true, true},
      {"STREAM_CREDENTIAL_CUSTODY", true, false, true, true},
      {"STREAM_CREDENTIAL_CUSTODY_IFEO", true, true, true, true},
      {"STREAM_CREDENTIAL_CUSTODY_PROTECTED_STORE_UNAVAILABLE", true, true, true, true},
      {"STREAM_CREDENTIAL_CUSTODY_", false, false, false, false},
      {"STREAM_CREDENTIAL_CUSTODY_ifeo", false, false, false, false},
      {"STREAM_CREDENTIAL_CUSTODY_IFEOX", false, false, false, false},
      {"KIV_RURI_HOST_OFFLINE", false, false, true, true},
      {"STREAM_HOST_UNSUPPORTED", false, false, true, true},
      {"KIV_RURI_NATIVE_CONSOLE_RESUME_NOT_PERMITTED", false, false, true, true},
      {"failed", false, false, true, true},
      {"authenticationFailed", false, false, true, true},
      {"closed", false, false, true, false},
      {"cancelled", false, false, true, false},
      {"completed", false, false, true, false},
      {"unavailable", false, false, true, false},
      {"handshakeExpired", false, false, true, false},
      {"certificateInvalid", false, false, true, false},
      {"Failed", false, false, false, false},
      {"", false, false, false, false},
      {"RDP_CONNECTION_FAILED", false, false, false, false},
      {"KIV_RURI_RDP_REDIRECT_REFUSED", false, false, false, false},
      {"stream_not_ready", false, false, false, false},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(IsStreamCredentialOutcome(c.code), c.credential);
    EXPECT_EQ(IsStreamCustodyOutcome(c.code), c.custody);
    Outcome outcome{c.code, {}};
    EXPECT_EQ(outcome.Sanitized(), c.sanitized);
    EXPECT_EQ(outcome.Failed(), c.failed);
  }
}

TEST(EngineOutcome, SanitizedChecksPhaseAndCredentialOnly) {
  EXPECT_FALSE((Outcome{"failed", {0, 10, 0}}).Sanitized());
  EXPECT_TRUE((Outcome{"failed", {0, 10, 0}}).Failed());
  EXPECT_FALSE((Outcome{"closed", {0, 0, 7}}).Sanitized());
  EXPECT_TRUE((Outcome{"closed", {0xFFFFFFFF, 9, 6}}).Sanitized());
}

TEST(EngineRDP, FailureCodeTable) {
  struct Case {
    RDPFailureDiagnostic triple;
    bool valid;
    std::string code;
  };
  const Case cases[] = {
      {{31, 3, 2}, true, "RDP_CONNECTION_FAILED_E0000001F_CERT_SUPPLIED"},
      {{0, 1, 0}, true, "RDP_CONNECTION_FAILED_E00000000_TCP_NONE"},
      {{0xABCDEF01, 8, 6}, true, "RDP_CONNECTION_FAILED_EABCDEF01_SETUP_CANCELLED"},
      {{5, 4, 3}, true, "RDP_CONNECTION_FAILED_E00000005_CREDENTIAL_LEASE_REJECTED"},
      {{7, 0, 0}, true, "RDP_CONNECTION_FAILED"},
      {{7, 9, 6}, true, "KIV_RURI_RDP_REDIRECT_REFUSED"},
      {{7, 9, 7}, false, "RDP_CONNECTION_FAILED"},
      {{7, 10, 0}, false, "RDP_CONNECTION_FAILED"},
      {{7, 2, 7}, false, "RDP_CONNECTION_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.triple.Valid(), c.valid);
    EXPECT_EQ(c.triple.FailureCode(), c.code);
  }
}

TEST(EngineOpenError, TextAndPayload) {
  Error err = NewOpenError(Outcome{"unavailable", {}});
  EXPECT_EQ(err.Text(), "session open unavailable");
  const OpenError* open = As<OpenError>(Error::Wrap("dial: ", err));
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->Outcome().Code, "unavailable");
}

TEST(EngineStreamCredentialOutcome, Table) {
  struct Case {
    const char* name;
    Error err;
    Outcome want;
  };
  const Case cases[] = {
      {"wrapped record code", Error::Wrap("offer: ", sc::CodeError(sc::Code::kDenied)),
       Outcome{"STREAM_CREDENTIAL_DENIED", {}}},
      {"open error failed alone", NewOpenError(Outcome{"failed", {1, 2, 3}}), Outcome{}},
      {"open error with triple", NewOpenError(Outcome{"STREAM_NOT_READY", {5, 2, 1}}),
       Outcome{"STREAM_NOT_READY", {5, 2, 1}}},
      {"open error custody reason", Error::Wrap("x ", NewOpenError(Outcome{"STREAM_CREDENTIAL_CUSTODY_IFEO", {}})),
       Outcome{"STREAM_CREDENTIAL_CUSTODY_IFEO", {}}},
      {"open error failed over a record code",
       NewOpenError(Outcome{"failed", {}}).Because(sc::CodeError(sc::Code::kExpired)),
       Outcome{"STREAM_CREDENTIAL_EXPIRED", {}}},
      // A look-alike text is not a record code: identity decides.
      {"same text, other error", Error::New("STREAM_CREDENTIAL_DENIED"), Outcome{}},
      {"unrelated", Error::New("boom"), Outcome{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StreamCredentialOutcome(c.err), c.want);
  }
}

}  // namespace
}  // namespace kiv::clients::engine
