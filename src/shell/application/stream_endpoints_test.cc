#include "shell/application/stream_endpoints.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "shell/application/stream_chunks.h"
#include "shell/application/stream_testing.h"

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

std::string Text(const PageRequest& r) { return r.reply.body; }

void Serve(streamManager& m, PageRequest& r) {
  std::string url = *r.URL();
  serveStream(&m, r, url.substr(std::string_view("dravo://localhost").size()));
}

// A session with one open connection 1 on "hold", its acknowledgement collected.
struct OpenStream {
  explicit OpenStream(StreamFixture& f, uint64_t window = 5) : session(SessionHeaders("page", "10", window)) {
    auto open = SendRequest(session, 1, kFrameOpen, "", {{"x-dravo-stream-name", {"hold"}}});
    Serve(f.mgr, *open);
    EXPECT_EQ(open->reply.code, 204) << Text(*open);
    conn = f.captured.Get(0);
    auto poll = PollRequest(session);
    Serve(f.mgr, *poll);
    EXPECT_EQ(poll->reply.code, 200);
  }
  webview::HeaderMap session;
  std::shared_ptr<StreamConn> conn;
};

TEST(StreamEndpoints, RefusalsBeforeAnySession) {
  StreamFixture f;
  const auto ok = SessionHeaders("s", "3");
  struct Case {
    const char* what;
    std::function<std::unique_ptr<PageRequest>()> make;
    int code;
    std::string text;
  } cases[] = {
      {"other path", [] { auto r = std::make_unique<PageRequest>("dravo://localhost/dravo/stream/other", webview::HeaderMap{}, ""); r->method = "GET"; return r; }, 404,
       "404 page not found\n"},
      {"poll by POST", [&] { auto r = PollRequest(ok); r->method = "POST"; return r; }, 405, "method not allowed\n"},
      {"send by GET", [&] { auto r = SendRequest(ok, 1, 0, "x"); r->method = "GET"; return r; }, 405, "method not allowed\n"},
      {"no session", [] { return PollRequest(SessionHeaders("", "3")); }, 400, "missing session\n"},
      {"65-byte session", [] { return PollRequest(SessionHeaders(std::string(65, 's'), "3")); }, 400, "missing session\n"},
      {"no generation", [] { return PollRequest({{"x-dravo-stream-session", {"s"}}}); }, 410, "stream runtime is out of date\n"},
      {"generation 0", [] { return PollRequest(SessionHeaders("s", "0")); }, 400, "bad session generation\n"},
      {"generation -1", [] { return PollRequest(SessionHeaders("s", "-1")); }, 400, "bad session generation\n"},
      {"generation 2^64", [] { return PollRequest(SessionHeaders("s", "18446744073709551616")); }, 400, "bad session generation\n"},
      {"connection id", [&] { return SendRequest(ok, 0, 0, "x", {{"x-dravo-stream-conn", {"4294967296"}}}); }, 400,
       "bad connection id\n"},
      {"kind unreadable", [&] { return SendRequest(ok, 1, 0, "x", {{"x-dravo-stream-kind", {"a"}}}); }, 400, "bad frame kind\n"},
      {"kind 3", [&] { return SendRequest(ok, 1, 3, ""); }, 400, "unknown frame kind\n"},
      {"batched open", [&] { return SendRequest(ok, 1, 1, "", {{"x-dravo-stream-name", {"n"}}, {"x-dravo-stream-batch", {"1"}}}); }, 400,
       "invalid batched frame\n"},
      {"batched chunk", [&] { return SendRequest(ok, 1, 0, "x", {{"x-dravo-stream-batch", {"1"}}, {"x-dravo-stream-chunk", {"c"}}}); }, 400,
       "invalid batched frame\n"},
      {"open without name", [&] { return SendRequest(ok, 1, 1, ""); }, 400, "invalid stream name\n"},
      {"open with 257-byte name", [&] { return SendRequest(ok, 1, 1, "", {{"x-dravo-stream-name", {std::string(257, 'n')}}}); }, 400,
       "invalid stream name\n"},
      {"close with a body", [&] { return SendRequest(ok, 1, 2, "x"); }, 400, "control frame must not carry a body\n"},
      {"close with Content-Length 1", [&] { return SendRequest(ok, 1, 2, "", {{"Content-Length", {"1"}}}); }, 400,
       "control frame must not carry a body\n"},
      {"close with a chunk header", [&] { return SendRequest(ok, 1, 2, "", {{"x-dravo-stream-chunk", {"c"}}}); }, 400,
       "control frame must not carry a body\n"},
      {"frame over 64 MiB", [&] { return SendRequest(ok, 1, 0, "", {{"Content-Length", {"67108865"}}}); }, 400, "frame too large\n"},
      {"chunk total 0", [&] { return SendRequest(ok, 1, 0, "x", {{"x-dravo-stream-chunk", {"c"}}, {"x-dravo-stream-chunk-total", {"0"}}, {"x-dravo-stream-chunk-index", {"0"}}}); },
       400, "invalid chunk headers\n"},
      {"chunk total 4097", [&] { return SendRequest(ok, 1, 0, "x", {{"x-dravo-stream-chunk", {"c"}}, {"x-dravo-stream-chunk-total", {"4097"}}, {"x-dravo-stream-chunk-index", {"0"}}}); },
       400, "invalid chunk headers\n"},
      {"chunk index = total", [&] { return SendRequest(ok, 1, 0, "x", {{"x-dravo-stream-chunk", {"c"}}, {"x-dravo-stream-chunk-total", {"2"}}, {"x-dravo-stream-chunk-index", {"2"}}}); },
       400, "invalid chunk headers\n"},
      {"65-byte chunk id", [&] { return SendRequest(ok, 1, 0, "x", {{"x-dravo-stream-chunk", {std::string(65, 'c')}}, {"x-dravo-stream-chunk-total", {"2"}}, {"x-dravo-stream-chunk-index", {"0"}}}); },
       400, "invalid chunk headers\n"},
      {"send of an unknown session", [&] { return SendRequest(ok, 1, 0, "x"); }, 410, "session closed\n"},
      {"close of an unknown session", [&] { return SendRequest(ok, 1, 2, ""); }, 410, "session closed\n"},
  };
  for (auto& c : cases) {
    auto r = c.make();
    Serve(f.mgr, *r);
    EXPECT_EQ(r->reply.code, c.code) << c.what;
    EXPECT_EQ(Text(*r), c.text) << c.what;
  }
  auto r = PollRequest(ok);
  r->method = "PUT";
  Serve(f.mgr, *r);
  EXPECT_EQ(r->reply.headers["Allow"], std::vector<std::string>{"GET"});
  EXPECT_EQ(f.mgr.OccupiedSlots(), 0u) << "every refused request gave its slot back";
  EXPECT_EQ(f.mgr.SessionCount(), 0u);
  PageRequest none("dravo://localhost/dravo/stream/poll", SessionHeaders("s", "1"), "");
  none.method = "GET";
  serveStream(nullptr, none, kStreamPollPath);
  EXPECT_EQ(none.reply.code, 404);
}

