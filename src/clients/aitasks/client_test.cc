#include "clients/aitasks/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/encoding/encoding.h"
#include "clients/aitasks/model_fixture_testing.h"
#include "clients/aitasks/png_testing.h"
#include "clients/aitasks/taskwire.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::aitasks {
namespace {

using taskdiagnostics::Row;
using testing::FixtureReply;
using testing::JSONReply;
using testing::RawReply;

const std::string kToken = "id-token-secret";

class TaskWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture_.ok());
    client_ = taskwire::NewClient(fixture_.Origin(), fixture_.Transport());
  }
  // A context carrying a trace whose rows land in rows_.
  Context Traced(const Context& base = Context::Background()) {
    return taskdiagnostics::NewContext(base, [this](const Row& row) {
      std::lock_guard lock(mu_);
      rows_.push_back(row);
    });
  }
  std::vector<Row> Rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }
  taskwire::PostResult Post(const Context& ctx, std::string_view path = taskwire::kComputePath,
                            std::string_view token = kToken) {
    return taskwire::Post(&ctx, client_.get(), path, token, R"({"q":1})", std::chrono::seconds(30), taskwire::kResponseLimit);
  }

  testing::ModelFixture fixture_;
  std::shared_ptr<const taskwire::Client> client_;
  std::mutex mu_;
  std::vector<Row> rows_;
};

TEST_F(TaskWireTest, SendsTheRequestAndReturnsTheBody) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  taskwire::SetTaskWireLogger([&](std::string_view format, std::span<const engine::DiagnosticValue> values) {
    std::lock_guard lock(lines_mu);
    lines.push_back(engine::FormatDiagnostic(format, values));
  });
  fixture_.SetScript([](const testing::RecordedRequest&) { return JSONReply(R"({"ok":true})"); });
  auto ctx = Traced();
  auto got = Post(ctx);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, R"({"ok":true})");
  auto requests = fixture_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /aivision/responses-terra?api-version=2025-04-01-preview HTTP/1.1\r\n"));
  EXPECT_NE(requests[0].head.find("Authorization: Bearer id-token-secret\r\n"), std::string::npos);
  EXPECT_NE(requests[0].head.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(requests[0].head.find("Accept: application/json\r\n"), std::string::npos);
  EXPECT_NE(requests[0].head.find("Accept-Encoding: gzip, identity\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].body, R"({"q":1})");
  ASSERT_TRUE(taskwire::FlushTaskWireLog(std::chrono::seconds(10)));
  taskwire::SetTaskWireLogger(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"aitask.http route=3 status=0", "aitask.http route=3 status=200"}));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fields.Rule, 0u);
  EXPECT_EQ(rows[0].fields.Stage, 4u);
  EXPECT_EQ(rows[0].fields.Outcome, 1u);
  EXPECT_EQ(rows[0].fields.DecodedBytes, 11u);
  EXPECT_FALSE(taskdiagnostics::EmittedLine(rows[0]));
}

TEST_F(TaskWireTest, RefusedBeforeAnythingIsSent) {
  auto ctx = Traced();
  for (auto [path, token] : std::vector<std::pair<std::string, std::string>>{
           {"/aivision/responses-terra?api-version=2025-04-02-preview", kToken},
           {"/aivision/responses-terra", kToken},
           {std::string(taskwire::kComputePath), "a\nb"},
           {std::string(taskwire::kComputePath), "a\rb"},
           {std::string(taskwire::kComputePath), ""}}) {
    auto got = Post(ctx, path, token);
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(got.error->SameAs(taskwire::ErrInvalidWireData()));
    EXPECT_EQ(got.status, 0u);
  }
  EXPECT_TRUE(taskwire::Post(nullptr, client_.get(), taskwire::kComputePath, kToken, "{}", std::chrono::seconds(1), 10).error);
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(fixture_.Requests().empty());
}

