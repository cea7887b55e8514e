#include "clients/identity/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "clients/identity/journal_testing.h"

namespace kiv::clients::identity {
namespace {

using testing::AccountA;
using testing::AccountB;
using testing::JournalWorld;
using testing::MakeEpoch;

const Context kCtx = Context::Background();

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SessionJournal, EpochsOnlyGrowWhateverTheClock) {
  JournalWorld world;
  auto journal = world.MustOpen();
  ASSERT_TRUE(journal);
  Result<Epoch> first = journal->RecoverEpoch(kCtx, MakeEpoch(5000, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, MakeEpoch(5000, 1));
  // The same incarnation gets the stored epoch back, even when it asks for a higher one.
  Result<Epoch> again = journal->RecoverEpoch(kCtx, MakeEpoch(9000, 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, MakeEpoch(5000, 1));
  // A new process with an older clock gets the stored generation + 1.
  auto other = world.MustOpen();
  Result<Epoch> second = other->RecoverEpoch(kCtx, MakeEpoch(10, 2));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, MakeEpoch(5001, 2));
  // The first process is stale now: its fence and retirement conflict.
  EXPECT_TRUE(Is(journal->PersistFence(kCtx, *first, AccountA()).error(), ErrCustodyStateConflict()));
  EXPECT_TRUE(Is(journal->RetireEpoch(kCtx, *first).error(), ErrCustodyStateConflict()));
  EXPECT_TRUE(Is(journal->RecoverFence(kCtx, *first).error(), ErrJournalBlocked()));
  Result<Epoch> retired = other->RetireEpoch(kCtx, *second);
  ASSERT_TRUE(retired);
  EXPECT_EQ(*retired, MakeEpoch(5002, 2));
  Result<custodyRootState> st = world.State();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Revision, 3u);
  EXPECT_EQ(st->EpochGeneration, 5002u);
}

TEST(SessionJournal, BadEpochsAreRefusedBeforeAnythingIsStored) {
  JournalWorld world;
  auto journal = world.MustOpen();
  ASSERT_TRUE(journal);
  EXPECT_TRUE(Is(journal->RecoverEpoch(kCtx, MakeEpoch(0, 1)).error(), ErrJournalBlocked()));
  EXPECT_TRUE(Is(journal->RecoverEpoch(kCtx, MakeEpoch(7, 0)).error(), ErrJournalBlocked()));
  EXPECT_TRUE(Is(journal->RetireEpoch(kCtx, MakeEpoch(UINT64_MAX, 1)).error(), ErrJournalBlocked()));
  EXPECT_TRUE(Is(journal->PersistFence(kCtx, MakeEpoch(0, 1), AccountA()).error(), ErrJournalBlocked()));
  EXPECT_TRUE(Is(journal->CompletePurge(kCtx, revocationFence{0, MakeEpoch(1, 1)}, 3).error(), ErrJournalBlocked()));
  EXPECT_TRUE(Is(journal->CompletePurge(kCtx, revocationFence{1, MakeEpoch(1, 1)}, 0).error(), ErrJournalBlocked()));
  ASSERT_TRUE(world.State());
  EXPECT_EQ(world.State()->Revision, 0u);
}

TEST(SessionJournal, SignOutStagesOneFenceAndItsPurgeClearsIt) {
  JournalWorld world;
  auto journal = world.MustOpen();
  ASSERT_TRUE(journal);
  const Epoch epoch = *journal->RecoverEpoch(kCtx, MakeEpoch(100, 3));
  ASSERT_TRUE(journal->CheckpointAccount(kCtx, epoch, AccountA()));
  Result<std::optional<sealedAccountHandle>> remembered = journal->RecoverAccount(kCtx, epoch);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->value_or(sealedAccountHandle{}), AccountA());

