// The vault's records, passphrase and key, the link's device seed and the data protection's key
// leave no copy in freed memory. This binary runs on the scanning allocator of freed_scan_testing.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "base/durable/durable.h"
#include "base/secret/freed_scan_testing.h"
#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/devicekey/devicekey.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/automatic_testing.h"
#include "clients/vault/service/fake_protection_testing.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store.h"
#include "clients/vault/store/store_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault {
namespace {

using ::kiv::testing::FreedMemoryScan;
using testing::kCheap;
const std::string kPass = "correct horse battery staple passphrase";

std::string Pattern(std::size_t n, std::uint32_t seed) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(kAlphabet[x % kAlphabet.size()]);
  }
  return s;
}

class StoreFreedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    ASSERT_TRUE(privatefile::PreparePrivateDirectory(root_->path() + "/data"));
    path_ = root_->path() + "/data/credentials.vault";
  }
  // Puts, rewrites, reopens, reads and closes a vault that holds `value` among other records.
  void Cycle(const std::string& value) {
    Service service(path_, kCheap);
    ASSERT_TRUE(service.Unlock(Context::Background(), !exists_, AsBytes(kPass)));
    exists_ = true;
    std::uint64_t epoch = service.State().Epoch;
    ASSERT_TRUE(service.Update(epoch, [&](Tx& tx) -> Status {
      for (int i = 0; i < 40; ++i) {
        if (Status s = tx.Put("other/" + std::to_string(i), AsBytes(Pattern(9, 77 + i))); !s) return s;
      }
      return tx.Put("secret", AsBytes(value));
    }));
    ASSERT_TRUE(service.Update(epoch, [&](Tx& tx) -> Status {
      std::optional<RecordValue> v = tx.Get("secret");
      EXPECT_TRUE(v && v->bytes.View().size() == value.size());
      return tx.Put("again", AsBytes("x"));
    }));
    ASSERT_TRUE(service.Lock());
    ASSERT_TRUE(service.Unlock(Context::Background(), false, AsBytes(kPass)));
    epoch = service.State().Epoch;
    ASSERT_TRUE(service.Read(epoch, [&](Store& store) -> Status {
      std::vector<std::string> keys = {"secret", "other/1"};
      if (Status s = store.ViewMany(keys, [](const Records&) { return Ok(); }); !s) return s;
      return store.View("secret", [&](ByteView v) {
        EXPECT_EQ(AsText(v), value);
        return Ok();
      });
    }));
    ASSERT_TRUE(service.Update(epoch, [](Tx& tx) {
      tx.Delete("secret");
      return Ok();
    }));
    ASSERT_TRUE(service.Lock());
  }
  std::optional<platform::TempRoot> root_;
  std::string path_;
  bool exists_ = false;
};

