// What the host channel and registration know of an admission beyond HandleHostFrame: the
// enabled targets a registration describes, the binding of an admission source to a fresh
// registration, and the optional operations an admission channel offers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/hostadapter/config.h"
#include "p2p/ruzozarwirev3/correlation.h"

namespace kiv::p2p::hostchannel {

// The serving loop's current targets: a version and an endpoint per enabled target name.
struct EnabledTargetSnapshot {
  std::string Version;
  std::map<std::string, std::string> Endpoints;
};
class MutableEnabledTargetProvider {
 public:
  virtual ~MutableEnabledTargetProvider() = default;
  virtual EnabledTargetSnapshot Snapshot() const = 0;
};

// What registration hands the channel supervisor with an authenticated connection.
struct HostRegistration {
  ruzozarwirev3::HostChannelSnapshot snapshot;
  ruzozarwirev3::HostChannelInput info;
  bool streamSupport = false;
};

using SendFunc = std::function<Status(const Context& ctx, std::string_view frame)>;

// An admission that serves registrations: its targets decide the capability a registration
// claims, and each new channel binds it to the channel's registration. A binding that fails
// returns null; the channel then refuses every frame.
class AdmissionSource : public hostadapter::Admission {
 public:
  virtual std::shared_ptr<const MutableEnabledTargetProvider> Targets() const = 0;
  virtual std::shared_ptr<hostadapter::Admission> BindHostRegistration(const Context& channel_ctx, SendFunc send,
                                                                        const HostRegistration& registration) = 0;
};

class OpenToken;

// The optional operations of an admission, used by the channel when offered.
class ChannelAdmission : public hostadapter::Admission {
 public:
  // The commit function moves a released session's lifetime to its lease continuation; the end
  // function drops the session.
  struct Lifetime {
    std::function<Status()> commit;
    std::function<void()> end;
  };
  using LifetimeHook = std::function<Result<Lifetime>(const std::string& sid)>;
  using FatalHook = std::function<void()>;
  using CaptureHook = std::function<std::shared_ptr<OpenToken>(const Context& ctx, const std::string& sid)>;
  using SendRefusalHook = std::function<void(const std::shared_ptr<OpenToken>& token, const std::string& route)>;

  virtual void ConfigureContinuationLifetimeV3(LifetimeHook lifetime, FatalHook fatal) = 0;
  virtual Status DeliverHostLeaseRenewalV3(std::string_view frame) = 0;
  // The session's setup deadline on the settings' clock; the zero time when there is none.
  virtual Time SessionDeadline(const std::string& sid) = 0;
  virtual void RetireSession(const std::string& sid) = 0;
  // Closed (true) once the admission has stopped; waits at most until the context ends.
  virtual void WaitDone() = 0;
  // The refusal hooks of the host channel.
  virtual void InstallRefusalHooks(CaptureHook capture, SendRefusalHook send) = 0;
  // The channel dropped a session whose open held this token.
  virtual void RetireOpen(const std::string& sid, const std::shared_ptr<OpenToken>& token, bool external) = 0;
};

}  // namespace kiv::p2p::hostchannel
