#include "clients/streamsessions/open_errors.h"

#include <gtest/gtest.h>

#include "clients/engine/engine.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/outcome.h"
#include "clients/streamcredential/attempt.h"
#include "clients/streamsecretpolicy/policy.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::streamsessions {
namespace {

namespace sc = p2p::streamcredentialv1;

Error Refusal(std::string_view reason) {
  return streamcredential::LocalCustodyRefusal(streamsecretpolicy::Reason(reason)).AsError();
}

// A link network failure, wrapped the way the link client returns it.
Error Network(std::string_view code) { return Error::Wrap("ruri open: ", ruri::NewReconnectFailure(code)); }
// A stream outcome with its native numbers, met below the top of the chain.
Error Nested(std::string code, uint32_t e, uint32_t phase, uint32_t cred) {
  return Error::Wrap("ruri open: ", engine::NewOpenError({std::move(code), {e, phase, cred}}));
}

// What a returned error stands for: its outcome (code and numbers) when it is an outcome error,
// else its code with zero numbers and a flag saying it was plain.
struct Mapped {
  engine::Outcome outcome;
  bool plain = false;
};

Mapped Read(const Error& err) {
  if (const auto* open = std::any_cast<engine::OpenError>(&err.Payload())) return {open->Result, false};
  return {{err.Code(), {}}, true};
}

struct Row {
  const char* name;
  Error in;
  std::string code;
  engine::RDPFailureDiagnostic numbers;
  bool plain;
};

TEST(StreamOpenErrorTest, MapsEachFailureKind) {
  const Error unrelated = Error::New("disk on fire");
  const std::vector<Row> rows = {
      {"custody none is not itself a custody outcome", Refusal("none"), "STREAM_CREDENTIAL_CUSTODY_UNREADABLE", {}, false},
      {"custody reason upper-cased", Refusal("wer-localdumps"), "STREAM_CREDENTIAL_CUSTODY_WER_LOCALDUMPS", {}, false},
      {"custody reason outside the list", Refusal("made-up"), "STREAM_CREDENTIAL_CUSTODY_UNREADABLE", {}, false},
      {"custody longest reason", Refusal("qualification-wlog-file"), "STREAM_CREDENTIAL_CUSTODY_QUALIFICATION_WLOG_FILE", {},
       false},
      {"custody wrapped deep", Error::Wrap("open: ", Error::Wrap("prelude: ", Refusal("ifeo"))),
       "STREAM_CREDENTIAL_CUSTODY_IFEO", {}, false},
      {"access revoked", Error::Wrap("dial: ", ruri::ErrAccessRevoked()), "STREAM_DEVICE_REVOKED", {}, true},
      {"access revoked beats a network outcome",
       Error::Join({Nested("STREAM_NOT_READY", 1, 2, 3), ruri::ErrAccessRevoked()}), "STREAM_DEVICE_REVOKED", {},
       true},
      {"network code", Network("KIV_RURI_TRANSPORT_LOST"), "KIV_RURI_TRANSPORT_LOST", {}, false},
      {"nested stream outcome keeps its numbers", Nested("STREAM_NLA_FAILED", 0x80004005, 5, 2), "STREAM_NLA_FAILED",
       {0x80004005, 5, 2}, false},
      {"pairing stale becomes its link code", Error::Wrap("x: ", ruri::ErrPairingStale()), "KIV_RURI_PIN_SUPERSEDED", {},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Mapped got = Read(streamOpenError(row.in));
    EXPECT_EQ(got.outcome.Code, row.code);
    EXPECT_EQ(got.outcome.RDP, row.numbers);
    EXPECT_EQ(got.plain, row.plain);
  }
  // Nothing to map: the very same error comes back.
  EXPECT_TRUE(streamOpenError(unrelated).SameAs(unrelated));
  // The revoked code is the stream credential sentinel, so identity checks downstream hold.
  EXPECT_TRUE(Is(streamOpenError(ruri::ErrAccessRevoked()), sc::CodeError(sc::Code::kDeviceRevoked)));
}

TEST(StreamOpenErrorTest, StreamOutcomePassesThroughUnchanged) {
  const Error already = engine::NewOpenError({"STREAM_NLA_FAILED", {7, 5, 3}});
  EXPECT_TRUE(streamOpenError(already).SameAs(already));
  EXPECT_TRUE(streamReadyError(already).SameAs(already));
}

TEST(StreamReadyErrorTest, UnsupportedAndCustodyAndOthers) {
  const Mapped unsupported = Read(streamReadyError(Error::Wrap("ready: ", sc::CodeError(sc::Code::kUnsupported))));
  EXPECT_EQ(unsupported.outcome.Code, "STREAM_HOST_UNSUPPORTED");
  EXPECT_FALSE(unsupported.plain);
  EXPECT_EQ(Read(streamReadyError(Refusal("retired"))).outcome.Code, "STREAM_CREDENTIAL_CUSTODY_RETIRED");
  const Error other = Error::Wrap("ready: ", sc::CodeError(sc::Code::kExpired));
  EXPECT_TRUE(streamReadyError(other).SameAs(other));
}

TEST(StreamPreludeOpenErrorTest, Table) {
  struct PreludeRow {
    const char* name;
    std::optional<Error> prelude;
    Error open;
    std::string code;
  };
  const Error no_outcome = Error::New("socket closed");
  const std::vector<PreludeRow> rows = {
      {"unsupported whatever the prelude", Refusal("ifeo"), sc::CodeError(sc::Code::kUnsupported), "STREAM_HOST_UNSUPPORTED"},
      {"unsupported without prelude", std::nullopt, Error::Wrap("open: ", sc::CodeError(sc::Code::kUnsupported)),
       "STREAM_HOST_UNSUPPORTED"},
      {"custody with a refusal reads the refusal", Refusal("tls-keylog-env"), Refusal("none"),
       "STREAM_CREDENTIAL_CUSTODY_TLS_KEYLOG_ENV"},
      {"custody without a refusal goes through the open error", std::nullopt, sc::CodeError(sc::Code::kCustody),
       "STREAM_CREDENTIAL_CUSTODY"},
      {"other code goes through the open error", Refusal("ifeo"), Network("KIV_RURI_HOST_OFFLINE"),
       "KIV_RURI_HOST_OFFLINE"},
      {"no code and no prelude is a denial", std::nullopt, no_outcome, "STREAM_CREDENTIAL_DENIED"},
      {"no code reads the prelude", Refusal("wlog-env"), no_outcome, "STREAM_CREDENTIAL_CUSTODY_WLOG_ENV"},
  };
  for (const PreludeRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Read(streamPreludeOpenError(row.prelude, row.open)).outcome.Code, row.code);
  }
  // A prelude failure with nothing to map comes back itself.
  const Error expired = sc::CodeError(sc::Code::kExpired);
  EXPECT_TRUE(streamPreludeOpenError(expired, no_outcome).SameAs(expired));
}

}  // namespace
}  // namespace kiv::clients::streamsessions
