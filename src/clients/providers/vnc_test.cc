#include "clients/providers/vnc.h"

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "clients/engine/engine_testing.h"

namespace kiv::clients::providers {
namespace {

namespace rfb = rfbproxy;
using engine::Outcome;
using engine::ScriptedHandle;

using Event = std::tuple<std::string, bool, uint64_t>;

// An opener that answers from its script: a remote (or none) and an error (or none).
struct Script {
  bool remote = false;
  std::optional<Error> error;
  bool cancel_during_open = false;  // the context ends while the handshake runs
};

struct Opened {
  Result<std::shared_ptr<engine::Handle>> result;
  std::shared_ptr<ScriptedHandle> remote;
  std::vector<Event> events;
  int opens = 0;
};

Opened OpenWith(const Script& script) {
  Opened run{Fail(Error::New("unset")), nullptr, {}, 0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  if (script.remote) run.remote = std::make_shared<ScriptedHandle>();
  VNCConfig config;
  config.Diagnostic = [&run](std::string_view label, bool ok, uint64_t value) {
    run.events.emplace_back(std::string(label), ok, value);
  };
  config.Open = [&](const Context& open_ctx) -> Result<std::shared_ptr<engine::Handle>> {
    ++run.opens;
    if (script.cancel_during_open) cancel();
    EXPECT_EQ(open_ctx.Done(), script.cancel_during_open);  // the caller's context itself
    if (script.error) return Fail(*script.error);
    return std::shared_ptr<engine::Handle>(run.remote);
  };
  VNC vnc(std::move(config));
  run.result = vnc.Open(ctx);
  return run;
}

TEST(VNCOpen, ReturnsTheRemoteWhileTheContextIsCurrent) {
  Opened run = OpenWith({.remote = true});
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_EQ(run.result->get(), run.remote.get());
  EXPECT_EQ(run.remote->Closes(), 0);
  EXPECT_EQ(run.opens, 1);
  EXPECT_EQ(run.events, (std::vector<Event>{{"provider.open.return", true, 0}, {"provider.context.current", true, 0}}));
}

struct FailureCase {
  const char* name;
  Script script;
  const char* code;
};

TEST(VNCOpen, OutcomeTable) {
  const Error other = Error::New("connection reset");
  // Same text as an RFB error, another identity: not that error.
  const Error lookalike = Error::New("vnc certificate invalid");
  const FailureCase cases[] = {
      {"no error and no remote", {}, "failed"},
      {"remote but context ended", {.remote = true, .cancel_during_open = true}, "cancelled"},
      {"no remote, context ended", {.cancel_during_open = true}, "cancelled"},
      {"broken handshake, context ended", {.error = rfb::ErrInvalidProtocol(), .cancel_during_open = true}, "cancelled"},
      {"context error, context ended", {.error = Canceled(), .cancel_during_open = true}, "cancelled"},
      {"certificate check, context ended", {.error = rfb::ErrCertificateInvalid(), .cancel_during_open = true}, "cancelled"},
      // A refusal by the server or policy is judged by its reason even when the context ended.
      {"refused authentication, context ended",
       {.error = rfb::NegotiationRefusal(rfb::ErrAuthenticationFailed()), .cancel_during_open = true},
       "authenticationFailed"},
      {"refused type, context ended",
       {.error = rfb::NegotiationRefusal(rfb::ErrAuthenticationUnsupported()), .cancel_during_open = true},
       "unavailable"},
      {"wrapped refusal, context ended",
       {.error = Error::Wrap("rfb: ", rfb::NegotiationRefusal(rfb::ErrNestedTLSRefused())), .cancel_during_open = true},
       "unavailable"},
      {"refusal of a broken message, context ended",
       {.error = rfb::NegotiationRefusal(rfb::ErrInvalidProtocol()), .cancel_during_open = true},
       "failed"},
      {"certificate", {.error = rfb::ErrCertificateInvalid()}, "certificateInvalid"},
      {"wrapped certificate", {.error = Error::Wrap("tls: ", rfb::ErrCertificateInvalid())}, "certificateInvalid"},
      {"handshake expired", {.error = rfb::ErrHandshakeExpired()}, "handshakeExpired"},
      {"authentication", {.error = rfb::ErrAuthenticationFailed()}, "authenticationFailed"},
      {"refused authentication", {.error = rfb::NegotiationRefusal(rfb::ErrAuthenticationFailed())},
       "authenticationFailed"},
      {"encryption", {.error = rfb::ErrEncryptionUnavailable()}, "unavailable"},
      {"unsupported authentication", {.error = rfb::ErrAuthenticationUnsupported()}, "unavailable"},
      {"nested TLS", {.error = rfb::ErrNestedTLSRefused()}, "unavailable"},
      {"invalid policy", {.error = rfb::ErrInvalidEncryptionPolicy()}, "unavailable"},
      {"invalid protocol", {.error = rfb::ErrInvalidProtocol()}, "failed"},
      {"consent", {.error = rfb::ErrPlaintextConsentRequired()}, "failed"},
      {"context error, context current", {.error = Canceled()}, "failed"},
      {"another error", {.error = other}, "failed"},
      {"same text, other identity", {.error = lookalike}, "failed"},
      {"described (text only)", {.error = Error::Describe("tls: ", rfb::ErrCertificateInvalid())}, "failed"},
      // An open error inside another error is not itself an open error.
      {"wrapped open error", {.error = Error::Wrap("x: ", engine::NewOpenError(Outcome{"STREAM_NOT_READY", {}}))},
       "failed"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Opened run = OpenWith(c.script);
    ASSERT_FALSE(run.result);
    const engine::OpenError* open = std::any_cast<engine::OpenError>(&run.result.error().Payload());
    ASSERT_NE(open, nullptr) << run.result.error().Text();
    EXPECT_EQ(open->Result, (Outcome{c.code, {}}));
    EXPECT_EQ(run.result.error().Text(), std::string("session open ") + c.code);
    if (run.remote) {
      EXPECT_EQ(run.remote->Closes(), 1);
    }
    // The first flag tells whether the opener handed back a remote without error.
    const bool returned = c.script.remote && !c.script.error;
    EXPECT_EQ(run.events, (std::vector<Event>{{"provider.open.return", returned, 0},
                                              {"provider.context.current", !c.script.cancel_during_open, 0}}));
  }
}

TEST(VNCOpen, AnOpenErrorPassesThroughUnchanged) {
  // Even when the context ended: the open error comes first.
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "cancelled " << cancelled);
    const Error open = engine::NewOpenError(Outcome{"STREAM_NOT_READY", {5, 2, 1}});
    Opened run = OpenWith({.error = open, .cancel_during_open = cancelled});
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.result.error().SameAs(open));
    EXPECT_EQ(As<engine::OpenError>(run.result.error())->Result, (Outcome{"STREAM_NOT_READY", {5, 2, 1}}));
  }
}

TEST(VNCOpen, WithoutSinkOrOpener) {
  // No sink: the remote is returned all the same.
  auto remote = std::make_shared<ScriptedHandle>();
  VNC quiet(VNCConfig{nullptr, [&](const Context&) { return Result<std::shared_ptr<engine::Handle>>(remote); }});
  auto opened = quiet.Open(Context::Background());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->get(), remote.get());

  // No opener: a failed open, never a crash or a handle.
  std::vector<Event> events;
  VNC none(VNCConfig{[&](std::string_view l, bool ok, uint64_t v) { events.emplace_back(std::string(l), ok, v); },
                     nullptr});
  auto failed = none.Open(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(As<engine::OpenError>(failed.error())->Result, (Outcome{"failed", {}}));
  EXPECT_EQ(events, (std::vector<Event>{{"provider.open.return", false, 0}, {"provider.context.current", true, 0}}));
}

}  // namespace
}  // namespace kiv::clients::providers
