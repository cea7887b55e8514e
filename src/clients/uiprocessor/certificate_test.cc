// Certificate prompt answers through the version-3 dispatch: the prepared grant, its single use,
// and the eight places of the authority, which stale grants do not hold.
#include "clients/uiprocessor/certificate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/sync/signal.h"
#include "clients/uiprocessor/processor.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::uiprocessor {
namespace {

using testing::Command;
using testing::Rig;

class CertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

const std::string kAction =
    R"({"promptId":"pr-2","sessionId":"sess-1","generation":3,"attemptId":"att-1","protocol":"rdp","decision":"acceptOnce"})";

std::string Prepare(const std::string& action = kAction) {
  return Command("desktop.intent.prepare", R"({"contextGeneration":4,"requestedCommand":"prompt.certificate.respond","action":)" +
                                               action + R"(,"requestNonce":"n-1"})",
                 3);
}

std::string Answer(const std::string& ref, const std::string& action = kAction) {
  return Command("prompt.certificate.respond",
                 R"({"contextGeneration":4,"intentRef":")" + ref + R"(","action":)" + action + R"(,"requestNonce":"n-2"})", 3);
}

std::string Text(const Result<std::string>& r) { return r ? "reply" : r.error().Text(); }

std::string IntentRef(const std::string& reply) {
  auto v = json::DecodeStrict(reply, json::Limits(1 << 16, 16, {json::DepthRule::Scalars::kDoNotCount,
                                                                json::DepthRule::Root::kLevel1}));
  const json::Value* ref = v ? v->Find("result")->Find("intentRef") : nullptr;
  return ref && ref->if_string() ? *ref->if_string() : "";
}

TEST_F(CertificateTest, PreparedAnswerIsConsumedOnce) {
  Rig rig("desktop-rdp-v3");
  auto prepared = rig.Dispatch("desktop.intent.prepare", Prepare());
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const std::string ref = IntentRef(*prepared);
  ASSERT_FALSE(ref.empty());
  auto* authority = rig.processor->CertificateAuthority();
  EXPECT_EQ(authority->GrantCount(), 1u);
  // Another decision is refused and leaves the grant for the prepared one.
  const std::string reject =
      R"({"promptId":"pr-2","sessionId":"sess-1","generation":3,"attemptId":"att-1","protocol":"rdp","decision":"reject"})";
  EXPECT_EQ(Text(rig.Dispatch("prompt.certificate.respond", Answer(ref, reject))), "certificate response rejected");
  EXPECT_EQ(authority->GrantCount(), 1u);
  // The prepared answer uses the grant up; the broker has no such prompt pending.
  EXPECT_EQ(Text(rig.Dispatch("prompt.certificate.respond", Answer(ref))), "HOST_KEY_PROMPT_UNAVAILABLE");
  EXPECT_EQ(authority->GrantCount(), 0u);
  EXPECT_EQ(Text(rig.Dispatch("prompt.certificate.respond", Answer(ref))), "certificate response rejected");
}

// Eight grants that are never consumed must not refuse every later preparation for the rest of
// the process: once expired, or once the preparing page's command stream moved on, they leave.
TEST_F(CertificateTest, StaleGrantsLeaveBeforeTheCapacityTest) {
  Rig rig("desktop-rdp-v3");
  auto* authority = rig.processor->CertificateAuthority();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(Text(rig.Dispatch("desktop.intent.prepare", Prepare())), "reply") << i;
  EXPECT_EQ(Text(rig.Dispatch("desktop.intent.prepare", Prepare())), "certificate response intent rejected");
  EXPECT_EQ(authority->GrantCount(), 8u);
  rig.clock.Advance(std::chrono::seconds(30));
  auto ninth = rig.Dispatch("desktop.intent.prepare", Prepare());
  ASSERT_TRUE(ninth) << ninth.error().Text();
  EXPECT_EQ(authority->GrantCount(), 1u);

  // Owners no longer current: the page resubscribed (its control generation moved).
  for (int i = 0; i < 7; ++i) ASSERT_EQ(Text(rig.Dispatch("desktop.intent.prepare", Prepare())), "reply") << i;
  EXPECT_EQ(Text(rig.Dispatch("desktop.intent.prepare", Prepare())), "certificate response intent rejected");
  {
    auto j = rig.Journal();
    std::lock_guard lock(j->mu);
    ++j->controlGeneration;
  }
  auto fresh = rig.Dispatch("desktop.intent.prepare", Prepare());
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(authority->GrantCount(), 1u);
}

// A journal that is merely busy (a delivery read or a publication holds its lock) answers "not
// current" for that moment only. A preparation in another window that sweeps stale grants at that
// moment must not throw away the first window's live grant: its answer, a moment later with the
// journal free again, still consumes it.
TEST_F(CertificateTest, ABusyJournalDuringAnotherWindowsPreparationKeepsTheGrant) {
  Rig rig("desktop-rdp-v3");
  auto other_window = std::make_shared<testing::FakeWindow>(8, "second");
  auto other = Rig::NewDocument(other_window);
  ASSERT_TRUE(rig.processor->RegisterDocument(other));
  const kiv::Context other_ctx = WithCallingWindow(kiv::Context::Background(), other_window);

  auto prepared = rig.Dispatch("desktop.intent.prepare", Prepare());
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const std::string ref = IntentRef(*prepared);
  auto* authority = rig.processor->CertificateAuthority();
  ASSERT_EQ(authority->GrantCount(), 1u);

  // The first window's journal is held by another task while the second window prepares.
  auto j = rig.Journal();
  sync::Signal held, release;
  std::thread reader([&] {
    std::lock_guard lock(j->mu);
    held.Fire();
    (void)release.Wait(kiv::Context::Background());
  });
  ASSERT_TRUE(held.Wait(kiv::Context::Background()));
  auto second = rig.processor->Dispatch(other_ctx, "desktop.intent.prepare", testing::Wire(Prepare()));
  release.Fire();
  reader.join();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(authority->GrantCount(), 2u);

  // The first window answers with its journal free: the grant is consumed and reaches the broker,
  // which has no such prompt pending.
  EXPECT_EQ(Text(rig.Dispatch("prompt.certificate.respond", Answer(ref))), "HOST_KEY_PROMPT_UNAVAILABLE");
}

// The action kAction carries.
contract::clientconnectv3::CertificateResponseAction PreparedAction() {
  contract::clientconnectv3::CertificateResponseAction action;
  action.PromptID = "pr-2";
  action.SessionID = "sess-1";
  action.Generation = 3;
  action.AttemptID = "att-1";
  action.Protocol = "rdp";
  action.Decision = "acceptOnce";
  return action;
}

// The owner readings an answer can meet besides current, and how many grants they leave.
struct OwnerReading {
  const char* name;
  OwnerCurrency reading;
  std::size_t kept;
};
constexpr OwnerReading kOwnerReadings[] = {
    {"busy for a moment", OwnerCurrency::kBusy, 1},
    {"stale", OwnerCurrency::kStale, 0},
};

// An answer that meets its owner's journal busy cannot tell whether the grant is still good: it is
// refused that once and the grant stays for the next answer. A stale owner's grant leaves.
TEST_F(CertificateTest, AnAnswerMeetingABusyOwnerKeepsTheGrant) {
  Rig rig("desktop-rdp-v3");
  const AuthorityContexts contexts = testing::DesktopAuthority(rig.document->TransportIdentity());
  auto broker = prompts::Broker::New([](const prompts::Event&) {});
  const auto action = PreparedAction();
  prompts::Owner owner;
  owner.Document = "doc";
  owner.Session = "sess-1";
  owner.Generation = 3;
  owner.Current = [] { return true; };

  for (const OwnerReading& c : kOwnerReadings) {
    SCOPED_TRACE(c.name);
    CertificateResponseAuthority authority(&rig.clock);
    OwnerCurrency state = OwnerCurrency::kCurrent;
    ASSERT_TRUE(authority.GrantPresentation("intent-1", 4, rig.clock.Now() + std::chrono::seconds(30), owner, action,
                                            [&state] { return state; }));
    const std::string answer = Answer("intent-1");
    state = c.reading;
    auto refused = authority.Consume(AsBytes(answer), broker.get(), contexts.first, contexts.second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "certificate response rejected");
    EXPECT_EQ(authority.GrantCount(), c.kept);
    // The owner answers again once its journal is free.
    state = OwnerCurrency::kCurrent;
    auto again = authority.Consume(AsBytes(answer), broker.get(), contexts.first, contexts.second);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), c.kept ? "HOST_KEY_PROMPT_UNAVAILABLE" : "certificate response rejected");
    EXPECT_EQ(authority.GrantCount(), 0u);
  }
}

