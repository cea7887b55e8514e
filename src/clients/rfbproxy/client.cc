#include "clients/rfbproxy/client.h"

#include <arpa/inet.h>

#include <array>
#include <thread>

#include "base/encoding/utf8.h"
#include "clients/rfbproxy/fdconn.h"
#include "clients/rfbproxy/tls.h"
#include "clients/rfbproxy/vncauth.h"

namespace kiv::clients::rfbproxy {
namespace {

namespace certtrust = vault::certtrust;

void emit(const Diagnostic& diagnostic, std::string_view event, bool ok, uint64_t value) {
  if (diagnostic) diagnostic(event, ok, value);
}

bool ValidPolicy(std::string_view policy) {
  return policy == kPolicyRequire || policy == kPolicyAllowUnencryptedFallback || policy == kPolicyNone;
}

bool Offers(ByteView offered, uint8_t type) {
  for (std::byte b : offered)
    if (std::to_integer<uint8_t>(b) == type) return true;
  return false;
}

// VNC Authentication when a password is available and it is offered, else None when offered.
std::optional<uint8_t> PreferVNCAuth(ByteView offered, bool password_available) {
  if (password_available && Offers(offered, kSecurityVNCAuth)) return kSecurityVNCAuth;
  if (Offers(offered, kSecurityNone)) return kSecurityNone;
  return std::nullopt;
}

constexpr std::string_view kVersions[] = {"RFB 003.003\n", "RFB 003.007\n", "RFB 003.008\n"};

// The release action of a fetched password, run on every way out of the handshake.
struct PasswordHold {
  Secret password;
  std::function<void()> release;
  ~PasswordHold() {
    password.Wipe();
    if (release) release();
  }
};

bool IsLoopback(const p2p::outbound::TCPAddress& address) {
  if (address.port == 0) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, address.ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, address.ip.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Error ClassifyTLS(const Error& err, bool check_reached) {
  const auto* failure = As<TLSHandshakeError>(err);
  TLSFailure kind = failure ? failure->Kind : TLSFailure::kOther;
  switch (kind) {
    case TLSFailure::kCertificate:
      return ErrCertificateInvalid().Because(err);
    case TLSFailure::kAlert:
      return ErrEncryptionUnavailable().Because(err);
    case TLSFailure::kDeadline:
      return check_reached ? ErrHandshakeExpired().Because(err) : TransportFailure(err);
    case TLSFailure::kNetwork:
      return TransportFailure(err);
    case TLSFailure::kOther:
      break;
  }
  return ErrEncryptionUnavailable().Because(err);
}

}  // namespace

// The handshake's steps, with access to the Remote's private members.
struct Handshake {
  static std::shared_ptr<Remote> Make(std::shared_ptr<Conn> conn, Diagnostic diagnostic) {
    return std::shared_ptr<Remote>(new Remote(std::move(conn), std::move(diagnostic)));
  }

  static void AfterContext(const Context& ctx, const std::shared_ptr<Remote>& remote) {
    std::weak_ptr<Remote> weak = remote;
    remote->after_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        ctx.StopToken(), std::function<void()>([weak] {
          if (auto r = weak.lock()) r->closeOutcome(engine::kCancelled);
        }));
  }

  Handshake(const Context& ctx, Remote& remote, bool over_link, Options& options)
      : ctx_(ctx), remote_(remote), over_link_(over_link), options_(options), deadline_(WithTimeout(ctx, kHandshakeTimeout)) {}

