#include "p2p/hostadapter/management.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "p2p/hostadapter/config_testing.h"
#include "p2p/hostadapter/service_testing.h"
#include "p2p/hostid/hostid.h"
#include "p2p/ruri/accesspolicy_testing.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"
#include "p2p/signal/fixture_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::hostadapter {
namespace {

namespace av = ruzozaractivationv1;
namespace avt = ruzozaractivationv1::testing;
using testing::ActivationService;
using testing::Knob;

// Polls (real time, bounded by the fixture's wait) until the service has seen what a test waits for.
bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + signal::fixture::kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Records what the channel asks of the store and answers as the test sets.
class RecordingStore final : public hostactivation::Store {
 public:
  RecordingStore() : Store(nullptr, std::string(avt::kHostID), std::string()) {}
  Result<av::BoundRequestCompletion> BindArchivedRequest(std::string_view tx, std::string_view request) override {
    std::lock_guard lock(mu);
    bound_calls.emplace_back(tx, request);
    if (!bind_error.empty()) return Fail(Error::New(bind_error));
    return bind;
  }
  Result<ObservedReceipt> ObserveServerReceipt(const av::Value& receipt, const av::ReceiptSnapshot& evidence) override {
    std::lock_guard lock(mu);
    observed.push_back(receipt.Encode());
    ObservedReceipt out;
    out.checkpoint.Record =
        avt::Must("server-record", avt::Text(*avt::Parse(receipt.Encode()).Find("value")->Find("record")));
    out.checkpoint.Head.Generation = evidence.observationGeneration;
    if (!observe_error.empty()) out.observation = Error::New(observe_error);
    return out;
  }

  std::mutex mu;
  av::BoundRequestCompletion bind;
  std::string bind_error;
  std::string observe_error;
  std::vector<std::pair<std::string, std::string>> bound_calls;
  std::vector<std::string> observed;
};

class ManagementTest : public ::testing::Test {
 protected:
  ManagementTest()
      : clock_(Time::FromUnixSeconds(static_cast<std::int64_t>(avt::kIssuedAt))),
        service_({.now = [this] { return clock_.Now().UnixSeconds(); }, .horizon = avt::kHorizon}) {
    store_ = std::make_shared<RecordingStore>();
    policy_ = std::make_shared<ruri::testing::FakePolicyStore>();
    config_ = *normalize(testing::Settings(clock_, service_.URL(), store_, policy_, service_.Trusting()));
  }

  Context Ctx() { return Context::Background(clock_); }

  // The seven binding members for an operation on the service's current record.
  json::Object Fields(const std::string& tx, const std::string& current) {
    const record r = view(avt::Must("server-record", current));
    return json::Object{{"transactionId", json::Value(tx)},
                        {"expectedRevision", json::Value(r.Revision)},
                        {"expectedRecordDigestBase64",
                         json::Value(avt::DigestText(av::ServerRecordDigest(avt::Must("server-record", current))))},
                        {"localRecordDigestBase64", avt::Digest32(4)},
                        {"associationGeneration", json::Value(3)},
                        {"policyRevision", json::Value(9)},
                        {"policyStateDigestBase64", avt::Digest32(8)}};
  }

  // One exchange of an operation with the fields on a fresh channel.
  SentReceipt Exchange(const std::string& operation, std::optional<json::Object> fields) {
    auto channel = openManagement(Ctx(), config_);
    if (!channel) return {{}, Fail(channel.error())};
    auto built = (*channel)->request(operation, std::move(fields));
    if (!built) return {{}, Fail(built.error())};
    return (*channel)->send(Ctx(), built->request, built->snapshot, false);
  }

  // The service's record of the host; before its first request, the "never" record it starts from.
  std::string Current() {
    std::string r = service_.Record(std::string(avt::kHostID));
    return r.empty() ? std::string(avt::kNeverRecordJSON) : r;
  }

