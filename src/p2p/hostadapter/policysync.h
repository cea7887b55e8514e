// The REQUIRED-only policy sync: signed REQUIRED states read from a receive-only control channel
// and installed into a policy sink, once or for as long as the caller runs it, with bounded dials
// and back-off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/hostchannel/control.h"
#include "p2p/ruri/accesspolicy.h"
#include "p2p/ruri/policystore.h"

namespace kiv::p2p::hostadapter {

// Where synced REQUIRED states go; the durable policy store serves as one (StoreSink).
class PolicySink {
 public:
  virtual ~PolicySink() = default;
  virtual ruri::PolicyAvailability Availability() = 0;
  virtual Status InstallRequired(const ruri::SignedPolicyStateSnapshot& snapshot) = 0;
};
std::shared_ptr<PolicySink> StoreSink(std::shared_ptr<ruri::DurablePolicyStore> store);

// The REQUIRED state a sync installed.
struct RequiredSync {
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  std::string StateDigest;
};

// Reads one frame and installs the REQUIRED state it carries.
Result<RequiredSync> SyncRequired(const Context& ctx, hostchannel::ControlChannel* channel, PolicySink* sink,
                                  const Clock* now);
// Dials one channel (under 120 s) and syncs once.
Result<RequiredSync> SyncRequiredOnce(const Context& ctx, const hostchannel::ControlDialer* dialer, PolicySink* sink,
                                      const Clock* now);

struct ControlSession {
  std::shared_ptr<hostchannel::ControlDialer> Dialer;
  std::shared_ptr<PolicySink> Sink;
  const Clock* Now = nullptr;
  // The back-off wait; a sleep on the context's clock when absent.
  std::function<Status(const Context&, Duration)> Wait;

  // Syncs until ctx ends (its error) or a wait fails: one channel at a time for at most 600 s,
  // each state within 120 s of the one before, back-off 1 s doubling to 30 s, reset by a sync.
  Status Run(const Context& ctx) const;
};

}  // namespace kiv::p2p::hostadapter
