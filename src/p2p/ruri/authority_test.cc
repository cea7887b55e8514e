// The ticketless publication of the admission authority, the local target's connection id and
// enrolment digest, and the policy store's OFF-confirmation queries.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruri/admission_attempt_testing.h"
#include "p2p/ruri/admission_testing.h"
#include "p2p/ruri/localadmission.h"
#include "p2p/ruri/policystore.h"
#include "p2p/ruri/policystore_testing.h"

namespace kiv::p2p::ruri {
namespace {

using testing::AttemptRig;
using testing::MadeSession;
using testing::NewOwner;
using testing::RequiredAuthority;
using testing::UnattendedAuthority;

std::string Verdict(const Status& s) { return s ? "ok" : s.error().Text(); }

OffCapabilityInstallation Capability() {
  static const auto source = std::make_shared<const OffCapabilitySource>();
  OffCapabilityInstallation c;
  c.Durable = true;
  c.Source = source;
  c.PolicyDigest = "digest";
  c.AssociationGeneration = 3;
  c.PolicyRevision = 9;
  c.PolicyObservationGeneration = 4;
  c.PasswordGeneration = 2;
  c.SecretToken = "token-2";
  c.Deadline = 100;
  return c;
}

TEST(AdmissionAuthorityPublish, InvalidSnapshotsAreRefusedAndChangeNothing) {
  const struct {
    const char* name;
    AdmissionAuthoritySnapshot s;
  } rows[] = {
      {"host code with a password generation", [] { auto s = RequiredAuthority(); s.PasswordGeneration = 1; return s; }()},
      {"host code with a token", [] { auto s = RequiredAuthority(); s.UnattendedSecretToken = "t"; return s; }()},
      {"unattended without a token", UnattendedAuthority(3, 9, 4, 2, "")},
      {"unattended with generation 0", UnattendedAuthority(3, 9, 4, 0, "token-2")},
      {"unknown purpose", [] { auto s = RequiredAuthority(); s.FactorPurpose = "kiv-other"; return s; }()},
      {"zero revision", RequiredAuthority(3, 0, 4)},
      {"no endpoint", [] { auto s = RequiredAuthority(5); s.Endpoint.clear(); return s; }()},
      {"no lease digest", [] { auto s = RequiredAuthority(5); s.LeaseAuthorizationDigest.clear(); return s; }()},
  };
  for (const auto& row : rows) {
    auto owner = NewOwner(RequiredAuthority());
    const AdmissionTicket before = owner->Ticket();
    EXPECT_EQ(Verdict(owner->Publish(row.s)), "ruri: admission refused") << row.name;
    EXPECT_EQ(owner->Ticket(), before) << row.name;
    EXPECT_EQ(*owner->Current(), RequiredAuthority()) << row.name;
  }
  EXPECT_EQ(Verdict(Publish(nullptr, RequiredAuthority())), "ruri: admission refused");
}

// The same authority with a new endpoint and lease digest is stored in place: the epoch, the
// OFF capability and the live attempt all stay.
TEST(AdmissionAuthorityPublish, TheSameAuthorityReplacesTheEndpointAndKeepsEverythingElse) {
  const AdmissionAuthoritySnapshot off = UnattendedAuthority();
  auto owner = NewOwner(off);
  const OffCapabilityInstallation c = Capability();
  ASSERT_TRUE(owner->bindOffCapability(&c, Time::FromUnixSeconds(50), true));
  ASSERT_TRUE(owner->withExact(off, [&] { return owner->installOffCapabilityLocked(Time::FromUnixSeconds(50), off); }));
  int cancelled = 0;
  owner->BeginAttempt([&] { ++cancelled; });
  const AdmissionTicket before = owner->Ticket();
  AdmissionAuthoritySnapshot moved = off;
  moved.Endpoint = "127.0.0.1:3389";
  moved.LeaseAuthorizationDigest = "bGVhc2U";
  ASSERT_TRUE(owner->Publish(moved));
  EXPECT_EQ(owner->Current()->Endpoint, "127.0.0.1:3389");
  EXPECT_EQ(owner->Current()->LeaseAuthorizationDigest, "bGVhc2U");
  EXPECT_EQ(owner->Ticket(), before);
  EXPECT_TRUE(owner->hasInstalledOffCapability(c));
  EXPECT_EQ(cancelled, 0);

  // A new policy revision is another authority: the epoch steps once, the capability goes and
  // the watcher is cancelled.
  ASSERT_TRUE(owner->Publish(UnattendedAuthority(3, 10)));
  EXPECT_EQ(owner->Ticket().Epoch, before.Epoch + 1);
  EXPECT_FALSE(owner->hasInstalledOffCapability(c));
  EXPECT_EQ(cancelled, 1);
  ASSERT_TRUE(owner->Publish(UnattendedAuthority(3, 10)));
  EXPECT_EQ(owner->Ticket().Epoch, before.Epoch + 1) << "the same authority again stepped the epoch";
}

TEST(AdmissionAuthorityPublish, ANewRevisionEndsTheLiveAttemptsAndTheirNextStepIsRefused) {
  AttemptRig rig;
  MadeSession kept_session = rig.Make();
  MadeSession ended_session = rig.Make();
  auto kept = rig.MustAttempt(kept_session);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->Reserve(rig.Now()));
  // The same authority under another endpoint leaves the attempt going.
  AdmissionAuthoritySnapshot same = rig.Registration(false);
  same.Endpoint = "127.0.0.1:5901";
  ASSERT_TRUE(rig.owner->Publish(same));
  EXPECT_TRUE(kept->Valid());
  EXPECT_EQ(kept->Endpoint(), kept_session.binding.Authority.Endpoint) << "the attempt keeps its own binding";
  EXPECT_TRUE(kept->AuthorizeAnswer(rig.Now()));
  EXPECT_EQ(kept->State(), admissionState::kAnswerAuthorized);

