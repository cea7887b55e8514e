#include "p2p/ruzozarwirev3/resume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "contract/contract.h"
#include "p2p/ruzozarwirev3/codec_internal.h"
#include "p2p/ruzozarwirev3/contract_bridge.h"

namespace kiv::p2p::ruzozarwirev3 {
namespace {

class ContractsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }
};
const auto* const kContracts = ::testing::AddGlobalTestEnvironment(new ContractsEnvironment);

std::string B64(ByteView b) { return encoding::Base64UrlEncode(b); }
std::string B64(size_t n, int fill) { return B64(Bytes(n, std::byte(fill))); }

const std::string kSID = "0123456789abcdef0123456789abcdef";
const std::string kHost = "0123456789abcdefghjkmnpqrstvwxyz";
const std::string kPrincipal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
const std::string kOldChan = B64(16, 5);
const std::string kNewChan = B64(16, 6);
constexpr uint64_t kNow = 1700000000;

struct Fixture {
  crypto::Ed25519KeyPair transport = *crypto::Ed25519FromSeed(Secret(Bytes(32, std::byte{2})));
  crypto::Ed25519KeyPair service = *crypto::Ed25519FromSeed(Secret(Bytes(32, std::byte{7})));
  ServerPins pins = *NewServerPins("https://signal.example", "prod", "cur", service.public_key);
  LeaseObservation lease;
  ClientResumeInput input;

  Fixture() {
    SessionAuthorization a{3, kSID, B64(16, 0), kPrincipal, kHost, "rdp", 7, 9, false, "unattended-password",
                           "effective-off", B64(32, 1), B64(transport.public_key), 4, B64(16, 3)};
    lease = {kSID, kHost, kPrincipal, B64(*SessionAuthorizationDigest(a)), 1, kNow + 300, a};
    input = {lease, Bytes(transport.public_key.begin(), transport.public_key.end()), "old-sock", kOldChan, "new-sock",
             kNewChan, true, kNow + 120};
  }

  Message Challenge(uint64_t issued, uint64_t expires, std::string channel) const {
    ResumeChallengeV3 v{3, kSID, lease.AuthorizationDigest, std::move(channel), B64(16, 8), issued, expires};
    auto bytes = ResumeChallengeBytes(v);
    std::string sig = bytes ? B64(*crypto::Ed25519Sign(service.secret_key, *bytes)) : std::string(86, 'A');
    return *internal::Checked("resume-challenge-v3", ResumeChallengeFrameV3{{v, "cur", sig}});
  }
};

CheckedTime At(uint64_t s) { return *NewCheckedTime(Time::FromUnixSeconds(static_cast<int64_t>(s))); }