  Status Run() {
    if (auto live = ctx_.Check(); !live) return live;
    if (!ValidPolicy(options_.Policy)) return Fail(ErrInvalidEncryptionPolicy());
    if (options_.Password.size() > kMaxPassword || options_.Username.size() > kMaxUsername ||
        !encoding::IsValidUtf8(options_.Username)) {
      return Fail(ErrInvalidProtocol());
    }
    Conn& conn = remote_.conn();
    std::array<std::byte, 12> version{};
    if (auto got = read(hs(), conn, version); !got) return got;
    int minor = 0;
    for (std::size_t i = 0; i < std::size(kVersions); i++)
      if (AsText(version) == kVersions[i]) minor = i == 0 ? 3 : i == 1 ? 7 : 8;
    if (minor == 0) return Fail(ErrInvalidProtocol());
    if (auto sent = write(hs(), conn, version); !sent) return sent;

    Bytes offered;
    if (minor == 3) {
      std::array<std::byte, 4> type{};
      if (auto got = read(hs(), conn, type); !got) return got;
      uint32_t t = Be32(type.data());
      if (t != kSecurityNone && t != kSecurityVNCAuth) return Fail(NegotiationRefusal(ErrAuthenticationUnsupported()));
      offered.push_back(std::byte(t));
    } else {
      std::array<std::byte, 1> count{};
      if (auto got = read(hs(), conn, count); !got) return got;
      if (count[0] == std::byte{0}) return Fail(NegotiationRefusal(ErrAuthenticationFailed()));
      offered.resize(std::to_integer<std::size_t>(count[0]));
      if (auto got = read(hs(), conn, offered); !got) return got;
    }

    bool password_available = !options_.Password.empty() || options_.HasPassword;
    auto chosen = Select(options_.Policy, offered, password_available, !options_.ServerName.empty(), over_link_);
    if (!chosen) return Fail(NegotiationRefusal(chosen.error()));
    const uint8_t type = chosen->Type;
    if (options_.RequireVNCAuth && type != kSecurityVNCAuth && type != kSecurityVeNCrypt) {
      return Fail(NegotiationRefusal(ErrAuthenticationUnsupported()));
    }
    if (chosen->needs_consent) {
      deadline_.second();  // no deadline while the user decides
      if (!options_.Consent || !options_.Consent(ctx_)) return Fail(ErrPlaintextConsentRequired());
      if (auto live = ctx_.Check(); !live) return live;
      deadline_ = WithTimeout(ctx_, kHandshakeTimeout);
    }
    if (minor != 3) {
      const std::byte choice[1] = {std::byte(type)};
      if (auto sent = write(hs(), conn, choice); !sent) return sent;
    }

    Security security;
    security.TransportType = kTransportPlain;
    security.AuthType = "None";
    if (over_link_) {
      security.Encrypted = true;
      security.ServerAuthenticated = true;
      security.TransportType = kTransportRuri;
    }
    PasswordHold hold;
    if (type == kSecurityVeNCrypt) {
      if (auto secured = VeNCrypt(password_available, security); !secured) return secured;
    }
    if (type == kSecurityVeNCrypt || type == kSecurityVNCAuth) {
      if (auto authed = VNCAuth(hold, security); !authed) return authed;
    }
    if (!(type == kSecurityNone && minor != 8)) {
      if (auto checked = SecurityResult(); !checked) return checked;
    }
    security.UserAuthenticated = type != kSecurityNone;
    security.CredentialProtected = security.UserAuthenticated && security.Encrypted;

    emit(options_.Diagnostic, "client-init.write.begin", true, 1);
    const std::byte shared[1] = {std::byte(options_.Shared ? 1 : 0)};
    Status sent = write(hs(), remote_.conn(), shared);
    emit(options_.Diagnostic, "client-init.write", sent.has_value(), 1);
    if (!sent) return sent;

    auto init = readInitDiagnostic(hs(), remote_.conn(), options_.Diagnostic);
    if (!init) return Fail(init.error());
    if (auto live = ctx_.Check(); !live) return live;
    deadline_.second();
    remote_.Init = std::move(*init);
    remote_.Security = std::move(security);
    return Ok();
  }

 private:
  const Context& hs() const { return deadline_.first; }

