#include "clients/automation/automation.h"

#include <gtest/gtest.h>

namespace kiv::clients::automation {
namespace {

TEST(AutomationErrors, TextsAndIdentity) {
  const std::pair<const Error*, const char*> texts[] = {
      {&ErrUnavailable(), "automation unavailable"},
      {&ErrGenerationRetired(), "automation generation retired"},
      {&ErrActionInvalid(), "automation action invalid"},
      {&ErrInputDrainPending(), "automation input drain pending"},
      {&ErrSessionTerminal(), "automation session terminal"},
      {&ErrReadinessUnavailable(), "automation readiness unavailable"},
  };
  for (const auto& [err, text] : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(err->Text(), text);
    EXPECT_TRUE(Is(Error::Wrap("capture: ", *err), *err));
    for (const auto& [other, other_text] : texts) {
      if (other != err) {
        EXPECT_FALSE(Is(*err, *other)) << other_text;
      }
    }
  }
}

TEST(AutomationErrors, DiagnosticClasses) {
  const std::pair<std::optional<Error>, uint64_t> cases[] = {
      {std::nullopt, 0},
      {Canceled(), 1},
      {DeadlineExceeded(), 2},
      {ErrGenerationRetired(), 3},
      {ErrActionInvalid(), 4},
      {ErrUnavailable(), 5},
      {ErrInputDrainPending(), 6},
      {ErrSessionTerminal(), 7},
      {Error::New("engine refused"), 8},
      {Error::Wrap("capture: ", ErrGenerationRetired()), 3},
      {Error::Wrap("fence: ", DeadlineExceeded()), 2},
  };
  for (const auto& [err, cls] : cases) {
    EXPECT_EQ(DiagnosticErrorClass(err), cls) << (err ? err->Text() : "none");
  }
}

TEST(AutomationGeneration, ValidOnlyWithAllFour) {
  EXPECT_TRUE((Generation{1, 2, 3, 4}).Valid());
  EXPECT_FALSE((Generation{1, 2, 3, 0}).Valid());
  EXPECT_FALSE((Generation{0, 2, 3, 4}).Valid());
  EXPECT_FALSE((Generation{1, 0, 3, 4}).Valid());
  EXPECT_FALSE((Generation{1, 2, 0, 4}).Valid());
}

}  // namespace
}  // namespace kiv::clients::automation
