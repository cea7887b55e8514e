#include <gtest/gtest.h>

#include "p2p/transport/agent.h"

namespace kiv::p2p::transport {
namespace {

using stack::StatsEntry;
using stack::StatsReport;
using T = CandidateType;

StatsEntry Cand(const char* type, const char* id, T t) { return StatsEntry{.type = type, .id = id, .candidate_type = t}; }

StatsEntry PairOf(const char* id, const char* state, bool nominated, const char* local, const char* remote,
                  double rtt = 0.025, std::uint64_t sent = 100, std::uint64_t received = 200) {
  return StatsEntry{.type = "candidate-pair", .id = id, .state = state, .nominated = nominated, .local_candidate_id = local,
                    .remote_candidate_id = remote, .current_round_trip_time = rtt, .bytes_sent = sent,
                    .bytes_received = received};
}

StatsReport Report(std::initializer_list<StatsEntry> entries) {
  StatsReport r;
  for (const auto& e : entries) r[e.id] = e;
  return r;
}

// Recorded reports: a host and a relay candidate on each side, and a server-reflexive one.
const StatsEntry kLH = Cand("local-candidate", "L1", T::kHost);
const StatsEntry kLR = Cand("local-candidate", "L2", T::kRelay);
const StatsEntry kLS = Cand("local-candidate", "L3", T::kSrflx);
const StatsEntry kRH = Cand("remote-candidate", "R1", T::kHost);
const StatsEntry kRR = Cand("remote-candidate", "R2", T::kRelay);
const StatsEntry kRP = Cand("remote-candidate", "R3", T::kPrflx);

struct Case {
  const char* name;
  StatsReport report;
  std::string outcome;
  bool direct_capable;
  bool relay_nominated;
  T local, remote;
  bool nominated;
};

TEST(ClassifyStats, RecordedReports) {
  const Case cases[] = {
      {"no succeeded pair", Report({kLH, kLR, kRH, PairOf("P1", "in-progress", true, "L1", "R1")}), "failed", false, false,
       T::kUnknown, T::kUnknown, false},
      {"host beside relay", Report({kLH, kLR, kRH, kRR, PairOf("P1", "succeeded", false, "L1", "R1"),
                                    PairOf("P2", "succeeded", false, "L2", "R2")}),
       "direct-host", true, false, T::kUnknown, T::kUnknown, false},
      {"ids missing from the report", Report({kLH, PairOf("P1", "succeeded", true, "X", "Y")}), "direct-srflx", true, false,
       T::kUnknown, T::kUnknown, true},
      {"nominated relay beside a host pair", Report({kLH, kLR, kRH, kRR, PairOf("P1", "succeeded", false, "L1", "R1"),
                                                     PairOf("P2", "succeeded", true, "L2", "R2")}),
       "direct-host", true, true, T::kRelay, T::kRelay, true},
      {"relay only", Report({kLR, kRR, PairOf("P1", "succeeded", true, "L2", "R2")}), "relay", false, false, T::kRelay,
       T::kRelay, true},
      {"reflexive to peer-reflexive", Report({kLS, kRP, PairOf("P1", "succeeded", true, "L3", "R3")}), "direct-srflx", true,
       false, T::kSrflx, T::kPrflx, true},
      {"failed pair only", Report({kLH, kRH, PairOf("P1", "failed", true, "L1", "R1")}), "failed", false, false, T::kUnknown,
       T::kUnknown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ClassifyStats(c.report);
    EXPECT_EQ(s.Outcome, c.outcome);
    EXPECT_EQ(s.DirectCapable, c.direct_capable);
    EXPECT_EQ(s.DirectCapableButRelayNominated, c.relay_nominated);
    EXPECT_TRUE(s.SelectedProtocol.empty());
    if (c.local != T::kUnknown || c.nominated) {
      EXPECT_EQ(s.SelectedLocalType, c.local);
      EXPECT_EQ(s.SelectedRemoteType, c.remote);
      EXPECT_EQ(s.SelectedNominated, c.nominated);
    }
  }
}

TEST(ClassifyStats, CountsAndSelectedPairFigures) {
  auto s = ClassifyStats(Report({kLH, kLR, kLS, kRH, kRR, kRP, Cand("local-candidate", "L9", T::kUnknown),
                                 Cand("transport", "T1", T::kHost),
                                 PairOf("P1", "succeeded", true, "L1", "R1", 0.0125, 4096, 8192)}));
  EXPECT_EQ(s.Candidates, (CandidateCounts{1, 1, 0, 1, 1, 0, 1, 1}));
  EXPECT_EQ(s.Outcome, "direct-host");
  EXPECT_DOUBLE_EQ(s.RTTMs, 12.5);
  EXPECT_EQ(s.BytesSent, 4096u);
  EXPECT_EQ(s.BytesReceived, 8192u);
  auto none = ClassifyStats(Report({kLH, kRH}));
  EXPECT_EQ(none.Outcome, "failed");
  EXPECT_EQ(none.Candidates.LocalHost, 1);
  EXPECT_EQ(none.Candidates.RemoteHost, 1);
  EXPECT_EQ(none.RTTMs, 0);
}

}  // namespace
}  // namespace kiv::p2p::transport
