#include "p2p/updatefeed/https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/policy.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"
#include "p2p/updatefeed/fixture_testing.h"

namespace kiv::p2p::updatefeed {
namespace {

using outbound::testing::TestPKI;
using testing::UpdateService;

constexpr char kKey[] = "feed-read-key";
const Target kStable{"kiv-host", "stable", "windows", "amd64"};
const std::string kFeedPath = "/updates/v1/stable/kiv-host/windows/amd64/feed.json";

std::string Text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

struct Harness {
  TestPKI pki;
  TestPKI::Leaf leaf = pki.Issue({"updates.test"}, {"127.0.0.1", "127.0.0.2"});
  UpdateService service{leaf, kKey};
  std::string token = kKey;
  int token_calls = 0;
  bool token_fails = false;

  std::unique_ptr<HTTPSMetadata> Make(HTTPSSettings settings = {}) {
    if (settings.base.empty()) settings.base = service.Base();
    if (!settings.roots) settings.roots = outbound::RootSet{pki.ca_pem()};
    if (!settings.proxy) settings.proxy = outbound::Policy();
    Result<std::unique_ptr<HTTPSMetadata>> made = HTTPSMetadata::New(
        [this](const Context&) -> Result<Secret> {
          ++token_calls;
          if (token_fails) return Fail(Error::New("no credential enrolled"));
          return Secret(AsBytes(token));
        },
        std::move(settings));
    EXPECT_TRUE(made) << made.error().Text();
    return std::move(*made);
  }
};

TEST(HTTPSMetadata, NewNeedsATokenFunctionAndAnHTTPSOrigin) {
  for (const std::string base : {"http://127.0.0.1:1", "https://", "https://h/path", "https://u@h", "ftp://h"}) {
    Result<std::unique_ptr<HTTPSMetadata>> made =
        HTTPSMetadata::New([](const Context&) -> Result<Secret> { return Secret(AsBytes("k")); },
                           HTTPSSettings{.base = base, .proxy = outbound::Policy()});
    ASSERT_FALSE(made) << base;
    EXPECT_TRUE(Is(made.error(), ErrMetadataAuthentication())) << base;
  }
  Result<std::unique_ptr<HTTPSMetadata>> none =
      HTTPSMetadata::New(nullptr, HTTPSSettings{.base = "https://h", .proxy = outbound::Policy()});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrMetadataAuthentication()));
}

TEST(HTTPSMetadata, OpenFetchesTheStreamsFeedWithItsHeaders) {
  Harness h;
  h.service.Publish(kFeedPath, "the feed body");
  std::unique_ptr<HTTPSMetadata> m = h.Make();
  Result<Bytes> body = m->Open(Context::Background(), kStable, 262145);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(Text(*body), "the feed body");
  std::vector<UpdateService::Seen> seen = h.service.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, kFeedPath);
  EXPECT_EQ(seen[0].headers["ocp-apim-subscription-key"], kKey);
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_EQ(seen[0].headers["cache-control"], "no-store");
  EXPECT_EQ(seen[0].headers.count("accept-encoding"), 0u);
}

