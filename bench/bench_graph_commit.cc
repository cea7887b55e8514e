// One local change of a managed graph vault against the plain vault write it stands on, printed
// as the ratio of one run: a transaction of 3 changed profiles over a library of 1,000 profiles
// (prepare: the stored graph and repository as the last change checked them, stamp, encode, check
// the changed entries and the new pending entries, fingerprints; apply: copy, capacity, whole-set
// validation, persist, read-back and compare) against a bare durable::WriteFileAtomic of as many
// bytes as the managed vault file holds (the bytes the commit writes): the commit's floor, whatever
// the vault's own format costs. Both write in the same folder; rounds alternate. The fsyncs each
// side makes are counted and timed through base/durable's sync hook and printed apart, with the
// ratio of the two sides less their fsyncs beside the whole one, since on a busy disk the fsyncs
// dominate both and hide the rest. The prepare is held against its own floor: the two documents it
// produces (graph and repository) copied once and digested once, which any prepare that hands
// them on with their fingerprints must do. The former base, one vault::Store::Update of a legacy
// vault of the same record sizes, is printed beside them for reference.
// The ratios are the commit's time over the bare write's (1.0 = the commit costs no more than the
// bare atomic write of its bytes), the same less each side's fsyncs, and the prepare's over its
// floor. No aim is stated for them: the verdict lines print each ratio without a verdict. The
// commit encrypts, validates, reads back and compares the whole vault file, which the bare write
// does not. The changes follow one another in one process, as a user's edits do; the first
// change after opening reads the graph and repository whole. Every timed change takes the ordinary path: before it, untimed, the service acknowledges
// the oldest queued entries (an admitted install of the graph as it stands) and one other change
// of 3 profiles follows, so each timed change appends its 3 entries to a queue of 997 (never the
// full queue of 1,024, where a change appends nothing and sets "rescanRequired") and starts from
// the graph and repository the last change checked.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/json/lenient.h"
#include "clients/accountgraph/admitted.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/local.h"
#include "clients/accountgraph/records.h"
#include "clients/accountgraph/store.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/store.h"
#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "bench_syncs.h"
#include "bench_timing.h"

namespace {

using kiv::bench::Figure;
using kiv::bench::Interleave;
using kiv::bench::Median;
using kiv::bench::Paired;
using kiv::bench::PrintFileSystem;
using kiv::bench::PrintPaired;
using kiv::bench::Seconds;
using kiv::bench::SyncMeter;
using kiv::bench::SyncTally;

using namespace kiv;
using namespace kiv::clients;
using namespace kiv::clients::accountgraph;

ByteView View(std::string_view s) { return ByteView(reinterpret_cast<const std::byte*>(s.data()), s.size()); }

std::string Profile(int i, const std::string& name) {
  std::string id = "p-" + std::to_string(i);
  return R"({"id":")" + id + R"(","schemaVersion":1,"provider":"ssh","name":")" + name +
         R"(","folderId":null,"tags":["prod"],"favorite":false,"color":null,"icon":null,"notes":"bench host","target":{"kind":"direct","host":"host-)" +
         std::to_string(i) +
         R"(.example.org","port":22},"promptPolicy":"ifMissing","templateId":null,"settings":{},"session":{"reconnect":"auto","onClose":"close"},"automotive":{"exposed":false,"allowedActions":[]},"lastConnectedAt":null,"connectCount":0,"updatedAt":"","credential":{"credentialId":"cred-)" +
         std::to_string(i % 10) + R"("}})";
}

profile::SyncRecord Change(int i, const std::string& name) {
  profile::SyncRecord r;
  Status s = json::DecodeLenient(R"({"type":"profile","id":"p-)" + std::to_string(i) +
                                     R"(","revision":{"wallTime":"","counter":0,"actorId":""},"deleted":false,"doc":)" +
                                     Profile(i, name) + "}",
                                 r);
  if (!s) std::abort();
  return r;
}

// The bench's own state is not what it measures: stop with what went wrong.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench_graph_commit: %s\n", what);
  std::abort();
}

}  // namespace

