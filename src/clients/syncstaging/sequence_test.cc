// Random sequences of local edits (some made while the device clock runs ahead of the service),
// remote edits, pushes whose upload is lost or refused by the service's compare-and-swap, pulls,
// heads that disagree with a sent stage, and conflict resolutions, against a small service that
// keeps one head and a generation. Afterwards, with the clocks agreeing again, a few ordinary
// cycles must bring the device to rest: nothing staged, held, in conflict or left as a candidate,
// the device's graph equal to the service's head, and every record only this device edited holding
// its last local edit.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/records.h"
#include "clients/syncstaging/staging.h"
#include "clients/syncstaging/staging_testing.h"

namespace kiv::clients::syncstaging {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace dl = devicelibrary;

constexpr int kFolders = 4;
std::string Id(int k) { return "f" + std::to_string(k); }
std::string Key(int k) { return dl::IdentityKey("folder", Id(k)); }

std::string NameOf(const SyncRecord& r) {
  if (!r.Folder) return "?";
  if (RecordDeleted(r)) return "<deleted>";
  return r.Folder->Doc.value().Name;
}

// The service: one head per account, replaced whole by an upload made on the current generation.
struct Service {
  std::map<std::string, SyncRecord> records;
  std::uint64_t generation = 1;

  NativeBaselineInstall HeadNow() const {
    std::vector<SyncRecord> list;
    for (const auto& [key, r] : records) list.push_back(r);
    return Head(list, generation);
  }
};

class StagingSequence : public StagingTest {
 protected:
  Status Install(const NativeBaselineInstall& head) {
    return InstallDeviceHead(repo(), Context::Background(), std::string(kAccountA), std::string(kScope), true, head,
                             [this]() -> Result<std::string> { return "pulled-" + std::to_string(++ids_); });
  }
  std::map<std::string, SyncRecord> DeviceHead() {
    Result<std::map<std::string, SyncRecord>> r = dl::deviceRecords(Get().Graph.value());
    return r ? *r : std::map<std::string, SyncRecord>{};
  }
  std::string HandleOf(const std::string& key) {
    const DeviceCompartment c = Get();
    for (const dl::DeviceMapping& m : c.Mappings.value()) {
      if (m.Identity.Key() == key) return m.Handle;
    }
    return {};
  }

  // One local edit of folder k: renamed, or deleted, at device time `edited`.
  Status Edit(int k, const std::string& name, bool remove, DeviceTime edited) {
    return repo().transactGuarded(Context::Background(), Generation(), true, nullptr, [&](DeviceSnapshot& s) {
      DeviceCompartment& c = s.Compartments.mutable_value()->at(std::string(kAccountA));
      Result<std::map<std::string, SyncRecord>> head = dl::deviceRecords(c.Graph.value());
      if (!head) return Status(Fail(head.error()));
      std::optional<Revision> base;
      if (auto it = head->find(Key(k)); it != head->end()) base = RecordRevision(it->second);
      bool mapped = false;
      for (const dl::DeviceMapping& m : c.Mappings.value()) mapped |= m.Identity.Key() == Key(k);
      if (!mapped) MapOnly(c, "folder", Id(k));
      SyncRecord record = remove ? FolderTombstone(Id(k), {}) : Folder(Id(k), name, {});
      (*c.Candidates.mutable_value())[Key(k)] = Candidate(record, FormatDeviceTime(edited), s.Sequence, base);
      return dl::rebuildDeviceIndexes(c);
    });
  }

  // One push as the sync cycle runs it, at service time `now` with the device clock at `local`;
  // the upload is lost when `lose` is set. Every step's refusal ends the push, as in the cycle.
  void Push(Service& service, DeviceTime now, DeviceTime local, bool lose, std::string& log) {
    auto inspect = [now](const Context&) -> Result<DeviceStagingInspection> {
      return DeviceStagingInspection{std::string(kAccountA), std::string(kActor), 1, now};
    };
    ASSERT_TRUE(recoverDeviceClock(repo(), Context::Background(), local, inspect)) << log;
    ASSERT_TRUE(Stage(now)) << log;
    auto [blob, error] = DeviceOutbound(repo(), std::string(kAccountA), std::string(kActor), now);
    if (!error) {
      ASSERT_TRUE(Is(error.error(), ErrClockNeedsCorrection()) || Is(error.error(), ErrCapacityReached()))
          << error.error().Text() << log;
      log += "(" + error.error().Text() + ")";
      return;
    }
    ASSERT_TRUE(MarkDeviceSent(repo(), Context::Background(), std::string(kAccountA), blob)) << log;
    if (lose) {
      log += "(lost)";
      return;
    }
    const std::uint64_t base = Get().SourceSync.Baseline.value().Generation;
    if (base != service.generation) {
      log += "(refused)";
    } else {
      service.records.clear();
      for (const SyncRecord& r : blob.Records) service.records[RecordKey(r)] = r;
      ++service.generation;
    }
    Status pulled = Install(service.HeadNow());
    ASSERT_TRUE(pulled) << pulled.error().Text() << log;
  }

