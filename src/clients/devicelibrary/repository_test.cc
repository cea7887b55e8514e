#include "clients/devicelibrary/repository.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/records.h"
#include "clients/vault/privatefile/kill_points_testing.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/roots/temp_root_testing.h"

extern char** environ;

namespace kiv::clients::devicelibrary {
namespace {

using namespace testing;
namespace pf = vault::privatefile;

// A fresh image of this binary started with this variable holds the lease on the named path
// until its standard input closes, after writing "held" to its standard output.
constexpr const char* kHoldLeaseEnv = "KIV_DEVICE_LIBRARY_HOLD_LEASE";

[[maybe_unused]] const bool kLeaseHolder = [] {
  const char* path = std::getenv(kHoldLeaseEnv);
  if (!path) return false;
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(path);
  if (!lease) _exit(3);
  if (write(1, "held\n", 5) != 5) _exit(4);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);
}();

Context Ctx() { return Context::Background(); }

std::string ReadAll(const std::string& path) {
  Result<Secret> s = pf::ReadPrivateFile(path, 64 << 20);
  if (!s) return {};
  return std::string(AsText(s->View()));
}

std::string Form(const std::string& path) {
  Result<Secret> s = pf::ReadPrivateFile(path, 64 << 20);
  if (!s) return "absent";
  std::string_view text = AsText(s->View());
  if (text.substr(0, kWrapMagic.size()) == kWrapMagic) return "wrapped";
  if (text.substr(0, kPayloadMagic.size()) == kPayloadMagic) return "framed";
  if (!text.empty() && text[0] == '{') return "bare";
  return "other";
}

Bytes Sealed(std::string_view magic, ByteView plaintext) {
  Secret key(Bytes(32, std::byte{0x5a}));
  Bytes nonce = crypto::RandomBytes(12);
  Bytes out(AsBytes(magic).begin(), AsBytes(magic).end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  Result<Bytes> sealed = crypto::Aes256GcmSeal(key, nonce, plaintext, AsBytes(magic));
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::string Opened(std::string_view magic, const std::string& stored) {
  Secret key(Bytes(32, std::byte{0x5a}));
  ByteView all = AsBytes(stored);
  Result<Secret> opened = crypto::Aes256GcmOpen(key, all.subspan(magic.size(), 12), all.subspan(magic.size() + 12),
                                                AsBytes(magic));
  if (!opened) return "<not sealed>";
  return std::string(AsText(opened->View()));
}

DeviceSnapshot StoredSnapshot() {
  DeviceSnapshot s = EmptyDeviceSnapshot();
  s.Generation = 4;
  s.Sequence = 6;
  return s;
}

class DeviceRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeGraphServices();
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    data_ = root_->path() + "/data";
    state_ = DeviceLibraryPath(data_);
    lineage_ = pf::FolderOf(state_) + "/credential-lineage.json";
  }

  void Put(ByteView bytes) {
    ASSERT_TRUE(pf::PreparePrivateDirectory(pf::FolderOf(state_)));
    ASSERT_TRUE(pf::WritePrivateFile(state_, bytes));
  }
  std::string Json() { return *EncodeDeviceJSON(StoredSnapshot()); }

  std::unique_ptr<DeviceRepository> MustOpen(DeviceWrappingKey key) {
    Result<std::unique_ptr<DeviceRepository>> repo = OpenDeviceRepository(Ctx(), data_, std::move(key));
    EXPECT_TRUE(repo) << repo.error().Text();
    return repo ? std::move(*repo) : nullptr;
  }

  std::optional<platform::TempRoot> root_;
  std::string data_, state_, lineage_;
};

TEST_F(DeviceRepositoryTest, OpenLoadTable) {
  const Error key_error = Error::New("key unavailable");
  struct Case {
    const char* file;
    bool key;
    const char* result;  // "ok", "invalid" or "key error"
    const char* stored;  // the form after the open
    bool lineage;
  } cases[] = {
      {"absent", false, "ok", "framed", false},
      {"bare", false, "ok", "bare", false},
      {"framed", false, "ok", "framed", false},
      {"wrapped", false, "invalid", "wrapped", false},
      {"bad tag", false, "invalid", "wrapped", false},
      {"wrapped, key function fails", false, "invalid", "wrapped", false},
      {"absent", true, "ok", "wrapped", true},
      {"bare", true, "ok", "wrapped", true},
      {"framed", true, "ok", "wrapped", true},
      {"wrapped", true, "ok", "wrapped", true},
      {"bad tag", true, "invalid", "wrapped", false},
      {"wrapped, key function fails", true, "key error", "wrapped", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.key ? ", key" : ", no key"));
    TearDown();
    SetUp();
    std::string file = c.file;
    Bytes payload = *encodeDevicePayload(Json());
    if (file == "bare") Put(AsBytes(Json()));
    if (file == "framed") Put(payload);
    if (file.rfind("wrapped", 0) == 0) Put(Sealed(kWrapMagic, payload));
    if (file == "bad tag") {
      Bytes sealed = Sealed(kWrapMagic, payload);
      sealed.back() ^= std::byte{1};
      Put(sealed);
    }
    const std::string before = ReadAll(state_);
    DeviceWrappingKey key;
    if (c.key) key = file == "wrapped, key function fails"
                         ? DeviceWrappingKey([&](const Context&) -> Result<Secret> { return Fail(key_error); })
                         : FixedKey();
    Result<std::unique_ptr<DeviceRepository>> repo = OpenDeviceRepository(Ctx(), data_, key);
    std::string result = repo ? "ok" : Is(repo.error(), key_error) ? "key error"
                                   : Is(repo.error(), ErrInvalidState()) ? "invalid"
                                                                         : repo.error().Text();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Form(state_), c.stored);
    EXPECT_EQ(pf::PrivateFileInfo(lineage_).has_value(), c.lineage);
    if (std::string(c.result) != "ok") {
      EXPECT_EQ(ReadAll(state_), before) << "a refused open changed the file";
    }
    if (repo) {
      Result<DeviceSnapshot> s = (*repo)->Snapshot();
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(s->Generation, file == "absent" ? 0u : 4u) << "an open changes no generation";
      EXPECT_EQ(s->Sequence, file == "absent" ? 0u : 6u);
    }
    // The wrapped form is what the key opens afterwards, and no key opens it any more.
    if (c.key && repo) {
      (void)(*repo)->Close();
      Result<std::unique_ptr<DeviceRepository>> without = OpenDeviceRepository(Ctx(), data_, nullptr);
      ASSERT_FALSE(without);
      EXPECT_TRUE(Is(without.error(), ErrInvalidState()));
    }
  }
}

