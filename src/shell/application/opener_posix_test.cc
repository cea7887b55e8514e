#include "shell/application/opener_posix.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace kiv::shell::application {
namespace {

// A stand-in opener that writes each argument on a line of its own and ends.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/opener-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    script = dir + "/open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << dir << "/args\n";
    ::chmod(script.c_str(), 0700);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  Opener::TaskStarter Reaper() {
    return [this](std::function<void()> task) { reapers.emplace_back(std::move(task)); };
  }
  std::string Args() {
    for (auto& t : reapers) t.join();
    reapers.clear();
    std::ifstream in(dir + "/args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir, script;
  std::vector<std::thread> reapers;
};

TEST_F(OpenerTest, TheTargetReachesTheOpenerAsOneArgument) {
  Opener opener(Reaper(), script);
  ASSERT_TRUE(opener.OpenURL("https://example.test/a b?c=$(id)&d=`x`"));
  EXPECT_EQ(Args(), "https://example.test/a b?c=$(id)&d=`x`\n");
  ASSERT_TRUE(opener.OpenFile("/tmp/my file; rm -rf x"));
  EXPECT_EQ(Args(), "/tmp/my file; rm -rf x\n");
}

TEST_F(OpenerTest, OptionLikeTextsAndBadOpenersAreRefused) {
  Opener opener(Reaper(), script);
  EXPECT_FALSE(opener.OpenURL("--help"));
  EXPECT_FALSE(opener.OpenFile("-x"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/args"));
  EXPECT_FALSE(Opener(Reaper(), "open").OpenURL("https://x.test"));
  auto missing = Opener(Reaper(), dir + "/missing").OpenURL("https://x.test");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("No such file"), std::string::npos) << missing.error().Text();
}

}  // namespace
}  // namespace kiv::shell::application
