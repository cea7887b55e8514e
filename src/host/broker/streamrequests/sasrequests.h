// Remote secure attention sequence requests (operation 37 with Flags 1): the stream agent
// authorises the sequence for the connection, a dispatch task on a thread of its own asks the
// sharing authority to raise it with the system's SendSAS, and the request then watches the
// console for the secure desktop for 1.5 s. The result is (Accepted, Outcome): "observed",
// "unknown", "denied" or "unsupported".
//
// One request at a time: a second one while the first runs is answered (false, "denied") at once.
// A request whose context ends before the dispatch task delivers answers (false, "unknown") and
// leaves the request slot taken until the dispatch task has delivered; the task then frees it. The
// slot is freed by exactly one party.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/authority.h"
#include "host/broker/maintenance/sas.h"
#include "host/broker/streamrequests/requestagent.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/publicdetail.h"
#include "host/streamtypes/streamtypes.h"
#include "platform/registry/registry.h"
#include "platform/secureattention/secureattention.h"

namespace kiv::host::broker {

inline constexpr Duration kSASEffectWindow = std::chrono::milliseconds(1500);
inline constexpr Duration kSASEffectTick = std::chrono::milliseconds(100);


// The machine policy's levels for services raising the sequence, each with its one text, the one a
// refused request's outcome carries.
enum class SASPolicyLevel : uint8_t {
  kAccepted,     // "accepted"
  kUnsupported,  // "unsupported"
  kUnknown,      // "unknown"
};

std::string_view SASPolicyLevelText(SASPolicyLevel level);

// The level from SoftwareSASGeneration under HKLM
// "Software\Microsoft\Windows\CurrentVersion\Policies\System": accepted for a REG_DWORD 1 or 3,
// unsupported when the value is missing or holds anything else (a REG_QWORD too), and unknown
// when the key or the value cannot be read as an integer.
SASPolicyLevel effectiveSASPolicy(const platform::Registry& registry);

// What the requests need of the broker.
class StreamSASHost {
 public:
  virtual ~StreamSASHost() = default;
  virtual Clock& clock() = 0;
  // The sharing authority's dispatch: under its lock it checks the proof against its state, then
  // runs raise ("accepted", or "unknown" when raise fails) or answers "denied".
  virtual machineservice::SASResult DispatchStreamSAS(Time now, const std::function<Status()>& raise,
                                                      const authority::SASRequest& request) = 0;
  // The current stream agent (`streamAgent`); none when no agent runs.
  virtual RequestAgentPtr CurrentStreamAgent() = 0;
  // The serving observation refreshed with the broker's stream desktop sensor.
  virtual Result<streamtypes::StreamConsoleSnapshot> RefreshServing() = 0;
  // Drops any impersonation the calling thread holds.
  virtual Status RevertToSelf() = 0;
  // The broker's own service token, strictly.
  virtual Status VerifyServiceToken() = 0;
  // The process runs as a service under the service manager.
  virtual bool RunningAsService() = 0;
  virtual const platform::Registry& registry() = 0;
  // SendSAS of "sas.dll" from the system directory.
  virtual Result<std::shared_ptr<platform::SecureAttention>> LoadSecureAttention() = 0;
};

class StreamSASRequests {
 public:
  explicit StreamSASRequests(StreamSASHost& host) : host_(host) {}
  // Waits for every dispatch task (each ends once its bounded steps are done).
  ~StreamSASRequests();
  StreamSASRequests(const StreamSASRequests&) = delete;
  StreamSASRequests& operator=(const StreamSASRequests&) = delete;

  // The request for the agent the dispatcher saw, the operation-37 frame and the native id.
  machineservice::SASResult requestStreamSAS(const Context& ctx, const RequestAgentPtr& agent,
                                             const machineservice::Frame& frame, const ConnectionID& native);
  // The support level for the desktop signal.
  authority::SASSupport streamSASSupport();
  SASPolicyLevel effectiveSASPolicy() { return kiv::host::broker::effectiveSASPolicy(host_.registry()); }

  // A request holds the slot, or a timed-out request's dispatch task has not delivered yet.
  bool Busy() const;

 private:
  struct Delivery;
  void dispatch(const std::shared_ptr<Delivery>& delivery, const Context& ctx, const RequestAgentPtr& agent,
                const streamtypes::StreamSASAuthorization& proof, const machineservice::Frame& frame);
  machineservice::SASResult dispatchResult(const Context& ctx, const RequestAgentPtr& agent,
                                           const streamtypes::StreamSASAuthorization& proof,
                                           const machineservice::Frame& frame);
  machineservice::SASResult watchEffect(const Context& ctx, const RequestAgentPtr& agent);
  void Release();

  StreamSASHost& host_;
  mutable std::mutex mu_;
  bool busy_ = false;                   // mu_: the request slot (the broker's sasMu)
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> dispatches_;  // mu_; the finished ones are joined by the next request
};

}  // namespace kiv::host::broker