TEST_F(DeviceRepositoryTest, NewKeyedLibraryGetsABaselineLineage) {
  Put(AsBytes(Json()));
  auto repo = MustOpen(FixedKey());
  ASSERT_TRUE(repo);
  std::string stored = ReadAll(lineage_);
  EXPECT_EQ(stored.substr(0, 22), kLineageMagic);
  EXPECT_EQ(Opened(kLineageMagic, stored), R"({"V":1,"Since":6,"Lost":null})");
  // Opening again keeps the file that exists.
  repo.reset();
  auto again = MustOpen(FixedKey());
  EXPECT_EQ(ReadAll(lineage_), stored);
}

TEST_F(DeviceRepositoryTest, EmptyMutationMakesANewGenerationAndANewFile) {
  auto repo = MustOpen(FixedKey());
  ASSERT_TRUE(repo);
  const std::string before = ReadAll(state_);
  ASSERT_TRUE(repo->transactGuarded(Ctx(), 0, true, nullptr, [](DeviceSnapshot&) { return Ok(); }));
  Result<DeviceSnapshot> s = repo->Snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Generation, 1u);
  EXPECT_EQ(s->Sequence, 1u);
  EXPECT_NE(ReadAll(state_), before);
  // Another repository on the same root reads the new file.
  ASSERT_TRUE(repo->Close());
  auto other = MustOpen(FixedKey());
  EXPECT_EQ(other->Snapshot()->Generation, 1u);
}

// The update self-test's use: a fixture opened with a fixed disposable key, its generation read,
// one empty transaction with the size checks skipped, closed; each run leaves it one higher.
TEST_F(DeviceRepositoryTest, SelfTestSequence) {
  for (std::uint64_t g = 0; g <= 3; ++g) {
    Result<std::unique_ptr<DeviceRepository>> repo = OpenDeviceRepository(Ctx(), data_, FixedKey(std::byte{0x11}));
    ASSERT_TRUE(repo) << repo.error().Text();
    Result<DeviceSnapshot> s = (*repo)->Snapshot();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Generation, g);
    ASSERT_TRUE((*repo)->transactGuarded(Ctx(), g, true, nullptr, [](DeviceSnapshot&) { return Ok(); }));
    EXPECT_TRUE((*repo)->Close());
  }
  // Another key cannot open the fixture.
  Result<std::unique_ptr<DeviceRepository>> wrong = OpenDeviceRepository(Ctx(), data_, FixedKey(std::byte{0x12}));
  EXPECT_TRUE(!wrong && Is(wrong.error(), ErrInvalidState()));
}

