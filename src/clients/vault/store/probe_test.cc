#include "clients/vault/store/probe.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/library.h"
#include "clients/accountgraph/scope.h"
#include "clients/accountgraph/store.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/store.h"
#include "clients/vault/store/store_testing.h"

namespace kiv::clients::vault {
namespace {

namespace fs = std::filesystem;

// ---- a second process: this test binary started afresh, running one step of the probe ----

// KIV_PROBE_CHILD=<expect> KIV_PROBE_FOLDER=<folder> KIV_PROBE_STEP=<n>: the child runs the probe
// and exits with 0 when it ended as expected ("ok", or "open-refused" for the open-elsewhere
// refusal), 1 otherwise.
int ChildStep() {
  const char* expect = std::getenv("KIV_PROBE_CHILD");
  if (!expect) return -1;
  const std::string folder = std::getenv("KIV_PROBE_FOLDER");
  const std::uint64_t step = std::strtoull(std::getenv("KIV_PROBE_STEP"), nullptr, 10);
  Status s = ProbeUpdateCompatibility(folder, step);
  if (std::string(expect) == "ok") return s ? 0 : 1;
  if (std::string(expect) == "open-refused") return !s && Is(s.error(), privatefile::ErrOpenOrRecovery()) ? 0 : 1;
  return 1;
}
[[maybe_unused]] const int kChild = [] {
  int rc = ChildStep();
  if (rc >= 0) std::_Exit(rc);
  return 0;
}();

int RunChild(const std::string& expect, const std::string& folder, std::uint64_t step) {
  std::vector<std::string> env_text = {"KIV_PROBE_CHILD=" + expect, "KIV_PROBE_FOLDER=" + folder,
                                       "KIV_PROBE_STEP=" + std::to_string(step)};
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct FixtureState {
  std::map<std::string, std::string> records;
  std::uint64_t generation = 0;
  std::set<std::string> tags;
};

class ProbeTest : public testing::VaultFolderTest {
 protected:
  // What the fixture holds, read with the passphrase and scope the probe uses.
  FixtureState Read() {
    FixtureState out;
    Result<std::unique_ptr<Store>> store =
        Store::OpenWithMode(UpdateFixtureVaultPath(dir_), AsBytes(kUpdateFixturePassphrase), false);
    EXPECT_TRUE(store) << store.error().Text();
    if (!store) return out;
    Result<std::vector<std::string>> keys = (*store)->RecordKeys("update-fixture/");
    EXPECT_TRUE(keys) << keys.error().Text();
    if (!keys) return out;
    for (const std::string& key : *keys) {
      (void)(*store)->View(key, [&](ByteView v) {
        out.records[key] = ToString(v);
        return Ok();
      });
    }
    (*store)->Close();
    Result<accountgraph::LocalContext> scope = accountgraph::NewLocalContext(dir_, AsBytes(kUpdateFixtureScopeSeed));
    EXPECT_TRUE(scope);
    Result<accountgraph::Access> access = accountgraph::OpenManagedGraph(*scope, AsBytes(kUpdateFixturePassphrase));
    EXPECT_TRUE(access) << access.error().Text();
    if (!access) return out;
    Result<accountgraph::GraphV2> graph = access->Store->Graph();
    EXPECT_TRUE(graph);
    out.generation = graph->GraphGeneration;
    Result<accountgraph::LibraryRead> library = access->LibraryView->Library();
    EXPECT_TRUE(library);
    for (const profile::Tag& tag : library->Library.Tags) out.tags.insert(tag.Name);
    access->Store->Close();
    return out;
  }
  static std::map<std::string, std::string> Records(std::string_view next_step) {
    return {{"update-fixture/step", std::string(next_step)},
            {"update-fixture/credential", "synthetic-retained-credential"},
            {"update-fixture/pairing", "synthetic-retained-pairing"},
            {"update-fixture/revocation", "synthetic-retained-revocation"},
            {"update-fixture/counter", "synthetic-retained-counter"}};
  }
};

TEST(ProbeDocumentTest, SyntheticGraphDocumentIsFixed) {
  EXPECT_EQ(kUpdateFixturePassphrase.size(), 47u);
  EXPECT_EQ(UpdateFixtureGraphDocument("k1", 3),
            "{\"v\":2,\"scopeKey\":\"k1\",\"graphGeneration\":3,\"records\":{\"profile\":{},\"folder\":{},\"tag\":{},"
            "\"favorite\":{},\"template\":{},\"broker\":{},\"credentialMetadata\":{},\"providerFolderOverlay\":{}}}");
}

TEST_F(ProbeTest, StepsAdvanceTheFixtureOneByOne) {
  ASSERT_TRUE(ProbeUpdateCompatibility(dir_, 0));
  EXPECT_TRUE(testing::Exists(dir_ + "/store-v2/local.vault"));
  FixtureState state = Read();
  EXPECT_EQ(state.records, Records("1"));
  EXPECT_EQ(state.generation, 0u);
  EXPECT_TRUE(state.tags.empty());

  Status again = ProbeUpdateCompatibility(dir_, 0);
  EXPECT_TRUE(Is(again.error(), privatefile::ErrStorageFailure())) << again.error().Text();

  Status skipped = ProbeUpdateCompatibility(dir_, 2);
  EXPECT_TRUE(Is(skipped.error(), privatefile::ErrStorageFailure())) << skipped.error().Text();
  state = Read();
  EXPECT_EQ(state.records, Records("1")) << "a failed step check changes nothing";
  EXPECT_EQ(state.generation, 0u);

  ASSERT_TRUE(ProbeUpdateCompatibility(dir_, 1));
  state = Read();
  EXPECT_EQ(state.records, Records("2"));
  EXPECT_EQ(state.generation, 1u);
  EXPECT_EQ(state.tags, (std::set<std::string>{"update-probe-1"}));
  EXPECT_TRUE(Is(ProbeUpdateCompatibility(dir_, 1).error(), privatefile::ErrStorageFailure()));

  ASSERT_TRUE(ProbeUpdateCompatibility(dir_, 2));
  ASSERT_TRUE(ProbeUpdateCompatibility(dir_, 3));
  state = Read();
  EXPECT_EQ(state.records, Records("4"));
  EXPECT_EQ(state.generation, 3u);
  EXPECT_EQ(state.tags, (std::set<std::string>{"update-probe-1", "update-probe-2", "update-probe-3"}));
}

TEST_F(ProbeTest, ChangedRetainedRecordIsAStorageFailure) {
  ASSERT_TRUE(ProbeUpdateCompatibility(dir_, 0));
  {
    Result<std::unique_ptr<Store>> store =
        Store::OpenWithMode(UpdateFixtureVaultPath(dir_), AsBytes(kUpdateFixturePassphrase), false);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Update([](Tx& tx) { return tx.Put("update-fixture/pairing", AsBytes("changed")); }));
    (*store)->Close();
  }
  EXPECT_TRUE(Is(ProbeUpdateCompatibility(dir_, 1).error(), privatefile::ErrStorageFailure()));
}

// The next step runs in another process, as the updated build does; while this process holds the
// fixture vault open, that process is refused and the fixture stays as it was.
TEST_F(ProbeTest, AnotherProcessAdvancesTheFixture) {
  ASSERT_TRUE(ProbeUpdateCompatibility(dir_, 0));
  {
    Result<std::unique_ptr<Store>> held =
        Store::OpenWithMode(UpdateFixtureVaultPath(dir_), AsBytes(kUpdateFixturePassphrase), false);
    ASSERT_TRUE(held);
    EXPECT_EQ(RunChild("open-refused", dir_, 1), 0);
    (*held)->Close();
  }
  EXPECT_EQ(Read().records, Records("1"));
  EXPECT_EQ(RunChild("ok", dir_, 1), 0);
  FixtureState state = Read();
  EXPECT_EQ(state.records, Records("2"));
  EXPECT_EQ(state.generation, 1u);
  EXPECT_EQ(state.tags, (std::set<std::string>{"update-probe-1"}));
}

TEST_F(ProbeTest, MissingFixtureAtALaterStepFails) {
  EXPECT_FALSE(ProbeUpdateCompatibility(dir_, 1));
  EXPECT_FALSE(testing::Exists(UpdateFixtureVaultPath(dir_)));
}

// The fixture as step 0 of an earlier build left it, checked in: this build must read and
// advance it.
TEST_F(ProbeTest, EarlierBuildsFixtureIsReadAndAdvanced) {
  const fs::path golden = fs::path(KIV_PROBE_TESTDATA) / "fixture-step0";
  ASSERT_TRUE(fs::exists(golden / "credentials.vault"));
  fs::copy_file(golden / "credentials.vault", fs::path(dir_) / "credentials.vault");
  ASSERT_TRUE(privatefile::PreparePrivateDirectory(dir_ + "/store-v2"));
  fs::copy_file(golden / "store-v2" / "local.vault", fs::path(dir_) / "store-v2" / "local.vault");
  fs::permissions(fs::path(dir_) / "credentials.vault", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(fs::path(dir_) / "store-v2" / "local.vault", fs::perms::owner_read | fs::perms::owner_write);
  for (std::uint64_t step = 1; step <= 3; ++step) {
    Status s = ProbeUpdateCompatibility(dir_, step);
    ASSERT_TRUE(s) << step << ": " << s.error().Text();
  }
  FixtureState state = Read();
  EXPECT_EQ(state.records, Records("4"));
  EXPECT_EQ(state.generation, 3u);
  EXPECT_EQ(state.tags.size(), 3u);
}

}  // namespace
}  // namespace kiv::clients::vault