TEST_F(TaskWireTest, HeaderEncodingAndSizeRows) {
  const std::string json = R"({"id":"r"})";
  const std::string huge = "{\"s\":\"" + std::string(9 << 20, 'a') + "\"}";
  struct Case {
    const char* what;
    FixtureReply reply;
    bool ok;
    unsigned status;
    uint64_t type_count, type, encoding, outcome;
  } cases[] = {
      {"charset parameter", RawReply(200, {{"Content-Type", "application/json; charset=utf-8"}}, json), true, 200, 1, 1, 1, 1},
      {"identity coding", RawReply(200, {{"Content-Type", "application/json"}, {"Content-Encoding", "identity"}}, json), true,
       200, 1, 1, 1, 1},
      {"gzip", RawReply(200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, testing::Gzip(json)), true,
       200, 1, 1, 2, 1},
      {"doubled Content-Type",
       RawReply(200, {{"Content-Type", "application/json"}, {"Content-Type", "application/json"}}, json), false, 200, 2, 0, 0,
       0},
      {"no Content-Type", RawReply(200, {}, json), false, 200, 0, 0, 0, 0},
      {"text/plain", RawReply(200, {{"Content-Type", "text/plain"}}, json), false, 200, 1, 2, 0, 0},
      {"GZIP upper case", RawReply(200, {{"Content-Type", "application/json"}, {"Content-Encoding", "GZIP"}}, json), false, 200,
       1, 1, 3, 0},
      {"br", RawReply(200, {{"Content-Type", "application/json"}, {"Content-Encoding", "br"}}, json), false, 200, 1, 1, 3, 0},
      {"two codings",
       RawReply(200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}, {"Content-Encoding", "gzip"}},
                testing::Gzip(json)),
       false, 200, 1, 1, 4, 0},
      {"gzip header unreadable",
       RawReply(200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, "not gzip at all"), false, 200, 1,
       1, 2, 5},
      {"9 MiB once decoded",
       RawReply(200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, testing::Gzip(huge)), false, 200, 1,
       1, 2, 3},
      {"9 MiB as it is", RawReply(200, {{"Content-Type", "application/json"}}, huge), false, 200, 1, 1, 1, 3},
      {"302 not followed", RawReply(302, {{"Content-Type", "application/json"}, {"Location", "/elsewhere"}}, json), true, 302, 1,
       1, 1, 1},
      {"500 with a JSON body", RawReply(500, {{"Content-Type", "application/json"}}, json), true, 500, 1, 1, 1, 1},
  };
  for (auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      rows_.clear();
    }
    size_t before = fixture_.Requests().size();
    fixture_.SetScript([&](const testing::RecordedRequest&) { return c.reply; });
    auto got = Post(Traced());
    EXPECT_EQ(!got.error, c.ok) << c.what;
    EXPECT_EQ(got.status, c.status) << c.what;
    if (c.ok) {
      EXPECT_EQ(got.body, json) << c.what;
    } else {
      EXPECT_TRUE(got.body.empty()) << c.what;
      EXPECT_TRUE(got.error && got.error->SameAs(taskwire::ErrInvalidWireData())) << c.what;
    }
    EXPECT_EQ(fixture_.Requests().size(), before + 1) << c.what;  // one request: nothing followed or retried
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u) << c.what;
    const auto& f = rows[0].fields;
    EXPECT_EQ(f.ContentTypeCount, c.type_count) << c.what;
    EXPECT_EQ(f.ContentType, c.type) << c.what;
    EXPECT_EQ(f.Encoding, c.encoding) << c.what;
    EXPECT_EQ(f.Outcome, c.outcome) << c.what;
    EXPECT_EQ(f.Rule, c.ok ? 0u : 3u) << c.what;
    EXPECT_EQ(f.Status, c.status) << c.what;
    if (c.outcome == 3) {
      EXPECT_EQ(f.DecodedBytes, taskwire::kResponseLimit + 1) << c.what;
    }
    if (c.encoding == 2 && c.outcome == 3) {
      EXPECT_LT(f.CompressedBytes, 1u << 20) << c.what;
    }
  }
}

