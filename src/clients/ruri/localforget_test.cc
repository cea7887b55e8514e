#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/clientdiagnostics/rows.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/custody_testing.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/fences.h"
#include "clients/ruri/forget.h"

namespace kiv::clients::ruri {
namespace {

const std::string kRevokeOp = "5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e";

// The process's boundary rows go to a file of this test's own, set before the first row.
const std::string& RowsFile() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kiv-localforget-rows-" +
                    std::to_string(::getpid()) + ".log";
    ::setenv(std::string(clientdiagnostics::kPathVariable).c_str(), p.c_str(), 1);
    return p;
  }();
  return path;
}
const bool kRowsFileSet = !RowsFile().empty();

// One row as (stage, cause, error, pin state, commit known, expected, current).
using RowFields = std::tuple<int, int, int, int, bool, std::uint64_t, std::uint64_t>;

std::uint64_t Member(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  size_t at = line.find(key);
  if (at == std::string::npos) return ~std::uint64_t{0};
  at += key.size();
  if (line.compare(at, 4, "true") == 0) return 1;
  if (line.compare(at, 5, "false") == 0) return 0;
  return std::stoull(line.substr(at));
}

// The rows of one trace, once `want` of them are written (bounded wait: the writer is a task).
std::vector<RowFields> RowsOf(std::uint64_t attempt, size_t want) {
  std::vector<RowFields> rows;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    rows.clear();
    std::ifstream in(RowsFile());
    for (std::string line; std::getline(in, line);) {
      if (Member(line, "attempt") != attempt) continue;
      rows.emplace_back(static_cast<int>(Member(line, "stage")), static_cast<int>(Member(line, "cause")),
                        static_cast<int>(Member(line, "error")), static_cast<int>(Member(line, "pin_state")),
                        Member(line, "commit_known") == 1, Member(line, "expected"), Member(line, "current"));
    }
    if (rows.size() >= want) return rows;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return rows;
}

class RuriLocalForgetTest : public testing::CustodyFixture {
 protected:
  void SetUp() override {
    CustodyFixture::SetUp();
    PutDeviceKey();
    pin_ = Enrolled();
  }
  // The caller's intent: the deletion of a profile reaching the pin's target `tag`.
  LocalForgetIntent Intent(const std::string& tag, bool host) const {
    LocalForgetIntent i;
    i.Scope = std::string(64, 'a');
    i.ProfileID = "profile-1";
    i.ProfileLogicalID = "logical-1";
    i.Principal = f_.principal;
    i.CredentialLogicalID = "credential-1";
    i.DeviceCredentialID = "device-credential-1";
    i.ExpectedGeneration = 7;
    i.RuriRef = pin_.RuriRef;
    i.Tag = tag;
    i.ForgetHost = host;
    i.ForgetTarget = true;
    return i;
  }
  std::optional<freshForgetOperations> Fence(const std::string& suffix) {
    std::optional<Bytes> b = Get(ForgetFenceKey(prefix_, f_.host.host_id, suffix));
    if (!b) return std::nullopt;
    freshForgetOperations fence;
    EXPECT_TRUE(DecodeCanonical(ToString(*b), fence));
    return fence;
  }
  Status Publication(const std::string& tag) {
    return service_->Read(epoch_, [&](vault::Store& store) {
      return VaultCustody::ValidatePublication(store, f_.principal, pin_.RuriRef, tag);
    });
  }
  // One live session of the target on the host, counted when retired.
  std::shared_ptr<int> LiveSession(const std::string& tag) {
    auto retired = std::make_shared<int>(0);
    EXPECT_TRUE(fences_->WithMutation(f_.principal, f_.host.host_id, [&](HostMutation& m) -> Status {
      const std::uint64_t id = m.next++;
      m.live[id] = [retired] { ++*retired; };
      m.liveTargets[id] = tag;
      return Ok();
    }));
    return retired;
  }

  HostPinRecord pin_;
};

