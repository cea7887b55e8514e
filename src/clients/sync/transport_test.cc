#include "clients/sync/transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/encoding/encoding.h"
#include "base/timefmt/timefmt.h"
#include "clients/sync/fixture_testing.h"

namespace kiv::clients::sync {
namespace {

namespace outbound = p2p::outbound;
using testing::TestCredential;
using testing::TestIdentity;

const std::string kAccount = "11111111-2222-3333-4444-555555555555:66666666-7777-8888-9999-000000000000";
const std::string kOrigin = "https://sync.example/";
const std::string kAudience = "https://sync.example/billing/sync/v1";

std::string Header(const outbound::Request& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "";
}

// A transport that answers in code: the handler sees the request and the clock, and the ids are
// echoed unless it set them itself.
class ScriptedTransport final : public outbound::Transport {
 public:
  using Handler = std::function<outbound::Response(outbound::Request&)>;
  explicit ScriptedTransport(Handler h) : handler_(std::move(h)) {}
  Result<outbound::Response> RoundTrip(const Context&, outbound::Request& request) override {
    requests.push_back(request);
    outbound::Response r = handler_(request);
    auto has = [&](std::string_view n) {
      for (const auto& h : r.headers) {
        if (h.first == n) return true;
      }
      return false;
    };
    if (!has("X-Kiv-Request-Id")) r.headers.emplace_back("X-Kiv-Request-Id", Header(request, "X-Kiv-Request-Id"));
    if (!has("X-Kiv-Attempt-Id")) r.headers.emplace_back("X-Kiv-Attempt-Id", Header(request, "X-Kiv-Attempt-Id"));
    return r;
  }
  std::vector<outbound::Request> requests;

