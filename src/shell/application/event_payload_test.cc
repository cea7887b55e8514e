#include "shell/application/event_payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "shell/application/fake_window_testing.h"
#include "shell/webview/request.h"

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

struct Store {
  FakeWindowApp env;
  eventPayloadStore& store = env.app().EventPayloads();
  std::shared_ptr<WebviewWindow> Open(const std::string& name = "main") {
    WebviewWindowOptions o;
    o.Name = name;
    return env.app().window_manager().NewWithOptions(o);
  }
  PayloadOrigin OriginOf(const std::shared_ptr<WebviewWindow>& w) {
    const windowResourceOrigin& o = w->resourceOrigin();
    return PayloadOrigin{o.app, w, o.window, o.generation};
  }
  // A record made without a window, as other components may park one.
  std::shared_ptr<parkedEventPayload> Loose(uint64_t window_id, size_t size = 3) {
    return store.putLocked(PayloadOrigin{}, window_id, std::string(size, 'x'), nullptr);
  }
};

TEST(EventPayloadStore, LimitsCountFailedRecordsAndBytesToTheByte) {
  Store s;
  for (size_t i = 0; i < kEventPayloadMaxRecords; ++i) ASSERT_NE(s.Loose(1), nullptr) << i;
  s.store.dropWindow(1);
  EXPECT_EQ(s.store.bytes(), 0);
  EXPECT_EQ(s.Loose(2), nullptr) << "the 4,097th is refused though every earlier one failed";

  Store b;
  b.store.SetBytesForTest(kEventPayloadMaxBytes - 10'000);
  EXPECT_EQ(b.Loose(2, 10'001), nullptr);
  auto taken = b.Loose(2, 10'000);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(b.store.bytes(), kEventPayloadMaxBytes);
  EXPECT_EQ(taken->id.size(), 32u);
  EXPECT_EQ(taken->id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(EventPayloadStore, TakenOnceByTheRightWindowAndAuthenticatedOnlyWithOriginAndOwner) {
  Store s;
  auto w = s.Open();
  auto other = s.Open("other");
  auto r = s.store.putOriginal(*w, std::string(9000, 'a'));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(s.store.takeDocument(r->id, other->ID(), {}, nullptr), nullptr) << "another window's id";
  PayloadOrigin inexact = s.OriginOf(other);
  inexact.generation += 1;
  EXPECT_EQ(s.store.takeDocument(r->id, 0, inexact, nullptr), nullptr) << "a fetch whose origin is not exact";
  auto got = s.store.takeDocument(r->id, 0, {}, nullptr);  // no header, no origin: not checked
  ASSERT_EQ(got, r);
  EXPECT_EQ(s.store.takeDocument(r->id, 0, {}, nullptr), nullptr) << "taken once";
  s.store.complete(got, true, false);
  EXPECT_EQ(s.store.records(), 0u);
  s.store.complete(got, true, true);  // a second report changes nothing
  EXPECT_EQ(s.store.bytes(), 0);

  // An authenticated record: only the exact origin with the record's document takes it.
  auto window_owner = nativepublication::NewWindowOwner(s.env.app().nativeCurrentness()->core());
  auto document = nativepublication::NewDocumentOwner(window_owner);
  auto stranger = nativepublication::NewDocumentOwner(window_owner);
  auto a = s.store.putLocked(s.OriginOf(w), w->ID(), "{}", document);
  ASSERT_TRUE(a && a->authenticated);
  EXPECT_EQ(s.store.takeDocument(a->id, 0, {}, document), nullptr) << "no origin";
  EXPECT_EQ(s.store.takeDocument(a->id, 0, s.OriginOf(w), nullptr), nullptr) << "no owner";
  EXPECT_EQ(s.store.takeDocument(a->id, 0, s.OriginOf(w), stranger), nullptr) << "another document";
  PayloadOrigin stale = s.OriginOf(w);
  stale.generation += 1;
  EXPECT_EQ(s.store.takeDocument(a->id, 0, stale, document), nullptr) << "not exact";
  EXPECT_EQ(s.store.takeDocument(a->id, w->ID(), s.OriginOf(w), document), a);
  // Its request has not ended: it still holds the window's drain until it completes.
  EXPECT_FALSE(s.env.app().originalResourcesDrained(w.get()));
  s.store.complete(a, true, false);
  EXPECT_TRUE(s.env.app().originalResourcesDrained(w.get()));
}

TEST(EventPayloadStore, ExpiryDiscardCloseAndFailures) {
  Store s;
  auto w = s.Open();
  size_t base = s.env.clock().PendingTimers();
  auto first = s.store.putOriginal(*w, "one");
  ASSERT_NE(first, nullptr);
  // The reaper looks every 7.5 s: parked at 0, the record is still there at 22.5 s and failed by
  // the sweep at 30 s.
  for (int tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(s.env.clock().WaitForTimers(base + 1));
    s.env.clock().Advance(kEventPayloadSweep);
  }
  ASSERT_TRUE(s.env.clock().WaitForTimers(base + 1));
  EXPECT_EQ(s.store.bytes(), 3) << "not yet expired at 22.5 s";
  auto late = s.store.putOriginal(*w, "two");
  s.env.clock().Advance(kEventPayloadSweep);
  // Only the late record's three bytes remain once the sweep has run.
  ASSERT_TRUE(s.env.WaitFor([&] { return s.store.bytes() == 3; }));
  EXPECT_EQ(s.store.takeDocument(first->id, 0, {}, nullptr), nullptr);
  EXPECT_EQ(s.store.records(), 2u) << "the expired record stays, failed";
  // Exactly 30 s after parking fails; a moment less does not.
  s.store.reap(late->created + kEventPayloadExpiry - 1ms);
  EXPECT_FALSE(late->failed);
  s.store.reap(late->created + kEventPayloadExpiry);
  EXPECT_TRUE(late->failed);

  // Discarded at once when the page could not be asked to fetch it; a taken one is not.
  auto refused = s.store.putOriginal(*w, "three");
  s.store.discard(refused);
  EXPECT_EQ(s.store.records(), 2u);
  auto fetching = s.store.putOriginal(*w, "four");
  auto parked = s.store.putOriginal(*w, "five");
  ASSERT_EQ(s.store.takeDocument(fetching->id, 0, s.OriginOf(w), nullptr), fetching);
  s.store.discard(fetching);
  EXPECT_EQ(s.store.records(), 4u);

  s.store.close();
  EXPECT_TRUE(parked->failed);
  EXPECT_FALSE(fetching->failed);
  EXPECT_EQ(s.store.putOriginal(*w, "six"), nullptr) << "parking refused once closed";
  s.store.complete(fetching, true, false);  // taken before the close: completes normally
  EXPECT_EQ(s.store.records(), 3u);
  EXPECT_EQ(s.store.bytes(), 0);
  // A taken record whose reply failed stays failed, without its data.
  Store f;
  auto fw = f.Open();
  auto r = f.store.putOriginal(*fw, "data");
  ASSERT_EQ(f.store.takeDocument(r->id, 0, {}, nullptr), r);
  f.store.complete(r, true, true);
  EXPECT_TRUE(r->failed);
  EXPECT_FALSE(r->data.has_value());
  EXPECT_EQ(f.store.records(), 1u);
}

TEST(EventPayloadStore, AClosedWindowParksNothingAndItsFailedPayloadsDoNotHoldItsDrain) {
  Store s;
  auto w = s.Open();
  auto r = s.store.putOriginal(*w, "payload");
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(s.env.app().originalResourcesDrained(w.get())) << "a parked payload holds its window";
  EXPECT_FALSE(s.env.app().originalResourcesDrained(nullptr));
  s.env.app().dropOriginalWindowResources(*w);
  EXPECT_TRUE(r->failed);
  EXPECT_EQ(s.store.records(), 1u);
  EXPECT_TRUE(s.env.app().originalResourcesDrained(w.get())) << "a failed record holds neither data nor a request";
  EXPECT_EQ(s.store.putOriginal(*w, "late"), nullptr) << "the window's resource acquisition is closed";
  EXPECT_TRUE(w->OriginEventsInFlight().second);
}

// A page request whose answer is kept.
class PayloadResponse final : public webview::ResponseWriter {
 public:
  int Code() const override { return code; }
  Status Finish() override { return Ok(); }
  webview::HeaderMap& Header() override { return headers; }
  Result<size_t> Write(std::span<const std::byte> bytes) override {
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return bytes.size();
  }
  void WriteHeader(int c) override { code = c; }
  int code = 0;
  std::string body;
  webview::HeaderMap headers;
};

class PayloadRequest final : public webview::Request {
 public:
  PayloadRequest(std::string id, std::string method = "GET", webview::HeaderMap headers = {})
      : url_("dravo://localhost/dravo/eventpayload/" + std::move(id)), method_(std::move(method)), headers_(std::move(headers)) {}
  Result<std::shared_ptr<webview::BodyReader>> Body() override { return std::shared_ptr<webview::BodyReader>(); }
  Status Close() override { return Ok(); }
  Result<webview::HeaderMap> Header() override {
    if (headers_unreadable) return Fail(Error::New("headers unreadable"));
    return headers_;
  }
  Result<std::string> Method() override { return method_; }
  webview::ResponseWriter& Response() override { return response; }
  Result<std::string> URL() override { return url_; }
  void DeleteHeader(std::string_view) override {}
  PayloadResponse response;
  bool headers_unreadable = false;

 private:
  std::string url_, method_;
  webview::HeaderMap headers_;
};

TEST(EventPayloadStore, AnEventOverTheInlineBoundIsParkedAndServedOnce) {
  Store s;
  auto w = s.Open();
  ASSERT_TRUE(s.env.WaitFor([&] { return s.env.Impl(w->ID()) != nullptr; }));
  auto event_of = [](size_t json_size) {
    auto e = std::make_shared<CustomEvent>();
    e->Name = "big";
    e->Data = std::string();
    size_t base = ToJSON(*e).size();
    e->Data = std::string(json_size - base, 'x');
    EXPECT_EQ(ToJSON(*e).size(), json_size);
    return e;
  };
  w->DispatchDravoEvent(event_of(kInlineEventBytes));
  EXPECT_EQ(s.store.records(), 0u) << "8,192 bytes travel inline";
  auto big = event_of(kInlineEventBytes + 1);
  w->DispatchDravoEvent(big);
  ASSERT_EQ(s.store.records(), 1u);
  EXPECT_EQ(s.store.bytes(), static_cast<int64_t>(kInlineEventBytes + 1));

}

TEST(EventPayloadStore, ThePayloadPathAnswersOnceAndOnlyForTheRightRequest) {
  Store s;
  auto w = s.Open();
  auto other = s.Open("other");
  auto r = s.store.putOriginal(*w, "{\"name\":\"big\"}");
  ASSERT_NE(r, nullptr);
  std::string upper = r->id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string id, method;
    webview::HeaderMap headers;
    int code;
    std::string body;
  } cases[] = {
      {r->id, "POST", {}, 405, "method not allowed\n"},
      {upper == r->id ? r->id + "0" : upper, "GET", {}, 404, "404 page not found\n"},
      {r->id.substr(1), "GET", {}, 404, "404 page not found\n"},
      {r->id, "GET", {{"X-Dravo-Window-Id", {std::to_string(other->ID())}}}, 404, "404 page not found\n"},
      {r->id, "HEAD", {{"x-dravo-window-id", {std::to_string(w->ID())}}}, 200, ""},
      {r->id, "GET", {}, 404, "404 page not found\n"},  // taken once, by the HEAD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.id);
    PayloadRequest request(c.id, c.method, c.headers);
    s.env.app().ServeAsset(request);
    EXPECT_EQ(request.response.code, c.code);
    EXPECT_EQ(request.response.body, c.body);
    if (c.code == 405) {
      EXPECT_EQ(request.response.headers["Allow"], std::vector<std::string>{"GET, HEAD"});
    }
    if (c.code == 200) {
      EXPECT_EQ(request.response.headers["Content-Length"], std::vector<std::string>{"14"});
    }
  }
  auto again = s.store.putOriginal(*w, "[1]");
  // A request whose headers cannot be read names no window: it is not served as if for any.
  PayloadRequest unreadable(again->id);
  unreadable.headers_unreadable = true;
  s.env.app().ServeAsset(unreadable);
  EXPECT_EQ(unreadable.response.code, 404);
  EXPECT_EQ(unreadable.response.body, "404 page not found\n");
  PayloadRequest get(again->id);
  s.env.app().ServeAsset(get);
  EXPECT_EQ(get.response.code, 200);
  EXPECT_EQ(get.response.body, "[1]");
  EXPECT_EQ(get.response.headers["Cache-Control"], std::vector<std::string>{"no-store"});
  EXPECT_EQ(s.store.records(), 0u) << "a delivered payload is gone";
}

}  // namespace
}  // namespace kiv::shell::application
