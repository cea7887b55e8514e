#include "p2p/hostactivation/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/store_testing.h"

namespace kiv::p2p::hostactivation {
namespace {

using namespace testing;

TEST(ActivationStore, OpenChecksTheProcessIdentity) {
  StoreRig rig;
  const std::string host(ct::kHostID);
  const std::string digest(ct::kKeyDigest);
  std::string spare_bits = digest;
  ASSERT_EQ(spare_bits.back(), '0');
  spare_bits.back() = '1';  // the last character's two low bits lie past the 256 encoded ones
  struct Case {
    std::string name;
    std::string host;
    std::string digest;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"golden identity", host, digest, "ok"},
      {"empty host id", "", digest, "hostactivation: invalid process identity"},
      {"padded digest", host, digest + "=", "hostactivation: invalid process identity"},
      {"digest with +", host, "+" + digest.substr(1), "hostactivation: invalid process identity"},
      {"digest with /", host, "/" + digest.substr(1), "hostactivation: invalid process identity"},
      {"31 bytes", host, encoding::Base64UrlEncode(Bytes(31, std::byte{1})), "hostactivation: invalid process identity"},
      {"33 bytes", host, encoding::Base64UrlEncode(Bytes(33, std::byte{1})), "hostactivation: invalid process identity"},
      {"spare bits set", host, spare_bits, "hostactivation: invalid process identity"},
  };
  for (const Case& c : cases) {
    auto opened = Store::Open(rig.probe, c.host, c.digest);
    EXPECT_EQ(opened ? "ok" : opened.error().Text(), c.want) << c.name;
  }
  auto nil = Store::Open(nullptr, "", "");
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "hostactivation: nil backend");
}

TEST(ActivationStore, ObserveCodes) {
  ct::LocalHistory local;
  auto latched = [] {
    stateObject s = PendingState();
    s.Exchange.reset();
    auto head = decodeLocalRecordCanonical(AsText(*decodeStoredBytes(s.History.back())));
    s.Repair = persistedRepairLatch{"lineage-mismatch", *head->view.TransactionId, *localDigestText(head->record)};
    return Encoded(s);
  };
  auto quarantined = [] {
    stateObject s = PendingState();
    s.Server->HighWater.Status = "quarantined";
    s.Server->QuarantineCause = "server-contradiction";
    s.Server->Anchor = av::AnchorOf(s.Server->HighWater);
    return Encoded(s);
  };
  auto in_flight = [] {
    stateObject s = PendingState();
    s.Exchange = Stored(ct::With(ct::kExchangeJSON, "receipt", json::Value()));
    s.OriginalRequestDigest = std::string(43, 'A');
    return Encoded(s);
  };
  stateObject foreign = NeverState();
  foreign.Installation.HostId = "other";
  stateObject no_mirror = PendingState();
  no_mirror.Server.reset();
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: no file
    ServingActivationObservation want;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, kObservedNever},
      {"empty file", std::string(), kObservedMalformed},
      {"not JSON", std::string("{"), kObservedMalformed},
      {"never head", Encoded(NeverState()), kObservedNever},
      {"pending head", Encoded(PendingState()), kObservedPending},
      {"pending head with a request in flight", in_flight(), kObservedPending},
      {"activated head", Encoded(ActivatedState("")), kObservedActivated},
      {"activated head with an ack in flight", Encoded(ActivatedState("ack")), kObservedActivated},
      {"another host", Encoded(foreign), kObservedForeignIdentity},
      {"inconsistent", Encoded(no_mirror), kObservedUntrusted},
      {"repair latched", latched(), kObservedUntrusted},
      {"quarantined mirror", quarantined(), kObservedUntrusted},
  };
  for (const Case& c : cases) {
    StoreRig rig;
    if (c.bytes && c.bytes->empty()) {
      ASSERT_TRUE(durable::testing::WriteWhole(rig.StatePath(), ""));
      ASSERT_EQ(chmod(rig.StatePath().c_str(), 0600), 0);
    } else if (c.bytes) {
      rig.Put(*c.bytes);
    }
    EXPECT_EQ(int(rig.store->Observe()), int(c.want)) << c.name;
    EXPECT_EQ(rig.probe->swaps.load(), 0) << c.name;
  }
  StoreRig rig;
  rig.Put(Encoded(PendingState()));
  rig.probe->fail_lock = true;
  EXPECT_EQ(int(rig.store->Observe()), int(kObservedUnreadable));
  rig.probe->fail_lock = false;
  rig.probe->nil_release = true;
  EXPECT_EQ(int(rig.store->Observe()), int(kObservedUnreadable));
  rig.probe->nil_release = false;
  rig.probe->fail_load = true;
  EXPECT_EQ(int(rig.store->Observe()), int(kObservedUnreadable));
  rig.probe->fail_load = false;
  EXPECT_EQ(int(rig.store->Observe()), int(kObservedPending));
}

