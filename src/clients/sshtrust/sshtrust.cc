#include "clients/sshtrust/sshtrust.h"

#include <charconv>
#include <mutex>
#include <optional>

#include "base/encoding/encoding.h"

using namespace std::chrono_literals;

namespace kiv::clients::sshtrust {

KIV_DEFINE_SENTINEL(ErrVerificationFailed, "SSH host key verification failed")
KIV_DEFINE_SENTINEL(ErrRejected, "SSH host key rejected")
KIV_DEFINE_SENTINEL(ErrOwnerRevoked, "SSH host key trust owner revoked")
KIV_DEFINE_SENTINEL(ErrTrustStateChanged, "SSH host key trust state changed")
KIV_DEFINE_SENTINEL(ErrDocumentAuthorityRevoked, "DOCUMENT_AUTHORITY_REVOKED")

using sshclient::PublicKey;
using sshclient::RemoteAddr;

Bytes AuthorizedKeyLine(const PublicKey& key) {
  return ToBytes(key.Type() + " " + encoding::Base64Encode(key.Wire) + "\n");
}

Result<PublicKey> ParseAuthorizedKey(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 0) return Fail(ErrVerificationFailed());
  std::string_view type = line.substr(0, sp);
  std::string_view rest = line.substr(sp + 1);
  rest = rest.substr(0, rest.find(' '));
  auto wire = encoding::Base64Decode(rest);
  if (!wire) return Fail(ErrVerificationFailed());
  PublicKey key{std::move(*wire)};
  if (key.Type() != type) return Fail(ErrVerificationFailed());
  return key;
}

namespace {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int ParsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return 0;
  return port;
}

// Splits "host:port" or "[host]:port"; the port is empty when there is none.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':') {
      return {s.substr(0, close + 1), s.substr(close + 2)};
    }
    return {s, {}};
  }
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    return {s.substr(0, colon), s.substr(colon + 1)};
  }
  return {s, {}};
}

struct Offered {
  Identity id;
  PublicKey key;
  Request request;
  std::string expected_app;
  bool unknown = false;
};

// What the first attempt's check saw, written from the handshake's thread.
struct CheckState {
  std::mutex mu;
  std::optional<Offered> offered;
  std::optional<Error> error;  // the check's own failure (not a refusal of an offered key)
};

}  // namespace

Result<Target> NormalizeTarget(std::string_view host, const RemoteAddr& remote) {
  auto [bare, host_port] = SplitHostPort(host);
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  Target t;
  t.Id.Host = LowerAscii(bare);
  if (remote.tcp) {
    t.Id.Port = remote.tcp->port;
  } else {
    t.Id.Port = ParsePort(SplitHostPort(remote.Text).second);
  }
  if (t.Id.Port == 0 || t.Id.Host.empty()) return Fail(ErrVerificationFailed());
  int name_port = host_port.empty() ? 22 : ParsePort(host_port);
  if (name_port == 22) {
    t.known_hosts_address = t.Id.Host;
  } else {
    t.known_hosts_address = "[" + t.Id.Host + "]:" + std::to_string(name_port);
  }
  return t;
}

namespace {

// Inspect: trusted (Ok), an offered record (a refusal to decide on), or an error.
Result<std::optional<Offered>> Inspect(const Policy& policy, PinStore* pins, const Target& t,
                                       const RemoteAddr& remote, const PublicKey& key) {
  bool openssh = policy.Scope == kScopeOpenSSH && policy.OpenSSH;
  std::optional<Status> known;
  if (openssh) {
    known = policy.OpenSSH(t.known_hosts_address, remote, key);
    if (!*known && Is(known->error(), ErrKnownHostsRevoked())) return Fail(ErrRejected());
  }
  Offered off;
  off.id = t.Id;
  off.key = key;
  off.request = Request{t.Id.Host, t.Id.Port, key.Type(), sshclient::Fingerprint(key), ""};
  auto found = pins->Lookup(t.Id);
  if (!found) return Fail(ErrVerificationFailed());
  if (found->Present) {
    auto pinned = ParseAuthorizedKey(AsText(found->Pin.AuthorizedKey));
    if (!pinned) return Fail(ErrVerificationFailed());
    if (pinned->Wire == key.Wire) return std::optional<Offered>();
    off.request.PreviousFingerprint = found->Pin.Fingerprint;
    off.expected_app = found->Pin.Fingerprint;
    return std::optional<Offered>(std::move(off));
  }
  if (openssh) {
    if (*known) return std::optional<Offered>();
    if (!Is(known->error(), ErrKnownHostsMismatch())) return Fail(ErrVerificationFailed());
    const KeyMismatch* mismatch = As<KeyMismatch>(known->error());
    if (mismatch != nullptr && !mismatch->Known.empty()) {
      off.request.PreviousFingerprint = sshclient::Fingerprint(mismatch->Known.front());
      return std::optional<Offered>(std::move(off));
    }
  }
  off.unknown = true;
  return std::optional<Offered>(std::move(off));
}

Result<std::shared_ptr<sshclient::Client>> Attempt(const Context& ctx, const EndpointFunc& endpoint,
                                                   const sshclient::DialFunc& dial, sshclient::HostKeyCheck check) {
  auto ep = endpoint(ctx, std::move(check));
  if (!ep) return Fail(ep.error());
  auto release = [&] {
    if (ep->Release) ep->Release();
  };
  if (!ep->Endpoint.Verify) {
    release();
    return Fail(ErrVerificationFailed());
  }
  auto client = sshclient::ConnectWithKeepalive(ctx, {ep->Endpoint}, dial, sshclient::KeepaliveConfig{30s, 3});
  release();
  return client;
}

Result<std::shared_ptr<sshclient::Client>> CurrentOrClose(std::shared_ptr<sshclient::Client> client,
                                                          const StillCurrent& still_current) {
  if (still_current()) return client;
  client->Close();
  return Fail(ErrOwnerRevoked());
}

}  // namespace

