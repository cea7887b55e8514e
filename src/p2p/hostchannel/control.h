// The host's control channel: a WebSocket of its own to the signalling endpoint, authenticated
// with the connector key in the scope "control", then handed over as a small read (and write)
// interface for the policy sessions. The exchange is the control twin of the serving
// registration: no serving tuple (the association generation comes from the verified
// challenge), the fixed control capability, and a reply that must carry nulls for the policy
// revision and both digests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/hostadapter/config.h"
#include "p2p/outbound/websocket.h"

namespace kiv::p2p::hostchannel {

inline constexpr std::string_view kControlCapability = "ruzozar-host-control-auth-v3";
inline constexpr std::size_t kControlFrameLimit = 16384;

class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  // The channel id the service assigned in the verified challenge.
  virtual std::string ChannelID() const = 0;
  // Cuts the connection at once, without a closing handshake; a pending Read then fails.
  virtual void Close() = 0;
  virtual std::string HostID() const = 0;
  // The next text message. Any other message is dropped and refused; a read error comes back
  // unchanged. The channel stays open either way.
  virtual Result<Bytes> Read(const Context& ctx) = 0;
};

class ControlDuplex : public ControlChannel {
 public:
  // Sends 1 to 16,384 bytes as one text message; anything else is refused and nothing is sent.
  virtual Status Write(const Context& ctx, ByteView payload) = 0;
};

class ControlDialer {
 public:
  virtual ~ControlDialer() = default;
  virtual Result<std::unique_ptr<ControlChannel>> DialControl(const Context& ctx) const = 0;
};
// Each dial is bounded only by the context. On success the caller owns the channel and closes
// it; on failure the connection is already cut.

class ControlDuplexDialer {
 public:
  virtual ~ControlDuplexDialer() = default;
  virtual Result<std::unique_ptr<ControlDuplex>> DialControlDuplex(const Context& ctx) const = 0;
};

// Normalises the settings (normalize's error unchanged) and wraps the normalised copy.
Result<std::unique_ptr<ControlDuplexDialer>> NewControlDuplexDialer(const hostadapter::SupervisorConfig& c);
Result<std::unique_ptr<ControlDialer>> NewControlDialer(const hostadapter::SupervisorConfig& c);

}  // namespace kiv::p2p::hostchannel
