#include "clients/devicelibrary/purge.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/records.h"
#include "clients/devicelibrary/repository.h"
#include "clients/vault/privatefile/kill_points_testing.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::devicelibrary {
namespace {

using namespace testing;
namespace pf = vault::privatefile;

Context Ctx() { return Context::Background(); }

DevicePurgeIntent Intent(std::string handle = "h-p1", std::uint64_t generation = 2) {
  DevicePurgeIntent i;
  i.ProfileHandle = std::move(handle);
  i.Principal = std::string(kAccountA);
  i.Scope = std::string(kScope);
  i.ProfileLogicalID = "p1";
  i.CredentialLogicalID = "c1";
  i.DeviceCredentialID = "dev-1";
  i.ExpectedGeneration = generation;
  return i;
}

std::string Opened(const std::string& stored) {
  Secret key(Bytes(32, std::byte{0x5a}));
  ByteView all = AsBytes(stored);
  if (all.size() < 32 || AsText(all).substr(0, 20) != kPurgeMagic) return "<not sealed>";
  Result<Secret> opened = crypto::Aes256GcmOpen(key, all.subspan(20, 12), all.subspan(32), AsBytes(kPurgeMagic));
  if (!opened) return "<not sealed>";
  return std::string(AsText(opened->View()));
}

Bytes Sealed(std::string_view plaintext) {
  Secret key(Bytes(32, std::byte{0x5a}));
  Bytes nonce = crypto::RandomBytes(12);
  Bytes out(AsBytes(kPurgeMagic).begin(), AsBytes(kPurgeMagic).end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  Result<Bytes> sealed = crypto::Aes256GcmSeal(key, nonce, AsBytes(plaintext), AsBytes(kPurgeMagic));
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

// Account A's compartment: profile p1 using credential c1, which is bound to device credential
// dev-1; profile p2 using c2 (bound to dev-2).
DeviceCompartment AccountCompartment(bool p1_deleted = false, bool c1_bound = true) {
  DeviceCompartment c = GraphCompartment(std::string(kAccountA));
  AddRecord(c, p1_deleted ? Tombstone("profile", "p1", Rev(kTime, 2)) : ProfileRecord("p1", "c1"));
  AddRecord(c, ProfileRecord("p2", "c2"));
  AddRecord(c, CredentialRecord("c1"));
  AddRecord(c, CredentialRecord("c2"));
  if (c1_bound) (*c.CredentialReferences.mutable_value())["c1"] = "dev-1";
  (*c.CredentialReferences.mutable_value())["c2"] = "dev-2";
  Rebuild(c);
  return c;
}

const std::string kHandleP1 = "h-" + std::string(kAccountA) + "-profile-p1";
const std::string kHandleC1 = "h-" + std::string(kAccountA) + "-credentialMetadata-c1";

TEST(PurgeIntentTest, ValidityBounds) {
  struct Case {
    const char* name;
    void (*change)(DevicePurgeIntent&);
    bool valid;
  };
  const Case cases[] = {
      {"as built", [](DevicePurgeIntent&) {}, true},
      {"version 1", [](DevicePurgeIntent& i) { i.V = 1; }, false},
      {"unassigned principal", [](DevicePurgeIntent& i) { i.Principal = "unassigned"; }, true},
      {"bad principal", [](DevicePurgeIntent& i) { i.Principal = "someone"; }, false},
      {"upper-case scope", [](DevicePurgeIntent& i) { i.Scope = std::string(64, 'A'); }, false},
      {"short scope", [](DevicePurgeIntent& i) { i.Scope = std::string(63, 'a'); }, false},
      {"generation 0", [](DevicePurgeIntent& i) { i.ExpectedGeneration = 0; }, false},
      {"generation 2^53-1", [](DevicePurgeIntent& i) { i.ExpectedGeneration = 9007199254740991u; }, true},
      {"generation 2^53", [](DevicePurgeIntent& i) { i.ExpectedGeneration = 9007199254740992u; }, false},
      {"handle 255 bytes", [](DevicePurgeIntent& i) { i.ProfileHandle = std::string(255, 'h'); }, true},
      {"handle 256 bytes", [](DevicePurgeIntent& i) { i.ProfileHandle = std::string(256, 'h'); }, false},
      {"empty handle", [](DevicePurgeIntent& i) { i.ProfileHandle.clear(); }, false},
      {"empty profile id", [](DevicePurgeIntent& i) { i.ProfileLogicalID.clear(); }, false},
      {"empty credential id", [](DevicePurgeIntent& i) { i.CredentialLogicalID.clear(); }, false},
      {"device id 256 bytes", [](DevicePurgeIntent& i) { i.DeviceCredentialID = std::string(256, 'd'); }, false},
  };
  for (const Case& c : cases) {
    DevicePurgeIntent i = Intent();
    c.change(i);
    EXPECT_EQ(ValidPurgeIntent(i), c.valid) << c.name;
  }
}

TEST(PurgeIntentTest, FileTextAndStrictReading) {
  DevicePurgeIntent i = Intent("a<b>&c", 7);
  EXPECT_EQ(*EncodePurgeIntents({i}),
            R"([{"V":2,"ProfileHandle":"a\u003cb\u003e\u0026c","Principal":")" + std::string(kAccountA) +
                R"(","Scope":")" + std::string(kScope) +
                R"(","ProfileLogicalID":"p1","CredentialLogicalID":"c1","DeviceCredentialID":"dev-1","ExpectedGeneration":7}])");
  EXPECT_EQ(*EncodePurgeIntents({}), "[]");
  std::string one = *EncodePurgeIntents({i});
  Result<std::vector<DevicePurgeIntent>> back = DecodePurgeIntents(one + " \n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<DevicePurgeIntent>{i});

  std::string lower = one;
  lower.replace(lower.find("\"ProfileHandle\""), 15, "\"profilehandle\"");
  EXPECT_TRUE(DecodePurgeIntents(lower)) << "names match regardless of case";

  std::string body = one.substr(1, one.size() - 2);  // the one object
  std::string many = "[";
  for (int n = 0; n < 1025; ++n) {
    DevicePurgeIntent k = Intent("h" + std::to_string(n));
    many += (n ? "," : "") + EncodePurgeIntents({k})->substr(1);
    many.pop_back();
  }
  many += "]";
  const std::string refused[] = {
      "null",
      "{}",
      "",
      one + " x",
      "[" + body + "," + body + "]",                                   // repeated handle
      "[" + body.substr(0, body.size() - 1) + R"(,"Extra":1})" + "]",  // unknown member
      R"([{"V":2}])",                                                  // invalid intent
      many,                                                            // 1,025 intents
  };
  for (const std::string& text : refused) {
    Result<std::vector<DevicePurgeIntent>> r = DecodePurgeIntents(text);
    ASSERT_FALSE(r) << text.substr(0, 80);
    EXPECT_TRUE(Is(r.error(), ErrInvalidState()));
  }
  many.erase(many.rfind(",{"), std::string::npos);
  many += "]";
  EXPECT_EQ(DecodePurgeIntents(many)->size(), 1024u);
}

// The decision table, with the fence on the deletion's generation.
TEST(PurgeIntentTest, CommittedLiveOrPending) {
  UseFakeGraphServices();
  struct Case {
    const char* name;
    bool deleted;
    std::uint64_t generation;  // of the snapshot; the intent expects 11
    bool committed, live;
  };
  const Case cases[] = {
      // The deletion is about to be published: the profile still looks live, but the intent was
      // put for generation 11 and must survive a worker judging it now.
      {"live profile below the generation: pending", false, 10, false, false},
      {"live profile at the generation: live", false, 11, false, true},
      {"live profile past the generation: live", false, 12, false, true},
      {"deleted below the generation: pending", true, 10, false, false},
      {"deleted at the generation: committed", true, 11, true, false},
      {"deleted past the generation: committed", true, 40, true, false},
  };
  for (const Case& c : cases) {
    DeviceSnapshot s = SnapshotWith({AccountCompartment(c.deleted)}, c.generation);
    Result<PurgeDecision> d = DeviceIntentCommitted(s, Intent(kHandleP1, 11));
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->committed, c.committed) << c.name;
    EXPECT_EQ(d->live, c.live) << c.name;
  }
  DeviceSnapshot none = SnapshotWith({}, 20);
  EXPECT_TRUE(Is(DeviceIntentCommitted(none, Intent()).error(), ErrInvalidState()));
  DeviceCompartment other = AccountCompartment();
  other.ScopeKey = std::string(64, '2');
  other.Graph.mutable_value()->ScopeKey = other.ScopeKey;
  DeviceSnapshot rescoped = SnapshotWith({other}, 20);
  EXPECT_TRUE(Is(DeviceIntentCommitted(rescoped, Intent()).error(), ErrInvalidState()));
}