  FakeClock clock_;
  ActivationService service_;
  std::shared_ptr<RecordingStore> store_;
  std::shared_ptr<ruri::testing::FakePolicyStore> policy_;
  SupervisorConfig config_;
};

TEST_F(ManagementTest, FreshReadCarriesNullBindingAndAFreshRequestId) {
  SentReceipt first = freshRead(Ctx(), config_);
  ASSERT_TRUE(first.status) << first.status.error().Text();
  EXPECT_EQ(first.receipt.Outcome, "observed");
  EXPECT_EQ(first.receipt.ExpiresAt, avt::kIssuedAt + 30);
  ASSERT_TRUE(first.receipt.Server);
  EXPECT_EQ(view(first.receipt.Server->Record).State, "never");
  SentReceipt second = freshRead(Ctx(), config_);
  ASSERT_TRUE(second.status) << second.status.error().Text();
  EXPECT_LT(first.receipt.Evidence.observationGeneration, second.receipt.Evidence.observationGeneration);

  const std::vector<std::string> requests = service_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& text : requests) {
    const json::Value doc = avt::Parse(text);
    for (const char* name : {"transactionId", "expectedRevision", "expectedRecordDigestBase64", "localRecordDigestBase64",
                             "associationGeneration", "policyRevision", "policyStateDigestBase64"}) {
      SCOPED_TRACE(name);
      ASSERT_NE(doc.Find("value")->Find(name), nullptr);
      EXPECT_TRUE(doc.Find("value")->Find(name)->is_null());
    }
  }
  EXPECT_NE(*avt::Parse(requests[0]).Find("value")->Find("requestId"),
            *avt::Parse(requests[1]).Find("value")->Find("requestId"));
  // The service checked each connector signature over its own signing bytes.
  EXPECT_TRUE(service_.Faults().empty());
  // Each channel was dropped without a close frame.
  EXPECT_TRUE(Eventually([&] { return service_.HostCloses().size() >= 2; }));
  EXPECT_EQ(service_.HostCloses(), (std::vector<bool>{false, false}));
}

TEST_F(ManagementTest, WalksTheRecordFromNeverToAcknowledgedAndSupersedes) {
  const std::string tx = *randomID();
  const struct {
    const char* operation;
    const char* outcome;
    const char* state;
    bool ack;
  } steps[] = {
      {"begin", "pending", "pending", false},
      {"commit", "activated", "activated", false},
      {"ack", "acknowledged", "activated", true},
  };
  std::uint64_t revision = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.operation);
    SentReceipt sent = Exchange(step.operation, Fields(tx, Current()));
    ASSERT_TRUE(sent.status) << sent.status.error().Text();
    EXPECT_EQ(sent.receipt.Outcome, step.outcome);
    ASSERT_TRUE(sent.receipt.Server);
    const record r = view(sent.receipt.Server->Record);
    EXPECT_EQ(r.State, step.state);
    EXPECT_EQ(r.Revision, ++revision);
    EXPECT_EQ(r.HostAckDigestBase64.has_value(), step.ack);
    EXPECT_EQ(r.TransactionID, tx);
  }
  // The acknowledgment names the ack request the service received.
  const std::string ack_request = service_.Requests().back();
  EXPECT_EQ(view(avt::Must("server-record", Current())).HostAckDigestBase64,
            avt::DigestText(av::RequestDigest(avt::Must("message", ack_request))));

  const std::string next_tx = *randomID();
  SentReceipt superseded = Exchange("supersede", Fields(next_tx, Current()));
  ASSERT_TRUE(superseded.status) << superseded.status.error().Text();
  EXPECT_EQ(superseded.receipt.Outcome, "pending");
  const record r = view(superseded.receipt.Server->Record);
  EXPECT_EQ(r.TransactionID, next_tx);
  EXPECT_FALSE(r.HostAckDigestBase64);
  EXPECT_TRUE(service_.Faults().empty());
}

TEST_F(ManagementTest, ReceiptsThatCannotBeTrustedReachNoStore) {
  const struct {
    Knob knob;
    const char* want;  // "agreement", "contract" or "connection"
  } rows[] = {
      {Knob::kWrongKid, "contract"},      {Knob::kBadSignature, "contract"}, {Knob::kExpired, "contract"},
      {Knob::kFutureIssued, "contract"},  {Knob::kLongWindow, "contract"},   {Knob::kBinaryReceipt, "agreement"},
      {Knob::kOversizeReceipt, "connection"}, {Knob::kLimitReceipt, "contract"},
      {Knob::kDropBeforeApply, "connection"},
      {Knob::kDropAfterApply, "connection"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.knob));
    service_.Arm(row.knob);
    SentReceipt sent = freshRead(Ctx(), config_);
    ASSERT_FALSE(sent.status);
    const Error& err = sent.status.error();
    const bool contract = av::AsContractError(err) != nullptr;
    const bool agreement = Is(err, ErrServerAgreementRequired());
    EXPECT_EQ(contract, std::string(row.want) == "contract") << err.Text();
    EXPECT_EQ(agreement, std::string(row.want) == "agreement") << err.Text();
    EXPECT_FALSE(sent.receipt.Server);
    EXPECT_TRUE(sent.receipt.Outcome.empty());
  }
  EXPECT_TRUE(store_->observed.empty());
}