TEST_F(RuriLocalForgetTest, IntentValidity) {
  LocalForgetIntent good = Intent("rdp", false);
  good.V = 1;
  good.HostID = pin_.HostID;
  good.ConnectorSHA256 = std::string(64, 'b');
  ASSERT_TRUE(good.valid());
  struct Case {
    const char* name;
    std::function<void(LocalForgetIntent&)> change;
  };
  const std::vector<Case> cases = {
      {"scope in upper case", [](LocalForgetIntent& i) { i.Scope = std::string(64, 'A'); }},
      {"scope of 31 bytes", [](LocalForgetIntent& i) { i.Scope = std::string(62, 'a'); }},
      {"generation 0", [](LocalForgetIntent& i) { i.ExpectedGeneration = 0; }},
      {"generation 2^53", [](LocalForgetIntent& i) { i.ExpectedGeneration = 9007199254740992ull; }},
      {"version 2", [](LocalForgetIntent& i) { i.V = 2; }},
      {"no profile id", [](LocalForgetIntent& i) { i.ProfileID.clear(); }},
      {"profile id of 256 bytes", [](LocalForgetIntent& i) { i.ProfileID = std::string(256, 'p'); }},
      {"no logical id", [](LocalForgetIntent& i) { i.ProfileLogicalID.clear(); }},
      {"principal", [](LocalForgetIntent& i) { i.Principal = "someone"; }},
      {"link reference", [](LocalForgetIntent& i) { i.RuriRef = "../pin"; }},
      {"no host", [](LocalForgetIntent& i) { i.HostID.clear(); }},
      {"short connector digest", [](LocalForgetIntent& i) { i.ConnectorSHA256.pop_back(); }},
      {"tag ssh", [](LocalForgetIntent& i) { i.Tag = "ssh"; }},
      {"host without target", [](LocalForgetIntent& i) { i.ForgetTarget = false; }},
  };
  LocalForgetIntent longest = good;
  longest.ProfileID = std::string(255, 'p');
  EXPECT_TRUE(longest.valid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalForgetIntent i = good;
    if (std::string(c.name) == "host without target") i.ForgetHost = true;
    c.change(i);
    EXPECT_FALSE(i.valid());
  }
  EXPECT_TRUE(good.certificateScope());
  LocalForgetIntent vnc = good;
  vnc.Tag = "vnc";
  EXPECT_FALSE(vnc.certificateScope());
}

TEST_F(RuriLocalForgetTest, ATargetForgetFencesTheTargetAndKeepsTheHost) {
  const std::shared_ptr<int> rdp_session = LiveSession("rdp");
  const std::shared_ptr<int> vnc_session = LiveSession("vnc");
  LocalForgetIntent given = Intent("rdp", false);
  given.HostID = "whatever the caller put";
  Result<LocalForgetIntent> begun = custody_->BeginLocalForget(Context::Background(), given);
  ASSERT_TRUE(begun) << begun.error().Text();
  EXPECT_EQ(begun->V, 1);
  EXPECT_EQ(begun->HostID, pin_.HostID);
  EXPECT_EQ(begun->ConnectorSHA256.size(), 64u);
  EXPECT_EQ(*rdp_session, 1);
  EXPECT_EQ(*vnc_session, 0);
  ASSERT_TRUE(Fence("rdp"));
  EXPECT_TRUE(Fence("rdp")->Active);
  EXPECT_FALSE(Fence("*"));
  // The target is refused, the host's other target still serves.
  Result<HostPinRecord> rdp = custody_->PinForTarget(Context::Background(), f_.principal, pin_.RuriRef, "rdp");
  ASSERT_FALSE(rdp);
  EXPECT_TRUE(rdp.error().SameAs(ErrEnrollmentNonServing()));
  EXPECT_TRUE(custody_->PinForTarget(Context::Background(), f_.principal, pin_.RuriRef, "vnc"));
  // Beginning again is the same begin.
  ASSERT_TRUE(custody_->BeginLocalForget(Context::Background(), given));
  Result<std::vector<LocalForgetIntent>> left = custody_->LocalForgetIntents(Context::Background());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0], *begun);

  ASSERT_TRUE(custody_->FinishLocalForget(Context::Background(), *begun));
  EXPECT_TRUE(custody_->LocalForgetIntents(Context::Background())->empty());
  ASSERT_TRUE(Fence("rdp"));
  EXPECT_FALSE(Fence("rdp")->Active);
  EXPECT_TRUE(custody_->Pin(Context::Background(), f_.principal, pin_.RuriRef));
  Status refused = Publication("rdp");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrEnrollmentNonServing()));
  EXPECT_TRUE(Publication("vnc"));
  Status not_shared = Publication("stream");
  ASSERT_FALSE(not_shared);
  EXPECT_TRUE(not_shared.error().SameAs(ErrPairingStale()));
  // Finishing again finds nothing left to do.
  EXPECT_TRUE(custody_->FinishLocalForget(Context::Background(), *begun));
}

