#include "clients/prompts/prompts.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes/bytes.h"
#include "base/secret/secret.h"

namespace kiv::clients::prompts {
namespace {

namespace certtrust = vault::certtrust;

template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

Owner MakeOwner(std::string document, std::string session, std::uint64_t generation = 1) {
  Owner o;
  o.Document = std::move(document);
  o.Session = std::move(session);
  o.Epoch = 1;
  o.Generation = generation;
  o.Current = [] { return true; };
  return o;
}

certtrust::PromptRequest CertRequest(std::uint64_t generation = 1) {
  certtrust::PromptRequest r;
  r.AttemptID = "attempt-1";
  r.Generation = generation;
  r.Protocol = "vnc";
  r.Host = "desk.example";
  r.Port = 5900;
  r.LogicalProfileID = "profile-1";
  r.LeafSHA256 = std::string(64, 'a');
  r.Change = "untrusted";
  r.ValidationReasons = {"untrustedRoot"};
  r.AllowedDecisions = {"reject", "acceptOnce", "pin"};
  return r;
}

certtrust::PromptRequest LogicalRequest() {
  certtrust::PromptRequest r = CertRequest();
  r.Logical = {"00000000-0000-0000-0000-000000000001:00000000-0000-0000-0000-000000000002",
               "abcdefghijklmnopqrstuvwxyz012345", std::string(64, 'b'), "rdp"};
  r.Protocol = "rdp";
  r.Host = r.Logical.HostID;
  r.Port = 0;
  r.ValidationReasons.clear();
  r.AllowedDecisions = {"reject", "pin"};
  return r;
}

class RecordingSubscriber {
 public:
  Subscriber Fn() {
    return [this](const Event& e) {
      if (block.valid()) block.wait();
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<Event> events;
  std::shared_future<void> block;
};

class PromptBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { broker_ = Broker::New(subscriber_.Fn()); }
  void TearDown() override {
    if (broker_) broker_->Close();
    for (auto& f : waiters_) f.wait();
  }

  // Raises a generic prompt on a task of its own and waits until it is pending (or refused).
  std::shared_future<std::pair<std::string, Status>> Raise(const Owner& owner, const Context* ctx = nullptr) {
    const Context& c = ctx ? *ctx : background_;
    std::shared_future<std::pair<std::string, Status>> f =
        std::async(std::launch::async, [this, owner, &c] { return broker_->Wait(&c, owner, {"h", 22, "ssh-ed25519", "SHA256:x", ""}); })
            .share();
    EXPECT_TRUE(Eventually([&] {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready || Pending(owner);
    }));
    waiters_.push_back(f);
    return f;
  }
  std::shared_future<std::pair<std::string, Status>> RaiseCertificate(const Owner& owner, certtrust::PromptRequest r,
                                                                       const Context* ctx = nullptr) {
    const Context& c = ctx ? *ctx : background_;
    std::shared_future<std::pair<std::string, Status>> f =
        std::async(std::launch::async, [this, owner, r, &c] { return broker_->WaitCertificate(&c, owner, r); }).share();
    EXPECT_TRUE(Eventually([&] {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready || Pending(owner);
    }));
    waiters_.push_back(f);
    return f;
  }
  bool Pending(const Owner& owner) { return !IdOf(owner).empty(); }
  std::string IdOf(const Owner& owner) {
    for (const Prompt& p : broker_->Snapshot(owner.Document, owner.Epoch)) {
      if (p.owner.Session == owner.Session) return p.ID;
    }
    return {};
  }
  static bool Refused(const std::pair<std::string, Status>& r) {
    return r.first == "reject" && !r.second && r.second.error().SameAs(ErrPromptUnavailable());
  }

  Context background_ = Context::Background();
  RecordingSubscriber subscriber_;
  std::unique_ptr<Broker> broker_;
  std::vector<std::shared_future<std::pair<std::string, Status>>> waiters_;
};

TEST_F(PromptBrokerTest, AnAnsweredPromptReachesItsWaiterOnce) {
  const Owner owner = MakeOwner("doc", "s1");
  auto f = Raise(owner);
  const std::string id = IdOf(owner);
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(broker_->UpdateIdle());
  EXPECT_TRUE(broker_->Respond(id, "bogus", owner).error().SameAs(ErrPromptUnavailable()));
  EXPECT_FALSE(broker_->Respond(id, "pin", MakeOwner("doc", "s1", 2)));  // another generation
  EXPECT_FALSE(broker_->RespondCertificate(id, "vnc", "attempt-1", "pin", owner));  // not a certificate prompt
  ASSERT_TRUE(broker_->Respond(id, "acceptOnce", owner));
  EXPECT_FALSE(broker_->Respond(id, "acceptOnce", owner));
  auto [decision, status] = f.get();
  ASSERT_TRUE(status);
  EXPECT_EQ(decision, "acceptOnce");
  EXPECT_EQ(broker_->ClosedReason(id, owner), "");  // answers are not in the history
  EXPECT_TRUE(broker_->UpdateIdle());
  ASSERT_TRUE(Eventually([&] { return subscriber_.Events().size() == 2; }));
  std::vector<Event> events = subscriber_.Events();
  EXPECT_FALSE(events[0].Closed);
  EXPECT_EQ(events[0].prompt.Request.Port, 22);
  EXPECT_TRUE(events[1].Closed);
  EXPECT_EQ(events[1].Reason, "answered");
}

TEST_F(PromptBrokerTest, Limits) {
  // Eight pending prompts of eight owners: a ninth of any kind is refused.
  std::vector<Owner> owners;
  for (int i = 0; i < 8; ++i) {
    owners.push_back(MakeOwner("doc" + std::to_string(i), "s"));
    Raise(owners.back());
    ASSERT_TRUE(Pending(owners.back())) << i;
  }
  EXPECT_TRUE(Refused(Raise(MakeOwner("doc9", "s")).get()));
  EXPECT_TRUE(Refused(RaiseCertificate(MakeOwner("doc9", "s"), CertRequest()).get()));
  broker_->Disconnect(owners[0]);
  // One per document session, whatever the kind.
  EXPECT_TRUE(Refused(RaiseCertificate(owners[1], CertRequest()).get()));
  // Without a context, or with an owner no longer current: refused, nothing published. The
  // disconnected owner's close (the ninth event, after the eight raises) is published on its own
  // time: counted first.
  ASSERT_TRUE(Eventually([&] { return subscriber_.Events().size() == 9; }));
  const size_t before = subscriber_.Events().size();
  EXPECT_TRUE(Refused(broker_->Wait(nullptr, MakeOwner("docA", "s"), {})));
  Owner stale = MakeOwner("docB", "s");
  stale.Current = [] { return false; };
  EXPECT_TRUE(Refused(broker_->Wait(&background_, stale, {})));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(subscriber_.Events().size(), before);
  EXPECT_EQ(broker_->ClosedReason(IdOf(owners[1]), owners[1]), "");
}

TEST_F(PromptBrokerTest, CertificateRequestRules) {
  struct Case {
    const char* name;
    std::function<void(certtrust::PromptRequest&)> change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"valid", [](certtrust::PromptRequest&) {}, true},
      {"port 0 without a logical peer", [](certtrust::PromptRequest& r) { r.Port = 0; }, false},
      {"63-character leaf", [](certtrust::PromptRequest& r) { r.LeafSHA256.pop_back(); }, false},
      {"other change", [](certtrust::PromptRequest& r) { r.Change = "new"; }, false},
      {"nine reasons", [](certtrust::PromptRequest& r) { r.ValidationReasons.assign(9, "expired"); }, false},
      {"no reasons", [](certtrust::PromptRequest& r) { r.ValidationReasons.clear(); }, false},
      {"four decisions", [](certtrust::PromptRequest& r) { r.AllowedDecisions.push_back("pin"); }, false},
      {"no decisions", [](certtrust::PromptRequest& r) { r.AllowedDecisions.clear(); }, false},
      {"other generation", [](certtrust::PromptRequest& r) { r.Generation = 2; }, false},
      {"ssh protocol", [](certtrust::PromptRequest& r) { r.Protocol = "ssh"; }, false},
      {"no attempt", [](certtrust::PromptRequest& r) { r.AttemptID.clear(); }, false},
      {"no profile", [](certtrust::PromptRequest& r) { r.LogicalProfileID.clear(); }, false},
  };
  const Owner owner = MakeOwner("doc", "s");
  for (const Case& c : cases) {
    certtrust::PromptRequest r = CertRequest();
    c.change(r);
    EXPECT_EQ(ValidCertificateRequest(r, owner), c.ok) << c.name;
  }
  const std::vector<Case> logical = {
      {"logical", [](certtrust::PromptRequest&) {}, true},
      {"logical vnc", [](certtrust::PromptRequest& r) { r.Protocol = "vnc"; }, false},
      {"logical with a port", [](certtrust::PromptRequest& r) { r.Port = 3389; }, false},
      {"logical other host", [](certtrust::PromptRequest& r) { r.Host = "desk.example"; }, false},
      {"logical allows acceptOnce", [](certtrust::PromptRequest& r) { r.AllowedDecisions = {"reject", "acceptOnce"}; }, false},
      {"logical reversed", [](certtrust::PromptRequest& r) { r.AllowedDecisions = {"pin", "reject"}; }, false},
      {"logical invalid peer", [](certtrust::PromptRequest& r) { r.Logical.Tag = "ssh"; }, false},
  };
  for (const Case& c : logical) {
    certtrust::PromptRequest r = LogicalRequest();
    c.change(r);
    EXPECT_EQ(ValidCertificateRequest(r, owner), c.ok) << c.name;
  }
  // A refused request never becomes a prompt.
  certtrust::PromptRequest bad = CertRequest();
  bad.Port = 0;
  EXPECT_TRUE(Refused(broker_->WaitCertificate(&background_, owner, bad)));
  EXPECT_TRUE(broker_->Snapshot("doc", 1).empty());
}

TEST_F(PromptBrokerTest, CertificateAnswersMustBeAllowedAndNamedAlike) {
  std::vector<std::string> stages;
  std::mutex stages_mu;
  broker_ = Broker::New(subscriber_.Fn(), [&](std::string_view stage, std::uint64_t, bool ok) {
    std::lock_guard lock(stages_mu);
    stages.push_back(std::string(stage) + (ok ? "+" : "-"));
  });
  const Owner owner = MakeOwner("doc", "s");
  auto f = RaiseCertificate(owner, LogicalRequest());
  const std::string id = IdOf(owner);
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(broker_->Respond(id, "pin", owner));
  EXPECT_FALSE(broker_->RespondCertificate(id, "rdp", "attempt-1", "acceptOnce", owner));  // not allowed
  EXPECT_FALSE(broker_->RespondCertificate(id, "vnc", "attempt-1", "pin", owner));
  EXPECT_FALSE(broker_->RespondCertificate(id, "rdp", "attempt-2", "pin", owner));
  EXPECT_TRUE(Pending(owner));
  ASSERT_TRUE(broker_->RespondCertificate(id, "rdp", "attempt-1", "pin", owner));
  auto [decision, status] = f.get();
  ASSERT_TRUE(status);
  EXPECT_EQ(decision, "pin");
  EXPECT_EQ(broker_->ClosedReason(id, owner), "");
  broker_.reset();  // its diagnostic callback holds this test's locals
  std::lock_guard lock(stages_mu);
  EXPECT_EQ(stages, (std::vector<std::string>{"enter+", "enqueued+", "emitted+", "answered+"}));
}

// An answering owner whose state is held by another task at the check is refused with the busy
// cause and the prompt stays for the same answer; a stale one is refused without it, and nothing
// but a current reading closes the prompt.
TEST_F(PromptBrokerTest, AnAnswerMeetingABusyOwnerLeavesThePromptPending) {
  struct Case {
    const char* name;
    OwnerCurrency reading;
    bool busy;
  };
  const Case cases[] = {
      {"busy", OwnerCurrency::kBusy, true},
      {"stale", OwnerCurrency::kStale, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Owner waiter = MakeOwner(std::string("doc-") + c.name, "s");
    auto f = RaiseCertificate(waiter, CertRequest());
    const std::string id = IdOf(waiter);
    ASSERT_FALSE(id.empty());
    std::atomic<OwnerCurrency> reading = c.reading;
    std::atomic<int> readings = 0;
    Owner answering = waiter;
    // Current alone would say current: the probe decides.
    answering.Probe = [&] {
      ++readings;
      return reading.load();
    };
    Status refused = broker_->RespondCertificate(id, "vnc", "attempt-1", "acceptOnce", answering);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrPromptUnavailable()));
    EXPECT_EQ(Is(refused.error(), ErrPromptOwnerBusy()), c.busy);
    EXPECT_EQ(readings.load(), 1);
    EXPECT_EQ(IdOf(waiter), id);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    reading = OwnerCurrency::kCurrent;
    ASSERT_TRUE(broker_->RespondCertificate(id, "vnc", "attempt-1", "acceptOnce", answering));
    auto [decision, status] = f.get();
    ASSERT_TRUE(status);
    EXPECT_EQ(decision, "acceptOnce");
  }
}

TEST_F(PromptBrokerTest, AFullEventQueueRefusesRaisesAndAnswersButRecordsCloses) {
  std::promise<void> release;
  subscriber_.block = release.get_future().share();
  const Owner held = MakeOwner("held", "s");
  Raise(held);  // its raise event holds the subscriber
  const std::string id = IdOf(held);
  ASSERT_FALSE(id.empty());
  // Raise and disconnect others until the queue refuses a raise.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    const Owner o = MakeOwner("other", "s" + std::to_string(i));
    auto f = Raise(o);
    if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready && Refused(f.get())) {
      refused = true;
    } else {
      broker_->Disconnect(o);
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_TRUE(broker_->Respond(id, "pin", held).error().SameAs(ErrPromptUnavailable()));
  EXPECT_TRUE(Pending(held));
  broker_->Disconnect(held);
  EXPECT_EQ(broker_->ClosedReason(id, held), "disconnected");
  EXPECT_FALSE(Pending(held));
  release.set_value();
}

TEST_F(PromptBrokerTest, TheHistoryKeepsThe128NewestCloses) {
  std::vector<std::pair<std::string, Owner>> closed;
  for (int i = 0; i < 129; ++i) {
    const Owner o = MakeOwner("doc", "s" + std::to_string(i));
    Raise(o);
    closed.emplace_back(IdOf(o), o);
    ASSERT_FALSE(closed.back().first.empty());
    broker_->Disconnect(o);
  }
  EXPECT_EQ(broker_->ClosedReason(closed[0].first, closed[0].second), "");
  EXPECT_EQ(broker_->ClosedReason(closed[1].first, closed[1].second), "disconnected");
  EXPECT_EQ(broker_->ClosedReason(closed[128].first, closed[128].second), "disconnected");
  EXPECT_EQ(broker_->ClosedReason(closed[128].first, MakeOwner("doc", "s0")), "");  // another owner
}

TEST_F(PromptBrokerTest, RevokeOrphansAndDeadlinesExpire) {
  FakeClock clock;
  broker_ = Broker::New(subscriber_.Fn(), nullptr, clock);
  const Context base = Context::Background(clock);
  const Owner owner = MakeOwner("doc", "s");
  auto f = RaiseCertificate(owner, CertRequest(), &base);
  const std::string id = IdOf(owner);
  ASSERT_FALSE(id.empty());
  std::vector<Prompt> snap = broker_->Snapshot("doc", 1);
  ASSERT_EQ(snap.size(), 1U);
  EXPECT_EQ(snap[0].ExpiresAt - snap[0].CreatedAt, kPromptLifetime);
  broker_->Revoke("doc", 1);
  EXPECT_TRUE(Refused(f.get()));
  EXPECT_EQ(broker_->ClosedReason(id, owner), "orphaned");

  // A caller deadline 10 s away bounds the prompt; reaching it expires the prompt.
  auto [ctx, cancel] = WithTimeout(base, std::chrono::seconds(10));
  auto g = Raise(owner, &ctx);
  const std::string id2 = IdOf(owner);
  ASSERT_FALSE(id2.empty());
  snap = broker_->Snapshot("doc", 1);
  ASSERT_EQ(snap.size(), 1U);
  EXPECT_EQ(snap[0].ExpiresAt - snap[0].CreatedAt, std::chrono::seconds(10));
  clock.Advance(std::chrono::seconds(11));
  EXPECT_TRUE(Refused(g.get()));
  EXPECT_EQ(broker_->ClosedReason(id2, owner), "expired");

  // Without one, 120 seconds.
  auto h = Raise(owner, &base);
  const std::string id3 = IdOf(owner);
  clock.Advance(std::chrono::seconds(119));
  EXPECT_TRUE(Pending(owner));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Refused(h.get()));
  EXPECT_EQ(broker_->ClosedReason(id3, owner), "expired");
  broker_.reset();  // before its clock goes
}

