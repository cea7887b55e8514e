#include "p2p/updatefeed/https.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/casefold.h"
#include "base/encoding/encoding.h"
#include "p2p/updatefeed/digest.h"
#include "p2p/updatefeed/document.h"

namespace kiv::p2p::updatefeed {

namespace {

// The body holds more than the caller takes: the rest is left unread.
const Error& BodyLimitReached() {
  static const Error e = Error::New("updatefeed: body limit reached");
  return e;
}

Error AuthenticationFailure(const Error& cause) { return ErrMetadataAuthentication().Because(cause); }

// "https://" and an authority alone: no path, query, fragment or user information.
bool HTTPSOrigin(std::string_view base) {
  constexpr std::string_view kScheme = "https://";
  if (!base.starts_with(kScheme)) return false;
  std::string_view authority = base.substr(kScheme.size());
  return !authority.empty() && authority.find_first_of("/?#@\\ ") == std::string_view::npos;
}

// No content encoding, or exactly "identity": every "Content-Encoding" field of the reply counts,
// a second one names an encoding just as well.
bool PlainEncoding(const outbound::Response& reply) {
  for (const outbound::Header& field : reply.headers) {
    if (encoding::EqualAsciiFold(field.first, "Content-Encoding") && field.second != "identity") return false;
  }
  return true;
}

// The declared content length: none when the reply declares none, an error when it is not a
// plain decimal number.
Result<std::optional<uint64_t>> DeclaredLength(const outbound::Response& reply) {
  std::optional<std::string> text = reply.Get("Content-Length");
  if (!text) return std::optional<uint64_t>();
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size() || text->empty()) {
    return Fail(ErrMetadataAuthentication());
  }
  return std::optional<uint64_t>(n);
}

// The artifact's path names its digest and one file ending in ".msi" or ".zip".
bool ArtifactRequest(const Artifact& a, int64_t limit) {
  if (limit < 1 || a.size < 1 || a.size > limit || a.size == std::numeric_limits<int64_t>::max() ||
      !IsDigest(a.sha256)) {
    return false;
  }
  std::optional<std::string_view> file = ArtifactFile(a);
  return file && (file->ends_with(".msi") || file->ends_with(".zip"));
}

}  // namespace

HTTPSMetadata::HTTPSMetadata(TokenFunc token, HTTPSSettings settings, outbound::Policy proxy)
    : token_(std::move(token)), settings_(std::move(settings)), proxy_(std::move(proxy)) {
  outbound::StdTransport::Settings s;
  outbound::TLSSettings tls;
  tls.min_version = outbound::TLSSettings::Version::kTLS1_2;
  tls.roots = settings_.roots;
  s.tls = tls;
  const outbound::Policy policy = proxy_;
  s.proxy = [policy](const Context& ctx, const outbound::Request& request) { return policy.Resolve(ctx, request.url); };
  s.dial_timeout = settings_.connect_timeout;
  s.tcp_keepalive = settings_.tcp_keepalive;
  s.tls_handshake_timeout = settings_.tls_handshake_timeout;
  s.response_header_timeout = settings_.response_header_timeout;
  s.max_response_header_bytes = settings_.max_response_header_bytes;
  transport_ = std::make_shared<outbound::StdTransport>(std::move(s));
}

Result<std::unique_ptr<HTTPSMetadata>> HTTPSMetadata::New(TokenFunc token, HTTPSSettings settings) {
  if (!token || !HTTPSOrigin(settings.base)) return Fail(ErrMetadataAuthentication());
  outbound::Policy proxy;
  if (settings.proxy) {
    proxy = *settings.proxy;
  } else {
    Result<outbound::Policy> from_environment = outbound::Policy::FromEnvironment();
    if (!from_environment) return Fail(AuthenticationFailure(from_environment.error()));
    proxy = std::move(*from_environment);
  }
  return std::unique_ptr<HTTPSMetadata>(new HTTPSMetadata(std::move(token), std::move(settings), std::move(proxy)));
}

