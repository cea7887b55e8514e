#include "clients/credentials/records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/lenient.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/credentials/errors.h"

namespace kiv::clients::credentials {
namespace {

using testing::PasswordRecord;

class RecordsTest : public testing::UnlockedVaultTest {
 protected:
  std::uint64_t Revision() {
    std::uint64_t out = ~std::uint64_t{0};
    Status s = service_->Update(epoch_, [&](vault::Tx& tx) -> Status {
      Result<std::uint64_t> r = RevisionInTransaction(&tx);
      if (!r) return Fail(r.error());
      out = *r;
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().Text();
    return out;
  }
  std::optional<std::string> Raw(std::string_view key) {
    std::optional<std::string> out;
    (void)service_->Read(epoch_, [&](vault::Store& store) {
      return store.View(key, [&](ByteView v) {
        out = ToString(v);
        return Ok();
      });
    });
    return out;
  }
  Status Delete(std::string_view id) {
    return service_->Update(epoch_, [&](vault::Tx& tx) { return DeleteInTransaction(&tx, id); });
  }
  Result<profile::CredentialMetadata> Metadata(std::string_view id) {
    Result<profile::CredentialMetadata> out = Fail(ErrInvalidCredential());
    (void)service_->Update(epoch_, [&](vault::Tx& tx) {
      out = MetadataInTransaction(&tx, id);
      return Ok();
    });
    return out;
  }
  // The material and metadata Use hands out, as texts.
  struct Seen {
    std::string password, key, passphrase;
    bool password_present = false, key_present = false, passphrase_present = false;
    profile::CredentialMetadata metadata;
  };
  Result<Seen> Read(std::string_view id) {
    Seen seen;
    Status s = service_->Read(epoch_, [&](vault::Store& store) {
      return Use(&store, id, [&](const Material& m, const profile::CredentialMetadata& md) {
        seen.password_present = m.Password.has_value();
        seen.key_present = m.PrivateKey.has_value();
        seen.passphrase_present = m.Passphrase.has_value();
        if (m.Password) seen.password = ToString(m.Password->View());
        if (m.PrivateKey) seen.key = ToString(m.PrivateKey->View());
        if (m.Passphrase) seen.passphrase = ToString(m.Passphrase->View());
        seen.metadata = md;
        return Ok();
      });
    });
    if (!s) return Fail(s.error());
    return seen;
  }
};

std::optional<Secret> Filled(std::size_t size) {
  if (size == static_cast<std::size_t>(-1)) return std::nullopt;
  return Secret(AsBytes(std::string(size, 'k')));
}

TEST_F(RecordsTest, PutAcceptsExactlyTheMaterialItsKindAllows) {
  constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  struct Case {
    std::string kind;
    std::size_t password, key, passphrase;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"password", 1, kAbsent, kAbsent, true},
      {"password", 65536, kAbsent, kAbsent, true},
      {"password", 65537, kAbsent, kAbsent, false},
      {"password", 0, kAbsent, kAbsent, false},
      {"password", 8, 0, 0, true},          // empty key and passphrase count as empty
      {"password", 8, kAbsent, 1, false},   // a one-byte passphrase
      {"password", 8, 1, kAbsent, false},
      {"ssh-key", kAbsent, 1048576, kAbsent, true},
      {"ssh-key", kAbsent, 1048577, kAbsent, false},
      {"ssh-key", kAbsent, 64, 65536, true},
      {"ssh-key", kAbsent, 64, 65537, false},
      {"ssh-key", kAbsent, 0, kAbsent, false},
      {"ssh-key", 1, 64, kAbsent, false},
      {"vnc-password", 8, kAbsent, kAbsent, false},
      {"Password", 8, kAbsent, kAbsent, false},
  };
  std::uint64_t expected_revision = 0;
  int n = 0;
  for (const Case& c : cases) {
    Record r = PasswordRecord("c" + std::to_string(n++), "x");
    r.Metadata.Kind = c.kind;
    r.Material.Password = Filled(c.password);
    r.Material.PrivateKey = Filled(c.key);
    r.Material.Passphrase = Filled(c.passphrase);
    Status s = Store(r);
    EXPECT_EQ(bool(s), c.stored) << c.kind << " " << c.password << "/" << c.key << "/" << c.passphrase;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrInvalidCredential()));
    }
    if (c.stored) ++expected_revision;
    EXPECT_EQ(Raw("credential/" + r.Metadata.ID).has_value(), c.stored) << r.Metadata.ID;
    EXPECT_EQ(Revision(), expected_revision) << "a refused put must leave the counter alone";
  }
}

