#include "clients/accountgraph/records.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/encoding/encoding.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/graph_testing.h"
#include "clients/profile/metadata.h"
#include "clients/profile/records_testing.h"
#include "contract/boundary/bounded_scan.h"

namespace kiv::clients::accountgraph {
namespace {

using testing::kScope;

Time At(std::string_view text) {
  Result<Time> t = timefmt::Parse(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Time();
}

TEST(RevisionClock, SameMillisecondClockBackAndRealTimePassing) {
  managedRepositoryV2 repo;
  Result<profile::Revision> first = nextManagedRevision(repo, "actor", At("2026-03-02T10:00:00.123456Z"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->WallTime, "2026-03-02T10:00:00.123Z");
  EXPECT_EQ(first->Counter, 0);
  EXPECT_EQ(first->ActorID, "actor");
  // The same millisecond: same wall time, counter + 1.
  Result<profile::Revision> same = nextManagedRevision(repo, "actor", At("2026-03-02T10:00:00.123999Z"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->WallTime, "2026-03-02T10:00:00.123Z");
  EXPECT_EQ(same->Counter, 1);
  // The wall clock set back by an hour: the last wall time again, counter + 1.
  Result<profile::Revision> back = nextManagedRevision(repo, "actor", At("2026-03-02T09:00:00.500Z"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->WallTime, "2026-03-02T10:00:00.123Z");
  EXPECT_EQ(back->Counter, 2);
  // Real time passes the stored wall time: counter 0 again.
  Result<profile::Revision> later = nextManagedRevision(repo, "actor", At("2026-03-02T10:00:00.124Z"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->WallTime, "2026-03-02T10:00:00.124Z");
  EXPECT_EQ(later->Counter, 0);
  EXPECT_EQ(repo.Clock.LastWallTime, std::optional<std::string>("2026-03-02T10:00:00.124Z"));
}

TEST(RevisionClock, CounterAtTheLimitIssuesOnceThenRefusesUntilTimePasses) {
  managedRepositoryV2 repo;
  repo.Clock.LastWallTime = "2026-03-02T10:00:00.000Z";
  repo.Clock.Counter = kMaxJsonInteger - 1;
  Result<profile::Revision> last = nextManagedRevision(repo, "a", At("2026-03-02T10:00:00.000Z"));
  ASSERT_TRUE(last);
  EXPECT_EQ(static_cast<std::uint64_t>(last->Counter), kMaxJsonInteger);
  managedClockV2 before = repo.Clock;
  Result<profile::Revision> over = nextManagedRevision(repo, "a", At("2026-03-02T10:00:00.000Z"));
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrUnavailable()));
  EXPECT_EQ(repo.Clock, before);
  EXPECT_TRUE(nextManagedRevision(repo, "a", At("2026-03-02T10:00:00.001Z")));
}

TEST(RevisionClock, FollowsTheFakeClock) {
  FakeClock clock(At("2026-03-02T10:00:00.000Z"));
  managedRepositoryV2 repo;
  ASSERT_TRUE(nextManagedRevision(repo, "a", clock.Now()));
  clock.Advance(std::chrono::milliseconds(5));
  Result<profile::Revision> r = nextManagedRevision(repo, "a", clock.Now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->WallTime, "2026-03-02T10:00:00.005Z");
  EXPECT_EQ(r->Counter, 0);
}

TEST(SyncRecordFields, RefusesOtherThanOneKindOfItsOwnType) {
  profile::SyncRecord two;
  two.Folder.emplace(testing::Folder("f1"));
  two.Tag.emplace(testing::Tag("t1"));
  EXPECT_FALSE(syncRecordFields(two));
  profile::SyncRecord none;
  EXPECT_FALSE(syncRecordFields(none));
  profile::SyncRecord typed;
  typed.Folder.emplace(testing::Folder("f1"));
  typed.Folder->Type = "tag";
  EXPECT_FALSE(syncRecordFields(typed));
  profile::SyncRecord long_id;
  long_id.Folder.emplace(testing::Folder(std::string(256, 'x')));
  EXPECT_FALSE(syncRecordFields(long_id));
  profile::SyncRecord ok;
  ok.Folder.emplace(testing::Folder(std::string(255, 'x')));
  Result<RecordFields> f = syncRecordFields(ok);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, "folder");
}

TEST(SyncRecordFields, RecordAtAndContentWithoutRevision) {
  GraphV2 g = EmptyGraph(kScope);
  (*g.Records.Tags)["work"] = testing::Tag("work");
  FoundRecord found = recordAt("tag", "work", g);
  ASSERT_TRUE(found.found);
  ASSERT_TRUE(found.record.Tag);
  EXPECT_FALSE(recordAt("tags", "work", g).found);
  EXPECT_FALSE(recordAt("tag", "play", g).found);
  // The same tag stamped at another time is equal in content.
  profile::SyncRecord later;
  later.Tag.emplace(testing::Tag("work", "2026-04-01T00:00:00.000Z"));
  later.Tag->Revision.Counter = 9;
  Result<profile::SyncRecord> a = recordWithoutRevision(found.record);
  Result<profile::SyncRecord> b = recordWithoutRevision(later);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->Tag->Doc.value().UpdatedAt, "");
  // The profile's updatedAt is reached through its metadata.
  profile::SyncRecord p;
  p.Profile.emplace(testing::SshProfile());
  ASSERT_TRUE(setRecordUpdatedAt(p, "2027-01-01T00:00:00.000Z"));
  Result<std::string> bytes = EncodeSyncRecord(p);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find(R"("updatedAt":"2027-01-01T00:00:00.000Z")"), std::string::npos);
}

// Stamping in place against the profile module's metadata edit, over every profile form the
// fixtures hold: the same record, byte for byte; a union of no branch or two is refused as the
// edit refuses it.
TEST(SyncRecordFields, UpdatedAtStampedInPlaceAgreesWithTheMetadataEdit) {
  const std::string stamp = "2027-01-01T00:00:00.000Z";
  for (const char* file : {"profile-ssh.json", "profile-rdp.json", "profile-vnc.json", "profile-stream.json",
                           "profile-stream-v1.json", "profile-proxmox.json", "profile-avd.json",
                           "profile-windows365.json"}) {
    SCOPED_TRACE(file);
    profile::SyncRecord in_place;
    in_place.Profile.emplace(testing::Read<profile::ProfileSyncRecord>(
        R"({"type":"profile","id":"p","revision":{"wallTime":"2026-03-02T10:00:00.000Z","counter":0,"actorId":"a"},"deleted":false,"doc":)" +
        profile::Fixture(file) + "}"));
    ASSERT_TRUE(in_place.Profile->Doc.mutable_value());
    profile::SyncRecord edited = in_place;
    ASSERT_TRUE(setRecordUpdatedAt(in_place, stamp));
    ASSERT_TRUE(profile::EditSafeConnectionProfileMetadata(edited.Profile->Doc.mutable_value(),
                                                           [&](profile::SafeConnectionProfileMetadata& m) {
                                                             m.UpdatedAt = stamp;
                                                             return Ok();
                                                           }));
    EXPECT_EQ(in_place, edited);
    Result<std::string> a = EncodeSyncRecord(in_place);
    Result<std::string> b = EncodeSyncRecord(edited);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(a->find(R"("updatedAt":")" + stamp + R"(")"), std::string::npos);
  }
  profile::SyncRecord none;
  none.Profile.emplace(testing::SshProfile());
  none.Profile->Doc.mutable_value()->SSH.reset();
  EXPECT_FALSE(setRecordUpdatedAt(none, stamp));
  profile::SyncRecord two;
  two.Profile.emplace(testing::SshProfile());
  two.Profile->Doc.mutable_value()->VNC.emplace();
  EXPECT_FALSE(setRecordUpdatedAt(two, stamp));
  profile::SafeTemplate empty_template;
  profile::SyncRecord no_template;
  no_template.Template.emplace();
  no_template.Template->Doc = profile::Field<profile::SyncTemplate>(empty_template);
  EXPECT_FALSE(setRecordUpdatedAt(no_template, stamp));
}

std::string Repository(const std::string& pending, const std::string& clock = R"({"lastWallTime":"2026-03-02T10:00:00.000Z","counter":2})",
                       const std::string& baseline = "null", std::uint64_t next = 3) {
  return R"({"v":2,"scope":")" + kScope + R"(","actorId":"a","graphGeneration":5,"clock":)" + clock +
         R"(,"nextSequence":)" + std::to_string(next) + R"(,"pending":)" + pending +
         R"(,"rescanRequired":false,"baseline":)" + baseline + "}";
}
std::string Entry(int sequence, int generation, const std::string& wall = "2026-03-02T10:00:00.000Z", int counter = 1) {
  return R"({"sequence":)" + std::to_string(sequence) + R"(,"graphGeneration":)" + std::to_string(generation) +
         R"(,"record":{"type":"tag","id":"t","revision":{"wallTime":")" + wall + R"(","counter":)" +
         std::to_string(counter) + R"(,"actorId":"a"},"deleted":true,"doc":null}})";
}

TEST(ManagedRepository, NewRepositorySerialisesWithEmptyPendingAndNullBaseline) {
  vault::Records none;
  Result<managedRepositoryV2> repo = currentManagedRepository(none, kScope, "a");
  ASSERT_TRUE(repo);
  EXPECT_EQ(EncodeRepository(*repo),
            R"({"v":2,"scope":")" + kScope +
                R"(","actorId":"a","graphGeneration":0,"clock":{"lastWallTime":null,"counter":0},"nextSequence":0,"pending":[],"rescanRequired":false,"baseline":null})");
}

