#include "clients/signin/oidcclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/encoding/casefold.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/signin/classify.h"
#include "clients/signin/errors.h"
#include "platform/io/accept.h"

extern char** environ;

namespace kiv::clients::signin {

namespace outbound = p2p::outbound;

struct OIDCClient::Cached {
  std::string home, tenant, object;
  Secret refresh, id_token, access;
  int64_t id_expires = 0;
  int64_t access_expires = 0;
  std::vector<std::string> scopes;
};

struct OIDCClient::Written {
  uint64_t serial = 0;
  crypto::Sha256Digest access{};   // of the access token written
  std::optional<Cached> previous;  // the account's entry before the write
  // Written by a refresh of that entry: the provider rotated the refresh token it presented, so
  // undoing the write keeps the refresh token written.
  bool refreshed = false;
};

struct OIDCClient::Endpoints {
  std::string authorization, token;
};

namespace {

using CacheMap = std::map<std::string, OIDCClient::Cached>;

const json::Limits& ReplyLimits() {
  static const json::Limits limits(OIDCClient::kReplyLimit, 16, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0});
  return limits;
}

std::string_view Text(const Secret& s) { return std::string_view(reinterpret_cast<const char*>(s.data()), s.size()); }
Secret SecretOf(std::string_view s) { return Secret(ByteView(reinterpret_cast<const std::byte*>(s.data()), s.size())); }

std::vector<std::string> SplitScopes(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Reserved whole first: a text that grows leaves its earlier copies in the blocks it frees.
std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(3 * s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Appends "name=value" to a form, percent-encoded; the caller wipes the form.
void AddField(std::string& form, std::string_view name, std::string_view value) {
  if (form.capacity() < form.size() + 2 + 3 * (name.size() + value.size())) {
    std::string bigger;
    bigger.reserve(2 * (form.size() + 2 + 3 * (name.size() + value.size())) + 1024);
    bigger.append(form);
    Wipe(form);
    form.swap(bigger);
  }
  if (!form.empty()) form.push_back('&');
  form.append(PercentEncode(name)).push_back('=');
  std::string encoded = PercentEncode(value);
  form.append(encoded);
  Wipe(encoded);
}

// The error of a reply that did not decode as JSON: an empty body or one that ends inside its
// value is a truncation.
Error NotDecoded(std::string_view body, const Error& err) {
  if (body.empty()) return DecodeFailed(ErrEndOfInput());
  if (Is(err, json::ErrSyntax()) && err.Text().ends_with(" at byte " + std::to_string(body.size()))) {
    return DecodeFailed(ErrUnexpectedEndOfInput().Because(err));
  }
  return DecodeFailed(err);
}

const std::string* StringMember(const json::Value& doc, std::string_view name) {
  const json::Value* v = doc.Find(name);
  return v ? v->if_string() : nullptr;
}

// A non-negative whole number given as a JSON number or a numeric string.
std::optional<int64_t> WholeMember(const json::Value& doc, std::string_view name) {
  const json::Value* v = doc.Find(name);
  if (!v) return std::nullopt;
  if (const std::string* s = v->if_string()) {
    Result<json::Value> n = json::Value::NumberText(*s);
    if (!n) return std::nullopt;
    Result<int64_t> i = n->ToInt64();
    if (!i || *i < 0) return std::nullopt;
    return *i;
  }
  Result<int64_t> i = v->ToInt64();
  if (!i || *i < 0) return std::nullopt;
  return *i;
}

// The claims the client reads of an ID token it got straight from the token endpoint.
struct IDClaims {
  std::string iss, tid, oid, nonce;
  std::vector<std::string> aud;
  std::optional<std::string> azp;
  int64_t exp = 0;
  std::optional<int64_t> nbf, iat;
};

Result<IDClaims> ReadIDClaims(std::string_view token) {
  const Error invalid = Error::New("sign-in: ID token is not well formed");
  std::size_t a = token.find('.');
  std::size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return Fail(invalid);
  Result<Bytes> payload = encoding::Base64UrlDecode(token.substr(a + 1, b - a - 1));
  if (!payload) return Fail(invalid);
  Result<json::Value> doc = json::DecodeStrict(AsText(*payload), ReplyLimits());
  if (!doc || !doc->is_object()) return Fail(invalid);
  IDClaims claims;
  const std::string* iss = StringMember(*doc, "iss");
  const std::string* tid = StringMember(*doc, "tid");
  const std::string* oid = StringMember(*doc, "oid");
  std::optional<int64_t> exp = WholeMember(*doc, "exp");
  if (!iss || !tid || !oid || !exp) return Fail(invalid);
  claims.iss = *iss;
  claims.tid = *tid;
  claims.oid = *oid;
  claims.exp = *exp;
  if (const std::string* nonce = StringMember(*doc, "nonce")) claims.nonce = *nonce;
  if (const json::Value* aud = doc->Find("aud")) {
    if (const std::string* one = aud->if_string()) {
      claims.aud.push_back(*one);
    } else if (const json::Array* many = aud->if_array()) {
      for (const json::Value& v : *many) {
        const std::string* s = v.if_string();
        if (!s) return Fail(invalid);
        claims.aud.push_back(*s);
      }
    } else {
      return Fail(invalid);
    }
  }
  if (const json::Value* azp = doc->Find("azp")) {
    const std::string* text = azp->if_string();
    if (!text) return Fail(invalid);
    claims.azp = *text;
  }
  for (auto [name, into] : {std::pair{"nbf", &claims.nbf}, std::pair{"iat", &claims.iat}}) {
    if (!doc->Find(name)) continue;
    *into = WholeMember(*doc, name);
    if (!*into) return Fail(invalid);
  }
  return claims;
}

// ---- The cache's serialised form ------------------------------------------------------------

class CacheReader final : public CacheUnmarshaler {
 public:
  explicit CacheReader(CacheMap& out) : out_(out) {}
  Status Unmarshal(ByteView bytes) override {
    const Error refused = Error::New("sign-in: token cache is not well formed");
    Result<json::Value> doc = json::DecodeStrict(
        AsText(bytes), json::Limits(kBlobReadLimit, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
    if (!doc) return Fail(refused);
    struct Wiped {
      json::Value& v;
      ~Wiped() { json::WipeTexts(v); }
    } wiped{*doc};
    const json::Value* version = doc->Find("version");
    const json::Value* accounts = doc->Find("accounts");
    if (!version || !version->if_number() || *version->if_number() != "1" || !accounts ||
        !accounts->is_array()) {
      return Fail(refused);
    }
    CacheMap loaded;
    for (const json::Value& a : *accounts->if_array()) {
      const std::string* home = StringMember(a, "homeAccountId");
      const std::string* tenant = StringMember(a, "tenantId");
      const std::string* object = StringMember(a, "objectId");
      const std::string* refresh = StringMember(a, "refreshToken");
      const std::string* id_token = StringMember(a, "idToken");
      const std::string* access = StringMember(a, "accessToken");
      std::optional<int64_t> id_exp = WholeMember(a, "idTokenExpiresOn");
      std::optional<int64_t> at_exp = WholeMember(a, "accessTokenExpiresOn");
      const json::Value* scopes = a.Find("scopes");
      if (!home || home->empty() || !tenant || !object || !refresh || !id_token || !access || !id_exp || !at_exp ||
          !scopes || !scopes->is_array() || loaded.count(*home)) {
        return Fail(refused);
      }
      OIDCClient::Cached c;
      c.home = *home;
      c.tenant = *tenant;
      c.object = *object;
      c.refresh = SecretOf(*refresh);
      c.id_token = SecretOf(*id_token);
      c.access = SecretOf(*access);
      c.id_expires = *id_exp;
      c.access_expires = *at_exp;
      for (const json::Value& s : *scopes->if_array()) {
        if (!s.is_string()) return Fail(refused);
        c.scopes.push_back(*s.if_string());
      }
      std::string key = c.home;
      loaded.emplace(std::move(key), std::move(c));
    }
    out_ = std::move(loaded);
    return Ok();
  }

 private:
  CacheMap& out_;
};

class CacheWriter final : public CacheMarshaler {
 public:
  explicit CacheWriter(const CacheMap& in) : in_(in) {}
  Result<Secret> Marshal() override {
    json::WriteOptions options;
    // Room for the whole text at once (an escaped character takes at most six bytes), so that no
    // copy of a token is left behind by growth.
    std::size_t room = 64;
    for (const auto& [home, c] : in_) {
      room += 256 + 6 * (c.home.size() + c.tenant.size() + c.object.size() + c.refresh.size() + c.id_token.size() +
                         c.access.size());
      for (const std::string& s : c.scopes) room += 6 * s.size() + 3;
    }
    std::string out;
    out.reserve(room);
    out.append("{\"version\":1,\"accounts\":[");
    bool first = true;
    for (const auto& [home, c] : in_) {
      if (!first) out.push_back(',');
      first = false;
      out.append("{\"homeAccountId\":");
      json::AppendString(out, c.home, options);
      out.append(",\"tenantId\":");
      json::AppendString(out, c.tenant, options);
      out.append(",\"objectId\":");
      json::AppendString(out, c.object, options);
      out.append(",\"refreshToken\":");
      json::AppendString(out, Text(c.refresh), options);
      out.append(",\"idToken\":");
      json::AppendString(out, Text(c.id_token), options);
      out.append(",\"idTokenExpiresOn\":").append(std::to_string(c.id_expires));
      out.append(",\"accessToken\":");
      json::AppendString(out, Text(c.access), options);
      out.append(",\"accessTokenExpiresOn\":").append(std::to_string(c.access_expires));
      out.append(",\"scopes\":[");
      for (std::size_t i = 0; i < c.scopes.size(); ++i) {
        if (i) out.push_back(',');
        json::AppendString(out, c.scopes[i], options);
      }
      out.append("]}");
    }
    out.append("]}");
    Secret bytes = SecretOf(out);
    Wipe(out);
    return bytes;
  }

 private:
  const CacheMap& in_;
};

AuthResult ResultOf(const OIDCClient::Cached& c) {
  AuthResult r;
  r.Account.home_account_id = c.home;
  r.IDToken = c.id_token.Clone();
  r.ObjectID = c.object;
  r.TenantID = c.tenant;
  r.id_token_expires_on = c.id_expires;
  r.AccessToken = c.access.Clone();
  r.access_token_expires_on = Time::FromUnixSecondsChecked(c.access_expires).value_or(Time());
  r.granted_scopes = c.scopes;
  return r;
}

// ---- HTTPS ------------------------------------------------------------------------------------

struct Reply {
  unsigned status = 0;
  Bytes body;  // reserved once, so it is never copied on growth; wiped by the holder
  ~Reply() { Wipe(body); }
  std::string_view Text() const { return AsText(body); }
};

// One request; the reply's body is bounded and read into a wiped buffer. A failure before the
// reply's header is a network error; one after it is a truncated reply.
Result<std::unique_ptr<Reply>> Exchange(const Context& ctx, const outbound::HttpClient& http, std::string method,
                                        std::string url, std::string form) {
  auto reply = std::make_unique<Reply>();
  reply->body.reserve(OIDCClient::kReplyLimit);
  bool headed = false;
  bool too_large = false;
  outbound::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"Accept", "application/json"});
  if (!form.empty()) request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = std::move(form);
  Reply* r = reply.get();
  request.on_header = [&headed, r](const outbound::Response& head) -> Status {
    headed = true;
    r->status = head.status;
    return Ok();
  };
  request.body_sink = [&too_large, r](ByteView piece) -> Status {
    if (r->body.size() + piece.size() > OIDCClient::kReplyLimit) {
      too_large = true;
      return Fail(Error::New("sign-in: reply exceeds its bound"));
    }
    r->body.insert(r->body.end(), piece.begin(), piece.end());
    return Ok();
  };
  Result<outbound::Response> done = http.Do(ctx, std::move(request));
  if (!done) {
    if (std::optional<Error> stopped = ctx.Err()) return Fail(*stopped);
    if (too_large) return Fail(done.error());
    if (headed) return Fail(ErrUnexpectedEndOfInput().Because(done.error()));
    return Fail(ErrNetwork().Because(done.error()));
  }
  return reply;
}

// ---- The redirect listener ----------------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<Fd> ListenOn(int family, uint16_t port, uint16_t* bound) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Fail(Error::New("sign-in: redirect listener: socket failed"));
  int rc = 0;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    int only = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return Fail(Error::New(errno == EADDRINUSE ? "in use" : "unavailable"));
  if (::listen(fd.get(), 8) != 0) return Fail(Error::New("sign-in: redirect listener: listen failed"));
  if (bound) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    *bound = ntohs(a.sin_port);
  }
  return fd;
}

// The loopback listener of one interactive sign-in: 127.0.0.1 at an ephemeral port, and ::1 at
// the same port where the machine has it. A port whose ::1 side is taken by someone else is
// given up for another, so the browser cannot reach a stranger under "localhost".
struct Listener {
  Fd v4, v6;
  uint16_t port = 0;
};

Result<Listener> OpenListener() {
  for (int tries = 0; tries < 16; ++tries) {
    Listener l;
    Result<Fd> v4 = ListenOn(AF_INET, 0, &l.port);
    if (!v4) return Fail(v4.error());
    l.v4 = std::move(*v4);
    Result<Fd> v6 = ListenOn(AF_INET6, l.port, nullptr);
    if (v6) {
      l.v6 = std::move(*v6);
    } else if (v6.error().Text() == "in use") {
      continue;
    }
    return l;
  }
  return Fail(Error::New("sign-in: redirect listener: no free port"));
}

// The bound of one connection's reading: a timer on the context's clock that writes to `wake`,
// an eventfd the listener made before it accepted (a connection accepted on the process's last
// descriptor leaves none to make for it). A timer that can no longer be stopped is waited for, so
// `wake` is left drained and nothing writes to it after this is gone.
class RequestBound {
 public:
  RequestBound(const Context& ctx, Duration bound, int wake)
      : wake_(wake), timer_(ctx.clock().AfterFunc(bound, [wake] {
          const uint64_t one = 1;
          (void)!::write(wake, &one, sizeof one);
        })) {}
  RequestBound(const RequestBound&) = delete;
  RequestBound& operator=(const RequestBound&) = delete;
  ~RequestBound() {
    if (passed_ || timer_->Stop()) return;
    pollfd w{wake_, POLLIN, 0};
    while (::poll(&w, 1, -1) < 0 && errno == EINTR) {
    }
    Drain();
  }
  int fd() const { return wake_; }
  void Passed() {
    passed_ = true;
    Drain();
  }

