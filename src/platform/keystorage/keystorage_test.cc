#include "platform/keystorage/keystorage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/crypto/crypto.h"
#include "platform/keystorage/swtpm_testing.h"

namespace kiv::platform {
namespace {

constexpr std::string_view kUser = "S-1-5-21-1-2-3-1000";

Bytes Dword(std::uint32_t v) {
  return Bytes{std::byte(v & 0xFF), std::byte((v >> 8) & 0xFF), std::byte((v >> 16) & 0xFF), std::byte(v >> 24)};
}

std::uint32_t ReadDword(KeyStorage& ks, KeyStorageHandle h, std::string_view property) {
  std::byte buf[4]{};
  std::uint32_t got = 0;
  EXPECT_EQ(ks.GetProperty(h, property, buf, 4, &got, 0), kStatusOk) << property;
  EXPECT_EQ(got, 4u);
  return std::to_integer<std::uint32_t>(buf[0]) | (std::to_integer<std::uint32_t>(buf[1]) << 8) |
         (std::to_integer<std::uint32_t>(buf[2]) << 16) | (std::to_integer<std::uint32_t>(buf[3]) << 24);
}

// Creates and finalizes a decryption key of 2048 bits.
SecurityStatus MakeKey(KeyStorage& ks, KeyStorageHandle provider, std::string_view name, KeyStorageHandle* key) {
  if (SecurityStatus s = ks.CreatePersistedKey(provider, key, "RSA", name, 0, 0)) return s;
  for (auto [prop, value] : {std::pair{kPropertyLength, 2048u}, std::pair{kPropertyExportPolicy, 0u},
                             std::pair{kPropertyKeyUsage, 1u}, std::pair{kPropertyUsagePolicy, 2u}}) {
    if (SecurityStatus s = ks.SetProperty(*key, prop, Dword(value), 0)) return s;
  }
  return ks.FinalizeKey(*key, kFlagSilent);
}

const OaepPadding kOaep{"SHA256", {}};

// Both backends keep the same contract: a key made, found again by name, used for OAEP, deleted,
// and then missing as "key set does not exist".
void KeyLifecycle(KeyStorage& ks, std::string_view name = "kiv-test-key") {
  KeyStorageHandle provider = 0;
  ASSERT_EQ(ks.OpenStorageProvider(&provider, kPlatformCryptoProvider, 0), kStatusOk);
  KeyStorageHandle missing = 0;
  EXPECT_EQ(ks.OpenKey(provider, &missing, name, 0, kFlagSilent), kStatusBadKeyset);
  KeyStorageHandle made = 0;
  ASSERT_EQ(MakeKey(ks, provider, name, &made), kStatusOk);
  KeyStorageHandle again = 0;
  EXPECT_EQ(ks.CreatePersistedKey(provider, &again, "RSA", name, 0, 0), kStatusExists);

  Bytes secret = crypto::RandomBytes(32);
  std::byte cipher[256]{};
  std::uint32_t written = 0;
  ASSERT_EQ(ks.Encrypt(made, secret, &kOaep, cipher, 256, &written, kFlagPadOaep | kFlagSilent), kStatusOk);
  EXPECT_EQ(written, 256u);
  ASSERT_EQ(ks.FreeObject(made), kStatusOk);

  KeyStorageHandle opened = 0;
  ASSERT_EQ(ks.OpenKey(provider, &opened, name, 0, kFlagSilent), kStatusOk);
  EXPECT_EQ(ReadDword(ks, opened, kPropertyLength), 2048u);
  EXPECT_EQ(ReadDword(ks, opened, kPropertyKeyUsage), 1u);
  std::byte plain[256]{};
  ASSERT_EQ(ks.Decrypt(opened, ByteView(cipher, 256), &kOaep, plain, 256, &written, kFlagPadOaep | kFlagSilent),
            kStatusOk);
  ASSERT_EQ(written, 32u);
  EXPECT_EQ(Bytes(plain, plain + 32), secret);
  // A changed ciphertext does not decrypt.
  cipher[100] ^= std::byte{1};
  EXPECT_NE(ks.Decrypt(opened, ByteView(cipher, 256), &kOaep, plain, 256, &written, kFlagPadOaep | kFlagSilent),
            kStatusOk);

  ASSERT_EQ(ks.DeleteKey(opened, 0), kStatusOk);
  EXPECT_EQ(ks.OpenKey(provider, &opened, name, 0, kFlagSilent), kStatusBadKeyset);
  ASSERT_EQ(ks.FreeObject(provider), kStatusOk);
}

TEST(KeyStorage, SoftwareBackendKeyLifecycle) {
  SoftwareKeyStorage ks{std::string(kUser)};
  KeyLifecycle(ks);
  EXPECT_EQ(ks.OpenHandles(), 0u);
}

TEST(KeyStorage, TpmBackendKeyLifecycle) {
  Result<std::unique_ptr<testing::Swtpm>> tpm = testing::Swtpm::Start();
  ASSERT_TRUE(tpm) << tpm.error().Text();
  TpmKeyStorage ks({(*tpm)->Tcti(), (*tpm)->dir() + "/keys", std::string(kUser)});
  KeyLifecycle(ks);
  EXPECT_EQ(ks.OpenHandles(), 0u);
}

// The machine's TPM is offered only over a character device the user may open, or a simulator's
// address in tests; an address that is not a simulator's never opens.
TEST(KeyStorage, TheMachinesTpmIsACharacterDeviceTheUserMayOpen) {
  Result<std::unique_ptr<testing::Swtpm>> tpm = testing::Swtpm::Start();
  ASSERT_TRUE(tpm) << tpm.error().Text();
  const std::string keys = (*tpm)->dir() + "/keys";
  const std::string file = (*tpm)->dir() + "/not-a-device";
  { std::ofstream(file) << "x"; }
  const struct {
    const char* name;
    TpmKeyStorageConfig config;
    bool offered;
    bool opens;  // the provider's open, when offered
  } cases[] = {
      {"no device", {"", keys, std::string(kUser), (*tpm)->dir() + "/tpmrm0"}, false, false},
      {"a regular file", {"", keys, std::string(kUser), file}, false, false},
      {"a folder", {"", keys, std::string(kUser), (*tpm)->dir()}, false, false},
      {"a relative path", {"", keys, std::string(kUser), "dev/null"}, false, false},
      {"a device with no TPM behind it", {"", keys, std::string(kUser), "/dev/null"}, true, false},
      {"a simulator", {(*tpm)->Tcti(), keys, std::string(kUser), "/nowhere"}, true, true},
      {"a device address as a simulator", {"device:/dev/null", keys, std::string(kUser)}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<KeyStorage> storage = OpenMachineKeyStorage(c.config);
    ASSERT_EQ(storage != nullptr, c.offered);
    if (!storage) continue;
    KeyStorageHandle provider = 0;
    EXPECT_EQ(storage->OpenStorageProvider(&provider, kPlatformCryptoProvider, 0) == kStatusOk, c.opens);
    if (provider != 0) storage->FreeObject(provider);
  }
}

// Names of every length a caller uses, up to ones whose hex would not fit a file name (127
// characters is a link custody key's); two long names that share all but their end stay apart.
TEST(KeyStorage, TpmBackendKeepsLongNames) {
  Result<std::unique_ptr<testing::Swtpm>> tpm = testing::Swtpm::Start();
  ASSERT_TRUE(tpm) << tpm.error().Text();
  TpmKeyStorage ks({(*tpm)->Tcti(), (*tpm)->dir() + "/keys", std::string(kUser)});
  for (std::size_t length : {115u, 116u, 127u, 255u}) {
    SCOPED_TRACE(length);
    KeyLifecycle(ks, std::string(length, 'k'));
  }
  KeyStorageHandle provider = 0, first = 0, second = 0;
  ASSERT_EQ(ks.OpenStorageProvider(&provider, kPlatformCryptoProvider, 0), kStatusOk);
  ASSERT_EQ(MakeKey(ks, provider, std::string(200, 'a') + "1", &first), kStatusOk);
  KeyStorageHandle missing = 0;
  EXPECT_EQ(ks.OpenKey(provider, &missing, std::string(200, 'a') + "2", 0, kFlagSilent), kStatusBadKeyset);
  ASSERT_EQ(MakeKey(ks, provider, std::string(200, 'a') + "2", &second), kStatusOk);
  ks.FreeObject(first);
  ks.FreeObject(second);
  ks.FreeObject(provider);
  EXPECT_EQ(ks.OpenHandles(), 0u);
}

// The descriptor is the provider's metadata: what SetProperty stored is what GetProperty returns,
// for the parts asked for.
TEST(KeyStorage, SecurityDescriptorIsKeptBesideTheKey) {
  SoftwareKeyStorage ks{std::string(kUser)};
  KeyStorageHandle provider = 0, key = 0;
  ASSERT_EQ(ks.OpenStorageProvider(&provider, kPlatformCryptoProvider, 0), kStatusOk);
  ASSERT_EQ(MakeKey(ks, provider, "k", &key), kStatusOk);
  Result<Bytes> sd = SecurityDescriptorFromSDDL("O:S-1-5-32-544D:P(A;;GA;;;S-1-5-21-1-2-3-1000)");
  ASSERT_TRUE(sd);
  ASSERT_EQ(ks.SetProperty(key, kPropertySecurityDescr, *sd, kOwnerSecurityInformation), kStatusOk);
  ASSERT_EQ(ks.SetProperty(key, kPropertySecurityDescr, *sd,
                           kDaclSecurityInformation | kProtectedDaclSecurityInformation),
            kStatusOk);
  std::uint32_t size = 0;
  ASSERT_EQ(ks.GetProperty(key, kPropertySecurityDescr, nullptr, 0, &size, 5), kStatusOk);
  Bytes back(size);
  ASSERT_EQ(ks.GetProperty(key, kPropertySecurityDescr, back.data(), size, &size, 5), kStatusOk);
  // Same owner, same DACL, protected and present: the bytes of the descriptor set.
  EXPECT_EQ(back, *sd);
  // Owner only: no DACL part.
  ASSERT_EQ(ks.GetProperty(key, kPropertySecurityDescr, nullptr, 0, &size, 1), kStatusOk);
  Bytes owner_only(size);
  ASSERT_EQ(ks.GetProperty(key, kPropertySecurityDescr, owner_only.data(), size, &size, 1), kStatusOk);
  EXPECT_EQ(std::to_integer<int>(owner_only[2]) & 0x4, 0);
  EXPECT_EQ(SidText(ByteView(owner_only).subspan(20)), std::optional<std::string>("S-1-5-32-544"));
  // Offsets that point past the descriptor, also where adding to them would wrap 32 bits, refuse.
  for (std::size_t field : {std::size_t{4}, std::size_t{16}}) {
    for (std::uint32_t offset : {0xFFFFFFFCu, 0xFFFFFFF8u, static_cast<std::uint32_t>(sd->size())}) {
      Bytes bad = *sd;
      for (int i = 0; i < 4; ++i) bad[field + i] = std::byte((offset >> (8 * i)) & 0xFF);
      EXPECT_EQ(ks.SetProperty(key, kPropertySecurityDescr, bad, kOwnerSecurityInformation | kDaclSecurityInformation),
                kStatusInvalidParameter)
          << field << " " << offset;
    }
  }
  ks.FreeObject(key);
  ks.FreeObject(provider);
}

TEST(KeyStorage, InjectedFaultsFailTheirCallOnly) {
  SoftwareKeyStorage ks{std::string(kUser)};
  KeyStorageHandle provider = 0, key = 0;
  ks.FailCall(KeyStorageCall::kOpenStorageProvider, 0x80090030);
  EXPECT_EQ(ks.OpenStorageProvider(&provider, kPlatformCryptoProvider, 0), 0x80090030u);
  ASSERT_EQ(ks.OpenStorageProvider(&provider, kPlatformCryptoProvider, 0), kStatusOk);
  // The second property set fails; the first ran.
  ks.FailCall(KeyStorageCall::kSetProperty, kStatusNotSupported, 1);
  EXPECT_EQ(MakeKey(ks, provider, "k", &key), kStatusNotSupported);
  EXPECT_FALSE(ks.Holds("k"));
  EXPECT_EQ(ks.Calls(KeyStorageCall::kSetProperty), 2);
  ks.FreeObject(key);
  ks.FreeObject(provider);
}

TEST(SecurityDescriptorBytes, SidTextRoundTripsAndRefusesMalformed) {
  for (std::string_view sid : {"S-1-5-18", "S-1-15-3-9", "S-1-5-21-4294967295-1-2-1000", "S-1-0"}) {
    std::optional<Bytes> b = SidBytes(sid);
    ASSERT_TRUE(b) << sid;
    EXPECT_EQ(SidText(*b), std::optional<std::string>(sid));
  }
  for (std::string_view bad : {"S-2-5-18", "S-1-5-4294967296", "s-1-5-18", "S-1", "X-1-5"}) {
    EXPECT_FALSE(SidBytes(bad)) << bad;
  }
  Bytes sid = *SidBytes("S-1-5-18");
  sid.push_back(std::byte{0});
  EXPECT_FALSE(SidText(sid));
}

// The outside view: tpm2-tools loads the key the provider made under the storage root and finds
// the attributes the client requires, and a ciphertext the tool makes decrypts through the provider.
TEST(KeyStorage, TpmKeyAsTpm2ToolsSeesIt) {
  Result<std::unique_ptr<testing::Swtpm>> tpm = testing::Swtpm::Start();
  ASSERT_TRUE(tpm) << tpm.error().Text();
  const std::string dir = (*tpm)->dir();
  TpmKeyStorage ks({(*tpm)->Tcti(), dir + "/keys", std::string(kUser)});
  KeyStorageHandle provider = 0, key = 0;
  ASSERT_EQ(ks.OpenStorageProvider(&provider, kPlatformCryptoProvider, 0), kStatusOk);
  ASSERT_EQ(MakeKey(ks, provider, "kiv-oracle", &key), kStatusOk);
  std::optional<TpmKeyStorage::KeyBlobs> blobs = ks.ReadKeyBlobs("kiv-oracle");
  ASSERT_TRUE(blobs);
  std::ofstream(dir + "/key.pub", std::ios::binary)
      .write(reinterpret_cast<const char*>(blobs->public_part.data()), blobs->public_part.size());
  std::ofstream(dir + "/key.priv", std::ios::binary)
      .write(reinterpret_cast<const char*>(blobs->private_part.data()), blobs->private_part.size());
  std::string out;
  ASSERT_EQ((*tpm)->Tool("tpm2_load -C 0x81000001 -u " + dir + "/key.pub -r " + dir + "/key.priv -c " + dir +
                             "/key.ctx",
                         &out),
            0)
      << out;
  ASSERT_EQ((*tpm)->Tool("tpm2_readpublic -c " + dir + "/key.ctx", &out), 0) << out;
  EXPECT_NE(out.find("rsa"), std::string::npos) << out;
  EXPECT_NE(out.find("bits: 2048"), std::string::npos) << out;
  for (std::string_view attribute : {"fixedtpm", "fixedparent", "sensitivedataorigin", "decrypt"}) {
    EXPECT_NE(out.find(attribute), std::string::npos) << attribute << "\n" << out;
  }
  EXPECT_EQ(out.find("sign"), std::string::npos) << out;
  EXPECT_EQ(out.find("restricted"), std::string::npos) << out;
  // The tool's own transient handle is flushed before the provider uses the TPM again.
  ASSERT_EQ((*tpm)->Tool("tpm2_flushcontext -t", &out), 0) << out;

  Bytes secret = crypto::RandomBytes(32);
  std::ofstream(dir + "/plain", std::ios::binary).write(reinterpret_cast<const char*>(secret.data()), 32);
  ASSERT_EQ((*tpm)->Tool("tpm2_loadexternal -C n -u " + dir + "/key.pub -c " + dir + "/ext.ctx", &out), 0) << out;
  ASSERT_EQ((*tpm)->Tool("tpm2_rsaencrypt -c " + dir + "/ext.ctx -s oaep -o " + dir + "/cipher " + dir + "/plain",
                         &out),
            0)
      << out;
  ASSERT_EQ((*tpm)->Tool("tpm2_flushcontext -t", &out), 0) << out;
  std::ifstream in(dir + "/cipher", std::ios::binary);
  std::string cipher((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(cipher.size(), 256u);
  std::byte plain[256]{};
  std::uint32_t written = 0;
  ASSERT_EQ(ks.Decrypt(key, ByteView(reinterpret_cast<const std::byte*>(cipher.data()), cipher.size()), &kOaep, plain,
                       256, &written, kFlagPadOaep | kFlagSilent),
            kStatusOk);
  EXPECT_EQ(Bytes(plain, plain + written), secret);
  ks.FreeObject(key);
  ks.FreeObject(provider);
}

// One RSA-OAEP round through a key: what `secret` encrypts to decrypts back to it.
void RoundTrip(KeyStorage& ks, KeyStorageHandle key, const Bytes& secret) {
  std::byte cipher[256]{}, plain[256]{};
  std::uint32_t written = 0;
  ASSERT_EQ(ks.Encrypt(key, secret, &kOaep, cipher, 256, &written, kFlagPadOaep | kFlagSilent), kStatusOk);
  ASSERT_EQ(ks.Decrypt(key, ByteView(cipher, 256), &kOaep, plain, 256, &written, kFlagPadOaep | kFlagSilent),
            kStatusOk);
  EXPECT_EQ(Bytes(plain, plain + written), secret);
}

// A key used again is the key the name holds now: after a delete and a new key under the same
// name, and after a TPM reset (the TPM then refuses what it saved of the earlier loads), each call
// still decrypts with the right key.
TEST(KeyStorage, TpmBackendUsesTheKeyTheNameHoldsNow) {
  Result<std::unique_ptr<testing::Swtpm>> tpm = testing::Swtpm::Start();
  ASSERT_TRUE(tpm) << tpm.error().Text();
  TpmKeyStorage ks({(*tpm)->Tcti(), (*tpm)->dir() + "/keys", std::string(kUser)});
  KeyStorageHandle provider = 0, first = 0;
  ASSERT_EQ(ks.OpenStorageProvider(&provider, kPlatformCryptoProvider, 0), kStatusOk);
  ASSERT_EQ(MakeKey(ks, provider, "kiv-again", &first), kStatusOk);
  const Bytes secret = crypto::RandomBytes(32);
  for (int i = 0; i < 3; ++i) RoundTrip(ks, first, secret);
  // What the first key encrypted does not decrypt under the second.
  std::byte old_cipher[256]{};
  std::uint32_t written = 0;
  ASSERT_EQ(ks.Encrypt(first, secret, &kOaep, old_cipher, 256, &written, kFlagPadOaep | kFlagSilent), kStatusOk);
  ASSERT_EQ(ks.DeleteKey(first, 0), kStatusOk);
  KeyStorageHandle second = 0;
  ASSERT_EQ(MakeKey(ks, provider, "kiv-again", &second), kStatusOk);
  for (int i = 0; i < 3; ++i) RoundTrip(ks, second, secret);
  std::byte plain[256]{};
  EXPECT_NE(ks.Decrypt(second, ByteView(old_cipher, 256), &kOaep, plain, 256, &written, kFlagPadOaep | kFlagSilent),
            kStatusOk);
  ks.FreeObject(provider);

  // A TPM reset: the next provider open finds the storage root again, and the key loads anew.
  std::string out;
  ASSERT_EQ((*tpm)->Tool("swtpm_ioctl --tcp 127.0.0.1:" + std::to_string((*tpm)->port() + 1) + " -i", &out), 0) << out;
  ASSERT_EQ((*tpm)->Tool("tpm2_startup -c", &out), 0) << out;
  ASSERT_EQ(ks.OpenStorageProvider(&provider, kPlatformCryptoProvider, 0), kStatusOk);
  KeyStorageHandle reopened = 0;
  ASSERT_EQ(ks.OpenKey(provider, &reopened, "kiv-again", 0, kFlagSilent), kStatusOk);
  for (int i = 0; i < 2; ++i) RoundTrip(ks, reopened, secret);
  ks.FreeObject(reopened);
  ks.FreeObject(second);
  ks.FreeObject(provider);
  EXPECT_EQ(ks.OpenHandles(), 0u);
}

}  // namespace
}  // namespace kiv::platform