TEST(PurgeIntentTest, RemoteDeleteDerivation) {
  UseFakeGraphServices();
  DeviceSnapshot before = SnapshotWith({AccountCompartment()}, 10);

  // p1 deleted remotely: one intent for its credential; the lost binding c1 -> dev-1 is covered.
  DeviceCompartment gone = AccountCompartment(true, false);
  DeviceSnapshot after = SnapshotWith({gone}, 12);
  std::vector<DevicePurgeIntent> got = DeviceRemoteDeleteIntents(std::string(kAccountA), before, after);
  DevicePurgeIntent want = Intent(kHandleP1, 12);
  EXPECT_EQ(got, std::vector<DevicePurgeIntent>{want});

  // The binding lost without a profile deletion: one intent under the credential's handle.
  DeviceSnapshot unbound = SnapshotWith({AccountCompartment(false, false)}, 12);
  got = DeviceRemoteDeleteIntents(std::string(kAccountA), before, unbound);
  DevicePurgeIntent binding = Intent(kHandleC1, 12);
  binding.ProfileLogicalID = "c1";
  EXPECT_EQ(got, std::vector<DevicePurgeIntent>{binding});

  // A deleted profile whose credential member is null yields nothing of its own; the binding it
  // lost still yields the credential's intent.
  DeviceCompartment nulled = GraphCompartment(std::string(kAccountA));
  AddRecord(nulled, ProfileRecord("p1", "null"));
  AddRecord(nulled, CredentialRecord("c1"));
  (*nulled.CredentialReferences.mutable_value())["c1"] = "dev-1";
  Rebuild(nulled);
  DeviceCompartment nulled_gone = GraphCompartment(std::string(kAccountA));
  AddRecord(nulled_gone, Tombstone("profile", "p1", Rev(kTime, 2)));
  AddRecord(nulled_gone, CredentialRecord("c1"));
  Rebuild(nulled_gone);
  got = DeviceRemoteDeleteIntents(std::string(kAccountA), SnapshotWith({nulled}, 10), SnapshotWith({nulled_gone}, 12));
  EXPECT_EQ(got, std::vector<DevicePurgeIntent>{binding});

  // Nothing for the signed-out library, a missing compartment or a changed scope.
  EXPECT_TRUE(DeviceRemoteDeleteIntents("unassigned", before, after).empty());
  EXPECT_TRUE(DeviceRemoteDeleteIntents(std::string(kAccountB), before, after).empty());
  DeviceCompartment rescoped = gone;
  rescoped.ScopeKey = std::string(64, '2');
  rescoped.Graph.mutable_value()->ScopeKey = rescoped.ScopeKey;
  EXPECT_TRUE(DeviceRemoteDeleteIntents(std::string(kAccountA), before, SnapshotWith({rescoped}, 12)).empty());
}

class PurgeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeGraphServices();
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    data_ = root_->path() + "/data";
    purge_ = pf::FolderOf(DeviceLibraryPath(data_)) + "/purge-intents.json";
  }

  std::unique_ptr<DeviceRepository> Open(DeviceWrappingKey key = FixedKey()) {
    Result<std::unique_ptr<DeviceRepository>> repo = OpenDeviceRepository(Ctx(), data_, std::move(key));
    EXPECT_TRUE(repo) << repo.error().Text();
    return repo ? std::move(*repo) : nullptr;
  }
  // Publishes account A's compartment; the library is then at generation 1.
  void Seed(DeviceRepository& repo, bool p1_deleted = false) {
    ASSERT_TRUE(repo.transactGuarded(Ctx(), repo.Snapshot()->Generation, true, nullptr, [&](DeviceSnapshot& s) {
      (*s.Compartments.mutable_value())[std::string(kAccountA)] = AccountCompartment(p1_deleted);
      return Ok();
    }));
  }
  std::string File() {
    Result<Secret> s = pf::ReadPrivateFile(purge_, 8 << 20);
    return s ? std::string(AsText(s->View())) : "absent";
  }

  std::optional<platform::TempRoot> root_;
  std::string data_, purge_;
};

TEST_F(PurgeStoreTest, PutIsIdempotentPerHandleAndRefusesConflicts) {
  std::unique_ptr<DeviceRepository> repo = Open();
  ASSERT_TRUE(repo->PutPurgeIntent(Ctx(), Intent("h", 5)));
  const std::string first = File();
  ASSERT_NE(first, "absent");
  ASSERT_TRUE(repo->PutPurgeIntent(Ctx(), Intent("h", 5)));
  EXPECT_EQ(File(), first) << "a repeated put writes nothing (a write draws a fresh nonce)";
  ASSERT_TRUE(repo->PutPurgeIntent(Ctx(), Intent("h", 9)));
  EXPECT_EQ(File(), first);
  EXPECT_EQ(*repo->PurgeIntents(Ctx()), std::vector<DevicePurgeIntent>{Intent("h", 5)}) << "the lower generation stays";

  DevicePurgeIntent other_credential = Intent("h", 5);
  other_credential.DeviceCredentialID = "dev-9";
  for (const DevicePurgeIntent& conflict : {Intent("h", 4), other_credential}) {
    Status s = repo->PutPurgeIntent(Ctx(), conflict);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrInvalidState()));
  }
  EXPECT_EQ(File(), first);
  DevicePurgeIntent invalid = Intent("h2", 0);
  EXPECT_TRUE(Is(repo->PutPurgeIntent(Ctx(), invalid).error(), ErrInvalidState()));
}