 private:
  void Drain() {
    uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
  }
  int wake_;
  std::shared_ptr<Timer> timer_;
  bool passed_ = false;
};

// Waits until conn is readable; false when the attempt ends or the bound passes first.
bool WaitRequest(const StopFd& stop, RequestBound& bound, int conn) {
  for (;;) {
    pollfd p[3] = {{stop.fd(), POLLIN, 0}, {bound.fd(), POLLIN, 0}, {conn, POLLIN, 0}};
    int n = ::poll(p, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[0].revents) return false;
    if (p[1].revents) {
      bound.Passed();
      return false;
    }
    if (p[2].revents) return true;
  }
}

struct Redirect {
  std::string code, error;
};

void Answer(int fd, std::string_view status, std::string_view text) {
  std::string reply = "HTTP/1.1 " + std::string(status) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

constexpr std::size_t kRequestLimit = 16'384;
constexpr Duration kRequestTimeout = std::chrono::seconds(10);

// Told when a request to "/" does not carry this sign-in's state once.
using StateMismatchFn = std::function<void()>;

// Serves one connection. The redirect: its code (or the provider's error) when the request is the
// redirect of this sign-in (path "/", the expected state); none for anything else, which is
// answered and forgotten (a request to "/" with a wrong, missing or repeated state also tells
// `mismatch`).
// It makes no descriptor: `stop` is the attempt's and `wake` the listener's.
std::optional<Redirect> ServeOne(const Context& ctx, const StopFd& stop, int wake, int conn, const std::string& state,
                                 const StateMismatchFn& mismatch) {
  RequestBound bound(ctx, kRequestTimeout, wake);
  // Reserved whole, so that growth leaves no copy of the code behind.
  std::string request;
  request.reserve(kRequestLimit + 2048);
  char buf[2048];
  struct WipedBuf {
    char* p;
    ~WipedBuf() { Wipe(std::span<std::byte>(reinterpret_cast<std::byte*>(p), 2048)); }
  } wiped_buf{buf};
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (request.size() > kRequestLimit || !WaitRequest(stop, bound, conn)) {
      Wipe(request);
      return std::nullopt;
    }
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      Wipe(request);
      return std::nullopt;
    }
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::optional<Redirect> out;
  std::size_t line_end = request.find("\r\n");
  std::string_view line(request.data(), line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (line.substr(0, sp1) != "GET" || sp2 == std::string_view::npos) {
    Answer(conn, "400 Bad Request", "Bad request.");
  } else {
    auto target = boost::urls::parse_origin_form(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (!target || target->path() != "/") {
      Answer(conn, "404 Not Found", "Not found.");
    } else {
      std::string got_state, code, error;
      int states = 0;
      // Read through views of the request, decoded straight into texts reserved whole: decoded
      // copies of each parameter would leave the code in the blocks they free.
      auto decode_into = [](std::string& out, boost::urls::pct_string_view value) {
        Wipe(out);
        out.clear();
        out.reserve(value.decoded_size());
        for (char c : *value) out.push_back(c);
      };
      for (auto p : target->encoded_params()) {
        if (*p.key == "state") {
          decode_into(got_state, p.value);
          ++states;
        } else if (*p.key == "code") {
          decode_into(code, p.value);
        } else if (*p.key == "error") {
          decode_into(error, p.value);
        }
      }
      const bool ours = states == 1 && got_state.size() == state.size() &&
                        crypto::ConstantTimeEqual(AsBytes(got_state), AsBytes(state));
      if (!ours) mismatch();
      if (!ours || (code.empty() && error.empty())) {
        Answer(conn, "400 Bad Request", "This sign-in link is not the one expected.");
      } else {
        Answer(conn, "200 OK", error.empty() ? "Sign-in complete. You can close this window." : "Sign-in did not complete. You can close this window.");
        out = Redirect{std::move(code), std::move(error)};
      }
      Wipe(code);
    }
  }
  Wipe(request);
  return out;
}

// How long the listener waits before it accepts again when the process or the system is out of
// descriptors or memory for the connection: the connection waits in the backlog meanwhile.
constexpr Duration kAcceptBackoff = std::chrono::milliseconds(200);

// Waits kAcceptBackoff on the context's clock, through `wake`, an eventfd made before it is
// needed (a back-off for lack of descriptors cannot make one then); the context's error when it
// stops first. The timer's callback only writes to `wake`: when it cannot be stopped any more, it
// is waited for, so it never writes to a descriptor closed after this returns.
Status BackOff(const Context& ctx, const StopFd& stop, int wake) {
  std::shared_ptr<Timer> timer = ctx.clock().AfterFunc(kAcceptBackoff, [wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  auto drain = [wake] {
    uint64_t count = 0;
    (void)!::read(wake, &count, sizeof count);
  };
  for (;;) {
    pollfd p[2] = {{stop.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0 && p[1].revents) {
      drain();
      return Ok();
    }
    if (n >= 0 && !p[0].revents) continue;
    if (!timer->Stop()) {
      pollfd w{wake, POLLIN, 0};
      while (::poll(&w, 1, -1) < 0 && errno == EINTR) {
      }
      drain();
    }
    if (n < 0) return Fail(ErrNetwork());
    return Fail(ctx.Err().value_or(Canceled()));
  }
}

// Waits for this sign-in's redirect; the first request that carries another state is reported to
// `told` (when set) at once, and the wait goes on.
Result<Redirect> AwaitRedirect(const Context& ctx, Listener& listener, const std::string& state,
                               const std::function<void(const Error&)>& told) {
  bool reported = false;
  const StateMismatchFn mismatch = [&] {
    if (reported || !told) return;
    reported = true;
    told(Error::New("sign-in: a redirect did not carry this sign-in's state"));
  };
  StopFd stop(ctx);
  if (!stop.ok()) return Fail(Error::New("sign-in: redirect listener: no stop descriptor"));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Fail(Error::New("sign-in: redirect listener: no wake descriptor"));
  for (;;) {
    pollfd p[3] = {{stop.fd(), POLLIN, 0}, {listener.v4.get(), POLLIN, 0}, {listener.v6.get(), POLLIN, 0}};
    int n = ::poll(p, listener.v6.get() >= 0 ? 3 : 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrNetwork());
    if (p[0].revents) return Fail(ctx.Err().value_or(Canceled()));
    for (int i = 1; i < 3; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      Fd conn(::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0) {
        // Out of descriptors or memory: accepting again at once would only spin until the
        // attempt ends, so wait on the clock first. Anything else (a connection reset while
        // queued, a signal) is retried at once.
        if (platform::AcceptShortOfResources(errno)) {
          if (Status s = BackOff(ctx, stop, wake.get()); !s) return Fail(s.error());
        }
        continue;
      }
      if (std::optional<Redirect> r = ServeOne(ctx, stop, wake.get(), conn.get(), state, mismatch)) {
        return std::move(*r);
      }
      if (std::optional<Error> e = ctx.Err()) return Fail(*e);
    }
  }
}

// Reaps a started launcher that is no longer waited for, whenever it ends.
void ReapLater(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

class XdgOpenBrowser final : public SystemBrowser {
 public:
  // Starts xdg-open and waits for its exit for as long as the attempt lasts: where it runs the
  // browser in its foreground it stays until the browser ends, and the attempt's end (a cancel,
  // its deadline) must not wait for that.
  Status Open(const Context& ctx, const std::string& url) override {
    const Error failed = Error::New("sign-in: the browser could not be started");
    // It begins as any started program does: SIGPIPE at its default action (an ignored signal
    // stays ignored across exec) and no signal blocked (the mask passes through exec too).
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return Fail(failed);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    const bool set = posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
                     posix_spawnattr_setsigmask(&attr, &none) == 0 &&
                     posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    pid_t pid = 0;
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
    const int spawned = set ? posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ) : -1;
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return Fail(failed);
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    StopFd stop(ctx);
    if (exited.get() < 0 || !stop.ok()) {
      ReapLater(pid);
      return Fail(failed);
    }
    for (;;) {
      pollfd p[2] = {{exited.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[1].revents) {
        ReapLater(pid);
        return Fail(n < 0 ? failed : ctx.Err().value_or(Canceled()));
      }
      if (p[0].revents) break;
    }
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(failed);
    return Ok();
  }
};

}  // namespace

std::unique_ptr<SystemBrowser> NewXdgOpenBrowser() { return std::make_unique<XdgOpenBrowser>(); }

OIDCClient::OIDCClient(OIDCSettings settings, std::unique_ptr<sealedTokenCache> cache,
                       std::unique_ptr<SystemBrowser> browser)
    : settings_(std::move(settings)), cache_(std::move(cache)), browser_(std::move(browser)) {
  outbound::StdTransport::Settings s;
  outbound::TLSSettings tls;
  if (settings_.trust_roots_pem) tls.roots = outbound::RootSet{*settings_.trust_roots_pem};
  s.tls = tls;
  s.dial_timeout = std::chrono::seconds(10);
  s.tls_handshake_timeout = std::chrono::seconds(10);
  s.response_header_timeout = std::chrono::seconds(10);
  http_.set_transport(std::make_shared<outbound::StdTransport>(std::move(s)));
}

OIDCClient::~OIDCClient() = default;

Result<OIDCClient::Endpoints> OIDCClient::Discover(const Context& ctx) {
  {
    std::lock_guard<std::mutex> hold(endpoints_mu_);
    if (endpoints_) return *endpoints_;
  }
  std::string url = settings_.authority;
  while (!url.empty() && url.back() == '/') url.pop_back();
  Result<std::unique_ptr<Reply>> reply = Exchange(ctx, http_, "GET", url + "/.well-known/openid-configuration", "");
  if (!reply) return Fail(reply.error());
  const Reply& r = **reply;
  unsigned st = r.status;
  if (st == 408 || st == 429 || (st >= 500 && st <= 599)) return Fail(CallFailed(st, std::string(r.Text())));
  const std::string prefix(kTenantDiscoveryText);
  if (st != 200) return Fail(Error::New(prefix + " the provider answered " + std::to_string(st)));
  Result<json::Value> doc = json::DecodeStrict(r.Text(), ReplyLimits());
  if (!doc) {
    if (truncatedSignInResponse(NotDecoded(r.Text(), doc.error()))) return Fail(NotDecoded(r.Text(), doc.error()));
    return Fail(Error::New(prefix + " the discovery document is not JSON"));
  }
  const std::string* issuer = StringMember(*doc, "issuer");
  const std::string* auth = StringMember(*doc, "authorization_endpoint");
  const std::string* token = StringMember(*doc, "token_endpoint");
  if (!issuer || *issuer != url || !auth || !auth->starts_with("https://") || !token ||
      !token->starts_with("https://")) {
    return Fail(Error::New(prefix + " the discovery document does not describe this authority"));
  }
  Endpoints found{*auth, *token};
  std::lock_guard<std::mutex> hold(endpoints_mu_);
  if (!endpoints_) endpoints_ = std::make_unique<Endpoints>(found);
  return found;
}

// The checks of a token reply, and the account entry it makes.
Result<OIDCClient::Cached> OIDCClient::CheckReply(const Context& ctx, const json::Value& doc,
                                                  const std::string* refresh, const std::vector<std::string>& scopes,
                                                  const Cached* previous, const std::string* nonce) const {
  const std::string* access = StringMember(doc, "access_token");
  if (!access || access->empty()) return Fail(Error::New(std::string("sign-in: ") + std::string(kMissingAccessTokenText)));
  std::optional<int64_t> expires_in = WholeMember(doc, "expires_in");
  if (!expires_in || *expires_in == 0 || *expires_in > 10 * 365 * 86400) {
    return Fail(Error::New(std::string("sign-in: ") + std::string(kMissingExpiryText)));
  }
  std::vector<std::string> granted = scopes;
  if (const std::string* scope = StringMember(doc, "scope")) granted = SplitScopes(*scope);
  std::vector<std::string> wanted = scopes;
  // Offline access is what a refresh token is: declined when a first redemption brings none.
  if (!previous && (!refresh || refresh->empty())) wanted.push_back("offline_access");
  std::string declined;
  for (const std::string& w : wanted) {
    bool ok = std::any_of(granted.begin(), granted.end(), [&](const std::string& g) { return encoding::EqualAsciiFold(g, w); });
    if (!ok) declined.append(declined.empty() ? "" : ",").append(w);
  }
  if (!declined.empty()) return Fail(Error::New(std::string(kDeclinedScopesText) + " " + declined));

  Cached c;
  const std::string* id_token = StringMember(doc, "id_token");
  if (id_token && !id_token->empty()) {
    Result<IDClaims> claims = ReadIDClaims(*id_token);
    if (!claims) return Fail(claims.error());
    std::string issuer = settings_.authority;
    while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
    // Issued to this client, and to no other audience (the client trusts none besides itself);
    // an authorized party, when named, is this client.
    const bool ours = !claims->aud.empty() && std::all_of(claims->aud.begin(), claims->aud.end(),
                                                          [&](const std::string& a) { return a == settings_.client_id; });
    if (claims->iss != issuer || !ours || (claims->azp && *claims->azp != settings_.client_id)) {
      return Fail(Error::New("sign-in: the ID token was not issued to this client"));
    }
    const int64_t latest = ctx.clock().Now().UnixSeconds() + kClockSkew.count();
    if ((claims->nbf && *claims->nbf > latest) || (claims->iat && *claims->iat > latest)) {
      return Fail(Error::New("sign-in: the ID token is not valid yet"));
    }
    if (nonce && (claims->nonce.size() != nonce->size() ||
                  !crypto::ConstantTimeEqual(AsBytes(claims->nonce), AsBytes(*nonce)))) {
      return Fail(Error::New("sign-in: the ID token does not answer this sign-in"));
    }
    c.tenant = claims->tid;
    c.object = claims->oid;
    c.home = claims->oid + "." + claims->tid;
    c.id_token = SecretOf(*id_token);
    c.id_expires = claims->exp;
    if (previous && previous->home != c.home) return Fail(Error::New("sign-in: the refreshed ID token names another account"));
  } else if (previous) {
    c.tenant = previous->tenant;
    c.object = previous->object;
    c.home = previous->home;
    c.id_token = previous->id_token.Clone();
    c.id_expires = previous->id_expires;
  } else {
    return Fail(Error::New("sign-in: the token reply carries no ID token"));
  }
  if (refresh && !refresh->empty()) {
    c.refresh = SecretOf(*refresh);
  } else if (previous) {
    c.refresh = previous->refresh.Clone();
  }
  c.access = SecretOf(*access);
  c.access_expires = ctx.clock().Now().UnixSeconds() + *expires_in;
  c.scopes = granted;
  return c;
}

// Stores `rotated` as the refresh token of the account `home`, whose other tokens stay; nothing
// when the account is no longer in the cache. A failure leaves the cache as it was.
void OIDCClient::KeepRotatedRefresh(const Context& ctx, const std::string& home, Secret rotated) {
  std::lock_guard<std::mutex> hold(mu_);
  CacheMap map;
  CacheReader reader(map);
  if (!cache_->Replace(ctx, reader)) return;
  auto it = map.find(home);
  if (it == map.end()) return;
  it->second.refresh = std::move(rotated);
  CacheWriter writer(map);
  (void)cache_->Export(ctx, writer);
}

// Redeems a code or a refresh token at the token endpoint and files the outcome in the cache.
Result<AuthResult> OIDCClient::Redeem(const Context& ctx, const Endpoints& endpoints, std::string form,
                                      const std::vector<std::string>& scopes, const Cached* previous,
                                      const std::string* nonce) {
  Result<std::unique_ptr<Reply>> reply = Exchange(ctx, http_, "POST", endpoints.token, std::move(form));
  if (!reply) return Fail(reply.error());
  const Reply& r = **reply;
  if (r.status != 200) return Fail(CallFailed(r.status, std::string(r.Text())));
  Result<json::Value> doc = json::DecodeStrict(r.Text(), ReplyLimits());
  if (!doc) return Fail(NotDecoded(r.Text(), doc.error()));
  struct Wiped {
    json::Value& v;
    ~Wiped() { json::WipeTexts(v); }
  } wiped{*doc};
  if (!doc->is_object()) return Fail(DecodeFailed(Error::New("sign-in: the token reply is not an object")));
  const std::string* refresh = StringMember(*doc, "refresh_token");
  Result<Cached> checked = CheckReply(ctx, *doc, refresh, scopes, previous, nonce);
  if (!checked) {
    // The provider rotated the refresh token this refresh presented: the one presented is spent,
    // so the signed-in account keeps the one given in its place, and nothing else of the refused
    // reply.
    if (previous && refresh && !refresh->empty()) KeepRotatedRefresh(ctx, previous->home, SecretOf(*refresh));
    return Fail(checked.error());
  }
  Cached c = std::move(*checked);

  AuthResult out = ResultOf(c);
  std::lock_guard<std::mutex> hold(mu_);
  CacheMap map;
  CacheReader reader(map);
  if (Status s = cache_->Replace(ctx, reader); !s) return Fail(s.error());
  auto record = std::make_unique<Written>();
  record->serial = ++writes_;
  record->access = crypto::Sha256(c.access.View());
  record->refreshed = previous != nullptr;
  if (auto it = map.find(c.home); it != map.end()) {
    record->previous.emplace(std::move(it->second));
    map.erase(it);
  }
  std::string key = c.home;
  map.emplace(std::move(key), std::move(c));
  CacheWriter writer(map);
  if (Status s = cache_->Export(ctx, writer); !s) return Fail(s.error());
  out.written = record->serial;
  written_[out.Account.home_account_id] = std::move(record);
  return out;
}

Status OIDCClient::Retract(const Context& ctx, const AuthResult& result) {
  if (result.written == 0) return Ok();
  std::lock_guard<std::mutex> hold(mu_);
  auto found = written_.find(result.Account.home_account_id);
  if (found == written_.end() || found->second->serial != result.written) return Ok();
  std::unique_ptr<Written> record = std::move(found->second);
  written_.erase(found);
  CacheMap map;
  CacheReader reader(map);
  if (Status s = cache_->Replace(ctx, reader); !s) return s;
  auto it = map.find(result.Account.home_account_id);
  if (it == map.end() || crypto::Sha256(it->second.access.View()) != record->access) return Ok();
  if (record->previous) {
    // The earlier refresh token was redeemed by the refresh being undone: presented again it would
    // be refused and end the grant, so the account keeps the one the provider gave in its place.
    if (record->refreshed) record->previous->refresh = std::move(it->second.refresh);
    it->second = std::move(*record->previous);
  } else {
    map.erase(it);
  }
  CacheWriter writer(map);
  return cache_->Export(ctx, writer);
}

Status OIDCClient::TakeTurn(const Context& ctx, const std::string& account) {
  std::unique_lock<std::mutex> hold(turns_mu_);
  if (Status s = ctx.Wait(hold, turns_cv_, [&] { return !turns_.count(account); }); !s) return s;
  turns_.insert(account);
  return Ok();
}

void OIDCClient::EndTurn(const std::string& account) {
  {
    std::lock_guard<std::mutex> hold(turns_mu_);
    turns_.erase(account);
  }
  turns_cv_.notify_all();
}

struct OIDCClient::Turn {
  OIDCClient* client;
  const std::string& account;
  ~Turn() { client->EndTurn(account); }
};

Result<std::vector<LibraryAccount>> OIDCClient::Accounts(const Context& ctx) {
  std::lock_guard<std::mutex> hold(mu_);
  CacheMap map;
  CacheReader reader(map);
  if (Status s = cache_->Replace(ctx, reader); !s) return Fail(s.error());
  std::vector<LibraryAccount> out;
  for (const auto& [home, c] : map) out.push_back(LibraryAccount{home});
  return out;
}

Status OIDCClient::RemoveAccount(const Context& ctx, const LibraryAccount& account) {
  if (Status s = TakeTurn(ctx, account.home_account_id); !s) return s;
  Turn turn{this, account.home_account_id};
  std::lock_guard<std::mutex> hold(mu_);
  CacheMap map;
  CacheReader reader(map);
  if (Status s = cache_->Replace(ctx, reader); !s) return s;
  written_.erase(account.home_account_id);
  if (!map.erase(account.home_account_id)) return Ok();
  CacheWriter writer(map);
  return cache_->Export(ctx, writer);
}

Result<AuthResult> OIDCClient::AcquireTokenSilent(const Context& ctx, const std::vector<std::string>& scopes,
                                                  const SilentOptions& options) {
  if (Status s = TakeTurn(ctx, options.Account.home_account_id); !s) return Fail(s.error());
  Turn turn{this, options.Account.home_account_id};
  std::optional<Cached> cached;
  {
    std::lock_guard<std::mutex> hold(mu_);
    CacheMap map;
    CacheReader reader(map);
    if (Status s = cache_->Replace(ctx, reader); !s) return Fail(s.error());
    auto it = map.find(options.Account.home_account_id);
    if (it == map.end()) return Fail(Error::New("sign-in: no token found for the account"));
    cached.emplace(std::move(it->second));
  }
  const int64_t now = ctx.clock().Now().UnixSeconds();
  bool covered = std::all_of(scopes.begin(), scopes.end(), [&](const std::string& w) {
    return std::any_of(cached->scopes.begin(), cached->scopes.end(), [&](const std::string& g) { return encoding::EqualAsciiFold(g, w); });
  });
  if (options.Claims.empty() && covered && !cached->access.empty() && cached->access_expires > now + 300 &&
      cached->id_expires > now + 300) {
    return ResultOf(*cached);
  }
  if (cached->refresh.empty()) return Fail(Error::New("sign-in: no token found for a refresh"));
  Result<Endpoints> endpoints = Discover(ctx);
  if (!endpoints) return Fail(endpoints.error());
  std::string form;
  AddField(form, "grant_type", "refresh_token");
  AddField(form, "client_id", settings_.client_id);
  // No scope: the refresh asks for what was granted, which the reply's scope then shows.
  AddField(form, "refresh_token", Text(cached->refresh));
  return Redeem(ctx, *endpoints, std::move(form), scopes, &*cached, nullptr);
}

Result<AuthResult> OIDCClient::AcquireTokenInteractive(const Context& ctx, const std::vector<std::string>& scopes,
                                                       const InteractiveOptions& options) {
  if (!browser_) return Fail(Error::New("sign-in: no browser"));
  Result<Endpoints> endpoints = Discover(ctx);
  if (!endpoints) return Fail(endpoints.error());
  Result<Listener> listener = OpenListener();
  if (!listener) return Fail(ErrNetwork().Because(listener.error()));
  const std::string redirect = options.RedirectURI + ":" + std::to_string(listener->port);
  const std::string state = encoding::Base64UrlEncode(crypto::RandomBytes(32));
  const std::string nonce = encoding::Base64UrlEncode(crypto::RandomBytes(32));
  Secret verifier = SecretOf(encoding::Base64UrlEncode(crypto::RandomBytes(32)));
  crypto::Sha256Digest digest = crypto::Sha256(verifier.View());
  std::string scope = "openid profile offline_access";
  for (const std::string& s : scopes) scope.append(" ").append(s);
  std::string query;
  AddField(query, "client_id", settings_.client_id);
  AddField(query, "response_type", "code");
  AddField(query, "redirect_uri", redirect);
  AddField(query, "scope", scope);
  AddField(query, "state", state);
  AddField(query, "nonce", nonce);
  AddField(query, "code_challenge", encoding::Base64UrlEncode(digest));
  AddField(query, "code_challenge_method", "S256");
  const std::string url =
      endpoints->authorization + (endpoints->authorization.find('?') == std::string::npos ? "?" : "&") + query;
  if (Status opened = browser_->Open(ctx, url); !opened) return Fail(opened.error());
  Result<Redirect> back = AwaitRedirect(ctx, *listener, state, options.state_mismatch);
  listener->v4.Reset();
  listener->v6.Reset();
  if (!back) return Fail(back.error());
  if (!back->error.empty()) {
    // The provider's OAuth error, by its registered name only.
    std::string name;
    for (char c : back->error) {
      if ((c >= 'a' && c <= 'z') || c == '_') name.push_back(c);
    }
    return Fail(Error::New("sign-in: the authorization ended with " + name));
  }
  std::string form;
  AddField(form, "grant_type", "authorization_code");
  AddField(form, "client_id", settings_.client_id);
  AddField(form, "code", back->code);
  Wipe(back->code);
  AddField(form, "redirect_uri", redirect);
  AddField(form, "code_verifier", Text(verifier));
  return Redeem(ctx, *endpoints, std::move(form), scopes, nullptr, &nonce);
}

Result<std::unique_ptr<SignInProvider>> NewSignInProvider(SignInSettings settings) {
  Result<std::unique_ptr<sealedTokenCache>> cache = newSealedTokenCache(std::move(settings.protection));
  if (!cache) return Fail(ErrCustodyUnavailable().Because(cache.error()));
  const std::string& authority = settings.oidc.authority;
  if (!authority.starts_with("https://") || authority.size() <= 8 || settings.oidc.client_id.empty() ||
      settings.backend_application_id.empty()) {
    return Fail(ErrContractUnavailable());
  }
  static diag::StderrSink standard_error;
  diag::Sink* log = settings.failure_log ? settings.failure_log : &standard_error;
  std::unique_ptr<SystemBrowser> browser = settings.browser ? std::move(settings.browser) : NewXdgOpenBrowser();
  auto client = std::make_unique<OIDCClient>(std::move(settings.oidc), std::move(*cache), std::move(browser));
  return std::make_unique<SignInProvider>(std::move(client), BackendScope(settings.backend_application_id), log);
}

}  // namespace kiv::clients::signin