TEST_F(ManagementTest, ChallengesThatCannotBeTrustedGetNoRequest) {
  const struct {
    Knob knob;
    bool contract;  // a ContractError, else ErrServerAgreementRequired
  } rows[] = {{Knob::kBinaryChallenge, false}, {Knob::kForeignChallenge, false}, {Knob::kForgedChallenge, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.knob));
    service_.Arm(row.knob);
    SentReceipt sent = freshRead(Ctx(), config_);
    ASSERT_FALSE(sent.status);
    const Error& err = sent.status.error();
    EXPECT_EQ(av::AsContractError(err) != nullptr, row.contract) << err.Text();
    EXPECT_EQ(Is(err, ErrServerAgreementRequired()), !row.contract) << err.Text();
  }
  EXPECT_TRUE(service_.Requests().empty());
  // Each connection was dropped at once, without a close frame.
  EXPECT_TRUE(Eventually([&] { return service_.HostCloses().size() >= 3; }));
  EXPECT_EQ(service_.HostCloses(), (std::vector<bool>{false, false, false}));
}

TEST_F(ManagementTest, ASilentServiceEndsAtTheCallersDeadline) {
  // Challenge and receipt silences wait past the policy's handshake time-outs; a stalled upgrade
  // gets a deadline shorter than them, so the caller's deadline is what ends each.
  const struct {
    const char* name;
    std::function<void()> arm;
    Duration deadline;
  } rows[] = {
      {"silent challenge", [&] { service_.Arm(Knob::kSilentChallenge); }, 20s},
      {"silent receipt", [&] { service_.Arm(Knob::kSilentReceipt); }, 20s},
      {"stalled upgrade", [&] { service_.StallUpgrades(true); }, 5s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arm();
    auto [ctx, cancel] = WithTimeout(Ctx(), row.deadline);
    SentReceipt sent;
    std::atomic<bool> done{false};
    std::thread reader([&, ctx = ctx] {
      sent = freshRead(ctx, config_);
      done = true;
    });
    // The read waits on the caller's clock, and on nothing else.
    for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(done);
    clock_.Advance(row.deadline + 1s);
    EXPECT_TRUE(signal::fixture::Within(signal::fixture::kWait, [&] { reader.join(); }));
    ASSERT_FALSE(sent.status);
    EXPECT_TRUE(Is(sent.status.error(), DeadlineExceeded())) << sent.status.error().Text();
    cancel();
  }
  EXPECT_EQ(service_.Requests().size(), 1u);  // only the silent receipt's request was written
}

TEST_F(ManagementTest, AnObservationFailureKeepsTheFilledReceipt) {
  store_->observe_error = "hostactivation: server mirror quarantined";
  service_.Arm(Knob::kRegressed);
  SentReceipt sent = freshRead(Ctx(), config_);
  ASSERT_FALSE(sent.status);
  EXPECT_EQ(sent.status.error().Text(), "hostactivation: server mirror quarantined");
  EXPECT_EQ(sent.receipt.Outcome, "observed");
  EXPECT_TRUE(sent.receipt.Server);
  EXPECT_TRUE(sent.receipt.Receipt.Genuine());
}

TEST_F(ManagementTest, ReadAnsweredUnavailableIsRefusedWithItsReceipt) {
  service_.Arm(Knob::kUnavailable);
  SentReceipt sent = freshRead(Ctx(), config_);
  ASSERT_FALSE(sent.status);
  EXPECT_TRUE(Is(sent.status.error(), ErrServerAgreementRequired()));
  EXPECT_EQ(sent.receipt.Outcome, "unavailable");
  EXPECT_FALSE(sent.receipt.Server);  // no record: the store is not asked
  EXPECT_TRUE(store_->observed.empty());
}

TEST_F(ManagementTest, BoundSendWritesTheStoresBytesOrNothing) {
  const std::string tx = *randomID();
  auto channel = openManagement(Ctx(), config_);
  ASSERT_TRUE(channel) << channel.error().Text();
  auto built = (*channel)->request("begin", Fields(tx, Current()));
  ASSERT_TRUE(built) << built.error().Text();

  // A store that binds nothing: BOUND_REQUEST, nothing written.
  store_->bind = {};
  SentReceipt refused = (*channel)->send(Ctx(), built->request, built->snapshot, true);
  ASSERT_FALSE(refused.status);
  ASSERT_NE(av::AsContractError(refused.status.error()), nullptr);
  EXPECT_EQ(av::AsContractError(refused.status.error())->Text(), "order:BOUND_REQUEST");
  // A store that refuses: its error unchanged.
  store_->bind_error = "hostactivation: repair latched";
  SentReceipt latched = (*channel)->send(Ctx(), built->request, built->snapshot, true);
  ASSERT_FALSE(latched.status);
  EXPECT_EQ(latched.status.error().Text(), "hostactivation: repair latched");
  EXPECT_TRUE(service_.Requests().empty());
  ASSERT_EQ(store_->bound_calls.size(), 2u);
  EXPECT_EQ(store_->bound_calls[0].first, tx);
  EXPECT_EQ(store_->bound_calls[0].second, built->request.Encode());

  // A binding store: its copy of the bytes is what goes out.
  store_->bind_error.clear();
  store_->bind.bound = true;
  store_->bind.request = built->request.Encode();
  SentReceipt sent = (*channel)->send(Ctx(), built->request, built->snapshot, true);
  ASSERT_TRUE(sent.status) << sent.status.error().Text();
  EXPECT_EQ(sent.receipt.Outcome, "pending");
  ASSERT_EQ(service_.Requests().size(), 1u);
  EXPECT_EQ(service_.Requests()[0], store_->bind.request);
}

TEST_F(ManagementTest, ARequestMissingABindingMemberIsNeverSigned) {
  auto channel = openManagement(Ctx(), config_);
  ASSERT_TRUE(channel) << channel.error().Text();
  json::Object fields = Fields(*randomID(), Current());
  fields.pop_back();  // policyStateDigestBase64
  auto built = (*channel)->request("begin", std::move(fields));
  ASSERT_FALSE(built);
  EXPECT_NE(av::AsContractError(built.error()), nullptr) << built.error().Text();
  (*channel)->Close();
  EXPECT_TRUE(Eventually([&] { return service_.Ended() > 0; }));
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(ManagementTest, ThePreviousKeyIsAccepted) {
  ActivationService previous({.now = [this] { return clock_.Now().UnixSeconds(); }, .sign_with_previous = true});
  SupervisorConfig c = config_;
  c.SignalURL = previous.URL();
  c.OutboundPolicy = previous.Trusting();
  SentReceipt sent = freshRead(Ctx(), c);
  ASSERT_TRUE(sent.status) << sent.status.error().Text();
  EXPECT_EQ(sent.receipt.Outcome, "observed");
}

TEST_F(ManagementTest, FaultsLandBeforeOrAfterTheServiceApplies) {
  const std::string tx = *randomID();
  // Dropped before applying: the record stays "never"; after applying: it is pending, though the
  // host saw no receipt; a conflict applies nothing and shows the current record.
  service_.Arm(Knob::kDropBeforeApply, "begin");
  EXPECT_FALSE(Exchange("begin", Fields(tx, Current())).status);
  EXPECT_EQ(view(avt::Must("server-record", Current())).State, "never");
  service_.Arm(Knob::kDropAfterApply, "begin");
  EXPECT_FALSE(Exchange("begin", Fields(tx, Current())).status);
  EXPECT_EQ(view(avt::Must("server-record", Current())).State, "pending");
  const std::string pending = Current();
  service_.Arm(Knob::kConflict, "commit");
  SentReceipt conflict = Exchange("commit", Fields(tx, pending));
  ASSERT_TRUE(conflict.status) << conflict.status.error().Text();
  EXPECT_EQ(conflict.receipt.Outcome, "conflict");
  EXPECT_EQ(conflict.receipt.Server->Record.Encode(), avt::Must("server-record", pending).Encode());
  EXPECT_EQ(Current(), pending);
  // A resent begin of the applied transaction is answered with the record it made.
  SentReceipt resent = Exchange("begin", Fields(tx, std::string(avt::kNeverRecordJSON)));
  ASSERT_TRUE(resent.status) << resent.status.error().Text();
  EXPECT_EQ(resent.receipt.Outcome, "pending");
  EXPECT_EQ(Current(), pending);
  ASSERT_TRUE(Exchange("commit", Fields(tx, pending)).status);
  const std::string activated = Current();
  const record cur = view(avt::Must("server-record", activated));

  // What each record fault shows beside the current record.
  const struct {
    Knob knob;
    std::function<void(const record& shown, const SentReceipt& sent)> check;
  } rows[] = {
      {Knob::kRegressed, [&](const record& r, const SentReceipt&) { EXPECT_EQ(r.Revision, cur.Revision - 1); }},
      {Knob::kForked,
       [&](const record& r, const SentReceipt& sent) {
         EXPECT_EQ(r.Revision, cur.Revision);
         EXPECT_NE(sent.receipt.Server->Record.Encode(), avt::Must("server-record", activated).Encode());
       }},
      {Knob::kSkipping, [&](const record& r, const SentReceipt&) { EXPECT_EQ(r.Revision, cur.Revision + 2); }},
      {Knob::kForeignTransaction,
       [&](const record& r, const SentReceipt&) {
         EXPECT_EQ(r.State, "pending");
         EXPECT_NE(r.TransactionID, cur.TransactionID);
       }},
      {Knob::kNewSource,
       [&](const record& r, const SentReceipt& sent) {
         EXPECT_EQ(r.Revision, cur.Revision);
         EXPECT_NE(sent.receipt.Evidence.observationSource, "BwcHBwcHBwcHBwcHBwcHBw");
       }},
  };
  std::uint64_t generation = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.knob));
    service_.Arm(row.knob, "read");
    SentReceipt sent = freshRead(Ctx(), config_);
    ASSERT_TRUE(sent.status) << sent.status.error().Text();
    ASSERT_TRUE(sent.receipt.Server);
    row.check(view(sent.receipt.Server->Record), sent);
    EXPECT_GT(sent.receipt.Evidence.observationGeneration, generation);
    generation = sent.receipt.Evidence.observationGeneration;
    EXPECT_EQ(Current(), activated);
  }
  EXPECT_TRUE(service_.Faults().empty());
}

