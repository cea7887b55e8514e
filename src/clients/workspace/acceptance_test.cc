#include "clients/workspace/acceptance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clients/workspace/fingerprint.h"
#include "clients/workspace/producer_testing.h"
#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

using testing::Rig;

using testing::Bindings;

template <class T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

// ---- the acceptance reservation ----

struct ReservationRig {
  Rig rig;
  std::shared_ptr<placementRecord> record = rig.Record();
  std::shared_ptr<placementMutation> mutation = rig.Command("workspace.accept");
  workspaceJoinProof proof;
  v3::AcceptanceIntent intent;
  std::vector<PreparedAcceptance> prepared{1};

  ReservationRig() {
    std::lock_guard lock(rig.host->placementMu);
    record->head = {4, 4, 2};
    record->rendererIntentFloor = 7;
    record->retiredThroughIntent = 6;
    record->laneSequence = 10;
    record->version = 20;
    auto joined = std::make_shared<workspaceJoinProof>();
    joined->document = rig.document;
    joined->documentID = rig.document->ID;
    joined->processGeneration = 9;
    joined->ownerRevision = 12;
    joined->coverageRevision = 12;
    joined->settled = true;
    joined->historical.Historical = true;
    joined->historical.State = "captured";
    joined->historical.Head = record->head;
    joined->historical.RendererIntentFloor = 7;
    joined->historical.SessionRevision = 5;
    joined->historical.AdmittedRendererPresentation = v3::HistoricalRendererPresentation{7, 2, "session", true, false};
    joined->historical.Layout = v3::HistoricalLayout{"tabs", "s1", 2, false, {testing::NativeCanvas("s1")}, {}};
    record->joined = joined;
    proof = *joined;

    intent.RendererIntent = 7;
    intent.ProtectionCycle = 2;
    intent.Expected = record->head;
    intent.Fingerprint.DocumentID = rig.document->ID;
    intent.Fingerprint.ProcessGeneration = 9;
    intent.Fingerprint.RendererIntent = 7;
    intent.Fingerprint.BackingScale = 2;
    intent.Fingerprint.Head = record->head;

    PreparedAcceptance& p = prepared.front();
    p.offer.OfferID = "offer-1";
    p.offer.DocumentID = rig.document->ID;
    p.offer.ProcessGeneration = 9;
    p.offer.ContextGeneration = rig.document->Epoch;
    p.offer.LaneSequence = 11;
    p.offer.RendererIntent = 7;
    p.offer.ProtectionCycle = 2;
    p.offer.Head = record->head;
    p.offer.Fingerprint = intent.Fingerprint;
    p.offer.SessionRevision = 5;
    p.joined = joined;
    p.record_version = 20;
    p.fingerprint = intent.Fingerprint;
    p.reservation = acceptanceReservation{p.offer, true};
    p.ready = true;
  }
  std::pair<v3::Offer, bool> Reserve(const std::string& offer_id = "offer-1") {
    std::lock_guard lock(rig.host->placementMu);
    return reserveWorkspaceLocked(record.get(), mutation.get(), offer_id, prepared, intent, proof);
  }
};

TEST(WorkspaceReservation, InstallsTheOfferOnTheLane) {
  ReservationRig r;
  ASSERT_TRUE(r.mutation && r.record->activeMutation == r.mutation && r.record->blocked);
  auto [offer, reserved] = r.Reserve();
  ASSERT_TRUE(reserved);
  EXPECT_EQ(offer.OfferID, "offer-1");
  EXPECT_EQ(offer.LaneSequence, 11u);
  std::lock_guard lock(r.rig.host->placementMu);
  EXPECT_EQ(r.record->laneSequence, 11u);
  EXPECT_EQ(r.record->version, 21u);
  ASSERT_TRUE(r.record->reservation);
  EXPECT_EQ(r.record->reservation->offer.OfferID, "offer-1");
  EXPECT_FALSE(r.record->reservation->accepted) << "an installed reservation is not yet accepted";
  EXPECT_TRUE(r.record->blocked);
}

TEST(WorkspaceReservation, TheVersionMayReachTheLimitButNotStartThere) {
  ReservationRig r;
  r.record->version = r.prepared.front().record_version = kCounterLimit - 1;
  ASSERT_TRUE(r.Reserve().second);
  EXPECT_EQ(r.record->version, kCounterLimit);
  EXPECT_FALSE(r.record->exhausted);

  ReservationRig at;
  at.record->version = at.prepared.front().record_version = kCounterLimit;
  EXPECT_FALSE(at.Reserve().second);
}

