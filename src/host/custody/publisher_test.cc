// Package custody with the real publisher check: members signed with detached, timestamped CMS
// signatures by a certificate hierarchy the test makes with the openssl command line.
#include <gtest/gtest.h>

#include "host/custody/custody.h"
#include "host/custody/fixture_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/authenticode/signing_testing.h"

namespace kiv::host::custody {
namespace {

using platform::testing::ReadFile;

TEST(PinnedPublisherPackage, SignedMembersOpenAndAnUnsignedChangeIsRefused) {
  auto f = testing::PackageFixture::Make();
  ASSERT_TRUE(f);
  std::string d = f->root().path() + "/pki";
  ASSERT_EQ(platform::testing::Sh("mkdir -p " + d), 0);
  std::unique_ptr<platform::testing::SigningPKI> pki = platform::testing::SigningPKI::Make(d);
  ASSERT_NE(pki, nullptr);
  auto sign = [&](const std::string& content) { return pki->SignDetached(content); };
  auto sign_all = [&] {
    for (const char* m : {"KIVHostBroker.exe", "KIVHostSession.exe", "kiv-ruri.exe", "KIVHostPreview.exe",
                          "KIVHostServiceSetup.exe"}) {
      f->AddMember(std::string(m) + ".p7s", sign(ReadFile(f->dir + "/" + m)));
    }
    f->Publish();
  };
  sign_all();
  f->env.publisher = PinnedPublisher(pki->Profile());

  Result<Package> p = OpenPackage(f->env, "installed.json", false);
  ASSERT_TRUE(p) << p.error().Text() << " " << machineservice::IPCCheckOf(p.error());
  p->Close();

  // A program changed (and listed with its new digest) but not signed again.
  std::string changed = std::string("\x7f" "ELF changed broker");
  f->WriteFile(f->dir + "/KIVHostBroker.exe", changed);
  f->manifest.Files["KIVHostBroker.exe"] = testing::Sha256Hex(changed);
  f->Publish();
  Result<Package> q = OpenPackage(f->env, "installed.json", false);
  ASSERT_FALSE(q);
  EXPECT_EQ(machineservice::IPCCheckOf(q.error()), "package-publisher");
  EXPECT_TRUE(Is(q.error(), machineservice::ErrStreamSecurityBoundary()));

  // The build's own profile is empty here: with it, every program is refused.
  sign_all();
  f->env.publisher = PinnedPublisher(BuildPublisherProfile(f->env.roots));
  EXPECT_FALSE(OpenPackage(f->env, "installed.json", false));
}

}  // namespace
}  // namespace kiv::host::custody