TEST(ManagedRepository, ChecksTable) {
  const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string empty_baseline = R"({"etag":"e","generation":1,"configEpoch":1,"digest":")" + empty_digest +
                                     R"(","empty":true,"acknowledgedThrough":0})";
  struct Case {
    const char* name;
    std::string repository;
    std::optional<std::string> body;
    bool ok;
  };
  std::vector<Case> cases = {
      {"two entries", Repository("[" + Entry(1, 1) + "," + Entry(2, 5) + "]"), std::nullopt, true},
      {"sequences 1, 1", Repository("[" + Entry(1, 1) + "," + Entry(1, 1) + "]"), std::nullopt, false},
      {"last beyond nextSequence", Repository("[" + Entry(4, 1) + "]"), std::nullopt, false},
      {"pending generation 0", Repository("[" + Entry(1, 0) + "]"), std::nullopt, false},
      {"pending generation beyond the repository's", Repository("[" + Entry(1, 6) + "]"), std::nullopt, false},
      {"stamped equal to the clock", Repository("[" + Entry(1, 1, "2026-03-02T10:00:00.000Z", 2) + "]"), std::nullopt, true},
      {"stamped later counter", Repository("[" + Entry(1, 1, "2026-03-02T10:00:00.000Z", 3) + "]"), std::nullopt, false},
      {"stamped later wall time", Repository("[" + Entry(1, 1, "2026-03-02T10:00:00.001Z", 0) + "]"), std::nullopt, false},
      {"null clock and a stamped entry", Repository("[" + Entry(1, 1) + "]", R"({"lastWallTime":null,"counter":0})"), std::nullopt, false},
      {"empty baseline without body", Repository("[]", R"({"lastWallTime":null,"counter":0})", empty_baseline), std::nullopt, true},
      {"empty baseline with body", Repository("[]", R"({"lastWallTime":null,"counter":0})", empty_baseline), std::string("{}"), false},
      {"no baseline with a body", Repository("[]"), std::string(""), false},
      {"baseline not empty, empty body",
       Repository("[]", R"({"lastWallTime":null,"counter":0})",
                  R"({"etag":"e","generation":1,"configEpoch":1,"digest":")" + empty_digest +
                      R"(","empty":false,"acknowledgedThrough":0})"),
       std::string(""), false},
      {"baseline body not a sync blob",
       Repository("[]", R"({"lastWallTime":null,"counter":0})",
                  R"({"etag":"e","generation":1,"configEpoch":1,"digest":"44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","empty":false,"acknowledgedThrough":0})"),
       std::string("{}"), false},
      {"acknowledged beyond nextSequence",
       Repository("[]", R"({"lastWallTime":null,"counter":0})",
                  R"({"etag":"e","generation":1,"configEpoch":1,"digest":")" + empty_digest +
                      R"(","empty":true,"acknowledgedThrough":4})"),
       std::nullopt, false},
      {"extra member", Repository("[]").insert(1, R"("foo":1,)"), std::nullopt, false},
      {"member spelled ActorId", [] { std::string r = Repository("[]"); r.replace(r.find("actorId"), 7, "ActorId"); return r; }(),
       std::nullopt, true},
      {"other scope", [] { std::string r = Repository("[]"); r.replace(r.find(kScope), 64, std::string(64, 'c')); return r; }(),
       std::nullopt, false},
      {"1 MiB + 1", [] { std::string r = Repository("[]"); r.insert(r.size() - 1, std::string((1u << 20) + 1 - r.size(), ' ')); return r; }(),
       std::nullopt, false},
      {"exactly 1 MiB", [] { std::string r = Repository("[]"); r.insert(r.size() - 1, std::string((1u << 20) - r.size(), ' ')); return r; }(),
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    Result<managedRepositoryV2> got = decodeManagedRepository(c.repository, c.body, kScope);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << (got ? "" : ": " + got.error().Text());
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrMalformed())) << c.name;
    }
  }
  EXPECT_FALSE(decodeManagedRepository(Repository("[]"), std::nullopt, std::string(64, 'A')));
}