 private:
  Handler handler_;
};

const std::string kETag = "\"AAAAAAAAAAAAAAAAAAAAAA\"";
const std::string kETag2 = "\"AQEBAQEBAQEBAQEBAQEBAQ\"";

outbound::Response Reply(unsigned status, std::vector<outbound::Header> extra, std::string body = "") {
  outbound::Response r;
  r.status = status;
  r.headers = {{"X-Kiv-Generation", "7"}, {"X-Kiv-Config-Epoch", "1"}};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  return r;
}

struct Harness {
  FakeClock clock{Time::FromUnixSeconds(1'750'000'000)};
  std::shared_ptr<TestCredential> credential = std::make_shared<TestCredential>();
  std::shared_ptr<TestIdentity> identity;
  std::shared_ptr<ScriptedTransport> http;
  std::shared_ptr<SecureTransport> transport;
  explicit Harness(ScriptedTransport::Handler h) {
    identity = std::make_shared<TestIdentity>(
        ActorSession{"token-1", kAccount, "3", kAudience, testing::NewServiceID(), 1, credential});
    http = std::make_shared<ScriptedTransport>(std::move(h));
    transport = *SecureTransport::NewSecure(kOrigin, identity, SyncHttpClient{http, Duration{0}}, clock);
  }
  Context ctx() const { return Context::Background(const_cast<FakeClock&>(clock)); }
};

TEST(SyncFormats, ServiceIDsAndETags) {
  const std::string id = encoding::Base64UrlEncode(Bytes(16, std::byte{0xff}));
  EXPECT_TRUE(canonicalServiceID(id));
  // The last character carries 4 spare bits: "_w" is canonical, "__" is not.
  std::string stray = id;
  stray.back() = '_';
  EXPECT_FALSE(canonicalServiceID(stray));
  EXPECT_FALSE(canonicalServiceID(id.substr(0, 21)));
  EXPECT_FALSE(canonicalServiceID(id + "A"));
  EXPECT_TRUE(canonicalHeadETag("\"" + id + "\""));
  EXPECT_FALSE(canonicalHeadETag("W/\"" + id + "\""));
  EXPECT_FALSE(canonicalHeadETag(id));
}

TEST(SyncFormats, Timestamps) {
  EXPECT_TRUE(CanonicalTimestamp("2025-01-01T00:00:00.000Z"));
  EXPECT_TRUE(CanonicalTimestamp("2025-12-31T23:59:59.999Z"));
  for (const char* bad : {"2025-01-01T00:00:00Z", "2025-01-01T00:00:00.00Z", "2025-01-01T00:00:00.000+00:00",
                          "2025-02-30T00:00:00.000Z", "2025-01-01T00:00:00.0000Z", "2025-01-01t00:00:00.000Z"}) {
    EXPECT_FALSE(CanonicalTimestamp(bad)) << bad;
  }
  EXPECT_EQ(FormatTimestamp(Time::FromUnixNanos(1'735'689'600'123'999'999)), "2025-01-01T00:00:00.123Z");
}

TEST(SyncHeaders, ExactSafeIntegers) {
  struct Case {
    std::vector<outbound::Header> headers;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {{{"X-Kiv-Generation", "0"}}, 0},
      {{{"X-Kiv-Generation", "9007199254740991"}}, 9007199254740991u},
      {{{"X-Kiv-Generation", "00"}}, std::nullopt},
      {{{"X-Kiv-Generation", "+1"}}, std::nullopt},
      {{{"X-Kiv-Generation", "-1"}}, std::nullopt},
      {{{"X-Kiv-Generation", "1.0"}}, std::nullopt},
      {{{"X-Kiv-Generation", "9007199254740992"}}, std::nullopt},
      {{{"X-Kiv-Generation", "99999999999999999999999"}}, std::nullopt},
      {{{"X-Kiv-Generation", ""}}, std::nullopt},
      {{}, std::nullopt},
      {{{"X-Kiv-Generation", "1"}, {"x-kiv-generation", "1"}}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(parseExactSafeHeader(cases[i].headers, "X-Kiv-Generation"), cases[i].want) << i;
  }
  EXPECT_EQ(optionalExactHeader({}, "A"), std::optional<std::string>(""));
  EXPECT_EQ(optionalExactHeader({{"A", ""}}, "a"), std::nullopt);
  EXPECT_EQ(optionalExactHeader({{"A", "x"}, {"a", "x"}}, "A"), std::nullopt);
}

TEST(SyncHeaders, Bounded) {
  EXPECT_TRUE(boundedHeaders({{"A", std::string(24'571, 'x')}}, kMaxHeaderBytes));   // 1 + 24571 + 4
  EXPECT_FALSE(boundedHeaders({{"A", std::string(24'572, 'x')}}, kMaxHeaderBytes));
  EXPECT_FALSE(boundedHeaders({{"", "x"}}, kMaxHeaderBytes));
  EXPECT_FALSE(boundedHeaders({{"A", ""}}, kMaxHeaderBytes));
  EXPECT_FALSE(boundedHeaders({{"A", "x\ry"}}, kMaxHeaderBytes));
}

TEST(SyncFailures, DocumentsAndStatuses) {
  const std::vector<outbound::Header> json_type = {{"Content-Type", "application/json; charset=utf-8"}};
  const std::string conflict = testing::NewServiceID();
  struct Case {
    const char* name;
    unsigned status;
    std::vector<outbound::Header> headers;
    std::string body;
    const Error* category;  // null: the failure is ErrInvalidResponse itself, no ServiceFailure
  };
  const std::vector<Case> cases = {
      {"stale base", 412, json_type, R"({"v":1,"code":"BASE_STALE"})", &ErrRevisionConflict()},
      {"status not the code's", 409, json_type, R"({"v":1,"code":"BASE_STALE"})", nullptr},
      {"revoked", 403, json_type, R"({"v":1,"code":"ACTOR_REVOKED"})", &ErrWriteDenied()},
      {"rate limited", 429, json_type, R"({"v":1,"code":"RATE_LIMITED"})", &ErrTransportUnavailable()},
      {"proof", 401, json_type, R"({"code":"PROOF_INVALID","v":1})", &ErrAuthenticationRequired()},
      {"merge without id", 409, json_type, R"({"v":1,"code":"MERGE_CONFLICT"})", nullptr},
      {"merge", 409, json_type, R"({"v":1,"code":"MERGE_CONFLICT","conflictId":")" + conflict + "\"}",
       &ErrRevisionConflict()},
      {"stray conflict id", 412, json_type, R"({"v":1,"code":"BASE_STALE","conflictId":")" + conflict + "\"}", nullptr},
      {"extra member", 412, json_type, R"({"v":1,"code":"BASE_STALE","x":1})", nullptr},
      {"repeated member", 412, json_type, R"({"v":1,"code":"BASE_STALE","v":1})", nullptr},
      {"v 2", 412, json_type, R"({"v":2,"code":"BASE_STALE"})", nullptr},
      {"trailing", 412, json_type, R"({"v":1,"code":"BASE_STALE"} x)", nullptr},
      {"unknown code", 400, json_type, R"({"v":1,"code":"NOPE"})", nullptr},
      {"text type", 412, {{"Content-Type", "text/plain"}}, R"({"v":1,"code":"BASE_STALE"})", nullptr},
      {"gzip", 412, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
       R"({"v":1,"code":"BASE_STALE"})", nullptr},
  };
  for (const Case& c : cases) {
    Error e = decodeServiceFailure(c.status, c.headers, c.body);
    auto f = ServiceFailureOf(e);
    if (!c.category) {
      EXPECT_TRUE(e.SameAs(ErrInvalidResponse())) << c.name << ": " << e.Text();
      EXPECT_FALSE(f) << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(e.Text(), "sync service failure") << c.name;
    EXPECT_TRUE(Is(e, *c.category)) << c.name;
  }
  Error merge = decodeServiceFailure(
      409, json_type, R"({"v":1,"code":"MERGE_CONFLICT","conflictId":")" + conflict + "\"}");
  EXPECT_EQ(ValidatedMergeConflictID(Error::Wrap("push: ", merge)), std::optional<std::string>(conflict));
  EXPECT_EQ(ValidatedMergeConflictID(ErrRevisionConflict()), std::nullopt);
}

TEST(SyncStrictJSON, ExactObjects) {
  EXPECT_TRUE(decodeExactObject(R"({"a":1,"b":"x"})", {"a", "b"}));
  EXPECT_FALSE(decodeExactObject(R"({"a":1})", {"a", "b"}));
  EXPECT_FALSE(decodeExactObject(R"({"a":1,"b":2,"c":3})", {"a", "b"}));
  EXPECT_FALSE(decodeExactObject(R"({"a":1,"a":2})", {"a", "b"}));
  EXPECT_FALSE(decodeExactObject(R"({"a":1,"b":2}{})", {"a", "b"}));
  EXPECT_FALSE(decodeExactObject(R"([1])", {"a"}));
  EXPECT_TRUE(decodeObjectFields(R"({"a":1})", {"a", "b"}, {"a"}));
  EXPECT_FALSE(decodeObjectFields(R"({"b":1})", {"a", "b"}, {"a"}));
}

TEST(SyncContract, BlobCheck) {
  ActorSession s{"t", kAccount, "3", kAudience, testing::NewServiceID(), 1, nullptr};
  const std::string attempt = testing::NewServiceID();
  EXPECT_TRUE(validate(AsBytes(testing::Blob({1, 2})), "sync.upload", s, attempt));
  EXPECT_TRUE(validate(AsBytes(testing::Blob({1, 2})), "sync.download", s, attempt));
  auto dup = validate(AsBytes(testing::Blob({1, 1})), "sync.upload", s, attempt);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), ErrInvalidResponse()));
  EXPECT_NE(dup.error().Causes().empty() ? std::string() : dup.error().Causes()[0].Text(), "");
  EXPECT_NE(dup.error().Causes()[0].Text().find("SYNC_DUPLICATE_RECORD"), std::string::npos)
      << dup.error().Causes()[0].Text();
  EXPECT_FALSE(validate(AsBytes(std::string(R"({"v":1})")), "sync.upload", s, attempt));
}

TEST(SyncTransport, Origins) {
  auto identity = std::make_shared<TestIdentity>(ActorSession{});
  struct Case {
    std::string origin;
    std::optional<std::string> endpoint;
  };
  const std::vector<Case> cases = {
      {"https://sync.example/", "https://sync.example/billing/sync/v1"},
      {"https://sync.example", "https://sync.example/billing/sync/v1"},
      {"HTTPS://sync.example/api/", "https://sync.example/api/billing/sync/v1"},
      {"https://sync.example/api", "https://sync.example/api/billing/sync/v1"},
      {"http://sync.example/", std::nullopt},
      {"https://u:p@sync.example/", std::nullopt},
      {"https://sync.example/?q=1", std::nullopt},
      {"https://sync.example/#f", std::nullopt},
      {"https:///x", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = SecureTransport::NewSecure(c.origin, identity, std::nullopt);
    if (!c.endpoint) {
      ASSERT_FALSE(t) << c.origin;
      EXPECT_TRUE(Is(t.error(), ErrInvalidResponse()));
      continue;
    }
    ASSERT_TRUE(t) << c.origin;
    // The scheme's letter case is the URL parser's; compare from the host on.
    EXPECT_EQ((*t)->endpoint().substr((*t)->endpoint().find("://")), c.endpoint->substr(c.endpoint->find("://")))
        << c.origin;
  }
  EXPECT_FALSE(SecureTransport::NewSecure(kOrigin, nullptr, std::nullopt));
}

TEST(SyncTransport, ClientTimeoutAndTLS) {
  auto identity = std::make_shared<TestIdentity>(ActorSession{});
  auto timeout_of = [&](Duration d) {
    return (*SecureTransport::NewSecure(kOrigin, identity, SyncHttpClient{nullptr, d}))->timeout();
  };
  EXPECT_EQ(timeout_of(std::chrono::minutes(2)), std::chrono::seconds(30));
  EXPECT_EQ(timeout_of(std::chrono::seconds(10)), std::chrono::seconds(10));
  EXPECT_EQ(timeout_of(Duration{0}), std::chrono::seconds(30));

  outbound::StdTransport::Settings insecure;
  insecure.tls = outbound::TLSSettings{};
  insecure.tls->insecure_skip_verify = true;
  auto refused = SecureTransport::NewSecure(
      kOrigin, identity, SyncHttpClient{std::make_shared<outbound::StdTransport>(insecure), Duration{0}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrInvalidResponse()));

  outbound::StdTransport::Settings old;
  old.tls = outbound::TLSSettings{};
  old.tls->min_version = outbound::TLSSettings::Version::kTLS1_0;
  auto given = std::make_shared<outbound::StdTransport>(old);
  auto t = *SecureTransport::NewSecure(kOrigin, identity, SyncHttpClient{given, Duration{0}});
  auto* used = dynamic_cast<outbound::StdTransport*>(t->http_transport().get());
  ASSERT_NE(used, nullptr);
  EXPECT_NE(used, given.get());  // a clone: the caller's transport is left as it was
  EXPECT_EQ(used->settings().tls->min_version, outbound::TLSSettings::Version::kTLS1_2);
  EXPECT_EQ(given->settings().tls->min_version, outbound::TLSSettings::Version::kTLS1_0);
  auto fresh = *SecureTransport::NewSecure(kOrigin, identity, std::nullopt);
  auto* made = dynamic_cast<outbound::StdTransport*>(fresh->http_transport().get());
  ASSERT_NE(made, nullptr);
  ASSERT_TRUE(made->settings().tls);
  EXPECT_FALSE(made->settings().tls->insecure_skip_verify);
}

// The proof lines, with and without the policy.
TEST(SyncProof, Lines) {
  ActorSession s{"tok", kAccount, "3", kAudience, testing::NewServiceID(), 5, nullptr};
  SecureTransport::ProofInput in;
  in.session = &s;
  in.attempt_id = "att";
  in.issued_at = "2025-01-01T00:00:00.000Z";
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      auto lf = text.find('\n', at);
      EXPECT_NE(lf, std::string::npos);
      out.push_back(text.substr(at, lf - at));
      at = lf + 1;
    }
    return out;
  };
  auto plain = lines(SecureTransport::ProofText("GET", "/billing/sync/v1/library", "rid", in));
  ASSERT_EQ(plain.size(), 13u);
  EXPECT_EQ(plain[0], "KIV-SYNC-REQUEST-V1");
  EXPECT_EQ(plain[1], kAudience);
  EXPECT_EQ(plain[4], encoding::HexEncode(crypto::Sha256(AsBytes(std::string("tok")))));
  EXPECT_EQ(plain[6], "5");
  EXPECT_EQ(plain[10], "-");
  EXPECT_EQ(plain[12], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  in.policy = true;
  auto policy = lines(SecureTransport::ProofText("GET", "/billing/sync/v1/library", "rid", in));
  ASSERT_EQ(policy.size(), 14u);
  EXPECT_EQ(policy.front(), "KIV-SYNC-REQUEST-POLICY-V2");
  EXPECT_EQ(policy.back(), "record-lww-v2");
  in.extra = "digest";
  EXPECT_EQ(lines(SecureTransport::ProofText("POST", "/x", "rid", in)).size(), 15u);
}

TEST(SyncClock, AnchorFromServerTime) {
  Harness* self = nullptr;
  Duration trip = std::chrono::milliseconds(400);
  std::vector<outbound::Header> extra = {{"X-Kiv-Server-Time", "2025-01-01T00:00:00.000Z"},
                                         {"X-Kiv-Sync-Policy", "record-lww-v2"}, {"ETag", kETag}};
  Harness h([&](outbound::Request&) {
    self->clock.Advance(trip);
    return Reply(204, extra);
  });
  self = &h;
  EXPECT_FALSE(h.transport->EffectiveNow());
  ASSERT_TRUE(h.transport->Pull(h.ctx(), ""));
  EXPECT_TRUE(h.transport->PolicyReady());
  h.clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(FormatTimestamp(*h.transport->EffectiveNow()), "2025-01-01T00:00:10.200Z");
  h.clock.Advance(std::chrono::seconds(50));  // 60 s since the observation
  EXPECT_TRUE(h.transport->EffectiveNow());
  h.clock.Advance(Duration(1));
  EXPECT_FALSE(h.transport->EffectiveNow());

  // A 6 s round trip leaves the anchor as it was (still stale).
  trip = std::chrono::seconds(6);
  extra[0].second = "2025-06-01T00:00:00.000Z";
  ASSERT_TRUE(h.transport->Pull(h.ctx(), ""));
  EXPECT_FALSE(h.transport->EffectiveNow());

  // Malformed or repeated server times do not anchor; a repeated policy clears the flag.
  trip = std::chrono::milliseconds(10);
  for (auto bad : std::vector<std::vector<outbound::Header>>{
           {{"X-Kiv-Server-Time", "2025-01-01T00:00:00Z"}},
           {{"X-Kiv-Server-Time", "2025-01-01T00:00:00.000+01:00"}},
           {{"X-Kiv-Server-Time", "2025-01-01T00:00:00.000Z"}, {"X-Kiv-Server-Time", "2025-01-01T00:00:00.000Z"}}}) {
    extra = bad;
    extra.emplace_back("ETag", kETag);
    ASSERT_TRUE(h.transport->Pull(h.ctx(), ""));
    EXPECT_FALSE(h.transport->EffectiveNow());
  }
  extra = {{"X-Kiv-Server-Time", "2025-01-01T00:00:00.000Z"}, {"X-Kiv-Sync-Policy", "record-lww-v2"},
           {"X-Kiv-Sync-Policy", "record-lww-v2"}, {"ETag", kETag}};
  ASSERT_TRUE(h.transport->Pull(h.ctx(), ""));
  EXPECT_TRUE(h.transport->EffectiveNow());
  EXPECT_FALSE(h.transport->PolicyReady());

  // An error answer still anchors.
  h.transport->DiscardClock();
  EXPECT_FALSE(h.transport->EffectiveNow());
  extra = {{"X-Kiv-Server-Time", "2025-01-01T00:00:00.000Z"}, {"ETag", kETag},
           {"Content-Type", "application/json"}};
  Harness h503([&](outbound::Request&) { return Reply(503, extra, R"({"v":1,"code":"AUTHORITY_UNAVAILABLE"})"); });
  auto failed = h503.transport->Pull(h503.ctx(), "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrTransportUnavailable()));
  EXPECT_TRUE(h503.transport->EffectiveNow());
}

// The policy marks the request: header, proof tag and an unchanged generation accepted.
TEST(SyncTransport, PolicyMarksRequestsAndSettlement) {
  std::string policy = "record-lww-v2";
  std::string generation = "7";
  std::string receipt = testing::NewServiceID();
  Harness h([&](outbound::Request& r) {
    std::vector<outbound::Header> extra = {{"X-Kiv-Server-Time", FormatTimestamp(Time::FromUnixSeconds(1'750'000'000))},
                                           {"ETag", kETag2}};
    if (!policy.empty()) extra.emplace_back("X-Kiv-Sync-Policy", policy);
    if (r.method == "GET") return Reply(204, extra);
    extra.emplace_back("X-Kiv-Receipt-Id", receipt);
    auto reply = Reply(204, extra);
    reply.headers[0].second = generation;
    return reply;
  });
  const std::string blob = testing::Blob({1});
  // Without an anchor the policy is unknown: an unchanged generation is refused.
  auto unmarked = h.transport->Push(h.ctx(), testing::NewServiceID(), {kETag, 7}, AsBytes(blob));
  ASSERT_FALSE(unmarked);
  EXPECT_TRUE(Is(unmarked.error(), ErrInvalidResponse()));
  EXPECT_EQ(Header(h.http->requests.back(), "X-Kiv-Sync-Policy"), "");
  // The push's answer anchored with the policy: now the same answer settles.
  ASSERT_TRUE(h.transport->PolicyReady());
  auto marked = h.transport->Push(h.ctx(), testing::NewServiceID(), {kETag, 7}, AsBytes(blob));
  ASSERT_TRUE(marked) << marked.error().Text();
  EXPECT_EQ(Header(h.http->requests.back(), "X-Kiv-Sync-Policy"), "record-lww-v2");
  EXPECT_EQ(marked->ETag, kETag2);
  EXPECT_EQ(marked->ReceiptID, receipt);
  EXPECT_EQ(Header(h.http->requests.back(), "If-Match"), kETag);
  EXPECT_EQ(Header(h.http->requests.back(), "X-Kiv-Base-Generation"), "7");
  generation = "6";
  EXPECT_FALSE(h.transport->Push(h.ctx(), testing::NewServiceID(), {kETag, 7}, AsBytes(blob)));
  generation = "8";
  EXPECT_TRUE(h.transport->Push(h.ctx(), testing::NewServiceID(), {kETag, 7}, AsBytes(blob)));
  // Without a receipt id the answer is refused.
  receipt = "not-an-id";
  EXPECT_FALSE(h.transport->Push(h.ctx(), testing::NewServiceID(), {kETag, 7}, AsBytes(blob)));
}

TEST(SyncTransport, PullAnswers) {
  std::function<outbound::Response(outbound::Request&)> answer;
  Harness h([&](outbound::Request& r) { return answer(r); });
  auto pull = [&](const std::string& base) { return h.transport->Pull(h.ctx(), base); };
  auto invalid = [](const Result<SecureSnapshot>& r) { return !r && Is(r.error(), ErrInvalidResponse()); };

  answer = [](outbound::Request&) { return Reply(304, {{"ETag", kETag}}); };
  EXPECT_TRUE(invalid(pull("")));
  auto nm = pull(kETag);
  ASSERT_TRUE(nm);
  EXPECT_TRUE(nm->NotModified);
  EXPECT_EQ(nm->ETag, kETag);
  EXPECT_TRUE(invalid(pull(kETag2)));
  EXPECT_EQ(Header(h.http->requests.back(), "If-None-Match"), kETag2);

  answer = [](outbound::Request&) { return Reply(204, {{"ETag", kETag}}, "x"); };
  EXPECT_TRUE(invalid(pull("")));
  answer = [](outbound::Request&) { return Reply(204, {{"ETag", kETag}}); };
  auto empty = pull("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Empty);

  // A failure document without an ETag is refused before its status is read.
  answer = [](outbound::Request&) {
    return Reply(401, {{"Content-Type", "application/json"}}, R"({"v":1,"code":"PROOF_INVALID"})");
  };
  EXPECT_TRUE(invalid(pull("")));
  answer = [](outbound::Request&) {
    return Reply(401, {{"Content-Type", "application/json"}, {"ETag", kETag}}, R"({"v":1,"code":"PROOF_INVALID"})");
  };
  auto proof = pull("");
  ASSERT_FALSE(proof);
  EXPECT_TRUE(Is(proof.error(), ErrAuthenticationRequired()));
  EXPECT_TRUE(ServiceFailureOf(proof.error()));

  // A blob of exactly 1 MiB is read (and judged by the contract); one byte more is not.
  auto sized = [](std::size_t n) {
    std::string blob = testing::Blob({1});
    blob.insert(blob.size() - 1, std::string(n - blob.size(), ' '));
    return blob;
  };
  answer = [&](outbound::Request&) {
    return Reply(200, {{"ETag", kETag}, {"Content-Type", "application/json"}}, sized(kMaxBlobBytes));
  };
  auto full = pull("");
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->Blob.size(), kMaxBlobBytes);
  answer = [&](outbound::Request&) {
    return Reply(200, {{"ETag", kETag}, {"Content-Type", "application/json"}}, sized(kMaxBlobBytes + 1));
  };
  EXPECT_TRUE(invalid(pull("")));

  // Ids not echoed; the authority changed during the exchange.
  answer = [](outbound::Request&) { return Reply(204, {{"ETag", kETag}, {"X-Kiv-Attempt-Id", "x"}}); };
  auto echo = pull("");
  ASSERT_FALSE(echo);
  EXPECT_TRUE(Is(echo.error(), ErrAuthenticationRequired()));
  answer = [](outbound::Request&) { return Reply(204, {{"ETag", kETag}}); };
  h.identity->ChangeEpochAfter(1, 2);
  auto changed = pull("");
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Is(changed.error(), ErrAuthenticationRequired()));
  EXPECT_TRUE(pull(""));  // the new epoch, unchanged across the exchange

  // A redirect and a 200 on push are unexpected statuses.
  answer = [](outbound::Request&) { return Reply(302, {{"ETag", kETag}, {"Location", "https://elsewhere/"}}); };
  auto moved = pull("");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), ErrTransportUnavailable()));
  answer = [](outbound::Request&) { return Reply(200, {{"ETag", kETag}}); };
  auto pushed = h.transport->Push(h.ctx(), testing::NewServiceID(), {kETag, 1}, AsBytes(testing::Blob({1})));
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(Is(pushed.error(), ErrTransportUnavailable()));
}

// Bad inputs and sessions send nothing.
TEST(SyncTransport, RefusedBeforeSending) {
  Harness h([](outbound::Request&) { return Reply(204, {{"ETag", kETag}}); });
  const std::string blob = testing::Blob({1});
  auto invalid = [](const Result<MutationResult>& r) { return !r && Is(r.error(), ErrInvalidResponse()); };
  EXPECT_TRUE(invalid(h.transport->Push(h.ctx(), "short", {kETag, 1}, AsBytes(blob))));
  EXPECT_TRUE(invalid(h.transport->Push(h.ctx(), testing::NewServiceID(), {"W/" + kETag, 1}, AsBytes(blob))));
  EXPECT_TRUE(invalid(h.transport->Push(h.ctx(), testing::NewServiceID(), {kETag, kMaxSafeInteger + 1}, AsBytes(blob))));
  EXPECT_TRUE(invalid(h.transport->Push(h.ctx(), testing::NewServiceID(), {kETag, 1}, ByteView())));
  EXPECT_TRUE(invalid(h.transport->Push(h.ctx(), testing::NewServiceID(), {kETag, 1}, AsBytes(testing::Blob({2, 2})))));
  EXPECT_FALSE(h.transport->Pull(h.ctx(), "not-an-etag"));
  EXPECT_TRUE(h.http->requests.empty());

  ActorSession s = h.identity->Get();
  std::vector<std::function<void(ActorSession&)>> breaks = {
      [](ActorSession& x) { x.Audience += "/"; },
      [](ActorSession& x) { x.AccountID = "11111111-2222-3333-4444-555555555555"; },
      [](ActorSession& x) { x.Token = "a\nb"; },
      [](ActorSession& x) { x.CredentialEpoch = 0; },
      [](ActorSession& x) { x.ActorID = "new"; },
      [](ActorSession& x) { x.Credential = nullptr; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    ActorSession bad = s;
    breaks[i](bad);
    h.identity->Set(bad);
    auto r = h.transport->Pull(h.ctx(), "");
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(Is(r.error(), ErrAuthenticationRequired())) << i;
  }
  EXPECT_TRUE(h.http->requests.empty());
}

TEST(SyncTokens, ConsumedOnce) {
  Harness h([](outbound::Request& r) {
    if (r.method == "GET") return Reply(204, {{"ETag", kETag2}});
    auto reply = Reply(204, {{"ETag", kETag2}, {"X-Kiv-Receipt-Id", testing::NewServiceID()}});
    reply.headers[0].second = "8";
    return reply;
  });
  auto pulled = h.transport->PullVerified(h.ctx(), "");
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pulled->snapshot.authority, responseAuthority{});
  auto first = ConsumePullResponse(pulled->token);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->AccountID, kAccount);
  EXPECT_EQ(first->CredentialEpoch, 1u);
  EXPECT_FALSE(ConsumePullResponse(pulled->token));
  class Foreign final : public VerifiedPullResponse {};
  EXPECT_FALSE(ConsumePullResponse(std::make_shared<Foreign>()));
  EXPECT_FALSE(ConsumePullResponse(nullptr));

  // The head pull after a verified push shows generation 7, below the push's 8.
  auto pushed = h.transport->PushVerified(h.ctx(), testing::NewServiceID(), {kETag, 7}, AsBytes(testing::Blob({1})));
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(Is(pushed.error(), ErrInvalidResponse()));
}

}  // namespace
}  // namespace kiv::clients::sync

namespace kiv::clients::sync {
namespace {

TEST(SyncConflicts, AbandonAndRepairRequests) {
  std::string generation = "7";
  unsigned status = 204;
  Harness h([&](outbound::Request&) {
    auto reply = Reply(status, {{"ETag", kETag2}, {"X-Kiv-Receipt-Id", testing::NewServiceID()}});
    reply.headers[0].second = generation;
    return reply;
  });
  const std::string conflict = testing::NewServiceID();
  const std::string digest(64, 'a');
  auto abandoned = h.transport->AbandonConflict(h.ctx(), testing::NewServiceID(), conflict, 6, digest);
  ASSERT_TRUE(abandoned) << abandoned.error().Text();
  EXPECT_EQ(abandoned->Generation, 7u);
  const outbound::Request& a = h.http->requests.back();
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.url, kAudience + "/conflicts/" + conflict + "/abandon");
  EXPECT_EQ(a.body, R"({"v":1,"baseGeneration":6,"repairSetDigest":")" + digest + "\"}");
  EXPECT_EQ(Header(a, "If-Match"), "");
  EXPECT_EQ(Header(a, "X-Kiv-Base-Generation"), "");
  EXPECT_EQ(Header(a, "Content-Type"), "application/json");

  const std::string blob = testing::Blob({1});
  auto repaired = h.transport->RepairConflict(h.ctx(), testing::NewServiceID(), conflict, {kETag, 6}, digest,
                                              AsBytes(blob));
  ASSERT_TRUE(repaired) << repaired.error().Text();
  const outbound::Request& r = h.http->requests.back();
  EXPECT_EQ(r.url, kAudience + "/conflicts/" + conflict + "/repair");
  EXPECT_EQ(Header(r, "If-Match"), kETag);
  EXPECT_EQ(Header(r, "X-Kiv-Base-Generation"), "6");
  EXPECT_EQ(Header(r, "X-Kiv-Repair-Set-Digest"), digest);
  EXPECT_EQ(r.body, blob);

  // Refused before sending: digests not of the form, an oversized blob.
  const std::size_t sent = h.http->requests.size();
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "A", std::string(64, 'g')}) {
    EXPECT_FALSE(h.transport->AbandonConflict(h.ctx(), testing::NewServiceID(), conflict, 6, bad)) << bad;
    EXPECT_FALSE(h.transport->RepairConflict(h.ctx(), testing::NewServiceID(), conflict, {kETag, 6}, bad,
                                             AsBytes(blob)));
  }
  std::string big = blob;
  big.insert(big.size() - 1, std::string(kMaxBlobBytes + 1 - big.size(), ' '));
  EXPECT_FALSE(h.transport->RepairConflict(h.ctx(), testing::NewServiceID(), conflict, {kETag, 6}, digest,
                                           AsBytes(big)));
  EXPECT_EQ(h.http->requests.size(), sent);

  // Settled as a push: a generation below the base, a 200.
  generation = "5";
  auto backwards = h.transport->AbandonConflict(h.ctx(), testing::NewServiceID(), conflict, 6, digest);
  ASSERT_FALSE(backwards);
  EXPECT_TRUE(Is(backwards.error(), ErrInvalidResponse()));
  generation = "7";
  status = 200;
  auto ok200 = h.transport->AbandonConflict(h.ctx(), testing::NewServiceID(), conflict, 6, digest);
  ASSERT_FALSE(ok200);
  EXPECT_TRUE(Is(ok200.error(), ErrTransportUnavailable()));
}

TEST(SyncConflicts, AbandonBodyRule) {
  const std::string d(64, 'b');
  EXPECT_TRUE(validConflictAbandonBody(R"({"v":1,"baseGeneration":0,"repairSetDigest":")" + d + "\"}"));
  EXPECT_FALSE(validConflictAbandonBody(R"({"v":2,"baseGeneration":0,"repairSetDigest":")" + d + "\"}"));
  EXPECT_FALSE(validConflictAbandonBody(R"({"v":1,"baseGeneration":9007199254740992,"repairSetDigest":")" + d + "\"}"));
  EXPECT_FALSE(validConflictAbandonBody(R"({"v":1,"baseGeneration":0})"));
  EXPECT_FALSE(validConflictAbandonBody(R"({"v":1,"baseGeneration":0,"repairSetDigest":")" + d + "\",\"x\":1}"));
}

}  // namespace
}  // namespace kiv::clients::sync

