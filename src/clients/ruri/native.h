// The native endpoint: a fresh loopback port whose one accepted connection, the first from a
// process of this user, is relayed both ways to an admitted link stream connection until either
// side ends. Whatever ends it closes both connections.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "p2p/bridge/conn.h"
#include "p2p/outbound/conn.h"
#include "p2p/ruriclient/loopback.h"

namespace kiv::clients::ruri {

inline constexpr std::size_t kNativeRelayBuffer = 32768;

class NativeEndpoint {
 public:
  // Takes the connection: it is closed on every failure. "ruri unavailable" for an absent or
  // ended context, no connection, or no listener. `admit` decides whether an accepted local
  // connection may be served (by default, a peer of this process's user); one refused is closed
  // and the endpoint waits for the next.
  static Result<std::unique_ptr<NativeEndpoint>> NewNativeEndpoint(
      const Context* ctx, std::shared_ptr<p2p::bridge::HalfClosableConn> upstream,
      std::function<bool(const p2p::bridge::TCPConn&)> admit = nullptr);
  ~NativeEndpoint();
  NativeEndpoint(const NativeEndpoint&) = delete;
  NativeEndpoint& operator=(const NativeEndpoint&) = delete;

  p2p::outbound::TCPAddress Address() const;
  // Ends the endpoint once: the listener and both connections close.
  void Retire();
  // Retires and returns when the relay has ended.
  void Close();
  std::shared_ptr<const sync::Signal> Done() const { return done_; }

 private:
  NativeEndpoint(std::unique_ptr<p2p::ruriclient::LoopbackListener> listener,
                 std::shared_ptr<p2p::bridge::HalfClosableConn> upstream,
                 std::function<bool(const p2p::bridge::TCPConn&)> admit);
  void run();

  const std::unique_ptr<p2p::ruriclient::LoopbackListener> listener_;
  const std::shared_ptr<p2p::bridge::HalfClosableConn> upstream_;
  const std::function<bool(const p2p::bridge::TCPConn&)> admit_;
  std::mutex mu_;
  std::shared_ptr<p2p::bridge::TCPConn> local_;
  bool dead_ = false;
  std::once_flag once_;
  std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
  std::unique_ptr<std::stop_callback<std::function<void()>>> un_;
  std::mutex un_mu_;
  std::thread relay_;
};

}  // namespace kiv::clients::ruri