  Status VeNCrypt(bool password_available, Security& security) {
    Conn& conn = remote_.conn();
    std::array<std::byte, 2> version{};
    if (auto got = read(hs(), conn, version); !got) return got;
    if (version[0] != std::byte{0} || version[1] != std::byte{2}) return Fail(ErrInvalidProtocol());
    if (auto sent = write(hs(), conn, version); !sent) return sent;
    std::array<std::byte, 1> byte{};
    if (auto got = read(hs(), conn, byte); !got) return got;
    if (byte[0] != std::byte{0}) return Fail(ErrInvalidProtocol());
    if (auto got = read(hs(), conn, byte); !got) return got;
    if (byte[0] == std::byte{0}) return Fail(ErrInvalidProtocol());
    Bytes subtypes(std::to_integer<std::size_t>(byte[0]) * 4);
    if (auto got = read(hs(), conn, subtypes); !got) return got;
    bool offered = false;
    for (std::size_t i = 0; i < subtypes.size(); i += 4) offered |= Be32(subtypes.data() + i) == kVeNCryptX509Vnc;
    std::array<std::byte, 4> choice{};
    if (!offered || options_.ServerName.empty() || !password_available) {
      (void)write(hs(), conn, choice);
      return Fail(ErrEncryptionUnavailable());
    }
    PutBe32(choice.data(), kVeNCryptX509Vnc);
    if (auto sent = write(hs(), conn, choice); !sent) return sent;
    if (auto got = read(hs(), conn, byte); !got) return got;
    if (byte[0] != std::byte{1}) return Fail(ErrInvalidProtocol());
    if (!options_.TrustVerifier || options_.ServerName.empty() || options_.TrustPort == 0 ||
        options_.AttemptID.empty()) {
      return Fail(ErrCertificateInvalid());
    }

    bool check_reached = false;
    TLSClientConfig config;
    config.ServerName = options_.ServerName;
    config.Check = [&](std::vector<Bytes>& chain) {
      check_reached = true;
      if (chain.empty() || hs().Done()) return false;
      certtrust::VerificationRequest request;
      request.Protocol = "vnc";
      request.Host = options_.ServerName;
      request.Port = options_.TrustPort;
      request.AttemptID = options_.AttemptID;
      request.ChainDER = chain;
      auto verdict = options_.TrustVerifier->Verify(hs(), request);
      for (auto& der : request.ChainDER) Wipe(der);
      return verdict.has_value() && verdict->Trusted && !hs().Done();
    };
    auto tls = TLSClient(hs(), remote_.transport_, std::move(config));
    if (!tls) return Fail(ClassifyTLS(tls.error(), check_reached));
    remote_.conn_ = std::shared_ptr<Conn>(std::move(*tls));
    security.Encrypted = true;
    security.ServerAuthenticated = true;
    security.TransportType = kTransportVeNCrypt;
    return Ok();
  }

  Status VNCAuth(PasswordHold& hold, Security& security) {
    ByteView password = options_.Password.View();
    if (options_.PasswordProvider) {
      PasswordGrant grant = options_.PasswordProvider(hs());
      hold.release = std::move(grant.Release);
      hold.password = std::move(grant.Password);
      if (!grant.Err || !hold.release || hold.password.empty() || hold.password.size() > kMaxPassword ||
          ctx_.Done()) {
        return Fail(ErrAuthenticationFailed());
      }
      password = hold.password.View();
    } else if (password.empty()) {
      return Fail(ErrAuthenticationFailed());  // no password can be had
    }
    std::array<std::byte, 16> challenge{};
    if (auto got = read(hs(), remote_.conn(), challenge); !got) return got;
    auto response = VNCAuthResponse(password, challenge);
    if (!response) return Fail(ErrAuthenticationFailed());
    Status sent = write(hs(), remote_.conn(), response->View());
    response->Wipe();
    if (!sent) return sent;
    security.AuthType = "VNCAuth";
    return Ok();
  }

  Status SecurityResult() {
    emit(options_.Diagnostic, "security-result.read.begin", true, 4);
    std::array<std::byte, 4> status{};
    Status got = read(hs(), remote_.conn(), status);
    emit(options_.Diagnostic, "security-result.read", got.has_value(), 4);
    if (!got) return got;
    uint32_t value = Be32(status.data());
    emit(options_.Diagnostic, "security-result.validate", value == 0, 0);
    if (value != 0) return Fail(NegotiationRefusal(ErrAuthenticationFailed()));
    return Ok();
  }