TEST_F(RuriLocalForgetTest, AWholeHostForgetRemovesEveryRecordOfTheLinkReference) {
  ASSERT_TRUE(custody_->RetainRevocationIntent(Context::Background(), authority_, kRevokeOp, pin_));
  ASSERT_TRUE(Put(prefix_ + "notification-cursor/" + pin_.RuriRef, AsBytes(std::string("3"))));
  // A forget proceeds for a host that no longer serves.
  Result<HostPinRecord> retained = custody_->RetainedPin(Context::Background(), f_.principal, pin_.RuriRef);
  ASSERT_TRUE(retained) << retained.error().Text();
  EXPECT_EQ(retained->State, PinState::kRevocationRetained);
  const std::shared_ptr<int> session = LiveSession("rdp");
  Result<LocalForgetIntent> begun = custody_->BeginLocalForget(Context::Background(), Intent("vnc", true));
  ASSERT_TRUE(begun) << begun.error().Text();
  EXPECT_EQ(*session, 1);
  ASSERT_TRUE(Fence("*"));
  EXPECT_TRUE(Fence("*")->Active);
  // While it runs, the host neither serves nor pairs.
  Result<PendingPin> pairing = custody_->PendPin(Context::Background(), authority_, testing::kOperation2,
                                                 f_.Pending(clientpairing::EnrollmentKind::kHostGranted));
  ASSERT_FALSE(pairing);
  EXPECT_TRUE(pairing.error().SameAs(ErrEnrollmentNonServing())) << pairing.error().Text();

  ASSERT_TRUE(custody_->FinishLocalForget(Context::Background(), *begun));
  for (const char* family : {"pin/", "pending/", "access-pending/", "access-pending-history/", "revoke/",
                             "revoke-history/", "revoke-event/", "revoked-pin/"}) {
    SCOPED_TRACE(family);
    const std::string base = prefix_ + family + pin_.RuriRef;
    EXPECT_FALSE(Get(base));
    std::vector<std::string> keys;
    ASSERT_TRUE(service_->Read(epoch_, [&](vault::Store& s) {
      Result<std::vector<std::string>> k = s.RecordKeys(base);
      if (k) keys = *k;
      return Ok();
    }));
    EXPECT_TRUE(keys.empty());
  }
  EXPECT_FALSE(Fence("*"));
  EXPECT_FALSE(Fence("vnc"));
  // Device keys and retained notifications stay.
  EXPECT_TRUE(Get(prefix_ + "keys/" + pin_.KeyRef));
  EXPECT_TRUE(Get(prefix_ + "notification-cursor/" + pin_.RuriRef));
  EXPECT_TRUE(custody_->LocalForgetIntents(Context::Background())->empty());
}

TEST_F(RuriLocalForgetTest, BeginRefusals) {
  Result<LocalForgetIntent> not_shared = custody_->BeginLocalForget(Context::Background(), Intent("stream", false));
  ASSERT_FALSE(not_shared);
  EXPECT_TRUE(not_shared.error().SameAs(ErrUnavailable()));
  LocalForgetIntent missing = Intent("rdp", false);
  missing.RuriRef = "2f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
  EXPECT_FALSE(custody_->BeginLocalForget(Context::Background(), missing));
  LocalForgetIntent bad = Intent("rdp", false);
  bad.ExpectedGeneration = 0;
  Result<LocalForgetIntent> invalid = custody_->BeginLocalForget(Context::Background(), bad);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().SameAs(ErrUnavailable()));
  // Another intent stored for the same profile.
  ASSERT_TRUE(custody_->BeginLocalForget(Context::Background(), Intent("rdp", false)));
  LocalForgetIntent other = Intent("rdp", false);
  other.ExpectedGeneration = 8;
  Result<LocalForgetIntent> stale = custody_->BeginLocalForget(Context::Background(), other);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameAs(ErrPairingStale())) << stale.error().Text();
  EXPECT_EQ(custody_->LocalForgetIntents(Context::Background())->size(), 1u);
  auto cancelled = WithCancel(Context::Background());
  cancelled.second();
  EXPECT_FALSE(custody_->BeginLocalForget(cancelled.first, Intent("rdp", false)));
}

TEST_F(RuriLocalForgetTest, AFailedBeginGivesTheCompletedIntentOnceItsTransactionRan) {
  ASSERT_TRUE(custody_->BeginLocalForget(Context::Background(), Intent("rdp", false)));
  // Another intent for the profile: the transaction refuses, the completed intent comes back.
  LocalForgetIntent other = Intent("rdp", false);
  other.ExpectedGeneration = 8;
  other.HostID = "the caller's";
  LocalForgetIntent completed;
  ASSERT_FALSE(custody_->BeginLocalForget(Context::Background(), other, &completed));
  EXPECT_EQ(completed.V, 1);
  EXPECT_EQ(completed.HostID, pin_.HostID);
  EXPECT_EQ(completed.ConnectorSHA256.size(), 64u);
  EXPECT_EQ(completed.ExpectedGeneration, 8u);
  EXPECT_TRUE(completed.valid());
  // Refused before the transaction: a zero intent, whatever was there.
  ASSERT_FALSE(custody_->BeginLocalForget(Context::Background(), Intent("stream", false), &completed));
  EXPECT_EQ(completed, LocalForgetIntent{});
  completed = other;
  LocalForgetIntent bad = Intent("rdp", false);
  bad.ExpectedGeneration = 0;
  ASSERT_FALSE(custody_->BeginLocalForget(Context::Background(), bad, &completed));
  EXPECT_EQ(completed, LocalForgetIntent{});
}