TEST_F(StoreFreedTest, NoFreedBlockHoldsARecordValueItsTextOrThePassphrase) {
  for (std::size_t n : {std::size_t{12}, std::size_t{300}, std::size_t{6000}}) {
    SCOPED_TRACE(n);
    const std::string value = Pattern(n, 2463534242u + static_cast<std::uint32_t>(n));
    {
      SCOPED_TRACE("the value");
      FreedMemoryScan scan(AsBytes(value));
      Cycle(value);
      EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
    }
    {
      SCOPED_TRACE("the value's base64 text");
      const std::string text = encoding::Base64Encode(AsBytes(value));
      FreedMemoryScan scan(AsBytes(text));
      Cycle(value);
      EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
    }
  }
  SCOPED_TRACE("the passphrase");
  FreedMemoryScan scan(AsBytes(kPass));
  Cycle(Pattern(40, 5));
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

// The vault key through automatic unlock: lent for enrolment, sealed into the envelope, unwrapped
// again by an automatic open, and compared with a derived key in a recovery.
TEST_F(StoreFreedTest, NoFreedBlockHoldsTheVaultKeyThroughAutomaticUnlock) {
  const Context ctx = Context::Background();
  testing::FakeProtection fake;
  const CommitFunction run = [](const Step& step) { return step(); };
  Bytes key_copy;
  {
    Service service(path_, kCheap);
    ASSERT_TRUE(service.Unlock(ctx, true, AsBytes(kPass)));
    ASSERT_TRUE(service.Read(service.State().Epoch, [&](Store& store) -> Status {
      Result<Store::KeyLoan> loan = store.LendKey();
      if (!loan) return Fail(loan.error());
      key_copy.assign(loan->key.View().begin(), loan->key.View().end());
      return Ok();
    }));
  }
  ASSERT_EQ(key_copy.size(), 32u);
  {
    FreedMemoryScan scan(key_copy);
    {
      Service service(path_, kCheap);
      ASSERT_TRUE(service.Unlock(ctx, false, AsBytes(kPass)));
      std::uint64_t epoch = service.State().Epoch;
      ASSERT_TRUE(service.EnrollAutomatic(ctx, epoch, &fake, std::string(autounlock::kMechanismDPAPI), run));
      ASSERT_TRUE(service.RecoverAutomatic(ctx, epoch, &fake, std::string(autounlock::kMechanismDPAPI), run,
                                           AsBytes(kPass)));
      ASSERT_TRUE(service.Lock());
    }
    {
      Service service(path_, kCheap);
      Result<AutoUnlockResult> opened = service.AutoUnlock(ctx, &fake);
      ASSERT_TRUE(opened) << opened.error().Text();
      ASSERT_TRUE(service.DisableAutomatic(ctx, opened->Epoch, &fake, run));
      ASSERT_TRUE(service.Lock());
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  Wipe(key_copy);
}

const std::string kRecoveryPass = "a passphrase nobody else will ever type";
using testing::kRun;

// The passphrase, and a wrong one, through a failed and a right unlock, recovery checks, an
// enrolment and a disable.
TEST(VaultFreedTest, NoFreedBlockHoldsThePassphraseThroughRecoveryOrAWrongUnlock) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string dir = root->path() + "/data";
  ASSERT_TRUE(privatefile::PreparePrivateDirectory(dir));
  const std::string path = dir + "/credentials.vault";
  autounlock::UserDataProtection protection(platform::DataProtection(root->roots()), dir + "/vault-custody/root.v1",
                                            std::string(64, 'f'));
  const std::string wrong = "a passphrase nobody else will ever guess";
  {
    Service service(path, kCheap);
    ASSERT_TRUE(service.Unlock(Context::Background(), true, AsBytes(kRecoveryPass)));
  }
  for (const std::string* secret : {&kRecoveryPass, &wrong}) {
    SCOPED_TRACE(*secret);
    FreedMemoryScan scan(AsBytes(*secret));
    {
      Service service(path, kCheap);
      EXPECT_FALSE(service.Unlock(Context::Background(), false, AsBytes(wrong)));
      ASSERT_TRUE(service.Unlock(Context::Background(), false, AsBytes(kRecoveryPass)));
      std::uint64_t epoch = service.State().Epoch;
      EXPECT_FALSE(service.VerifyRecovery(Context::Background(), epoch, AsBytes(wrong)));
      EXPECT_TRUE(service.VerifyRecovery(Context::Background(), epoch, AsBytes(kRecoveryPass)));
      Result<autounlock::ProtectionInfo> info = service.EnrollAutomatic(
          Context::Background(), epoch, &protection, std::string(autounlock::kMechanismDPAPI), kRun);
      ASSERT_TRUE(info) << info.error().Text();
      ASSERT_TRUE(service.DisableAutomatic(Context::Background(), epoch, &protection, kRun));
      ASSERT_TRUE(service.Lock());
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

// The link's device seed through a wrap and an unwrap, and the user data protection's own key
// through a protect and an unprotect.
TEST(VaultFreedTest, NoFreedBlockHoldsTheDeviceSeedOrTheDataProtectionKey) {
  Secret root_key = Secret::Random(32);
  Result<std::unique_ptr<devicekey::DeviceKeyProtection>> protection =
      devicekey::NewBlobDeviceKeyProtection([&](const Context&, bool) {
        devicekey::DeviceKeyProperties p;
        p.Purpose = std::string(devicekey::kDeviceKeyPurpose);
        p.Mechanism = "windows-dpapi";
        p.UserScoped = p.Available = p.LocalOnly = p.NonSynchronizing = true;
        return devicekey::RootReport{root_key.Clone(), p, std::nullopt};
      });
  ASSERT_TRUE(protection);
  Secret seed = Secret::Random(32);
  Bytes seed_copy(seed.View().begin(), seed.View().end());
  {
    FreedMemoryScan scan(seed_copy);
    Result<Bytes> wrapped = devicekey::WrapDeviceSeed(Context::Background(), protection->get(), seed, ToBytes("b"));
    ASSERT_TRUE(wrapped);
    Result<Secret> back = devicekey::UnwrapDeviceSeed(Context::Background(), protection->get(), *wrapped, ToBytes("b"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == seed);
    back->Wipe();
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  Wipe(seed_copy);

  Result<platform::TempRoot> root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  platform::DataProtection data(root->roots());
  Secret payload = Secret::Random(32);
  ASSERT_TRUE(data.Protect(payload.View(), ToBytes("e"), platform::DataProtectionScope::kUser));
  Result<Bytes> key_file = durable::ReadFileBounded(data.KeyPath(platform::DataProtectionScope::kUser).value(), 64);
  ASSERT_TRUE(key_file);
  ASSERT_EQ(key_file->size(), 32u);
  for (ByteView secret : {ByteView(*key_file), payload.View()}) {
    FreedMemoryScan scan(secret);
    Result<Bytes> blob = data.Protect(payload.View(), ToBytes("e"), platform::DataProtectionScope::kUser);
    ASSERT_TRUE(blob);
    Result<Secret> opened = data.Unprotect(*blob, ToBytes("e"), platform::DataProtectionScope::kUser);
    ASSERT_TRUE(opened);
    opened->Wipe();
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  Wipe(*key_file);
}

// A managed hold's write and read-back, which decrypts into the write's document buffer and
// decodes into the held records' buffer: the file as written, another of the same size, one that
// does not authenticate and one of another size put in place before the read.
TEST(VaultFreedTest, NoFreedBlockHoldsARecordValueOrItsTextThroughAManagedReadBack) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string dir = root->path() + "/store-v2";
  ASSERT_TRUE(privatefile::PreparePrivateDirectory(dir));
  const std::string path = dir + "/local.vault";
  Result<std::unique_ptr<Store>> store = Store::PrepareCreateWithMode(path, AsBytes(kPass), true, kCheap);
  ASSERT_TRUE(store) << store.error().Text();
  auto records = [](const std::string& value) {
    Records r;
    r["graph/v2"] = RecordValue{Secret(AsBytes(value)), false};
    r["meta/format"] = RecordValue{Secret(AsBytes("graph-v2")), false};
    return r;
  };
  auto read_file = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string value = Pattern(6000, 99);
  std::string same_size, longer;
  {
    Records other = records(Pattern(6000, 1234)), other_longer = records(Pattern(6001, 1234));
    ASSERT_TRUE((*store)->WithManaged([&](ManagedHold& hold) -> Status {
      EXPECT_TRUE(hold.Persist(other_longer));
      longer = read_file();
      EXPECT_TRUE(hold.Persist(other));
      same_size = read_file();
      return Ok();
    }));
    WipeRecords(other);
    WipeRecords(other_longer);
  }
  std::string tampered = same_size;
  tampered[tampered.size() - 20] ^= 1;
  struct Case {
    const char* name;
    const std::string* replace;  // the file put in place after the write, if any
  };
  const Case cases[] = {{"the file written", nullptr},
                        {"another of the same size", &same_size},
                        {"one that does not authenticate", &tampered},
                        {"one of another size", &longer}};
  const std::string text = encoding::Base64Encode(AsBytes(value));
  for (const std::string* secret : {&value, &text}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (secret == &value ? ", the value" : ", its base64 text"));
      Records written = records(value);
      FreedMemoryScan scan(AsBytes(*secret));
      ASSERT_TRUE((*store)->WithManaged([&](ManagedHold& hold) -> Status {
        hold.Replace(RecordSet::FromRecords(written));
        EXPECT_TRUE(hold.Persist(written));
        if (c.replace) std::ofstream(path, std::ios::binary | std::ios::trunc) << *c.replace;
        Result<RecordSet> back = hold.ReadBack();
        EXPECT_EQ(static_cast<bool>(back), c.replace != &tampered);
        if (back) hold.Replace(std::move(*back));
        return Ok();
      }));
      WipeRecords(written);
      EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
    }
  }
  (*store)->Close();
}

}  // namespace
}  // namespace kiv::clients::vault