TEST_F(TaskWireTest, StallEndsByThePerCallTimeOutOnTheFakeClock) {
  fixture_.SetScript([](const testing::RecordedRequest&) { return FixtureReply{"", true}; });
  FakeClock clock;
  auto ctx = Traced(Context::Background(clock));
  auto pending = std::async(std::launch::async, [&] {
    return taskwire::Post(&ctx, client_.get(), taskwire::kJudgePath, kToken, "{}", taskwire::kJudgeTimeout,
                          taskwire::kResponseLimit);
  });
  ASSERT_TRUE(fixture_.WaitForRequests(1));
  clock.Advance(taskwire::kJudgeTimeout - std::chrono::seconds(1));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  auto got = pending.get();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->SameAs(taskwire::ErrRequestTimeout()));
  EXPECT_EQ(got.status, 0u);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].fields.Deadline);
  EXPECT_TRUE(rows[0].fields.Cancelled);
  EXPECT_EQ(rows[0].fields.Stage, 3u);
}

TEST_F(TaskWireTest, CallerCancelledIsNotATimeOut) {
  fixture_.SetScript([](const testing::RecordedRequest&) { return FixtureReply{"", true}; });
  auto [base, cancel] = WithCancel(Context::Background());
  auto ctx = Traced(base);
  auto pending = std::async(std::launch::async, [&] {
    return taskwire::Post(&ctx, client_.get(), taskwire::kJudgePath, kToken, "{}", taskwire::kJudgeTimeout,
                          taskwire::kResponseLimit);
  });
  ASSERT_TRUE(fixture_.WaitForRequests(1));
  cancel();
  auto got = pending.get();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->SameAs(taskwire::ErrInvalidWireData()));
}

// An effect that hands out a token unless told to refuse, and can be retired during a call.
class FakeEffect final : public model::Effect {
 public:
  Status Current() const override {
    if (retired) return Fail(Error::New("retired"));
    return Ok();
  }
  Status WithIDToken(const Context* ctx, const std::function<Status(const Context&, const std::string&)>& fn) const override {
    if (refuse) return Fail(Error::New("token refused"));
    auto bounded = WithCancel(*ctx);
    {
      std::lock_guard lock(mu);
      cancel_call = [c = std::make_shared<Canceler>(std::move(bounded.second))] { (*c)(); };
    }
    return fn(bounded.first, token);
  }
  void Retire() {
    retired = true;
    std::lock_guard lock(mu);
    if (cancel_call) cancel_call();
  }
  bool refuse = false;
  std::string token = kToken;
  std::atomic<bool> retired{false};
  mutable std::mutex mu;
  mutable std::function<void()> cancel_call;
};

std::string CallBody() {
  return R"({"id":"resp_1","status":"completed","output":[{"type":"computer_call","call_id":"call_1",)"
         R"("actions":[{"type":"click","x":3,"y":4}]}]})";
}

class ModelClientTest : public TaskWireTest {
 protected:
  model::ComputeRequest First() {
    model::ComputeRequest r;
    r.Instruction = "click the button";
    r.TargetOS = "linux";
    r.Image = model::Image{testing::GreyPNG(16, 16), 16, 16};
    return r;
  }
  model::Client client() { return model::Client(client_); }
  // The rows the compute call itself wrote (Stage 1, 2 or 11).
  std::vector<Row> CallRows() {
    std::vector<Row> out;
    for (const auto& r : Rows()) {
      if (r.fields.Stage == 1 || r.fields.Stage == 2 || r.fields.Stage == 11) out.push_back(r);
    }
    return out;
  }
  FakeEffect effect_;
};

TEST_F(ModelClientTest, ComputeSucceeds) {
  fixture_.SetScript([](const testing::RecordedRequest&) { return JSONReply(CallBody()); });
  auto got = client().Compute(Traced(), effect_, First());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->CallID, "call_1");
  ASSERT_EQ(got->Actions.size(), 1u);
  EXPECT_EQ(got->Actions[0].X, 3);
  EXPECT_TRUE(CallRows().empty());
  // The PNG the model received is the screenshot.
  auto body = taskwire::Decode(fixture_.Requests()[0].body);
  ASSERT_TRUE(body);
  const auto& content = *(*body->Find("input")->if_array())[0].Find("content")->if_array();
  auto png = encoding::Base64Decode(content[1].Find("image_url")->if_string()->substr(22));
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, First().Image.PNG);
}

