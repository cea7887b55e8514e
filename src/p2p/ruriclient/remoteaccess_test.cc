// Remote access-device management from the device's end: the checks of a received list and of a
// self-revocation answer, and the exchanges against a scripted signalling service (the host's
// part played by the test).
#include "p2p/ruriclient/remoteaccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "p2p/registry/hostjson.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/ruriclient/remoteaccess_testing.h"
#include "p2p/signal/envelope.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/signal/proofs.h"

namespace kiv::p2p::ruriclient {
namespace {

using testing::SignedList;

std::string Verdict(const Status& s) { return s ? "ok" : s.error().Text(); }
template <class T>
std::string Verdict(const Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

constexpr const char* kInvalid = "registry: invalid Host access authority";
constexpr const char* kUnavailable = "Host access device management unavailable";
constexpr const char* kBusy = "End remote sessions, then manage devices on the Host.";

const Time kNow = Time::FromUnixSeconds(1'800'000'000);

TEST(RemoteAccessPages, SplitsCountsAndRows) {
  struct Row {
    const char* name;
    unsigned devices;
    std::vector<std::size_t> sizes;
    std::int64_t pages, total;  // 0: as the split gives them
    const char* want;
  };
  const Row rows[] = {
      {"8 devices on one page", 8, {8}, 0, 0, "ok"},
      {"9 devices on pages of 8 and 1", 9, {8, 1}, 0, 0, "ok"},
      {"a first page of 7 of two pages", 9, {7, 2}, 0, 0, kInvalid},
      {"9 devices on one page", 9, {9}, 0, 0, kInvalid},
      {"8 devices on two pages", 8, {4, 4}, 0, 0, kInvalid},
      {"pages that do not fit the total", 9, {8, 1}, 3, 0, kInvalid},
      {"a total the rows do not reach", 9, {8, 1}, 0, 10, kInvalid},
      {"one device", 1, {1}, 0, 0, "ok"},
      {"an empty last page", 8, {8, 0}, 2, 8, kInvalid},
  };
  for (const Row& r : rows) {
    SignedList list(r.devices);
    const pairing::AccessManagementRequest req = list.Request("list", kNow);
    Result<RemoteAccessList> got = ValidateRemoteAccessPages(list.Pages(req, r.sizes, r.pages, r.total), req, kNow);
    EXPECT_EQ(Verdict(got), r.want) << r.name;
    if (got) {
      EXPECT_EQ(got->Rows.size(), r.devices) << r.name;
      EXPECT_EQ(got->State.Devices.size(), r.devices) << r.name;
      EXPECT_EQ(got->State.Revision, list.state.Revision) << r.name;
      EXPECT_EQ(got->State.HeadHash, list.state.HeadHash) << r.name;
    }
  }
}

TEST(RemoteAccessPages, EveryCheckOfAPageAndARow) {
  struct Row {
    const char* name;
    std::function<void(SignedList&, pairing::AccessManagementRequest&, std::vector<signal::AccessManagementPage>&)> spoil;
    const char* want;
  };
  const Row rows[] = {
      {"as made", [](auto&, auto&, auto&) {}, "ok"},
      {"a device twice", [](SignedList& l, auto& req, auto& pages) {
         // Another enrolment of device 2's key, as a second row for the same device id.
         const registry::HostAccessEvent again = l.host.Enroll(l.state, registry::testing::DevicePub(2),
                                                                registry::testing::Id("again", 2));
         signal::AccessManagementRow row = l.rows[1];
         row.Grant = *again.Grant;
         row.EnrollEvent = again;
         l.rows.push_back(row);
         pages = l.Pages(req, {4});
       }, kInvalid},
      {"revoked without its event", [](SignedList& l, auto& req, auto& pages) {
         l.rows[1].State = "revoked";
         pages = l.Pages(req, {3});
       }, kInvalid},
      {"active with a revoke event", [](SignedList& l, auto& req, auto& pages) {
         l.Revoke(1);
         l.rows[1].State = "active";
         pages = l.Pages(req, {3});
       }, kInvalid},
      {"revoked with its event", [](SignedList& l, auto& req, auto& pages) {
         l.Revoke(2);
         pages = l.Pages(req, {3});
       }, "ok"},
      {"a revoke event of another enrolment", [](SignedList& l, auto& req, auto& pages) {
         l.Revoke(2);
         registry::HostAccessEvent other = *l.rows[2].RevokeEvent;
         other.EnrollmentID = registry::testing::Id("other", 2);
         l.rows[2].RevokeEvent.emplace(l.host.Sign(other));
         pages = l.Pages(req, {3});
       }, kInvalid},
      {"an unknown state", [](SignedList& l, auto& req, auto& pages) {
         l.rows[0].State = "paused";
         pages = l.Pages(req, {3});
       }, kInvalid},
      {"an invalid label", [](SignedList& l, auto& req, auto& pages) {
         l.rows[0].Label = std::string(1, '\x01');
         pages = l.Pages(req, {3});
       }, kInvalid},
      {"a grant the enroll event does not carry", [](SignedList& l, auto& req, auto& pages) {
         l.rows[0].Grant = l.rows[1].Grant;
         pages = l.Pages(req, {3});
       }, kInvalid},
      {"a page signed by another key", [](SignedList&, auto&, auto& pages) {
         const registry::testing::TestKey other = registry::testing::KeyFromSeed(0x33);
         auto sig = crypto::Ed25519Sign(other.priv, pairing::remotePageBytes(pages[0]));
         pages[0].Signature = Bytes(sig->begin(), sig->end());
       }, kInvalid},
      {"a row changed after signing", [](SignedList&, auto&, auto& pages) { pages[0].Rows[0].PendingSync = true; },
       kInvalid},
      {"a short snapshot id", [](SignedList& l, auto&, auto& pages) {
         pages[0].SnapshotId = "0123456789abcde";
         pages[0] = l.SignPage(pages[0]);
       }, kInvalid},
      {"a head that is not the ledger's", [](SignedList& l, auto&, auto& pages) {
         pages[0].Head = Bytes(32, std::byte{7});
         pages[0] = l.SignPage(pages[0]);
       }, kInvalid},
      {"another request", [](SignedList& l, auto& req, auto& pages) {
         pairing::AccessManagementRequest other = req;
         other.RequestID = "req-fedcba9876543210";
         pages = l.Pages(other, {3});
       }, kInvalid},
      {"an expired request", [](SignedList&, auto& req, auto&) { req.ExpiresAt = kNow.UnixSeconds(); }, kInvalid},
      {"a self-revoke request", [](SignedList&, auto& req, auto&) { req.Operation = "self-revoke"; }, kInvalid},
  };
  for (const Row& r : rows) {
    SignedList list(3);
    pairing::AccessManagementRequest req = list.Request("list", kNow);
    std::vector<signal::AccessManagementPage> pages = list.Pages(req, {3});
    r.spoil(list, req, pages);
    EXPECT_EQ(Verdict(ValidateRemoteAccessPages(pages, req, kNow)), r.want) << r.name;
  }
  SignedList none(1);
  EXPECT_EQ(Verdict(ValidateRemoteAccessPages({}, none.Request("list", kNow), kNow)), kInvalid) << "no pages";
}

TEST(RemoteAccessRevocation, TheEventMustRevokeThisEnrollment) {
  SignedList list(2);
  const pairing::AccessManagementRequest req = list.Request("self-revoke", kNow);
  list.Revoke(0);
  const registry::HostAccessEvent revoke = *list.rows[0].RevokeEvent;
  EXPECT_EQ(Verdict(VerifyRemoteRevocation(req, list.Revocation(req, revoke), kNow)), "ok");
  pairing::AccessManagementRequest receipt = req;
  receipt.Operation = "self-revoke-receipt";
  EXPECT_EQ(Verdict(VerifyRemoteRevocation(receipt, list.Revocation(receipt, revoke, false), kNow)), "ok");

  registry::HostAccessEvent other = revoke;
  other.EnrollmentID = registry::testing::Id("enroll", 9);
  EXPECT_EQ(Verdict(VerifyRemoteRevocation(req, list.Revocation(req, list.host.Sign(other)), kNow)), kInvalid)
      << "another enrolment of the same device";
  EXPECT_EQ(Verdict(VerifyRemoteRevocation(req, list.Revocation(req, list.rows[1].EnrollEvent), kNow)), kInvalid)
      << "an enroll event";
  signal::AccessManagementRevocation flipped = list.Revocation(req, revoke, true);
  flipped.PendingSync = false;
  EXPECT_EQ(Verdict(VerifyRemoteRevocation(req, flipped, kNow)), kInvalid) << "a flag changed after signing";
  EXPECT_EQ(Verdict(VerifyRemoteRevocation(receipt, list.Revocation(req, revoke), kNow)), kInvalid)
      << "the answer to another request";
  EXPECT_EQ(Verdict(VerifyRemoteRevocation(req, list.Revocation(req, revoke), kNow + std::chrono::seconds(30))),
            kInvalid)
      << "at the request's expiry";
  pairing::AccessManagementRequest listing = list.Request("list", kNow);
  EXPECT_EQ(Verdict(VerifyRemoteRevocation(listing, list.Revocation(listing, revoke), kNow)), kInvalid);
}

// ---- against a scripted service: the test plays the host

struct Scripted {
  signal::fixture::Service service{[] {
    signal::fixture::Options o;
    o.tls = false;
    return o;
  }()};
  SignedList list{9};
  RemoteAccessConfig config;

  explicit Scripted(const std::string& operation) {
    config.SignalURL = service.URL();
    config.Token = "account-token";
    config.Request = list.Request(operation, SystemClock().Now());
    config.DevicePub = registry::testing::DevicePub(1);
    config.Sign = testing::Signer(1);
  }

  // The next message of `type` the device sent.
  static std::optional<signal::AccessManagement> Expect(signal::fixture::Session& s, std::string_view type) {
    for (;;) {
      std::optional<std::string> text = s.Next();
      if (!text) return std::nullopt;
      auto m = signal::Unmarshal<signal::AccessManagement>(*text);
      if (m && m->Type == type) return *m;
    }
  }
  static void Send(signal::fixture::Session& s, const signal::AccessManagement& m) { s.Send(*signal::Marshal(m)); }

  signal::AccessManagement Message(std::string_view type) const {
    signal::AccessManagement m;
    m.V = 1;
    m.Type = std::string(type);
    m.Request = config.Request;
    return m;
  }
  signal::AccessManagement Challenge() const {
    pairing::AccessManagementChallenge c;
    c.Request = config.Request;
    c.Nonce = Bytes(32, std::byte{0x5a});
    auto sig = crypto::Ed25519Sign(list.host.key.priv, pairing::AccessManagementChallengeBytes(c));
    c.Signature = Bytes(sig->begin(), sig->end());
    signal::AccessManagement m = Message(signal::kTypeAccessManagementChallenge);
    m.Challenge.emplace(c);
    return m;
  }
};

TEST(RemoteAccessList, AListOfNineOverTheServiceAndThePagesCheckedAsAWhole) {
  Scripted s("list");
  auto run = std::async(std::launch::async, [&] { return ListRemoteAccessDevices(Context::Background(), s.config); });
  std::shared_ptr<signal::fixture::Session> host = s.service.NextSession();
  ASSERT_TRUE(host);
  ASSERT_TRUE(Scripted::Expect(*host, signal::kTypeAccessManagementStart));
  const signal::AccessManagement challenge = s.Challenge();
  Scripted::Send(*host, challenge);
  std::optional<signal::AccessManagement> proof = Scripted::Expect(*host, signal::kTypeAccessManagementProof);
  ASSERT_TRUE(proof && proof->Challenge);
  EXPECT_EQ(*proof->Challenge, *challenge.Challenge) << "the challenge is echoed as received";
  EXPECT_TRUE(crypto::Ed25519Verify(registry::testing::DevicePub(1),
                                    pairing::AccessManagementProofBytes(*challenge.Challenge), proof->Proof));
  for (const signal::AccessManagementPage& page : s.list.Pages(s.config.Request, {8, 1})) {
    signal::AccessManagement m = s.Message(signal::kTypeAccessManagementPage);
    m.Page.emplace(page);
    Scripted::Send(*host, m);
  }
  Result<RemoteAccessList> got = run.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Rows.size(), 9u);
  EXPECT_TRUE(host->WaitClosed().closed) << "the connection outlived the operation";
}

TEST(RemoteAccessList, OutOfOrderAndRefusedAnswers) {
  struct Row {
    const char* name;
    const char* operation;
    bool challenge_first;
    std::function<signal::AccessManagement(const Scripted&)> answer;
    const char* want;
  };
  auto page = [](const Scripted& s) {
    signal::AccessManagement m = s.Message(signal::kTypeAccessManagementPage);
    m.Page.emplace(s.list.Pages(s.config.Request, {8, 1})[0]);
    return m;
  };
  auto refused = [](const char* word) {
    return [word](const Scripted& s) {
      signal::AccessManagement m = s.Message(signal::kTypeAccessManagementRefused);
      m.Error = word;
      return m;
    };
  };
  const Row rows[] = {
      {"a page before the proof", "list", false, page, kInvalid},
      {"a busy list", "list", false, refused("busy"), kBusy},
      {"a refused list", "list", true, refused("refused"), kUnavailable},
      {"a busy self-revoke", "self-revoke", true, refused("busy"), kUnavailable},
      {"a page to a self-revoke", "self-revoke", true, page, kUnavailable},
      {"a challenge for another request", "list", false,
       [](const Scripted& s) {
         signal::AccessManagement m = s.Challenge();
         m.Challenge->Request.RequestID = "req-fedcba9876543210";
         return m;
       },
       kInvalid},
      {"a second page 0", "list", true, page, kInvalid},  // sent twice below
  };
  for (const Row& r : rows) {
    Scripted s(r.operation);
    auto run = std::async(std::launch::async, [&]() -> Status {
      if (std::string(r.operation) == "list") {
        Result<RemoteAccessList> got = ListRemoteAccessDevices(Context::Background(), s.config);
        return got ? Ok() : Fail(got.error());
      }
      Result<signal::AccessManagementRevocation> got = RevokeRemoteThisDevice(Context::Background(), s.config);
      return got ? Ok() : Fail(got.error());
    });
    std::shared_ptr<signal::fixture::Session> host = s.service.NextSession();
    ASSERT_TRUE(host) << r.name;
    ASSERT_TRUE(Scripted::Expect(*host, signal::kTypeAccessManagementStart)) << r.name;
    if (r.challenge_first) {
      Scripted::Send(*host, s.Challenge());
      ASSERT_TRUE(Scripted::Expect(*host, signal::kTypeAccessManagementProof)) << r.name;
    }
    Scripted::Send(*host, r.answer(s));
    if (std::string(r.name) == "a second page 0") Scripted::Send(*host, r.answer(s));
    EXPECT_EQ(Verdict(run.get()), r.want) << r.name;
  }
}

// The exchange is bounded by the request's expiry, and every message by 65,536 bytes.
TEST(RemoteAccessList, TheDeadlineAndTheMessageLimit) {
  {
    Scripted s("list");
    FakeClock clock(Time::FromUnixSeconds(s.config.Request.ExpiresAt - 30));
    auto run = std::async(std::launch::async, [&] {
      return ListRemoteAccessDevices(Context::Background(clock), s.config);
    });
    std::shared_ptr<signal::fixture::Session> host = s.service.NextSession();
    ASSERT_TRUE(host);
    ASSERT_TRUE(Scripted::Expect(*host, signal::kTypeAccessManagementStart));
    clock.Advance(std::chrono::seconds(29));
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "ended before its expiry";
    clock.Advance(std::chrono::seconds(1));
    Result<RemoteAccessList> got = run.get();
    EXPECT_EQ(Verdict(got), kUnavailable) << "the host never answered";
  }
  {
    Scripted s("list");
    auto run = std::async(std::launch::async, [&] { return ListRemoteAccessDevices(Context::Background(), s.config); });
    std::shared_ptr<signal::fixture::Session> host = s.service.NextSession();
    ASSERT_TRUE(host);
    ASSERT_TRUE(Scripted::Expect(*host, signal::kTypeAccessManagementStart));
    signal::AccessManagement refused = s.Message(signal::kTypeAccessManagementRefused);
    refused.Error = std::string(70'000, 'x');
    Scripted::Send(*host, refused);
    // The signalling connection reads no more than 65,536 bytes of a message: the read fails.
    EXPECT_EQ(Verdict(run.get()), kUnavailable) << "a message over 65,536 bytes";
  }
}

TEST(RemoteAccessList, PreconditionsRefuseBeforeDialling) {
  struct Row {
    const char* name;
    std::function<void(RemoteAccessConfig&)> spoil;
  };
  const Row rows[] = {
      {"no signer", [](RemoteAccessConfig& c) { c.Sign = nullptr; }},
      {"a self-revoke operation", [](RemoteAccessConfig& c) { c.Request.Operation = "self-revoke"; }},
      {"another device's key", [](RemoteAccessConfig& c) { c.DevicePub = registry::testing::DevicePub(2); }},
      {"an invalid request", [](RemoteAccessConfig& c) { c.Request.RequestID = "short"; }},
  };
  for (const Row& r : rows) {
    Scripted s("list");
    r.spoil(s.config);
    EXPECT_EQ(Verdict(ListRemoteAccessDevices(Context::Background(), s.config)), kUnavailable) << r.name;
    EXPECT_EQ(s.service.Accepted(), 0u) << r.name;
  }
}

// ---- catching up

struct Watched : Scripted {
  Watched() : Scripted("list") {}
  registry::testing::TestKey signal_key = registry::testing::KeyFromSeed(0x40);

  // The notice of row `i`'s enrolment: the event, the service's receipt and the host's
  // acknowledgment.
  std::string Notice(std::size_t i) const {
    const registry::HostAccessEvent& e = list.rows[i].EnrollEvent;
    signal::AccessDeviceAdded added;
    added.V = 1;
    added.Type = std::string(signal::kTypeAccessDeviceAdded);
    added.Bundle.Event = e;
    added.Bundle.Receipt = registry::testing::SignReceipt(e, signal_key);
    Result<registry::HostAccessAcknowledgment> ack =
        registry::SignHostAcknowledgment(list.host.key.priv, e, added.Bundle.Receipt);
    EXPECT_TRUE(ack);
    added.Bundle.Acknowledgment.emplace(*ack);
    return *signal::Marshal(added);
  }
};

TEST(RemoteAccessCatchUp, TheWatchIsProvenAndEachNewBundleHandedOn) {
  Watched w;
  FakeClock clock;
  std::mutex mu;
  std::vector<std::string> seen;
  auto seen_count = [&] {
    std::lock_guard l(mu);
    return seen.size();
  };
  auto run = std::async(std::launch::async, [&] {
    return CatchUpAccessDevices(Context::Background(clock), w.signal_key.pub, 0,
                                [&](const signal::AccessDeviceBundle& b) {
                                  std::lock_guard l(mu);
                                  seen.push_back(b.Event.TransactionID);
                                  return Ok();
                                },
                                w.config);
  });
  std::shared_ptr<signal::fixture::Session> host = w.service.NextSession();
  ASSERT_TRUE(host);
  std::optional<signal::AccessDeviceWatch> watch;
  while (!watch) {
    std::optional<std::string> text = host->Next();
    ASSERT_TRUE(text);
    auto m = signal::Unmarshal<signal::AccessDeviceWatch>(*text);
    if (m && m->Type == signal::kTypeAccessDeviceWatch) watch = *m;
  }
  const pairing::AccessManagementRequest& r = w.config.Request;
  EXPECT_EQ(watch->AfterRevision, 0u);
  EXPECT_TRUE(crypto::Ed25519Verify(registry::testing::DevicePub(1),
                                    signal::AccessDeviceWatchProofBytes(host->ChallengeNonce(), r.Principal, r.HostID,
                                                                        r.DeviceID, r.EnrollmentID, 0),
                                    watch->Proof));
  host->Send(w.Notice(0));
  host->Send(w.Notice(1));
  // Nothing more: the 2 s window ends the catch-up as complete.
  while (seen_count() < 2 && run.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(Verdict(run.get()), "ok");
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{w.list.rows[0].EnrollEvent.TransactionID,
                                           w.list.rows[1].EnrollEvent.TransactionID}));
}

// The window's end reaches both the wait for the next notice and the wire's read task, which runs
// under the window too and queues its own failed read. Whichever the wait meets first, the
// catch-up has ended complete: here the window ends while a bundle is being handled, and the read
// task is given time to queue its failure before the wait resumes.
TEST(RemoteAccessCatchUp, TheWindowsEndIsCompleteWhenTheReaderQueuedItsFailureFirst) {
  Watched w;
  FakeClock clock;
  std::atomic<int> calls{0};
  auto run = std::async(std::launch::async, [&] {
    return CatchUpAccessDevices(Context::Background(clock), w.signal_key.pub, 0,
                                [&](const signal::AccessDeviceBundle&) {
                                  calls.fetch_add(1);
                                  clock.Advance(std::chrono::seconds(2));
                                  // Nothing the read task does is visible from here: a pause
                                  // lets it queue its failed read before the loop reads on.
                                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                  return Ok();
                                },
                                w.config);
  });
  std::shared_ptr<signal::fixture::Session> host = w.service.NextSession();
  ASSERT_TRUE(host);
  for (;;) {
    std::optional<std::string> text = host->Next();
    ASSERT_TRUE(text);
    if (text->find("\"access-device-watch\"") != std::string::npos) break;
  }
  host->Send(w.Notice(0));
  EXPECT_EQ(Verdict(run.get()), "ok");
  EXPECT_EQ(calls.load(), 1);
}

TEST(RemoteAccessCatchUp, RefusalsAndLimits) {
  struct Row {
    const char* name;
    std::uint64_t cursor;
    std::vector<std::size_t> notices;  // rows whose enrolment is sent, in order
    bool spoil_receipt;
    std::size_t callbacks;
    const char* want;
  };
  const Row rows[] = {
      {"no notice within 2 s", 0, {}, false, 0, "ok"},
      {"a transaction seen twice", 0, {0, 0}, false, 1, kInvalid},
      {"an event not after the cursor", 1, {0}, false, 0, kInvalid},
      {"a receipt of another service key", 0, {0}, true, 0, kInvalid},
      {"eight notices end it", 0, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false, 8, "ok"},
  };
  // One run of a row: the verdict and the number of bundles handed on.
  auto run_row = [](const Row& r) -> std::pair<std::string, std::size_t> {
    Watched w;
    FakeClock clock;
    std::atomic<std::size_t> calls{0};
    auto run = std::async(std::launch::async, [&] {
      const Bytes key = r.spoil_receipt ? registry::testing::KeyFromSeed(0x41).pub : w.signal_key.pub;
      return CatchUpAccessDevices(Context::Background(clock), key, r.cursor,
                                  [&](const signal::AccessDeviceBundle&) {
                                    calls.fetch_add(1);
                                    return Ok();
                                  },
                                  w.config);
    });
    std::shared_ptr<signal::fixture::Session> host = w.service.NextSession();
    EXPECT_TRUE(host) << r.name;
    bool watched = false;
    while (host && !watched) {
      std::optional<std::string> text = host->Next();
      if (!text) break;
      watched = text->find("\"access-device-watch\"") != std::string::npos;
    }
    EXPECT_TRUE(watched) << r.name;
    if (watched) {
      for (std::size_t i : r.notices) host->Send(w.Notice(i));
      if (r.notices.empty()) clock.Advance(std::chrono::seconds(2));
    }
    const std::string verdict = Verdict(run.get());
    return {verdict, calls.load()};
  };
  for (const Row& r : rows) {
    std::pair<std::string, std::size_t> got = run_row(r);
    // Ending the window as soon as the service has the watch may cut the send before the device
    // has seen it complete: that send's own error is returned, as it must be, and says nothing of
    // the wait for notices, so the row runs again (nothing the device does on its wait is visible
    // to the service).
    for (int again = 0; r.notices.empty() && again < 20 && got.first == "context deadline exceeded" && got.second == 0;
         ++again) {
      got = run_row(r);
    }
    EXPECT_EQ(got.first, r.want) << r.name;
    EXPECT_EQ(got.second, r.callbacks) << r.name;
  }

  Watched w;
  auto none = [](const signal::AccessDeviceBundle&) { return Ok(); };
  EXPECT_EQ(Verdict(CatchUpAccessDevices(Context::Background(), w.signal_key.pub, kMaxCatchUpCursor + 1, none, w.config)),
            kUnavailable);
  EXPECT_EQ(Verdict(CatchUpAccessDevices(Context::Background(), Bytes(31), 0, none, w.config)), kUnavailable);
  EXPECT_EQ(w.service.Accepted(), 0u) << "dialled before the preconditions";
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
