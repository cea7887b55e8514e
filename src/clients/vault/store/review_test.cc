// Demonstration from an outside review of the vault store; it may fail until its fault is mended.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/store.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault {
namespace {

const StoreOptions kCheap{crypto::Argon2idParams{.time_cost = 1, .memory_kib = 64, .lanes = 1, .length = 32}};
const std::string kPass = "correct horse battery";

// One transaction that puts 100,000 one-byte records (a document of about 1.3 MB, far below the
// file's bound): each value put is held in a secret of its own page, locked and marked apart, so
// the transaction costs 400 MB and one memory mapping per value, and the process runs out of
// mappings. Run in a child, which must complete the update and exit 0.
TEST(ReviewTest, OneUpdateOfManySmallRecordsCompletes) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string dir = root->path() + "/data";
  ASSERT_TRUE(privatefile::PreparePrivateDirectory(dir));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<std::unique_ptr<Store>> store = Store::Create(dir + "/credentials.vault", AsBytes(kPass), kCheap);
    if (!store) _exit(2);
    Status s = (*store)->Update([&](Tx& tx) -> Status {
      for (std::size_t i = 0; i < 100000; ++i) {
        if (Status p = tx.Put("r/" + std::to_string(i), AsBytes("v")); !p) return p;
      }
      return Ok();
    });
    _exit(s ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace
}  // namespace kiv::clients::vault
