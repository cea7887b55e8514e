// The event journal: the publication routes, the buffer's bounds, reads with a cursor within the
// reply budget, and signed deliveries through the processor.
#include "clients/uiprocessor/journal.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <span>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/reply.h"
#include "clients/engine/diagnostic.h"
#include "clients/uiprocessor/processor.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::uiprocessor {
namespace {

namespace dc2 = contract::desktopconnectv2;
using testing::Command;
using testing::Rig;

class JournalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

json::Value Parse(const std::string& text) {
  return *json::DecodeStrict(text, json::Limits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                              json::DepthRule::Root::kLevel1}));
}

Publication Sessions(int revision = 1) {
  return Publication{"desktop.sessions", "sessions.snapshot",
                     Parse(R"({"revision":)" + std::to_string(revision) + R"(,"sessions":[]})"), false};
}

std::string Outcome(const Status& s) { return s ? "ok" : s.error().Text(); }

dc2::DesktopReadDeliveriesRequest ReadRequest(Rig& rig, std::optional<std::string> after, std::string nonce = "r-1") {
  auto j = rig.Journal();
  dc2::DesktopReadDeliveriesRequest r;
  r.ContextGeneration = 4;
  r.SubscriptionID = j->subscriptionID;
  r.SubscriptionGeneration = static_cast<std::int64_t>(j->subscriptionGeneration);
  r.AfterDeliveryId = std::move(after);
  r.RequestNonce = std::move(nonce);
  return r;
}

std::vector<std::string> IDs(const DesktopReplyResult& r) {
  std::vector<std::string> ids;
  for (const auto& d : r.DeliveryRead->deliveries) ids.push_back(d.DeliveryID);
  return ids;
}

TEST_F(JournalTest, RouteTable) {
  Rig rig;
  rig.Subscribe({"desktop.sessions", "desktop.prompts", "desktop.library", "tasks", "desktop.workspace"});
  const json::Value data = Parse(R"({"revision":1,"sessions":[]})");
  struct Case {
    const char* name;
    Publication p;
    std::string want;
  };
  const Case cases[] = {
      {"a host-key prompt without the prompt flag", {"desktop.prompts", "prompt.hostKey", data, false},
       "desktop publication route"},
      {"a closing event with the prompt flag", {"desktop.prompts", "prompt.hostKey.closed", data, true},
       "desktop publication route"},
      {"an event on another topic", {"desktop.library", "sessions.snapshot", data, false}, "desktop publication route"},
      {"an unknown event", {"desktop.sessions", "sessions.nothing", data, false}, "desktop publication route"},
      {"the workspace topic", {"desktop.workspace", "workspace.acceptance.offer", data, false}, "WORKSPACE_DISABLED"},
      {"tasks without the AI union", {"tasks", "tasks.changed", data, false}, "AI publication unavailable"},
      {"data the event's schema refuses", {"desktop.sessions", "sessions.snapshot", Parse(R"({"revision":1})"), false},
       "desktop publication rejected: "},
      {"a routed event", Sessions(), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Outcome(rig.processor->Publish(rig.document, c.p));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
  auto j = rig.Journal();
  ASSERT_EQ(j->items.size(), 1u);
  EXPECT_EQ(j->items[0].id, "journal-1");
  EXPECT_EQ(j->items[0].endpoint, "desktopSessions");
  // The refused payload consumed a sequence number before it was checked: the accepted one is 2.
  EXPECT_EQ(j->items[0].sequence, 2u);
  EXPECT_EQ(j->items[0].payload,
            R"({"v":2,"messageType":"event","topic":"desktop.sessions","seq":2,"event":"sessions.snapshot","data":{"revision":1,"sessions":[]}})");
}

TEST_F(JournalTest, UnsubscribedTopicsConsumeNoSequence) {
  Rig rig;
  EXPECT_EQ(Outcome(rig.processor->Publish(rig.document, Sessions())), "desktop publication unavailable");
  rig.Subscribe({"desktop.library"});
  EXPECT_EQ(Outcome(rig.processor->Publish(rig.document, Sessions())), "desktop publication unavailable");
  EXPECT_EQ(rig.Journal()->sequences["desktop.sessions"], 0u);
  EXPECT_EQ(rig.Journal()->publicationRevision, 0u);
  EXPECT_EQ(Outcome(rig.processor->PublishForWindow(99, Sessions())), "native document authority unavailable");
}

TEST_F(JournalTest, BufferBoundsSetOverflow) {
  Rig rig;
  rig.Subscribe({"desktop.sessions"});
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Outcome(rig.processor->Publish(rig.document, Sessions(i))), "ok") << i;
  EXPECT_EQ(Outcome(rig.processor->Publish(rig.document, Sessions())), "desktop publication overflow");
  auto j = rig.Journal();
  EXPECT_TRUE(j->overflow);
  EXPECT_TRUE(j->items.empty());
  EXPECT_EQ(j->bufferedBytes, 0);
  EXPECT_EQ(Outcome(rig.processor->Publish(rig.document, Sessions())), "desktop publication unavailable");
  auto read = j->read(*rig.document, &static_cast<const dc2::DesktopReadDeliveriesRequest&>(ReadRequest(rig, std::nullopt)));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->DeliveryRead->deliveries.empty());
  EXPECT_TRUE(read->DeliveryRead->resync_required);

  // The byte bound: a buffer one payload short of 1 MiB takes it, one byte shorter does not.
  Rig bytes;
  bytes.Subscribe({"desktop.sessions"});
  auto k = bytes.Journal();
  ASSERT_EQ(Outcome(bytes.processor->Publish(bytes.document, Sessions())), "ok");
  const std::int64_t size = k->bufferedBytes;
  k->bufferedBytes = kMaxBufferedBytes - size;
  ASSERT_EQ(Outcome(bytes.processor->Publish(bytes.document, Sessions())), "ok");
  EXPECT_EQ(k->bufferedBytes, kMaxBufferedBytes);
  k->bufferedBytes = kMaxBufferedBytes - size + 1;
  EXPECT_EQ(Outcome(bytes.processor->Publish(bytes.document, Sessions())), "desktop publication overflow");
  EXPECT_TRUE(k->overflow);
}

