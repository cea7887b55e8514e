// One 2-pane workspace layout execution through the layout producer, against the canvas
// coordinator's multi-pane batch of the same placements on the same fake surfaces.
//   measured: produceWorkspaceLayout of an admitted "sessions.arrange" up to its commit: the
//             copy, the capture and bind of the batch basis, the pane specs and placements, the
//             batch through the coordinator with the workspace's gate, the freeze, the replay,
//             the settled stages, the join candidate (the platform's, faked) and the commit.
//   base:     applyWorkspaceBatch of the same two placements through the same gate on an
//             execution admitted the same way.
// Each side runs on a fresh rig (the coordinator, two enrolled panes, the record and an admitted
// execution) built outside the timed call, one execution per call, on this one thread; the rounds
// are interleaved. What the producer adds is its own bookkeeping around the same batch.
#include <cstdio>
#include <memory>

#include "bench_timing.h"
#include "clients/workspace/producer_testing.h"

namespace {

using kiv::clients::workspace::testing::ProducerRig;
constexpr int kPerRound = 20;
constexpr int kWarmup = 1;
constexpr int kRounds = 11;

bool failed = false;

double Measured() {
  double total = 0;
  for (int i = 0; i < kPerRound; ++i) {
    auto rig = std::make_unique<ProducerRig>(2, 2);
    rig->SettleStages(2);
    kiv::clients::workspace::WorkspaceProducerAnswer a;
    total += kiv::bench::Seconds([&] { a = rig->Produce(); });
    if (a.err || a.receipt.Outcome != "committed") failed = true;
  }
  return total / kPerRound;
}

double Base() {
  double total = 0;
  for (int i = 0; i < kPerRound; ++i) {
    auto rig = std::make_unique<ProducerRig>(2, 2);
    bool applied = false;
    total += kiv::bench::Seconds([&] {
      auto [result, err] = rig->Apply({rig->Pane(0), rig->Pane(1)});
      applied = err && result.Applied;
    });
    if (!applied) failed = true;
  }
  return total / kPerRound;
}

}  // namespace

int main() {
  kiv::bench::Paired p = kiv::bench::Interleave(kWarmup, kRounds, Base, Measured);
  if (failed) {
    std::fprintf(stderr, "bench_workspace_batch: an execution did not commit or a batch did not apply\n");
    return 1;
  }
  kiv::bench::PrintPaired("2-pane layout execution", "produce to commit", "applyWorkspaceBatch", p, kiv::bench::Figure::kSeconds,
                          "the producer costs what the batch alone costs");
  return 0;
}
