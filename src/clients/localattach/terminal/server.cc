#include "clients/localattach/terminal/server.h"

#include <charconv>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/json/tokenizer.h"
#include "base/secret/secret.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"

namespace kiv::clients::localattach::terminal {

KIV_DEFINE_SENTINEL(ErrProtocol, "TERMINAL_PROTOCOL_ERROR")

namespace {

// A JSON number as a whole integer: an optional minus and digits, within 64 bits.
std::optional<std::int64_t> IntegerOf(std::string_view text) {
  std::int64_t v = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

std::string TextOf(const json::Token& t) {
  std::string out;
  if (t.escaped) json::Tokenizer::AppendUnescaped(t.text, out);
  else out = std::string(t.text);
  return out;
}

}  // namespace

Result<control> decodeControl(ByteView message) {
  const auto refused = [] { return Fail(ErrProtocol()); };
  if (message.empty() || message.size() > kMaxControlBytes) return refused();
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  json::Tokenizer tokens(text);
  if (tokens.Next().kind != json::TokenKind::kBeginObject) return refused();
  std::set<std::string> seen;
  control c;
  bool have_v = false, have_type = false;
  for (;;) {
    const json::Token& name_token = tokens.Next();
    if (name_token.kind == json::TokenKind::kEndObject) break;
    if (name_token.kind != json::TokenKind::kName || seen.size() == 5) return refused();
    std::string name = TextOf(name_token);
    if (!seen.insert(name).second) return refused();
    const json::Token& value = tokens.Next();
    if (value.kind != json::TokenKind::kNumber && value.kind != json::TokenKind::kString) return refused();
    if (name == "type") {
      if (value.kind != json::TokenKind::kString) return refused();
      c.Type = TextOf(value);
      have_type = true;
      continue;
    }
    std::optional<std::int64_t>* slot = nullptr;
    std::optional<std::int64_t> v;
    if (name == "v") slot = &v;
    else if (name == "cols") slot = &c.Cols;
    else if (name == "rows") slot = &c.Rows;
    else return refused();
    if (value.kind != json::TokenKind::kNumber) return refused();
    *slot = IntegerOf(value.text);
    if (!*slot) return refused();
    if (slot == &v) {
      c.V = *v;
      have_v = true;
    }
  }
  if (tokens.Next().kind != json::TokenKind::kEnd) return refused();
  (void)have_type;
  if (!have_v || c.V != 1) return refused();
  return c;
}

Result<control> parseControl(ByteView message) {
  auto c = decodeControl(message);
  if (!c) return c;
  const auto in_range = [](const std::optional<std::int64_t>& n) { return n && *n >= 1 && *n <= 1000; };
  if (c->Type == "close" && !c->Cols && !c->Rows) return c;
  if (c->Type == "resize" && in_range(c->Cols) && in_range(c->Rows)) return c;
  return Fail(ErrProtocol());
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Clock& clock, std::pair<Context, Canceler> root) : clock(clock), ctx(root.first), cancel(std::move(root.second)) {}

  void ServeHTTP(const wsserver::Request& r, wsserver::Exchange& ex);
  void Attach(const wsserver::Request& r, wsserver::Exchange& ex, const wsserver::AdmissionSlots::Admitted& slot);

  Clock& clock;
  std::unique_ptr<localattach::Broker> broker;
  std::shared_ptr<wsserver::Server> http;
  Lookup lookup;
  Failure failure;
  Duration stallTimeout = kStallTimeout;
  Context ctx;
  Canceler cancel;
  wsserver::WaitGroup wg;
  std::mutex mu;
  bool closing = false;
  std::optional<Error> planted_close;  // guarded by mu; tests only
  wsserver::AdmissionSlots admitted{kMaxAdmitted};
};

namespace {

// The target's path, percent escapes decoded, and whether a query (non-empty) follows it.
struct Target {
  std::string path;
  bool query = false;
  bool valid = true;
};

Target SplitTarget(std::string_view target) {
  Target t;
  auto q = target.find('?');
  std::string_view raw = target.substr(0, q);
  if (q != std::string_view::npos) t.query = q + 1 < target.size();
  if (raw.empty() || raw.front() != '/') {
    t.valid = false;
    return t;
  }
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      t.path.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size() + 0 || hex(raw[i + 1]) < 0 || hex(raw[i + 2]) < 0) {
      t.valid = false;
      return t;
    }
    t.path.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
    i += 2;
  }
  return t;
}

// One attached connection: the pumps, the writer and the stall procedure share it.
struct attachment : std::enable_shared_from_this<attachment> {
  attachment(Clock& clock, std::shared_ptr<wsserver::Socket> ws, std::shared_ptr<engine::Streamable> stream,
             Owner owner, Failure failure, Duration stall, std::pair<Context, Canceler> conn)
      : clock(clock),
        ws(std::move(ws)),
        stream(std::move(stream)),
        owner(std::move(owner)),
        failure(std::move(failure)),
        stallTimeout(stall),
        ctx(conn.first),
        cancel(std::move(conn.second)) {}