  const Context& ctx_;
  Remote& remote_;
  bool over_link_;
  Options& options_;
  std::pair<Context, Canceler> deadline_;
};

Remote::Remote(std::shared_ptr<Conn> conn, rfbproxy::Diagnostic diagnostic)
    : diagnostic_(std::move(diagnostic)),
      done_(std::make_shared<engine::OutcomeQueue>(1)),
      transport_(conn),
      conn_(std::move(conn)) {}

Remote::~Remote() {
  after_.reset();
  closeOutcome(engine::kClosed);
}

engine::Capabilities Remote::Capabilities() {
  engine::Capabilities caps;
  caps.Canvas = true;
  return caps;
}

Status Remote::Close() { return closeOutcome(engine::kClosed); }

bool Remote::TakeServing() {
  uint32_t expected = 0;
  return serving_.compare_exchange_strong(expected, 1);
}

Status Remote::closeOutcome(std::string_view code) {
  bool first = false;
  std::call_once(once_, [&] {
    first = true;
    first_close_ = transport_->Close();
    done_->TrySend(engine::Outcome{std::string(code), {}});
    done_->Close();
    closed_.Fire();
  });
  if (!first) return Ok();
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mu_);
    hook_done_ = true;
    hook = std::move(after_close_);
  }
  if (hook) hook();
  return first_close_;
}

void Remote::AfterClose(std::function<void()> fn) {
  {
    std::lock_guard lock(hook_mu_);
    if (!hook_done_) {
      after_close_ = std::move(fn);
      return;
    }
  }
  fn();
}

Result<Selection> Select(std::string_view policy, ByteView offered, bool password_available, bool server_name_set,
                         bool over_link) {
  if (!ValidPolicy(policy)) return Fail(ErrInvalidEncryptionPolicy());
  auto preferred = PreferVNCAuth(offered, password_available);
  if (over_link) {
    if (preferred) return Selection{*preferred, false};
    if (Offers(offered, kSecurityTLS) || Offers(offered, kSecurityVeNCrypt)) return Fail(ErrNestedTLSRefused());
    return Fail(ErrAuthenticationUnsupported());
  }
  if (policy == kPolicyNone && preferred) return Selection{*preferred, false};
  if (server_name_set && Offers(offered, kSecurityVeNCrypt)) return Selection{kSecurityVeNCrypt, false};
  if (policy == kPolicyRequire) return Fail(ErrEncryptionUnavailable());
  if (!preferred) return Fail(ErrAuthenticationUnsupported());
  return Selection{*preferred, policy == kPolicyAllowUnencryptedFallback};
}

Result<ServerInit> readInitDiagnostic(const Context& ctx, Conn& conn, const Diagnostic& diagnostic) {
  emit(diagnostic, "server-init.header.read.begin", true, 24);
  std::array<std::byte, 24> header{};
  Status got = read(ctx, conn, header);
  emit(diagnostic, "server-init.header.read", got.has_value(), 24);
  if (!got) return Fail(got.error());
  ServerInit init;
  init.Width = Be16(header.data());
  init.Height = Be16(header.data() + 2);
  std::copy(header.begin() + 4, header.begin() + 20, init.PixelFormat.begin());
  uint32_t name_length = Be32(header.data() + 20);
  const uint64_t pixels = uint64_t{init.Width} * init.Height;
  bool dimensions = init.Width >= 1 && init.Width <= 16384 && init.Height >= 1 && init.Height <= 16384 &&
                    pixels <= 16'777'216;
  emit(diagnostic, "server-init.dimensions.validate", dimensions, pixels);
  bool name_size = name_length <= kMaxName;
  emit(diagnostic, "server-init.name-size.validate", name_size, name_length);
  if (!dimensions || !name_size) return Fail(ErrInvalidProtocol());

  const auto* pf = init.PixelFormat.data();
  const unsigned bpp = std::to_integer<unsigned>(pf[0]);
  const unsigned depth = std::to_integer<unsigned>(pf[1]);
  // The true-colour flag is an RFB boolean: any non-zero value is true (x11vnc sends 255).
  bool format = (bpp == 8 || bpp == 16 || bpp == 32) && depth != 0 && depth <= bpp &&
                std::to_integer<unsigned>(pf[2]) <= 1 && std::to_integer<unsigned>(pf[3]) != 0;
  emit(diagnostic, "server-init.format.validate", format, bpp);
  if (!format) return Fail(ErrInvalidProtocol());
  static constexpr std::string_view kChannels[] = {"server-init.red.validate", "server-init.green.validate",
                                                   "server-init.blue.validate"};
  uint64_t used = 0;
  for (int c = 0; c < 3; c++) {
    const uint64_t max = Be16(pf + 4 + 2 * c);
    const unsigned shift = std::to_integer<unsigned>(pf[10 + c]);
    bool ok = max != 0 && (max & (max + 1)) == 0 && shift < bpp;
    uint64_t bits = ok ? max << shift : 0;
    ok = ok && (bits >> bpp) == 0 && (bits & used) == 0;
    used |= bits;
    emit(diagnostic, kChannels[c], ok, 0);
    if (!ok) return Fail(ErrInvalidProtocol());
  }

  emit(diagnostic, "server-init.name.read.begin", true, name_length);
  std::string name(name_length, '\0');
  got = read(ctx, conn, std::span(reinterpret_cast<std::byte*>(name.data()), name.size()));
  emit(diagnostic, "server-init.name.read", got.has_value(), name_length);
  if (!got) return Fail(got.error());
  bool valid = encoding::IsValidUtf8(name);
  emit(diagnostic, "server-init.name.validate", valid, name_length);
  if (!valid) return Fail(ErrInvalidProtocol());
  init.Name = std::move(name);
  for (int i = 13; i < 16; i++) init.PixelFormat[i] = std::byte{0};
  emit(diagnostic, "server-init.return", true, 0);
  return init;
}