TEST_F(PromptBrokerTest, CloseEndsEverything) {
  EXPECT_TRUE(broker_->UpdateIdle());
  const Owner owner = MakeOwner("doc", "s");
  auto f = Raise(owner);
  const std::string id = IdOf(owner);
  broker_->Close();
  broker_->Close();
  EXPECT_TRUE(Refused(f.get()));
  EXPECT_EQ(broker_->ClosedReason(id, owner), "shutdown");
  EXPECT_TRUE(broker_->Snapshot("doc", 1).empty());
  EXPECT_FALSE(broker_->UpdateIdle());
  EXPECT_TRUE(Refused(broker_->Wait(&background_, MakeOwner("doc", "s2"), {})));
  ASSERT_TRUE(Eventually([&] { return subscriber_.Events().size() == 2; }));
  EXPECT_EQ(subscriber_.Events()[1].Reason, "shutdown");
}

TEST_F(PromptBrokerTest, CapturesOfAPendingCertificate) {
  std::promise<void> entered, go;
  std::shared_future<void> go_f = go.get_future().share();
  std::atomic<int> enqueued{0};
  broker_ = Broker::New(subscriber_.Fn(), [&](std::string_view stage, std::uint64_t generation, bool) {
    // The second owner's enqueue holds the broker lock until the test says so.
    if (stage == "enqueued" && generation == 7 && enqueued.fetch_add(1) == 0) {
      entered.set_value();
      go_f.wait();
    }
  });
  Owner owner = MakeOwner("doc", "s");
  auto lifetime = std::make_shared<sync::Signal>();
  owner.Lifetimes = {lifetime};
  std::shared_future<std::pair<std::string, Status>> first = RaiseCertificate(owner, CertRequest());
  const std::string id = IdOf(owner);
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(broker_->CapturePendingCertificate(id, "attempt-2", owner).second);
  auto [capture, ok] = broker_->CapturePendingCertificate(id, "attempt-1", owner);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(capture.live());
  int ran = 0;
  EXPECT_TRUE(capture.TryWithPendingCertificate([&] { return ++ran > 0; }));
  EXPECT_EQ(ran, 1);

  // While another task holds the broker lock: false at once.
  Owner other = MakeOwner("doc", "s2", 7);
  std::thread holder([&] { (void)broker_->WaitCertificate(&background_, other, CertRequest(7)); });
  entered.get_future().wait();
  EXPECT_FALSE(capture.TryWithPendingCertificate([&] { return ++ran > 0; }));
  go.set_value();
  EXPECT_EQ(ran, 1);

  lifetime->Fire();
  EXPECT_FALSE(capture.live());
  EXPECT_FALSE(capture.TryWithPendingCertificate([&] { return ++ran > 0; }));
  EXPECT_EQ(ran, 1);
  broker_->Close();
  holder.join();
  // The first waiter leaves the broker before the broker goes.
  first.wait();

  // Nine lifetime signals are more than a capture copies.
  broker_ = Broker::New(nullptr);
  Owner many = MakeOwner("doc", "s3");
  for (int i = 0; i < 9; ++i) many.Lifetimes.push_back(std::make_shared<sync::Signal>());
  RaiseCertificate(many, CertRequest());
  const std::string many_id = IdOf(many);
  ASSERT_FALSE(many_id.empty());
  EXPECT_FALSE(broker_->CapturePendingCertificate(many_id, "attempt-1", many).second);
  PendingCertificateCapture zero;
  EXPECT_FALSE(zero.live());
  EXPECT_FALSE(zero.TryWithPendingCertificate([] { return true; }));
  // The broker goes only once no call is inside it: the close answers the waiter, which then returns.
  broker_->Close();
  for (const auto& w : waiters_) w.wait();
  broker_.reset();
}