TEST(WorkspaceReservation, RefusesAndLeavesTheRecordAsItWas) {
  struct Case {
    const char* name;
    std::function<void(ReservationRig&)> change;
  } cases[] = {
      {"two prepared acceptances", [](ReservationRig& r) { r.prepared.push_back(r.prepared.front()); }},
      {"no prepared acceptance", [](ReservationRig& r) { r.prepared.clear(); }},
      {"a prepared acceptance without its reservation", [](ReservationRig& r) { r.prepared.front().reservation.reset(); }},
      {"a prepared acceptance not ready", [](ReservationRig& r) { r.prepared.front().ready = false; }},
      {"an offer already outstanding", [](ReservationRig& r) { r.record->reservation = acceptanceReservation{}; }},
      {"a withdrawal pending", [](ReservationRig& r) { r.record->withdrawal = withdrawalPending{}; }},
      {"a lane sequence at 2^53-1",
       [](ReservationRig& r) {
         r.record->laneSequence = kCounterLimit;
         r.prepared.front().offer.LaneSequence = kCounterLimit + 1;
       }},
      {"a version other than the prepared one", [](ReservationRig& r) { r.prepared.front().record_version = 19; }},
      {"a mutation already started", [](ReservationRig& r) { r.mutation->started = true; }},
      {"another command", [](ReservationRig& r) { r.mutation->command = "sessions.arrange"; }},
      {"an older gate", [](ReservationRig& r) { r.mutation->gateVersion = r.record->gateVersion + 1; }},
      {"an empty offer id",
       [](ReservationRig& r) { r.prepared.front().offer.OfferID.clear(); }},
      {"an equal proof that is not the record's instance",
       [](ReservationRig& r) { r.prepared.front().joined = std::make_shared<workspaceJoinProof>(*r.record->joined); }},
      {"a proof of another owner revision", [](ReservationRig& r) { r.proof.ownerRevision = 13; }},
      {"a proof whose snapshot lost its focus", [](ReservationRig& r) { r.proof.historical.Layout->FocusedSessionID.reset(); }},
      {"a proof whose snapshot has another canvas rectangle",
       [](ReservationRig& r) { r.proof.historical.Layout->Canvases[0].Rect.Width = 801; }},
      {"an admitted presentation off the session route",
       [](ReservationRig& r) {
         r.proof.historical.AdmittedRendererPresentation->Route = "manager";
         r.record->joined->historical.AdmittedRendererPresentation->Route = "manager";
       }},
      {"a protected presentation",
       [](ReservationRig& r) {
         r.proof.historical.AdmittedRendererPresentation->Protected = true;
         r.record->joined->historical.AdmittedRendererPresentation->Protected = true;
       }},
      {"another protection cycle", [](ReservationRig& r) { r.intent.ProtectionCycle = 3; }},
      {"an intent below the floor", [](ReservationRig& r) { r.intent.RendererIntent = 6; }},
      {"an intent retired", [](ReservationRig& r) { r.record->retiredThroughIntent = 7; }},
      {"an intent expecting another head", [](ReservationRig& r) { r.intent.Expected.AuthorityRevision = 3; }},
      {"an offer one lane step too far", [](ReservationRig& r) { r.prepared.front().offer.LaneSequence = 12; }},
      {"an offer of another id", [](ReservationRig& r) { r.prepared.front().offer.OfferID = "offer-2"; }},
      {"an offer of another context", [](ReservationRig& r) { r.prepared.front().offer.ContextGeneration += 1; }},
      {"a page fingerprint off by one member", [](ReservationRig& r) { r.intent.Fingerprint.BackingScale = 2.0000001; }},
      {"an offer fingerprint off by one member", [](ReservationRig& r) { r.prepared.front().offer.Fingerprint.Head.AuthorityRevision = 9; }},
      {"an offer of another session revision", [](ReservationRig& r) { r.prepared.front().offer.SessionRevision = 6; }},
  };
  for (const Case& k : cases) {
    ReservationRig r;
    k.change(r);
    uint64_t lane = r.record->laneSequence, version = r.record->version;
    bool had_reservation = r.record->reservation.has_value();
    auto [offer, reserved] = r.Reserve();
    EXPECT_FALSE(reserved) << k.name;
    EXPECT_TRUE(offer.OfferID.empty()) << k.name;
    EXPECT_EQ(r.record->laneSequence, lane) << k.name;
    EXPECT_EQ(r.record->version, version) << k.name;
    EXPECT_EQ(r.record->reservation.has_value(), had_reservation) << k.name;
  }
}