Result<std::shared_ptr<Remote>> connect(const Context& ctx, std::unique_ptr<Conn> conn, bool over_link,
                                        Options options) {
  if (!conn) {
    emit(options.Diagnostic, "connect.return", false, 0);
    return Fail(ErrInvalidProtocol());
  }
  auto remote = Handshake::Make(std::shared_ptr<Conn>(std::move(conn)), options.Diagnostic);
  Handshake::AfterContext(ctx, remote);
  Status result = Handshake(ctx, *remote, over_link, options).Run();
  emit(options.Diagnostic, "connect.return", result.has_value(), 0);
  if (result) return remote;
  remote->closeOutcome(engine::kClosed);
  Error err = result.error();
  if (ctx.Done() && !IsNegotiationRefusal(err)) err = *ctx.Err();
  return Fail(err);
}

Result<std::shared_ptr<Remote>> Connect(const Context& ctx, std::unique_ptr<Conn> conn, Options options) {
  return connect(ctx, std::move(conn), false, std::move(options));
}

Result<std::shared_ptr<Remote>> ConnectOverRuri(const Context& ctx,
                                                std::shared_ptr<ruri::OwnedProtocolEndpoint> endpoint,
                                                Options options) {
  if (!endpoint || endpoint->Protocol() != "vnc" || options.Policy != kPolicyRequire || !options.RequireVNCAuth ||
      !options.PasswordProvider || !options.Password.empty() || !options.Username.empty()) {
    return Fail(ErrAuthenticationUnsupported());
  }
  auto [child, cancel] = WithCancel(ctx);
  auto canceler = std::make_shared<Canceler>(std::move(cancel));
  std::thread([done = endpoint->Done(), child = child, canceler] {
    if (done && done->Wait(child)) (*canceler)();
  }).detach();

  auto fail = [&](Error err) -> Result<std::shared_ptr<Remote>> {
    (*canceler)();
    return Fail(std::move(err));
  };
  const auto noop = [] { return Ok(); };
  if (auto committed = endpoint->Commit(child, noop); !committed) return fail(committed.error());
  auto address = endpoint->DialAddress();
  if (!IsLoopback(address)) return fail(ruri::ErrAuthorityRetired());
  auto conn = DialNumeric(child, address);
  if (!conn) return fail(conn.error());

  options.PasswordProvider = [endpoint, provider = std::move(options.PasswordProvider), noop](const Context& c) {
    if (auto committed = endpoint->Commit(c, noop); !committed) return PasswordGrant{{}, {}, Fail(committed.error())};
    PasswordGrant grant = provider(c);
    if (!grant.Err) return grant;
    if (auto committed = endpoint->Commit(c, noop); !committed) {
      grant.Password.Wipe();
      if (grant.Release) grant.Release();
      return PasswordGrant{{}, {}, Fail(committed.error())};
    }
    return grant;
  };
  auto remote = connect(child, std::move(*conn), true, std::move(options));
  if (!remote) return fail(remote.error());
  if (auto committed = endpoint->Commit(child, noop); !committed) {
    (*remote)->closeOutcome(engine::kClosed);
    return fail(committed.error());
  }
  (*remote)->AfterClose([canceler] { (*canceler)(); });
  return remote;
}

}  // namespace kiv::clients::rfbproxy