// Link factor prompts, on a fake clock whose time the lifetime reads unless a test moves it alone.
class FactorPromptTest : public PromptBrokerTest {
 protected:
  void SetUp() override {
    broker_ = Broker::New(subscriber_.Fn(), nullptr, clock_, [this]() -> Result<std::string> {
      return ids_.empty() ? std::string("id-") + std::to_string(next_id_++) : Next();
    });
  }
  void TearDown() override {
    PromptBrokerTest::TearDown();
    for (auto& f : factor_waiters_) f.wait();
    broker_.reset();
  }
  std::string Next() {
    std::string id = ids_.front();
    ids_.erase(ids_.begin());
    return id;
  }

  FactorRequest Request(FactorMode mode = kFactorHostCode) {
    FactorRequest r;
    r.Mode = mode;
    r.TargetDisplay = "Office PC";
    r.AttemptID = "attempt-1";
    r.RememberRequested = true;
    return r;
  }
  FactorLifetime Lifetime(Duration window = std::chrono::seconds(60)) {
    FactorLifetime l;
    l.IssuedAt = clock_.Now();
    l.ExpiresAt = l.IssuedAt + window;
    l.SetupExpiresAt = l.IssuedAt + std::chrono::minutes(5);
    l.Now = [this]() -> Result<Time> {
      if (clock_fails_.load()) return Fail(Error::New("clock gone"));
      return clock_.Now() + skew_.load();
    };
    return l;
  }

