#include <gtest/gtest.h>

#include "shell/secureinput/dialog_gtk.h"

namespace kiv::shell::secureinput {
namespace {

TEST(SecureDialogBounds, CentredOnTheOwnerOrNothing) {
  struct Row {
    DialogRect owner;
    int width, height;
    DialogRect want;
  };
  for (const Row& r : {Row{{0, 0, 430, 190}, 430, 190, {0, 0, 430, 190}}, Row{{100, 50, 531, 241}, 430, 190, {100, 50, 530, 240}},
                       Row{{10, 20, 1010, 820}, 430, 290, {295, 275, 725, 565}}, Row{{0, 0, 400, 600}, 430, 190, {}},
                       Row{{0, 0, 800, 189}, 430, 190, {}}, Row{{0, 0, 800, 600}, 0, 190, {}}, Row{{0, 0, 800, 600}, 430, 0, {}},
                       Row{{-500, -300, 500, 300}, 430, 255, {-215, -128, 215, 127}}}) {
    EXPECT_EQ(OwnedDialogBounds(r.owner, r.width, r.height), r.want) << r.owner.left << "," << r.owner.top << " " << r.width;
  }
  EXPECT_EQ(DialogHeight("vault.auto.consent"), 290);
  EXPECT_EQ(DialogHeight("vault.dpapi.consent"), 290);
  EXPECT_EQ(DialogHeight("vault.create"), 255);
  EXPECT_EQ(DialogHeight("vault.unlock"), 190);
  EXPECT_EQ(DialogHeight("credential.sshKey.create"), 190);
}

}  // namespace
}  // namespace kiv::shell::secureinput