TEST_F(DeviceRepositoryTest, KeyOfTheWrongLengthIsRefused) {
  DeviceWrappingKey short_key = [](const Context&) -> Result<Secret> { return Secret(Bytes(31, std::byte{1})); };
  Result<std::unique_ptr<DeviceRepository>> repo = OpenDeviceRepository(Ctx(), data_, short_key);
  EXPECT_TRUE(!repo && Is(repo.error(), ErrInvalidState()));
  EXPECT_EQ(Form(state_), "absent");
}

TEST_F(DeviceRepositoryTest, StaleGenerationIsRefusedAndWritesNothing) {
  auto first = MustOpen(nullptr);
  auto second = MustOpen(nullptr);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->transactGuarded(Ctx(), 0, false, nullptr, [](DeviceSnapshot&) { return Ok(); }));
  const std::string after_first = ReadAll(state_);
  bool ran = false;
  Status stale = second->transactGuarded(Ctx(), 0, false, nullptr, [&](DeviceSnapshot&) {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrGenerationChanged()));
  EXPECT_FALSE(ran);
  EXPECT_EQ(ReadAll(state_), after_first);
  // The guard compared the reloaded generation: retrying with it works.
  EXPECT_TRUE(second->transactGuarded(Ctx(), 1, false, nullptr, [](DeviceSnapshot&) { return Ok(); }));
}

TEST_F(DeviceRepositoryTest, RefusalsLeaveTheStateAndTheFile) {
  auto repo = MustOpen(nullptr);
  const std::string before = ReadAll(state_);
  const Error mine = Error::New("mutation refused");
  Status m = repo->transactGuarded(Ctx(), 0, false, nullptr, [&](DeviceSnapshot&) -> Status { return Fail(mine); });
  EXPECT_TRUE(!m && Is(m.error(), mine));
  Status invalid = repo->transactGuarded(Ctx(), 0, false, nullptr, [](DeviceSnapshot& s) {
    s.Schema = 3;
    return Ok();
  });
  EXPECT_TRUE(!invalid && Is(invalid.error(), ErrInvalidState()));
  Status current = repo->transactGuarded(Ctx(), 0, false, [&](const Context&) -> Status { return Fail(mine); },
                                         [](DeviceSnapshot&) { return Ok(); });
  EXPECT_TRUE(!current && Is(current.error(), mine));
  EXPECT_FALSE(repo->transactGuarded(Ctx(), 0, false, nullptr, nullptr));
  EXPECT_EQ(ReadAll(state_), before);
  EXPECT_EQ(repo->Snapshot()->Generation, 0u);
}

TEST_F(DeviceRepositoryTest, CurrentnessFailingAfterPublicationReportsButKeepsTheChange) {
  auto repo = MustOpen(nullptr);
  const Error late = Error::New("no longer current");
  int calls = 0;
  Status s = repo->transactGuarded(
      Ctx(), 0, false,
      [&](const Context&) -> Status {
        if (++calls == 2) return Fail(late);
        return Ok();
      },
      [](DeviceSnapshot&) { return Ok(); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), late));
  EXPECT_EQ(repo->Snapshot()->Generation, 1u);
  Status retry = repo->transactGuarded(Ctx(), 0, false, nullptr, [](DeviceSnapshot&) { return Ok(); });
  EXPECT_TRUE(!retry && Is(retry.error(), ErrGenerationChanged()));
}

TEST_F(DeviceRepositoryTest, CounterAtTheLimitCannotChange) {
  DeviceSnapshot s = EmptyDeviceSnapshot();
  s.Generation = kMaxCounter;
  Put(AsBytes(*EncodeDeviceJSON(s)));
  auto repo = MustOpen(nullptr);
  ASSERT_TRUE(repo);
  Status t = repo->transactGuarded(Ctx(), kMaxCounter, true, nullptr, [](DeviceSnapshot&) { return Ok(); });
  EXPECT_TRUE(!t && Is(t.error(), ErrInvalidState()));
}

