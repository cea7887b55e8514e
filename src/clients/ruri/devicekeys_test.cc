#include "clients/ruri/devicekeys.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "clients/ruri/custody_testing.h"
#include "clients/ruri/errors.h"
#include "p2p/registry/ledger_testing.h"

namespace kiv::clients::ruri {
namespace {

using testing::FakeAuthority;
namespace devicekey = vault::devicekey;

enum class Mode { kPlain, kCompatible, kProtected };
enum class KeyState { kNone, kLegacySeed, kPlain, kProtected };

const char* Name(KeyState s) {
  switch (s) {
    case KeyState::kNone: return "none";
    case KeyState::kLegacySeed: return "legacy seed";
    case KeyState::kPlain: return "plain";
    case KeyState::kProtected: return "protected";
  }
  return "?";
}

class RuriDeviceKeyTest : public testing::CustodyFixture {
 protected:
  void SetUp() override {
    CustodyFixture::SetUp();
    protection_ = testing::NewTestProtection(qualified_);
    ASSERT_TRUE(protection_);
  }

  std::shared_ptr<VaultCustody> Custody(Mode mode) {
    std::shared_ptr<VaultPort> port = NewServiceVaultPort(service_, epoch_);
    Result<std::shared_ptr<VaultCustody>> c =
        mode == Mode::kPlain       ? VaultCustody::NewVaultCustody(port, fences_)
        : mode == Mode::kProtected ? VaultCustody::NewProtectedVaultCustody(port, fences_, protection_)
                                   : VaultCustody::NewCompatibleVaultCustody(port, fences_, protection_);
    EXPECT_TRUE(c);
    return *c;
  }


  // What the principal's default key is in the vault now.
  KeyState StateOf(const std::string& principal) {
    const std::string p = *principalPrefix(principal);
    std::optional<Bytes> ref = Get(p + "default-key-ref");
    const bool seed = Get(p + "device-seed").has_value();
    if (!ref) return seed ? KeyState::kLegacySeed : KeyState::kNone;
    std::optional<Bytes> key = Get(p + "keys/" + ToString(*ref));
    if (!key) return KeyState::kNone;
    return key->size() == 32 ? KeyState::kPlain : KeyState::kProtected;
  }

  // Leaves the principal's default key in `state`; its public key when it has one.
  Bytes Prepare(const std::string& principal, KeyState state, unsigned char seed_byte) {
    const std::string p = *principalPrefix(principal);
    const Bytes seed = p2p::registry::testing::Seed(seed_byte);
    const Bytes pub = p2p::registry::testing::KeyFromSeed(seed_byte).pub;
    const std::string ref = keyReference(pub);
    switch (state) {
      case KeyState::kNone:
        return {};
      case KeyState::kLegacySeed:
        EXPECT_TRUE(Put(p + "device-seed", seed));
        return pub;
      case KeyState::kPlain:
        EXPECT_TRUE(Put(p + "device-seed", seed));
        EXPECT_TRUE(Put(p + "keys/" + ref, seed));
        EXPECT_TRUE(Put(p + "default-key-ref", AsBytes(ref)));
        return pub;
      case KeyState::kProtected: {
        EXPECT_TRUE(Put(p + "device-seed", seed));
        Result<std::shared_ptr<DeviceKeyLease>> l =
            DeviceKey(*Custody(Mode::kProtected), Context::Background(), authority_, principal);
        EXPECT_TRUE(l);
        if (l) (*l)->Close();
        EXPECT_EQ(StateOf(principal), KeyState::kProtected);
        return pub;
      }
    }
    return {};
  }