TEST(ViewTest, AbsentOrNullMembersLeaveTheirFieldsEmpty) {
  const record never = view(avt::Must("server-record", avt::kNeverRecordJSON));
  EXPECT_EQ(never.State, "never");
  EXPECT_EQ(never.Revision, 1u);
  EXPECT_TRUE(never.TransactionID.empty());
  EXPECT_EQ(tuple(never), RequiredTuple{});
  EXPECT_EQ(never.LegacyRetireAfter, 0u);
  EXPECT_FALSE(never.HostAckDigestBase64);
  avt::ServerHistory h;
  const record acked = view(avt::ServerHistory::Server(h.acknowledged));
  EXPECT_EQ(acked.HostAckDigestBase64, avt::DigestText(av::RequestDigest(avt::Must("message", h.ack_request))));
  EXPECT_EQ(acked.LegacyRetireAfter, avt::kHorizon + 60);
  EXPECT_EQ(tuple(acked), (RequiredTuple{3, 9, "CAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg"}));
  // A local record's server reference.
  const record local = view(avt::Must("local-record", avt::kLocalRecordJSON));
  EXPECT_EQ(local.ServerRevision, 1u);
  EXPECT_EQ(local.ServerRecordDigestBase64, avt::kNeverRecordDigest64);
}

TEST(LocalForServerTest, BuildsTheSuccessorOrRefusesAtTheBound) {
  const av::Value current = avt::Must("local-record", avt::kLocalRecordJSON);
  const record cur = view(current);
  avt::ServerHistory h;
  const av::Value server = avt::ServerHistory::Server(h.activated);
  auto next = localForServer(current, "activated", server, cur.TransactionID, 3, 9,
                             cur.PolicyStateDigestBase64);
  ASSERT_TRUE(next) << next.error().Text();
  const record r = view(*next);
  EXPECT_EQ(r.Revision, cur.Revision + 1);
  EXPECT_EQ(r.State, "activated");
  EXPECT_EQ(r.ServerRevision, 4u);
  EXPECT_EQ(r.ServerRecordDigestBase64, avt::DigestText(av::ServerRecordDigest(server)));
  EXPECT_EQ(tuple(r), (RequiredTuple{3, 9, cur.PolicyStateDigestBase64}));
  EXPECT_EQ(r.HostID, cur.HostID);
  EXPECT_EQ(r.DeploymentID, cur.DeploymentID);

  const av::Value top =
      avt::Must("local-record", avt::With(avt::kLocalRecordJSON, "revision", avt::Num(av::kMaxSafeInteger)));
  auto refused = localForServer(top, "activated", server, cur.TransactionID, 3, 9, cur.PolicyStateDigestBase64);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrServerAgreementRequired()));
}