// The repository's check when it continues a checked one reads again only the entries queued
// since: it refuses exactly what the whole check refuses, and gives its bytes and its value.
TEST(ManagedRepository, CheckedEncodingIsTheRepositoryCheck) {
  Result<managedRepositoryV2> start = decodeManagedRepository(Repository("[" + Entry(1, 1) + "," + Entry(2, 5) + "]"),
                                                              std::nullopt, kScope);
  ASSERT_TRUE(start);
  Result<CheckedRepository> known = EncodeCheckedRepository(*start, std::nullopt, kScope, nullptr);
  ASSERT_TRUE(known) << known.error().Text();
  EXPECT_EQ(known->bytes, EncodeRepository(*start));
  EXPECT_EQ(known->repository, *start);
  ASSERT_EQ(known->pending.size(), 2u);
  auto entry = [](int sequence, int generation, const std::string& wall = "2026-03-02T10:00:00.000Z", int counter = 1) {
    Result<managedPendingV2> p = strictDecode<managedPendingV2>(Entry(sequence, generation, wall, counter));
    EXPECT_TRUE(p);
    return p ? *p : managedPendingV2{};
  };
  struct Case {
    const char* name;
    std::function<void(managedRepositoryV2&)> change;
    std::optional<std::string> body = std::nullopt;
  };
  const Case cases[] = {
      {"nothing queued", [](managedRepositoryV2&) {}},
      {"one more entry", [&](managedRepositoryV2& r) { r.Pending.push_back(entry(3, 5)); }},
      {"two more and the clock on",
       [&](managedRepositoryV2& r) {
         r.Clock = {std::string("2026-03-02T10:00:00.001Z"), 0};
         r.NextSequence = 5;
         r.GraphGeneration = 6;
         r.Pending.push_back(entry(4, 6, "2026-03-02T10:00:00.001Z", 0));
         r.Pending.push_back(entry(5, 6, "2026-03-02T10:00:00.001Z", 0));
       }},
      {"a kept entry changed", [](managedRepositoryV2& r) { r.Pending[0].GraphGeneration = 2; }},
      {"the first entry acknowledged", [](managedRepositoryV2& r) { r.Pending.erase(r.Pending.begin()); }},
      // Refused, each for its own reason.
      {"a new entry not after the kept ones", [&](managedRepositoryV2& r) { r.Pending.push_back(entry(2, 5)); }},
      {"a new entry past nextSequence", [&](managedRepositoryV2& r) { r.Pending.push_back(entry(4, 5)); }},
      {"a new entry of a later generation", [&](managedRepositoryV2& r) { r.Pending.push_back(entry(3, 6)); }},
      {"a new entry later than the clock",
       [&](managedRepositoryV2& r) { r.Pending.push_back(entry(3, 5, "2026-03-02T10:00:00.005Z")); }},
      {"nextSequence back below a kept entry", [](managedRepositoryV2& r) { r.NextSequence = 1; }},
      {"the generation back below a kept entry's", [](managedRepositoryV2& r) { r.GraphGeneration = 4; }},
      {"the clock back below a kept entry",
       [&](managedRepositoryV2& r) {
         r.Clock = {std::string("2026-03-02T09:00:00.000Z"), 5};
         r.Pending.push_back(entry(3, 5, "2026-03-02T08:00:00.000Z", 0));
       }},
      {"the clock back to null", [](managedRepositoryV2& r) { r.Clock = {std::nullopt, 0}; }},
      {"another scope", [&](managedRepositoryV2& r) {
         r.Scope = std::string(64, 'c');
         r.Pending.push_back(entry(3, 5));
       }},
      {"a baseline body without a baseline", [&](managedRepositoryV2& r) { r.Pending.push_back(entry(3, 5)); },
       std::string("{}")},
  };
  for (const Case& c : cases) {
    managedRepositoryV2 changed = known->repository;
    c.change(changed);
    const std::string bytes = EncodeRepository(changed);
    Result<managedRepositoryV2> whole = decodeManagedRepository(bytes, c.body, kScope);
    CheckedRepository from = *known;
    from.body = c.body;
    Result<CheckedRepository> checked = EncodeCheckedRepository(changed, c.body, kScope, &from);
    ASSERT_EQ(static_cast<bool>(whole), static_cast<bool>(checked)) << c.name;
    if (!whole) {
      EXPECT_TRUE(Is(checked.error(), ErrMalformed())) << c.name;
      continue;
    }
    EXPECT_EQ(checked->bytes, bytes) << c.name;
    EXPECT_EQ(checked->repository, *whole) << c.name;
    EXPECT_EQ(checked->digest, crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size())))
        << c.name;
    ASSERT_EQ(checked->pending.size(), whole->Pending.size()) << c.name;
    for (std::size_t i = 0; i < whole->Pending.size(); ++i) {
      const auto& [at, size] = checked->pending[i];
      EXPECT_EQ(bytes.substr(at, size), json::EncodeRecord(whole->Pending[i], kRecordWrite)) << c.name << " " << i;
    }
  }
  // The same when the caller moved the kept entries out of the known repository instead of
  // copying them (so they are not compared again): each case whose first entries are the known
  // ones gives what the whole check gives.
  for (const Case& c : cases) {
    managedRepositoryV2 changed = known->repository;
    c.change(changed);
    if (changed.Pending.size() < known->repository.Pending.size() ||
        !std::equal(known->repository.Pending.begin(), known->repository.Pending.end(), changed.Pending.begin())) {
      continue;
    }
    const std::string bytes = EncodeRepository(changed);
    Result<managedRepositoryV2> whole = decodeManagedRepository(bytes, c.body, kScope);
    CheckedRepository from = *known;
    from.body = c.body;
    from.repository.Pending.clear();
    Result<CheckedRepository> checked = EncodeCheckedRepository(changed, c.body, kScope, &from, true);
    ASSERT_EQ(static_cast<bool>(whole), static_cast<bool>(checked)) << c.name;
    if (!whole) {
      EXPECT_TRUE(Is(checked.error(), ErrMalformed())) << c.name;
      continue;
    }
    EXPECT_EQ(checked->bytes, bytes) << c.name;
    EXPECT_EQ(checked->repository, *whole) << c.name;
    EXPECT_EQ(checked->pending.size(), whole->Pending.size()) << c.name;
  }
}