TEST(StreamEndpoints, APollOfOneTenByteFrameIsTwentyEightBytes) {
  StreamFixture f;
  OpenStream s(f);
  ASSERT_NE(s.conn, nullptr);
  ASSERT_TRUE(s.conn->TrySend("0123456789"));
  auto poll = PollRequest(s.session);
  Serve(f.mgr, *poll);
  ASSERT_EQ(poll->reply.code, 200);
  const std::string expected = std::string("DS1\0\0\0\0\0\1", 9) + std::string("\0\0\0\1\0\0\0\0\x0a", 9) + "0123456789";
  EXPECT_EQ(poll->reply.body, expected);
  EXPECT_EQ(poll->reply.body.size(), 28u);
  EXPECT_EQ(poll->reply.headers["Content-Length"], std::vector<std::string>{"28"});
  EXPECT_EQ(poll->reply.headers["Content-Type"], std::vector<std::string>{"application/octet-stream"});
  EXPECT_EQ(poll->reply.headers["Cache-Control"], std::vector<std::string>{"no-store"});
  EXPECT_EQ(f.mgr.budgets().outFrames, 0) << "the completed reply released its frame";
  EXPECT_EQ(f.mgr.OccupiedSlots(), 0u);
}

TEST(StreamEndpoints, AnEmptyPollAnswers204AfterTwentySeconds) {
  StreamFixture f;
  const auto session = SessionHeaders("p", "4", 2);
  auto poll = PollRequest(session);
  auto done = std::async(std::launch::async, [&] { Serve(f.mgr, *poll); });
  CloseAtExit close_done{f.mgr};
  ASSERT_TRUE(f.clock.WaitForTimers(2));
  f.clock.Advance(19s);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  f.clock.Advance(1s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(poll->reply.code, 204);
  EXPECT_EQ(poll->reply.headers["Cache-Control"], std::vector<std::string>{"no-store"});
}

TEST(StreamEndpoints, ASecondPollEndsTheFirstAtOnce) {
  StreamFixture f;
  const auto session = SessionHeaders("p", "4", 2);
  auto first = PollRequest(session);
  auto done = std::async(std::launch::async, [&] { Serve(f.mgr, *first); });
  CloseAtExit close_done{f.mgr};
  ASSERT_TRUE(f.clock.WaitForTimers(2));
  auto second = PollRequest(session);
  auto done2 = std::async(std::launch::async, [&] { Serve(f.mgr, *second); });
  CloseAtExit close_done2{f.mgr};
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first->reply.code, 204);
  f.mgr.close();
  ASSERT_EQ(done2.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second->reply.code, 410) << "closed while it waited";
}

