#include "shell/webview/request.h"

#include <gtest/gtest.h>

#include "shell/webview/fake_runtime_testing.h"

namespace kiv::shell::webview {
namespace {

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class WebResourceRequest : public ::testing::Test {
 protected:
  std::shared_ptr<Request> Make() {
    auto r = NewRequest(runtime, args, [this](const std::function<void()>& fn) {
      ++ui_calls;
      fn();
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : nullptr;
  }
  FakeClock clock;
  FakeRuntime runtime{clock};
  FakeResourceArgs args;
  int ui_calls = 0;
};

TEST_F(WebResourceRequest, UnansweredShowsInternalServerErrorAtOnce) {
  auto req = Make();
  ASSERT_TRUE(args.response);
  EXPECT_EQ(args.fake_response().status, 500);
  EXPECT_EQ(args.fake_response().reason, u"Internal Server Error");
  EXPECT_EQ(args.deferral->completions, 0);
  // Dropped without an answer: the deferral is completed (on the UI thread) with the 500 in place.
  req.reset();
  EXPECT_EQ(ui_calls, 1);
  EXPECT_EQ(args.deferral->completions, 1);
  EXPECT_EQ(args.deferral->releases, 1);
  EXPECT_EQ(args.fake_response().status, 500);
}

TEST_F(WebResourceRequest, WriterOutcomes) {
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> handler;
    int status;
    std::u16string reason;
    bool finish_fails;
    size_t body;
  } cases[] = {
      {"never writes", [](ResponseWriter&) {}, 501, u"Not Implemented", false, 0},
      {"304", [](ResponseWriter& w) { w.WriteHeader(304); }, 500, u"Internal Server Error", true, 0},
      {"404 with a body", [](ResponseWriter& w) { w.WriteHeader(404); (void)w.Write(Bytes("gone")); }, 404,
       u"Not Found", false, 4},
      {"write alone", [](ResponseWriter& w) { (void)w.Write(Bytes("ok")); w.WriteHeader(404); }, 200, u"OK", false, 2},
      {"second header ignored", [](ResponseWriter& w) { w.WriteHeader(201); w.WriteHeader(404); }, 201, u"Created",
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    args = FakeResourceArgs();
    auto req = Make();
    c.handler(req->Response());
    Status st = req->Response().Finish();
    EXPECT_EQ(!st, c.finish_fails);
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrNotModifiedReplaced()));
    }
    EXPECT_EQ(args.fake_response().status, c.status);
    EXPECT_EQ(args.fake_response().reason, c.reason);
    ASSERT_TRUE(args.fake_response().content.has_value());
    EXPECT_EQ(args.fake_response().content->has_value() ? args.fake_response().content->value().size() : 0, c.body);
    EXPECT_EQ(args.fake_response().content->has_value(), c.body != 0);
    EXPECT_EQ(args.deferral->completions, 1);
    // Finished once: a second Finish says nothing and changes nothing; writing is refused.
    EXPECT_TRUE(req->Response().Finish());
    EXPECT_TRUE(Is(req->Response().Write(Bytes("x")).error(), ErrResponseFinished()));
    EXPECT_TRUE(req->Close());
    req.reset();
    EXPECT_EQ(args.deferral->completions, 1);
    EXPECT_EQ(args.fake_response().releases, 1);
  }
}

TEST_F(WebResourceRequest, HeadersBothWays) {
  args.request->headers = {{u"if-none-match", u"\"abc\""},
                           {u"If-Modified-Since", u"Mon, 01 Jan 2024 00:00:00 GMT"},
                           {u"x-dravo-request-id", u"first"},
                           {u"X-DRAVO-REQUEST-ID", u"second"},
                           {u"accept", u"*/*"}};
  auto req = Make();
  auto header = req->Header();
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, (HeaderMap{{"Accept", {"*/*"}}, {"X-Dravo-Request-Id", {"second"}}}));
  req->Response().Header()["Cache-Control"] = {"no-store", "private"};
  req->Response().WriteHeader(200);
  ASSERT_TRUE(req->Close());
  EXPECT_EQ(args.fake_response().headers,
            (std::vector<std::pair<std::u16string, std::u16string>>{{u"Cache-Control", u"no-store,private"}}));
}

TEST_F(WebResourceRequest, FailuresWhileAnsweringAreCombined) {
  auto req = Make();
  req->Response().WriteHeader(200);
  args.fake_response().codes["PutContent"] = kEFail;
  args.fake_response().release_error = 5;
  Status st = req->Response().Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Resp.PutByteContent failed: winapi error #2147500037\nResp.finishResponse failed: winapi error #5");
  EXPECT_EQ(args.deferral->completions, 1);
}

struct Chunks final : RuntimeStream {
  std::vector<std::string> chunks{"ab", "c"};
  size_t next = 0;
  int releases = 0;
  HRESULT Read(std::span<std::byte> buffer, uint32_t* count) override {
    if (next == chunks.size()) {
      *count = 0;
      return kSFalse;
    }
    std::memcpy(buffer.data(), chunks[next].data(), chunks[next].size());
    *count = static_cast<uint32_t>(chunks[next++].size());
    return kSOk;
  }
  uint32_t Release() override { ++releases; return 0; }
};

TEST_F(WebResourceRequest, BodyReadsUntilCloseReleasesOnce) {
  auto stream = std::make_shared<Chunks>();
  args.request->body = stream;
  args.request->method = u"POST";
  auto req = Make();
  EXPECT_EQ(*req->Method(), "POST");
  auto body = req->Body();
  ASSERT_TRUE(body);
  ASSERT_TRUE(*body);
  std::string got;
  std::byte buffer[16];
  while (true) {
    auto r = (*body)->Read(buffer);
    ASSERT_TRUE(r);
    got.append(reinterpret_cast<const char*>(buffer), r->count);
    if (r->end) break;
  }
  EXPECT_EQ(got, "abc");
  ASSERT_TRUE(req->Close());
  EXPECT_TRUE(Is((*body)->Read(buffer).error(), ErrReadClosedPipe()));
  EXPECT_TRUE((*body)->Close());
  EXPECT_EQ(stream->releases, 1);
  EXPECT_EQ(args.fake_response().status, 501);
}

}  // namespace
}  // namespace kiv::shell::webview