  std::shared_ptr<std::atomic<bool>> qualified_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<devicekey::DeviceKeyProtection> protection_;
};

TEST_F(RuriDeviceKeyTest, ModeByDefaultKeyState) {
  struct Case {
    Mode mode;
    KeyState before;
    std::optional<KeyState> after;  // none: refused with "ruri unavailable"
    bool signer;
  };
  const std::vector<Case> cases = {
      {Mode::kPlain, KeyState::kNone, KeyState::kPlain, false},
      {Mode::kPlain, KeyState::kLegacySeed, KeyState::kPlain, false},
      {Mode::kPlain, KeyState::kPlain, KeyState::kPlain, false},
      {Mode::kPlain, KeyState::kProtected, std::nullopt, false},
      {Mode::kCompatible, KeyState::kNone, KeyState::kPlain, false},
      {Mode::kCompatible, KeyState::kLegacySeed, KeyState::kPlain, false},
      {Mode::kCompatible, KeyState::kPlain, KeyState::kPlain, false},
      {Mode::kCompatible, KeyState::kProtected, KeyState::kProtected, true},
      {Mode::kProtected, KeyState::kNone, KeyState::kProtected, true},
      {Mode::kProtected, KeyState::kLegacySeed, KeyState::kProtected, true},
      {Mode::kProtected, KeyState::kPlain, KeyState::kProtected, true},
      {Mode::kProtected, KeyState::kProtected, KeyState::kProtected, true},
  };
  unsigned n = 20;
  for (const Case& c : cases) {
    const std::string principal = p2p::registry::testing::Principal(n);
    const std::string label = std::to_string(static_cast<int>(c.mode)) + "/" + Name(c.before);
    const Bytes pub = Prepare(principal, c.before, static_cast<unsigned char>(0xa0 + n));
    ++n;
    std::shared_ptr<VaultCustody> custody = Custody(c.mode);
    Result<std::shared_ptr<DeviceKeyLease>> lease = DeviceKey(*custody, Context::Background(), authority_, principal);
    if (!c.after) {
      ASSERT_FALSE(lease) << label;
      EXPECT_TRUE(lease.error().SameAs(ErrUnavailable())) << label << ": " << lease.error().Text();
      EXPECT_EQ(StateOf(principal), c.before) << label;
      continue;
    }
    ASSERT_TRUE(lease) << label << ": " << lease.error().Text();
    EXPECT_EQ(StateOf(principal), *c.after) << label;
    const Bytes got = (*lease)->Public();
    ASSERT_EQ(got.size(), 32U) << label;
    if (!pub.empty()) {
      EXPECT_EQ(got, pub) << label << ": the key keeps its seed, public key and reference";
    }
    EXPECT_EQ(dynamic_cast<KeySigner*>(lease->get()) != nullptr, c.signer) << label;
    const std::string p = *principalPrefix(principal);
    const std::string ref = keyReference(got);
    EXPECT_EQ(Get(p + "default-key-ref"), Bytes(AsBytes(ref).begin(), AsBytes(ref).end())) << label;
    // A protected default key leaves no legacy seed; a plain one keeps it beside its key.
    EXPECT_EQ(Get(p + "device-seed").has_value(), *c.after == KeyState::kPlain) << label;
    // A second call leases the same key.
    Result<std::shared_ptr<DeviceKeyLease>> again = DeviceKey(*custody, Context::Background(), authority_, principal);
    ASSERT_TRUE(again) << label;
    EXPECT_EQ((*again)->Public(), got) << label;
    (*lease)->Close();
    (*again)->Close();
    EXPECT_TRUE((*lease)->PrivateKey().size() == 0) << label;
  }
  EXPECT_EQ(authority_->Registered(), 0U);  // every protected lease let its registration go
}

TEST_F(RuriDeviceKeyTest, ANewDefaultKeyOnlyWithoutLinkRecords) {
  for (Mode mode : {Mode::kPlain, Mode::kProtected}) {
    ASSERT_TRUE(Put(prefix_ + "pending/" + f_.ruri_ref + "/op", AsBytes("{}")));
    Result<std::shared_ptr<DeviceKeyLease>> l = DeviceKey(*Custody(mode), Context::Background(), authority_, f_.principal);
    ASSERT_FALSE(l);
    EXPECT_TRUE(Is(l.error(), ErrUnavailable()));
    EXPECT_EQ(StateOf(f_.principal), KeyState::kNone);
    EXPECT_FALSE(Get(prefix_ + "device-seed"));
  }
  // Plain mode, empty vault: the seed and the key hold the same 32 bytes.
  const std::string other = p2p::registry::testing::Principal(60);
  Result<std::shared_ptr<DeviceKeyLease>> l = DeviceKey(*Custody(Mode::kPlain), Context::Background(), authority_, other);
  ASSERT_TRUE(l);
  const std::string p = *principalPrefix(other);
  std::optional<Bytes> seed = Get(p + "device-seed");
  ASSERT_TRUE(seed);
  EXPECT_EQ(Get(p + "keys/" + keyReference((*l)->Public())), seed);
  (*l)->Close();
}

TEST_F(RuriDeviceKeyTest, WrappingALegacySeedMigratesItsVersionZeroPins) {
  ASSERT_TRUE(Put(prefix_ + "device-seed", p2p::registry::testing::Seed(0x83)));
  const HostPinRecord legacy = f_.Legacy();
  ASSERT_EQ(legacy.Version, 0);
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, legacy));
  std::shared_ptr<VaultCustody> custody = Custody(Mode::kProtected);
  Result<std::shared_ptr<DeviceKeyLease>> l = DeviceKey(*custody, Context::Background(), authority_, f_.principal);
  ASSERT_TRUE(l) << l.error().Text();
  const std::string ref = keyReference(f_.device.pub);
  EXPECT_FALSE(Get(prefix_ + "device-seed"));
  std::optional<Bytes> stored = Get(prefix_ + "keys/" + ref);
  ASSERT_TRUE(stored);
  wrappedDeviceKey w;
  ASSERT_TRUE(decodeJSON(AsText(*stored), w));
  EXPECT_EQ(w.Public, f_.device.pub);
  EXPECT_EQ(w.Reference, ref);
  std::optional<Bytes> pin_bytes = Get(prefix_ + "pin/" + f_.ruri_ref);
  ASSERT_TRUE(pin_bytes);
  HostPinRecord pin;
  ASSERT_TRUE(decodeJSON(AsText(*pin_bytes), pin));
  EXPECT_EQ(pin.Version, kPinVersionKeyed);
  EXPECT_EQ(pin.KeyRef, ref);
  auto* signer = dynamic_cast<KeySigner*>(l->get());
  ASSERT_NE(signer, nullptr);
  Result<Bytes> sig = signer->Sign(Context::Background(), AsBytes("message"));
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64U);
  EXPECT_TRUE(crypto::Ed25519Verify(f_.device.pub, AsBytes("message"), *sig));
  (*l)->Close();
}