TEST_F(DeviceRepositoryTest, LeaseHeldByAnotherProcessFailsAtOnce) {
  auto repo = MustOpen(nullptr);
  ASSERT_TRUE(repo);
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::string env_entry = std::string(kHoldLeaseEnv) + "=" + state_;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(env_entry.data());
  env.push_back(nullptr);
  char arg0[] = "/proc/self/exe";
  char* argv[] = {arg0, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  char held[5] = {};
  ASSERT_EQ(read(from_child[0], held, 5), 5);
  ASSERT_EQ(std::string(held, 5), "held\n");

  Result<DeviceSnapshot> snap = repo->Snapshot();
  ASSERT_FALSE(snap);
  EXPECT_TRUE(Is(snap.error(), pf::ErrOpenOrRecovery())) << snap.error().Text();
  Status t = repo->transactGuarded(Ctx(), 0, false, nullptr, [](DeviceSnapshot&) { return Ok(); });
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), pf::ErrOpenOrRecovery()));
  Result<std::unique_ptr<DeviceRepository>> other = OpenDeviceRepository(Ctx(), data_, nullptr);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), pf::ErrOpenOrRecovery()));

  close(to_child[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(from_child[0]);
  // Once the other holder is gone, the repository works again.
  EXPECT_TRUE(repo->transactGuarded(Ctx(), 0, false, nullptr, [](DeviceSnapshot&) { return Ok(); }));
}

TEST_F(DeviceRepositoryTest, SameSizeSameTimeRewriteMakesPublishRefuse) {
  auto repo = MustOpen(nullptr);
  ASSERT_TRUE(repo);
  // Another writer rewrites the file in place: same inode, same size, the old time put back.
  std::string json = *EncodeDeviceJSON(EmptyDeviceSnapshot());
  Put(AsBytes(json));
  auto fresh = MustOpen(nullptr);  // the library is now bare JSON at generation 0
  fresh.reset();
  repo.reset();
  repo = MustOpen(nullptr);
  struct stat st {};
  ASSERT_EQ(stat(state_.c_str(), &st), 0);
  std::string other = json;
  other.replace(other.find("\"Generation\":0"), 14, "\"Generation\":5");
  ASSERT_EQ(other.size(), json.size());
  int fd = open(state_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
  // Not reloaded (nothing it can see changed), so publish finds a file it did not write.
  EXPECT_EQ(repo->Snapshot()->Generation, 0u);
  Status t = repo->transactGuarded(Ctx(), 0, false, nullptr, [](DeviceSnapshot&) { return Ok(); });
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), ErrInvalidState()));
  EXPECT_EQ(ReadAll(state_), other) << "the other writer's file was overwritten";
  // The repository stays usable: a new repository sees the other writer's generation.
  EXPECT_TRUE(repo->Snapshot());
  auto reader = MustOpen(nullptr);
  EXPECT_EQ(reader->Snapshot()->Generation, 5u);
}

TEST_F(DeviceRepositoryTest, FailedWriteLeavesTheRepositoryUncertainUntilReopened) {
  auto repo = MustOpen(nullptr);
  ASSERT_TRUE(repo);
  // A pending backup makes the private file layer refuse the write.
  const std::string previous = state_ + ".previous";
  ASSERT_TRUE(pf::WritePrivateFile(previous, AsBytes(std::string_view("x"))));
  Status t = repo->transactGuarded(Ctx(), 0, false, nullptr, [](DeviceSnapshot&) { return Ok(); });
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), pf::ErrOpenOrRecovery())) << t.error().Text();
  ASSERT_TRUE(pf::RemovePrivateFile(previous));
  // Uncertain: everything but Close refuses, though the disk is fine again.
  Result<DeviceSnapshot> s = repo->Snapshot();
  EXPECT_TRUE(!s && Is(s.error(), ErrInvalidState()));
  Status r = repo->Refresh(Ctx());
  EXPECT_TRUE(!r && Is(r.error(), ErrInvalidState()));
  Status again = repo->transactGuarded(Ctx(), 0, false, nullptr, [](DeviceSnapshot&) { return Ok(); });
  EXPECT_TRUE(!again && Is(again.error(), ErrInvalidState()));
  EXPECT_TRUE(repo->Close());
  auto reopened = MustOpen(nullptr);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Snapshot()->Generation, 0u);
  EXPECT_TRUE(reopened->transactGuarded(Ctx(), 0, false, nullptr, [](DeviceSnapshot&) { return Ok(); }));
}

TEST_F(DeviceRepositoryTest, CloseTwiceAndAfterClose) {
  auto repo = MustOpen(nullptr);
  EXPECT_TRUE(repo->Close());
  EXPECT_TRUE(repo->Close());
  Result<DeviceSnapshot> s = repo->Snapshot();
  EXPECT_TRUE(!s && Is(s.error(), ErrInvalidState()));
}

TEST_F(DeviceRepositoryTest, OpenRefusesARelativeRootAndADoneContext) {
  Result<std::unique_ptr<DeviceRepository>> relative = OpenDeviceRepository(Ctx(), "relative/root", nullptr);
  EXPECT_TRUE(!relative && Is(relative.error(), ErrInvalidState()));
  auto [ctx, cancel] = WithCancel(Ctx());
  cancel();
  Result<std::unique_ptr<DeviceRepository>> done = OpenDeviceRepository(ctx, data_, nullptr);
  EXPECT_TRUE(!done && Is(done.error(), ErrInvalidState()));
  EXPECT_EQ(Form(state_), "absent");
}