TEST_F(RecordsTest, RecordRoundTripsWithItsWrittenForm) {
  EXPECT_FALSE(Raw("credential-generation").has_value());
  Record r = PasswordRecord("office-1", "hunter2");
  r.Metadata.Username = json::Field<std::string>("alice");
  r.Metadata.Domain = json::Field<std::string>::Null();
  ASSERT_TRUE(Store(r));
  EXPECT_EQ(Raw("credential-generation"), std::string("\0\0\0\0\0\0\0\x01", 8));
  EXPECT_EQ(Raw("credential/office-1"),
            "{\"Metadata\":{\"id\":\"office-1\",\"name\":\"Office\",\"kind\":\"password\",\"username\":\"alice\","
            "\"domain\":null,\"updatedAt\":\"2026-03-01T09:15:00.250Z\"},"
            "\"Material\":{\"Password\":\"aHVudGVyMg==\",\"PrivateKey\":null,\"Passphrase\":null}}");
  Result<Seen> seen = Read("office-1");
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(seen->password, "hunter2");
  EXPECT_FALSE(seen->key_present);
  EXPECT_FALSE(seen->passphrase_present);
  EXPECT_EQ(seen->metadata, r.Metadata);

  Record key;
  key.Metadata = r.Metadata;
  key.Metadata.ID = "key-1";
  key.Metadata.Kind = "ssh-key";
  key.Material.PrivateKey = Secret(AsBytes(std::string("-----BEGIN\0KEY", 14)));
  key.Material.Passphrase = Secret(ByteView{});
  ASSERT_TRUE(Store(key));
  EXPECT_EQ(Revision(), 2u);
  seen = Read("key-1");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->key, std::string("-----BEGIN\0KEY", 14));
  EXPECT_TRUE(seen->passphrase_present) << "an empty passphrase is not an absent one";
  EXPECT_EQ(seen->passphrase, "");
}

TEST_F(RecordsTest, ReadingIgnoresCaseAndUnknownMembers) {
  ASSERT_TRUE(PutRaw("credential/k",
                     "{\"METADATA\":{\"ID\":\"k\",\"Name\":\"n\",\"KIND\":\"password\",\"extra\":1},"
                     "\"material\":{\"password\":\"cHc=\",\"other\":true},\"more\":[]}"));
  Result<Seen> seen = Read("k");
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(seen->password, "pw");
  EXPECT_EQ(seen->metadata.Kind, "password");
  ASSERT_TRUE(Metadata("k"));
}

TEST_F(RecordsTest, IdLengthAndDeletePattern) {
  ASSERT_TRUE(Store(PasswordRecord(std::string(255, 'a'), "x")));
  Status too_long = Store(PasswordRecord(std::string(256, 'a'), "x"));
  EXPECT_TRUE(Is(too_long.error(), ErrInvalidCredential()));
  Record unnamed = PasswordRecord("n", "x");
  unnamed.Metadata.Name = "";
  EXPECT_FALSE(Store(unnamed));
  unnamed.Metadata.Name = std::string(1025, 'n');
  EXPECT_FALSE(Store(unnamed));
  unnamed.Metadata.Name = std::string(1024, 'n');
  EXPECT_TRUE(Store(unnamed));

  ASSERT_TRUE(Store(PasswordRecord("a/b", "x")));
  const std::uint64_t before = Revision();
  EXPECT_TRUE(Is(Delete("a/b").error(), ErrInvalidCredential()));
  EXPECT_TRUE(Raw("credential/a/b").has_value());
  EXPECT_EQ(Revision(), before);
  for (std::string_view bad : {"", "-lead", "_x", "sp ace"}) EXPECT_FALSE(DeletableID(bad)) << bad;
  for (std::string_view good : {"A", "0.x:y-z_w", "01HV7M8"}) EXPECT_TRUE(DeletableID(good)) << good;
  EXPECT_TRUE(DeletableID(std::string(255, 'a')));
  EXPECT_FALSE(DeletableID(std::string(256, 'a')));
}