TEST(WorkspaceReservation, ASecondAcceptanceFindsTheFirstOffer) {
  ReservationRig r;
  ASSERT_TRUE(r.Reserve().second);
  r.prepared.front().record_version = r.record->version;
  r.prepared.front().offer.LaneSequence = r.record->laneSequence + 1;
  EXPECT_FALSE(r.Reserve().second);
  EXPECT_EQ(r.record->laneSequence, 11u);
}

// ---- the fact revisions ----

workspaceFactCanvas Fact(uint64_t resource, double width = 800) {
  workspaceFactCanvas f;
  f.Identity = {"doc", 4, "s" + std::to_string(resource), 1, resource};
  f.Frame = 10 + resource;
  f.Prepared = 20 + resource;
  f.Mapped = 30 + resource;
  f.Revealed = 40 + resource;
  f.Geometry.Width = width;
  f.Geometry.Height = 600;
  f.Geometry.Visible = true;
  return f;
}

struct FactRig {
  Rig rig;
  Bindings bindings;
  std::shared_ptr<placementRecord> record = rig.Record();
  workspaceExecutionCopy copy;
  FactSources sources;
  FactRig() {
    sources.binding = bindings.Bind(bindings.first);
    sources.custody.Revision = 8;
    sources.custody.Foreground = true;
    sources.custody.ProtectionCycle = 2;
    sources.geometry.Visible = true;
    sources.geometry.Focused = true;
    copy.record = record;
    copy.presentationBinding = sources.binding;
    copy.processGeneration = 1;
    copy.proposal.intent.Route = "session";
    std::lock_guard lock(rig.host->placementMu);
    record->version = 5;
    copy.version = record->version;
  }
  Result<FactRevisions> Propose(const std::vector<workspaceFactCanvas>& facts) {
    return proposeWorkspaceFactRevisions(*rig.host, facts, facts, copy, sources);
  }
  void Install(const std::vector<workspaceFactCanvas>& facts, const FactRevisions& rev) {
    std::lock_guard lock(rig.host->placementMu);
    record->workspaceFrameFacts = record->workspaceMappingFacts = facts;
    record->workspaceFrameRevision = rev.frame;
    record->workspaceMappingRevision = rev.mapping;
    record->nativePresentation = rev.sample;
    record->nativePresentationRevision = rev.nativePresentation;
    record->hasNativePresentation = true;
  }
};

TEST(WorkspaceFactRevisions, EqualFactsKeepTheRevisionsAndAChangedPaneRaisesBoth) {
  FactRig f;
  std::vector<workspaceFactCanvas> facts{Fact(1), Fact(2)};
  Result<FactRevisions> first = f.Propose(facts);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->frame, 1u);
  EXPECT_EQ(first->mapping, 1u);
  EXPECT_EQ(first->nativePresentation, 1u);
  EXPECT_EQ(first->record_version, f.copy.version);
  f.Install(facts, *first);

  Result<FactRevisions> same = f.Propose(facts);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->frame, 1u);
  EXPECT_EQ(same->mapping, 1u);
  EXPECT_EQ(same->nativePresentation, 1u);

  std::vector<workspaceFactCanvas> moved{Fact(1), Fact(2, 801)};
  Result<FactRevisions> raised = f.Propose(moved);
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->frame, 2u);
  EXPECT_EQ(raised->mapping, 2u);
  EXPECT_EQ(raised->nativePresentation, 1u) << "the presentation did not change";

  f.sources.custody.Revision = 9;
  Result<FactRevisions> refocused = f.Propose(facts);
  ASSERT_TRUE(refocused);
  EXPECT_EQ(refocused->frame, 1u);
  EXPECT_EQ(refocused->nativePresentation, 2u);
}

TEST(WorkspaceFactRevisions, ForegroundOnlyWhileTheNativeGeometryIsVisibleAndFocused) {
  struct Case {
    bool custody, visible, focused, want;
  } cases[] = {{true, true, true, true}, {true, false, true, false}, {true, true, false, false}, {false, true, true, false}};
  for (const Case& k : cases) {
    FactSources s;
    s.custody.Foreground = k.custody;
    s.custody.Protected = true;
    s.custody.ProtectionCycle = 4;
    s.geometry.Visible = k.visible;
    s.geometry.Focused = k.focused;
    workspaceNativePresentationSample sample = NativePresentationOf(s, "session");
    EXPECT_EQ(sample.foreground, k.want) << k.custody << k.visible << k.focused;
    EXPECT_TRUE(sample.protected_);
    EXPECT_EQ(sample.protectionCycle, 4u);
    EXPECT_EQ(sample.route, "session");
  }
}

