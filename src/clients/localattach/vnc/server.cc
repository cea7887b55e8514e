#include "clients/localattach/vnc/server.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/secret/secret.h"

namespace kiv::clients::localattach::vnc {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<std::string> hostAttestedCapabilityOffer(const std::vector<std::string>& values) {
  const auto refused = [] { return Fail(ErrUnavailable()); };
  if (values.size() != 1) return refused();
  const std::string_view value = values.front();
  const auto comma = value.find(',');
  if (comma == std::string_view::npos || value.find(',', comma + 1) != std::string_view::npos) return refused();
  const std::string_view entries[2] = {value.substr(0, comma), value.substr(comma + 1)};
  bool protocol = false;
  std::string capability;
  for (std::string_view entry : entries) {
    const std::string_view trimmed = Trim(entry);
    if (trimmed.empty()) return refused();
    if (trimmed.size() != entry.size() && !(entry.size() == trimmed.size() + 1 && entry.front() == ' ')) {
      return refused();
    }
    if (trimmed == kSubprotocol) {
      if (protocol) return refused();
      protocol = true;
      continue;
    }
    if (!trimmed.starts_with(kCapabilityPrefix) || !capability.empty()) return refused();
    const std::string_view secret = trimmed.substr(kCapabilityPrefix.size());
    if (!ValidSecret(secret)) return refused();
    capability = std::string(secret);
  }
  if (!protocol || capability.empty()) return refused();
  return capability;
}

bool loopbackPeer(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 loopback address written in its IPv6 mapped form.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

serverWebSocketConn::serverWebSocketConn(std::shared_ptr<wsserver::Socket> ws, const Context& attachment,
                                         std::optional<p2p::outbound::TCPAddress> remote)
    : ws_(std::move(ws)),
      remote_(std::move(remote)),
      bound_(attachment.StopToken(), std::function<void()>([ws = ws_] { ws->Drop(); })) {}

serverWebSocketConn::~serverWebSocketConn() {
  (void)Close();
  Wipe(pending_);
}

Result<std::size_t> serverWebSocketConn::Read(const Context& ctx, std::span<std::byte> buf) {
  std::lock_guard lock(read_mu_);
  while (offset_ >= pending_.size()) {
    Wipe(pending_);
    pending_.clear();
    offset_ = 0;
    auto m = ws_->Read(ctx, kMaxMessageBytes);
    if (!m) {
      if (ctx.Done()) return Fail(*ctx.Err());
      // The page's close frame ends the byte stream.
      if (wsserver::PeerCloseOf(m.error())) return std::size_t{0};
      return Fail(m.error());
    }
    if (m->text) {
      Wipe(m->data);
      closeNow();
      return Fail(wsserver::ErrClosed());
    }
    pending_ = std::move(m->data);
  }
  const std::size_t n = std::min(buf.size(), pending_.size() - offset_);
  std::memcpy(buf.data(), pending_.data() + offset_, n);
  offset_ += n;
  return n;
}

Status serverWebSocketConn::Write(const Context& ctx, ByteView data) {
  auto sent = ws_->Write(ctx, data, true);
  if (!sent && ctx.Done()) closeNow();
  return sent;
}

Status serverWebSocketConn::Close() {
  std::call_once(once_, [this] { closeNow(); });
  return Ok();
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Clock& clock, std::pair<Context, Canceler> root) : clock(clock), ctx(root.first), cancel(std::move(root.second)) {}

  void ServeHTTP(const wsserver::Request& r, wsserver::Exchange& ex);
  void Attach(const wsserver::Request& r, wsserver::Exchange& ex, std::optional<VNCAdmissionReceipt> receipt,
              const wsserver::AdmissionSlots::Admitted& slot);

  Clock& clock;
  std::unique_ptr<localattach::Broker> broker;
  std::shared_ptr<wsserver::Server> http;
  Lookup lookup;
  Failure failure;
  Context ctx;
  Canceler cancel;
  std::mutex mu;
  bool closing = false;
  std::optional<Error> planted_close;  // guarded by mu; tests only
  wsserver::AdmissionSlots admitted{kMaxAdmitted};
  wsserver::WaitGroup wg;
  std::set<std::shared_ptr<rfbproxy::ViewerOwner>> retained;
};

void Server::Impl::ServeHTTP(const wsserver::Request& r, wsserver::Exchange& ex) {
  const std::string& path = r.target;
  if (r.method != "GET" || !ValidVNCPath(path) || path.find('%') != std::string::npos ||
      path.find('?') != std::string::npos || !loopbackPeer(r.remote_ip)) {
    ex.Refuse(403);
    return;
  }
  std::optional<VNCAdmissionReceipt> receipt;
  if (broker->Policy() == AdmissionPolicy::AdmissionOrigin) {
    if (r.origins.size() != 1 || !broker->Allowed(r.host, r.origins.front()) || r.protocols.size() != 1 ||
        r.protocols.front() != kSubprotocol) {
      ex.Refuse(403);
      return;
    }
  } else {
    auto capability = hostAttestedCapabilityOffer(r.protocols);
    if (!capability || r.origins.size() != 1 || !broker->HostAttestedOriginAllowed(r.origins.front())) {
      if (capability) Wipe(*capability);
      ex.Refuse(403);
      return;
    }
    auto reserved = broker->ReserveHostAttestedVNC(*capability, r.host, r.origins.front(), path);
    Wipe(*capability);
    // A reservation no longer current is left to expire.
    if (!reserved || !broker->HostAttestedVNCReservationCurrent(*reserved)) {
      ex.Refuse(403);
      return;
    }
    receipt = *reserved;
  }
  // A request that names a ticket waiting to be redeemed may take the slot of a connection that
  // has not yet presented its first message, when no slot is free.
  const bool may_displace = receipt.has_value() || broker->HasPendingTicket(path);
  std::optional<wsserver::AdmissionSlots::Admitted> slot;
  {
    std::optional<Canceler> displaced;
    {
      std::lock_guard lock(mu);
      if (!closing) slot = admitted.Admit(ctx, may_displace, displaced, clock.Monotonic());
      if (slot) wg.Add();
    }
  }
  if (!slot) {
    if (receipt) broker->AbandonHostAttestedVNC(*receipt);
    ex.Refuse(503);
    return;
  }
  Attach(r, ex, receipt, *slot);
  {
    std::lock_guard lock(mu);
    admitted.Leave(slot->id);
  }
  wg.Done();
}

void Server::Impl::Attach(const wsserver::Request& r, wsserver::Exchange& ex,
                          std::optional<VNCAdmissionReceipt> receipt, const wsserver::AdmissionSlots::Admitted& slot) {
  // Until the ticket is redeemed, every way out abandons a reservation.
  struct Abandoner {
    localattach::Broker& broker;
    std::optional<VNCAdmissionReceipt>& receipt;
    ~Abandoner() {
      if (receipt) broker.AbandonHostAttestedVNC(*receipt);
    }
  } abandon{*broker, receipt};

  auto accepted = ex.Accept(kSubprotocol);
  if (!accepted) return;
  std::shared_ptr<wsserver::Socket> ws = *accepted;
  struct Dropper {
    std::shared_ptr<wsserver::Socket> ws;
    ~Dropper() { ws->Drop(); }
  } drop{ws};

  // A connection displaced before it speaks is dropped here.
  std::optional<Bytes> first = wsserver::ReadFirstText(slot.ctx, *ws, kMaxAuthBytes, kAuthTimeout);
  if (!first) return;
  {
    std::lock_guard lock(mu);
    if (!admitted.Present(slot.id)) {
      Wipe(*first);
      return;
    }
  }
  auto token = ParseAuthentication(*first, kMaxAuthBytes);
  Wipe(*first);
  if (!token) return;
  Result<Attachment> redeemed = Fail(ErrUnavailable());
  if (receipt) {
    redeemed = broker->ConsumeHostAttestedVNC(*token, r.target, *receipt);
    if (redeemed) receipt.reset();
  } else {
    redeemed = broker->ConsumePath(*token, r.host, r.origins.front(), r.target);
  }
  Wipe(*token);
  if (!redeemed) return;
  struct Releaser {
    std::function<void()> release;
    ~Releaser() {
      if (release) release();
    }
  } release{redeemed->release};
  const Owner owner = redeemed->owner;

  auto looked = lookup(owner);
  if (!looked || !looked->remote) return;

  auto attachment = WithCancel(owner.Lifetime ? *owner.Lifetime : ctx);
  const Context& actx = attachment.first;
  Canceler& acancel = attachment.second;
  std::stop_callback<std::function<void()>> on_server(ctx.StopToken(), std::function<void()>([&acancel] { acancel(); }));
  std::optional<p2p::outbound::TCPAddress> peer;
  peer = p2p::outbound::TCPAddress{r.remote_ip, 0};
  auto conn = std::make_shared<serverWebSocketConn>(ws, actx, peer);
  if (looked->viewer) {
    (void)looked->viewer->Serve(actx, conn);
  } else {
    auto served = looked->remote->Serve(actx, conn, looked->policy);
    if (!served && !actx.Done() && failure) failure(owner);
  }
  acancel();
  (void)conn->Close();
}

Server::~Server() {
  (void)Close();
  // The handlers still running hold the server's state; their threads end once every
  // connection is dropped, which Close has begun.
  impl_->http->Join();
  // So do the tasks of the tracked owners, each ending once its owner is done, which Close saw.
  std::unique_lock lock(trackers_->mu);
  trackers_->cv.wait(lock, [&] { return trackers_->count == 0; });
}

localattach::Broker& Server::Broker() { return *impl_->broker; }

std::string Server::WebSocketOrigin() const { return "ws://" + impl_->http->Address(); }

Status Server::TrackViewerOwner(std::shared_ptr<rfbproxy::ViewerOwner> owner) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing || !owner) return Fail(ErrUnavailable());
    impl_->retained.insert(owner);
  }
  {
    std::lock_guard lock(trackers_->mu);
    ++trackers_->count;
  }
  // The task lets go of the server's state and the owner before it counts itself out.
  std::thread([impl = impl_, owner, trackers = trackers_]() mutable {
    (void)owner->Done().Wait(Context::Background(impl->clock));
    {
      std::lock_guard lock(impl->mu);
      impl->retained.erase(owner);
    }
    impl.reset();
    owner.reset();
    std::lock_guard lock(trackers->mu);
    if (--trackers->count == 0) trackers->cv.notify_all();
  }).detach();
  return Ok();
}