  Result<revocationFence> fence = journal->PersistFence(kCtx, epoch, AccountA());
  ASSERT_TRUE(fence) << fence.error().Text();
  EXPECT_EQ(fence->generation, 1u);
  EXPECT_EQ(fence->epoch, epoch);
  EXPECT_EQ(Names(world.journal_path()), std::vector<std::string>{"00000000000000000001.record"});
  const uint64_t revision = world.State()->Revision;
  // The same account again: the staged fence, nothing written; another account: refused.
  Result<revocationFence> repeated = journal->PersistFence(kCtx, epoch, AccountA());
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->generation, 1u);
  EXPECT_EQ(world.State()->Revision, revision);
  EXPECT_TRUE(Is(journal->PersistFence(kCtx, epoch, AccountB()).error(), signin::ErrPurgePending()));
  // While the fence is pending the account is neither recalled nor checkpointed.
  EXPECT_TRUE(Is(journal->RecoverAccount(kCtx, epoch).error(), ErrJournalBlocked()));
  EXPECT_TRUE(Is(journal->CheckpointAccount(kCtx, epoch, AccountB()).error(), ErrJournalBlocked()));

  Result<FenceRecovery> staged = journal->RecoverFence(kCtx, epoch);
  ASSERT_TRUE(staged);
  EXPECT_TRUE(staged->pending);
  EXPECT_EQ(staged->account, AccountA());

  const Epoch next = *journal->RetireEpoch(kCtx, epoch);
  // Another fence, or the right one under another epoch, is a conflict.
  EXPECT_TRUE(Is(journal->CompletePurge(kCtx, revocationFence{2, epoch}, 7).error(), ErrCustodyStateConflict()));
  EXPECT_TRUE(Is(journal->CompletePurge(kCtx, revocationFence{1, next}, 7).error(), ErrCustodyStateConflict()));
  ASSERT_TRUE(journal->CompletePurge(kCtx, *fence, 7));
  EXPECT_TRUE(Is(journal->CompletePurge(kCtx, *fence, 7).error(), ErrCustodyStateConflict()));

  Result<custodyRootState> st = world.State();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Pending);
  EXPECT_EQ(st->Head, 2u);
  EXPECT_EQ(st->CacheGeneration, 7u);
  EXPECT_EQ(st->CheckpointSequence, 0u);  // the fence reached the disk: no checkpoint
  EXPECT_EQ(st->Account, sealedAccountHandle{});
  EXPECT_EQ(Names(world.journal_path()),
            (std::vector<std::string>{"00000000000000000001.record", "00000000000000000002.record"}));
  Result<FenceRecovery> cleared = journal->RecoverFence(kCtx, next);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->pending);
  Result<std::optional<sealedAccountHandle>> gone = journal->RecoverAccount(kCtx, next);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  Result<revocationFence> second = journal->PersistFence(kCtx, next, AccountB());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 2u);
  EXPECT_TRUE(world.Open());  // a new process recovers the three-record chain
}

TEST(SessionJournal, FenceAdoptsTheCallersEpochWhenNoneIsStored) {
  JournalWorld world;
  auto journal = world.MustOpen();
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->PersistFence(kCtx, MakeEpoch(42, 9), sealedAccountHandle{"", "", ""}));
  Result<custodyRootState> st = world.State();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Revision, 2u);
  EXPECT_EQ(st->EpochGeneration, 42u);
}

