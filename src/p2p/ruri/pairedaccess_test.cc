#include "p2p/ruri/pairedaccess.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/keyfile/keyfile.h"
#include "p2p/registry/hostjson.h"
#include "p2p/ruri/hostaccess_testing.h"

namespace kiv::p2p::ruri {
namespace {

using registry::ErrInvalidAuthority;
using registry::testing::DevicePub;
using testing::HostFixture;
using registry::testing::Id;
using registry::testing::Principal;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// A file with every phase in it: principal 1 has device 1 committed, device 2 pending (with its
// authorization) and device 3 enrolled, committed and revoked.
struct Populated : HostFixture {
  std::string p = Principal(1);
  registry::HostAccessEvent e1, e2, e3, r3;
  Populated() {
    EXPECT_TRUE(Init());
    e1 = Enroll(p, 1);
    EXPECT_TRUE(store.CommitEnrollment(0, "One", e1, "on", {}));
    EXPECT_TRUE(Ack(e1));
    e3 = Enroll(p, 3);
    EXPECT_TRUE(store.CommitEnrollment(1, "", e3, "on", {}));
    EXPECT_TRUE(Ack(e3));
    r3 = h.Revoke(State(p), e3.DeviceID, e3.EnrollmentID, Id("revoke", 3));
    EXPECT_TRUE(store.RevokeDevice(2, r3));
    const registry::HostAccessState s = State(p);
    e2 = h.Enroll(s, DevicePub(2), Id("enroll", 2));
    Result<PairedStore> c = store.CommitEnrollment(3, "Two", e2, "on", {Authorize(s, 2, 1767225600, "Two")});
    EXPECT_TRUE(c) << c.error().Text();
  }
  pairedFileV2 File() const { return *decodePairedV2(Bytes()); }
};

std::string Encode(const pairedFileV2& f) { return *encodePairedV2(f); }

TEST(PairedAccessFile, TheReaderRefusesEveryBrokenInvariant) {
  Populated f;
  const pairedFileV2 good = f.File();
  ASSERT_EQ(good.Outbox.size(), 4u);
  const std::string d1 = f.e1.DeviceID, d2 = f.e2.DeviceID, d3 = f.e3.DeviceID;
  struct Case {
    const char* name;
    std::function<void(pairedFileV2&)> change;
  };
  const Case cases[] = {
      {"committed false", [&](pairedFileV2& x) { x.Bindings[0].Committed[d1] = false; }},
      {"a pending device marked committed", [&](pairedFileV2& x) { x.Bindings[0].Committed[d2] = true; }},
      {"a committed item's device not marked", [&](pairedFileV2& x) { x.Bindings[0].Committed.erase(d1); }},
      {"committed marks a device the ledger lacks", [&](pairedFileV2& x) { x.Bindings[0].Committed[std::string(64, 'a')] = true; }},
      {"an item's event differs from the ledger's", [](pairedFileV2& x) { x.Outbox[0].Event.Signature[0] ^= std::byte{1}; }},
      {"a ledger event without an item", [](pairedFileV2& x) { x.Outbox.pop_back(); }},
      {"an item of no ledger event", [&](pairedFileV2& x) {
         HostOutboxItem stray = x.Outbox[0];
         stray.Event.TransactionID = Id("stray", 1);
         x.Outbox.push_back(stray);
       }},
      {"two items of one event", [](pairedFileV2& x) { x.Outbox.push_back(x.Outbox[1]); }},
      {"a committed item without its receipt", [](pairedFileV2& x) { x.Outbox[0].Receipt.reset(); }},
      {"a pending item with a receipt", [](pairedFileV2& x) { x.Outbox[3].Receipt = x.Outbox[0].Receipt; }},
      {"a receipt of another event", [](pairedFileV2& x) { x.Outbox[0].Receipt = x.Outbox[1].Receipt; }},
      {"an unknown phase", [](pairedFileV2& x) { x.Outbox[3].Phase = "queued"; }},
      {"a legacy item that is no migrated device", [](pairedFileV2& x) {
         x.Outbox[3].Phase = "legacy-pending-signal";
       }},
      {"a legacy device id the ledger lacks", [](pairedFileV2& x) { x.Bindings[0].LegacyDeviceID = std::string(64, 'b'); }},
      {"a legacy device not at revision 1", [&](pairedFileV2& x) { x.Bindings[0].LegacyDeviceID = d3; }},
      {"an authorization of another event", [](pairedFileV2& x) { x.Outbox[0].Authorization = x.Outbox[3].Authorization; }},
      {"a ledger that its events do not fold to", [](pairedFileV2& x) { x.Bindings[0].Access.Revision = 9; }},
      {"a label the ledger refuses", [&](pairedFileV2& x) { x.Bindings[0].Access.Devices[d1].Label = "a\x01"; }},
      {"an unknown approval policy", [](pairedFileV2& x) { x.Bindings[0].ApprovalPolicy = "sometimes"; }},
      {"two bindings of one principal", [](pairedFileV2& x) { x.Bindings.push_back(x.Bindings[0]); }},
      {"a binding of another host", [&](pairedFileV2& x) { x.Bindings[0].Access.HostID = "0123456789abcdefghjkmnpqrstvwxyz"; }},
      {"a host id not derived from the key", [](pairedFileV2& x) { x.HostID = "0123456789abcdefghjkmnpqrstvwxyz"; }},
      {"version 3", [](pairedFileV2& x) { x.V = 3; }},
      {"a quarantine entry without a principal", [](pairedFileV2& x) { x.Quarantine.push_back(PairedEntry{"", DevicePub(5)}); }},
      {"a quarantine entry with a 31-byte key", [](pairedFileV2& x) { x.Quarantine.push_back(PairedEntry{"q", Bytes(31)}); }},
  };
  for (const Case& c : cases) {
    pairedFileV2 x = good;
    c.change(x);
    Result<pairedFileV2> got = decodePairedV2(Encode(x));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrInvalidAuthority())) << c.name;
  }
  // Through the loader, with its prefix.
  pairedFileV2 x = good;
  x.Bindings[0].Committed[d1] = false;
  Result<PairedStore> loaded = decodePairedStore(Encode(x), "N");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), "ruri: paired v2: registry: invalid Host access authority");
}