TEST_F(RuriDeviceKeyTest, AVersionZeroPinOfAnotherKeyStopsTheWrap) {
  ASSERT_TRUE(Put(prefix_ + "device-seed", p2p::registry::testing::Seed(0x84)));  // not the pin's key
  const HostPinRecord legacy = f_.Legacy();
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, legacy));
  const std::optional<Bytes> pin_before = Get(prefix_ + "pin/" + f_.ruri_ref);
  Result<std::shared_ptr<DeviceKeyLease>> l =
      DeviceKey(*Custody(Mode::kProtected), Context::Background(), authority_, f_.principal);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().SameAs(ErrUnavailable())) << l.error().Text();
  EXPECT_EQ(StateOf(f_.principal), KeyState::kPlain);  // the first transaction stays
  EXPECT_EQ(Get(prefix_ + "pin/" + f_.ruri_ref), pin_before);
}

TEST_F(RuriDeviceKeyTest, WrappedRecordRefusals) {
  // A protected enrolment key, then its record altered field by field.
  std::shared_ptr<VaultCustody> custody = Custody(Mode::kProtected);
  Result<EnrollmentKey> made = NewEnrollmentKey(*custody, Context::Background(), authority_, f_.principal);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->ref, keyReference(made->lease->Public()));
  EXPECT_FALSE(Get(prefix_ + "default-key-ref"));  // beside the default key, not it
  made->lease->Close();
  const std::string key = prefix_ + "keys/" + made->ref;
  std::optional<Bytes> good = Get(key);
  ASSERT_TRUE(good);
  wrappedDeviceKey w;
  ASSERT_TRUE(decodeJSON(AsText(*good), w));
  struct Case {
    const char* name;
    std::function<void(wrappedDeviceKey&)> change;
  };
  const std::vector<Case> cases = {
      {"version 2", [](wrappedDeviceKey& r) { r.Version = 2; }},
      {"another purpose", [](wrappedDeviceKey& r) { r.Purpose = "com.brimwater.connect.ruzozar.device-key.v2"; }},
      {"another reference", [](wrappedDeviceKey& r) { r.Reference = std::string(64, 'a'); }},
      {"another public key", [this](wrappedDeviceKey& r) { r.Public = f_.host.key.pub; }},
  };
  for (const Case& c : cases) {
    wrappedDeviceKey bad = w;
    c.change(bad);
    const std::string enc = *encodeJSON(bad);
    ASSERT_TRUE(Put(key, AsBytes(enc)));
    EXPECT_FALSE(storedKeyPublic(AsBytes(enc), made->ref)) << c.name;
    for (Mode mode : {Mode::kCompatible, Mode::kProtected, Mode::kPlain}) {
      Result<std::shared_ptr<DeviceKeyLease>> l =
          ReferencedKey(*Custody(mode), Context::Background(), authority_, f_.principal, made->ref);
      ASSERT_FALSE(l) << c.name;
      EXPECT_TRUE(l.error().SameAs(ErrUnavailable())) << c.name << ": " << l.error().Text();
    }
  }
  ASSERT_TRUE(Put(key, *good));
  Result<std::shared_ptr<DeviceKeyLease>> back =
      ReferencedKey(*Custody(Mode::kCompatible), Context::Background(), authority_, f_.principal, made->ref);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ((*back)->Public(), w.Public);
  (*back)->Close();

  // A protection that does not qualify opens nothing.
  qualified_->store(false);
  Result<std::shared_ptr<DeviceKeyLease>> refused =
      ReferencedKey(*Custody(Mode::kProtected), Context::Background(), authority_, f_.principal, made->ref);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "RUZOZAR_DEVICE_PROTECTION_UNAVAILABLE: ruri unavailable");
  EXPECT_TRUE(Is(refused.error(), ErrUnavailable()));

  // A plain custody makes no enrolment key.
  Result<EnrollmentKey> plain = NewEnrollmentKey(*Custody(Mode::kPlain), Context::Background(), authority_, f_.principal);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().SameAs(ErrUnavailable()));
}

