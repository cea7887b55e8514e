// The legacy metadata capture over a real legacy vault: safe forms only, metadata of each
// credential and nothing of its secret, and the refusals of its records.
#include "clients/accountgraph/legacy.h"

#include <gtest/gtest.h>

#include "clients/accountgraph/records.h"
#include "clients/profile/metadata.h"
#include "clients/profile/records_testing.h"
#include "clients/accountgraph/store_testing.h"

namespace kiv::clients::accountgraph {
namespace {

// The profile records' fixture library less its predecessor stream profile, which the current
// contract refuses.
std::string FixtureLibrary() {
  profile::LibrarySnapshot lib = profile::Decode<profile::LibrarySnapshot>(profile::Fixture("library-snapshot.json"));
  std::erase_if(lib.Profiles, [](const profile::ConnectionProfile& p) {
    Result<profile::ConnectionProfileMetadata> meta = profile::ConnectionProfileMetadataOf(&p);
    return meta && meta->ID == "p-stream-old";
  });
  return *json::EncodeCanonical(lib);
}
ByteView View(const std::string& s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }
std::string Credential(const std::string& id, const std::string& key_id) {
  return R"({"v":1,"Metadata":{"id":")" + id +
         R"(","name":"Key","kind":"password","updatedAt":"2026-03-01T00:00:00.000Z"},"secret":"hunter2-)" + key_id +
         R"("})";
}

class LegacyCaptureTest : public testing::DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(data_));
    Result<std::unique_ptr<vault::Store>> s =
        vault::Store::Create(data_ + "/legacy.vault", testing::PassphraseBytes(), vault::testing::kCheap);
    ASSERT_TRUE(s) << s.error().Text();
    legacy_ = std::move(*s);
  }
  void TearDown() override { legacy_->Close(); }
  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(legacy_->Update([&](vault::Tx& tx) { return tx.Put(key, View(value)); }));
  }
  Result<LegacyMetadata> Capture() {
    return CaptureLegacyMetadata([&](const std::function<Status(vault::Store&)>& fn) { return fn(*legacy_); });
  }
  std::unique_ptr<vault::Store> legacy_;
};

TEST_F(LegacyCaptureTest, AnEmptyVaultGivesAnEmptyCapture) {
  Result<LegacyMetadata> c = Capture();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(*c, LegacyMetadata{});
  EXPECT_EQ(*json::EncodeCanonical(*c),
            R"({"generation":0,"profiles":[],"folders":[],"tags":[],"favorites":[],"templates":[],"overlays":[],"credentials":[]})");
}

TEST_F(LegacyCaptureTest, SafeFormsAndMetadataOnly) {
  const std::string library = FixtureLibrary();
  ASSERT_NE(library.find("securityPolicy"), std::string::npos);
  Put("library/v1", library);
  Put("library/local-revision/v1", "9007199254740991");
  Put("credential/c2", Credential("c2", "two"));
  Put("credential/c1", Credential("c1", "one"));
  Result<LegacyMetadata> c = Capture();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Generation, 9007199254740991u);
  Result<profile::LibrarySnapshot> decoded = json::DecodeLenient<profile::LibrarySnapshot>(library);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(c->Profiles.size(), decoded->Profiles.size());
  EXPECT_EQ(c->Folders.size(), decoded->Folders.size());
  EXPECT_EQ(c->Templates.size(), decoded->Templates.size());
  EXPECT_EQ(c->Tags, decoded->Tags);
  ASSERT_EQ(c->Credentials.size(), 2u);
  EXPECT_EQ(c->Credentials[0].ID, "c1");  // in key order
  EXPECT_EQ(c->Credentials[1].ID, "c2");
  const std::string text = *json::EncodeCanonical(*c);
  EXPECT_EQ(text.find("securityPolicy"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(LegacyCaptureTest, Refusals) {
  struct Case {
    const char* name;
    std::string key, value;
    const Error& want;
  } cases[] = {
      {"a credential under another id's key", "credential/c1", Credential("c9", "x"), ErrMalformed()},
      {"a credential that does not read", "credential/c1", "[1]", ErrMalformed()},
      {"a revision above 2^53 - 1", "library/local-revision/v1", "9007199254740992", ErrMalformed()},
      {"a negative revision", "library/local-revision/v1", "-1", ErrMalformed()},
      {"a revision that is a text", "library/local-revision/v1", "\"5\"", ErrMalformed()},
      {"a library that does not decode", "library/v1", R"({"profiles":7})", ErrUnavailable()},
      {"a library with trailing data", "library/v1", FixtureLibrary() + " {}", ErrUnavailable()},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    Put(c.key, c.value);
    Result<LegacyMetadata> got = Capture();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().Text();
  }
}

}  // namespace
}  // namespace kiv::clients::accountgraph