// The provisioning arguments of the never fixture.
struct Provisioning {
  stateObject s = NeverState();
  av::Value record = ct::Must("local-record", AsText(*decodeStoredBytes(s.History[0])));
};

TEST(ActivationStore, ProvisionWritesOnceAndRepeatsWriteNothing) {
  StoreRig rig;
  Provisioning p;
  ASSERT_TRUE(rig.store->Provision(p.record, p.s.HighWater, p.s.Anchor));
  EXPECT_EQ(rig.Content(), Encoded(p.s));
  EXPECT_EQ(rig.probe->swaps.load(), 1);
  EXPECT_EQ(int(rig.store->Observe()), int(kObservedNever));

  ASSERT_TRUE(rig.store->Provision(p.record, p.s.HighWater, p.s.Anchor));
  EXPECT_EQ(rig.probe->swaps.load(), 1);

  // Another deployment over the stored one is a conflict, and the file stays.
  ct::LocalHistory local;
  const std::string other_text = ct::With(local.never, "deploymentId", ct::Id16(12));
  av::Value other = ct::Must("local-record", other_text);
  av::HighWater mark = LocalMark({other_text}, false, false);
  mark.Revision = 1;
  auto conflict = rig.store->Provision(other, mark, av::AnchorOf(mark));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().SameAs(ErrActivationStateConflict())) << conflict.error().Text();
  EXPECT_EQ(rig.Content(), Encoded(p.s));
  EXPECT_EQ(rig.probe->swaps.load(), 1);
}

TEST(ActivationStore, ProvisionRefusesArgumentsThatDoNotStartAHistory) {
  ct::LocalHistory local;
  Provisioning p;
  const av::Value pending = ct::Must("local-record", local.pending);
  const std::string foreign_text = ct::With(local.never, "hostId", json::Value(kOtherHostID));
  av::HighWater foreign_mark = LocalMark({foreign_text}, false, false);
  foreign_mark.Revision = 1;
  av::HighWater second = p.s.HighWater;
  second.Revision = 2;
  av::HighWater flagged = p.s.HighWater;
  flagged.EverPending = true;
  struct Case {
    std::string name;
    av::Value record;
    av::HighWater mark;
    std::string want_prefix;
    bool bare_conflict;
  };
  const std::vector<Case> cases = {
      {"pending record", pending, p.s.HighWater, "hostactivation: invalid provisioning record: ", false},
      {"another host", ct::Must("local-record", foreign_text), foreign_mark, "", true},
      {"mark not first", p.record, second, "hostactivation: invalid provisioning high-water: ", false},
      {"mark flagged", p.record, flagged, "hostactivation: invalid provisioning high-water: ", false},
      {"empty record", av::Value(), p.s.HighWater, "hostactivation: invalid provisioning record: ", false},
  };
  for (const Case& c : cases) {
    StoreRig rig;
    auto s = rig.store->Provision(c.record, c.mark, av::AnchorOf(c.mark));
    ASSERT_FALSE(s) << c.name;
    if (c.bare_conflict) {
      EXPECT_TRUE(s.error().SameAs(ErrActivationStateConflict())) << c.name << ": " << s.error().Text();
    } else {
      EXPECT_EQ(s.error().Text().rfind(c.want_prefix, 0), 0u) << c.name << ": " << s.error().Text();
    }
    if (c.name == "pending record") {
      EXPECT_TRUE(Is(s.error(), ErrActivationStateConflict())) << c.name;
    }
    EXPECT_EQ(rig.Content(), std::nullopt) << c.name;
    EXPECT_EQ(rig.probe->swaps.load(), 0) << c.name;
  }
}

