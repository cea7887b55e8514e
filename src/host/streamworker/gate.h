// The stream worker's ingress gate: which loopback connections the shadow server of one Stream
// generation may serve. The link's connector installs one admission per expected connection
// (connection id, credential setup, a 32-byte one-time ticket, a time to live); a socket is
// admitted only when its 40-byte preface carries the ticket of an installed, unexpired, unbound
// admission, and the ticket is then spent. Each step is reported to the link ("IngressReady",
// "IngressAuthenticated", "IngressClosed"); a connection is retired on the link's request, when
// its deadline passes before NLA, or when its peer closes. A retirement that cannot be confirmed
// closes the whole gate.
//
// One lock guards the gate. Reports, socket closing, input draining and waits run with it
// released; after relocking an admission is tested again by identity, by the gate's closed mark
// and by its deadline. Deadline timers run their retirements on tasks of the gate's own.
// Tickets never leave the gate: the gate prints as "[Stream ingress gate]" and refuses to be
// serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <fmt/core.h>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/streamhost/ingress.h"
#include "p2p/streamhost/provider.h"

namespace kiv::host::streamworker {

using p2p::streamhost::Generation;
using p2p::streamhost::ID16;
using p2p::streamhost::ID32;
using p2p::streamhost::IngressKind;

// The gate's lock comes after the worker's slot lock and the retirement lock.
inline constexpr int kRankWorkerRetirement = 3200;
inline constexpr int kRankWorkerSlots = 3210;
inline constexpr int kRankWorkerGate = 3220;

inline constexpr size_t kMaxAdmissions = 64;
inline constexpr size_t kMaxPreauthSockets = 8;
inline constexpr Duration kMinAdmissionTTL = std::chrono::milliseconds(1);
inline constexpr Duration kMaxAdmissionTTL = std::chrono::seconds(30);
// The bound of one retirement's socket close, input drain, peer join and report.
inline constexpr Duration kRetireBound = std::chrono::seconds(3);

// What the gate tells the worker.
class GateEvents {
 public:
  virtual ~GateEvents() = default;
  // One report to the link.
  virtual Status Report(const Context& ctx, IngressKind kind, const ID16& connection) = 0;
  // A connection's retirement failed; the gate has closed itself.
  virtual void RetirementFailed(const Error& err) = 0;
};

// The stream worker as the gate's events sink: only it can quiesce a connection for a device
// revoke.
class GateQuiescer {
 public:
  virtual ~GateQuiescer() = default;
  virtual Status QuiesceConnection(const Context& ctx, const ID16& connection) = 0;
};

// One accepted loopback socket, as the worker's slot holds it.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual Status Close() = 0;
  // Retires the connection's input at the agent.
  virtual Status DrainInput(const Context& ctx) = 0;
  // Non-zero, unique per socket.
  virtual uint64_t Key() const = 0;
};

// The authenticated link service process that sent one connector message.
class StreamConnector {
 public:
  virtual ~StreamConnector() = default;
  // Succeeds once: the sender is still the connector's process, identity and elevation.
  virtual Status claim() = 0;
};

struct GateOptions {
  // The process holds the stream worker's service token.
  std::function<Status()> worker_token;
  Clock* clock = &SystemClock();
  // How long a preface whose ticket is not installed waits for its install before it is refused.
  // The link writes a connection's install on the ingress pipe before it dials, but the pipe and
  // the accepted socket are read on different threads, so the preface may be judged first.
  Duration install_grace{};
};

// The worker's grace for a preface that overtook its install.
inline constexpr Duration kInstallGrace = std::chrono::seconds(2);

struct gateState;

class Gate {
 public:
  Gate() = default;
  explicit Gate(std::shared_ptr<gateState> state);
  Gate(Gate&&) noexcept;
  Gate& operator=(Gate&&) noexcept;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // Stops every timer and joins the retirements they started.
  ~Gate();

  // One connector message: claims the connector, decodes strictly, then installs, retires or
  // quiesces. The decoded ticket is wiped on return.
  Status ApplyConnectorMessage(const Context& ctx, StreamConnector* connector, ByteView message);
  // Counts one socket awaiting admission; the release function (idempotent) counts it off.
  Result<std::function<void()>> BeginSocket();
  // Admits the socket whose preface carries an installed ticket; gives its connection id.
  Result<ID16> Consume(const Context& ctx, ByteView preface, const std::shared_ptr<Socket>& socket);
  // NLA succeeded on the socket with `key` for the connection.
  Status Authenticated(const Context& ctx, uint64_t key, const ID16& connection);
  // The library saw the peer of the socket with `key` close.
  Status PeerClosed(const Context& ctx, uint64_t key, const ID16& connection);
  // Marks the gate closed, wipes every ticket and stops every timer.
  void Close();

  // The connection's retirement; success when there is none.
  Status retire(const Context& ctx, const ID16& connection);
  Status install(ByteView ticket, Duration ttl, const p2p::streamhost::Setup& setup, const ID16& connection);

  bool closed() const;
  // Some admission holds the socket with `key`.
  bool HoldsSocket(uint64_t key) const;
  // The gate is open and holds an admission for the connection that is authenticated, has a
  // socket and no retirement begun: the connection may view and send input.
  bool Authorized(const ID16& connection) const;
  // Admissions held.
  size_t held() const;

  // Never serialised.
  Result<std::string> MarshalJSON() const;

 private:
  std::shared_ptr<gateState> state_;
};

// STREAM_CREDENTIAL_CUSTODY unless the process holds the worker token, the boot and worker ids
// are not all zero, the revision and the epoch lie in 1 to 2^53 - 1, and events is given. The
// events sink must outlive the gate.
Result<Gate> NewWorkerGate(GateEvents* events, const Generation& generation, GateOptions options);

std::ostream& operator<<(std::ostream& os, const Gate& g);

}  // namespace kiv::host::streamworker

template <>
struct fmt::formatter<kiv::host::streamworker::Gate> : fmt::formatter<std::string_view> {
  auto format(const kiv::host::streamworker::Gate&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[Stream ingress gate]", ctx);
  }
};