Result<std::shared_ptr<sshclient::Client>> Connect(const Context& ctx, const EndpointFunc& endpoint,
                                                   const sshclient::DialFunc& dial, const PromptFunc& prompt,
                                                   PinStore* pins, const StillCurrent& still_current,
                                                   const Policy& policy) {
  if (!endpoint || pins == nullptr || !still_current || !still_current() ||
      (policy.Scope != kScopeApp && policy.Scope != kScopeOpenSSH) ||
      (policy.Mode != kModePrompt && policy.Mode != kModeStrict && policy.Mode != kModeAcceptNew)) {
    return Fail(ErrVerificationFailed());
  }
  auto state = std::make_shared<CheckState>();
  sshclient::HostKeyCheck check = [state, policy, pins](std::string_view host, const RemoteAddr& remote,
                                                          const PublicKey& key) -> Status {
    auto fail = [&](const Error& err) {
      std::lock_guard lock(state->mu);
      state->error = err;
      return Fail(err);
    };
    auto target = NormalizeTarget(host, remote);
    if (!target) return fail(target.error());
    auto verdict = Inspect(policy, pins, *target, remote, key);
    if (!verdict) return fail(verdict.error());
    if (!verdict->has_value()) return Ok();
    std::lock_guard lock(state->mu);
    state->offered = std::move(**verdict);
    return Fail(ErrRejected());
  };
  auto first = Attempt(ctx, endpoint, dial, check);
  if (first) return CurrentOrClose(std::move(*first), still_current);

  std::optional<Offered> offered;
  std::optional<Error> check_error;
  {
    std::lock_guard lock(state->mu);
    offered = state->offered;
    check_error = state->error;
  }
  if (!offered) {
    if (auto err = ctx.Err()) return Fail(*err);
    // The check's own failure is the attempt's failure (the handshake ended because of it).
    if (check_error) return Fail(*check_error);
    return Fail(first.error());
  }
  if (!still_current()) return Fail(ErrOwnerRevoked());
  Duration limit = policy.PromptTimeout == Duration::zero() ? Duration(120s) : policy.PromptTimeout;
  if (limit < 1s || limit > 300s) return Fail(ErrVerificationFailed());
  Decision decision;
  if (policy.Mode == kModeAcceptNew && offered->unknown) {
    decision = std::string(kPin);
  } else if (policy.Mode == kModeStrict || !prompt) {
    return Fail(ErrRejected());
  } else {
    auto [prompt_ctx, cancel] = WithTimeout(ctx, limit);
    auto answer = prompt(prompt_ctx, offered->request);
    if (!answer || prompt_ctx.Done() || ctx.Done()) return Fail(ErrRejected());
    decision = *answer;
  }
  if (decision != kAcceptOnce && decision != kPin) return Fail(ErrRejected());

  PublicKey shown = offered->key;
  sshclient::HostKeyCheck exact = [shown](std::string_view, const RemoteAddr&, const PublicKey& key) -> Status {
    if (key.Wire == shown.Wire) return Ok();
    return Fail(ErrVerificationFailed());
  };
  auto second = Attempt(ctx, endpoint, dial, exact);
  if (!second) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(ErrVerificationFailed());
  }
  if (decision == kPin) {
    TrustPin pin{AuthorizedKeyLine(shown), sshclient::Fingerprint(shown)};
    if (Status committed = pins->Commit(offered->id, pin, offered->expected_app, still_current); !committed) {
      (*second)->Close();
      return Fail(committed.error());
    }
  }
  return CurrentOrClose(std::move(*second), still_current);
}

Status MemoryPinStore::Commit(const Identity& id, const TrustPin& pin, std::string_view expected,
                              const StillCurrent& still_current) {
  std::lock_guard lock(mu_);
  if (!still_current || !still_current()) return Fail(ErrDocumentAuthorityRevoked());
  auto it = pins_.begin();
  for (; it != pins_.end(); ++it) {
    if (it->first == id) break;
  }
  std::string_view now = it == pins_.end() ? std::string_view() : std::string_view(it->second.Fingerprint);
  if (now != expected) return Fail(ErrTrustStateChanged());
  if (it == pins_.end()) {
    pins_.emplace_back(id, pin);
  } else {
    it->second = pin;
  }
  ++commits_;
  return Ok();
}

Result<PinStore::Found> MemoryPinStore::Lookup(const Identity& id) {
  std::lock_guard lock(mu_);
  if (lookup_error_) return Fail(*lookup_error_);
  for (const auto& [pid, pin] : pins_) {
    if (pid == id) return Found{pin, true};
  }
  return Found{};
}

void MemoryPinStore::FailLookups(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  lookup_error_ = std::move(err);
}

int MemoryPinStore::Commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}

}  // namespace kiv::clients::sshtrust
