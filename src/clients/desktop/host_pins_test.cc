#include "clients/desktop/host_pins.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/desktopstate/document.h"
#include "clients/focus/arbiter.h"
#include "clients/prompts/prompts.h"
#include "clients/vault/certtrust/certtrust.h"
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

// A self-signed certificate made by the openssl CLI: the system verification does not trust it,
// so the attempt asks its owner.
TEST_F(VaultPinsTest, AnUntrustedCertificateIsPutToTheOwnerAndOnlyPinWritesAPin) {
  const std::string base = dir_ + "/vnc";
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 -keyout " + base + ".key -out " + base +
                           ".pem 2>/dev/null && openssl x509 -in " + base + ".pem -outform DER -out " + base + ".der";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::ifstream in(base + ".der", std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(der.empty());

  focus::FocusArbiter arbiter;
  std::string answer = "acceptOnce";
  std::vector<bool> protected_while_open;
  prompts::Owner owner{"doc-1", "vnc-1", 1, 1, [] { return true; }};
  prompts::Broker* broker_ptr = nullptr;
  std::vector<std::thread> answers;
  std::unique_ptr<prompts::Broker> broker = prompts::Broker::New([&](const prompts::Event& e) {
    if (e.Closed || !e.Certificate) return;
    protected_while_open.push_back(arbiter.ProtectedUIActive());
    answers.emplace_back([&, id = e.prompt.ID, attempt = e.Certificate->AttemptID, decision = answer] {
      EXPECT_TRUE(broker_ptr->RespondCertificate(id, "vnc", attempt, decision, owner));
    });
  });
  broker_ptr = broker.get();
  vault::certtrust::Input input;
  input.Protocol = "vnc";
  input.AttemptID = "attempt-1";
  input.LogicalProfileID = "profile-1";
  input.Generation = 1;
  auto store = std::make_shared<certificatePinStore>(service_.get(), epoch_);
  attemptCertificateVerifier verifier(std::make_shared<vault::certtrust::SystemVerifier>(), input, store,
                                      broker.get(), owner, [] { return true; }, &arbiter);
  vault::certtrust::VerificationRequest request;
  request.Protocol = "vnc";
  request.Host = "127.0.0.1";
  request.Port = 5901;
  request.ChainDER = {Bytes(reinterpret_cast<const std::byte*>(der.data()),
                            reinterpret_cast<const std::byte*>(der.data()) + der.size())};
  const vault::certtrust::PinScope scope{{}, "vnc", "127.0.0.1", 5901, "profile-1"};

  Result<vault::certtrust::VerificationResult> once = verifier.Verify(Context::Background(), request);
  ASSERT_TRUE(once) << once.error().Text();
  EXPECT_TRUE(once->Trusted);
  EXPECT_FALSE(store->Lookup(scope)->found) << "acceptOnce trusts this attempt only";

  answer = "pin";
  Result<vault::certtrust::VerificationResult> pinned = verifier.Verify(Context::Background(), request);
  ASSERT_TRUE(pinned) << pinned.error().Text();
  EXPECT_TRUE(pinned->Trusted);
  EXPECT_TRUE(store->Lookup(scope)->found);

  // The pin now settles it: no third prompt.
  ASSERT_TRUE(verifier.Verify(Context::Background(), request));
  answer = "reject";
  for (std::thread& t : answers) t.join();
  EXPECT_EQ(protected_while_open, (std::vector<bool>{true, true}));
  EXPECT_FALSE(arbiter.ProtectedUIActive()) << "dismissed after each prompt";
  broker->Close();
}

}  // namespace
}  // namespace kiv::clients::desktop
