#include "shell/application/window_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/application/fake_window_testing.h"
#include "shell/application/window.h"

namespace kiv::shell::application {
namespace {

TEST(WindowManager, NamesAreNotUniqueAndRemoveByNameTakesTheOneFound) {
  FakeWindowApp env;
  auto& m = env.app().window_manager();
  WebviewWindowOptions options;
  options.Name = "twin";
  auto a = m.NewWithOptions(options);
  auto b = m.NewWithOptions(options);
  EXPECT_EQ(m.GetAll().size(), 2u);
  auto [found, ok] = m.GetByName("twin");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(found == a || found == b);
  EXPECT_TRUE(m.RemoveByName("twin"));
  auto rest = m.GetAll();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_NE(rest.front(), found);
  EXPECT_FALSE(m.RemoveByName("nobody"));
}

TEST(WindowManager, RemoveLeavesTheWindowOpenButClosesItsResourceAcquisition) {
  FakeWindowApp env;
  auto& m = env.app().window_manager();
  auto w = m.New();
  ASSERT_TRUE(env.WaitFor([&] { return env.Impl(w->ID()) != nullptr; }));
  m.Remove(w->ID());
  EXPECT_FALSE(m.GetByID(w->ID()).second);
  EXPECT_FALSE(w->isDestroyed());
  EXPECT_TRUE(w->ResourceAcquisitionClosed());
  m.Remove(w->ID());  // an unknown id: nothing
}

TEST(WindowManager, AddOfAWindowAlreadyAtItsIdKeepsItsResourceAcquisition) {
  FakeWindowApp env;
  auto& m = env.app().window_manager();
  int created = 0;
  m.OnCreate([&](Window&) { ++created; });
  auto w = WebviewWindow::newWindowWithApp(&env.app(), {});
  m.Add(w);
  m.Add(w);
  EXPECT_FALSE(w->ResourceAcquisitionClosed());
  EXPECT_EQ(created, 2);
  // Added windows are not run.
  EXPECT_EQ(w->impl(), nullptr);
}

TEST(WindowManager, CurrentIsAbsentForAnIdNotInTheTable) {
  FakeWindowApp env;
  auto& m = env.app().window_manager();
  EXPECT_EQ(m.Current(), nullptr);  // the fake platform reports 0: nothing became current
  EXPECT_TRUE(m.GetAll().empty());
}

TEST(WindowManager, WindowsMadeBeforeTheRunRunWhenItStarts) {
  FakeWindowApp env(nullptr, /*start=*/false);
  auto w = env.app().window_manager().New();
  EXPECT_EQ(env.Impl(w->ID()), nullptr);
  EXPECT_EQ(w->impl(), nullptr);
  env.Start();
  ASSERT_TRUE(env.WaitFor([&] { return env.Impl(w->ID()) != nullptr; }));
  env.OnUI([] {});
  EXPECT_THAT(env.Impl(w->ID())->Calls(), ::testing::Contains("run"));
}

}  // namespace
}  // namespace kiv::shell::application