namespace kiv::clients::sync {
namespace {

TEST(SyncReceipts, LookupAndRules) {
  const std::string looked_up = testing::NewServiceID();
  const std::string digest(64, 'd');
  std::string body;
  std::string generation = "4";
  Harness h([&](outbound::Request&) {
    auto reply = Reply(200, {{"Content-Type", "application/json"}}, body);
    reply.headers[0].second = generation;
    return reply;
  });
  auto doc = [&](const std::string& outcome, const std::string& extra = "") {
    return R"({"v":1,"requestId":")" + looked_up + R"(","operation":"library.put","digest":")" + digest +
           R"(","outcome":)" + outcome + R"(,"generation":4)" + extra + "}";
  };
  body = doc(R"({"status":204})");
  auto r = h.transport->GetReceipt(h.ctx(), looked_up, "library.put", digest);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->OutcomeStatus, 204);
  EXPECT_EQ(r->Generation, 4u);
  const outbound::Request& sent = h.http->requests.back();
  EXPECT_EQ(sent.url, kAudience + "/receipts/" + looked_up);
  EXPECT_NE(Header(sent, "X-Kiv-Request-Id"), looked_up);
  EXPECT_EQ(Header(sent, "Content-Type"), "");

  struct Case {
    std::string body;
    std::string generation;
    bool ok;
  };
  const std::vector<Case> cases = {
      {doc(R"({"status":409,"code":"MERGE_CONFLICT"})", R"(,"conflictId":")" + testing::NewServiceID() + "\""), "4",
       true},
      {doc(R"({"status":204})", R"(,"etag":)" + std::string("\"\\\"AAAAAAAAAAAAAAAAAAAAAA\\\"\"")), "4", true},
      {doc(R"({"status":204})"), "5", false},
      {doc(R"({"status":409,"code":"merge"})"), "4", false},
      {doc(R"({"status":409,"code":")" + std::string(41, 'A') + "\"}"), "4", false},
      {doc(R"({"status":409,"code":"1A"})"), "4", false},
      {doc(R"({"status":600})"), "4", false},
      {doc(R"({"status":204,"x":1})"), "4", false},
      {doc(R"({"status":204})", R"(,"other":1)"), "4", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    body = cases[i].body;
    generation = cases[i].generation;
    auto got = h.transport->GetReceipt(h.ctx(), looked_up, "library.put", digest);
    EXPECT_EQ(static_cast<bool>(got), cases[i].ok) << i << ": " << (got ? "" : got.error().Text());
    if (!cases[i].ok && !got) {
      EXPECT_TRUE(Is(got.error(), ErrInvalidResponse())) << i;
    }
  }
  // Another operation or digest than asked: refused; an unknown operation is never sent.
  body = doc(R"({"status":204})");
  generation = "4";
  EXPECT_FALSE(h.transport->GetReceipt(h.ctx(), looked_up, "conflict.repair", digest));
  const std::size_t count = h.http->requests.size();
  EXPECT_FALSE(h.transport->GetReceipt(h.ctx(), looked_up, "library.get", digest));
  EXPECT_EQ(h.http->requests.size(), count);
}