TEST(HTTPSMetadata, OpenRefusals) {
  struct Case {
    std::string what;
    std::function<void(Harness&)> arrange;
    size_t requests;  // requests the service saw
  };
  const std::vector<Case> cases = {
      {"301", [](Harness& h) { h.service.SetReply(kFeedPath, {.status = 301, .location = "https://127.0.0.2/"}); }, 1},
      {"302", [](Harness& h) { h.service.SetReply(kFeedPath, {.status = 302, .location = "https://127.0.0.2/"}); }, 1},
      {"gzip encoding", [](Harness& h) { h.service.SetReply(kFeedPath, {.content_encoding = "gzip"}); }, 1},
      {"identity, then gzip in a second field",
       [](Harness& h) {
         h.service.SetReply(kFeedPath, {.content_encoding = "identity", .second_encoding = "gzip"});
       },
       1},
      {"declared 262,145 bytes", [](Harness& h) { h.service.SetReply(kFeedPath, {.content_length = "262145"}); }, 1},
      {"a wrong credential", [](Harness& h) { h.token = "another-key"; }, 1},
      {"an empty credential", [](Harness& h) { h.token.clear(); }, 0},
      {"no credential", [](Harness& h) { h.token_fails = true; }, 0},
      {"not found", [](Harness& h) { h.service.SetReply(kFeedPath, {.status = 404}); }, 1},
      {"a 16 KiB header", [](Harness& h) { h.service.SetReply(kFeedPath, {.header_pad = 16384}); }, 1},
  };
  for (const Case& c : cases) {
    Harness h;
    h.service.Publish(kFeedPath, "{}");
    c.arrange(h);
    std::unique_ptr<HTTPSMetadata> m = h.Make();
    Result<Bytes> body = m->Open(Context::Background(), kStable, 262145);
    ASSERT_FALSE(body) << c.what;
    EXPECT_TRUE(Is(body.error(), ErrMetadataAuthentication())) << c.what << ": " << body.error().Text();
    EXPECT_EQ(h.service.Requests().size(), c.requests) << c.what;
  }
}

TEST(HTTPSMetadata, TheIdentityEncodingIsNoEncoding) {
  Harness h;
  h.service.Publish(kFeedPath, "plain");
  h.service.SetReply(kFeedPath, {.content_encoding = "identity"});
  std::unique_ptr<HTTPSMetadata> m = h.Make();
  Result<Bytes> body = m->Open(Context::Background(), kStable, 262145);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(Text(*body), "plain");
}

TEST(HTTPSMetadata, ARedirectToAnotherHostIsNeverFollowed) {
  Harness h;
  UpdateService other(h.leaf, kKey, "127.0.0.2");
  other.Publish(kFeedPath, "{}");
  h.service.SetReply(kFeedPath, {.status = 302, .location = other.Base() + kFeedPath});
  std::unique_ptr<HTTPSMetadata> m = h.Make();
  Result<Bytes> body = m->Open(Context::Background(), kStable, 262145);
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), ErrMetadataAuthentication()));
  EXPECT_EQ(h.service.Requests().size(), 1u);
  EXPECT_EQ(other.Requests().size(), 0u);
}

TEST(HTTPSMetadata, AServerOfAnotherAuthorityIsRefused) {
  Harness h;
  h.service.Publish(kFeedPath, "{}");
  TestPKI stranger;
  std::unique_ptr<HTTPSMetadata> m = h.Make({.roots = outbound::RootSet{stranger.ca_pem()}});
  Result<Bytes> body = m->Open(Context::Background(), kStable, 262145);
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), ErrMetadataAuthentication()));
  EXPECT_EQ(h.service.Requests().size(), 0u);
  // A certificate that does not name the host is refused as well.
  TestPKI::Leaf misnamed = h.pki.Issue({"other.test"}, {"127.0.0.3"});
  UpdateService wrong_name(misnamed, kKey);
  wrong_name.Publish(kFeedPath, "{}");
  std::unique_ptr<HTTPSMetadata> m2 = h.Make({.base = wrong_name.Base()});
  Result<Bytes> refused = m2->Open(Context::Background(), kStable, 262145);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrMetadataAuthentication()));
  EXPECT_EQ(wrong_name.Requests().size(), 0u);
}

TEST(HTTPSMetadata, AnInvalidTargetSendsNothing) {
  Harness h;
  std::unique_ptr<HTTPSMetadata> m = h.Make();
  for (const Target& t : {Target{"kiv-host", "nightly", "windows", "amd64"}, Target{"other", "beta", "windows", "amd64"},
                          Target{"kiv-host", "beta", "linux", "amd64"}, Target{"kiv-host", "beta", "windows", "arm64"}}) {
    Result<Bytes> body = m->Open(Context::Background(), t, 262145);
    ASSERT_FALSE(body);
    EXPECT_TRUE(Is(body.error(), ErrMetadataAuthentication()));
  }
  EXPECT_EQ(h.token_calls, 0);
  EXPECT_EQ(h.service.Requests().size(), 0u);
}

