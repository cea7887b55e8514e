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

}  // namespace
}  // namespace kiv::clients::automation