  // Raises on a task of its own; waits until the prompt is listed or the raise returned.
  std::shared_future<Result<Secret>> RaiseFactor(const Owner& owner, FactorRequest r, FactorLifetime l) {
    std::shared_future<Result<Secret>> f =
        std::async(std::launch::async, [this, owner, r, l] { return broker_->WaitFactor(&base_, owner, r, l); }).share();
    EXPECT_TRUE(Eventually([&] {
      if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
      Result<FactorSnapshot> s = broker_->SnapshotFactor(owner.Document, owner.Epoch);
      if (!s) return false;
      for (const Prompt& p : s->Prompts) {
        if (p.owner.Session == owner.Session) return true;
      }
      return false;
    }));
    factor_waiters_.push_back(f);
    return f;
  }
  static bool FactorRefused(const Result<Secret>& r) { return !r && r.error().SameAs(ErrPromptUnavailable()); }
  std::string FactorID(const Owner& owner) {
    Result<FactorSnapshot> s = broker_->SnapshotFactor(owner.Document, owner.Epoch);
    if (!s) return {};
    for (const Prompt& p : s->Prompts) {
      if (p.owner.Session == owner.Session) return p.ID;
    }
    return {};
  }

  FakeClock clock_;
  Context base_ = Context::Background(clock_);
  std::atomic<Duration> skew_{Duration::zero()};
  std::atomic<bool> clock_fails_{false};
  std::vector<std::string> ids_;
  int next_id_ = 1;
  std::vector<std::shared_future<Result<Secret>>> factor_waiters_;
};

