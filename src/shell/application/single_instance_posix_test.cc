#include "shell/application/single_instance_posix.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "shell/application/single_instance.h"

namespace kiv::shell::application {
namespace {

class SingleInstancePosix : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/single-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::vector<std::string> Received() {
    std::lock_guard lock(mu);
    return received;
  }
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& text) {
      std::lock_guard lock(mu);
      received.push_back(text);
    };
  }
  std::string dir;
  std::mutex mu;
  std::vector<std::string> received;
};

TEST_F(SingleInstancePosix, SecondStartIsRefusedAndHandsOverToTheFirst) {
  auto first = SingleInstanceLock::Acquire(dir, "app.one", Sink());
  ASSERT_TRUE(first) << first.error().Text();
  auto second = SingleInstanceLock::Acquire(dir, "app.one", nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "application is already running");
  // Another id takes a lock of its own.
  auto other = SingleInstanceLock::Acquire(dir, "app.two", nullptr);
  EXPECT_TRUE(other);

  SecondInstanceData data{{"/usr/bin/prog", "file.txt"}, "/home/u", {{"k", "v"}}};
  auto message = SecondInstanceMessage(data, SingleInstanceKey{});
  ASSERT_TRUE(message);
  ASSERT_TRUE(SingleInstanceLock::Notify(dir, "app.one", *message));
  // Notify returns once the holder took the text.
  ASSERT_EQ(Received().size(), 1u);
  auto read = ReadSecondInstanceMessage(Received()[0], SingleInstanceKey{});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, data);

  struct stat st {};
  ASSERT_EQ(::stat((dir + "/dravo-app-app.one-siw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  (*first)->Release();
  (*first)->Release();
  auto notified = SingleInstanceLock::Notify(dir, "app.one", "x");
  ASSERT_FALSE(notified);
  EXPECT_EQ(notified.error().Text(), "unable to notify other instance");
  auto again = SingleInstanceLock::Acquire(dir, "app.one", Sink());
  EXPECT_TRUE(again);
}

TEST_F(SingleInstancePosix, IdsThatCannotNameALockAreRefused) {
  auto empty = SingleInstanceLock::Acquire(dir, "", nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "UniqueID is required for single instance lock");
  for (const std::string& id : {std::string("../x"), std::string("a/b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(SingleInstanceLock::Acquire(dir, id, nullptr));
    EXPECT_FALSE(SingleInstanceLock::Notify(dir, id, "x"));
  }
}

TEST_F(SingleInstancePosix, LargeHandOverArrivesWhole) {
  auto first = SingleInstanceLock::Acquire(dir, "big", Sink());
  ASSERT_TRUE(first);
  std::string text(300000, 'a');
  ASSERT_TRUE(SingleInstanceLock::Notify(dir, "big", text));
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_EQ(Received()[0], text);
}

}  // namespace
}  // namespace kiv::shell::application