TEST(HTTPSMetadata, AnUndeclaredLengthIsBoundedByTheReader) {
  Harness h;
  h.service.Publish(kFeedPath, std::string(300000, 'x'));
  h.service.SetReply(kFeedPath, {.undeclared = true});
  std::unique_ptr<HTTPSMetadata> m = h.Make();
  Result<Bytes> body = m->Open(Context::Background(), kStable, 262145);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->size(), 262145u);
  // A declared 262,144 bytes is read whole.
  h.service.Publish(kFeedPath, std::string(262144, 'y'));
  h.service.SetReply(kFeedPath, {});
  Result<Bytes> full = m->Open(Context::Background(), kStable, 262145);
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->size(), 262144u);
}

TEST(HTTPSMetadata, TheEnvironmentsProxyCarriesTheRequest) {
  Harness h;
  h.service.Publish(kFeedPath, "through the proxy");
  outbound::testing::FixtureProxy proxy("127.0.0.1");
  proxy.Map("updates.test:443", "127.0.0.1:" + std::to_string(h.service.port()));
  outbound::PolicyOptions options;
  options.HTTPSProxy = "http://" + proxy.Address();
  Result<outbound::Policy> policy = outbound::Policy::New(options);
  ASSERT_TRUE(policy) << policy.error().Text();
  std::unique_ptr<HTTPSMetadata> m = h.Make({.base = "https://updates.test", .proxy = *policy});
  Result<Bytes> body = m->Open(Context::Background(), kStable, 262145);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(Text(*body), "through the proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_NE(proxy.Requests()[0].find("CONNECT updates.test:443"), std::string::npos) << proxy.Requests()[0];
}

// Sets the process's proxy variables for one test and puts back what was there.
class ProxyEnvironment {
 public:
  ProxyEnvironment(const std::string& https_proxy, const std::string& no_proxy) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v != nullptr ? std::optional<std::string>(v) : std::nullopt});
      ::unsetenv(name);
    }
    ::setenv("HTTPS_PROXY", https_proxy.c_str(), 1);
    if (!no_proxy.empty()) ::setenv("NO_PROXY", no_proxy.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(HTTPSMetadata, WithoutAPolicyTheProxyVariablesChooseTinyproxy) {
  constexpr const char* kProxyIP = "127.0.55.3";
  Harness h;
  h.service.Publish(kFeedPath, "through tinyproxy");
  // tinyproxy checks the credentials and chains the tunnel to the fixture proxy, which resolves
  // the service's test name to its loopback address.
  outbound::testing::FixtureProxy names(kProxyIP);
  names.Map("updates.test:443", "127.0.0.1:" + std::to_string(h.service.port()));
  const uint16_t port = outbound::testing::FreePort(kProxyIP);
  auto tinyproxy =
      outbound::testing::StartTinyproxy(kProxyIP, port, "feeduser", "feed-pass-55", names.Address(), h.pki.dir());
  const std::string proxy_at = std::string(kProxyIP) + ":" + std::to_string(port);

  struct Case {
    std::string what;
    std::string https_proxy, no_proxy;
    bool through;  // the body arrives through the proxy
  };
  const std::vector<Case> cases = {
      {"credentials in the variable", "http://feeduser:feed-pass-55@" + proxy_at, "", true},
      {"no credentials: tinyproxy asks for them", "http://" + proxy_at, "", false},
      {"the name excluded: no proxy, and the test name resolves nowhere",
       "http://feeduser:feed-pass-55@" + proxy_at, "updates.test", false},
  };
  for (const Case& c : cases) {
    const size_t asked = names.Requests().size();
    ProxyEnvironment environment(c.https_proxy, c.no_proxy);
    Result<std::unique_ptr<HTTPSMetadata>> made = HTTPSMetadata::New(
        [](const Context&) -> Result<Secret> { return Secret(AsBytes(std::string(kKey))); },
        HTTPSSettings{.base = "https://updates.test", .roots = outbound::RootSet{h.pki.ca_pem()}});
    ASSERT_TRUE(made) << c.what << ": " << made.error().Text();
    Result<Bytes> body = (*made)->Open(Context::Background(), kStable, 262145);
    if (c.through) {
      ASSERT_TRUE(body) << c.what << ": " << body.error().Text();
      EXPECT_EQ(Text(*body), "through tinyproxy") << c.what;
      ASSERT_EQ(names.Requests().size(), asked + 1) << c.what;
      EXPECT_EQ(names.Requests().back().rfind("CONNECT updates.test:443 ", 0), 0u) << names.Requests().back();
    } else {
      ASSERT_FALSE(body) << c.what;
      EXPECT_TRUE(Is(body.error(), ErrMetadataAuthentication())) << c.what << ": " << body.error().Text();
      EXPECT_EQ(names.Requests().size(), asked) << c.what;
    }
  }
  // A variable that names no usable proxy makes the transport refuse to start.
  ProxyEnvironment broken("socks5://" + proxy_at, "");
  Result<std::unique_ptr<HTTPSMetadata>> refused = HTTPSMetadata::New(
      [](const Context&) -> Result<Secret> { return Secret(AsBytes(std::string(kKey))); },
      HTTPSSettings{.base = "https://updates.test", .roots = outbound::RootSet{h.pki.ca_pem()}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrMetadataAuthentication())) << refused.error().Text();
}

struct Collected {
  std::string bytes;
  ArtifactWriter writer() {
    return [this](ByteView b) {
      bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
      return Ok();
    };
  }
};

TEST(DownloadArtifact, StreamsTheArtifactIntoTheWriter) {
  Harness h;
  const std::string content(200000, 'a');
  Artifact a = h.service.PublishArtifact("kiv-host.msi", content);
  std::unique_ptr<HTTPSMetadata> m = h.Make();
  Collected out;
  ASSERT_TRUE(m->DownloadArtifact(Context::Background(), a, a.size, out.writer()));  // a size equal to the limit
  EXPECT_EQ(out.bytes, content);
  std::vector<UpdateService::Seen> seen = h.service.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, a.path);
  EXPECT_EQ(seen[0].headers["accept"], "application/octet-stream");
  EXPECT_EQ(seen[0].headers["cache-control"], "no-store");
  EXPECT_EQ(seen[0].headers["ocp-apim-subscription-key"], kKey);
}