TEST(StreamEndpoints, SessionMismatches) {
  StreamFixture f;
  auto poll = PollRequest(SessionHeaders("p", "4", 2));
  auto done = std::async(std::launch::async, [&] { Serve(f.mgr, *poll); });
  CloseAtExit close_done{f.mgr};
  ASSERT_TRUE(f.clock.WaitForTimers(2));
  auto other_gen = SendRequest(SessionHeaders("p", "5", 2), 1, 0, "x");
  Serve(f.mgr, *other_gen);
  EXPECT_EQ(other_gen->reply.code, 403);
  EXPECT_EQ(Text(*other_gen), "session generation mismatch\n");
  auto other_window = SendRequest(SessionHeaders("p", "4", 3), 1, 0, "x");
  Serve(f.mgr, *other_window);
  EXPECT_EQ(other_window->reply.code, 403);
  EXPECT_EQ(Text(*other_window), "session belongs to another window\n");
  auto unknown = SendRequest(SessionHeaders("p", "4", 2), 7, 0, "x");
  Serve(f.mgr, *unknown);
  EXPECT_EQ(unknown->reply.code, 410);
  EXPECT_EQ(Text(*unknown), "unknown connection\n");
  f.clock.Advance(20s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.mgr.OccupiedSlots(), 0u);
}

TEST(StreamEndpoints, OpensAndCloses) {
  StreamFixture f;
  OpenStream s(f);
  ASSERT_NE(s.conn, nullptr);
  auto dup = SendRequest(s.session, 1, kFrameOpen, "", {{"x-dravo-stream-name", {"hold"}}});
  Serve(f.mgr, *dup);
  EXPECT_EQ(dup->reply.code, 409);
  EXPECT_EQ(Text(*dup), "duplicate connection id\n");
  auto chat = SendRequest(s.session, 2, kFrameOpen, "", {{"x-dravo-stream-name", {"chat"}}});
  Serve(f.mgr, *chat);
  EXPECT_EQ(chat->reply.code, 204) << "the page learns of the missing handler by a frame";
  auto poll = PollRequest(s.session);
  Serve(f.mgr, *poll);
  ASSERT_EQ(poll->reply.code, 200);
  EXPECT_NE(poll->reply.body.find("no handler registered for stream chat"), std::string::npos);
  auto close = SendRequest(s.session, 1, kFrameClose, "");
  Serve(f.mgr, *close);
  EXPECT_EQ(close->reply.code, 204);
  EXPECT_TRUE(s.conn->Ctx().Done());
  auto again = SendRequest(s.session, 1, kFrameClose, "");
  Serve(f.mgr, *again);
  EXPECT_EQ(again->reply.code, 204) << "a close of a connection the session does not have";
}