TEST_F(JournalTest, ReadWithCursor) {
  Rig rig;
  rig.Subscribe({"desktop.sessions"});
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(Outcome(rig.processor->Publish(rig.document, Sessions(i))), "ok");
  auto j = rig.Journal();
  auto read = [&](std::optional<std::string> after, std::string nonce = "r-1") {
    const auto req = ReadRequest(rig, std::move(after), std::move(nonce));
    auto r = j->read(*rig.document, &req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return *r;
  };
  auto first = read(std::nullopt);
  EXPECT_EQ(IDs(first), (std::vector<std::string>{"journal-1", "journal-2", "journal-3", "journal-4", "journal-5",
                                                  "journal-6", "journal-7", "journal-8"}));
  EXPECT_FALSE(first.DeliveryRead->resync_required);
  EXPECT_EQ(IDs(read("journal-8")), (std::vector<std::string>{"journal-9", "journal-10"}));
  EXPECT_TRUE(IDs(read("journal-10")).empty());
  // The same cursor again: the same items, signed afresh for the new read nonce.
  auto again = read("journal-8", "r-2");
  EXPECT_EQ(IDs(again), (std::vector<std::string>{"journal-9", "journal-10"}));
  EXPECT_EQ(again.DeliveryRead->deliveries[0].ReadNonce, "r-2");
  auto gone = read("journal-77");
  EXPECT_TRUE(gone.DeliveryRead->deliveries.empty());
  EXPECT_TRUE(gone.DeliveryRead->resync_required);

  auto stale = ReadRequest(rig, std::nullopt);
  stale.SubscriptionGeneration += 1;
  EXPECT_EQ(j->read(*rig.document, &stale).error().Text(), "desktop delivery read rejected");
  EXPECT_EQ(j->read(*rig.document, nullptr).error().Text(), "desktop delivery read rejected");
}

// Items put in the buffer as publication left them, with payloads larger than any event the
// contract's schemas admit.
void Buffer(journal& j, int count, std::size_t payload_size) {
  for (int i = 0; i < count; ++i) {
    ++j.nextDelivery;
    std::string payload(payload_size, 'x');
    j.bufferedBytes += static_cast<std::int64_t>(payload.size());
    j.items.push_back(journalItem{"journal-" + std::to_string(j.nextDelivery), "desktopSessions", "desktop.sessions",
                                  ++j.sequences["desktop.sessions"], std::move(payload)});
  }
}

TEST_F(JournalTest, ReadReplyBudget) {
  Rig rig;
  rig.Subscribe({"desktop.sessions"});
  auto j = rig.Journal();
  Buffer(*j, 6, 60'000);
  const auto req = ReadRequest(rig, std::nullopt);
  auto r = j->read(*rig.document, &req);
  ASSERT_TRUE(r) << r.error().Text();
  // Three signed 60,000-byte payloads fit the 260,096-byte reply, a fourth does not.
  EXPECT_EQ(IDs(*r), (std::vector<std::string>{"journal-1", "journal-2", "journal-3"}));
  EXPECT_FALSE(r->DeliveryRead->resync_required);
  EXPECT_LE(json::Encode(*dc2::EncodeDesktopReplyResult(*r), {}).size(), kReadReplyBudget);
  DesktopReplyResult four = *r;
  four.DeliveryRead->deliveries.push_back(r->DeliveryRead->deliveries.back());
  EXPECT_GT(json::Encode(*dc2::EncodeDesktopReplyResult(four), {}).size(), kReadReplyBudget);
  EXPECT_FALSE(j->overflow);

  // A version-3 delivery whose signed form alone is over the budget sets overflow.
  Rig v3("desktop-ssh-v3");
  v3.Subscribe({"desktop.sessions"});
  auto k = v3.Journal();
  Buffer(*k, 1, 200'000);
  const auto req3 = ReadRequest(v3, std::nullopt);
  auto big = k->read(*v3.document, &req3);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_TRUE(big->DeliveryRead->deliveries.empty());
  EXPECT_TRUE(big->DeliveryRead->resync_required);
  EXPECT_TRUE(k->overflow);
}

// Around the payload size at which three deliveries stop fitting, every read takes as many
// deliveries as its reply can hold within the budget and no more: its reply is within the budget,
// and the same reply with the next delivery (as a read from the cursor signs it) is over it. At
// the largest size that still fits three, the reply comes within a few bytes of the budget.
TEST_F(JournalTest, AReadTakesTheDeliveriesThatFitTheBudgetAndNoMore) {
  auto encoded_size = [](const DesktopReplyResult& r) {
    return json::Encode(*dc2::EncodeDesktopReplyResult(r), {}).size();
  };
  struct Read {
    DesktopReplyResult first, next;  // the read, and a read from the cursor after it
  };
  auto read = [](std::size_t payload) {
    Rig rig;
    rig.Subscribe({"desktop.sessions"});
    auto j = rig.Journal();
    Buffer(*j, 6, payload);
    const auto req = ReadRequest(rig, std::nullopt);
    auto r = j->read(*rig.document, &req);
    EXPECT_TRUE(r) << r.error().Text();
    Read out{*r, {}};
    if (!r->DeliveryRead->deliveries.empty()) {
      const auto after = ReadRequest(rig, r->DeliveryRead->deliveries.back().DeliveryID);
      auto n = j->read(*rig.document, &after);
      EXPECT_TRUE(n) << n.error().Text();
      out.next = *n;
    }
    EXPECT_FALSE(j->overflow) << payload;
    return out;
  };
  // The largest payload size at which three deliveries fit.
  std::size_t low = 40'000, high = 65'536;
  while (low + 1 < high) {
    const std::size_t mid = (low + high) / 2;
    (read(mid).first.DeliveryRead->deliveries.size() >= 3 ? low : high) = mid;
  }
  const Read at = read(low);
  ASSERT_EQ(at.first.DeliveryRead->deliveries.size(), 3u);
  EXPECT_LT(kReadReplyBudget - encoded_size(at.first), 16u) << "three deliveries stop fitting far from the budget";
  for (std::size_t payload = low - 8; payload <= low + 8; ++payload) {
    const Read r = read(payload);
    const auto& taken = r.first.DeliveryRead->deliveries;
    ASSERT_FALSE(taken.empty()) << payload;
    EXPECT_EQ(taken.size(), payload <= low ? 3u : 2u) << payload;
    EXPECT_LE(encoded_size(r.first), kReadReplyBudget) << payload;
    ASSERT_FALSE(r.next.DeliveryRead->deliveries.empty()) << payload;
    DesktopReplyResult more = r.first;
    more.DeliveryRead->deliveries.push_back(r.next.DeliveryRead->deliveries.front());
    EXPECT_GT(encoded_size(more), kReadReplyBudget) << payload;
  }
}

// Seeded runs of subscribes, resyncs and unsubscribes through Dispatch, bursts of publications
// and reads from the page's cursor. After every step the buffer keeps its bounds (at most 256
// items and 1 MiB, the byte count the sum of its payloads, delivery ids rising, nothing kept
// while overflowed), a read answers at most 8 deliveries after the cursor in order, and a
// subscribe or resync always brings publications back: no sequence leaves the journal stuck.
TEST_F(JournalTest, SeededSubscriptionsPublicationsAndReadsKeepTheBoundsAndNeverStick) {
  DesktopReplyResult snapshot;
  snapshot.Snapshot = Parse(testing::kSnapshot);
  int overflows = 0;
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Rig rig;
    rig.host->Script("desktop.snapshot", snapshot);
    auto j = rig.Journal();
    auto subscription = [&] {
      std::lock_guard lock(j->mu);
      return std::make_pair(j->subscriptionID, j->subscriptionGeneration);
    };
    int nonce = 0;
    std::optional<std::string> cursor;
    auto publishes = [&](const std::string& where) {
      EXPECT_EQ(Outcome(rig.processor->Publish(rig.document, Sessions())), "ok") << where;
    };
    for (int step = 0; step < 150; ++step) {
      const std::string where = "step " + std::to_string(step);
      const auto [id, generation] = subscription();
      switch (random() % 6) {
        case 0: {  // subscribe
          const std::string request = R"({"contextGeneration":4,"topics":["desktop.sessions"],"requestNonce":"s-)" +
                                      std::to_string(++nonce) + "\"}";
          auto r = rig.Dispatch("desktop.subscribe", Command("desktop.subscribe", request));
          ASSERT_TRUE(r) << where << ": " << r.error().Text();
          cursor.reset();
          publishes(where);
          break;
        }
        case 1: {  // resync, or unsubscribe, of the current subscription
          if (id.empty()) break;
          const bool resync = random() % 2 == 0;
          const std::string name = resync ? "desktop.resync" : "desktop.unsubscribe";
          auto r = rig.Dispatch(name, Command(name, R"({"contextGeneration":4,"subscriptionId":")" + id +
                                                        R"(","subscriptionGeneration":)" + std::to_string(generation) +
                                                        R"(,"requestNonce":"c-)" + std::to_string(++nonce) + "\"}"));
          ASSERT_TRUE(r) << where << ": " << name << ": " << r.error().Text();
          cursor.reset();
          if (resync) {
            publishes(where);
          } else {
            EXPECT_EQ(Outcome(rig.processor->Publish(rig.document, Sessions())), "desktop publication unavailable")
                << where;
          }
          break;
        }
        case 2:
        case 3: {  // a burst of publications
          const int n = 1 + static_cast<int>(random() % 150);
          for (int i = 0; i < n; ++i) {
            const std::string outcome = Outcome(rig.processor->Publish(rig.document, Sessions(i)));
            overflows += outcome == "desktop publication overflow";
            EXPECT_TRUE(outcome == "ok" || outcome == "desktop publication overflow" ||
                        outcome == "desktop publication unavailable")
                << where << ": " << outcome;
          }
          break;
        }
        default: {  // a read from the page's cursor
          if (id.empty()) break;
          const auto req = ReadRequest(rig, cursor, "r-" + std::to_string(++nonce));
          auto r = j->read(*rig.document, &req);
          ASSERT_TRUE(r) << where << ": " << r.error().Text();
          const std::vector<std::string> ids = IDs(*r);
          EXPECT_LE(ids.size(), kMaxReadDeliveries) << where;
          std::uint64_t last = cursor ? std::stoull(cursor->substr(8)) : 0;
          for (const std::string& d : ids) {
            const std::uint64_t n = std::stoull(d.substr(8));
            EXPECT_GT(n, last) << where << ": " << d;
            last = n;
          }
          if (!ids.empty()) cursor = ids.back();
          break;
        }
      }
      std::lock_guard lock(j->mu);
      EXPECT_TRUE(j->active) << where;
      EXPECT_LE(j->items.size(), kMaxJournalItems) << where;
      EXPECT_LE(j->bufferedBytes, kMaxBufferedBytes) << where;
      std::int64_t bytes = 0;
      std::uint64_t previous = 0;
      for (const auto& item : j->items) {
        bytes += static_cast<std::int64_t>(item.payload.size());
        const std::uint64_t n = std::stoull(item.id.substr(8));
        EXPECT_GT(n, previous) << where;
        previous = n;
      }
      EXPECT_EQ(j->bufferedBytes, bytes) << where;
      EXPECT_TRUE(!j->overflow || j->items.empty()) << where;
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // The runs reach the buffer's bound, so the way back from an overflow is exercised.
  EXPECT_GT(overflows, 4);
}

