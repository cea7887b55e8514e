#include "clients/ruri/native.h"

#include <string.h>

#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "clients/ruri/errors.h"

namespace kiv::clients::ruri {
namespace {

// Copies from `from` to `to` through one buffer of its own until the source ends or either side
// fails; the buffer is wiped afterwards.
void Copy(p2p::bridge::HalfClosableConn& from, p2p::bridge::HalfClosableConn& to) {
  std::vector<std::byte> buf(kNativeRelayBuffer);
  for (;;) {
    p2p::bridge::IOResult r = from.Read(buf);
    if (r.n > 0) {
      p2p::bridge::IOResult w = to.Write(ByteView(buf.data(), r.n));
      if (w.err) break;
    }
    if (r.err) break;
  }
  explicit_bzero(buf.data(), buf.size());
}

}  // namespace

NativeEndpoint::NativeEndpoint(std::unique_ptr<p2p::ruriclient::LoopbackListener> listener,
                               std::shared_ptr<p2p::bridge::HalfClosableConn> upstream,
                               std::function<bool(const p2p::bridge::TCPConn&)> admit)
    : listener_(std::move(listener)), upstream_(std::move(upstream)), admit_(std::move(admit)) {}

Result<std::unique_ptr<NativeEndpoint>> NativeEndpoint::NewNativeEndpoint(
    const Context* ctx, std::shared_ptr<p2p::bridge::HalfClosableConn> upstream,
    std::function<bool(const p2p::bridge::TCPConn&)> admit) {
  if (!ctx || ctx->Done()) {
    if (upstream) (void)upstream->Close();
    return Fail(ErrUnavailable());
  }
  if (!upstream) return Fail(ErrUnavailable());
  Result<std::unique_ptr<p2p::ruriclient::LoopbackListener>> listener =
      p2p::ruriclient::LoopbackListener::Listen("127.0.0.1", 0);
  if (!listener) {
    (void)upstream->Close();
    return Fail(ErrUnavailable());
  }
  if (!admit) admit = [](const p2p::bridge::TCPConn& c) { return p2p::ruriclient::PeerIsSameUser(c.fd()); };
  std::unique_ptr<NativeEndpoint> e(new NativeEndpoint(std::move(*listener), std::move(upstream), std::move(admit)));
  NativeEndpoint* self = e.get();
  {
    std::lock_guard lock(e->un_mu_);
    e->un_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        ctx->StopToken(), std::function<void()>([self] { self->Retire(); }));
  }
  e->relay_ = std::thread([self] { self->run(); });
  return e;
}

NativeEndpoint::~NativeEndpoint() { Close(); }

p2p::outbound::TCPAddress NativeEndpoint::Address() const {
  return {listener_->host(), static_cast<std::uint16_t>(listener_->port())};
}

void NativeEndpoint::run() {
  std::shared_ptr<p2p::bridge::TCPConn> conn;
  for (;;) {
    Result<std::shared_ptr<p2p::bridge::TCPConn>> accepted = listener_->Accept();
    if (!accepted) break;
    if (admit_(**accepted)) {
      conn = *accepted;
      break;
    }
    // Another user's process: not the consumer this endpoint serves.
    (void)(*accepted)->Close();
  }
  (void)listener_->Close();
  if (!conn) {
    Retire();
    done_->Fire();
    return;
  }
  {
    std::unique_lock lock(mu_);
    if (dead_) {
      lock.unlock();
      (void)conn->Close();
      Retire();
      done_->Fire();
      return;
    }
    local_ = conn;
  }
  std::thread up([this, conn] {
    Copy(*conn, *upstream_);
    Retire();
  });
  Copy(*upstream_, *conn);
  Retire();
  up.join();
  done_->Fire();
}

void NativeEndpoint::Retire() {
  std::call_once(once_, [this] {
    std::shared_ptr<p2p::bridge::TCPConn> local;
    {
      std::lock_guard lock(mu_);
      dead_ = true;
      local = local_;
    }
    (void)listener_->Close();
    if (local) (void)local->Close();
    (void)upstream_->Close();
  });
}

void NativeEndpoint::Close() {
  Retire();
  if (relay_.joinable()) {
    if (relay_.get_id() == std::this_thread::get_id()) {
      relay_.detach();
    } else {
      relay_.join();
    }
  }
  std::unique_ptr<std::stop_callback<std::function<void()>>> un;
  {
    std::lock_guard lock(un_mu_);
    un = std::move(un_);
  }
}

}  // namespace kiv::clients::ruri