TEST(DownloadArtifact, RefusedBeforeAnyRequest) {
  Harness h;
  Artifact good = h.service.PublishArtifact("kiv-host.msi", "abc");
  struct Case {
    std::string what;
    Artifact artifact;
    int64_t limit;
  };
  const std::vector<Case> cases = {
      {"an .exe", {testing::ArtifactPath(good.sha256, "kiv-host.exe"), 3, good.sha256}, 10},
      {"a subfolder", {testing::ArtifactPath(good.sha256, "sub/kiv-host.msi"), 3, good.sha256}, 10},
      {"another digest segment", {testing::ArtifactPath(std::string(64, 'a'), "kiv-host.msi"), 3, good.sha256}, 10},
      {"an upper-case digest", {good.path, 3, std::string(64, 'A')}, 10},
      {"size above the limit", good, 2},
      {"size 0", {good.path, 0, good.sha256}, 10},
      {"limit 0", good, 0},
  };
  std::unique_ptr<HTTPSMetadata> m = h.Make();
  for (const Case& c : cases) {
    Collected out;
    Status s = m->DownloadArtifact(Context::Background(), c.artifact, c.limit, out.writer());
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(Is(s.error(), ErrPackageMismatch())) << c.what << ": " << s.error().Text();
  }
  Status no_writer = m->DownloadArtifact(Context::Background(), good, 10, nullptr);
  ASSERT_FALSE(no_writer);
  EXPECT_TRUE(Is(no_writer.error(), ErrPackageMismatch()));
  EXPECT_EQ(h.service.Requests().size(), 0u);
  EXPECT_EQ(h.token_calls, 0);
}

