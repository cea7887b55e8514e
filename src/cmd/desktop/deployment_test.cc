#include "cmd/desktop/deployment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/roots/temp_root_testing.h"

namespace kiv::cmd::desktop {
namespace {

constexpr char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 32 bytes

std::string SignIn(const std::string& authority = "https://login.example.com/tenant-1",
                   const std::string& client = "client-7") {
  return R"("signIn":{"authority":")" + authority + R"(","clientId":")" + client +
         R"(","backendApplicationId":"backend-9"})";
}
std::string Link(const std::string& signal = "signal.example.com", const std::string& stun = "stun.example.com",
                 const std::string& issuer = "https://example.com", const std::string& key = kKey) {
  return R"("link":{"signalHost":")" + signal + R"(","stunHost":")" + stun + R"(","leaseIssuer":")" + issuer +
         R"(","leaseKey":")" + key + R"("})";
}

TEST(DeploymentSettings, EveryGroupIsReadAsWritten) {
  Result<DesktopDeployment> d =
      ParseDesktopDeployment("{" + SignIn() + "," + Link() + R"(,"taskModelOrigin":"https://model.example.com:8443"})");
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_TRUE(d->sign_in);
  EXPECT_EQ(*d->sign_in, (DesktopSignInSettings{"https://login.example.com/tenant-1", "client-7", "backend-9"}));
  EXPECT_EQ(d->link.signal_host, "signal.example.com");
  EXPECT_EQ(d->link.stun_host, "stun.example.com");
  EXPECT_EQ(d->link.lease_issuer, "https://example.com");
  EXPECT_EQ(d->link.lease_key, kKey);
  EXPECT_EQ(d->task_model_origin, "https://model.example.com:8443");

  // An empty object leaves every service off.
  Result<DesktopDeployment> none = ParseDesktopDeployment("{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->sign_in);
  EXPECT_TRUE(none->link.signal_host.empty() && none->link.lease_key.empty());
  EXPECT_TRUE(none->task_model_origin.empty());
}

TEST(DeploymentSettings, RefusedFiles) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not an object", "[]"},
      {"not JSON", "{"},
      {"a second value", "{} {}"},
      {"an unknown member", R"({"signalHost":"signal.example.com"})"},
      {"an unknown group member", R"({"signIn":{"authority":"https://a.example","clientId":"c",)"
                                  R"("backendApplicationId":"b","scope":"x"}})"},
      {"a repeated member", R"({"taskModelOrigin":"https://a.example","taskModelOrigin":"https://b.example"})"},
      {"a group left incomplete", R"({"signIn":{"authority":"https://a.example","clientId":"c"}})"},
      {"a number for a text", R"({"taskModelOrigin":7})"},
      {"an authority over http", "{" + SignIn("http://login.example.com") + "}"},
      {"an authority with user information", "{" + SignIn("https://user@login.example.com") + "}"},
      {"an authority with a query", "{" + SignIn("https://login.example.com/t?x=1") + "}"},
      {"an authority with a space", "{" + SignIn("https://login.example.com/a b") + "}"},
      {"a client id with a control character", "{" + SignIn("https://login.example.com", "c\\u0007") + "}"},
      {"an empty client id", "{" + SignIn("https://login.example.com", "") + "}"},
      {"a signal host with a path", "{" + Link("signal.example.com/x") + "}"},
      {"a signal host with a port", "{" + Link("signal.example.com:444") + "}"},
      {"a signal host with user information", "{" + Link("evil@signal.example.com") + "}"},
      {"a label ending in a hyphen", "{" + Link("signal-.example.com") + "}"},
      {"an empty stun host", "{" + Link("signal.example.com", "") + "}"},
      {"a lease issuer with a path", "{" + Link("s.example.com", "t.example.com", "https://example.com/x") + "}"},
      {"a lease key of 31 bytes",
       "{" + Link("s.example.com", "t.example.com", "https://example.com",
                  "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==") + "}"},
      {"a lease key not in base64",
       "{" + Link("s.example.com", "t.example.com", "https://example.com",
                  "!AECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=") + "}"},
      {"a model origin over http", R"({"taskModelOrigin":"http://model.example.com"})"},
      {"a model origin with a path", R"({"taskModelOrigin":"https://model.example.com/v1"})"},
      {"a port with a leading zero", R"({"taskModelOrigin":"https://model.example.com:0443"})"},
      {"nested too deep", R"({"signIn":{"authority":{"x":1}}})"},
      {"over 16,384 bytes", R"({"taskModelOrigin":"https://)" + std::string(16400, 'a') + R"(.example"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DesktopDeployment> d = ParseDesktopDeployment(c.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "desktop deployment settings invalid");
  }
}

class DeploymentFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempRoot::Make();
    ASSERT_TRUE(made);
    root.emplace(std::move(*made));
    data = root->path() + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  }
  void Write(const std::string& text, mode_t mode) {
    const std::string path = data + "/" + std::string(kDeploymentSettingsFile);
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::optional<platform::TempRoot> root;
  std::string data;
};

TEST_F(DeploymentFileTest, AMissingFileIsNoSettings) {
  Result<std::optional<DesktopDeployment>> read = ReadDesktopDeployment(data);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_FALSE(*read);
}

TEST_F(DeploymentFileTest, APrivateFileIsRead) {
  Write("{" + Link() + "}", 0600);
  Result<std::optional<DesktopDeployment>> read = ReadDesktopDeployment(data);
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->link.signal_host, "signal.example.com");
}

TEST_F(DeploymentFileTest, AFileOthersMayWriteIsRefused) {
  Write("{" + Link() + "}", 0666);
  Result<std::optional<DesktopDeployment>> read = ReadDesktopDeployment(data);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "desktop deployment settings invalid");
}

TEST_F(DeploymentFileTest, AnOversizedFileIsRefused) {
  Write(std::string(kMaxDeploymentSettingsBytes + 1, ' '), 0600);
  EXPECT_FALSE(ReadDesktopDeployment(data));
}

}  // namespace
}  // namespace kiv::cmd::desktop