Status Server::Close() {
  std::set<std::shared_ptr<rfbproxy::ViewerOwner>> owners;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return Ok();
    impl_->closing = true;
    owners = impl_->retained;
  }
  for (const auto& o : owners) (void)o->Close();
  impl_->broker->Close();
  impl_->cancel();
  impl_->http->Close();
  auto [limit, stop] = WithTimeout(Context::Background(impl_->clock), kCloseWait);
  const bool ended = static_cast<bool>(impl_->wg.Wait(limit));
  std::optional<Error> planted;
  {
    std::lock_guard lock(impl_->mu);
    planted.swap(impl_->planted_close);
  }
  if (planted) return Fail(*planted);
  if (!ended) return Fail(ErrUnavailable());
  return Ok();
}

void Server::FailCloseForTesting(Error err) {
  std::lock_guard lock(impl_->mu);
  impl_->planted_close = std::move(err);
}

namespace {

Result<std::unique_ptr<Server>> Start(std::shared_ptr<wsserver::Server> http,
                                      Result<std::unique_ptr<localattach::Broker>> broker, Lookup lookup,
                                      Failure failure, Clock& clock,
                                      const std::function<std::unique_ptr<Server>(std::shared_ptr<Server::Impl>)>& make) {
  if (!broker) {
    http->Close();
    return Fail(broker.error());
  }
  auto impl = std::make_shared<Server::Impl>(clock, WithCancel(Context::Background(clock)));
  impl->broker = std::move(*broker);
  impl->http = http;
  impl->lookup = std::move(lookup);
  impl->failure = std::move(failure);
  impl->http->Serve([impl](const wsserver::Request& r, wsserver::Exchange& ex) { impl->ServeHTTP(r, ex); });
  return make(impl);
}

}  // namespace

