#include "shell/application/embedded_chrome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/winerror/winerror.h"
#include "shell/application/fake_window_testing.h"
#include "shell/webview/chromium.h"

namespace kiv::shell::application {
namespace {

using ::testing::HasSubstr;

std::string Line(const std::string& stage, const std::string& reason, const std::string& operation, const std::string& os_code,
                 bool closed = false) {
  return "KIV_CHROME_ACQUIRE stage=" + stage + " reason=" + reason + " operation=" + operation + " os-code=" + os_code +
         " resource-unknown=false owner-closed=" + (closed ? "true" : "false") +
         " owner-destroyed=false composition-observed=false composition-ready=false\n";
}

std::string Observed(const std::string& stage, const std::string& reason, const std::string& os_code, bool observed, bool ready) {
  return "KIV_CHROME_ACQUIRE stage=" + stage + " reason=" + reason + " operation=none os-code=" + os_code +
         " resource-unknown=false owner-closed=false owner-destroyed=false composition-observed=" + (observed ? "true" : "false") +
         " composition-ready=" + (ready ? "true" : "false") + "\n";
}

constexpr ObservedChromeEpochs kReady{.ready = true, .owner_epoch = 3, .document_epoch = 9};
constexpr ObservedChromeEpochs kRetired{.ready = true, .retired = true, .owner_epoch = 3, .document_epoch = 9};
constexpr ObservedChromeEpochs kNotReady{.owner_epoch = 3, .document_epoch = 9};
constexpr ObservedChromeEpochs kNoDocument{.ready = true, .owner_epoch = 3};
constexpr ObservedChromeEpochs kOtherDocument{.ready = true, .owner_epoch = 3, .document_epoch = 8};

TEST(EmbeddedChrome, EachStageAndReasonWithItsLineAndSentinel) {
  Error io = Error::New("device gone").WithPayload(platform::WinErrorCode{0x1f, 5});
  struct Case {
    std::string stage;
    EmbeddedChromeOwnerState owner;
    std::optional<Error> native;
    std::string text;  // empty: eligible
    const Error* sentinel;
    std::string line;  // empty: no line
  } cases[] = {
      {"acquire-owner", {.owner_epoch = 3}, std::nullopt, "", nullptr, Line("acquire-owner", "ready", "none", "unknown")},
      {"lifetime", {.owner_epoch = 3}, std::nullopt, "", nullptr, ""},
      {"acquire-owner", {.owner_closed = true, .owner_destroyed = true, .duplicate = true, .owner_epoch = 3}, std::nullopt,
       "dravo: embedded chrome acquire-owner/owner-closed", &ErrEmbeddedCompositionStale(), ""},
      {"acquire-owner", {.owner_destroyed = true, .owner_epoch = 3}, std::nullopt, "dravo: embedded chrome acquire-owner/owner-destroyed",
       &ErrEmbeddedCompositionStale(), ""},
      {"acquire-owner", {.duplicate = true, .owner_epoch = 3}, std::nullopt, "dravo: embedded chrome acquire-owner/duplicate-lease",
       &ErrEmbeddedCompositionUnresolved(), Line("acquire-owner", "duplicate-lease", "none", "unknown")},
      {"acquire-owner", {.owner_epoch = 0}, std::nullopt, "dravo: embedded chrome acquire-owner/invalid-epoch", &ErrEmbeddedCompositionStale(),
       Line("acquire-owner", "invalid-epoch", "none", "unknown")},
      {"acquire-retain", {.owner_epoch = 3}, webview::EmbeddedChromeError{"document-revoked", "document", std::nullopt}.ToError(),
       "dravo: embedded chrome acquire-retain/document-revoked", &ErrEmbeddedCompositionStale(),
       Line("acquire-retain", "document-revoked", "document", "unknown")},
      {"acquire-sample", {.owner_epoch = 3}, webview::EmbeddedChromeError{"native-call-failed", "zoom", io}.ToError(),
       "dravo: embedded chrome acquire-sample/native-call-failed", &ErrEmbeddedCompositionUnsupported(),
       Line("acquire-sample", "native-call-failed", "zoom", "0000001f")},
      {"lifetime", {.owner_epoch = 3}, io, "dravo: embedded chrome lifetime/native-call-failed", &ErrEmbeddedCompositionUnsupported(),
       Line("lifetime", "native-call-failed", "none", "0000001f")},
      {"acquire-install", {.duplicate = true, .owner_epoch = 3, .owner_replaced = true, .target_mismatch = true}, std::nullopt,
       "dravo: embedded chrome acquire-install/duplicate-lease", &ErrEmbeddedCompositionUnresolved(), ""},
      {"acquire-install", {.owner_epoch = 3, .owner_replaced = true, .target_mismatch = true}, std::nullopt,
       "dravo: embedded chrome acquire-install/owner-replaced", &ErrEmbeddedCompositionStale(), ""},
      {"lifetime", {.owner_epoch = 3, .target_mismatch = true, .observed = kRetired}, io, "dravo: embedded chrome lifetime/target-mismatch",
       &ErrEmbeddedCompositionStale(), ""},
      {"lifetime", {.owner_epoch = 3, .observed = kRetired}, io, "dravo: embedded chrome lifetime/document-revoked",
       &ErrEmbeddedCompositionStale(), Observed("lifetime", "document-revoked", "0000001f", true, true)},
      {"acquire-sample", {.owner_epoch = 3, .observed = kNotReady}, std::nullopt,
       "dravo: embedded chrome acquire-sample/composition-unavailable", &ErrEmbeddedCompositionUnsupported(),
       Observed("acquire-sample", "composition-unavailable", "unknown", true, false)},
      {"acquire-sample", {.owner_epoch = 3, .observed = kNoDocument}, std::nullopt,
       "dravo: embedded chrome acquire-sample/document-unavailable", &ErrEmbeddedCompositionUnsupported(), ""},
      {"acquire-sample", {.owner_epoch = 4, .observed = kReady}, std::nullopt, "dravo: embedded chrome acquire-sample/invalid-epoch",
       &ErrEmbeddedCompositionStale(), ""},
      {"acquire-install", {.owner_epoch = 3, .observed = kReady, .original = kOtherDocument}, std::nullopt,
       "dravo: embedded chrome acquire-install/invalid-epoch", &ErrEmbeddedCompositionStale(), ""},
      {"acquire-install", {.owner_epoch = 3, .observed = kReady, .original = kReady}, std::nullopt, "", nullptr,
       Observed("acquire-install", "ready", "unknown", true, true)},
      {"lifetime", {.owner_epoch = 3, .observed = kReady, .original = kReady}, std::nullopt, "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.empty() ? c.stage : c.text);
    testing::internal::CaptureStderr();
    auto refusal = CheckEmbeddedChrome(c.stage, c.owner, c.native);
    std::string written = testing::internal::GetCapturedStderr();
    if (!c.line.empty()) {
      EXPECT_EQ(written, c.line);
    } else if (c.text.empty()) {
      EXPECT_EQ(written, "") << "a passed lifetime stage writes nothing";
    } else {
      EXPECT_THAT(written, HasSubstr("KIV_CHROME_ACQUIRE stage=" + c.stage + " reason="));
    }
    if (c.text.empty()) {
      EXPECT_FALSE(refusal.has_value());
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    Error err = refusal->ToError();
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(Is(err, *c.sentinel));
    for (const Error* other : {&ErrEmbeddedCompositionStale(), &ErrEmbeddedCompositionUnresolved(), &ErrEmbeddedCompositionUnsupported()}) {
      if (other != c.sentinel) {
        EXPECT_FALSE(Is(err, *other)) << other->Text();
      }
    }
    if (c.native) {
      EXPECT_TRUE(Is(err, *c.native)) << "the error unwraps to its cause";
    }
  }
}

TEST(EmbeddedChrome, AWindowWithoutAWebViewHasNoCompositionToLease) {
  FakeWindowApp env;
  WebviewWindowOptions o;
  o.Name = "main";
  auto w = env.app().window_manager().NewWithOptions(o);
  testing::internal::CaptureStderr();
  auto lease = w->AcquireEmbeddedChrome();
  std::string written = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().Text(), "dravo: embedded chrome acquire-sample/composition-unavailable");
  EXPECT_TRUE(Is(lease.error(), ErrEmbeddedCompositionUnsupported()));
  const auto* refusal = As<EmbeddedChromeAcquisitionError>(lease.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->Operation, "controller");
  EXPECT_EQ(written, Line("acquire-owner", "ready", "none", "unknown") + Line("acquire-sample", "composition-unavailable", "controller", "unknown"));

  auto [sample, sampled] = w->SampleEmbeddedChrome();
  ASSERT_TRUE(sampled.has_value());
  EXPECT_EQ(sampled->Text(), "chrome owner unavailable");
  EXPECT_FALSE(sample.Ready);
  EXPECT_FALSE(w->RouteEmbeddedChromeMouse(513, 0, 0));
  EXPECT_EQ(w->TransparentEmbeddedChrome().error().Text(), "composition unavailable");
  EXPECT_TRUE(w->embeddedChromeDrained());

  w->closeResourceAcquisition();
  testing::internal::CaptureStderr();
  auto closed = w->AcquireEmbeddedChrome();
  written = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrEmbeddedCompositionStale()));
  EXPECT_EQ(written, Line("acquire-owner", "owner-closed", "none", "unknown", true));
}

}  // namespace
}  // namespace kiv::shell::application