TEST_F(RecordsTest, DeleteRemovesTheRecordAndRaisesTheCounter) {
  ASSERT_TRUE(Store(PasswordRecord("gone", "x")));
  ASSERT_TRUE(Store(PasswordRecord("kept", "y")));
  ASSERT_TRUE(Delete("gone"));
  EXPECT_FALSE(Raw("credential/gone").has_value());
  EXPECT_EQ(Revision(), 3u);
  EXPECT_TRUE(Is(Delete("gone").error(), ErrInvalidCredential())) << "an absent record";
  EXPECT_EQ(Revision(), 3u);
  Result<Seen> missing = Read("gone");
  EXPECT_TRUE(Is(missing.error(), vault::ErrRecordMissing()));
}

TEST_F(RecordsTest, UnknownKindIsPassedOnByUseOnly) {
  ASSERT_TRUE(PutRaw("credential/odd",
                     "{\"Metadata\":{\"id\":\"odd\",\"name\":\"n\",\"kind\":\"token\"},"
                     "\"Material\":{\"Password\":\"eA==\",\"PrivateKey\":null,\"Passphrase\":null}}"));
  EXPECT_TRUE(Read("odd"));
  EXPECT_TRUE(Is(Metadata("odd").error(), ErrInvalidCredential()));
  EXPECT_TRUE(Is(Delete("odd").error(), ErrInvalidCredential()));
  Result<VersionedCredentials> list = ListVersioned(service_.get(), epoch_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Credentials.size(), 1u);
  EXPECT_EQ(list->Credentials[0].Kind, "token");
}

TEST_F(RecordsTest, RecordWhoseIdDiffersFromItsKeyIsRefusedEverywhere) {
  ASSERT_TRUE(Store(PasswordRecord("fine", "x")));
  ASSERT_TRUE(PutRaw("credential/mine",
                     "{\"Metadata\":{\"id\":\"theirs\",\"name\":\"n\",\"kind\":\"password\"},"
                     "\"Material\":{\"Password\":\"eA==\",\"PrivateKey\":null,\"Passphrase\":null}}"));
  EXPECT_TRUE(Is(Read("mine").error(), ErrInvalidCredential()));
  EXPECT_TRUE(Is(Metadata("mine").error(), ErrInvalidCredential()));
  EXPECT_TRUE(Is(Delete("mine").error(), ErrInvalidCredential()));
  Result<VersionedCredentials> list = ListVersioned(service_.get(), epoch_);
  EXPECT_TRUE(Is(list.error(), ErrInvalidCredential())) << "one bad record fails the whole listing";
  ASSERT_TRUE(PutRaw("credential/mine", "{\"Metadata\":{\"id\":\"mine\"},\"Material\":{\"Password\":\"not base64\"}}"));
  EXPECT_TRUE(Is(Read("mine").error(), ErrInvalidCredential()));
}

TEST_F(RecordsTest, CounterCeilingAndMalformedCounters) {
  ASSERT_TRUE(Store(PasswordRecord("c", "x")));
  ASSERT_TRUE(PutRaw("credential-generation", std::string("\0\x1f\xff\xff\xff\xff\xff\xff", 8)));  // 2^53 - 1
  Record changed = PasswordRecord("c", "changed");
  EXPECT_TRUE(Is(Store(changed).error(), ErrInvalidCredential()));
  EXPECT_TRUE(Is(Delete("c").error(), ErrInvalidCredential()));
  Result<Seen> seen = Read("c");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->password, "x");
  Result<VersionedCredentials> list = ListVersioned(service_.get(), epoch_);
  ASSERT_TRUE(list) << "reads keep working at the ceiling";
  EXPECT_EQ(list->Revision, 9007199254740991u);

  for (const std::string& bad : {std::string("\0\x20\0\0\0\0\0\0", 8), std::string(7, '\0'), std::string(9, '\0')}) {
    ASSERT_TRUE(PutRaw("credential-generation", bad));
    Status s = service_->Update(epoch_, [&](vault::Tx& tx) -> Status {
      Result<std::uint64_t> r = RevisionInTransaction(&tx);
      return r ? Ok() : Status(Fail(r.error()));
    });
    EXPECT_TRUE(Is(s.error(), ErrInvalidCredential())) << bad.size();
    EXPECT_FALSE(Store(PasswordRecord("d", "y")));
    EXPECT_TRUE(Is(ListVersioned(service_.get(), epoch_).error(), ErrInvalidCredential()));
  }
}

