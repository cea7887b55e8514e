#include "p2p/ruri/link.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "p2p/bridge/gate.h"
#include "p2p/session/lease_testing.h"
#include "p2p/signal/transcript.h"
#include "p2p/transport/channel_testing.h"

namespace kiv::p2p::ruri {
namespace {

using transport::stack::CandidatePair;
using transport::stack::CandidateType;

const std::string kSid = "0123456789abcdef0123456789abcdef";
const std::string kHostID = "0123456789abcdefghjkmnpqrstvwxyz";
const std::string kPrincipal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";

CandidatePair Pair(CandidateType l, CandidateType r) {
  CandidatePair p;
  p.local.type = l;
  p.remote.type = r;
  return p;
}

std::vector<std::uint64_t> Seqs(const std::vector<signal::PathObservation>& obs) {
  std::vector<std::uint64_t> out;
  for (const auto& o : obs) out.push_back(o.Sequence);
  return out;
}

TEST(PathObservationsTest, TenChangesAfterReadinessKeepTheEightNewest) {
  pathObservations p(3, "a");
  const CandidatePair host = Pair(CandidateType::kHost, CandidateType::kHost);
  p.Ready(&host);
  const CandidateType kinds[] = {CandidateType::kRelay, CandidateType::kSrflx};
  for (int i = 0; i < 10; ++i) {
    const CandidatePair next = Pair(kinds[i % 2], CandidateType::kPrflx);
    p.Observe(&next);
  }
  auto got = p.Drain(false);
  EXPECT_EQ(Seqs(got), (std::vector<std::uint64_t>{4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(got.back().LocalType, "srflx");
  EXPECT_EQ(got.back().RemoteType, "prflx");
  EXPECT_EQ(got.back().Generation, 3);
  EXPECT_EQ(got.back().Side, "a");
}

TEST(PathObservationsTest, DrainsAfterReadinessAlwaysReport) {
  pathObservations p(1, "a");
  EXPECT_TRUE(p.Drain(false).empty()) << "nothing before readiness";
  const CandidatePair relay = Pair(CandidateType::kRelay, CandidateType::kHost);
  p.Observe(&relay);
  EXPECT_TRUE(p.Drain(false).empty()) << "a change before readiness is not an observation";
  p.Ready(&relay);
  EXPECT_EQ(Seqs(p.Drain(false)), (std::vector<std::uint64_t>{1}));
  auto again = p.Drain(false);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Sequence, 2u);
  EXPECT_EQ(again[0].LocalType, "relay");
  EXPECT_EQ(again[0].RemoteType, "host");
  EXPECT_FALSE(again[0].Terminal);
  p.Observe(nullptr);  // no pair: both ends unknown
  auto unknown = p.Drain(true);
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0].LocalType, "unknown");
  EXPECT_FALSE(unknown[0].Terminal);
  EXPECT_TRUE(unknown[1].Terminal);
  EXPECT_EQ(unknown[1].Sequence, 4u);
}

TEST(PathObservationsTest, TerminalBeforeReadinessIsOneAndFinal) {
  pathObservations p(2, "b");
  auto got = p.Drain(true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Sequence, 1u);
  EXPECT_TRUE(got[0].Terminal);
  EXPECT_EQ(got[0].LocalType, "unknown");
  const CandidatePair host = Pair(CandidateType::kHost, CandidateType::kHost);
  p.Ready(&host);
  p.Observe(&host);
  EXPECT_TRUE(p.Drain(false).empty());
  EXPECT_TRUE(p.Drain(true).empty());
}

TEST(LegacyInboundFilterTest, Table) {
  struct Case {
    std::string raw;
    std::int64_t v;
    std::string type, sid;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"type":"lease","sid":"s1","jws":"x"})", 1, "lease", "s1", true},
      {R"({"v":1,"type":"answer","sid":"s1"})", 1, "answer", "s1", true},
      {R"({"v":1,"type":"candidate","sid":"s1"})", 1, "candidate", "s1", true},
      {R"({"v":1,"type":"connect-ok","sid":"s1"})", 1, "connect-ok", "s1", true},
      {R"({"v":1,"type":"connect-err","code":"offline"})", 1, "connect-err", "", true},
      {R"({"v":1,"type":"approval-request","sid":"s1"})", 1, "approval-request", "s1", true},
      {R"({"v":1,"type":"session-terminate","scope":"all"})", 1, "session-terminate", "", true},
      {R"({"v":1,"type":"offer","sid":"s1"})", 1, "offer", "s1", false},
      {R"({"v":1,"type":"lease-renew","sid":"s1"})", 1, "lease-renew", "s1", false},
      {R"({"v":2,"type":"lease","sid":"s1"})", 2, "lease", "s1", false},
      {R"({"v":1,"type":"lease","sid":"s1"})", 1, "lease", "s2", false},        // decoded sid differs
      {R"({"v":1,"type":"lease","sid":"s1"})", 1, "answer", "s1", false},       // decoded type differs
      {R"({"v":1,"type":"lease","sid":"s1"} {})", 1, "lease", "s1", false},     // trailing bytes
      {R"({"type":"lease","sid":"s1"})", 0, "lease", "s1", false},              // no v
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(clientAcceptsLegacyInboundRaw(tc.raw, tc.v, tc.type, tc.sid), tc.want) << tc.raw;
  }
}