TEST(SessionJournal, AccountRules) {
  struct Row {
    const char* name;
    sealedAccountHandle account;
    bool fence_ok;
    bool checkpoint_ok;
  };
  const std::string big(kMaxSDKIdentifierBytes, 'x');
  const Row rows[] = {
      {"full account", AccountA(), true, true},
      {"empty tenant and object", {"", "", "sdk"}, true, false},
      {"other tenant", {"3c1f6a2e-5b7d-4e21-9a8c-0d4e6f7a8b9d", testing::kObjectA, "sdk"}, false, false},
      {"object id version 6", {testing::kTenant, "0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9", "sdk"}, false, false},
      {"object id upper case", {testing::kTenant, "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", "sdk"}, false, false},
      {"object id variant c", {testing::kTenant, "0f1e2d3c-4b5a-4978-c695-a4b3c2d1e0f9", "sdk"}, false, false},
      {"empty library id", {testing::kTenant, testing::kObjectA, ""}, true, false},
      {"library id at the bound", {testing::kTenant, testing::kObjectA, big}, true, true},
      {"library id over the bound", {testing::kTenant, testing::kObjectA, big + "x"}, false, false},
      {"library id not UTF-8", {testing::kTenant, testing::kObjectA, "\xc3\x28"}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JournalWorld world;
    auto journal = world.MustOpen();
    ASSERT_TRUE(journal);
    const Epoch epoch = *journal->RecoverEpoch(kCtx, MakeEpoch(1, 1));
    Status checkpoint = journal->CheckpointAccount(kCtx, epoch, row.account);
    EXPECT_EQ(static_cast<bool>(checkpoint), row.checkpoint_ok);
    if (!checkpoint) {
      EXPECT_TRUE(Is(checkpoint.error(), ErrJournalBlocked()));
    }
    Result<revocationFence> fence = journal->PersistFence(kCtx, epoch, row.account);
    EXPECT_EQ(static_cast<bool>(fence), row.fence_ok);
    if (!fence) {
      EXPECT_TRUE(Is(fence.error(), ErrJournalBlocked()));
    }
    if (fence) {
      EXPECT_TRUE(journal->CompletePurge(kCtx, *fence, 2));
    }
    EXPECT_TRUE(world.Open());
  }
}

// A journal after one complete sign-out: 1 (fence) and 2 (purge), both published.
struct SignedOutJournal {
  JournalWorld world;
  std::unique_ptr<sessionJournal> journal;
  Epoch epoch;
  SignedOutJournal() {
    journal = world.MustOpen();
    if (!journal) return;
    epoch = *journal->RecoverEpoch(kCtx, MakeEpoch(10, 4));
    Result<revocationFence> fence = journal->PersistFence(kCtx, epoch, AccountA());
    EXPECT_TRUE(fence);
    EXPECT_TRUE(journal->CompletePurge(kCtx, *fence, 3));
  }
  // A correctly sealed record that continues the chain at `sequence`.
  std::string Continuation(uint64_t sequence) const {
    sessionJournalRecord r;
    r.Format = 1;
    r.Sequence = sequence;
    r.Kind = "purged";
    r.FenceGeneration = 1;
    r.CacheGeneration = 3;
    r.PreviousDigest = std::string(64, 'a');
    Result<SealedRecord> sealed = journal->sealRecord(kCtx, r);
    EXPECT_TRUE(sealed);
    return std::string(reinterpret_cast<const char*>(sealed->bytes.data()), sealed->bytes.size());
  }
};

TEST(SessionJournal, TamperedDirectoriesBlockEveryOperation) {
  const std::string rec1 = "00000000000000000001.record";
  const std::string rec2 = "00000000000000000002.record";
  struct Row {
    const char* name;
    std::function<void(SignedOutJournal&)> tamper;
    bool recovers;
  };
  const Row rows[] = {
      {"untouched", [](SignedOutJournal&) {}, true},
      {"stray file", [](SignedOutJournal& s) { WriteText(s.world.File("notes.txt"), "hello"); }, false},
      {"subdirectory", [](SignedOutJournal& s) { mkdir(s.world.File("00000000000000000003.record").c_str(), 0700); },
       false},
      {"sequence zero", [](SignedOutJournal& s) { WriteText(s.world.File("00000000000000000000.record"), "{}"); },
       false},
      {"19-digit name", [](SignedOutJournal& s) { WriteText(s.world.File("0000000000000000003.record"), "{}"); },
       false},
      {"sequence above 2^64-1",
       [](SignedOutJournal& s) { WriteText(s.world.File("18446744073709551616.pending"), "{}"); }, false},
      {"gap", [](SignedOutJournal& s) { WriteText(s.world.File("00000000000000000004.record"), s.Continuation(4)); },
       false},
      {"record renamed to another sequence",
       [&](SignedOutJournal& s) { std::filesystem::rename(s.world.File(rec2), s.world.File("00000000000000000003.record")); },
       false},
      {"head record missing", [&](SignedOutJournal& s) { std::filesystem::remove(s.world.File(rec2)); }, false},
      // Recovery anchors a chain without a checkpoint at the head's own predecessor digest, so a
      // directory holding only the head record is whole.
      {"only the head record left", [&](SignedOutJournal& s) { std::filesystem::remove(s.world.File(rec1)); }, true},
      {"whitespace after a record",
       [&](SignedOutJournal& s) { WriteText(s.world.File(rec1), ReadText(s.world.File(rec1)) + " "); }, false},
      {"whitespace after the head",
       [&](SignedOutJournal& s) { WriteText(s.world.File(rec2), ReadText(s.world.File(rec2)) + "\n"); }, false},
      {"authenticator changed",
       [&](SignedOutJournal& s) {
         std::string t = ReadText(s.world.File(rec1));
         const size_t at = t.find("\"authenticator\":\"") + 17;
         t[at] = t[at] == '0' ? '1' : '0';
         WriteText(s.world.File(rec1), t);
       },
       false},
      {"cache generation changed",
       [&](SignedOutJournal& s) {
         std::string t = ReadText(s.world.File(rec2));
         t.replace(t.find("\"cacheGeneration\":3"), 19, "\"cacheGeneration\":4");
         WriteText(s.world.File(rec2), t);
       },
       false},
      {"unknown member",
       [&](SignedOutJournal& s) {
         std::string t = ReadText(s.world.File(rec2));
         t.insert(1, "\"extra\":1,");
         WriteText(s.world.File(rec2), t);
       },
       false},
      {"identical pending beside the record",
       [&](SignedOutJournal& s) {
         WriteText(s.world.File("00000000000000000002.pending"), ReadText(s.world.File(rec2)));
       },
       true},
      {"different pending beside the record",
       [&](SignedOutJournal& s) { WriteText(s.world.File("00000000000000000002.pending"), ReadText(s.world.File(rec1))); },
       false},
      {"torn pending after the head while nothing is pending",
       [](SignedOutJournal& s) { WriteText(s.world.File("00000000000000000003.pending"), "{\"format\":1,"); }, false},
      {"record replaced by a link",
       [&](SignedOutJournal& s) {
         std::filesystem::rename(s.world.File(rec2), s.world.journal_path() + "/../elsewhere");
         std::filesystem::create_symlink(s.world.journal_path() + "/../elsewhere", s.world.File(rec2));
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SignedOutJournal s;
    ASSERT_TRUE(s.journal);
    row.tamper(s);
    Result<std::unique_ptr<sessionJournal>> reopened = s.world.Open();
    EXPECT_EQ(static_cast<bool>(reopened), row.recovers);
    if (!reopened) {
      EXPECT_TRUE(Is(reopened.error(), ErrJournalBlocked())) << reopened.error().Text();
    }
    // The journal that was already open sees the same.
    Result<FenceRecovery> fence = s.journal->RecoverFence(kCtx, s.epoch);
    EXPECT_EQ(static_cast<bool>(fence), row.recovers);
    Result<std::optional<sealedAccountHandle>> account = s.journal->RecoverAccount(kCtx, s.epoch);
    EXPECT_EQ(static_cast<bool>(account), row.recovers);
    Result<Epoch> retired = s.journal->RetireEpoch(kCtx, s.epoch);
    EXPECT_EQ(static_cast<bool>(retired), row.recovers);
    if (!retired) {
      EXPECT_TRUE(Is(retired.error(), ErrJournalBlocked()));
    }
  }
}

// A head record of exactly `size` bytes: a purge record whose library id of "<" (six bytes
// each once escaped) and letters is sized to fit, named by the root state.
void PlaceRecordOfSize(SignedOutJournal& s, std::size_t size) {
  sessionJournalRecord r;
  r.Format = 1;
  r.Sequence = 3;
  r.Kind = "purged";
  r.FenceGeneration = 1;
  r.CacheGeneration = 3;
  custodyRootState st = *s.world.State();
  r.PreviousDigest = encoding::HexEncode(ByteView(st.HeadDigest.data(), st.HeadDigest.size()));
  r.SDKIdentifier = "";
  Result<SealedRecord> bare = s.journal->sealRecord(kCtx, r);
  ASSERT_TRUE(bare);
  const std::size_t room = size - bare->bytes.size() - std::string_view(",\"sdkIdentifier\":\"\"").size();
  r.SDKIdentifier = std::string(room / 6, '<') + std::string(room % 6, 'z');
  Result<SealedRecord> sealed = s.journal->sealRecord(kCtx, r);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->bytes.size(), size);
  WriteText(s.world.File("00000000000000000003.record"),
            std::string_view(reinterpret_cast<const char*>(sealed->bytes.data()), sealed->bytes.size()));
  st.Revision += 1;
  st.Head = 3;
  st.HeadDigest = sealed->digest;
  ASSERT_TRUE(s.world.Overwrite(st));
}

TEST(SessionJournal, RecordSizeBound) {
  for (const auto& [size, recovers] : {std::pair<std::size_t, bool>{16383, true}, {16384, true}, {16385, false}}) {
    SCOPED_TRACE(size);
    SignedOutJournal s;
    ASSERT_TRUE(s.journal);
    PlaceRecordOfSize(s, size);
    Result<std::unique_ptr<sessionJournal>> reopened = s.world.Open();
    EXPECT_EQ(static_cast<bool>(reopened), recovers);
    if (!reopened) {
      EXPECT_TRUE(Is(reopened.error(), ErrJournalBlocked()));
    }
  }
}

TEST(SessionJournal, TornFenceIsRemovedAndThePurgeCheckpointed) {
  JournalWorld world;
  auto journal = world.MustOpen();
  ASSERT_TRUE(journal);
  const Epoch epoch = *journal->RecoverEpoch(kCtx, MakeEpoch(10, 4));
  Result<revocationFence> fence = journal->PersistFence(kCtx, epoch, AccountA());
  ASSERT_TRUE(fence);
  // Put the fence back to a torn ".pending", as a write interrupted by a power loss leaves it.
  std::filesystem::rename(world.File("00000000000000000001.record"), world.File("00000000000000000001.pending"));
  WriteText(world.File("00000000000000000001.pending"), "{\"format\":1,\"seq");
  ASSERT_TRUE(world.Open());  // skipped while the fence is pending
  ASSERT_TRUE(journal->CompletePurge(kCtx, *fence, 5));
  EXPECT_EQ(Names(world.journal_path()), std::vector<std::string>{"00000000000000000002.record"});
  Result<custodyRootState> st = world.State();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->CheckpointSequence, 2u);
  EXPECT_EQ(st->CheckpointDigest, st->HeadDigest);
  EXPECT_FALSE(st->Pending);
  ASSERT_TRUE(world.Open());  // recovery starts at the checkpoint
  const Epoch next = *journal->RecoverEpoch(kCtx, MakeEpoch(11, 5));
  Result<revocationFence> again = journal->PersistFence(kCtx, next, AccountB());
  ASSERT_TRUE(again);
  ASSERT_TRUE(journal->CompletePurge(kCtx, *again, 6));
  EXPECT_TRUE(world.Open());
}

TEST(SessionJournal, TornPurgeFileIsReplacedByThePurge) {
  JournalWorld world;
  auto journal = world.MustOpen();
  ASSERT_TRUE(journal);
  const Epoch epoch = *journal->RecoverEpoch(kCtx, MakeEpoch(10, 4));
  Result<revocationFence> fence = journal->PersistFence(kCtx, epoch, AccountA());
  ASSERT_TRUE(fence);
  // What a power loss during the purge's write leaves: the start of the record.
  WriteText(world.File("00000000000000000002.pending"), "{\"format\":1,\"sequence\":2,\"kind\":\"pur");
  ASSERT_TRUE(world.Open());
  ASSERT_TRUE(journal->CompletePurge(kCtx, *fence, 5));
  EXPECT_EQ(Names(world.journal_path()),
            (std::vector<std::string>{"00000000000000000001.record", "00000000000000000002.record"}));
  EXPECT_FALSE(world.State()->Pending);
  EXPECT_TRUE(world.Open());
}

// The root state as it stood when the purge record was renamed into place, before the last store.
const JournalWorld* g_world = nullptr;
std::optional<custodyRootState>* g_before_last_store = nullptr;
void SnapshotAtRename(std::string_view step) {
  if (step == "journal-renamed") *g_before_last_store = *g_world->State();
}

TEST(SessionJournal, PurgeRetriedWithAnotherGenerationLeavesTheJournalUsable) {
  JournalWorld world;
  auto journal = world.MustOpen();
  ASSERT_TRUE(journal);
  const Epoch epoch = *journal->RecoverEpoch(kCtx, MakeEpoch(10, 4));
  Result<revocationFence> fence = journal->PersistFence(kCtx, epoch, AccountA());
  ASSERT_TRUE(fence);
  // The fence file never reached the disk, so the purge stores a checkpoint naming its record.
  std::filesystem::remove(world.File("00000000000000000001.record"));
  std::optional<custodyRootState> before_last_store;
  g_world = &world;
  g_before_last_store = &before_last_store;
  durable::internal::SetStepObserverForTest(SnapshotAtRename);
  Status purged = journal->CompletePurge(kCtx, *fence, 9);
  durable::internal::SetStepObserverForTest(nullptr);
  ASSERT_TRUE(purged);
  ASSERT_TRUE(before_last_store.has_value());
  EXPECT_EQ(before_last_store->CheckpointSequence, 2u);
  // Back to the state of an attempt stopped after its publication.
  ASSERT_TRUE(world.Overwrite(*before_last_store));
  ASSERT_TRUE(world.Open());

  Status other = journal->CompletePurge(kCtx, *fence, 10);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrJournalBlocked()));
  EXPECT_EQ(*world.State(), *before_last_store);  // nothing stored
  ASSERT_TRUE(world.Open()) << "the refused attempt left the journal blocked";
  ASSERT_TRUE(journal->CompletePurge(kCtx, *fence, 9));
  EXPECT_EQ(world.State()->CacheGeneration, 9u);
  EXPECT_TRUE(world.Open());
}