  void ResolveAll(bool keep_local_always, std::mt19937& rng, std::set<int>& remote_touched, std::string& log) {
    const std::vector<dl::DeviceConflict> conflicts = Get().Conflicts.value();
    for (const dl::DeviceConflict& x : conflicts) {
      bool keep_local = keep_local_always || rng() % 2 == 0;
      Status s = ResolveDeviceConflict(repo(), Context::Background(), std::string(kAccountA),
                                       HandleOf(x.Identity.Key()), keep_local, Generation());
      if (!s && s.error().Text() == ErrNewerLocalEdit().Text()) {
        keep_local = true;
        s = ResolveDeviceConflict(repo(), Context::Background(), std::string(kAccountA), HandleOf(x.Identity.Key()),
                                  true, Generation());
      }
      ASSERT_TRUE(s) << s.error().Text() << log;
      log += std::string(" resolve-") + (keep_local ? "local" : "remote") + x.Identity.ID;
      if (!keep_local) remote_touched.insert(std::stoi(x.Identity.ID.substr(1)));
    }
  }

  int ids_ = 0;
};

TEST_F(StagingSequence, RandomSequencesComeToRestOnTheServiceHead) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (seed > 1) {
      repo_.reset();
      SetUp();
    }
    Seed(Account());
    Service service;
    ASSERT_TRUE(Install(service.HeadNow()));
    std::mt19937 rng(seed);
    auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    std::chrono::milliseconds t{0};
    std::chrono::milliseconds skew{0};
    std::map<int, std::string> last_local;  // the last local edit's name ("<deleted>" for a deletion)
    std::set<int> remote_touched;           // edited by another writer or resolved for the service
    std::string log;
    std::uint64_t generation = Generation();
    int names = 0;
    for (int step = 0; step < 45; ++step) {
      t += std::chrono::seconds(1 + roll(40));
      const int k = roll(kFolders);
      switch (roll(8)) {
        case 0:
        case 1: {  // a local edit
          const std::map<std::string, SyncRecord> head = DeviceHead();
          const bool exists = head.count(Key(k)) && !RecordDeleted(head.at(Key(k)));
          const bool remove = exists && roll(5) == 0;
          const std::string name = "L" + std::to_string(++names);
          log += " edit" + std::to_string(k) + (remove ? "-delete" : "=" + name);
          ASSERT_TRUE(Edit(k, name, remove, Now(t + skew))) << log;
          last_local[k] = remove ? "<deleted>" : name;
          break;
        }
        case 2:
        case 3:
          log += " push";
          Push(service, Now(t), Now(t + skew), roll(4) == 0, log);
          break;
        case 4:
          log += " pull";
          ASSERT_TRUE(Install(service.HeadNow())) << log;
          break;
        case 5: {  // another writer
          const std::string name = "R" + std::to_string(++names);
          log += " remote" + std::to_string(k) + "=" + name;
          service.records[Key(k)] = Folder(Id(k), name, Rev(FormatDeviceTime(Now(t)), 0));
          ++service.generation;
          remote_touched.insert(k);
          break;
        }
        case 6: {  // the service answers a sent stage's revision with other content
          const DeviceCompartment now = Get();
          const auto& stages = now.Stages.value();
          auto it = stages.find(Key(k));
          if (it == stages.end() || !it->second.Sent) break;
          log += " disagree" + std::to_string(k);
          service.records[Key(k)] = Folder(Id(k), "Theirs", RecordRevision(it->second.Record));
          ++service.generation;
          remote_touched.insert(k);
          break;
        }
        case 7:
          if (roll(3) == 0) {
            skew = skew.count() ? 0ms : std::chrono::milliseconds(300s);
            log += skew.count() ? " clock-ahead" : " clock-back";
          } else {
            ResolveAll(false, rng, remote_touched, log);
          }
          break;
      }
      ASSERT_FALSE(HasFatalFailure()) << log;
      ASSERT_GE(Generation(), generation) << log;
      generation = Generation();
    }

    log += " | rest";
    skew = 0ms;
    for (int round = 0; round < 6; ++round) {
      t += 30s;
      ResolveAll(true, rng, remote_touched, log);
      Push(service, Now(t), Now(t), false, log);
      ASSERT_FALSE(HasFatalFailure()) << log;
    }
    const DeviceCompartment end = Get();
    EXPECT_TRUE(end.Candidates.value().empty()) << "candidates left:" << log;
    EXPECT_TRUE(end.Stages.value().empty()) << "stages left:" << log;
    EXPECT_TRUE(end.Conflicts.value().empty()) << "conflicts left:" << log;
    for (const auto& [key, text] : end.Holds.value()) ADD_FAILURE() << key << " held: " << text << log;
    EXPECT_EQ(DeviceHead(), service.records) << log;
    for (const auto& [k, name] : last_local) {
      if (remote_touched.count(k)) continue;
      auto it = service.records.find(Key(k));
      ASSERT_NE(it, service.records.end()) << Id(k) << " never reached the service:" << log;
      EXPECT_EQ(NameOf(it->second), name) << "the last local edit of " << Id(k) << " was lost:" << log;
    }
  }
}

}  // namespace
}  // namespace kiv::clients::syncstaging