int main() {
  // Both sides' large buffers come from a heap that neither maps anew nor gives back: with the
  // allocator's own moving thresholds, whether the plain write's buffers were fresh mappings (and
  // paid their page faults) depended on what the commit before it had allocated and freed, so the
  // faster the commit, the slower the plain write it was held against.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 64 << 20);
  char templ[] = "/tmp/kivbench.XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const std::string data = std::string(templ) + "/data";
  const std::string secret = "bench install secret";
  const std::string pass = "benchmark passphrase";
  ManagedOptions options;
  options.vault.kdf = crypto::Argon2idParams{.time_cost = 1, .memory_kib = 64, .lanes = 1, .length = 32};
  Result<LocalContext> context = NewLocalContext(data, View(secret));
  if (!context) return 1;
  Result<Access> access = CreateManagedGraph(*context, View(pass), EmptyGraph(context->ScopeKey()), options);
  if (!access) return 1;
  std::shared_ptr<managedGraphStore> store = *managedStoreForAccess(*access);
  // The library: 1,000 profiles, added in batches of 250.
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<profile::SyncRecord> records;
    for (int i = batch * 250; i < (batch + 1) * 250; ++i) records.push_back(Change(i, "host " + std::to_string(i)));
    Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(*store, records, std::nullopt);
    if (!plan || !(*access).Local->Apply(*plan)) return 1;
  }
  // The repository as stored.
  auto repository = [&]() -> managedRepositoryV2 {
    managedRepositoryV2 out;
    if (!store->Hold([&](vault::ManagedHold& hold) -> Status {
          vault::Records r = CopyRecords(hold.records());
          std::optional<std::string> text = RecordBytes(r, kRepositoryKey);
          Result<managedRepositoryV2> repo =
              text ? decodeManagedRepository(*text, RecordBytes(r, kBaselineBodyKey), store->scopeKey)
                   : Result<managedRepositoryV2>(Fail(Error::New("no repository")));
          vault::WipeRecords(r);
          if (!repo) return Fail(repo.error());
          out = std::move(*repo);
          return Ok();
        })) {
      Die("the repository does not read");
    }
    return out;
  };
  // Room for the next timed change, made untimed: the service acknowledges all but the newest 994
  // queued entries, then profiles 4 to 6 change (the queue holds 997).
  const std::string blob =
      R"({"v":1,"generatedAt":"2026-03-02T10:00:00.000Z","deviceId":"bench","libraryVersion":1,"records":[]})";
  std::uint64_t baseline_generation = 0;
  int room_round = 0;
  auto make_room = [&] {
    const managedRepositoryV2 before = repository();
    if (before.RescanRequired || before.Pending.size() < 995) Die("the queue is not as the last round left it");
    Result<GraphV2> graph = (*access).Store->Graph();
    if (!graph) Die("the graph does not read");
    Result<NativeAdmittedOperation> op =
        beginManagedAdmitted(*store, graph->GraphGeneration, before.Pending.back().Sequence);
    if (!op) Die("the acknowledgement does not begin");
    op->SetAcknowledgeThrough(before.Pending[before.Pending.size() - 995].Sequence);
    NativeBaselineInstall baseline;
    baseline.ETag = "bench-" + std::to_string(++baseline_generation);
    baseline.Generation = baseline_generation;
    baseline.ConfigEpoch = 1;
    baseline.Body.assign(reinterpret_cast<const std::byte*>(blob.data()),
                         reinterpret_cast<const std::byte*>(blob.data()) + blob.size());
    Result<VerifiedAdmittedSnapshot> ack = prepareManagedAdmitted(*store, *op, {op->CapturedGraph(), baseline});
    if (!ack || !(*access).Admitted->Apply(*ack)) Die("the acknowledgement does not install");
    ++room_round;
    std::vector<profile::SyncRecord> other = {Change(4, "u" + std::to_string(room_round)),
                                              Change(5, "u" + std::to_string(room_round)),
                                              Change(6, "u" + std::to_string(room_round))};
    Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(*store, other, std::nullopt);
    if (!plan || !(*access).Local->Apply(*plan)) Die("the untimed change does not apply");
    const managedRepositoryV2 after = repository();
    if (after.RescanRequired || after.Pending.size() != 997) Die("the untimed change did not queue its 3 entries");
  };
  // The state every timed change leaves: the queue at 1,000 with a baseline, as sized below.
  make_room();
  {
    std::vector<profile::SyncRecord> three = {Change(1, "r0"), Change(2, "r0"), Change(3, "r0")};
    Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(*store, three, std::nullopt);
    if (!plan || !(*access).Local->Apply(*plan)) return 1;
  }
  // A legacy vault beside it with records of the same sizes.
  vault::Records sizes;
  if (!store->Hold([&](vault::ManagedHold& hold) {
        sizes = CopyRecords(hold.records());
        return Ok();
      })) {
    return 1;
  }
  const std::string plain_dir = std::string(templ) + "/plain";
  if (!vault::privatefile::PreparePrivateDirectory(plain_dir)) return 1;
  Result<std::unique_ptr<vault::Store>> plain = vault::Store::Create(plain_dir + "/credentials.vault", View(pass), options.vault);
  if (!plain) return 1;
  // The plain records stand where the graph and repository stand among the managed ones, so the
  // timed write replaces the records of those sizes and both files stay the same size.
  std::size_t graph_size = 0, repository_size = 0, total = 0;
  std::string graph_plain, repository_plain;
  if (!(*plain)->Update([&](vault::Tx& tx) -> Status {
        int n = 0;
        for (const auto& [key, value] : sizes) {
          total += value.bytes.size();
          const std::string name = "plain/" + std::to_string(n++);
          if (key == kGraphKey) graph_size = value.bytes.size(), graph_plain = name;
          if (key == kRepositoryKey) repository_size = value.bytes.size(), repository_plain = name;
          if (Status s = tx.Put(name, Bytes(value.bytes.size(), std::byte{'x'})); !s) return s;
        }
        return Ok();
      })) {
    return 1;
  }
  vault::WipeRecords(sizes);
  if (graph_plain.empty() || repository_plain.empty()) Die("the managed vault holds no graph or repository");
  std::printf("library of 1,000 profiles, 1,000 entries queued: graph %zu bytes, repository %zu bytes, %zu bytes of "
              "records\n",
              graph_size, repository_size, total);
  PrintFileSystem(data);

  // The bare write's file, of the managed vault file's size as it stands (both stay that size).
  struct stat managed_now {};
  if (stat(context->Path().c_str(), &managed_now) != 0) Die("the managed vault file does not stat");
  const std::string bare_path = std::string(templ) + "/bare";
  SyncMeter::Start();

  int round = 0;
  std::vector<double> prepare_s, apply_s, floor_s, update_s;
  std::vector<double> commit_sync_s, bare_sync_s, commit_less_s, bare_less_s;
  std::int64_t commit_syncs = 0, bare_syncs = 0;
  const Paired commit = Interleave(
      2, 15,
      [&] {
        // The same number of bytes, made before the clock starts as the commit's records are.
        const Bytes bytes(static_cast<std::size_t>(managed_now.st_size), std::byte(round & 0xff));
        (void)SyncMeter::Take();
        const double whole = Seconds([&] {
          if (!durable::WriteFileAtomic(bare_path, ByteView(bytes))) Die("the bare write fails");
        });
        const SyncTally t = SyncMeter::Take();
        bare_sync_s.push_back(t.seconds);
        bare_less_s.push_back(whole - t.seconds);
        bare_syncs = t.syncs;
        // The former base, untimed against the commit: a legacy vault's update of the same records.
        const Bytes graph_value(graph_size, std::byte(round & 0xff));
        const Bytes repository_value(repository_size, std::byte(round & 0xff));
        update_s.push_back(Seconds([&] {
          if (!(*plain)->Update([&](vault::Tx& tx) -> Status {
                if (Status s = tx.Put(graph_plain, ByteView(graph_value)); !s) return s;
                return tx.Put(repository_plain, ByteView(repository_value));
              })) {
            std::abort();
          }
        }));
        (void)SyncMeter::Take();
        return whole;
      },
      [&] {
        make_room();
        ++round;
        std::vector<profile::SyncRecord> three = {Change(1, "r" + std::to_string(round)),
                                                  Change(2, "r" + std::to_string(round)),
                                                  Change(3, "r" + std::to_string(round))};
        double prepared = 0;
        std::string produced_graph, produced_repository;
        (void)SyncMeter::Take();
        const double whole = Seconds([&] {
          Result<VerifiedLocalChangeSet> plan;
          prepared = Seconds([&] { plan = prepareManagedLocal(*store, three, std::nullopt); });
          if (!plan || !(*access).Local->Apply(*plan)) Die("the timed change does not apply");
        });
        const SyncTally t = SyncMeter::Take();
        commit_sync_s.push_back(t.seconds);
        commit_less_s.push_back(whole - t.seconds);
        commit_syncs = t.syncs;
        prepare_s.push_back(prepared);
        apply_s.push_back(whole - prepared);
        // The timed change appended its 3 entries.
        const managedRepositoryV2 after = repository();
        if (after.RescanRequired || after.Pending.size() != 1000) Die("the timed change did not queue its 3 entries");
        // The prepare's floor on the documents this change produced: one copy and one digest each.
        if (!store->Hold([&](vault::ManagedHold& hold) {
              vault::Records r = CopyRecords(hold.records());
              produced_graph = std::string(AsText(r.at(std::string(kGraphKey)).bytes.View()));
              produced_repository = std::string(AsText(r.at(std::string(kRepositoryKey)).bytes.View()));
              vault::WipeRecords(r);
              return Ok();
            })) {
          Die("the produced documents do not read");
        }
        floor_s.push_back(Seconds([&] {
          std::string g = produced_graph, r = produced_repository;
          const auto digests = crypto::Sha256Pair(AsBytes(g), AsBytes(r));
          // Kept: the compiler may not drop the copies or the digests.
          asm volatile("" : : "g"(&digests), "g"(g.data()), "g"(r.data()) : "memory");
        }));
        return whole;
      });
  // The warm-up's rounds left out, as Interleave leaves them out of the whole.
  const Paired less_syncs = kiv::bench::PairRounds(bare_less_s, commit_less_s, 2);
  const Paired prepare_floor = kiv::bench::PairRounds(floor_s, prepare_s, 2);
  for (auto* v : {&prepare_s, &apply_s, &floor_s, &update_s, &commit_sync_s, &bare_sync_s}) {
    v->erase(v->begin(), v->begin() + 2);
  }
  // The whole-document steps a commit no longer makes, timed alone on the graph and repository as
  // they now stand: the first change after opening makes them, and each did before the store kept
  // what the last change checked.
  std::string graph_bytes, repository_bytes;
  std::optional<std::string> baseline_body;
  if (!store->Hold([&](vault::ManagedHold& hold) {
        vault::Records r = CopyRecords(hold.records());
        graph_bytes = std::string(AsText(r.at("graph/v2").bytes.View()));
        repository_bytes = std::string(AsText(r.at("sync/v1/repository").bytes.View()));
        baseline_body = RecordBytes(r, kBaselineBodyKey);
        vault::WipeRecords(r);
        return Ok();
      })) {
    return 1;
  }
  const std::string scope = context->ScopeKey();
  Result<GraphV2> decoded = Decode(graph_bytes, scope);
  if (!decoded) return 1;
  auto stage = [](auto&& f) {
    std::vector<double> v;
    for (int i = 0; i < 15; ++i) v.push_back(Seconds(f));
    return Median(v) * 1e3;
  };
  const double decode_ms = stage([&] {
    if (!Decode(graph_bytes, scope)) Die("the graph does not decode");
  });
  const double encode_ms = stage([&] {
    if (!Encode(scope, *decoded)) Die("the graph does not encode");
  });
  const double repository_ms = stage([&] {
    if (!decodeManagedRepository(repository_bytes, baseline_body, scope)) Die("the repository does not decode");
  });
  std::printf("the commit's halves (medians): prepareManagedLocal %.1f ms, LocalTx::Apply %.1f ms\n",
              Median(prepare_s) * 1e3, Median(apply_s) * 1e3);
  std::printf("fsyncs: the commit %lld a change, %.2f ms of them (median); the bare write %lld, %.2f ms (median)\n",
              static_cast<long long>(commit_syncs), Median(commit_sync_s) * 1e3, static_cast<long long>(bare_syncs),
              Median(bare_sync_s) * 1e3);
  std::printf("for reference, the former base: vault::Store::Update of the same records %.1f ms (median)\n",
              Median(update_s) * 1e3);
  std::printf("of which, each alone: graph Decode %.1f ms, graph Encode (with its check) %.1f ms, "
              "repository decode %.1f ms\n",
              decode_ms, encode_ms, repository_ms);
  // Both sides wrote files of the same size throughout: the plain file as the rounds left it against
  // the managed one (their record names differ by a few bytes each).
  struct stat managed_file {}, plain_file {};
  if (stat(context->Path().c_str(), &managed_file) != 0 ||
      stat((plain_dir + "/credentials.vault").c_str(), &plain_file) != 0) {
    Die("the vault files do not stat");
  }
  std::printf("vault files after the rounds: managed %lld bytes, plain %lld bytes\n",
              static_cast<long long>(managed_file.st_size), static_cast<long long>(plain_file.st_size));
  if (plain_file.st_size > managed_file.st_size + 4096 || managed_file.st_size > plain_file.st_size + 4096) {
    Die("the plain vault file is not the size of the managed one");
  }
  (*plain)->Close();
  (*access).Store->Close();
  PrintPaired("graph commit of 3 changes", "prepareManagedLocal + LocalTx::Apply",
              "durable::WriteFileAtomic of the vault file's bytes", commit, Figure::kSeconds, "the bare atomic write");
  PrintPaired("the same, less each side's fsyncs", "commit less fsyncs", "bare write less fsyncs", less_syncs,
              Figure::kSeconds, "the commit's own work costs what the bare write's does");
  PrintPaired("the prepare against its floor", "prepareManagedLocal", "copy + SHA-256 of the two documents",
              prepare_floor, Figure::kSeconds, "the prepare does nothing but hand on its bytes");
  kiv::bench::PrintLoad();
  constexpr kiv::bench::Aim kAim = kiv::bench::NoAim();  // none stated for any of the three
  kiv::bench::PrintVerdict("graph commit / bare atomic write", kAim, commit, Figure::kSeconds, "commit", "bare write");
  kiv::bench::PrintVerdict("the same less each side's fsyncs", kAim, less_syncs, Figure::kSeconds, "commit",
                           "bare write");
  kiv::bench::PrintVerdict("prepare / its floor", kAim, prepare_floor, Figure::kSeconds, "prepare", "floor");
  std::string cleanup = std::string("rm -rf ") + templ;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