TEST_F(RecordsTest, ListVersionedReadsRecordsAndCounterTogether) {
  Result<VersionedCredentials> empty = ListVersioned(service_.get(), epoch_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Credentials.empty());
  EXPECT_EQ(empty->Revision, 0u);
  ASSERT_TRUE(Store(PasswordRecord("b", "x")));
  ASSERT_TRUE(Store(PasswordRecord("a", "y")));
  ASSERT_TRUE(PutRaw("credentials-not-mine", "z"));
  Result<VersionedCredentials> list = ListVersioned(service_.get(), epoch_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Credentials.size(), 2u);
  EXPECT_EQ(list->Credentials[0].ID, "a");
  EXPECT_EQ(list->Credentials[1].ID, "b");
  EXPECT_EQ(list->Revision, 2u);
  EXPECT_TRUE(Is(ListVersioned(service_.get(), epoch_ + 1).error(), vault::ErrLocked()));
  EXPECT_TRUE(Is(ListVersioned(nullptr, epoch_).error(), ErrInvalidCredential()));
}

TEST(UsableTest, RdpAndVncPredicates) {
  const Time now = Time::FromUnixSeconds(1'772'000'000);  // 2026-02-25T06:13:20Z
  using F = json::Field<std::string>;
  const F absent;
  const F null = F::Null();
  struct Case {
    std::string name;
    std::string kind;
    F username, domain, expires;
    bool rdp, vnc;
  };
  std::string four_byte;
  for (int i = 0; i < 200; ++i) four_byte += "\xf0\x9f\x98\x80";
  const std::vector<Case> cases = {
      {"user only", "password", F("alice"), absent, absent, true, false},
      {"no user", "password", absent, absent, absent, false, true},
      {"ssh key", "ssh-key", F("alice"), absent, absent, false, false},
      {"ssh key no user", "ssh-key", absent, absent, absent, false, false},
      {"null user", "password", null, absent, absent, false, false},
      {"null domain", "password", F("alice"), null, absent, true, false},
      {"domain", "password", F("alice"), F("CORP"), absent, true, false},
      {"domain only", "password", absent, F("CORP"), absent, false, false},
      {"256 chars", "password", F(std::string(256, 'u')), absent, absent, true, false},
      {"257 chars", "password", F(std::string(257, 'u')), absent, absent, false, false},
      {"200 four-byte chars", "password", F(four_byte), absent, absent, true, false},
      {"empty user", "password", F(""), absent, absent, false, false},
      {"tab", "password", F("al\tice"), absent, absent, false, false},
      {"zero-width space", "password", F("al\xe2\x80\x8bice"), absent, absent, false, false},
      {"line separator", "password", F("al\xe2\x80\xa8ice"), absent, absent, false, false},
      {"paragraph separator", "password", F("al\xe2\x80\xa9ice"), absent, absent, false, false},
      {"bad utf-8", "password", F("al\xffice"), absent, absent, false, false},
      {"domain 1025 bytes", "password", F("a"), F(std::string(1025, 'd')), absent, false, false},
      {"domain 1024 bytes", "password", F("a"), F(std::string(1024, 'd')), absent, true, false},
      {"expires later", "password", F("a"), absent, F("2026-02-25T06:13:21Z"), true, false},
      {"expires now", "password", F("a"), absent, F("2026-02-25T06:13:20Z"), false, false},
      {"expired", "password", F("a"), absent, F("2026-02-25T06:13:19.999Z"), false, false},
      {"unparsable expiry", "password", F("a"), absent, F("tomorrow"), false, false},
      {"null expiry", "password", F("a"), absent, null, true, false},
      {"vnc later", "password", absent, absent, F("2026-02-25T07:13:20+01:00"), false, false},
      {"vnc offset later", "password", absent, absent, F("2026-02-25T08:13:20+01:00"), false, true},
      {"far future", "password", absent, absent, F("9999-12-31T23:59:59Z"), false, true},
  };
  for (const Case& c : cases) {
    profile::CredentialMetadata m;
    m.ID = "c";
    m.Kind = c.kind;
    m.Username = c.username;
    m.Domain = c.domain;
    m.ExpiresAt = c.expires;
    EXPECT_EQ(UsableRDP(now, m), c.rdp) << c.name;
    EXPECT_EQ(UsableVNC(now, m), c.vnc) << c.name;
  }
}

}  // namespace
}  // namespace kiv::clients::credentials