TEST(ClientResumeTest, FullExchange) {
  Fixture f;
  if (!ValidLeaseObservation(f.lease) || !internal::ExactSchemaAvailable()) {
    GTEST_SKIP() << "waiting for the contract set's session authorization entry and the signal-framing "
                    "document: no lease observation is valid and no frame passes the codec yet";
  }
  auto state = NewClientResume(f.input);
  ASSERT_TRUE(state);
  auto init = NewResumeInit({kSID, f.lease.AuthorizationDigest});
  ASSERT_TRUE(init);
  EXPECT_TRUE(ValidateClientResume(*init, "new-sock", kNewChan, *state, kPrincipal, At(kNow)));
  auto old = ValidateClientResume(*init, "old-sock", kOldChan, *state, kPrincipal, At(kNow));
  ASSERT_FALSE(old);
  EXPECT_EQ(AsWireError(old.error())->code, "CLIENT_RESUME");

  auto foreign = VerifyClientResumeChallenge(f.Challenge(kNow, kNow + 30, kOldChan), "new-sock", kNewChan, *state,
                                             kPrincipal, f.pins, At(kNow));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(AsWireError(foreign.error())->code, "EXPECTATION");

  auto outstanding = VerifyClientResumeChallenge(f.Challenge(kNow, kNow + 30, kNewChan), "new-sock", kNewChan, *state,
                                                 kPrincipal, f.pins, At(kNow));
  ASSERT_TRUE(outstanding);
  EXPECT_EQ(outstanding->phase(), "outstanding");
  auto again = ValidateClientResume(f.Challenge(kNow, kNow + 30, kNewChan), "new-sock", kNewChan, *outstanding,
                                    kPrincipal, At(kNow));
  ASSERT_FALSE(again);
  EXPECT_EQ(AsWireError(again.error())->code, "CLIENT_RESUME_PHASE");

  auto bytes = ClientResumeProofBytes(At(kNow + 1), *outstanding);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 83u);
  std::string wrong = B64(*crypto::Ed25519Sign(f.service.secret_key, *bytes));
  auto refused = SubmitClientResumeProof(wrong, At(kNow + 1), *outstanding);
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsWireError(refused.error())->code, "PROOF");
  std::string sig = B64(*crypto::Ed25519Sign(f.transport.secret_key, *bytes));
  for (std::string bad : {sig.substr(0, 85), sig + "A"}) {
    ASSERT_FALSE(SubmitClientResumeProof(bad, At(kNow + 1), *outstanding));
  }
  auto submitted = SubmitClientResumeProof(sig, At(kNow + 1), *outstanding);
  ASSERT_TRUE(submitted);
  EXPECT_EQ(submitted->state.phase(), "proof-submitted");
  EXPECT_TRUE(ValidateClientResume(submitted->proof, "new-sock", kNewChan, *outstanding, kPrincipal, At(kNow + 1)));

  auto ok = internal::Checked("resume-ok-v3", ResumeOKFrameV3{{3, "resume-ok-v3", kSID, "a.b.c"}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ValidateClientResume(*ok, "new-sock", kNewChan, submitted->state, kPrincipal, At(kNow + 29)));
  auto late = ValidateClientResume(*ok, "new-sock", kNewChan, submitted->state, kPrincipal, At(kNow + 30));
  ASSERT_FALSE(late);
  EXPECT_EQ(AsWireError(late.error())->code, "CLIENT_RESUME_PHASE");
  auto at_deadline = ValidateClientResume(*ok, "new-sock", kNewChan, submitted->state, kPrincipal, At(kNow + 120));
  ASSERT_FALSE(at_deadline);
  EXPECT_EQ(AsWireError(at_deadline.error())->code, "CLIENT_RESUME");
}

TEST(ClientResumeTest, InvalidInputs) {
  Fixture f;
  if (!ValidLeaseObservation(f.lease)) {
    GTEST_SKIP() << "waiting for the contract set's session authorization entry: no lease observation is valid";
  }
  ASSERT_TRUE(NewClientResume(f.input));
  struct Case {
    std::function<void(ClientResumeInput&)> edit;
  } cases[] = {
      {[](auto& i) { i.NewClientSocket = i.OldClientSocket; }},
      {[](auto& i) { i.NewClientChannel = i.OldClientChannel; }},
      {[](auto& i) { i.TransportPub = Bytes(32); }},
      {[](auto& i) { i.TransportPub = Bytes(32, std::byte{3}); }},
      {[](auto& i) { i.Deadline = 0; }},
      {[](auto& i) { i.Deadline = i.Lease.Exp + 1; }},
      {[](auto& i) { i.HaveLease = false; }},
  };
  for (const auto& c : cases) {
    ClientResumeInput in = f.input;
    c.edit(in);
    auto r = NewClientResume(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid client resume");
  }
}

// The phases' texts, the frames each accepts and the one way forward: awaiting, outstanding,
// proof-submitted, and nothing after; the zero state accepts nothing and goes nowhere.
TEST(ResumePhaseTest, TextsFramesAndTheWayForward) {
  const char* kinds[] = {"resume-init-v3", "resume-challenge-v3", "resume-proof-v3", "resume-ok-v3", ""};
  struct Case {
    ResumePhase phase;
    const char* text;
    std::vector<std::string> accepts;
    std::optional<ResumePhase> next;
  } cases[] = {
      {ResumePhase::kNone, "", {}, std::nullopt},
      {ResumePhase::kAwaiting, "awaiting", {"resume-init-v3", "resume-challenge-v3"}, ResumePhase::kOutstanding},
      {ResumePhase::kOutstanding, "outstanding", {"resume-proof-v3"}, ResumePhase::kProofSubmitted},
      {ResumePhase::kProofSubmitted, "proof-submitted", {"resume-ok-v3"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResumePhaseText(c.phase), c.text);
    EXPECT_EQ(NextResumePhase(c.phase), c.next) << c.text;
    for (const char* kind : kinds) {
      bool want = std::find(c.accepts.begin(), c.accepts.end(), kind) != c.accepts.end();
      EXPECT_EQ(ResumePhaseAccepts(c.phase, kind), want) << c.text << " " << kind;
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::ruzozarwirev3