TEST(SyncRestores, GrantAndGenerationCheck) {
  unsigned status = 201;
  std::string generation = "9";
  std::string body;
  Harness h([&](outbound::Request&) {
    auto reply = Reply(status, {{"Content-Type", "application/json"}}, body);
    reply.headers[0].second = generation;
    return reply;
  });
  RestoreAuthorizationRequest req{"tag", "t1", profile::Revision{"2026-03-01T09:15:00.250Z", 3, testing::NewServiceID()},
                                  9, std::string(64, 'e')};
  const std::string grant = testing::NewServiceID();
  body = R"({"v":1,"grantId":")" + grant + R"(","expiresAt":"2026-03-01T09:20:00.000Z"})";
  auto ok = h.transport->RequestRestore(h.ctx(), testing::NewServiceID(), req);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->GrantID, grant);
  EXPECT_EQ(h.http->requests.back().url, kAudience + "/restores");
  EXPECT_EQ(h.http->requests.back().body.find(R"({"v":1,"type":"tag","id":"t1","tombstoneRevision":{"wallTime":)"),
            0u);

  body = R"({"v":1,"grantId":")" + grant + R"(","expiresAt":"2026-03-01T09:20:00Z"})";
  EXPECT_FALSE(h.transport->RequestRestore(h.ctx(), testing::NewServiceID(), req));

  // A refusal whose generation is not the base: the generation rule comes first, whatever the status.
  status = 409;
  body = R"({"v":1,"code":"RESTORE_INVALID"})";
  auto refused = h.transport->RequestRestore(h.ctx(), testing::NewServiceID(), req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(ServiceFailureOf(refused.error()));
  EXPECT_TRUE(Is(refused.error(), ErrRevisionConflict()));
  generation = "10";
  auto moved = h.transport->RequestRestore(h.ctx(), testing::NewServiceID(), req);
  ASSERT_FALSE(moved);
  EXPECT_FALSE(ServiceFailureOf(moved.error()));
  EXPECT_TRUE(Is(moved.error(), ErrInvalidResponse()));

  // Input rules, nothing sent.
  const std::size_t count = h.http->requests.size();
  auto refused_input = [&](RestoreAuthorizationRequest r) {
    return !h.transport->RequestRestore(h.ctx(), testing::NewServiceID(), r);
  };
  RestoreAuthorizationRequest bad = req;
  bad.RecordType = "note";
  EXPECT_TRUE(refused_input(bad));
  bad = req;
  bad.ID = std::string(256, 'x');
  EXPECT_TRUE(refused_input(bad));
  bad.ID = "a\nb";
  EXPECT_TRUE(refused_input(bad));
  bad.ID = "\xff";
  EXPECT_TRUE(refused_input(bad));
  bad = req;
  bad.TombstoneRevision.ActorID = "actor";
  EXPECT_TRUE(refused_input(bad));
  bad = req;
  bad.NewDocumentDigest = std::string(64, 'E');
  EXPECT_TRUE(refused_input(bad));
  EXPECT_EQ(h.http->requests.size(), count);
  // 255 bytes is a valid id.
  bad = req;
  bad.ID = std::string(255, 'x');
  status = 201;
  generation = "9";
  body = R"({"v":1,"grantId":")" + grant + R"(","expiresAt":"2026-03-01T09:20:00.000Z"})";
  EXPECT_TRUE(h.transport->RequestRestore(h.ctx(), testing::NewServiceID(), bad));
}

}  // namespace
}  // namespace kiv::clients::sync