class BindLeaseTest : public ::testing::Test {
 protected:
  crypto::Ed25519KeyPair current = crypto::Ed25519Generate();
  crypto::Ed25519KeyPair previous = crypto::Ed25519Generate();
  LeaseTrust trust{"https://signal.test", "k2", session::testing::PublicKey(current),
                   LeasePreviousKey{"k1", session::testing::PublicKey(previous)}};
  const Time now = Time::FromUnixSeconds(1'700'000'000);

  std::string Lease(const crypto::Ed25519KeyPair& key, std::string_view kid, std::int64_t epoch,
                    std::string_view host = "host-1") const {
    const std::int64_t iat = now.UnixSeconds();
    return session::testing::SignCompact(
        key, session::testing::Header(kid),
        fmt::format(R"({{"iss":"https://signal.test","aud":"kiv-p2p-lease","sid":"{}","hostId":"{}","principal":"alice","epoch":{},"iat":{},"nbf":{},"exp":{}}})",
                    kSid, host, epoch, iat, iat, iat + 120));
  }
};

TEST_F(BindLeaseTest, KeysEpochsAndSessionBinding) {
  session::EpochGuard guard;
  auto first = BindLease(trust, guard, Lease(current, "k2", 1), kSid, "host-1", "alice", now);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(first->epoch, 1);
  EXPECT_EQ(first->exp, now + std::chrono::seconds(120));
  auto rotated = BindLease(trust, guard, Lease(previous, "k1", 2), kSid, "host-1", "alice", now);
  ASSERT_TRUE(rotated) << rotated.error().Text();

  auto replay = BindLease(trust, guard, Lease(current, "k2", 2), kSid, "host-1", "alice", now);
  ASSERT_FALSE(replay);
  EXPECT_NE(replay.error().Text().find("lease epoch replay"), std::string::npos) << replay.error().Text();

  LeaseTrust no_previous = trust;
  no_previous.Previous.reset();
  session::EpochGuard fresh;
  EXPECT_FALSE(BindLease(no_previous, fresh, Lease(previous, "k1", 1), kSid, "host-1", "alice", now));
  auto other_host = BindLease(trust, fresh, Lease(current, "k2", 5, "host-2"), kSid, "host-1", "alice", now);
  ASSERT_FALSE(other_host);
  EXPECT_EQ(other_host.error().Text(), bridge::ErrLeaseHostMismatch().Text());
}

TEST(PeerTranscriptInputTest, DecodeAndGenerationChecksComeFirst) {
  transport::testing::FakeAgentSession agent(kSid, 2);
  const session::ExpectedContext expected{kSid, "connector", kHostID, kPrincipal, "rdp"};
  auto garbage = BuildPeerTranscriptInput(agent, "{}", Bytes(32), "", expected, nullptr, Time::FromUnixSeconds(10));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Text().rfind("ruri: decode peer transcript: signal: decode transcript", 0), 0u)
      << garbage.error().Text();

  session::Transcript t;
  t.Claims.V = 1;
  t.Claims.SID = kSid;
  t.Claims.Gen = 1;
  t.Claims.Role = "connector";
  t.Claims.SelfFp = std::string(64, 'a');
  t.Claims.SelfID = kHostID;
  t.Claims.PeerID = kPrincipal;
  t.Claims.Proto = "rdp";
  t.Claims.IAT = 10;
  t.Claims.Exp = 70;
  t.Sig = Bytes(64, std::byte{7});
  auto encoded = signal::EncodeTranscript(t);
  ASSERT_TRUE(encoded) << encoded.error().Text();
  auto stale = BuildPeerTranscriptInput(agent, *encoded, Bytes(32), "", expected, nullptr, Time::FromUnixSeconds(10));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "ruri: peer transcript gen 1 does not match the live session generation 2");
}

}  // namespace
}  // namespace kiv::p2p::ruri