TEST(DownloadArtifact, RepliesAndBodiesThatDoNotMatch) {
  const std::string content = "the artifact's bytes";
  struct Case {
    std::string what;
    UpdateService::Reply reply;
    std::string served;  // the body the service holds under the path
    const Error& want;
    size_t written;  // bytes that reached the writer
  };
  const std::vector<Case> cases = {
      {"declares another length", {.content_length = std::to_string(content.size() + 1)}, content + "x",
       ErrMetadataAuthentication(), 0},
      {"one byte more, undeclared", {.undeclared = true}, content + "xyz", ErrPackageMismatch(), content.size() + 1},
      {"one byte less, undeclared", {.undeclared = true}, content.substr(1), ErrPackageMismatch(), content.size() - 1},
      {"the right length, another content", {}, std::string(content.size(), 'z'), ErrPackageMismatch(),
       content.size()},
      {"gzip encoding", {.content_encoding = "gzip"}, content, ErrMetadataAuthentication(), 0},
      {"a redirect", {.status = 302, .location = "https://127.0.0.2/x"}, content, ErrMetadataAuthentication(), 0},
  };
  for (const Case& c : cases) {
    Harness h;
    Artifact a = h.service.PublishArtifact("kiv-host.msi", content);
    h.service.Publish(a.path, c.served);
    h.service.SetReply(a.path, c.reply);
    std::unique_ptr<HTTPSMetadata> m = h.Make();
    Collected out;
    Status s = m->DownloadArtifact(Context::Background(), a, 1 << 20, out.writer());
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(Is(s.error(), c.want)) << c.what << ": " << s.error().Text();
    EXPECT_EQ(out.bytes.size(), c.written) << c.what;
  }
}

// An artifact of several of the transport's pieces (256 KiB), the next read while the writer
// takes one (the writer is slow, so that read has completed by then): the digest and the count
// cover every piece in order, so a change in the first or the last byte, or one byte more, is a
// mismatch, and the artifact as published arrives whole.
TEST(DownloadArtifact, AnArtifactOfManyPiecesIsCheckedToItsLastByte) {
  std::string content(1'048'576 + 1, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + i / 997) & 0xff);
  std::string first = content, last = content;
  first.front() = static_cast<char>(first.front() ^ 1);
  last.back() = static_cast<char>(last.back() ^ 1);
  struct Case {
    std::string what;
    std::string served;
    UpdateService::Reply reply;
    bool accepted;
    size_t written;
  };
  const std::vector<Case> cases = {
      {"as published", content, {}, true, content.size()},
      {"its first byte changed", first, {}, false, content.size()},
      {"its last byte changed", last, {}, false, content.size()},
      {"one byte more, undeclared", content + "x", {.undeclared = true}, false, content.size() + 1},
  };
  for (const Case& c : cases) {
    Harness h;
    Artifact a = h.service.PublishArtifact("kiv-connect.zip", content);
    h.service.Publish(a.path, c.served);
    h.service.SetReply(a.path, c.reply);
    std::unique_ptr<HTTPSMetadata> m = h.Make();
    Collected out;
    ArtifactWriter collect = out.writer();
    Status s = m->DownloadArtifact(Context::Background(), a, 1 << 30, [&](ByteView b) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return collect(b);
    });
    EXPECT_EQ(out.bytes.size(), c.written) << c.what;
    if (c.accepted) {
      ASSERT_TRUE(s) << c.what << ": " << s.error().Text();
      EXPECT_TRUE(out.bytes == content) << c.what;
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_TRUE(Is(s.error(), ErrPackageMismatch())) << c.what << ": " << s.error().Text();
    }
  }
}

