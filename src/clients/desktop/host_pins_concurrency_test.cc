// Two host-key answers for one host racing to pin what each prompt showed: exactly one pin lands.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/credentials/credentials_testing.h"
#include "clients/desktop/host_pins.h"
#include "clients/desktopstate/document.h"
#include "clients/sshclient/sshclient.h"

namespace kiv::clients::desktop {
namespace {

sshtrust::TrustPin PinOf(std::string_view line) {
  Result<sshclient::PublicKey> key = sshtrust::ParseAuthorizedKey(line);
  EXPECT_TRUE(key);
  return sshtrust::TrustPin{sshtrust::AuthorizedKeyLine(*key), sshclient::Fingerprint(*key)};
}

class HostPinRace : public credentials::testing::UnlockedVaultTest {};

TEST_F(HostPinRace, TwoAnswersForANewHostPinOnce) {
  const sshtrust::TrustPin pins[2] = {
      PinOf("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIALOEyGX3kXuJI42+mTebhhveFZnNkvGojDKUVHgTb+M"),
      PinOf("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH9o5pBS68cegKDVc0FBWjF7UXmmu52nZ0EqSXVRS3iA")};
  auto doc = desktopstate::NewDocument("doc-1", 1, nullptr);
  for (int round = 0; round < 20; ++round) {
    const sshtrust::Identity host{"race-" + std::to_string(round) + ".example", 22};
    std::atomic<int> ready{0};
    Status results[2];
    std::vector<std::thread> answers;
    for (int i = 0; i < 2; ++i) {
      answers.emplace_back([&, i] {
        vaultPins store(service_.get(), epoch_, doc);
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        results[i] = store.Commit(host, pins[i], "", [] { return true; });
      });
    }
    for (std::thread& t : answers) t.join();
    const int won = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    ASSERT_EQ(won, 1) << "round " << round;
    const int loser = results[0] ? 1 : 0;
    EXPECT_EQ(results[loser].error().Text(), "SSH host key trust state changed");
    Result<sshtrust::PinStore::Found> stored = vaultPins(service_.get(), epoch_, doc).Lookup(host);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Pin.Fingerprint, pins[1 - loser].Fingerprint) << "the winner's pin is the stored one";
  }
}

}  // namespace
}  // namespace kiv::clients::desktop