Result<std::unique_ptr<Server>> ListenWithPolicy(std::string_view origin, AdmissionPolicy policy, Lookup lookup,
                                                 Failure failure, Clock& clock) {
  if (!lookup) return Fail(ErrUnavailable());
  auto http = wsserver::Listen(clock);
  if (!http) return Fail(ErrUnavailable());
  return Start(*http, NewWithPolicy((*http)->Address(), origin, policy, clock), std::move(lookup), std::move(failure),
               clock, [](std::shared_ptr<Server::Impl> impl) { return std::unique_ptr<Server>(new Server(impl)); });
}

Result<std::unique_ptr<Server>> Listen(std::string_view origin, Lookup lookup, Failure failure, Clock& clock) {
  return ListenWithPolicy(origin, AdmissionPolicy::AdmissionOrigin, std::move(lookup), std::move(failure), clock);
}

Result<std::unique_ptr<Server>> ListenHostAttestedVNC(const HostProfile& profile, Lookup lookup, Failure failure,
                                                      Clock& clock) {
  if (!lookup) return Fail(ErrUnavailable());
  auto http = wsserver::Listen(clock);
  if (!http) return Fail(ErrUnavailable());
  return Start(*http, NewHostAttestedVNC((*http)->Address(), profile, clock), std::move(lookup), std::move(failure),
               clock, [](std::shared_ptr<Server::Impl> impl) { return std::unique_ptr<Server>(new Server(impl)); });
}

}  // namespace kiv::clients::localattach::vnc