namespace kiv::clients::sync {
namespace {

TEST(SyncStaging, AuthorityFollowsTheAnchorAndTheSession) {
  bool policy = true;
  Harness* self = nullptr;
  Harness h([&](outbound::Request&) {
    std::vector<outbound::Header> extra = {{"ETag", kETag},
                                           {"X-Kiv-Server-Time", FormatTimestamp(self->clock.Now())}};
    if (policy) extra.emplace_back("X-Kiv-Sync-Policy", "record-lww-v2");
    return Reply(204, extra);
  });
  self = &h;
  // No pull yet: refused.
  EXPECT_FALSE(h.transport->DeviceStagingAuthority(h.ctx()));
  ASSERT_TRUE(h.transport->Pull(h.ctx(), ""));
  auto authority = h.transport->DeviceStagingAuthority(h.ctx());
  ASSERT_TRUE(authority);
  auto facts = InspectDeviceStagingAuthority(*authority);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->AccountID, kAccount);
  EXPECT_EQ(facts->CredentialEpoch, 1u);
  EXPECT_EQ(facts->EffectiveNow, h.clock.Now());

  // Any further anchoring answer invalidates it.
  ASSERT_TRUE(h.transport->Pull(h.ctx(), ""));
  auto stale = InspectDeviceStagingAuthority(*authority);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrAuthenticationRequired()));
  // So does an anchor older than 60 s.
  auto fresh = h.transport->DeviceStagingAuthority(h.ctx());
  ASSERT_TRUE(fresh);
  h.clock.Advance(std::chrono::seconds(61));
  EXPECT_FALSE(InspectDeviceStagingAuthority(*fresh));
  EXPECT_FALSE(h.transport->DeviceStagingAuthority(h.ctx()));

  // A session with another credential epoch than the pull's: refused.
  ASSERT_TRUE(h.transport->Pull(h.ctx(), ""));
  ActorSession s = h.identity->Get();
  s.CredentialEpoch = 2;
  h.identity->Set(s);
  EXPECT_FALSE(h.transport->DeviceStagingAuthority(h.ctx()));
  // A pull whose answer lacked the policy: refused.
  ASSERT_TRUE(h.transport->Pull(h.ctx(), ""));
  ASSERT_TRUE(h.transport->DeviceStagingAuthority(h.ctx()));
  policy = false;
  ASSERT_TRUE(h.transport->Pull(h.ctx(), ""));
  EXPECT_FALSE(h.transport->DeviceStagingAuthority(h.ctx()));
  // A context that ended; a foreign value.
  policy = true;
  ASSERT_TRUE(h.transport->Pull(h.ctx(), ""));
  auto cancelled = WithCancel(h.ctx());
  auto held = h.transport->DeviceStagingAuthority(cancelled.first);
  ASSERT_TRUE(held);
  cancelled.second();
  EXPECT_FALSE(InspectDeviceStagingAuthority(*held));
  class Foreign final : public NativeDeviceStagingAuthority {};
  EXPECT_FALSE(InspectDeviceStagingAuthority(std::make_shared<Foreign>()));
}

}  // namespace
}  // namespace kiv::clients::sync

