#include "shell/application/native_document.h"

#include <gtest/gtest.h>

namespace kiv::shell::application {
namespace {

TEST(NativeDocument, InstallationIsRefusedAndAbsentObjectsDoNothing) {
  auto begun = BeginSingleDocumentInstallation();
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().Text(), "dravo: original native document installation unavailable");
  EXPECT_TRUE(Is(begun.error(), ErrNativeDocumentInstallationUnavailable()));
  EXPECT_EQ(NativeHandle(nullptr), 0u);
  Status finished = Finish(nullptr);
  ASSERT_FALSE(finished);
  EXPECT_TRUE(Is(finished.error(), ErrNativeDocumentInstallationUnavailable()));
  Abort(nullptr);
  Close(nullptr);
  EXPECT_EQ(Snapshot(nullptr), NativeDocumentSnapshot{});
}

}  // namespace
}  // namespace kiv::shell::application