TEST(SessionJournal, CustodyFailuresPassThroughExceptForTheAccountOperations) {
  SignedOutJournal s;
  ASSERT_TRUE(s.journal);
  ASSERT_TRUE(s.journal->CheckpointAccount(kCtx, s.epoch, AccountA()));
  std::filesystem::remove(s.world.journal_path() + "/../custody.state");
  auto custody_failure = [](const Error& err) {
    return Is(err, signin::ErrCustodyUnavailable()) && !Is(err, ErrJournalBlocked());
  };
  EXPECT_TRUE(custody_failure(s.journal->RecoverEpoch(kCtx, MakeEpoch(11, 5)).error()));
  EXPECT_TRUE(custody_failure(s.journal->RetireEpoch(kCtx, s.epoch).error()));
  EXPECT_TRUE(custody_failure(s.journal->PersistFence(kCtx, s.epoch, AccountA()).error()));
  EXPECT_TRUE(custody_failure(s.journal->RecoverFence(kCtx, s.epoch).error()));
  EXPECT_TRUE(custody_failure(s.journal->CompletePurge(kCtx, revocationFence{1, s.epoch}, 4).error()));
  for (const Error& err : {s.journal->CheckpointAccount(kCtx, s.epoch, AccountA()).error(),
                           s.journal->RecoverAccount(kCtx, s.epoch).error()}) {
    EXPECT_TRUE(Is(err, ErrJournalBlocked()));
    EXPECT_EQ(err.Text(), "identity session journal blocked");
  }
}