TEST(WorkspaceFactRevisions, Refusals) {
  struct Case {
    const char* name;
    std::function<void(FactRig&, std::vector<workspaceFactCanvas>&)> change;
    const char* want;
  } cases[] = {
      {"no facts", [](FactRig&, std::vector<workspaceFactCanvas>& f) { f.clear(); }, "workspace owner join incomplete"},
      {"another binding", [](FactRig& r, std::vector<workspaceFactCanvas>&) { r.sources.binding = r.bindings.Bind(r.bindings.second); },
       "workspace owner join incomplete"},
      {"no process generation", [](FactRig& r, std::vector<workspaceFactCanvas>&) { r.copy.processGeneration = 0; }, "workspace owner join incomplete"},
      {"a record that moved on", [](FactRig& r, std::vector<workspaceFactCanvas>&) { r.copy.version += 1; }, "WORKSPACE_MUTATION_NOT_ADMITTED"},
      {"an execution the record no longer admits",
       [](FactRig& r, std::vector<workspaceFactCanvas>&) { r.copy.execution = std::make_shared<workspaceLayoutExecution>(); },
       "WORKSPACE_MUTATION_NOT_ADMITTED"},
      {"a frame revision at the limit",
       [](FactRig& r, std::vector<workspaceFactCanvas>&) { r.record->workspaceFrameRevision = kCounterLimit; }, "workspace owner join incomplete"},
      {"a presentation revision at the limit",
       [](FactRig& r, std::vector<workspaceFactCanvas>&) { r.record->nativePresentationRevision = kCounterLimit; },
       "workspace owner join incomplete"},
  };
  for (const Case& k : cases) {
    FactRig r;
    std::vector<workspaceFactCanvas> facts{Fact(1)};
    k.change(r, facts);
    Result<FactRevisions> got = r.Propose(facts);
    EXPECT_EQ(Text(got), k.want) << k.name;
  }
  // Facts the record already holds at revision 0 would answer revision 0.
  FactRig zero;
  std::vector<workspaceFactCanvas> facts{Fact(1)};
  zero.record->workspaceFrameFacts = zero.record->workspaceMappingFacts = facts;
  EXPECT_EQ(Text(zero.Propose(facts)), "workspace owner join incomplete");
  // Frame and mapping lists of different lengths.
  FactRig uneven;
  EXPECT_EQ(Text(proposeWorkspaceFactRevisions(*uneven.rig.host, facts, {}, uneven.copy, uneven.sources)),
            "workspace owner join incomplete");
}


// ---- the acceptance ----

struct AcceptRig {
  Rig rig{"dravo://localhost/"};
  Bindings bindings;
  std::shared_ptr<testing::FakePlatform> platform = std::make_shared<testing::FakePlatform>();
  WorkspaceLayoutProducer producer{rig.host, platform};
  std::shared_ptr<placementRecord> record = rig.Record();
  std::shared_ptr<placementMutation> mutation;
  v3::AcceptanceIntent intent;
  std::vector<WorkspacePublication> published;
  std::optional<Error> publish_err;
  std::function<void(workspaceJoinCandidate&)> rebuilt;  // changes the rebuilt candidate