TEST_F(ModelClientTest, FailuresReduceToThreeErrors) {
  struct Case {
    const char* what;
    FixtureReply reply;
    const Error* want;
    uint64_t stage;
    bool match;
  } cases[] = {
      {"500 with JSON", RawReply(500, {{"Content-Type", "application/json"}}, CallBody()), &model::ErrUnrecognizedResponse(),
       11, false},
      {"302", RawReply(302, {{"Content-Type", "application/json"}, {"Location", "/x"}}, CallBody()),
       &model::ErrUnrecognizedResponse(), 11, false},
      {"text/plain", RawReply(200, {{"Content-Type", "text/plain"}}, CallBody()), &model::ErrUnrecognizedResponse(), 11, false},
      {"content filter",
       JSONReply(R"({"id":"r","status":"completed","content_filters":[{"blocked":true}],"output":[]})"),
       &model::ErrContentFiltered(), 11, false},
      {"refusal", JSONReply(R"({"id":"r","status":"completed","output":[{"type":"refusal"}]})"),
       &model::ErrUnrecognizedResponse(), 11, false},
  };
  for (auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      rows_.clear();
    }
    fixture_.SetScript([&](const testing::RecordedRequest&) { return c.reply; });
    auto got = client().Compute(Traced(), effect_, First());
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().SameAs(*c.want)) << c.what << ": " << got.error().Text();
    auto rows = CallRows();
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0].fields.Stage, c.stage) << c.what;
    EXPECT_EQ(rows[0].fields.Rule, 3u) << c.what;
    EXPECT_EQ(rows[0].fields.Match, c.match) << c.what;
    EXPECT_TRUE(rows[0].fields.Present) << c.what;
    EXPECT_TRUE(rows[0].fields.Current) << c.what;
  }
}

// The bearer goes out in the Authorization field and nowhere else: not in the wire log's lines,
// the trace's rows, their process log lines or the error handed back, whether the call succeeds,
// the model refuses or the reply is not HTTP at all.
TEST_F(ModelClientTest, BearerStaysOutOfLogLinesAndRows) {
  const std::string token = "eyJhbGciOi.bearer-7Qx9Zk.sig";
  effect_.token = token;
  std::vector<std::string> lines;
  std::mutex lines_mu;
  taskwire::SetTaskWireLogger([&](std::string_view format, std::span<const engine::DiagnosticValue> values) {
    std::lock_guard lock(lines_mu);
    lines.push_back(engine::FormatDiagnostic(format, values));
  });
  struct Case {
    const char* what;
    FixtureReply reply;
    bool ok;
  } cases[] = {
      {"success", JSONReply(CallBody()), true},
      {"refusal", JSONReply(R"({"id":"r","status":"completed","output":[{"type":"refusal"}]})"), false},
      {"transport failure", FixtureReply{"not an HTTP reply\r\n\r\n"}, false},
  };
  size_t sent = 0;
  for (auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      rows_.clear();
    }
    fixture_.SetScript([&](const testing::RecordedRequest&) { return c.reply; });
    auto got = client().Compute(Traced(), effect_, First());
    ASSERT_EQ(bool(got), c.ok) << c.what;
    if (!got) {
      EXPECT_EQ(got.error().Text().find(token), std::string::npos) << c.what << ": " << got.error().Text();
    }
    auto requests = fixture_.Requests();
    ASSERT_EQ(requests.size(), ++sent) << c.what;
    EXPECT_NE(requests.back().head.find("Authorization: Bearer " + token + "\r\n"), std::string::npos) << c.what;
    auto rows = Rows();
    if (!c.ok) {
      EXPECT_FALSE(CallRows().empty()) << c.what;
    }
    for (const auto& row : rows) {
      EXPECT_EQ(taskdiagnostics::FormatFields(row.fields).find(token), std::string::npos) << c.what;
      if (row.unknown_key) {
        EXPECT_EQ(row.unknown_key->find(token), std::string::npos) << c.what;
      }
      if (auto line = taskdiagnostics::EmittedLine(row)) {
        EXPECT_EQ(line->find(token), std::string::npos) << c.what << ": " << *line;
      }
    }
  }
  ASSERT_TRUE(taskwire::FlushTaskWireLog(std::chrono::seconds(10)));
  taskwire::SetTaskWireLogger(nullptr);
  std::lock_guard lock(lines_mu);
  EXPECT_GE(lines.size(), std::size(cases));  // at least one line per call
  for (const auto& line : lines) {
    // Neither the whole bearer nor its distinctive middle (a cut-down copy).
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find("bearer-7Qx9Zk"), std::string::npos) << line;
  }
}