TEST(SessionJournal, ReplacedDirectoryBlocksTheOpenJournal) {
  SignedOutJournal s;
  ASSERT_TRUE(s.journal);
  std::filesystem::rename(s.world.journal_path(), s.world.journal_path() + ".old");
  std::filesystem::create_directory_symlink(s.world.journal_path() + ".old", s.world.journal_path());
  EXPECT_TRUE(Is(s.journal->RetireEpoch(kCtx, s.epoch).error(), ErrJournalBlocked()));
  std::filesystem::remove(s.world.journal_path());
  std::filesystem::copy(s.world.journal_path() + ".old", s.world.journal_path());
  EXPECT_TRUE(Is(s.journal->RetireEpoch(kCtx, s.epoch).error(), ErrJournalBlocked()));
  EXPECT_TRUE(s.world.Open());  // a new process opens the copy, which holds the same chain
}

TEST(SessionJournal, ConstructionRefusesUncleanPathsAndMissingParents) {
  JournalWorld world;
  const std::string base = world.journal_path();
  std::filesystem::create_directory(base + "-real");
  std::filesystem::create_directory_symlink(base + "-real", base + "-link");
  for (const std::string& path : {std::string("relative/identity-session"), base + "/", base + "/./x",
                                  base + "/../identity-session", base + "//x", base + "/missing/identity-session",
                                  base + "-link/identity-session"}) {
    SCOPED_TRACE(path);
    Result<std::unique_ptr<sessionJournal>> j = sessionJournal::newSessionJournal(
        path, std::make_shared<testing::FileCustody>(base + ".custody"), testing::kTenant);
    ASSERT_FALSE(j);
    EXPECT_TRUE(Is(j.error(), ErrJournalBlocked()));
  }
  EXPECT_FALSE(std::filesystem::exists(base + "-real/identity-session"));
  EXPECT_FALSE(std::filesystem::exists(base + ".custody"));
}