TEST_F(DeviceRepositoryTest, MetadataWrapped) {
  Result<bool> missing = DeviceMetadataWrapped(data_);
  EXPECT_TRUE(!missing && Is(missing.error(), pf::ErrNotFound()));
  { auto repo = MustOpen(nullptr); }
  EXPECT_EQ(*DeviceMetadataWrapped(data_), false);
  { auto repo = MustOpen(FixedKey()); }
  EXPECT_EQ(*DeviceMetadataWrapped(data_), true);
}

DeviceCompartment Bound(std::string principal, std::map<std::string, std::string> bindings);
DeviceLineage ReadLineage(DeviceRepository& repo);

// The temporary files in a folder.
std::vector<std::string> Temporaries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (pf::IsPrivateFileTemp(e.path().filename().string())) out.push_back(e.path().filename().string());
  }
  return out;
}

// A writer killed at every boundary of its commit leaves the old library or the new one, which
// the next open loads and the next transaction changes; a temporary file it left (killed between
// its creation and its rename) is gone once the library is open again.
TEST_F(DeviceRepositoryTest, TransactionKilledAtEveryBoundaryLeavesOldOrNew) {
  { auto made = MustOpen(FixedKey()); }
  std::string all;
  bool seen_new = false;
  bool left_temporary = false;
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 100) << "the transaction never ran through";
    std::unique_ptr<DeviceRepository> child_repo;
    std::uint64_t before = 0;
    {
      auto reader = MustOpen(FixedKey());
      ASSERT_TRUE(reader);
      before = reader->Snapshot()->Generation;
    }
    std::optional<std::string> label = vault::testing::RunKilledAt(
        kill_at,
        [&] {
          return child_repo->transactGuarded(Ctx(), before, false, nullptr, [](DeviceSnapshot&) { return Ok(); })
              .has_value();
        },
        [&] {
          Result<std::unique_ptr<DeviceRepository>> r = OpenDeviceRepository(Ctx(), data_, FixedKey());
          if (r) child_repo = std::move(*r);
          return r.has_value();
        });
    if (!label) break;
    all += *label + "\n";
    SCOPED_TRACE(*label);
    const std::string folder = pf::FolderOf(DeviceLibraryPath(data_));
    // Killed at the temporary's own fsync: it is still there.
    if (label->find(".kiv-vault-") != std::string::npos) left_temporary = left_temporary || !Temporaries(folder).empty();
    Result<std::unique_ptr<DeviceRepository>> after = OpenDeviceRepository(Ctx(), data_, FixedKey());
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(Temporaries(folder), std::vector<std::string>{});
    Result<DeviceSnapshot> s = (*after)->Snapshot();
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(s->Generation == before || s->Generation == before + 1) << s->Generation;
    seen_new = seen_new || s->Generation == before + 1;
    Status next = (*after)->transactGuarded(Ctx(), s->Generation, false, nullptr, [](DeviceSnapshot&) { return Ok(); });
    EXPECT_TRUE(next) << next.error().Text();
  }
  EXPECT_TRUE(seen_new);
  EXPECT_TRUE(left_temporary) << all;  // a kill before the temporary's rename left one
  EXPECT_NE(all.find("replaced"), std::string::npos) << all;
}

// The open with a key that takes over a library written without one (rewriting it wrapped and
// starting its lineage), killed at every boundary: the next open with the key loads the library
// at its generation, and its next transaction publishes.
TEST_F(DeviceRepositoryTest, KeyTakeoverKilledAtEveryBoundaryLeavesALoadableLibrary) {
  std::string all;
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 100) << "the open never ran through";
    TearDown();
    SetUp();
    {
      auto bare = MustOpen(nullptr);
      ASSERT_TRUE(bare);
      ASSERT_TRUE(bare->transactGuarded(Ctx(), 0, false, nullptr, [](DeviceSnapshot&) { return Ok(); }));
    }
    std::optional<std::string> label = vault::testing::RunKilledAt(kill_at, [&] {
      return OpenDeviceRepository(Ctx(), data_, FixedKey()).has_value();
    });
    if (!label) break;
    all += *label + "\n";
    SCOPED_TRACE(*label);
    Result<std::unique_ptr<DeviceRepository>> after = OpenDeviceRepository(Ctx(), data_, FixedKey());
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ((*after)->Snapshot()->Generation, 1u);
    EXPECT_EQ(*DeviceMetadataWrapped(data_), true);
    Status next = (*after)->transactGuarded(Ctx(), 1, false, nullptr, [](DeviceSnapshot&) { return Ok(); });
    EXPECT_TRUE(next) << next.error().Text();
  }
  EXPECT_NE(all.find("replaced"), std::string::npos) << all;
}

