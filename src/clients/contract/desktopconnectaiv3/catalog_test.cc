#include "clients/contract/desktopconnectaiv3/catalog.h"

#include <gtest/gtest.h>

#include "clients/contract/desktopconnectv2/goldens_testing.h"
#include "clients/contract/desktopconnectv3/catalog.h"

namespace kiv::clients::contract::desktopconnectaiv3 {
namespace {

TEST(DesktopAICatalogTest, TheV3CatalogueThenTheTasks) {
  std::vector<Method> methods = Methods();
  std::vector<Method> v3 = desktopconnectv3::Methods();
  std::vector<Method> tasks = TaskMethods();
  ASSERT_EQ(methods.size(), 40u);
  ASSERT_EQ(tasks.size(), 6u);
  EXPECT_EQ(std::vector<Method>(methods.begin(), methods.begin() + 34), v3);
  EXPECT_EQ(std::vector<Method>(methods.begin() + 34, methods.end()), tasks);
  const char* names[] = {"TasksList", "TasksSave", "TasksDelete", "TasksExecute", "TasksCancel", "TasksRespond"};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(tasks[i].ID, 0xC3030030u + i);
    EXPECT_EQ(tasks[i].Name, names[i]);
    EXPECT_EQ(tasks[i].Operation.rfind("ipc.desktop-connect-ai-v3.tasks-", 0), 0u);
  }
  EXPECT_EQ(tasks[1].Operation, tasks[2].Operation);  // save and delete share the write operation
  EXPECT_EQ(MethodForCommand("tasks.respond")->ID, 0xC3030035u);
  EXPECT_EQ(MethodForCommand("sessions.key")->ID, 0xC3030019u);
  EXPECT_FALSE(MethodForCommand("tasks"));
}

TEST(DesktopAICatalogTest, DigestIsSortedAndEqualsTheIndependentGolden) {
  auto goldens = desktopconnectv2::testing::LoadGoldens();
  ASSERT_FALSE(goldens.empty()) << "the golden generator did not run (/usr/bin/python3, python3-cryptography)";
  EXPECT_EQ(CatalogDigest(), goldens["ai"]);
  EXPECT_NE(CatalogDigest(), goldens["ai-in-order"]);
  EXPECT_EQ(desktopconnectv2::SortedCatalogDigest(Methods(), 3, "ai"), goldens["ai-suffix"]);
  EXPECT_NE(goldens["ai-suffix"], goldens["ai"]);
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectaiv3