Status HTTPSMetadata::Get(const Context& ctx, const std::string& path, const char* accept, Duration timeout,
                          const std::function<Status(const outbound::Response&)>& judge,
                          const std::function<Status(ByteView)>& sink, bool& judged) {
  Result<Secret> token = token_(ctx);
  if (!token || token->empty()) return Fail(ErrMetadataAuthentication());
  std::pair<Context, Canceler> timed = WithTimeout(ctx, timeout);
  outbound::Request request;
  request.method = "GET";
  request.url = settings_.base + path;
  // The credential is copied once, into the header list's own text, which is wiped below; the
  // transport keeps its copy in wiped blocks.
  request.headers.reserve(3);
  request.headers.emplace_back("Ocp-Apim-Subscription-Key", std::string());
  request.headers.back().second.assign(reinterpret_cast<const char*>(token->data()), token->size());
  request.headers.emplace_back("Accept", accept);
  request.headers.emplace_back("Cache-Control", "no-store");
  // The reply counts only after a completed, verified handshake.
  auto verified = std::make_shared<int>(0);
  request.trace = std::make_shared<outbound::RequestTrace>();
  request.trace->tls_handshake_done = [verified](const std::optional<Error>& failure) {
    *verified = failure ? -1 : (*verified < 0 ? -1 : *verified + 1);
  };
  request.on_header = [&](const outbound::Response& reply) -> Status {
    if (*verified < 1) return Fail(ErrMetadataAuthentication());
    if (Status s = judge(reply); !s) return s;
    judged = true;
    return Ok();
  };
  request.body_sink = sink;
  Result<outbound::Response> reply = transport_->RoundTrip(timed.first, request);
  Wipe(request.headers.front().second);
  if (!reply) return Fail(reply.error());
  return Ok();
}

Result<Bytes> HTTPSMetadata::Open(const Context& ctx, const Target& target, size_t limit) {
  if (!ValidTarget(target)) return Fail(ErrMetadataAuthentication());
  const std::string path =
      "/updates/v1/" + target.Channel + "/" + target.Product + "/" + target.OS + "/" + target.Arch + "/feed.json";
  auto judge = [](const outbound::Response& reply) -> Status {
    if (reply.status != 200 || !PlainEncoding(reply)) return Fail(ErrMetadataAuthentication());
    Result<std::optional<uint64_t>> length = DeclaredLength(reply);
    if (!length || (*length && **length > kMaxEnvelopeBytes)) return Fail(ErrMetadataAuthentication());
    return Ok();
  };
  Bytes body;
  auto sink = [&body, limit](ByteView piece) -> Status {
    size_t take = std::min(piece.size(), limit - body.size());
    body.insert(body.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(take));
    if (take < piece.size()) return Fail(BodyLimitReached());
    return Ok();
  };
  bool judged = false;
  Status got = Get(ctx, path, "application/json", settings_.request_timeout, judge, sink, judged);
  if (!got && !Is(got.error(), BodyLimitReached())) {
    if (!judged) return Fail(Is(got.error(), ErrMetadataAuthentication()) ? got.error() : AuthenticationFailure(got.error()));
    return Fail(got.error());
  }
  return body;
}

Status HTTPSMetadata::DownloadArtifact(const Context& ctx, const Artifact& artifact, int64_t limit,
                                       const ArtifactWriter& writer) {
  if (!writer || !ArtifactRequest(artifact, limit)) return Fail(ErrPackageMismatch());
  const uint64_t size = static_cast<uint64_t>(artifact.size);
  auto judge = [size](const outbound::Response& reply) -> Status {
    if (reply.status != 200 || !PlainEncoding(reply)) return Fail(ErrMetadataAuthentication());
    Result<std::optional<uint64_t>> length = DeclaredLength(reply);
    if (!length || (*length && **length != size)) return Fail(ErrMetadataAuthentication());
    return Ok();
  };
  Sha256Stream hasher;
  uint64_t copied = 0;
  auto sink = [&](ByteView piece) -> Status {
    // At most size + 1 bytes are read: one more than the size already tells a longer body.
    uint64_t room = size + 1 - copied;
    ByteView take = piece.first(static_cast<size_t>(std::min<uint64_t>(piece.size(), room)));
    if (Status s = writer(take); !s) return s;
    hasher.Update(take);
    copied += take.size();
    if (take.size() < piece.size()) return Fail(BodyLimitReached());
    return Ok();
  };
  bool judged = false;
  Status got = Get(ctx, artifact.path, "application/octet-stream", settings_.artifact_timeout, judge, sink, judged);
  if (!got && !Is(got.error(), BodyLimitReached())) {
    if (!judged) return Fail(Is(got.error(), ErrMetadataAuthentication()) ? got.error() : AuthenticationFailure(got.error()));
    return Fail(got.error());
  }
  const std::optional<crypto::Sha256Digest> digest = hasher.Final();
  if (copied != size || !digest || encoding::HexEncode(*digest) != artifact.sha256) return Fail(ErrPackageMismatch());
  return ctx.Check();
}

}  // namespace kiv::p2p::updatefeed
