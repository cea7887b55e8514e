#include "clients/contract/workspacev3/owned.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kiv::clients::contract::workspacev3 {
namespace {

constexpr std::uint64_t kEpoch = 5;

OwnedDisposition Row(std::string issuer, std::string id, std::string kind, std::string disposition) {
  OwnedDisposition r;
  r.ResourceID = std::move(id);
  r.Issuer = std::move(issuer);
  r.DocumentID = "doc-1";
  r.DocumentEpoch = kEpoch;
  r.SessionID = "s1";
  r.Generation = 3;
  r.Kind = std::move(kind);
  r.Disposition = std::move(disposition);
  return r;
}

OwnedDisposition Physical(std::string issuer, std::string id, std::string kind, std::string disposition) {
  OwnedDisposition r = Row(std::move(issuer), std::move(id), std::move(kind), std::move(disposition));
  r.Hidden = false;
  r.InputReleased = true;
  r.Closed = false;
  r.ObserverDetached = false;
  return r;
}

FocusBinding Linked(std::string gate) {
  FocusBinding b;
  b.Status = "linked";
  b.Allocation = FocusAllocationRef{"canvas-coordinator", "9", "doc-1", kEpoch, "s1", 3};
  b.AllocationRevision = 1;
  b.GateRevision = 2;
  b.GateState = std::move(gate);
  return b;
}

OwnedCompletionFact Fact(std::string state, std::optional<std::string> op = std::nullopt) {
  return OwnedCompletionFact{std::move(state), std::move(op)};
}

// A consistent account: one row of every owner, in canonical order.
struct Account {
  std::vector<OwnedDisposition> rows;
  std::vector<SessionProjection> sessions{{"s1", 3, "rdp", "connected", true, true}};