// A chunked reply's size line and trailer are read into the connection's buffer whole before
// they can be parsed: a hostile server's endless line must end the request at a bound, on the
// streaming reads of both requests and on the transport's reads that keep the body.
TEST(HTTPSMetadata, ChunkedLinesAreBounded) {
  Harness h;
  const std::string content(70000, 'c');
  h.service.Publish(kFeedPath, content);
  Artifact a = h.service.PublishArtifact("kiv-host.msi", content);
  std::unique_ptr<HTTPSMetadata> m = h.Make();
  outbound::StdTransport::Settings plain_settings;
  plain_settings.tls = outbound::TLSSettings{.roots = outbound::RootSet{h.pki.ca_pem()}};
  outbound::StdTransport plain(plain_settings);
  struct Case {
    const char* name;
    UpdateService::Reply reply;
    bool accepted;
  };
  const size_t huge = size_t{4} << 20;
  const std::vector<Case> cases = {
      {"plain chunks", {.chunked = true}, true},
      {"an extension of 1 KiB", {.chunked = true, .chunk_extension = 1024}, true},
      {"a size line of 4 MiB", {.chunked = true, .chunk_extension = huge}, false},
      {"a trailer of 4 MiB", {.chunked = true, .chunk_trailer = huge}, false},
      {"a trailer field longer than a field can hold", {.chunked = true, .chunk_trailer = 70000}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.service.SetReply(kFeedPath, c.reply);
    h.service.SetReply(a.path, c.reply);
    Result<Bytes> feed = m->Open(Context::Background(), kStable, 262145);
    EXPECT_EQ(feed.has_value(), c.accepted) << (feed ? "" : feed.error().Text());
    if (feed && c.accepted) {
      EXPECT_EQ(Text(*feed), content);
    }
    Collected out;
    Status got = m->DownloadArtifact(Context::Background(), a, 1 << 20, out.writer());
    EXPECT_EQ(got.has_value(), c.accepted) << (got ? "" : got.error().Text());
    outbound::Request request;
    request.url = h.service.Base() + kFeedPath;
    request.headers = {{"Ocp-Apim-Subscription-Key", kKey}};
    Result<outbound::Response> kept = plain.RoundTrip(Context::Background(), request);
    EXPECT_EQ(kept.has_value(), c.accepted) << (kept ? "" : kept.error().Text());
    if (kept && c.accepted) {
      EXPECT_EQ(kept->body, content);
    }
  }
}

TEST(DownloadArtifact, ACutBodyAndAFailingWriterFailWithTheirOwnErrors) {
  Harness h;
  const std::string content(100000, 'q');
  Artifact a = h.service.PublishArtifact("kiv-host.msi", content);
  h.service.SetReply(a.path, {.cut_after = 5000});
  std::unique_ptr<HTTPSMetadata> m = h.Make();
  Collected out;
  Status cut = m->DownloadArtifact(Context::Background(), a, 1 << 20, out.writer());
  ASSERT_FALSE(cut);
  EXPECT_FALSE(Is(cut.error(), ErrMetadataAuthentication())) << cut.error().Text();
  EXPECT_LE(out.bytes.size(), 5000u);

  h.service.SetReply(a.path, {});
  static const Error disk_full = Error::New("disk full");
  size_t calls = 0;
  Status failed = m->DownloadArtifact(Context::Background(), a, 1 << 20, [&calls](ByteView) {
    ++calls;
    return Fail(disk_full);
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), disk_full)) << failed.error().Text();
  EXPECT_EQ(calls, 1u);
}

