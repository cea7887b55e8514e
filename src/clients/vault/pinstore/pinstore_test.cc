#include "clients/vault/pinstore/pinstore.h"

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/vault/store/store_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault::pinstore {

using certtrust::PinScope;

namespace {

using certtrust::ErrTrustUnavailable;
using certtrust::LogicalPeer;

using testing::kCheap;
const std::string kPass = "correct horse battery";
const certtrust::CurrentFunction kCurrent = [] { return true; };

PinScope Direct(std::string host = "example.com") { return PinScope{LogicalPeer{}, "vnc", host, 5900, "p1"}; }
PinScope Logical() {
  return PinScope{LogicalPeer{"aaaaaaaa-1111-2222-3333-444444444444:bbbbbbbb-1111-2222-3333-444444444444",
                              std::string(32, 'h'), std::string(64, 'c'), "rdp"},
                  "rdp", "", 0, ""};
}
std::string Leaf(char c) { return std::string(64, c); }

class PinStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kiv::Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    std::string dir = root_->path() + "/data";
    ASSERT_TRUE(privatefile::PreparePrivateDirectory(dir));
    service_.emplace(dir + "/credentials.vault", kCheap);
    ASSERT_TRUE(service_->Unlock(Context::Background(), true, AsBytes(kPass)));
    epoch_ = service_->State().Epoch;
    store_.emplace(&*service_, epoch_);
  }
  std::vector<std::string> Keys(std::string_view prefix) {
    std::vector<std::string> out;
    EXPECT_TRUE(service_->Read(epoch_, [&](Store& s) -> Status {
      kiv::Result<std::vector<std::string>> k = s.RecordKeys(prefix);
      if (k) out = *k;
      return Ok();
    }));
    return out;
  }
  std::optional<platform::TempRoot> root_;
  std::optional<Service> service_;
  std::uint64_t epoch_ = 0;
  std::optional<JSONPinStore> store_;
};

TEST(PinKeys, FormsAndGolden) {
  PinScope scope = Direct("a<b");
  EXPECT_EQ(ScopeJSON(scope), "{\"Protocol\":\"vnc\",\"Host\":\"a\\u003cb\",\"Port\":5900,\"LogicalProfileID\":\"p1\"}");
  EXPECT_EQ(ScopeJSON(Logical()).rfind("{\"logical\":{\"Namespace\":", 0), 0u);
  std::string fence = CertificateDeleteFenceKey(scope);
  EXPECT_EQ(fence.size(), 120u);
  EXPECT_EQ(fence, "trust/certificate-deleted/v1/" + CertificatePinIndexKey(scope));
  EXPECT_EQ(CertificatePinIndexKey(scope),
            "trust/certificate-index/v1/" + encoding::HexEncode(crypto::Sha256(AsBytes(ScopeJSON(scope)))));
  EXPECT_EQ(CertificatePinKey(Leaf('a'), scope),
            "trust/certificate/v1/" +
                encoding::HexEncode(crypto::Sha256(AsBytes("{\"scope\":" + ScopeJSON(scope) + ",\"leafSha256\":\"" +
                                                           Leaf('a') + "\"}"))));
}

TEST_F(PinStoreTest, CommitIsACompareAndSwapAndClearRemovesEverything) {
  EXPECT_FALSE(store_->Lookup(Direct())->found);
  EXPECT_TRUE(Is(store_->Commit(Direct(), Leaf('a'), Leaf('z'), kCurrent).error(), ErrTrustUnavailable()));
  EXPECT_TRUE(Keys("trust/").empty());
  ASSERT_TRUE(store_->Commit(Direct(), Leaf('a'), "", kCurrent));
  ASSERT_TRUE(store_->Commit(Direct(), Leaf('b'), Leaf('a'), kCurrent));
  EXPECT_TRUE(Is(store_->Commit(Direct(), Leaf('c'), Leaf('a'), kCurrent).error(), ErrTrustUnavailable()));
  EXPECT_FALSE(store_->Commit(Direct(), Leaf('c'), Leaf('b'), [] { return false; }));
  EXPECT_FALSE(store_->Commit(Direct(), "short", Leaf('b'), kCurrent));
  kiv::Result<certtrust::PinStore::Found> found = store_->Lookup(Direct());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->leaf_sha256, Leaf('b'));
  EXPECT_EQ(Keys("trust/certificate/v1/").size(), 2u);
  // Another scope is untouched by clearing this one.
  ASSERT_TRUE(store_->Commit(Direct("other.example"), Leaf('d'), "", kCurrent));
  ASSERT_TRUE(store_->Clear(Direct()));
  EXPECT_FALSE(store_->Lookup(Direct())->found);
  EXPECT_EQ(Keys("trust/certificate/v1/").size(), 1u);
  EXPECT_EQ(store_->Lookup(Direct("other.example"))->leaf_sha256, Leaf('d'));
}