  void Stall() {
    if (stalled.exchange(true)) return;
    if (failure) failure(owner, std::string(kLossOutputStalled));
    (void)stream->Close();
    (void)ws->Close(Context::Background(clock), kStallCloseCode, kStallCloseReason);
    cancel();
    stall_done.Fire();
  }

  // Offers one chunk to the writer; false when the pump must stop.
  bool Offer(std::shared_ptr<Bytes> chunk) {
    // With room in the queue nothing waits, and no limit is armed.
    if (!ctx.Done() && queue.TrySend(chunk)) return true;
    auto [limit, stop] = WithTimeout(ctx, stallTimeout);
    auto sent = queue.Send(limit, chunk);
    if (sent) return true;
    Wipe(*chunk);
    if (!ctx.Done() && limit.Done()) Stall();
    return false;
  }

  void Pump(engine::ByteReader& from) {
    for (;;) {
      auto chunk = std::make_shared<Bytes>(kOutputChunk);
      auto n = from.Read(ctx, *chunk);
      if (!n || *n == 0) {
        Wipe(*chunk);
        return;
      }
      chunk->resize(*n);
      if (!Offer(std::move(chunk))) return;
    }
  }

  void Write() {
    for (;;) {
      auto chunk = queue.Receive(Context::Background(clock));
      if (!chunk) break;
      if (owner.Current && !owner.Current()) cancel();
      if (!ctx.Done()) {
        auto [limit, stop] = WithTimeout(ctx, stallTimeout);
        auto sent = ws->Write(limit, **chunk, true);
        if (!sent) {
          if (!ctx.Done() && limit.Done()) Stall();
          else cancel();
        }
      }
      Wipe(**chunk);
    }
    cancel();
    writer_done.Fire();
  }

  void CloseStreamSoon() {
    std::thread([stream = stream] { (void)stream->Close(); }).detach();
  }

  Clock& clock;
  std::shared_ptr<wsserver::Socket> ws;
  std::shared_ptr<engine::Streamable> stream;
  Owner owner;
  Failure failure;
  Duration stallTimeout;
  Context ctx;
  Canceler cancel;
  sync::BoundedQueue<std::shared_ptr<Bytes>> queue{kOutputQueue};
  std::atomic<bool> stalled{false};
  sync::Signal stall_done;
  sync::Signal writer_done;
};

// The reader loop, on the handler's task.
void ReadPage(attachment& a) {
  while (!a.ctx.Done()) {
    auto m = a.ws->Read(a.ctx, kMaxInputBytes);
    if (!m) {
      auto close = wsserver::PeerCloseOf(m.error());
      if (close && close->code == kStallCloseCode && close->reason == kStallCloseReason) a.Stall();
      return;
    }
    if (a.owner.Current && !a.owner.Current()) {
      Wipe(m->data);
      return;
    }
    if (m->text) {
      if (m->data.size() > kMaxControlBytes) {
        Wipe(m->data);
        return;
      }
      auto c = parseControl(m->data);
      Wipe(m->data);
      if (!c || c->Type == "close") return;
      if (!a.stream->Resize(static_cast<int>(*c->Cols), static_cast<int>(*c->Rows))) return;
      continue;
    }
    if (m->data.empty()) continue;
    struct Input {
      sync::Signal done;
      Status result = Ok();
    };
    auto in = std::make_shared<Input>();
    std::thread writing([in, stream = a.stream, ctx = a.ctx, data = std::move(m->data)]() mutable {
      in->result = stream->Stdin().Write(ctx, data);
      Wipe(data);
      in->done.Fire();
    });
    auto [limit, stop] = WithTimeout(a.ctx, a.stallTimeout);
    if (!in->done.Wait(limit)) {
      // Closing the stream and the connection's context end the write.
      (void)a.stream->Close();
      a.cancel();
      writing.join();
      return;
    }
    writing.join();
    if (!in->result) {
      a.cancel();
      return;
    }
  }
}

}  // namespace

void Server::Impl::ServeHTTP(const wsserver::Request& r, wsserver::Exchange& ex) {
  const Target t = SplitTarget(r.target);
  const std::string first_origin = r.origins.empty() ? std::string() : r.origins.front();
  if (!t.valid || r.method != "GET" || t.path != kTerminalPath || t.query || !broker->Allowed(r.host, first_origin)) {
    ex.Refuse(403);
    return;
  }
  if (r.origins.size() != 1) {
    ex.Refuse(403);
    return;
  }
  if (r.protocols.size() != 1 || r.protocols.front() != kSubprotocol) {
    ex.Refuse(400);
    return;
  }
  // At most 32 connections at once. While a terminal ticket waits to be redeemed, a newcomer may
  // take the slot of a connection that has not yet presented its first message.
  const bool may_displace = broker->HasPendingTicket(kTerminalPath);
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
    ex.Refuse(503);
    return;
  }
  Attach(r, ex, *slot);
  {
    std::lock_guard lock(mu);
    admitted.Leave(slot->id);
  }
  wg.Done();
}