TEST(PairedAccessFile, TheReaderTakesOnlyTheCanonicalEncoding) {
  Populated f;
  const std::string good = f.Bytes();
  ASSERT_TRUE(decodePairedV2(good));
  const std::string d1 = f.e1.DeviceID, d3 = f.e3.DeviceID;
  const std::string committed = "\"committed\":{\"" + std::min(d1, d3) + "\":true,\"" + std::max(d1, d3) + "\":true}";
  const std::string swapped = "\"committed\":{\"" + std::max(d1, d3) + "\":true,\"" + std::min(d1, d3) + "\":true}";
  const std::string cases[] = {
      Replace(good, "\"v\":2", "\"v\": 2"),
      Replace(good, committed, swapped),
      Replace(good, "\"bindings\":[", "\"bindings\":null,\"x\":["),
      Replace(good, "\"quarantine\":[]", "\"quarantine\":null"),
      Replace(good, ",\"quarantine\":[]", ""),
      Replace(good, "\"outbox\":[", "\"Outbox\":["),
      good + " ",
      std::string(good).insert(good.size() - 1, ",\"extra\":1"),
  };
  for (const std::string& c : cases) EXPECT_FALSE(decodePairedV2(c)) << c.substr(0, 80);
  // Over 1 MiB is refused before anything is read.
  std::string big = good;
  big.insert(big.size() - 1, std::string(registry::kPairedAccessFileLimit, ' '));
  EXPECT_FALSE(decodePairedV2(big));
}

TEST(PairedAccessFile, AtMost256Bindings) {
  HostFixture f;
  pairedFileV2 doc;
  doc.V = 2;
  doc.HostID = f.h.host_id;
  doc.ConnectorPub = f.h.key.pub;
  for (unsigned i = 0; i < kMaxBindings; ++i) {
    UserHostBinding b;
    b.Access = f.h.New(Principal(100 + 2 * i));
    doc.Bindings.push_back(b);
  }
  EXPECT_TRUE(decodePairedV2(Encode(doc)));
  UserHostBinding extra;
  extra.Access = f.h.New(Principal(9999));
  doc.Bindings.push_back(extra);
  EXPECT_FALSE(decodePairedV2(Encode(doc)));
}

TEST(PairedAccessFile, Queries) {
  Populated f;
  Result<PairedStore> s = LoadPairedStore(f.path);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->HasBinding());
  EXPECT_FALSE(s->Lookup(f.p));  // no device migrated from the first form
  EXPECT_TRUE(s->LookupActiveDevice(f.p, f.h.host_id, f.e1.DeviceID));
  EXPECT_FALSE(s->LookupActiveDevice(f.p, f.h.host_id, f.e2.DeviceID));  // not committed yet
  EXPECT_TRUE(s->LookupBinding(f.p, f.h.host_id)->Committed.at(f.e3.DeviceID));
  EXPECT_FALSE(s->LookupActiveDevice(f.p, f.h.host_id, f.e3.DeviceID));  // revoked, though still marked
  EXPECT_EQ(*s->HostCustodyDeviceCount(f.h.key.pub), 1u);
  EXPECT_TRUE(s->ValidateHostCustody(f.h.key.pub));
  const registry::testing::TestHost other{registry::testing::KeyFromSeed(0x20)};
  EXPECT_TRUE(Is(s->HostCustodyDeviceCount(other.key.pub).error(), ErrInvalidAuthority()));
  EXPECT_TRUE(Is(s->ValidateHostCustody(other.key.pub).error(), ErrInvalidAuthority()));
  EXPECT_TRUE(Is(s->HostCustodyDeviceCount(Bytes(31)).error(), ErrInvalidAuthority()));
  const std::vector<HostOutboxItem> pending = s->PendingHostAccess();
  ASSERT_EQ(pending.size(), 2u);  // the revoke and the last enrollment
  EXPECT_EQ(pending[0].Event.TransactionID, f.r3.TransactionID);
  EXPECT_EQ(pending[1].Event.TransactionID, f.e2.TransactionID);
  EXPECT_EQ(s->HostAccessOutbox(f.e1.TransactionID)->Phase, "committed");
  EXPECT_FALSE(s->HostAccessOutbox(Id("none", 1)));
  // Copies share nothing with the store.
  std::optional<UserHostBinding> b = s->LookupBinding(f.p, f.h.host_id);
  b->Access.Devices.clear();
  EXPECT_FALSE(s->LookupBinding(f.p, f.h.host_id)->Access.Devices.empty());
  // A first-form store answers the second form's queries as empty.
  PairedStore first;
  EXPECT_FALSE(first.LookupBinding(f.p, f.h.host_id));
  EXPECT_TRUE(first.PendingHostAccess().empty());
  EXPECT_EQ(*first.HostCustodyDeviceCount(f.h.key.pub), 0u);
  EXPECT_FALSE(first.ValidateHostCustody(f.h.key.pub));
}

