// The legacy library's revision guard between processes: a second process is this test binary
// started afresh, deleting one profile from the same vault file at a revision it is given.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/library/library.h"
#include "clients/library/library_testing.h"
#include "clients/vault/privatefile/privatefile.h"
#include "contract/contract.h"

namespace kiv::clients::library {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

ByteView Passphrase() { return AsBytes("library test"); }

// The legacy vault, waiting while another process holds it open (at most 60 s).
Result<std::unique_ptr<vault::Store>> OpenWaiting(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    Result<std::unique_ptr<vault::Store>> s =
        vault::Store::OpenWithMode(path, Passphrase(), false, vault::testing::kCheap);
    if (s || !Is(s.error(), vault::privatefile::ErrOpenOrRecovery()) || std::chrono::steady_clock::now() > deadline) {
      return s;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// KIV_LIBRARY_CHILD=delete KIV_LIBRARY_VAULT=<path> KIV_LIBRARY_PROFILE=<id>
// KIV_LIBRARY_EXPECTED=<revision>: deletes the profile at that revision and exits with 0 when it
// was deleted, 2 when the revision had moved, 1 otherwise.
int ChildStep() {
  if (Env("KIV_LIBRARY_CHILD") != "delete") return -1;
  if (!contract::InitializeContracts()) return 1;
  Result<std::unique_ptr<vault::Store>> store = OpenWaiting(Env("KIV_LIBRARY_VAULT"));
  if (!store) return 1;
  VaultEditor editor(store->get());
  DeleteResult r = DeleteProfileWith(&editor, Env("KIV_LIBRARY_PROFILE"),
                                     std::strtoull(Env("KIV_LIBRARY_EXPECTED").c_str(), nullptr, 10), false);
  (void)(*store)->Close();
  if (r.status) return r.result.Outcome == DeleteOutcome::kDeleted ? 0 : 1;
  return Is(r.status.error(), ErrRevisionConflict()) ? 2 : 1;
}
[[maybe_unused]] const int kChild = [] {
  int rc = ChildStep();
  if (rc >= 0) std::_Exit(rc);
  return 0;
}();

int RunDelete(const std::string& path, const std::string& profile, std::uint64_t expected) {
  std::vector<std::string> env_text = {"KIV_LIBRARY_CHILD=delete", "KIV_LIBRARY_VAULT=" + path,
                                       "KIV_LIBRARY_PROFILE=" + profile,
                                       "KIV_LIBRARY_EXPECTED=" + std::to_string(expected)};
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class CrossProcessTest : public testing::LegacyVaultTest {
 protected:
  std::vector<std::string> ProfileIDs(const VersionedLibrary& library) {
    std::vector<std::string> out;
    for (const profile::ConnectionProfile& p : library.Library.Profiles) out.push_back(p.SSH ? p.SSH->ID : "?");
    return out;
  }
  VersionedLibrary Reload() {
    (void)store_->Close();
    Result<std::unique_ptr<vault::Store>> s = OpenWaiting(path_);
    EXPECT_TRUE(s) << s.error().Text();
    if (s) store_ = std::move(*s);
    return Load();
  }
};

// Two processes delete from one library at the revision both loaded, one after the other: the
// later delete is refused with the revision conflict in whichever process makes it, the earlier
// delete stays, and the loser's retry at the new revision goes in beside it.
TEST_F(CrossProcessTest, ADeleteAtARevisionAnotherProcessMovedOnIsRefusedAndLosesNothing) {
  for (const bool child_first : {true, false}) {
    SCOPED_TRACE(child_first ? "the other process deletes first" : "this process deletes first");
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(Seed({testing::SSHProfileJSON("p1", ""), testing::SSHProfileJSON("p2", "")}));
    const std::uint64_t loaded = Load().Revision;
    ASSERT_EQ(loaded, 1u);
    (void)store_->Close();
    if (child_first) {
      ASSERT_EQ(RunDelete(path_, "p1", loaded), 0);
    }
    {
      Result<std::unique_ptr<vault::Store>> s = OpenWaiting(path_);
      ASSERT_TRUE(s) << s.error().Text();
      store_ = std::move(*s);
      VaultEditor editor(store_.get());
      DeleteResult mine = DeleteProfileWith(&editor, "p2", loaded, false);
      if (child_first) {
        ASSERT_FALSE(mine.status);
        EXPECT_TRUE(Is(mine.status.error(), ErrRevisionConflict())) << mine.status.error().Text();
      } else {
        ASSERT_TRUE(mine.status) << mine.status.error().Text();
      }
      (void)store_->Close();
    }
    if (!child_first) {
      EXPECT_EQ(RunDelete(path_, "p1", loaded), 2);
    }
    VersionedLibrary after = Reload();
    EXPECT_EQ(after.Revision, 2u);
    EXPECT_EQ(ProfileIDs(after), std::vector<std::string>{child_first ? "p2" : "p1"});

    // The loser deletes again at the revision it now loads.
    if (child_first) {
      VaultEditor editor(store_.get());
      EXPECT_TRUE(DeleteProfileWith(&editor, "p2", after.Revision, false).status);
    } else {
      (void)store_->Close();
      EXPECT_EQ(RunDelete(path_, "p1", after.Revision), 0);
    }
    VersionedLibrary both = Reload();
    EXPECT_EQ(both.Revision, 3u);
    EXPECT_TRUE(both.Library.Profiles.empty());
  }
}

}  // namespace
}  // namespace kiv::clients::library