Builder Writes(std::string next) {
  return [next](const std::optional<std::string>&, const validatedState*) -> Result<BuildResult> {
    return BuildResult{next};
  };
}

TEST(ActivationStore, WriteTransactionBoundsAndReadback) {
  // The next bytes are bounded 1 to 65,536 inclusive; a bound-sized document that does not
  // validate is written, then refused on readback.
  for (std::size_t size : {std::size_t{0}, kMaxStateBytes + 1}) {
    StoreRig rig;
    auto s = rig.store->writeTransaction(Writes(std::string(size, ' ')));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "hostactivation: invalid next state size");
    EXPECT_EQ(rig.probe->swaps.load(), 0);
  }
  {
    StoreRig rig;
    auto s = rig.store->writeTransaction(Writes(std::string(kMaxStateBytes, ' ')));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind("hostactivation: invalid readback: hostactivation: closed JSON: ", 0), 0u)
        << s.error().Text();
    EXPECT_EQ(rig.Content()->size(), kMaxStateBytes);
  }
  {
    // A valid document padded to exactly the bound is written and reads back.
    StoreRig rig;
    stateObject big = NeverState();
    // The installation id is free text to the encoder but must match the record; pad with white
    // space instead, which the strict scan accepts.
    std::string bytes = Encoded(big);
    bytes.insert(bytes.size() - 1, std::string(kMaxStateBytes - bytes.size(), ' '));
    ASSERT_EQ(bytes.size(), kMaxStateBytes);
    auto s = rig.store->writeTransaction(Writes(bytes));
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(rig.Content(), bytes);
  }
}

TEST(ActivationStore, WriteTransactionUnchangedAndLostRace) {
  StoreRig rig;
  const std::string first = Encoded(NeverState());
  rig.Put(first);
  int calls = 0;
  auto unchanged = rig.store->writeTransaction(
      [&](const std::optional<std::string>& current, const validatedState* state) -> Result<BuildResult> {
        ++calls;
        EXPECT_EQ(current, first);
        EXPECT_NE(state, nullptr);
        return BuildResult::Unchanged();
      });
  EXPECT_TRUE(unchanged);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rig.probe->swaps.load(), 0);

  // Another writer replaces the file between the read and the swap (here from inside the
  // builder, bypassing the lock as a writer in another process that does not honour it would).
  const std::string pending = Encoded(PendingState());
  auto lost = rig.store->writeTransaction([&](const std::optional<std::string>&, const validatedState*) -> Result<BuildResult> {
    EXPECT_TRUE(rig.files->Swap(AsBytes(first), AsBytes(pending)).value_or(false));
    return BuildResult{first + " "};
  });
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().SameAs(ErrActivationStateConflict())) << lost.error().Text();
  EXPECT_EQ(rig.Content(), pending);

  // Builder errors pass unwrapped; a stored state that does not validate stops before the builder.
  const Error mine = Error::New("builder says no");
  auto refused = rig.store->writeTransaction(
      [&](const std::optional<std::string>&, const validatedState*) -> Result<BuildResult> { return Fail(mine); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(mine));
  rig.Put("{}");
  calls = 0;
  auto invalid_state = rig.store->writeTransaction(
      [&](const std::optional<std::string>&, const validatedState*) -> Result<BuildResult> {
        ++calls;
        return BuildResult::Unchanged();
      });
  ASSERT_FALSE(invalid_state);
  EXPECT_EQ(invalid_state.error().Text(), "hostactivation: closed fields: state object fields");
  EXPECT_EQ(calls, 0);

  rig.probe->fail_lock = true;
  auto locked = rig.store->writeTransaction(Writes(first));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Text(), "hostactivation: lock: probe: lock failed");
  rig.probe->fail_lock = false;
  rig.probe->fail_load = true;
  auto unread = rig.store->writeTransaction(Writes(first));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().Text(), "hostactivation: load: probe: load failed");
}

}  // namespace
}  // namespace kiv::p2p::hostactivation