// The same for a transaction that writes the lineage: afterwards the lineage holds the lost
// binding or not, and the next transaction that loses one records it.
TEST_F(DeviceRepositoryTest, LineageWriteKilledAtEveryBoundaryLeavesAWritableLineage) {
  const std::string p(kAccountA);
  std::string all;
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 100) << "the transaction never ran through";
    TearDown();
    SetUp();
    {
      auto made = MustOpen(FixedKey());
      ASSERT_TRUE(made->transactGuarded(Ctx(), 0, false, nullptr, [&](DeviceSnapshot& s) {
        (*s.Compartments.mutable_value())[p] = Bound(p, {{"C", "A"}, {"K", "Z"}});
        return Ok();
      }));
    }
    std::unique_ptr<DeviceRepository> child_repo;
    std::optional<std::string> label = vault::testing::RunKilledAt(
        kill_at,
        [&] {
          return child_repo->transactGuarded(Ctx(), 1, false, nullptr, [&](DeviceSnapshot& s) {
            s.Compartments.mutable_value()->at(p).CredentialReferences.mutable_value()->at("C") = "B";
            return Ok();
          }).has_value();
        },
        [&] {
          Result<std::unique_ptr<DeviceRepository>> r = OpenDeviceRepository(Ctx(), data_, FixedKey());
          if (r) child_repo = std::move(*r);
          return r.has_value();
        });
    if (!label) break;
    all += *label + "\n";
    SCOPED_TRACE(*label);
    auto after = MustOpen(FixedKey());
    ASSERT_TRUE(after);
    std::uint64_t g = after->Snapshot()->Generation;
    Status next = after->transactGuarded(Ctx(), g, false, nullptr, [&](DeviceSnapshot& s) {
      s.Compartments.mutable_value()->at(p).CredentialReferences.mutable_value()->at("K") = "Y";
      return Ok();
    });
    ASSERT_TRUE(next) << next.error().Text();
    std::vector<DeviceLostBinding> lost = ReadLineage(*after).Lost.value();
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(lost.back().LogicalID, "K");
  }
  EXPECT_NE(all.find("credential-lineage.json"), std::string::npos) << all;
}

TEST(DeviceSizeChecks, Boundaries) {
  const std::size_t kFile = 67108864;
  struct Case {
    const char* name;
    std::size_t total;
    std::vector<CompartmentSizes> compartments;
    bool ok;
  } cases[] = {
      {"full reserve fits", kFile - 50 - 262144, {{3932160, 0}}, true},
      {"full reserve one over", kFile - 50 - 262144 + 1, {{3932160, 0}}, false},
      {"partial reserve", kFile - 50 - 262143, {{3932161, 3932161}}, true},
      {"partial reserve one over", kFile - 50 - 262143 + 1, {{3932161, 3932161}}, false},
      {"no reserve at the target", kFile - 50, {{4194304, 4194304}}, true},
      {"no reserve above the target", kFile - 50, {{4194305, 4194306}}, true},
      {"reserves add up", kFile - 50 - 2 * 262144, {{10, 0}, {20, 0}}, true},
      {"reserves add up, one over", kFile - 50 - 2 * 262144 + 1, {{10, 0}, {20, 0}}, false},
      {"above the cap cannot grow", 1000, {{3932161, 3932160}}, false},
      {"above the cap may stay", 1000, {{3932161, 3932161}}, true},
      {"above the cap may shrink", 1000, {{3932161, 3932162}}, true},
      {"at the cap may grow", 1000, {{3932160, 100}}, true},
  };
  for (const Case& c : cases) {
    Status s = DeviceSizeChecks(c.total, c.compartments);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrFull())) << c.name;
    }
  }
}

// ---- Credential lineage --------------------------------------------------------------------------

// A compartment of `principal` with credential records bound to device credentials.
DeviceCompartment Bound(std::string principal, std::map<std::string, std::string> bindings) {
  DeviceCompartment c = GraphCompartment(principal);
  for (const auto& [logical, device] : bindings) {
    AddRecord(c, CredentialRecord(logical));
    (*c.CredentialReferences.mutable_value())[logical] = device;
  }
  Rebuild(c);
  return c;
}

DeviceLineage ReadLineage(DeviceRepository& repo) {
  Result<PurgeAudit> audit = repo.PurgeAuditSnapshot(Context::Background());
  EXPECT_TRUE(audit) << audit.error().Text();
  return audit ? audit->Lineage : DeviceLineage{};
}