// Every fsync and named step of a publication, in order, as the durable-file seam sees them.
std::vector<std::string>* g_events = nullptr;
void RecordSync(durable::internal::SyncPoint point, std::string_view path) {
  using durable::internal::SyncPoint;
  if (point == SyncPoint::kAfterFileSync) g_events->push_back("file " + std::string(path.substr(path.rfind('/') + 1)));
  if (point == SyncPoint::kAfterFolderSync) g_events->push_back("folder " + std::string(path));
}
void RecordStep(std::string_view step) { g_events->push_back(std::string(step)); }

TEST(SessionJournal, PublicationFlushesTheDirectoryAfterTheCreateAndAfterTheRename) {
  JournalWorld world;
  auto journal = world.MustOpen();
  ASSERT_TRUE(journal);
  const Epoch epoch = *journal->RecoverEpoch(kCtx, MakeEpoch(10, 4));
  std::vector<std::string> events;
  g_events = &events;
  durable::internal::SetSyncObserverForTest(RecordSync);
  durable::internal::SetStepObserverForTest(RecordStep);
  Result<revocationFence> fence = journal->PersistFence(kCtx, epoch, AccountA());
  durable::internal::SetSyncObserverForTest(nullptr);
  durable::internal::SetStepObserverForTest(nullptr);
  g_events = nullptr;
  ASSERT_TRUE(fence);
  const std::string dir = journal->directory();
  std::vector<std::string> journal_events;
  bool stored = false;
  for (const std::string& e : events) {
    if (e == "journal-root-stored") stored = true;
    if (stored && e != "journal-root-stored") journal_events.push_back(e);
  }
  EXPECT_EQ(journal_events, (std::vector<std::string>{"journal-pending-created", "file 00000000000000000001.pending",
                                                      "folder " + dir, "journal-renamed", "folder " + dir}));
}

}  // namespace
}  // namespace kiv::clients::identity