namespace kiv::clients::sync {
namespace {

class RecordingSink final : public testing::TestEnrollmentIdentity, public EnrollmentCompletionSink {
 public:
  using TestEnrollmentIdentity::TestEnrollmentIdentity;
  Status EnrollmentValidated(const Context&, const ActorEnrollmentResult& result,
                             const std::shared_ptr<ValidatedEnrollmentCompletion>& completion) override {
    consumed = ConsumeEnrollmentCompletion(result, completion);
    return refuse ? Fail(Error::New("refused")) : Ok();
  }
  bool consumed = false;
  bool refuse = false;
};

TEST(SyncActors, EnrolmentRequestsAndAnswers) {
  std::string body;
  unsigned status = 201;
  Harness h([&](outbound::Request&) {
    auto reply = Reply(status, {{"Content-Type", "application/json"}}, body);
    reply.headers[0].second = "7";
    return reply;
  });
  auto credential = std::make_shared<TestCredential>();
  auto identity = std::make_shared<testing::TestEnrollmentIdentity>(
      EnrollmentSession{"tok", kAccount, "2", kAudience, credential});
  const std::string actor = testing::NewServiceID();
  auto answer = [&](const std::string& epoch, const std::string& max) {
    return R"({"v":1,"actorId":")" + actor + R"(","credentialEpoch":)" + epoch + R"(,"headGeneration":7,"maxRevision":)" +
           max + "}";
  };
  body = answer("1", "null");
  auto enrolled = h.transport->EnrollActor(h.ctx(), identity);
  ASSERT_TRUE(enrolled) << enrolled.error().Text();
  EXPECT_EQ(enrolled->ActorID, actor);
  EXPECT_FALSE(enrolled->MaxRevision);
  const outbound::Request& sent = h.http->requests.back();
  EXPECT_EQ(sent.url, kAudience + "/actors/enroll");
  EXPECT_EQ(Header(sent, "X-Kiv-Actor"), "new");
  EXPECT_EQ(Header(sent, "X-Kiv-Credential-Epoch"), "0");
  Bytes key = *credential->PublicKey(h.ctx());
  EXPECT_EQ(sent.body, R"({"v":1,"publicKey":")" + encoding::Base64UrlEncode(key) + "\"}");

