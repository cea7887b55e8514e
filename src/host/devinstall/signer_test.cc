#include "host/devinstall/signer.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "host/devinstall/shell_testing.h"
#include "platform/authenticode/authenticode.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::devinstall {
namespace {

using testing::Read;
using testing::Sh;

// The five pins a pins.cmake sets.
std::map<std::string, std::string> Pins(const std::string& file) {
  std::map<std::string, std::string> out;
  std::regex line(R"re(set\((KIV_PUBLISHER_[A-Z0-9_]+) "([^"]*)")re");
  std::istringstream text(Read(file));
  for (std::string l; std::getline(text, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) out[m[1]] = m[2];
  }
  return out;
}

class SignerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root);
    root_ = new platform::TempRoot(std::move(*root));
    for (const char* h : {"a", "b"}) {
      ASSERT_EQ(Sh(std::string(KIV_DEV_SIGNING) + " " + root_->path() + "/" + h), 0) << h;
    }
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static std::string Dir(const char* h) { return root_->path() + "/" + h; }
  static platform::TempRoot* root_;
};
platform::TempRoot* SignerTest::root_ = nullptr;

// The script's pins are the hierarchy's: the profile read from its certificates names the same
// publisher, usage and digests, and they are well formed.
TEST_F(SignerTest, ThePinsTheScriptWritesAreTheHierarchys) {
  auto signer = DevSigner::Load(Dir("a"));
  ASSERT_TRUE(signer) << signer.error().Text();
  auto profile = (*signer)->Profile();
  ASSERT_TRUE(profile) << profile.error().Text();
  EXPECT_TRUE(platform::ValidateProfile(*profile));
  auto pins = Pins(Dir("a") + "/pins.cmake");
  EXPECT_EQ(pins.size(), 5u);
  EXPECT_EQ(pins["KIV_PUBLISHER_ID"], profile->publisher_id);
  EXPECT_EQ(pins["KIV_PUBLISHER_EKU_OID"], profile->eku_oid);
  EXPECT_EQ(pins["KIV_PUBLISHER_ROOT_SHA256"], profile->root_sha256);
  EXPECT_EQ(pins["KIV_PUBLISHER_INTERMEDIATE_SHA256"], profile->intermediate_sha256);
  EXPECT_EQ(pins["KIV_PUBLISHER_ISSUING_SHA256"], profile->issuing_sha256);
  // Every hierarchy has its own publisher and usage.
  auto other = Pins(Dir("b") + "/pins.cmake");
  EXPECT_NE(other["KIV_PUBLISHER_ID"], pins["KIV_PUBLISHER_ID"]);
  EXPECT_NE(other["KIV_PUBLISHER_EKU_OID"], pins["KIV_PUBLISHER_EKU_OID"]);
}

// A detached signature passes the publisher check of the hierarchy's pins, over the signed bytes
// only, with the timestamp authority trusted; under another hierarchy's pins, over other bytes,
// or without the timestamp authority's root it is refused.
TEST_F(SignerTest, SignaturesPassTheirOwnPinsOnly) {
  auto a = DevSigner::Load(Dir("a"));
  auto b = DevSigner::Load(Dir("b"));
  ASSERT_TRUE(a && b);
  const std::string content = "\x7f" "ELF a program";
  auto signature = (*a)->SignDetached(AsBytes(content));
  ASSERT_TRUE(signature) << signature.error().Text();
  platform::PublisherProfile own = *(*a)->Profile();
  platform::PublisherProfile others = *(*b)->Profile();
  platform::PublisherProfile untimed = own;
  untimed.timestamp_roots_pem = others.timestamp_roots_pem;
  struct Case {
    const char* name;
    std::string content;
    const platform::PublisherProfile* profile;
    bool ok;
  };
  const Case cases[] = {
      {"its own pins", content, &own, true},
      {"another hierarchy's pins", content, &others, false},
      {"other bytes", content + "!", &own, false},
      {"its timestamp authority not trusted", content, &untimed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(platform::VerifyDetachedCMS(AsBytes(c.content), *signature, *c.profile)), c.ok);
  }
}

// A hierarchy is made once: running the script again keeps it; a folder holding only part of
// one is refused rather than completed.
TEST_F(SignerTest, TheScriptMakesAHierarchyOnce) {
  const std::string before = Read(Dir("a") + "/pins.cmake") + Read(Dir("a") + "/signer.pem");
  ASSERT_EQ(Sh(std::string(KIV_DEV_SIGNING) + " " + Dir("a")), 0);
  EXPECT_EQ(Read(Dir("a") + "/pins.cmake") + Read(Dir("a") + "/signer.pem"), before);
  const std::string partial = root_->path() + "/partial";
  ASSERT_EQ(Sh("mkdir " + partial + " && cp " + Dir("a") + "/root.pem " + partial), 0);
  EXPECT_NE(Sh(std::string(KIV_DEV_SIGNING) + " " + partial), 0);
  EXPECT_EQ(Read(partial + "/pins.cmake"), "");
}

}  // namespace
}  // namespace kiv::host::devinstall