TEST_F(RuriLocalForgetTest, BeginWritesItsDiagnosticRows) {
  ASSERT_TRUE(kRowsFileSet);
  const Context background = Context::Background();
  auto traced = [&] { return clientdiagnostics::With(&background, 1); };
  const std::string absent_ref = "2f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
  struct Case {
    const char* name;
    std::function<LocalForgetIntent()> intent;
    bool cancelled;
    std::vector<RowFields> want;
  } cases[] = {
      {"context done", [&] { return Intent("rdp", false); }, true, {{12, 8, 7, 0, false, 0, 0}}},
      {"target not among the pin's", [&] { return Intent("stream", false); }, false, {{12, 12, 7, 2, false, 0, 0}}},
      {"pin missing",
       [&] {
         LocalForgetIntent i = Intent("rdp", false);
         i.RuriRef = absent_ref;
         return i;
       },
       false,
       {{12, 16, 5, 0, false, 0, 0}}},
      {"completed intent not valid",
       [&] {
         LocalForgetIntent i = Intent("rdp", false);
         i.ExpectedGeneration = 0;
         return i;
       },
       false,
       {{12, 13, 9, 0, false, 0, 0}}},
      {"target forget", [&] { return Intent("rdp", false); }, false, {{17, 0, 0, 0, false, 0, 0}, {15, 0, 0, 0, true, 0, 0}}},
      {"another intent for the profile",
       [&] {
         LocalForgetIntent i = Intent("rdp", false);
         i.ExpectedGeneration = 8;
         return i;
       },
       false,
       {{14, 15, 8, 0, false, 0, 0}, {15, 0, 8, 0, false, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = traced();
    const std::uint64_t attempt = clientdiagnostics::Attempt(&ctx);
    ASSERT_NE(attempt, 0u);
    auto [cancelled, cancel] = WithCancel(ctx);
    if (c.cancelled) cancel();
    (void)custody_->BeginLocalForget(cancelled, c.intent());
    EXPECT_EQ(RowsOf(attempt, c.want.size()), c.want);
  }
  ::unlink(RowsFile().c_str());
}

TEST_F(RuriLocalForgetTest, AStoredIntentThatIsNotValidFailsTheListing) {
  ASSERT_TRUE(custody_->BeginLocalForget(Context::Background(), Intent("rdp", false)));
  LocalForgetIntent stored = (*custody_->LocalForgetIntents(Context::Background()))[0];
  stored.ProfileID = "profile-2";  // filed under another profile's key
  ASSERT_TRUE(Put("local/ruri-profile-delete/v1/" + stored.Scope + "/profile-1", AsBytes(*EncodeCanonical(stored))));
  Result<std::vector<LocalForgetIntent>> listed = custody_->LocalForgetIntents(Context::Background());
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().SameAs(ErrUnavailable()));
}

TEST_F(RuriLocalForgetTest, RetainedPinRefusals) {
  Result<HostPinRecord> missing =
      custody_->RetainedPin(Context::Background(), f_.principal, "2f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), vault::ErrRecordMissing()));
  HostPinRecord foreign = pin_;
  foreign.Principal = registry::testing::Principal(8);
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + pin_.RuriRef, foreign));
  Result<HostPinRecord> refused = custody_->RetainedPin(Context::Background(), f_.principal, pin_.RuriRef);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrUnavailable()));
  EXPECT_FALSE(custody_->RetainedPin(Context::Background(), f_.principal, "not-a-ref"));
}

TEST(RuriForgetErrorEnumTest, Codes) {
  EXPECT_EQ(forgetErrorEnum(std::nullopt), 0);
  EXPECT_EQ(forgetErrorEnum(vault::ErrLocked()), 4);
  EXPECT_EQ(forgetErrorEnum(Error::Wrap("read: ", vault::ErrRecordMissing())), 5);
  EXPECT_EQ(forgetErrorEnum(ErrPairingStale()), 8);
  EXPECT_EQ(forgetErrorEnum(ErrUnavailable()), 7);
  EXPECT_EQ(forgetErrorEnum(ErrDeviceProtectionUnavailable()), 7);
  EXPECT_EQ(forgetErrorEnum(Error::New("other")), 1);
}

}  // namespace
}  // namespace kiv::clients::ruri