TEST_F(DeviceRepositoryTest, LineageRecordsDeleteRebindAndMove) {
  const std::string p(kAccountA), q(kAccountB);
  struct Case {
    const char* name;
    std::function<void(DeviceSnapshot&)> change;
    std::vector<DeviceLostBinding> want;  // sequence 2: the second transaction
  } cases[] = {
      {"delete",
       [&](DeviceSnapshot& s) {
         DeviceCompartment& c = s.Compartments.mutable_value()->at(p);
         devicePut(*c.Graph.mutable_value(), Tombstone("credentialMetadata", "C"));
         c.CredentialReferences.mutable_value()->erase("C");
         Rebuild(c);
       },
       {{p, "C", "A", 2}}},
      {"rebind",
       [&](DeviceSnapshot& s) { s.Compartments.mutable_value()->at(p).CredentialReferences.mutable_value()->at("C") = "B"; },
       {{p, "C", "A", 2}}},
      {"move",
       [&](DeviceSnapshot& s) {
         s.Compartments.mutable_value()->erase(p);
         (*s.Compartments.mutable_value())[q] = Bound(q, {{"C", "A"}});
       },
       {{p, "C", "A", 2}, {p, "K", "Z", 2}}},
      {"unchanged", [&](DeviceSnapshot&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto repo = MustOpen(FixedKey());
    ASSERT_TRUE(repo->transactGuarded(Ctx(), 0, false, nullptr, [&](DeviceSnapshot& s) {
      (*s.Compartments.mutable_value())[p] = Bound(p, {{"C", "A"}, {"K", "Z"}});
      return Ok();
    }));
    ASSERT_TRUE(repo->transactGuarded(Ctx(), 1, false, nullptr, [&](DeviceSnapshot& s) {
      c.change(s);
      return Ok();
    }));
    DeviceLineage lineage = ReadLineage(*repo);
    EXPECT_EQ(lineage.Since, 0u);
    EXPECT_EQ(lineage.Lost.value(), c.want);
  }
}

TEST_F(DeviceRepositoryTest, LineageAddsATripleOnceAndOverflowsToTheBaseline) {
  const std::string p(kAccountA);
  auto repo = MustOpen(FixedKey());
  auto bind = [&](std::uint64_t generation, std::string device) {
    return repo->transactGuarded(Ctx(), generation, false, nullptr, [&](DeviceSnapshot& s) {
      (*s.Compartments.mutable_value())[p] = Bound(p, {{"C", device}});
      return Ok();
    });
  };
  ASSERT_TRUE(bind(0, "A"));
  ASSERT_TRUE(bind(1, "B"));  // loses C->A at sequence 2
  ASSERT_TRUE(bind(2, "A"));  // loses C->B at sequence 3
  ASSERT_TRUE(bind(3, "B"));  // loses C->A again: already there
  EXPECT_EQ(ReadLineage(*repo).Lost.value(),
            (std::vector<DeviceLostBinding>{{p, "C", "A", 2}, {p, "C", "B", 3}}));

  // Fill the lineage to 2,047 entries, then lose one binding (2,048 kept), then one more (2,049).
  DeviceLineage full;
  full.Since = 0;
  std::vector<DeviceLostBinding> entries;
  for (int i = 0; i < 2047; ++i) entries.push_back({p, "L" + std::to_string(i), "D", 1});
  full.Lost.Set(entries);
  ASSERT_TRUE(repo->ensureCipher(Ctx()));
  ASSERT_TRUE(repo->writeLineage(full));
  ASSERT_TRUE(bind(4, "A"));  // loses C->B at sequence 5: 2,048 entries
  DeviceLineage kept = ReadLineage(*repo);
  EXPECT_EQ(kept.Lost.value().size(), 2048u);
  EXPECT_EQ(kept.Lost.value().back(), (DeviceLostBinding{p, "C", "B", 5}));
  ASSERT_TRUE(bind(5, "Q"));  // loses C->A: 2,049 entries, so the baseline
  DeviceLineage restarted = ReadLineage(*repo);
  EXPECT_TRUE(restarted.Lost.value().empty());
  EXPECT_EQ(restarted.Since, 5u) << "the sequence before the transaction";
}

TEST_F(DeviceRepositoryTest, DamagedLineageReadsAsTheBaselineAndIsOverwritten) {
  const std::string p(kAccountA);
  auto repo = MustOpen(FixedKey());
  ASSERT_TRUE(repo->transactGuarded(Ctx(), 0, false, nullptr, [&](DeviceSnapshot& s) {
    (*s.Compartments.mutable_value())[p] = Bound(p, {{"C", "A"}});
    return Ok();
  }));
  std::string stored = ReadAll(lineage_);
  stored.back() ^= 1;
  ASSERT_TRUE(pf::WritePrivateFile(lineage_, AsBytes(stored)));
  DeviceLineage baseline = ReadLineage(*repo);
  EXPECT_TRUE(baseline.Lost.value().empty());
  EXPECT_EQ(baseline.Since, 1u);
  ASSERT_TRUE(repo->transactGuarded(Ctx(), 1, false, nullptr, [&](DeviceSnapshot& s) {
    s.Compartments.mutable_value()->at(p).CredentialReferences.mutable_value()->at("C") = "B";
    return Ok();
  }));
  DeviceLineage after = ReadLineage(*repo);
  EXPECT_EQ(after.Since, 1u);
  EXPECT_EQ(after.Lost.value(), (std::vector<DeviceLostBinding>{{p, "C", "A", 2}}));
}

TEST_F(DeviceRepositoryTest, WithoutAKeyNoLineageIsKept) {
  const std::string p(kAccountA);
  auto repo = MustOpen(nullptr);
  ASSERT_TRUE(repo->transactGuarded(Ctx(), 0, false, nullptr, [&](DeviceSnapshot& s) {
    (*s.Compartments.mutable_value())[p] = Bound(p, {{"C", "A"}});
    return Ok();
  }));
  ASSERT_TRUE(repo->transactGuarded(Ctx(), 1, false, nullptr, [&](DeviceSnapshot& s) {
    s.Compartments.mutable_value()->at(p).CredentialReferences.mutable_value()->clear();
    return Ok();
  }));
  EXPECT_FALSE(pf::PrivateFileInfo(lineage_));
  DeviceLineage l = ReadLineage(*repo);
  EXPECT_EQ(l.Since, 2u);
  EXPECT_TRUE(l.Lost.is_absent());
}

TEST(DeviceLineage, DecodeRules) {
  const std::string p(kAccountA);
  EXPECT_TRUE(decodeDeviceLineage(R"({"V":1,"Since":3,"Lost":null})"));
  const std::string entry = R"({"Principal":")" + p + R"(","LogicalID":"C","DeviceCredentialID":"A","Sequence":1})";
  EXPECT_TRUE(decodeDeviceLineage(R"({"V":1,"Since":3,"Lost":[)" + entry + "]}"));
  for (const std::string& bad : {std::string(R"({"V":2,"Since":3,"Lost":null})"),
                                 std::string(R"({"V":1,"Since":9007199254740992,"Lost":null})"),
                                 std::string(R"({"V":1,"Since":3,"Lost":null,"More":1})"),
                                 R"({"V":1,"Since":3,"Lost":[)" + entry + "," + entry + "]}",
                                 std::string(R"({"V":1,"Since":3,"Lost":[{"Principal":"Unassigned","LogicalID":"C","DeviceCredentialID":"A","Sequence":1}]})"),
                                 std::string(R"({"V":1,"Since":3,"Lost":null} {})")}) {
    Result<DeviceLineage> r = decodeDeviceLineage(bad);
    EXPECT_TRUE(!r && Is(r.error(), ErrInvalidState())) << bad;
  }
}

TEST(DeviceLineage, Aliases) {
  const std::string p(kAccountA);
  DeviceSnapshot s = EmptyDeviceSnapshot();
  s.Sequence = 10;
  DeviceCompartment u = NewDeviceCompartment("unassigned", std::string(kScope));
  u.Mappings.mutable_value()->push_back(DeviceMapping{"", {"credentialMetadata", "old"}, "h1", "unassigned", 2});
  u.Mappings.mutable_value()->push_back(DeviceMapping{"", {"credentialMetadata", "new"}, "h2", "unassigned", 9});
  (*s.Compartments.mutable_value())["unassigned"] = u;
  DeviceAlias alias;
  alias.Source = {"credentialMetadata", "lost"};
  alias.Destination = {"credentialMetadata", "dest"};
  alias.Principal = p;
  s.Aliases.Set({alias});
  DeviceLineage lineage;
  lineage.Since = 5;
  lineage.Lost.Set({{"unassigned", "lost", "dev", 3}, {"unassigned", "other", "elsewhere", 3}});
  DeviceAliases aliases;
  DeviceLineageAliases(aliases, lineage, "dev", s);
  DeviceAliases want{{"unassigned", {{"dev", true}, {"lost", true}, {"old", true}}},
                     {p, {{"dev", true}, {"dest", true}}}};
  EXPECT_EQ(aliases, want);
}

}  // namespace
}  // namespace kiv::clients::devicelibrary