  AcceptRig() {
    bindings.first.handle = bindings.second.handle = rig.document->Window;
    nativeconnect::NativeDocumentIdentity identity = rig.native->TransportIdentity();
    rig.document->presentationBinding = bindings.Bind(bindings.first, identity);
    rig.native->SetPresentationBinding(rig.document->presentationBinding);
    rig.host->SetPublisher([this](const std::shared_ptr<uiprocessor::NativeDocument>&, const WorkspacePublication& p) -> Status {
      if (publish_err) return Fail(*publish_err);
      published.push_back(p);
      return Ok();
    });
    workspaceJoinProof operational = testing::OperationalProof(*rig.document);
    const v3::HistoricalSnapshot& snap = operational.historical;
    {
      std::lock_guard lock(rig.host->placementMu);
      record->head = snap.Head;
      record->rendererIntentFloor = 3;
      record->retiredThroughIntent = 2;
      record->laneSequence = 10;
      record->version = 20;
      record->geometryEpoch = 7;
      const v3::HistoricalLayout& h = *snap.Layout;
      record->committedLayout = workspaceCommittedLayout{snap.Head, *snap.AdmittedRendererPresentation,
                                                         v3::Layout{h.Arrangement, *h.FocusedSessionID, h.DevicePixelRatio, h.Modal, h.Canvases, h.Regions}};
      auto proof = std::make_shared<workspaceJoinProof>(operational);
      proof->document = rig.document;
      proof->processGeneration = 5;
      proof->presentationBinding = rig.document->presentationBinding;
      proof->presentationVector = proof->presentationBinding->Vector();
      record->joined = proof;
    }
    mutation = rig.Command("workspace.accept");
    {
      std::lock_guard lock(rig.host->placementMu);
      mutation->native = rig.native;
      mutation->requestNonce = "nonce-a";
    }
    intent.RendererIntent = 3;
    intent.ProtectionCycle = 9;
    intent.Expected = snap.Head;
    intent.Fingerprint = *workspaceFingerprintFromHistorical(rig.document->ID, 5, 3, snap);
    platform->accepted = [this](const v3::Head& head, const workspaceExecutionCopy& copy) -> Result<workspaceJoinCandidate> {
      workspaceJoinCandidate c;
      std::lock_guard lock(rig.host->placementMu);
      c.committedLayout = *copy.record->committedLayout;
      c.joined = std::make_shared<workspaceJoinProof>(*copy.record->joined);
      c.new_head = head;
      c.valid = c.canPresent = true;
      if (rebuilt) rebuilt(c);
      return c;
    };
  }
  std::string nonce = "nonce-a";
  WorkspaceProducerAnswer Accept() {
    return producer.acceptWorkspace(Context::Background(), rig.document, mutation, nonce, intent);
  }
};

TEST(WorkspaceAcceptance, ReservesAndPublishesTheOffer) {
  AcceptRig a;
  uint64_t version = a.record->version;
  WorkspaceProducerAnswer got = a.Accept();
  ASSERT_FALSE(got.err) << got.err->Text();
  EXPECT_EQ(got.receipt.Outcome, "offer-enqueued");
  EXPECT_EQ(got.receipt.RequestNonce, "nonce-a");
  EXPECT_EQ(got.receipt.Head, a.record->head);
  ASSERT_EQ(a.published.size(), 1u);
  EXPECT_EQ(a.published[0].Topic, "desktop.workspace");
  EXPECT_EQ(a.published[0].Event, "workspace.acceptance.offer");
  const v3::Offer& offer = std::get<v3::Offer>(a.published[0].Data);
  EXPECT_EQ(offer.OfferID.rfind("offer", 0), 0u) << offer.OfferID;
  EXPECT_EQ(offer.LaneSequence, 11u) << "one above the record's";
  EXPECT_EQ(offer.ProcessGeneration, 5u);
  EXPECT_EQ(offer.ContextGeneration, a.rig.document->Epoch);
  EXPECT_EQ(offer.SessionRevision, 6u);
  EXPECT_EQ(offer.Sessions.size(), 2u);
  EXPECT_TRUE(SameWorkspaceFingerprint(offer.Fingerprint, a.intent.Fingerprint));
  std::lock_guard lock(a.rig.host->placementMu);
  ASSERT_TRUE(a.record->reservation);
  EXPECT_EQ(a.record->reservation->offer.OfferID, offer.OfferID);
  EXPECT_EQ(a.record->laneSequence, 11u);
  EXPECT_EQ(a.record->version, version + 1);
  EXPECT_EQ(a.record->head, (v3::Head{2, 2, 1})) << "the acceptance keeps the head";
}

TEST(WorkspaceAcceptance, TheSecondAcceptanceFindsTheReservation) {
  AcceptRig a;
  ASSERT_EQ(a.Accept().receipt.Outcome, "offer-enqueued");
  WorkspaceProducerAnswer again = a.Accept();
  EXPECT_EQ(again.receipt.Outcome, "stale");
  EXPECT_FALSE(again.err) << again.err->Text();
  EXPECT_EQ(a.published.size(), 1u);
}