TEST(ExchangeTest, BuildsAndDecodesTheStoredExchange) {
  const av::Value request = avt::Must("message", avt::kRequestJSON);
  const av::Value receipt = avt::Must("message", avt::kReceiptJSON);
  for (const av::Value* answered : {static_cast<const av::Value*>(nullptr), &receipt}) {
    SCOPED_TRACE(answered ? "answered" : "open");
    auto ex = exchange("BQUFBQUFBQUFBQUFBQUFBQ", "begin", answered, request);
    ASSERT_TRUE(ex) << ex.error().Text();
    auto back = archived(*ex);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->TransactionID, "BQUFBQUFBQUFBQUFBQUFBQ");
    EXPECT_EQ(back->Operation, "begin");
    ASSERT_TRUE(back->Request);
    EXPECT_EQ(back->Request->Encode(), request.Encode());
    EXPECT_EQ(back->Receipt.has_value(), answered != nullptr);
    if (answered) {
      EXPECT_EQ(back->Receipt->Encode(), receipt.Encode());
    }
  }
  auto none = archived(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Request);
}

TEST(PolicyTupleTest, OnlyAReadyRequiredPolicyOfThisHost) {
  SupervisorConfig c;
  c.HostID = std::string(avt::kHostID);
  EXPECT_TRUE(Is(policyTuple(c).error(), ruri::ErrPolicyUnavailable()));  // no store
  auto store = std::make_shared<ruri::testing::FakePolicyStore>();
  c.Policy = store;
  const ruri::SignedPolicyStateSnapshot mine{{std::string(avt::kHostID), 3, 9}, "kid", "sig"};
  const ruri::SignedPolicyStateSnapshot other{{hostid::deriveHostID(Bytes(32, std::byte{5})), 3, 9}, "kid", "sig"};
  const struct {
    const char* name;
    ruri::PolicyAvailability availability;
    bool ok;
  } rows[] = {
      {"ready required", {ruri::PolicyStatus::kReadyRequired, mine, "digest", 1, ""}, true},
      {"another host", {ruri::PolicyStatus::kReadyRequired, other, "digest", 1, ""}, false},
      {"empty digest", {ruri::PolicyStatus::kReadyRequired, mine, "", 1, ""}, false},
      {"no snapshot", {ruri::PolicyStatus::kReadyRequired, std::nullopt, "digest", 1, ""}, false},
      {"ready off", {ruri::PolicyStatus::kReadyOff, mine, "digest", 1, ""}, false},
      {"pending tighten", {ruri::PolicyStatus::kPendingTighten, mine, "digest", 1, ""}, false},
      {"unavailable", {ruri::PolicyStatus::kUnavailable, mine, "digest", 1, "durability-uncertain"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    store->Set(row.availability);
    auto t = policyTuple(c);
    ASSERT_EQ(static_cast<bool>(t), row.ok);
    if (row.ok) {
      EXPECT_EQ(*t, (RequiredTuple{3, 9, "digest"}));
    } else {
      EXPECT_TRUE(Is(t.error(), ruri::ErrPolicyUnavailable()));
    }
  }
}

TEST(RandomIDTest, TwentyTwoBase64urlCharactersEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = randomID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 22u);
    EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace kiv::p2p::hostadapter
