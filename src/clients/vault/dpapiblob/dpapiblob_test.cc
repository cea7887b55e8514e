#include "clients/vault/dpapiblob/dpapiblob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clients/vault/privatefile/privatefile.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault::dpapiblob {
namespace {

class DPAPIBlobFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make();
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    ASSERT_TRUE(privatefile::PreparePrivateDirectory(root_->path() + "/data"));
    path_ = root_->path() + "/data/blob.dpapi";
  }
  platform::DataProtection Protection() const { return platform::DataProtection(root_->roots()); }
  std::unique_ptr<DPAPIBlobFile> File(const std::string& label) {
    Result<std::unique_ptr<DPAPIBlobFile>> f = DPAPIBlobFile::New(path_, label, Protection());
    EXPECT_TRUE(f) << f.error().Text();
    return f ? std::move(*f) : nullptr;
  }
  std::optional<platform::TempRoot> root_;
  std::string path_;
};

TEST_F(DPAPIBlobFileTest, RefusesRelativePathsAndEmptyLabels) {
  for (const auto& [path, label] : std::vector<std::pair<std::string, std::string>>{
           {"data/blob.dpapi", "label"}, {"", "label"}, {"/abs/blob.dpapi", ""}}) {
    SCOPED_TRACE(path + " / " + label);
    Result<std::unique_ptr<DPAPIBlobFile>> f = DPAPIBlobFile::New(path, label, Protection());
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().SameAs(ErrCustodyUnavailable())) << f.error().Text();
  }
}

TEST_F(DPAPIBlobFileTest, WritesReadsAndRemoves) {
  auto file = File("device:binding");
  Result<BlobRead> missing = file->Read();
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(missing->exists);

  ASSERT_TRUE(file->Write(AsBytes("thirty-two bytes of root secret!")));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<Secret> raw = privatefile::ReadPrivateFile(path_, 1 << 20);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(AsText(raw->View())).find("root secret"), std::string::npos) << "stored in the clear";

  Result<BlobRead> read = File("device:binding")->Read();
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->exists);
  EXPECT_EQ(AsText(read->plaintext.View()), "thirty-two bytes of root secret!");

  ASSERT_TRUE(file->Remove());
  EXPECT_NE(::stat(path_.c_str(), &st), 0);
  ASSERT_TRUE(file->Remove()) << "a missing file is removed already";
  Result<BlobRead> gone = file->Read();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->exists);
}

// The stored form: the protection's blob under the entropy made of the product prefix, the
// label, a zero byte and the version. Files written by another build of the product open only
// when this stays as it is.
TEST_F(DPAPIBlobFileTest, EntropyIsThePrefixedLabel) {
  ASSERT_TRUE(File("tokencache")->Write(AsBytes("cache")));
  Result<Secret> raw = privatefile::ReadPrivateFile(path_, 1 << 20);
  ASSERT_TRUE(raw);
  Bytes entropy = ToBytes("com.brimwater.connect:tokencache");
  entropy.push_back(std::byte{0});
  Bytes version = ToBytes("v1");
  entropy.insert(entropy.end(), version.begin(), version.end());
  Result<Secret> opened = Protection().Unprotect(raw->View(), entropy, platform::DataProtectionScope::kUser);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(AsText(opened->View()), "cache");

  // Seal and Unseal use the same entropy and write nothing.
  ASSERT_TRUE(File("tokencache")->Remove());
  Result<Bytes> sealed = File("tokencache")->Seal(AsBytes("root"));
  ASSERT_TRUE(sealed);
  struct stat st {};
  EXPECT_NE(::stat(path_.c_str(), &st), 0);
  Result<Secret> by_hand = Protection().Unprotect(*sealed, entropy, platform::DataProtectionScope::kUser);
  ASSERT_TRUE(by_hand) << by_hand.error().Text();
  EXPECT_EQ(AsText(by_hand->View()), "root");
  Result<Secret> unsealed = File("tokencache")->Unseal(*sealed);
  ASSERT_TRUE(unsealed);
  EXPECT_EQ(AsText(unsealed->View()), "root");
  EXPECT_FALSE(File("tokencach")->Unseal(*sealed));
}

// A file that is not this label's blob does not open, whatever protection it carries.
TEST_F(DPAPIBlobFileTest, OtherBlobsAreCustodyFailures) {
  struct Case {
    std::string name;
    std::function<Result<Bytes>()> blob;
  };
  const std::string label = "kiv-ruzozar-device:binding";
  const std::vector<Case> cases = {
      {"bare blob under the label itself",
       [&] { return Protection().Protect(AsBytes("root"), AsBytes(label), platform::DataProtectionScope::kUser); }},
      {"bare blob without entropy",
       [&] { return Protection().Protect(AsBytes("root"), ByteView(), platform::DataProtectionScope::kUser); }},
      {"another label's blob", [&] { return File(label + "x")->Seal(AsBytes("root")); }},
      {"not a blob", [] { return Result<Bytes>(ToBytes("root")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> blob = c.blob();
    ASSERT_TRUE(blob);
    ASSERT_TRUE(privatefile::WritePrivateFile(path_, *blob));
    Result<BlobRead> read = File(label)->Read();
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().SameAs(ErrCustodyUnavailable())) << read.error().Text();
  }
}

}  // namespace
}  // namespace kiv::clients::vault::dpapiblob
