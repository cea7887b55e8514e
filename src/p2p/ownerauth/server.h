// The owner socket: a Unix-domain stream socket in the state directory's "owner" folder through
// which the machine's owner runs "status", "off", "rotate" and "require". The server
// authenticates each request with the single-use token of "owner/owner-action.token", rotates
// the token, arms the unattended-secret grants for a mutating action and hands the action to a
// handler, writing the handler's progress and result back as JSON lines. Do is the client.
//
// Locks: the server's lock (token, closing, namespace verification, rotation, arming) comes
// before the grants' lock; the set of open connections has a lock of its own. The handler runs
// with no server lock held. At most 4 connections are served at once and one mutating action
// runs at a time. Every deadline is read on the serving context's clock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/ownerauth/grants.h"
#include "p2p/ownerauth/namespace.h"
#include "p2p/ownerauth/protocol.h"

namespace kiv::p2p::ownerauth {

inline constexpr std::string_view kOwnerSocketFile = "owner/owner.sock";
inline constexpr std::string_view kOwnerTokenFile = "owner/owner-action.token";

// What runs the owner's actions (the policy control session).
class Handler {
 public:
  using Progress = std::function<kiv::Status(const Event&)>;
  virtual ~Handler() = default;
  // Runs a mutating action; `progress` writes one event to the owner. Returns the final event.
  virtual Event HandleOwnerAction(const Context& ctx, std::string_view action, const Progress& progress) = 0;
  // The current status event.
  virtual Event Status() = 0;
};

struct ServerConfig {
  std::string StateDir;
  std::string HostID;
  std::shared_ptr<NamespaceVerifier> Namespace;
  // When set, every connection is closed unread.
  std::optional<uid_t> ExpectedUID;
  std::shared_ptr<Grants> grants;  // for HostID
  std::shared_ptr<Handler> handler;
};

class Server {
 public:
  // Checks the configuration and the state directory, prepares and verifies the namespace,
  // removes a stale socket, listens, protects the socket and makes the first token. Every
  // refusal of the configuration or of a live or suspicious socket is ErrProfileRefused.
  static Result<std::shared_ptr<Server>> Listen(ServerConfig config);
  ~Server();

  // Accepts until the server is closed (then success) or accepting fails; returns once every
  // connection's task has ended. The server closes when `ctx` ends.
  kiv::Status Serve(const Context& ctx);
  // Closes once: grants invalidated, token file and socket removed, connections ended.
  kiv::Status Close();

  std::string SocketPath() const;
  std::string TokenPath() const;

 private:
  struct Conn;
  explicit Server(ServerConfig config);
  kiv::Status rotate();
  void handle(const Context& ctx, const std::shared_ptr<Conn>& conn);
  bool IsClosed() const { return closed_.load(); }

  const ServerConfig config_;
  int listen_fd_ = -1;
  // What this server made and so removes when it closes: a refused start leaves another
  // server's socket and token alone.
  bool bound_ = false;
  bool made_token_ = false;
  mutable std::mutex mu_;
  std::string token_;
  std::mutex mutating_;
  std::once_flag once_;
  std::atomic<bool> closed_{false};
  std::mutex closed_mu_;
  std::condition_variable_any closed_cv_;
  std::mutex conn_mu_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::atomic<int> slots_{0};
};

// Runs one owner action against the server of `state_dir`: reads the token, sends the request,
// passes every progress event to `progress` (when given) and returns the result event. The
// token file's own errors are returned unchanged, a malformed one and every bad or missing
// answer as ErrInvalidClosedMessage; a refusal or failure of the action is a result, not an
// error.
Result<Event> Do(const Context& ctx, const std::string& state_dir, std::string_view action,
                 const std::function<void(const Event&)>& progress = nullptr);

}  // namespace kiv::p2p::ownerauth