TEST_F(FactorPromptTest, RaiseRules) {
  struct Case {
    const char* name;
    std::function<void(FactorRequest&, FactorLifetime&)> change;
    bool raised;
  };
  const std::vector<Case> cases = {
      {"60-second window", [](FactorRequest&, FactorLifetime&) {}, true},
      {"61-second window", [](FactorRequest&, FactorLifetime& l) { l.ExpiresAt = l.IssuedAt + std::chrono::seconds(61); }, false},
      {"empty window", [](FactorRequest&, FactorLifetime& l) { l.ExpiresAt = l.IssuedAt; }, false},
      {"zero issue time", [](FactorRequest&, FactorLifetime& l) { l.IssuedAt = Time(); }, false},
      {"no clock", [](FactorRequest&, FactorLifetime& l) { l.Now = nullptr; }, false},
      {"empty target", [](FactorRequest& r, FactorLifetime&) { r.TargetDisplay.clear(); }, false},
      {"257-byte target", [](FactorRequest& r, FactorLifetime&) { r.TargetDisplay.assign(257, 'x'); }, false},
      {"256-byte target", [](FactorRequest& r, FactorLifetime&) { r.TargetDisplay.assign(256, 'x'); }, true},
      {"129-byte attempt", [](FactorRequest& r, FactorLifetime&) { r.AttemptID.assign(129, 'a'); }, false},
      {"mode 3", [](FactorRequest& r, FactorLifetime&) { r.Mode = 3; }, false},
      {"password mode", [](FactorRequest& r, FactorLifetime&) { r.Mode = kFactorUnattendedPassword; }, true},
      {"setup already expired", [](FactorRequest&, FactorLifetime& l) { l.SetupExpiresAt = Time(); }, false},
      {"clock before issue", [this](FactorRequest&, FactorLifetime& l) { l.IssuedAt = clock_.Now() + std::chrono::seconds(1); l.ExpiresAt = l.IssuedAt + std::chrono::seconds(30); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const Owner owner = MakeOwner("doc", "s" + std::to_string(n++));
    FactorRequest r = Request();
    FactorLifetime l = Lifetime();
    c.change(r, l);
    auto f = RaiseFactor(owner, r, l);
    const bool pending = f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    EXPECT_EQ(pending, c.raised) << c.name;
    if (pending) broker_->Disconnect(owner);
    EXPECT_TRUE(FactorRefused(f.get())) << c.name;
  }
  // A failing clock makes a pending prompt not live: it leaves the listing as expired.
  const Owner owner = MakeOwner("doc", "late");
  auto f = RaiseFactor(owner, Request(), Lifetime());
  const std::string id = FactorID(owner);
  ASSERT_FALSE(id.empty());
  clock_fails_.store(true);
  Result<FactorSnapshot> s = broker_->SnapshotFactor("doc", 1);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Prompts.empty());
  EXPECT_TRUE(FactorRefused(f.get()));
  EXPECT_EQ(broker_->ClosedReason(id, owner), "expired");
}

TEST_F(FactorPromptTest, ASubmittedFactorReachesItsWaiterOnceAndNeverAPrompt) {
  const Owner owner = MakeOwner("doc", "op");
  Result<FactorSnapshot> before = broker_->SnapshotFactor("doc", 1);
  ASSERT_TRUE(before);
  auto f = RaiseFactor(owner, Request(), Lifetime());
  Result<FactorSnapshot> s = broker_->SnapshotFactor("doc", 1);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Prompts.size(), 1U);
  EXPECT_EQ(s->Revision, before->Revision + 1);
  ASSERT_TRUE(s->Prompts[0].Factor);
  EXPECT_FALSE(s->Prompts[0].Factor->RememberRequested);  // forced off for a host code
  EXPECT_EQ(s->Prompts[0].Factor->Deadline, s->Prompts[0].ExpiresAt);
  EXPECT_EQ(s->Prompts[0].ExpiresAt - s->Prompts[0].CreatedAt, std::chrono::seconds(60));
  const std::string id = s->Prompts[0].ID;
  EXPECT_FALSE(broker_->Respond(id, "pin", owner));

  struct Bad {
    const char* name;
    std::string attempt;
    FactorMode mode;
    std::optional<std::size_t> size;
  };
  const std::vector<Bad> bad = {
      {"65 bytes", "attempt-1", kFactorHostCode, 65},
      {"empty buffer", "attempt-1", kFactorHostCode, 0},
      {"other attempt", "attempt-2", kFactorHostCode, 6},
      {"other mode", "attempt-1", kFactorUnattendedPassword, 6},
  };
  for (const Bad& b : bad) {
    Secret buffer(Bytes(*b.size, std::byte{'7'}));
    EXPECT_TRUE(broker_->SubmitFactor(id, b.attempt, b.mode, &buffer, owner).error().SameAs(ErrPromptUnavailable()))
        << b.name;
    EXPECT_EQ(buffer.size(), 0U) << b.name << ": the refused buffer is wiped";
  }
  Secret code(AsBytes("123456"));
  ASSERT_TRUE(broker_->SubmitFactor(id, "attempt-1", kFactorHostCode, &code, owner));
  const Result<Secret>& got = f.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(ToString(got->View()), "123456");
  Secret again(AsBytes("123456"));
  EXPECT_FALSE(broker_->SubmitFactor(id, "attempt-1", kFactorHostCode, &again, owner));
  EXPECT_EQ(again.size(), 0U);

  Result<FactorSnapshot> after = broker_->SnapshotFactor("doc", 1);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Prompts.empty());
  ASSERT_EQ(after->Closed.size(), 1U);
  EXPECT_EQ(after->Closed[0].Reason, "answered");
  EXPECT_EQ(after->Revision, before->Revision + 2);
  EXPECT_TRUE(broker_->Snapshot("doc", 1).empty());
  EXPECT_TRUE(broker_->UpdateIdle());
  EXPECT_EQ(broker_->ClosedReason(id, owner), "answered");
  // The factor's bytes are in no event.
  ASSERT_TRUE(Eventually([&] { return subscriber_.Events().size() == 2; }));
  for (const Event& e : subscriber_.Events()) {
    ASSERT_TRUE(e.Factor);
    EXPECT_EQ(e.Factor->AttemptID, "attempt-1");
  }
}