// Waits (real time, bounded) until exactly n timers of the clock are pending.
bool PendingExactly(const FakeClock& clock, size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (clock.PendingTimers() != n) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << clock.PendingTimers() << " timers pending";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(DownloadArtifact, ASlowServerEndsAtItsLimitOnTheClock) {
  struct Case {
    std::string what;
    bool feed;
    UpdateService::Reply reply;
    size_t timers;  // pending once the request was read: the request's limit, and the header's
    Duration before, limit;
    const Error& want;
    // The body cases wait for the header without a limit of their own: the service reads the
    // request before the client's header wait begins, so a 10 s wait could begin while the clock
    // is being moved past it.
    Duration header_timeout;
  };
  const Duration unbounded = std::chrono::hours(1);
  for (const Case& c : {Case{"artifact body", false, {.hold = true}, 1, std::chrono::seconds(119),
                             std::chrono::seconds(1), DeadlineExceeded(), unbounded},
                        Case{"feed body", true, {.hold = true}, 1, std::chrono::seconds(29), std::chrono::seconds(1),
                             DeadlineExceeded(), unbounded},
                        Case{"feed header", true, {.hold_header = true}, 2, std::chrono::seconds(9),
                             std::chrono::seconds(1), ErrMetadataAuthentication(), std::chrono::seconds(10)}}) {
    Harness h;
    Artifact a = h.service.PublishArtifact("kiv-host.msi", "slow bytes");
    h.service.Publish(kFeedPath, "slow feed");
    h.service.SetReply(c.feed ? kFeedPath : a.path, c.reply);
    std::unique_ptr<HTTPSMetadata> m = h.Make(HTTPSSettings{.response_header_timeout = c.header_timeout});
    FakeClock clock;
    Context ctx = Context::Background(clock);
    std::future<Status> done = std::async(std::launch::async, [&]() -> Status {
      if (c.feed) {
        Result<Bytes> body = m->Open(ctx, kStable, 262145);
        return body ? Ok() : Status(Fail(body.error()));
      }
      Collected out;
      return m->DownloadArtifact(ctx, a, 100, out.writer());
    });
    // A failed assertion must not leave the request blocking the future's end.
    struct Unblock {
      FakeClock& clock;
      UpdateService& service;
      std::future<Status>& done;
      ~Unblock() {
        if (done.valid() && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          service.Release();
          clock.Advance(std::chrono::hours(1));
        }
      }
    } unblock{clock, h.service, done};
    ASSERT_TRUE(h.service.WaitForRequests(1)) << c.what;
    ASSERT_TRUE(PendingExactly(clock, c.timers)) << c.what;
    clock.Advance(c.before);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << c.what;
    clock.Advance(c.limit);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.what;
    Status s = done.get();
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(Is(s.error(), c.want)) << c.what << ": " << s.error().Text();
  }
}

// The keep-alive settings of this process's connections to `port`: idle and interval seconds, or
// -1 for a connection without probes.
std::vector<std::pair<int, int>> KeepAliveTo(uint16_t port) {
  std::vector<std::pair<int, int>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != port) continue;
    int on = 0, idle = 0, interval = 0;
    socklen_t n = sizeof on;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &n);
    n = sizeof idle;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &n);
    n = sizeof interval;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &n);
    out.emplace_back(on ? idle : -1, on ? interval : -1);
  }
  return out;
}

// Each connection to the update service probes an idle peer after 30 s, and again every 30 s.
TEST(HTTPSMetadata, ConnectionsKeepAliveEvery30Seconds) {
  for (bool feed : {true, false}) {
    Harness h;
    Artifact a = h.service.PublishArtifact("kiv-host.msi", "held bytes");
    h.service.Publish(kFeedPath, "held feed");
    h.service.SetReply(feed ? kFeedPath : a.path, UpdateService::Reply{.hold_header = true});
    std::unique_ptr<HTTPSMetadata> m = h.Make();
    std::future<Status> done = std::async(std::launch::async, [&]() -> Status {
      if (feed) {
        Result<Bytes> body = m->Open(Context::Background(), kStable, 262145);
        return body ? Ok() : Status(Fail(body.error()));
      }
      Collected out;
      return m->DownloadArtifact(Context::Background(), a, 100, out.writer());
    });
    std::vector<std::pair<int, int>> seen;
    if (h.service.WaitForRequests(1)) seen = KeepAliveTo(h.service.port());
    h.service.Release();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(done.get()) << (feed ? "feed" : "artifact");
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{30, 30}})) << (feed ? "feed" : "artifact");
  }
}

}  // namespace
}  // namespace kiv::p2p::updatefeed