TEST_F(ModelClientTest, TokenRefusedNeverRuns) {
  effect_.refuse = true;
  auto got = client().Compute(Traced(), effect_, First());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(model::ErrUnrecognizedResponse()));
  auto rows = CallRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fields.Stage, 2u);
  EXPECT_FALSE(rows[0].fields.Present);
  EXPECT_TRUE(fixture_.Requests().empty());
}

TEST_F(ModelClientTest, UnencodableRequestIsStageOne) {
  auto r = First();
  r.TargetOS = "Windows";
  auto got = client().Compute(Traced(), effect_, r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(model::ErrUnrecognizedResponse()));
  ASSERT_EQ(CallRows().size(), 1u);
  EXPECT_EQ(CallRows()[0].fields.Stage, 1u);
  EXPECT_TRUE(fixture_.Requests().empty());
}

TEST_F(ModelClientTest, ComputeTimeOutOnTheFakeClock) {
  fixture_.SetScript([](const testing::RecordedRequest&) { return FixtureReply{"", true}; });
  FakeClock clock;
  auto ctx = Traced(Context::Background(clock));
  auto pending = std::async(std::launch::async, [&] { return client().Compute(ctx, effect_, First()); });
  ASSERT_TRUE(fixture_.WaitForRequests(1));
  clock.Advance(taskwire::kComputeTimeout);
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(model::ErrModelResponseTimeout())) << got.error().Text();
}

TEST_F(ModelClientTest, RetiredDuringTheCallIsUnrecognized) {
  fixture_.SetScript([](const testing::RecordedRequest&) { return FixtureReply{"", true}; });
  auto ctx = Traced();
  auto pending = std::async(std::launch::async, [&] { return client().Compute(ctx, effect_, First()); });
  ASSERT_TRUE(fixture_.WaitForRequests(1));
  effect_.Retire();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(model::ErrUnrecognizedResponse()));
  ASSERT_EQ(CallRows().size(), 1u);
  EXPECT_FALSE(CallRows()[0].fields.Current);
}

TEST_F(ModelClientTest, JudgeVerdictAndTimeOut) {
  fixture_.SetScript([](const testing::RecordedRequest&) {
    return JSONReply(R"({"id":"j","status":"completed","output":[{"type":"output_text","text":"{\"verdict\":\"complete\",\"reason\":\"done\"}"}]})");
  });
  model::JudgeRequest j{"click the button", model::Image{testing::GreyPNG(4, 4), 4, 4}};
  auto got = client().Judge(Traced(), effect_, j);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Complete);
  EXPECT_EQ(got->Reason, "done");
  EXPECT_TRUE(fixture_.Requests()[0].head.starts_with("POST /aivision/responses-mini?api-version=2025-04-01-preview "));

  fixture_.SetScript([](const testing::RecordedRequest&) { return FixtureReply{"", true}; });
  FakeClock clock;
  auto ctx = Traced(Context::Background(clock));
  auto pending = std::async(std::launch::async, [&] { return client().Judge(ctx, effect_, j); });
  ASSERT_TRUE(fixture_.WaitForRequests(2));
  clock.Advance(taskwire::kJudgeTimeout);
  auto timed_out = pending.get();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().SameAs(model::ErrModelResponseTimeout()));
}

}  // namespace
}  // namespace kiv::clients::aitasks