TEST_F(FactorPromptTest, CancelExpireAndListing) {
  ids_ = {"b-id", "a-id", "c-id"};
  const Owner one = MakeOwner("doc", "op1");
  const Owner two = MakeOwner("doc", "op2");
  auto f1 = RaiseFactor(one, Request(), Lifetime());
  auto f2 = RaiseFactor(two, Request(kFactorUnattendedPassword), Lifetime(std::chrono::seconds(30)));
  Result<FactorSnapshot> s = broker_->SnapshotFactor("doc", 1);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Prompts.size(), 2U);
  EXPECT_EQ(s->Prompts[0].ID, "a-id");
  EXPECT_EQ(s->Prompts[1].ID, "b-id");
  EXPECT_TRUE(s->Prompts[0].Factor->RememberRequested);  // kept for a password

  // No factor: a cancel.
  ASSERT_TRUE(broker_->SubmitFactor("b-id", "attempt-1", kFactorHostCode, nullptr, one));
  EXPECT_TRUE(FactorRefused(f1.get()));
  EXPECT_EQ(broker_->ClosedReason("b-id", one), "cancelled");

  // The lifetime's clock alone passes the second one's window: a snapshot expires it.
  skew_.store(std::chrono::seconds(31));
  s = broker_->SnapshotFactor("doc", 1);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Prompts.empty());
  ASSERT_EQ(s->Closed.size(), 2U);
  EXPECT_EQ(s->Closed[0].Reason, "cancelled");
  EXPECT_EQ(s->Closed[1].Reason, "expired");
  EXPECT_EQ(s->Closed[1].prompt.ID, "a-id");
  EXPECT_TRUE(FactorRefused(f2.get()));
}

TEST_F(FactorPromptTest, TheRevisionCeilingShutsFactorPromptsDown) {
  const Owner owner = MakeOwner("doc", "op");
  broker_->SetFactorRevisionForTesting(kFactorRevisionCeiling - 1);
  // Its raise takes the revision to the ceiling (listed by the plain snapshot, which leaves the
  // revision alone).
  const FactorRequest r = Request();
  const FactorLifetime l = Lifetime();
  std::shared_future<Result<Secret>> f =
      std::async(std::launch::async, [&] { return broker_->WaitFactor(&base_, owner, r, l); }).share();
  factor_waiters_.push_back(f);
  ASSERT_TRUE(Eventually([&] { return Pending(owner); }));
  Result<FactorSnapshot> s = broker_->SnapshotFactor("doc", 1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ErrPromptUnavailable()));
  EXPECT_TRUE(FactorRefused(f.get()));
  EXPECT_FALSE(broker_->SnapshotFactor("doc", 1));
  EXPECT_TRUE(FactorRefused(broker_->WaitFactor(&base_, MakeOwner("doc", "op2"), Request(), Lifetime())));
  // Other prompts are unaffected.
  const Owner ssh = MakeOwner("doc", "ssh");
  auto g = Raise(ssh);
  ASSERT_TRUE(Pending(ssh));
  broker_->Disconnect(ssh);
  EXPECT_TRUE(Refused(g.get()));
}