TEST(StreamEndpoints, FramesAndBatchesReachTheConnection) {
  StreamFixture f;
  OpenStream s(f);
  ASSERT_NE(s.conn, nullptr);
  auto one = SendRequest(s.session, 1, kFrameData, "hello");
  Serve(f.mgr, *one);
  EXPECT_EQ(one->reply.code, 204);
  auto batch = SendRequest(s.session, 1, kFrameData, BatchBody({"a", "", "ccc"}), {{"x-dravo-stream-batch", {"3"}}});
  Serve(f.mgr, *batch);
  EXPECT_EQ(batch->reply.code, 204);
  for (const char* want : {"hello", "a", "", "ccc"}) EXPECT_EQ(*s.conn->Receive(), want);
  EXPECT_EQ(f.mgr.OccupiedSlots(), 0u);
  EXPECT_EQ(f.mgr.scratchBytes(), 0);

  struct Bad {
    const char* what;
    std::string body;
  } bad[] = {
      {"count 3, two frames", BatchBody({"a", "b"}).replace(3, 1, "\3")},
      {"a byte after the last frame", BatchBody({"a", "b"}) + "x"},
      {"count 0", std::string(4, '\0')},
      {"length past the end", std::string("\0\0\0\1\0\0\0\5ab", 10)},
  };
  for (const auto& b : bad) {
    auto r = SendRequest(s.session, 1, kFrameData, b.body, {{"x-dravo-stream-batch", {"1"}}});
    Serve(f.mgr, *r);
    EXPECT_EQ(r->reply.code, 400) << b.what;
    EXPECT_EQ(Text(*r), "unable to read frame body\n") << b.what;
  }
  EXPECT_EQ(s.conn->InFrames(), 0u);
}

TEST(StreamEndpoints, ABatchIntoAFillingReceiverTellsHowManyWereTaken) {
  StreamFixture f;
  OpenStream s(f);
  ASSERT_NE(s.conn, nullptr);
  for (int i = 0; i < 252; ++i) ASSERT_TRUE(s.conn->deliverWithBackpressure("f", false));
  std::vector<std::string> frames;
  for (int i = 0; i < 10; ++i) frames.push_back("b" + std::to_string(i));
  auto r = SendRequest(s.session, 1, kFrameData, BatchBody(frames), {{"x-dravo-stream-batch", {"10"}}});
  Serve(f.mgr, *r);
  EXPECT_EQ(r->reply.code, 429);
  EXPECT_EQ(Text(*r), "receiver is behind\n");
  EXPECT_EQ(r->reply.headers["x-dravo-stream-batch"], std::vector<std::string>{"4"});
  EXPECT_EQ(r->reply.headers["Retry-After"], std::vector<std::string>{"0"});
  EXPECT_EQ(s.conn->InFrames(), 256u);
  for (int i = 0; i < 252; ++i) (void)s.conn->Receive();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*s.conn->Receive(), "b" + std::to_string(i));
}

TEST(StreamEndpoints, ChunksOfOneFrameInAnyOrder) {
  StreamFixture f;
  OpenStream s(f);
  ASSERT_NE(s.conn, nullptr);
  std::string frame(1'048'577, '\0');
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 31);
  const size_t piece = 524'288;
  for (int index : {2, 0, 1}) {
    std::string part = frame.substr(index * piece, piece);
    auto r = SendRequest(s.session, 1, kFrameData, part,
                         {{"x-dravo-stream-chunk", {"big"}}, {"x-dravo-stream-chunk-index", {std::to_string(index)}}, {"x-dravo-stream-chunk-total", {"3"}}});
    Serve(f.mgr, *r);
    EXPECT_EQ(r->reply.code, 204) << index << " " << Text(*r);
  }
  Result<std::string> got = s.conn->Receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == frame);
  auto conflict = SendRequest(s.session, 1, kFrameData, "x",
                              {{"x-dravo-stream-chunk", {"other"}}, {"x-dravo-stream-chunk-index", {"0"}}, {"x-dravo-stream-chunk-total", {"2"}}});
  Serve(f.mgr, *conflict);
  EXPECT_EQ(conflict->reply.code, 204);
  auto total = SendRequest(s.session, 1, kFrameData, "y",
                           {{"x-dravo-stream-chunk", {"other"}}, {"x-dravo-stream-chunk-index", {"1"}}, {"x-dravo-stream-chunk-total", {"3"}}});
  Serve(f.mgr, *total);
  EXPECT_EQ(total->reply.code, 400);
  EXPECT_EQ(Text(*total), "conflicting chunk total\n");
  EXPECT_EQ(f.mgr.OccupiedSlots(), 0u);
}