TEST_F(JournalTest, DeliveryReadThroughDispatchIsSignedByTheDocument) {
  Rig rig;
  auto id = newNativeID("subscription");
  ASSERT_TRUE(id);
  rig.Subscribe({"desktop.sessions"}, *id);
  ASSERT_EQ(Outcome(rig.processor->Publish(rig.document, Sessions())), "ok");
  auto reply = rig.Dispatch(
      "desktop.delivery.read",
      Command("desktop.delivery.read", R"({"contextGeneration":4,"subscriptionId":")" + *id +
                                           R"(","subscriptionGeneration":2,"requestNonce":"r-9"})"));
  ASSERT_TRUE(reply) << reply.error().Text();
  auto decoded = dc2::DecodeDesktopConnectReply(*reply);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->Result.DeliveryRead->deliveries.size(), 1u);
  const auto& d = decoded->Result.DeliveryRead->deliveries[0];
  EXPECT_EQ(d.Direction, "host-to-web-event");
  EXPECT_EQ(d.ReadNonce, "r-9");
  EXPECT_EQ(d.ContextID, rig.document->ContextID);
  // The signature is the document's over the v2 message of these fields and payload.
  auto payload = encoding::Base64Decode(d.PayloadBase64);
  auto signature = encoding::Base64Decode(d.SignatureBase64);
  ASSERT_TRUE(payload && signature);
  auto message = dc2::EncodeSigningMessage(*payload, d);
  ASSERT_TRUE(message);
  auto key = encoding::Base64Decode(*rig.document->PublicKeyBase64());
  ASSERT_TRUE(key);
  EXPECT_TRUE(crypto::Ed25519Verify(*key, *message, *signature));
  EXPECT_EQ(d.SubscriptionGeneration, 2u);
  // After an advance, deliveries carry the document's new generation while its transport identity
  // keeps the one it was created with.
  ASSERT_EQ(*rig.document->advanceSubscriptionGeneration(), 3u);
  auto later = rig.Dispatch(
      "desktop.delivery.read",
      Command("desktop.delivery.read", R"({"contextGeneration":4,"subscriptionId":")" + *id +
                                           R"(","subscriptionGeneration":2,"requestNonce":"r-10"})"));
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(dc2::DecodeDesktopConnectReply(*later)->Result.DeliveryRead->deliveries.at(0).SubscriptionGeneration, 3u);
  EXPECT_EQ(rig.document->TransportIdentity().SubscriptionGeneration, 2u);
}

TEST_F(JournalTest, ReadsWriteTheirThreeDiagnosticLines) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  engine::DiagnosticWriter& writer = engine::ProcessSessionTraces().Writer();
  writer.SetLogger([&](std::string_view format, std::span<const engine::DiagnosticValue> values) {
    const std::string line = engine::FormatDiagnostic(format, values);
    if (line.rfind("delivery.journal.", 0) != 0) return;
    std::lock_guard lock(mu);
    lines.push_back(line);
    cv.notify_all();
  });
  Rig rig;
  rig.Subscribe({"desktop.sessions"});
  ASSERT_EQ(Outcome(rig.processor->Publish(rig.document, Sessions())), "ok");
  const auto req = ReadRequest(rig, std::nullopt);
  ASSERT_TRUE(rig.Journal()->read(*rig.document, &req));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return lines.size() >= 3; });
  }
  writer.SetLogger(nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "delivery.journal.enter generation=2 request=true",
                       "delivery.journal.locked generation=2 pending=false",
                       "delivery.journal.return generation=2 ok=true pending=false result=true prompt=false resync=false",
                   }));
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
