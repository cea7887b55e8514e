// The link runtime's per-connection Stream requests after admission, as the broker answers them
// over the stream agent: the retirement of one connection (operation 31) and the naming of the
// session worker to retire (operation 30).
//
// The runtime names a connection by its local id (the request's Sequence then Value, both
// little-endian); the agent keys its leases by the native id the grant bound to it. A
// retirement therefore maps the local id to the native id through the authority first, exactly
// as the desktop signal does, and retires that at the agent.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/authority.h"
#include "host/broker/streamgrants/agentport.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/peer.h"

namespace kiv::host::broker {

using StreamConnectionID = std::array<uint8_t, 16>;

inline constexpr Duration kStreamRetireRequestLimit = std::chrono::seconds(3);

// What the retirement asks of the sharing authority.
class StreamConnectionBook {
 public:
  virtual ~StreamConnectionBook() = default;
  virtual bool TransitionPending() = 0;
  // The runtime's transition retired the given old generation.
  virtual bool RetirementConfirmed(const machineservice::Instance& runtime, uint64_t old_generation) = 0;
  // The native id bound to the runtime's admitted local id.
  virtual Result<StreamConnectionID> NativeConnection(const machineservice::Instance& runtime,
                                                      const machineservice::Frame& request,
                                                      const StreamConnectionID& local) = 0;
};

// The authority's own.
class AuthorityConnectionBook final : public StreamConnectionBook {
 public:
  explicit AuthorityConnectionBook(authority::Authority& a) : a_(&a) {}
  bool TransitionPending() override { return a_->StreamTransitionPending(); }
  bool RetirementConfirmed(const machineservice::Instance& runtime, uint64_t old_generation) override {
    return a_->StreamRetirementConfirmed(runtime, old_generation);
  }
  Result<StreamConnectionID> NativeConnection(const machineservice::Instance& runtime,
                                              const machineservice::Frame& request,
                                              const StreamConnectionID& local) override {
    return a_->StreamNativeConnection(runtime, request, local);
  }

 private:
  authority::Authority* a_;
};

// The broker's current stream agent: its port and the owner of the agent object, so that a
// caller can tell whether it was replaced meanwhile. No port: no agent.
//
// The agent is named by its owner, never by its address: the agent object may be freed while a
// retirement runs and its replacement made at the same address, while an owner stays distinct
// from every other for as long as any reference to it, this weak one included, exists.
struct streamAgentRef {
  std::shared_ptr<AgentPort> port;
  std::weak_ptr<const void> identity;
};

// Both refs name the same agent object (the same owner; two empty refs name none alike).
bool SameStreamAgent(const streamAgentRef& a, const streamAgentRef& b);

// Operation 31. During a transition only the previous generation's retirement is confirmed.
// Otherwise the local id is mapped to its native id and that lease is retired at the current
// agent within 3 s; refused without an agent, when the mapping or the retirement fails, or when
// the agent was replaced while it ran.
Status RetireStreamConnectionRequest(const Context& ctx, StreamConnectionBook& book,
                                     const machineservice::Instance& runtime, const machineservice::Frame& request,
                                     const std::function<streamAgentRef()>& current_agent);

// Operation 30's worker instance: Value is the PID (below 2^32) and Window the creation time.
Result<machineservice::Instance> StreamWorkerInstanceOf(const machineservice::Frame& request);

// Operation 30. During a transition as operation 31; otherwise the named worker is retired
// within 3 s by `retire`.
Status RetireStreamSessionWorkerRequest(
    const Context& ctx, StreamConnectionBook& book, const machineservice::Instance& runtime,
    const machineservice::Frame& request,
    const std::function<Status(const Context&, const machineservice::Instance&)>& retire);

}  // namespace kiv::host::broker