// A bulk end (Close, Disconnect, Revoke) whose recorded close takes the revision past the ceiling
// shuts the other factor prompts down while it walks the table: each prompt still ends once.
TEST_F(FactorPromptTest, ABulkEndAtTheCeilingEndsEveryFactorPromptOnce) {
  struct Case {
    const char* name;
    std::function<void(Broker&, const Owner&)> end;
    const char* first;   // reason recorded for "a-id", the prompt the call ends itself
    const char* second;  // reason recorded for "b-id"
  };
  const std::vector<Case> cases = {
      {"close", [](Broker& b, const Owner&) { b.Close(); }, "shutdown", "shutdown"},
      {"disconnect", [](Broker& b, const Owner& a) { b.Disconnect(a); }, "disconnected", "shutdown"},
      {"revoke", [](Broker& b, const Owner&) { b.Revoke("doc", 1); }, "orphaned", "orphaned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& f : factor_waiters_) f.wait();
    factor_waiters_.clear();
    SetUp();
    ids_ = {"a-id", "b-id"};
    // Two raises take the revision to the ceiling; the next advance overflows.
    broker_->SetFactorRevisionForTesting(kFactorRevisionCeiling - 2);
    const Owner a = MakeOwner("doc", "op1");
    const Owner b = MakeOwner("doc", "op2");
    const FactorRequest r = Request();
    const FactorLifetime l = Lifetime();
    for (const Owner& o : {a, b}) {
      factor_waiters_.push_back(
          std::async(std::launch::async, [&, o] { return broker_->WaitFactor(&base_, o, r, l); }).share());
      ASSERT_TRUE(Eventually([&] { return Pending(o); }));
    }
    c.end(*broker_, a);
    for (auto& f : factor_waiters_) EXPECT_TRUE(FactorRefused(f.get()));
    EXPECT_EQ(broker_->ClosedReason("a-id", a), c.first);
    EXPECT_EQ(broker_->ClosedReason("b-id", b), c.second);
    EXPECT_TRUE(broker_->Snapshot("doc", 1).empty());
    EXPECT_FALSE(broker_->SnapshotFactor("doc", 1));
  }
}

TEST_F(FactorPromptTest, RevokeAndDisconnectEndFactorPromptsAtOnce) {
  const Owner owner = MakeOwner("doc", "op");
  auto f = RaiseFactor(owner, Request(), Lifetime());
  const std::string id = FactorID(owner);
  ASSERT_FALSE(id.empty());
  broker_->Revoke("doc", 1);
  EXPECT_TRUE(FactorRefused(f.get()));
  EXPECT_EQ(broker_->ClosedReason(id, owner), "orphaned");
  auto g = RaiseFactor(owner, Request(), Lifetime());
  const std::string id2 = FactorID(owner);
  ASSERT_FALSE(id2.empty());
  broker_->Disconnect(owner);
  EXPECT_TRUE(FactorRefused(g.get()));
  EXPECT_EQ(broker_->ClosedReason(id2, owner), "disconnected");
}

// Seeded random sequences of raises, answers, cancels, disconnects, revokes, snapshots and clock
// moves over nine owners (one more than the broker holds). After every step at most eight prompts
// are listed, one per document session; at the end the 120-second lifetime ends every waiter, the
// broker is idle, and every raised prompt saw exactly one raise event followed by exactly one close.
TEST_F(FactorPromptTest, RandomSequencesLeaveNoPromptStuck) {
  struct Outcome {
    bool ok = false;
    std::string value;  // the decision or the factor
  };
  enum Kind { kGeneric, kCertificate, kFactor };
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (auto& f : factor_waiters_) f.wait();
    factor_waiters_.clear();
    broker_.reset();
    subscriber_.events.clear();
    SetUp();
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    std::vector<Owner> owners;
    for (int d = 0; d < 3; ++d) {
      for (int s = 0; s < 3; ++s) owners.push_back(MakeOwner("doc" + std::to_string(d), "s" + std::to_string(s)));
    }
    std::vector<std::shared_future<Outcome>> waiters;
    std::map<std::string, std::string> answered;  // prompt id -> what the waiter must get
    std::map<std::string, std::shared_future<Outcome>> waiter_of;
    std::vector<int> kinds;
    std::string trail;  // the steps taken, for a failure message
    auto listed = [&](const Owner& o) -> std::optional<Prompt> {
      for (const Prompt& p : broker_->Snapshot(o.Document, o.Epoch)) {
        if (p.owner.Session == o.Session) return p;
      }
      return std::nullopt;
    };
    auto raise = [&](const Owner& o, Kind kind) {
      std::optional<Prompt> before = listed(o);
      const std::string prior = before ? before->ID : std::string();
      const Duration window = std::chrono::seconds(1 + pick(60));
      std::shared_future<Outcome> f =
          std::async(std::launch::async, [this, o, kind, window] {
            Outcome out;
            if (kind == kFactor) {
              FactorRequest r = Request(kFactorUnattendedPassword);
              Result<Secret> got = broker_->WaitFactor(&base_, o, r, Lifetime(window));
              out.ok = got.has_value();
              if (got) out.value = ToString(got->View());
              return out;
            }
            std::pair<std::string, Status> got =
                kind == kGeneric ? broker_->Wait(&base_, o, {"h", 22, "ssh-ed25519", "SHA256:x", ""})
                                 : broker_->WaitCertificate(&base_, o, CertRequest());
            out.ok = got.second.has_value();
            out.value = got.first;
            if (!out.ok) {
              EXPECT_EQ(got.first, "reject");
            }
            return out;
          }).share();
      // Until the raise returned (refused) or its own prompt is listed: a prompt listed for the
      // session before it started is another's.
      std::string mine;
      ASSERT_TRUE(Eventually([&] {
        if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
        std::optional<Prompt> p = listed(o);
        if (!p || p->ID == prior) return false;
        mine = p->ID;
        return true;
      }));
      if (!mine.empty()) waiter_of.emplace(mine, f);
      waiters.push_back(f);
      kinds.push_back(kind);
    };
    for (int step = 0; step < 80; ++step) {
      const Owner& o = owners[static_cast<size_t>(pick(static_cast<int>(owners.size())))];
      const int op = pick(9);
      trail += std::to_string(op) + ":" + o.Document + "/" + o.Session + " ";
      switch (op) {
        case 0: raise(o, kGeneric); break;
        case 1: raise(o, kCertificate); break;
        case 2: raise(o, kFactor); break;
        case 3: {  // an answer, sometimes one the prompt does not allow
          std::optional<Prompt> p = listed(o);
          if (!p || p->Factor) break;
          const char* decisions[] = {"acceptOnce", "pin", "reject", "maybe"};
          const std::string d = decisions[pick(4)];
          const Status st = p->Certificate ? broker_->RespondCertificate(p->ID, "vnc", "attempt-1", d, o)
                                           : broker_->Respond(p->ID, d, o);
          EXPECT_EQ(st.has_value(), d != "maybe") << d;
          if (st) {
            answered[p->ID] = d;
            ASSERT_EQ(waiter_of.count(p->ID), 1U);
            waiter_of[p->ID].wait();  // the waiter has its answer before the clock moves again
          }
          break;
        }
        case 4: {  // a factor, a cancel or one too long
          std::optional<Prompt> p = listed(o);
          if (!p || !p->Factor) break;
          const int how = pick(3);
          Secret code(Bytes(how == 2 ? kMaxFactorSize + 1 : 8, std::byte{'5'}));
          const Status st = broker_->SubmitFactor(p->ID, "attempt-1", kFactorUnattendedPassword,
                                                  how == 1 ? nullptr : &code, o);
          EXPECT_EQ(st.has_value(), how != 2);
          if (how != 1) {
            EXPECT_EQ(code.size(), 0U) << "the buffer is handed over or wiped";
          }
          if (st && how == 0) answered[p->ID] = std::string(8, '5');
          if (st) waiter_of[p->ID].wait();
          break;
        }
        case 5: broker_->Disconnect(o); break;
        case 6: broker_->Revoke(o.Document, 1); break;
        case 7: clock_.Advance(std::chrono::seconds(pick(70))); break;
        case 8: (void)broker_->SnapshotFactor(o.Document, 1); break;
      }
      std::set<std::string> sessions;
      size_t pending = 0;
      for (int d = 0; d < 3; ++d) {
        for (const Prompt& p : broker_->Snapshot("doc" + std::to_string(d), 1)) {
          ++pending;
          EXPECT_TRUE(sessions.insert(p.owner.Document + "/" + p.owner.Session).second) << "two for one session";
        }
      }
      EXPECT_LE(pending, kMaxPending);
    }
    // The lifetime ends whatever is left.
    clock_.Advance(kPromptLifetime + std::chrono::seconds(1));
    for (size_t i = 0; i < waiters.size(); ++i) {
      ASSERT_EQ(waiters[i].wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << "waiter " << i << " (" << kinds[i] << ") is stuck; " << trail;
    }
    for (const auto& [id, f] : waiter_of) {
      auto it = answered.find(id);
      EXPECT_EQ(f.get().ok, it != answered.end()) << id;
      if (it != answered.end()) {
        EXPECT_EQ(f.get().value, it->second) << id;
      }
    }
    EXPECT_TRUE(broker_->UpdateIdle());
    for (int d = 0; d < 3; ++d) {
      EXPECT_TRUE(broker_->Snapshot("doc" + std::to_string(d), 1).empty());
      Result<FactorSnapshot> s = broker_->SnapshotFactor("doc" + std::to_string(d), 1);
      ASSERT_TRUE(s);
      EXPECT_TRUE(s->Prompts.empty());
    }
    ASSERT_TRUE(Eventually([&] {
      std::map<std::string, int> closes;
      for (const Event& e : subscriber_.Events()) {
        if (e.Closed) ++closes[e.prompt.ID];
      }
      for (const auto& [id, f] : waiter_of) {
        if (closes[id] != 1) return false;
      }
      return true;
    })) << "a raised prompt without exactly one close";
    std::map<std::string, int> seen;  // 1 once raised, 2 once closed
    for (const Event& e : subscriber_.Events()) {
      int& state = seen[e.prompt.ID];
      EXPECT_EQ(state, e.Closed ? 1 : 0) << e.prompt.ID << (e.Closed ? " closed out of turn" : " raised twice");
      state = e.Closed ? 2 : 1;
    }
    for (const auto& [id, state] : seen) EXPECT_EQ(state, 2) << id << " never closed";
  }
}

}  // namespace
}  // namespace kiv::clients::prompts