TEST_F(PurgeStoreTest, FullStoreAndRemoval) {
  std::unique_ptr<DeviceRepository> repo = Open();
  std::vector<DevicePurgeIntent> stored;
  for (int n = 0; n < 1024; ++n) stored.push_back(Intent("h" + std::to_string(n)));
  ASSERT_TRUE(pf::WritePrivateFile(purge_, Sealed(*EncodePurgeIntents(stored))));
  const std::string full = File();
  Status s = repo->PutPurgeIntent(Ctx(), Intent("one-more"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrFull()));
  EXPECT_EQ(File(), full);

  // Removal keeps the order of the others; an intent not recorded writes nothing.
  ASSERT_TRUE(repo->RemovePurgeIntent(Ctx(), Intent("h1")));
  std::vector<DevicePurgeIntent> left = *repo->PurgeIntents(Ctx());
  stored.erase(stored.begin() + 1);
  EXPECT_EQ(left, stored);
  const std::string after = File();
  ASSERT_TRUE(repo->RemovePurgeIntent(Ctx(), Intent("h1")));
  EXPECT_EQ(File(), after);

  ASSERT_TRUE(pf::WritePrivateFile(purge_, Sealed(*EncodePurgeIntents({Intent("only")}))));
  ASSERT_TRUE(repo->RemovePurgeIntent(Ctx(), Intent("only")));
  EXPECT_EQ(Opened(File()), "[]");
}

TEST_F(PurgeStoreTest, FileWithoutCipherAndDamagedFiles) {
  std::unique_ptr<DeviceRepository> bare = Open(nullptr);
  EXPECT_TRUE(bare->PurgeIntents(Ctx())->empty()) << "a missing file is an empty list, also without a key";
  EXPECT_TRUE(Is(bare->PutPurgeIntent(Ctx(), Intent()).error(), ErrInvalidState()));
  EXPECT_EQ(File(), "absent");
  ASSERT_TRUE(pf::WritePrivateFile(purge_, Sealed("[]")));
  EXPECT_TRUE(Is(bare->PurgeIntents(Ctx()).error(), ErrInvalidState()));
  ASSERT_TRUE(bare->Close());
  ASSERT_TRUE(pf::RemovePrivateFile(DeviceLibraryPath(data_)));

  std::unique_ptr<DeviceRepository> repo = Open();
  Bytes good = Sealed(*EncodePurgeIntents({Intent()}));
  Bytes flipped = good;
  flipped.back() ^= std::byte{1};
  Bytes wrong_magic = good;
  wrong_magic[0] = std::byte{'X'};
  const Bytes damaged[] = {Bytes(good.begin(), good.begin() + 19), Bytes(good.begin(), good.begin() + 47),
                           flipped, wrong_magic, Sealed("null"), Sealed("[{}]")};
  for (const Bytes& bytes : damaged) {
    ASSERT_TRUE(pf::WritePrivateFile(purge_, bytes));
    Result<std::vector<DevicePurgeIntent>> r = repo->PurgeIntents(Ctx());
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidState()));
    EXPECT_TRUE(Is(repo->PutPurgeIntent(Ctx(), Intent("x")).error(), ErrInvalidState()));
  }
}

