// One 2-pane workspace layout execution through the layout producer, against the canvas
// coordinator's multi-pane batch of the same placements on the same fake surfaces.
//   measured: produceWorkspaceLayout of an admitted "sessions.arrange" up to its commit: the
//             copy, the capture and bind of the batch basis, the pane specs and placements, the
//             batch through the coordinator with the workspace's gate, the freeze, the replay,
//             the settled stages, the join candidate as the product builds it
//             (`JoinCandidateFromSources`: the capture of the join sources with its stamps, hold
//             and children check, the historical projection, the owned rows, the proof) and the
//             commit. The join sources answer from memory (sessions, custody, chrome), so the
//             capture's own reads of the Runtime are not in the figure.
//   base:     applyWorkspaceBatch of the same two placements through the same gate on an
//             execution admitted the same way.
// A second line gives the same execution with the join candidate handed over ready (the
// platform's, faked) against the same base: what the producer costs without the join.
// Each side runs on a fresh rig (the coordinator, two enrolled panes, the record and an admitted
// execution) built outside the timed call, one execution per call, on this one thread; the rounds
// are interleaved.
// The ratios are the producer's time over the batch's (1.0 = the producer costs what the batch
// alone costs). The aim: at most 2 for the execution with its join candidate; none is stated for
// the line with the join handed over ready, which shows how much of the producer's cost the join
// candidate is. The verdict lines at the end judge the first against its aim and print the second
// without a verdict.
#include <cstdio>
#include <memory>

#include "bench_timing.h"
#include "clients/workspace/join_testing.h"
#include "clients/workspace/producer_testing.h"

namespace {

using kiv::clients::workspace::WorkspaceProducerAnswer;
using kiv::clients::workspace::testing::JoinRig;
using kiv::clients::workspace::testing::ProducerRig;
constexpr int kPerRound = 20;
constexpr int kWarmup = 1;
constexpr int kRounds = 11;

bool failed = false;

void Check(const WorkspaceProducerAnswer& a) {
  if (a.err || a.receipt.Outcome != "committed") failed = true;
}

// The execution with the join candidate built over the join sources.
double Joined() {
  double total = 0;
  for (int i = 0; i < kPerRound; ++i) {
    auto rig = std::make_unique<JoinRig>(2, 2);
    WorkspaceProducerAnswer a;
    total += kiv::bench::Seconds([&] { a = rig->Join(); });
    Check(a);
  }
  return total / kPerRound;
}

// The execution with the join candidate handed over by the platform.
double Faked() {
  double total = 0;
  for (int i = 0; i < kPerRound; ++i) {
    auto rig = std::make_unique<ProducerRig>(2, 2);
    rig->SettleStages(2);
    WorkspaceProducerAnswer a;
    total += kiv::bench::Seconds([&] { a = rig->Produce(); });
    Check(a);
  }
  return total / kPerRound;
}

template <class R>
double Base() {
  double total = 0;
  for (int i = 0; i < kPerRound; ++i) {
    auto rig = std::make_unique<R>(2, 2);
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
  kiv::bench::Paired joined = kiv::bench::Interleave(kWarmup, kRounds, Base<JoinRig>, Joined);
  kiv::bench::Paired faked = kiv::bench::Interleave(kWarmup, kRounds, Base<ProducerRig>, Faked);
  if (failed) {
    std::fprintf(stderr, "bench_workspace_batch: an execution did not commit or a batch did not apply\n");
    return 1;
  }
  kiv::bench::PrintPaired("2-pane layout execution", "produce to commit", "applyWorkspaceBatch", joined, kiv::bench::Figure::kSeconds,
                          "the producer costs what the batch alone costs");
  kiv::bench::PrintPaired("the same, join candidate handed over ready", "produce to commit", "applyWorkspaceBatch", faked,
                          kiv::bench::Figure::kSeconds, "the producer without the join costs what the batch alone costs");
  kiv::bench::PrintLoad();
  kiv::bench::PrintVerdict("layout execution / applyWorkspaceBatch", kiv::bench::AtMost(2), joined,
                           kiv::bench::Figure::kSeconds, "execution", "batch");
  kiv::bench::PrintVerdict("the same, join handed over ready", kiv::bench::NoAim(), faked, kiv::bench::Figure::kSeconds,
                           "execution", "batch");
  return 0;
}