  // Completion: a changed result is refused and leaves it for the right one.
  ActorEnrollmentResult changed = *enrolled;
  changed.ConfigEpoch += 1;
  EXPECT_FALSE(ConsumeEnrollmentCompletion(changed, enrolled->completion));
  EXPECT_FALSE(ConsumeRecoveryEnrollment(*enrolled, enrolled->completion, actor));  // not a recovery
  EXPECT_TRUE(ConsumeEnrollmentCompletion(*enrolled, enrolled->completion));
  EXPECT_FALSE(ConsumeEnrollmentCompletion(*enrolled, enrolled->completion));

  // Recovery: the retired id between "v" and "publicKey", and a transition used once.
  const std::string retired = testing::NewServiceID();
  auto recovered = h.transport->RecoverActor(h.ctx(), identity, retired);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(h.http->requests.back().body.find(R"({"v":1,"replacesActorId":")" + retired + R"(","publicKey":)"), 0u);
  EXPECT_FALSE(ConsumeRecoveryEnrollment(*recovered, recovered->completion, ""));
  auto transition = ConsumeRecoveryEnrollment(*recovered, recovered->completion, retired);
  ASSERT_TRUE(transition);
  EXPECT_EQ(transition->Retired(), retired);
  EXPECT_EQ(transition->Replacement(), actor);
  EXPECT_TRUE(transition->Use());
  EXPECT_FALSE(transition->Use());