// A worker judging between the put of an intent and the publication of its deletion must not drop
// the intent: the credential would then never be purged.
TEST_F(PurgeStoreTest, IntentPutBeforeItsDeletionSurvivesALivenessCheck) {
  std::unique_ptr<DeviceRepository> repo = Open();
  Seed(*repo);
  const std::uint64_t g = repo->Snapshot()->Generation;
  DevicePurgeIntent intent = Intent(kHandleP1, g + 1);
  ASSERT_TRUE(repo->PutPurgeIntent(Ctx(), intent));

  // The worker runs now, before the deletion is published.
  Status early = repo->RemoveLivePurgeIntent(Ctx(), intent);
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), ErrInvalidState()));
  EXPECT_EQ(*repo->PurgeIntents(Ctx()), std::vector<DevicePurgeIntent>{intent});

  // The deletion is published: the intent is committed, and the fence at that generation runs.
  ASSERT_TRUE(repo->transactGuarded(Ctx(), g, true, nullptr, [](DeviceSnapshot& s) {
    DeviceCompartment& c = s.Compartments.mutable_value()->at(std::string(kAccountA));
    if (Status p = devicePut(*c.Graph.mutable_value(), Tombstone("profile", "p1", Rev(kTime, 2))); !p) return p;
    return rebuildDeviceIndexes(c);
  }));
  DeviceSnapshot judged = *repo->Snapshot();
  Result<PurgeDecision> d = DeviceIntentCommitted(judged, intent);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->committed);
  EXPECT_TRUE(Is(repo->RemoveLivePurgeIntent(Ctx(), intent).error(), ErrInvalidState()));
  bool ran = false;
  ASSERT_TRUE(repo->WithGenerationFence(Ctx(), judged.Generation, [&] {
    ran = true;
    return Ok();
  }));
  EXPECT_TRUE(ran);
  ASSERT_TRUE(repo->RemovePurgeIntent(Ctx(), intent));
  EXPECT_TRUE(repo->PurgeIntents(Ctx())->empty());
}

// A deletion that was never published: once the library has moved past the intent's generation
// with the profile still live, the intent is live and is dropped.
TEST_F(PurgeStoreTest, IntentOfADeletionNeverPublishedIsDropped) {
  std::unique_ptr<DeviceRepository> repo = Open();
  Seed(*repo);
  const std::uint64_t g = repo->Snapshot()->Generation;
  DevicePurgeIntent intent = Intent(kHandleP1, g + 1);
  ASSERT_TRUE(repo->PutPurgeIntent(Ctx(), intent));
  ASSERT_TRUE(repo->transactGuarded(Ctx(), g, true, nullptr, [](DeviceSnapshot&) { return Ok(); }));
  ASSERT_TRUE(repo->RemoveLivePurgeIntent(Ctx(), intent));
  EXPECT_TRUE(repo->PurgeIntents(Ctx())->empty());
}

TEST_F(PurgeStoreTest, FenceRefusesAfterAnyPublication) {
  std::unique_ptr<DeviceRepository> repo = Open();
  const std::uint64_t g = repo->Snapshot()->Generation;
  int runs = 0;
  auto count = [&] {
    ++runs;
    return Ok();
  };
  ASSERT_TRUE(repo->WithGenerationFence(Ctx(), g, count));
  // Another repository on the same root publishes in between.
  std::unique_ptr<DeviceRepository> other = Open();
  ASSERT_TRUE(other->transactGuarded(Ctx(), g, true, nullptr, [](DeviceSnapshot&) { return Ok(); }));
  Status s = repo->WithGenerationFence(Ctx(), g, count);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrGenerationChanged()));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(Is(repo->WithGenerationFence(Ctx(), g + 1, nullptr).error(), ErrInvalidState()));
  const Error mine = Error::New("callback failed");
  EXPECT_TRUE(Is(repo->WithGenerationFence(Ctx(), g + 1, [&] { return Status(Fail(mine)); }).error(), mine));
}