  Account() {
    OwnedDisposition handle = Row("session-manager", "1", "session-handle", "active");
    handle.HandleState = "active";
    OwnedDisposition open = Row("session-manager", "2", "session-open", "staged");
    open.OpenState = "pending";
    open.SessionID = "s2";
    open.Generation = 1;
    OwnedDisposition lease = Row("focus-arbiter", "1", "lease", "active");
    lease.CustodyRevision = 1;
    lease.LeaseState = "active";
    lease.Tracked = true;
    lease.Binding = Linked("current");
    rows = {handle,
            open,
            Physical("canvas-coordinator", "9", "native-surface", "active"),
            Physical("canvas-coordinator", "10", "observer", "retired"),
            lease,
            Physical("vnc-transport-owner", "4", "vnc-transport", "legacy"),
            Physical("terminal-attachment-owner", "1", "terminal-transport", "staged")};
  }
  OwnedDisposition& handle() { return rows[0]; }
  OwnedDisposition& open() { return rows[1]; }
  OwnedDisposition& surface() { return rows[2]; }
  OwnedDisposition& observer() { return rows[3]; }
  OwnedDisposition& lease() { return rows[4]; }
};

void Revoke(OwnedDisposition& lease, std::string release, std::string owner_release, std::string disposition) {
  lease.LeaseState = "revoked";
  lease.Tracked.reset();
  lease.Release = Fact(std::move(release), "7");
  lease.OwnerRelease = Fact(std::move(owner_release), "8");
  lease.Disposition = std::move(disposition);
}

TEST(WorkspaceOwnedTest, CanonicalOwnedIDs) {
  struct Case {
    const char* id;
    bool canonical;
  };
  const Case cases[] = {{"1", true},     {"10", true},  {"18446744073709551615", true}, {"18446744073709551616", false},
                        {"99999999999999999999", false}, {"012", false}, {"0", false}, {"", false}, {"1a", false},
                        {"-1", false},   {"+1", false}, {"123456789012345678901", false}};
  for (const Case& c : cases) EXPECT_EQ(IsCanonicalOwnedID(c.id), c.canonical) << c.id;
  EXPECT_LT(compareCanonicalOwnedID("9", "10"), 0);
  EXPECT_GT(compareCanonicalOwnedID("10", "9"), 0);
  EXPECT_LT(compareCanonicalOwnedID("19", "21"), 0);
  EXPECT_EQ(compareCanonicalOwnedID("42", "42"), 0);
}

TEST(WorkspaceOwnedTest, PredicateTable) {
  using Mutate = std::function<void(Account&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    std::string want;  // empty: accepted
    std::uint64_t epoch = kEpoch;
    std::string document;
  };
  const Case cases[] = {
      {"consistent account", [](Account&) {}, ""},
      {"expected document matches", [](Account&) {}, "", kEpoch, "doc-1"},
      {"expected document differs", [](Account&) {}, "owned resource identity does not bind its document epoch", kEpoch, "doc-2"},
      {"empty list", [](Account& a) { a.rows.clear(); }, "", 1},
      {"epoch 0", [](Account& a) { a.rows.clear(); }, "owned resource context is outside bounds", 0},
      {"epoch 2^53", [](Account& a) { a.rows.clear(); }, "owned resource context is outside bounds", 9007199254740992},
      {"257 rows", [](Account& a) { a.rows.assign(257, a.surface()); }, "owned resource context is outside bounds"},
      {"256 rows reach the row checks", [](Account& a) { a.rows.assign(256, a.surface()); }, "duplicate owned resource locator"},
      {"session without id", [](Account& a) { a.sessions[0].SessionID.clear(); }, "invalid owned resource session projection"},
      {"session generation 0", [](Account& a) { a.sessions[0].Generation = 0; }, "invalid owned resource session projection"},
      {"session protocol", [](Account& a) { a.sessions[0].Protocol = "spice"; }, "invalid owned resource session projection"},
      {"session status", [](Account& a) { a.sessions[0].Status = "open"; }, "invalid owned resource session projection"},
      {"duplicate session", [](Account& a) { a.sessions.push_back(a.sessions[0]); }, "duplicate owned resource session projection"},
      {"repeated session before an invalid one",
       [](Account& a) { a.sessions.push_back(a.sessions[0]); a.sessions.push_back({"s2", 0, "rdp", "connected", true, true}); },
       "duplicate owned resource session projection"},
      {"invalid session before a repeat",
       [](Account& a) { a.sessions.push_back({"s2", 0, "rdp", "connected", true, true}); a.sessions.push_back(a.sessions[0]); },
       "invalid owned resource session projection"},
      {"10 before 9", [](Account& a) { std::swap(a.rows[2], a.rows[3]); }, "owned resource rows are not in canonical issuer and numeric order"},
      {"manager after canvas", [](Account& a) { std::swap(a.rows[1], a.rows[2]); }, "owned resource rows are not in canonical issuer and numeric order"},
      {"unknown issuer", [](Account& a) { a.rows.back().Issuer = "clipboard-owner"; }, "owned resource rows are not in canonical issuer and numeric order"},
      {"resource id 012", [](Account& a) { a.observer().ResourceID = "012"; }, "owned resource identity does not bind its document epoch"},
      {"generation 0", [](Account& a) { a.observer().Generation = 0; }, "owned resource identity does not bind its document epoch"},
      {"other epoch", [](Account& a) { a.observer().DocumentEpoch = 4; }, "owned resource identity does not bind its document epoch"},
      {"no document", [](Account& a) { a.observer().DocumentID.clear(); }, "owned resource identity does not bind its document epoch"},
      {"no session", [](Account& a) { a.observer().SessionID.clear(); }, "owned resource identity does not bind its document epoch"},
      {"same locator twice", [](Account& a) { a.rows.insert(a.rows.begin() + 3, a.surface()); }, "duplicate owned resource locator"},
      {"same locator after a later row", [](Account& a) { a.rows.insert(a.rows.begin() + 4, a.surface()); }, "duplicate owned resource locator"},
      {"same id under another issuer out of order",
       [](Account& a) {
         OwnedDisposition r = a.observer();
         r.Issuer = "session-manager";
         r.Kind = "session-open";
         a.rows.insert(a.rows.begin() + 4, r);
       },
       "owned resource rows are not in canonical issuer and numeric order"},
      {"canvas holding a lease", [](Account& a) { a.observer().Kind = "lease"; }, "owned resource issuer does not own its kind"},
      {"terminal owner holding a vnc transport", [](Account& a) { a.rows.back().Kind = "vnc-transport"; }, "owned resource issuer does not own its kind"},
      // Session-open rows.
      {"open complete", [](Account& a) { a.open().Complete = true; }, "invalid manager session-open branch"},
      {"open active", [](Account& a) { a.open().Disposition = "active"; }, "invalid manager session-open branch"},
      {"open state succeeded", [](Account& a) { a.open().OpenState = "succeeded"; }, "invalid manager session-open branch"},
      {"open with a close fact", [](Account& a) { a.open().Close = Fact("pending"); }, "invalid manager session-open branch"},
      {"open with a physical fact", [](Account& a) { a.open().Hidden = true; }, "invalid manager session-open branch"},
      // Session-handle rows.
      {"handle with an open state", [](Account& a) { a.handle().OpenState = "pending"; }, "invalid manager session-handle branch"},
      {"handle without a state", [](Account& a) { a.handle().HandleState.reset(); }, "invalid manager session-handle branch"},
      {"active handle of another generation", [](Account& a) { a.sessions[0].Generation = 4; a.surface().Disposition = "staged"; a.lease().Generation = 3; }, "active manager handle lacks its exact current session"},
      {"active handle with a close fact", [](Account& a) { a.handle().Close = Fact("pending"); }, "active manager handle lacks its exact current session"},
      {"retired handle unsettled, incomplete",
       [](Account& a) { auto& h = a.handle(); h.HandleState = "retired"; h.Disposition = "retired"; h.Close = Fact("succeeded"); h.Done = Fact("pending"); }, ""},
      {"retired handle unsettled, complete",
       [](Account& a) { auto& h = a.handle(); h.HandleState = "retired"; h.Disposition = "retired"; h.Close = Fact("succeeded"); h.Done = Fact("pending"); h.Complete = true; },
       "retired manager handle claims unsettled completion"},
      {"retired handle settled, complete",
       [](Account& a) { auto& h = a.handle(); h.HandleState = "retired"; h.Disposition = "retired"; h.Close = Fact("succeeded", "3"); h.Done = Fact("succeeded"); h.Complete = true; }, ""},
      {"retired handle without done",
       [](Account& a) { auto& h = a.handle(); h.HandleState = "retired"; h.Disposition = "retired"; h.Close = Fact("succeeded"); }, "invalid retired manager handle"},
      {"retired handle with a bad operation id",
       [](Account& a) { auto& h = a.handle(); h.HandleState = "retired"; h.Disposition = "retired"; h.Close = Fact("succeeded", "03"); h.Done = Fact("succeeded"); }, "invalid retired manager handle"},
      {"retiring handle, outgoing",
       [](Account& a) { auto& h = a.handle(); h.HandleState = "retiring"; h.Disposition = "outgoing"; h.Close = Fact("pending"); h.Done = Fact("unknown"); }, ""},
      {"retiring handle, active",
       [](Account& a) { auto& h = a.handle(); h.HandleState = "retiring"; h.Close = Fact("pending"); h.Done = Fact("unknown"); }, "invalid retiring manager handle"},
      {"failed-cleanup handle, complete",
       [](Account& a) { auto& h = a.handle(); h.HandleState = "failed-cleanup"; h.Disposition = "failed-cleanup"; h.Close = Fact("failed"); h.Done = Fact("failed"); h.Complete = true; },
       "invalid failed-cleanup manager handle"},
      {"handle state paused", [](Account& a) { a.handle().HandleState = "paused"; }, "unknown manager handle state"},
      // Physical rows.
      {"surface without observer detached", [](Account& a) { a.surface().ObserverDetached.reset(); }, "invalid physical owned resource branch"},
      {"surface with a handle state", [](Account& a) { a.surface().HandleState = "active"; }, "invalid physical owned resource branch"},
      {"active surface of an unknown session", [](Account& a) { a.surface().SessionID = "s9"; a.lease().Binding->Allocation->SessionID = "s9"; a.lease().SessionID = "s9"; a.lease().Disposition = "active"; }, "active physical resource lacks its exact current session"},
      {"staged surface of an unknown session", [](Account& a) { a.observer().SessionID = "s9"; }, ""},
      // Leases.
      {"active lease complete and current", [](Account& a) { a.lease().Complete = true; }, ""},
      {"active lease complete and fenced", [](Account& a) { a.lease().Complete = true; a.lease().Binding->GateState = "fenced"; }, "invalid Focus lease branch or allocation link"},
      {"active lease untracked", [](Account& a) { a.lease().Tracked.reset(); }, "invalid Focus lease branch or allocation link"},
      {"lease custody revision 0", [](Account& a) { a.lease().CustodyRevision = 0; }, "invalid Focus lease branch or allocation link"},
      {"lease of another session generation", [](Account& a) { a.lease().Generation = 2; a.lease().Binding->Allocation->Generation = 2; }, "invalid Focus lease branch or allocation link"},
      {"allocation of a missing resource", [](Account& a) { a.lease().Binding->Allocation->ResourceID = "77"; }, "invalid Focus lease branch or allocation link"},
      {"allocation of a row of another session", [](Account& a) { a.lease().Binding->Allocation->ResourceID = "10"; a.observer().SessionID = "s9"; }, "invalid Focus lease branch or allocation link"},
      {"allocation of another document", [](Account& a) { a.lease().Binding->Allocation->DocumentID = "doc-2"; }, "invalid Focus lease branch or allocation link"},
      {"linked binding with a reason", [](Account& a) { a.lease().Binding->ReasonCode = "stale"; }, "invalid Focus lease branch or allocation link"},
      {"binding status other", [](Account& a) { a.lease().Binding->Status = "pending"; }, "invalid Focus lease branch or allocation link"},
      {"lease state other", [](Account& a) { a.lease().LeaseState = "paused"; }, "invalid Focus lease branch or allocation link"},
      {"revoked, release failed, failed-cleanup", [](Account& a) { Revoke(a.lease(), "failed", "succeeded", "failed-cleanup"); }, ""},
      {"revoked, release failed, retired", [](Account& a) { Revoke(a.lease(), "failed", "succeeded", "retired"); }, "invalid Focus lease branch or allocation link"},
      {"revoked, release failed, complete", [](Account& a) { Revoke(a.lease(), "failed", "succeeded", "failed-cleanup"); a.lease().Complete = true; }, "invalid Focus lease branch or allocation link"},
      {"revoked, owner release failed, outgoing", [](Account& a) { Revoke(a.lease(), "succeeded", "failed", "outgoing"); }, "invalid Focus lease branch or allocation link"},
      {"revoked and fenced, retired and complete",
       [](Account& a) { Revoke(a.lease(), "succeeded", "succeeded", "retired"); a.lease().Binding->GateState = "fenced"; a.lease().Complete = true; }, ""},
      {"revoked and fenced, complete without an operation id",
       [](Account& a) { Revoke(a.lease(), "succeeded", "succeeded", "retired"); a.lease().Binding->GateState = "fenced"; a.lease().Release->OperationID.reset(); a.lease().Complete = true; },
       "invalid Focus lease branch or allocation link"},
      {"revoked, not fenced, legacy", [](Account& a) { Revoke(a.lease(), "succeeded", "succeeded", "legacy"); }, ""},
      {"revoked, not fenced, legacy and complete", [](Account& a) { Revoke(a.lease(), "succeeded", "succeeded", "legacy"); a.lease().Complete = true; }, "invalid Focus lease branch or allocation link"},
      {"revoked and still tracked", [](Account& a) { Revoke(a.lease(), "succeeded", "succeeded", "legacy"); a.lease().Tracked = false; }, "invalid Focus lease branch or allocation link"},
      {"revoked with an unknown binding",
       [](Account& a) { Revoke(a.lease(), "succeeded", "succeeded", "retired"); a.lease().OwnerRelease.reset(); a.lease().Binding = FocusBinding{"unknown", "stale", std::nullopt, 0, 0, ""}; }, ""},
      {"unknown binding with an owner release",
       [](Account& a) { Revoke(a.lease(), "succeeded", "succeeded", "retired"); a.lease().Binding = FocusBinding{"unknown", "stale", std::nullopt, 0, 0, ""}; },
       "invalid Focus lease branch or allocation link"},
      {"unknown binding with a gate revision",
       [](Account& a) { Revoke(a.lease(), "succeeded", "succeeded", "retired"); a.lease().OwnerRelease.reset(); a.lease().Binding = FocusBinding{"unknown", "stale", std::nullopt, 0, 1, ""}; },
       "invalid Focus lease branch or allocation link"},
      {"unknown binding with another reason",
       [](Account& a) { Revoke(a.lease(), "succeeded", "succeeded", "retired"); a.lease().OwnerRelease.reset(); a.lease().Binding = FocusBinding{"unknown", "gone", std::nullopt, 0, 0, ""}; },
       "invalid Focus lease branch or allocation link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account a;
    c.mutate(a);
    Status s = c.document.empty() ? ValidateOwnedResources(a.rows, c.epoch, a.sessions)
                                  : validateOwnedResources(a.rows, c.epoch, c.document, a.sessions);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace kiv::clients::contract::workspacev3