  auto ended = rig.MustAttempt(ended_session);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->Reserve(rig.Now()));
  ASSERT_TRUE(rig.owner->Publish(RequiredAuthority(3, 10, 4)));
  EXPECT_FALSE(ended->Valid());
  EXPECT_FALSE(kept->Valid());
  EXPECT_EQ(Verdict(ended->AuthorizeAnswer(rig.Now())), "ruri: admission refused");
  EXPECT_EQ(Verdict(kept->TransportVerified(rig.Now())), "ruri: admission refused");
  EXPECT_EQ(ended->State(), admissionState::kAborted);
}

TEST(LocalAdmissionTarget, ConnectionIDAndEnrollmentBinding) {
  LocalAdmissionTarget t;
  t.connection.fill(7);
  t.target = "stream";
  t.endpoint = "127.0.0.1:4000";
  t.version = "E:2";
  t.sid = "sid";
  EXPECT_EQ(t.ConnectionID(), t.connection);
  EXPECT_EQ(t.Target(), "stream");
  EXPECT_EQ(t.Endpoint(), "127.0.0.1:4000");
  const std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(t.EnrollmentBinding(), zero) << "no device, no enrolment";
  t.enrollment = "enroll-1";
  EXPECT_EQ(t.EnrollmentBinding(), zero) << "an empty device";
  t.device = "dev";
  t.enrollment.clear();
  EXPECT_EQ(t.EnrollmentBinding(), zero) << "an empty enrolment";
  // SHA-256("kiv-stream-enrollment/1" 00 "dev" 00 "enroll-1"), computed by python3's hashlib.
  t.enrollment = "enroll-1";
  const std::array<std::uint8_t, 32> digest = t.EnrollmentBinding();
  EXPECT_EQ(encoding::HexEncode(ByteView(reinterpret_cast<const std::byte*>(digest.data()), digest.size())),
            "9b25143a99092801938e5b5a1f93248e08300a6240fd674e423eaadef6de9b40");
  // The separators keep "de"+"venroll-1" apart from "dev"+"enroll-1".
  LocalAdmissionTarget moved = t;
  moved.device = "de";
  moved.enrollment = "venroll-1";
  EXPECT_NE(moved.EnrollmentBinding(), digest);
}

TEST(DurablePolicyStoreQueries, TheOffVerifiersClockOrMinusOne) {
  EXPECT_FALSE(HasOffConfirmation(nullptr));
  EXPECT_EQ(Monotonic(nullptr), -1);
  testing::PolicyStoreFixture with("authority-with");
  with.mono = 12'000'000'000;
  std::shared_ptr<DurablePolicyStore> a = with.OpenOk();
  ASSERT_TRUE(a);
  EXPECT_TRUE(HasOffConfirmation(a.get()));
  EXPECT_EQ(Monotonic(a.get()), 12'000'000'000);
  with.mono = 42'000'000'000;
  EXPECT_EQ(a->Monotonic(), 42'000'000'000);

  testing::PolicyStoreFixture without("authority-without");
  without.off = nullptr;
  std::shared_ptr<DurablePolicyStore> b = without.OpenOk();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->HasOffConfirmation());
  EXPECT_EQ(Monotonic(b.get()), -1);
}

}  // namespace
}  // namespace kiv::p2p::ruri