TEST_F(PurgeStoreTest, RecordRemoteDeletesWithinTheBounds) {
  std::unique_ptr<DeviceRepository> repo = Open();
  Seed(*repo);
  DeviceSnapshot before = *repo->Snapshot();
  ASSERT_TRUE(repo->transactGuarded(Ctx(), before.Generation, true, nullptr, [](DeviceSnapshot& s) {
    s.Compartments.mutable_value()->at(std::string(kAccountA)) = AccountCompartment(true, false);
    return Ok();
  }));
  const std::uint64_t g = repo->Snapshot()->Generation;

  // With 512 intents stored nothing is added and nothing written.
  std::vector<DevicePurgeIntent> stored;
  for (int n = 0; n < 512; ++n) stored.push_back(Intent("h" + std::to_string(n)));
  ASSERT_TRUE(pf::WritePrivateFile(purge_, Sealed(*EncodePurgeIntents(stored))));
  const std::string full = File();
  ASSERT_TRUE(repo->RecordRemoteDeleteIntents(Ctx(), std::string(kAccountA), before));
  EXPECT_EQ(File(), full);

  // With room, the derived intent is added once; a second recording finds its handle stored.
  stored.pop_back();
  ASSERT_TRUE(pf::WritePrivateFile(purge_, Sealed(*EncodePurgeIntents(stored))));
  ASSERT_TRUE(repo->RecordRemoteDeleteIntents(Ctx(), std::string(kAccountA), before));
  std::vector<DevicePurgeIntent> now = *repo->PurgeIntents(Ctx());
  ASSERT_EQ(now.size(), 512u);
  EXPECT_EQ(now.back(), Intent(kHandleP1, g));
  const std::string recorded = File();
  ASSERT_TRUE(repo->RecordRemoteDeleteIntents(Ctx(), std::string(kAccountA), before));
  EXPECT_EQ(File(), recorded);

  // The signed-out library records nothing.
  ASSERT_TRUE(pf::RemovePrivateFile(purge_));
  ASSERT_TRUE(repo->RecordRemoteDeleteIntents(Ctx(), "unassigned", before));
  EXPECT_EQ(File(), "absent");
}

TEST_F(PurgeStoreTest, WithoutALibraryFileEveryOperationFailsBeforeThePurgeFile) {
  std::unique_ptr<DeviceRepository> repo = Open();
  ASSERT_TRUE(pf::RemovePrivateFile(DeviceLibraryPath(data_)));
  Status put = repo->PutPurgeIntent(Ctx(), Intent());
  ASSERT_FALSE(put);
  EXPECT_TRUE(Is(put.error(), pf::ErrNotFound()));
  EXPECT_EQ(File(), "absent");
  EXPECT_TRUE(Is(repo->PurgeIntents(Ctx()).error(), pf::ErrNotFound()));
  EXPECT_TRUE(Is(repo->WithGenerationFence(Ctx(), 0, [] { return Ok(); }).error(), pf::ErrNotFound()));
}


// A put killed at every boundary of its write leaves the list as it was or with the intent, and
// the next put and removal work.
TEST_F(PurgeStoreTest, PutKilledAtEveryBoundaryLeavesTheOldOrTheNewList) {
  { ASSERT_TRUE(Open()->PutPurgeIntent(Ctx(), Intent("first"))); }
  const std::vector<DevicePurgeIntent> old{Intent("first")};
  const std::vector<DevicePurgeIntent> both{Intent("first"), Intent("second")};
  std::string all;
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 100) << "the put never ran through";
    ASSERT_TRUE(pf::WritePrivateFile(purge_, Sealed(*EncodePurgeIntents(old))));
    std::unique_ptr<DeviceRepository> child;
    std::optional<std::string> label = vault::testing::RunKilledAt(
        kill_at, [&] { return child->PutPurgeIntent(Ctx(), Intent("second")).has_value(); },
        [&] {
          child = Open();
          return child != nullptr;
        });
    if (!label) break;
    all += *label + "\n";
    SCOPED_TRACE(*label);
    std::unique_ptr<DeviceRepository> after = Open();
    ASSERT_TRUE(after);
    Result<std::vector<DevicePurgeIntent>> now = after->PurgeIntents(Ctx());
    ASSERT_TRUE(now) << now.error().Text();
    EXPECT_TRUE(*now == old || *now == both) << now->size();
    Status put = after->PutPurgeIntent(Ctx(), Intent("second"));
    ASSERT_TRUE(put) << put.error().Text();
    ASSERT_TRUE(after->RemovePurgeIntent(Ctx(), Intent("first")));
    EXPECT_EQ(*after->PurgeIntents(Ctx()), std::vector<DevicePurgeIntent>{Intent("second")});
  }
  EXPECT_NE(all.find("replaced"), std::string::npos) << all;
}

