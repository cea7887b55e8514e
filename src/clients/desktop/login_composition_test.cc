#include "clients/desktop/login_composition.h"

#include <gtest/gtest.h>

#include <string>

#include "clients/identity/errors.h"
#include "clients/nativeconnect/settlement.h"
#include "clients/signin/errors.h"

namespace kiv::clients::desktop {
namespace {

std::string Label(std::size_t runes) {
  std::string s;
  for (std::size_t i = 0; i < runes; ++i) s += "é";  // two bytes, one code point
  return s;
}

TEST(LoginProjectionTest, BoundsTheStateEpochAndLabel) {
  struct Row {
    const char* name;
    identity::LoginStatus status;
    bool valid;
  } rows[] = {
      {"signed in at the largest page integer", {"signedIn", 9'007'199'254'740'991ULL, Label(256), true}, true},
      {"epoch past the largest page integer", {"signedIn", 9'007'199'254'740'992ULL, "Ana", true}, false},
      {"label of 257 code points", {"signedIn", 1, Label(257), true}, false},
      {"signed out without a label", {"signedOut", 0, "", false}, true},
      {"refresh required", {"refreshRequired", 3, "Ana", false}, true},
      {"unknown state", {"signingIn", 1, "Ana", false}, false},
      {"label that is not UTF-8", {"signedIn", 1, std::string("\xC3", 1), true}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto projection = LoginProjectionOf(row.status);
    ASSERT_EQ(projection.has_value(), row.valid);
    if (row.valid) {
      EXPECT_EQ(projection->State, row.status.State);
      EXPECT_EQ(projection->AccountEpoch, row.status.AccountEpoch);
      EXPECT_EQ(projection->DisplayLabel, row.status.DisplayLabel);
    } else {
      EXPECT_TRUE(Is(projection.error(), ErrInvalidLoginProjection()));
    }
  }
  auto none = loginSnapshot(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "invalid login projection");
}

TEST(SyncFailureLineTest, MapsEachPartThroughItsVocabulary) {
  struct Row {
    const char* stage;
    const char* category;
    const char* code;
    const char* want;
  } rows[] = {
      {"bogus", "custody", "SYNC_NOT_A_CODE",
       "KIV_CONNECT_SYNC_FAILURE operation=sync.status stage=unknown category=custody code=SYNC_STATUS_UNKNOWN\n"},
      {"activation", "rejected", "SYNC_ACTIVATION_PULL_AUTH",
       "KIV_CONNECT_SYNC_FAILURE operation=sync.settle stage=activation category=rejected "
       "code=SYNC_ACTIVATION_PULL_AUTH\n"},
      {"settle", "odd", "SYNC_SETTLE_UI_EXPIRED",
       "KIV_CONNECT_SYNC_FAILURE operation=sync.settle stage=settle category=unknown code=SYNC_SETTLE_UI_EXPIRED\n"},
      {"prepare", "validation", "SYNC_PREPARE_INTENT_DUPLICATE",
       "KIV_CONNECT_SYNC_FAILURE operation=sync.prepare stage=prepare category=validation "
       "code=SYNC_PREPARE_INTENT_DUPLICATE\n"},
      {"owner_open", "unavailable", "SYNC_OPEN_GRAPH_BUSY",
       "KIV_CONNECT_SYNC_FAILURE operation=sync.account_open stage=owner_open category=unavailable "
       "code=SYNC_OPEN_GRAPH_BUSY\n"},
      {"composition", "custody", "SYNC_SECRET_STORE_UNAVAILABLE",
       "KIV_CONNECT_SYNC_FAILURE operation=sync.status stage=composition category=custody "
       "code=SYNC_SECRET_STORE_UNAVAILABLE\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    std::string got;
    writeSyncFailure([&got](std::string line) { got = std::move(line); }, row.stage, row.category, row.code);
    EXPECT_EQ(got, row.want);
  }
  writeSyncFailure(nullptr, "ui", "renderer", "SYNC_OWNER_UNAVAILABLE");  // no writer: nothing to reach
}

TEST(FixedLoginSettlementErrorTest, OnlyTimeoutsAndCancellationsBecomeSettlementCodes) {
  EXPECT_FALSE(fixedLoginSettlementError(std::nullopt));
  struct Row {
    const char* name;
    Error err;
    const char* code;  // the page's settlement code, or null when the error passes unchanged
  } rows[] = {
      {"timed out", Error::Wrap("sign-in: ", signin::ErrAttemptTimedOut()), "CONTEXT_DEADLINE"},
      {"deadline", DeadlineExceeded(), "CONTEXT_DEADLINE"},
      {"cancelled", signin::ErrAttemptCancelled(), "ATTEMPT_CANCELLED"},
      {"context cancelled", Error::Wrap("x: ", Canceled()), "ATTEMPT_CANCELLED"},
      {"other", signin::ErrContractUnavailable(), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = fixedLoginSettlementError(row.err);
    ASSERT_TRUE(out);
    if (row.code) {
      EXPECT_EQ(nativeconnect::settlementErrorCode(*out), row.code);
      EXPECT_TRUE(Is(*out, row.err));
    } else {
      EXPECT_TRUE(out->SameAs(row.err));
    }
  }
}

TEST(LoginOutcomeTest, OnlyCustodyAndJournalFailuresDegradeTheStart) {
  auto custody = DegradedLoginOutcome(Error::Wrap("open: ", signin::ErrCustodyUnavailable()));
  ASSERT_TRUE(custody);
  EXPECT_EQ(custody->State, "degraded");
  EXPECT_EQ(custody->Reason, "custodyUnavailable");
  auto journal = DegradedLoginOutcome(identity::ErrJournalBlocked());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->Reason, "journalBlocked");
  EXPECT_FALSE(DegradedLoginOutcome(Error::New("identity namespace refused")));
}

TEST(DenyingLoginProviderTest, RefusesSignInAndSignOut) {
  denyingLoginProvider p;
  auto ctx = Context::Background();
  auto begin = p.BeginInteractive(ctx, {});
  ASSERT_FALSE(begin);
  EXPECT_TRUE(Is(begin.error(), signin::ErrContractUnavailable()));
  auto silent = p.AcquireBackendIDToken(ctx, {});
  ASSERT_FALSE(silent);
  EXPECT_TRUE(Is(silent.error(), signin::ErrContractUnavailable()));
  auto out = p.SignOut(ctx, {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), signin::ErrPurgePending()));
  EXPECT_TRUE(p.CancelAttempt(ctx, {}, {}));
}

TEST(LoginIdentityTest, TheFactoryGetsARefusingProviderWhenNoneIsGiven) {
  std::shared_ptr<signin::AuthProvider> seen;
  auto opened = OpenLoginIdentity(
      [&seen](std::string_view ns, const std::string& dir, std::shared_ptr<signin::AuthProvider> provider)
          -> Result<std::shared_ptr<identity::LoginIdentity>> {
        EXPECT_EQ(ns, "com.brimwater.connect");
        EXPECT_EQ(dir, "/data");
        seen = provider;
        return Fail(signin::ErrCustodyUnavailable());
      },
      "com.brimwater.connect", "/data", nullptr);
  ASSERT_FALSE(opened);
  EXPECT_NE(dynamic_cast<denyingLoginProvider*>(seen.get()), nullptr);
}

TEST(SyncSnapshotTest, WithoutAnOwnerTheStatusIsDisabled) {
  const auto s = UnownedSyncSnapshot();
  EXPECT_EQ(s.State, "disabled");
  EXPECT_EQ(s.SnapshotGeneration, 1u);
  EXPECT_EQ(s.AccountEpoch, 0u);
  EXPECT_FALSE(s.RequestedEnabled);
  EXPECT_FALSE(s.LastSuccessAt);
  EXPECT_FALSE(s.FailureCode);
  EXPECT_TRUE(uiprocessor::validateSyncV3Status(s));
}

}  // namespace
}  // namespace kiv::clients::desktop