// The counts of the whole repository (array elements here) are the new entries' and the known
// ones' together: a new entry that passes alone is refused when the two pass the limit together,
// also two changes on from the whole check, and a repository within it is taken as the whole
// check takes it.
TEST(ManagedRepository, CheckedEncodingCountsTheKnownEntriesWithTheNew) {
  auto padded = [](int sequence, std::size_t elements) {
    std::string pad = "[";
    for (std::size_t i = 0; i < elements; ++i) pad += i == 0 ? "0" : ",0";
    std::string entry = Entry(sequence, 5);
    entry.replace(entry.rfind("\"doc\":null}"), 11, "\"doc\":null,\"pad\":" + pad + "]}");
    return entry;
  };
  auto entry = [&](int sequence, std::size_t elements) {
    Result<managedPendingV2> p = strictDecode<managedPendingV2>(padded(sequence, elements));
    EXPECT_TRUE(p);
    return p ? *p : managedPendingV2{};
  };
  Result<managedRepositoryV2> start = decodeManagedRepository(
      Repository("[" + padded(1, 30000) + "," + padded(2, 30000) + "]",
                 R"({"lastWallTime":"2026-03-02T10:00:00.000Z","counter":2})", "null", 6),
      std::nullopt, kScope);
  ASSERT_TRUE(start);
  Result<CheckedRepository> known = EncodeCheckedRepository(*start, std::nullopt, kScope, nullptr);
  ASSERT_TRUE(known) << known.error().Text();
  struct Step {
    std::size_t elements;  // of the entry queued next
    bool taken;
  };
  // 60,000 elements and a few kept: 5,400 more fit the 65,536, then 200 more do not.
  const Step steps[] = {{6000, false}, {5400, true}, {200, false}, {10, true}};
  CheckedRepository from = *known;
  int sequence = 3;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.elements);
    managedRepositoryV2 changed = from.repository;
    changed.Pending.push_back(entry(sequence, step.elements));
    const std::string bytes = EncodeRepository(changed);
    Result<managedRepositoryV2> whole = decodeManagedRepository(bytes, std::nullopt, kScope);
    ASSERT_EQ(static_cast<bool>(whole), step.taken);
    Result<CheckedRepository> checked = EncodeCheckedRepository(changed, std::nullopt, kScope, &from);
    ASSERT_EQ(static_cast<bool>(checked), step.taken);
    if (!checked) {
      EXPECT_TRUE(Is(checked.error(), ErrMalformed()));
      continue;
    }
    EXPECT_EQ(checked->bytes, bytes);
    EXPECT_EQ(checked->repository, *whole);
    from = std::move(*checked);
    ++sequence;
  }
}

