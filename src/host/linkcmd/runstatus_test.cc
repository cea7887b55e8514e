// The run's status record: what a reader accepts, the phase it stands for, and the writer's
// file and counts.
#include "host/linkcmd/runstatus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/durable/durable.h"
#include "base/durable/test_dir.h"
#include "platform/process/process.h"

namespace kiv::host::linkcmd {
namespace {

using durable::testing::TestDir;

RunStatus Sample() {
  RunStatus s;
  s.pid = 4242;
  s.start = 987654;
  s.host_id = "h-abc";
  s.registered = true;
  s.connections = 2;
  s.paired_devices = 1;
  s.updated_unix = 1798000000;
  return s;
}

TEST(RunStatusRecord, RoundTripsAndRefusesWhatIsNoRecord) {
  const RunStatus s = Sample();
  const std::string text = EncodeRunStatus(s);
  EXPECT_EQ(text,
            R"({"v":1,"pid":4242,"start":987654,"hostId":"h-abc","registered":true,"waitingForPairing":false,)"
            R"("connections":2,"pairedDevices":1,"updated":1798000000})");
  Result<RunStatus> back = DecodeRunStatus(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, s);

  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string refused[] = {
      "",
      text.substr(0, text.size() / 2),
      text + "x",
      with(R"("v":1)", R"("v":2)"),
      with(R"("pid":4242)", R"("pid":0)"),
      with(R"("connections":2)", R"("connections":-1)"),
      with(R"("connections":2)", R"("connections":1025)"),
      with(R"("connections":2)", R"("connections":"2")"),
      with(R"("registered":true,)", ""),
      with(R"("registered":true)", R"("registered":1)"),
      with(R"("updated")", R"("extra":0,"updated")"),
      "[]",
  };
  for (const std::string& t : refused) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(DecodeRunStatus(t));
  }
  EXPECT_TRUE(DecodeRunStatus(with(R"("connections":2)", R"("connections":1024)")));
}

TEST(RunStatusRecord, PhaseFollowsTheRuntimeReport) {
  struct Case {
    bool registered, waiting;
    uint64_t connections;
    std::string_view phase;
  };
  const Case cases[] = {
      {false, false, 0, "registering"}, {true, false, 0, "ready"},  {true, false, 3, "connected"},
      {false, true, 0, "waiting-for-pairing"}, {false, false, 1, "registering"},
  };
  for (const Case& c : cases) {
    RunStatus s;
    s.registered = c.registered;
    s.waiting_for_pairing = c.waiting;
    s.connections = c.connections;
    EXPECT_EQ(RunStatusPhase(s), c.phase);
  }
}

TEST(RunStatusRecord, MissingCorruptAndLinkedRecordsAreSaidAsSuch) {
  TestDir dir;
  Result<RunStatus> missing = ReadRunStatus(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no status record " + (dir / "run-status.json")), std::string::npos)
      << missing.error().Text();

  std::ofstream(dir / "run-status.json") << R"({"v":1,"pid":)";
  Result<RunStatus> corrupt = ReadRunStatus(dir.path());
  ASSERT_FALSE(corrupt);
  EXPECT_NE(corrupt.error().Text().find("is corrupt"), std::string::npos) << corrupt.error().Text();

  TestDir other;
  std::ofstream(other / "run-status.json") << EncodeRunStatus(Sample());
  ASSERT_TRUE(ReadRunStatus(other.path()));
  ASSERT_EQ(::unlink((dir / "run-status.json").c_str()), 0);
  ASSERT_EQ(::symlink((other / "run-status.json").c_str(), (dir / "run-status.json").c_str()), 0);
  Result<RunStatus> linked = ReadRunStatus(dir.path());
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().Text().find("cannot be read"), std::string::npos) << linked.error().Text();
}

// A record speaks for a live process of its own owner only: one naming a process that has ended
// (or whose id now names another, later process) and one that another user wrote about a process
// not theirs are refused, never read as the run's counts.
TEST(RunStatusRecord, OnlyTheLiveProcessOfTheRecordsOwnerIsTheRun) {
  Result<uint64_t> start = platform::ReadStartTick(::getpid());
  ASSERT_TRUE(start) << start.error().Text();
  RunStatus mine = Sample();
  mine.pid = ::getpid();
  mine.start = *start;
  RunStatus reused = mine;
  reused.start = *start + 1;
  // A record whose owner is not the named process's user: as root, this process's record given to
  // nobody; otherwise this user's record naming process 1 (root's).
  RunStatus foreign = mine;
  std::optional<uid_t> chown_to;
  if (::geteuid() == 0) {
    chown_to = 65534;
  } else {
    Result<uint64_t> init_start = platform::ReadStartTick(1);
    ASSERT_TRUE(init_start) << init_start.error().Text();
    foreign.pid = 1;
    foreign.start = *init_start;
  }
  const uid_t owner = chown_to.value_or(::geteuid());
  struct Case {
    const char* name;
    RunStatus record;
    std::optional<uid_t> chown_to;
    std::string refused;  // empty: read as the run's
  };
  const Case cases[] = {
      {"own live process", mine, std::nullopt, ""},
      {"id given to a later process", reused, std::nullopt, "has ended"},
      {"written by another user", foreign, chown_to, "is not the run's: it belongs to uid " + std::to_string(owner)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    std::ofstream(dir / "run-status.json") << EncodeRunStatus(c.record);
    if (c.chown_to) {
      ASSERT_EQ(::chown((dir / "run-status.json").c_str(), *c.chown_to, *c.chown_to), 0);
    }
    Result<RunStatus> s = ReadLiveRunStatus(dir.path());
    if (c.refused.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(*s, c.record);
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().Text().find(c.refused), std::string::npos) << s.error().Text();
    }
  }
}

// Counts the durable layer's syncs (file or folder) while it stands.
std::atomic<int> syncs_seen{0};
class CountSyncs {
 public:
  CountSyncs() {
    syncs_seen = 0;
    durable::internal::SetSyncObserverForTest([](durable::internal::SyncPoint point, std::string_view) {
      if (point == durable::internal::SyncPoint::kBeforeFileSync || point == durable::internal::SyncPoint::kBeforeFolderSync) {
        ++syncs_seen;
      }
    });
  }
  ~CountSyncs() { durable::internal::SetSyncObserverForTest(nullptr); }
  int seen() const { return syncs_seen.load(); }
};

TEST(RunStatusWriter, WritesTheOwnersRecordAtEachChange) {
  TestDir dir;
  uint64_t paired = 0;
  int errors = 0;
  RunStatusWriter w(dir.path(), "h-1", [&]() -> Result<uint64_t> { return paired; },
                    [&](const Error&) { ++errors; });
  w.Write();
  Result<RunStatus> s = ReadRunStatus(dir.path());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->pid, static_cast<int64_t>(::getpid()));
  EXPECT_NE(s->start, 0u);
  EXPECT_EQ(s->host_id, "h-1");
  EXPECT_EQ(RunStatusPhase(*s), "registering");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "run-status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Each observation that changes the report is in the record once it returns: durably written
  // (file and folder synced) but for a change of the live connections alone, which only replaces
  // the record.
  struct Step {
    std::string_view kind;
    uint64_t connections;
    bool registered;
    bool synced;
  };
  const Step steps[] = {
      {"registered", 0, true, true},          {"client-open", 1, true, false},   {"client-open", 2, true, false},
      {"stream-stage", 2, true, false},       {"client-closed", 1, true, false}, {"registration-lost", 1, false, true},
      {"registered", 1, true, true},          {"client-closed", 0, true, false}, {"client-closed", 0, true, false},
      {"cohort-denied", 0, false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.kind);
    {
      CountSyncs syncs;
      w.Observe(step.kind);
      EXPECT_EQ(syncs.seen() > 0, step.synced) << syncs.seen();
    }
    s = ReadRunStatus(dir.path());
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->connections, step.connections);
    EXPECT_EQ(s->registered, step.registered);
  }
  paired = 3;
  w.SetWaitingForPairing(true);
  s = ReadRunStatus(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->paired_devices, 3u);
  EXPECT_EQ(RunStatusPhase(*s), "waiting-for-pairing");
  EXPECT_EQ(errors, 0);

  // A folder it cannot write in is reported, not thrown.
  RunStatusWriter gone(dir / "missing", "h-1", nullptr, [&](const Error&) { ++errors; });
  gone.Write();
  EXPECT_EQ(errors, 1);
}

