// A vault file's private folder in a temporary root, and the cheapest key derivation, for the
// tests of the store and of what is built on it.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/store.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault::testing {

// Argon2id at its least work, so that a test's vault opens at once.
inline const StoreOptions kCheap{crypto::Argon2idParams{.time_cost = 1, .memory_kib = 64, .lanes = 1, .length = 32}};

// Whether anything (a link included) stands at path.
inline bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// path_ is <root>/data/credentials.vault, in its prepared private folder dir_. With
// machine_folders the root also holds the machine-wide folders.
class VaultFolderTest : public ::testing::Test {
 protected:
  explicit VaultFolderTest(bool machine_folders = false) : machine_folders_(machine_folders) {}
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(machine_folders_);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/data";
    ASSERT_TRUE(privatefile::PreparePrivateDirectory(dir_));
    path_ = dir_ + "/credentials.vault";
  }

  std::optional<platform::TempRoot> root_;
  std::string dir_;
  std::string path_;

 private:
  bool machine_folders_;
};

}  // namespace kiv::clients::vault::testing