TEST_F(RuriDeviceKeyTest, AProtectedLeaseAnswersOnlyWhileItsContextAuthorityAndProtectionHold) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::shared_ptr<VaultCustody> custody = Custody(Mode::kProtected);
  Result<std::shared_ptr<DeviceKeyLease>> l = DeviceKey(*custody, ctx, authority_, f_.principal);
  ASSERT_TRUE(l) << l.error().Text();
  auto* lease = dynamic_cast<protectedKeyLease*>(l->get());
  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(lease->String(), "DeviceKeyLease{redacted}");
  EXPECT_TRUE(Is(lease->MarshalJSON().error(), ErrUnavailable()));
  const Bytes pub = lease->Public();
  ASSERT_EQ(pub.size(), 32U);
  EXPECT_EQ(lease->PrivateKey().size(), 64U);
  EXPECT_EQ(authority_->Registered(), 1U);

  // An unqualified protection: nothing handed out, nothing signed.
  qualified_->store(false);
  EXPECT_TRUE(lease->Public().empty());
  EXPECT_EQ(lease->PrivateKey().size(), 0U);
  Result<Bytes> unq = lease->Sign(Context::Background(), AsBytes("m"));
  ASSERT_FALSE(unq);
  EXPECT_TRUE(unq.error().SameAs(ErrDeviceProtectionUnavailable()));
  qualified_->store(true);

  // Its own context ended: nothing handed out, but a caller's live context still signs.
  cancel();
  EXPECT_TRUE(lease->Public().empty());
  EXPECT_EQ(lease->PrivateKey().size(), 0U);
  Result<Bytes> sig = lease->Sign(Context::Background(), AsBytes("m"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::Ed25519Verify(pub, AsBytes("m"), *sig));
  auto [ended, end] = WithCancel(Context::Background());
  end();
  EXPECT_FALSE(lease->Sign(ended, AsBytes("m")));

  // The authority retires: the lease is dead.
  authority_->Retire();
  Result<Bytes> after = lease->Sign(Context::Background(), AsBytes("m"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().SameAs(ErrAuthorityRetired()));
  lease->Close();
  lease->Close();
}

TEST_F(RuriDeviceKeyTest, ClosingAProtectedLeaseForgetsItsRetirement) {
  Result<std::shared_ptr<DeviceKeyLease>> l =
      DeviceKey(*Custody(Mode::kProtected), Context::Background(), authority_, f_.principal);
  ASSERT_TRUE(l);
  EXPECT_EQ(authority_->Registered(), 1U);
  (*l)->Close();
  EXPECT_EQ(authority_->Registered(), 0U);
  auto* signer = dynamic_cast<KeySigner*>(l->get());
  ASSERT_NE(signer, nullptr);
  Result<Bytes> sig = signer->Sign(Context::Background(), AsBytes("m"));
  ASSERT_FALSE(sig);
  EXPECT_TRUE(sig.error().SameAs(ErrAuthorityRetired()));
  // A lease made after its context ended is closed at once.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<std::shared_ptr<DeviceKeyLease>> late = DeviceKey(*Custody(Mode::kProtected), ctx, authority_, f_.principal);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().SameAs(ErrAuthorityRetired()));
  EXPECT_EQ(authority_->Registered(), 0U);
}

}  // namespace
}  // namespace kiv::clients::ruri