  // Answers refused.
  for (const std::string& bad : {answer("0", "null"), answer("1", R"({"wallTime":"2026-03-01T09:15:00Z","counter":1,"actorId":")" + actor + "\"}"),
                                 answer("1", R"({"wallTime":"2026-03-01T09:15:00.000Z","counter":1,"actorId":")" + actor + R"(","x":1})")}) {
    body = bad;
    auto r = h.transport->EnrollActor(h.ctx(), identity);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrInvalidResponse())) << bad;
  }
  body = answer("1", R"({"wallTime":"2026-03-01T09:15:00.000Z","counter":1,"actorId":")" + actor + "\"}");
  auto with_max = h.transport->EnrollActor(h.ctx(), identity);
  ASSERT_TRUE(with_max);
  ASSERT_TRUE(with_max->MaxRevision);
  status = 200;
  auto wrong_status = h.transport->EnrollActor(h.ctx(), identity);
  ASSERT_FALSE(wrong_status);
  EXPECT_TRUE(Is(wrong_status.error(), ErrTransportUnavailable()));

  // A login epoch of 257 bytes is refused before sending; an actor session may carry one.
  const std::size_t count = h.http->requests.size();
  auto long_epoch = std::make_shared<testing::TestEnrollmentIdentity>(
      EnrollmentSession{"tok", kAccount, std::string(257, '1'), kAudience, credential});
  auto refused = h.transport->EnrollActor(h.ctx(), long_epoch);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrAuthenticationRequired()));
  EXPECT_EQ(h.http->requests.size(), count);

  // The sink consumes the completion before the result returns; its refusal fails the enrolment.
  status = 201;
  body = answer("1", "null");
  auto sink = std::make_shared<RecordingSink>(EnrollmentSession{"tok", kAccount, "2", kAudience, credential});
  ASSERT_TRUE(h.transport->EnrollActor(h.ctx(), sink));
  EXPECT_TRUE(sink->consumed);
  sink->refuse = true;
  auto sink_refused = h.transport->EnrollActor(h.ctx(), sink);
  ASSERT_FALSE(sink_refused);
  EXPECT_TRUE(Is(sink_refused.error(), ErrAuthenticationRequired()));
}

TEST(SyncActors, Revocation) {
  std::string body;
  Harness h([&](outbound::Request&) { return Reply(200, {{"Content-Type", "application/json"}}, body); });
  const std::string own = h.identity->Get().ActorID;  // at credential epoch 1
  const std::string other = testing::NewServiceID();
  auto answer = [](const std::string& id, const std::string& epoch, const std::string& revoked) {
    return R"({"v":1,"actorId":")" + id + R"(","credentialEpoch":)" + epoch + R"(,"revoked":)" + revoked + "}";
  };
  body = answer(other, "1", "true");
  auto r = h.transport->RevokeActor(h.ctx(), other);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ActorID, other);
  EXPECT_EQ(h.http->requests.back().body, R"({"v":1,"actorId":")" + other + "\"}");
  // One's own actor at an epoch not above the session's is refused.
  body = answer(own, "1", "true");
  EXPECT_FALSE(h.transport->RevokeActor(h.ctx(), own));
  body = answer(own, "2", "true");
  EXPECT_TRUE(h.transport->RevokeActor(h.ctx(), own));
  body = answer(other, "1", "false");
  EXPECT_FALSE(h.transport->RevokeActor(h.ctx(), other));
  body = answer(testing::NewServiceID(), "1", "true");
  EXPECT_FALSE(h.transport->RevokeActor(h.ctx(), other));
}

}  // namespace
}  // namespace kiv::clients::sync
