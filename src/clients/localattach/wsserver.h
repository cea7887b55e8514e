// The loopback HTTP and WebSocket server both attach servers stand on. The sockets run on one I/O
// thread of the server's own; every request is handled on a thread of its own, through blocking
// calls that end with their Context, so every limit is a timer of the Context's clock.
//
// HTTP: at most kMaxConnections connections at once; request headers at most 8,192 bytes, read
// within 5 s; an idle keep-alive connection is cut after 15 s. A WebSocket is accepted with one subprotocol, without compression and without any
// origin check of the library's own. Reads take whole messages under a size limit (a larger one
// ends the connection with the message-too-big close); writes send whole messages.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::clients::localattach::wsserver {

inline constexpr std::size_t kMaxHeaderBytes = 8192;
inline constexpr Duration kHeaderTimeout = std::chrono::seconds(5);
inline constexpr Duration kIdleTimeout = std::chrono::seconds(15);
// The most connections a server holds at once (waiting for a request, in one, or upgraded): one
// more is cut as soon as it is accepted, so connections from a local user cannot take every
// descriptor of the process.
inline constexpr std::size_t kMaxConnections = 128;

// "websocket: message too big": a message over the read limit (the connection is ending with
// the 1009 close).
const Error& ErrMessageTooBig();
// "websocket: connection closed": a read or write on a dropped or closed connection.
const Error& ErrClosed();

// The close frame a failed read met, when it met one.
struct PeerClose {
  uint16_t code = 0;
  std::string reason;
};
std::optional<PeerClose> PeerCloseOf(const Error& err);

// What the handlers see of one request.
struct Request {
  std::string method;
  std::string target;  // as sent: path, and query when there is one
  std::string host;    // the (first) Host header
  std::vector<std::string> origins;    // every Origin header
  std::vector<std::string> protocols;  // every Sec-WebSocket-Protocol header
  std::string remote_ip;               // the peer's address, textual
  bool upgrade = false;                // a WebSocket upgrade request
};

struct Message {
  Bytes data;
  bool text = false;
};

// One accepted WebSocket. One reader and one writer at a time, from any threads; Close and Drop
// from any thread.
class Socket {
 public:
  virtual ~Socket() = default;
  // One whole message of at most `limit` bytes. A context that ends during the read drops the
  // connection and the read fails with the context's error.
  virtual Result<Message> Read(const Context& ctx, std::size_t limit) = 0;
  // Sends one message. A context that ends first fails the call with the context's error; the
  // message then stays on its way (the connection is not cut), so a later close still follows it.
  virtual Status Write(const Context& ctx, ByteView data, bool binary) = 0;
  // Starts the closing handshake with code and reason and waits for it as the library does (the
  // peer's close frame, or the connection's end), or until the context ends.
  virtual Status Close(const Context& ctx, uint16_t code, std::string_view reason) = 0;
  // Cuts the connection at once, without a close frame.
  virtual void Drop() = 0;
};

// The answer to one request: a refusal, or an upgrade.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Answers with the status and the body "Unavailable"; the connection may carry more requests,
  // unless the refused request was a WebSocket upgrade (the connection then ends).
  virtual void Refuse(unsigned status) = 0;
  // Accepts the WebSocket with the one subprotocol; fails when the library refuses the handshake
  // (it then answers the request itself).
  virtual Result<std::shared_ptr<Socket>> Accept(std::string_view subprotocol) = 0;
};

using Handler = std::function<void(const Request&, Exchange&)>;

// Listens on 127.0.0.1 at a port the system chooses.
class Server {
 public:
  virtual ~Server() = default;
  // "127.0.0.1:<port>".
  virtual std::string Address() const = 0;
  // Starts the accept task; the handler runs on a thread per request.
  virtual void Serve(Handler handler) = 0;
  // Stops accepting and cuts every connection not upgraded. Idempotent.
  virtual void Close() = 0;
  // Waits until every request's thread has finished (after Close, once every handler can end).
  virtual void Join() = 0;
};

Result<std::shared_ptr<Server>> Listen(Clock& clock);

// A page's first message on `ws`, read within `timeout`: its text, or nothing for a read that
// failed or a binary message (whose bytes are wiped). The caller wipes what it gets.
std::optional<Bytes> ReadFirstText(const Context& ctx, Socket& ws, std::size_t limit, Duration timeout);

// How long an admitted connection may stay silent before a newcomer may take its slot: time for
// a page to present its ticket once its upgrade is answered.
inline constexpr Duration kSilentGrace = std::chrono::seconds(1);

// The connection slots of an attach server: at most `capacity` connections are admitted at once.
// An admitted connection is silent until it has presented its first message (its ticket). A
// newcomer that may displace one (it names a ticket waiting to be redeemed) and finds every slot
// taken takes the slot of the longest-silent connection admitted at least kSilentGrace before,
// whose slot context then ends; so connections that never speak cannot keep a page with a ticket
// out, and the upgrades that follow a page's cannot take its slot while it presents its ticket.
// Connections that have presented keep their slots until they leave. Every call is made under
// the server's own lock.
class AdmissionSlots {
 public:
  explicit AdmissionSlots(std::size_t capacity) : capacity_(capacity) {}

  struct Admitted {
    std::uint64_t id = 0;
    Context ctx;  // ends when the connection loses its slot (or leaves)
  };
  // A slot whose context is a child of `parent`, or nothing when every slot is held (by
  // connections that have presented, or by any when the newcomer may not displace one). The
  // displaced connection's canceller goes to `displaced`: run it once the lock is released.
  // `now` is the server clock's monotonic time.
  std::optional<Admitted> Admit(const Context& parent, bool may_displace, std::optional<Canceler>& displaced, MonoTime now) {
    if (held_.size() >= capacity_) {
      if (!may_displace) return std::nullopt;
      auto silent = std::find_if(held_.begin(), held_.end(),
                                 [now](const auto& e) { return !e.second.presented && now - e.second.admitted >= kSilentGrace; });
      if (silent == held_.end()) return std::nullopt;
      displaced.emplace(std::move(silent->second.cancel));
      held_.erase(silent);
    }
    auto slot = WithCancel(parent);
    const std::uint64_t id = next_++;
    held_.emplace(id, Entry{false, now, std::move(slot.second)});
    return Admitted{id, slot.first};
  }
  // The connection has presented its first message; false when it lost its slot before.
  bool Present(std::uint64_t id) {
    auto it = held_.find(id);
    if (it == held_.end()) return false;
    it->second.presented = true;
    return true;
  }
  // The connection has ended; its slot (if it still held one) is free.
  void Leave(std::uint64_t id) { held_.erase(id); }
  std::size_t size() const { return held_.size(); }

 private:
  struct Entry {
    bool presented = false;
    MonoTime admitted;
    Canceler cancel;
  };
  std::size_t capacity_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> held_;  // in admission order
};

// Counts the connections being served; Wait ends when none is left or the context ends.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  Status Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    return ctx.Wait(lock, cv_, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int n_ = 0;
};

}  // namespace kiv::clients::localattach::wsserver