// The count is asked again only when the store's bytes are not those last counted: none there
// (each time), other bytes (even of the same size, or the same file written in place), or after a
// count that failed; the same bytes written again keep the count.
TEST(PairedCountKeeper, CountsAgainOnlyWhenTheStoreHasChanged) {
  TestDir dir;
  const std::string store = dir / "paired.json";
  uint64_t devices = 0;
  bool refuse = false;
  PairedCountKeeper keeper(store, [&]() -> Result<uint64_t> {
    if (refuse) return Fail(Error::New("refused"));
    return devices;
  });
  auto put = [&](const std::string& text) {
    ASSERT_TRUE(durable::WriteFileAtomic(store, ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size())));
  };
  auto append = [&](const std::string& text) { std::ofstream(store, std::ios::app) << text; };
  struct Step {
    const char* name;
    std::function<void()> change;
    uint64_t devices;
    bool refuse;
    uint64_t want;
    uint64_t counts;  // after the step
  };
  const Step steps[] = {
      {"no store", [] {}, 0, false, 0, 1},
      {"still none", [] {}, 0, false, 0, 2},
      {"a store", [&] { put("{\"a\":1}"); }, 1, false, 1, 3},
      {"the same store", [] {}, 2, false, 1, 3},
      {"the same bytes written again", [&] { put("{\"a\":1}"); }, 2, false, 1, 3},
      {"replaced, same size", [&] { put("{\"b\":2}"); }, 2, false, 2, 4},
      {"written in place", [&] { append(" "); }, 3, false, 3, 5},
      {"a failed count", [&] { put("{\"c\":3}"); }, 3, true, 0, 6},
      {"counted after the failure", [] {}, 4, false, 4, 7},
      {"kept after it", [] {}, 5, false, 4, 7},
      {"removed", [&] { ::unlink(store.c_str()); }, 0, false, 0, 8},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    devices = step.devices;
    refuse = step.refuse;
    Result<uint64_t> n = keeper();
    EXPECT_EQ(static_cast<bool>(n), !step.refuse);
    if (n) {
      EXPECT_EQ(*n, step.want);
    }
    EXPECT_EQ(keeper.counts(), step.counts);
  }
}

}  // namespace
}  // namespace kiv::host::linkcmd
