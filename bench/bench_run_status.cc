// The run's status record rewritten at a client's open or close, as the serving loop's task does
// it: the paired devices counted, then the record written. Before, the count was made afresh at
// each write (the store read, decoded and its ledgers verified under the host key) and the record
// written durably (file and folder synced); now the count is kept while the store's bytes stay
// the same (PairedCountKeeper) and a change of the live connections only replaces the record.
// Both sides work on one state folder holding a paired store of 8 devices, with client-open and
// client-closed in turn, 40 events a round, in interleaved rounds. Printed: the median time of an
// event on each side and the median of the rounds' ratios; then the count and the write each on
// their own; then the file system and the load.
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <cstdio>
#include <string>

#include "base/clock/clock.h"
#include "base/durable/durable.h"
#include "host/linkcmd/runstatus.h"
#include "host/linkruntime/runtime.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/ruri/hostaccess_testing.h"
#include "bench_timing.h"

namespace {

// The run's comparisons, for their verdict lines at its end.
kiv::bench::Verdicts verdicts;

using namespace kiv;
using kiv::bench::Figure;
using kiv::bench::Interleave;
using kiv::bench::Paired;
using kiv::bench::Seconds;

constexpr int kDevices = 8;
constexpr int kEvents = 40;
constexpr int kWarmup = 2;
constexpr int kRounds = 15;

ByteView View(const std::string& text) { return ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size()); }

}  // namespace

int main() {
  p2p::ruri::testing::HostFixture f;
  if (!f.Init()) {
    std::fprintf(stderr, "bench_run_status: the paired store could not be made\n");
    return 1;
  }
  // The host's one principal, with its devices enrolled one after another.
  const std::string principal = p2p::registry::testing::Principal(1);
  for (unsigned device = 1; device <= kDevices; ++device) {
    const p2p::registry::HostAccessEvent e = f.Enroll(principal, device);
    if (!f.store.CommitEnrollment(f.State(principal).Revision, "", e, "", {}) || !f.Ack(e)) {
      std::fprintf(stderr, "bench_run_status: device %u could not be enrolled\n", device);
      return 1;
    }
  }
  const std::string dir = f.dir.path();
  auto count = [&]() -> Result<uint64_t> {
    return host::linkruntime::PairedDeviceCount(dir, [&](const std::string&) -> Result<Secret> { return f.h.key.priv.Clone(); });
  };
  Result<uint64_t> devices = count();
  if (!devices || *devices != kDevices) {
    std::fprintf(stderr, "bench_run_status: the store does not count %d devices\n", kDevices);
    return 1;
  }

  // Before: what the writer did at each event, on the same record.
  const std::string record = dir + "/" + std::string(host::linkcmd::kRunStatusFile);
  host::linkcmd::RunStatus before;
  before.pid = 1;
  before.host_id = "h-bench";
  before.registered = true;
  bool failed = false;
  auto before_event = [&](int i) {
    Result<uint64_t> n = count();
    if (!n) failed = true;
    before.paired_devices = n ? *n : 0;
    before.connections = i % 2 == 0 ? 1 : 0;
    before.updated_unix = SystemClock().Now().UnixSeconds();
    const std::string text = host::linkcmd::EncodeRunStatus(before) + "\n";
    if (!durable::WriteFileAtomic(record, View(text), durable::FileOptions{0600})) failed = true;
  };
  // Now: the writer itself.
  host::linkcmd::RunStatusWriter writer(dir, "h-bench", host::linkcmd::PairedCountKeeper(dir + "/paired.json", count),
                                        [&](const Error&) { failed = true; });
  writer.Observe("registered");
  auto now_event = [&](int i) { writer.Observe(i % 2 == 0 ? "client-open" : "client-closed"); };

  auto per_event = [](auto&& event) {
    return [event] { return Seconds([&] {
                       for (int i = 0; i < kEvents; ++i) event(i);
                     }) / kEvents; };
  };
  const Paired whole = Interleave(kWarmup, kRounds, per_event(before_event), per_event(now_event));

  // The parts: the count, and the write of one record's text.
  host::linkcmd::PairedCountKeeper keeper(dir + "/paired.json", count);
  const Paired counts = Interleave(kWarmup, kRounds, per_event([&](int) { failed |= !count(); }),
                                   per_event([&](int) { failed |= !keeper(); }));
  const std::string text = host::linkcmd::EncodeRunStatus(before) + "\n";
  const Paired writes = Interleave(
      kWarmup, kRounds, per_event([&](int) { failed |= !durable::WriteFileAtomic(record, View(text), durable::FileOptions{0600}); }),
      per_event([&](int) { failed |= !durable::ReplaceFileUnsynced(record, View(text), durable::FileOptions{0600}); }));
  if (failed) {
    std::fprintf(stderr, "bench_run_status: a count or a write failed\n");
    return 1;
  }

  verdicts.PrintPaired("a client's open or close, per event", "now", "before", whole, Figure::kSeconds, "no change");
  verdicts.PrintPaired("the paired-device count", "kept", "afresh", counts, Figure::kSeconds, "no change");
  verdicts.PrintPaired("the record's write", "replaced", "durable", writes, Figure::kSeconds, "no change");
  kiv::bench::PrintFileSystem(dir);
  kiv::bench::PrintLoad();
  verdicts.Print();
  return 0;
}
