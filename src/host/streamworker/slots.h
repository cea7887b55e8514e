// The sockets the shadow-server library announces, as the worker's slots: a slot is made when
// the library begins a socket, admitted through the ingress gate by its preface, confirmed after
// NLA and ended when the library reports its close. Slots are kept by descriptor from begin to
// end or close, and by connection id from admission to close.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "host/streamworker/gate.h"

namespace kiv::host::streamworker {

inline constexpr Duration kConsumeLimit = std::chrono::seconds(5);
inline constexpr Duration kAuthenticatedLimit = std::chrono::seconds(1);
inline constexpr Duration kClosedLimit = std::chrono::seconds(3);
// A device revoke waits for the admitted connections to close in 5 ms steps, for at most the
// link's 3 s: the wait holds the connector loop, and with it the retirements that end them.
inline constexpr Duration kQuiesceStep = std::chrono::milliseconds(5);
inline constexpr Duration kQuiesceBound = std::chrono::seconds(3);

// What the slots need of the worker.
struct SlotHooks {
  std::function<bool()> current;
  std::function<void(std::string_view check, const std::optional<Error>& cause)> report;
  std::function<void()> stop_effects;
  std::function<void()> fail_closed;
  // Retires the connection's input at the agent (the broker's drain request).
  std::function<Status(const Context&, const ID16& connection)> drain_input;
  Clock* clock = &SystemClock();
};

class NativeSlots {
 public:
  NativeSlots(Gate& gate, SlotHooks hooks) : gate_(gate), hooks_(std::move(hooks)) {}
  NativeSlots(const NativeSlots&) = delete;
  NativeSlots& operator=(const NativeSlots&) = delete;

  // 1: the socket may present its preface; 0: refused.
  uintptr_t Begin(int32_t fd);
  // Ends a socket that was never admitted; an admitted one stays until its close. Always 0.
  uintptr_t End(int32_t fd);
  // 1: admitted, the connection id is written to `connection`; 0: refused. The preface's copy
  // is wiped on return.
  uintptr_t Consume(int32_t fd, const std::byte* preface, std::byte* connection);
  // 1: the NLA result is accepted.
  uintptr_t Authenticated(int32_t fd, const std::byte* connection);
  // The library closed the socket of the connection. Always 0.
  uintptr_t Closed(int32_t fd, const std::byte* connection);

  // A device revoke: once no admitted connection is left (within 3 s of ctx), while the worker
  // is current, `quiesce` (the library's call) must succeed; then "IngressQuiescent" is
  // reported for `connection` and the report's result given. STREAM_CREDENTIAL_CUSTODY
  // otherwise.
  Status QuiesceForDeviceRevoke(const Context& ctx, const ID16& connection, const std::function<bool()>& quiesce,
                                const std::function<Status(const Context&, IngressKind, const ID16&)>& report);

  // Slots kept by descriptor, and admitted connections.
  size_t sockets() const;
  size_t connections() const;

  struct nativeSlot;

 private:
  Gate& gate_;
  SlotHooks hooks_;
  mutable sync::RankedMutex mu_{kRankWorkerSlots, "stream worker slots"};
  std::map<int32_t, std::shared_ptr<nativeSlot>> slots_;
  std::map<ID16, std::shared_ptr<nativeSlot>> connections_;
  uint64_t next_ = 0;
};

}  // namespace kiv::host::streamworker