// Chunk refusals as the page sees them: a second chunk at an index already held, and a set
// whose bytes would pass the store's 64 MiB. Each refusal drops its set, and no frame reaches
// the connection.
TEST(StreamEndpoints, ChunkRefusalsThroughTheEndpoint) {
  StreamFixture f;
  OpenStream s(f);
  ASSERT_NE(s.conn, nullptr);
  auto chunk = [&](const std::string& id, int index, int total, std::string body) {
    auto r = SendRequest(s.session, 1, kFrameData, std::move(body),
                         {{"x-dravo-stream-chunk", {id}}, {"x-dravo-stream-chunk-index", {std::to_string(index)}},
                          {"x-dravo-stream-chunk-total", {std::to_string(total)}}});
    Serve(f.mgr, *r);
    return std::pair{r->reply.code, Text(*r)};
  };
  EXPECT_EQ(chunk("dup", 0, 3, "a").first, 204);
  EXPECT_EQ(chunk("dup", 0, 3, "b"), (std::pair<int, std::string>{400, "duplicate chunk index\n"}));
  // The set is gone: its other chunks start afresh and the frame is the new one's.
  EXPECT_EQ(chunk("dup", 1, 2, "y").first, 204);
  EXPECT_EQ(chunk("dup", 0, 2, "x").first, 204);
  Result<std::string> got = s.conn->Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "xy");

  const std::string most(kMaxStoreChunkBytes - 1, 'm');
  EXPECT_EQ(chunk("big", 0, 3, most).first, 204);
  EXPECT_EQ(chunk("big", 1, 3, "z").first, 204) << "64 MiB exactly still fits";
  EXPECT_EQ(chunk("big", 2, 3, "!"), (std::pair<int, std::string>{400, "assembled frame too large\n"}));
  EXPECT_EQ(s.conn->InFrames(), 0u);
  EXPECT_EQ(f.mgr.OccupiedSlots(), 0u);
  // The refused set gave its bytes back: a new set of the full size is taken.
  EXPECT_EQ(chunk("again", 0, 2, most).first, 204);
  EXPECT_EQ(chunk("again", 1, 2, "z").first, 204);
  got = s.conn->Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), static_cast<size_t>(kMaxStoreChunkBytes));
}

TEST(StreamEndpoints, ABodyShorterOrLongerThanDeclaredFailsItsRequest) {
  StreamFixture f;
  OpenStream s(f);
  ASSERT_NE(s.conn, nullptr);
  auto shorter = SendRequest(s.session, 1, kFrameData, "abc", {{"Content-Length", {"5"}}});
  Serve(f.mgr, *shorter);
  EXPECT_EQ(shorter->reply.code, 400);
  EXPECT_EQ(Text(*shorter), "unable to read frame body\n");
  auto longer = SendRequest(s.session, 1, kFrameData, "abcdef", {{"Content-Length", {"5"}}});
  Serve(f.mgr, *longer);
  EXPECT_EQ(longer->reply.code, 400);
  EXPECT_EQ(s.conn->InFrames(), 0u);
  // A failed request whose reply the web view let go of still gives its slot back.
  EXPECT_EQ(f.mgr.OccupiedSlots(), 0u);
}

TEST(StreamEndpoints, ABodyOfUnknownLengthIsReadUpToSixtyFourMebibytes) {
  StreamFixture f;
  OpenStream s(f);
  ASSERT_NE(s.conn, nullptr);
  auto unknown = [&](std::string body) {
    webview::HeaderMap h = s.session;
    h["x-dravo-stream-conn"] = {"1"};
    h["x-dravo-stream-kind"] = {"0"};
    auto r = std::make_unique<PageRequest>("dravo://localhost/dravo/stream/send", h, std::move(body), 70'000);
    r->method = "POST";
    return r;
  };
  auto small = unknown("hello");
  Serve(f.mgr, *small);
  EXPECT_EQ(small->reply.code, 204);
  EXPECT_EQ(*s.conn->Receive(), "hello");
  auto whole = unknown(std::string(kMaxStreamFrame, 'w'));
  Serve(f.mgr, *whole);
  EXPECT_EQ(whole->reply.code, 204) << Text(*whole);
  Result<std::string> got = s.conn->Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), static_cast<size_t>(kMaxStreamFrame));
  auto over = unknown(std::string(kMaxStreamFrame + 1, 'o'));
  Serve(f.mgr, *over);
  EXPECT_EQ(over->reply.code, 400);
  EXPECT_EQ(Text(*over), "unable to read frame body\n");
  EXPECT_EQ(s.conn->InFrames(), 0u);
  EXPECT_EQ(f.mgr.OccupiedSlots(), 0u);
  EXPECT_EQ(f.mgr.scratchBytes(), 0);
}

