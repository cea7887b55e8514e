#include "clients/desktop/session_runtime.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/signal.h"
#include "clients/desktop/runtime_testing.h"
#include "clients/desktop/session_testing.h"
#include "clients/sshtrust/sshtrust.h"
#include "clients/vault/store/store_testing.h"
#include "contract/contract.h"

namespace kiv::clients::desktop {
namespace {

constexpr std::string_view kLine = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIALOEyGX3kXuJI42+mTebhhveFZnNkvGojDKUVHgTb+M";

class ReadOpenSSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("kiv-known-hosts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path dir;
  sshclient::PublicKey key = *sshtrust::ParseAuthorizedKey(kLine);
};

TEST_F(ReadOpenSSHTest, AMissingFileKnowsNoHostAndAListedKeyIsKnown) {
  Result<sshtrust::OpenSSHCheck> missing = readOpenSSH((dir / "absent").string());
  ASSERT_TRUE(missing) << missing.error().Text();
  Status unknown = (*missing)("example.com", {}, key);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "known hosts key mismatch");

  Result<sshtrust::OpenSSHCheck> listed = readOpenSSH(Write("known_hosts", "example.com " + std::string(kLine) + "\n"));
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE((*listed)("example.com", {}, key));
}

TEST_F(ReadOpenSSHTest, ALinkAFolderOrAnOversizedFileFailsVerification) {
  const std::string target = Write("real", "example.com " + std::string(kLine) + "\n");
  std::filesystem::create_symlink(target, dir / "link");
  std::filesystem::create_directories(dir / "folder");
  const std::string exact = Write("exact", std::string(1048576, '#'));
  const std::string over = Write("over", std::string(1048577, '#'));
  EXPECT_TRUE(readOpenSSH(exact)) << "1,048,576 bytes are read";
  for (const std::string& path : {(dir / "link").string(), (dir / "folder").string(), over}) {
    Result<sshtrust::OpenSSHCheck> refused = readOpenSSH(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().Text(), "SSH host key verification failed") << path;
  }
}

// A library read under way when the Runtime closes (a page's projection, or a task a closed
// session started, reading on its own task): the close returns only once that read has ended,
// and a read asked for after it is refused.
class LibraryReadCloseTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kiv::contract::InitializeContracts());
    Result<std::unique_ptr<Runtime>> made = testing::NewUnlockedRuntime({}, custody, path_, &controls, kPassphrase);
    ASSERT_TRUE(made) << made.error().Text();
    runtime = std::move(*made);
    {
      std::lock_guard source(runtime->mu);
      runtime->libraryScopes = nullptr;  // the legacy vault library
    }
    control = std::make_unique<SessionControl>(*runtime);
    doc = desktopstate::NewDocument("doc-read", 1, nullptr);
  }
  void TearDown() override {
    if (runtime) runtime->Close();
  }

  static constexpr std::string_view kPassphrase = "desktop library read test passphrase";
  testing::NoControls controls;
  testing::Custody custody;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<SessionControl> control;
  std::shared_ptr<Document> doc;
};

TEST_F(LibraryReadCloseTest, TheRuntimesCloseWaitsForAReadUnderWay) {
  LibraryRead before = control->Reader()(doc);
  ASSERT_FALSE(before.Err) << before.Err->Text();

  sync::Signal entered, release;
  control->SetLibraryReadHookForTesting([&] {
    entered.Fire();
    (void)release.Wait(Context::Background());
  });
  LibraryRead held;
  std::atomic<bool> read_ended{false};
  std::thread reader([&] {
    held = control->Reader()(doc);
    read_ended = true;
  });
  auto [bounded, stop] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(entered.Wait(bounded)) << "the read never started";
  std::atomic<bool> closed{false};
  std::atomic<bool> read_ended_first{false};
  std::thread closer([&] {
    runtime->Close();
    read_ended_first = read_ended.load();
    closed = true;
  });
  // The close has the time to run to its end while the read is held.
  for (int i = 0; i < 100 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(closed.load()) << "the Runtime's close returned while a library read was under way";
  release.Fire();
  closer.join();
  reader.join();
  EXPECT_TRUE(read_ended_first.load()) << "the close returned before the read ended";
  EXPECT_FALSE(held.Err) << held.Err->Text();  // the read under way ends as it began

  control->SetLibraryReadHookForTesting(nullptr);
  LibraryRead after = control->Reader()(doc);
  ASSERT_TRUE(after.Err);
  EXPECT_TRUE(Is(*after.Err, desktopstate::ErrDocumentAuthorityRevoked())) << after.Err->Text();
  LibraryRead legacy = control->legacyLibrary();
  ASSERT_TRUE(legacy.Err);
  EXPECT_TRUE(Is(*legacy.Err, desktopstate::ErrDocumentAuthorityRevoked())) << legacy.Err->Text();
}

}  // namespace
}  // namespace kiv::clients::desktop