void Server::Impl::Attach(const wsserver::Request& r, wsserver::Exchange& ex,
                          const wsserver::AdmissionSlots::Admitted& slot) {
  auto accepted = ex.Accept(kSubprotocol);
  if (!accepted) return;
  std::shared_ptr<wsserver::Socket> ws = *accepted;
  // The slot's context ends the connection when it is displaced before it speaks.
  auto conn = WithCancel(slot.ctx);
  const Context conn_ctx = conn.first;
  struct Dropper {
    std::shared_ptr<wsserver::Socket> ws;
    bool armed = true;
    ~Dropper() {
      if (armed) ws->Drop();
    }
  } drop{ws};

  std::optional<Bytes> first = wsserver::ReadFirstText(conn_ctx, *ws, kMaxAuthenticationBytes, kAuthTimeout);
  if (!first) return;
  {
    std::lock_guard lock(mu);
    if (!admitted.Present(slot.id)) {
      Wipe(*first);
      return;
    }
  }
  auto token = ParseAuthentication(*first, kMaxAuthenticationBytes);
  Wipe(*first);
  if (!token) return;
  auto redeemed = broker->ConsumePath(*token, r.host, r.origins.front(), kTerminalPath);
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
  if (!looked || !*looked) return;
  std::shared_ptr<engine::Streamable> stream = *looked;
  struct Closer {
    std::shared_ptr<engine::Streamable> stream;
    ~Closer() { (void)stream->Close(); }
  } close_stream{stream};

  auto a = std::make_shared<attachment>(clock, ws, stream, owner, failure, stallTimeout, std::move(conn));
  // The reactions to the owner's end and to the server's.
  std::optional<std::stop_callback<std::function<void()>>> on_lifetime;
  if (owner.Lifetime) {
    on_lifetime.emplace(owner.Lifetime->StopToken(), std::function<void()>([a] {
                          a->cancel();
                          a->ws->Drop();
                          a->CloseStreamSoon();
                        }));
  }
  std::stop_callback<std::function<void()>> on_server(ctx.StopToken(), std::function<void()>([a] {
                                                         a->ws->Drop();
                                                         a->CloseStreamSoon();
                                                       }));

  std::thread out([a] { a->Pump(a->stream->Stdout()); });
  std::thread err([a] { a->Pump(a->stream->Stderr()); });
  std::thread closer([&out, &err, a] {
    out.join();
    err.join();
    a->queue.Close();
  });
  std::thread writer([a] { a->Write(); });

  ReadPage(*a);

  a->cancel();
  (void)stream->Close();
  if (a->stalled.load()) {
    auto [limit, stop] = WithTimeout(Context::Background(clock), kStallCloseWait);
    (void)a->stall_done.Wait(limit);
  }
  ws->Drop();
  drop.armed = false;
  {
    auto [limit, stop] = WithTimeout(Context::Background(clock), kWriterWait);
    (void)a->writer_done.Wait(limit);
  }
  // The tasks end now that the context is cancelled, the stream closed and the connection
  // dropped; none outlives the handler.
  closer.join();
  writer.join();
}

Server::~Server() {
  (void)Close();
  // The handlers still running hold the server's state; their threads end once every
  // connection is dropped, which Close has begun.
  impl_->http->Join();
}

localattach::Broker& Server::Broker() { return *impl_->broker; }

std::string Server::WebSocketOrigin() const { return "ws://" + impl_->http->Address(); }

Status Server::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return Ok();
    impl_->closing = true;
  }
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

Result<std::unique_ptr<Server>> Listen(std::string_view origin, Lookup lookup, std::vector<Failure> failures,
                                       Clock& clock) {
  if (!lookup) return Fail(ErrUnavailable());
  auto http = wsserver::Listen(clock);
  if (!http) return Fail(ErrUnavailable());
  auto broker = New((*http)->Address(), origin, clock);
  if (!broker) {
    (*http)->Close();
    return Fail(broker.error());
  }
  auto impl = std::make_shared<Server::Impl>(clock, WithCancel(Context::Background(clock)));
  impl->broker = std::move(*broker);
  impl->http = *http;
  impl->lookup = std::move(lookup);
  if (!failures.empty()) impl->failure = std::move(failures.front());
  // The handler keeps the server's state for the requests still running; the HTTP server lets
  // go of it when it closes.
  impl->http->Serve([impl](const wsserver::Request& r, wsserver::Exchange& ex) { impl->ServeHTTP(r, ex); });
  return std::unique_ptr<Server>(new Server(impl));
}

}  // namespace kiv::clients::localattach::terminal