// The owner's journal can be taken by another task after the grant's own checks and before the
// broker checks the owner. A busy journal there is no verdict: the grant stays and the same answer
// goes through once the journal is free. A stale owner there is refused and uses the grant up.
TEST_F(CertificateTest, AnAnswerMeetingABusyOwnerAtTheBrokerKeepsTheGrant) {
  Rig rig("desktop-rdp-v3");
  const AuthorityContexts contexts = testing::DesktopAuthority(rig.document->TransportIdentity());
  const auto action = PreparedAction();
  vault::certtrust::PromptRequest request;
  request.AttemptID = "att-1";
  request.Generation = 3;
  request.Protocol = "rdp";
  request.Host = "desk.example";
  request.Port = 3389;
  request.LogicalProfileID = "profile-1";
  request.LeafSHA256 = std::string(64, 'a');
  request.Change = "untrusted";
  request.ValidationReasons = {"untrustedRoot"};
  request.AllowedDecisions = {"reject", "acceptOnce", "pin"};

  for (const OwnerReading& c : kOwnerReadings) {
    SCOPED_TRACE(c.name);
    std::promise<void> raised;
    std::atomic<bool> announced = false;
    auto broker = prompts::Broker::New(
        [&](const prompts::Event& e) {
          if (!e.Closed && !announced.exchange(true)) raised.set_value();
        },
        nullptr, rig.clock, [] { return Result<std::string>(std::string("pr-2")); });
    // The journal the answering owner's binding reads, as the ingress binding reads it: current,
    // or held by another task, or moved on.
    std::atomic<OwnerCurrency> journal = OwnerCurrency::kCurrent;
    std::atomic<bool> armed = false;
    prompts::Owner waiter;
    waiter.Document = "doc";
    waiter.Session = "sess-1";
    waiter.Epoch = 1;
    waiter.Generation = 3;
    // The broker reads the waiting side's owner just before the answering one: the moment the
    // journal changes hands.
    waiter.Current = [&] {
      if (armed) journal = c.reading;
      return true;
    };
    std::pair<vault::certtrust::Decision, Status> waited;
    const kiv::Context background = kiv::Context::Background();
    std::thread waiting([&] { waited = broker->WaitCertificate(&background, waiter, request); });
    raised.get_future().wait();

    prompts::Owner answering = waiter;
    answering.Current = [&] { return journal == OwnerCurrency::kCurrent; };
    CertificateResponseAuthority authority(&rig.clock);
    ASSERT_TRUE(authority.GrantPresentation("intent-1", 4, rig.clock.Now() + std::chrono::seconds(30), answering,
                                            action, [&] { return journal.load(); }));
    const std::string answer = Answer("intent-1");
    armed = true;
    auto refused = authority.Consume(AsBytes(answer), broker.get(), contexts.first, contexts.second);
    armed = false;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), c.kept ? "certificate response rejected" : "HOST_KEY_PROMPT_UNAVAILABLE");
    EXPECT_EQ(authority.GrantCount(), c.kept);
    EXPECT_EQ(broker->Snapshot("doc", 1).size(), 1u);

    journal = OwnerCurrency::kCurrent;
    auto again = authority.Consume(AsBytes(answer), broker.get(), contexts.first, contexts.second);
    EXPECT_EQ(again ? "reply" : again.error().Text(), c.kept ? "reply" : "certificate response rejected");
    EXPECT_EQ(authority.GrantCount(), 0u);
    broker->Close();  // ends a wait the answer did not
    waiting.join();
    EXPECT_EQ(waited.second ? waited.first : waited.second.error().Text(),
              c.kept ? "acceptOnce" : "HOST_KEY_PROMPT_UNAVAILABLE");
  }
}

