#include "host/streamworker/slots.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/secret/secret.h"
#include "p2p/streamhost/ingress.h"
#include "p2p/streamhost/provider.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamworker {

struct NativeSlots::nativeSlot final : public Socket {
  NativeSlots* slots = nullptr;
  int32_t fd = -1;
  uint64_t key = 0;
  ID16 id{};
  std::function<void()> release;
  bool admitted = false;  // under the slots' lock
  bool closed = false;    // under the slots' lock

  uint64_t Key() const override { return key; }
  Status Close() override {
    std::lock_guard lock(slots->mu_);
    if (closed) return Ok();
    if (::shutdown(fd, SHUT_RDWR) == 0 || errno == ENOTCONN) return Ok();
    return Fail(platform::ErrnoError("shutdown", errno));
  }
  Status DrainInput(const Context& ctx) override {
    ID16 connection;
    {
      std::lock_guard lock(slots->mu_);
      connection = id;
    }
    if (!slots->hooks_.drain_input) return Fail(p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kNotReady));
    return slots->hooks_.drain_input(ctx, connection);
  }
};

uintptr_t NativeSlots::Begin(int32_t fd) {
  if (fd < 0 || !hooks_.current()) return 0;
  Result<std::function<void()>> release = gate_.BeginSocket();
  if (!release) return 0;
  {
    std::lock_guard lock(mu_);
    if (slots_.count(fd) == 0 && next_ != UINT64_MAX) {
      auto slot = std::make_shared<nativeSlot>();
      slot->slots = this;
      slot->fd = fd;
      slot->key = ++next_;
      slot->release = *release;
      slots_.emplace(fd, std::move(slot));
      return 1;
    }
  }
  (*release)();
  return 0;
}

uintptr_t NativeSlots::End(int32_t fd) {
  std::shared_ptr<nativeSlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(fd);
    if (it != slots_.end()) {
      slot = it->second;
      if (!slot->admitted) slots_.erase(it);
    }
  }
  if (slot) slot->release();
  return 0;
}

uintptr_t NativeSlots::Consume(int32_t fd, const std::byte* preface, std::byte* connection) {
  std::shared_ptr<nativeSlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(fd);
    if (it != slots_.end()) slot = it->second;
  }
  if (!slot || !hooks_.current() || preface == nullptr || connection == nullptr) return 0;
  std::array<std::byte, p2p::streamhost::kPrefaceSize> copy;
  std::copy_n(preface, copy.size(), copy.begin());
  auto [ctx, cancel] = WithTimeout(Context::Background(*hooks_.clock), kConsumeLimit);
  Result<ID16> admitted = gate_.Consume(ctx, ByteView(copy), slot);
  Wipe(std::span<std::byte>(copy));
  if (!admitted) {
    // The ticket matched but a later step failed: the gate still holds this socket.
    if (gate_.HoldsSocket(slot->key)) {
      hooks_.report("stream-worker-native-consume", admitted.error());
      hooks_.stop_effects();
    }
    return 0;
  }
  {
    std::lock_guard lock(mu_);
    slot->id = *admitted;
    slot->admitted = true;
    connections_[*admitted] = slot;
  }
  std::copy(admitted->begin(), admitted->end(), connection);
  return 1;
}

uintptr_t NativeSlots::Authenticated(int32_t fd, const std::byte* connection) {
  if (connection == nullptr) return 0;
  ID16 id;
  std::copy_n(connection, id.size(), id.begin());
  std::shared_ptr<nativeSlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(fd);
    if (it != slots_.end() && !it->second->closed && it->second->admitted && it->second->id == id) slot = it->second;
  }
  if (!slot || !hooks_.current()) return 0;
  auto [ctx, cancel] = WithTimeout(Context::Background(*hooks_.clock), kAuthenticatedLimit);
  return gate_.Authenticated(ctx, slot->key, id) ? 1 : 0;
}

uintptr_t NativeSlots::Closed(int32_t fd, const std::byte* connection) {
  ID16 id{};
  if (connection != nullptr) std::copy_n(connection, id.size(), id.begin());
  std::shared_ptr<nativeSlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = connection == nullptr ? connections_.end() : connections_.find(id);
    if (it != connections_.end() && it->second->fd == fd && !it->second->closed) {
      slot = it->second;
      slot->closed = true;
    }
  }
  if (!slot) {
    hooks_.report("stream-worker-native-close-identity", std::nullopt);
    hooks_.fail_closed();
    return 0;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(*hooks_.clock), kClosedLimit);
  if (Status s = gate_.PeerClosed(ctx, slot->key, id); !s) {
    hooks_.report("stream-worker-native-close", s.error());
    if (p2p::streamhost::AsRetirementError(s.error()) != nullptr) {
      hooks_.stop_effects();
    } else {
      hooks_.fail_closed();
    }
  }
  std::lock_guard lock(mu_);
  connections_.erase(id);
  auto it = slots_.find(fd);
  if (it != slots_.end() && it->second == slot) slots_.erase(it);
  return 0;
}

Status NativeSlots::QuiesceForDeviceRevoke(const Context& ctx, const ID16& connection,
                                           const std::function<bool()>& quiesce,
                                           const std::function<Status(const Context&, IngressKind, const ID16&)>& report) {
  const Error& custody = p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody);
  auto [bounded, cancel] = WithTimeout(ctx, kQuiesceBound);
  while (connections() != 0) {
    if (!bounded.Sleep(kQuiesceStep)) return Fail(custody);
  }
  if (ctx.Done() || !hooks_.current()) return Fail(custody);
  if (!quiesce || !quiesce() || ctx.Done() || !hooks_.current()) return Fail(custody);
  return report(ctx, IngressKind::kIngressQuiescent, connection);
}

size_t NativeSlots::sockets() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

size_t NativeSlots::connections() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

}  // namespace kiv::host::streamworker