// Random sequences of local and remote deletions, restores, unrelated publications (some from a
// second repository on the same root), and purge worker passes run at any point, also between an
// intent's put and its deletion's publication and between a judgement and its fence.
//   - a credential is deleted only while its profile is deleted at the fenced generation;
//   - a deletion that stays published gets its credential purged, unless it was a retry whose
//     intent was already recorded (the lower recorded generation opens a known window);
//   - one unrelated publication and two worker passes leave no intent behind: nothing is stuck.
class PurgeSequence : public PurgeStoreTest {
 protected:
  static constexpr int kProfiles = 4;
  static std::string Id(int i) { return "p" + std::to_string(i); }
  static std::string Cred(int i) { return "c" + std::to_string(i); }
  static std::string Dev(int i) { return "dev-" + std::to_string(i); }
  static std::string HandleOf(int i) { return "h-" + std::string(kAccountA) + "-profile-" + Id(i); }

  void SeedAll(DeviceRepository& repo) {
    ASSERT_TRUE(repo.transactGuarded(Ctx(), repo.Snapshot()->Generation, true, nullptr, [](DeviceSnapshot& s) {
      DeviceCompartment c = GraphCompartment(std::string(kAccountA));
      for (int i = 0; i < kProfiles; ++i) {
        AddRecord(c, ProfileRecord(Id(i), Cred(i)));
        AddRecord(c, CredentialRecord(Cred(i)));
        (*c.CredentialReferences.mutable_value())[Cred(i)] = Dev(i);
      }
      Rebuild(c);
      (*s.Compartments.mutable_value())[std::string(kAccountA)] = c;
      return Ok();
    }));
  }
  DevicePurgeIntent IntentOf(int i, std::uint64_t generation) {
    DevicePurgeIntent k = Intent(HandleOf(i), generation);
    k.ProfileLogicalID = Id(i);
    k.CredentialLogicalID = Cred(i);
    k.DeviceCredentialID = Dev(i);
    return k;
  }
  static bool LiveIn(const DeviceSnapshot& s, int i) {
    const DeviceCompartment& c = s.Compartments.value().at(std::string(kAccountA));
    const auto& profiles = c.Graph.value().Records.Profile.value();
    auto found = profiles.find(Id(i));
    return found != profiles.end() && !deviceFields(found->second)->Deleted;
  }
  // Replaces profile i by a tombstone (deleted) or a live record, with a newer revision.
  Status Publish(DeviceRepository& repo, std::uint64_t generation, int i, bool deleted) {
    const std::int64_t counter = ++counter_;
    Status published = repo.transactGuarded(Ctx(), generation, true, nullptr, [&](DeviceSnapshot& s) {
      DeviceCompartment& c = s.Compartments.mutable_value()->at(std::string(kAccountA));
      SyncRecord r = deleted ? Tombstone("profile", Id(i), Rev(kTime, counter))
                             : ProfileRecord(Id(i), Cred(i), Rev(kTime, counter));
      if (Status p = devicePut(*c.Graph.mutable_value(), r); !p) return p;
      return rebuildDeviceIndexes(c);
    });
    if (published) live_[i] = !deleted;
    return published;
  }
  Status Unrelated(DeviceRepository& repo) {
    return repo.transactGuarded(Ctx(), repo.Snapshot()->Generation, true, nullptr,
                                [](DeviceSnapshot&) { return Ok(); });
  }

  // One pass of the purge worker in the order the repository documents. `interlope` may publish
  // (it is given the profile) between a judgement and its fence.
  void WorkerPass(DeviceRepository& repo, const std::function<void(int)>& interlope) {
    Result<std::vector<DevicePurgeIntent>> intents = repo.PurgeIntents(Ctx());
    ASSERT_TRUE(intents) << intents.error().Text();
    for (const DevicePurgeIntent& k : *intents) {
      DeviceSnapshot judged = *repo.Snapshot();
      Result<PurgeDecision> d = DeviceIntentCommitted(judged, k);
      ASSERT_TRUE(d) << d.error().Text();
      ASSERT_FALSE(d->committed && d->live);
      const int i = std::stoi(k.ProfileLogicalID.substr(1));
      if (d->live) {
        Status s = repo.RemoveLivePurgeIntent(Ctx(), k);
        ASSERT_TRUE(s) << s.error().Text();
        continue;
      }
      if (!d->committed) continue;
      interlope(i);
      Status fenced = repo.WithGenerationFence(Ctx(), judged.Generation, [&] {
        // The fence holds the library at the judged generation: the profile must still be deleted.
        EXPECT_FALSE(live_[i]) << "a credential purged while its profile is live";
        purged_.insert(k.DeviceCredentialID);
        return Ok();
      });
      if (!fenced) {
        ASSERT_TRUE(Is(fenced.error(), ErrGenerationChanged())) << fenced.error().Text();
        continue;  // judged again on the next pass
      }
      ASSERT_TRUE(repo.RemovePurgeIntent(Ctx(), k));
    }
  }