TEST_F(CertificateTest, AnExpiredGrantIsDroppedWhenAnswered) {
  Rig rig("desktop-rdp-v3");
  auto prepared = rig.Dispatch("desktop.intent.prepare", Prepare());
  ASSERT_TRUE(prepared);
  rig.clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(Text(rig.Dispatch("prompt.certificate.respond", Answer(IntentRef(*prepared)))),
            "certificate response rejected");
  EXPECT_EQ(rig.processor->CertificateAuthority()->GrantCount(), 0u);
}

// A seeded run of preparations, answers (with the prepared decision or another), clock steps and
// resubscriptions against a model of the authority: a preparation is refused only while eight
// grants can still be answered, an answer uses up a live grant and refuses any other, stale
// grants leave at the next preparation or answer, and the authority never holds more than eight.
TEST_F(CertificateTest, SeededPreparationsAndAnswersNeverLeaveTheAuthorityFull) {
  Rig rig("desktop-rdp-v3");
  auto* authority = rig.processor->CertificateAuthority();
  const std::string reject =
      R"({"promptId":"pr-2","sessionId":"sess-1","generation":3,"attemptId":"att-1","protocol":"rdp","decision":"reject"})";
  struct Held {
    std::string ref;
    std::chrono::seconds expires;  // on the run's own count of seconds
    std::uint64_t generation;
  };
  std::vector<Held> held;          // the grants the authority keeps, as the model sees them
  std::vector<std::string> spent;  // refs used up or dropped
  std::chrono::seconds now{0};
  std::uint64_t generation = 0;
  auto live = [&](const Held& h) { return now < h.expires && h.generation == generation; };
  auto sweep = [&] {
    for (auto it = held.begin(); it != held.end();) {
      if (live(*it)) {
        ++it;
      } else {
        spent.push_back(it->ref);
        it = held.erase(it);
      }
    }
  };
  std::mt19937 rng(1069);
  std::map<std::string, int> seen;
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned op = rng() % 10;
    if (op < 4) {
      auto r = rig.Dispatch("desktop.intent.prepare", Prepare());
      sweep();
      if (held.size() < kMaxCertificateGrants) {
        ASSERT_TRUE(r) << r.error().Text();
        held.push_back({IntentRef(*r), now + std::chrono::seconds(30), generation});
        ++seen["prepared"];
      } else {
        EXPECT_EQ(Text(r), "certificate response intent rejected");
        ++seen["full"];
      }
    } else if (op < 7 && !(held.empty() && spent.empty())) {
      // A grant the model holds, or one already gone.
      const bool gone = held.empty() || (!spent.empty() && rng() % 4 == 0);
      const std::string ref = gone ? spent[rng() % spent.size()] : held[rng() % held.size()].ref;
      const bool prepared_decision = rng() % 3 != 0;
      const std::string got =
          Text(rig.Dispatch("prompt.certificate.respond", prepared_decision ? Answer(ref) : Answer(ref, reject)));
      const auto it = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.ref == ref; });
      const bool answerable = it != held.end() && live(*it);
      sweep();
      if (answerable && prepared_decision) {
        // The broker has no such prompt; the grant is used up all the same.
        EXPECT_EQ(got, "HOST_KEY_PROMPT_UNAVAILABLE");
        held.erase(std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.ref == ref; }));
        spent.push_back(ref);
        ++seen["answered"];
      } else {
        EXPECT_EQ(got, "certificate response rejected");
        ++seen[answerable ? "other decision" : "not answerable"];
      }
    } else if (op < 9) {
      const auto by = std::chrono::seconds(1 + rng() % 9);
      rig.clock.Advance(by);
      now += by;
    } else {
      auto j = rig.Journal();
      std::lock_guard lock(j->mu);
      ++j->controlGeneration;
      ++generation;
    }
    ASSERT_EQ(authority->GrantCount(), held.size());
    ASSERT_LE(held.size(), kMaxCertificateGrants);
  }
  for (const char* what : {"prepared", "full", "answered", "other decision", "not answerable"}) {
    EXPECT_GT(seen[what], 5) << what;
  }
}

}  // namespace
}  // namespace kiv::clients::uiprocessor

