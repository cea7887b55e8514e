#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/directorystore/directorystore.h"
#include "p2p/keyfile/keyfile.h"
#include "p2p/registry/hostjson.h"
#include "p2p/ruri/hostaccess_testing.h"

namespace kiv::p2p::ruri {
namespace {

using registry::ErrConflict;
using registry::ErrInvalidAuthority;
using registry::testing::DevicePub;
using testing::HostFixture;
using registry::testing::Principal;

std::string B64(const Bytes& b) { return encoding::Base64Encode(b); }

// A first-form file written as the pair command writes it.
void Pair(const HostFixture& f, unsigned principal, unsigned device, const std::string& label, std::int64_t at,
          const std::string& policy) {
  ASSERT_TRUE(AppendPairedEntry(f.path, Principal(principal), DevicePub(device), label, at, policy));
}

TEST(PairedStoreMigration, NoFileGivesAnEmptyPairedAccessFile) {
  HostFixture f;
  Result<PairedStore> s = f.store.MigrateV1(f.h.key.priv, {});
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->access);
  EXPECT_EQ(f.Bytes(), "{\"v\":2,\"hostId\":\"" + f.h.host_id + "\",\"connectorPub\":\"" + B64(f.h.key.pub) +
                           "\",\"bindings\":[],\"quarantine\":[],\"outbox\":[]}");
  EXPECT_FALSE(s->HasBinding());
  // The store file keeps the protected access list of its temporary file.
  struct stat st {};
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(durable::testing::ListDir(f.dir.path()), (std::vector<std::string>{"paired.json", "paired.json.lock"}));
}

TEST(PairedStoreMigration, FirstFormEntriesBecomeSignedLegacyEnrollments) {
  HostFixture f;
  Pair(f, 2, 2, "Desk <2>", 0, "");
  Pair(f, 1, 1, "Laptop", 1767225600, "other-device");
  Pair(f, 3, 3, "A", 1, "on");
  Pair(f, 3, 4, "B", 1, "on");  // replaces principal 3's entry
  const std::string first_form = f.Bytes();
  Result<PairedStore> s = f.store.MigrateV1(f.h.key.priv, {});
  ASSERT_TRUE(s) << s.error().Text();
  const pairedFileV2& doc = *s->access;
  ASSERT_EQ(doc.Bindings.size(), 3u);
  // Ascending byte order of principal, whatever the file order.
  EXPECT_EQ(doc.Bindings[0].Access.Principal, Principal(1));
  EXPECT_EQ(doc.Bindings[1].Access.Principal, Principal(2));
  EXPECT_EQ(doc.Bindings[2].Access.Principal, Principal(3));
  const registry::HostDeviceGrant& g = doc.Bindings[0].Access.Devices.begin()->second.Grant;
  ASSERT_TRUE(g.EnrolledAt);
  EXPECT_EQ(*g.EnrolledAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(g.EnrollmentID, MigrationTransactionID(Principal(1), f.h.host_id, registry::DeviceID(DevicePub(1))));
  EXPECT_EQ(g.EnrollmentID.size(), 64u);
  // A pairing time of 0 gives no enrolled-at and no at.
  const registry::HostAccessEvent& e2 = doc.Bindings[1].Access.Events[0];
  EXPECT_FALSE(e2.At);
  EXPECT_FALSE(e2.Grant->EnrolledAt);

  Result<PairedStore> loaded = LoadPairedStore(f.path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  std::optional<PairedEntry> one = loaded->Lookup(Principal(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->DevicePub, DevicePub(1));
  EXPECT_EQ(one->Label, "Laptop");
  EXPECT_EQ(one->ApprovalPolicy, "other-device");
  EXPECT_EQ(one->PairedAt, 1767225600);
  EXPECT_EQ(loaded->Lookup(Principal(3))->DevicePub, DevicePub(4));
  ASSERT_EQ(loaded->PendingHostAccess().size(), 3u);
  for (const HostOutboxItem& item : loaded->PendingHostAccess()) EXPECT_EQ(item.Phase, "legacy-pending-signal");
  EXPECT_EQ(*loaded->HostCustodyDeviceCount(f.h.key.pub), 3u);

  // The first-form bytes are kept as the protected backup.
  std::string backup;
  ASSERT_TRUE(durable::testing::ReadWhole(f.dir / "paired.pre-v2.backup", backup));
  EXPECT_EQ(backup, first_form);
  EXPECT_TRUE(keyfile::verifyProtectedPath(f.dir / "paired.pre-v2.backup", false));

  // A second run writes nothing and returns the same store.
  const std::string migrated = f.Bytes();
  struct stat st1 {}, st2 {};
  ASSERT_EQ(stat(f.path.c_str(), &st1), 0);
  Result<PairedStore> again = f.store.MigrateV1(f.h.key.priv, {});
  ASSERT_TRUE(again);
  ASSERT_EQ(stat(f.path.c_str(), &st2), 0);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(*again->access, doc);

  // The same first-form file migrated elsewhere gives the same bytes.
  HostFixture g2;
  ASSERT_TRUE(durable::testing::WriteWhole(g2.path, first_form));
  ASSERT_TRUE(g2.store.MigrateV1(g2.h.key.priv, {}));
  EXPECT_EQ(g2.Bytes(), migrated);

  // Appending to the second form is refused, the file untouched.
  Result<std::vector<PairedEntry>> append = AppendPairedEntry(f.path, Principal(9), DevicePub(9), "", 0, "");
  ASSERT_FALSE(append);
  EXPECT_TRUE(Is(append.error(), ErrStorageDisabled()));
  EXPECT_EQ(f.Bytes(), migrated);
}

TEST(PairedStoreMigration, DisagreeingEntriesGoToQuarantine) {
  HostFixture f;
  const std::string p1 = Principal(1), p2 = Principal(2);
  const std::string text = "{\"v\":1,\"entries\":[{\"principal\":\"" + p1 + "\",\"devicePub\":\"" + B64(DevicePub(1)) +
                           "\"},{\"principal\":\"" + p2 + "\",\"devicePub\":\"" + B64(DevicePub(2)) +
                           "\"},{\"principal\":\"" + p1 + "\",\"devicePub\":\"" + B64(DevicePub(3)) +
                           "\"},{\"principal\":\"" + p2 + "\",\"devicePub\":\"" + B64(DevicePub(2)) + "\"}]}";
  ASSERT_TRUE(durable::testing::WriteWhole(f.path, text));
  Result<PairedStore> s = f.store.MigrateV1(f.h.key.priv, {});
  ASSERT_TRUE(s) << s.error().Text();
  // Principal 1 had two keys: both entries quarantined, no binding. Principal 2's two identical
  // entries count as one.
  ASSERT_EQ(s->access->Quarantine.size(), 2u);
  EXPECT_EQ(s->access->Quarantine[0].DevicePub, DevicePub(1));
  EXPECT_EQ(s->access->Quarantine[1].DevicePub, DevicePub(3));
  ASSERT_EQ(s->access->Bindings.size(), 1u);
  EXPECT_EQ(s->access->Bindings[0].Access.Principal, p2);
  EXPECT_EQ(s->access->Outbox.size(), 1u);
  EXPECT_FALSE(LoadPairedStore(f.path)->Lookup(p1));
  // While the quarantine holds entries, no new principal can be bound.
  EXPECT_TRUE(Is(f.store.CommitEnrollment(0, "", f.Enroll(Principal(5), 5), "", {}).error(), ErrInvalidAuthority()));
}

TEST(PairedStoreMigration, Refusals) {
  HostFixture f;
  Pair(f, 1, 1, "", 0, "");
  const std::string first_form = f.Bytes();
  // Two fences, a null fence, a disabled store.
  const MigrationFence pass = [](const std::function<Status()>& write) { return write(); };
  EXPECT_TRUE(Is(f.store.MigrateV1(f.h.key.priv, {pass, pass}).error(), ErrStorageDisabled()));
  EXPECT_TRUE(Is(f.store.MigrateV1(f.h.key.priv, {MigrationFence()}).error(), ErrStorageDisabled()));
  HostAccessStore off = f.store;
  off.Enable = false;
  EXPECT_TRUE(Is(off.MigrateV1(f.h.key.priv, {}).error(), ErrStorageDisabled()));
  // A host key whose public half is not the connector key: refused before any lock is taken.
  Result<std::unique_ptr<directorystore::Lock>> held = directorystore::AcquireLock(f.path);
  ASSERT_TRUE(held);
  EXPECT_TRUE(Is(f.store.MigrateV1(registry::testing::KeyFromSeed(0x20).priv, {}).error(), ErrInvalidAuthority()));
  EXPECT_TRUE(Is(f.store.MigrateV1(Secret(Bytes(32)), {}).error(), ErrInvalidAuthority()));
  EXPECT_TRUE(Is(f.store.MigrateV1(f.h.key.priv, {}).error(), directorystore::ErrWriterLockHeld()));
  ASSERT_TRUE((*held)->Release());
  // A fence that refuses: its error, nothing written.
  const Error no = Error::New("not now");
  const MigrationFence refuse = [&](const std::function<Status()>&) -> Status { return Fail(no); };
  EXPECT_TRUE(Is(f.store.MigrateV1(f.h.key.priv, {refuse}).error(), no));
  EXPECT_EQ(f.Bytes(), first_form);
  // A backup with other bytes: a conflict, the store stays in the first form.
  ASSERT_TRUE(durable::testing::WriteWhole(f.dir / "paired.pre-v2.backup", "other"));
  ASSERT_EQ(chmod((f.dir / "paired.pre-v2.backup").c_str(), 0600), 0);
  Result<PairedStore> conflict = f.store.MigrateV1(f.h.key.priv, {});
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(Is(conflict.error(), ErrConflict())) << conflict.error().Text();
  EXPECT_EQ(f.Bytes(), first_form);
  // A backup that is not protected.
  ASSERT_TRUE(durable::testing::WriteWhole(f.dir / "paired.pre-v2.backup", first_form));
  ASSERT_EQ(chmod((f.dir / "paired.pre-v2.backup").c_str(), 0644), 0);
  Result<PairedStore> open = f.store.MigrateV1(f.h.key.priv, {});
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().Text().find("dacl grants access to unexpected SID "), std::string::npos) << open.error().Text();
  // A protected backup with the same bytes: the interrupted migration completes.
  ASSERT_EQ(chmod((f.dir / "paired.pre-v2.backup").c_str(), 0600), 0);
  Result<PairedStore> done = f.store.MigrateV1(f.h.key.priv, {pass});
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->access->Bindings.size(), 1u);
  // A second form of another host key.
  HostAccessStore other = f.store;
  const registry::testing::TestHost other_host{registry::testing::KeyFromSeed(0x20)};
  other.ConnectorPub = other_host.key.pub;
  EXPECT_TRUE(Is(other.MigrateV1(other_host.key.priv, {}).error(), ErrInvalidAuthority()));
}

TEST(PairedStoreMigration, AFirstFormOverOneMebibyteIsRefused) {
  HostFixture f;
  std::string big = "{\"v\":1,\"entries\":[]}";
  big.insert(big.size() - 1, std::string(registry::kPairedAccessFileLimit, ' '));
  ASSERT_TRUE(durable::testing::WriteWhole(f.path, big));
  Result<PairedStore> s = f.store.MigrateV1(f.h.key.priv, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrInvalidAuthority())) << s.error().Text();
  EXPECT_EQ(f.Bytes(), big);
}

// Pairing times are whole seconds of a stored file: the migration writes any of them the text
// form holds (kiv::Time's years end in 2262, the text form's in 9999) and refuses the rest.
TEST(PairedStoreMigration, PairingTimesAreWrittenInWholeSecondsUpToTheYear9999) {
  struct Case {
    std::int64_t paired_at;
    const char* enrolled_at;  // null: the migration is refused
  };
  const Case cases[] = {
      {9223372036, "2262-04-11T23:47:16Z"},   // the last whole second a Time holds
      {9223372037, "2262-04-11T23:47:17Z"},
      {20000000000, "2603-10-11T11:33:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, nullptr},
      {std::numeric_limits<std::int64_t>::max(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paired_at);
    HostFixture f;
    Pair(f, 1, 1, "Laptop", c.paired_at, "");
    const std::string first_form = f.Bytes();
    Result<PairedStore> s = f.store.MigrateV1(f.h.key.priv, {});
    if (!c.enrolled_at) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(Is(s.error(), ErrInvalidAuthority())) << s.error().Text();
      EXPECT_EQ(f.Bytes(), first_form);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    const registry::HostAccessEvent& e = s->access->Bindings.at(0).Access.Events.at(0);
    ASSERT_TRUE(e.At);
    EXPECT_EQ(*e.At, c.enrolled_at);
    // The file loads again (its ledger accepts the time) and gives the pairing time back.
    Result<PairedStore> loaded = LoadPairedStore(f.path);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    std::optional<PairedEntry> one = loaded->Lookup(Principal(1));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->PairedAt, c.paired_at);
  }
}

TEST(PairedStoreMigration, APrincipalNotInTheLedgersFormFailsTheWholeMigration) {
  HostFixture f;
  ASSERT_TRUE(AppendPairedEntry(f.path, "legacy-user", DevicePub(1), "", 0, ""));
  const std::string first_form = f.Bytes();
  Result<PairedStore> s = f.store.MigrateV1(f.h.key.priv, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrInvalidAuthority()));
  EXPECT_EQ(f.Bytes(), first_form);
}

}  // namespace
}  // namespace kiv::p2p::ruri

namespace kiv::p2p::ruri {
namespace {

// testdata/migration_vectors.py builds, from the layouts alone, the file that migrating these two
// entries must give.
TEST(PairedStoreMigration, TheMigratedFileMatchesTheIndependentOracle) {
  testing::HostFixture f;
  ASSERT_TRUE(AppendPairedEntry(f.path, registry::testing::Principal(2), registry::testing::DevicePub(2), "Desk <2>", 0,
                                ""));
  ASSERT_TRUE(AppendPairedEntry(f.path, registry::testing::Principal(1), registry::testing::DevicePub(1), "Laptop",
                                1767225600, "other-device"));
  ASSERT_TRUE(f.store.MigrateV1(f.h.key.priv, {}));
  const std::string bytes = f.Bytes();
  EXPECT_EQ(bytes.size(), 7663u);
  EXPECT_EQ(encoding::HexEncode(crypto::Sha256(AsBytes(bytes))),
            "fbfb236ce9f1a5efa31f58a160fec0c459001516acee2f0a694826419760f50a");
}

}  // namespace
}  // namespace kiv::p2p::ruri