TEST(PairedAccessFile, ValidateRetainedPairedImage) {
  Populated f;
  const std::string image = f.Bytes();
  EXPECT_TRUE(ValidateRetainedPairedImage(image, f.h.key.pub));
  const registry::testing::TestHost other{registry::testing::KeyFromSeed(0x20)};
  EXPECT_TRUE(Is(ValidateRetainedPairedImage(image, other.key.pub).error(), ErrInvalidAuthority()));
  const std::string first = "{\"v\":1,\"entries\":[{\"principal\":\"a\",\"devicePub\":\"" +
                            encoding::Base64Encode(DevicePub(1)) + "\"}]}";
  EXPECT_TRUE(ValidateRetainedPairedImage(first, f.h.key.pub));
  EXPECT_FALSE(ValidateRetainedPairedImage("{\"v\":1,\"entries\":[]}", f.h.key.pub));  // no usable entry
  Status dup = ValidateRetainedPairedImage("{\"v\":1,\"v\":1}", f.h.key.pub);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), ErrInvalidAuthority()));
  Status bad = ValidateRetainedPairedImage("{\"v\":1,\"entries\":[{\"principal\":\"\",\"devicePub\":\"" +
                                               encoding::Base64Encode(DevicePub(1)) + "\"}]}",
                                           f.h.key.pub);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "ruri: paired store retained migration image: entry with empty principal");
}

TEST(PairedAccessFile, TheWriterLeavesAProtectedFileAndNoTemporary) {
  HostFixture f;
  ASSERT_TRUE(f.Init());
  const mode_t old = umask(0);
  Status s = writePairedAccessAtomic(f.path, "{\"x\":1}");
  umask(old);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(f.Bytes(), "{\"x\":1}");
  EXPECT_TRUE(keyfile::verifyProtectedPath(f.path, false));
  EXPECT_EQ(durable::testing::ListDir(f.dir.path()), (std::vector<std::string>{"paired.json", "paired.json.lock"}));
  // A folder that does not exist: the temporary file cannot be made, the error is the creation's.
  Status missing = writePairedAccessAtomic(f.dir / "none/paired.json", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("create " + (f.dir / "none/.paired-access-"), 0), 0u) << missing.error().Text();
}

// A replace that fails leaves the old target and no temporary, and says the result is in doubt.
TEST(PairedAccessFile, AFailedReplaceIsReportedAsUncertain) {
  HostFixture f;
  ASSERT_EQ(mkdir(f.path.c_str(), 0700), 0);
  ASSERT_TRUE(durable::testing::WriteWhole(f.path + "/keep", "x"));  // a folder that cannot be replaced
  Status s = writePairedAccessAtomic(f.path, "{}");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDurabilityUncertain()));
  EXPECT_EQ(s.error().Text().rfind("ruri: Host access durability uncertain; reload required\nrename ", 0), 0u)
      << s.error().Text();
  EXPECT_EQ(durable::testing::ListDir(f.dir.path()), std::vector<std::string>{"paired.json"});
}

TEST(PairedAccessFile, TheTemporaryNameIsDrawnAtMostFourTimes) {
  HostFixture f;
  int draws = 0;
  const auto fixed = [&](std::size_t n) {
    ++draws;
    return Bytes(n, std::byte{0xab});
  };
  const std::string taken = f.dir / (".paired-access-" + encoding::HexEncode(Bytes(16, std::byte{0xab})) + ".tmp");
  ASSERT_TRUE(durable::testing::WriteWhole(taken, ""));
  Result<CreatedTemp> t = createPairedAccessTemp(f.dir.path(), fixed);
  ASSERT_FALSE(t);
  EXPECT_TRUE(keyfile::IsAlreadyExists(t.error()));
  EXPECT_EQ(draws, 4);
  // With a free name the file is made at once.
  draws = 0;
  Result<CreatedTemp> ok = createPairedAccessTemp(f.dir.path());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path.size(), f.dir.path().size() + 1 + 15 + 32 + 4);
}

}  // namespace
}  // namespace kiv::p2p::ruri
