#include "clients/selfupdate/restart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/selfupdate/store.h"
#include "p2p/updatefeed/feed.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::selfupdate {
namespace {

namespace uf = p2p::updatefeed;

TEST(LauncherEnvironment, TheDataRootReplacesTheUpdatesOwnEntries) {
  const std::vector<std::string> env = {"PATH=/usr/bin",        "kiv_remote_data_dir=/old", "KIV_UPDATE_TOKEN=x",
                                        "Kiv_Update_Step=3",    "KIV_UPDATER=kept",         "HOME=/home/u",
                                        "KIV_REMOTE_DATA_DIR2=kept", "NOEQUALS"};
  EXPECT_EQ(ChildEnvironment(env, "/data/KivConnect"),
            (std::vector<std::string>{"PATH=/usr/bin", "KIV_UPDATER=kept", "HOME=/home/u", "KIV_REMOTE_DATA_DIR2=kept",
                                      "NOEQUALS", "KIV_REMOTE_DATA_DIR=/data/KivConnect"}));
}

TEST(TransactionCredential, ACopyOfTheCredentialSealedInTheTransactionsFolder) {
  platform::TempRoot root = platform::TempRoot::Make().value();
  platform::DataProtection protection(root.roots());
  const std::string install = root.path() + "/inst";
  EXPECT_TRUE(Is(TransactionCredential(install, "../../etc", protection).error(), uf::ErrPackageMismatch()));
  EXPECT_TRUE(Is(TransactionCredential(install, std::string(32, 'A'), protection).error(), uf::ErrPackageMismatch()));
  const std::string id(32, 'a');
  Result<std::unique_ptr<vault::dpapiblob::DPAPIBlobFile>> file = TransactionCredential(install, id, protection);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ((*file)->path(), install + "/transactions/" + id + "/read-credential.dpapi");
  ASSERT_TRUE((*file)->Write(AsBytes(std::string("feed key"))));
  Result<vault::dpapiblob::BlobRead> back = (*file)->Read();
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(back->exists);
  EXPECT_TRUE(back->plaintext.Equals(AsBytes(std::string("feed key"))));
  // Another transaction's purpose does not open it.
  Result<std::unique_ptr<vault::dpapiblob::DPAPIBlobFile>> other =
      vault::dpapiblob::DPAPIBlobFile::New((*file)->path(), "client-update." + std::string(32, 'b'), protection);
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->Read());
  // The store's recovery removes exactly this file.
  Store store(install, std::string("KIVPUBLISHER0001"));
  EXPECT_EQ(store.TransactionFolder(id) + "/" + std::string(kCredentialFile), (*file)->path());
}

}  // namespace
}  // namespace kiv::clients::selfupdate
