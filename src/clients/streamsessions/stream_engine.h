// The handle of one open Stream session: a close that returns only after the native engine has
// ended, and a done queue that reports the session's end once, after turning native transport
// failures, lost link transports and host-side sharing stops into the link's outcome codes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>

#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/engine/engine.h"
#include "clients/kivsession/text_clipboard.h"

namespace kiv::clients::streamsessions {

// What the handle reads of the session's stream control connection; each flag is set by the
// connection's own tasks.
struct StreamConnectionFlags {
  std::atomic<bool> localStopped{false};   // stopped from this side (the user, a newer connection)
  std::atomic<bool> transportLost{false};  // the link transport under the stream went away
  std::atomic<bool> stopped{false};        // the host stopped sharing
};

// The native engine's error code of a lost transport.
inline constexpr std::uint32_t kNativeTransportError = 0x2000D;

// "failed" with the transport error, phase at most 7 and credential state at most 2.
bool IsNativeTransportFailure(const engine::Outcome& outcome);

// The link's own error for the session, when the open went through the gate's stream path.
using NetworkErrorFunc = std::function<std::optional<Error>()>;

// The session's reported end, from what the native engine delivered (none: its queue closed
// without a value), the connection's flags (none: no control connection) and the link's error.
engine::Outcome StreamDoneOutcome(const std::optional<engine::Outcome>& native, const StreamConnectionFlags* control,
                                  const NetworkErrorFunc& network_error);

// The open's error when the native engine's open fails: the attempt's certificate failure, a
// native transport failure as the link's code, else "STREAM_NLA_FAILED".
Error NativeOpenError(const Error& err, const std::optional<Error>& certificate_failure,
                      const NetworkErrorFunc& network_error);

class sealedStreamHandle final : public engine::Handle {
 public:
  struct Parts {
    std::shared_ptr<engine::Handle> native;          // the native engine's handle
    std::function<void()> release;                   // the open's release, run once by Close
    NetworkErrorFunc networkError;                   // gate path only
    std::shared_ptr<StreamConnectionFlags> control;  // the session's stream control connection
    std::shared_ptr<kivsession::TextClipboard> clipboard;  // none when the session has none
    // The link's transport and outcome, the admission of an automation step and the end of the
    // link under the session.
    std::function<std::pair<std::string, engine::Outcome>()> networkStatus;
    std::function<Status(const std::function<Status()>& step)> automationAdmit;
    std::shared_ptr<const sync::Signal> automationDone;
  };
  explicit sealedStreamHandle(Parts parts);
  ~sealedStreamHandle() override;
  sealedStreamHandle(const sealedStreamHandle&) = delete;
  sealedStreamHandle& operator=(const sealedStreamHandle&) = delete;

  engine::Capabilities Capabilities() override { return parts_.native->Capabilities(); }
  engine::Surface Surface() override { return parts_.native->Surface(); }
  // Once: closes the native handle, runs the release, then waits for the native engine's end.
  // Every call returns the first close's result.
  Status Close() override;
  // The first call starts the forwarding of the session's one outcome; every call returns the
  // same queue.
  std::shared_ptr<engine::OutcomeQueue> Done() override;

  // The native engine's handle (its resize, keys, audio and canvas operations).
  const std::shared_ptr<engine::Handle>& native() const { return parts_.native; }
  const std::shared_ptr<kivsession::TextClipboard>& TextClipboard() const { return parts_.clipboard; }
  std::pair<std::string, engine::Outcome> RuriNetworkStatus() const {
    return parts_.networkStatus ? parts_.networkStatus() : std::pair<std::string, engine::Outcome>{};
  }
  const Parts& parts() const { return parts_; }

 private:
  // The native engine's one outcome (none: its queue closed without one). The first caller
  // receives it; it is kept for every later caller, so a Close that ends before the forwarding
  // starts does not take the outcome from Done.
  std::optional<engine::Outcome> NativeEnd();

  const Parts parts_;
  std::once_flag join_;
  Status closeErr_;
  std::mutex native_mu_;
  bool native_received_ = false;                // guarded by native_mu_
  std::optional<engine::Outcome> native_end_;  // guarded by native_mu_
  std::once_flag streamDoneOnce_;
  std::shared_ptr<engine::OutcomeQueue> streamDone_;
  std::thread forwarding_;
};

}  // namespace kiv::clients::streamsessions