TEST(WorkspaceAcceptance, StaleAnswers) {
  struct Case {
    const char* name;
    std::function<void(AcceptRig&)> change;
    const char* want;  // the answer's error, "" for none
  } cases[] = {
      {"an empty nonce", [](AcceptRig& a) { a.nonce.clear(); }, "WORKSPACE_MUTATION_NOT_ADMITTED"},
      {"a mutation admitted under another nonce", [](AcceptRig& a) { a.mutation->requestNonce = "nonce-b"; }, ""},
      {"another command", [](AcceptRig& a) { a.mutation->command = "sessions.arrange"; }, "WORKSPACE_MUTATION_NOT_ADMITTED"},
      {"a mutation with an execution", [](AcceptRig& a) { a.mutation->execution = std::make_shared<workspaceLayoutExecution>(); },
       "WORKSPACE_MUTATION_NOT_ADMITTED"},
      {"a document without a binding", [](AcceptRig& a) { a.rig.document->presentationBinding.reset(); }, "workspace owner join incomplete"},
      {"a mutation of another native document", [](AcceptRig& a) { a.mutation->native = testing::NewNative("doc", 4); },
       "workspace owner join incomplete"},
      {"a fence that cannot be captured", [](AcceptRig& a) { a.platform->fence_err = Error::New("journal busy"); }, "journal busy"},
      {"a proof joined with another binding",
       [](AcceptRig& a) { a.record->joined->presentationBinding = a.bindings.Bind(a.bindings.second); }, ""},
      {"a joined proof no longer operational", [](AcceptRig& a) { a.record->joined->historical.Owned.pop_back(); }, ""},
      {"a candidate that cannot be built",
       [](AcceptRig& a) {
         a.platform->accepted = [](const v3::Head&, const workspaceExecutionCopy&) -> Result<workspaceJoinCandidate> {
           return Fail(Error::New("canvas currentness changed during capture"));
         };
       },
       "canvas currentness changed during capture"},
      {"a rebuilt layout that differs",
       [](AcceptRig& a) { a.rebuilt = [](workspaceJoinCandidate& c) { c.committedLayout.layout.Canvases[1].Rect.Left = 801; }; },
       "workspace owner join incomplete"},
      {"a rebuilt candidate of another head",
       [](AcceptRig& a) { a.rebuilt = [](workspaceJoinCandidate& c) { c.new_head.AuthorityRevision = 2; }; }, "workspace owner join incomplete"},
      {"a lane sequence of 2^53-1", [](AcceptRig& a) { a.record->laneSequence = kCounterLimit; }, "workspace owner join incomplete"},
      {"an offer that cannot be published", [](AcceptRig& a) { a.publish_err = Error::New("lane closed"); }, "lane closed"},
      {"a page fingerprint off in one member", [](AcceptRig& a) { a.intent.Fingerprint.SessionRevision = 7; }, ""},
      {"a page fingerprint off by one ulp",
       [](AcceptRig& a) { a.intent.Fingerprint.BackingScale = std::nextafter(a.intent.Fingerprint.BackingScale, 3.0); }, ""},
      {"an intent below the floor", [](AcceptRig& a) { a.intent.RendererIntent = 2; }, ""},
      {"an intent expecting another head", [](AcceptRig& a) { a.intent.Expected.AuthorityRevision = 2; }, ""},
      {"another protection cycle", [](AcceptRig& a) { a.intent.ProtectionCycle = 8; }, ""},
      {"an offer outstanding", [](AcceptRig& a) { a.record->reservation = acceptanceReservation{}; }, ""},
      {"no committed layout", [](AcceptRig& a) { a.record->committedLayout.reset(); }, ""},
      {"a rebuilt proof that moved on",
       [](AcceptRig& a) { a.rebuilt = [](workspaceJoinCandidate& c) { c.joined->ownerRevision = 7; }; }, ""},
      {"a rebuilt proof off the session route",
       [](AcceptRig& a) { a.rebuilt = [](workspaceJoinCandidate& c) { c.joined->historical.AdmittedRendererPresentation->Route = "manager"; }; }, ""},
      {"a commit fence that will not run", [](AcceptRig& a) { a.platform->commit_fence_runs = false; }, ""},
  };
  for (const Case& k : cases) {
    AcceptRig a;
    k.change(a);
    WorkspaceProducerAnswer got = a.Accept();
    EXPECT_EQ(got.receipt.Outcome, "stale") << k.name;
    EXPECT_EQ(got.err ? got.err->Text() : "", k.want) << k.name;
    if (std::string(k.name) != "an offer that cannot be published") {
      EXPECT_TRUE(a.published.empty()) << k.name;
    }
  }
}

}  // namespace
}  // namespace kiv::clients::workspace