TEST_F(PinStoreTest, CorruptRecordsAreReportedNeverRepaired) {
  ASSERT_TRUE(store_->Commit(Direct(), Leaf('a'), "", kCurrent));
  // An index record naming another scope.
  ASSERT_TRUE(service_->Update(epoch_, [&](Tx& tx) {
    std::string other = "{\"schema\":\"certificate-pin-index-v1\",\"scope\":" + ScopeJSON(Direct("x.example")) +
                        ",\"leafSha256\":\"" + Leaf('a') + "\"}";
    return tx.Put(CertificatePinIndexKey(Direct("y.example")), AsBytes(other));
  }));
  EXPECT_TRUE(Is(store_->Lookup(Direct("y.example")).error(), ErrTrustUnavailable()));
  // A corrupt pin record of any scope stops every clear until it is removed.
  ASSERT_TRUE(service_->Update(epoch_, [&](Tx& tx) {
    return tx.Put("trust/certificate/v1/" + std::string(64, '0'), AsBytes("{\"schema\":\"certificate-pin-v1\"}"));
  }));
  Status clear = store_->Clear(Direct());
  ASSERT_FALSE(clear);
  EXPECT_TRUE(Is(clear.error(), ErrTrustUnavailable()));
  EXPECT_EQ(store_->Lookup(Direct())->leaf_sha256, Leaf('a'));  // nothing half done
  // Members are read without regard to case, unknown ones ignored.
  ASSERT_TRUE(service_->Update(epoch_, [&](Tx& tx) {
    tx.Delete("trust/certificate/v1/" + std::string(64, '0'));
    std::string record = "{\"SCHEMA\":\"certificate-pin-index-v1\",\"extra\":1,\"Scope\":" + ScopeJSON(Direct("z.example")) +
                         ",\"leafsha256\":\"" + Leaf('e') + "\"}";
    return tx.Put(CertificatePinIndexKey(Direct("z.example")), AsBytes(record));
  }));
  kiv::Result<certtrust::PinStore::Found> z = store_->Lookup(Direct("z.example"));
  ASSERT_FALSE(z);  // an index without its pin record: the vault's own error
  EXPECT_TRUE(Is(z.error(), ErrRecordMissing()));
}

TEST_F(PinStoreTest, TheDeletionFenceBlocksPinsUntilTheDeletionFinishes) {
  ASSERT_TRUE(store_->Commit(Logical(), Leaf('a'), "", kCurrent));
  Status direct = service_->Update(epoch_, [&](Tx& tx) { return RetireInTransaction(tx, Direct()); });
  EXPECT_TRUE(Is(direct.error(), ErrTrustUnavailable()));
  ASSERT_TRUE(service_->Update(epoch_, [&](Tx& tx) { return RetireInTransaction(tx, Logical()); }));
  EXPECT_TRUE(Is(store_->Commit(Logical(), Leaf('b'), Leaf('a'), kCurrent).error(), ErrTrustUnavailable()));
  EXPECT_EQ(store_->Lookup(Logical())->leaf_sha256, Leaf('a'));  // lookups ignore the fence
  ASSERT_TRUE(service_->Update(epoch_, [&](Tx& tx) { return FinishDeletionInTransaction(tx, Logical()); }));
  EXPECT_TRUE(Keys("trust/").empty());
  EXPECT_TRUE(store_->Commit(Logical(), Leaf('b'), "", kCurrent));
}

TEST_F(PinStoreTest, AStoreOfAnEarlierEpochTouchesNothing) {
  ASSERT_TRUE(service_->Lock());
  ASSERT_TRUE(service_->Unlock(Context::Background(), false, AsBytes(kPass)));
  EXPECT_TRUE(Is(store_->Commit(Direct(), Leaf('a'), "", kCurrent).error(), ErrLocked()));
  EXPECT_TRUE(Is(store_->Lookup(Direct()).error(), ErrLocked()));
}

}  // namespace
}  // namespace kiv::clients::vault::pinstore

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kiv::clients::vault::pinstore {
namespace {

// A self-signed leaf for localhost, as DER.
Bytes SelfSigned(const char* cn) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  Bytes der(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + n);
  OPENSSL_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return der;
}

// The decision pins into the vault, and the pin then settles the next decision without a prompt;
// a changed leaf is prompted as a change and pinned over the old one.
TEST_F(PinStoreTest, TheTrustDecisionPinsIntoTheVault) {
  // Roots that hold nothing the leaves chain to.
  std::string roots = root_->path() + "/roots.pem";
  Bytes unrelated = SelfSigned("unrelated root");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(unrelated.data());
  X509* root_cert = d2i_X509(nullptr, &p, static_cast<long>(unrelated.size()));
  FILE* f = fopen(roots.c_str(), "w");
  PEM_write_X509(f, root_cert);
  fclose(f);
  X509_free(root_cert);
  certtrust::SystemVerifier verifier(roots);
  certtrust::Input in;
  in.Protocol = "vnc";
  in.Host = "localhost";
  in.Port = 5900;
  in.LogicalProfileID = "p1";
  in.AttemptID = "a1";
  in.ChainDER = {SelfSigned("first")};
  int prompts = 0;
  certtrust::Change change;
  certtrust::PromptFunction prompt = [&](const Context&, const certtrust::PromptRequest& r)
      -> kiv::Result<certtrust::Decision> {
    ++prompts;
    change = r.Change;
    return certtrust::Decision("pin");
  };
  Context ctx = Context::Background();
  kiv::Result<certtrust::Result> first = certtrust::Authorize(ctx, &verifier, &*store_, prompt, kCurrent, in);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Pinned);
  EXPECT_EQ(change, "untrusted");
  kiv::Result<certtrust::Result> again = certtrust::Authorize(ctx, &verifier, &*store_, prompt, kCurrent, in);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Prompted);
  EXPECT_EQ(prompts, 1);
  in.ChainDER = {SelfSigned("second")};
  kiv::Result<certtrust::Result> changed = certtrust::Authorize(ctx, &verifier, &*store_, prompt, kCurrent, in);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(change, "changed");
  EXPECT_EQ(store_->Lookup(Direct("localhost"))->leaf_sha256, changed->LeafSHA256);
  EXPECT_EQ(Keys("trust/certificate/v1/").size(), 2u);
}

}  // namespace
}  // namespace kiv::clients::vault::pinstore