  std::int64_t counter_ = 1;
  std::map<int, bool> live_;  // the profiles as last published
  std::set<std::string> purged_;
};

TEST_F(PurgeSequence, RandomSequencesKeepThePurgeMachineSoundAndMoving) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    data_ = root_->path() + "/sequence-" + std::to_string(seed);
    purge_ = pf::FolderOf(DeviceLibraryPath(data_)) + "/purge-intents.json";
    std::unique_ptr<DeviceRepository> repo = Open();
    std::unique_ptr<DeviceRepository> other = Open();
    ASSERT_TRUE(repo && other);
    SeedAll(*repo);
    purged_.clear();
    for (int i = 0; i < kProfiles; ++i) live_[i] = true;
    std::mt19937 rng(seed);
    auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    // Per profile: the published deletion whose credential must be purged (exempt: a retry).
    std::map<int, bool> owed;
    std::string log;
    auto interlope = [&](int i) {
      switch (roll(4)) {
        case 0:
          log += " interlope";
          ASSERT_TRUE(Unrelated(*other));
          break;
        case 1:
          log += " interlope-restore" + std::to_string(i);
          ASSERT_TRUE(Publish(*other, other->Snapshot()->Generation, i, false));
          owed.erase(i);
          break;
      }
    };
    for (int step = 0; step < 40; ++step) {
      const int i = roll(kProfiles);
      const bool live = LiveIn(*repo->Snapshot(), i);
      switch (roll(5)) {
        case 0:
        case 1: {  // a local deletion: put, maybe a worker pass, then publish or give up
          if (!live) break;
          const std::uint64_t g = repo->Snapshot()->Generation;
          bool retry = false;
          const std::vector<DevicePurgeIntent> recorded = *repo->PurgeIntents(Ctx());
          for (const DevicePurgeIntent& k : recorded) retry |= k.ProfileHandle == HandleOf(i);
          log += " delete" + std::to_string(i);
          Status put = repo->PutPurgeIntent(Ctx(), IntentOf(i, g + 1));
          ASSERT_TRUE(put) << put.error().Text() << log;
          if (roll(2) == 0) {
            log += "+worker";
            WorkerPass(*repo, [](int) {});
          }
          if (roll(4) == 0) {
            log += "+abandoned";
            break;
          }
          ASSERT_TRUE(Publish(*repo, g, i, true)) << log;
          owed[i] = !retry;
          break;
        }
        case 2: {  // a remote deletion installed, or a restore of a deleted profile
          const DeviceSnapshot before = *repo->Snapshot();
          if (live) {
            log += " remote-delete" + std::to_string(i);
            ASSERT_TRUE(Publish(*repo, before.Generation, i, true)) << log;
            ASSERT_TRUE(repo->RecordRemoteDeleteIntents(Ctx(), std::string(kAccountA), before)) << log;
            owed[i] = true;  // recorded after its publication: no window
          } else {
            log += " restore" + std::to_string(i);
            ASSERT_TRUE(Publish(*repo, before.Generation, i, false)) << log;
            owed.erase(i);
          }
          break;
        }
        case 3:
          log += " unrelated";
          ASSERT_TRUE(Unrelated(roll(2) ? *repo : *other)) << log;
          break;
        case 4:
          log += " worker";
          WorkerPass(*repo, interlope);
          break;
      }
      ASSERT_FALSE(HasFatalFailure()) << log;
    }
    log += " | drain";
    ASSERT_TRUE(Unrelated(*repo));
    WorkerPass(*repo, [](int) {});
    WorkerPass(*repo, [](int) {});
    ASSERT_FALSE(HasFatalFailure()) << log;
    EXPECT_TRUE(repo->PurgeIntents(Ctx())->empty()) << "intents stuck after the drain:" << log;
    const DeviceSnapshot end = *repo->Snapshot();
    for (const auto& [i, must] : owed) {
      if (!must || LiveIn(end, i)) continue;
      EXPECT_TRUE(purged_.count(Dev(i))) << "the credential of deleted " << Id(i) << " was never purged:" << log;
    }
    ASSERT_TRUE(other->Close());
    ASSERT_TRUE(repo->Close());
  }
}

}  // namespace
}  // namespace kiv::clients::devicelibrary
