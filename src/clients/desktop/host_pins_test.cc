#include "clients/desktop/host_pins.h"

#include <string>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/desktopstate/document.h"
#include "clients/sshclient/sshclient.h"

namespace kiv::clients::desktop {
namespace {

// Two ed25519 public keys (the wire forms of "ssh-ed25519 ..." lines).
constexpr std::string_view kKeyA = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIALOEyGX3kXuJI42+mTebhhveFZnNkvGojDKUVHgTb+M";
constexpr std::string_view kKeyB = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH9o5pBS68cegKDVc0FBWjF7UXmmu52nZ0EqSXVRS3iA";

ByteView View(std::string_view s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

sshtrust::TrustPin PinOf(std::string_view line) {
  Result<sshclient::PublicKey> key = sshtrust::ParseAuthorizedKey(line);
  EXPECT_TRUE(key);
  sshtrust::TrustPin pin;
  pin.AuthorizedKey = sshtrust::AuthorizedKeyLine(*key);
  pin.Fingerprint = sshclient::Fingerprint(*key);
  return pin;
}

std::string HexSha(std::string_view text) { return encoding::HexEncode(crypto::Sha256(View(text))); }

std::string Record(std::string_view line, std::string_view fingerprint) {
  return R"({"AuthorizedKey":")" + encoding::Base64Encode(View(line)) + R"(","Fingerprint":")" +
         std::string(fingerprint) + R"("})";
}

TEST(HostPinKey, HostIsLowerCasedAndIPv6IsBracketed) {
  EXPECT_EQ(pinKey("Example.COM", 22), pinKey("example.com", 22));
  EXPECT_EQ(pinKey("example.com", 22), "ssh/host-pin/v1/" + HexSha("example.com:22"));
  EXPECT_NE(pinKey("example.com", 22), pinKey("example.com", 2222));
  EXPECT_EQ(pinKey("FE80::1", 22), "ssh/host-pin/v1/" + HexSha("[fe80::1]:22"));
}

TEST(HostPinRecord, EncodedPinsDecodeAndBrokenRecordsAreRefused) {
  const sshtrust::TrustPin a = PinOf(kKeyA);
  const sshtrust::TrustPin b = PinOf(kKeyB);
  Result<sshtrust::TrustPin> back = decodePin(View(EncodePin(a)));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->AuthorizedKey, a.AuthorizedKey);
  EXPECT_EQ(back->Fingerprint, a.Fingerprint);

  const std::string two_lines = std::string(kKeyA) + "\n" + std::string(kKeyB) + "\n";
  struct Row {
    const char* name;
    std::string record;
  } rows[] = {
      {"not JSON", "AuthorizedKey"},
      {"fingerprint of another key", Record(std::string(kKeyA) + "\n", b.Fingerprint)},
      {"two lines", Record(two_lines, a.Fingerprint)},
      {"not base64", R"({"AuthorizedKey":"***","Fingerprint":")" + a.Fingerprint + R"("})"},
      {"no fingerprint", R"({"AuthorizedKey":")" + encoding::Base64Encode(a.AuthorizedKey) + R"("})"},
      {"over 16,384 bytes", Record(std::string(kKeyA) + " " + std::string(16384, 'c') + "\n", a.Fingerprint)},
  };
  for (const Row& row : rows) {
    Result<sshtrust::TrustPin> decoded = decodePin(View(row.record));
    ASSERT_FALSE(decoded) << row.name;
    EXPECT_EQ(decoded.error().Text(), "SSH host key verification failed") << row.name;
  }
}

class VaultPinsTest : public credentials::testing::UnlockedVaultTest {
 protected:
  std::shared_ptr<desktopstate::Document> doc = desktopstate::NewDocument("doc-1", 1, nullptr);
  sshtrust::Identity host{"pinned.example", 22};
  std::function<bool()> current = [] { return true; };
};

TEST_F(VaultPinsTest, CommitIsACompareAndSwapOverTheStoredFingerprint) {
  vaultPins pins(service_.get(), epoch_, doc);
  const sshtrust::TrustPin a = PinOf(kKeyA);
  const sshtrust::TrustPin b = PinOf(kKeyB);
  Result<sshtrust::PinStore::Found> none = pins.Lookup(host);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->Present);

  ASSERT_TRUE(pins.Commit(host, a, "", current));
  Status stale = pins.Commit(host, b, "", current);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "SSH host key trust state changed");
  Result<sshtrust::PinStore::Found> found = pins.Lookup(host);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->Present);
  EXPECT_EQ(found->Pin.Fingerprint, a.Fingerprint) << "the refused commit changed nothing";

  ASSERT_TRUE(pins.Commit(host, b, a.Fingerprint, current)) << "replacing the pin the user saw";
  EXPECT_EQ(pins.Lookup(host)->Pin.Fingerprint, b.Fingerprint);
  // Stored under the documented key, readable by an upper-case spelling of the host.
  EXPECT_EQ(pins.Lookup(sshtrust::Identity{"PINNED.example", 22})->Pin.Fingerprint, b.Fingerprint);
  EXPECT_FALSE(pins.Lookup(sshtrust::Identity{"pinned.example", 2222})->Present);
}

TEST_F(VaultPinsTest, AStoredRecordThatDoesNotDecodeFailsLookupAndCommit) {
  vaultPins pins(service_.get(), epoch_, doc);
  ASSERT_TRUE(PutRaw(pinKey(host.Host, host.Port), Record(std::string(kKeyA) + "\n", PinOf(kKeyB).Fingerprint)));
  Result<sshtrust::PinStore::Found> found = pins.Lookup(host);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "SSH host key verification failed");
  Status committed = pins.Commit(host, PinOf(kKeyA), "", current);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().Text(), "SSH host key verification failed");
}

TEST_F(VaultPinsTest, ARevokedOwnerOrAMovedEpochWritesNothing) {
  vaultPins pins(service_.get(), epoch_, doc);
  Status not_current = pins.Commit(host, PinOf(kKeyA), "", [] { return false; });
  ASSERT_FALSE(not_current);
  EXPECT_EQ(not_current.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  doc->Revoke();
  Status revoked = pins.Commit(host, PinOf(kKeyA), "", current);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_FALSE(pins.Lookup(host)->Present) << "nothing was written";

  ASSERT_TRUE(service_->Lock());
  ASSERT_TRUE(service_->Unlock(Context::Background(), false, AsBytes(credentials::testing::kPassphrase)));
  Result<sshtrust::PinStore::Found> old_epoch = pins.Lookup(host);
  ASSERT_FALSE(old_epoch);
  EXPECT_EQ(old_epoch.error().Text(), "vault locked");
}

}  // namespace
}  // namespace kiv::clients::desktop