namespace kiv::clients::uiprocessor {
namespace {

vault::certtrust::PromptRequest Direct(std::string change, std::vector<std::string> reasons, std::string subject = "CN=a",
                                       std::string issuer = "CN=b") {
  vault::certtrust::PromptRequest r;
  r.Change = std::move(change);
  r.ValidationReasons = std::move(reasons);
  r.Subject = std::move(subject);
  r.Issuer = std::move(issuer);
  return r;
}

TEST_F(CertificateTest, PromptReasons) {
  using V = std::vector<std::string>;
  auto link = [](vault::certtrust::PromptRequest r) {
    r.Logical.Namespace = "ns";
    return r;
  };
  struct Case {
    const char* name;
    vault::certtrust::PromptRequest request;
    V want;
  };
  const Case cases[] = {
      {"a changed pin hides the rest", Direct("changed", {"untrustedRoot", "hostnameMismatch"}), {"changedPin"}},
      {"self-signed and mismatched", Direct("untrusted", {"hostnameMismatch"}, "CN=x", "CN=x"),
       {"selfSigned", "hostnameMismatch"}},
      {"a missing intermediate", Direct("untrusted", {"missingIntermediate"}), {"untrustedRoot"}},
      {"nothing recognised", Direct("untrusted", {"expired"}), {"untrustedRoot"}},
      {"a link certificate changed without its intermediate", link(Direct("changed", {"missingIntermediate"})),
       {"changedPin", "untrustedRoot"}},
      {"a link certificate with neither", link(Direct("untrusted", {"hostnameMismatch"})), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(certificatePromptReasons(c.request), c.want);
  }
}

TEST_F(CertificateTest, PublishedPromptsPassTheContract) {
  Rig rig("desktop-rdp-v3");
  rig.Subscribe({"desktop.prompts"});
  prompts::Event event;
  event.prompt.ID = "pr-2";
  event.prompt.owner.Session = "sess-1";
  event.prompt.owner.Generation = 3;
  event.prompt.CreatedAt = Time::FromUnixMillis(1'767'000'000'123);
  event.prompt.ExpiresAt = Time::FromUnixMillis(1'767'000'060'123);
  auto request = std::make_shared<vault::certtrust::PromptRequest>(Direct("untrusted", {"untrustedRoot"}));
  request->AttemptID = "att-1";
  request->Protocol = "rdp";
  request->Host = "desk.example";
  request->Port = 3389;
  request->LeafSHA256 = std::string(64, 'a');
  request->LogicalProfileID = "p-1";
  request->AllowedDecisions = {"reject", "acceptOnce", "pin"};
  event.Certificate = request;
  auto status = rig.processor->PublishCertificate(rig.document, event);
  ASSERT_TRUE(status) << status.error().Text();
  auto j = rig.Journal();
  ASSERT_EQ(j->items.size(), 1u);
  EXPECT_EQ(j->items[0].endpoint, "desktopCertificatePrompt");
  EXPECT_NE(j->items[0].payload.find(R"("messageType":"prompt")"), std::string::npos);
  EXPECT_NE(j->items[0].payload.find(R"("createdAt":"2025-12-29T09:20:00.123Z")"), std::string::npos);
  event.Closed = true;
  event.Reason = "answered";
  status = rig.processor->PublishCertificate(rig.document, event);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(j->items.size(), 2u);
  EXPECT_EQ(j->items[1].endpoint, "desktopTrustPrompt");
  event.Certificate = nullptr;
  EXPECT_EQ(rig.processor->PublishCertificate(rig.document, event).error().Text(), "certificate publication unavailable");
  Rig v2;
  event.Certificate = request;
  EXPECT_EQ(v2.processor->PublishCertificate(v2.document, event).error().Text(), "certificate publication unavailable");
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