TEST(StreamEndpoints, CapacityAndClosedConnectionAnswers) {
  StreamFixture f;
  OpenStream s(f);
  ASSERT_NE(s.conn, nullptr);
  // No scratch left for a poll's batch: 429, and the frame stays queued for the next poll.
  auto hog = f.mgr.reserveResourceRequest(kResourceScratchBudget - 20);
  ASSERT_NE(hog, nullptr);
  ASSERT_TRUE(s.conn->TrySend("0123456789"));
  auto refused = PollRequest(s.session);
  Serve(f.mgr, *refused);
  EXPECT_EQ(refused->reply.code, 429);
  EXPECT_EQ(Text(*refused), "resource capacity reached\n");
  EXPECT_EQ(refused->reply.headers["Retry-After"], std::vector<std::string>{"0"});
  hog->complete(true, false);
  auto taken = PollRequest(s.session);
  Serve(f.mgr, *taken);
  EXPECT_EQ(taken->reply.code, 200);
  EXPECT_EQ(taken->reply.body.size(), 28u);

  // 256 queued control frames leave no room for another connection.
  for (uint32_t id = 10; id < 10 + 256; ++id) {
    auto open = SendRequest(s.session, id, kFrameOpen, "", {{"x-dravo-stream-name", {"chat"}}});
    Serve(f.mgr, *open);
    ASSERT_EQ(open->reply.code, 204) << id;
  }
  auto full = SendRequest(s.session, 300, kFrameOpen, "", {{"x-dravo-stream-name", {"hold"}}});
  Serve(f.mgr, *full);
  EXPECT_EQ(full->reply.code, 429);
  EXPECT_EQ(Text(*full), "stream session is at capacity\n");
  EXPECT_EQ(f.mgr.budgets().lifecycles, 1) << "the refused open gave its reservation back";
}

TEST(StreamEndpoints, DataForAConnectionThatClosedWhileItsHandlerRunsIsRefused) {
  StreamFixture f;
  std::mutex mu;
  std::condition_variable_any cv;
  bool release = false;
  std::shared_ptr<StreamConn> conn;
  f.mgr.HandleStream("stuck", [&](const std::shared_ptr<StreamConn>& c) {
    std::unique_lock lock(mu);
    conn = c;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  const auto session = SessionHeaders("page", "10", 5);
  auto open = SendRequest(session, 3, kFrameOpen, "", {{"x-dravo-stream-name", {"stuck"}}});
  Serve(f.mgr, *open);
  ASSERT_EQ(open->reply.code, 204);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return conn != nullptr; }));
  }
  EXPECT_TRUE(conn->Close());
  auto data = SendRequest(session, 3, kFrameData, "late");
  Serve(f.mgr, *data);
  EXPECT_EQ(data->reply.code, 410);
  EXPECT_EQ(Text(*data), "connection closed\n");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(StreamEndpoints, TheSessionCapacityAnswer) {
  StreamFixture f;
  for (int i = 0; i < 16; ++i) {
    auto open = SendRequest(SessionHeaders("s" + std::to_string(i), "3", 4), 1, kFrameOpen, "", {{"x-dravo-stream-name", {"chat"}}});
    Serve(f.mgr, *open);
    ASSERT_EQ(open->reply.code, 204) << i;
  }
  auto refused = SendRequest(SessionHeaders("s16", "3", 4), 1, kFrameOpen, "", {{"x-dravo-stream-name", {"chat"}}});
  Serve(f.mgr, *refused);
  EXPECT_EQ(refused->reply.code, 429);
  EXPECT_EQ(Text(*refused), "stream session capacity reached\n");
  EXPECT_EQ(refused->reply.headers["Retry-After"], std::vector<std::string>{"0"});
  EXPECT_EQ(f.mgr.OccupiedSlots(), 0u);
}

}  // namespace
}  // namespace kiv::shell::application