// The whole repository is held to its byte and member limits too, though the entry queued next
// is far within them alone: from two known entries near the limit, an entry that takes the whole
// one past it is refused, one that takes it to it exactly is taken.
TEST(ManagedRepository, CheckedEncodingHoldsTheWholeToItsSizeAndMembers) {
  // An entry whose record carries a member "pad".
  auto with = [](int sequence, const std::string& pad) {
    std::string entry = Entry(sequence, 5);
    entry.replace(entry.rfind("\"doc\":null}"), 11, "\"doc\":null,\"pad\":" + pad + "}");
    return entry;
  };
  auto text = [](std::size_t n) { return "\"" + std::string(n, 'x') + "\""; };
  auto object = [](std::size_t n) {
    std::string pad = "{";
    for (std::size_t i = 0; i < n; ++i) pad += (i == 0 ? "\"m" : ",\"m") + std::to_string(i) + "\":0";
    return pad + "}";
  };
  // What the limit bounds in the bytes given.
  auto size = [](const std::string& bytes) { return static_cast<std::int64_t>(bytes.size()); };
  auto members = [](const std::string& bytes) {
    contract::boundary::BoundedStats stats;
    EXPECT_TRUE(contract::boundary::ScanBoundedJSON(bytes, {}, &stats));
    return stats.ObjectMembers;
  };
  struct Case {
    const char* name;
    std::function<std::string(std::size_t)> pad;  // a pad of n bytes or members
    std::function<std::int64_t(const std::string&)> measure;
    std::int64_t limit;
    std::size_t known;  // the pad of each known entry
  };
  const Case cases[] = {
      {"bytes", text, size, static_cast<std::int64_t>(kManagedEntryMaxBytes), 500000},
      {"object members", object, members, 65536, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<managedRepositoryV2> start =
        decodeManagedRepository(Repository("[" + with(1, c.pad(c.known)) + "," + with(2, c.pad(c.known)) + "]"),
                                std::nullopt, kScope);
    ASSERT_TRUE(start);
    Result<CheckedRepository> known = EncodeCheckedRepository(*start, std::nullopt, kScope, nullptr);
    ASSERT_TRUE(known) << known.error().Text();
    auto queued = [&](std::size_t n) {
      managedRepositoryV2 changed = known->repository;
      Result<managedPendingV2> p = strictDecode<managedPendingV2>(with(3, c.pad(n)));
      EXPECT_TRUE(p);
      if (p) changed.Pending.push_back(std::move(*p));
      return changed;
    };
    const std::int64_t base = c.measure(EncodeRepository(queued(0)));
    ASSERT_LT(base, c.limit);
    for (std::int64_t past : {1, 0}) {
      SCOPED_TRACE(past);
      managedRepositoryV2 changed = queued(static_cast<std::size_t>(c.limit - base + past));
      const std::string bytes = EncodeRepository(changed);
      ASSERT_EQ(c.measure(bytes), c.limit + past);
      Result<managedRepositoryV2> whole = decodeManagedRepository(bytes, std::nullopt, kScope);
      ASSERT_EQ(static_cast<bool>(whole), past == 0);
      Result<CheckedRepository> checked = EncodeCheckedRepository(changed, std::nullopt, kScope, &*known);
      ASSERT_EQ(static_cast<bool>(checked), past == 0);
      if (!checked) {
        EXPECT_TRUE(Is(checked.error(), ErrMalformed()));
        continue;
      }
      EXPECT_EQ(checked->bytes, bytes);
      EXPECT_EQ(checked->repository, *whole);
    }
  }
}

TEST(ManagedRepository, ValidSyncBlobBaselineAndForeignActor) {
  const std::string blob = R"({"v":1,"generatedAt":"2026-03-02T10:00:00.000Z","deviceId":"d1","libraryVersion":1,"records":[]})";
  crypto::Sha256Digest d = crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(blob.data()), blob.size()));
  std::string digest = encoding::HexEncode(ByteView(d));
  std::string repo = Repository("[]", R"({"lastWallTime":null,"counter":0})",
                                R"({"etag":"e","generation":1,"configEpoch":1,"digest":")" + digest +
                                    R"(","empty":false,"acknowledgedThrough":0})");
  Result<managedRepositoryV2> got = decodeManagedRepository(repo, blob, kScope);
  ASSERT_TRUE(got) << got.error().Text();
  vault::Records records;
  PutRecordBytes(records, kRepositoryKey, repo);
  PutRecordBytes(records, kBaselineBodyKey, blob);
  EXPECT_TRUE(currentManagedRepository(records, kScope, "a"));
  Result<managedRepositoryV2> other = currentManagedRepository(records, kScope, "b");
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrUnavailable()));
  // A malformed stored repository is unavailable to a local change, not malformed.
  PutRecordBytes(records, kRepositoryKey, "{}");
  EXPECT_TRUE(Is(currentManagedRepository(records, kScope, "a").error(), ErrUnavailable()));
}

TEST(Fingerprint, PresentEmptyAndAbsentDiffer) {
  vault::Records records;
  PutRecordBytes(records, "a", "");
  EXPECT_TRUE(Fingerprint(records, "a").present);
  EXPECT_FALSE(Fingerprint(records, "b").present);
  EXPECT_NE(Fingerprint(records, "a"), Fingerprint(records, "b"));
  PutRecordBytes(records, "b", "x");
  cloneRecordFingerprint before = Fingerprint(records, "b");
  PutRecordBytes(records, "b", "y");
  EXPECT_NE(Fingerprint(records, "b"), before);
}

}  // namespace
}  // namespace kiv::clients::accountgraph
