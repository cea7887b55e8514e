#include "shell/application/http_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "shell/application/bindings.h"
#include "shell/application/http_transport_testing.h"

namespace kiv::shell::application {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(HTTPTransport, CallsAreAnsweredByTheirResultsKind) {
  TransportFixture f;
  struct Case {
    std::string body;
    int code;
    std::string type;
    std::string answer;
  } cases[] = {
      {BoundCall("Add", "[2,3]"), 200, "application/json", "5"},
      {BoundCall("Hello", R"(["ann"])"), 200, "text/plain", "hello ann"},
      {BoundCall("Nothing", "[]"), 200, "application/json", "{}"},
      // A CallError inside the failure is answered as its JSON form: the method's own error as
      // the cause of the binding's, and a call with too few arguments.
      {BoundCall("Refuse", "[]"), 422, "application/json",
       R"({"message":"not allowed","cause":{"message":"not allowed","cause":{"code":7},"kind":"TypeError"},"kind":"RuntimeError"})"},
      {BoundCall("Add", "[2]"), 422, "application/json", R"({"message":"kiv/test.Calc.Add expects 2 arguments, got 1","kind":"TypeError"})"},
      {R"({"object":2,"method":99,"extra":[1,2]})", 422, "text/plain", "Invalid application call: unknown method 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = f.Send(c.body);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.ContentType(), c.type);
    EXPECT_EQ(r.body, c.answer);
  }
  // Each failure is logged with its text.
  EXPECT_THAT(f.Logged(), ::testing::Contains("8 Invalid application call: unknown method 99"));
}

TEST(HTTPTransport, RefusalsCarryTheirKindAndMessage) {
  TransportFixture f;
  auto window = [](std::string id) { return webview::HeaderMap{{"X-Dravo-Window-Id", {std::move(id)}}}; };
  struct Case {
    std::string what;
    Reply reply;
    std::string text;  // the whole text, or its start when it ends with ": "
  } cases[] = {
      {"chunk total 0", f.Chunk("a", "0", "0", "{}"), "Invalid runtime call: invalid chunk total: 0"},
      {"chunk total 1025", f.Chunk("a", "0", "1025", "{}"), "Invalid runtime call: invalid chunk total: 1025"},
      {"chunk total -1", f.Chunk("a", "0", "-1", "{}"), "Invalid runtime call: invalid chunk total: -1"},
      {"chunk total x", f.Chunk("a", "0", "x", "{}"), "Invalid runtime call: invalid chunk total: x"},
      {"chunk index = total", f.Chunk("a", "3", "3", "{}"), "Invalid runtime call: invalid chunk index: 3"},
      {"chunk index -1", f.Chunk("a", "-1", "3", "{}"), "Invalid runtime call: invalid chunk index: -1"},
      {"chunk index 1.0", f.Chunk("a", "1.0", "3", "{}"), "Invalid runtime call: invalid chunk index: 1.0"},
      {"chunk over 1 MiB", f.Chunk("a", "0", "2", std::string((1 << 20) + 1, ' ')), "Invalid runtime call: unable to read chunk body: "},
      {"not JSON", f.Send("{object:1}"), "Invalid runtime call: Unable to parse request body as JSON: "},
      {"object not an integer", f.Send(R"({"object":1.5,"method":0})"), "Invalid runtime call: Unable to parse request body as JSON: "},
      {"no object", f.Send(R"({"method":1})"), "Invalid runtime call: missing object value"},
      {"null object", f.Send(R"({"object":null,"method":1})"), "Invalid runtime call: missing object value"},
      {"no method", f.Send(R"({"object":2})"), "Invalid runtime call: missing method value"},
      {"window id not decimal", f.Send(R"({"object":6,"method":0})", window("7a")), "Invalid runtime call: error decoding windowId value: "},
      {"window id past 32 bits", f.Send(R"({"object":6,"method":0})", window("4294967296")), "Invalid runtime call: error decoding windowId value: "},
      // The window headers reach the processor, whatever their case.
      {"no such window", f.Send(R"({"object":6,"method":0})", window("7")), "Invalid runtime call: window '7' not found"},
      {"no such name", f.Send(R"({"object":6,"method":0})", {{"x-dravo-window-NAME", {"main"}}}), "Invalid runtime call: window 'main' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reply.code, 422);
    EXPECT_EQ(c.reply.ContentType(), "text/plain");
    if (c.text.ends_with(": ")) {
      EXPECT_THAT(c.reply.body, StartsWith(c.text));
      EXPECT_GT(c.reply.body.size(), c.text.size()) << "the cause follows";
    } else {
      EXPECT_EQ(c.reply.body, c.text);
    }
  }
  EXPECT_EQ(f.transport->PendingChunkSets(), 0u) << "no refused chunk starts a set";

  // A body that cannot be read.
  PageRequest broken(kRuntimeURL, {}, "{\"obj", 2, Error::New("connection reset"));
  f.transport->ServeRuntime(broken);
  EXPECT_EQ(broken.reply.code, 422);
  EXPECT_EQ(broken.reply.body, "Invalid runtime call: Unable to read request body: connection reset");

  // Headers that cannot be read: the call is refused, not run as one bound to no window.
  PageRequest headless(kRuntimeURL, {}, R"({"object":2,"method":99})");
  headless.header_fails = Error::New("request gone");
  f.transport->ServeRuntime(headless);
  EXPECT_EQ(headless.reply.code, 422);
  EXPECT_EQ(headless.reply.body, "Invalid runtime call: Unable to read request headers: request gone");
}

TEST(HTTPTransport, AnUnchunkedBodyMayHold64MiB) {
  TransportFixture f;
  // The call, then white space up to the limit.
  const std::string call = R"({"object":2,"method":99})";
  std::string exact = call + std::string(kMaxRuntimeBody - call.size(), ' ');
  ASSERT_EQ(exact.size(), size_t{64} << 20);
  PageRequest at_limit(kRuntimeURL, {}, exact, 1 << 20);
  f.transport->ServeRuntime(at_limit);
  EXPECT_EQ(at_limit.reply.code, 422);
  EXPECT_EQ(at_limit.reply.body, "Invalid application call: unknown method 99") << "processed";

  exact.push_back(' ');
  PageRequest over(kRuntimeURL, {}, std::move(exact), 1 << 20);
  f.transport->ServeRuntime(over);
  EXPECT_EQ(over.reply.code, 413);
  EXPECT_EQ(over.reply.ContentType(), "text/plain");
  EXPECT_EQ(over.reply.body, "runtime request body exceeds 64 MiB");
}

TEST(HTTPTransport, AnEmptyBodyIsReadFromTheQuery) {
  TransportFixture f;
  struct Case {
    std::string query;
    std::string answer;
  } cases[] = {
      {"?object=2&method=99", "Invalid application call: unknown method 99"},
      {"?object=0&method=0&args=%7B%22call-id%22%3A%22q%22%2C%22methodName%22%3A%22kiv%2Ftest.Calc.Add%22%2C%22args%22%3A%5B4%2C5%5D%7D", "9"},
      // Values that do not parse count as absent.
      {"?object=two&method=1", "Invalid runtime call: missing object value"},
      {"?object=2", "Invalid runtime call: missing method value"},
      {"?object=0&method=0&args=%7Bnot", "Invalid binding call: missing argument 'call-id'"},
      {"", "Invalid runtime call: missing object value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(f.Send("", {}, std::string(kRuntimeURL) + c.query).body, c.answer);
  }
}

// What the window reads of a call as it comes: its object and call id, from the body or the
// query, as the transport and the processor read them.
TEST(HTTPTransport, ACallsObjectAndCallIdAreReadAsTheProcessorReadsThem) {
  struct Case {
    std::string url, body;
    std::optional<int64_t> object;
    std::string call_id;
  };
  const std::string runtime = kRuntimeURL;
  const Case cases[] = {
      {runtime, R"({"object":0,"method":0,"args":{"call-id":"c9","methodName":"x"}})", 0, "c9"},
      {runtime, R"({"object":10,"method":3,"args":{"call-id":7}})", 10, "7"},
      {runtime, R"({"object":0,"method":0,"args":{"Call-Id":"c9"}})", 0, ""},
      {runtime, R"({"object":0,"method":0})", 0, ""},
      {runtime, R"({"object":0,"args":{"call-id":"c9"}})", std::nullopt, ""},
      {runtime, R"({"object":0,"method":0,"args":)", std::nullopt, ""},
      {runtime + "?object=10&method=0&args=" + "%7B%22call-id%22%3A%22q1%22%7D", "", 10, "q1"},
      {runtime + "?object=2", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.body);
    auto head = RuntimeCallOf(c.url, c.body);
    ASSERT_EQ(head.has_value(), c.object.has_value());
    if (!head) continue;
    EXPECT_EQ(head->object, *c.object);
    EXPECT_EQ(head->call_id, c.call_id);
  }
}

TEST(HTTPTransport, ChunksAreJoinedInIndexOrder) {
  TransportFixture f;
  const std::string body = BoundCall("Add", "[20,22]");
  const size_t third = body.size() / 3;
  const std::string parts[] = {body.substr(0, third), body.substr(third, third), body.substr(2 * third)};
  for (int i : {2, 0}) {
    Reply r = f.Chunk("set", std::to_string(i), "3", parts[i]);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "") << "not yet complete";
    EXPECT_EQ(r.ContentType(), "");
  }
  // A repeated index replaces the earlier body.
  EXPECT_EQ(f.Chunk("set", "0", "3", "garbage").body, "");
  EXPECT_EQ(f.Chunk("set", "0", "3", parts[0]).body, "");
  EXPECT_EQ(f.transport->PendingChunkSets(), 1u);
  Reply done = f.Chunk("set", "1", "3", parts[1]);
  EXPECT_EQ(done.code, 200);
  EXPECT_EQ(done.body, "42");
  EXPECT_EQ(f.transport->PendingChunkSets(), 0u);
  // A set of one is processed at once; the id is free again.
  EXPECT_EQ(f.Chunk("set", "0", "1", BoundCall("Add", "[1,1]")).body, "2");
}

TEST(HTTPTransport, AConflictingTotalOrAnOversizedSetDropsTheSet) {
  TransportFixture f;
  EXPECT_EQ(f.Chunk("t", "0", "3", "a").code, 200);
  Reply conflict = f.Chunk("t", "1", "4", "b");
  EXPECT_EQ(conflict.code, 422);
  EXPECT_EQ(conflict.body, "Invalid runtime call: inconsistent chunk total");
  EXPECT_EQ(f.transport->PendingChunkSets(), 0u);
  // The next chunk starts a new set.
  EXPECT_EQ(f.Chunk("t", "1", "3", "b").code, 200);
  EXPECT_EQ(f.transport->PendingChunkSets(), 1u);

  // Repeats count toward the size: 64 chunks of 1 MiB are held, the 65th is too many.
  const std::string mib(1 << 20, ' ');
  for (int i = 1; i <= 64; ++i) {
    Reply r = f.Chunk("big", "0", "2", mib);
    ASSERT_EQ(r.code, 200) << i << ": " << r.body;
  }
  Reply over = f.Chunk("big", "0", "2", mib);
  EXPECT_EQ(over.code, 422);
  EXPECT_EQ(over.body, "Invalid runtime call: assembled body too large");
  EXPECT_EQ(f.transport->PendingChunkSets(), 1u) << "only the set of id t is left";
}

TEST(HTTPTransport, AnUnfinishedSetExpiresAndItsLateChunksAreRefused) {
  TransportFixture f;
  FakeClock& clock = f.env.clock();
  EXPECT_EQ(f.Chunk("early", "0", "2", "a").code, 200);
  clock.Advance(5s);
  EXPECT_EQ(f.Chunk("later", "0", "2", "a").code, 200);
  clock.Advance(25s);  // 30 s after the first chunk: not yet more than 30 s
  EXPECT_EQ(f.transport->PendingChunkSets(), 2u);
  clock.Advance(10s);  // 40 s and 35 s
  EXPECT_EQ(f.transport->PendingChunkSets(), 0u);
  EXPECT_EQ(f.transport->ExpiredChunkIds(), 2u);

  // The missing chunk, late: refused, not answered as incomplete.
  Reply late = f.Chunk("early", "1", "2", "b");
  EXPECT_EQ(late.code, 422);
  EXPECT_EQ(late.body, "Invalid runtime call: chunk set expired");
  EXPECT_EQ(f.transport->PendingChunkSets(), 0u);

  // The ids are forgotten at the first sweep 30 s after they expired; then they start anew.
  clock.Advance(20s);
  EXPECT_EQ(f.transport->ExpiredChunkIds(), 2u);
  clock.Advance(10s);
  EXPECT_EQ(f.transport->ExpiredChunkIds(), 0u);
  EXPECT_EQ(f.Chunk("early", "1", "2", "b").code, 200);
  EXPECT_EQ(f.transport->PendingChunkSets(), 1u);
}

TEST(HTTPTransport, AtMostSoManyExpiredIdsAreRemembered) {
  // Live sets are bounded too, so the page churns full rounds of sets that all expire; the ids
  // remembered stay within their bound and the latest are still refused.
  TransportFixture f;
  size_t started = 0;
  for (int round = 0; round < 6; ++round) {
    for (size_t i = 0; i < kMaxChunkSets; ++i, ++started) {
      ASSERT_EQ(f.Chunk("id" + std::to_string(started), "0", "2", "a").code, 200) << started;
    }
    f.env.clock().Advance(40s);
    EXPECT_LE(f.transport->ExpiredChunkIds(), kMaxExpiredChunkIds);
    EXPECT_EQ(f.transport->PendingChunkSets(), 0u);
  }
  EXPECT_GE(f.transport->ExpiredChunkIds(), kMaxChunkSets);
  EXPECT_EQ(f.Chunk("id" + std::to_string(started - 1), "1", "2", "b").body, "Invalid runtime call: chunk set expired");
  // Long forgotten: starts anew.
  EXPECT_EQ(f.Chunk("id0", "1", "2", "b").code, 200);
}

TEST(HTTPTransport, ChunkSetsAreBoundedInNumber) {
  TransportFixture f;
  for (size_t i = 0; i < kMaxChunkSets; ++i) ASSERT_EQ(f.Chunk("s" + std::to_string(i), "0", "2", "a").code, 200) << i;
  Reply refused = f.Chunk("one-more", "0", "1", BoundCall("Add", "[1,2]"));
  EXPECT_EQ(refused.code, 422);
  EXPECT_EQ(refused.body, "Invalid runtime call: chunk capacity reached");
  EXPECT_EQ(f.transport->PendingChunkSets(), kMaxChunkSets);
  // A set already started goes on.
  EXPECT_EQ(f.Chunk("s0", "0", "2", "b").code, 200);

  // A completed set makes room for one.
  EXPECT_EQ(f.Chunk("s1", "1", "2", "c").code, 422) << "\"ac\" is no call, but the set is done";
  EXPECT_EQ(f.transport->PendingChunkSets(), kMaxChunkSets - 1);
  EXPECT_EQ(f.Chunk("one-more", "0", "1", BoundCall("Add", "[1,2]")).body, "3");
  EXPECT_EQ(f.Chunk("two-more", "0", "2", "a").code, 200);
  EXPECT_EQ(f.Chunk("three-more", "0", "2", "a").body, "Invalid runtime call: chunk capacity reached");

  // Expired sets make room for all.
  f.env.clock().Advance(40s);
  EXPECT_EQ(f.transport->PendingChunkSets(), 0u);
  for (size_t i = 0; i < kMaxChunkSets; ++i) ASSERT_EQ(f.Chunk("n" + std::to_string(i), "0", "2", "a").code, 200) << i;
}

TEST(HTTPTransport, ChunkSetsAreBoundedInBytes) {
  TransportFixture f;
  // Repeats count as held: each set holds 64 MiB, four of them the whole budget.
  const std::string mib(kMaxChunkBody, ' ');
  std::string call = BoundCall("Add", "[2,3]");
  call.resize(static_cast<size_t>(kMaxChunkBody), ' ');
  const int64_t per_set = kMaxRuntimeBody / kMaxChunkBody;
  const int64_t sets = kMaxChunkBytes / kMaxRuntimeBody;
  ASSERT_EQ(sets, 4);
  for (int64_t s = 0; s < sets; ++s) {
    for (int64_t i = 0; i < per_set; ++i) {
      Reply r = f.Chunk("b" + std::to_string(s), "0", "2", i + 1 == per_set ? call : mib);
      ASSERT_EQ(r.code, 200) << s << "/" << i << ": " << r.body;
    }
  }
  // Not one byte more, for a new set or a started one.
  for (auto [id, index] : {std::pair{"new", "0"}, std::pair{"b1", "1"}}) {
    Reply r = f.Chunk(id, index, "2", "x");
    EXPECT_EQ(r.code, 422) << id;
    EXPECT_EQ(r.body, "Invalid runtime call: chunk capacity reached") << id;
  }
  EXPECT_EQ(f.transport->PendingChunkSets(), 4u);
  // An empty chunk completes a set: its bytes are given back.
  EXPECT_EQ(f.Chunk("b0", "1", "2", "").body, "5");
  EXPECT_EQ(f.Chunk("new", "0", "2", mib).code, 200);
  EXPECT_EQ(f.Chunk("b1", "1", "2", "").body, "5");
  EXPECT_EQ(f.transport->PendingChunkSets(), 3u);
  f.env.clock().Advance(40s);
  EXPECT_EQ(f.transport->PendingChunkSets(), 0u);
  EXPECT_EQ(f.Chunk("newer", "0", "2", mib).code, 200) << "expired sets gave their bytes back";
}

TEST(HTTPTransport, OnlyTheRuntimePathIsTaken) {
  TransportFixture f;
  std::vector<std::string> passed;
  AssetMiddleware handler = f.transport->Handler([&](webview::Request& r) { passed.push_back(r.URL().value_or("")); });
  for (std::string url : {"dravo://localhost/dravo/runtime/", "dravo://localhost/dravo/runtimes", "dravo://localhost/dravo/runtime.js",
                          "dravo://localhost/x/dravo/runtime"}) {
    PageRequest r(url, {}, "");
    handler(r);
    EXPECT_EQ(r.reply.code, 0) << url;
  }
  EXPECT_EQ(passed.size(), 4u);
  PageRequest ours("dravo://localhost/dravo/runtime?object=2&method=99", {}, "");
  handler(ours);
  EXPECT_EQ(ours.reply.body, "Invalid application call: unknown method 99");
  EXPECT_EQ(passed.size(), 4u);
}

TEST(HTTPTransport, TheApplicationServesCallsThroughItsDefaultTransport) {
  FakeWindowApp env;
  PageRequest call("dravo://localhost/dravo/runtime", {}, R"({"object":2,"method":99})");
  env.app().ServeAsset(call);
  EXPECT_EQ(call.reply.code, 422);
  EXPECT_EQ(call.reply.body, "Invalid application call: unknown method 99");
  // Another origin of the scheme does not reach it.
  PageRequest other("dravo://other/dravo/runtime", {}, R"({"object":2,"method":99})");
  env.app().ServeAsset(other);
  EXPECT_EQ(other.reply.code, 404);
}

TEST(HTTPTransport, WriteFailuresAreLogged) {
  TransportFixture f;
  PageRequest ok(kRuntimeURL, {}, BoundCall("Add", "[1,2]"));
  ok.reply.write_fails = true;
  f.transport->ServeRuntime(ok);
  PageRequest bad(kRuntimeURL, {}, R"({"method":1})");
  bad.reply.write_fails = true;
  f.transport->ServeRuntime(bad);
  EXPECT_THAT(f.Logged(), ::testing::ElementsAre("8 Unable to write json payload. Please report this to the Dravo team! error=pipe closed",
                                                 "8 Invalid runtime call: missing object value",
                                                 "8 Unable to write error response: error=pipe closed"));
}

TEST(HTTPTransport, StopEndsTheCleanupAndASecondStopReturns) {
  TransportFixture f;
  size_t before = f.env.clock().PendingTimers();
  EXPECT_EQ(f.Chunk("s", "0", "2", "a").code, 200);
  EXPECT_EQ(f.env.clock().PendingTimers(), before + 1) << "the cleanup is armed while a set waits";
  EXPECT_TRUE(f.transport->Stop());
  EXPECT_EQ(f.env.clock().PendingTimers(), before);
  EXPECT_TRUE(f.transport->Stop());
  // Started again, the waiting set is looked after again.
  ASSERT_TRUE(f.transport->Start(Context::Background(), f.env.app().Processor()));
  f.env.clock().Advance(40s);
  EXPECT_EQ(f.transport->PendingChunkSets(), 0u);
}

}  // namespace
}  // namespace kiv::shell::application
